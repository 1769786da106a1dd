import { describe, expect, it } from 'vitest';

import { mentionsUser } from '../data/messaging/model';
import { insertMention, mentionAt, mentionOf } from './mentions';

describe('writing a mention', () => {
  it.each<[string, string, number | undefined, ReturnType<typeof mentionAt>]>([
    ['an "@" at the start', '@be', undefined, { start: 0, query: 'be' }],
    ['after a space', 'hi @Mi', undefined, { start: 3, query: 'Mi' }],
    ['just the "@"', 'hi @', undefined, { start: 3, query: '' }],
    ['an address is no mention', 'mail me@exa', undefined, null],
    ['a space since ends it', 'hi @bea ', undefined, null],
    ['the caret before it', 'hi @bea', 2, null],
    ['the caret inside a word', 'hi @bea and', 7, { start: 3, query: 'bea' }],
  ])('%s', (_, text, caret, found) => {
    expect(mentionAt(text, caret ?? text.length)).toEqual(found);
  });

  it.each([
    ['a name with a space, quoted', { name: 'Bea Owner', email: 'bea@x.example' }, '@"Bea Owner"'],
    ['a one-word name', { name: 'Bea', email: 'bea@x.example' }, '@Bea'],
    ['no name: the address', { name: ' ', email: 'bea.owner@x.example' }, '@bea.owner'],
    ['neither', { name: '', email: '' }, null],
  ])('writes %s', (_, member, mention) => {
    expect(mentionOf(member)).toBe(mention);
  });

  it('replaces what was typed, keeps the rest, and is read back as a mention of that member', () => {
    const bea = {
      userId: 'b',
      name: 'Bea Owner',
      email: 'bea@x.example',
      pictureUrl: null,
      role: 'member',
    };
    const text = 'ask @be about it';
    const done = insertMention(text, mentionAt(text, 7)!, mentionOf(bea)!);
    expect(done).toEqual({ text: 'ask @"Bea Owner" about it', caret: 17 });
    const atEnd = insertMention('hi @b', mentionAt('hi @b', 5)!, '@Bea');
    expect(atEnd).toEqual({ text: 'hi @Bea ', caret: 8 });
    expect(mentionsUser(done.text, [bea], 'b')).toBe(true);
  });
});
