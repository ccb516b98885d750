// The server image as the READMEs boot it by hand: scripts/run_image, its
// console on this test's pipe in place of a terminal, on one disk booted
// again and again. Every way a user stops the script must end in the
// server's save and the machine's own power-off (exit status 0), which the
// next boot proves by finding the data: Ctrl+C as QEMU starts, Ctrl+C on a
// live console, Ctrl+C after the console's reader went (`| tee` ended by
// the same Ctrl+C), a hang-up, and the reader gone alone. One boot also
// runs many explicit write transactions at once through several forwarded
// ports: none may be refused while another holds the writer; and two
// clients that use one local port towards two forwarded ports must both be
// served.
// Run with `node --test`; SKELVORN_IMAGE names the image, SKELVORN_DRIVER_DIR
// the folder whose node_modules hold the driver.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client, HANDSHAKE } from '../../server/tests/driver/raw_bolt.mjs';
import { freePort, kBootLimitMs, kStopLimitMs } from './server_image.mjs';

const image = process.env.SKELVORN_IMAGE;
const driverDir = process.env.SKELVORN_DRIVER_DIR;
if (!image || !driverDir) throw new Error('SKELVORN_IMAGE and SKELVORN_DRIVER_DIR name the image and the driver');
const neo4j = createRequire(path.join(driverDir, 'package.json'))('neo4j-driver');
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

// The script in its own process group, as a terminal's foreground job is.
// Its output is read until `closeOutput`, as a terminal or `| tee` would.
function start(env) {
  const child = spawn(script, [path.join(work, 'disk.img'), `SKELVORN_API_KEY=${apiKey}`], {
    cwd: work,
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, IMAGE: image, ...env },
  });
  let out = '';
  // Decoded as a whole: a chunk may end inside a character (the console's →).
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  let ended = null;
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  exited.then((how) => { ended = how; });
  const signal = (name) => { try { process.kill(-child.pid, name); } catch {} };
  return {
    text: () => out.replace(/\x1b\[[0-9;]*m/g, ''),
    exited,
    ended: () => ended,
    signal,
    closeOutput: () => { child.stdout.destroy(); child.stderr.destroy(); },
    // QEMU runs in a session of its own: the script's second Ctrl+C ends it.
    kill: () => { for (const delay of [0, 500]) setTimeout(() => signal('SIGINT'), delay); },
  };
}

// One boot; resolves once the server answers over HTTP. Ports are free when
// picked, but another program may take one before QEMU binds it, and QEMU
// then stops at once: the boot is tried again with fresh ones.
async function boot(boltPortCount = 1) {
  for (let attempt = 1; ; ++attempt) {
    const boltPorts = [];
    for (let i = 0; i < boltPortCount; ++i) boltPorts.push(await freePort());
    const httpPort = await freePort();
    const machine = start({ HTTP_PORTS: String(httpPort), BOLT_PORTS: boltPorts.join(',') });
    try {
      await answers(machine, httpPort);
      return { ...machine, httpPort, boltPorts };
    } catch (error) {
      if (attempt === 5 || !/Could not set up host forwarding rule/.test(error.message)) throw error;
    }
  }
}

