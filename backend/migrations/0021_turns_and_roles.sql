-- Who may write what, by role: turns of a chat, project files and chats,
-- skills, tool checkpoints and the audit trail of direct messages.

-- A permission of the caller in an account (role grants and single grants).
create function public.has_desktop_permission(p_account_id uuid, p_permission text) returns boolean
language sql stable security definer set search_path = public as $$
  select p_permission = any (get_current_user_desktop_permissions(p_account_id))
$$;
grant execute on function public.has_desktop_permission to authenticated;

-- Posting into a chat: the caller sees it, holds "desktop.chat.use" in its
-- account, and is not a viewer of the chat or of the chat's project.
create function public.can_post_in_chat(p_chat_id uuid) returns boolean
language sql stable security definer set search_path = public as $$
  select exists (
    select 1 from desktop_chats c
    where c.id = p_chat_id and can_see_chat(c.id)
      and has_desktop_permission(c.account_id, 'desktop.chat.use')
      and not exists (select 1 from desktop_chat_members m
                      where m.chat_id = c.id and m.user_id = auth.uid() and m.role = 'viewer')
      and (c.project_id is null or c.owner_id = auth.uid()
           or account_role_of(c.account_id) in ('owner', 'manager')
           or not exists (select 1 from desktop_project_members pm
                          where pm.project_id = c.project_id and pm.user_id = auth.uid() and pm.role = 'viewer')))
$$;
grant execute on function public.can_post_in_chat to authenticated;

-- An answer belongs to a question: `reply_to` names the user turn it
-- answers. In a team chat an answer is written only by the member who asked
-- that question, and only once; clients that do not send `reply_to` get
-- their own latest unanswered question in the chat. In a chat of one's own
-- (not a team chat) the owner's client writes answers freely (copies of a
-- chat, batches of turns).
alter table public.desktop_messages
  add column reply_to uuid references public.desktop_messages(id) on delete cascade;
create unique index desktop_messages_one_answer on public.desktop_messages (reply_to)
  where role = 'assistant' and reply_to is not null;

create function public.open_question_of_caller(p_chat_id uuid) returns uuid
language sql stable security definer set search_path = public as $$
  select q.id from desktop_messages q
  where q.chat_id = p_chat_id and q.role = 'user' and q.sender_id = auth.uid()
    and not exists (select 1 from desktop_messages a where a.reply_to = q.id and a.role = 'assistant')
  order by q.created_at desc, q.id desc
  limit 1
$$;

create function public.fill_reply_to() returns trigger
language plpgsql security definer set search_path = public as $$
begin
  if new.role = 'assistant' and new.reply_to is null and auth.uid() is not null
     and exists (select 1 from desktop_chats c where c.id = new.chat_id and c.is_team_chat) then
    new.reply_to := open_question_of_caller(new.chat_id);
  end if;
  return new;
end $$;
create trigger desktop_messages_reply_to before insert on public.desktop_messages
  for each row execute function public.fill_reply_to();

create function public.may_answer(p_chat_id uuid, p_reply_to uuid) returns boolean
language sql stable security definer set search_path = public as $$
  select exists (select 1 from desktop_chats c
                 where c.id = p_chat_id and c.owner_id = auth.uid() and not c.is_team_chat
                   and (p_reply_to is null
                        or exists (select 1 from desktop_messages q where q.id = p_reply_to and q.chat_id = c.id)))
      or exists (select 1 from desktop_messages q
                 where q.id = p_reply_to and q.chat_id = p_chat_id and q.role = 'user' and q.sender_id = auth.uid())
$$;
grant execute on function public.may_answer to authenticated;

drop policy messages_insert on public.desktop_messages;
create policy messages_insert on public.desktop_messages for insert to authenticated
  with check (public.can_post_in_chat(chat_id)
              and ((role = 'user' and sender_id = auth.uid() and reply_to is null)
                   or (role = 'assistant' and sender_id is null and public.may_answer(chat_id, reply_to))));
-- Editing a question needs the right to post as well.
drop policy messages_update on public.desktop_messages;
create policy messages_update on public.desktop_messages for update to authenticated
  using (public.can_post_in_chat(chat_id) and role = 'user' and sender_id = auth.uid())
  with check (public.can_post_in_chat(chat_id) and role = 'user' and sender_id = auth.uid() and reply_to is null);

-- Team chats are started by those who may chat.
drop policy chats_insert on public.desktop_chats;
create policy chats_insert on public.desktop_chats for insert to authenticated
  with check (owner_id = auth.uid() and public.account_role_of(account_id) in ('owner', 'manager', 'member')
              and public.has_desktop_permission(account_id, 'desktop.chat.use')
              and (project_id is null or public.can_see_project(project_id)));

-- Skills: a tenant-wide skill is removed by the account's current owners
-- and managers (its creator too while he still holds that role); a personal
-- skill by its owner while a member.
drop policy skills_delete on public.desktop_skills;
create policy skills_delete on public.desktop_skills for delete to authenticated
  using (not is_builtin and public.is_account_member(account_id)
         and case when is_tenant_wide then public.account_role_of(account_id) in ('owner', 'manager')
                  else owner_id = auth.uid() end);

