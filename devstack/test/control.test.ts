import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startControl } from '../src/control';

test('control endpoint answers its health check and 404 elsewhere', async () => {
  const control = await startControl(0, () => [{ name: 'backend', url: 'http://127.0.0.1:1' }]);
  try {
    const ok = await fetch(`${control.url}/health`);
    assert.equal(ok.status, 200);
    assert.deepEqual(await ok.json(), {
      status: 'ok',
      services: [{ name: 'backend', url: 'http://127.0.0.1:1' }],
    });
    assert.equal((await fetch(`${control.url}/nope`)).status, 404);
  } finally {
    await control.close();
  }
});

test('faults: a chosen status, a dropped connection, a cut answer, down and back', async () => {
  const { listen, sendJson } = await import('../src/server');
  const service = await listen(
    0,
    (_req, res) => sendJson(res, 200, { answer: 'x'.repeat(2000) }),
    'svc',
  );
  const control = await startControl(0, () => [{ name: 'svc', url: service.url }]);
  const set = (fault: Record<string, unknown>) =>
    fetch(`${control.url}/faults`, {
      method: 'POST',
      body: JSON.stringify({ service: 'svc', ...fault }),
    });
  try {
    assert.equal((await set({ mode: 'status', status: 503, retryAfter: 2, count: 1 })).status, 200);
    const limited = await fetch(service.url);
    assert.equal(limited.status, 503);
    assert.equal(limited.headers.get('retry-after'), '2');
    assert.equal((await fetch(service.url)).status, 200, 'the count ran out');

    // A fault for some requests only: writes to one path.
    await set({ mode: 'status', status: 503, method: 'POST', path: '/rest/v1/desktop_messages' });
    assert.equal(
      (await fetch(`${service.url}/rest/v1/desktop_messages`)).status,
      200,
      'a read goes',
    );
    assert.equal(
      (await fetch(`${service.url}/rest/v1/desktop_messages`, { method: 'POST', body: '{}' }))
        .status,
      503,
    );
    assert.equal(
      (await fetch(`${service.url}/rest/v1/other`, { method: 'POST', body: '{}' })).status,
      200,
    );
    await fetch(`${control.url}/faults/svc`, { method: 'DELETE' });

    await set({ mode: 'drop', count: 1 });
    await assert.rejects(fetch(service.url));

    await set({ mode: 'cut', count: 1 });
    await assert.rejects(async () => JSON.parse(await (await fetch(service.url)).text()));

    await set({ mode: 'down' });
    await assert.rejects(fetch(service.url));
    await fetch(`${control.url}/faults/svc`, { method: 'DELETE' });
    assert.equal((await fetch(service.url)).status, 200, 'back up');

    assert.equal((await set({ mode: 'explode' })).status, 400);
    assert.equal(
      (
        await fetch(`${control.url}/faults`, {
          method: 'POST',
          body: JSON.stringify({ service: 'nope', mode: 'drop' }),
        })
      ).status,
      400,
    );
  } finally {
    await fetch(`${control.url}/faults`, { method: 'DELETE' });
    await control.close();
    await service.close();
  }
});

test('auto sign-in: read, changed, turned off, and bad input refused', async () => {
  let email: string | null = 'mia.member@acme.example';
  const control = await startControl(0, () => [], {
    autoSignIn: { get: () => email, set: (e) => (email = e) },
  });
  const put = (body: string) => fetch(`${control.url}/auto-sign-in`, { method: 'PUT', body });
  try {
    assert.deepEqual(await (await fetch(`${control.url}/auto-sign-in`)).json(), {
      email: 'mia.member@acme.example',
    });
    const cases: [string, number, string | null][] = [
      ['{"email": "mark.manager@acme.example"}', 200, 'mark.manager@acme.example'],
      ['{"email": null}', 200, null],
      ['{"email": 42}', 400, null],
      ['{"email": "not an address"}', 400, null],
      ['not json', 400, null],
    ];
    for (const [body, status, after] of cases) {
      assert.equal((await put(body)).status, status, body);
      assert.equal(email, after, body);
    }
  } finally {
    await control.close();
  }
});

