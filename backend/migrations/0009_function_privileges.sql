-- Who may call which function. PostgreSQL lets everyone (PUBLIC) execute a
-- new function, and the platform's defaults add `authenticated`; so the
-- anonymous role could call `write_audit` and forge entries in any tenant.
-- From here on functions start closed and each grant says who may call it.

-- (PUBLIC's right is a global default: it can only be revoked globally.)
alter default privileges revoke execute on functions from public;
alter default privileges in schema public revoke execute on functions from authenticated;

revoke execute on all functions in schema public from public, anon, authenticated;
grant execute on all functions in schema public to service_role;

-- The row rules (tables and storage) call these as the signed-in user.
grant execute on function
  public.is_account_member, public.account_role_of, public.shares_account_with,
  public.can_see_project, public.is_project_member, public.can_see_chat, public.is_chat_member,
  public.path_account
to authenticated;

-- What the client calls. Each checks the caller itself.
grant execute on function
  public.get_current_user_desktop_permissions, public.get_account_members,
  public.get_my_desktop_sessions, public.write_desktop_dm_audit_metadata,
  public.set_desktop_encryption_mode, public.desktop_revoke_device_key,
  public.mcp_hub_admin_summary, public.mcp_checkpoint_pending, public.resolve_checkpoint,
  public.desktop_refresh_cache, public.desktop_set_update_policy,
  public.approve_desktop_release, public.reject_desktop_release,
  public.desktop_change_member_role, public.desktop_remove_member,
  public.desktop_invitation_status, public.desktop_resend_invitation, public.desktop_cancel_invitation,
  public.desktop_onboarding_progress, public.desktop_rotate_scim_token, public.desktop_set_compliance_key
to authenticated;

-- Left to other functions (which run as their owner) and to triggers:
-- write_audit, require_account_role, require_admin, decide_desktop_release,
-- assign_dm_seq, guard_dm_update.
