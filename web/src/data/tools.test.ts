import { describe, expect, it } from 'vitest';

import type { Tool } from '../services/hub';
import { assistantTools, offeredTools } from './tools';

const listed: Tool[] = [{ name: 'search', description: 'Search the wiki' } as Tool];

describe('the tools the composer may offer', () => {
  // A disabled or failed query keeps the data of its last good read: none
  // of that may be offered.
  it.each([
    ['a healthy hub and a fresh list', true, { data: listed, isError: false }, listed],
    [
      'a hub gone unhealthy (the list kept from before)',
      false,
      { data: listed, isError: false },
      [],
    ],
    ['a failed refresh (the list kept from before)', true, { data: listed, isError: true }, []],
    ['a list not read yet', true, { data: undefined, isError: false }, []],
  ])('%s', (_, healthy, list, offered) => {
    expect(offeredTools(healthy, list)).toEqual(offered);
  });
});

describe('the tools the assistant may call', () => {
  const tool = (name: string, requiredRole: string | null = null) => ({
    name,
    description: '',
    inputSchema: {},
    namespace: 'x',
    requiredRole,
  });
  const offered = [
    tool('files.search'),
    tool('files.delete', 'owner'),
    tool('crm.lookup', 'member'),
  ];
  it.each<[string, Partial<Parameters<typeof assistantTools>[0]>, string[]]>([
    ['everything allows it', {}, ['files.search', 'crm.lookup']],
    ['without the tools permission', { mayUseTools: false }, []],
    ['the account turned it off', { accountAllows: false }, []],
    ['the account setting not read yet', { accountAllows: undefined }, []],
    ['the chat turned it off', { chatAllows: false }, []],
    ['the hub offers nothing', { offered: [] }, []],
  ])('%s', (_, over, names) => {
    const chosen = assistantTools({
      offered,
      mayUseTools: true,
      accountAllows: true,
      chatAllows: true,
      ...over,
    });
    expect(chosen.map((t) => t.name)).toEqual(names);
  });
});
