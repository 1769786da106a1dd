-- The compliance key vouched for by an owner: the owner's client signs the
-- account's compliance public key with their identity key, and members'
-- clients seal mode-3 copies only to a key signed by a person they trust
-- (an unsigned key, recorded before signatures, is trusted on first use).
-- A new compliance key clears the signature of the old one.

alter table public.desktop_account_compliance_keys
  add column signed_by uuid references auth.users(id) on delete set null,
  add column identity_signature text check (identity_signature is null or public.is_signature(identity_signature));

create function public.compliance_key_signature_cleared() returns trigger
language plpgsql as $$
begin
  if new.public_key is distinct from old.public_key then
    new.signed_by := null;
    new.identity_signature := null;
  end if;
  return new;
end $$;
create trigger desktop_account_compliance_keys_signature before update on public.desktop_account_compliance_keys
  for each row execute function public.compliance_key_signature_cleared();

-- An owner signs the account's current compliance key (named by its fingerprint).
create function public.desktop_sign_compliance_key(p_account_id uuid, p_key_fingerprint text, p_signature text)
returns void language plpgsql security definer set search_path = public as $$
begin
  perform require_account_role(p_account_id, array['owner']);
  if not is_signature(coalesce(p_signature, '')) then
    raise exception 'not a signature' using errcode = '22023';
  end if;
  update desktop_account_compliance_keys
     set signed_by = auth.uid(), identity_signature = p_signature
   where account_id = p_account_id and key_fingerprint = p_key_fingerprint;
  if not found then
    raise exception 'this is not the account''s compliance key' using errcode = 'P0002';
  end if;
end $$;
grant execute on function public.desktop_sign_compliance_key to authenticated;
