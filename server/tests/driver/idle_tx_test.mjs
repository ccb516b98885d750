// Open transactions that their client leaves alone, with the real
// JavaScript driver: one that holds the writer keeps other writers waiting
// only until its bound (the server's idle bound, or its own timeout), one
// whose client dropped the connection frees the writer at once, and idle
// read transactions give their reader slots back at the bound. The
// transaction rolled back answers its next request with the timeout.
// Run with `node --test`.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import neo4j from 'neo4j-driver';
import { startServer, stopAll } from './server.mjs';

after(stopAll);

const kTimedOut = 'Neo.TransientError.Transaction.TransactionTimedOut';

function driverFor(server) {
  return neo4j.driver(server.url, undefined, { maxConnectionPoolSize: 200 });
}

async function count(driver, label) {
  const session = driver.session();
  try {
    const result = await session.run(`MATCH (n:${label}) RETURN count(n) AS c`);
    return result.records[0].get('c').toNumber();
  } finally {
    await session.close();
  }
}

// Whether `promise` fails with the transaction timeout.
async function timesOut(promise) {
  try {
    await promise;
    return false;
  } catch (e) {
    return e.code === kTimedOut;
  }
}

// Another session's auto-commit write waits for the writer a bounded time
// (30 s, then a transient error this test would see): it goes through only
// because the idle transaction is rolled back at its bound, whose writes
// are then never seen. A transaction's own timeout runs from its start, so
// it leaves room for its first write on a loaded machine.
for (const { name, args, config } of [
  { name: "the server's idle bound", args: ['--idle-tx-timeout', '1500'], config: {} },
  { name: 'its own timeout', args: [], config: { timeout: 6000 } },
]) {
  test(`an idle writer gives way to an auto-commit writer at ${name}`, async () => {
    const server = await startServer(args);
    const idle = driverFor(server);
    const other = driverFor(server);
    try {
      const session = idle.session();
      const tx = await session.beginTransaction(config);
      await tx.run('CREATE (:Idle)');
      const writer = other.session();
      const written = await writer.run('CREATE (:Auto) RETURN 1 AS one');
      assert.equal(written.records[0].get('one').toNumber(), 1);
      await writer.close();
      assert.ok(await timesOut(tx.run('RETURN 1')), 'the idle transaction answers the timeout');
      await tx.rollback().catch(() => {});
      await session.close();
      assert.equal(await count(other, 'Idle'), 0);
      assert.equal(await count(other, 'Auto'), 1);
      // The idle session's connection serves its next transaction.
      const again = idle.session();
      const tx2 = await again.beginTransaction();
      await tx2.run('CREATE (:Idle)');
      await tx2.commit();
      await again.close();
      assert.equal(await count(other, 'Idle'), 1);
    } finally {
      await idle.close();
      await other.close();
      await server.stop();
    }
  });
}

// The client is killed with its write transaction open, idle or while a
// query of it runs: the server sees the connection end and rolls back at
// once, long before the idle bound (60 s by default); the next write,
// which waits at most 20 s, goes through.
for (const { name, then } of [
  { name: 'idle', then: '' },
  {
    name: 'running a query',
    then: `tx.run('UNWIND range(1, 1000000) AS a UNWIND range(1, 1000000) AS b RETURN count(*)').catch(() => {});
           await new Promise((resolve) => setTimeout(resolve, 500));`,
  },
]) {
  test(`a client that drops its connection with a write transaction open (${name}) frees the writer at once`, async () => {
    const server = await startServer();
    const here = path.dirname(fileURLToPath(import.meta.url));
    const script = `
      import neo4j from 'neo4j-driver';
      const driver = neo4j.driver(process.env.SKV_URL);
      const tx = await driver.session().beginTransaction();
      await tx.run('CREATE (:Dropped)');
      ${then}
      process.stdout.write('open\\n');
      setInterval(() => {}, 1000);
    `;
    const child = spawn(process.execPath, ['--input-type=module', '-e', script], {
      cwd: here, env: { ...process.env, SKV_URL: server.url }, stdio: ['ignore', 'pipe', 'inherit'],
    });
    const exited = once(child, 'exit');
    const driver = driverFor(server);
    try {
      let out = '';
      await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`the client never opened its transaction: ${out}`)), 60_000);
        child.stdout.on('data', (d) => {
          out += d;
          if (out.includes('open')) {
            clearTimeout(timer);
            resolve();
          }
        });
        child.on('exit', (code) => {
          clearTimeout(timer);
          reject(new Error(`the client exited with ${code}: ${out}`));
        });
      });
      child.kill('SIGKILL');
      await exited;
      const session = driver.session();
      const written = await session.run('CREATE (:After) RETURN 1 AS one', {}, { timeout: 20_000 });
      assert.equal(written.records[0].get('one').toNumber(), 1);
      await session.close();
      assert.equal(await count(driver, 'Dropped'), 0);
    } finally {
      child.kill('SIGKILL');
      await driver.close();
      await server.stop();
    }
  });
}

