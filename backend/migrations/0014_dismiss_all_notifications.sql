-- "Clear All" in one call: dismisses, for the caller, every notification of
-- the account they can see and have not dismissed yet (their own directly,
-- account-wide ones through their dismissals). Runs as the caller, so the
-- row rules decide what it reaches. Returns how many it dismissed.

create function public.dismiss_all_notifications(p_account_id uuid) returns integer
language plpgsql security invoker set search_path = public as $$
declare
  own integer;
  shared integer;
begin
  update notifications set dismissed = true
   where account_id = p_account_id and user_id = auth.uid() and not dismissed;
  get diagnostics own = row_count;
  insert into desktop_notification_dismissals (notification_id, user_id)
  select n.id, auth.uid() from notifications n
   where n.account_id = p_account_id and n.user_id is null and not n.dismissed
  on conflict do nothing;
  get diagnostics shared = row_count;
  return own + shared;
end $$;
grant execute on function public.dismiss_all_notifications to authenticated;
