// Wrong API keys are failed sign-ins, slowed per client address as Bolt's
// are: past three in a row the 401 to each further one waits longer (the
// log tells how long), a request without a key is refused at once and not
// counted, a client of another address is not slowed, and a right key
// clears its address's count. Clients bound to loopback addresses of their
// own (127.0.0.11 and 127.0.0.12 reach the server on 127.0.0.1), against
// the real program.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startProgram, tempDir, eventually, PROGRAM_KEY } from './program.mjs';

const A = '127.0.0.11';
const B = '127.0.0.12';

let server;
let dir;
before(async () => {
  dir = tempDir('skv-key-pace-');
  server = await startProgram(path.join(dir, 'data'));
});
after(async () => {
  await server?.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

// GET /api/databases from `localAddress` with `key` (none: no key) on a
// connection of its own: its status and how long its answer took.
function get(key, localAddress) {
  const headers = key === undefined ? {} : { 'x-api-key': key };
  const started = Date.now();
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: server.port, path: '/api/databases', headers, localAddress, agent: false },
      (res) => {
        res.resume();
        res.on('end', () => resolve({ status: res.statusCode, ms: Date.now() - started }));
      });
    req.on('error', reject);
    req.end();
  });
}

// The waits the log announced for `address`: [failures in a row, ms].
function waits(address) {
  const pattern = new RegExp(`(\\d+) failed sign-ins in a row from ${address.replaceAll('.', '\\.')}; the answer waits (\\d+) ms`, 'g');
  return [...server.output().matchAll(pattern)].map((m) => [Number(m[1]), Number(m[2])]);
}

test('wrong API keys are slowed per address, and a right key clears the count', async () => {
  const wrong = `${PROGRAM_KEY}x`;
  for (let i = 0; i < 3; i++) assert.equal((await get(wrong, A)).status, 401);
  // Refused at once, and no guess: not counted.
  assert.equal((await get(undefined, A)).status, 401);
  assert.deepEqual(waits(A), []);

  // Each answer waits at least what the log announced for it.
  for (const [n, ms] of [[4, 250], [5, 500], [6, 1000]]) {
    const r = await get(wrong, A);
    assert.equal(r.status, 401);
    assert.ok(r.ms >= ms - 10, `failure ${n} answered after ${r.ms} ms`);
    assert.ok(await eventually(() => waits(A).length === n - 3), server.output());
    assert.deepEqual(waits(A).at(-1), [n, ms]);
  }

  // Another address has a count of its own.
  assert.equal((await get(wrong, B)).status, 401);
  assert.equal((await get(PROGRAM_KEY, B)).status, 200);

  // A right key is served and clears the count: the next three go free.
  assert.equal((await get(PROGRAM_KEY, A)).status, 200);
  for (let i = 0; i < 3; i++) assert.equal((await get(wrong, A)).status, 401);
  const r = await get(wrong, A);
  assert.equal(r.status, 401);
  assert.ok(await eventually(() => waits(A).length === 4), server.output());
  assert.deepEqual(waits(A).at(-1), [4, 250]);
  assert.deepEqual(waits(B), []);
});
