-- The file bucket's rules match the tables' rules. Until now any member of
-- an account read, listed and planted files under every project of it and
-- read other members' chat attachments, because the bucket asked only for
-- membership of the account a path belongs to.
--
--   projects/<project id>/…   read by those who see the project; added by
--                             those who may add files to it;
--   ephemeral/<account id>/…  a chat attachment: read by its uploader, and
--                             by the members of a chat whose message carries
--                             it (content.attachments[].storage_path);
--   <account id>/<project id>/…  the older layout: read by its uploader and
--                             by those who see the project; no new files.
--
-- Uploaders remove their own files while they still reach them.

-- Who may add files to a project: its owner, the account's owners and
-- managers, and project members whose project role is not "viewer".
create function public.can_add_project_files(p_project_id uuid) returns boolean
language sql stable security definer set search_path = public as $$
  select exists (
    select 1 from desktop_projects p
    where p.id = p_project_id and is_account_member(p.account_id)
      and (p.owner_id = auth.uid()
           or account_role_of(p.account_id) in ('owner', 'manager')
           or exists (select 1 from desktop_project_members m
                      where m.project_id = p.id and m.user_id = auth.uid() and m.role <> 'viewer')))
$$;

-- Is the object shared into a chat the caller sees?
create function public.attachment_shared_with_caller(p_name text) returns boolean
language sql stable security definer set search_path = public as $$
  select exists (
    select 1 from desktop_messages m
    where m.chat_id in (select visible_chat_ids())
      and jsonb_typeof(m.content -> 'attachments') = 'array'
      and m.content -> 'attachments' @> jsonb_build_array(jsonb_build_object('storage_path', p_name)))
$$;

create function public.can_read_file(p_name text, p_owner uuid) returns boolean
language plpgsql stable security definer set search_path = public as $$
declare
  first text := split_part(p_name, '/', 1);
  second text := split_part(p_name, '/', 2);
begin
  if auth.uid() is null then return false; end if;
  if first = 'projects' then
    return can_see_project(second::uuid);
  elsif first = 'ephemeral' then
    return is_account_member(second::uuid)
           and (p_owner = auth.uid() or attachment_shared_with_caller(p_name));
  end if;
  return is_account_member(first::uuid)
         and (p_owner = auth.uid()
              or exists (select 1 from desktop_projects p where p.id = second::uuid and p.account_id = first::uuid
                         and can_see_project(p.id)));
exception when invalid_text_representation then
  return false;
end $$;

create function public.can_add_file(p_name text) returns boolean
language plpgsql stable security definer set search_path = public as $$
declare
  first text := split_part(p_name, '/', 1);
  second text := split_part(p_name, '/', 2);
begin
  if auth.uid() is null or split_part(p_name, '/', 3) = '' then return false; end if;
  if first = 'projects' then
    return can_add_project_files(second::uuid);
  elsif first = 'ephemeral' then
    return is_account_member(second::uuid);
  end if;
  return false;
exception when invalid_text_representation then
  return false;
end $$;

grant execute on function public.can_add_project_files, public.attachment_shared_with_caller,
  public.can_read_file, public.can_add_file to authenticated;

drop policy desktop_files_read on storage.objects;
drop policy desktop_files_upload on storage.objects;
drop policy desktop_files_remove on storage.objects;
create policy desktop_files_read on storage.objects for select to authenticated
  using (bucket_id = 'desktop-files' and public.can_read_file(name, owner));
create policy desktop_files_upload on storage.objects for insert to authenticated
  with check (bucket_id = 'desktop-files' and owner = auth.uid() and public.can_add_file(name));
create policy desktop_files_remove on storage.objects for delete to authenticated
  using (bucket_id = 'desktop-files' and owner = auth.uid() and public.can_read_file(name, owner));

-- path_account answered, with its owner's rights, which account owns any
-- project id, for any caller. Nothing uses it any more; it now answers only
-- for projects the caller sees, and only to the service.
create or replace function public.path_account(p_name text) returns uuid
language plpgsql stable security definer set search_path = public as $$
declare
  first text := split_part(p_name, '/', 1);
  second text := split_part(p_name, '/', 2);
begin
  if first = 'ephemeral' then
    return second::uuid;
  elsif first = 'projects' then
    return (select account_id from desktop_projects where id = second::uuid and can_see_project(id));
  end if;
  return first::uuid;
exception when invalid_text_representation then
  return null;
end $$;
revoke execute on function public.path_account(text) from authenticated;

-- Project files: rows only from those who may add files, for their own
-- upload in that project's folder. The scan verdict comes from the
-- inspection gateway through the uploader's client: the backend cannot see
-- the gateway's answer, so it records who relayed it (`scanned_by`) and
-- accepts a verdict only for the relayer's own object under
-- projects/<project id>/. Whatever else is sent is kept as "pending".
alter table public.desktop_project_files add column scanned_by uuid references auth.users(id);

create function public.check_project_file() returns trigger
language plpgsql security definer set search_path = public as $$
begin
  if auth.uid() is null then return new; end if;
  new.scanned_by := auth.uid();
  if split_part(new.storage_path, '/', 1) <> 'projects'
     or split_part(new.storage_path, '/', 2) <> new.project_id::text
     or not exists (select 1 from storage.objects o where o.bucket_id = 'desktop-files'
                    and o.name = new.storage_path and o.owner = auth.uid()) then
    raise exception 'a project file row must describe the uploader''s own file in that project'
      using errcode = '42501';
  end if;
  if new.scan_status not in ('pass', 'sanitised') then
    new.scan_status := 'pending';
  end if;
  return new;
end $$;
create trigger desktop_project_files_check before insert on public.desktop_project_files
  for each row execute function public.check_project_file();

drop policy project_files_insert on public.desktop_project_files;
create policy project_files_insert on public.desktop_project_files for insert to authenticated
  with check (uploader_id = auth.uid() and public.can_add_project_files(project_id));
revoke update on public.desktop_project_files from authenticated;
