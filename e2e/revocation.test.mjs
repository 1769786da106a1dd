// A device signed out from elsewhere: an administrator revokes Mia's device
// session while her window is open. Her window returns to the sign-in
// screen within the revocation watcher's reach, and the token a thief would
// have taken from the device reads nothing any more.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { App } from './lib/app.mjs';
import { rest, tokenFor } from './lib/backend.mjs';
import { pageHelpers } from './lib/page.mjs';
import { waitFor } from './lib/webdriver.mjs';

const WEB_SERVICE = 'http://127.0.0.1:8603';

let app, exec, until, signInShows;

before(async () => {
  app = await App.start();
  ({ exec, until, signInShows } = pageHelpers(app));
  await until('the signed-in frame', () => exec(() => !!document.querySelector('nav[aria-label="Main"]')));
  await waitFor(() => exec(() => !!window.__BRINDLECOT_DEV__), { what: 'the journey hooks' });
});

after(async () => {
  await app?.quit();
  await app?.stop();
});

const sessionOf = (token) => JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString()).session_id;

test('an administrator revokes the session: the window signs out and the stolen token reads nothing', async () => {
  const stolen = await app.session.executeAsync((done) => window.__BRINDLECOT_DEV__.accessToken().then(done));
  assert.ok(stolen, 'the window holds a token');
  assert.ok((await rest(stolen, 'desktop_chats?select=id')).length > 0, 'which reads her chats');

  const admin = await tokenFor('olivia.owner@acme.example');
  const revoked = await fetch(`${WEB_SERVICE}/api/desktop/sessions/${sessionOf(stolen)}`, {
    method: 'DELETE',
    headers: { authorization: `Bearer ${admin}` },
  });
  assert.equal(revoked.status, 200, await revoked.text());

  await until('the window to be signed out', signInShows, { timeout: 15000 });
  await app.screenshot('revoked-signed-out');
  await assert.rejects(rest(stolen, 'desktop_chats?select=id'), /401/);
  await assert.rejects(rest(stolen, 'rpc/get_my_desktop_sessions', { method: 'POST', body: {} }), /401/);
});
