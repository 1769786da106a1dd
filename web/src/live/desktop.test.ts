import { describe, expect, it, vi } from 'vitest';

import type { AccountMember } from '../data/accounts';
import { parseNotificationTag } from '../navigation/store';
import {
  directMessageNotification,
  directMessageToNotify,
  mentionNotification,
  mentionToNotify,
  raiseDesktopNotification,
  type NotifierContext,
  type RaiseDeps,
} from './desktop';
import type { PrefRow } from '../data/notifications/model';

function deps(over: Partial<RaiseDeps> & { row?: PrefRow | null } = {}) {
  const show = vi.fn(async () => null);
  const d: RaiseDeps = {
    muted: () => false,
    pref: async () => over.row ?? null,
    now: () => new Date('2026-12-16T23:30:00'),
    show,
    ...over,
  };
  return { d, show };
}

const pref = (over: Partial<PrefRow>): PrefRow => ({
  enabled: true,
  silent: false,
  dnd_start: null,
  dnd_end: null,
  ...over,
});

describe('raising a desktop notification', () => {
  it.each<[string, Partial<RaiseDeps> & { row?: PrefRow | null }, unknown[] | null]>([
    ['no row: shown with sound', {}, ['Mention', 'body', 'default', 'tag']],
    [
      'silent: shown without sound',
      { row: pref({ silent: true }) },
      ['Mention', 'body', undefined, 'tag'],
    ],
    ['off', { row: pref({ enabled: false }) }, null],
    ['in the window', { row: pref({ dnd_start: '22:00', dnd_end: '07:00' }) }, null],
    [
      'outside the window',
      { row: pref({ dnd_start: '08:00', dnd_end: '17:00' }) },
      ['Mention', 'body', 'default', 'tag'],
    ],
    [
      'a window with one end only does not apply',
      { row: pref({ dnd_start: '22:00' }) },
      ['Mention', 'body', 'default', 'tag'],
    ],
    [
      'an unreadable preference counts as the default',
      { pref: () => Promise.reject(new Error('offline')) },
      ['Mention', 'body', 'default', 'tag'],
    ],
    ['muted beats an enabled preference', { muted: () => true, row: pref({}) }, null],
  ])('%s', async (_, over, shown) => {
    const { d, show } = deps(over);
    const result = await raiseDesktopNotification('mention', 'Mention', 'body', 'u1', d, 'tag');
    expect(result).toBe(shown !== null);
    if (shown) expect(show).toHaveBeenCalledWith(...shown);
    else expect(show).not.toHaveBeenCalled();
  });

  it('ignores a failure to show', async () => {
    const { d } = deps({ show: () => Promise.reject(new Error('no service')) });
    await expect(raiseDesktopNotification('mention', 'Mention', 'b', 'u1', d)).resolves.toBe(false);
  });
});

const members: AccountMember[] = [
  {
    userId: 'mia',
    name: 'Mia Member',
    email: 'mia.member@acme.example',
    pictureUrl: null,
    role: 'member',
  },
  {
    userId: 'olivia',
    name: 'Olivia Owner',
    email: 'olivia@acme.example',
    pictureUrl: null,
    role: 'owner',
  },
  { userId: 'sam', name: 'sam', email: 'sam@acme.example', pictureUrl: null, role: 'member' },
  { userId: 'sam2', name: 'Sam Two', email: 'sam@other.example', pictureUrl: null, role: 'member' },
];
const ctx: NotifierContext = {
  userId: 'mia',
  openChatId: 'open',
  openDmPartnerId: 'olivia',
  members,
  muted: new Set(['chat:hushed', 'dm:quiet']),
};

describe('which messages notify', () => {
  it.each([
    [
      'a handle of her address',
      { sender_id: 'olivia', chat_id: 'c', content: { plaintext: 'hi @mia.member.' } },
      true,
    ],
    [
      'her quoted name, any case',
      { sender_id: 'olivia', chat_id: 'c', content: { plaintext: '@"mia MEMBER" look' } },
      true,
    ],
    [
      'somebody else',
      { sender_id: 'olivia', chat_id: 'c', content: { plaintext: '@olivia' } },
      false,
    ],
    [
      'her own message',
      { sender_id: 'mia', chat_id: 'c', content: { plaintext: '@mia.member' } },
      false,
    ],
    [
      'the open chat',
      { sender_id: 'olivia', chat_id: 'open', content: { plaintext: '@mia.member' } },
      false,
    ],
    [
      'encrypted content',
      { sender_id: 'olivia', chat_id: 'c', content: { ciphertext: 'x' } },
      false,
    ],
    ['a plain string', { sender_id: 'olivia', chat_id: 'c', content: '@mia.member' }, false],
    [
      'a muted chat',
      { sender_id: 'olivia', chat_id: 'hushed', content: { plaintext: '@mia.member' } },
      false,
    ],
  ])('mention: %s → %s', (_, row, notify) => {
    expect(mentionToNotify(row, ctx)).toBe(notify);
  });

  it('resolves a key shared by two members to nobody', () => {
    const row = { sender_id: 'olivia', chat_id: 'c', content: { plaintext: 'ping @sam' } };
    expect(mentionToNotify(row, { ...ctx, userId: 'sam' })).toBe(false);
  });

  it.each([
    ['from somebody', { sender_id: 'bea', recipient_id: 'mia' }, true],
    ['from the open partner', { sender_id: 'olivia', recipient_id: 'mia' }, false],
    ['without a sender', { recipient_id: 'mia' }, false],
    ['without a recipient', { sender_id: 'bea' }, false],
    ['from a muted partner', { sender_id: 'quiet', recipient_id: 'mia' }, false],
  ])('direct message %s → %s', (_, row, notify) => {
    expect(directMessageToNotify(row, ctx)).toBe(notify);
  });
});

describe('what a notification says and where a click leads', () => {
  it.each([
    [
      'a mention in a team chat',
      mentionNotification({ id: 'c1', title: 'Launch', isTeamChat: true }, 'Mark'),
      {
        title: 'Mark mentioned you',
        body: 'in Launch',
        view: 'team-chat',
        place: { chatId: 'c1' },
      },
    ],
    [
      'a mention in an untitled chat',
      mentionNotification({ id: 'c2', title: ' ', isTeamChat: true }, 'Mark'),
      {
        title: 'Mark mentioned you',
        body: 'in a team chat',
        view: 'team-chat',
        place: { chatId: 'c2' },
      },
    ],
    [
      'a direct message',
      directMessageNotification('u9', 'Olivia'),
      {
        title: 'Message from Olivia',
        body: 'You have a new direct message',
        view: 'team-chat',
        place: { dmPartnerId: 'u9' },
      },
    ],
  ])('%s', (_name, n, expected) => {
    expect({ title: n.title, body: n.body, ...parseNotificationTag(n.tag) }).toEqual(expected);
  });

  it.each(['', 'not json', '{"view": 3}', 'x'.repeat(2000)])('a tag %j leads nowhere', (tag) => {
    expect(parseNotificationTag(tag)).toBeNull();
  });
});
