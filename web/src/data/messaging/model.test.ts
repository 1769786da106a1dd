import { beforeEach, describe, expect, it, vi } from 'vitest';

import type { AccountMember } from '../accounts';
import {
  displayName,
  dmConversationId,
  gapText,
  GAP_SYNCING,
  GAP_UNAVAILABLE,
  isUuid,
  matchMembers,
  mentionsUser,
  pickerName,
} from './model';
import { keepDelivered, pendingIn, queuedMessages, ulidUuid, usePending } from './pending';
import { presenceMap } from '../../live/presence';
import { signalsUnread } from '../../live/unread';

/** What was handed to the local copy: account, and the message's fields that matter here. */
const handed: [string, Record<string, unknown>][] = [];
vi.mock('../localCopy', () => ({
  handOver: (accountId: string, messages: Record<string, unknown>[]) => {
    for (const { kind, conversationId, id, senderId, text, extra } of messages)
      handed.push([accountId, { kind, conversationId, id, senderId, text, extra }]);
  },
}));

const A = '0a000000-0000-4000-8000-000000000001';
const B = 'fb000000-0000-4000-8000-000000000002';
const C = '5c000000-0000-4000-8000-000000000003';

const member = (userId: string, name: string, email: string): AccountMember => ({
  userId,
  name,
  email,
  pictureUrl: null,
  role: 'member',
});

describe('conversation id', () => {
  it.each([
    [A, B],
    [B, A],
  ])('is the sorted pair whoever sends (%s to %s)', (from, to) => {
    expect(dmConversationId(from, to)).toBe(`${A}:${B}`);
  });

  it.each([
    [A, true],
    [A.toUpperCase(), true],
    ['not-a-uuid', false],
    [`${A}x`, false],
    ['', false],
  ])('checks %s as a UUID: %s', (id, ok) => {
    expect(isUuid(id)).toBe(ok);
  });
});

describe('names and mentions', () => {
  const members = [
    member(A, 'Mia Member', 'mia.member@acme.example'),
    member(B, 'Alex', 'alex.one@acme.example'),
    member(C, 'alex', 'alex.two@acme.example'),
    member('d0000000-0000-4000-8000-000000000004', '', 'nameless@acme.example'),
    // Neither a name nor an address (a directory entry not filled in).
    member('f0000000-0000-4000-8000-000000000006', '', ''),
  ];
  const byId = new Map(members.map((m) => [m.userId, m]));

  it.each([
    ['a member with a name', A, 'Mia Member', 'Mia Member'],
    [
      'a member without one by their address',
      'd0000000-0000-4000-8000-000000000004',
      'nameless@acme.example',
      'nameless@acme.example',
    ],
    [
      'a member with neither by the id',
      'f0000000-0000-4000-8000-000000000006',
      'f0000000…',
      'f0000000',
    ],
    ['someone not in the account', 'e0000000-0000-4000-8000-000000000005', 'e0000000…', 'e0000000'],
  ])('names %s', (_, id, shown, picked) => {
    expect(displayName(byId, id)).toBe(shown);
    expect(pickerName(byId, id)).toBe(picked);
  });

  it.each([
    ['@"Mia Member" can you look?', A, true],
    ['thanks @mia.member!', A, true],
    ['thanks @mia.member.', A, true],
    ['@MIA.MEMBER in capitals', A, true],
    ['@alex two members answer to this', B, false],
    ['@alex.one by address', B, true],
    ['@"Mia Member" names someone else', B, false],
    ['no mention at all', A, false],
    ['mail me at someone@example.com', A, false],
    // A member without an address or name matches no handle, and breaks nothing.
    ['@f0000000 is not a name', 'f0000000-0000-4000-8000-000000000006', false],
  ])('%s → mentions the user %s: %s', (text, userId, expected) => {
    expect(mentionsUser(text, members, userId)).toBe(expected);
  });
  it.each([
    ['a name, any case', 'ALEX', [B, C]],
    ['an address', 'nameless', ['d0000000-0000-4000-8000-000000000004']],
    [
      'the domain finds everyone with an address',
      'acme.example',
      [B, C, 'd0000000-0000-4000-8000-000000000004'],
    ],
  ])('finds members by %s', (_, search, found) => {
    expect(matchMembers(members, search, new Set([A])).map((m) => m.userId)).toEqual(found);
  });
});

