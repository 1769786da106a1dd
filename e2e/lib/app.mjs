// Starts the development build under WebKitWebDriver and reaches its
// bridge from the page, the way the web client does.

import { spawn, execFile } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { Driver, waitFor } from './webdriver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const root = resolve(here, '../..');
const buildDir = process.env.BRINDLECOT_BUILD ?? join(root, 'build/app');
export const appBinary = join(buildDir, 'native/brindlecot-desktop');
export const watcherBinary = join(buildDir, 'native/status-notifier-watcher');
export const notificationServerBinary = join(buildDir, 'native/notification-server');
export const artifacts = join(root, 'e2e/artifacts');
export const appId = 'com.brindlecot.desktop';

const run = promisify(execFile);

// Installed once per page: records events and routes answers of the calls
// made from the tests (string ids, so they never meet the client's own).
function installProbe() {
  if (window.__e2e) return true;
  const receiver = window.__BRINDLECOT_IPC__;
  if (!receiver) return false;
  const probe = { events: [], waiters: new Map(), next: 1 };
  const original = receiver.receive.bind(receiver);
  receiver.receive = (batch) => {
    for (const m of [].concat(batch)) {
      if ('event' in m) probe.events.push(m);
      if ('id' in m && probe.waiters.has(m.id)) {
        probe.waiters.get(m.id)(m);
        probe.waiters.delete(m.id);
      }
    }
    original(batch);
  };
  window.__e2e = probe;
  return true;
}

const CONTROL = 'http://127.0.0.1:8609';

// A kept-alive connection the devstack has just closed fails the next
// request at once; such a request is made again.
async function control(path, init) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await fetch(`${CONTROL}${path}`, init);
    } catch (e) {
      if (attempt === 3) throw e;
    }
  }
}

/** Who the devstack signs in without its page. */
export async function autoSignIn() {
  return (await (await control('/auto-sign-in')).json()).email;
}

/** Sets who the devstack signs in without its page (null shows the page). */
export async function setAutoSignIn(email) {
  const res = await control('/auto-sign-in', { method: 'PUT', body: JSON.stringify({ email }) });
  if (!res.ok) throw new Error(`auto sign-in: ${res.status} ${await res.text()}`);
  return (await res.json()).email;
}

/**
 * Sets a fault of a devstack service (`{service, mode, status, retryAfter,
 * count}`, see devstack/src/faults.ts); null clears every fault.
 */
export async function fault(body) {
  const res = await control('/faults', {
    method: body ? 'POST' : 'DELETE',
    headers: { 'Content-Type': 'application/json' },
    body: body ? JSON.stringify(body) : undefined,
  });
  if (!res.ok) throw new Error(`fault ${JSON.stringify(body)}: ${res.status} ${await res.text()}`);
}

/** The AI requests the gateway and the data plane accepted, oldest first. */
export async function recordedRequests() {
  return (await control('/requests')).json();
}

/** How long the access tokens the devstack issues from now on last. */
export async function setTokenLifetime(seconds) {
  const res = await control('/token-lifetime', { method: 'PUT', body: JSON.stringify({ seconds }) });
  if (!res.ok) throw new Error(`token lifetime: ${res.status} ${await res.text()}`);
}

/**
 * What a second person's computer would have apart: a home, a session bus
 * (so it is an instance of its own) and a session keyring. The stand-in
 * browser of the journeys' home is registered there too.
 */
async function separateSession() {
  const scratch = mkdtempSync(join(tmpdir(), 'e2e-person-'));
  const home = join(scratch, 'home');
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_RUNTIME_DIR: join(scratch, 'run'),
  };
  mkdirSync(join(env.XDG_DATA_HOME, 'applications'), { recursive: true });
  mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  for (const [from, to] of [
    [join(process.env.XDG_DATA_HOME, 'applications/e2e-browser.desktop'), join(env.XDG_DATA_HOME, 'applications/e2e-browser.desktop')],
    [join(process.env.XDG_CONFIG_HOME, 'mimeapps.list'), join(env.XDG_CONFIG_HOME, 'mimeapps.list')],
  ]) {
    if (existsSync(from)) copyFileSync(from, to);
  }
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], {
    env,
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const address = await new Promise((resolvePromise, reject) => {
    let out = '';
    bus.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolvePromise(out.trim());
    });
    bus.on('exit', (code) => reject(new Error(`dbus-daemon ended (${code})`)));
  });
  env.DBUS_SESSION_BUS_ADDRESS = address;
  return {
    env,
    close() {
      bus.kill('SIGTERM');
      rmSync(scratch, { recursive: true, force: true });
    },
  };
}

/** Whether the environment selects WebKit's shared-memory renderer. */
export function sharedMemoryRenderer(env = process.env) {
  const value = env.WEBKIT_DISABLE_DMABUF_RENDERER;
  return value !== undefined && value !== '0';
}

