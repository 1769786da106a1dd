// Typed wrappers of the desktop facilities the native shell offers: the
// window, the key-value store, the opener, OS information, global
// shortcuts, notifications, deep links, log forwarding, the app's identity
// and restart. Each is a "shell:" command or event of the bridge.

import { Channel } from './channel';
import { invoke, listen } from './index';
import type { Unlisten } from './ipc';

export interface AppInfo {
  name: string;
  version: string;
  identifier: string;
}

export interface WindowState {
  visible: boolean;
  focused: boolean;
  maximized: boolean;
  minimized: boolean;
}

export interface OsInfo {
  platform: string;
  family: string;
  type: string;
  arch: string | null;
  version: string | null;
  kernel: string | null;
  hostname: string | null;
  locale: string | null;
}

export type LogLevel = 'trace' | 'debug' | 'info' | 'warn' | 'error';
export type NotificationPermission = 'granted' | 'denied';

export const appWindow = {
  minimize: () => invoke<null>('shell:window_minimize'),
  toggleMaximize: () => invoke<null>('shell:window_toggle_maximize'),
  /** Asks to close; the app hides the window into the tray. */
  close: () => invoke<null>('shell:window_close'),
  show: () => invoke<null>('shell:window_show'),
  unminimize: () => invoke<null>('shell:window_unminimize'),
  focus: () => invoke<null>('shell:window_focus'),
  /** Starts moving the window; call from a mousedown in a drag region. */
  startDragging: () => invoke<null>('shell:window_start_drag'),
  state: () => invoke<WindowState>('shell:window_state'),
};

/** The desktop's clipboard as text (the webview's own cannot be read back). */
export const clipboard = {
  writeText: (text: string) => invoke<null>('shell:clipboard_write_text', { text }),
  /** The clipboard's text, or null when it holds none. */
  readText: () => invoke<string | null>('shell:clipboard_read_text'),
};

/** A signature to check: the signer's public JWK (x, y), the signed bytes and the signature. */
export interface SignatureCheck {
  key: { x: string; y: string };
  /** base64 */
  message: string;
  /** base64 of r ‖ s */
  signature: string;
}

/** ECDSA P-256 signatures checked by the native core, in order. */
export const signatures = {
  verify: (items: SignatureCheck[]) =>
    invoke<{ valid: boolean[] }>('shell:verify_signatures', { items }).then((r) => r.valid),
};

/** Saves a file where the user chooses in the desktop's save dialog. */
export const files = {
  saveText: (suggestedName: string, text: string) =>
    invoke<{ saved: boolean; path?: string }>('shell:save_text_file', { suggestedName, text }),
  /** Any bytes, given as base64. */
  saveBytes: (suggestedName: string, data: string) =>
    invoke<{ saved: boolean; path?: string }>('shell:save_file', { suggestedName, data }),
  /**
   * A file written in pieces after the save dialog: null when the user
   * cancelled. The file takes its name only when finished.
   */
  async saveInPieces(suggestedName: string): Promise<SavingFile | null> {
    const opened = await invoke<{ saved: boolean; id?: string }>('shell:save_stream_open', {
      suggestedName,
    });
    if (!opened.saved || !opened.id) return null;
    const id = opened.id;
    return {
      write: async (text) => void (await invoke<null>('shell:save_stream_write', { id, text })),
      finish: async () =>
        (await invoke<{ saved: boolean; path: string }>('shell:save_stream_finish', { id })).path,
      abort: async () => void (await invoke<null>('shell:save_stream_abort', { id })),
    };
  },
};

export interface SavingFile {
  write(text: string): Promise<void>;
  /** The path the file was saved to. */
  finish(): Promise<string>;
  abort(): Promise<void>;
}

export const appInfo = () => invoke<AppInfo>('shell:app_info');
export const osInfo = () => invoke<OsInfo>('shell:os_info');
/** Opens an http, https or mailto link in the system's handler. */
export const openUrl = (url: string) => invoke<null>('shell:open_url', { url });
export const restartApp = () => invoke<null>('shell:restart');

export const store = {
  get: <T>(store: string, key: string) => invoke<T | null>('shell:store_get', { store, key }),
  set: (store: string, key: string, value: unknown) =>
    invoke<null>('shell:store_set', { store, key, value }),
  delete: (store: string, key: string) => invoke<boolean>('shell:store_delete', { store, key }),
  entries: (store: string) => invoke<Record<string, unknown>>('shell:store_entries', { store }),
  clear: (store: string) => invoke<null>('shell:store_clear', { store }),
};

