// The hostile trial, run by hand: hostile queries under a memory budget and
// a deadline, each measured for its peak resident memory against the budget
// and its wall time against the deadline, and whether the process lived.
//
//   SKELVORN_PROGRAM=<tree>/skelvorn SCENARIO_RUNNER=<tree>/cypher/scenario_runner \
//     node hostile_trial.mjs [--only substring] [--part engine|server]
//
// The engine part runs each query in a scenario runner of its own (a fresh
// process, --measure): the graph it needs is built first, then the query
// runs with "the query memory budget" and "the query deadline" of its case.
// The server part starts the program with --memory-limit and
// --query-timeout for each case and asks over Bolt or HTTP; the peak is the
// server's VmHWM, restarted (clear_refs) when the case's data is in place.
// Prints one line per case and a table at the end: budget, deadline, the
// resident memory before, the peak, the time, the outcome, and the verdict
// against peak <= 1.5 x budget and time <= 1.5 x deadline + 100 ms. Not a
// test: it asserts nothing. Files go under a fresh temporary folder,
// servers on 127.0.0.1 with ephemeral ports.

import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import neo4j from 'neo4j-driver';
import { startServer } from './server.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(`--${name}`);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback;
};
const only = option('only', null);
const part = option('part', null);
const runner = process.env.SCENARIO_RUNNER;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'skv-hostile-'));
const MiB = 1024 * 1024;
const CAP = 8 * 1024 * MiB;
const results = [];

const completeGraph = (n) => [
  `UNWIND range(1, ${n}) AS i CREATE (:V {i: i})`,
  'MATCH (a:V), (b:V) WHERE a <> b CREATE (a)-[:E]->(b)',
];
const chain = (n, make) => Array.from({ length: n }, (_, i) => make(i)).join(' ');

// A CSV file in `folder`: a header line, then `lines` lines.
function csvFile(folder, name, header, lines, line) {
  const file = path.join(folder, name);
  const fd = fs.openSync(file, 'w');
  fs.writeSync(fd, `${header}\n`);
  let block = '';
  for (let i = 0; i < lines; ++i) {
    block += `${line(i)}\n`;
    if (block.length > MiB) {
      fs.writeSync(fd, block);
      block = '';
    }
  }
  fs.writeSync(fd, block);
  fs.closeSync(fd);
  return file;
}

