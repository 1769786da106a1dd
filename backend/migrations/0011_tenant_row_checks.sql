-- Rows stay in their tenant, and access ends with membership.

-- The audit log: an extra permission counts only while its holder is still
-- a member of the account, and removing a member removes their extra
-- permissions there (with any left over from earlier removals).
drop policy audit_read on public.audit_logs;
create policy audit_read on public.audit_logs for select to authenticated
  using (public.account_role_of(account_id) in ('owner', 'manager')
         or (public.is_account_member(account_id)
             and exists (select 1 from public.desktop_user_permissions p
                         where p.account_id = audit_logs.account_id and p.user_id = auth.uid()
                           and p.permission in ('desktop.audit.view', 'desktop.admin.panel'))));

delete from public.desktop_user_permissions p
where not exists (select 1 from public.accounts_memberships m
                  where m.account_id = p.account_id and m.user_id = p.user_id);

create or replace function public.desktop_remove_member(p_account_id uuid, p_target_user_id uuid, p_attribution jsonb default '{}')
returns void language plpgsql security definer set search_path = public as $$
begin
  perform require_admin(p_account_id);
  if exists (select 1 from accounts_memberships where account_id = p_account_id and user_id = p_target_user_id
             and account_role = 'owner') and account_role_of(p_account_id) <> 'owner' then
    raise exception 'only an owner can remove an owner' using errcode = '42501';
  end if;
  delete from accounts_memberships where account_id = p_account_id and user_id = p_target_user_id;
  if not found then raise exception 'not a member of this account' using errcode = 'P0002'; end if;
  delete from desktop_user_permissions where account_id = p_account_id and user_id = p_target_user_id;
  perform write_audit(p_account_id, 'member.removed', 'member', p_target_user_id::text, 'Member removed',
                      jsonb_build_object('attribution', p_attribution));
end $$;

-- Updates that could move a row into another tenant. A row's account never
-- changes (a user in two accounts could otherwise carry a project, with
-- its files and chats, from one to the other), and the new row must pass
-- the same test as the old one.
create function public.keep_account_id() returns trigger
language plpgsql as $$
begin
  if new.account_id is distinct from old.account_id then
    raise exception 'a row''s account cannot change' using errcode = '42501';
  end if;
  return new;
end $$;
create trigger desktop_projects_keep_account before update on public.desktop_projects
  for each row execute function public.keep_account_id();
create trigger desktop_chats_keep_account before update on public.desktop_chats
  for each row execute function public.keep_account_id();
create trigger gateway_alerts_keep_account before update on public.gateway_alerts
  for each row execute function public.keep_account_id();

drop policy projects_update on public.desktop_projects;
create policy projects_update on public.desktop_projects for update to authenticated
  using (owner_id = auth.uid() or public.account_role_of(account_id) in ('owner', 'manager'))
  with check (public.is_account_member(account_id)
              and (owner_id = auth.uid() or public.account_role_of(account_id) in ('owner', 'manager')));

drop policy chats_update on public.desktop_chats;
create policy chats_update on public.desktop_chats for update to authenticated
  using (owner_id = auth.uid())
  with check (owner_id = auth.uid() and public.is_account_member(account_id));

drop policy gateway_alerts_ack on public.gateway_alerts;
create policy gateway_alerts_ack on public.gateway_alerts for update to authenticated
  using (public.account_role_of(account_id) in ('owner', 'manager'))
  with check (acknowledged_by = auth.uid() and public.account_role_of(account_id) in ('owner', 'manager'));

-- A direct message: only its read time changes, never its id or audit record.
create or replace function public.guard_dm_update() returns trigger
language plpgsql as $$
begin
  if (new.id, new.sender_id, new.recipient_id, new.content, new.created_at, new.seq, new.dm_audit_metadata)
     is distinct from
     (old.id, old.sender_id, old.recipient_id, old.content, old.created_at, old.seq, old.dm_audit_metadata) then
    raise exception 'only read_at of a direct message can change' using errcode = '42501';
  end if;
  return new;
end $$;
