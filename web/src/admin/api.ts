// What the administration console reads and writes. Administrative backend
// functions carry the client's attribution and fail with "Operation failed"
// (the backend's message goes to the console); plain table reads fail with
// the backend's message. The backend decides who may do what.

import { backend, throwIfError } from '../backend/client';
import { osInfo } from '../bridge/desktop';
import { deviceSessionFromRow, type DeviceSession } from '../data/accounts';
import { currentAccessToken, ServiceError, webService } from '../services';
import {
  complianceHealth,
  csvSizeError,
  type AuditBounds,
  type AuditEntry,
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

const str = (v: unknown): string => (v === null || v === undefined ? '' : String(v));
const strOrNull = (v: unknown): string | null => (v === null || v === undefined ? null : String(v));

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
  const away = (suspended.data ?? []) as Row[];
  return {
    members: [
      ...((active.data ?? []) as Row[]).map((r) => ({
        userId: str(r.user_id),
        role: str(r.account_role),
        suspended: false,
      })),
      ...away.map((r) => ({ userId: str(r.user_id), role: str(r.account_role), suspended: true })),
    ],
    suspendedNames: new Map(away.map((r) => [str(r.user_id), str(r.name) || str(r.email)])),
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

export async function fetchInvitations(accountId: string): Promise<Invitation[]> {
  const rows = await adminCall<Row[]>(
    'desktop_invitation_status',
    { p_account_id: accountId },
    false,
  );
  return (rows ?? []).map((r) => ({
    id: str(r.id),
    email: str(r.email),
    role: str(r.role),
    status: str(r.status),
    createdAt: str(r.created_at),
    expiresAt: strOrNull(r.expires_at),
  }));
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
  const slug = (data as { slug?: unknown } | null)?.slug;
  if (error || typeof slug !== 'string') throw new Error('Failed to resolve account slug');
  return slug;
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

export async function previewBulkInvite(accountId: string, file: File): Promise<CsvPreviewRow[]> {
  const rows = await sendCsv<Row[]>(accountId, file, true);
  return (Array.isArray(rows) ? rows : []).map((r) => ({
    email: str(r.email),
    displayName: str(r.displayName),
    role: str(r.role),
    status: str(r.status),
    reason: strOrNull(r.reason),
  }));
}

export async function sendBulkInvite(accountId: string, file: File): Promise<BulkInviteResult> {
  const r = await sendCsv<Row>(accountId, file, false);
  const n = (v: unknown) => (typeof v === 'number' ? v : 0);
  return { issued: n(r?.issued), skipped: n(r?.skipped), failed: n(r?.failed) };
}

export async function fetchOnboarding(accountId: string): Promise<OnboardingProgress[]> {
  const rows = await adminCall<Row[]>(
    'desktop_onboarding_progress',
    { p_account_id: accountId },
    false,
  );
  return (rows ?? []).map((r) => ({
    userId: str(r.user_id),
    displayName: str(r.display_name) || str(r.user_id),
    completionPct: Number(r.completion_pct) || 0,
    lastActivityAt: strOrNull(r.last_activity_at),
  }));
}

// ---- gateway and monitoring -----------------------------------------------------

/** None without a token or on a non-2xx answer. */
export async function fetchGatewayConfig(accountId: string): Promise<GatewayConfig | null> {
  try {
    const r = await webService.request<Row>({ path: '/api/gateway/config', accountId });
    return {
      proxyUrl: strOrNull(r?.proxy_url),
      apiKeyPrefix: strOrNull(r?.api_key_prefix),
      activeRulesCount: Number(r?.active_rules_count) || 0,
      providerCount: Number(r?.provider_count) || 0,
    };
  } catch (e) {
    if (e instanceof ServiceError && (e.kind === 'auth' || e.kind === 'status')) return null;
    throw e;
  }
}

export async function fetchProviderStatus(): Promise<ProviderStatus[]> {
  const { data, error } = await backend()
    .from('account_providers')
    .select('provider_id, enabled, providers!inner(display_name)');
  throwIfError(error);
  return ((data ?? []) as Row[]).map((r) => {
    const provider = r.providers as { display_name?: unknown } | null;
    return {
      providerId: str(r.provider_id),
      displayName: str(provider?.display_name) || str(r.provider_id),
      isEnabled: r.enabled === true,
    };
  });
}

export const refreshGatewayCache = (accountId: string) =>
  adminCall('desktop_refresh_cache', { p_account_id: accountId });

export interface MonitoringData {
  usage: UsageRow[];
  alerts: GatewayAlert[];
  activeAlerts: number;
}

export async function fetchMonitoring(
  accountId: string,
  now = Date.now(),
): Promise<MonitoringData> {
  const since = new Date(now - 24 * 3600 * 1000).toISOString();
  const [usage, alerts, active] = await Promise.all([
    backend()
      .from('brindlecot_mgmt_usage_daily_scoped')
      .select('total_requests, blocked_requests, avg_latency_ms')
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
    usage: ((usage.data ?? []) as Row[]).map((r) => ({
      total_requests: Number(r.total_requests) || 0,
      blocked_requests: Number(r.blocked_requests) || 0,
      avg_latency_ms: Number(r.avg_latency_ms) || 0,
    })),
    alerts: ((alerts.data ?? []) as Row[]).map((r) => ({
      id: str(r.id),
      severity: str(r.severity),
      message: str(r.message),
      createdAt: str(r.created_at),
      acknowledged: r.acknowledged === true,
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

const releaseFromRow = (r: Row): Release => ({
  id: str(r.id),
  releaseVersion: str(r.release_version),
  releaseTag: strOrNull(r.release_tag),
  releaseNotes: strOrNull(r.release_notes),
  isCritical: r.is_critical === true,
  criticalGraceExpiresAt: strOrNull(r.critical_grace_expires_at),
  detectedAt: str(r.detected_at),
  status: str(r.status),
  approvedBy: strOrNull(r.approved_by),
  approvedAt: strOrNull(r.approved_at),
  rejectedBy: strOrNull(r.rejected_by),
  rejectedAt: strOrNull(r.rejected_at),
  rejectionReason: strOrNull(r.rejection_reason),
});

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
  const row = policy.error ? null : (policy.data as Row | null);
  const mode = str(row?.update_mode);
  return {
    mode: mode === 'admin_gated' || mode === 'disabled' ? mode : 'auto',
    updatedAt: strOrNull(row?.updated_at),
    releases: ((releases.data ?? []) as Row[]).map(releaseFromRow),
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
  const deviceKeys: DeviceKey[] = ((devices.data ?? []) as Row[]).map((r) => ({
    id: str(r.id),
    userId: str(r.user_id),
    deviceId: str(r.device_id),
    fingerprint: str(r.key_fingerprint),
    platform: strOrNull(r.platform),
    createdAt: str(r.created_at),
    lastSeenAt: strOrNull(r.last_seen_at),
    revokedAt: strOrNull(r.revoked_at),
  }));
  const s = settings.data as Row | null;
  const k = key.data as Row | null;
  const mode = str(s?.encryption_mode);
  return {
    status: {
      mode: mode === 'full_e2ee' || mode === 'compliance_e2ee' ? mode : 'rls_only',
      modeSetAt: strOrNull(s?.mode_set_at),
      modeSetBy: strOrNull(s?.mode_set_by),
    },
    complianceKey: k
      ? {
          fingerprint: str(k.key_fingerprint),
          createdAt: str(k.created_at),
          createdBy: strOrNull(k.created_by),
          rotatedAt: strOrNull(k.rotated_at),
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
  const r = data as Row | null;
  if (!r) return null;
  return {
    endpointUrl: str(r.scim_endpoint_url),
    enabled: r.enabled === true,
    createdAt: strOrNull(r.created_at),
    updatedAt: strOrNull(r.updated_at),
  };
}

/** The new bearer token, shown once. */
export async function rotateScimToken(accountId: string): Promise<string> {
  const r = await adminCall<Row | null>(
    'desktop_rotate_scim_token',
    { p_account_id: accountId },
    false,
  );
  const token = r?.token;
  if (typeof token !== 'string' || !token) throw new Error('Operation failed');
  return token;
}

/** An empty list without a token or on a non-2xx answer. */
export async function fetchAccountSessions(accountId: string): Promise<DeviceSession[]> {
  try {
    const r = await webService.request<{ sessions?: unknown } | null>({
      path: '/api/desktop/sessions',
      accountId,
    });
    return Array.isArray(r?.sessions) ? (r.sessions as Row[]).map(deviceSessionFromRow) : [];
  } catch (e) {
    if (e instanceof ServiceError && (e.kind === 'auth' || e.kind === 'status')) return [];
    throw e;
  }
}

export interface AuditQuery extends AuditBounds {
  eventType?: string;
  userId?: string;
}

/** The account's 200 newest entries that pass the filters; blank filters are left out. */
export async function fetchAuditLog(accountId: string, q: AuditQuery): Promise<AuditEntry[]> {
  let query = backend()
    .from('audit_logs')
    .select('id, event_type, user_id, resource_type, description, created_at')
    .eq('account_id', accountId);
  if (q.from) query = query.gte('created_at', q.from);
  if (q.to) query = query.lte('created_at', q.to);
  if (q.userId?.trim()) query = query.eq('user_id', q.userId.trim());
  if (q.eventType?.trim()) query = query.eq('event_type', q.eventType.trim());
  const { data, error } = await query.order('created_at', { ascending: false }).limit(200);
  throwIfError(error);
  return ((data ?? []) as Row[]).map((r) => ({
    id: str(r.id),
    eventType: str(r.event_type),
    userId: strOrNull(r.user_id),
    resourceType: strOrNull(r.resource_type),
    description: strOrNull(r.description),
    createdAt: str(r.created_at),
  }));
}