describe('gap marks', () => {
  const hour = 60 * 60 * 1000;
  it.each([
    [0, GAP_SYNCING],
    [23 * hour, GAP_SYNCING],
    [24 * hour, GAP_UNAVAILABLE],
    [25 * hour, GAP_UNAVAILABLE],
  ])('a gap found %i ms ago reads "%s"', (age, text) => {
    expect(gapText(1_000_000_000, 1_000_000_000 + age)).toBe(text);
  });
});

describe('pending messages', () => {
  beforeEach(() => usePending.setState({ messages: [], early: [] }));
  const add = (outboxId: string, conversation = 'dm:b') =>
    usePending.getState().add({
      _outbox_id: outboxId,
      conversation,
      senderId: A,
      text: outboxId,
      createdAt: '2026-12-15T10:00:00Z',
    });

  it('gives sends in the same moment distinct ids', () => {
    expect(add('row-1').id).not.toBe(add('row-2').id);
    expect(usePending.getState().messages).toHaveLength(2);
  });

  it('keeps a message until a load that began after its delivery', () => {
    add('row-1');
    add('row-2');
    add('row-3', 'chat:c');
    usePending.getState().delivered('row-1', 100);
    const shown = (loadedAt: number) =>
      pendingIn(usePending.getState().messages, 'dm:b', loadedAt).map((m) => m._outbox_id);
    expect(shown(50)).toEqual(['row-1', 'row-2']);
    expect(shown(150)).toEqual(['row-2']);
    usePending.getState().settle('dm:b', 50);
    expect(usePending.getState().messages).toHaveLength(3);
    usePending.getState().settle('dm:b', 150);
    expect(usePending.getState().messages.map((m) => m._outbox_id)).toEqual(['row-2', 'row-3']);
  });

  it.each([
    ['00000000000000000000000000', '00000000-0000-0000-0000-000000000000'],
    ['7ZZZZZZZZZZZZZZZZZZZZZZZZZ', 'ffffffff-ffff-ffff-ffff-ffffffffffff'],
    ['014D2PF2DB24H36H2NCSVRH6DA', '01234567-89ab-1122-3344-5566778899aa'],
    ['80000000000000000000000000', null], // more than 128 bits
    ['01ARYZ6S41TSV4RRFFQ69G5FAU', null], // U is no digit
    ['014D2PF2DB24H36H2NCSVRH6D', null],
    ['', null],
  ])('reads outbox row %s as the backend id %s', (ulid, uuid) => {
    expect(ulidUuid(ulid)).toBe(uuid);
  });

  it('keeps a delivered message in the local copy under its backend id', () => {
    handed.length = 0;
    const dm = add('014D2PF2DB24H36H2NCSVRH6DA', `dm:${B}`);
    keepDelivered({ ...dm, quotedId: 'q1' }, A, 'acct');
    const team = add('00000000000000000000000001', 'chat:c9');
    keepDelivered({ ...team, accountId: 'other' }, A, 'acct');
    keepDelivered({ ...add('not-a-ulid', 'chat:c9') }, A, 'acct');
    keepDelivered({ ...add('00000000000000000000000002', 'chat:c9'), ended: 'expired' }, A, 'acct');
    expect(handed).toEqual([
      [
        'acct',
        {
          kind: 'dm',
          conversationId: dmConversationId(A, B),
          id: '01234567-89ab-1122-3344-5566778899aa',
          senderId: A,
          text: '014D2PF2DB24H36H2NCSVRH6DA',
          extra: { quoted_id: 'q1' },
        },
      ],
      [
        'other',
        {
          kind: 'team',
          conversationId: 'c9',
          id: '00000000-0000-0000-0000-000000000001',
          senderId: A,
          text: '00000000000000000000000001',
          extra: {},
        },
      ],
    ]);
  });

  it('knows a row delivered before its message was added', () => {
    usePending.getState().delivered('row-1', 100);
    expect(add('row-1').deliveredAt).toBe(100);
    expect(usePending.getState().early).toEqual([]);
  });

  it('reads the queued messages of the user in the account back from the outbox rows', async () => {
    const row = (id: string, channel: string, payload: unknown, account = 'acct') => ({
      id,
      channel,
      account_id: account,
      enqueued_at: Date.parse('2026-12-17T09:00:00Z'),
      payload,
    });
    const read = async (content: unknown, chatId: string | null) =>
      `${(content as { plaintext: string }).plaintext}${chatId ? ` in ${chatId}` : ''}`;
    const rows = [
      row('dm-1', 'im', { sender_id: A, recipient_id: B, content: { plaintext: 'Hi Bea' } }),
      row('chat-1', 'chat', { chat_id: 'c9', sender_id: A, content: { plaintext: 'Agenda' } }),
      row('ai-1', 'ai', { messages: [] }),
      row('theirs', 'im', { sender_id: B, recipient_id: A, content: { plaintext: 'x' } }),
      row('other-account', 'im', { sender_id: A, recipient_id: B, content: {} }, 'other'),
      row('no-payload', 'chat', null),
    ];
    expect(await queuedMessages(rows, 'acct', A, read)).toEqual([
      {
        _outbox_id: 'dm-1',
        conversation: `dm:${B}`,
        accountId: 'acct',
        senderId: A,
        text: 'Hi Bea',
        createdAt: '2026-12-17T09:00:00.000Z',
      },
      {
        _outbox_id: 'chat-1',
        conversation: 'chat:c9',
        accountId: 'acct',
        senderId: A,
        text: 'Agenda in c9',
        createdAt: '2026-12-17T09:00:00.000Z',
      },
    ]);
  });

  it('restores read-back messages once, in time order, delivered if the delivery came first', () => {
    add('row-2');
    usePending.getState().delivered('row-0', 70);
    const back = (id: string, createdAt: string) => ({
      _outbox_id: id,
      conversation: 'dm:b',
      senderId: A,
      text: id,
      createdAt,
    });
    usePending
      .getState()
      .restore([
        back('row-1', '2026-12-15T09:00:00Z'),
        back('row-2', '2026-12-15T09:30:00Z'),
        back('row-0', '2026-12-15T08:00:00Z'),
      ]);
    const m = usePending.getState().messages;
    expect(m.map((x) => x._outbox_id)).toEqual(['row-0', 'row-1', 'row-2']);
    expect(m[0]!.deliveredAt).toBe(70);
  });

  it('keeps a message that left the outbox unsent as ended, once', () => {
    add('row-1');
    usePending.getState().end('row-1', 'expired');
    usePending.getState().end('row-1', 'cancelled');
    expect(usePending.getState().messages[0]!.ended).toBe('expired');
  });

  it('forgets a cancelled message and ignores deliveries of other rows', () => {
    add('row-1');
    expect(usePending.getState().delivered('ai-row', 1)).toBeNull();
    usePending.getState().remove('row-1');
    expect(usePending.getState().messages).toEqual([]);
  });
});

