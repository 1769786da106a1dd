-- A member added to a team chat sees the chat appear in their list at once:
-- the client follows inserts of its own membership rows.

alter publication supabase_realtime add table public.desktop_chat_members;
