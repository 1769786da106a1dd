import { describe, expect, it } from 'vitest';

import { NOT_AVAILABLE } from '../crypto';
import { plainText } from './chats';

describe('the text of a stored content', () => {
  const sealed = { iv: 'aXY=', ephemeral_pub: { kty: 'EC' }, ciphertext: 'Y3Q=' };
  it.each<[string, unknown, string | null]>([
    ['the plain form', { plaintext: 'Hello' }, 'Hello'],
    ['an older bare text', 'Hello', 'Hello'],
    ['the group form (read with the chat key)', { iv: 'aXY=', ciphertext: 'Y3Q=' }, null],
    ['the per-device form (read with the device key)', { 'device-1': sealed }, null],
    ['a plaintext that is not text', { plaintext: 5 }, NOT_AVAILABLE],
    ['an object of no known form', { body: 'Hello' }, NOT_AVAILABLE],
    ['a list', ['Hello'], NOT_AVAILABLE],
    ['a number', 5, NOT_AVAILABLE],
    ['nothing', null, NOT_AVAILABLE],
  ])('%s', (_, content, text) => {
    expect(plainText(content)).toBe(text);
  });
});
