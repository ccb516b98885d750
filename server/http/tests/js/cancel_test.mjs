// A query whose client goes away stops, on each road a query comes by over
// HTTP: the HTTP/1.1 connection closed, the HTTP/2 stream reset (its
// session going on), the WebSocket closed. The real program, whose log
// tells that the query stopped; each query would count for days otherwise.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import path from 'node:path';
import { startProgram, tempDir, eventually, PROGRAM_KEY } from './program.mjs';

const ENDLESS = 'UNWIND range(1, 1000000) AS a UNWIND range(1, 1000000) AS b RETURN count(*) AS n';
const STOPPED = 'query stopped: its client went away';

let server;
let dir;
before(async () => {
  dir = tempDir('skv-cancel-');
  server = await startProgram(path.join(dir, 'data'));
});
after(async () => {
  await server?.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

const stops = () => server.output().split(STOPPED).length - 1;
const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// `send` starts the endless query and returns how its client leaves; the
// client leaves once the query runs, and the log must tell it stopped. A
// client that leaves before its query began starts no query at all (and
// logs nothing), which a loaded machine can make of a short pause: then
// the next try waits longer before leaving.
async function leaveAndSeeItStop(send) {
  for (const wait of [300, 2000, 6000]) {
    const stopped = stops();
    const leave = await send();
    await pause(wait);
    leave();
    if (await eventually(() => stops() > stopped, 20_000)) return;
  }
  assert.fail(`no query stopped:\n${server.output()}`);
}

test('a query stops when its client goes, on every HTTP road', async (t) => {
  const body = JSON.stringify({ query: ENDLESS });
  const headers = { 'x-api-key': PROGRAM_KEY, 'content-type': 'application/json' };

  await t.test('HTTP/1.1: the connection closes', () => leaveAndSeeItStop(() => {
    const req = http.request({ host: '127.0.0.1', port: server.port, path: '/api/query', method: 'POST', headers });
    req.on('error', () => {});
    req.end(body);
    return () => req.destroy();
  }));

  await t.test('HTTP/2: the stream is reset', async () => {
    const session = http2.connect(server.url);
    session.on('error', () => {});
    try {
      await leaveAndSeeItStop(() => {
        const stream = session.request({ ':method': 'POST', ':path': '/api/query', ...headers });
        stream.on('error', () => {});
        stream.end(body);
        return () => stream.close(http2.constants.NGHTTP2_CANCEL);
      });
    } finally {
      session.destroy();
    }
  });

  await t.test('WebSocket: the client closes', () => leaveAndSeeItStop(async () => {
    const ws = new WebSocket(`ws://127.0.0.1:${server.port}/ws?token=${PROGRAM_KEY}`);
    await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
    ws.send(JSON.stringify({ id: '1', type: 'query', query: ENDLESS }));
    return () => ws.close();
  }));
});
