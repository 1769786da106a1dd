-- Messages after they are sent. Their senders edit and delete them through
-- functions that record each change in the audit log (a deleted message
-- keeps its place, with its text gone, as "Message deleted"; a direct
-- message's audit metadata never changes); a reply quotes a message of the
-- same conversation; reactions are kept in the conversation's stored form
-- like the messages; typing is announced on channels only the
-- conversation's people join; files live under their conversation in the
-- bucket, read only by its people.

alter table public.desktop_direct_messages
  add column edited_at timestamptz,
  add column deleted_at timestamptz,
  add column quoted_id uuid references public.desktop_direct_messages(id) on delete set null;
alter table public.desktop_messages
  add column edited_at timestamptz,
  add column deleted_at timestamptz,
  add column quoted_id uuid references public.desktop_messages(id) on delete set null;

-- What a deleted message's content becomes: older clients show the words.
create function public.deleted_message_content() returns jsonb
language sql immutable as $$
  select '{"plaintext": "Message deleted", "deleted": true}'::jsonb
$$;
grant execute on function public.deleted_message_content to authenticated;

-- A direct message changes only by its recipient marking it read, or by
-- its sender's edit or deletion through the functions below (which say so
-- for the statement); nothing changes the audit metadata.
create or replace function public.guard_dm_update() returns trigger
language plpgsql as $$
declare
  changing boolean := coalesce(current_setting('brindlecot.message_change', true), '') = 'on';
begin
  if (new.id, new.sender_id, new.recipient_id, new.created_at, new.seq, new.dm_audit_metadata, new.quoted_id)
     is distinct from (old.id, old.sender_id, old.recipient_id, old.created_at, old.seq, old.dm_audit_metadata, old.quoted_id)
     or (not changing and (new.content, new.edited_at, new.deleted_at)
                          is distinct from (old.content, old.edited_at, old.deleted_at)) then
    raise exception 'only read_at of a direct message can change' using errcode = '42501';
  end if;
  return new;
end $$;

-- A team-chat message of a member changes only through the functions below.
create function public.guard_chat_message_update() returns trigger
language plpgsql as $$
begin
  if old.role = 'user'
     and coalesce(current_setting('brindlecot.message_change', true), '') <> 'on'
     and (new.content, new.edited_at, new.deleted_at) is distinct from (old.content, old.edited_at, old.deleted_at)
     and exists (select 1 from public.desktop_chats c where c.id = old.chat_id and c.is_team_chat) then
    raise exception 'a team-chat message is edited or deleted through its functions' using errcode = '42501';
  end if;
  return new;
end $$;
create trigger desktop_messages_guard before update on public.desktop_messages
  for each row execute function public.guard_chat_message_update();

-- A quoted message belongs to the same conversation.
create function public.check_dm_quote() returns trigger
language plpgsql security definer set search_path = public as $$
begin
  if new.quoted_id is not null and not exists (
       select 1 from desktop_direct_messages q
       where q.id = new.quoted_id
         and least(q.sender_id::text, q.recipient_id::text) = least(new.sender_id::text, new.recipient_id::text)
         and greatest(q.sender_id::text, q.recipient_id::text) = greatest(new.sender_id::text, new.recipient_id::text)) then
    raise exception 'a reply quotes a message of its own conversation' using errcode = '23514';
  end if;
  return new;
end $$;
create trigger desktop_direct_messages_quote before insert on public.desktop_direct_messages
  for each row execute function public.check_dm_quote();

create function public.check_chat_quote() returns trigger
language plpgsql security definer set search_path = public as $$
begin
  if new.quoted_id is not null and not exists (
       select 1 from desktop_messages q where q.id = new.quoted_id and q.chat_id = new.chat_id) then
    raise exception 'a reply quotes a message of its own chat' using errcode = '23514';
  end if;
  return new;
end $$;
create trigger desktop_messages_quote before insert on public.desktop_messages
  for each row execute function public.check_chat_quote();

create function public.require_message_content(p_content jsonb) returns void
language plpgsql immutable as $$
begin
  if p_content is null or jsonb_typeof(p_content) <> 'object' or p_content = '{}'::jsonb then
    raise exception 'a message''s content is an object in its stored form' using errcode = '22023';
  end if;
end $$;

-- `p_account_id`: the account the conversation is had in (both people are
-- its members), which the audit entry belongs to.
create function public.desktop_change_direct_message(p_id uuid, p_content jsonb, p_account_id uuid)
returns void language plpgsql security definer set search_path = public as $$
declare
  m desktop_direct_messages;
