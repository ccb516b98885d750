// Request bodies against the server's memory limit, on the real program: a
// body is charged to the memory account queries charge (nine tenths of the
// limit) as it arrives, so a body that can never fit is refused with 413,
// bodies together past it with 503 and retry-after, and what they took is
// given back: the server answers afterwards, and (outside the sanitizers,
// whose allocator keeps freed memory) its resident memory grows by less than
// the memory limit whatever was sent, over HTTP/1.1 and HTTP/2 alike.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import path from 'node:path';
import { startProgram, request, tempDir, sendImportBody, PROGRAM_KEY } from './program.mjs';

const MiB = 1 << 20;
const LIMIT = 400 * MiB;  // --memory-limit 400MB (sizes count in powers of two)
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

// A POST of an import body of `size` bytes (sendImportBody), chunked
// unless `declared`; with `headersOnly` the body never comes. Resolves
// {status, headers, text} at the answer, which may come before the body
// was sent whole.
function postImport(size, { declared = false, headersOnly = false } = {}) {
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
    sendImportBody(req, size, () => answered).catch(() => {});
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

// The peak resident size from now on (/proc/<pid>/clear_refs: 5 resets it).
function resetPeak() {
  fs.writeFileSync(`/proc/${server.pid}/clear_refs`, '5');
}

// The same POST over HTTP/2, whose body never declares a length: resolves
// {status, headers, text} at the answer.
function postImportH2(size) {
  return new Promise((resolve, reject) => {
    const session = http2.connect(`http://127.0.0.1:${server.port}`);
    session.on('error', () => {});
    const req = session.request({ ':method': 'POST', ':path': '/api/import', 'x-api-key': PROGRAM_KEY,
      'content-type': 'application/json' });
    let answer = null;
    const chunks = [];
    req.on('response', (h) => { answer = { status: h[':status'], headers: h }; });
    req.on('data', (c) => chunks.push(c));
    const done = () => {
      session.close();
      if (answer) resolve({ ...answer, text: Buffer.concat(chunks).toString() });
      else reject(new Error('no answer'));
    };
    req.on('end', done);
    // A refusal resets the stream while the body is still coming.
    req.on('error', () => setTimeout(done, 100));
    sendImportBody(req, size, () => answer !== null).catch(() => {});
  });
}

for (const [version, post] of [['1.1', postImport], ['2', postImportH2]]) {
  test(`HTTP/${version}: bodies that arrive together are charged as they come: those past the account wait their turn`, async (t) => {
    // Over HTTP/2 for the peak alone, which a sanitized program does not
    // show (and there its flow control takes most of a minute).
    if (version === '2' && sanitized()) {
      t.skip('the peak of a sanitized program says nothing');
      return;
    }
    const baseline = procStatus('VmRSS');
    resetPeak();
    // Six bodies of 150 MiB side by side, none of a declared length: 900 MiB
    // against an account of 360 MiB.
    const count = 6;
    const results = await Promise.all(Array.from({ length: count }, () => post(150 * MiB)));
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
    const again = await post(150 * MiB);
    assert.equal(again.status, 200, again.text);
    assert.equal(JSON.parse(again.text).executed, 1);
    // Within the memory limit: a body grows by remapping its pages, never by
    // a copy that holds it twice (the six bodies whole were 900 MiB).
    if (!sanitized()) {
      const peak = procStatus('VmHWM');
      assert.ok(peak - baseline < LIMIT, `peak ${peak / MiB} MiB over a baseline of ${baseline / MiB} MiB`);
    }
  });
}
