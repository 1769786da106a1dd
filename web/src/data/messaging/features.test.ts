import { describe, expect, it } from 'vitest';

import { filesCaption, parseFiles } from './files';
import { countReactions, REACTIONS, type Reaction } from './reactions';
import { hearTyping, TYPING_SHOWN_MS, typingNow } from './typing';

describe('reactions counted', () => {
  const r = (
    messageId: string,
    userId: string,
    emoji: string,
    id = `${messageId}${userId}${emoji}`,
  ): Reaction => ({
    id,
    messageId,
    userId,
    emoji,
  });
  it('per message, per emoji in the offered order, each person once, the user’s marked', () => {
    const counted = countReactions(
      [
        r('m1', 'bea', '🎉'),
        r('m1', 'me', '👍'),
        r('m1', 'bea', '👍'),
        r('m1', 'bea', '👍', 'twice'),
        r('m2', 'bea', '❤️'),
        // Not offered, or not readable on this device.
        r('m2', 'bea', 'hello'),
        r('m2', 'bea', '[Encrypted — not available on this device]'),
      ],
      'me',
    );
    expect(counted.get('m1')).toEqual([
      { emoji: '👍', userIds: ['me', 'bea'], mine: true },
      { emoji: '🎉', userIds: ['bea'], mine: false },
    ]);
    expect(counted.get('m2')).toEqual([{ emoji: '❤️', userIds: ['bea'], mine: false }]);
    expect(counted.has('m3')).toBe(false);
    expect(REACTIONS.indexOf('👍')).toBeLessThan(REACTIONS.indexOf('🎉'));
  });
});

describe('who is typing', () => {
  it.each<[string, [string, number][], number, string[]]>([
    ['nobody', [], 0, []],
    ['someone just now', [['bea', 1000]], 1500, ['bea']],
    ['an announcement too old', [['bea', 1000]], 1000 + TYPING_SHOWN_MS, []],
    [
      'the user is left out',
      [
        ['me', 1000],
        ['bea', 900],
      ],
      1500,
      ['bea'],
    ],
    [
      'oldest first',
      [
        ['mark', 1200],
        ['bea', 1000],
      ],
      1500,
      ['bea', 'mark'],
    ],
  ])('%s', (_, heard, now, shown) => {
    expect(typingNow(new Map(heard), now, 'me')).toEqual(shown);
  });

  it('a sent message ends the note at once', () => {
    const heard = hearTyping(new Map(), { userId: 'bea' }, 1000);
    expect([...heard]).toEqual([['bea', 1000]]);
    expect([...hearTyping(heard, { userId: 'bea', stopped: true }, 1100)]).toEqual([]);
  });
});

describe('a message’s files', () => {
  it('read back what was written, leaving out what does not read', () => {
    const file = {
      name: 'a.txt',
      type: 'text/plain',
      size: 3,
      path: 'conversations/dm/x/1',
      scan: 'pass',
    };
    const sealed = {
      ...file,
      name: 'b.png',
      type: 'image/png',
      key: 'a2V5',
      iv: 'aXY=',
      scan: 'sanitised',
    };
    expect(
      parseFiles(
        JSON.stringify([file, sealed, { name: 'no path', size: 1 }, 'x', { ...file, size: '3' }]),
      ),
    ).toEqual([file, sealed]);
    for (const junk of [null, '', 'nope', '{}']) expect(parseFiles(junk)).toEqual([]);
  });

  it('a message of files alone is stored with their names, for older clients', () => {
    expect(filesCaption([{ name: 'a.txt' }, { name: 'b.png' }])).toBe('📎 a.txt\n📎 b.png');
  });
});
