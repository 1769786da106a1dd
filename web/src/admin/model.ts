// The administration console's records and the rules that turn them into
// what its tabs show: the monitoring figures, the release summary and the
// grace period's time left, the compliance key's health, the invitation
// checks and the audit filters' date bounds.

export interface Member {
  userId: string;
  role: string;
  /** Set aside by an administrator; keeps its role, grants nothing. */
  suspended: boolean;
}

export interface Invitation {
  id: string;
  email: string;
  role: string;
  status: string;
  createdAt: string;
  expiresAt: string | null;
}

export interface OnboardingProgress {
  userId: string;
  displayName: string;
  completionPct: number;
  lastActivityAt: string | null;
}

export interface GatewayConfig {
  proxyUrl: string | null;
  apiKeyPrefix: string | null;
  activeRulesCount: number;
  providerCount: number;
}

export interface ProviderStatus {
  providerId: string;
  displayName: string;
  isEnabled: boolean;
}

export interface UsageRow {
  total_requests: number | null;
  blocked_requests: number | null;
  avg_latency_ms: number | null;
}

export interface GatewayAlert {
  id: string;
  severity: string;
  message: string;
  createdAt: string;
  acknowledged: boolean;
}

export type UpdateMode = 'auto' | 'admin_gated' | 'disabled';

export interface Release {
  id: string;
  releaseVersion: string;
  releaseTag: string | null;
  releaseNotes: string | null;
  isCritical: boolean;
  criticalGraceExpiresAt: string | null;
  detectedAt: string;
  status: string;
  approvedBy: string | null;
  approvedAt: string | null;
  rejectedBy: string | null;
  rejectedAt: string | null;
  rejectionReason: string | null;
}

export type EncryptionMode = 'rls_only' | 'full_e2ee' | 'compliance_e2ee';

export interface EncryptionStatus {
  mode: EncryptionMode;
  modeSetAt: string | null;
  modeSetBy: string | null;
}

export interface ComplianceKey {
  fingerprint: string;
  createdAt: string;
  createdBy: string | null;
  rotatedAt: string | null;
  healthStatus: 'active' | 'warning';
}

export interface DeviceKey {
  id: string;
  userId: string;
  deviceId: string;
  fingerprint: string;
  platform: string | null;
  createdAt: string;
  lastSeenAt: string | null;
  revokedAt: string | null;
}

export interface ScimConfig {
  endpointUrl: string;
  enabled: boolean;
  createdAt: string | null;
  updatedAt: string | null;
}

export interface CsvPreviewRow {
  email: string;
  displayName: string;
  role: string;
  status: string;
  reason: string | null;
}

export interface BulkInviteResult {
  issued: number;
  skipped: number;
  failed: number;
}

export const ENCRYPTION_MODES: { mode: EncryptionMode; label: string; icon: string }[] = [
  { mode: 'rls_only', label: 'Mode 1 — RLS Only', icon: '🔓' },
  { mode: 'full_e2ee', label: 'Mode 2 — Full E2EE', icon: '🔒' },
  { mode: 'compliance_e2ee', label: 'Mode 3 — Compliance E2EE', icon: '🔒🛡️' },
];

export const UPDATE_MODES: { mode: UpdateMode; label: string; explanation: string }[] = [
  { mode: 'auto', label: 'Auto', explanation: 'Users receive update notifications immediately.' },
  {
    mode: 'admin_gated',
    label: 'Admin gated',
    explanation: 'Users only receive updates after admin approval.',
  },
  {
    mode: 'disabled',
    label: 'Disabled',
    explanation: 'No client-side updates. For MDM-managed organisations.',
  },
];

/** The operating system's name as administrative writes record it. */
export function platformName(platform: string): string {
  return { windows: 'Windows', macos: 'macOS', linux: 'Linux' }[platform] ?? platform;
}

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function isValidEmail(address: string): boolean {
  return EMAIL.test(address);
}

export const CSV_LIMIT_BYTES = 1_048_576;

/** "CSV file exceeds 1 MB limit" for a file over the limit, else null. */
export function csvSizeError(size: number): string | null {
  return size > CSV_LIMIT_BYTES ? 'CSV file exceeds 1 MB limit' : null;
}

/** "1d 2h remaining", "1h 30m remaining", "0m remaining", or "Expired" at or below 0. */
export function timeLeftText(ms: number): string {
  if (ms <= 0) return 'Expired';
  const minutes = Math.floor(ms / 60_000);
  const days = Math.floor(minutes / 1440);
  const hours = Math.floor((minutes % 1440) / 60);
  if (days > 0) return `${days}d ${hours}h remaining`;
  if (hours > 0) return `${hours}h ${minutes % 60}m remaining`;
  return `${minutes}m remaining`;
}

