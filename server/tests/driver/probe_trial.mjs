// The probe trial, run by hand: hostile clients against the program named by
// SKELVORN_PROGRAM (a fresh server with --memory-limit for each probe), while
// a normal client (a process of its own) asks every 250 ms, over Bolt and
// over HTTP, each time on a new connection, and the server's resident memory
// is sampled every 100 ms.
//
//   node probe_trial.mjs [--limit 1GB] [--probe name] [--seconds 20]
//
// The probes:
//   h2-reset      10 HTTP/2 connections at a time, each opening 2,000 query
//                 streams and resetting them at once, new ones as the
//                 server ends them
//   bolt-holders  300 Bolt connections from three addresses that send
//                 HELLO and then only keep-alives
//   http-silent   1,100 HTTP connections from nine addresses that send
//                 nothing
//   large-msgs    12 signed-in clients sending at once a 16 MiB RUN whose
//                 parameter is a million lists of 15 tiny integers
//   fuzz          64 clients signing in and sending random messages, new
//                 connections as the server closes them
// Prints one line per probe: the normal client's slowest and median answer
// over Bolt and HTTP and its failures, the peak RSS beside the limit (the
// most the kernel saw resident, VmHWM, or the most sampled), and
// whether the server was still alive. Not a test: it asserts nothing.
// Only 127.0.0.1-127.0.0.10, bounded in time.

import { fork } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { startServer, stopAll } from './server.mjs';
import { connectRaw, requestFrames, resetFrame } from '../../http/tests/js/raw_h2.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(`--${name}`);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback;
};
const limit = option('limit', '1GB');
const only = option('probe', null);
const seconds = Number(option('seconds', 20));
const KEY = 'skv_probe_trial_key';

// PackStream, enough for the requests below.
function packString(s) {
  const b = Buffer.from(s, 'utf8');
  if (b.length < 16) return Buffer.concat([Buffer.from([0x80 | b.length]), b]);
  const h = Buffer.alloc(5);
  h[0] = 0xd2;
  h.writeUInt32BE(b.length, 1);
  return Buffer.concat([h, b]);
}
function pack(v) {
  if (Buffer.isBuffer(v)) return v;
  if (typeof v === 'string') return packString(v);
  if (Number.isInteger(v) && v >= -16 && v < 128) return Buffer.from([v & 0xff]);
  const keys = Object.keys(v);
  return Buffer.concat([Buffer.from([0xa0 | keys.length]), ...keys.flatMap((k) => [packString(k), pack(v[k])])]);
}
const struct = (tag, ...fields) => Buffer.concat([Buffer.from([0xb0 | fields.length, tag]), ...fields.map(pack)]);
function chunked(message) {
  const parts = [];
  for (let i = 0; i < message.length; i += 65535) {
    const piece = message.subarray(i, Math.min(message.length, i + 65535));
    const head = Buffer.alloc(2);
    head.writeUInt16BE(piece.length);
    parts.push(head, piece);
  }
  parts.push(Buffer.from([0, 0]));
  return Buffer.concat(parts);
}
const HANDSHAKE = Buffer.from([0x60, 0x60, 0xb0, 0x17, 0, 4, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]);
const HELLO = chunked(struct(0x01, { user_agent: 'probe/1' }));
const LOGON = chunked(struct(0x6a, { scheme: 'none' }));
const PULL = chunked(struct(0x3f, { n: -1 }));
const RESET = chunked(struct(0x0f));

