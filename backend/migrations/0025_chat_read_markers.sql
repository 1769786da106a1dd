-- Where each member has read a team chat up to, so the list can show how
-- many messages of each chat the member has not read. A member marks a
-- chat read for themselves only, in chats they can see.

create table public.desktop_chat_reads (
  chat_id uuid not null references public.desktop_chats(id) on delete cascade,
  user_id uuid not null references auth.users(id) on delete cascade,
  last_read_at timestamptz not null,
  primary key (chat_id, user_id)
);
alter table public.desktop_chat_reads enable row level security;
create policy chat_reads_own on public.desktop_chat_reads for select to authenticated
  using (user_id = (select auth.uid()));
create policy live_session on public.desktop_chat_reads as restrictive for all to authenticated
  using ((select public.session_guard())) with check ((select public.session_guard()));
grant select on public.desktop_chat_reads to authenticated;

create function public.desktop_mark_chat_read(p_chat_id uuid) returns void
language plpgsql security definer set search_path = public as $$
begin
  if auth.uid() is null or not session_is_live() or not can_see_chat(p_chat_id) then
    raise exception 'not a member of this chat' using errcode = '42501';
  end if;
  insert into desktop_chat_reads (chat_id, user_id, last_read_at)
  values (p_chat_id, auth.uid(), now())
  on conflict (chat_id, user_id) do update set last_read_at = excluded.last_read_at;
end $$;
grant execute on function public.desktop_mark_chat_read to authenticated;

-- The account's team chats the user can see, each with the messages of
-- others written after the user last read it (or joined it), and since when
-- that is (null: since the chat began).
create function public.desktop_team_chat_unread(p_account_id uuid)
returns table (chat_id uuid, unread_count bigint, read_since timestamptz)
language sql stable security invoker set search_path = public as $$
  select c.id,
         count(m.id) filter (
           where m.sender_id is distinct from auth.uid()
             and m.created_at > coalesce(r.last_read_at, mem.invited_at, '-infinity'::timestamptz)),
         coalesce(r.last_read_at, mem.invited_at)
  from desktop_chats c
  left join desktop_chat_reads r on r.chat_id = c.id and r.user_id = auth.uid()
  left join desktop_chat_members mem on mem.chat_id = c.id and mem.user_id = auth.uid()
  left join desktop_messages m on m.chat_id = c.id
  where c.account_id = p_account_id and c.is_team_chat
  group by c.id, r.last_read_at, mem.invited_at
$$;
grant execute on function public.desktop_team_chat_unread to authenticated;
