// What the administration console reads and writes. Administrative backend
// functions carry the client's attribution and fail with "Operation failed"
// (the backend's message goes to the console); plain table reads fail with
// the backend's message. The backend decides who may do what.

import * as v from 'valibot';

import { backend, throwIfError } from '../backend/client';
import { osInfo } from '../bridge/desktop';
import { deviceSessions, type DeviceSession } from '../data/accounts';
import { amount, flag, maybeText, parseRow, parseRows, text } from '../backend/rows';
import { currentAccessToken, ServiceError, webService } from '../services';
import {
  complianceHealth,
  csvSizeError,
  type BulkInviteResult,
  type ComplianceKey,
  type CsvPreviewRow,
  type DeviceKey,
  type EncryptionMode,
  type EncryptionStatus,
  type GatewayAlert,
  type GatewayConfig,
  type Invitation,
  type Member,
  type OnboardingProgress,
  type ProviderStatus,
  type Release,
  type ScimConfig,
  type UpdateMode,
  type UsageRow,
  platformName,
} from './model';

type Row = Record<string, unknown>;

const MemberRowSchema = v.object({ user_id: text, account_role: text });
const SuspendedRowSchema = v.object({
  user_id: text,
  account_role: text,
  name: text,
  email: text,
});

let platform: Promise<string> | null = null;

/** Who made an administrative change, as the audit trail records it. */
export async function attribution(): Promise<{ device_session_id: null; platform: string }> {
  platform ??= osInfo()
    .then((os) => platformName(os.platform))
    .catch(() => 'Linux');
  return { device_session_id: null, platform: await platform };
}

/** Calls an administrative backend function with the attribution added. */
async function adminCall<T = unknown>(fn: string, args: Row, attributed = true): Promise<T> {
  const params = attributed ? { ...args, p_attribution: await attribution() } : args;
  const { data, error } = await backend().rpc(fn, params);
  if (error) {
    console.error('Admin operation failed:', error.message);
    throw new Error('Operation failed');
  }
  return data as T;
}

// ---- members ----------------------------------------------------------------

export interface MemberList {
  members: Member[];
  /** Names of suspended members (the account's member list lacks them). */
  suspendedNames: Map<string, string>;
}

export async function fetchMembers(accountId: string): Promise<MemberList> {
  const [active, suspended] = await Promise.all([
    backend()
      .from('accounts_memberships')
      .select('user_id, account_role')
      .eq('account_id', accountId),
    backend().rpc('desktop_suspended_members', { p_account_id: accountId }),
  ]);
  throwIfError(active.error);
  throwIfError(suspended.error);
  const away = parseRows(SuspendedRowSchema, suspended.data, 'a suspended member');
  return {
    members: [
      ...parseRows(MemberRowSchema, active.data, 'a member').map((r) => ({
        userId: r.user_id,
        role: r.account_role,
        suspended: false,
      })),
      ...away.map((r) => ({ userId: r.user_id, role: r.account_role, suspended: true })),
    ],
    suspendedNames: new Map(away.map((r) => [r.user_id, r.name || r.email])),
  };
}

export async function inviteMember(accountId: string, email: string, role: string): Promise<void> {
  try {
    await webService.request({
      method: 'POST',
      path: '/api/desktop/members/invite',
      json: { account_id: accountId, email, role },
      expect: 'none',
      errors: {
        status: (_status, body) => {
          try {
            const error = (JSON.parse(body) as { error?: unknown }).error;
            if (typeof error === 'string' && error) return error;
          } catch {
            // not JSON: the generic text
          }
          return 'Operation failed';
        },
      },
    });
  } catch (e) {
    if (e instanceof ServiceError && e.kind !== 'status' && e.kind !== 'auth')
      throw new Error('Operation failed', { cause: e });
    throw e;
  }
}

const memberArgs = (accountId: string, userId: string) => ({
  p_account_id: accountId,
  p_target_user_id: userId,
});

