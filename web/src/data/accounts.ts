// The members of an account and the signed-in devices, as the backend
// sends them: shared by the session, the views and the app-wide pieces.

export interface AccountMember {
  userId: string;
  name: string;
  email: string;
  pictureUrl: string | null;
  role: string;
}

export interface DeviceSession {
  sessionId: string;
  deviceName: string;
  platform: string;
  appVersion: string;
  createdAt: string;
  lastSeen: string;
  isCurrentDevice: boolean;
}

/** A device session as the backend function and the web service send it. */
export function deviceSessionFromRow(r: Record<string, unknown>): DeviceSession {
  const text = (v: unknown) => (v === null || v === undefined ? '' : String(v));
  return {
    sessionId: text(r.session_id),
    deviceName: text(r.device_name),
    platform: text(r.platform),
    appVersion: text(r.app_version),
    createdAt: text(r.created_at),
    lastSeen: text(r.last_seen),
    isCurrentDevice: r.is_current_device === true,
  };
}
