-- Versions of a turn. Editing a question or asking for another answer adds
-- a new version of that turn next to the old one; nothing is deleted. A
-- chat's rows in desktop_messages are its chosen branch: what every client
-- (older ones too) shows, and what requests to the model are built from.
-- The turns of the branches not chosen wait in desktop_message_versions,
-- moved there and back whole.
--
-- A client asks for a new version by inserting the turn with `replaces`
-- naming the turn it replaces: that turn and every later one of the chat
-- move aside in the same statement, so nothing leaves the chat unless its
-- replacement is stored. `version_of` names the turn's first version (null
-- on the first itself); `replaces` is never kept.

alter table public.desktop_messages
  add column version_of uuid,
  add column replaces uuid;

create table public.desktop_message_versions (
  id uuid primary key,
  chat_id uuid not null references public.desktop_chats(id) on delete cascade,
  sender_id uuid,
  content jsonb not null,
  role text not null,
  tokens_used integer,
  provider text,
  model text,
  created_at timestamptz not null,
  reply_to uuid,
  version_of uuid,
  -- The first turn of the branch this row was moved aside with.
  branch_head uuid not null,
  moved_at timestamptz not null default now()
);
create index desktop_message_versions_branch on public.desktop_message_versions (chat_id, branch_head);
alter table public.desktop_message_versions enable row level security;
create policy message_versions_read on public.desktop_message_versions for select to authenticated
  using (public.can_see_chat(chat_id));
create policy live_session on public.desktop_message_versions as restrictive for all to authenticated
  using ((select public.session_guard())) with check ((select public.session_guard()));
grant select on public.desktop_message_versions to authenticated;

-- Whether the caller may move the chat's turns from `p_from` on (and the
-- branch `p_branch` back): the chat's owner may; in a team chat any other
-- member only when every one of those turns is hers (her questions and
-- the answers to them), so nobody hides what others wrote.
create function public.may_move_turns(p_chat_id uuid, p_from timestamptz, p_branch uuid)
returns boolean
language sql stable security definer set search_path = public as $$
  select can_post_in_chat(p_chat_id)
     and (exists (select 1 from desktop_chats c where c.id = p_chat_id and c.owner_id = auth.uid())
          or not exists (
            select 1 from (
              select m.role, m.sender_id, m.reply_to from desktop_messages m
              where m.chat_id = p_chat_id and m.created_at >= p_from
              union all
              select v.role, v.sender_id, v.reply_to from desktop_message_versions v
              where v.chat_id = p_chat_id and v.branch_head = p_branch
            ) t
            where not ((t.role = 'user' and t.sender_id = auth.uid())
                       or (t.role = 'assistant' and exists (
                             select 1 from (select id, sender_id from desktop_messages
                                            union all
                                            select id, sender_id from desktop_message_versions) q
                             where q.id = t.reply_to and q.sender_id = auth.uid())))))
$$;

-- Moves the chat's turns from `p_from` on aside as the branch headed by `p_head`.
create function public.move_turns_aside(p_chat_id uuid, p_from timestamptz, p_head uuid) returns void
language plpgsql security definer set search_path = public as $$
begin
  insert into desktop_message_versions
    (id, chat_id, sender_id, content, role, tokens_used, provider, model, created_at, reply_to, version_of, branch_head)
  select id, chat_id, sender_id, content, role, tokens_used, provider, model, created_at, reply_to, version_of, p_head
  from desktop_messages where chat_id = p_chat_id and created_at >= p_from;
  delete from desktop_messages where chat_id = p_chat_id and created_at >= p_from;
end $$;

create function public.desktop_messages_new_version() returns trigger
language plpgsql security definer set search_path = public as $$
declare
  replaced desktop_messages;
begin
  if new.replaces is null then return new; end if;
  -- A write the client repeats changes nothing: the row is stored already
  -- (or was moved aside since, when another version was chosen).
  if exists (select 1 from desktop_message_versions where id = new.id) then return null; end if;
  if exists (select 1 from desktop_messages where id = new.id) then
    new.replaces := null;
    return new;
  end if;
  select * into replaced from desktop_messages where id = new.replaces;
  if replaced.id is null or replaced.chat_id <> new.chat_id or replaced.role <> new.role then
    raise exception 'The turn this replaces is no longer shown in the chat.';
  end if;
  if (replaced.role = 'user' and replaced.sender_id is distinct from auth.uid())
     or not may_move_turns(replaced.chat_id, replaced.created_at, null) then
    raise exception 'Only your own questions, and no other member''s turns after them, can be replaced.'
      using errcode = '42501';
  end if;
  perform move_turns_aside(replaced.chat_id, replaced.created_at, replaced.id);
  new.version_of := coalesce(replaced.version_of, replaced.id);
  new.replaces := null;
  return new;
end $$;

-- Named to run before desktop_messages_reply_to: a new answer to a
-- question finds the question unanswered once the old answer moved aside.
create trigger desktop_messages_new_version before insert on public.desktop_messages
  for each row execute function public.desktop_messages_new_version();

-- Shows another version of a turn: the branch shown from that turn on
-- moves aside, the chosen version's branch comes back.
create function public.choose_turn_version(p_id uuid) returns void
language plpgsql security definer set search_path = public as $$
declare
  target desktop_message_versions;
  shown desktop_messages;
begin
  select * into target from desktop_message_versions where id = p_id and branch_head = id;
  if target.id is null or not can_see_chat(target.chat_id) then
    raise exception 'This version of the turn no longer exists.' using errcode = 'P0002';
  end if;
  select * into shown from desktop_messages
   where chat_id = target.chat_id and coalesce(version_of, id) = coalesce(target.version_of, target.id);
  if shown.id is null then
    raise exception 'The turn is no longer shown in the chat.';
  end if;
  if not may_move_turns(target.chat_id, shown.created_at, target.id) then
    raise exception 'Only the chat''s owner can change versions that other members'' turns follow.'
      using errcode = '42501';
  end if;
  perform move_turns_aside(shown.chat_id, shown.created_at, shown.id);
  insert into desktop_messages
    (id, chat_id, sender_id, content, role, tokens_used, provider, model, created_at, reply_to, version_of)
  select id, chat_id, sender_id, content, role, tokens_used, provider, model, created_at, reply_to, version_of
  from desktop_message_versions where branch_head = target.id
  order by created_at;
  delete from desktop_message_versions where branch_head = target.id;
end $$;

revoke execute on function public.may_move_turns, public.move_turns_aside from public, anon, authenticated;
grant execute on function public.choose_turn_version to authenticated;
