// The social-graph benchmark over the wire, run by hand: the nine queries of
// ../shared/bench/queries.json through the JavaScript driver (Bolt,
// auto-commit) and through POST /api/query, against the program named by
// SKELVORN_PROGRAM (build it optimised: the figures of a sanitized build say
// nothing), or against the server image booted under QEMU (--image, on
// --cpus processors, 2 by default), on the graph gen_social.py wrote to DIR.
//
//   node wire_bench.mjs DIR [--reps 10] [--workload ../shared/bench]
//       [--image build/release-tests/kernel/images/skelvorn.elf [--cpus 2]] [--load csv|unwind]
//
// The graph is loaded through Bolt, the index on :Person(id) between: with
// LOAD CSV (--load csv, the program's default; the files copied to the data
// directory's import folder), or in batches of rows sent as parameters
// (--load unwind, the image's only way: the guest cannot read this
// machine's files). Each query runs once untimed, then
// --reps times; a query with a parameter set from meta.json runs once per
// value per repetition, each execution one sample. Prints per query and road
// the median and p95 in microseconds and the checksum (the sum over the
// parameter values of the first numeric column), which must equal what
// ref_answers.py prints; exits 1 when one differs. The image's road also
// prints the boot to the banner and to the first Bolt answer. Only
// 127.0.0.1: the image's network is QEMU's user networking with restrict=on
// and forwarded ports.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import neo4j from 'neo4j-driver';
import { bootImage, freePort, powerDown } from '../../../kernel/tests/server_image.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const data = args[0];
const flag = (name, fallback) => {
  const at = args.indexOf(`--${name}`);
  return at > 0 && at + 1 < args.length ? args[at + 1] : fallback;
};
const reps = Number(flag('reps', 10));
const image = flag('image', null);
const cpus = Number(flag('cpus', 2));
const loadBy = flag('load', image ? 'unwind' : 'csv');
if (image && loadBy !== 'unwind') throw new Error('the image loads with --load unwind only');
// Beside the checkout (../shared/bench), or beside a worktree's folder.
const root = path.join(here, '../../..');
const workload = flag('workload', [path.join(root, '../shared/bench'), path.join(root, '../../shared/bench')]
  .find((d) => fs.existsSync(path.join(d, 'queries.json'))));
if (!data) throw new Error('usage: node wire_bench.mjs DIR [--reps 10] [--workload DIR]');

const apiKey = 'skv_wire_bench';
const queries = JSON.parse(fs.readFileSync(path.join(workload, 'queries.json'), 'utf8')).queries;
const meta = JSON.parse(fs.readFileSync(path.join(data, 'meta.json'), 'utf8'));

function paramSets(kind) {
  switch (kind) {
    case 'ids':
      return meta.params.ids.map((id) => ({ id }));
    case 'emails':
      return meta.params.emails.map((email) => ({ email }));
    case 'pairs':
      return meta.params.pairs.map(([a, b]) => ({ a, b }));
    default:
      return [{}];
  }
}

// Integers go as integers on both roads (a JavaScript number is a float to
// the driver).
const boltParams = (p) => Object.fromEntries(Object.entries(p).map(([k, v]) =>
  [k, typeof v === 'number' ? neo4j.int(v) : v]));

function firstNumber(row) {
  for (const v of row) {
    if (neo4j.isInt(v)) return v.toNumber();
    if (typeof v === 'number') return v;
  }
  return 0;
}

function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p95: at(0.95) };
}

// Loaded as a user's import would: LOAD CSV from the data directory's
// "import" folder, the relationships' ends taken from the persons
// collected in id order (write plans are not optimised: a MATCH by id per
// line would scan every person; the ids are 0 to n-1).
async function load(driver) {
  await driver.executeQuery(
    "LOAD CSV WITH HEADERS FROM 'persons.csv' AS row CREATE (:Person {id: toInteger(row.id), name: row.name, " +
      'email: row.email, age: toInteger(row.age), city: row.city, score: toFloat(row.score), ' +
      'joined: date(row.joined)})');
  await driver.executeQuery('CREATE INDEX ON :Person(id)');
  await driver.executeQuery(
    "MATCH (p:Person) WITH p ORDER BY p.id WITH collect(p) AS ps LOAD CSV WITH HEADERS FROM 'knows.csv' AS row " +
      'WITH ps[toInteger(row.src)] AS a, ps[toInteger(row.dst)] AS b, toInteger(row.since) AS since ' +
      'CREATE (a)-[:KNOWS {since: since}]->(b)');
}

function csvRows(file) {
  const lines = fs.readFileSync(path.join(data, file), 'utf8').split('\n').filter((l) => l.length > 0);
  const header = lines[0].split(',');
  return lines.slice(1).map((l) => Object.fromEntries(l.split(',').map((v, i) => [header[i], v])));
}

