// The start trial, run by hand: the program named by SKELVORN_PROGRAM is
// started again and again and each start timed to its banner, the way the
// crash trial restarts it: on a fresh data directory, on one whose last
// process was killed (SIGKILL) while it wrote or saved, and on one whose last
// process stopped with SIGINT (and saved). A start without its banner within
// --late seconds is counted late, its threads' stacks are printed (when gdb
// is there) and it is given up to 60 s before it is killed.
//
//   node start_trial.mjs [--starts 300] [--parallel 2] [--late 10]
//
// Prints the count of each way, the median, 99th percentile and slowest
// time to the banner, and every late start with what it printed. Not a test:
// it asserts nothing. Listens on 127.0.0.1 only, with ephemeral ports.

import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const program = process.env.SKELVORN_PROGRAM;
if (!program) throw new Error('SKELVORN_PROGRAM names the skelvorn program');
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(`--${name}`);
  return at >= 0 && at + 1 < args.length ? Number(args[at + 1]) : fallback;
};
const starts = option('starts', 300);
const parallel = option('parallel', 2);
const late = option('late', 10) * 1000;
const KEY = 'skv_start_trial_key';

// One start on `data`: resolves to { ms, child, httpPort } once the banner
// is out, or { ms: null, output, stacks } when none came within 60 s.
async function start(data) {
  const begun = performance.now();
  const child = spawn(program, ['--listen', '127.0.0.1:0', '--http-listen', '127.0.0.1:0', '--data', data,
    '--api-key', KEY], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let stacks = '';
  child.stderr.on('data', (d) => { out += d; });
  const lateTimer = setTimeout(() => {
    const got = spawnSync('gdb', ['-batch', '-p', String(child.pid), '-ex', 'thread apply all bt'],
      { encoding: 'utf8', timeout: 60_000 });
    stacks = got.error ? '(no gdb)' : got.stdout;
  }, late);
  try {
    return await new Promise((resolve) => {
      const giveUp = setTimeout(() => {
        child.kill('SIGKILL');
        resolve({ ms: null, output: out, stacks });
      }, 60_000);
      child.stdout.on('data', (d) => {
        out += d;
        // eslint-disable-next-line no-control-regex
        const plain = out.replace(/\x1b\[[0-9;]*m/g, '');
        if (/Press Ctrl\+C/.test(plain)) {
          clearTimeout(giveUp);
          const httpPort = Number(/\n {2}HTTP {7}127\.0\.0\.1:(\d+)/.exec(plain)?.[1]);
          resolve({ ms: performance.now() - begun, child, httpPort, output: out, stacks });
        }
      });
      child.on('exit', (code) => {
        clearTimeout(giveUp);
        resolve({ ms: null, output: `${out}\n(exited with ${code})`, stacks });
      });
    });
  } finally {
    clearTimeout(lateTimer);
  }
}

async function query(httpPort, text) {
  try {
    const answer = await fetch(`http://127.0.0.1:${httpPort}/api/query`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'x-api-key': KEY },
      body: JSON.stringify({ query: text }),
      signal: AbortSignal.timeout(30_000),
    });
    await answer.text();
  } catch { /* the process may be gone */ }
}

async function end(child, signal) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), 30_000);
  await exited;
  clearTimeout(timer);
}

// The ways one round leaves its data directory for the next start.
const ways = {
  fresh: async (s) => { await end(s.child, 'SIGKILL'); return true; },
  killed: async (s) => {
    const writing = query(s.httpPort, 'UNWIND range(1, 20000) AS i CREATE (:N {i: i, s: toString(i)})');
    const saving = fetch(`http://127.0.0.1:${s.httpPort}/api/save`, { method: 'POST', headers: { 'x-api-key': KEY } })
      .then((a) => a.text()).catch(() => {});
    await sleep(Math.random() * 400);
    await end(s.child, 'SIGKILL');
    await Promise.all([writing, saving]);
    return false;
  },
  stopped: async (s) => {
    await query(s.httpPort, 'UNWIND range(1, 5000) AS i CREATE (:M {i: i})');
    await end(s.child, 'SIGINT');
    return false;
  },
};

const times = [];
const lateOnes = [];
const counts = { fresh: 0, killed: 0, stopped: 0 };
let next = 0;
async function worker(index) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `skv-start-${index}-`));
  let data = path.join(root, 'data-0');
  let round = 0;
  // What the last round left in `data`.
  let found = 'fresh';
  while (next < starts) {
    const number = next++;
    const s = await start(data);
    counts[found] += 1;
    if (s.ms === null || s.ms > late) lateOnes.push({ number, found, ms: s.ms, output: s.output, stacks: s.stacks });
    const way = Object.keys(ways)[number % 3];
    if (s.ms === null) {
      data = path.join(root, `data-${++round}`);
      found = 'fresh';
      continue;
    }
    times.push(s.ms);
    if (await ways[way](s)) {
      fs.rmSync(data, { recursive: true, force: true });
      data = path.join(root, `data-${++round}`);
    }
    found = way;
  }
  fs.rmSync(root, { recursive: true, force: true });
}

const began = Date.now();
await Promise.all(Array.from({ length: parallel }, (_, i) => worker(i)));
times.sort((a, b) => a - b);
const at = (q) => (times[Math.min(times.length - 1, Math.floor(q * times.length))] / 1000).toFixed(2);
console.log(`${starts} starts (${counts.fresh} on a fresh directory, ${counts.killed} after a kill, ` +
  `${counts.stopped} after a stop), ${parallel} at a time, ${((Date.now() - began) / 1000).toFixed(0)} s; ` +
  `load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
console.log(`banner: median ${at(0.5)} s, p99 ${at(0.99)} s, slowest ${at(1)} s; ` +
  `${lateOnes.length} later than ${late / 1000} s or never`);
for (const l of lateOnes) {
  console.log(`\n#${l.number} (${l.found}): ${l.ms === null ? 'no banner within 60 s' : `${(l.ms / 1000).toFixed(2)} s`}`);
  console.log(l.output);
  if (l.stacks) console.log(l.stacks);
}
