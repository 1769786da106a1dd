// Faults on demand for every devstack service: answer a chosen status (with
// Retry-After), hang, drop the connection, cut a response midway, or go down
// and come back. Tests and demos set them through the control endpoint or
// the `npm run fault` command.

export type FaultMode = 'status' | 'hang' | 'drop' | 'cut' | 'down';

export interface Fault {
  mode: FaultMode;
  status?: number;
  retryAfter?: number;
  /** How many requests it applies to; absent: until cleared. */
  count?: number;
  /** Only requests of this method ("POST"); absent: every method. */
  method?: string;
  /** Only requests whose path starts with this ("/rest/v1/desktop_messages"); absent: every path. */
  path?: string;
}

/** Whether the fault applies to a request of `method` for `path`. */
export function faultApplies(fault: Fault, method: string, path: string): boolean {
  if (fault.method && fault.method.toUpperCase() !== method.toUpperCase()) return false;
  return !fault.path || path.startsWith(fault.path);
}

type DownHandler = (down: boolean) => Promise<void>;

class FaultRegistry {
  private faults = new Map<string, Fault>();
  private downHandlers = new Map<string, DownHandler>();
  private hangs = new Set<() => void>();

  async set(service: string, fault: Fault): Promise<void> {
    this.faults.set(service, { ...fault });
    if (fault.mode === 'down') await this.downHandlers.get(service)?.(true);
  }

  async clear(service?: string): Promise<void> {
    const names = service ? [service] : [...this.faults.keys()];
    for (const name of names) {
      const fault = this.faults.get(name);
      this.faults.delete(name);
      if (fault?.mode === 'down') await this.downHandlers.get(name)?.(false);
    }
    for (const release of this.hangs) release();
    this.hangs.clear();
  }

  list(): Record<string, Fault> {
    return Object.fromEntries(this.faults);
  }

  /** The fault to apply to this request of `service`, counting it down. */
  take(service: string, method = 'GET', path = '/'): Fault | null {
    const fault = this.faults.get(service);
    if (!fault || fault.mode === 'down' || !faultApplies(fault, method, path)) return null;
    if (fault.count !== undefined) {
      fault.count -= 1;
      if (fault.count <= 0) this.faults.delete(service);
    }
    return fault;
  }

  onDown(service: string, handler: DownHandler): void {
    this.downHandlers.set(service, handler);
  }

  /** Resolves when the faults are cleared. */
  hang(): Promise<void> {
    return new Promise((resolve) => this.hangs.add(resolve));
  }
}

export const faults = new FaultRegistry();
