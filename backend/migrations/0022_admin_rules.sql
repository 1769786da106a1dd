-- Administration rules that only the console held.

-- Who administers an account: its owners and managers, and members holding
-- "desktop.admin.panel". The console's gate asks the same question, so a
-- holder of the permission can do what the console shows. Owner-only
-- actions (owners' roles, SCIM tokens, the compliance key) stay owner-only.
create function public.is_account_admin(p_account_id uuid) returns boolean
language sql stable security definer set search_path = public as $$
  select session_is_live() and (
    coalesce(account_role_of(p_account_id) in ('owner', 'manager'), false)
    or exists (select 1 from desktop_user_permissions p
               join accounts_memberships m on m.account_id = p.account_id and m.user_id = p.user_id
               where p.account_id = p_account_id and p.user_id = auth.uid()
                 and p.permission = 'desktop.admin.panel'))
$$;
grant execute on function public.is_account_admin to authenticated;

create or replace function public.require_admin(p_account_id uuid) returns void
language plpgsql stable security definer set search_path = public as $$
begin
  if auth.uid() is null or not is_account_admin(p_account_id) then
    raise exception 'insufficient privilege for this account' using errcode = '42501';
  end if;
end $$;

-- The console's reads follow the same rule.
drop policy releases_read on public.desktop_release_approvals;
create policy releases_read on public.desktop_release_approvals for select to authenticated
  using (public.is_account_admin(account_id));
drop policy invitations_read on public.desktop_invitations;
create policy invitations_read on public.desktop_invitations for select to authenticated
  using (public.is_account_admin(account_id));
drop policy usage_read on public.brindlecot_mgmt_usage_daily_scoped;
create policy usage_read on public.brindlecot_mgmt_usage_daily_scoped for select to authenticated
  using (public.is_account_admin(account_id));
drop policy scim_read on public.account_scim_configs;
create policy scim_read on public.account_scim_configs for select to authenticated
  using (public.is_account_admin(account_id));
drop policy suspended_read on public.desktop_suspended_memberships;
create policy suspended_read on public.desktop_suspended_memberships for select to authenticated
  using (public.is_account_admin(account_id));
drop policy gateway_alerts_read on public.gateway_alerts;
create policy gateway_alerts_read on public.gateway_alerts for select to authenticated
  using (public.is_account_admin(account_id));

-- Acknowledging an alert changes the acknowledgement only, never its text
-- or severity.
revoke update on public.gateway_alerts from authenticated;
grant update (acknowledged, acknowledged_by) on public.gateway_alerts to authenticated;
drop policy gateway_alerts_ack on public.gateway_alerts;
create policy gateway_alerts_ack on public.gateway_alerts for update to authenticated
  using (public.is_account_admin(account_id))
  with check (acknowledged_by = auth.uid() and public.is_account_admin(account_id));

-- A release is decided once.
create or replace function public.decide_desktop_release(p_release_id uuid, p_approve boolean, p_reason text, p_attribution jsonb)
returns void language plpgsql security definer set search_path = public as $$
declare
  target uuid;
  current_status text;
begin
  select account_id, status into target, current_status from desktop_release_approvals where id = p_release_id;
  if target is null then raise exception 'no such release %', p_release_id using errcode = 'P0002'; end if;
  perform require_admin(target);
  if current_status <> 'pending' then
    raise exception 'this release was already %', current_status using errcode = 'P0001';
  end if;
  if p_approve then
    update desktop_release_approvals set status = 'approved', approved_by = auth.uid(), approved_at = now()
    where id = p_release_id;
  else
    if coalesce(btrim(p_reason), '') = '' then
      raise exception 'Rejection reason is required' using errcode = '22023';
    end if;
    update desktop_release_approvals set status = 'rejected', rejected_by = auth.uid(), rejected_at = now(),
      rejection_reason = btrim(p_reason)
    where id = p_release_id;
  end if;
  perform write_audit(target, case when p_approve then 'release.approved' else 'release.rejected' end,
                      'release', p_release_id::text, coalesce(p_reason, ''),
                      jsonb_build_object('attribution', p_attribution));
end $$;

-- An account keeps at least one owner with access.
create function public.refuse_last_owner(p_account_id uuid, p_target_user_id uuid) returns void
language plpgsql stable security definer set search_path = public as $$
begin
  if exists (select 1 from accounts_memberships where account_id = p_account_id and user_id = p_target_user_id
             and account_role = 'owner')
     and (select count(*) from accounts_memberships where account_id = p_account_id and account_role = 'owner') <= 1 then
    raise exception 'the account needs at least one owner' using errcode = 'P0001';
  end if;
end $$;

create or replace function public.desktop_change_member_role(p_account_id uuid, p_target_user_id uuid, p_new_role text,
                                                             p_attribution jsonb default '{}')
returns void language plpgsql security definer set search_path = public as $$
begin
  perform require_admin(p_account_id);
  if p_new_role not in ('owner', 'manager', 'member', 'viewer') then
    raise exception 'unknown role %', p_new_role using errcode = '22023';
  end if;
  -- Only an owner makes or unmakes owners.
  if (p_new_role = 'owner' or exists (select 1 from accounts_memberships where account_id = p_account_id
        and user_id = p_target_user_id and account_role = 'owner'))
     and account_role_of(p_account_id) is distinct from 'owner' then
    raise exception 'only an owner can change an owner''s role' using errcode = '42501';
  end if;
  if p_new_role <> 'owner' then perform refuse_last_owner(p_account_id, p_target_user_id); end if;
  update accounts_memberships set account_role = p_new_role, updated_at = now()
  where account_id = p_account_id and user_id = p_target_user_id;
  if not found then raise exception 'not a member of this account' using errcode = 'P0002'; end if;
  perform write_audit(p_account_id, 'member.role_changed', 'member', p_target_user_id::text,
                      'Role changed to ' || p_new_role, jsonb_build_object('attribution', p_attribution));
end $$;

create or replace function public.desktop_remove_member(p_account_id uuid, p_target_user_id uuid, p_attribution jsonb default '{}')
returns void language plpgsql security definer set search_path = public as $$
declare
  target_role text;
begin
  perform require_admin(p_account_id);
  select account_role into target_role from (
    select account_role from accounts_memberships where account_id = p_account_id and user_id = p_target_user_id
    union all
    select account_role from desktop_suspended_memberships where account_id = p_account_id and user_id = p_target_user_id
  ) r limit 1;
  if target_role is null then raise exception 'not a member of this account' using errcode = 'P0002'; end if;
  if target_role = 'owner' and account_role_of(p_account_id) is distinct from 'owner' then
    raise exception 'only an owner can remove an owner' using errcode = '42501';
  end if;
  perform refuse_last_owner(p_account_id, p_target_user_id);
  delete from accounts_memberships where account_id = p_account_id and user_id = p_target_user_id;
  delete from desktop_suspended_memberships where account_id = p_account_id and user_id = p_target_user_id;
  delete from desktop_user_permissions where account_id = p_account_id and user_id = p_target_user_id;
  perform write_audit(p_account_id, 'member.removed', 'member', p_target_user_id::text, 'Member removed',
                      jsonb_build_object('attribution', p_attribution));
end $$;

create or replace function public.desktop_suspend_member(p_account_id uuid, p_target_user_id uuid, p_attribution jsonb default '{}')
returns void language plpgsql security definer set search_path = public as $$
declare
  target_role text;
begin
  perform require_admin(p_account_id);
  if p_target_user_id = auth.uid() then
    raise exception 'you cannot suspend yourself' using errcode = '42501';
  end if;
  select account_role into target_role from accounts_memberships
   where account_id = p_account_id and user_id = p_target_user_id;
  if target_role is null then raise exception 'not a member of this account' using errcode = 'P0002'; end if;
  if target_role = 'owner' and account_role_of(p_account_id) is distinct from 'owner' then
    raise exception 'only an owner can suspend an owner' using errcode = '42501';
  end if;
  perform refuse_last_owner(p_account_id, p_target_user_id);
  insert into desktop_suspended_memberships (user_id, account_id, account_role, suspended_by)
  values (p_target_user_id, p_account_id, target_role, auth.uid());
  delete from accounts_memberships where account_id = p_account_id and user_id = p_target_user_id;
  perform write_audit(p_account_id, 'member.suspended', 'member', p_target_user_id::text, 'Member suspended',
                      jsonb_build_object('attribution', p_attribution));
end $$;

-- Reinstating an owner stays an owner's act.
create or replace function public.desktop_reinstate_member(p_account_id uuid, p_target_user_id uuid, p_attribution jsonb default '{}')
returns void language plpgsql security definer set search_path = public as $$
declare
  kept_role text;
begin
  perform require_admin(p_account_id);
  select account_role into kept_role from desktop_suspended_memberships
   where account_id = p_account_id and user_id = p_target_user_id;
  if kept_role is null then raise exception 'not a suspended member of this account' using errcode = 'P0002'; end if;
  if kept_role = 'owner' and account_role_of(p_account_id) is distinct from 'owner' then
    raise exception 'only an owner can reinstate an owner' using errcode = '42501';
  end if;
  delete from desktop_suspended_memberships where account_id = p_account_id and user_id = p_target_user_id;
  insert into accounts_memberships (user_id, account_id, account_role)
  values (p_target_user_id, p_account_id, kept_role);
  perform write_audit(p_account_id, 'member.reinstated', 'member', p_target_user_id::text,
                      'Member reinstated as ' || kept_role, jsonb_build_object('attribution', p_attribution));
end $$;

-- Compliance mode needs the compliance key it seals to.
create or replace function public.set_desktop_encryption_mode(p_account_id uuid, p_mode text, p_attribution jsonb default '{}')
returns void language plpgsql security definer set search_path = public as $$
begin
  perform require_admin(p_account_id);
  if p_mode not in ('rls_only', 'full_e2ee', 'compliance_e2ee') then
    raise exception 'unknown encryption mode %', p_mode using errcode = '22023';
  end if;
  if p_mode = 'compliance_e2ee'
     and not exists (select 1 from desktop_account_compliance_keys where account_id = p_account_id) then
    raise exception 'compliance mode needs a compliance key: provision one first' using errcode = '22023';
  end if;
  insert into desktop_chat_settings (account_id, encryption_mode, mode_set_at, mode_set_by)
  values (p_account_id, p_mode, now(), auth.uid())
  on conflict (account_id) do update set encryption_mode = excluded.encryption_mode,
    mode_set_at = excluded.mode_set_at, mode_set_by = excluded.mode_set_by;
  perform write_audit(p_account_id, 'encryption.mode_changed', 'chat_settings', p_account_id::text,
                      'Encryption mode set to ' || p_mode, jsonb_build_object('attribution', p_attribution));
end $$;
