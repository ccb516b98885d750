// Crash trials: a write load through the JavaScript driver, the server
// killed with SIGKILL at random moments, restarted on the same data
// directory, and what it loads checked against what the driver was told.
//
//   node crash_trial.mjs [--trials N] [--seconds S] [--seed X] [--clients K]
//
// SKELVORN_PROGRAM names the program. Each trial starts the server, checks
// the state it loaded, runs K clients for a random while and ends in one of
// three ways: a kill during the load; a save asked for over HTTP
// (POST /api/save, where the server has it) during the load, then a kill
// at a random moment, often while the save runs; or the load stopped and a
// shutdown (SIGINT, which saves) with a kill at a random moment of it.
//
// Every write transaction carries a unique id on each node it creates
// (:W {tx, part}) and adds one to the single (:Counter {n}). The checks
// after each restart:
//   - no transaction is lost that was acknowledged before a save that
//     completed (a 200 from /api/save, or a shutdown that exited 0);
//   - no failed transaction (rolled back, or its statement refused) is there;
//   - a transaction is there whole or not at all, once;
//   - the counter equals the number of transactions there (one snapshot);
//   - each client's transactions that are there are a prefix of the ones
//     it sent (a snapshot cuts every client's sequence once);
//   - with no save between the last durable point and the kill, the state
//     is exactly that point's.
// Transactions acknowledged after the last completed save may be missing:
// committed changes are kept in memory until a save, so a kill loses them.
// They are counted and reported, as are transactions in doubt (the kill
// landed between the commit and its answer), which may go either way.
//
// Prints the figures and a closing line "N passed, N failed" (one trial
// each); exits 1 when a trial failed. Only 127.0.0.1, bounded in trials
// and time.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import neo4j from 'neo4j-driver';
import { startServer } from './server.mjs';

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && at + 1 < process.argv.length ? Number(process.argv[at + 1]) : fallback;
}

const trials = option('trials', 10);
const seconds = option('seconds', 300);
const clients = option('clients', 4);
let seed = option('seed', Date.now() % 1_000_000);
const deadline = Date.now() + seconds * 1000;
const apiKey = 'skv_crash_trial';

// A small deterministic generator, so a failing seed can be run again.
function random() {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
}
function between(lo, hi) {
  return lo + Math.floor(random() * (hi - lo + 1));
}

// id -> { client, seq, parts, status: 'committed' | 'failed' | 'doubt', at }
// where `at` counts the acknowledgements, so a save can tell what came
// before it.
const txs = new Map();
let acknowledged = 0;

const figures = {
  trials: 0, committed: 0, checked: 0, rechecked: 0, lost: 0, lostAfterSave: 0, failedChecked: 0,
  doubt: 0, doubtPresent: 0, failedStarts: 0, saves: 0, savesKilled: 0, shutdownsKilled: 0, problems: [],
};

function problem(trial, text) {
  figures.problems.push(`trial ${trial}: ${text}`);
}

const isConnectionError = (e) => ['ServiceUnavailable', 'SessionExpired'].includes(e?.code) ||
  /connection|socket|ECONNRESET|ECONNREFUSED|closed/i.test(String(e?.message));

