// Realtime at /realtime/v1/websocket, speaking what the realtime client of
// @supabase/supabase-js speaks (Phoenix channels, JSON array frames
// [join_ref, ref, topic, event, payload]): joins with postgres_changes
// bindings, heartbeats, token updates, presence and leave.
//
// Changes are captured by triggers the devstack installs on every table of
// the supabase_realtime publication; each change goes only to subscribers
// whose token may read that row.

import { randomUUID } from 'node:crypto';
import type { IncomingMessage, Server } from 'node:http';

import { WebSocketServer, type WebSocket } from 'ws';

import { faults } from '../faults';
import { asClaims, type Claims, type Database } from '../db';
import type { Catalog } from './catalog';
import type { SigningKeys } from './keys';
import { quote } from './postgrest';
import { sessionRevoked } from './sessions';

interface Binding {
  id: number;
  event: string; // "*", "INSERT", "UPDATE", "DELETE"
  schema: string;
  table: string;
  filter?: string; // "column=eq.value"
}

interface Joined {
  topic: string;
  joinRef: string;
  claims: Claims | null;
  bindings: Binding[];
  presenceKey: string | null;
  /** May send broadcasts (always on a public channel; by the row rules on a private one). */
  mayBroadcast: boolean;
  /** Hears its own broadcasts. */
  broadcastSelf: boolean;
  /** Ends the channel when its token expires. */
  expiry: ReturnType<typeof setTimeout> | null;
}

/** Thrown to roll back the authorization probe's transaction with its answer. */
const toBuffer = (data: unknown): Buffer =>
  Buffer.isBuffer(data)
    ? data
    : Array.isArray(data)
      ? Buffer.concat(data as Buffer[])
      : Buffer.from(data as ArrayBuffer);

/**
 * A broadcast the realtime client sends in its binary form (kind 3: the
 * lengths of join ref, ref, topic, event and metadata, the payload's
 * encoding, those texts, then the payload) as the text frame it stands for.
 * Anything else binary is ignored.
 */
export function decodeBroadcastPush(buf: Buffer): Frame | null {
  if (buf.length < 7 || buf[0] !== 3) return null;
  const [joinRefLen, refLen, topicLen, eventLen, metaLen, encoding] = [...buf.subarray(1, 7)];
  let at = 7;
  const take = (n: number) => {
    const part = buf.subarray(at, at + n).toString('utf8');
    at += n;
    return part;
  };
  const joinRef = take(joinRefLen!);
  const ref = take(refLen!);
  const topic = take(topicLen!);
  const event = take(eventLen!);
  take(metaLen!);
  if (at > buf.length) return null;
  const body = buf.subarray(at);
  let payload: unknown;
  try {
    payload = encoding === 1 ? JSON.parse(body.toString('utf8')) : body.toString('base64');
  } catch {
    return null;
  }
  return [joinRef || null, ref || null, topic, 'broadcast', { type: 'broadcast', event, payload }];
}

class ProbeAnswer {
  constructor(readonly rights: { read: boolean; write: boolean }) {}
}

interface Connection {
  ws: WebSocket;
  channels: Map<string, Joined>;
}

type Frame = [string | null, string | null, string, string, Record<string, unknown>];

const CAPTURE_SQL = `
create schema if not exists devstack_realtime;
create table if not exists devstack_realtime.changes (
  id bigserial primary key, tbl text not null, kind text not null,
  record jsonb, old_record jsonb, at timestamptz not null default now());
create or replace function devstack_realtime.capture() returns trigger
language plpgsql security definer as $$
declare
  change_id bigint;
begin
  insert into devstack_realtime.changes (tbl, kind, record, old_record)
  values (tg_table_name, tg_op,
          case when tg_op <> 'DELETE' then to_jsonb(new) end,
          case when tg_op <> 'INSERT' then to_jsonb(old) end)
  returning id into change_id;
  perform pg_notify('devstack_realtime', change_id::text);
  return null;
end $$;`;

export interface RealtimeOptions {
  db: Database;
  keys: SigningKeys;
  anonKey: string;
  catalog: () => Catalog;
}

export class Realtime {
  private readonly wss = new WebSocketServer({ noServer: true });
  private readonly connections = new Set<Connection>();
  // topic -> presence key -> metas
  private readonly presence = new Map<string, Map<string, Record<string, unknown>[]>>();
  private nextBindingId = 1;
  private refusing = false;
  private queue: Promise<void> = Promise.resolve();
  private unlisten: (() => Promise<void>) | null = null;