export const changeMemberRole = (accountId: string, userId: string, role: string) =>
  adminCall('desktop_change_member_role', { ...memberArgs(accountId, userId), p_new_role: role });
export const suspendMember = (accountId: string, userId: string) =>
  adminCall('desktop_suspend_member', memberArgs(accountId, userId));
export const reinstateMember = (accountId: string, userId: string) =>
  adminCall('desktop_reinstate_member', memberArgs(accountId, userId));
export const removeMember = (accountId: string, userId: string) =>
  adminCall('desktop_remove_member', memberArgs(accountId, userId));

// ---- invitations --------------------------------------------------------------

const InvitationSchema = v.pipe(
  v.object({
    id: text,
    email: text,
    role: text,
    status: text,
    created_at: text,
    expires_at: maybeText,
  }),
  v.transform((r): Invitation => ({
    id: r.id,
    email: r.email,
    role: r.role,
    status: r.status,
    createdAt: r.created_at,
    expiresAt: r.expires_at,
  })),
);

export async function fetchInvitations(accountId: string): Promise<Invitation[]> {
  const rows = await adminCall('desktop_invitation_status', { p_account_id: accountId }, false);
  return parseRows(InvitationSchema, rows, 'an invitation');
}

export const resendInvitation = (id: string) =>
  adminCall('desktop_resend_invitation', { p_invitation_id: id }, false);
export const cancelInvitation = (id: string) =>
  adminCall('desktop_cancel_invitation', { p_invitation_id: id }, false);

async function accountSlug(accountId: string): Promise<string> {
  const { data, error } = await backend()
    .from('accounts')
    .select('slug')
    .eq('id', accountId)
    .maybeSingle();
  const row = error ? null : v.safeParse(v.object({ slug: v.string() }), data);
  if (!row?.success) throw new Error('Failed to resolve account slug');
  return row.output.slug;
}

async function sendCsv<T>(accountId: string, file: File, preview: boolean): Promise<T> {
  const tooBig = csvSizeError(file.size);
  if (tooBig) throw new Error(tooBig);
  const form = new FormData();
  form.append('file', file, file.name);
  if (!(await currentAccessToken())) throw new Error('Not authenticated');
  const label = preview ? 'Bulk invite preview failed' : 'Bulk invite failed';
  const slug = await accountSlug(accountId);
  return webService.request<T>({
    method: 'POST',
    path: '/api/desktop/members/bulk-invite',
    query: { account_slug: slug, preview: preview ? 'true' : undefined },
    form,
    errors: { status: (status) => `${label}: ${status}` },
  });
}

const CsvPreviewRowSchema = v.object({
  email: text,
  displayName: text,
  role: text,
  status: text,
  reason: maybeText,
});

export async function previewBulkInvite(accountId: string, file: File): Promise<CsvPreviewRow[]> {
  const rows = await sendCsv<unknown>(accountId, file, true);
  return parseRows(CsvPreviewRowSchema, rows, 'a preview row');
}

const BulkInviteResultSchema = v.object({ issued: amount, skipped: amount, failed: amount });

export async function sendBulkInvite(accountId: string, file: File): Promise<BulkInviteResult> {
  const r = await sendCsv<unknown>(accountId, file, false);
  return (
    parseRow(BulkInviteResultSchema, r, 'a bulk invitation result') ?? {
      issued: 0,
      skipped: 0,
      failed: 0,
    }
  );
}

const OnboardingRowSchema = v.object({
  user_id: text,
  display_name: text,
  completion_pct: amount,
  last_activity_at: maybeText,
});

export async function fetchOnboarding(accountId: string): Promise<OnboardingProgress[]> {
  const rows = await adminCall('desktop_onboarding_progress', { p_account_id: accountId }, false);
  return parseRows(OnboardingRowSchema, rows, 'an onboarding row').map((r) => ({
    userId: r.user_id,
    displayName: r.display_name || r.user_id,
    completionPct: r.completion_pct,
    lastActivityAt: r.last_activity_at,
  }));
}

