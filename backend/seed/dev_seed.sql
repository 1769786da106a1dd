-- Development data: two team accounts and one personal account, users in
-- every role, and a little of everything the client shows. Fixed ids, so
-- tests and documentation can name them.

insert into auth.users (id, email, raw_user_meta_data) values
  ('00000000-0000-4000-8000-000000000001', 'olivia.owner@acme.example', '{"name": "Olivia Owner"}'),
  ('00000000-0000-4000-8000-000000000002', 'mark.manager@acme.example', '{"name": "Mark Manager"}'),
  ('00000000-0000-4000-8000-000000000003', 'mia.member@acme.example', '{"name": "Mia Member"}'),
  ('00000000-0000-4000-8000-000000000004', 'victor.viewer@acme.example', '{"name": "Victor Viewer"}'),
  ('00000000-0000-4000-8000-000000000005', 'bea.owner@beta.example', '{"name": "Bea Owner"}'),
  ('00000000-0000-4000-8000-000000000006', 'pat.personal@brindlecot.example', '{"name": "Pat Personal"}');

insert into public.accounts (id, name, slug, is_personal_account, primary_owner_user_id) values
  ('10000000-0000-4000-8000-00000000000a', 'Acme Corp', 'acme', false, '00000000-0000-4000-8000-000000000001'),
  ('10000000-0000-4000-8000-00000000000b', 'Beta Labs', 'beta', false, '00000000-0000-4000-8000-000000000005'),
  ('10000000-0000-4000-8000-00000000000c', 'Pat Personal', 'pat-personal', true, '00000000-0000-4000-8000-000000000006');

insert into public.accounts_memberships (user_id, account_id, account_role) values
  ('00000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-00000000000a', 'owner'),
  ('00000000-0000-4000-8000-000000000002', '10000000-0000-4000-8000-00000000000a', 'manager'),
  ('00000000-0000-4000-8000-000000000003', '10000000-0000-4000-8000-00000000000a', 'member'),
  ('00000000-0000-4000-8000-000000000004', '10000000-0000-4000-8000-00000000000a', 'viewer'),
  ('00000000-0000-4000-8000-000000000005', '10000000-0000-4000-8000-00000000000b', 'owner'),
  ('00000000-0000-4000-8000-000000000003', '10000000-0000-4000-8000-00000000000b', 'member'),
  ('00000000-0000-4000-8000-000000000006', '10000000-0000-4000-8000-00000000000c', 'owner');

insert into public.providers (id, slug, display_name) values
  ('20000000-0000-4000-8000-000000000001', 'anthropic', 'Anthropic'),
  ('20000000-0000-4000-8000-000000000002', 'openai', 'OpenAI'),
  ('20000000-0000-4000-8000-000000000003', 'mistral', 'Mistral');
insert into public.account_providers (account_id, provider_id, enabled) values
  ('10000000-0000-4000-8000-00000000000a', '20000000-0000-4000-8000-000000000001', true),
  ('10000000-0000-4000-8000-00000000000a', '20000000-0000-4000-8000-000000000002', true),
  ('10000000-0000-4000-8000-00000000000a', '20000000-0000-4000-8000-000000000003', false),
  ('10000000-0000-4000-8000-00000000000b', '20000000-0000-4000-8000-000000000001', true);

insert into public.desktop_platform_defaults (setting_key, setting_value) values
  ('default_provider', '"anthropic"'),
  ('default_model', '"brindlecot-demo"'),
  ('max_attachment_bytes', '10485760');

insert into public.desktop_skills (account_id, owner_id, name, description, system_prompt, is_tenant_wide, is_required, is_builtin) values
  (null, null, 'Summarise', 'Summarise a text in a few bullet points', 'Summarise the user''s text in at most five bullet points.', false, false, true),
  (null, null, 'Code review', 'Review code for bugs and style', 'Review the code the user gives you. List bugs first, then style.', false, false, true),
  ('10000000-0000-4000-8000-00000000000a', '00000000-0000-4000-8000-000000000001', 'Acme tone of voice',
   'Write the way Acme writes', 'Answer in plain British English, short sentences, no jargon.', true, true, false),
  ('10000000-0000-4000-8000-00000000000a', '00000000-0000-4000-8000-000000000003', 'My SQL helper',
   'Explains SQL queries', 'Explain SQL queries step by step.', false, false, false);

insert into public.desktop_projects (id, account_id, owner_id, name, description, system_prompt) values
  ('30000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-00000000000a', '00000000-0000-4000-8000-000000000003',
   'Q1 launch', 'Everything for the first-quarter launch', 'You help plan a product launch.');
insert into public.desktop_project_members (project_id, user_id, role, invited_by) values
  ('30000000-0000-4000-8000-000000000001', '00000000-0000-4000-8000-000000000002', 'editor', '00000000-0000-4000-8000-000000000003');
