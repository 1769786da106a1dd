// The console's reads that are not tab-wide loads (those go through
// `useTabQuery`): each a query options factory over the shared cache.

import { infiniteQueryOptions, queryOptions } from '@tanstack/react-query';

import { accountKeys, adminKeys } from '../data/keys';
import {
  fetchAccountSessions,
  fetchGatewayConfig,
  fetchInvitations,
  fetchOnboarding,
  fetchScimConfig,
} from './api';
import { fetchAuditEventTypes, fetchAuditPage, type AuditCursor, type AuditQuery } from './audit';

export const gatewayConfigQuery = (accountId: string) =>
  queryOptions({
    queryKey: adminKeys.gatewaySummary(accountId),
    queryFn: () => fetchGatewayConfig(accountId),
    staleTime: 60_000,
  });

export const accountSessionsQuery = (accountId: string) =>
  queryOptions({
    queryKey: accountKeys.accountSessions(accountId),
    queryFn: () => fetchAccountSessions(accountId),
  });

export const scimConfigQuery = (accountId: string) =>
  queryOptions({ queryKey: adminKeys.scim(accountId), queryFn: () => fetchScimConfig(accountId) });

export const onboardingQuery = (accountId: string) =>
  queryOptions({
    queryKey: adminKeys.onboarding(accountId),
    queryFn: () => fetchOnboarding(accountId),
  });

export const invitationsQuery = (accountId: string) =>
  queryOptions({
    queryKey: adminKeys.invitations(accountId),
    queryFn: () => fetchInvitations(accountId),
  });

export const auditEventTypesQuery = (accountId: string) =>
  queryOptions({
    queryKey: adminKeys.auditEventTypes(accountId),
    queryFn: () => fetchAuditEventTypes(accountId),
    // Read again whenever the log is shown: an action since adds its type.
    staleTime: 0,
  });

/** The log a page at a time, newest first, read again whenever shown. */
export const auditLogQuery = (accountId: string, query: AuditQuery) =>
  infiniteQueryOptions({
    queryKey: adminKeys.audit(accountId, query),
    queryFn: ({ pageParam }) => fetchAuditPage(accountId, query, pageParam),
    initialPageParam: null as AuditCursor | null,
    getNextPageParam: (last) => last.next,
    staleTime: 0,
  });
