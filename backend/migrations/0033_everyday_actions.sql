-- The everyday actions of projects, skills, notifications and the audit
-- log: editing and deleting projects, their members and files; editing
-- skills; taking back a dismissal; and reading the audit log page by page
-- with who did what.

-- Who manages a project: its owner and the account's owners and managers,
-- while members of the account.
create function public.can_manage_project(p_project_id uuid) returns boolean
language sql stable security definer set search_path = public as $$
  select exists (
    select 1 from desktop_projects p
    where p.id = p_project_id and is_account_member(p.account_id)
      and (p.owner_id = auth.uid() or account_role_of(p.account_id) in ('owner', 'manager')))
$$;
grant execute on function public.can_manage_project to authenticated;

-- A project's owner never changes through an edit.
create function public.guard_project_update() returns trigger
language plpgsql as $$
begin
  if new.owner_id is distinct from old.owner_id or new.id is distinct from old.id then
    raise exception 'a project''s owner cannot change' using errcode = '42501';
  end if;
  if new.status not in ('active', 'archived') then
    raise exception 'a project is active or archived' using errcode = '23514';
  end if;
  new.updated_at := now();
  return new;
end $$;
create trigger desktop_projects_guard before update on public.desktop_projects
  for each row execute function public.guard_project_update();

create policy projects_delete on public.desktop_projects for delete to authenticated
  using (public.is_account_member(account_id)
         and (owner_id = auth.uid() or public.account_role_of(account_id) = 'owner'));

-- Members are re-roled and removed by those who manage the project; a
-- member may leave. The project and the member stay what they were.
create function public.guard_project_member_update() returns trigger
language plpgsql as $$
begin
  if new.project_id is distinct from old.project_id or new.user_id is distinct from old.user_id then
    raise exception 'only a member''s role changes' using errcode = '42501';
  end if;
  if new.role not in ('contributor', 'viewer') then
    raise exception 'a project member is a contributor or a viewer' using errcode = '23514';
  end if;
  return new;
end $$;
create trigger desktop_project_members_guard before update on public.desktop_project_members
  for each row execute function public.guard_project_member_update();

create policy project_members_update on public.desktop_project_members for update to authenticated
  using (public.can_manage_project(project_id))
  with check (public.can_manage_project(project_id));
create policy project_members_delete on public.desktop_project_members for delete to authenticated
  using (public.can_manage_project(project_id) or user_id = auth.uid());

-- A project file is deleted by its uploader or by those who manage the
-- project. Its stored object goes with it: the bucket lets them remove an
-- object of the project no file row names any more (the uploader's own
-- removal stays as it was), and anyone remove what a deleted project left.
create policy project_files_delete on public.desktop_project_files for delete to authenticated
  using (public.can_see_project(project_id)
         and (uploader_id = auth.uid() or public.can_manage_project(project_id)));

create function public.can_remove_file(p_name text, p_owner uuid) returns boolean
language plpgsql stable security definer set search_path = public as $$
declare
  project uuid;
begin
  if auth.uid() is null then return false; end if;
  if p_owner = auth.uid() and can_read_file(p_name, p_owner) then return true; end if;
  if split_part(p_name, '/', 1) <> 'projects' or split_part(p_name, '/', 3) = '' then return false; end if;
  project := split_part(p_name, '/', 2)::uuid;
  if exists (select 1 from desktop_project_files f where f.storage_path = p_name) then return false; end if;
  return can_manage_project(project) or not exists (select 1 from desktop_projects p where p.id = project);
exception when invalid_text_representation then
  return false;
end $$;
grant execute on function public.can_remove_file to authenticated;

drop policy desktop_files_remove on storage.objects;
create policy desktop_files_remove on storage.objects for delete to authenticated
  using (bucket_id = 'desktop-files' and public.can_remove_file(name, owner));

-- Skills are edited by whoever may delete them: a tenant-wide skill by the
-- account's owners and managers, a personal one by its owner. A built-in
-- stays built in, and a skill keeps its owner and account.
create function public.guard_skill_update() returns trigger
language plpgsql as $$
begin
  if new.owner_id is distinct from old.owner_id or new.account_id is distinct from old.account_id
     or new.is_builtin is distinct from old.is_builtin or new.id is distinct from old.id then
    raise exception 'a skill keeps its owner and account' using errcode = '42501';
  end if;
  if btrim(coalesce(new.name, '')) = '' then
    raise exception 'a skill needs a name' using errcode = '23514';
  end if;
  new.updated_at := now();
  return new;
end $$;
create trigger desktop_skills_guard before update on public.desktop_skills
  for each row execute function public.guard_skill_update();

