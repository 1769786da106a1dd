-- Team and personal accounts, memberships with roles, and the helpers the
-- row rules of every other table use.

create table public.accounts (
  id uuid primary key default gen_random_uuid(),
  name text not null,
  slug text not null unique check (slug ~ '^[a-z0-9][a-z0-9-]*$'),
  is_personal_account boolean not null default false,
  primary_owner_user_id uuid references auth.users(id),
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);

create table public.accounts_memberships (
  user_id uuid not null references auth.users(id) on delete cascade,
  account_id uuid not null references public.accounts(id) on delete cascade,
  account_role text not null check (account_role in ('owner', 'manager', 'member', 'viewer')),
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  primary key (user_id, account_id)
);
create index accounts_memberships_account on public.accounts_memberships (account_id);

-- Row-rule helpers. They read memberships with the definer's rights, so the
-- rules on accounts_memberships itself do not recurse.
create function public.is_account_member(p_account_id uuid) returns boolean
language sql stable security definer set search_path = public as $$
  select exists (select 1 from accounts_memberships where account_id = p_account_id and user_id = auth.uid())
$$;

create function public.account_role_of(p_account_id uuid) returns text
language sql stable security definer set search_path = public as $$
  select account_role from accounts_memberships where account_id = p_account_id and user_id = auth.uid()
$$;

create function public.shares_account_with(p_user_id uuid) returns boolean
language sql stable security definer set search_path = public as $$
  select exists (
    select 1 from accounts_memberships a join accounts_memberships b on a.account_id = b.account_id
    where a.user_id = auth.uid() and b.user_id = p_user_id)
$$;

-- Raises insufficient_privilege (42501) unless the caller holds one of the roles.
create function public.require_account_role(p_account_id uuid, p_roles text[]) returns void
language plpgsql stable security definer set search_path = public as $$
begin
  if auth.uid() is null or coalesce(account_role_of(p_account_id), '') <> all (p_roles) then
    raise exception 'insufficient privilege for this account' using errcode = '42501';
  end if;
end $$;

alter table public.accounts enable row level security;
create policy accounts_read on public.accounts for select to authenticated using (public.is_account_member(id));

alter table public.accounts_memberships enable row level security;
create policy memberships_read on public.accounts_memberships for select to authenticated
  using (public.is_account_member(account_id));

-- Permissions: what each role may do, plus grants to single members.
create table public.desktop_role_permissions (
  account_role text not null,
  permission text not null,
  primary key (account_role, permission)
);

create table public.desktop_user_permissions (
  account_id uuid not null references public.accounts(id) on delete cascade,
  user_id uuid not null references auth.users(id) on delete cascade,
  permission text not null,
  primary key (account_id, user_id, permission)
);
alter table public.desktop_role_permissions enable row level security;
create policy role_permissions_read on public.desktop_role_permissions for select to authenticated using (true);
alter table public.desktop_user_permissions enable row level security;
create policy user_permissions_read on public.desktop_user_permissions for select to authenticated
  using (user_id = auth.uid() or public.account_role_of(account_id) in ('owner', 'manager'));

insert into public.desktop_role_permissions (account_role, permission) values
  ('owner', 'desktop.admin.panel'), ('owner', 'desktop.mcp.view'), ('owner', 'desktop.mcp.resolve'),
  ('owner', 'desktop.chat.use'), ('owner', 'desktop.audit.view'),
  ('manager', 'desktop.admin.panel'), ('manager', 'desktop.mcp.view'), ('manager', 'desktop.mcp.resolve'),
  ('manager', 'desktop.chat.use'), ('manager', 'desktop.audit.view'),
  ('member', 'desktop.mcp.view'), ('member', 'desktop.chat.use'),
  ('viewer', 'desktop.chat.view');

create function public.get_current_user_desktop_permissions(p_account_id uuid) returns text[]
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
$$;

create function public.get_account_members(account_slug text)
returns table (user_id uuid, name text, email text, picture_url text, role text)
language sql stable security definer set search_path = public as $$
  select u.id, u.raw_user_meta_data ->> 'name', u.email, u.raw_user_meta_data ->> 'picture_url', m.account_role
  from accounts a
  join accounts_memberships m on m.account_id = a.id
  join auth.users u on u.id = m.user_id
  where a.slug = account_slug and is_account_member(a.id)
  order by coalesce(u.raw_user_meta_data ->> 'name', u.email)
$$;