// ---- gateway and monitoring -----------------------------------------------------

const GatewayConfigSchema = v.pipe(
  v.object({
    proxy_url: maybeText,
    api_key_prefix: maybeText,
    active_rules_count: amount,
    provider_count: amount,
  }),
  v.transform((r): GatewayConfig => ({
    proxyUrl: r.proxy_url,
    apiKeyPrefix: r.api_key_prefix,
    activeRulesCount: r.active_rules_count,
    providerCount: r.provider_count,
  })),
);

/** None without a token or on a non-2xx answer. */
export async function fetchGatewayConfig(accountId: string): Promise<GatewayConfig | null> {
  try {
    const r = await webService.request<unknown>({ path: '/api/gateway/config', accountId });
    return parseRow(GatewayConfigSchema, r ?? {}, 'the gateway configuration');
  } catch (e) {
    if (e instanceof ServiceError && (e.kind === 'auth' || e.kind === 'status')) return null;
    throw e;
  }
}

const ProviderStatusRowSchema = v.object({
  provider_id: text,
  enabled: flag,
  providers: v.nullish(v.object({ display_name: text }), null),
});

/** The active account's providers (an admin of several sees only this one's). */
export async function fetchProviderStatus(accountId: string): Promise<ProviderStatus[]> {
  const { data, error } = await backend()
    .from('account_providers')
    .select('provider_id, enabled, providers!inner(display_name)')
    .eq('account_id', accountId);
  throwIfError(error);
  return parseRows(ProviderStatusRowSchema, data, 'a provider').map((r) => ({
    providerId: r.provider_id,
    displayName: r.providers?.display_name || r.provider_id,
    isEnabled: r.enabled,
  }));
}

export const refreshGatewayCache = (accountId: string) =>
  adminCall('desktop_refresh_cache', { p_account_id: accountId });

export interface MonitoringData {
  usage: UsageRow[];
  alerts: GatewayAlert[];
  activeAlerts: number;
}

const UsageRowSchema = v.object({
  total_requests: amount,
  blocked_requests: amount,
  avg_latency_ms: amount,
});
const AlertRowSchema = v.object({
  id: text,
  severity: text,
  message: text,
  created_at: text,
  acknowledged: flag,
});

export async function fetchMonitoring(
  accountId: string,
  now = Date.now(),
): Promise<MonitoringData> {
  const since = new Date(now - 24 * 3600 * 1000).toISOString();
  const [usage, alerts, active] = await Promise.all([
    backend()
      .from('brindlecot_mgmt_usage_daily_scoped')
      .select('total_requests, blocked_requests, avg_latency_ms')
      .eq('account_id', accountId)
      .gte('usage_date', since),
    backend()
      .from('gateway_alerts')
      .select('id, severity, message, created_at, acknowledged')
      .eq('account_id', accountId)
      .order('created_at', { ascending: false })
      .limit(50),
    backend()
      .from('gateway_alerts')
      .select('id', { count: 'exact', head: true })
      .eq('account_id', accountId)
      .eq('acknowledged', false),
  ]);
  throwIfError(usage.error);
  throwIfError(alerts.error);
  throwIfError(active.error);
  return {
    usage: parseRows(UsageRowSchema, usage.data, 'a usage row'),
    alerts: parseRows(AlertRowSchema, alerts.data, 'an alert').map((r) => ({
      id: r.id,
      severity: r.severity,
      message: r.message,
      createdAt: r.created_at,
      acknowledged: r.acknowledged,
    })),
    activeAlerts: active.count ?? 0,
  };
}

export async function acknowledgeAlert(alertId: string, userId: string | null): Promise<void> {
  if (!userId) throw new Error('Not authenticated');
  const { error } = await backend()
    .from('gateway_alerts')
    .update({ acknowledged: true, acknowledged_by: userId })
    .eq('id', alertId);
  throwIfError(error);
}

