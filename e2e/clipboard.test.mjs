// The clipboard facility in the real window: the desktop's clipboard, shared
// with other programs (xclip stands in for them), and copies of personal
// data taken back out after their retention period.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { App } from './lib/app.mjs';
import { waitFor } from './lib/webdriver.mjs';

const run = promisify(execFile);
let app;

before(async () => {
  app = await App.start({ signIn: false });
});

after(async () => {
  await app?.quit();
  await app?.stop();
});

async function read() {
  const answer = await app.call('shell:clipboard_read_text');
  assert.ok(answer.ok, JSON.stringify(answer.error));
  return answer.result;
}

async function write(text) {
  const answer = await app.call('shell:clipboard_write_text', { text });
  assert.ok(answer.ok, JSON.stringify(answer.error));
}

// What another program pasting now would get.
async function readElsewhere() {
  const { stdout } = await run('xclip', ['-selection', 'clipboard', '-o'], { timeout: 5000 }).catch(
    () => ({ stdout: null }),
  );
  return stdout;
}

// Another program copying: xclip keeps serving the text until someone else owns the clipboard.
function writeElsewhere(text) {
  const child = spawn('xclip', ['-selection', 'clipboard', '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
  child.stdin.end(text);
  return new Promise((resolve) => child.on('spawn', resolve));
}

test('text written by the app is the desktop clipboard, and the app reads what others copy', async () => {
  const text = 'Patient: Zoë Ñúñez\nline two';
  await write(text);
  assert.equal(await read(), text);
  await waitFor(async () => (await readElsewhere()) === text, { what: 'another program to paste the text' });

  await writeElsewhere('copied in another program');
  await waitFor(async () => (await read()) === 'copied in another program', {
    what: 'the app to read the other program’s text',
  });
});

test('a copy with retention is cleared after its period, unless something else was copied', async () => {
  const copy = (text, seconds) =>
    app.session.executeAsync(
      (text, seconds, done) => window.__BRINDLECOT_DEV__.copyWithRetention(text, seconds).then(done),
      text,
      seconds,
    );
  await waitFor(() => app.session.execute(() => !!window.__BRINDLECOT_DEV__), { what: 'the journey hooks' });

  assert.equal(await copy('NHS number 943 476 5919', 1), true);
  assert.equal(await read(), 'NHS number 943 476 5919');
  await waitFor(async () => (await read()) === '', { what: 'the copy to be cleared', timeout: 5000 });
  assert.equal(await readElsewhere(), '');

  assert.equal(await copy('second secret', 1), true);
  await write('the user copied this meanwhile');
  await new Promise((r) => setTimeout(r, 2000));
  assert.equal(await read(), 'the user copied this meanwhile');
});
