// The real skelvorn program (SKELVORN_PROGRAM) on 127.0.0.1 with a fresh
// data directory, for the tests that need real files: database files,
// uploads and downloads. Not a test file itself.

import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { startServer } from '../../../tests/driver/server.mjs';

export const PROGRAM_KEY = 'skv_admin_test_key';

// A running server over `dataDir` with `args` added, the HTTP API on an
// ephemeral port; resolves once its banner shows the HTTP address.
export async function startProgram(dataDir, args = []) {
  const server = await startServer(['--api-key', PROGRAM_KEY, ...args], { http: true, data: dataDir });
  return {
    port: Number(new URL(server.httpUrl).port),
    pid: server.pid,
    url: server.httpUrl,
    output: server.output,
    // Stops with SIGINT (saving), or at once with SIGKILL; fails on a
    // sanitizer report.
    async stop(signal = 'SIGINT') {
      if (signal === 'SIGKILL') await server.kill();
      else await server.stop();
    },
  };
}

// One request with node's http. `body` is a string, a Buffer or undefined;
// JSON values are sent as application/json. Resolves {status, headers,
// body (Buffer), text, json}.
export function request(server, method, target, body, headers = {}) {
  let payload = body;
  const h = { 'x-api-key': PROGRAM_KEY, ...headers };
  if (body !== undefined && !Buffer.isBuffer(body) && typeof body !== 'string') {
    payload = JSON.stringify(body);
    h['content-type'] = 'application/json';
  }
  return new Promise((resolve, reject) => {
    // The path as given: a URL would have its ".." segments resolved away.
    const req = http.request({ host: '127.0.0.1', port: server.port, path: target, method, headers: h }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const all = Buffer.concat(chunks);
        const text = all.toString('utf8');
        let json;
        try { json = JSON.parse(text); } catch { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, body: all, text, json });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(payload);
  });
}

// A fresh directory for one test's files.
export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Polls `check` every 50 ms until it is true, for at most `ms`.
export async function eventually(check, ms = 20_000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}

// Writes an import body of `size` bytes to `out` (an HTTP/1 request or an
// HTTP/2 stream) as fast as it takes them: a script of one small statement
// padded out with blanks, read in place by the server, so the body is the
// only copy. Stops early once `stopped()` (the answer came) and ends `out`
// when all was written.
export async function sendImportBody(out, size, stopped) {
  const MiB = 1 << 20;
  const head = Buffer.from('{"cypher": "RETURN 1;');
  const tail = Buffer.from('"}');
  const pad = Buffer.alloc(MiB, ' ');
  let sent = 0;
  const write = async (bytes) => {
    if (stopped() || out.destroyed) return false;
    if (!out.write(bytes)) {
      // Until `out` takes more or closes, the listeners gone either way.
      await new Promise((resolve) => {
        const done = () => {
          out.off('drain', done);
          out.off('close', done);
          resolve();
        };
        out.on('drain', done);
        out.on('close', done);
      });
    }
    sent += bytes.length;
    return true;
  };
  if (!await write(head)) return;
  while (sent + tail.length < size) {
    const n = Math.min(MiB, size - tail.length - sent);
    if (!await write(n === MiB ? pad : pad.subarray(0, n))) return;
  }
  if (await write(tail)) out.end();
}