  constructor(private readonly o: RealtimeOptions) {}

  async start(server: Server): Promise<void> {
    await this.o.db.exec(CAPTURE_SQL);
    const tables = await this.o.db.query<{ tablename: string }>(
      "select tablename from pg_publication_tables where pubname = 'supabase_realtime' and schemaname = 'public'",
    );
    for (const { tablename } of tables.rows) {
      if (!this.o.catalog().relations.has(tablename)) continue;
      const t = `public.${quote(tablename)}`;
      await this.o.db.exec(
        `drop trigger if exists devstack_realtime_capture on ${t};
         create trigger devstack_realtime_capture after insert or update or delete on ${t}
         for each row execute function devstack_realtime.capture();`,
      );
    }
    this.unlisten = await this.o.db.listen('devstack_realtime', (id) => {
      this.queue = this.queue
        .then(() => this.deliver(id))
        .catch((e) => console.error('realtime delivery failed:', e));
    });
    // The "realtime" fault "down" drops every socket and refuses new ones
    // until it is cleared (the rest of the backend answers as before).
    faults.onDown('realtime', async (down) => {
      this.refusing = down;
      if (down) for (const c of this.connections) c.ws.terminate();
    });
    server.on('upgrade', (req: IncomingMessage, socket, head) => {
      if (this.refusing) {
        socket.write('HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\n');
        socket.destroy();
        return;
      }
      const url = new URL(req.url ?? '/', 'http://localhost');
      if (
        url.pathname !== '/realtime/v1/websocket' ||
        url.searchParams.get('apikey') !== this.o.anonKey
      ) {
        socket.write('HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n\r\n');
        socket.destroy();
        return;
      }
      this.wss.handleUpgrade(req, socket, head, (ws) => this.accept(ws));
    });
  }

  async close(): Promise<void> {
    await this.unlisten?.();
    for (const c of this.connections) c.ws.terminate();
    this.wss.close();
    await this.queue;
  }

  private send(ws: WebSocket, frame: Frame): void {
    if (ws.readyState === ws.OPEN) ws.send(JSON.stringify(frame));
  }

  private reply(
    ws: WebSocket,
    frame: Frame,
    status: 'ok' | 'error',
    response: Record<string, unknown> = {},
  ): void {
    this.send(ws, [frame[0], frame[1], frame[2], 'phx_reply', { status, response }]);
  }

  private async claimsOf(token: unknown): Promise<Claims | null | 'invalid'> {
    if (typeof token !== 'string' || token === '' || token === this.o.anonKey) return null;
    try {
      return (await this.o.keys.verify(token, 'authenticated')) as Claims;
    } catch {
      return 'invalid';
    }
  }

  private accept(ws: WebSocket): void {
    const conn: Connection = { ws, channels: new Map() };
    this.connections.add(conn);
    ws.on('message', (data, isBinary) => {
      let frame: Frame | null;
      try {
        frame = isBinary
          ? decodeBroadcastPush(toBuffer(data))
          : (JSON.parse(String(data)) as Frame);
        if (!frame) return;
        if (
          !Array.isArray(frame) ||
          frame.length !== 5 ||
          typeof frame[2] !== 'string' ||
          typeof frame[3] !== 'string'
        )
          return;
      } catch {
        return;
      }
      void this.handle(conn, frame);
    });
    ws.on('close', () => {
      for (const joined of conn.channels.values()) {
        this.untrack(conn, joined);
        this.forget(joined);
      }
      this.connections.delete(conn);
    });
  }

