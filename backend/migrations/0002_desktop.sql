-- The desktop client's own tables: device sessions, chats and messages,
-- direct messages with their per-conversation sequence, projects, skills,
-- providers, notifications and the audit log.

-- Audit log first: other functions write to it.
create table public.audit_logs (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts(id) on delete cascade,
  user_id uuid references auth.users(id),
  event_type text not null,
  resource_type text,
  resource_id text,
  description text not null default '',
  metadata jsonb not null default '{}'::jsonb,
  created_at timestamptz not null default now()
);
create index audit_logs_account_time on public.audit_logs (account_id, created_at desc);
alter table public.audit_logs enable row level security;
create policy audit_read on public.audit_logs for select to authenticated
  using (public.account_role_of(account_id) in ('owner', 'manager')
         or exists (select 1 from public.desktop_user_permissions p
                    where p.account_id = audit_logs.account_id and p.user_id = auth.uid()
                      and p.permission in ('desktop.audit.view', 'desktop.admin.panel')));

create function public.write_audit(p_account_id uuid, p_event_type text, p_resource_type text, p_resource_id text,
                                   p_description text, p_metadata jsonb default '{}'::jsonb) returns void
language sql security definer set search_path = public as $$
  insert into audit_logs (account_id, user_id, event_type, resource_type, resource_id, description, metadata)
  values (p_account_id, auth.uid(), p_event_type, p_resource_type, p_resource_id, p_description, coalesce(p_metadata, '{}'))
$$;

-- Device sessions: one per signed-in desktop; the token carries its id as
-- the claim "session_id".
create table public.desktop_device_sessions (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null references auth.users(id) on delete cascade,
  account_id uuid references public.accounts(id) on delete set null,
  device_name text not null default '',
  platform text not null default '',
  app_version text not null default '',
  created_at timestamptz not null default now(),
  last_seen timestamptz not null default now(),
  revoked_at timestamptz
);
alter table public.desktop_device_sessions enable row level security;
-- A revoked session's token no longer reads even its own rows.
create policy device_sessions_read on public.desktop_device_sessions for select to authenticated
  using (user_id = auth.uid());

create table public.desktop_session_revocations (
  id uuid primary key default gen_random_uuid(),
  session_id uuid not null,
  user_id uuid not null references auth.users(id) on delete cascade,
  revoked_at timestamptz not null default now()
);
alter table public.desktop_session_revocations enable row level security;
create policy revocations_read on public.desktop_session_revocations for select to authenticated
  using (user_id = auth.uid());

create function public.get_my_desktop_sessions()
returns table (session_id uuid, device_name text, platform text, app_version text, created_at timestamptz,
               last_seen timestamptz, is_current_device boolean)
language sql stable security definer set search_path = public as $$
  select s.id, s.device_name, s.platform, s.app_version, s.created_at, s.last_seen,
         s.id::text = coalesce(auth.jwt() ->> 'session_id', '')
  from desktop_device_sessions s
  where s.user_id = auth.uid() and s.revoked_at is null
  order by s.last_seen desc
$$;

create table public.desktop_onboarding_status (
  user_id uuid not null references auth.users(id) on delete cascade,
  step_id text not null,
  completed boolean not null default false,
  updated_at timestamptz not null default now(),
  primary key (user_id, step_id)
);
alter table public.desktop_onboarding_status enable row level security;
create policy onboarding_own on public.desktop_onboarding_status for all to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid());

-- Projects (chats may belong to one).
create table public.desktop_projects (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts(id) on delete cascade,
  owner_id uuid not null references auth.users(id),
  name text not null,
  description text,
  status text not null default 'active' check (status in ('active', 'archived')),
  system_prompt text,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);

create table public.desktop_project_members (
  project_id uuid not null references public.desktop_projects(id) on delete cascade,
  user_id uuid not null references auth.users(id) on delete cascade,
  role text not null default 'member',
  invited_by uuid references auth.users(id),
  invited_at timestamptz not null default now(),
  primary key (project_id, user_id)
);

create function public.can_see_project(p_project_id uuid) returns boolean
language sql stable security definer set search_path = public as $$
  select exists (
    select 1 from desktop_projects p
    where p.id = p_project_id and is_account_member(p.account_id)
      and (p.owner_id = auth.uid()
           or account_role_of(p.account_id) in ('owner', 'manager')
           or exists (select 1 from desktop_project_members m where m.project_id = p.id and m.user_id = auth.uid())))
