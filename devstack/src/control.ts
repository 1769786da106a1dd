// The devstack's own control endpoint: health of the stack.

import { listen, sendJson, type Running } from './server';

export interface ServiceStatus {
  name: string;
  url: string;
}

export async function startControl(port: number, services: () => ServiceStatus[]): Promise<Running> {
  return listen(port, (req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    if (req.method === 'GET' && path === '/health') {
      sendJson(res, 200, { status: 'ok', services: services() });
      return;
    }
    sendJson(res, 404, { error: 'not found' });
  });
}
