// A measurement, run by hand (not a test): the server's peak resident size
// (VmHWM) while import bodies arrive under a memory limit: one chunked body
// of MiB bytes, then 4 and 8 such bodies at once, each on a fresh server.
// Prints the statuses and the peaks; asserts nothing.
//
//   SKELVORN_PROGRAM=build/release/skelvorn node server/http/tests/js/measure_body_rss.mjs [MiB] [limit]

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startProgram, tempDir, PROGRAM_KEY } from './program.mjs';

const MiB = 1 << 20;
const mib = Number(process.argv[2] ?? 600);
const limit = process.argv[3] ?? '1GB';

const status = (pid, field) =>
  Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

// A chunked import body of `size` bytes, sent as fast as the server takes
// it; resolves the answer's status (or the error that ended it).
function post(server, size) {
  const pad = Buffer.alloc(MiB, ' ');
  const headers = { 'x-api-key': PROGRAM_KEY, 'content-type': 'application/json' };
  return new Promise((resolve) => {
    let answered = false;
    const req = http.request({ host: '127.0.0.1', port: server.port, path: '/api/import', method: 'POST', headers },
      (res) => {
        res.resume();
        res.on('end', () => { answered = true; resolve(res.statusCode); });
      });
    req.on('error', (e) => setTimeout(() => { if (!answered) resolve(e.code); }, 2_000));
    (async () => {
      const write = async (bytes) => {
        if (answered || req.destroyed) return false;
        if (!req.write(bytes)) await new Promise((r) => { req.once('drain', r); req.once('close', r); });
        return true;
      };
      if (!await write(Buffer.from('{"cypher": "RETURN 1;'))) return;
      for (let sent = 0; sent < size; sent += MiB) if (!await write(pad)) return;
      if (await write(Buffer.from('"}'))) req.end();
    })().catch(() => {});
  });
}

for (const count of [1, 4, 8]) {
  const root = tempDir('skv-body-rss-');
  const server = await startProgram(path.join(root, 'data'), ['--memory-limit', limit]);
  try {
    const idle = status(server.pid, 'VmRSS');
    const statuses = await Promise.all(Array.from({ length: count }, () => post(server, mib * MiB)));
    const peak = status(server.pid, 'VmHWM');
    console.log(`${count} x ${mib} MiB under --memory-limit ${limit}: statuses ${statuses.join(' ')}; ` +
      `idle RSS ${(idle / MiB).toFixed(0)} MiB, peak ${(peak / MiB).toFixed(0)} MiB`);
  } finally {
    await server.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
}
