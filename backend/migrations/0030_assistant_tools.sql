-- The assistant calls the tool hub's tools while it answers, under the same
-- verdicts and checkpoints as a call made by hand. An account may turn that
-- off; the hub records every call with who made it (a member, or the
-- assistant for a member); a checkpoint remembers who asked for it, so the
-- asking client can follow its decision, and whether its call has run.

alter table public.desktop_chat_settings
  add column assistant_tools boolean not null default true;

create function public.set_assistant_tools(p_account_id uuid, p_enabled boolean, p_attribution jsonb default '{}')
returns void language plpgsql security definer set search_path = public as $$
begin
  perform require_admin(p_account_id);
  if p_enabled is null then
    raise exception 'say whether the assistant may use tools' using errcode = '22023';
  end if;
  insert into desktop_chat_settings (account_id, assistant_tools) values (p_account_id, p_enabled)
  on conflict (account_id) do update set assistant_tools = excluded.assistant_tools;
  perform write_audit(p_account_id, 'assistant_tools.changed', 'chat_settings', p_account_id::text,
                      case when p_enabled then 'The assistant may use the tool hub'
                           else 'The assistant may not use the tool hub' end,
                      jsonb_build_object('attribution', p_attribution, 'enabled', p_enabled));
end $$;
grant execute on function public.set_assistant_tools to authenticated;

alter table public.mcp_checkpoints
  add column requested_by uuid references auth.users(id) on delete set null,
  -- The held call ran once it was approved; it runs only once.
  add column consumed_at timestamptz;

-- Where a checkpoint stands, for the member who asked for it and for those
-- who see the account's checkpoints: a pending one past its expiry reads
-- "expired".
create function public.mcp_checkpoint_state(p_checkpoint_id uuid)
returns table (id uuid, status text, reason text, expires_at timestamptz, resolved_at timestamptz)
language plpgsql stable security definer set search_path = public as $$
begin
  perform session_guard();
  return query
    select c.id,
           case when c.status = 'pending' and c.expires_at <= now() then 'expired' else c.status end,
           c.reason, c.expires_at, c.resolved_at
    from mcp_checkpoints c
    where c.id = p_checkpoint_id
      and is_account_member(c.account_id)
      and (c.requested_by = auth.uid() or has_desktop_permission(c.account_id, 'desktop.mcp.view'));
end $$;
grant execute on function public.mcp_checkpoint_state to authenticated;
