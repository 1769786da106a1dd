-- Signed devices. Each person has an identity signing key (ECDSA P-256):
-- its public half is here, its private half stays on their devices. A
-- device key is valid for sealing only with the identity key's signature
-- over it (the signature is checked by the clients; the backend checks its
-- shape). A new device of the same person gets the identity key through a
-- link: it posts its public key, an existing device of theirs seals the
-- identity key to it once the person has typed the code shown for it.

create table public.desktop_identity_keys (
  user_id uuid primary key references auth.users(id) on delete cascade,
  public_key text not null check (public.is_p256_public_jwk(public_key)),
  key_fingerprint text not null check (key_fingerprint ~ '^sha256:[0-9a-f]{64}$'),
  created_at timestamptz not null default now(),
  replaced_at timestamptz
);
alter table public.desktop_identity_keys enable row level security;

create policy identity_keys_read on public.desktop_identity_keys for select to authenticated
  using (user_id = auth.uid() or public.shares_account_with(user_id));
create policy identity_keys_publish on public.desktop_identity_keys for insert to authenticated
  with check (user_id = auth.uid());
-- Replacing one's identity key (after losing every device and the recovery
-- file) is allowed; everyone who knew the old one is warned by their client.
create policy identity_keys_replace on public.desktop_identity_keys for update to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid());
revoke update on public.desktop_identity_keys from authenticated;
grant update (public_key, key_fingerprint, replaced_at) on public.desktop_identity_keys to authenticated;

-- A device's signing key and the identity signature over it. Set by the
-- device's owner when the device gets (or is linked to) the identity key.
create function public.is_signature(p_text text) returns boolean
language sql immutable as $$
  select p_text ~ '^[A-Za-z0-9+/]{86}==$'
$$;
grant execute on function public.is_signature to authenticated;

alter table public.desktop_user_device_keys
  add column signing_key text check (signing_key is null or public.is_p256_public_jwk(signing_key)),
  add column identity_signature text check (identity_signature is null or public.is_signature(identity_signature));
grant update (signing_key, identity_signature) on public.desktop_user_device_keys to authenticated;

-- Chat-key envelopes go only to signed devices.
create or replace function public.envelope_key(p_chat_id uuid, p_device_id text) returns uuid
language sql stable security definer set search_path = public as $$
  select k.id
  from desktop_chats c
  join desktop_user_device_keys k on k.account_id = c.account_id and k.device_id = p_device_id
  join accounts_memberships am on am.account_id = c.account_id and am.user_id = k.user_id
  where c.id = p_chat_id and k.revoked_at is null and k.device_id <> '__compliance__'
    and k.identity_signature is not null and k.signing_key is not null
    and (k.user_id = c.owner_id
         or (c.is_team_chat and exists (select 1 from desktop_chat_members m
                                        where m.chat_id = c.id and m.user_id = k.user_id)))
  order by k.created_at, k.id
  limit 1
$$;

-- Links of a person's new device to their identity key; only they see them.
create table public.desktop_device_links (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null default auth.uid() references auth.users(id) on delete cascade,
  public_key text not null check (public.is_p256_public_jwk(public_key)),
  sealed_identity text,
  created_at timestamptz not null default now(),
  expires_at timestamptz not null default now() + interval '30 minutes'
);
alter table public.desktop_device_links enable row level security;
create policy device_links_own on public.desktop_device_links for all to authenticated
  using (user_id = auth.uid() and expires_at > now())
  with check (user_id = auth.uid());

create policy live_session on public.desktop_identity_keys as restrictive for all to authenticated
  using ((select public.session_guard())) with check ((select public.session_guard()));
create policy live_session on public.desktop_device_links as restrictive for all to authenticated
  using ((select public.session_guard())) with check ((select public.session_guard()));
grant select, insert, update, delete on public.desktop_device_links to authenticated;

alter publication supabase_realtime add table public.desktop_identity_keys;
alter publication supabase_realtime add table public.desktop_device_links;
