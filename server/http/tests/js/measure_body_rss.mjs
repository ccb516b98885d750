// A measurement, run by hand (not a test): the server's peak resident size
// (VmHWM) while import bodies arrive under a memory limit: one body of MiB
// bytes, then 4 and 8 such bodies at once, each on a fresh server. Bodies
// are chunked over HTTP/1.1 unless "h2" (HTTP/2, no declared length) or
// "declared" (HTTP/1.1 with Content-Length) is given. Prints the statuses
// and the peaks; asserts nothing.
//
//   SKELVORN_PROGRAM=build/release-tests/server/skelvorn node server/http/tests/js/measure_body_rss.mjs [MiB] [limit] [h2|declared]

import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import path from 'node:path';
import { startProgram, tempDir, sendImportBody, PROGRAM_KEY } from './program.mjs';

const MiB = 1 << 20;
const mib = Number(process.argv[2] ?? 600);
const limit = process.argv[3] ?? '1GB';
const form = process.argv[4] ?? 'chunked';

const status = (pid, field) =>
  Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

// An import body of `size` bytes; resolves the answer's status (or the
// error that ended it).
function post(server, size) {
  return new Promise((resolve) => {
    let answered = false;
    if (form === 'h2') {
      const session = http2.connect(`http://127.0.0.1:${server.port}`);
      session.on('error', () => {});
      const req = session.request({ ':method': 'POST', ':path': '/api/import', 'x-api-key': PROGRAM_KEY,
        'content-type': 'application/json' });
      let code = null;
      req.on('response', (h) => { code = h[':status']; answered = true; });
      req.resume();
      const done = () => { session.close(); resolve(code ?? 'reset'); };
      req.on('end', done);
      req.on('error', () => setTimeout(done, 100));
      sendImportBody(req, size, () => answered).catch(() => {});
      return;
    }
    const headers = { 'x-api-key': PROGRAM_KEY, 'content-type': 'application/json' };
    if (form === 'declared') headers['content-length'] = String(size);
    const req = http.request({ host: '127.0.0.1', port: server.port, path: '/api/import', method: 'POST', headers },
      (res) => {
        res.resume();
        res.on('end', () => { answered = true; resolve(res.statusCode); });
      });
    req.on('error', (e) => setTimeout(() => { if (!answered) resolve(e.code); }, 2_000));
    sendImportBody(req, size, () => answered).catch(() => {});
  });
}

for (const count of [1, 4, 8]) {
  const root = tempDir('skv-body-rss-');
  const server = await startProgram(path.join(root, 'data'), ['--memory-limit', limit]);
  try {
    const idle = status(server.pid, 'VmRSS');
    const statuses = await Promise.all(Array.from({ length: count }, () => post(server, mib * MiB)));
    const peak = status(server.pid, 'VmHWM');
    console.log(`${count} x ${mib} MiB (${form}) under --memory-limit ${limit}: statuses ${statuses.join(' ')}; ` +
      `idle RSS ${(idle / MiB).toFixed(0)} MiB, peak ${(peak / MiB).toFixed(0)} MiB (${(peak / 1e6).toFixed(0)} MB)`);
  } finally {
    await server.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
}
