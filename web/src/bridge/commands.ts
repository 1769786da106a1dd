// Typed wrappers of the native core's commands and events. A failed call
// rejects with a `BridgeError` (./errors): its `message` is for people, its
// `kind` is the command family's own (`AppError` kinds for the keychain,
// chat, model and health commands, `BdaOutboxError` kinds for the outbox).

import { Channel } from './channel';
import { log } from './desktop';
import { invoke, listen } from './index';
import type { Unlisten } from './ipc';

export type AppError =
  | { kind: 'keychain'; message: string }
  | { kind: 'network'; message: string }
  | { kind: 'api'; status: number; code: string; message: string; request_id: string | null }
  | { kind: 'validation'; message: string };

export interface BdaOutboxError {
  kind: string;
  detail: string;
}

// ---- keychain -------------------------------------------------------------

export const keychain = {
  getApiKey: () => invoke<string | null>('get_api_key'),
  setApiKey: (key: string) => invoke<null>('set_api_key', { key }),
  deleteApiKey: () => invoke<null>('delete_api_key'),
  getOpenaiToken: () => invoke<string | null>('get_openai_token'),
  setOpenaiToken: (token: string) => invoke<null>('set_openai_token', { token }),
  deleteOpenaiToken: () => invoke<null>('delete_openai_token'),
  getAnthropicToken: () => invoke<string | null>('get_anthropic_token'),
  setAnthropicToken: (token: string) => invoke<null>('set_anthropic_token', { token }),
  deleteAnthropicToken: () => invoke<null>('delete_anthropic_token'),
  getItem: (key: string) => invoke<string | null>('keychain_get_item', { key }),
  setItem: (key: string, value: string) => invoke<null>('keychain_set_item', { key, value }),
  removeItem: (key: string) => invoke<null>('keychain_remove_item', { key }),
};

// ---- AI gateway -----------------------------------------------------------

/**
 * A part of a message: text, an image in base64 (the user's), a tool call
 * of the model's (an answer's), or what a call gave (the user's side).
 */
export type ContentPart =
  | { type: 'text'; text: string }
  | { type: 'image'; media_type: string; data: string }
  | { type: 'tool_use'; id: string; name: string; input: Record<string, unknown> }
  | { type: 'tool_result'; tool_use_id: string; content: string; is_error?: boolean };

/** A tool offered to the model. */
export interface ToolSpec {
  name: string;
  description: string;
  inputSchema: Record<string, unknown>;
}

export interface ChatMessage {
  role: string;
  content: string | ContentPart[];
}

export interface StreamRequest {
  apiKey: string;
  messages: ChatMessage[];
  model: string;
  maxTokens?: number | null;
  anthropicToken?: string | null;
  provider?: string | null;
  accountId?: string | null;
  /** Tools the model may call; with "none" it must answer without (earlier calls stay readable). */
  tools?: ToolSpec[];
  toolChoice?: 'auto' | 'none';
}

export type StreamEvent =
  | { type: 'delta'; text: string }
  | { type: 'message_start'; model: string }
  | { type: 'message_stop' }
  | { type: 'error'; code: string; message: string; request_id: string | null }
  | { type: 'warning'; text: string }
  | { type: 'tool_use_start'; index: number; id: string; name: string }
  | { type: 'tool_use_delta'; index: number; json: string }
  | {
      type: 'tool_use_stop';
      index: number;
      id: string;
      name: string;
      input: Record<string, unknown>;
    };

export interface CompletionMeta {
  request_id: string | null;
  rate_limit_remaining: string | null;
  rate_limit_total: string | null;
  /** Why the model stopped: "tool_use" when it waits for its calls' results. */
  stop_reason?: string | null;
}

/**
 * Streams one answer; `onEvent` receives its events in order before the call
 * settles. Aborting `signal` stops the answer: the call then resolves with
 * what has arrived.
 */
