// A small W3C WebDriver client over fetch, enough for WebKitWebDriver.

import { spawn } from 'node:child_process';
import { createServer } from 'node:net';

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

export async function waitFor(check, { timeout = 20000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      const v = await check();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, interval));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message ?? last}` : ''}`);
}

export class Driver {
  // `wrap`: a command line the driver runs under (for example a private keyring).
  static async start({ env, wrap = [] } = {}) {
    const port = await freePort();
    const [cmd, ...args] = [...wrap, 'WebKitWebDriver', `--port=${port}`];
    const proc = spawn(cmd, args, { env, stdio: ['ignore', 'inherit', 'inherit'] });
    const driver = new Driver(`http://127.0.0.1:${port}`, proc);
    await waitFor(async () => (await fetch(`${driver.base}/status`)).ok, { what: 'WebKitWebDriver' });
    return driver;
  }

  constructor(base, proc) {
    this.base = base;
    this.proc = proc;
  }

  async request(method, path, body) {
    const res = await fetch(this.base + path, {
      method,
      headers: body ? { 'content-type': 'application/json' } : undefined,
      body: body ? JSON.stringify(body) : undefined,
    });
    const json = await res.json();
    if (!res.ok) {
      throw new Error(`${method} ${path}: ${json.value?.error ?? res.status} ${json.value?.message ?? ''}`);
    }
    return json.value;
  }

  async newSession(binary, args) {
    const value = await this.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    return new Session(this, value.sessionId);
  }

  stop() {
    this.proc.kill('SIGTERM');
  }
}

export class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }

  req(method, path, body) {
    return this.driver.request(method, `/session/${this.id}${path}`, body);
  }

  execute(fn, ...args) {
    return this.req('POST', '/execute/sync', { script: `return (${fn}).apply(null, arguments)`, args });
  }

  // `fn` receives the arguments and then a callback for its result.
  executeAsync(fn, ...args) {
    return this.req('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1]; (${fn}).apply(null, [...Array.prototype.slice.call(arguments, 0, -1), done])`,
      args,
    });
  }

  async find(css) {
    const element = await this.req('POST', '/element', { using: 'css selector', value: css });
    return Object.values(element)[0];
  }

  async click(css) {
    await this.req('POST', `/element/${await this.find(css)}/click`, {});
  }

  // Moves the pointer onto the middle of the element, as a hovering user would.
  async hover(css) {
    const element = { 'element-6066-11e4-a52e-4f735466cecf': await this.find(css) };
    await this.req('POST', '/actions', {
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [{ type: 'pointerMove', duration: 0, origin: element, x: 0, y: 0 }],
        },
      ],
    });
  }

  async screenshotPng() {
    return Buffer.from(await this.req('GET', '/screenshot'), 'base64');
  }

  async delete() {
    try {
      await this.req('DELETE', '');
    } catch {
      // the browser may already be gone
    }
  }
}