export const shortcuts = {
  register: (accelerator: string) => invoke<null>('shell:shortcut_register', { accelerator }),
  unregister: (accelerator: string) => invoke<null>('shell:shortcut_unregister', { accelerator }),
  isRegistered: (accelerator: string) =>
    invoke<boolean>('shell:shortcut_is_registered', { accelerator }),
  onPressed: (handler: (accelerator: string) => void): Unlisten =>
    listen<{ accelerator: string }>('shell://shortcut', (p) => handler(p.accelerator)),
};

export const notifications = {
  permission: () => invoke<NotificationPermission>('shell:notification_permission'),
  requestPermission: () => invoke<NotificationPermission>('shell:notification_request_permission'),
  /**
   * `sound`: true for the default sound or the name of a sound of the
   * desktop's theme. With a `tag` a click on the notification brings the
   * window forward and sends "notification://activated" with it.
   */
  show: (title: string, body?: string, sound?: boolean | string, tag?: string) =>
    invoke<null>('shell:notification_show', { title, body, sound, tag }),
};

export const deepLinks = {
  /** The links the process was started with, or null. */
  current: () => invoke<string[] | null>('shell:deep_link_current'),
  onOpenUrl: (handler: (urls: string[]) => void): Unlisten =>
    listen<string[]>('deep-link://new-url', handler),
};

/** Forwards a log line of the web client to the native log. Never throws or rejects. */
export function log(level: LogLevel, message: string): void {
  // A log line that cannot be written has nowhere else to go.
  try {
    invoke<null>('shell:log', { level, message }).catch(() => undefined);
  } catch {
    // No window, so no native core (code run outside the app).
  }
}

export interface Update {
  version: string;
  currentVersion: string;
  date: string;
  body: string;
}

export interface DownloadProgress {
  received: number;
  /** 0 while the size is unknown. */
  total: number;
}

/** Who asks for updates: the account whose policy decides, and the member's token. */
export interface UpdateIdentity {
  accountId?: string | null;
  accessToken?: string | null;
}

export const updater = {
  /** The newer version the update server offers the account, or null. */
  check: (who: UpdateIdentity = {}) => invoke<Update | null>('shell:update_check', { ...who }),
  /**
   * Checks again, then downloads, verifies and installs; restart afterwards.
   * With `version`, an offer of any other release is refused (the account's
   * policy allows that one). `onProgress` hears the download's progress (at
   * most every 100 ms).
   */
  async downloadAndInstall(
    onProgress?: (p: DownloadProgress) => void,
    who: UpdateIdentity & { version?: string } = {},
  ): Promise<Update | null> {
    if (!onProgress) return invoke<Update | null>('shell:update_install', { ...who });
    const channel = new Channel<DownloadProgress>(onProgress);
    try {
      return await invoke<Update | null>('shell:update_install', { onProgress: channel, ...who });
    } finally {
      channel.close();
    }
  },
  /** Stops a running download; its install then fails as cancelled. */
  cancel: () => invoke<null>('shell:update_cancel'),
};

/** The snapshot, client and key under which the device's private key is kept. */
export const VAULT_SNAPSHOT = 'keys.vault';
export const VAULT_CLIENT = 'brindlecot-desktop';
export const DEVICE_PRIVATE_KEY = 'device_private_key';

export const vault = {
  /** Derives the key from the password (about a second) and reads the snapshot. */
  load: (snapshot: string, password: string) =>
    invoke<null>('shell:vault_load', { snapshot, password }),
  get: (snapshot: string, client: string, key: string) =>
    invoke<string | null>('shell:vault_get', { snapshot, client, key }),
  insert: (snapshot: string, client: string, key: string, value: string) =>
    invoke<null>('shell:vault_insert', { snapshot, client, key, value }),
  remove: (snapshot: string, client: string, key: string) =>
    invoke<boolean>('shell:vault_remove', { snapshot, client, key }),
  save: (snapshot: string) => invoke<null>('shell:vault_save', { snapshot }),
  unload: (snapshot: string) => invoke<null>('shell:vault_unload', { snapshot }),
};