// The engine's cases: budget in MiB, deadline in ms.
function engineCases() {
  const cases = [
    { name: 'three-hop count, 300-node complete graph', setup: completeGraph(300), budget: 512, deadline: 5000,
      query: 'MATCH (a:V)-->(b)-->(c)-->(d) RETURN count(*) AS n' },
    { name: 'three-hop sum, 300-node complete graph', setup: completeGraph(300), budget: 512, deadline: 5000,
      query: 'MATCH (a:V)-->(b)-->(c)-->(d) RETURN sum(d.i) AS n' },
    { name: 'three-hop count, optimizer off', setup: completeGraph(300), budget: 512, deadline: 5000,
      optimizer: 'off', query: 'MATCH (a:V)-->(b)-->(c)-->(d) RETURN count(*) AS n' },
    { name: 'collect of a 1.5M list per row', budget: 512, deadline: 5000,
      query: 'UNWIND range(1, 2000) AS i RETURN size(collect(range(1, 1500000))) AS n' },
    { name: 'collect of a 1.5M list through WITH', budget: 512, deadline: 5000,
      query: 'WITH range(1, 1500000) AS l UNWIND range(1, 2000) AS i RETURN size(collect(l)) AS n' },
    { name: 'collect of an 8 MB string', budget: 512, deadline: 5000,
      query: "WITH reduce(s = 'x', i IN range(1, 23) | s + s) AS s UNWIND range(1, 2000) AS i " +
        'RETURN size(collect(s)) AS n' },
    { name: 'count(DISTINCT l) of a 1.5M list over 200 rows', budget: 512, deadline: 3000,
      query: 'WITH range(1, 1500000) AS l UNWIND range(1, 200) AS i RETURN count(DISTINCT l) AS n' },
    { name: 'WHERE i IN l of a 1.5M list over 1,000 rows', budget: 512, deadline: 3000,
      query: 'WITH range(1, 1500000) AS l UNWIND range(1, 1000) AS i WITH i, l WHERE -i IN l RETURN count(*) AS n' },
    { name: 'quadratic reduce over 300,000', budget: 512, deadline: 5000,
      query: 'RETURN size(reduce(l = [], i IN range(1, 300000) | l + [i])) AS n' },
    { name: 'ten-billion-row count', budget: 256, deadline: 5000,
      query: 'UNWIND range(1, 100000) AS a UNWIND range(1, 100000) AS b RETURN count(*) AS n' },
    { name: 'million-row count and sum', budget: 16, deadline: 5000,
      query: 'UNWIND range(1, 1000) AS a UNWIND range(1, 1000) AS b RETURN count(*) AS n, sum(b) AS s' },
    { name: 'grouped percentileDisc over 1.5M rows', budget: 64, deadline: 5000,
      query: 'UNWIND range(1, 1500) AS a UNWIND range(1, 1000) AS b RETURN a % 10 AS k, percentileDisc(b, 0.5) AS n' },
    { name: 'RE2 compile of 20,000 \\pL', budget: 512, deadline: 5000,
      query: `RETURN 'a' =~ '${'\\\\pL'.repeat(20000)}' AS m` },
    { name: 'RE2 compile of 20,000 \\pL, small budget', budget: 128, deadline: 5000,
      query: `RETURN 'a' =~ '${'\\\\pL'.repeat(20000)}' AS m` },
    { name: 'list literal of 1M integers', budget: 64, deadline: 5000,
      query: `RETURN size([${Array.from({ length: 1_000_000 }, (_, i) => i).join(',')}]) AS n` },
    { name: 'list literal of 1M integers, 512 MiB', budget: 512, deadline: 5000,
      query: `RETURN size([${Array.from({ length: 1_000_000 }, (_, i) => i).join(',')}]) AS n` },
    { name: '20,000 MATCH clauses', budget: 512, deadline: 5000,
      setup: ['CREATE (:A)'], query: `${chain(20000, (i) => `MATCH (a${i}:A)`)} RETURN count(*) AS n` },
    { name: 'UNWIND chain of 40,000 names', budget: 512, deadline: 5000,
      query: `UNWIND [1] AS x0 ${chain(39999, (i) => `UNWIND [x${i}] AS x${i + 1}`)} RETURN x39999 AS n` },
    { name: '10,000-term + run', budget: 64, deadline: 5000,
      query: `RETURN ${chain(10000, (i) => `${i + 1}`).replaceAll(' ', ' + ')} AS n` },
    { name: '10,000-term list concatenation', budget: 64, deadline: 5000,
      query: `RETURN size(${chain(10000, (i) => `[${i}]`).replaceAll(' ', ' + ')}) AS n` },
    { name: 'var-length over a 120-node complete graph', setup: completeGraph(120), budget: 128, deadline: 3000,
      query: 'MATCH (a:V {i: 1})-[*1..6]->(b) RETURN count(*) AS n' },
    { name: 'string doubling to 16 GB', budget: 256, deadline: 5000,
      query: "RETURN size(reduce(s = 'x', i IN range(1, 34) | s + s)) AS n" },
    { name: 'nested comprehensions 30,000 x 30,000', budget: 256, deadline: 5000,
      query: 'RETURN size([x IN range(1, 30000) | range(1, 30000)]) AS n' },
    { name: 'ORDER BY over 10M rows', budget: 256, deadline: 5000,
      query: 'UNWIND range(1, 10000000) AS i RETURN i ORDER BY i DESC LIMIT 1' },
    { name: 'collect of 16M rows', budget: 256, deadline: 5000,
      query: 'UNWIND range(1, 4000) AS a UNWIND range(1, 4000) AS b RETURN collect(b)[0] AS n' },
  ];
  return cases;
}

