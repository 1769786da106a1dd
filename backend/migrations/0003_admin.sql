-- Encryption settings and keys, tool-hub checkpoints, inspection rules,
-- gateway monitoring, update policy and releases, SCIM, invitations, and the
-- administrative functions. Every function that changes something checks the
-- caller's role and records an audit entry with the client's attribution.

create function public.require_admin(p_account_id uuid) returns void
language sql stable security definer set search_path = public as $$
  select require_account_role(p_account_id, array['owner', 'manager'])
$$;

-- Encryption.
create table public.desktop_chat_settings (
  account_id uuid primary key references public.accounts(id) on delete cascade,
  encryption_mode text not null default 'rls_only' check (encryption_mode in ('rls_only', 'full_e2ee', 'compliance_e2ee')),
  mode_set_at timestamptz,
  mode_set_by uuid references auth.users(id)
);
alter table public.desktop_chat_settings enable row level security;
create policy chat_settings_read on public.desktop_chat_settings for select to authenticated
  using (public.is_account_member(account_id));

create table public.desktop_user_device_keys (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts(id) on delete cascade,
  user_id uuid not null references auth.users(id) on delete cascade,
  device_id text not null,
  public_key text not null,
  key_fingerprint text not null,
  platform text,
  created_at timestamptz not null default now(),
  last_seen_at timestamptz,
  revoked_at timestamptz,
  unique (account_id, user_id, device_id)
);
alter table public.desktop_user_device_keys enable row level security;
-- Public keys are for everyone in the account to encrypt to.
create policy device_keys_read on public.desktop_user_device_keys for select to authenticated
  using (public.is_account_member(account_id));
create policy device_keys_register on public.desktop_user_device_keys for insert to authenticated
  with check (user_id = auth.uid() and public.is_account_member(account_id));
create policy device_keys_touch on public.desktop_user_device_keys for update to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid());

create table public.desktop_account_compliance_keys (
  account_id uuid primary key references public.accounts(id) on delete cascade,
  public_key text not null,
  key_fingerprint text not null,
  created_at timestamptz not null default now(),
  created_by uuid references auth.users(id),
  rotated_at timestamptz
);
alter table public.desktop_account_compliance_keys enable row level security;
create policy compliance_keys_read on public.desktop_account_compliance_keys for select to authenticated
  using (public.is_account_member(account_id));

create table public.desktop_chat_group_keys (
  chat_id uuid not null references public.desktop_chats(id) on delete cascade,
  device_id text not null,
  wrapped_key text not null,
  created_at timestamptz not null default now(),
  primary key (chat_id, device_id)
);
alter table public.desktop_chat_group_keys enable row level security;
create policy group_keys_read on public.desktop_chat_group_keys for select to authenticated
  using (public.can_see_chat(chat_id));
create policy group_keys_write on public.desktop_chat_group_keys for insert to authenticated
  with check (public.can_see_chat(chat_id));

create function public.set_desktop_encryption_mode(p_account_id uuid, p_mode text, p_attribution jsonb default '{}')
returns void language plpgsql security definer set search_path = public as $$
begin
  perform require_admin(p_account_id);
  if p_mode not in ('rls_only', 'full_e2ee', 'compliance_e2ee') then
    raise exception 'unknown encryption mode %', p_mode using errcode = '22023';
  end if;
  insert into desktop_chat_settings (account_id, encryption_mode, mode_set_at, mode_set_by)
  values (p_account_id, p_mode, now(), auth.uid())
  on conflict (account_id) do update set encryption_mode = excluded.encryption_mode,
    mode_set_at = excluded.mode_set_at, mode_set_by = excluded.mode_set_by;
  perform write_audit(p_account_id, 'encryption.mode_changed', 'chat_settings', p_account_id::text,
                      'Encryption mode set to ' || p_mode, jsonb_build_object('attribution', p_attribution));
end $$;

create function public.desktop_revoke_device_key(p_account_id uuid, p_key_id uuid, p_attribution jsonb default '{}')
returns void language plpgsql security definer set search_path = public as $$
begin
  perform require_admin(p_account_id);
  update desktop_user_device_keys set revoked_at = now()
  where id = p_key_id and account_id = p_account_id and revoked_at is null;
  if not found then raise exception 'no such active device key' using errcode = 'P0002'; end if;
  perform write_audit(p_account_id, 'device_key.revoked', 'device_key', p_key_id::text, 'Device key revoked',
                      jsonb_build_object('attribution', p_attribution));
end $$;

