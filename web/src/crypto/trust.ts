// Trust in other people's identity keys, on first use: the first key seen
// for a person is remembered; a different one later is a change the user
// accepts before anything is sealed to that person again. A person whose
// safety number was compared is verified, and a change of their key then
// blocks until accepted (and verified again).
//
// The pins are this device's own record (kept in the vault); the backend
// only ever supplies the keys, never the verdict.

/** What this device remembers of one person's identity key. */
export interface Pin {
  /** The fingerprint of the trusted key. */
  fingerprint: string;
  /** The user compared safety numbers for this key. */
  verified: boolean;
  /** A different key the backend now shows, not accepted yet. */
  changedTo?: string;
  /** The person's devices this device has seen signed by the trusted key. */
  devices?: string[];
  /** A signed device of theirs appeared since (the user has not dismissed the notice). */
  newDevice?: boolean;
}

/**
 * The pin after the person's trusted devices were listed: the first list is
 * taken as it is; a device not seen before is noticed.
 */
export function observeDevices(pin: Pin, deviceIds: readonly string[]): Pin {
  if (!pin.devices) return { ...pin, devices: [...deviceIds].sort() };
  const added = deviceIds.filter((id) => !pin.devices!.includes(id));
  if (!added.length) return pin;
  return { ...pin, devices: [...pin.devices, ...added].sort(), newDevice: true };
}

export type Pins = Record<string, Pin>;

/**
 * "trusted": the remembered key (or a first one); "verified": the remembered
 * key, compared; "changed": a new key not accepted yet; "verified-changed":
 * a verified person's key changed (the warning blocks).
 */
export type TrustState = 'trusted' | 'verified' | 'changed' | 'verified-changed';

export function stateOf(pin: Pin | undefined): TrustState {
  if (!pin) return 'trusted';
  if (pin.changedTo) return pin.verified ? 'verified-changed' : 'changed';
  return pin.verified ? 'verified' : 'trusted';
}

/** The pin after the backend showed `fingerprint` for the person. */
export function observe(pin: Pin | undefined, fingerprint: string): Pin {
  if (!pin) return { fingerprint, verified: false };
  if (pin.fingerprint === fingerprint) {
    return pin.changedTo ? { fingerprint, verified: pin.verified } : pin;
  }
  if (pin.changedTo === fingerprint) return pin;
  return { ...pin, changedTo: fingerprint };
}

/**
 * `observeDevices` for one account's list (entries are "<account>/<device>"):
 * the devices of other accounts stay as they are, and an account's first
 * list is taken as it is.
 */
export function observeDevicesIn(accountId: string, pin: Pin, listed: string[]): Pin {
  const prefix = `${accountId}/`;
  const all = pin.devices ?? [];
  const here = all.filter((d) => d.startsWith(prefix));
  const elsewhere = all.filter((d) => !d.startsWith(prefix));
  const seen = observeDevices({ ...pin, devices: here.length ? here : undefined }, listed);
  const devices = [...elsewhere, ...(seen.devices ?? [])].sort();
  const newDevice = seen.newDevice === true && here.length > 0 ? true : pin.newDevice;
  if (devices.join('\n') === [...all].sort().join('\n') && newDevice === pin.newDevice) return pin;
  return { ...pin, devices, ...(newDevice !== undefined ? { newDevice } : {}) };
}

/** The user accepts the changed key: it is trusted from now on, not verified. */
export function accept(pin: Pin): Pin {
  // The devices signed by the new key are taken as they are then.
  return pin.changedTo ? { fingerprint: pin.changedTo, verified: false } : pin;
}

/** The user compared the safety number of `fingerprint`: only the trusted key can be verified. */
export function verify(pin: Pin, fingerprint: string): Pin {
  if (pin.changedTo || pin.fingerprint !== fingerprint) return pin;
  return { ...pin, verified: true };
}

/** Whether the person's devices may be sealed to (and their new devices trusted). */
export const usable = (state: TrustState) => state === 'trusted' || state === 'verified';

/** Pins read back from their stored text; anything malformed is dropped, never trusted. */
export function parsePins(text: string | null): Pins {
  if (!text) return {};
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return {};
  }
  if (!raw || typeof raw !== 'object') return {};
  const pins: Pins = {};
  for (const [userId, value] of Object.entries(raw as Record<string, unknown>)) {
    const p = value as Partial<Pin> | null;
    if (!p || typeof p.fingerprint !== 'string') continue;
    pins[userId] = {
      fingerprint: p.fingerprint,
      verified: p.verified === true,
      ...(typeof p.changedTo === 'string' ? { changedTo: p.changedTo } : {}),
      ...(Array.isArray(p.devices) && p.devices.every((d) => typeof d === 'string')
        ? { devices: p.devices }
        : {}),
      ...(p.newDevice === true ? { newDevice: true } : {}),
    };
  }
  return pins;
}