const quoteBlock = (text) => `      """\n      ${text}\n      """\n`;

function residentOf(pid, key) {
  try {
    const m = new RegExp(`${key}:\\s+(\\d+) kB`).exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) / 1024 : 0;
  } catch {
    return 0;
  }
}

async function runEngineCase(c, index) {
  const file = c.file ? c.file() : null;
  const query = typeof c.query === 'function' ? c.query(file) : c.query;
  let feature = `Feature: hostile\n\n  Scenario: case ${index}\n    Given an empty graph\n`;
  for (const s of c.setup ?? []) feature += `    And having executed:\n${quoteBlock(s)}`;
  feature += `    And the query memory budget is ${c.budget} MiB\n    And the query deadline is ${c.deadline} ms\n`;
  feature += `    When executing query:\n${quoteBlock(query)}    Then the result should be empty\n`;
  const featureFile = path.join(work, `case_${index}.feature`);
  fs.writeFileSync(featureFile, feature);
  // The address-space cap keeps a fault from taking the machine: past it an
  // allocation fails, which the query must turn into its memory error.
  const child = spawn('prlimit', [`--as=${CAP}`, '/usr/bin/time', '-f', 'TIME %M', runner, '--optimizer', c.optimizer ?? 'on', '--measure',
    featureFile], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const [code, signal] = await once(child, 'exit');
  fs.rmSync(featureFile);
  if (file) fs.rmSync(file);
  const m = /MEASURE line \d+: (\d+) ms, resident (\d+) MiB before, peak (\d+) MiB: (.*)/.exec(out);
  const maxKb = /TIME (\d+)/.exec(out);
  const died = signal !== null || /Command terminated by signal|Command exited with non-zero status (?!1\b)/.test(out);
  return {
    road: 'engine', name: c.name, budget: c.budget, deadline: c.deadline,
    before: m ? Number(m[2]) : null, peak: m ? Number(m[3]) : maxKb ? Number(maxKb[1]) / 1024 : null,
    ms: m ? Number(m[1]) : null, outcome: m ? m[4] : `no answer: ${out.slice(-300)}`,
    lived: !died && code !== null && code <= 1 && m !== null,
  };
}

// --- the server's cases ------------------------------------------------------

function restartPeak(pid) {
  try {
    fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
  } catch { /* an older kernel: the peak is then the process's whole life */ }
}

// The processor time the process has used, in seconds.
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// Samples the server's resident size while `work` runs; the peak from VmHWM.
async function measured(server, task) {
  restartPeak(server.pid);
  const before = residentOf(server.pid, 'VmRSS');
  const start = performance.now();
  let outcome;
  try {
    outcome = await task();
  } catch (e) {
    outcome = `error: ${String(e?.message ?? e).slice(0, 140)}`;
  }
  const ms = performance.now() - start;
  const peak = residentOf(server.pid, 'VmHWM');
  return { before, peak, ms, outcome };
}

async function alive(server) {
  const exited = await Promise.race([server.exited, sleep(200).then(() => null)]);
  if (exited) return false;
  const driver = neo4j.driver(server.url);
  try {
    const r = await driver.session().run('RETURN 1 AS n');
    return r.records[0].get('n').toNumber() === 1;
  } catch {
    return false;
  } finally {
    await driver.close();
  }
}

const boltAnswer = async (driver, query, params = {}) => {
  const session = driver.session();
  try {
    const r = await session.run(query, params);
    return `answered ${r.records.length} rows`;
  } catch (e) {
    return `${e.code ?? 'error'}: ${String(e.message).slice(0, 120)}`;
  } finally {
    await session.close();
  }
};

async function httpAnswer(server, query, { signal } = {}) {
  const r = await fetch(`${server.httpUrl}/api/query`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-api-key': 'skv_hostile_trial' },
    body: JSON.stringify({ query }),
    signal,
  });
  const text = await r.text();
  return `${r.status} ${text.slice(0, 100)}`;
}

