// The running program for the driver tests: the skelvorn program named by
// SKELVORN_PROGRAM on 127.0.0.1 with an ephemeral port and a fresh data
// directory for each server. Not a test file itself.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const program = process.env.SKELVORN_PROGRAM;
if (!program) throw new Error('SKELVORN_PROGRAM names the skelvorn program');

const servers = [];

// A running server with `args` added; resolves once its banner shows the
// Bolt address. With `http`, the HTTP API listens too (on 127.0.0.1, its
// base address in the server's `httpUrl`). `data` is a data path the caller
// keeps (by default one of the server's own, removed when it stops). `env`
// goes over the test's own environment.
export async function startServer(args = [], { http = false, data = null, env = {} } = {}) {
  const dir = data ? null : fs.mkdtempSync(path.join(os.tmpdir(), 'skv-driver-'));
  const child = spawn(
    program,
    ['--listen', '127.0.0.1:0', '--http-listen', http ? '127.0.0.1:0' : 'off', '--data',
      data ?? path.join(dir, 'data'), ...args],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } },
  );
  let httpPort = null;
  let out = '';
  child.stderr.on('data', (d) => { out += d; });
  const port = await new Promise((resolve, reject) => {
    let stuck = null;
    const timer = setTimeout(() => {
      // A start that hangs shows where, when gdb is there to tell.
      const stacks = spawnSync('gdb', ['-batch', '-p', String(child.pid), '-ex', 'thread apply all bt'],
        { encoding: 'utf8', timeout: 60_000 });
      const where = stacks.error ? '' : `\nstacks of the stuck process:\n${stacks.stdout}`;
      // Told once the process is gone: a caller that starts again on the
      // same data directory does not meet it still exiting.
      stuck = new Error(`no banner:\n${out}${where}`);
      child.kill('SIGKILL');
    }, 60_000);
    child.stdout.on('data', (d) => {
      out += d;
      // eslint-disable-next-line no-control-regex
      const plain = out.replace(/\x1b\[[0-9;]*m/g, '');
      const m = /\n {2}Bolt {7}127\.0\.0\.1:(\d+)[\s\S]*Press Ctrl\+C/.exec(plain);
      if (m) {
        clearTimeout(timer);
        httpPort = /\n {2}HTTP {7}127\.0\.0\.1:(\d+)/.exec(plain)?.[1] ?? null;
        resolve(Number(m[1]));
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(stuck ?? new Error(`server exited with ${code}:\n${out}`));
    });
  });
  const ended = once(child, 'exit').then(([code, signal]) => ({ code, signal }));
  const server = {
    url: `bolt://127.0.0.1:${port}`,
    httpUrl: httpPort && `http://127.0.0.1:${httpPort}`,
    output: () => out,
    pid: child.pid,
    // Resolves to the process's { code, signal } once it has ended.
    exited: ended,
    // Ends the process at once, with no shutdown save.
    async kill() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = once(child, 'exit');
        child.kill('SIGKILL');
        await exited;
      }
    },
    pid: child.pid,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = once(child, 'exit');
        child.kill('SIGINT');
        const timer = setTimeout(() => child.kill('SIGKILL'), 30_000);
        await exited;
        clearTimeout(timer);
      }
      if (dir) fs.rmSync(dir, { recursive: true, force: true });
      assert.doesNotMatch(out, /AddressSanitizer|runtime error:/, out);
    },
  };
  servers.push(server);
  return server;
}

// Stops every server started here (for the test file's after hook).
export async function stopAll() {
  for (const s of servers.splice(0)) await s.stop();
}