export class App {
  // `signIn`: sign in through the stand-in browser (needs the devstack that
  // e2e/run.sh starts); false leaves the first screen as it is.
  // `as`: the seeded user's address to sign in as (the devstack's automatic
  // sign-in is switched to them for this sign-in).
  // `separate`: a second person's instance, with its own home, session bus
  // and keyring (see separateSession).
  // `binary`: the program to run (a copy the journey may replace); the build's by default.
  // `env`: variables added to the program's environment.
  // `screenshots`: false takes none. WebKit's shared-memory renderer never
  // answers WebDriver's screenshot request, so where the environment selects
  // it (benchmarks measuring what users without a GPU get) none are taken.
  static async start({
    signIn = true,
    as = null,
    separate = false,
    binary = appBinary,
    screenshots = !sharedMemoryRenderer(),
    env: added = {},
  } = {}) {
    mkdirSync(artifacts, { recursive: true });
    const own = separate ? await separateSession() : null;
    const env = { ...(own?.env ?? process.env), ...added };
    let driver = null;
    let app = null;
    try {
      driver = await Driver.start({ env, wrap: own ? ['keyctl', 'session', '-'] : [] });
      const session = await driver.newSession(binary, ['--automation']);
      app = new App(driver, session, env, own);
      app.binary = binary;
      app.screenshots = screenshots;
      await app.prepare(signIn, as);
      return app;
    } catch (e) {
      // Nothing of a start that failed is left running.
      if (app) {
        await app.quit().catch(() => undefined);
        await app.stop().catch(() => undefined);
      } else {
        driver?.stop();
        own?.close();
      }
      throw e;
    }
  }

  async prepare(signIn, as) {
    const session = this.session;
    const app = this;
    await waitFor(() => session.execute(installProbe), { what: 'the web client' });
    if (signIn) {
      const before = as ? await autoSignIn() : null;
      if (as) await setAutoSignIn(as);
      try {
        await app.signIn();
      } finally {
        if (as) await setAutoSignIn(before);
      }
    }
  }

  constructor(driver, session, env = process.env, own = null) {
    this.driver = driver;
    this.session = session;
    this.env = env;
    this.own = own;
  }

  // Signs in through the stand-in browser when the sign-in screen shows;
  // resolves once the frame is there.
  async signIn() {
    const screen = () =>
      document.querySelector('nav[aria-label="Main"]')
        ? 'frame'
        : [...document.querySelectorAll('button')].some((b) => b.textContent === 'Continue with SSO')
          ? 'sign-in'
          : null;
    // A minute: on this machine the page of a window started in the shared
    // session now and then begins running about 30 s late (its first log
    // line comes then; the native side is ready at once), a stall of the
    // environment's that a user's desktop has not shown.
    const first = await waitFor(() => this.session.execute(screen), {
      what: 'the sign-in screen or the frame',
      timeout: 60000,
    });
    if (first === 'sign-in') {
      await this.screenshot('sign-in');
      await this.session.execute(() =>
        [...document.querySelectorAll('button')].find((b) => b.textContent === 'Continue with SSO').click(),
      );
    }
    await waitFor(async () => (await this.session.execute(screen)) === 'frame', { what: 'the frame after sign-in', timeout: 30000 });
  }

  // Calls a native command through the page's bridge; resolves to {ok, result|error}.
  async call(cmd, args = {}) {
    await waitFor(() => this.session.execute(installProbe), { what: 'the bridge probe' });
    return this.session.executeAsync(
      (cmd, args, done) => {
        const id = `e2e-${window.__e2e.next++}`;
        window.__e2e.waiters.set(id, done);
        window.postMessage({ brindlecotIpc: JSON.stringify({ id, cmd, args }) }, location.origin);
      },
      cmd,
      args,
    );
  }

  async events(name) {
    const all = await this.session.execute(() => (window.__e2e ? window.__e2e.events : []));
    return name ? all.filter((e) => e.event === name) : all;
  }

  async windowState() {
    const answer = await this.call('shell:window_state');
    if (!answer.ok) throw new Error(`window_state: ${JSON.stringify(answer.error)}`);
    return answer.result;
  }

  async screenshot(name) {
    if (this.screenshots === false) return null;
    // Let the page paint what the DOM already holds.
    await this.session.executeAsync((done) =>
      requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 500))),
    );
    const png = await this.session.screenshotPng();
    writeFileSync(join(artifacts, `${name}.png`), png);
    return png;
  }

  // Ends the program the way the tray's Quit does and waits until it is gone.
  async quit() {
    await this.call('shell:automation_tray_item', { id: 'quit' }).catch(() => undefined);
    await waitFor(async () => !(await busNameHasOwner(appId, this.env)), { what: 'the process to end' });
  }

  // Ends the program at once (SIGKILL), as a crash or a power cut would,
  // and closes the driver.
  async kill() {
    const { stdout } = await run('pgrep', ['-n', '-f', '--', `^${this.binary} --automation`]);
    process.kill(Number(stdout.trim()), 'SIGKILL');
    await waitFor(async () => !(await busNameHasOwner(appId, this.env)), { what: 'the killed process to end' });
    await this.stop();
  }

  async stop() {
    await this.session.delete();
    this.driver.stop();
    this.own?.close();
  }
}