const seedQueries = async (server, queries) => {
  const driver = neo4j.driver(server.url);
  try {
    for (const q of queries) await boltAnswer(driver, q);
  } finally {
    await driver.close();
  }
};

let dataFolders = 0;
async function serverCase({ name, limit = '2GB', timeout = 5000, setup = [], budget, task, http = false,
  files = null, carry = null }) {
  // LOAD CSV reads the "import" folder of the data directory.
  const data = path.join(work, `data_${dataFolders++}`);
  fs.mkdirSync(path.join(data, 'import'), { recursive: true });
  if (files) files(path.join(data, 'import'));
  const server = await startServer(['--memory-limit', limit, '--query-timeout', String(timeout),
    ...(http ? ['--api-key', 'skv_hostile_trial'] : [])], { http, data });
  spawnSync('prlimit', ['--pid', String(server.pid), `--as=${CAP}`]);
  try {
    await seedQueries(server, setup);
    const driver = neo4j.driver(server.url);
    let m;
    try {
      // A case whose parameters are large first sends them alone: the
      // query's time is its round trip less that one.
      let carried = 0;
      if (carry) {
        const start = performance.now();
        await carry(server, driver);
        carried = performance.now() - start;
      }
      const cpu = cpuSeconds(server.pid);
      m = await measured(server, () => task(server, driver));
      m.cpu = cpuSeconds(server.pid) - cpu;
      if (carry) {
        m.outcome = `${m.outcome} (round trip ${Math.round(m.ms)} ms less ${Math.round(carried)} ms for the parameters)`;
        m.ms -= carried;
      }
    } finally {
      await driver.close();
    }
    await sleep(2000);
    const idle = residentOf(server.pid, 'VmRSS');
    const lived = await alive(server);
    return { road: 'server', name, budget, deadline: timeout, ...m, idle, lived };
  } finally {
    await server.stop().catch(() => {});
    fs.rmSync(data, { recursive: true, force: true });
  }
}