// ---- updates ----------------------------------------------------------------------

export interface UpdateData {
  mode: UpdateMode;
  updatedAt: string | null;
  releases: Release[];
}

const ReleaseSchema = v.pipe(
  v.object({
    id: text,
    release_version: text,
    release_tag: maybeText,
    release_notes: maybeText,
    is_critical: flag,
    critical_grace_expires_at: maybeText,
    detected_at: text,
    status: text,
    approved_by: maybeText,
    approved_at: maybeText,
    rejected_by: maybeText,
    rejected_at: maybeText,
    rejection_reason: maybeText,
  }),
  v.transform((r): Release => ({
    id: r.id,
    releaseVersion: r.release_version,
    releaseTag: r.release_tag,
    releaseNotes: r.release_notes,
    isCritical: r.is_critical,
    criticalGraceExpiresAt: r.critical_grace_expires_at,
    detectedAt: r.detected_at,
    status: r.status,
    approvedBy: r.approved_by,
    approvedAt: r.approved_at,
    rejectedBy: r.rejected_by,
    rejectedAt: r.rejected_at,
    rejectionReason: r.rejection_reason,
  })),
);
const UpdatePolicySchema = v.object({ update_mode: text, updated_at: maybeText });

export async function fetchUpdateData(accountId: string): Promise<UpdateData> {
  const [policy, releases] = await Promise.all([
    backend()
      .from('desktop_update_policy')
      .select('update_mode, updated_at')
      .eq('account_id', accountId)
      .maybeSingle(),
    backend()
      .from('desktop_release_approvals')
      .select('*')
      .eq('account_id', accountId)
      .order('detected_at', { ascending: false }),
  ]);
  throwIfError(releases.error);
  const row = policy.error ? null : parseRow(UpdatePolicySchema, policy.data, 'the update policy');
  const mode = row?.update_mode;
  return {
    mode: mode === 'admin_gated' || mode === 'disabled' ? mode : 'auto',
    updatedAt: row?.updated_at ?? null,
    releases: parseRows(ReleaseSchema, releases.data, 'a release'),
  };
}

export const setUpdatePolicy = (accountId: string, mode: UpdateMode) =>
  adminCall('desktop_set_update_policy', { p_account_id: accountId, p_new_mode: mode });
export const approveRelease = (releaseId: string) =>
  adminCall('approve_desktop_release', { p_release_id: releaseId });

export async function rejectRelease(releaseId: string, reason: string): Promise<void> {
  const trimmed = reason.trim();
  if (!trimmed) throw new Error('Rejection reason is required');
  await adminCall('reject_desktop_release', { p_release_id: releaseId, p_reason: trimmed });
}

// ---- encryption ---------------------------------------------------------------------

export interface EncryptionData {
  status: EncryptionStatus;
  complianceKey: ComplianceKey | null;
  deviceKeys: DeviceKey[];
}

const DeviceKeySchema = v.pipe(
  v.object({
    id: text,
    user_id: text,
    device_id: text,
    key_fingerprint: text,
    platform: maybeText,
    created_at: text,
    last_seen_at: maybeText,
    revoked_at: maybeText,
  }),
  v.transform((r): DeviceKey => ({
    id: r.id,
    userId: r.user_id,
    deviceId: r.device_id,
    fingerprint: r.key_fingerprint,
    platform: r.platform,
    createdAt: r.created_at,
    lastSeenAt: r.last_seen_at,
    revokedAt: r.revoked_at,
  })),
);
const EncryptionSettingsSchema = v.object({
  encryption_mode: text,
  mode_set_at: maybeText,
  mode_set_by: maybeText,
});
const ComplianceKeySchema = v.object({
  key_fingerprint: text,
  created_at: text,
  created_by: maybeText,
  rotated_at: maybeText,
});