test('going down ends upgraded connections too, so it does not wait on them', async () => {
  const { listen, sendJson } = await import('../src/server');
  const { connect } = await import('node:net');
  const service = await listen(0, (_req, res) => sendJson(res, 200, {}), 'ws-svc');
  // A WebSocket-like upgrade the service keeps open, as realtime does.
  service.server.on('upgrade', (_req, socket) => {
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\nConnection: Upgrade\r\n\r\n',
    );
  });
  const control = await startControl(0, () => [{ name: 'ws-svc', url: service.url }]);
  const client = connect(service.port, '127.0.0.1');
  const switched = new Promise((ok) => client.once('data', ok));
  client.write('GET / HTTP/1.1\r\nHost: x\r\nUpgrade: test\r\nConnection: Upgrade\r\n\r\n');
  await switched;
  const ended = new Promise((ok) => client.once('close', ok));
  try {
    const down = await fetch(`${control.url}/faults`, {
      method: 'POST',
      body: JSON.stringify({ service: 'ws-svc', mode: 'down' }),
      signal: AbortSignal.timeout(5000),
    });
    assert.equal(down.status, 200);
    await ended;
    await assert.rejects(fetch(service.url));
  } finally {
    client.destroy();
    await fetch(`${control.url}/faults`, { method: 'DELETE' });
    await control.close();
    await service.close();
  }
});

test('token lifetime: read, changed, and bad input refused', async () => {
  let seconds = 3600;
  const control = await startControl(0, () => [], {
    tokenLifetime: { get: () => seconds, set: (s) => (seconds = s) },
  });
  const put = (body: string) => fetch(`${control.url}/token-lifetime`, { method: 'PUT', body });
  try {
    assert.deepEqual(await (await fetch(`${control.url}/token-lifetime`)).json(), {
      seconds: 3600,
    });
    const cases: [string, number, number][] = [
      ['{"seconds": 20}', 200, 20],
      ['{"seconds": 0}', 400, 20],
      ['{"seconds": 1.5}', 400, 20],
      ['{"seconds": "60"}', 400, 20],
      ['not json', 400, 20],
    ];
    for (const [body, status, after] of cases) {
      assert.equal((await put(body)).status, status, body);
      assert.equal(seconds, after, body);
    }
  } finally {
    await control.close();
  }
});

test('recorded AI requests: the system prompt in either form, listed and cleared through the control endpoint', async () => {
  const { requests } = await import('../src/requests');
  requests.clear();
  const cases: [string, Record<string, unknown>, string | null][] = [
    ['field', { model: 'm', system: 'Be brief.', messages: [] }, 'Be brief.'],
    [
      'blocks',
      {
        system: [
          { type: 'text', text: 'Be ' },
          { type: 'text', text: 'kind.' },
        ],
      },
      'Be kind.',
    ],
    [
      'turn',
      {
        messages: [
          { role: 'system', content: 'From a turn.' },
          { role: 'user', content: 'hi' },
        ],
      },
      'From a turn.',
    ],
    ['none', { messages: [{ role: 'user', content: 'hi' }] }, null],
  ];
  for (const [, body] of cases) requests.record('gateway', body);
  const control = await startControl(0, () => []);
  try {
    const listed = (await (await fetch(`${control.url}/requests`)).json()) as {
      system: string | null;
    }[];
    assert.deepEqual(
      listed.map((r) => r.system),
      cases.map(([, , want]) => want),
    );
    await fetch(`${control.url}/requests`, { method: 'DELETE' });
    assert.deepEqual(await (await fetch(`${control.url}/requests`)).json(), []);
  } finally {
    await control.close();
  }
});