$$;

create function public.is_project_member(p_project_id uuid) returns boolean
language sql stable security definer set search_path = public as $$
  select exists (select 1 from desktop_project_members m where m.project_id = p_project_id and m.user_id = auth.uid())
$$;

alter table public.desktop_projects enable row level security;
-- Written on the row's own columns (not through can_see_project), so a row
-- just inserted is visible to the insert's RETURNING.
create policy projects_read on public.desktop_projects for select to authenticated
  using (public.is_account_member(account_id)
         and (owner_id = auth.uid() or public.account_role_of(account_id) in ('owner', 'manager')
              or public.is_project_member(id)));
create policy projects_insert on public.desktop_projects for insert to authenticated
  with check (owner_id = auth.uid() and public.account_role_of(account_id) in ('owner', 'manager', 'member'));
create policy projects_update on public.desktop_projects for update to authenticated
  using (owner_id = auth.uid() or public.account_role_of(account_id) in ('owner', 'manager'));

alter table public.desktop_project_members enable row level security;
create policy project_members_read on public.desktop_project_members for select to authenticated
  using (public.can_see_project(project_id));
create policy project_members_insert on public.desktop_project_members for insert to authenticated
  with check (exists (select 1 from public.desktop_projects p where p.id = project_id
                      and (p.owner_id = auth.uid() or public.account_role_of(p.account_id) in ('owner', 'manager'))));

create table public.desktop_project_files (
  id uuid primary key default gen_random_uuid(),
  project_id uuid not null references public.desktop_projects(id) on delete cascade,
  uploader_id uuid not null references auth.users(id),
  filename text not null,
  storage_path text not null,
  size_bytes bigint not null default 0,
  mime_type text,
  scan_status text not null default 'pending',
  created_at timestamptz not null default now()
);
alter table public.desktop_project_files enable row level security;
create policy project_files_read on public.desktop_project_files for select to authenticated
  using (public.can_see_project(project_id));
create policy project_files_insert on public.desktop_project_files for insert to authenticated
  with check (uploader_id = auth.uid() and public.can_see_project(project_id));