function serverCases() {
  const list = Array.from({ length: 1_500_000 }, (_, i) => neo4j.int(i));
  const heavy = 'UNWIND range(1, 2000) AS i RETURN size(collect(range(1, 100000))) AS n';
  return [
    { name: 'three-hop count over Bolt, 2GB / 5 s', setup: completeGraph(300), budget: 512,
      task: (s, d) => boltAnswer(d, 'MATCH (a:V)-->(b)-->(c)-->(d) RETURN count(*) AS n') },
    { name: 'two three-hop counts at once', setup: completeGraph(300), budget: 2048,
      task: async (s, d) => (await Promise.all([0, 1].map(() =>
        boltAnswer(d, 'MATCH (a:V)-->(b)-->(c)-->(d) RETURN sum(d.i) AS n')))).join(' | ') },
    { name: 'collect($l) of a 1.5M list over Bolt', budget: 512,
      task: (s, d) => boltAnswer(d, 'UNWIND range(1, 2000) AS i RETURN size(collect($l)) AS n', { l: list }),
      carry: (s, d) => boltAnswer(d, 'RETURN size($l) AS n', { l: list }) },
    { name: 'count(DISTINCT $l) over 200 rows, 3 s', budget: 512, timeout: 3000,
      task: (s, d) => boltAnswer(d, 'UNWIND range(1, 200) AS i RETURN count(DISTINCT $l) AS n', { l: list }),
      carry: (s, d) => boltAnswer(d, 'RETURN size($l) AS n', { l: list }) },
    { name: 'WHERE i IN $l over 1,000 rows, 3 s', budget: 512, timeout: 3000,
      task: (s, d) => boltAnswer(d, 'UNWIND range(1, 1000) AS i WITH i WHERE -i IN $l RETURN count(*) AS n',
        { l: list }),
      carry: (s, d) => boltAnswer(d, 'RETURN size($l) AS n', { l: list }) },
    { name: 'eight heavy queries at once, 2GB', budget: 2048,
      task: async (s, d) => {
        const answers = await Promise.all(Array.from({ length: 8 }, () => boltAnswer(d, heavy)));
        return [...new Set(answers.map((a) => a.slice(0, 60)))].join(' | ');
      } },
    { name: 'eight heavy queries at once, 256MB', budget: 256, limit: '256MB',
      task: async (s, d) => {
        const answers = await Promise.all(Array.from({ length: 8 }, () => boltAnswer(d, heavy)));
        return [...new Set(answers.map((a) => a.slice(0, 90)))].join(' | ');
      } },
    { name: 'six HTTP MATCH (n) RETURN n over 1M nodes', budget: 2048, http: true, timeout: 60000,
      setup: Array.from({ length: 10 }, (_, k) =>
        `UNWIND range(${k * 100000 + 1}, ${(k + 1) * 100000}) AS i CREATE (:N {i: i, s: 'node ' + toString(i)})`),
      task: async (s) => (await Promise.all(Array.from({ length: 6 }, () =>
        httpAnswer(s, 'MATCH (n) RETURN n')))).map((a) => a.slice(0, 3)).join(' ') },
    { name: 'LOAD CSV WITH HEADERS count, 1M lines (91 MB), 1GB', budget: 256, limit: '1GB', timeout: 10000,
      files: (dir) => csvFile(dir, 'many_lines.csv', 'a,b,c,d', 1_000_000,
        (i) => `${i},name${i},${'x'.repeat(70)},${i % 7}`),
      task: (s, d) => boltAnswer(d, "LOAD CSV WITH HEADERS FROM 'many_lines.csv' AS r RETURN count(*) AS n") },
    { name: 'LOAD CSV of one 5M-field record, 1GB', budget: 256, limit: '1GB',
      files: (dir) => csvFile(dir, 'wide_record.csv', 'h', 1, () => Array(5_000_000).fill('1').join(',')),
      task: (s, d) => boltAnswer(d, "LOAD CSV FROM 'wide_record.csv' AS r RETURN size(r) AS n") },
    { name: 'list literal of 1M integers over Bolt, 256MB', budget: 64, limit: '256MB',
      task: (s, d) => boltAnswer(d, `RETURN size([${Array.from({ length: 1_000_000 }, (_, i) => i).join(',')}]) AS n`) },
    { name: 'list literal of 1M integers over Bolt, 2GB', budget: 512, limit: '2GB',
      task: (s, d) => boltAnswer(d, `RETURN size([${Array.from({ length: 1_000_000 }, (_, i) => i).join(',')}]) AS n`) },
    { name: 'list literal of 1M negative integers over Bolt, 2GB', budget: 512, limit: '2GB',
      task: (s, d) => boltAnswer(d, `RETURN size([${Array.from({ length: 1_000_000 }, (_, i) => -i).join(',')}]) AS n`) },
    { name: 'an 889 KB statement over HTTP', budget: 512, http: true,
      task: (s) => httpAnswer(s, `CREATE (:A) ${chain(40000, (i) => `WITH ${i} AS x${i}`)} RETURN 1`) },
  ];
}