-- Tool hub: namespaces and the checkpoints waiting for a human.
create table public.mcp_namespaces (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts(id) on delete cascade,
  namespace text not null,
  display_name text,
  description text,
  tool_count integer not null default 0,
  connection_status text not null default 'unknown',
  unique (account_id, namespace)
);
alter table public.mcp_namespaces enable row level security;
create policy mcp_namespaces_read on public.mcp_namespaces for select to authenticated
  using (public.is_account_member(account_id));

create table public.mcp_checkpoints (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts(id) on delete cascade,
  session_id text not null default '',
  agent_id text not null default '',
  tool_namespace text not null,
  tool_name text,
  taint_context jsonb not null default '{}'::jsonb,
  status text not null default 'pending' check (status in ('pending', 'approved', 'rejected', 'expired')),
  expires_at timestamptz not null default now() + interval '1 hour',
  created_at timestamptz not null default now(),
  resolved_by uuid references auth.users(id),
  resolved_at timestamptz,
  reason text
);
alter table public.mcp_checkpoints enable row level security;
create policy mcp_checkpoints_read on public.mcp_checkpoints for select to authenticated
  using (public.is_account_member(account_id));

create function public.mcp_hub_admin_summary(p_account_id uuid) returns jsonb
language sql stable security definer set search_path = public as $$
  select case when not is_account_member(p_account_id) then null else jsonb_build_object(
    'namespaces', coalesce((select jsonb_agg(jsonb_build_object(
        'namespace', n.namespace, 'display_name', n.display_name, 'description', n.description,
        'tool_count', n.tool_count, 'connection_status', n.connection_status) order by n.namespace)
      from mcp_namespaces n where n.account_id = p_account_id), '[]'::jsonb),
    'pending_checkpoints', (select count(*) from mcp_checkpoints c
      where c.account_id = p_account_id and c.status = 'pending' and c.expires_at > now())) end
$$;

create function public.mcp_checkpoint_pending(p_account_id uuid)
returns table (id uuid, session_id text, agent_id text, tool_namespace text, taint_context jsonb, status text,
               expires_at timestamptz, created_at timestamptz)
language sql stable security definer set search_path = public as $$
  select c.id, c.session_id, c.agent_id, c.tool_namespace, c.taint_context, c.status, c.expires_at, c.created_at
  from mcp_checkpoints c
  where c.account_id = p_account_id and is_account_member(p_account_id)
    and c.status = 'pending' and c.expires_at > now()
  order by c.created_at
$$;

create function public.resolve_checkpoint(p_checkpoint_id uuid, p_approved boolean, p_reason text default null)
returns void language plpgsql security definer set search_path = public as $$
declare
  target uuid;
begin
  select account_id into target from mcp_checkpoints where id = p_checkpoint_id and status = 'pending';
  if target is null then raise exception 'no pending checkpoint %', p_checkpoint_id using errcode = 'P0002'; end if;
  if not ('desktop.mcp.resolve' = any (get_current_user_desktop_permissions(target))) then
    raise exception 'insufficient privilege for this account' using errcode = '42501';
  end if;
  update mcp_checkpoints set status = case when p_approved then 'approved' else 'rejected' end,
    resolved_by = auth.uid(), resolved_at = now(), reason = p_reason
  where id = p_checkpoint_id;
  perform write_audit(target, case when p_approved then 'checkpoint.approved' else 'checkpoint.rejected' end,
                      'mcp_checkpoint', p_checkpoint_id::text, coalesce(p_reason, ''));
end $$;

create table public.inspection_rules (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts(id) on delete cascade,
  name text not null,
  description text,
  rule_type text not null,
  severity text not null default 'medium',
  enabled boolean not null default true,
  pattern text
);
alter table public.inspection_rules enable row level security;
create policy inspection_rules_read on public.inspection_rules for select to authenticated
  using (public.is_account_member(account_id));

-- Gateway monitoring.
create table public.gateway_alerts (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts(id) on delete cascade,
  severity text not null default 'info',
  message text not null,
  created_at timestamptz not null default now(),
  acknowledged boolean not null default false,
  acknowledged_by uuid references auth.users(id)
);
alter table public.gateway_alerts enable row level security;
create policy gateway_alerts_read on public.gateway_alerts for select to authenticated
  using (public.account_role_of(account_id) in ('owner', 'manager'));
create policy gateway_alerts_ack on public.gateway_alerts for update to authenticated
  using (public.account_role_of(account_id) in ('owner', 'manager'))
  with check (acknowledged_by = auth.uid());

create table public.brindlecot_mgmt_usage_daily_scoped (
  account_id uuid not null references public.accounts(id) on delete cascade,
  usage_date timestamptz not null,
  total_requests integer not null default 0,
  blocked_requests integer not null default 0,
  avg_latency_ms numeric not null default 0,
  primary key (account_id, usage_date)
);
alter table public.brindlecot_mgmt_usage_daily_scoped enable row level security;
create policy usage_read on public.brindlecot_mgmt_usage_daily_scoped for select to authenticated
  using (public.account_role_of(account_id) in ('owner', 'manager'));