export async function fetchEncryption(
  accountId: string,
  now = Date.now(),
): Promise<EncryptionData> {
  const [settings, key, devices] = await Promise.all([
    backend()
      .from('desktop_chat_settings')
      .select('encryption_mode, mode_set_at, mode_set_by')
      .eq('account_id', accountId)
      .maybeSingle(),
    backend()
      .from('desktop_account_compliance_keys')
      .select('key_fingerprint, created_at, created_by, rotated_at')
      .eq('account_id', accountId)
      .maybeSingle(),
    backend()
      .from('desktop_user_device_keys')
      .select(
        'id, user_id, device_id, key_fingerprint, platform, created_at, last_seen_at, revoked_at',
      )
      .eq('account_id', accountId)
      .order('created_at', { ascending: false }),
  ]);
  throwIfError(settings.error);
  throwIfError(key.error);
  throwIfError(devices.error);
  const deviceKeys: DeviceKey[] = parseRows(DeviceKeySchema, devices.data, 'a device key');
  const s = parseRow(EncryptionSettingsSchema, settings.data, 'the encryption settings');
  const k = parseRow(ComplianceKeySchema, key.data, 'the compliance key');
  const mode = s?.encryption_mode;
  return {
    status: {
      mode: mode === 'full_e2ee' || mode === 'compliance_e2ee' ? mode : 'rls_only',
      modeSetAt: s?.mode_set_at ?? null,
      modeSetBy: s?.mode_set_by ?? null,
    },
    complianceKey: k
      ? {
          fingerprint: k.key_fingerprint,
          createdAt: k.created_at,
          createdBy: k.created_by,
          rotatedAt: k.rotated_at,
          healthStatus: complianceHealth(deviceKeys, now),
        }
      : null,
    deviceKeys,
  };
}

export const setEncryptionMode = (accountId: string, mode: EncryptionMode) =>
  adminCall('set_desktop_encryption_mode', { p_account_id: accountId, p_mode: mode });
export const revokeDeviceKey = (accountId: string, keyId: string) =>
  adminCall('desktop_revoke_device_key', { p_account_id: accountId, p_key_id: keyId });

// ---- SCIM, device sessions, audit ------------------------------------------------------

const ScimConfigSchema = v.object({
  scim_endpoint_url: text,
  enabled: flag,
  created_at: maybeText,
  updated_at: maybeText,
});

export async function fetchScimConfig(accountId: string): Promise<ScimConfig | null> {
  const { data, error } = await backend()
    .from('account_scim_configs')
    .select('scim_endpoint_url, enabled, created_at, updated_at')
    .eq('account_id', accountId)
    .maybeSingle();
  if (error) {
    console.error('Failed to fetch SCIM config:', error.message);
    return null;
  }
  const r = parseRow(ScimConfigSchema, data, 'the SCIM configuration');
  if (!r) return null;
  return {
    endpointUrl: r.scim_endpoint_url,
    enabled: r.enabled,
    createdAt: r.created_at,
    updatedAt: r.updated_at,
  };
}

/** The new bearer token, shown once. */
export async function rotateScimToken(accountId: string): Promise<string> {
  const r = await adminCall('desktop_rotate_scim_token', { p_account_id: accountId }, false);
  const token = v.safeParse(v.object({ token: v.pipe(v.string(), v.minLength(1)) }), r);
  if (!token.success) throw new Error('Operation failed');
  return token.output.token;
}

/** An empty list without a token or on a non-2xx answer. */
export async function fetchAccountSessions(accountId: string): Promise<DeviceSession[]> {
  try {
    const r = await webService.request<{ sessions?: unknown } | null>({
      path: '/api/desktop/sessions',
      accountId,
    });
    return Array.isArray(r?.sessions) ? deviceSessions(r.sessions) : [];
  } catch (e) {
    if (e instanceof ServiceError && (e.kind === 'auth' || e.kind === 'status')) return [];
    throw e;
  }
}