// Runs the program again, as a desktop would for a second launch or a link.
export function launchAgain(args, { timeout = 15000 } = {}) {
  return new Promise((resolvePromise) => {
    const child = spawn(appBinary, args, { env: process.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolvePromise({ code, signal, output });
    });
  });
}

export async function busNameHasOwner(name, env = process.env) {
  const { stdout } = await run('gdbus', [
    'call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.NameHasOwner', name,
  ], { env });
  return stdout.includes('true');
}

// A tray host for the session: starts the watcher and reports registered items.
export class TrayHost {
  // `signIn`: sign in through the stand-in browser (needs the devstack that
  // e2e/run.sh starts); false leaves the first screen as it is.
  static async start({ signIn = true } = {}) {
    const proc = spawn(watcherBinary, [], { stdio: ['ignore', 'pipe', 'inherit'] });
    const host = new TrayHost(proc);
    await waitFor(() => host.ready, { what: 'the status-notifier watcher' });
    return host;
  }

  constructor(proc) {
    this.proc = proc;
    this.items = [];
    this.ready = false;
    let buffer = '';
    proc.stdout.on('data', (d) => {
      buffer += d;
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        if (line === 'ready') this.ready = true;
        const m = /^item (\S+) (\S+)$/.exec(line);
        if (m) this.items.push({ bus: m[1], path: m[2] });
      }
    });
  }

  // Ends the program the way the tray's Quit does and waits until it is gone.
  async quit() {
    await this.call('shell:automation_tray_item', { id: 'quit' }).catch(() => undefined);
    await waitFor(async () => !(await busNameHasOwner(appId)), { what: 'the process to end' });
  }

  /** Clicks notification `id` as a user would (its default action). */
  click(id, action = 'default') {
    this.proc.stdin.write(`click ${id} ${action}\n`);
  }

  async stop() {
    this.proc.kill('SIGTERM');
    await new Promise((r) => this.proc.once('exit', r));
  }

  // Clicks the menu item with `label` of the last registered tray icon,
  // through the icon's exported menu (com.canonical.dbusmenu).
  async click(label) {
    const item = await waitFor(() => this.items.at(-1), { what: 'a tray icon' });
    const gdbus = (...args) => run('gdbus', ['call', '--session', '--dest', item.bus, ...args]);
    const menu = await gdbus('--object-path', item.path, '--method', 'org.freedesktop.DBus.Properties.Get',
      'org.kde.StatusNotifierItem', 'Menu');
    const menuPath = /objectpath '([^']+)'/.exec(menu.stdout)?.[1];
    if (!menuPath) throw new Error(`no menu on the tray icon: ${menu.stdout}`);
    const layout = await gdbus('--object-path', menuPath, '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]');
    // Items read "(<id>, {..., 'label': <'<label>'>, ...}, @av [])".
    const re = /\((?:int32 )?(\d+), \{([^}]*)\}/g;
    let id;
    for (let m; (m = re.exec(layout.stdout)); ) {
      const itemLabel = /'label': <'([^']*)'>/.exec(m[2])?.[1];
      if (itemLabel?.replace(/_/g, '') === label) id = m[1];
    }
    if (!id) throw new Error(`no tray menu item "${label}" in ${layout.stdout}`);
    await gdbus('--object-path', menuPath, '--method', 'com.canonical.dbusmenu.Event', '--', id, 'clicked', '<0>', '0');
  }
}

// The session's desktop notification service: owns
// org.freedesktop.Notifications and keeps every notification shown.
export class NotificationServer {
  static async start() {
    const proc = spawn(notificationServerBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    const server = new NotificationServer(proc);
    await waitFor(() => server.ready, { what: 'the notification service' });
    return server;
  }

  constructor(proc) {
    this.proc = proc;
    /** {id, app, summary, body, sound, actions} of each notification, in order. */
    this.shown = [];
    this.ready = false;
    let buffer = '';
    proc.stdout.on('data', (d) => {
      buffer += d;
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        if (line === 'ready') this.ready = true;
        else if (line.startsWith('{')) this.shown.push(JSON.parse(line));
      }
    });
  }

  /** Clicks notification `id` as a user would (its default action). */
  click(id, action = 'default') {
    this.proc.stdin.write(`click ${id} ${action}\n`);
  }

  async stop() {
    this.proc.kill('SIGTERM');
    await new Promise((r) => this.proc.once('exit', r));
  }
}