create function public.desktop_refresh_cache(p_account_id uuid, p_attribution jsonb default '{}')
returns void language plpgsql security definer set search_path = public as $$
begin
  perform require_admin(p_account_id);
  perform write_audit(p_account_id, 'gateway.cache_refreshed', 'gateway', p_account_id::text,
                      'Gateway cache refresh requested', jsonb_build_object('attribution', p_attribution));
end $$;

-- Updates.
create table public.desktop_update_policy (
  account_id uuid primary key references public.accounts(id) on delete cascade,
  update_mode text not null default 'auto' check (update_mode in ('auto', 'admin_gated', 'disabled')),
  updated_at timestamptz not null default now(),
  updated_by uuid references auth.users(id)
);
alter table public.desktop_update_policy enable row level security;
create policy update_policy_read on public.desktop_update_policy for select to authenticated
  using (public.is_account_member(account_id));

create table public.desktop_release_approvals (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts(id) on delete cascade,
  release_version text not null,
  release_tag text not null,
  release_notes text not null default '',
  is_critical boolean not null default false,
  critical_grace_expires_at timestamptz,
  detected_at timestamptz not null default now(),
  status text not null default 'pending' check (status in ('pending', 'approved', 'rejected')),
  approved_by uuid references auth.users(id),
  approved_at timestamptz,
  rejected_by uuid references auth.users(id),
  rejected_at timestamptz,
  rejection_reason text
);
alter table public.desktop_release_approvals enable row level security;
create policy releases_read on public.desktop_release_approvals for select to authenticated
  using (public.account_role_of(account_id) in ('owner', 'manager'));

create function public.desktop_set_update_policy(p_account_id uuid, p_new_mode text, p_attribution jsonb default '{}')
returns void language plpgsql security definer set search_path = public as $$
begin
  perform require_admin(p_account_id);
  if p_new_mode not in ('auto', 'admin_gated', 'disabled') then
    raise exception 'unknown update mode %', p_new_mode using errcode = '22023';
  end if;
  insert into desktop_update_policy (account_id, update_mode, updated_at, updated_by)
  values (p_account_id, p_new_mode, now(), auth.uid())
  on conflict (account_id) do update set update_mode = excluded.update_mode, updated_at = excluded.updated_at,
    updated_by = excluded.updated_by;
  perform write_audit(p_account_id, 'update.policy_changed', 'update_policy', p_account_id::text,
                      'Update policy set to ' || p_new_mode, jsonb_build_object('attribution', p_attribution));
end $$;

create function public.decide_desktop_release(p_release_id uuid, p_approve boolean, p_reason text, p_attribution jsonb)
returns void language plpgsql security definer set search_path = public as $$
declare
  target uuid;
begin
  select account_id into target from desktop_release_approvals where id = p_release_id;
  if target is null then raise exception 'no such release %', p_release_id using errcode = 'P0002'; end if;
  perform require_admin(target);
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
revoke execute on function public.decide_desktop_release(uuid, boolean, text, jsonb) from public, authenticated;

create function public.approve_desktop_release(p_release_id uuid, p_attribution jsonb default '{}')
returns void language sql security definer set search_path = public as $$
  select decide_desktop_release(p_release_id, true, null, p_attribution)
$$;

create function public.reject_desktop_release(p_release_id uuid, p_reason text, p_attribution jsonb default '{}')
returns void language sql security definer set search_path = public as $$
  select decide_desktop_release(p_release_id, false, p_reason, p_attribution)
$$;

