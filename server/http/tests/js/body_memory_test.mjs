// Request bodies against the server's memory limit, on the real program: a
// body is charged to the memory account queries charge (nine tenths of the
// limit) as it arrives, so a body that can never fit is refused with 413,
// bodies together past it with 503 and retry-after, and what they took is
// given back: the server answers afterwards, and (outside the sanitizers,
// whose allocator keeps freed memory) its peak resident memory stays within
// twice the account whatever was sent.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startProgram, request, tempDir, PROGRAM_KEY } from './program.mjs';

const MiB = 1 << 20;
const LIMIT = 400 * 1000 * 1000;  // --memory-limit 400MB
const ACCOUNT = Math.floor(LIMIT / 10) * 9;

let dir;
let server;
before(async () => {
  dir = tempDir('skv-body-memory-');
  server = await startProgram(path.join(dir, 'data'), ['--memory-limit', '400MB']);
});
after(async () => {
  await server?.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

// A field of /proc/<pid>/status in bytes (VmHWM, VmRSS, VmSize).
function procStatus(field) {
  const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${server.pid}/status`, 'utf8'));
  return Number(m[1]) * 1024;
}
// The sanitizers reserve terabytes of address space for their shadow.
const sanitized = () => procStatus('VmSize') > 2 ** 40;

// A POST of an import body of `size` bytes: a script of one small
// statement padded out with blanks (read in place, so the body is the only
// copy), sent a MiB at a time as fast as the server takes it. Chunked
// unless `declared`; with `headersOnly` the body never comes. Resolves
// {status, headers, text} at the answer, which may come before the body
// was sent whole.
function postImport(size, { declared = false, headersOnly = false } = {}) {
  const head = Buffer.from('{"cypher": "RETURN 1;');
  const tail = Buffer.from('"}');
  const pad = Buffer.alloc(MiB, ' ');
  const headers = { 'x-api-key': PROGRAM_KEY, 'content-type': 'application/json' };
  if (declared) headers['content-length'] = String(size);
  return new Promise((resolve, reject) => {
    let answered = false;
    const req = http.request({ host: '127.0.0.1', port: server.port, path: '/api/import', method: 'POST', headers },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          answered = true;
          resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString() });
        });
        res.on('error', () => {});
      });
    // A refusal ends the connection while the body is still coming.
    req.on('error', (e) => { setTimeout(() => { if (!answered) reject(e); }, 5_000); });
    if (headersOnly) {
      req.flushHeaders();
      return;
    }
    (async () => {
      let sent = 0;
      const write = async (bytes) => {
        if (answered || req.destroyed) return false;
        if (!req.write(bytes)) await new Promise((r) => { req.once('drain', r); req.once('close', r); });
        sent += bytes.length;
        return true;
      };
      if (!await write(head)) return;
      while (sent + tail.length < size) {
        const n = Math.min(MiB, size - tail.length - sent);
        if (!await write(n === MiB ? pad : pad.subarray(0, n))) return;
      }
      if (await write(tail)) req.end();
    })().catch(() => {});
  });
}

test('a body that can never fit the memory account is refused with 413, declared or chunked', async () => {
  const never = /^Failed to buffer the request body: larger than the memory the server has for requests/;
  // Past the account but within the route's limit (512 MiB).
  const size = ACCOUNT + 20 * MiB;
  const declared = await postImport(size, { declared: true, headersOnly: true });
  assert.equal(declared.status, 413, declared.text);
  assert.match(declared.text, never);
  const chunked = await postImport(size);
  assert.equal(chunked.status, 413, chunked.text);
  assert.match(chunked.text, never);
  const r = await request(server, 'POST', '/api/import', { cypher: 'RETURN 1' });
  assert.equal(r.status, 200, r.text);
});

test('bodies that arrive together are charged as they come: those past the account wait their turn', async () => {
  const baseline = procStatus('VmRSS');
  // Six bodies of 150 MiB side by side: 900 MiB against an account of
  // about 343 MiB.
  const count = 6;
  const results = await Promise.all(Array.from({ length: count }, () => postImport(150 * MiB)));
  const statuses = results.map((r) => r.status);
  const refused = results.filter((r) => r.status === 503);
  // At most two fit at once; bodies that meet the full account together
  // may all be refused, each to try again.
  assert.ok(refused.length >= 1, `statuses ${statuses}`);
  for (const r of results) {
    if (r.status === 503) {
      assert.equal(r.headers['retry-after'], '1');
      assert.equal(r.text, "Failed to buffer the request body: the server's memory is in use; try again later");
    } else {
      assert.equal(r.status, 200, r.text);
      assert.equal(JSON.parse(r.text).executed, 1);
    }
  }
  // What they took was given back: a refused one fits when it tries again.
  const again = await postImport(150 * MiB);
  assert.equal(again.status, 200, again.text);
  assert.equal(JSON.parse(again.text).executed, 1);
  // The allocator may keep a refused body's freed pages a while, so the
  // bound is twice the account; the six bodies whole were 900 MiB.
  if (!sanitized()) {
    const peak = procStatus('VmHWM');
    assert.ok(peak - baseline < 2 * ACCOUNT, `peak ${peak / MiB} MiB over a baseline of ${baseline / MiB} MiB`);
  }
});
