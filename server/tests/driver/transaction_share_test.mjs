// Explicit transactions against the running skelvorn program
// (SKELVORN_PROGRAM) with the real JavaScript driver may hold no more than
// their share of a database's 64 reader slots: one user at most half, all
// users together three quarters. Past that a transaction is refused at once
// with a transient error, which the driver's managed transactions retry, and
// auto-commit reads are still answered. Readers can do it as well as
// anyone. Run with `node --test`.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import neo4j from 'neo4j-driver';
import { startServer, stopAll } from './server.mjs';

after(stopAll);

const kRefused = 'Neo.TransientError.Transaction.MaximumTransactionLimitReached';

// Opens `count` explicit transactions through `driver`, each holding its
// reader slot after a first read.
async function hold(driver, count) {
  return Promise.all(
    Array.from({ length: count }, async () => {
      const session = driver.session();
      const tx = await session.beginTransaction();
      assert.equal((await tx.run('RETURN 1 AS one')).records[0].get('one').toNumber(), 1);
      return { session, tx };
    }),
  );
}

// The error of one more transaction's first read, which must fail.
async function refusal(driver) {
  const session = driver.session();
  const tx = await session.beginTransaction();
  try {
    await tx.run('RETURN 1');
  } catch (e) {
    return e;
  } finally {
    await tx.rollback().catch(() => {});
    await session.close();
  }
  assert.fail('one transaction too many was let through');
}

test('one user holds at most half of the reader slots, all users three quarters', async () => {
  const server = await startServer(['--auth', 'admin:Adm1n']);
  const admin = neo4j.driver(server.url, neo4j.auth.basic('admin', 'Adm1n'), { maxConnectionPoolSize: 40 });
  await admin.executeQuery("CREATE USER ann SET PASSWORD 'Ann1' SET ROLE reader");
  await admin.executeQuery("CREATE USER bob SET PASSWORD 'B0b1' SET ROLE reader");
  const ann = neo4j.driver(server.url, neo4j.auth.basic('ann', 'Ann1'), { maxConnectionPoolSize: 40 });
  const bob = neo4j.driver(server.url, neo4j.auth.basic('bob', 'B0b1'), { maxConnectionPoolSize: 40 });
  const held = [];
  try {
    held.push(...(await hold(ann, 32)));
    const user = await refusal(ann);
    assert.equal(user.code, kRefused);
    assert.match(user.message, /^user 'ann' has 32 transactions open on database '[^']+'/);
    assert.equal(user.gqlStatus.length, 5);

    held.push(...(await hold(bob, 16)));
    const all = await refusal(bob);
    assert.equal(all.code, kRefused);
    assert.match(all.message, /^database '[^']+' has 48 transactions open/);
    assert.ok(neo4j.isRetriableError(all));

    // The 16 slots left serve auto-commit reads, all at once (executeQuery
    // would open transactions).
    const reads = await Promise.all(
      Array.from({ length: 16 }, async () => {
        const session = admin.session();
        try {
          return await session.run('UNWIND range(1, 3) AS i RETURN count(i) AS c');
        } finally {
          await session.close();
        }
      }),
    );
    for (const read of reads) assert.equal(read.records[0].get('c').toNumber(), 3);

    // A managed transaction refused for want of a place is retried by the
    // driver, and gets one once another transaction ends.
    let attempts = 0;
    const session = bob.session({ defaultAccessMode: neo4j.session.READ });
    const answer = await session.executeRead(async (tx) => {
      attempts += 1;
      try {
        return (await tx.run('RETURN 7 AS seven')).records[0].get('seven').toNumber();
      } catch (e) {
        if (attempts === 1 && e.code === kRefused) {
          const { tx: first, session: its } = held.shift();
          await first.rollback();
          await its.close();
        }
        throw e;
      }
    });
    await session.close();
    assert.equal(answer, 7);
    assert.equal(attempts, 2);
  } finally {
    for (const { session, tx } of held) {
      await tx.rollback().catch(() => {});
      await session.close();
    }
    await Promise.all([admin.close(), ann.close(), bob.close()]);
    await server.stop();
  }
});
