import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { describe, expect, it } from 'vitest';

import { accountKeys } from '../data/keys';
import type { AccountMember } from '../data/accounts';
import { useAccountMembers } from './queries';

const member = (userId: string, name: string, role = 'member'): AccountMember => ({
  userId,
  name,
  email: `${name.toLowerCase()}@example.test`,
  pictureUrl: null,
  role,
});

describe('account members', () => {
  it('names people of the other accounts too, without making them members', () => {
    const queries = new QueryClient({ defaultOptions: { queries: { staleTime: Infinity } } });
    queries.setQueryData(accountKeys.userAccounts('mia'), [
      { id: 'acme', name: 'Acme', slug: 'acme', role: 'member' },
      { id: 'beta', name: 'Beta', slug: 'beta', role: 'member' },
    ]);
    queries.setQueryData(accountKeys.members('acme'), [
      member('ada', 'Ada'),
      member('mia', 'Mia (Acme)'),
    ]);
    queries.setQueryData(accountKeys.members('beta'), [member('bea', 'Bea'), member('mia', 'Mia')]);
    const wrapper = ({ children }: { children: ReactNode }) => (
      <QueryClientProvider client={queries}>{children}</QueryClientProvider>
    );

    const { result } = renderHook(() => useAccountMembers('beta', 'mia'), { wrapper });

    expect([...result.current.byId.keys()]).toEqual(['bea', 'mia']);
    expect(result.current.people.get('ada')?.name).toBe('Ada');
    expect(result.current.people.get('mia')?.name).toBe('Mia'); // the active account's entry
  });
});