export interface MonitoringFigures {
  totalRequests: number;
  /** With one decimal and "%". */
  blockRate: string;
  /** Whole milliseconds. */
  avgLatencyMs: number;
}

export function monitoringFigures(rows: UsageRow[]): MonitoringFigures {
  const total = rows.reduce((sum, r) => sum + (r.total_requests ?? 0), 0);
  const blocked = rows.reduce((sum, r) => sum + (r.blocked_requests ?? 0), 0);
  const latency = rows.length
    ? Math.round(rows.reduce((sum, r) => sum + (r.avg_latency_ms ?? 0), 0) / rows.length)
    : 0;
  const rate = total === 0 ? 0 : (blocked / total) * 100;
  return { totalRequests: total, blockRate: `${rate.toFixed(1)}%`, avgLatencyMs: latency };
}

export interface ReleaseSummary {
  /** The newest approved version, or "None approved". */
  currentVersion: string;
  pendingCount: number;
  criticalPending: boolean;
  /** The first pending critical release's deadline, when it has one. */
  graceDeadline: string | null;
}

/** `releases` newest first, as the queue reads them. */
export function releaseSummary(releases: Release[]): ReleaseSummary {
  const pending = releases.filter((r) => r.status === 'pending');
  const critical = pending.filter((r) => r.isCritical);
  return {
    currentVersion:
      releases.find((r) => r.status === 'approved')?.releaseVersion ?? 'None approved',
    pendingCount: pending.length,
    criticalPending: critical.length > 0,
    graceDeadline: critical.find((r) => r.criticalGraceExpiresAt)?.criticalGraceExpiresAt ?? null,
  };
}

/** Milliseconds until `deadline`, never below 0. */
export function timeLeft(deadline: string, now: number): number {
  return Math.max(0, new Date(deadline).getTime() - now);
}

export const COMPLIANCE_DEVICE_ID = '__compliance__';
const HEALTHY_WITHIN_MS = 720 * 3600 * 1000;

/** "active" when the compliance device was seen within the last 720 hours. */
export function complianceHealth(keys: DeviceKey[], now: number): 'active' | 'warning' {
  const seen = keys.some(
    (k) =>
      k.deviceId === COMPLIANCE_DEVICE_ID &&
      k.lastSeenAt !== null &&
      now - new Date(k.lastSeenAt).getTime() <= HEALTHY_WITHIN_MS,
  );
  return seen ? 'active' : 'warning';
}

export interface AuditBounds {
  from?: string;
  to?: string;
}

/** The "audit-log" view: whole UTC days. */
export function utcDayBounds(from: string, to: string): AuditBounds {
  return {
    from: from ? new Date(`${from}T00:00:00.000Z`).toISOString() : undefined,
    to: to ? new Date(`${to}T23:59:59.999Z`).toISOString() : undefined,
  };
}

/** The console's audit tab: "from" at midnight UTC, "to" at 23:59:59 local time. */
export function consoleDayBounds(from: string, to: string): AuditBounds {
  return {
    from: from ? new Date(`${from}T00:00:00.000Z`).toISOString() : undefined,
    to: to ? new Date(`${to}T23:59:59`).toISOString() : undefined,
  };
}

/** The member's name, else the first `length` characters of the id and "…". */
export function memberLabel(name: string | undefined, userId: string, length: number): string {
  return name || `${userId.slice(0, length)}…`;
}

export interface MemberFilter {
  /** Matched, case- and accent-blind, against the member's texts and id. */
  text: string;
  /** An account role, "suspended", or "" for all. */
  role: string;
}

const fold = (s: string) =>
  s
    .normalize('NFD')
    .replace(/\p{Diacritic}/gu, '')
    .toLowerCase();

/** The members that pass the filter, in their order. */
export function filterMembers(
  members: readonly Member[],
  filter: MemberFilter,
  textsOf: (m: Member) => string[],
): Member[] {
  const words = fold(filter.text).split(/\s+/).filter(Boolean);
  return members.filter((m) => {
    if (filter.role === 'suspended' ? !m.suspended : filter.role && m.role !== filter.role)
      return false;
    if (!words.length) return true;
    const hay = fold([...textsOf(m), m.userId].join(' '));
    return words.every((w) => hay.includes(w));
  });
}
