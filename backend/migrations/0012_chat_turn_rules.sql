-- Who writes which turn of a chat. Anyone who could see a chat could write
-- "system" turns into it, insert answers under their own name, and edit or
-- delete the AI's answers in chats that are not theirs.
--   insert: their own "user" turns, and "assistant" turns without a sender
--           (the answers their client writes back);
--   update: their own "user" turns only (edit and re-run);
--   delete: any turn of a chat they own (regenerate, edit and re-run), and
--           their own "user" turns.

drop policy messages_insert on public.desktop_messages;
create policy messages_insert on public.desktop_messages for insert to authenticated
  with check (public.can_see_chat(chat_id)
              and ((role = 'user' and sender_id = auth.uid())
                   or (role = 'assistant' and sender_id is null)));

drop policy messages_update on public.desktop_messages;
create policy messages_update on public.desktop_messages for update to authenticated
  using (public.can_see_chat(chat_id) and role = 'user' and sender_id = auth.uid())
  with check (public.can_see_chat(chat_id) and role = 'user' and sender_id = auth.uid());

drop policy messages_delete on public.desktop_messages;
create policy messages_delete on public.desktop_messages for delete to authenticated
  using (public.can_see_chat(chat_id)
         and ((role = 'user' and sender_id = auth.uid())
              or exists (select 1 from public.desktop_chats c
                         where c.id = desktop_messages.chat_id and c.owner_id = auth.uid())));
