import { describe, expect, it } from 'vitest';

import type { Tool } from '../services/hub';
import { offeredTools } from './tools';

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
