-- Suspending a member: the membership is set aside with its role and grants
-- nothing until an administrator reinstates it. While suspended it is not in
-- accounts_memberships, so every row rule and permission that asks for
-- membership refuses the user without knowing about suspension; the
-- member's chats, projects and single permissions stay for the return.

create table public.desktop_suspended_memberships (
  user_id uuid not null references auth.users(id) on delete cascade,
  account_id uuid not null references public.accounts(id) on delete cascade,
  account_role text not null check (account_role in ('owner', 'manager', 'member', 'viewer')),
  suspended_at timestamptz not null default now(),
  suspended_by uuid references auth.users(id) on delete set null,
  primary key (user_id, account_id)
);
alter table public.desktop_suspended_memberships enable row level security;
create policy suspended_read on public.desktop_suspended_memberships for select to authenticated
  using (public.account_role_of(account_id) in ('owner', 'manager'));

create function public.desktop_suspend_member(p_account_id uuid, p_target_user_id uuid, p_attribution jsonb default '{}')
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
  if target_role = 'owner' and account_role_of(p_account_id) <> 'owner' then
    raise exception 'only an owner can suspend an owner' using errcode = '42501';
  end if;
  insert into desktop_suspended_memberships (user_id, account_id, account_role, suspended_by)
  values (p_target_user_id, p_account_id, target_role, auth.uid());
  delete from accounts_memberships where account_id = p_account_id and user_id = p_target_user_id;
  perform write_audit(p_account_id, 'member.suspended', 'member', p_target_user_id::text, 'Member suspended',
                      jsonb_build_object('attribution', p_attribution));
end $$;

create function public.desktop_reinstate_member(p_account_id uuid, p_target_user_id uuid, p_attribution jsonb default '{}')
returns void language plpgsql security definer set search_path = public as $$
declare
  kept_role text;
begin
  perform require_admin(p_account_id);
  select account_role into kept_role from desktop_suspended_memberships
   where account_id = p_account_id and user_id = p_target_user_id;
  if kept_role is null then raise exception 'not a suspended member of this account' using errcode = 'P0002'; end if;
  if kept_role = 'owner' and account_role_of(p_account_id) <> 'owner' then
    raise exception 'only an owner can reinstate an owner' using errcode = '42501';
  end if;
  delete from desktop_suspended_memberships where account_id = p_account_id and user_id = p_target_user_id;
  insert into accounts_memberships (user_id, account_id, account_role)
  values (p_target_user_id, p_account_id, kept_role);
  perform write_audit(p_account_id, 'member.reinstated', 'member', p_target_user_id::text,
                      'Member reinstated as ' || kept_role, jsonb_build_object('attribution', p_attribution));
end $$;

-- Removal reaches suspended members too.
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
  if target_role = 'owner' and account_role_of(p_account_id) <> 'owner' then
    raise exception 'only an owner can remove an owner' using errcode = '42501';
  end if;
  delete from accounts_memberships where account_id = p_account_id and user_id = p_target_user_id;
  delete from desktop_suspended_memberships where account_id = p_account_id and user_id = p_target_user_id;
  delete from desktop_user_permissions where account_id = p_account_id and user_id = p_target_user_id;
  perform write_audit(p_account_id, 'member.removed', 'member', p_target_user_id::text, 'Member removed',
                      jsonb_build_object('attribution', p_attribution));
end $$;

-- The suspended members with their names, for the console's member list
-- (the account's member list holds only members with access).
create function public.desktop_suspended_members(p_account_id uuid)
returns table (user_id uuid, name text, email text, account_role text, suspended_at timestamptz)
language plpgsql stable security definer set search_path = public as $$
begin
  perform require_admin(p_account_id);
  return query
    select s.user_id, u.raw_user_meta_data ->> 'name', u.email::text, s.account_role, s.suspended_at
    from desktop_suspended_memberships s join auth.users u on u.id = s.user_id
    where s.account_id = p_account_id
    order by coalesce(u.raw_user_meta_data ->> 'name', u.email);
end $$;

grant execute on function
  public.desktop_suspend_member, public.desktop_reinstate_member, public.desktop_suspended_members
to authenticated;
