-- The user's direct-message conversations, one row per partner: when the
-- last message was written and how many of the partner's messages the user
-- has not read. The list no longer comes from the newest hundred messages,
-- so an older conversation does not fall out of it. The row rules of the
-- messages apply (security invoker): only the user's own conversations.

create function public.desktop_dm_conversations()
returns table (partner_id uuid, last_message_at timestamptz, unread_count bigint)
language sql stable security invoker set search_path = public as $$
  select case when m.sender_id = auth.uid() then m.recipient_id else m.sender_id end,
         max(m.created_at),
         count(*) filter (where m.recipient_id = auth.uid() and m.read_at is null)
  from public.desktop_direct_messages m
  where m.sender_id = auth.uid() or m.recipient_id = auth.uid()
  group by 1
  order by 2 desc
$$;
grant execute on function public.desktop_dm_conversations to authenticated;