// A raw Bolt connection: whole messages in, the tag of each message out.
class Bolt {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.waiting = null;
    this.closed = false;
    socket.on('data', (d) => { this.buffer = Buffer.concat([this.buffer, d]); this.wake(); });
    socket.on('close', () => { this.closed = true; this.wake(); });
    socket.on('error', () => {});
  }
  static async open(port, localAddress) {
    const socket = net.connect({ host: '127.0.0.1', port, localAddress });
    await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
    return new Bolt(socket);
  }
  wake() { const w = this.waiting; this.waiting = null; w?.(); }
  async bytes(n) {
    while (this.buffer.length < n) {
      if (this.closed) throw new Error('closed');
      await new Promise((resolve) => { this.waiting = resolve; });
    }
    const out = this.buffer.subarray(0, n);
    this.buffer = this.buffer.subarray(n);
    return out;
  }
  write(bytes) { return new Promise((resolve) => this.socket.write(bytes, () => resolve())); }
  async message() {
    let tag = null;
    for (;;) {
      const n = (await this.bytes(2)).readUInt16BE(0);
      if (n === 0) { if (tag !== null) return tag; continue; }
      const piece = await this.bytes(n);
      if (tag === null) tag = piece[1];
    }
  }
  // Messages until a summary (not a RECORD).
  async summary() { for (;;) { const tag = await this.message(); if (tag !== 0x71) return tag; } }
  async handshake() { await this.write(HANDSHAKE); await this.bytes(4); }
  async signIn() {
    await this.handshake();
    await this.write(Buffer.concat([HELLO, LOGON]));
    if (await this.summary() !== 0x70 || await this.summary() !== 0x70) throw new Error('sign-in refused');
  }
  close() { this.socket.destroy(); }
}

// The normal client's asks: a new Bolt connection signing in and running
// RETURN 1, and an HTTP query, each timed.
async function normalBolt(server) {
  const started = performance.now();
  const c = await Bolt.open(server.port);
  try {
    await c.signIn();
    await c.write(Buffer.concat([chunked(struct(0x10, 'RETURN 1 AS n', {}, {})), PULL]));
    if (await c.summary() !== 0x70 || await c.summary() !== 0x70) throw new Error('query failed');
  } finally {
    c.close();
  }
  return performance.now() - started;
}
async function normalHttp(server) {
  const started = performance.now();
  const answer = await fetch(`${server.httpUrl}/api/query`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-api-key': KEY, connection: 'close' },
    body: JSON.stringify({ query: 'RETURN 1 AS n' }),
    signal: AbortSignal.timeout(60_000),
  });
  await answer.text();
  if (answer.status !== 200) throw new Error(`HTTP ${answer.status}`);
  return performance.now() - started;
}