create policy skills_update on public.desktop_skills for update to authenticated
  using (not is_builtin and public.is_account_member(account_id)
         and case when is_tenant_wide then public.account_role_of(account_id) in ('owner', 'manager')
                  else owner_id = auth.uid() end)
  with check (not is_builtin and public.is_account_member(account_id)
              and case when is_tenant_wide then public.account_role_of(account_id) in ('owner', 'manager')
                       else owner_id = auth.uid() end);

-- Takes back the caller's dismissals (the undo of a dismissal or of "Clear
-- All"); returns how many came back.
create function public.undismiss_notifications(p_ids uuid[]) returns integer
language plpgsql security invoker set search_path = public as $$
declare
  own integer;
  shared integer;
begin
  update notifications set dismissed = false
   where id = any(coalesce(p_ids, '{}')) and user_id = auth.uid() and dismissed;
  get diagnostics own = row_count;
  delete from desktop_notification_dismissals
   where notification_id = any(coalesce(p_ids, '{}')) and user_id = auth.uid();
  get diagnostics shared = row_count;
  return own + shared;
end $$;
grant execute on function public.undismiss_notifications to authenticated;

-- The audit log as the console reads it: newest first, a page at a time
-- (the page after the entry `p_before_time`/`p_before_id`), with the name
-- and e-mail address of whoever acted. `p_search` matches the event, the
-- description, the resource and the actor's name, address or id as text,
-- so a partly typed id finds what starts with it. Readers are those the
-- audit rows' own rule lets read them; anyone else is told so.
create function public.may_read_audit(p_account_id uuid) returns boolean
language sql stable security definer set search_path = public as $$
  select coalesce(account_role_of(p_account_id) in ('owner', 'manager'), false)
         or (is_account_member(p_account_id)
             and exists (select 1 from desktop_user_permissions p
                         where p.account_id = p_account_id and p.user_id = auth.uid()
                           and p.permission in ('desktop.audit.view', 'desktop.admin.panel')))
$$;

create function public.desktop_audit_log(
  p_account_id uuid,
  p_event_type text default null,
  p_user_id uuid default null,
  p_search text default null,
  p_from timestamptz default null,
  p_to timestamptz default null,
  p_before_time timestamptz default null,
  p_before_id uuid default null,
  p_limit integer default 100)
returns table (id uuid, event_type text, user_id uuid, user_name text, user_email text,
               resource_type text, resource_id text, description text, created_at timestamptz)
language plpgsql stable security definer set search_path = public as $$
declare
  pattern text;
begin
  perform session_guard();
  if auth.uid() is null or not may_read_audit(p_account_id) then
    raise exception 'no access to the audit log' using errcode = '42501';
  end if;
  if length(coalesce(p_search, '')) > 200 then
    raise exception 'the search is too long' using errcode = '22023';
  end if;
  pattern := case when btrim(coalesce(p_search, '')) = '' then null
                  else '%' || replace(replace(replace(btrim(p_search), '\', '\\'), '%', '\%'), '_', '\_') || '%' end;
  return query
    select a.id, a.event_type, a.user_id,
           coalesce(u.raw_user_meta_data ->> 'name', '')::text, coalesce(u.email, '')::text,
           a.resource_type, a.resource_id, a.description, a.created_at
    from audit_logs a
    left join auth.users u on u.id = a.user_id
    where a.account_id = p_account_id
      and (p_event_type is null or p_event_type = '' or a.event_type = p_event_type)
      and (p_user_id is null or a.user_id = p_user_id)
      and (p_from is null or a.created_at >= p_from)
      and (p_to is null or a.created_at <= p_to)
      and (p_before_time is null or (a.created_at, a.id) < (p_before_time, coalesce(p_before_id, 'ffffffff-ffff-ffff-ffff-ffffffffffff'::uuid)))
      and (pattern is null
           or a.event_type ilike pattern or a.description ilike pattern
           or coalesce(a.resource_type, '') ilike pattern or coalesce(a.resource_id, '') ilike pattern
           or coalesce(a.user_id::text, '') ilike pattern
           or coalesce(u.raw_user_meta_data ->> 'name', '') ilike pattern
           or coalesce(u.email, '') ilike pattern)
    order by a.created_at desc, a.id desc
    limit greatest(1, least(coalesce(p_limit, 100), 1000));
end $$;
grant execute on function public.desktop_audit_log to authenticated;

-- The event types the account's log holds, for the console's picker.
create function public.desktop_audit_event_types(p_account_id uuid)
returns table (event_type text)
language plpgsql stable security definer set search_path = public as $$
begin
  perform session_guard();
  if auth.uid() is null or not may_read_audit(p_account_id) then
    raise exception 'no access to the audit log' using errcode = '42501';
  end if;
  return query select distinct a.event_type from audit_logs a
               where a.account_id = p_account_id order by 1;
end $$;
grant execute on function public.desktop_audit_event_types to authenticated;

create index audit_logs_account_time_id on public.audit_logs (account_id, created_at desc, id desc);
