-- Dismissing notifications. Any member could rewrite an account-wide
-- notification (its body, its link), and one member's dismissal hid it for
-- everyone. Users now change only `dismissed`, and only on notifications
-- addressed to them; an account-wide notification is dismissed per user.

revoke update on public.notifications from authenticated;
grant update (dismissed) on public.notifications to authenticated;
drop policy notifications_dismiss on public.notifications;
create policy notifications_dismiss on public.notifications for update to authenticated
  using (user_id = auth.uid() and public.is_account_member(account_id))
  with check (user_id = auth.uid() and public.is_account_member(account_id));

create table public.desktop_notification_dismissals (
  notification_id uuid not null references public.notifications(id) on delete cascade,
  user_id uuid not null references auth.users(id) on delete cascade,
  dismissed_at timestamptz not null default now(),
  primary key (notification_id, user_id)
);
alter table public.desktop_notification_dismissals enable row level security;
create policy notification_dismissals_own on public.desktop_notification_dismissals for all to authenticated
  using (user_id = auth.uid())
  with check (user_id = auth.uid()
              and exists (select 1 from public.notifications n
                          where n.id = notification_id and public.is_account_member(n.account_id)
                            and (n.user_id is null or n.user_id = auth.uid())));

-- The notifications as one user sees them: `dismissed` is theirs alone.
create view public.desktop_my_notifications with (security_invoker = true) as
  select n.id, n.account_id, n.user_id, n.type, n.body, n.link, n.created_at, n.expires_at,
         n.dismissed or exists (select 1 from public.desktop_notification_dismissals d
                                where d.notification_id = n.id and d.user_id = auth.uid()) as dismissed
  from public.notifications n;
grant select on public.desktop_my_notifications to authenticated;

-- Dismisses one notification for the caller, whichever kind it is.
create function public.dismiss_notification(p_notification_id uuid) returns void
language plpgsql security invoker set search_path = public as $$
begin
  update notifications set dismissed = true where id = p_notification_id and user_id = auth.uid();
  if found then return; end if;
  insert into desktop_notification_dismissals (notification_id, user_id)
  values (p_notification_id, auth.uid()) on conflict do nothing;
end $$;
grant execute on function public.dismiss_notification to authenticated;
