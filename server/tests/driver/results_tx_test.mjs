// Results and explicit transactions with the real JavaScript driver:
// fetch sizes over several batches, consume and discard, managed and
// explicit transactions with bookmarks, timeouts, two open results, more
// sessions than reader slots, and concurrent writers. Run with `node --test`.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import neo4j from 'neo4j-driver';
import { startServer, stopAll } from './server.mjs';

after(stopAll);

const server = await startServer();

function driverFor(options = {}) {
  return neo4j.driver(server.url, undefined, { maxConnectionPoolSize: 200, ...options });
}

test('fetch sizes: every row arrives over several batches, and all at once', async () => {
  const driver = driverFor();
  try {
    for (const fetchSize of [1, 7, 1000, -1]) {
      const session = driver.session({ fetchSize });
      try {
        const result = await session.run('UNWIND range(1, 2500) AS i RETURN i');
        assert.equal(result.records.length, 2500, `fetchSize ${fetchSize}`);
        assert.deepEqual(result.records.map((r) => r.get('i').toNumber()).slice(0, 3), [1, 2, 3]);
        assert.equal(result.records[2499].get('i').toNumber(), 2500);
      } finally {
        await session.close();
      }
    }
  } finally {
    await driver.close();
  }
});

test('consume reads the summary; an unconsumed result is discarded', async () => {
  const driver = driverFor();
  const session = driver.session({ fetchSize: 10 });
  try {
    const summary = await session.run('UNWIND range(1, 100) AS i RETURN i').summary();
    assert.equal(summary.queryType, 'r');
    const created = await session.run('UNWIND range(1, 3) AS i CREATE (:Consumed {i: i})').summary();
    assert.equal(created.counters.updates().nodesCreated, 3);
    assert.equal(created.counters.containsUpdates(), true);
    const rows = await session.run('MATCH (n:Consumed) RETURN count(n) AS c');
    assert.equal(rows.records[0].get('c').toNumber(), 3);
  } finally {
    await session.close();
    await driver.close();
  }
});

test('explicit transactions: commit, rollback and bookmarks', async () => {
  const driver = driverFor();
  try {
    const writer = driver.session();
    const tx = await writer.beginTransaction();
    await tx.run('CREATE (:Account {id: 1, balance: 10})');
    // Not visible to others before COMMIT.
    const other = driver.session();
    assert.equal((await other.run('MATCH (a:Account) RETURN count(a) AS c')).records[0].get('c').toNumber(), 0);
    // Its own writes are.
    assert.equal((await tx.run('MATCH (a:Account) RETURN count(a) AS c')).records[0].get('c').toNumber(), 1);
    await tx.commit();
    const bookmarks = writer.lastBookmarks();
    assert.equal(bookmarks.length, 1);
    assert.match(bookmarks[0], /^FB:\d+:\d+$/);
    const after = driver.session({ bookmarks });
    assert.equal((await after.run('MATCH (a:Account) RETURN count(a) AS c')).records[0].get('c').toNumber(), 1);

    const rolled = await writer.beginTransaction();
    await rolled.run('MATCH (a:Account) SET a.balance = 0');
    await rolled.run('CREATE (:Account {id: 2})');
    await rolled.rollback();
    const check = await other.run('MATCH (a:Account) RETURN count(a) AS c, sum(a.balance) AS b');
    assert.equal(check.records[0].get('c').toNumber(), 1);
    assert.equal(check.records[0].get('b').toNumber(), 10);
    for (const s of [writer, other, after]) await s.close();
  } finally {
    await driver.close();
  }
});

test('executeRead and executeWrite', async () => {
  const driver = driverFor();
  const session = driver.session();
  try {
    await session.executeWrite((tx) => tx.run('CREATE (:Managed {n: 1})'));
    const n = await session.executeRead(async (tx) => {
      const r = await tx.run('MATCH (m:Managed) RETURN m.n AS n');
      return r.records[0].get('n').toNumber();
    });
    assert.equal(n, 1);
  } finally {
    await session.close();
    await driver.close();
  }
});