insert into public.desktop_project_files (project_id, uploader_id, filename, storage_path, size_bytes, mime_type, scan_status) values
  ('30000000-0000-4000-8000-000000000001', '00000000-0000-4000-8000-000000000003', 'launch-plan.md',
   '10000000-0000-4000-8000-00000000000a/30000000-0000-4000-8000-000000000001/launch-plan.md', 2048, 'text/markdown', 'clean');

insert into public.desktop_chats (id, account_id, owner_id, project_id, title, is_team_chat) values
  ('40000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-00000000000a', '00000000-0000-4000-8000-000000000003',
   null, 'Welcome chat', false),
  ('40000000-0000-4000-8000-000000000002', '10000000-0000-4000-8000-00000000000a', '00000000-0000-4000-8000-000000000001',
   null, 'Acme team', true),
  ('40000000-0000-4000-8000-000000000003', '10000000-0000-4000-8000-00000000000b', '00000000-0000-4000-8000-000000000005',
   null, 'Beta private', false),
  ('40000000-0000-4000-8000-000000000004', '10000000-0000-4000-8000-00000000000b', '00000000-0000-4000-8000-000000000005',
   null, 'Beta team', true);
insert into public.desktop_chat_members (chat_id, user_id, role, invited_by) values
  ('40000000-0000-4000-8000-000000000002', '00000000-0000-4000-8000-000000000001', 'owner', null),
  ('40000000-0000-4000-8000-000000000002', '00000000-0000-4000-8000-000000000002', 'member', '00000000-0000-4000-8000-000000000001'),
  ('40000000-0000-4000-8000-000000000002', '00000000-0000-4000-8000-000000000003', 'member', '00000000-0000-4000-8000-000000000001'),
  ('40000000-0000-4000-8000-000000000004', '00000000-0000-4000-8000-000000000005', 'owner', null),
  ('40000000-0000-4000-8000-000000000004', '00000000-0000-4000-8000-000000000003', 'member', '00000000-0000-4000-8000-000000000005');
insert into public.desktop_messages (chat_id, sender_id, content, role, provider, model, created_at) values
  ('40000000-0000-4000-8000-000000000001', '00000000-0000-4000-8000-000000000003', '{"plaintext": "What can you do?"}', 'user', null, null, now() - interval '2 hours'),
  ('40000000-0000-4000-8000-000000000001', null, '{"plaintext": "I can answer questions, summarise documents and help with code."}', 'assistant', 'anthropic', 'brindlecot-demo', now() - interval '2 hours' + interval '5 seconds'),
  ('40000000-0000-4000-8000-000000000002', '00000000-0000-4000-8000-000000000001', '{"plaintext": "Welcome to the Acme team chat!"}', 'user', null, null, now() - interval '1 day'),
  ('40000000-0000-4000-8000-000000000003', '00000000-0000-4000-8000-000000000005', '{"plaintext": "Beta only."}', 'user', null, null, now() - interval '3 hours');

insert into public.desktop_direct_messages (sender_id, recipient_id, content, created_at) values
  ('00000000-0000-4000-8000-000000000001', '00000000-0000-4000-8000-000000000003', '{"plaintext": "Hi Mia, have you seen the launch plan?"}', now() - interval '50 minutes'),
  ('00000000-0000-4000-8000-000000000003', '00000000-0000-4000-8000-000000000001', '{"plaintext": "Yes, comments are in the project."}', now() - interval '45 minutes');

insert into public.notifications (account_id, user_id, type, body, link, created_at, expires_at) values
  ('10000000-0000-4000-8000-00000000000a', null, 'warning', 'Gateway latency above 2 s for 5 minutes', 'com.brindlecot.desktop://admin?tab=monitoring', now() - interval '30 minutes', now() + interval '14 days'),
  ('10000000-0000-4000-8000-00000000000a', '00000000-0000-4000-8000-000000000003', 'error', 'A message of yours was redacted', null, now() - interval '10 minutes', now() + interval '14 days'),
  ('10000000-0000-4000-8000-00000000000a', null, 'info', 'Brindlecot 1.9.8 is available', 'https://brindlecot.example/releases/1.9.8', now() - interval '5 minutes', now() + interval '14 days'),
  ('10000000-0000-4000-8000-00000000000a', null, 'info', 'Scheduled maintenance finished', null, now() - interval '3 days', now() - interval '1 day');

