// The real skelvorn program (SKELVORN_PROGRAM) on 127.0.0.1 with a fresh
// data directory, for the tests that need real files: database files,
// uploads and downloads. Not a test file itself.

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const PROGRAM_KEY = 'skv_admin_test_key';

// A running server over `dataDir` (made when missing) with `args` added;
// resolves once its banner shows the HTTP address.
export async function startProgram(dataDir, args = []) {
  const program = process.env.SKELVORN_PROGRAM;
  if (!program) throw new Error('SKELVORN_PROGRAM names the skelvorn program');
  const child = spawn(program, [
    '--listen', '127.0.0.1:0', '--http-listen', '127.0.0.1:0', '--data', dataDir,
    '--api-key', PROGRAM_KEY, ...args,
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stderr.on('data', (d) => { out += d; });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`no banner:\n${out}`));
    }, 60_000);
    child.stdout.on('data', (d) => {
      out += d;
      // eslint-disable-next-line no-control-regex
      const plain = out.replace(/\x1b\[[0-9;]*m/g, '');
      const m = /\n {2}HTTP +127\.0\.0\.1:(\d+)[\s\S]*Press Ctrl\+C/.exec(plain);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code}:\n${out}`));
    });
  });
  return {
    port,
    pid: child.pid,
    url: `http://127.0.0.1:${port}`,
    output: () => out,
    // Stops with SIGINT (saving), or `signal`; fails on a sanitizer report.
    async stop(signal = 'SIGINT') {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = once(child, 'exit');
        child.kill(signal);
        const timer = setTimeout(() => child.kill('SIGKILL'), 30_000);
        await exited;
        clearTimeout(timer);
      }
      if (/AddressSanitizer|runtime error:/.test(out)) throw new Error(`the server reported an error:\n${out}`);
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
