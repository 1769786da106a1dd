import { describe, expect, it } from 'vitest';

import { threadLayout } from './layout';

// Local times keep each message on its day in any time zone.
const at = (day: string, time: string) => new Date(`${day}T${time}`).toISOString();

describe('the layout of a thread', () => {
  it.each<[string, { senderId: string | null; createdAt: string }[], string[]]>([
    ['nothing', [], []],
    [
      'a day line before the first message and at each new day',
      [
        { senderId: 'bea', createdAt: at('2026-12-16', '23:58') },
        { senderId: 'bea', createdAt: at('2026-12-17', '00:01') },
      ],
      ['[2026-12-16] bea', '[2026-12-17] bea'],
    ],
    [
      'one sender within five minutes is one group; a pause or another sender starts the next',
      [
        { senderId: 'bea', createdAt: at('2026-12-17', '09:00') },
        { senderId: 'bea', createdAt: at('2026-12-17', '09:04') },
        { senderId: 'bea', createdAt: at('2026-12-17', '09:10') },
        { senderId: 'me', createdAt: at('2026-12-17', '09:11') },
        { senderId: 'bea', createdAt: at('2026-12-17', '09:12') },
      ],
      ['[2026-12-17] bea', '+ bea', 'bea', 'me', 'bea'],
    ],
    [
      'an unreadable time neither groups nor starts a day',
      [
        { senderId: 'bea', createdAt: at('2026-12-17', '09:00') },
        { senderId: 'bea', createdAt: 'soon' },
      ],
      ['[2026-12-17] bea', 'bea'],
    ],
  ])('%s', (_, messages, expected) => {
    const places = threadLayout(messages);
    expect(
      places.map(
        (p, i) => `${p.day ? `[${p.day}] ` : ''}${p.continues ? '+ ' : ''}${messages[i]!.senderId}`,
      ),
    ).toEqual(expected);
  });
});