begin
  perform session_guard();
  select * into m from desktop_direct_messages where id = p_id;
  if m.id is null or m.sender_id is distinct from auth.uid() then
    raise exception 'only its sender changes a message' using errcode = '42501';
  end if;
  if m.deleted_at is not null then
    raise exception 'the message was deleted' using errcode = '22023';
  end if;
  if not (is_account_member(p_account_id)
          and exists (select 1 from accounts_memberships a
                      where a.account_id = p_account_id and a.user_id = m.recipient_id)) then
    raise exception 'the conversation is not had in this account' using errcode = '42501';
  end if;
  -- A JSON null (as REST sends it) is a deletion too.
  if jsonb_typeof(p_content) = 'null' then p_content := null; end if;
  perform set_config('brindlecot.message_change', 'on', true);
  if p_content is null then
    update desktop_direct_messages set content = deleted_message_content(), deleted_at = now() where id = p_id;
    delete from desktop_dm_reactions where message_id = p_id;
  else
    perform require_message_content(p_content);
    update desktop_direct_messages set content = p_content, edited_at = now() where id = p_id;
  end if;
  perform set_config('brindlecot.message_change', 'off', true);
  perform write_audit(p_account_id, case when p_content is null then 'dm.deleted' else 'dm.edited' end,
                      'direct_message', p_id::text, '',
                      jsonb_build_object('conversation_id', m.conversation_id));
end $$;

create function public.desktop_change_chat_message(p_id uuid, p_content jsonb)
returns void language plpgsql security definer set search_path = public as $$
declare
  m desktop_messages;
  account uuid;
begin
  perform session_guard();
  select * into m from desktop_messages where id = p_id;
  if m.id is null or m.role <> 'user' or m.sender_id is distinct from auth.uid()
     or not can_post_in_chat(m.chat_id) then
    raise exception 'only its sender changes a message' using errcode = '42501';
  end if;
  select c.account_id into account from desktop_chats c where c.id = m.chat_id and c.is_team_chat;
  if account is null then
    raise exception 'only team-chat messages are changed this way' using errcode = '42501';
  end if;
  if m.deleted_at is not null then
    raise exception 'the message was deleted' using errcode = '22023';
  end if;
  if jsonb_typeof(p_content) = 'null' then p_content := null; end if;
  perform set_config('brindlecot.message_change', 'on', true);
  if p_content is null then
    update desktop_messages set content = deleted_message_content(), deleted_at = now() where id = p_id;
    delete from desktop_chat_reactions where message_id = p_id;
  else
    perform require_message_content(p_content);
    update desktop_messages set content = p_content, edited_at = now() where id = p_id;
  end if;
  perform set_config('brindlecot.message_change', 'off', true);
  perform write_audit(account, case when p_content is null then 'chat_message.deleted' else 'chat_message.edited' end,
                      'chat_message', p_id::text, '', jsonb_build_object('chat_id', m.chat_id));
end $$;

-- Reactions, one row per person and emoji; the emoji is in the
-- conversation's stored form (`content`), so the backend cannot count
-- them. The conversation (or chat) is copied from the message, so a
-- thread's reactions are read and heard by it.
create table public.desktop_dm_reactions (
  id uuid primary key default gen_random_uuid(),
  message_id uuid not null references public.desktop_direct_messages(id) on delete cascade,
  conversation_id text not null default '',
  user_id uuid not null default auth.uid() references auth.users(id) on delete cascade,
  content jsonb not null check (jsonb_typeof(content) = 'object'),
  created_at timestamptz not null default now()
);
create index desktop_dm_reactions_conversation on public.desktop_dm_reactions (conversation_id);

create table public.desktop_chat_reactions (
  id uuid primary key default gen_random_uuid(),
  message_id uuid not null references public.desktop_messages(id) on delete cascade,
  chat_id uuid,
  user_id uuid not null default auth.uid() references auth.users(id) on delete cascade,
  content jsonb not null check (jsonb_typeof(content) = 'object'),
  created_at timestamptz not null default now()
);
create index desktop_chat_reactions_chat on public.desktop_chat_reactions (chat_id);

create function public.fill_reaction_place() returns trigger
language plpgsql security definer set search_path = public as $$
begin
  if tg_table_name = 'desktop_dm_reactions' then
    new.conversation_id := (select conversation_id from desktop_direct_messages where id = new.message_id);
  else
    new.chat_id := (select chat_id from desktop_messages where id = new.message_id);
  end if;
  return new;
end $$;
create trigger desktop_dm_reactions_place before insert on public.desktop_dm_reactions
  for each row execute function public.fill_reaction_place();
create trigger desktop_chat_reactions_place before insert on public.desktop_chat_reactions
  for each row execute function public.fill_reaction_place();

create function public.in_dm_conversation(p_conversation_id text) returns boolean
language sql stable as $$
  select auth.uid() is not null
     and (split_part(p_conversation_id, ':', 1) = auth.uid()::text
          or split_part(p_conversation_id, ':', 2) = auth.uid()::text)
$$;
grant execute on function public.in_dm_conversation to authenticated;

alter table public.desktop_dm_reactions enable row level security;
create policy dm_reactions_read on public.desktop_dm_reactions for select to authenticated
  using (public.in_dm_conversation(conversation_id));
create policy dm_reactions_add on public.desktop_dm_reactions for insert to authenticated
  with check (user_id = auth.uid() and exists (
    select 1 from public.desktop_direct_messages m
    where m.id = message_id and m.deleted_at is null
      and (m.sender_id = auth.uid() or m.recipient_id = auth.uid())));
create policy dm_reactions_remove on public.desktop_dm_reactions for delete to authenticated
  using (user_id = auth.uid());
