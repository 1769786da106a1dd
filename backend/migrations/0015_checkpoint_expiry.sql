-- A checkpoint past its expiry can no longer be approved or rejected: the
-- client only disabled its buttons, so any caller could still settle it.

create or replace function public.resolve_checkpoint(p_checkpoint_id uuid, p_approved boolean, p_reason text default null)
returns void language plpgsql security definer set search_path = public as $$
declare
  target uuid;
  expiry timestamptz;
begin
  select account_id, expires_at into target, expiry
  from mcp_checkpoints where id = p_checkpoint_id and status = 'pending';
  if target is null then raise exception 'no pending checkpoint %', p_checkpoint_id using errcode = 'P0002'; end if;
  if not ('desktop.mcp.resolve' = any (get_current_user_desktop_permissions(target))) then
    raise exception 'insufficient privilege for this account' using errcode = '42501';
  end if;
  if expiry <= now() then
    raise exception 'the checkpoint expired at %', expiry using errcode = 'P0001';
  end if;
  update mcp_checkpoints set status = case when p_approved then 'approved' else 'rejected' end,
    resolved_by = auth.uid(), resolved_at = now(), reason = p_reason
  where id = p_checkpoint_id;
  perform write_audit(target, case when p_approved then 'checkpoint.approved' else 'checkpoint.rejected' end,
                      'mcp_checkpoint', p_checkpoint_id::text, coalesce(p_reason, ''));
end $$;