test('two results open in one transaction, consumed in any order', async () => {
  const driver = driverFor();
  const session = driver.session({ fetchSize: 2 });
  try {
    const tx = await session.beginTransaction();
    const a = tx.run('UNWIND range(1, 5) AS i RETURN i');
    const b = tx.run('UNWIND range(10, 14) AS j RETURN j');
    const rb = await b;
    const ra = await a;
    assert.deepEqual(rb.records.map((r) => r.get('j').toNumber()), [10, 11, 12, 13, 14]);
    assert.deepEqual(ra.records.map((r) => r.get('i').toNumber()), [1, 2, 3, 4, 5]);
    await tx.commit();
  } finally {
    await session.close();
    await driver.close();
  }
});

// Reads of a transaction stream as they are pulled; a write while they are
// open does not change what they answer, and a read after it sees it.
test('results open across a write in a transaction show the graph of their RUN', async () => {
  const driver = driverFor();
  const session = driver.session({ fetchSize: 2 });
  try {
    await session.run('UNWIND range(1, 5) AS i CREATE (:Open {i: i})');
    const tx = await session.beginTransaction();
    const listed = tx.run('MATCH (o:Open) RETURN o.i AS i ORDER BY i');
    const counted = tx.run('MATCH (o:Open) RETURN count(o) AS c');
    await tx.run('CREATE (:Open {i: 6})');
    const after = await tx.run('MATCH (o:Open) RETURN o.i AS i ORDER BY i');
    assert.deepEqual(after.records.map((r) => r.get('i').toNumber()), [1, 2, 3, 4, 5, 6]);
    assert.equal((await counted).records[0].get('c').toNumber(), 5);
    assert.deepEqual((await listed).records.map((r) => r.get('i').toNumber()), [1, 2, 3, 4, 5]);
    await tx.rollback();
    const left = await session.run('MATCH (o:Open) RETURN count(o) AS c');
    assert.equal(left.records[0].get('c').toNumber(), 5);
  } finally {
    await session.close();
    await driver.close();
  }
});

test('a transaction timeout fails a long query with a transient error', async () => {
  const driver = driverFor();
  const session = driver.session();
  try {
    await assert.rejects(
      session.run('UNWIND range(1, 3000) AS a UNWIND range(1, 3000) AS b RETURN count(*)', {}, { timeout: 50 }),
      (e) => e.code === 'Neo.TransientError.Transaction.TransactionTimedOut',
    );
    const result = await session.run('RETURN 1 AS one');
    assert.equal(result.records[0].get('one').toNumber(), 1);
  } finally {
    await session.close();
    await driver.close();
  }
});

test('100 concurrent sessions, more than the reader slots: none hangs, every slot comes back', async () => {
  const driver = driverFor();
  try {
    const counts = await Promise.all(
      Array.from({ length: 100 }, async () => {
        const session = driver.session({ fetchSize: 10 });
        try {
          const result = await session.run('UNWIND range(1, 200) AS i RETURN i');
          return result.records.length;
        } finally {
          await session.close();
        }
      }),
    );
    assert.deepEqual(new Set(counts), new Set([200]));
    // Every reader slot came back: as many transactions as there are slots
    // open at once, each holding one, and none waits for a slot that a
    // finished session kept.
    const held = await Promise.all(
      Array.from({ length: 64 }, async () => {
        const session = driver.session();
        const tx = session.beginTransaction();
        const result = await tx.run('RETURN 1 AS one');
        assert.equal(result.records[0].get('one').toNumber(), 1);
        return { session, tx };
      }),
    );
    for (const { session, tx } of held) {
      await tx.commit();
      await session.close();
    }
  } finally {
    await driver.close();
  }
});

test('20 parallel writers: the final count is right', async () => {
  // Every conflict is retried by the driver; on a loaded machine with a
  // sanitized build one writer can lose many in a row, past the driver's
  // default 30 s of retries.
  const driver = driverFor({ maxTransactionRetryTime: 300_000 });
  try {
    const setup = driver.session();
    await setup.run('CREATE (:Counter {n: 0})');
    await setup.close();
    await Promise.all(
      Array.from({ length: 20 }, async () => {
        const session = driver.session();
        try {
          for (let i = 0; i < 10; ++i)
            await session.executeWrite((tx) => tx.run('MATCH (c:Counter) SET c.n = c.n + 1'));
        } finally {
          await session.close();
        }
      }),
    );
    const check = driver.session();
    const n = (await check.run('MATCH (c:Counter) RETURN c.n AS n')).records[0].get('n').toNumber();
    await check.close();
    assert.equal(n, 200);
  } finally {
    await driver.close();
  }
});
