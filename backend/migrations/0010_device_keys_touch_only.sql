-- A user's own device keys: the update rule checked only the owner, so a
-- user could clear a revocation, swap the public key or move the row to
-- another account. Users may now only mark a key as seen; a revoked key
-- stays revoked for everyone (revocation is done by desktop_revoke_device_key,
-- and a revoked device registers a new key under a new device id).

revoke update on public.desktop_user_device_keys from authenticated;
grant update (last_seen_at) on public.desktop_user_device_keys to authenticated;

create function public.keep_device_key_revoked() returns trigger
language plpgsql as $$
begin
  if old.revoked_at is not null and new.revoked_at is null then
    raise exception 'a revoked device key stays revoked' using errcode = '42501';
  end if;
  return new;
end
$$;

create trigger device_keys_stay_revoked before update on public.desktop_user_device_keys
  for each row execute function public.keep_device_key_revoked();