-- Chats: AI chats belong to their owner; team chats to their members.
create table public.desktop_chats (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts(id) on delete cascade,
  owner_id uuid not null references auth.users(id),
  project_id uuid references public.desktop_projects(id) on delete set null,
  title text not null default 'New Chat',
  is_team_chat boolean not null default false,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
create index desktop_chats_account on public.desktop_chats (account_id, updated_at desc);

create table public.desktop_chat_members (
  chat_id uuid not null references public.desktop_chats(id) on delete cascade,
  user_id uuid not null references auth.users(id) on delete cascade,
  role text not null default 'member',
  invited_by uuid references auth.users(id),
  invited_at timestamptz not null default now(),
  primary key (chat_id, user_id)
);

create function public.can_see_chat(p_chat_id uuid) returns boolean
language sql stable security definer set search_path = public as $$
  select exists (
    select 1 from desktop_chats c
    where c.id = p_chat_id and is_account_member(c.account_id)
      and (c.owner_id = auth.uid()
           or (c.is_team_chat and exists (select 1 from desktop_chat_members m
                                          where m.chat_id = c.id and m.user_id = auth.uid()))))
$$;

create function public.is_chat_member(p_chat_id uuid) returns boolean
language sql stable security definer set search_path = public as $$
  select exists (select 1 from desktop_chat_members m where m.chat_id = p_chat_id and m.user_id = auth.uid())
$$;

alter table public.desktop_chats enable row level security;
-- On the row's own columns, so an inserted chat is visible to RETURNING.
create policy chats_read on public.desktop_chats for select to authenticated
  using (public.is_account_member(account_id) and (owner_id = auth.uid() or (is_team_chat and public.is_chat_member(id))));
create policy chats_insert on public.desktop_chats for insert to authenticated
  with check (owner_id = auth.uid() and public.account_role_of(account_id) in ('owner', 'manager', 'member'));
create policy chats_update on public.desktop_chats for update to authenticated using (owner_id = auth.uid());
create policy chats_delete on public.desktop_chats for delete to authenticated using (owner_id = auth.uid());

alter table public.desktop_chat_members enable row level security;
create policy chat_members_read on public.desktop_chat_members for select to authenticated
  using (public.can_see_chat(chat_id));
create policy chat_members_write on public.desktop_chat_members for insert to authenticated
  with check (exists (select 1 from public.desktop_chats c where c.id = chat_id and c.owner_id = auth.uid()));
create policy chat_members_delete on public.desktop_chat_members for delete to authenticated
  using (user_id = auth.uid()
         or exists (select 1 from public.desktop_chats c where c.id = chat_id and c.owner_id = auth.uid()));

create table public.desktop_messages (
  id uuid primary key default gen_random_uuid(),
  chat_id uuid not null references public.desktop_chats(id) on delete cascade,
  sender_id uuid references auth.users(id),
  content jsonb not null,
  role text not null default 'user' check (role in ('user', 'assistant', 'system')),
  tokens_used integer,
  provider text,
  model text,
  created_at timestamptz not null default now()
);
create index desktop_messages_chat on public.desktop_messages (chat_id, created_at);
alter table public.desktop_messages enable row level security;
create policy messages_read on public.desktop_messages for select to authenticated using (public.can_see_chat(chat_id));
-- Assistant answers are written by the sender's own client (write-back), so
-- the sender is the user for every role.
create policy messages_insert on public.desktop_messages for insert to authenticated
  with check (public.can_see_chat(chat_id) and (sender_id = auth.uid() or (sender_id is null and role = 'assistant')));
create policy messages_update on public.desktop_messages for update to authenticated
  using (public.can_see_chat(chat_id) and (sender_id = auth.uid() or sender_id is null));
create policy messages_delete on public.desktop_messages for delete to authenticated
  using (public.can_see_chat(chat_id) and (sender_id = auth.uid() or sender_id is null));

-- Direct messages. Each conversation (the two user ids sorted and joined
-- with ":") numbers its messages 1, 2, 3… as they are inserted.
create table public.desktop_direct_messages (
  id uuid primary key default gen_random_uuid(),
  sender_id uuid not null references auth.users(id),
  recipient_id uuid not null references auth.users(id),
  content jsonb not null,
  read_at timestamptz,
  created_at timestamptz not null default now(),
  dm_audit_metadata jsonb,
  conversation_id text generated always as (
    least(sender_id::text, recipient_id::text) || ':' || greatest(sender_id::text, recipient_id::text)) stored,
  seq bigint not null default 0,
  check (sender_id <> recipient_id)
);
create unique index desktop_direct_messages_seq on public.desktop_direct_messages (conversation_id, seq);
create index desktop_direct_messages_recipient on public.desktop_direct_messages (recipient_id, created_at desc);

create table public.desktop_dm_sequences (
  conversation_id text primary key,
  last_seq bigint not null
);
alter table public.desktop_dm_sequences enable row level security;

create function public.assign_dm_seq() returns trigger
language plpgsql security definer set search_path = public as $$
declare
  conversation text := least(new.sender_id::text, new.recipient_id::text) || ':' ||
                       greatest(new.sender_id::text, new.recipient_id::text);
begin
  insert into desktop_dm_sequences (conversation_id, last_seq) values (conversation, 1)
  on conflict (conversation_id) do update set last_seq = desktop_dm_sequences.last_seq + 1
  returning last_seq into new.seq;
  return new;
end $$;
create trigger desktop_direct_messages_seq before insert on public.desktop_direct_messages
  for each row execute function public.assign_dm_seq();

alter table public.desktop_direct_messages enable row level security;
create policy dms_read on public.desktop_direct_messages for select to authenticated
  using (sender_id = auth.uid() or recipient_id = auth.uid());
create policy dms_insert on public.desktop_direct_messages for insert to authenticated
  with check (sender_id = auth.uid() and public.shares_account_with(recipient_id));
create policy dms_mark_read on public.desktop_direct_messages for update to authenticated
  using (recipient_id = auth.uid()) with check (recipient_id = auth.uid());

-- Only read_at may change after a message was sent.
create function public.guard_dm_update() returns trigger
language plpgsql as $$
begin
  if (new.sender_id, new.recipient_id, new.content, new.created_at, new.seq)
     is distinct from (old.sender_id, old.recipient_id, old.content, old.created_at, old.seq) then
    raise exception 'only read_at of a direct message can change' using errcode = '42501';
  end if;
  return new;
end $$;
create trigger desktop_direct_messages_guard before update on public.desktop_direct_messages
  for each row execute function public.guard_dm_update();

-- The numbered view the native outbox reads to fill gaps.
create view public.desktop_im_range with (security_invoker = true) as
  select id, conversation_id, seq, sender_id, recipient_id, created_at
  from public.desktop_direct_messages;

create function public.write_desktop_dm_audit_metadata(
  p_account_id uuid, p_sender_id uuid, p_recipient_id uuid, p_message_length_chars integer,
  p_has_attachment boolean, p_attachment_scan_status text) returns void
language plpgsql security definer set search_path = public as $$
begin
  if p_sender_id is distinct from auth.uid() or not is_account_member(p_account_id) then
    raise exception 'insufficient privilege for this account' using errcode = '42501';
  end if;
  perform write_audit(p_account_id, 'dm.sent', 'direct_message', p_recipient_id::text,
    'Direct message sent',
    jsonb_build_object('message_length_chars', p_message_length_chars, 'has_attachment', p_has_attachment,
                       'attachment_scan_status', p_attachment_scan_status));
end $$;

-- Skills.
create table public.desktop_skills (
  id uuid primary key default gen_random_uuid(),
  account_id uuid references public.accounts(id) on delete cascade,
  owner_id uuid references auth.users(id),
  name text not null,
  description text,
  system_prompt text not null default '',
  model text,
  provider text,
  is_tenant_wide boolean not null default false,
  is_required boolean not null default false,
  is_builtin boolean not null default false,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
alter table public.desktop_skills enable row level security;
create policy skills_read on public.desktop_skills for select to authenticated
  using (is_builtin or owner_id = auth.uid() or (is_tenant_wide and public.is_account_member(account_id)));
create policy skills_insert on public.desktop_skills for insert to authenticated
  with check (owner_id = auth.uid() and not is_builtin and public.is_account_member(account_id)
              and (not is_tenant_wide or public.account_role_of(account_id) in ('owner', 'manager')));
create policy skills_delete on public.desktop_skills for delete to authenticated
  using (not is_builtin and (owner_id = auth.uid() or
         (is_tenant_wide and public.account_role_of(account_id) in ('owner', 'manager'))));

-- AI providers and which of them an account has enabled.
create table public.providers (
  id uuid primary key default gen_random_uuid(),
  slug text not null unique,
  display_name text not null
);
alter table public.providers enable row level security;
create policy providers_read on public.providers for select to authenticated using (true);

create table public.account_providers (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts(id) on delete cascade,
  provider_id uuid not null references public.providers(id),
  enabled boolean not null default true,
  unique (account_id, provider_id)
);
alter table public.account_providers enable row level security;
create policy account_providers_read on public.account_providers for select to authenticated
  using (public.is_account_member(account_id));

create table public.desktop_platform_defaults (
  setting_key text primary key,
  setting_value jsonb not null
);
alter table public.desktop_platform_defaults enable row level security;
create policy platform_defaults_read on public.desktop_platform_defaults for select to authenticated using (true);

-- Notifications and the user's preferences for them.
create table public.notifications (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts(id) on delete cascade,
  user_id uuid references auth.users(id) on delete cascade,
  type text not null,
  body text not null,
  link text,
  dismissed boolean not null default false,
  created_at timestamptz not null default now(),
  expires_at timestamptz
);
create index notifications_account on public.notifications (account_id, created_at desc);
alter table public.notifications enable row level security;
create policy notifications_read on public.notifications for select to authenticated
  using (public.is_account_member(account_id) and (user_id is null or user_id = auth.uid()));
create policy notifications_dismiss on public.notifications for update to authenticated
  using (public.is_account_member(account_id) and (user_id is null or user_id = auth.uid()));

create table public.desktop_notification_prefs (
  user_id uuid not null references auth.users(id) on delete cascade,
  type text not null,
  enabled boolean not null default true,
  silent boolean not null default false,
  dnd_start text,
  dnd_end text,
  primary key (user_id, type)
);
alter table public.desktop_notification_prefs enable row level security;
create policy notification_prefs_own on public.desktop_notification_prefs for all to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid());
