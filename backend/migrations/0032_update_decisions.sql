-- What an account's update policy lets its members install, decided in one
-- place for the update service and for the client (which refuses whatever
-- the decision refuses, even when it is offered): nothing while updates are
-- disabled; under "admin_gated" only releases an administrator approved;
-- otherwise every release but those an administrator rejected.

create function public.update_decision(p_account_id uuid, p_version text)
returns table (allowed boolean, mode text, reason text)
language plpgsql stable security definer set search_path = public as $$
declare
  policy text;
  verdict text;
begin
  select p.update_mode into policy from desktop_update_policy p where p.account_id = p_account_id;
  policy := coalesce(policy, 'auto');
  select r.status into verdict from desktop_release_approvals r
  where r.account_id = p_account_id and r.release_version = p_version
  order by r.detected_at desc limit 1;
  if policy = 'disabled' then
    return query select false, policy, 'Updates are turned off for your organisation.';
  elsif verdict = 'rejected' then
    return query select false, policy, 'Your administrator rejected this release.';
  elsif policy = 'admin_gated' and verdict is distinct from 'approved' then
    return query select false, policy, 'This release waits for your administrator''s approval.';
  else
    return query select true, policy, null::text;
  end if;
end $$;
revoke execute on function public.update_decision(uuid, text) from public, authenticated;

-- The decision for a member of the account (the client asks before it
-- offers or installs a release).
create function public.desktop_update_decision(p_account_id uuid, p_version text)
returns table (allowed boolean, mode text, reason text)
language plpgsql stable security definer set search_path = public as $$
begin
  perform session_guard();
  if auth.uid() is null or not is_account_member(p_account_id) then
    raise exception 'insufficient privilege for this account' using errcode = '42501';
  end if;
  return query select * from update_decision(p_account_id, coalesce(p_version, ''));
end $$;
grant execute on function public.desktop_update_decision to authenticated;

-- A release the update service saw for an account waits in its queue.
create function public.note_detected_release(p_account_id uuid, p_version text, p_notes text)
returns void language sql security definer set search_path = public as $$
  insert into desktop_release_approvals (account_id, release_version, release_tag, release_notes)
  select p_account_id, p_version, 'v' || p_version, coalesce(p_notes, '')
  where not exists (select 1 from desktop_release_approvals
                    where account_id = p_account_id and release_version = p_version)
$$;
revoke execute on function public.note_detected_release(uuid, text, text) from public, authenticated;