export async function sendMessageStream(
  request: StreamRequest,
  onEvent: (event: StreamEvent) => void,
  signal?: AbortSignal,
): Promise<CompletionMeta> {
  const channel = new Channel<StreamEvent>(onEvent);
  const stop = () => {
    invoke<boolean>('cancel_message_stream', { channelId: channel.id }).catch((e: unknown) =>
      log(
        'warn',
        `[chat] Cancelling the stream failed: ${e instanceof Error ? e.message : String(e)}`,
      ),
    );
  };
  if (signal?.aborted) stop();
  signal?.addEventListener('abort', stop);
  try {
    return await invoke<CompletionMeta>('send_message_stream', { request, onEvent: channel });
  } finally {
    signal?.removeEventListener('abort', stop);
    channel.close();
  }
}

export interface ModelInfo {
  id: string;
  display_name: string;
  type: string;
}

export const listModels = (
  apiKey: string,
  anthropicToken?: string | null,
  provider?: string | null,
) => invoke<ModelInfo[]>('list_models', { apiKey, anthropicToken, provider });

export interface ConnectionCheck {
  connected: boolean;
  latency_ms: number;
  error: string | null;
}

export const checkConnection = (apiKey: string) =>
  invoke<ConnectionCheck>('check_connection', { apiKey });

// ---- outbox ---------------------------------------------------------------

export type OutboxChannel = 'ai' | 'im' | 'chat';
export type OutboxRowState = 'pending' | 'in_flight' | 'failed_terminal';

export interface EnqueueArgs {
  channel: OutboxChannel;
  conversation_id: string;
  account_id: string;
  payload: unknown;
  metadata?: unknown;
}

export interface OutboxListRow {
  id: string;
  channel: OutboxChannel;
  conversation_id: string;
  account_id: string;
  state: OutboxRowState;
  attempts: number;
  enqueued_at: number;
  not_before: number;
  expires_at: number;
  last_error: string | null;
  /** Failed for a reason that can pass: goes again by itself when its channel is back online. */
  waiting?: boolean;
  /** What the row carries, when the list was asked for it. */
  payload?: unknown;
}

export interface OutboxGap {
  gap_start: number;
  gap_end: number;
  detected_at: number;
}

export type ConnectionStateName = 'offline' | 'connecting' | 'online' | 'degraded';

export const outbox = {
  enqueue: (args: EnqueueArgs) =>
    invoke<{ id: string; backpressure_warn: boolean }>('bda_outbox_enqueue', { args }),
  list: (
    args: {
      states?: OutboxRowState[];
      channel?: OutboxChannel;
      limit?: number;
      /** Also each row's payload (what it carries). */
      with_payload?: boolean;
    } = {},
  ) => invoke<{ rows: OutboxListRow[]; total: number }>('bda_outbox_list', { args }),
  status: (args: { channel?: OutboxChannel; conversation_id?: string } = {}) =>
    invoke<{ pending: number; in_flight: number; failed_terminal: number }>('bda_outbox_status', {
      args,
    }),
  cancel: (id: string) => invoke<null>('bda_outbox_cancel', { args: { id } }),
  retryTerminal: (id: string) => invoke<null>('bda_outbox_retry_terminal', { args: { id } }),
  purgeExpired: () => invoke<{ removed: number }>('bda_outbox_purge_expired'),
  /** Hands a chat turn (a desktop_messages row) to the durable writer. */
  writeTurn: (args: { account_id: string; chat_id: string; message: Record<string, unknown> }) =>
    invoke<{ id: string; kept: boolean }>('bda_outbox_write_turn', { args }),
  imCursor: (conversationId: string) =>
    invoke<{ last_seq: number; gaps: OutboxGap[] }>('bda_im_cursor', {
      args: { conversation_id: conversationId },
    }),
  imFetchRange: (conversationId: string, from: number, to: number) =>
    invoke<{ applied: number; remaining_gaps: OutboxGap[] }>('bda_im_fetch_range', {
      args: { conversation_id: conversationId, from, to },
    }),
  setImConnection: (status: string) => invoke<null>('bda_set_im_connection', { status }),
  connectionState: () =>
    invoke<{ ai: ConnectionStateName; im: ConnectionStateName }>('bda_connection_state'),
  setSessionContext: (ctx: {
    accountId: string;
    accessToken: string;
    dataPlaneUrl: string;
    supabaseUrl: string;
  }) => invoke<null>('bda_set_session_context', ctx),
  clearSessionContext: () => invoke<null>('bda_clear_session_context'),
};