// The client goes, or the server is told to stop, while a query with no
// deadline runs: how long the server goes on working for it.
async function cancellationCases() {
  const out = [];
  const quadratic = 'RETURN size(reduce(l = [], i IN range(1, 300000) | l + [i])) AS n';
  const cpuTicks = (pid) => {
    const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return Number(fields[11]) + Number(fields[12]);
  };
  // Waits until the server has used no processor for 0.5 s; answers when.
  const quiet = async (pid, since) => {
    for (let last = cpuTicks(pid); performance.now() - since < 600_000;) {
      await sleep(500);
      const now = cpuTicks(pid);
      if (now - last <= 2) return performance.now() - since;
      last = now;
    }
    return null;
  };
  {
    const server = await startServer(['--memory-limit', '2GB', '--api-key', 'skv_hostile_trial'], { http: true });
    spawnSync('prlimit', ['--pid', String(server.pid), `--as=${CAP}`]);
    try {
      const controller = new AbortController();
      const asked = httpAnswer(server, quadratic, { signal: controller.signal }).catch(() => 'left');
      await sleep(1000);
      const left = performance.now();
      controller.abort();
      await asked;
      const ms = await quiet(server.pid, left);
      out.push({ road: 'server', name: 'HTTP client leaves a quadratic reduce (no deadline)', budget: 512,
        deadline: null, before: null, peak: residentOf(server.pid, 'VmHWM'), ms,
        outcome: ms === null ? 'still working after 10 min' : 'server quiet after the client left',
        lived: await alive(server) });
    } finally {
      await server.stop().catch(() => {});
    }
  }
  {
    const server = await startServer(['--memory-limit', '2GB']);
    spawnSync('prlimit', ['--pid', String(server.pid), `--as=${CAP}`]);
    const driver = neo4j.driver(server.url);
    const asked = boltAnswer(driver, quadratic);
    await sleep(1000);
    const told = performance.now();
    process.kill(server.pid, 'SIGTERM');
    const ended = await Promise.race([server.exited, sleep(120_000).then(() => null)]);
    const ms = performance.now() - told;
    const answer = await Promise.race([asked, sleep(5000).then(() => 'no answer')]);
    await driver.close().catch(() => {});
    out.push({ road: 'server', name: 'SIGTERM during a quadratic reduce (no deadline)', budget: 512, deadline: null,
      before: null, peak: null, ms, outcome: ended ? `exited ${ended.code ?? ended.signal}; client: ${answer.slice(0, 80)}`
        : 'still running after 120 s', lived: ended?.code === 0 });
    await server.stop().catch(() => {});
  }
  return out;
}

function verdict(r) {
  const memoryOk = r.peak === null || r.budget === null || r.peak <= 1.5 * r.budget;
  const timeOk = r.ms === null ? false : r.deadline === null ? true : r.ms <= 1.5 * r.deadline + 100;
  return [memoryOk ? 'ok' : 'OVER', timeOk ? 'ok' : 'LATE', r.lived ? 'lived' : 'DIED'].join(' ');
}

const fmtMb = (x) => (x === null || x === undefined ? '-' : `${Math.round(x)}`);
function print(r) {
  const line = `| ${r.road} | ${r.name} | ${r.budget ?? '-'} | ${r.deadline ?? '-'} | ${fmtMb(r.before)} | ` +
    `${fmtMb(r.peak)} | ${r.idle === undefined ? '-' : fmtMb(r.idle)} | ${r.ms === null ? '-' : Math.round(r.ms)} | ` +
    `${String(r.outcome).replaceAll('|', '/').slice(0, 110)}${r.cpu === undefined ? '' : `; server CPU ${r.cpu.toFixed(1)} s`} | ${verdict(r)} |`;
  console.log(line);
  results.push(line);
}

try {
  console.log(`load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  const header = '| road | query | budget MiB | deadline ms | RSS before MiB | peak RSS MiB | idle after MiB | ' +
    'time ms | outcome | verdict |\n|---|---|---|---|---|---|---|---|---|---|';
  console.log(header);
  const wanted = (c) => only === null || only.split(',').some((o) => c.name.includes(o));
  if (part !== 'server') {
    if (!runner) throw new Error('SCENARIO_RUNNER names the scenario runner');
    const cases = engineCases();
    for (let i = 0; i < cases.length; ++i) if (wanted(cases[i])) print(await runEngineCase(cases[i], i));
  }
  if (part !== 'engine') {
    for (const c of serverCases()) if (wanted(c)) print(await serverCase(c));
    if (only === null || only.includes('cancellation')) for (const r of await cancellationCases()) print(r);
  }
  console.log(`\nload average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}\n${header}\n${results.join('\n')}`);
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
