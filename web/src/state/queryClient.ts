// The one query cache of the client and its policy.

import { QueryClient } from '@tanstack/react-query';

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: 300_000,
        gcTime: 1_800_000,
        refetchOnWindowFocus: false,
        refetchOnReconnect: true,
        retry: 2,
      },
    },
  });
}

/** Per-key departures from the defaults, spread into the queries that use them. */
export const queryOverrides = {
  'mcp-hub-summary': { staleTime: 30_000 },
  'mcp-checkpoints': { refetchInterval: 15_000 },
  'mcp-hub-health': { refetchInterval: 30_000 },
  'mcp-tools-list': { staleTime: 60_000 },
  'inspection-rules': { staleTime: 300_000 },
  'gateway-config-summary': { staleTime: 60_000 },
  'desktop-platform-defaults': { staleTime: 300_000 },
  'tenant-providers': { staleTime: 600_000 },
  // A chat's messages leave memory a minute after its view closes: long
  // chats and answers would otherwise stay for the default half hour.
  'desktop-messages': { gcTime: 60_000 },
} as const;
