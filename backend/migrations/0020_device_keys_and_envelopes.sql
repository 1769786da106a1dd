-- Device keys and chat-key envelopes that nobody can plant.
--
-- Until now a chat member could insert an envelope for any device id (a
-- colleague's new device then adopted a key the attacker chose), a member
-- could register a key under another member's device id, any text was
-- accepted as a public key (breaking every colleague's sharing loop), the
-- envelope of a revoked device stayed readable, and anyone could register
-- the reserved compliance device and turn its health green.

-- A P-256 public key as a JWK: kty "EC", crv "P-256", x and y of 32 bytes
-- in base64url (43 characters), no private part.
create function public.is_p256_public_jwk(p_key text) returns boolean
language plpgsql immutable as $$
declare
  jwk jsonb;
begin
  jwk := p_key::jsonb;
  return jsonb_typeof(jwk) = 'object'
     and jwk ->> 'kty' = 'EC' and jwk ->> 'crv' = 'P-256'
     and coalesce(jwk ->> 'x', '') ~ '^[A-Za-z0-9_-]{43}$'
     and coalesce(jwk ->> 'y', '') ~ '^[A-Za-z0-9_-]{43}$'
     and not jwk ? 'd';
exception when others then
  return false;
end $$;
grant execute on function public.is_p256_public_jwk to authenticated;

-- Checked for new rows only: a stored key that fails it is left for its
-- owner to replace, and the clients skip it.
alter table public.desktop_user_device_keys
  add constraint desktop_user_device_keys_p256 check (public.is_p256_public_jwk(public_key)) not valid;

-- One device id names one key pair in an account. People who share a
-- desktop (and so its key pair) may each register it under their own
-- name; anyone else's key under an id already in use is refused, since
-- envelopes and message copies are addressed by device id. Where two
-- different keys already share an id, the younger registration is revoked.
update public.desktop_user_device_keys k set revoked_at = now()
where k.revoked_at is null
  and exists (select 1 from public.desktop_user_device_keys o
              where o.account_id = k.account_id and o.device_id = k.device_id and o.revoked_at is null
                and o.public_key <> k.public_key
                and (o.created_at, o.id) < (k.created_at, k.id));

create function public.keep_device_id_to_one_key() returns trigger
language plpgsql security definer set search_path = public as $$
begin
  -- Two registrations of one id at the same moment wait for each other.
  perform pg_advisory_xact_lock(hashtext(new.account_id::text || '/' || new.device_id));
  if exists (select 1 from desktop_user_device_keys k
             where k.account_id = new.account_id and k.device_id = new.device_id
               and k.revoked_at is null and k.public_key <> new.public_key and k.id <> new.id) then
    raise exception 'device id % is already registered with another key', new.device_id
      using errcode = '23505';
  end if;
  return new;
end $$;
create trigger desktop_user_device_keys_one_key before insert on public.desktop_user_device_keys
  for each row execute function public.keep_device_id_to_one_key();

-- The compliance device is written by desktop_set_compliance_key alone.
drop policy device_keys_register on public.desktop_user_device_keys;
create policy device_keys_register on public.desktop_user_device_keys for insert to authenticated
  with check (user_id = auth.uid() and public.is_account_member(account_id) and device_id <> '__compliance__');
drop policy device_keys_touch on public.desktop_user_device_keys;
create policy device_keys_touch on public.desktop_user_device_keys for update to authenticated
  using (user_id = auth.uid() and device_id <> '__compliance__')
  with check (user_id = auth.uid() and device_id <> '__compliance__');
delete from public.desktop_user_device_keys
where device_id = '__compliance__'
  and not exists (select 1 from public.desktop_account_compliance_keys c
                  where c.account_id = desktop_user_device_keys.account_id
                    and c.public_key = desktop_user_device_keys.public_key);

create or replace function public.desktop_set_compliance_key(p_account_id uuid, p_public_key text, p_key_fingerprint text,
                                                             p_attribution jsonb default '{}')
returns void language plpgsql security definer set search_path = public as $$
declare
  jwk jsonb;
  had_key boolean;
begin
  perform require_account_role(p_account_id, array['owner']);
  begin
    jwk := p_public_key::jsonb;
  exception when others then
    raise exception 'the compliance key must be a JWK' using errcode = '22023';
  end;
  if jwk ? 'd' then
    raise exception 'the compliance key must not carry its private part' using errcode = '22023';
  end if;
  if not is_p256_public_jwk(p_public_key) then
    raise exception 'the compliance key must be a P-256 public JWK' using errcode = '22023';
  end if;
  if coalesce(p_key_fingerprint, '') = '' then
    raise exception 'the compliance key needs a fingerprint' using errcode = '22023';
  end if;
  select exists (select 1 from desktop_account_compliance_keys where account_id = p_account_id) into had_key;
  insert into desktop_account_compliance_keys (account_id, public_key, key_fingerprint, created_by)
  values (p_account_id, p_public_key, p_key_fingerprint, auth.uid())
  on conflict (account_id) do update
    set public_key = excluded.public_key, key_fingerprint = excluded.key_fingerprint, rotated_at = now();
  -- The compliance device the console's health reads: one row, the current
  -- key, seen now (it holds no envelopes, so the old row simply goes).
  delete from desktop_user_device_keys where account_id = p_account_id and device_id = '__compliance__';
  insert into desktop_user_device_keys (account_id, user_id, device_id, public_key, key_fingerprint, platform, last_seen_at)
  values (p_account_id, auth.uid(), '__compliance__', p_public_key, p_key_fingerprint, 'compliance', now());
  perform write_audit(p_account_id,
                      case when had_key then 'compliance_key.rotated' else 'compliance_key.provisioned' end,
                      'compliance_key', p_account_id::text,
                      case when had_key then 'Compliance key rotated' else 'Compliance key provisioned' end,
                      jsonb_build_object('attribution', p_attribution, 'fingerprint', p_key_fingerprint));
end $$;

-- Envelopes name the key row they were sealed to. Clients still send the
-- device id; the key row is found from it (the chat's account, an active
-- key) and must belong to a current member of the chat.
alter table public.desktop_chat_group_keys
  add column device_key_id uuid references public.desktop_user_device_keys(id) on delete cascade;
update public.desktop_chat_group_keys g set device_key_id = (
  select k.id from public.desktop_user_device_keys k join public.desktop_chats c on c.account_id = k.account_id
  where c.id = g.chat_id and k.device_id = g.device_id
  order by (k.revoked_at is null) desc, k.created_at desc limit 1);

-- The key row an envelope for `p_device_id` in `p_chat_id` may be sealed to, or null.
create function public.envelope_key(p_chat_id uuid, p_device_id text) returns uuid
language sql stable security definer set search_path = public as $$
  select k.id
  from desktop_chats c
  join desktop_user_device_keys k on k.account_id = c.account_id and k.device_id = p_device_id
  join accounts_memberships am on am.account_id = c.account_id and am.user_id = k.user_id
  where c.id = p_chat_id and k.revoked_at is null and k.device_id <> '__compliance__'
    and (k.user_id = c.owner_id
         or (c.is_team_chat and exists (select 1 from desktop_chat_members m
                                        where m.chat_id = c.id and m.user_id = k.user_id)))
  order by k.created_at, k.id
  limit 1
$$;
grant execute on function public.envelope_key to authenticated;

-- The compliance device holds no chat keys (messages carry their own copy
-- for it); clients that offer it one are skipped, not refused, so the rest
-- of their batch is kept.
create function public.fill_envelope_key() returns trigger
language plpgsql as $$
begin
  if new.device_id = '__compliance__' then return null; end if;
  new.device_key_id := public.envelope_key(new.chat_id, new.device_id);
  return new;
end $$;
create trigger desktop_chat_group_keys_key before insert on public.desktop_chat_group_keys
  for each row execute function public.fill_envelope_key();

drop policy group_keys_write on public.desktop_chat_group_keys;
create policy group_keys_write on public.desktop_chat_group_keys for insert to authenticated
  with check (public.can_see_chat(chat_id) and device_key_id is not null);

-- An envelope is readable while its key is active.
create function public.active_device_key(p_key_id uuid) returns boolean
language sql stable security definer set search_path = public as $$
  select exists (select 1 from desktop_user_device_keys where id = p_key_id and revoked_at is null)
$$;
grant execute on function public.active_device_key to authenticated;
drop policy group_keys_read on public.desktop_chat_group_keys;
create policy group_keys_read on public.desktop_chat_group_keys for select to authenticated
  using (public.can_see_chat(chat_id) and public.active_device_key(device_key_id));
revoke update on public.desktop_chat_group_keys from authenticated;
