-- A revoked device session ends at once, on every path into the data. Tokens
-- carry the session's id as the claim "session_id"; until now only the
-- devstack's REST wrapper looked at it, so a stolen laptop signed out by an
-- administrator kept reading chats and messages on a hosted backend until
-- its token expired.
--
-- One helper answers "is the caller's session still live". Every table with
-- row rules gets a restrictive rule that asks it once per statement (the
-- sub-select makes it an init plan, not a per-row call), and the functions
-- the client calls directly, which read with their owner's rights, ask it
-- themselves. A token without a session id (service tooling) is not refused
-- here.

-- PL/pgSQL, so its query's plan is kept for the connection (a SQL function
-- that cannot be inlined is planned again at every call).
create function public.session_is_live() returns boolean
language plpgsql stable security definer set search_path = public as $$
declare
  claim text := auth.jwt() ->> 'session_id';
begin
  if claim is null or claim !~ '^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$' then
    return true;
  end if;
  return not exists (select 1 from desktop_device_sessions s where s.id = claim::uuid and s.revoked_at is not null);
end $$;
grant execute on function public.session_is_live to authenticated;

-- True for a live session; for a revoked one it raises SQLSTATE PT401,
-- which the REST layer answers with HTTP 401, so the client's revocation
-- watcher (and every other read) sees a refused token rather than an empty
-- table it might take for deleted data.
create function public.session_guard() returns boolean
language plpgsql stable security definer set search_path = public as $$
begin
  if not session_is_live() then
    raise exception 'JWT session was revoked' using errcode = 'PT401';
  end if;
  return true;
end $$;
grant execute on function public.session_guard to authenticated;

-- Restrictive rules are ANDed with the permissive ones: they grant nothing
-- by themselves, they only take away. Our tables, and the storage table our
-- bucket's rules live on (a hosted project's other storage tables are the
-- storage service's own).
do $$
declare
  t record;
begin
  for t in
    select n.nspname as schema_name, c.relname as table_name
    from pg_class c join pg_namespace n on n.oid = c.relnamespace
    where c.relkind = 'r' and c.relrowsecurity
      and (n.nspname = 'public' or (n.nspname = 'storage' and c.relname = 'objects'))
  loop
    execute format(
      'create policy live_session on %I.%I as restrictive for all to authenticated
         using ((select public.session_guard())) with check ((select public.session_guard()))',
      t.schema_name, t.table_name);
  end loop;
end $$;

-- The functions that read or write with their owner's rights. Administrative
-- functions all pass through require_account_role.
create or replace function public.require_account_role(p_account_id uuid, p_roles text[]) returns void
language plpgsql stable security definer set search_path = public as $$
begin
  if auth.uid() is null or not session_is_live()
     or coalesce(account_role_of(p_account_id), '') <> all (p_roles) then
    raise exception 'insufficient privilege for this account' using errcode = '42501';
  end if;
end $$;

create or replace function public.get_current_user_desktop_permissions(p_account_id uuid) returns text[]
language sql stable security definer set search_path = public as $$
  select coalesce(array_agg(distinct permission order by permission), '{}')
  from (
    select rp.permission from accounts_memberships m
      join desktop_role_permissions rp on rp.account_role = m.account_role
      where m.account_id = p_account_id and m.user_id = auth.uid()
    union
    select up.permission from desktop_user_permissions up
      join accounts_memberships m on m.account_id = up.account_id and m.user_id = up.user_id
      where up.account_id = p_account_id and up.user_id = auth.uid()
  ) p
  where session_is_live()
$$;

create or replace function public.get_account_members(account_slug text)
returns table (user_id uuid, name text, email text, picture_url text, role text)
language sql stable security definer set search_path = public as $$
  select u.id, u.raw_user_meta_data ->> 'name', u.email, u.raw_user_meta_data ->> 'picture_url', m.account_role
  from accounts a
  join accounts_memberships m on m.account_id = a.id
  join auth.users u on u.id = m.user_id
  where a.slug = account_slug and is_account_member(a.id) and session_is_live()
  order by coalesce(u.raw_user_meta_data ->> 'name', u.email)
$$;

create or replace function public.get_my_desktop_sessions()
returns table (session_id uuid, device_name text, platform text, app_version text, created_at timestamptz,
               last_seen timestamptz, is_current_device boolean)
language sql stable security definer set search_path = public as $$
  select s.id, s.device_name, s.platform, s.app_version, s.created_at, s.last_seen,
         s.id::text = coalesce(auth.jwt() ->> 'session_id', '')
  from desktop_device_sessions s
  where s.user_id = auth.uid() and s.revoked_at is null and session_is_live()
  order by s.last_seen desc
$$;

create or replace function public.visible_chat_ids() returns setof uuid
language sql stable security definer set search_path = public as $$
  select c.id from desktop_chats c
  where is_account_member(c.account_id)
    and (c.owner_id = auth.uid()
         or (c.is_team_chat and exists (select 1 from desktop_chat_members m
                                        where m.chat_id = c.id and m.user_id = auth.uid())))
    and session_is_live()
$$;

create or replace function public.mcp_hub_admin_summary(p_account_id uuid) returns jsonb
language sql stable security definer set search_path = public as $$
  select case when not is_account_member(p_account_id) or not session_is_live() then null else jsonb_build_object(
    'namespaces', coalesce((select jsonb_agg(jsonb_build_object(
        'namespace', n.namespace, 'display_name', n.display_name, 'description', n.description,
        'tool_count', n.tool_count, 'connection_status', n.connection_status) order by n.namespace)
      from mcp_namespaces n where n.account_id = p_account_id), '[]'::jsonb),
    'pending_checkpoints', (select count(*) from mcp_checkpoints c
      where c.account_id = p_account_id and c.status = 'pending' and c.expires_at > now())) end
$$;

-- The revocation table itself is read by the revocation watcher's channel;
-- it keeps working for a revoked session, so the watcher hears of it.
drop policy live_session on public.desktop_session_revocations;