  private async handle(conn: Connection, frame: Frame): Promise<void> {
    const [joinRef, , topic, event, payload] = frame;
    if (topic === 'phoenix' && event === 'heartbeat') return this.reply(conn.ws, frame, 'ok');
    if (event === 'phx_join') {
      const claims = await this.claimsOf(payload.access_token);
      if (claims === 'invalid')
        return this.reply(conn.ws, frame, 'error', {
          reason: 'Invalid JWT: the token could not be verified',
        });
      if (claims && (await sessionRevoked(this.o.db, claims)))
        return this.reply(conn.ws, frame, 'error', { reason: 'the device session was revoked' });
      const config = (payload.config ?? {}) as {
        postgres_changes?: Omit<Binding, 'id'>[];
        presence?: { enabled?: boolean; key?: string };
        broadcast?: { self?: boolean };
        private?: boolean;
      };
      const bindings = (config.postgres_changes ?? []).map((b) => ({
        ...b,
        id: this.nextBindingId++,
      }));
      for (const b of bindings) {
        if (b.schema !== 'public' || !this.o.catalog().relations.has(b.table)) {
          return this.reply(conn.ws, frame, 'error', {
            reason: `unknown table ${b.schema}.${b.table}`,
          });
        }
      }
      // Presence is for signed-in users, each under their own id, on private
      // channels whose row rules let them announce themselves there.
      let presenceKey: string | null = null;
      if (config.presence?.enabled) {
        if (config.private !== true)
          return this.reply(conn.ws, frame, 'error', {
            reason: 'presence needs a private channel',
          });
        const sub = typeof claims?.sub === 'string' ? claims.sub : null;
        if (!sub) {
          return this.reply(conn.ws, frame, 'error', { reason: 'presence needs a signed-in user' });
        }
        if (config.presence.key && config.presence.key !== sub) {
          return this.reply(conn.ws, frame, 'error', {
            reason: "presence is announced under the user's own id",
          });
        }
        presenceKey = sub;
      }
      let mayBroadcast = true;
      if (config.private === true) {
        const rights = await this.channelRights(claims, topic);
        if (!rights.read || (presenceKey !== null && !rights.write))
          return this.reply(conn.ws, frame, 'error', {
            reason: 'Unauthorized: You do not have permissions to read from this Channel topic',
          });
        mayBroadcast = rights.write;
      }
      const previous = conn.channels.get(topic);
      if (previous) this.forget(previous);
      const joined: Joined = {
        topic,
        joinRef: joinRef ?? '',
        claims,
        bindings,
        presenceKey,
        mayBroadcast,
        broadcastSelf: config.broadcast?.self === true,
        expiry: null,
      };
      conn.channels.set(topic, joined);
      this.armExpiry(conn, joined);
      this.reply(conn.ws, frame, 'ok', { postgres_changes: bindings });
      if (bindings.length) {
        this.send(conn.ws, [
          joined.joinRef,
          null,
          topic,
          'system',
          {
            status: 'ok',
            message: 'Subscribed to PostgreSQL',
            extension: 'postgres_changes',
            channel: topic.replace(/^realtime:/, ''),
          },
        ]);
      }
      if (joined.presenceKey !== null) {
        const state = Object.fromEntries(
          [...(this.presence.get(topic) ?? new Map())].map(([k, metas]) => [k, { metas }]),
        );
        this.send(conn.ws, [joined.joinRef, null, topic, 'presence_state', state]);
      }
      return;
    }
    const joined = conn.channels.get(topic);
    if (!joined) return this.reply(conn.ws, frame, 'error', { reason: 'unmatched topic' });
    if (event === 'access_token') {
      const claims = await this.claimsOf(payload.access_token);
      if (claims === 'invalid' || (claims && (await sessionRevoked(this.o.db, claims))))
        return this.end(conn, joined, 'the new access token was refused');
      joined.claims = claims;
      this.armExpiry(conn, joined);
      return;
    }
    if (event === 'presence') {
      if (payload.event === 'track' && joined.presenceKey !== null)
        this.track(conn, joined, (payload.payload ?? {}) as Record<string, unknown>);
      if (payload.event === 'untrack') this.untrack(conn, joined);
      return this.reply(conn.ws, frame, 'ok');
    }
    // A broadcast goes to the others on the topic (to the sender too when it
    // asked to hear itself); nothing of it is kept.
    if (event === 'broadcast') {
      if (!joined.mayBroadcast)
        return this.reply(conn.ws, frame, 'error', {
          reason: 'Unauthorized: You may not send here',
        });
      for (const c of this.connections) {
        const j = c.channels.get(topic);
        if (!j || (c === conn && !joined.broadcastSelf)) continue;
        this.send(c.ws, [j.joinRef, null, topic, 'broadcast', payload]);
      }
      return this.reply(conn.ws, frame, 'ok');
    }
    if (event === 'phx_leave') {
      this.untrack(conn, joined);
      this.forget(joined);
      conn.channels.delete(topic);
      this.reply(conn.ws, frame, 'ok');
      this.send(conn.ws, [joined.joinRef, null, topic, 'phx_close', {}]);
      return;
    }
    this.reply(conn.ws, frame, 'ok');
  }