// Idle read transactions holding every reader slot that explicit
// transactions may have (three quarters of 64): one more is refused at once
// with a transient error, an auto-commit read is answered at once, and at
// the idle bound each of them is rolled back, answers the timeout and gives
// its slot back. The refusal holds only while every one of them is within
// its bound: on a machine so loaded that opening them took longer, the
// scenario runs again with twice the bound.
async function holdTheReaderShare(bound) {
  const share = 48;
  const server = await startServer(['--idle-tx-timeout', String(bound)]);
  const driver = driverFor(server);
  try {
    // A transaction's bound runs from its last answer, which comes after
    // its statement was sent.
    let firstSent = Infinity;
    const held = await Promise.all(
      Array.from({ length: share }, async () => {
        const session = driver.session();
        const tx = await session.beginTransaction();
        firstSent = Math.min(firstSent, Date.now());
        assert.equal((await tx.run('RETURN 1 AS one')).records[0].get('one').toNumber(), 1);
        return { session, tx };
      }),
    );
    // Each one's bound runs from its last answer, which came before this.
    const allIdleSince = Date.now();
    const reader = driver.session();
    const refused = await reader.beginTransaction();
    let refusal = null;
    await refused.run('RETURN 2').then(() => {}, (e) => { refusal = e; });
    if (refusal === null && Date.now() - firstSent >= bound) return false;
    assert.ok(refusal !== null, 'a transaction past the share is refused');
    assert.equal(refusal.code, 'Neo.TransientError.Transaction.MaximumTransactionLimitReached');
    assert.ok(neo4j.isRetriableError(refusal), 'drivers retry it');
    await refused.rollback().catch(() => {});
    const read = await reader.run('UNWIND range(1, 3) AS i RETURN count(i) AS c');
    assert.equal(read.records[0].get('c').toNumber(), 3);
    // Those opened last may still be within their bound: their next request
    // comes once it has passed for every one.
    await sleep(Math.max(0, allIdleSince + bound + 500 - Date.now()));
    const outcomes = await Promise.all(held.map(({ tx: idle }) => timesOut(idle.run('RETURN 1'))));
    assert.deepEqual(new Set(outcomes), new Set([true]));
    for (const { session, tx: idle } of held) {
      await idle.rollback().catch(() => {});
      await session.close();
    }
    const tx = await reader.beginTransaction();
    assert.equal((await tx.run('RETURN 2 AS two')).records[0].get('two').toNumber(), 2);
    await tx.commit();
    await reader.close();
    return true;
  } finally {
    await driver.close();
    await server.stop();
  }
}

test('idle read transactions holding their share of the reader slots give them back at the bound', async () => {
  let bound = 3000;
  while (!await holdTheReaderShare(bound)) {
    assert.ok(bound < 24000, `opening the transactions took longer than ${bound} ms`);
    bound *= 2;
  }
});

