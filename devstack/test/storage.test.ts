// The "desktop-files" bucket through @supabase/supabase-js.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { useTestBackend } from './harness';
import { accounts, users } from './seeded';

const { mia, bea } = users;
const { acme } = accounts;

const backend = useTestBackend();
const clientFor = (user: string) => backend().clientFor(user);

test('upload never overwrites, download returns the bytes, remove deletes', async () => {
  const files = (await clientFor(mia)).storage.from('desktop-files');
  const path = `ephemeral/${acme}/notes.txt`;
  const first = await files.upload(path, new Blob(['first version'], { type: 'text/plain' }));
  assert.equal(first.error, null);
  const second = await files.upload(path, new Blob(['second version'], { type: 'text/plain' }));
  assert.match(String(second.error?.message), /already exists/);

  const downloaded = await files.download(path);
  assert.equal(downloaded.error, null);
  assert.equal(await downloaded.data!.text(), 'first version');

  const raw = await files.upload(`ephemeral/${acme}/data.bin`, Buffer.from([0, 1, 2, 255]), {
    contentType: 'application/octet-stream',
  });
  assert.equal(raw.error, null);
  const bytes = await files.download(`ephemeral/${acme}/data.bin`);
  assert.deepEqual([...new Uint8Array(await bytes.data!.arrayBuffer())], [0, 1, 2, 255]);

  const removed = await files.remove([path]);
  assert.equal(removed.error, null);
  assert.equal(removed.data?.length, 1);
  const gone = await files.download(path);
  assert.ok(gone.error);
});

test('another account can neither read nor write under this account', async () => {
  const files = (await clientFor(mia)).storage.from('desktop-files');
  const path = `ephemeral/${acme}/private.txt`;
  assert.equal((await files.upload(path, new Blob(['acme only']))).error, null);
  const outsider = (await clientFor(bea)).storage.from('desktop-files');
  assert.ok((await outsider.download(path)).error);
  assert.ok((await outsider.upload(`ephemeral/${acme}/planted.txt`, new Blob(['x']))).error);
  assert.ok((await outsider.upload('not-an-account/x.txt', new Blob(['x']))).error);
});

test('a folder lists the files the caller may read, with their times, and its subfolders', async () => {
  const files = (await clientFor(mia)).storage.from('desktop-files');
  const folder = `ephemeral/${acme}/listed`;
  for (const name of ['b.txt', 'a.txt', 'deeper/c.txt'])
    assert.equal((await files.upload(`${folder}/${name}`, new Blob([name]))).error, null);
  const listed = await files.list(folder, { limit: 100 });
  assert.equal(listed.error, null);
  assert.deepEqual(
    listed.data!.map((e) => [e.name, !!e.id, !!e.created_at]),
    [
      ['deeper', false, false],
      ['a.txt', true, true],
      ['b.txt', true, true],
    ],
  );
  const other = await (await clientFor(bea)).storage.from('desktop-files').list(folder);
  assert.deepEqual(other.data, [], 'another account sees nothing');
});
