-- Reading a chat's messages asked `can_see_chat` once per row: opening a
-- chat of 2,000 messages ran 2,000 membership look-ups. The rule now asks
-- once per statement for the chats the caller may see and matches the rows
-- against that set; who sees which message is unchanged.

create function public.visible_chat_ids() returns setof uuid
language sql stable security definer set search_path = public as $$
  select c.id from desktop_chats c
  where is_account_member(c.account_id)
    and (c.owner_id = auth.uid()
         or (c.is_team_chat and exists (select 1 from desktop_chat_members m
                                        where m.chat_id = c.id and m.user_id = auth.uid())))
$$;
grant execute on function public.visible_chat_ids to authenticated;

drop policy messages_read on public.desktop_messages;
create policy messages_read on public.desktop_messages for select to authenticated
  using (chat_id in (select public.visible_chat_ids()));

-- The same for direct messages: the caller's id once per statement, not once per row.
drop policy dms_read on public.desktop_direct_messages;
create policy dms_read on public.desktop_direct_messages for select to authenticated
  using (sender_id = (select auth.uid()) or recipient_id = (select auth.uid()));