// ---- local copy of the messages -------------------------------------------

export type LocalKind = 'ai' | 'team' | 'dm';
export type LocalRetention = 'all' | '90_days' | 'none';

/** A message handed to the local copy (its text decrypted where it was sealed). */
export interface LocalMessageWire {
  kind: LocalKind;
  conversation_id: string;
  id: string;
  sender_id: string | null;
  role: string | null;
  text: string;
  created_at: number;
  version?: number;
  extra?: Record<string, unknown>;
}

export interface LocalHitWire {
  account_id: string;
  kind: LocalKind;
  conversation_id: string;
  id: string;
  sender_id: string | null;
  role: string | null;
  created_at: number;
  title: string | null;
  snippet: { text: string; match: boolean }[];
}

export interface LocalOpenedWire {
  messages: {
    id: string;
    sender_id: string | null;
    role: string | null;
    text: string;
    created_at: number;
    version: number;
    extra: Record<string, unknown> | null;
  }[];
  title: string | null;
  more: boolean;
}

export const localCopy = {
  store: (args: {
    account_id: string;
    messages: LocalMessageWire[];
    conversations?: { kind: LocalKind; id: string; title: string }[];
  }) => invoke<{ stored: number; skipped: number }>('local_copy_store', { args }),
  remove: (args: {
    account_id: string;
    ids?: string[];
    kind?: LocalKind;
    conversation_id?: string;
    except?: string[];
    before?: number;
  }) => invoke<{ removed: number }>('local_copy_remove', { args }),
  search: (args: {
    query: string;
    prefix?: boolean;
    account_ids?: string[];
    kinds?: LocalKind[];
    sender_id?: string;
    conversation_id?: string;
    from?: number;
    to?: number;
    limit?: number;
    offset?: number;
  }) => invoke<{ hits: LocalHitWire[]; next_offset: number | null }>('local_copy_search', { args }),
  open: (args: {
    account_id: string;
    kind: LocalKind;
    conversation_id: string;
    limit?: number;
    before?: number;
  }) => invoke<LocalOpenedWire>('local_copy_open', { args }),
  wipe: (args: { account_id?: string; keep_accounts?: string[]; forget_owner?: boolean }) =>
    invoke<{ removed: number }>('local_copy_wipe', { args }),
  settings: (args: { user_id?: string; retention?: LocalRetention }) =>
    invoke<{ retention: LocalRetention; owner_changed: boolean }>('local_copy_settings', { args }),
};

// ---- events ---------------------------------------------------------------

/** Every event the native core sends, with its payload type. */
export interface NativeEvents {
  'outbox://enqueued': Record<string, unknown>;
  'outbox://backpressure_warn': Record<string, unknown>;
  'outbox://delivered': { id: string; channel: OutboxChannel };
  'outbox://retrying': Record<string, unknown>;
  'outbox://failed': Record<string, unknown>;
  'outbox://expired': Record<string, unknown>;
  'outbox://connection': Record<string, unknown>;
  'outbox://turn_stored': { account_id: string; chat_id: string; id: string };
  'outbox://turn_failed': { account_id: string; chat_id: string; id: string; message: string };
  'im://gap_detected': Record<string, unknown>;
  'im://gap_filled': Record<string, unknown>;
  'scheduler://token-refresh-needed': Record<string, unknown>;
  'tray://new-chat': null;
  'tray://muted': { muted: boolean };
  'deep-link://new-url': string[];
  /** A click on a notification shown with a tag. */
  'notification://activated': { tag: string };
}

export function onNativeEvent<E extends keyof NativeEvents>(
  event: E,
  handler: (payload: NativeEvents[E]) => void,
): Unlisten {
  return listen<NativeEvents[E]>(event, handler);
}