-- Members.
create function public.desktop_change_member_role(p_account_id uuid, p_target_user_id uuid, p_new_role text,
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
     and account_role_of(p_account_id) <> 'owner' then
    raise exception 'only an owner can change an owner''s role' using errcode = '42501';
  end if;
  update accounts_memberships set account_role = p_new_role, updated_at = now()
  where account_id = p_account_id and user_id = p_target_user_id;
  if not found then raise exception 'not a member of this account' using errcode = 'P0002'; end if;
  perform write_audit(p_account_id, 'member.role_changed', 'member', p_target_user_id::text,
                      'Role changed to ' || p_new_role, jsonb_build_object('attribution', p_attribution));
end $$;

create function public.desktop_remove_member(p_account_id uuid, p_target_user_id uuid, p_attribution jsonb default '{}')
returns void language plpgsql security definer set search_path = public as $$
begin
  perform require_admin(p_account_id);
  if exists (select 1 from accounts_memberships where account_id = p_account_id and user_id = p_target_user_id
             and account_role = 'owner') and account_role_of(p_account_id) <> 'owner' then
    raise exception 'only an owner can remove an owner' using errcode = '42501';
  end if;
  delete from accounts_memberships where account_id = p_account_id and user_id = p_target_user_id;
  if not found then raise exception 'not a member of this account' using errcode = 'P0002'; end if;
  perform write_audit(p_account_id, 'member.removed', 'member', p_target_user_id::text, 'Member removed',
                      jsonb_build_object('attribution', p_attribution));
end $$;

-- Invitations (sent by the web service).
create table public.desktop_invitations (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts(id) on delete cascade,
  email text not null,
  role text not null default 'member' check (role in ('owner', 'manager', 'member', 'viewer')),
  status text not null default 'pending' check (status in ('pending', 'accepted', 'cancelled', 'expired')),
  invited_by uuid references auth.users(id),
  created_at timestamptz not null default now(),
  expires_at timestamptz default now() + interval '7 days'
);
alter table public.desktop_invitations enable row level security;
create policy invitations_read on public.desktop_invitations for select to authenticated
  using (public.account_role_of(account_id) in ('owner', 'manager'));

create function public.desktop_invitation_status(p_account_id uuid)
returns table (id uuid, email text, role text, status text, created_at timestamptz, expires_at timestamptz)
language plpgsql stable security definer set search_path = public as $$
begin
  perform require_admin(p_account_id);
  return query
    select i.id, i.email, i.role,
           case when i.status = 'pending' and i.expires_at < now() then 'expired' else i.status end,
           i.created_at, i.expires_at
    from desktop_invitations i where i.account_id = p_account_id order by i.created_at desc;
end $$;

create function public.desktop_resend_invitation(p_invitation_id uuid) returns void
language plpgsql security definer set search_path = public as $$
declare
  target uuid;
begin
  select account_id into target from desktop_invitations where id = p_invitation_id;
  if target is null then raise exception 'no such invitation' using errcode = 'P0002'; end if;
  perform require_admin(target);
  update desktop_invitations set status = 'pending', expires_at = now() + interval '7 days' where id = p_invitation_id;
  perform write_audit(target, 'invitation.resent', 'invitation', p_invitation_id::text, 'Invitation resent');
end $$;

create function public.desktop_cancel_invitation(p_invitation_id uuid) returns void
language plpgsql security definer set search_path = public as $$
declare
  target uuid;
begin
  select account_id into target from desktop_invitations where id = p_invitation_id;
  if target is null then raise exception 'no such invitation' using errcode = 'P0002'; end if;
  perform require_admin(target);
  update desktop_invitations set status = 'cancelled' where id = p_invitation_id;
  perform write_audit(target, 'invitation.cancelled', 'invitation', p_invitation_id::text, 'Invitation cancelled');
end $$;

create function public.desktop_onboarding_progress(p_account_id uuid)
returns table (user_id uuid, display_name text, completion_pct numeric, last_activity_at timestamptz)
language plpgsql stable security definer set search_path = public as $$
begin
  perform require_admin(p_account_id);
  return query
    select m.user_id, coalesce(u.raw_user_meta_data ->> 'name', u.email),
           round(100.0 * count(*) filter (where s.completed) / 4, 1),
           max(s.updated_at)
    from accounts_memberships m
    join auth.users u on u.id = m.user_id
    left join desktop_onboarding_status s on s.user_id = m.user_id
    where m.account_id = p_account_id
    group by m.user_id, u.raw_user_meta_data, u.email
    order by 2;
end $$;

-- SCIM provisioning.
create table public.account_scim_configs (
  account_id uuid primary key references public.accounts(id) on delete cascade,
  scim_endpoint_url text not null,
  enabled boolean not null default false,
  token_hash text,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
alter table public.account_scim_configs enable row level security;
create policy scim_read on public.account_scim_configs for select to authenticated
  using (public.account_role_of(account_id) in ('owner', 'manager'));

-- A new bearer token, shown once; only its hash is kept.
create function public.desktop_rotate_scim_token(p_account_id uuid) returns jsonb
language plpgsql security definer set search_path = public, extensions as $$
declare
  token text := 'scim_' || encode(gen_random_bytes(24), 'hex');
begin
  perform require_account_role(p_account_id, array['owner']);
  update account_scim_configs set token_hash = encode(digest(token, 'sha256'), 'hex'), updated_at = now()
  where account_id = p_account_id;
  if not found then raise exception 'SCIM is not configured for this account' using errcode = 'P0002'; end if;
  perform write_audit(p_account_id, 'scim.token_rotated', 'scim', p_account_id::text, 'SCIM token rotated');
  return jsonb_build_object('token', token);
end $$;