// One client's load until `stop.now`: auto-commit and explicit writes, and
// some that must fail; it ends at its first connection error.
async function client(driver, trial, c, stop) {
  const session = driver.session();
  try {
    for (let seq = 0; !stop.now; ++seq) {
      const id = `${trial}-${c}-${seq}`;
      const kind = random();
      const parts = kind < 0.4 ? 1 : between(1, 3);
      const entry = { client: `${trial}-${c}`, seq, parts, status: 'failed', at: 0 };
      txs.set(id, entry);
      try {
        if (kind < 0.4) {
          entry.status = 'doubt'; // runs and commits inside RUN
          await session.run('MATCH (k:Counter) SET k.n = k.n + 1 CREATE (:W {tx: $id, part: 0})', { id });
          entry.status = 'committed';
        } else if (kind < 0.5) {
          // Refused while running: nothing of it may remain.
          await session.run('MATCH (k:Counter) SET k.n = k.n + 1 CREATE (:W {tx: $id, part: 0}) RETURN 1 / 0',
            { id }).catch((e) => {
            if (isConnectionError(e)) entry.status = 'doubt';
            else if (e.code !== 'Neo.ClientError.Statement.TypeError') throw e;
          });
          if (entry.status === 'doubt') return;
          continue;
        } else {
          const tx = await session.beginTransaction();
          await tx.run('UNWIND range(0, $n - 1) AS p CREATE (:W {tx: $id, part: p})',
            { id, n: neo4j.int(parts) });
          await tx.run('MATCH (k:Counter) SET k.n = k.n + 1');
          if (kind < 0.6) {
            await tx.rollback();
            continue;
          }
          entry.status = 'doubt';
          await tx.commit();
          entry.status = 'committed';
        }
        entry.at = ++acknowledged;
        ++figures.committed;
      } catch (e) {
        // The server is gone: before COMMIT the transaction stays failed,
        // during it in doubt.
        if (isConnectionError(e)) return;
        // A transient refusal (the writer was busy) leaves nothing behind.
        if (String(e.code).includes('TransientError')) {
          entry.status = 'failed';
          continue;
        }
        problem(trial, `${id}: unexpected ${e.code}: ${e.message}`);
        entry.status = 'doubt';
        return;
      }
    }
  } finally {
    await session.close().catch(() => {});
  }
}

async function readState(driver) {
  const session = driver.session();
  try {
    const w = await session.run('MATCH (w:W) RETURN w.tx AS tx, count(*) AS n, count(DISTINCT w.part) AS d');
    const present = new Map(w.records.map((r) => [r.get('tx'), { n: r.get('n').toNumber(), d: r.get('d').toNumber() }]));
    const k = await session.run('MATCH (k:Counter) RETURN k.n AS n');
    return { present, counters: k.records.map((r) => r.get('n').toNumber()) };
  } finally {
    await session.close();
  }
}

