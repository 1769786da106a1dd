// A per-call channel: passed as a command argument, it receives the ordered
// messages the native command sends while it runs. It serialises to
// {"$channel": id}, which is how the native side recognises it.

type Listener = (message: unknown) => void;

class ChannelRegistry {
  private nextId = 1;
  private readonly open = new Map<string, Listener>();

  register(listener: Listener): string {
    const id = `c${this.nextId++}`;
    this.open.set(id, listener);
    return id;
  }
  deliver(id: string, message: unknown): void {
    this.open.get(id)?.(message);
  }
  close(id: string): void {
    this.open.delete(id);
  }
  get size(): number {
    return this.open.size;
  }
}

export const channelRegistry = new ChannelRegistry();

export class Channel<T = unknown> {
  readonly id: string;
  onmessage: (message: T) => void;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.onmessage = onmessage;
    this.id = channelRegistry.register((m) => this.onmessage(m as T));
  }

  /** Stops delivery; call once the command that used it has settled. */
  close(): void {
    channelRegistry.close(this.id);
  }

  toJSON(): { $channel: string } {
    return { $channel: this.id };
  }
}