insert into public.audit_logs (account_id, user_id, event_type, resource_type, resource_id, description, created_at) values
  ('10000000-0000-4000-8000-00000000000a', '00000000-0000-4000-8000-000000000003', 'chat.created', 'chat', '40000000-0000-4000-8000-000000000001', 'Chat "Welcome chat" created', now() - interval '2 hours'),
  ('10000000-0000-4000-8000-00000000000a', '00000000-0000-4000-8000-000000000001', 'member.invited', 'invitation', null, 'Invited new.hire@acme.example as member', now() - interval '1 day'),
  ('10000000-0000-4000-8000-00000000000a', '00000000-0000-4000-8000-000000000003', 'message.blocked', 'message', null, 'Message blocked: credit card number', now() - interval '20 minutes');

insert into public.inspection_rules (account_id, name, description, rule_type, severity, enabled, pattern) values
  ('10000000-0000-4000-8000-00000000000a', 'Credit card numbers', 'Blocks payment card numbers', 'pii', 'high', true, '\b(?:\d[ -]?){13,16}\b'),
  ('10000000-0000-4000-8000-00000000000a', 'E-mail addresses', 'Masks e-mail addresses', 'pii', 'medium', true, '[\w.+-]+@[\w-]+\.[\w.]+'),
  ('10000000-0000-4000-8000-00000000000a', 'Internal hostnames', 'Warns about internal host names', 'secrets', 'medium', false, '\b[\w-]+\.corp\.acme\b');

insert into public.mcp_namespaces (account_id, namespace, display_name, description, tool_count, connection_status) values
  ('10000000-0000-4000-8000-00000000000a', 'files', 'Files', 'Read, search and share documents', 4, 'connected'),
  ('10000000-0000-4000-8000-00000000000a', 'crm', 'CRM', 'Customer records', 2, 'connected');
insert into public.mcp_checkpoints (account_id, session_id, agent_id, tool_namespace, tool_name, taint_context, expires_at) values
  ('10000000-0000-4000-8000-00000000000a', 'sess-1', 'agent-7', 'crm', 'crm.export_contacts',
   '{"verdict": "WARN", "reason": "exports personal data"}', now() + interval '1 day');

insert into public.desktop_chat_settings (account_id, encryption_mode, mode_set_at, mode_set_by) values
  ('10000000-0000-4000-8000-00000000000a', 'rls_only', now() - interval '30 days', '00000000-0000-4000-8000-000000000001'),
  -- Beta Labs demonstrates end-to-end encryption; the devstack's demo device
  -- of Bea holds the keys of its team chat (devstack/src/demoDevices.ts).
  ('10000000-0000-4000-8000-00000000000b', 'full_e2ee', now() - interval '7 days', '00000000-0000-4000-8000-000000000005');
insert into public.desktop_user_device_keys (account_id, user_id, device_id, public_key, key_fingerprint, platform, last_seen_at) values
  ('10000000-0000-4000-8000-00000000000a', '00000000-0000-4000-8000-000000000003', 'dev-mia-laptop',
   '{"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}',
   'sha256:3f2a9c1e', 'Linux', now() - interval '1 hour');

insert into public.gateway_alerts (account_id, severity, message, created_at) values
  ('10000000-0000-4000-8000-00000000000a', 'warning', 'Latency above 2 s for 5 minutes', now() - interval '30 minutes'),
  ('10000000-0000-4000-8000-00000000000a', 'info', 'Provider Mistral disabled by an administrator', now() - interval '2 days');
insert into public.brindlecot_mgmt_usage_daily_scoped (account_id, usage_date, total_requests, blocked_requests, avg_latency_ms) values
  ('10000000-0000-4000-8000-00000000000a', date_trunc('day', now()), 412, 7, 830),
  ('10000000-0000-4000-8000-00000000000a', date_trunc('day', now()) - interval '1 day', 389, 4, 790);

insert into public.desktop_update_policy (account_id, update_mode, updated_by) values
  ('10000000-0000-4000-8000-00000000000a', 'admin_gated', '00000000-0000-4000-8000-000000000001');
insert into public.desktop_release_approvals (account_id, release_version, release_tag, release_notes, is_critical, critical_grace_expires_at) values
  ('10000000-0000-4000-8000-00000000000a', '1.9.8', 'v1.9.8', E'## 1.9.8\n\n- Faster start-up\n- Fixes for the outbox', false, null),
  ('10000000-0000-4000-8000-00000000000a', '1.9.9', 'v1.9.9', E'## 1.9.9\n\nSecurity fix for link handling.', true, now() + interval '3 days');

insert into public.account_scim_configs (account_id, scim_endpoint_url, enabled) values
  ('10000000-0000-4000-8000-00000000000a', 'http://127.0.0.1:8603/scim/v2', false);
insert into public.desktop_invitations (account_id, email, role, invited_by) values
  ('10000000-0000-4000-8000-00000000000a', 'new.hire@acme.example', 'member', '00000000-0000-4000-8000-000000000001');
insert into public.desktop_onboarding_status (user_id, step_id, completed) values
  ('00000000-0000-4000-8000-000000000003', 'first_chat', true);