test('only local tools drive the control endpoint: other names and web pages are refused', async () => {
  const { request } = await import('node:http');
  const control = await startControl(0, () => [{ name: 'svc', url: 'http://127.0.0.1:1' }]);
  const port = new URL(control.url).port;
  // fetch() fixes the Host header, so these go out by hand.
  const send = (headers: Record<string, string>, method = 'POST') =>
    new Promise<number>((resolve, reject) => {
      const req = request(
        {
          host: '127.0.0.1',
          port,
          path: '/faults',
          method,
          headers: { 'content-type': 'application/json', ...headers },
        },
        (res) => {
          res.resume();
          resolve(res.statusCode ?? 0);
        },
      );
      req.on('error', reject);
      req.end(JSON.stringify({ service: 'svc', mode: 'status', status: 503 }));
    });
  try {
    const cases: [string, Record<string, string>, number][] = [
      ['a rebound name', { host: `attacker.example:${port}` }, 403],
      ['another site', { host: `127.0.0.1:${port}`, origin: 'https://attacker.example' }, 403],
      ['a cross-site fetch', { host: `127.0.0.1:${port}`, 'sec-fetch-site': 'cross-site' }, 403],
      ['a local tool', { host: `127.0.0.1:${port}` }, 200],
      ['a local page', { host: `localhost:${port}`, origin: `http://localhost:${port}` }, 200],
    ];
    for (const [who, headers, status] of cases) assert.equal(await send(headers), status, who);
    await fetch(`${control.url}/faults`, { method: 'DELETE' });
  } finally {
    await control.close();
  }
});

test('a failure inside a service answers 500 without its cause', async () => {
  const { listen } = await import('../src/server');
  const errors: unknown[] = [];
  const original = console.error;
  console.error = (...args: unknown[]) => void errors.push(args);
  const svc = await listen(0, async () => {
    throw new Error('connection string postgres://user:secret@db/x');
  });
  try {
    const res = await fetch(`${svc.url}/`);
    assert.equal(res.status, 500);
    const text = await res.text();
    assert.ok(!text.includes('secret'), text);
    assert.deepEqual(JSON.parse(text), { error: 'internal error' });
    assert.equal(errors.length, 1, 'the cause is logged');
  } finally {
    console.error = original;
    await svc.close();
  }
});

test('notifications and update offers: passed on when well-formed, bad input refused', async () => {
  const added: unknown[] = [];
  const offers: [string | null, string | null][] = [];
  const control = await startControl(0, () => [], {
    addNotification: async (n) => {
      if (n.account !== 'acme') throw new Error(`no account with slug ${n.account}`);
      added.push(n);
      return 'n1';
    },
    offerUpdate: (path, version) => offers.push([path, version]),
  });
  const send = (method: string, path: string, body: string) =>
    fetch(`${control.url}${path}`, { method, body });
  try {
    const cases: [string, string, string, number][] = [
      ['POST', '/notifications', '{"account": "acme", "body": "Hi", "type": "warning"}', 201],
      ['POST', '/notifications', '{"account": "nope", "body": "Hi"}', 400],
      ['POST', '/notifications', '{"account": "acme"}', 400],
      ['POST', '/notifications', '{"account": "acme", "body": "Hi", "link": 3}', 400],
      ['POST', '/notifications', '{"account": "acme", "body": "Hi", "expiresInMinutes": "1"}', 400],
      ['POST', '/notifications', '[]', 400],
      ['PUT', '/update-offer', '{"path": "/tmp/pkg", "version": "2.0.0"}', 200],
      ['PUT', '/update-offer', '{"path": null}', 200],
      ['PUT', '/update-offer', '{"path": 1}', 400],
    ];
    for (const [method, path, body, status] of cases) {
      assert.equal((await send(method, path, body)).status, status, body);
    }
    assert.equal(added.length, 1);
    assert.deepEqual(offers, [
      ['/tmp/pkg', '2.0.0'],
      [null, null],
    ]);
  } finally {
    await control.close();
  }
});
