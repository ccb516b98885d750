// The load trial, run by hand: 64 clients through the JavaScript driver
// mixing reads, auto-commit writes and explicit transactions against the
// program named by SKELVORN_PROGRAM for a bounded time, the server's
// resident memory sampled as it goes.
//
//   node load_trial.mjs [--seconds 180] [--clients 64] [--sample 10] [--steady 1]
//
// With --steady 1 every write updates one of 50 nodes of its client
// (MERGE), so the graph stops growing and the RSS after the first minute
// shows what the server itself keeps.
//
// Prints the operations and errors by kind, the RSS every --sample seconds
// and its growth after the first minute; then checks that every reader slot
// is free (as many explicit read transactions as the server has slots, open
// at once) and that the write count matches the nodes there. Exits 1 on an
// error other than a transient conflict, or on a failed check. Only
// 127.0.0.1, bounded in time.

import fs from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import neo4j from 'neo4j-driver';
import { startServer, stopAll } from './server.mjs';

const args = process.argv.slice(2);
const flag = (name, fallback) => {
  const at = args.indexOf(`--${name}`);
  return at >= 0 && at + 1 < args.length ? Number(args[at + 1]) : fallback;
};
const seconds = flag('seconds', 180);
const clients = flag('clients', 64);
const sampleEvery = flag('sample', 10);
const slots = 64;
const steady = flag('steady', 0) === 1;
const keys = new Set();
const writeQuery = steady
  ? 'MERGE (n:Load {c: $c, k: $i % 50}) SET n.i = $i, n.v = $i % 7, n.pad = $pad'
  : 'CREATE (:Load {c: $c, i: $i, v: $i % 7, pad: $pad})';
// What one acknowledged write leaves: a node more, or one of its client's 50.
function wrote(c, i) {
  if (steady) keys.add(`${c}:${i % 50}`);
  else ++written;
}

function rssMb(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
}

// Explicit transactions of two shapes: one reads before it writes (its
// snapshot may be overtaken by another commit first: a transient conflict),
// one writes first.
const counts = { reads: 0, writes: 0, readFirst: 0, writeFirst: 0, conflicts: { readFirst: 0, other: 0 }, errors: {} };
let written = 0;
const examples = {};

async function client(driver, c, until) {
  const session = driver.session();
  try {
    for (let i = 0; Date.now() < until; ++i) {
      const kind = (c + i) % 10;
      try {
        if (kind < 5) {
          await session.run('MATCH (n:Load) WHERE n.c = $c RETURN count(n) AS n, sum(n.v) AS s', { c: neo4j.int(c) });
          ++counts.reads;
        } else if (kind < 8) {
          await session.run(writeQuery, { c: neo4j.int(c), i: neo4j.int(i), pad: 'x'.repeat(100) });
          wrote(c, i);
          ++counts.writes;
        } else {
          const tx = await session.beginTransaction();
          const read = () => tx.run('MATCH (n:Load) WHERE n.c = $c RETURN count(n) AS n', { c: neo4j.int(c) });
          const write = () => tx.run(writeQuery, { c: neo4j.int(c), i: neo4j.int(i), pad: '' });
          try {
            if (kind === 8) {
              await read();
              await write();
            } else {
              await write();
              await read();
            }
            await tx.commit();
            wrote(c, i);
            if (kind === 8) ++counts.readFirst;
            else ++counts.writeFirst;
          } catch (e) {
            await tx.rollback().catch(() => {});
            throw e;
          }
        }
      } catch (e) {
        if (String(e.code).includes('TransientError')) {
          ++counts.conflicts[kind === 8 ? 'readFirst' : 'other'];
          examples[e.code] ??= e.message;
        }
        else counts.errors[e.code ?? e.message] = (counts.errors[e.code ?? e.message] ?? 0) + 1;
      }
    }
  } finally {
    await session.close();
  }
}

// One client address holds every connection of the trial.
const server = await startServer(['--connections-per-ip', String(clients + slots + 8)]);
const driver = neo4j.driver(server.url, undefined, { maxConnectionPoolSize: clients + slots + 4 });
let failed = false;
try {
  const start = Date.now();
  const until = start + seconds * 1000;
  const samples = [];
  const sampler = (async () => {
    while (Date.now() < until) {
      samples.push([Math.round((Date.now() - start) / 1000), rssMb(server.pid)]);
      await sleep(sampleEvery * 1000);
    }
  })();
  await Promise.all(Array.from({ length: clients }, (_, c) => client(driver, c, until)));
  await sampler;
  samples.push([Math.round((Date.now() - start) / 1000), rssMb(server.pid)]);
  console.log(JSON.stringify({ seconds, clients, ...counts }));
  console.log(`transient errors: ${JSON.stringify(examples)}`);
  console.log(`operations per second: ${((counts.reads + counts.writes + counts.readFirst + counts.writeFirst) / seconds).toFixed(0)}`);
  console.log(`RSS (s, MB): ${samples.map(([t, mb]) => `${t}:${mb.toFixed(0)}`).join(' ')}`);
  const afterMinute = samples.filter(([t]) => t >= 60).map(([, mb]) => mb);
  if (afterMinute.length > 1)
    console.log(`RSS growth after the first minute: ${(afterMinute.at(-1) - afterMinute[0]).toFixed(0)} MB`);
  if (Object.keys(counts.errors).length > 0) failed = true;
  // Every reader slot is free again: all of them held at once.
  const held = await Promise.race([
    Promise.all(Array.from({ length: slots }, async () => {
      const session = driver.session({ defaultAccessMode: neo4j.session.READ });
      const tx = await session.beginTransaction();
      await tx.run('MATCH (n:Load) RETURN count(n) AS n');
      return { session, tx };
    })),
    sleep(60_000, null, { ref: false }).then(() => null),
  ]);
  if (!held) {
    console.log(`FAILED: ${slots} read transactions could not be open at once`);
    failed = true;
  } else {
    const counted = (await held[0].tx.run('MATCH (n:Load) RETURN count(n) AS n')).records[0].get('n').toNumber();
    for (const { session, tx } of held) {
      await tx.commit();
      await session.close();
    }
    const expected = steady ? keys.size : written;
    console.log(`${slots} reader slots held at once; ${counted} nodes, ${expected} expected`);
    if (counted !== expected) failed = true;
  }
} finally {
  await driver.close();
  await stopAll();
}
console.log(failed ? 'FAILED' : 'passed');
process.exitCode = failed ? 1 : 0;
