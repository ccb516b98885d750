// HTTP/2 clients that open more work than they wait for, against the real
// program through a raw client: streams opened and reset in one write end
// the connection with GOAWAY (ENHANCE_YOUR_CALM) after a bounded number of
// resets, and a stream reset before its query was dispatched starts none;
// a connection never has more
// request handlers at work than the concurrent streams it announced, and
// handlers that end, answered or reset, free their place.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http2 from 'node:http2';
import path from 'node:path';
import { startProgram, tempDir, eventually, request, PROGRAM_KEY } from './program.mjs';
import { connectRaw, requestFrames, resetFrame, ERROR } from './raw_h2.mjs';

// The server's bounds: resets a client may make within 10 s (of the time
// the server waited for it), and the concurrent streams (request handlers)
// of a connection.
const MAX_RESETS = 100;
const MAX_STREAMS = 200;
// Queries the flood may start: a fifth of the resets it may make.
const MAX_STARTED = MAX_RESETS / 5;

const ENDLESS = 'UNWIND range(1, 1000000) AS a UNWIND range(1, 1000000) AS b RETURN count(*) AS n';
const STOPPED = 'query stopped: its client went away';
const HEADERS = { 'x-api-key': PROGRAM_KEY, 'content-type': 'application/json' };

let server;
let dir;
before(async () => {
  dir = tempDir('skv-h2-flood-');
  server = await startProgram(path.join(dir, 'data'));
});
after(async () => {
  await server?.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

const stops = () => server.output().split(STOPPED).length - 1;
const streamId = (i) => 2 * i + 1;

// A query over HTTP/2 on a connection of its own, as a normal client.
async function queryOverH2(query) {
  const session = http2.connect(server.url);
  session.on('error', () => {});
  try {
    return await new Promise((resolve, reject) => {
      const stream = session.request({ ':method': 'POST', ':path': '/api/query', ...HEADERS });
      let text = '';
      let status = 0;
      stream.on('response', (h) => { status = h[':status']; });
      stream.on('data', (d) => { text += d; });
      stream.on('end', () => resolve({ status, text }));
      stream.on('error', reject);
      stream.end(JSON.stringify({ query }));
    });
  } finally {
    session.destroy();
  }
}

test('streams opened and reset at once end their connection, and others are served', async () => {
  const flood = 2_000;
  const body = JSON.stringify({ query: ENDLESS });
  const before = stops();
  const raw = await connectRaw(server.port);
  const floodStart = Date.now();
  for (let first = 0; first < flood; first += 100) {
    const frames = [];
    for (let i = first; i < first + 100; i++)
      frames.push(requestFrames(streamId(i), 'POST', '/api/query', HEADERS, body), resetFrame(streamId(i)));
    if (!await raw.write(Buffer.concat(frames))) break;
  }
  const goaway = await raw.goaway;
  const floodMs = Date.now() - floodStart;
  raw.destroy();
  // The server drains what this client still writes before it closes, so
  // the GOAWAY is read whole, not lost to a reset of the connection.
  assert.notEqual(goaway, null, 'no GOAWAY');
  assert.equal(goaway.errorCode, ERROR.ENHANCE_YOUR_CALM, JSON.stringify(goaway));
  // The reset past the bound is that of the stream after the first 100:
  // they were sent at once, and the server's window runs on the time it
  // waited for this client, so however slowly a loaded machine reads the
  // flood, none of them ages out.
  assert.ok(goaway.lastStreamId <= streamId(MAX_RESETS), `last stream ${goaway.lastStreamId} after ${floodMs} ms`);
  assert.ok(await eventually(() => /reset more than 100 streams within 10 s/.test(server.output())),
    server.output());

  // A query starts only for a stream whose reset had not been read when its
  // body was complete: one of the server's reads of the flood ended just
  // between the two, which the few reads of ~30 KB up to the GOAWAY do
  // rarely. So a normal client, never held off by them, is served on its
  // first try.
  const answer = await queryOverH2('RETURN 1 AS n');
  assert.equal(answer.status, 200, answer.text);
  const plain = await request(server, 'POST', '/api/query', { query: 'RETURN 2 AS n' });
  assert.equal(plain.status, 200, plain.text);
  const started = stops() - before;
  assert.ok(started <= MAX_STARTED, `${started} queries started`);
});

test('resets below the bound leave the connection serving', async () => {
  const raw = await connectRaw(server.port);
  const frames = [];
  const resets = MAX_RESETS / 2;
  for (let i = 0; i < resets; i++)
    frames.push(requestFrames(streamId(i), 'POST', '/api/query', HEADERS, JSON.stringify({ query: ENDLESS })),
      resetFrame(streamId(i)));
  frames.push(requestFrames(streamId(resets), 'GET', '/api/health', HEADERS));
  assert.ok(await raw.write(Buffer.concat(frames)));
  assert.ok(await eventually(() => raw.answered.has(streamId(resets))), 'no answer to the health request');
  raw.destroy();
  await raw.closed;
});

test('handlers past the announced streams are refused until others end', async () => {
  // Requests whose bodies have not come yet: their handlers wait, cheaply.
  const raw = await connectRaw(server.port);
  const extra = 10;
  const open = [];
  for (let i = 0; i < MAX_STREAMS + extra; i++) {
    const head = requestFrames(streamId(i), 'POST', '/api/query', HEADERS, '{');
    open.push(head.subarray(0, head.length - 10));  // HEADERS alone: the DATA frame is 10 bytes
  }
  assert.ok(await raw.write(Buffer.concat(open)));
  assert.ok(await eventually(() => raw.resets.size >= extra), `${raw.resets.size} streams refused`);
  for (let i = 0; i < MAX_STREAMS + extra; i++) {
    const code = raw.resets.get(streamId(i));
    if (i < MAX_STREAMS) assert.equal(code, undefined, `stream ${streamId(i)}`);
    else assert.equal(code, ERROR.REFUSED_STREAM, `stream ${streamId(i)}`);
  }

  // Half the waiting handlers end with an answer (a body that is not JSON),
  // the others with a reset (within the bound); then there is room again.
  const ends = [];
  for (let i = 0; i < MAX_STREAMS; i++) {
    const frames = requestFrames(streamId(i), 'POST', '/api/query', HEADERS, '{');
    ends.push(i % 4 === 0 ? resetFrame(streamId(i)) : frames.subarray(frames.length - 10));
  }
  assert.ok(await raw.write(Buffer.concat(ends)));
  const next = MAX_STREAMS + extra;
  assert.ok(await eventually(() => [...Array(MAX_STREAMS).keys()]
    .filter((i) => i % 4 !== 0).every((i) => raw.answered.has(streamId(i)))), 'unanswered streams');
  // Nearly all places again (a reset handler may still be on its way out).
  const count = MAX_STREAMS - 10;
  const again = [];
  for (let i = next; i < next + count; i++) again.push(requestFrames(streamId(i), 'GET', '/api/health', HEADERS));
  assert.ok(await raw.write(Buffer.concat(again)));
  assert.ok(await eventually(() => raw.answered.size >= MAX_STREAMS * 0.75 + count), `${raw.answered.size} answered`);
  for (let i = next; i < next + count; i++) assert.equal(raw.resets.get(streamId(i)), undefined);
  raw.destroy();
});
