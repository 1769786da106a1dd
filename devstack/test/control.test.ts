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
