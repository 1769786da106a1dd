-- Forking a chat: its turns up to a message are copied into a new chat of
-- the caller's in one statement, all or none. Copying turn by turn through
-- the insert rule failed at the first turn another member wrote (a member
-- writes only her own turns), leaving half a fork. The client creates the
-- new chat (and, in an encrypted team chat, its key) and hands over the
-- contents it sealed again under that key; the other contents are copied
-- as stored. Copies keep their roles, senders and times, and answers stay
-- tied to their copied questions.

-- Copies carry their own `reply_to`; the fill-in for clients that send none
-- stays out of the way while a fork is written.
create or replace function public.fill_reply_to() returns trigger
language plpgsql security definer set search_path = public as $$
begin
  if current_setting('brindlecot.copying_turns', true) = 'on' then return new; end if;
  if new.role = 'assistant' and new.reply_to is null and auth.uid() is not null
     and exists (select 1 from desktop_chats c where c.id = new.chat_id and c.is_team_chat) then
    new.reply_to := open_question_of_caller(new.chat_id);
  end if;
  return new;
end $$;

create function public.copy_chat_turns(p_from uuid, p_up_to uuid, p_to uuid, p_contents jsonb default '{}')
returns integer
language plpgsql security definer set search_path = public as $$
declare
  source desktop_chats;
  target desktop_chats;
  last_at timestamptz;
  copied integer;
begin
  select * into source from desktop_chats where id = p_from;
  select * into target from desktop_chats where id = p_to;
  if source.id is null or not can_see_chat(source.id) or target.id is null
     or target.owner_id is distinct from auth.uid() or target.account_id <> source.account_id
     or not can_post_in_chat(target.id) then
    raise exception 'insufficient privilege to copy this chat' using errcode = '42501';
  end if;
  if exists (select 1 from desktop_messages where chat_id = p_to) then
    raise exception 'The chat to copy into already has messages.';
  end if;
  select created_at into last_at from desktop_messages where id = p_up_to and chat_id = p_from;
  if last_at is null then
    raise exception 'The message to copy up to is not in the chat.' using errcode = 'P0002';
  end if;
  if jsonb_typeof(coalesce(p_contents, '{}')) <> 'object'
     or exists (select 1 from jsonb_each(coalesce(p_contents, '{}')) e where jsonb_typeof(e.value) <> 'object') then
    raise exception 'Every content handed over must be an object.';
  end if;
  -- An encrypted turn is copied only as the client sealed it again.
  if exists (select 1 from desktop_messages m
             where m.chat_id = p_from and m.created_at <= last_at
               and not (m.content ? 'plaintext') and not (coalesce(p_contents, '{}') ? m.id::text)) then
    raise exception 'Every encrypted message needs its copy sealed for the new chat.';
  end if;
  perform set_config('brindlecot.copying_turns', 'on', true);
  with src as (
    select m.*, gen_random_uuid() as copy_id from desktop_messages m
    where m.chat_id = p_from and m.created_at <= last_at
  )
  insert into desktop_messages
    (id, chat_id, sender_id, content, role, tokens_used, provider, model, created_at, reply_to)
  select s.copy_id, p_to, s.sender_id, coalesce(p_contents -> s.id::text, s.content), s.role,
         s.tokens_used, s.provider, s.model, s.created_at, q.copy_id
  from src s left join src q on q.id = s.reply_to
  order by s.created_at;
  get diagnostics copied = row_count;
  perform set_config('brindlecot.copying_turns', 'off', true);
  return copied;
end $$;
grant execute on function public.copy_chat_turns to authenticated;
