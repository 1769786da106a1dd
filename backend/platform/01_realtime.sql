-- Realtime's authorization as a hosted project has it: private channels are
-- joined only when the row rules of realtime.messages let the user read
-- (receive) or insert (send, announce presence) a message of that topic.
-- realtime.topic() names the topic the check is for.

create schema if not exists realtime;

create table if not exists realtime.messages (
  id bigserial primary key,
  topic text not null,
  extension text not null,
  event text,
  payload jsonb,
  private boolean not null default true,
  inserted_at timestamptz not null default now()
);
alter table realtime.messages enable row level security;

create or replace function realtime.topic() returns text
language sql stable as $$
  select nullif(current_setting('realtime.topic', true), '')
$$;

grant usage on schema realtime to anon, authenticated, service_role;
grant select, insert on realtime.messages to authenticated, service_role;
grant usage, select on sequence realtime.messages_id_seq to authenticated, service_role;
grant execute on function realtime.topic() to anon, authenticated, service_role;