-- Tool checkpoints and their taint context are for holders of "desktop.mcp.view".
drop policy mcp_checkpoints_read on public.mcp_checkpoints;
create policy mcp_checkpoints_read on public.mcp_checkpoints for select to authenticated
  using (public.has_desktop_permission(account_id, 'desktop.mcp.view'));

create or replace function public.mcp_checkpoint_pending(p_account_id uuid)
returns table (id uuid, session_id text, agent_id text, tool_namespace text, taint_context jsonb, status text,
               expires_at timestamptz, created_at timestamptz)
language plpgsql stable security definer set search_path = public as $$
begin
  if not has_desktop_permission(p_account_id, 'desktop.mcp.view') then
    raise exception 'insufficient privilege for this account' using errcode = '42501';
  end if;
  return query
    select c.id, c.session_id, c.agent_id, c.tool_namespace, c.taint_context, c.status, c.expires_at, c.created_at
    from mcp_checkpoints c
    where c.account_id = p_account_id and c.status = 'pending' and c.expires_at > now()
    order by c.created_at;
end $$;

-- The audit trail of direct messages. Any member could write "dm.sent"
-- entries naming anyone. The client reports a message when it queues it,
-- which may be long before the message arrives (offline), so a report is
-- kept as a claim and becomes an audit entry when a real message from the
-- caller to that recipient is stored; each message matches one claim.
create table public.desktop_dm_audit_claims (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts(id) on delete cascade,
  sender_id uuid not null references auth.users(id) on delete cascade,
  recipient_id uuid not null references auth.users(id) on delete cascade,
  metadata jsonb not null,
  message_id uuid unique references public.desktop_direct_messages(id) on delete set null,
  created_at timestamptz not null default now()
);
create index desktop_dm_audit_claims_open on public.desktop_dm_audit_claims (sender_id, recipient_id, created_at)
  where message_id is null;
alter table public.desktop_dm_audit_claims enable row level security;
-- No permissive rules: written and read by the functions below only.
create policy live_session on public.desktop_dm_audit_claims as restrictive for all to authenticated
  using ((select public.session_guard())) with check ((select public.session_guard()));

create function public.settle_dm_audit_claim(p_claim_id uuid, p_message_id uuid) returns void
language plpgsql security definer set search_path = public as $$
declare
  claim desktop_dm_audit_claims;
begin
  update desktop_dm_audit_claims set message_id = p_message_id
   where id = p_claim_id and message_id is null returning * into claim;
  if claim.id is null then return; end if;
  insert into audit_logs (account_id, user_id, event_type, resource_type, resource_id, description, metadata)
  values (claim.account_id, claim.sender_id, 'dm.sent', 'direct_message', claim.recipient_id::text,
          'Direct message sent', claim.metadata || jsonb_build_object('message_id', p_message_id));
end $$;

create function public.match_dm_audit_claim() returns trigger
language plpgsql security definer set search_path = public as $$
declare
  claim_id uuid;
begin
  select c.id into claim_id from desktop_dm_audit_claims c
   where c.sender_id = new.sender_id and c.recipient_id = new.recipient_id and c.message_id is null
   order by c.created_at, c.id limit 1;
  if claim_id is not null then perform settle_dm_audit_claim(claim_id, new.id); end if;
  return null;
end $$;
create trigger desktop_direct_messages_audit after insert on public.desktop_direct_messages
  for each row execute function public.match_dm_audit_claim();

create or replace function public.write_desktop_dm_audit_metadata(
  p_account_id uuid, p_sender_id uuid, p_recipient_id uuid, p_message_length_chars integer,
  p_has_attachment boolean, p_attachment_scan_status text) returns void
language plpgsql security definer set search_path = public as $$
declare
  claim_id uuid;
  message uuid;
begin
  if p_sender_id is distinct from auth.uid() or not is_account_member(p_account_id) or not session_is_live()
     or not exists (select 1 from accounts_memberships where account_id = p_account_id and user_id = p_recipient_id)
     or p_sender_id = p_recipient_id then
    raise exception 'insufficient privilege for this account' using errcode = '42501';
  end if;
  insert into desktop_dm_audit_claims (account_id, sender_id, recipient_id, metadata)
  values (p_account_id, p_sender_id, p_recipient_id,
          jsonb_build_object('message_length_chars', p_message_length_chars, 'has_attachment', p_has_attachment,
                             'attachment_scan_status', p_attachment_scan_status))
  returning id into claim_id;
  -- The message may have arrived first: the oldest recent one not yet matched.
  select m.id into message from desktop_direct_messages m
   where m.sender_id = p_sender_id and m.recipient_id = p_recipient_id
     and m.created_at > now() - interval '1 day'
     and not exists (select 1 from desktop_dm_audit_claims c where c.message_id = m.id)
   order by m.seq limit 1;
  if message is not null then perform settle_dm_audit_claim(claim_id, message); end if;
end $$;
