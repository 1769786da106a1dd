import { renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { e2ee } from '../crypto';
import { useSenderChecks } from './senderChecks';

afterEach(() => vi.restoreAllMocks());

describe('sender checks of a chat’s turns', () => {
  it('checks a content against the signer it names, else its sender; an unsigned answer is not checked', async () => {
    const at = '2026-12-18T10:00:00.000Z';
    const rows = [
      { id: 'question', sender_id: 'mia', content: { ciphertext: 'q' }, created_at: at },
      {
        id: 'answer',
        sender_id: null,
        content: { ciphertext: 'a', signer: 'mia' },
        created_at: at,
      },
      { id: 'older-answer', sender_id: null, content: { ciphertext: 'o' }, created_at: at },
      { id: 'copy', sender_id: 'bea', content: { ciphertext: 'c', signer: 'eve' }, created_at: at },
    ];
    const asked: string[] = [];
    vi.spyOn(e2ee, 'checkSender').mockImplementation(async (_content, { senderId }) => {
      asked.push(senderId);
      return senderId === 'eve' ? 'unverified' : 'signed';
    });
    const { result } = renderHook(() => useSenderChecks(rows, 'chat-1'));
    await vi.waitFor(() => expect([...result.current]).toEqual(['copy']));
    expect(asked.sort()).toEqual(['eve', 'mia', 'mia']);
  });
});
