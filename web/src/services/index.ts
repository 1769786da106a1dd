// The organisation's services as the views reach them. The sign-in service
// installs the token source once at start; until then every call that needs
// a token fails with the feature's "not authenticated" text.

import { buildConfig } from '../config';
import { createServiceClient, type ServiceClient } from './client';

export { ServiceError, type ErrorTexts, type ServiceRequest, type ServiceClient } from './client';

type TokenSource = () => Promise<string | null>;

let tokenSource: TokenSource = async () => null;

/** Where the services take the bearer token from (the sign-in service's `getAccessToken`). */
export function setTokenSource(source: TokenSource): void {
  tokenSource = source;
}

/** A current access token from the installed source, or null. */
export const currentAccessToken = (): Promise<string | null> => tokenSource();

const make = (
  name: string,
  setting: 'web_service_url' | 'mcp_hub_url' | 'inspection_gateway_url',
) =>
  createServiceClient({
    name,
    baseUrl: () => buildConfig[setting],
    getAccessToken: () => tokenSource(),
  });

/** Members, invitations, device sessions, gateway configuration. */
export const webService: ServiceClient = make('Web service', 'web_service_url');
/** The MCP tool hub (JSON-RPC over HTTP, health probe). */
export const mcpHub: ServiceClient = make('MCP hub', 'mcp_hub_url');
/** The inspection gateway that scans files. */
export const inspectionGateway: ServiceClient = make('Varnel Gateway', 'inspection_gateway_url');