async function answers(machine, httpPort) {
  const start = Date.now();
  for (;;) {
    if (machine.ended()) {
      throw new Error(`the script ended before the server answered (${JSON.stringify(machine.ended())}):\n${machine.text()}`);
    }
    if (Date.now() - start > kBootLimitMs) {
      machine.kill();
      throw new Error(`no answer within ${kBootLimitMs / 1000}s:\n${machine.text()}`);
    }
    try {
      const r = await fetch(`http://127.0.0.1:${httpPort}/api/health`, {
        headers: { 'x-api-key': apiKey }, signal: AbortSignal.timeout(5_000),
      });
      if (r.status === 200) return;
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
  return body.rows;
}

// Runs `steps` on a booted machine, the console added to any failure.
async function on(machine, steps) {
  try {
    return await steps();
  } catch (error) {
    machine.kill();
    throw new Error(`${error.message}\n---- console ----\n${machine.text()}`);
  }
}

// `stop`, then the machine must stop by itself: the script's exit status is
// QEMU's, 0 after the power-off.
async function stopsByItself(machine, stop) {
  const timer = setTimeout(() => machine.kill(), kStopLimitMs);
  stop();
  const how = await machine.exited;
  clearTimeout(timer);
  assert.deepEqual(how, { code: 0, signal: null }, `the machine did not stop by itself:\n${machine.text()}`);
}

// What the disk holds: [Kept nodes, their sum, Burst nodes].
const held = (port) => query(port,
  'MATCH (k:Kept) WITH count(k) AS kept, sum(k.n) AS total OPTIONAL MATCH (b:Burst) RETURN kept, total, count(b) AS burst');
const keep = (port, from, to) => query(port, `UNWIND range(${from}, ${to}) AS i CREATE (:Kept {n: i})`);
const sum = (n) => (n * (n + 1)) / 2;

// Sessions each running BEGIN, one CREATE, COMMIT at the same moment, spread
// over the forwarded ports (QEMU's forward takes one connection at a time on
// each). Transactions, not the driver's retrying functions: a refusal must
// show. Resolves with each session's error, or null.
async function writeBurst(ports, sessions) {
  const drivers = ports.map((port) => neo4j.driver(`bolt://127.0.0.1:${port}`, undefined, {
    connectionTimeout: 120_000, maxConnectionPoolSize: sessions,
  }));
  try {
    return await Promise.all(Array.from({ length: sessions }, async (_, i) => {
      const session = drivers[i % drivers.length].session();
      try {
        const tx = await session.beginTransaction();
        await tx.run('CREATE (:Burst {i: $i})', { i });
        await tx.commit();
        return null;
      } catch (error) {
        return `${i}: ${error.code ?? ''} ${error.message}`;
      } finally {
        await session.close();
      }
    }));
  } finally {
    await Promise.all(drivers.map((driver) => driver.close()));
  }
}

// Bolt handshakes from one local port to each of `ports` at once, every
// connection kept open until all are answered: QEMU gives a forwarded
// connection the client's own port, so only distinct ports inside keep them
// from being one connection to the guest. Resolves with each answer (the
// agreed version), or rejects on the first failure. The local port is free
// when picked, but another program may take it first: then again with
// another.
async function handshakesFromOnePort(ports) {
  for (let attempt = 1; ; ++attempt) {
    try {
      return await handshakesFrom(await freePort(), ports);
    } catch (error) {
      if (attempt === 5 || error.code !== 'EADDRINUSE') throw error;
    }
  }
}

async function handshakesFrom(localPort, ports) {
  const clients = ports.map((port) => new Client(port, '127.0.0.1', localPort));
  try {
    const until = Date.now() + 30_000;
    return await Promise.all(clients.map(async (client, i) => {
      if (!(await client.connected())) throw client.error ?? new Error(`port ${ports[i]} closed at once`);
      client.socket.write(HANDSHAKE);
      const version = await client.take(4, until);
      if (!version) throw new Error(`no handshake answer on port ${ports[i]} from port ${localPort} within 30 s`);
      return version.toString('hex');
    }));
  } finally {
    for (const client of clients) client.close();
  }
}

test('every way of stopping scripts/run_image saves the data before the machine stops', async (t) => {
  await t.test('Ctrl+C as QEMU starts: the press is kept until the kernel can take it', async () => {
    const machine = start({ HTTP_PORTS: String(await freePort()), BOLT_PORTS: String(await freePort()) });
    const began = Date.now();
    // At the kernel's first line, well before its power button handler
    // exists. Not sooner: QEMU and the console's copier, just forked, are
    // still in the script's process group until they leave it or ignore the
    // signal, and a Ctrl+C then ends them before anything ran.
    while (!/^Dorvani: /m.test(machine.text()) && !machine.ended() && Date.now() - began < kBootLimitMs) {
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    await stopsByItself(machine, () => machine.signal('SIGINT'));
    assert.match(machine.text(), /power button → SIGTERM to all tasks[^]*DorvaniFS: unmounted cleanly/);
  });

  await t.test('Ctrl+C on a live console, after 44 write transactions at once on 16 ports', async () => {
    const machine = await boot(16);
    await on(machine, async () => {
      const versions = await handshakesFromOnePort(machine.boltPorts.slice(0, 3));
      assert.deepEqual(versions, ['00000405', '00000405', '00000405']);
      const failures = await writeBurst(machine.boltPorts, 44);
      assert.deepEqual(failures.filter((f) => f !== null), []);
      await keep(machine.httpPort, 1, 100);
      assert.deepEqual(await held(machine.httpPort), [[100, sum(100), 44]]);
    });
    await stopsByItself(machine, () => machine.signal('SIGINT'));
    // The console to its last line, the unmount's.
    assert.match(machine.text(), /run_image: the power button[^]*DorvaniFS: unmounted cleanly/);
    assert.doesNotMatch(machine.text(), /!!!/);
  });

  // Each boot finds what the last one kept, keeps 100 nodes more, and is
  // stopped another way.
  const stops = [
    ['Ctrl+C after the console\'s reader went', (machine) => {
      machine.closeOutput();
      machine.signal('SIGINT');
    }],
    ['a hang-up: the terminal gone, its SIGHUP sent twice', (machine) => {
      machine.closeOutput();
      machine.signal('SIGHUP');
      setTimeout(() => machine.signal('SIGHUP'), 100);
    }],
  ];
  let kept = 100;
  for (const [name, stop] of stops) {
    await t.test(name, async () => {
      const machine = await boot();
      await on(machine, async () => {
        assert.deepEqual(await held(machine.httpPort), [[kept, sum(kept), 44]]);
        await keep(machine.httpPort, kept + 1, kept + 100);
      });
      kept += 100;
      await stopsByItself(machine, () => stop(machine));
    });
  }

  // The script notices at the console's next line: the save of a changed
  // database prints some at once, where the next heartbeat would be up to
  // 10 s away.
  await t.test('the console\'s reader gone, with no signal', async () => {
    const machine = await boot();
    await on(machine, async () => {
      assert.deepEqual(await held(machine.httpPort), [[kept, sum(kept), 44]]);
      await keep(machine.httpPort, kept + 1, kept + 1);
    });
    await stopsByItself(machine, () => {
      machine.closeOutput();
      // Answered or cut by the stop it brings: either will do.
      fetch(`http://127.0.0.1:${machine.httpPort}/api/save`, {
        method: 'POST', headers: { 'x-api-key': apiKey }, signal: AbortSignal.timeout(60_000),
      }).catch(() => {});
    });
  });
});