// A figure of /proc/PID/status in bytes (VmRSS: resident now; VmHWM: the
// most it was resident), 0 once the process is gone.
const statusBytes = (pid, field) => {
  try {
    return Number(new RegExp(`${field}:\\s+(\\d+)`).exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
  } catch {
    return 0;
  }
};
const rssOf = (pid) => statusBytes(pid, 'VmRSS');

// The probes: each gets the server and a flag that turns true when its time
// is up; it returns once its clients are gone.
const probes = {
  async 'h2-reset'(server, over) {
    const body = JSON.stringify({ query: 'UNWIND range(1, 1000000) AS a UNWIND range(1, 1000000) AS b RETURN count(*)' });
    const headers = { 'x-api-key': KEY, 'content-type': 'application/json' };
    await Promise.all(Array.from({ length: 10 }, async () => {
      while (!over()) {
        const raw = await connectRaw(server.httpPort);
        for (let first = 0; first < 2_000; first += 100) {
          const frames = [];
          for (let i = first; i < first + 100; i++)
            frames.push(requestFrames(2 * i + 1, 'POST', '/api/query', headers, body), resetFrame(2 * i + 1));
          if (!await raw.write(Buffer.concat(frames))) break;
        }
        await Promise.race([raw.closed, sleep(2_000)]);
        raw.destroy();
      }
    }));
  },
  async 'bolt-holders'(server, over) {
    const held = [];
    for (let i = 0; i < 300; i++) {
      try {
        const c = await Bolt.open(server.port, `127.0.0.${2 + (i % 3)}`);
        await c.handshake();
        await c.write(HELLO);
        held.push(c);
      } catch { /* refused: the cap holds */ }
    }
    while (!over()) {
      for (const c of held) if (!c.closed) c.socket.write(Buffer.from([0, 0]));
      await sleep(1000);
    }
    for (const c of held) c.close();
  },
  async 'http-silent'(server, over) {
    const held = [];
    for (let i = 0; i < 1_100; i++) {
      const socket = net.connect({ host: '127.0.0.1', port: server.httpPort, localAddress: `127.0.0.${2 + (i % 9)}` });
      socket.on('error', () => {});
      held.push(socket);
    }
    while (!over()) await sleep(200);
    for (const s of held) s.destroy();
  },
  async 'large-msgs'(server) {
    const count = 1_048_570;
    const head = Buffer.from([0xb3, 0x10]);
    const list = Buffer.alloc(5);
    list[0] = 0xd6;
    list.writeUInt32BE(count, 1);
    const run = chunked(Buffer.concat([head, packString('RETURN size($p) AS n'), Buffer.from([0xa1, 0x81, 0x70]), list,
      Buffer.alloc(count * 16, Buffer.from([0x9f, ...Array(15).fill(1)])), Buffer.from([0xa0])]));
    await Promise.all(Array.from({ length: 12 }, async () => {
      const c = await Bolt.open(server.port);
      try {
        await c.signIn();
        await c.write(Buffer.concat([run, PULL]));
        await c.summary();
        await c.summary();
      } catch { /* closed */ }
      c.close();
    }));
  },
  async fuzz(server, over) {
    let seed = 42;
    const random = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
    const garbage = () => {
      const b = Buffer.alloc(1 + Math.floor(random() * 2048));
      for (let i = 0; i < b.length; i++) b[i] = random() < 0.5 ? [0xb1, 0xb3, 0x10, 0x01, 0xd6, 0xda, 0x91, 0xa1][i % 8] : Math.floor(random() * 256);
      return chunked(b);
    };
    await Promise.all(Array.from({ length: 64 }, async () => {
      while (!over()) {
        let c;
        try {
          c = await Bolt.open(server.port);
          await c.signIn();
          for (let i = 0; i < 50 && !c.closed; i++) await c.write(Buffer.concat([garbage(), RESET]));
          await sleep(10);
        } catch { /* closed by the server */ }
        c?.close();
      }
    }));
  },
};

// The normal client runs in a process of its own, so that the probe's own
// work (building and writing its messages) cannot delay its asks.
async function askUntilTold(boltPort, httpPort) {
  const server = { port: boltPort, httpUrl: `http://127.0.0.1:${httpPort}` };
  let done = false;
  process.on('message', () => { done = true; });
  const times = { bolt: [], http: [] };
  const failures = { bolt: 0, http: 0 };
  while (!done) {
    const ask = async (kind, fn) => {
      try { times[kind].push(await fn(server)); } catch { failures[kind] += 1; }
    };
    await Promise.all([ask('bolt', normalBolt), ask('http', normalHttp)]);
    await sleep(250);
  }
  process.send({ times, failures }, () => process.exit(0));
}

async function trial(name) {
  const server = await startServer(['--memory-limit', limit, '--api-key', KEY], { http: true });
  server.port = Number(new URL(server.url).port);
  server.httpPort = Number(new URL(server.httpUrl).port);
  let peak = rssOf(server.pid);
  const sampler = setInterval(() => { peak = Math.max(peak, rssOf(server.pid)); }, 100);
  const asker = fork(fileURLToPath(import.meta.url), ['--ask', String(server.port), String(server.httpPort)]);
  const asked = new Promise((resolve) => asker.once('message', resolve));
  const started = Date.now();
  const over = () => Date.now() - started > seconds * 1000;
  await probes[name](server, over);
  asker.send('stop');
  const { times, failures } = await asked;
  clearInterval(sampler);
  const alive = rssOf(server.pid) > 0;
  peak = Math.max(peak, statusBytes(server.pid, 'VmHWM'));
  await server.stop();
  const summary = (list) => {
    if (list.length === 0) return 'none';
    const sorted = [...list].sort((a, b) => a - b);
    return `max ${(sorted.at(-1) / 1000).toFixed(2)} s, median ${(sorted[sorted.length >> 1] / 1000).toFixed(3)} s (${list.length})`;
  };
  console.log(`${name}: bolt ${summary(times.bolt)}, ${failures.bolt} failed; http ${summary(times.http)}, ` +
    `${failures.http} failed; peak RSS ${(peak / 1048576).toFixed(0)} MB (limit ${limit}); ` +
    `${alive ? 'alive' : 'ENDED'}; ${((Date.now() - started) / 1000).toFixed(0)} s`);
}

const ask = args.indexOf('--ask');
if (ask >= 0) {
  await askUntilTold(Number(args[ask + 1]), Number(args[ask + 2]));
} else {
  for (const name of Object.keys(probes)) if (!only || only === name) await trial(name);
  await stopAll();
}
