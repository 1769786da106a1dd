// Starts the devstack in the foreground on the development profile's ports.
// Stop it with Ctrl+C.

import { startBackend } from './backend/backend';
import { loadSigningKeys } from './backend/keys';
import { startControl } from './control';
import { addNotification } from './notifications';
import { startDataPlane } from './services/dataPlane';
import { startGateway } from './services/gateway';
import { startInspection } from './services/inspection';
import { startToolHub } from './services/toolHub';
import { startWebService } from './services/webService';
import { startUpdateServer } from './services/updateServer';
import { migrate, openDatabase } from './db';
import { startDemoDevices } from './demoDevices';
import { CONTROL_PORT, developmentSettings, portOf } from './ports';
import type { Running } from './server';

async function main(): Promise<void> {
  const running: Running[] = [];
  const url = process.env.DATABASE_URL;
  const db = await openDatabase({ url });
  const applied = await migrate(db);
  console.log(
    `devstack: database ${url ? 'from DATABASE_URL' : 'embedded in devstack/.state/pgdata'}` +
      (applied.length ? ` (applied ${applied.join(', ')})` : ' (up to date)'),
  );
  const demo = await startDemoDevices(db);
  console.log('devstack: demo devices hold and share the keys of encrypted team chats');
  const settings = developmentSettings();
  const backendUrl = settings.backend_url!;
  const keys = await loadSigningKeys(`${backendUrl}/auth/v1`);
  let autoSignIn = process.env.DEVSTACK_AUTO_SIGN_IN || null;
  let tokenSeconds = 3600;
  const backend = await startBackend({
    db,
    keys,
    anonKey: settings.backend_anon_key!,
    port: portOf(backendUrl),
    clients: [
      {
        id: settings.oidc_client_id!,
        redirectUris: [`${settings.app_identifier}://oauth/callback`],
      },
    ],
    autoSignIn: () => autoSignIn,
    accessTokenSeconds: () => tokenSeconds,
  });
  running.push(backend);
  console.log(`devstack: backend on ${backend.url} (REST at /rest/v1, sign-in at /auth/v1)`);
  if (autoSignIn) console.log(`devstack: signing in ${autoSignIn} without the sign-in page`);
  const gateway = await startGateway({
    keys,
    port: portOf(settings.gateway_base_url!),
    paceMs: Number(process.env.DEVSTACK_GATEWAY_PACE_MS ?? 15),
  });
  running.push(gateway);
  console.log(`devstack: AI gateway on ${gateway.url}/v1 (demonstration model)`);
  const dataPlane = await startDataPlane({ keys, port: portOf(settings.data_plane_url!) });
  running.push(dataPlane);
  console.log(`devstack: AI data plane on ${dataPlane.url}`);
  const updates = await startUpdateServer({
    port: portOf(settings.update_endpoint!),
    currentVersion: '1.9.7',
    packagePath: process.env.DEVSTACK_UPDATE_PACKAGE ?? null,
    version: process.env.DEVSTACK_UPDATE_VERSION ?? null,
    pieceDelayMs: Number(process.env.DEVSTACK_UPDATE_PIECE_DELAY_MS ?? 150),
    db,
    keys,
  });
  running.push(updates);
  console.log(
    `devstack: update server on ${updates.url}` +
      (process.env.DEVSTACK_UPDATE_PACKAGE
        ? ` offering ${process.env.DEVSTACK_UPDATE_PACKAGE}`
        : ' (no update offered)'),
  );
  const web = await startWebService({
    db,
    keys,
    port: portOf(settings.web_service_url!),
    gatewayUrl: settings.gateway_base_url!,
  });
  running.push(web);
  console.log(`devstack: web service on ${web.url}`);
  const hub = await startToolHub({ db, keys, port: portOf(settings.mcp_hub_url!) });
  running.push(hub);
  console.log(`devstack: MCP tool hub on ${hub.url}/mcp`);
  const inspection = await startInspection({
    keys,
    port: portOf(settings.inspection_gateway_url!),
  });
  running.push(inspection);
  console.log(`devstack: inspection gateway on ${inspection.url}/analyse`);
  const names = [
    'backend',
    'gateway',
    'data-plane',
    'update-server',
    'web-service',
    'mcp-hub',
    'inspection',
  ];
  const control = await startControl(
    CONTROL_PORT,
    () => running.slice(0, names.length).map((r, i) => ({ name: names[i]!, url: r.url })),
    {
      autoSignIn: { get: () => autoSignIn, set: (email) => (autoSignIn = email) },
      tokenLifetime: { get: () => tokenSeconds, set: (seconds) => (tokenSeconds = seconds) },
      addNotification: (n) => addNotification(db, n),
      offerUpdate: (path, version) => updates.offer(path, version),
      demoLink: (code) => demo.link(code),
    },
  );
  running.push(control);
  console.log(
    `devstack: control on ${control.url} (GET /health, faults at /faults; see docs/devstack.md)`,
  );
  const stop = async () => {
    demo.close();
    await Promise.all(running.map((r) => r.close()));
    await db.close();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main().catch((e: unknown) => {
  console.error('devstack failed to start:', e);
  process.exit(1);
});