// The same graph from rows sent as parameters, a batch per statement.
async function loadByRows(driver) {
  const kBatch = 2000;
  const batches = (rows, shape) => {
    const out = [];
    for (let i = 0; i < rows.length; i += kBatch) out.push(rows.slice(i, i + kBatch).map(shape));
    return out;
  };
  for (const rows of batches(csvRows('persons.csv'), (r) => ({
    id: neo4j.int(r.id), name: r.name, email: r.email, age: neo4j.int(r.age), city: r.city,
    score: Number(r.score), joined: r.joined,
  }))) {
    await driver.executeQuery('UNWIND $rows AS row CREATE (:Person {id: row.id, name: row.name, email: row.email, ' +
      'age: row.age, city: row.city, score: row.score, joined: date(row.joined)})', { rows });
  }
  await driver.executeQuery('CREATE INDEX ON :Person(id)');
  for (const rows of batches(csvRows('knows.csv'), (r) => ({
    src: neo4j.int(r.src), dst: neo4j.int(r.dst), since: neo4j.int(r.since),
  }))) {
    await driver.executeQuery('MATCH (p:Person) WITH p ORDER BY p.id WITH collect(p) AS ps UNWIND $rows AS row ' +
      'WITH ps[row.src] AS a, ps[row.dst] AS b, row.since AS since CREATE (a)-[:KNOWS {since: since}]->(b)',
    { rows });
  }
}

async function overBolt(driver, text, sets) {
  const session = driver.session();
  try {
    return await measure(sets, async (p) => {
      const result = await session.run(text, boltParams(p));
      return result.records.reduce((sum, r) => sum + firstNumber(r.keys.map((_, i) => r.get(i))), 0);
    });
  } finally {
    await session.close();
  }
}

async function overHttp(server, text, sets) {
  return measure(sets, async (p) => {
    const response = await fetch(`${server.httpUrl}/api/query`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'x-api-key': apiKey },
      body: JSON.stringify({ query: text, parameters: p }),
    });
    const body = await response.json();
    if (response.status !== 200) throw new Error(`${response.status}: ${JSON.stringify(body)}`);
    return body.rows.reduce((sum, row) => sum + firstNumber(Array.isArray(row) ? row : Object.values(row)), 0);
  });
}

async function measure(sets, once) {
  for (const p of sets) await once(p); // warm-up
  const samples = [];
  let checksum = 0;
  for (let rep = 0; rep < reps; ++rep) {
    let sum = 0;
    for (const p of sets) {
      const t = process.hrtime.bigint();
      sum += await once(p);
      samples.push(Number(process.hrtime.bigint() - t) / 1000);
    }
    if (rep === 0) checksum = sum;
  }
  return { ...stats(samples), checksum };
}

const reference = new Map();
for (const line of execFileSync('python3', [path.join(workload, 'ref_answers.py'), '--data', data], { encoding: 'utf8' })
  .split('\n')) {
  const m = /^(Q\d\w*)\s+(-?[\d.e+]+)/.exec(line.trim());
  if (m) reference.set(m[1], Number(m[2]));
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'skv-wire-'));
let server;
let stop;
if (image) {
  const disk = path.join(scratch, 'disk.img');
  fs.writeFileSync(disk, Buffer.alloc(0));
  fs.truncateSync(disk, 256 << 20);
  const boltPort = await freePort();
  const httpPort = await freePort();
  const machine = await bootImage({ image, cpus, disk, work: scratch, name: 'bench', boltPort, httpPort,
    words: [`SKELVORN_API_KEY=${apiKey}`] });
  server = { url: `bolt://127.0.0.1:${boltPort}`, httpUrl: `http://127.0.0.1:${httpPort}` };
  const first = neo4j.driver(server.url);
  await first.executeQuery('RETURN 1');
  const answerMs = Date.now() - machine.started;
  await first.close();
  console.log(`image on ${cpus} processors: boot to the banner ${machine.bootMs} ms, to the first Bolt answer ` +
    `${answerMs} ms`);
  stop = async () => {
    const how = await powerDown(machine);
    if (how.signal !== null) console.log(`the machine did not stop by itself:\n${machine.text()}`);
  };
} else {
  const { startServer, stopAll } = await import('./server.mjs');
  fs.mkdirSync(path.join(scratch, 'data', 'import'), { recursive: true });
  for (const f of ['persons.csv', 'knows.csv']) fs.copyFileSync(path.join(data, f), path.join(scratch, 'data', 'import', f));
  server = await startServer(['--api-key', apiKey], { http: true, data: path.join(scratch, 'data') });
  stop = stopAll;
}
const driver = neo4j.driver(server.url);
let wrong = 0;
try {
  const t = Date.now();
  await (loadBy === 'unwind' ? loadByRows(driver) : load(driver));
  console.log(`loaded (${loadBy}) ${meta.nodes} persons and ${meta.relationships} relationships over Bolt in ${Date.now() - t} ms`);
  console.log('query                              road   median_us    p95_us   checksum');
  for (const q of queries) {
    const sets = paramSets(q.param);
    for (const [road, result] of [['bolt', await overBolt(driver, q.cypher, sets)],
      ['http', await overHttp(server, q.cypher, sets)]]) {
      const want = reference.get(q.name);
      const ok = want === undefined || Math.abs(result.checksum - want) <= 1e-6 * Math.max(1, Math.abs(want));
      if (!ok) ++wrong;
      console.log(`${q.name.padEnd(34)} ${road}  ${result.median.toFixed(0).padStart(10)} ${result.p95.toFixed(0)
        .padStart(9)}   ${result.checksum}${ok ? '' : ` (reference ${want})`}`);
    }
  }
} finally {
  await driver.close();
  await stop();
  fs.rmSync(scratch, { recursive: true, force: true });
}
process.exitCode = wrong === 0 ? 0 : 1;
