-- A chat's updated_at is the time of its last message, so the chat list
-- (ordered by it, newest first) shows the chats people talk in at the top
-- and dates each by its last message. Kept by the backend: the member who
-- writes a message may not be allowed to update the chat row itself.

create function public.desktop_chats_touch() returns trigger
language plpgsql security definer set search_path = public as $$
begin
  update desktop_chats set updated_at = greatest(updated_at, new.created_at)
  where id = new.chat_id;
  return null;
end $$;

create trigger desktop_messages_touch_chat after insert on public.desktop_messages
for each row execute function public.desktop_chats_touch();

-- Chats that already hold messages take their last one's time.
update public.desktop_chats c
set updated_at = greatest(c.updated_at, m.last_at)
from (select chat_id, max(created_at) as last_at from public.desktop_messages group by chat_id) m
where m.chat_id = c.id;
