-- A member leaves a team chat by themselves; its owner cannot (they delete
-- it instead). The owner's removal of a member stays as it was.

create function public.desktop_leave_chat(p_chat_id uuid) returns void
language plpgsql security definer set search_path = public as $$
begin
  if auth.uid() is null or not session_is_live() then
    raise exception 'not signed in' using errcode = '42501';
  end if;
  if exists (select 1 from desktop_chats where id = p_chat_id and owner_id = auth.uid()) then
    raise exception 'the owner of a chat cannot leave it; delete it instead' using errcode = '42501';
  end if;
  delete from desktop_chat_members where chat_id = p_chat_id and user_id = auth.uid();
  if not found then
    raise exception 'not a member of this chat' using errcode = 'P0002';
  end if;
end $$;
grant execute on function public.desktop_leave_chat to authenticated;