create policy live_session on public.desktop_dm_reactions as restrictive for all to authenticated
  using ((select public.session_guard())) with check ((select public.session_guard()));
grant select, insert, delete on public.desktop_dm_reactions to authenticated;

alter table public.desktop_chat_reactions enable row level security;
create policy chat_reactions_read on public.desktop_chat_reactions for select to authenticated
  using (chat_id in (select public.visible_chat_ids()));
create policy chat_reactions_add on public.desktop_chat_reactions for insert to authenticated
  with check (user_id = auth.uid() and exists (
    select 1 from public.desktop_messages m
    where m.id = message_id and m.deleted_at is null and m.chat_id in (select public.visible_chat_ids())));
create policy chat_reactions_remove on public.desktop_chat_reactions for delete to authenticated
  using (user_id = auth.uid());
create policy live_session on public.desktop_chat_reactions as restrictive for all to authenticated
  using ((select public.session_guard())) with check ((select public.session_guard()));
grant select, insert, delete on public.desktop_chat_reactions to authenticated;

alter publication supabase_realtime add table public.desktop_dm_reactions, public.desktop_chat_reactions;

-- Typing: "typing:dm:<a>:<b>" is joined by the two people of the
-- conversation, "typing:chat:<chat id>" by those who see the chat.
create or replace function public.may_join_channel(p_topic text) returns boolean
language plpgsql stable security definer set search_path = public as $$
declare
  kind text := split_part(p_topic, ':', 1);
  account text := split_part(p_topic, ':', 2);
begin
  if auth.uid() is null or not session_is_live() then return false; end if;
  if kind in ('presence', 'broadcast') then
    return is_account_member(account::uuid);
  end if;
  if kind = 'typing' and split_part(p_topic, ':', 2) = 'dm' then
    return in_dm_conversation(split_part(p_topic, ':', 3) || ':' || split_part(p_topic, ':', 4))
           and shares_account_with(case when split_part(p_topic, ':', 3) = auth.uid()::text
                                        then split_part(p_topic, ':', 4)::uuid
                                        else split_part(p_topic, ':', 3)::uuid end);
  end if;
  if kind = 'typing' and split_part(p_topic, ':', 2) = 'chat' then
    return can_see_chat(split_part(p_topic, ':', 3)::uuid);
  end if;
  return false;
exception when invalid_text_representation then
  return false;
end $$;

-- Files of a conversation:
--   conversations/dm/<a>:<b>/…     read by its two people; added by them while
--                                  they share an account;
--   conversations/chat/<chat id>/… read by those who see the chat; added by
--                                  those who may post in it.
create function public.conversation_file_right(p_name text, p_add boolean) returns boolean
language plpgsql stable security definer set search_path = public as $$
declare
  kind text := split_part(p_name, '/', 2);
  place text := split_part(p_name, '/', 3);
  other text;
begin
  if auth.uid() is null or split_part(p_name, '/', 4) = '' then return false; end if;
  if kind = 'dm' then
    if not in_dm_conversation(place) then return false; end if;
    other := case when split_part(place, ':', 1) = auth.uid()::text
                  then split_part(place, ':', 2) else split_part(place, ':', 1) end;
    return not p_add or shares_account_with(other::uuid);
  elsif kind = 'chat' then
    return case when p_add then can_post_in_chat(place::uuid) else can_see_chat(place::uuid) end;
  end if;
  return false;
exception when invalid_text_representation then
  return false;
end $$;

create or replace function public.can_read_file(p_name text, p_owner uuid) returns boolean
language plpgsql stable security definer set search_path = public as $$
declare
  first text := split_part(p_name, '/', 1);
  second text := split_part(p_name, '/', 2);
begin
  if auth.uid() is null then return false; end if;
  if first = 'projects' then
    return can_see_project(second::uuid);
  elsif first = 'ephemeral' then
    return is_account_member(second::uuid)
           and (p_owner = auth.uid() or attachment_shared_with_caller(p_name));
  elsif first = 'conversations' then
    return conversation_file_right(p_name, false);
  end if;
  return is_account_member(first::uuid)
         and (p_owner = auth.uid()
              or exists (select 1 from desktop_projects p where p.id = second::uuid and p.account_id = first::uuid
                         and can_see_project(p.id)));
exception when invalid_text_representation then
  return false;
end $$;

create or replace function public.can_add_file(p_name text) returns boolean
language plpgsql stable security definer set search_path = public as $$
declare
  first text := split_part(p_name, '/', 1);
  second text := split_part(p_name, '/', 2);
begin
  if auth.uid() is null or split_part(p_name, '/', 3) = '' then return false; end if;
  if first = 'projects' then
    return can_add_project_files(second::uuid);
  elsif first = 'ephemeral' then
    return is_account_member(second::uuid);
  elsif first = 'conversations' then
    return conversation_file_right(p_name, true);
  end if;
  return false;
exception when invalid_text_representation then
  return false;
end $$;

grant execute on function public.desktop_change_direct_message, public.desktop_change_chat_message,
  public.conversation_file_right to authenticated;
