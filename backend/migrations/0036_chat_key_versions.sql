-- Chat keys change when someone leaves. A chat's key has versions: the
-- first (0) is sealed in desktop_chat_group_keys as before, later ones in
-- desktop_chat_key_versions. Removing a member, a member leaving, or a
-- device that held the key being revoked marks the chat's key as due; the
-- next member's client that sends there makes a new version, sealed only to
-- the remaining members' valid devices, and messages name the version they
-- were sealed under ("kv"; none is version 0). Older versions stay readable
-- to the devices that hold them.

alter table public.desktop_chats
  add column key_version integer not null default 0 check (key_version >= 0),
  add column key_rotation_due boolean not null default false;

create table public.desktop_chat_key_versions (
  chat_id uuid not null references public.desktop_chats(id) on delete cascade,
  key_version integer not null check (key_version > 0),
  device_id text not null,
  device_key_id uuid references public.desktop_user_device_keys(id) on delete cascade,
  wrapped_key text not null,
  created_at timestamptz not null default now(),
  primary key (chat_id, key_version, device_id)
);
alter table public.desktop_chat_key_versions enable row level security;
create trigger desktop_chat_key_versions_key before insert on public.desktop_chat_key_versions
  for each row execute function public.fill_envelope_key();
create policy key_versions_read on public.desktop_chat_key_versions for select to authenticated
  using (public.can_see_chat(chat_id) and public.active_device_key(device_key_id));
-- A later copy of a version is shared like the first: to a member's signed device.
create policy key_versions_share on public.desktop_chat_key_versions for insert to authenticated
  with check (public.can_see_chat(chat_id) and device_key_id is not null
              and key_version <= (select c.key_version from public.desktop_chats c where c.id = chat_id));
create policy live_session on public.desktop_chat_key_versions as restrictive for all to authenticated
  using ((select public.session_guard())) with check ((select public.session_guard()));
grant select, insert on public.desktop_chat_key_versions to authenticated;

-- What marks a chat's key as due.
create function public.chat_key_due_on_member_gone() returns trigger
language plpgsql security definer set search_path = public as $$
begin
  update desktop_chats set key_rotation_due = true where id = old.chat_id;
  return old;
end $$;
create trigger desktop_chat_members_key_due after delete on public.desktop_chat_members
  for each row execute function public.chat_key_due_on_member_gone();

create function public.chat_key_due_on_revocation() returns trigger
language plpgsql security definer set search_path = public as $$
begin
  if old.revoked_at is null and new.revoked_at is not null then
    update desktop_chats set key_rotation_due = true
    where id in (select chat_id from desktop_chat_group_keys where device_key_id = new.id
                 union select chat_id from desktop_chat_key_versions where device_key_id = new.id);
  end if;
  return new;
end $$;
create trigger desktop_user_device_keys_key_due after update of revoked_at on public.desktop_user_device_keys
  for each row execute function public.chat_key_due_on_revocation();

-- Makes version `p_from + 1` of the chat's key current, with its copies
-- (a JSON array of {"device_id", "wrapped_key"}), in one step: when
-- another member's client rotated first, nothing is written and false is
-- returned (the caller reads the chat's version again). A copy for a device
-- that may not have one (not a member's, not signed, revoked) is skipped.
create function public.desktop_rotate_chat_key(p_chat_id uuid, p_from integer, p_copies jsonb)
returns boolean language plpgsql security definer set search_path = public as $$
declare
  current integer;
  copy jsonb;
begin
  if auth.uid() is null or not session_is_live() or not can_see_chat(p_chat_id) then
    raise exception 'not a member of this chat' using errcode = '42501';
  end if;
  if jsonb_typeof(p_copies) <> 'array' or jsonb_array_length(p_copies) = 0 then
    raise exception 'a new chat key needs its copies' using errcode = '22023';
  end if;
  select key_version into current from desktop_chats where id = p_chat_id for update;
  if current <> p_from then
    return false;
  end if;
  for copy in select * from jsonb_array_elements(p_copies) loop
    if jsonb_typeof(copy -> 'device_id') <> 'string' or jsonb_typeof(copy -> 'wrapped_key') <> 'string' then
      raise exception 'each copy names its device and its sealed key' using errcode = '22023';
    end if;
    -- The trigger finds the key row (or skips the compliance device); rows without one are dropped.
    insert into desktop_chat_key_versions (chat_id, key_version, device_id, wrapped_key)
    select p_chat_id, p_from + 1, copy ->> 'device_id', copy ->> 'wrapped_key'
    where envelope_key(p_chat_id, copy ->> 'device_id') is not null
    on conflict do nothing;
  end loop;
  update desktop_chats set key_version = p_from + 1, key_rotation_due = false where id = p_chat_id;
  return true;
end $$;
grant execute on function public.desktop_rotate_chat_key to authenticated;

-- A device that receives a copy of a chat key reads that chat's messages
-- again (they were placeholders until then).
alter publication supabase_realtime add table public.desktop_chat_group_keys, public.desktop_chat_key_versions;