// The checks after a restart. `durableAt`: acknowledgements up to this one
// came before a completed save; `exact`: nothing may differ from the state
// of the last durable point (no save was under way when it died).
function check(trial, state, durableAt, exact) {
  const { present, counters } = state;
  if (counters.length !== 1) problem(trial, `${counters.length} counters`);
  else if (counters[0] !== present.size) problem(trial, `counter ${counters[0]} but ${present.size} transactions`);
  for (const [id, { n, d }] of present) {
    const tx = txs.get(id);
    if (!tx) {
      problem(trial, `an unknown transaction ${id}`);
      continue;
    }
    if (n !== tx.parts || d !== tx.parts) problem(trial, `${id} has ${n} nodes (${d} parts) of ${tx.parts}`);
    if (tx.status === 'failed') problem(trial, `failed transaction ${id} is there`);
  }
  const lastPresent = new Map();
  for (const [id, tx] of txs) {
    const there = present.has(id);
    if (tx.status === 'failed') {
      ++figures.failedChecked;
      continue;
    }
    if (there) lastPresent.set(tx.client, Math.max(lastPresent.get(tx.client) ?? -1, tx.seq));
    if (tx.status === 'doubt') {
      ++figures.doubt;
      if (there) ++figures.doubtPresent;
      if (there && exact) problem(trial, `${id}, in doubt after the last save, is there`);
    } else if (tx.at <= durableAt) {
      if (tx.at > 0) ++figures.checked;
      else ++figures.rechecked;
      if (!there) {
        ++figures.lost;
        problem(trial, `committed transaction ${id} (saved) is missing`);
      }
    } else if (!there) {
      ++figures.lostAfterSave;
    } else if (exact) {
      problem(trial, `${id}, committed after the last save, is there`);
    }
  }
  for (const [id, tx] of txs) {
    if (tx.status === 'failed' || present.has(id)) continue;
    if (tx.seq < (lastPresent.get(tx.client) ?? -1)) problem(trial, `${id} is missing but a later one of its client is there`);
  }
  // What is there now is the next trial's durable state.
  for (const [id, tx] of txs) {
    if (!present.has(id)) {
      txs.delete(id);
      continue;
    }
    tx.status = 'committed';
    tx.at = 0;
  }
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'skv-crash-'));
  const data = path.join(dir, 'data');
  fs.mkdirSync(data);
  let durableAt = 0;
  let exact = true;
  let failed = 0;
  let saveRoute = true;
  let broken = false;
  console.log(`crash trials: ${trials} trials, ${clients} clients, seed ${seed}`);
  try {
    for (let trial = 0; trial <= trials && Date.now() < deadline; ++trial) {
      const started = Date.now();
      const before = figures.problems.length;
      let server;
      for (let attempt = 1; !server && attempt <= 2; ++attempt) {
        try {
          server = await startServer(['--api-key', apiKey], { http: true, data });
        } catch (e) {
          // The data directory is kept for a look at what did not restart;
          // one more start tells a stuck process from a damaged directory.
          const kept = `${dir}-kept-${trial}-${attempt}`;
          fs.cpSync(data, kept, { recursive: true });
          problem(trial, `start ${attempt} failed (its data directory copied to ${kept}): ${e.message}`);
          ++figures.failedStarts;
        }
      }
      if (!server) {
        ++failed;
        broken = true;
        break;
      }
      const driver = neo4j.driver(server.url, undefined, { maxConnectionPoolSize: 2 * clients + 4,
        connectionAcquisitionTimeout: 20_000 });
      try {
        if (trial === 0) {
          // The first life makes the counter and saves it by its shutdown.
          await driver.executeQuery('CREATE (:Counter {n: 0})');
          await driver.close();
          await server.stop();
          continue;
        }
        check(trial, await readState(driver), durableAt, exact);
        ++figures.trials;
        durableAt = acknowledged;
        exact = true;
        const stop = { now: false };
        const load = Array.from({ length: clients }, (_, c) => client(driver, trial, c, stop));
        const ending = random();
        await sleep(between(100, 1500));
        if (ending < 0.4) {
          await server.kill();
        } else if (ending < 0.7 && saveRoute) {
          const asked = acknowledged;
          exact = false;
          const save = fetch(`${server.httpUrl}/api/save`, { method: 'POST', headers: { 'x-api-key': apiKey } })
            .then((r) => r.status).catch(() => 0);
          // Killed after a random while: before, during or after the save.
          const status = await Promise.race([save, sleep(between(0, 400), null, { ref: false }).then(() => null)]);
          if (status === 200) {
            durableAt = asked;
            ++figures.saves;
          } else if (status === 404 || status === 501) {
            saveRoute = false;
          } else {
            ++figures.savesKilled;
          }
          await server.kill();
        } else {
          stop.now = true;
          await Promise.all(load);
          const asked = acknowledged;
          process.kill(server.pid, 'SIGINT');
          // Half the shutdowns are let finish, half killed at a random
          // moment, often while they save.
          const patience = random() < 0.5 ? 60_000 : between(0, 1500);
          const end = await Promise.race([server.exited, sleep(patience, null, { ref: false }).then(() => null)]);
          if (end && end.code === 0) {
            durableAt = asked;
          } else {
            exact = false;
            ++figures.shutdownsKilled;
            await server.kill();
          }
        }
        stop.now = true;
        await Promise.all(load);
      } finally {
        await driver.close().catch(() => {});
        await server.kill();
        if (/AddressSanitizer|runtime error:/.test(server.output())) problem(trial, `sanitizer:\n${server.output()}`);
      }
      if (figures.problems.length > before) ++failed;
      if (trial > 0) {
        console.log(`trial ${trial}: ${txs.size} transactions known, ${figures.committed} acknowledged so far, ` +
          `${Date.now() - started} ms`);
      }
    }
    // The last life's state is checked too.
    if (!broken) {
      const server = await startServer([], { data });
      const driver = neo4j.driver(server.url);
      try {
        check('final', await readState(driver), durableAt, exact);
      } finally {
        await driver.close();
        await server.stop();
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  if (figures.problems.length > 0 && failed === 0) failed = 1;
  for (const p of figures.problems.slice(0, 40)) console.log(`PROBLEM ${p}`);
  const { problems, ...shown } = figures;
  console.log(JSON.stringify({ ...shown, problems: problems.length, saveRoute }));
  console.log(`${figures.trials - failed} passed, ${failed} failed`);
  process.exitCode = failed === 0 ? 0 : 1;
}

await main();
