// The start trial, run by hand: the program named by SKELVORN_PROGRAM is
// started again and again and each start timed to its banner, the way the
// crash trial restarts it: on a fresh data directory, on one whose last
// process was killed (SIGKILL) while it wrote or saved, on one whose last
// process stopped with SIGINT (and saved), right after a SIGKILL during a
// save without waiting for the killed process to be gone, and beside
// another server on the same data directory that is saving. A start without
// its banner within --late seconds is counted late, its threads' stacks are
// printed (when gdb is there) and it is given up to 60 s before it is
// killed.
//
//   node start_trial.mjs [--starts 300] [--parallel 2] [--late 10]
//
// Prints the count of each way, the median, 99th percentile and slowest
// time to the banner, the starts that told a wait ("waiting for", "still
// ..."), and every late start with what it printed. Not a test: it asserts
// nothing. Listens on 127.0.0.1 only, with ephemeral ports.

import { spawn } from 'node:child_process';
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
// is out, or { ms: null, output, stacks } when none came within 60 s; with
// `quiet`, the time from the spawn to the program's first log line by the
// program's own clock (null when it printed none), which no delay of this
// script's event loop can stretch. The stacks are taken by a gdb run beside
// the event loop, so that one late start does not delay the others.
async function start(data) {
  const begun = performance.now();
  const spawnedAt = Date.now();
  const child = spawn(program, ['--listen', '127.0.0.1:0', '--http-listen', '127.0.0.1:0', '--data', data,
    '--api-key', KEY], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let stacks = '';
  let gdb = null;
  child.stderr.on('data', (d) => { out += d; });
  const lateTimer = setTimeout(() => {
    gdb = new Promise((resolve) => {
      const g = spawn('gdb', ['-batch', '-p', String(child.pid), '-ex', 'thread apply all bt'],
        { stdio: ['ignore', 'pipe', 'ignore'] });
      let text = '';
      g.stdout.on('data', (d) => { text += d; });
      const limit = setTimeout(() => g.kill('SIGKILL'), 90_000);
      g.on('error', () => { stacks = '(no gdb)'; });
      g.on('close', () => {
        clearTimeout(limit);
        stacks ||= text;
        resolve();
      });
    });
  }, late);
  const quiet = () => {
    // eslint-disable-next-line no-control-regex
    const first = /^(\d{4}-\d\d-\d\dT[\d:.]+Z)/m.exec(out.replace(/\x1b\[[0-9;]*m/g, ''));
    return first ? Date.parse(first[1]) - spawnedAt : null;
  };
  try {
    const s = await new Promise((resolve) => {
      const giveUp = setTimeout(() => {
        child.kill('SIGKILL');
        resolve({ ms: null, output: out });
      }, 60_000);
      child.stdout.on('data', (d) => {
        out += d;
        // eslint-disable-next-line no-control-regex
        const plain = out.replace(/\x1b\[[0-9;]*m/g, '');
        if (/Press Ctrl\+C/.test(plain)) {
          clearTimeout(giveUp);
          const httpPort = Number(/\n {2}HTTP {7}127\.0\.0\.1:(\d+)/.exec(plain)?.[1]);
          resolve({ ms: performance.now() - begun, child, httpPort, output: out });
        }
      });
      child.on('exit', (code) => {
        clearTimeout(giveUp);
        resolve({ ms: null, output: `${out}\n(exited with ${code})` });
      });
    });
    clearTimeout(lateTimer);
    if (gdb) await gdb;
    return { ...s, quiet: quiet(), stacks };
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
// Each returns whether the data directory is done with.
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
  // The next start comes while the killed process may still be exiting.
  unwaited: async (s) => {
    await query(s.httpPort, 'UNWIND range(1, 20000) AS i CREATE (:K {i: i, s: toString(i)})');
    const saving = fetch(`http://127.0.0.1:${s.httpPort}/api/save`, { method: 'POST', headers: { 'x-api-key': KEY } })
      .then((a) => a.text()).catch(() => {});
    await sleep(Math.random() * 100);
    exiting.push(once(s.child, 'exit'));
    s.child.kill('SIGKILL');
    saving.catch(() => {});
    return false;
  },
  // A second server starts on the same data directory while the first
  // saves, then both stop (and save) at once.
  twin: async (s, data, record) => {
    await query(s.httpPort, 'UNWIND range(1, 20000) AS i CREATE (:T {i: i, s: toString(i)})');
    const saving = fetch(`http://127.0.0.1:${s.httpPort}/api/save`, { method: 'POST', headers: { 'x-api-key': KEY } })
      .then((a) => a.text()).catch(() => {});
    const other = await start(data);
    record(other, 'twin');
    await saving;
    await Promise.all([end(s.child, 'SIGINT'), other.child && end(other.child, 'SIGINT')]);
    return false;
  },
};
// Killed processes not waited for at once, waited for at the end.
const exiting = [];

const times = [];
const lateOnes = [];
const told = [];
// Spawn to the first log line (ms, the program's clock), and the starts
// that printed no log line at all.
const quiets = [];
const silent = [];
const counts = { fresh: 0, killed: 0, stopped: 0, unwaited: 0, twin: 0 };
let next = 0;

// Counts one start `s` made after `found`.
function record(s, found, number = -1) {
  counts[found] += 1;
  if (s.quiet !== null) quiets.push({ ms: s.quiet, number, found });
  else silent.push({ number, found, ms: s.ms });
  if (s.ms === null || s.ms > late) lateOnes.push({ number, found, ms: s.ms, output: s.output, stacks: s.stacks });
  if (s.ms !== null) times.push(s.ms);
  // eslint-disable-next-line no-control-regex
  const lines = (s.output ?? '').replace(/\x1b\[[0-9;]*m/g, '').split('\n')
    .filter((l) => /waiting for |: still /.test(l));
  if (lines.length > 0) told.push({ number, found, ms: s.ms, lines });
}
async function worker(index) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `skv-start-${index}-`));
  let data = path.join(root, 'data-0');
  let round = 0;
  // What the last round left in `data`.
  let found = 'fresh';
  while (next < starts) {
    const number = next++;
    const s = await start(data);
    record(s, found, number);
    const way = Object.keys(ways)[number % Object.keys(ways).length];
    if (s.ms === null) {
      data = path.join(root, `data-${++round}`);
      found = 'fresh';
      continue;
    }
    if (await ways[way](s, data, record)) {
      fs.rmSync(data, { recursive: true, force: true });
      data = path.join(root, `data-${++round}`);
    }
    // After a twin round both servers stopped and saved.
    found = way === 'twin' ? 'stopped' : way;
  }
  fs.rmSync(root, { recursive: true, force: true });
}

const began = Date.now();
await Promise.all(Array.from({ length: parallel }, (_, i) => worker(i)));
await Promise.all(exiting);
times.sort((a, b) => a - b);
const at = (q) => (times[Math.min(times.length - 1, Math.floor(q * times.length))] / 1000).toFixed(2);
const total = Object.values(counts).reduce((a, b) => a + b, 0);
console.log(`${total} starts (${counts.fresh} on a fresh directory, ${counts.killed} after a kill, ` +
  `${counts.stopped} after a stop, ${counts.unwaited} right after a kill not waited for, ` +
  `${counts.twin} beside a server saving on the same directory), ${parallel} rounds at a time, ` +
  `${((Date.now() - began) / 1000).toFixed(0)} s; load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
console.log(`banner: median ${at(0.5)} s, p99 ${at(0.99)} s, slowest ${at(1)} s; ` +
  `${lateOnes.length} later than ${late / 1000} s or never; ${told.length} told a wait`);
quiets.sort((a, b) => a.ms - b.ms);
const q = (f) => (quiets[Math.min(quiets.length - 1, Math.floor(f * quiets.length))].ms / 1000).toFixed(2);
console.log(`spawn to the first log line: median ${q(0.5)} s, p99 ${q(0.99)} s, slowest ${q(1)} s ` +
  `(${quiets.slice(-5).map((x) => `#${x.number} ${x.found} ${(x.ms / 1000).toFixed(2)}`).join(', ')}); ` +
  `${silent.length} with no log line`);
for (const t of told.slice(0, 20)) {
  console.log(`#${t.number} (${t.found}, ${t.ms === null ? 'no banner' : `${(t.ms / 1000).toFixed(2)} s`}): ` +
    t.lines.join(' | '));
}
for (const l of lateOnes) {
  console.log(`\n#${l.number} (${l.found}): ${l.ms === null ? 'no banner within 60 s' : `${(l.ms / 1000).toFixed(2)} s`}`);
  console.log(l.output);
  if (l.stacks) console.log(l.stacks);
}