describe('presence and the unread signal', () => {
  it('reads each key’s first entry with defaults', () => {
    const map = presenceMap(
      {
        [A]: [{ status: 'away', customMessage: 'lunch', lastSeen: '2026-12-15T10:00:00Z' }, {}],
        [B]: [{}],
      },
      () => 'now',
    );
    expect([...map.values()]).toEqual([
      { userId: A, status: 'away', customMessage: 'lunch', lastSeen: '2026-12-15T10:00:00Z' },
      { userId: B, status: 'online', customMessage: '', lastSeen: 'now' },
    ]);
  });

  const ctx = { userId: A, teamChatIds: new Set(['t1']), view: 'ai-chat', openChatId: null };
  it.each([
    ['another member writes in a team chat', { chatId: 't1', senderId: B }, ctx, true],
    ['the user writes', { chatId: 't1', senderId: A }, ctx, false],
    ['an AI chat gets an answer', { chatId: 'ai', senderId: null }, ctx, false],
    [
      'the chat is open in the team chat view',
      { chatId: 't1', senderId: B },
      { ...ctx, view: 'team-chat', openChatId: 't1' },
      false,
    ],
    [
      'another chat is open there',
      { chatId: 't1', senderId: B },
      { ...ctx, view: 'team-chat', openChatId: 't2' },
      true,
    ],
    [
      'the chat is muted',
      { chatId: 't1', senderId: B },
      { ...ctx, muted: new Set(['chat:t1']) },
      false,
    ],
  ])('%s: %s', (_, message, context, expected) => {
    expect(signalsUnread(message, context)).toBe(expected);
  });
});
