// The server image as the READMEs boot it by hand: scripts/run_image, its
// console on this test's pipe in place of a terminal. Nodes are made over
// HTTP, Ctrl+C is pressed as a terminal presses it (SIGINT to the script's
// process group), and a second boot of the same disk must find them: the
// power button's save, not QEMU ended on the spot.
// Run with `node --test`; SKELVORN_IMAGE names the image.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, kBootLimitMs, kStopLimitMs } from './server_image.mjs';

const image = process.env.SKELVORN_IMAGE;
if (!image) throw new Error('SKELVORN_IMAGE names the image');
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const script = path.join(root, 'scripts/run_image');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'skv-run-image-'));
const apiKey = 'skv_0123456789abcdef0123456789abcdef';
after(() => fs.rmSync(work, { recursive: true, force: true }));

// The READMEs name the script and Ctrl+C as the way to stop it.
test('the READMEs boot the image with scripts/run_image and stop it with Ctrl+C', () => {
  for (const readme of ['README.md', 'kernel/README.md']) {
    const text = fs.readFileSync(path.join(root, readme), 'utf8');
    assert.match(text, /scripts\/run_image/, readme);
    assert.match(text, /Ctrl\+C/, readme);
  }
});

// One boot by the script in its own process group, as a terminal's
// foreground job is; resolves once the server answers over HTTP. Ports are
// free when picked, but another program may take one before QEMU binds it,
// and QEMU then stops at once: the boot is tried again with fresh ones.
async function boot() {
  for (let attempt = 1; ; ++attempt) {
    try {
      return await bootOnce(await freePort(), await freePort());
    } catch (error) {
      if (attempt === 5 || !/Could not set up host forwarding rule/.test(error.message)) throw error;
    }
  }
}

async function bootOnce(httpPort, boltPort) {
  const child = spawn(script, [path.join(work, 'disk.img'), `SKELVORN_API_KEY=${apiKey}`], {
    cwd: work,
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, IMAGE: image, HTTP_PORTS: String(httpPort), BOLT_PORTS: String(boltPort) },
  });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let ended = null;
  exited.then((how) => { ended = how; });
  const machine = {
    text: () => out.replace(/\x1b\[[0-9;]*m/g, ''),
    exited,
    ctrlC: () => process.kill(-child.pid, 'SIGINT'),
    // QEMU runs in a session of its own: the script's second signal ends it.
    kill: () => {
      for (const delay of [0, 500]) setTimeout(() => { try { process.kill(-child.pid, 'SIGTERM'); } catch {} }, delay);
    },
  };
  const start = Date.now();
  for (;;) {
    if (ended) throw new Error(`the script ended before the server answered (${JSON.stringify(ended)}):\n${machine.text()}`);
    if (Date.now() - start > kBootLimitMs) {
      machine.kill();
      throw new Error(`no answer within ${kBootLimitMs / 1000}s:\n${machine.text()}`);
    }
    try {
      const r = await fetch(`http://127.0.0.1:${httpPort}/api/health`, {
        headers: { 'x-api-key': apiKey }, signal: AbortSignal.timeout(5_000),
      });
      if (r.status === 200) return { ...machine, httpPort };
    } catch {}
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
}

async function query(port, statement) {
  const response = await fetch(`http://127.0.0.1:${port}/api/query`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-api-key': apiKey },
    body: JSON.stringify({ query: statement }),
    signal: AbortSignal.timeout(60_000),
  });
  const body = await response.json();
  assert.equal(response.status, 200, JSON.stringify(body));
  return body;
}

// Ctrl+C, then the machine must stop by itself: the script's exit status is
// QEMU's, 0 after the power-off.
async function pressCtrlC(machine) {
  const timer = setTimeout(() => machine.kill(), kStopLimitMs);
  machine.ctrlC();
  const how = await machine.exited;
  clearTimeout(timer);
  return how;
}

test('Ctrl+C on scripts/run_image saves the data before the machine stops', async () => {
  const first = await boot();
  try {
    await query(first.httpPort, 'UNWIND range(1, 100) AS i CREATE (:Kept {n: i})');
  } catch (error) {
    first.kill();
    throw new Error(`${error.message}\n---- console ----\n${first.text()}`);
  }
  const how = await pressCtrlC(first);
  const console1 = first.text();
  assert.deepEqual(how, { code: 0, signal: null }, `the machine did not stop by itself:\n${console1}`);
  // The console to its last line, the unmount's.
  assert.match(console1, /run_image: the power button[^]*DorvaniFS: unmounted cleanly/);
  assert.doesNotMatch(console1, /!!!/);

  const second = await boot();
  let rows;
  try {
    rows = (await query(second.httpPort, 'MATCH (k:Kept) RETURN count(k) AS nodes, sum(k.n) AS total')).rows;
  } catch (error) {
    second.kill();
    throw new Error(`${error.message}\n---- console ----\n${second.text()}`);
  }
  const how2 = await pressCtrlC(second);
  assert.equal(how2.code, 0, `the second boot did not stop by itself:\n${second.text()}`);
  assert.deepEqual(rows, [[100, 5050]]);
});
