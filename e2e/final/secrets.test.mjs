// After the journeys: no secret the app holds may be found in anything it
// wrote or sent in the clear. The secrets are read where they live: every
// "brindlecot:" key of the session's kernel keyring (the sign-in tokens, the
// vault password, the outbox database key, the tokens a user pasted in the
// settings) and the device's private key from the vault. The scan walks
// every file under the run's home and runtime directories (logs, stores,
// WebKit's data and caches, the outbox database), the devstack's log and
// its record of the AI requests it received, and looks for each secret as
// written and in base64. A planted canary proves the scan reads those
// places.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { lstatSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { App } from '../lib/app.mjs';
import { pageHelpers } from '../lib/page.mjs';

const CONTROL = 'http://127.0.0.1:8609';
const PLANTED_TOKEN = `sk-ant-planted-${randomBytes(12).toString('hex')}`;
const MAX_FILE_BYTES = 256 * 1024 * 1024;

let app, exec, press, type, until;

before(async () => {
  app = await App.start();
  ({ exec, press, type, until } = pageHelpers(app));
  await exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
});

after(async () => {
  await app?.quit().catch(() => undefined);
  await app?.stop();
});

const keyctl = (...args) => execFileSync('keyctl', args, { encoding: 'utf8' });

/**
 * The app's entries of the session keyring and the keyrings linked into it
 * (the persistent one among them): description → value.
 */
function keyringSecrets(ring = '@s', found = new Map(), seen = new Set()) {
  const ids = keyctl('rlist', ring).trim().split(/\s+/).filter(Boolean);
  for (const id of ids) {
    if (seen.has(id)) continue;
    seen.add(id);
    const [type, , , , ...rest] = keyctl('rdescribe', id).trim().split(';');
    const description = rest.join(';');
    if (type === 'keyring') keyringSecrets(id, found, seen);
    else if (type === 'user' && description.startsWith('brindlecot:')) {
      // One version byte, then the value.
      found.set(description, execFileSync('keyctl', ['pipe', id]).subarray(1).toString('utf8'));
    }
  }
  return found;
}

/** Every secret worth hunting for, by name. */
async function heldSecrets() {
  const secrets = new Map();
  for (const [description, value] of keyringSecrets()) {
    let tokens = null;
    try {
      tokens = JSON.parse(value);
    } catch {
      // not a JSON record: the value itself is the secret
    }
    if (tokens && typeof tokens === 'object' && typeof tokens.access_token === 'string') {
      secrets.set('access token', tokens.access_token);
      if (tokens.refresh_token) secrets.set('refresh token', tokens.refresh_token);
    } else if (value.length >= 12) {
      secrets.set(description, value);
    }
  }
  const privateKey = await exec(() => window.__BRINDLECOT_DEV__.devicePrivateKeyPart());
  if (privateKey) secrets.set('device private key', privateKey);
  return secrets;
}

function* files(dir) {
  let entries;
  try {
    entries = readdirSync(dir);
  } catch {
    return;
  }
  for (const name of entries) {
    const path = join(dir, name);
    const info = lstatSync(path, { throwIfNoEntry: false });
    if (!info) continue;
    if (info.isDirectory()) yield* files(path);
    else if (info.isFile() && info.size <= MAX_FILE_BYTES) yield path;
  }
}

/** Where each secret shows: "path: name". */
function scan(places, extra, secrets) {
  const needles = [...secrets].flatMap(([name, value]) => [
    [name, Buffer.from(value)],
    [`${name} (base64)`, Buffer.from(Buffer.from(value).toString('base64'))],
  ]);
  const hits = [];
  let read = 0;
  const look = (label, bytes) => {
    read++;
    for (const [name, needle] of needles) if (bytes.includes(needle)) hits.push(`${label}: ${name}`);
  };
  for (const place of places) {
    for (const path of files(place)) {
      let bytes;
      try {
        bytes = readFileSync(path);
      } catch {
        continue;
      }
      look(path, bytes);
    }
  }
  for (const [label, text] of extra) look(label, Buffer.from(text));
  return { hits, read };
}

test('no secret the app holds is in anything it wrote or sent', async (t) => {
  // A token pasted in the settings is planted among the secrets.
  await press('nav[aria-label="Main"] button', 'Settings');
  await until('the Anthropic token row', () =>
    exec(() => !!document.querySelector('[data-credential="Anthropic Token"]')),
  );
  // "Set", or "Update" when an earlier run left one in the persistent keyring.
  await until('the token editor', () =>
    exec(() => {
      const row = document.querySelector('[data-credential="Anthropic Token"]');
      const button = [...(row?.querySelectorAll('button') ?? [])].find((b) =>
        ['Set', 'Update'].includes(b.textContent),
      );
      button?.click();
      return !!button;
    }),
  );
  await until('the token field', () => exec(() => !!document.querySelector('input[aria-label="Anthropic Token"]')));
  await type('input[aria-label="Anthropic Token"]', PLANTED_TOKEN);
  await press('[data-credential="Anthropic Token"] button', 'Save');
  await until('the token saved', () =>
    exec(
      () =>
        !document.querySelector('input[aria-label="Anthropic Token"]') &&
        document.querySelector('[data-credential="Anthropic Token"]')?.textContent.includes('Update'),
    ),
  );

  // Work that logs, stores and sends: an AI answer streamed and stored.
  await press('nav[aria-label="Main"] button', 'AI Chat');
  await press('button', 'New chat');
  await until('the composer', () => exec(() => !!document.querySelector('textarea[aria-label="Message"]')));
  await type('textarea[aria-label="Message"]', 'Say something about the weather.');
  await press('button', 'Send');
  await until('the answer', () =>
    exec(() => !!document.querySelector('[data-role="assistant"]') && !document.querySelector('[data-streaming]')),
  ).catch(() => undefined);

  const secrets = await heldSecrets();
  for (const name of ['access token', 'refresh token', 'device private key'])
    assert.ok(secrets.has(name), `the scan knows the ${name}`);
  assert.ok(
    [...secrets.keys()].some((k) => k.includes('bda.outbox')),
    `the outbox key is among the secrets: ${[...secrets.keys()].join(', ')}`,
  );
  assert.ok([...secrets.values()].includes(PLANTED_TOKEN), 'the planted token is in the keyring');

  // Logs are complete once the app has stopped.
  await app.quit();

  const places = [process.env.HOME, process.env.XDG_RUNTIME_DIR].filter(Boolean);
  const extra = [[`${CONTROL}/requests`, await (await fetch(`${CONTROL}/requests`)).text()]];
  if (process.env.E2E_DEVSTACK_LOG)
    extra.push([process.env.E2E_DEVSTACK_LOG, readFileSync(process.env.E2E_DEVSTACK_LOG, 'utf8')]);

  // The scan finds what is there: a canary in a hidden directory of the home.
  const canary = join(process.env.HOME, '.cache', `scan-canary-${process.pid}`);
  mkdirSync(join(process.env.HOME, '.cache'), { recursive: true });
  writeFileSync(canary, `noise ${Buffer.from(PLANTED_TOKEN).toString('base64')} noise`);
  try {
    assert.deepEqual(scan(places, [], new Map([['canary', PLANTED_TOKEN]])).hits, [
      `${canary}: canary (base64)`,
    ]);
  } finally {
    rmSync(canary);
  }

  const { hits, read } = scan(places, extra, secrets);
  t.diagnostic(`${read} files and records read for ${secrets.size} secrets: ${[...secrets.keys()].join(', ')}`);
  assert.deepEqual(hits, []);
});