  // What the row rules of realtime.messages let the bearer of `claims` do
  // on a private channel's topic: read (receive) and insert (send, announce
  // presence). Checked in a transaction that is always rolled back.
  private async channelRights(
    claims: Claims | null,
    topic: string,
  ): Promise<{ read: boolean; write: boolean }> {
    if (!claims) return { read: false, write: false };
    const subTopic = topic.replace(/^realtime:/, '');
    try {
      await this.o.db.transaction(async (tx) => {
        const probe = await tx.query<{ id: number }>(
          "insert into realtime.messages (topic, extension, event) values ($1, 'presence', 'probe') returning id",
          [subTopic],
        );
        await tx.query("select set_config('request.jwt.claims', $1, true)", [
          JSON.stringify(claims ?? {}),
        ]);
        await tx.query("select set_config('realtime.topic', $1, true)", [subTopic]);
        await tx.exec('set local role authenticated');
        const read = await tx.query('select 1 from realtime.messages where id = $1', [
          probe.rows[0]!.id,
        ]);
        let write = true;
        await tx.exec('savepoint probe_write');
        try {
          await tx.query(
            "insert into realtime.messages (topic, extension, event) values ($1, 'presence', 'probe')",
            [subTopic],
          );
        } catch {
          write = false;
        }
        await tx.exec('rollback to savepoint probe_write');
        throw new ProbeAnswer({ read: read.rows.length > 0, write });
      });
    } catch (e) {
      if (e instanceof ProbeAnswer) return e.rights;
      console.error('realtime: channel authorization failed:', e);
    }
    return { read: false, write: false };
  }

  // Ends the channel when its token expires (a new token re-arms it).
  private armExpiry(conn: Connection, joined: Joined): void {
    this.forget(joined);
    const exp = typeof joined.claims?.exp === 'number' ? joined.claims.exp * 1000 : null;
    if (exp === null) return;
    joined.expiry = setTimeout(
      () => this.end(conn, joined, 'Token has expired'),
      Math.max(0, exp - Date.now()),
    );
    joined.expiry.unref?.();
  }

  private forget(joined: Joined): void {
    if (joined.expiry) clearTimeout(joined.expiry);
    joined.expiry = null;
  }

  // The server ends a channel: a system error, then the close the client
  // hears as "CLOSED".
  private end(conn: Connection, joined: Joined, message: string): void {
    if (conn.channels.get(joined.topic) !== joined) return;
    this.untrack(conn, joined);
    this.forget(joined);
    conn.channels.delete(joined.topic);
    this.send(conn.ws, [
      joined.joinRef,
      null,
      joined.topic,
      'system',
      {
        status: 'error',
        message,
        extension: 'system',
        channel: joined.topic.replace(/^realtime:/, ''),
      },
    ]);
    this.send(conn.ws, [joined.joinRef, null, joined.topic, 'phx_close', {}]);
  }

  private broadcastPresence(
    topic: string,
    diff: { joins: Record<string, unknown>; leaves: Record<string, unknown> },
  ) {
    for (const c of this.connections) {
      const j = c.channels.get(topic);
      if (j && j.presenceKey !== null)
        this.send(c.ws, [j.joinRef, null, topic, 'presence_diff', diff]);
    }
  }

  private track(conn: Connection, joined: Joined, meta: Record<string, unknown>): void {
    const key = joined.presenceKey!;
    let state = this.presence.get(joined.topic);
    if (!state) this.presence.set(joined.topic, (state = new Map()));
    const left = state.get(key);
    const metas = [{ ...meta, phx_ref: randomUUID() }];
    state.set(key, metas);
    this.broadcastPresence(joined.topic, {
      joins: { [key]: { metas } },
      leaves: left ? { [key]: { metas: left } } : {},
    });
  }

  private untrack(_conn: Connection, joined: Joined): void {
    const state = this.presence.get(joined.topic);
    const key = joined.presenceKey;
    if (!state || key === null || !state.has(key)) return;
    const metas = state.get(key)!;
    state.delete(key);
    this.broadcastPresence(joined.topic, { joins: {}, leaves: { [key]: { metas } } });
  }

  private matches(
    b: Binding,
    table: string,
    kind: string,
    row: Record<string, unknown> | null,
  ): boolean {
    if (b.table !== table || (b.event !== '*' && b.event.toUpperCase() !== kind)) return false;
    if (!b.filter) return true;
    const m = /^([a-z_][a-z0-9_]*)=eq\.(.*)$/i.exec(b.filter);
    if (!m || !row) return false;
    return String(row[m[1]!] ?? '') === m[2];
  }

  // May the bearer of `claims` read this row of `table` right now?
  private async visible(
    claims: Claims | null,
    table: string,
    row: Record<string, unknown>,
  ): Promise<boolean> {
    const rel = this.o.catalog().relations.get(table);
    if (!rel || !rel.primaryKey.length) return false;
    try {
      const params = rel.primaryKey.map((c) => row[c]);
      const where = rel.primaryKey
        .map((c, i) => `${quote(c)} = $${i + 1}::${rel.columns.get(c)}`)
        .join(' and ');
      const r = await asClaims(this.o.db, claims, (tx) =>
        tx.query(`select 1 from public.${quote(table)} where ${where}`, params),
      );
      return r.rows.length > 0;
    } catch {
      return false;
    }
  }

  // Could the bearer of `claims` have read this row of `table` just before
  // it was deleted? The table's read rules are applied to the old row.
  private async visibleDeleted(
    claims: Claims | null,
    table: string,
    row: Record<string, unknown>,
  ): Promise<boolean> {
    try {
      const policies = await this.o.db.query<{ qual: string | null; permissive: string }>(
        `select qual, permissive from pg_policies
         where schemaname = 'public' and tablename = $1 and cmd in ('SELECT', 'ALL')
           and roles && array['public', 'authenticated']::name[]`,
        [table],
      );
      // A rule without a condition grants nothing here (only rules that say who may read count).
      const permissive = policies.rows.filter((p) => p.permissive === 'PERMISSIVE' && p.qual);
      if (!permissive.length) return false;
      const restrictive = policies.rows.filter((p) => p.permissive !== 'PERMISSIVE');
      const where = [
        `(${permissive.map((p) => `(${p.qual})`).join(' or ')})`,
        ...restrictive.map((p) => `(${p.qual ?? 'true'})`),
        `has_table_privilege('public.${quote(table)}', 'select')`,
      ].join(' and ');
      const r = await asClaims(this.o.db, claims, (tx) =>
        tx.query(
          `select 1 from jsonb_populate_record(null::public.${quote(table)}, $1::jsonb) as ${quote(table)} where ${where}`,
          [JSON.stringify(row)],
        ),
      );
      return r.rows.length > 0;
    } catch {
      return false;
    }
  }

  private async deliver(id: string): Promise<void> {
    const r = await this.o.db.query<{
      tbl: string;
      kind: string;
      record: Record<string, unknown> | null;
      old_record: Record<string, unknown> | null;
      at: string;
    }>(
      'delete from devstack_realtime.changes where id = $1 returning tbl, kind, record, old_record, at',
      [Number(id)],
    );
    const change = r.rows[0];
    if (!change) return;
    const row = change.record ?? change.old_record;
    const now = Date.now();
    for (const conn of this.connections) {
      for (const joined of conn.channels.values()) {
        const ids = joined.bindings
          .filter((b) => this.matches(b, change.tbl, change.kind, row))
          .map((b) => b.id);
        if (!ids.length) continue;
        const exp = joined.claims?.exp;
        if (typeof exp === 'number' && exp * 1000 <= now) continue;
        const rel = this.o.catalog().relations.get(change.tbl);
        // A deleted row is checked against the read rules as it was; only
        // its key goes out.
        const visible =
          change.kind === 'DELETE'
            ? await this.visibleDeleted(joined.claims, change.tbl, change.old_record ?? {})
            : await this.visible(joined.claims, change.tbl, change.record!);
        if (!visible) continue;
        const oldRecord =
          change.kind === 'DELETE' && rel
            ? Object.fromEntries(rel.primaryKey.map((c) => [c, change.old_record?.[c]]))
            : change.kind === 'UPDATE'
              ? change.old_record
              : undefined;
        this.send(conn.ws, [
          joined.joinRef,
          null,
          joined.topic,
          'postgres_changes',
          {
            ids,
            data: {
              schema: 'public',
              table: change.tbl,
              commit_timestamp: new Date(change.at).toISOString(),
              type: change.kind,
              record: change.kind === 'DELETE' ? undefined : change.record,
              old_record: oldRecord,
              columns: [],
              errors: null,
            },
          },
        ]);
      }
    }
    // A revoked session's channels end once its revocation went out (the
    // device's own watcher hears it first).
    if (change.tbl === 'desktop_session_revocations' && change.kind === 'INSERT') {
      const session = String(change.record?.session_id ?? '');
      for (const conn of this.connections)
        for (const joined of [...conn.channels.values()])
          if (joined.claims?.session_id === session)
            this.end(conn, joined, 'the device session was revoked');
    }
  }
}
