// Explicit transactions and paused reads against the running skelvorn
// program (SKELVORN_PROGRAM), with the real JavaScript driver and raw Bolt,
// may hold no more than their share of a database's 64 reader slots: one
// user at most half, all users together three quarters. Past that a
// transaction (or a pause) is refused at once with a transient error,
// which the driver's managed transactions retry, and other reads are still
// answered. Readers can do it as well as anyone. Run with `node --test`.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import neo4j from 'neo4j-driver';
import { startServer, stopAll } from './server.mjs';
import { Client, message, HANDSHAKE, HELLO, logon, SUCCESS, RECORD, FAILURE } from './raw_bolt.mjs';

after(stopAll);

const kRefused = 'Neo.TransientError.Transaction.MaximumTransactionLimitReached';
const KEY = 'skv_share_test';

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
    assert.match(user.message, /^user 'ann' has 32 transactions or paused results open on database '[^']+'/);
    assert.equal(user.gqlStatus.length, 5);

    held.push(...(await hold(bob, 16)));
    const all = await refusal(bob);
    assert.equal(all.code, kRefused);
    assert.match(all.message, /^database '[^']+' has 48 transactions or paused results open/);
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

// A paused auto-commit read (a PULL of fewer records than the result has)
// holds its reader slot for its client as an open transaction does, and
// counts in the same shares: one reader with 64 such reads, pulling a row
// now and then, held every slot, and every other read of the database
// failed for as long as it liked. Past its share a pause of a large result
// is answered with the transient refusal after the records it asked for (a
// short rest is kept in memory instead, its slot given back), and others'
// reads over Bolt and HTTP are answered.
test('paused results count in their user\'s share of the reader slots', async () => {
  const server = await startServer(['--auth', 'admin:Adm1n', '--api-key', KEY], { http: true });
  const port = Number(/:(\d+)$/.exec(server.url)[1]);
  const admin = neo4j.driver(server.url, neo4j.auth.basic('admin', 'Adm1n'));
  await admin.executeQuery("CREATE USER ann SET PASSWORD 'Ann1' SET ROLE reader");
  const paused = [];
  try {
    // 64 reads of ann's, each on its own connection, pulling one record.
    const until = Date.now() + 60_000;
    const answers = await Promise.all(Array.from({ length: 64 }, async () => {
      const client = new Client(port);
      paused.push(client);
      if (!await client.connected()) return 'not connected';
      client.socket.write(HANDSHAKE);
      assert.ok(await client.take(4, until), 'no handshake');
      client.socket.write(Buffer.concat([HELLO, logon('ann', 'Ann1'),
        message(0x10, 'UNWIND range(1, 20000) AS i RETURN i', {}, {}), message(0x3f, { n: 1 })]));
      for (const what of ['HELLO', 'LOGON', 'RUN', 'RECORD']) {
        const tag = await client.answer(until);
        assert.equal(tag, what === 'RECORD' ? RECORD : SUCCESS, what);
      }
      const tag = await client.answer(until);
      if (tag === SUCCESS) return 'paused';
      assert.equal(tag, FAILURE);
      return client.last.toString('latin1');
    }));
    const held = answers.filter((a) => a === 'paused');
    assert.equal(held.length, 32, answers.join('\n'));
    for (const a of answers.filter((a) => a !== 'paused')) {
      assert.ok(a.includes(kRefused), a);
      assert.ok(a.includes("user 'ann' has 32 transactions or paused results open on database"), a);
    }
    // Past the share, a short result pulled in slices is read whole.
    const short = new Client(port);
    paused.push(short);
    assert.ok(await short.connected());
    short.socket.write(HANDSHAKE);
    assert.ok(await short.take(4, until), 'no handshake');
    short.socket.write(Buffer.concat([HELLO, logon('ann', 'Ann1'),
      message(0x10, 'UNWIND range(1, 25) AS i RETURN i', {}, {}),
      message(0x3f, { n: 10 }), message(0x3f, { n: 10 }), message(0x3f, { n: 10 })]));
    const tags = [];
    for (let i = 0; i < 3 + 25 + 3; ++i) tags.push(await short.answer(until));
    assert.equal(tags.filter((t) => t === RECORD).length, 25, tags.join(' '));
    assert.deepEqual(tags.filter((t) => t !== RECORD), Array(6).fill(SUCCESS));
    // Another user's reads are answered meanwhile, auto-commit and in a
    // transaction, and so is a read over HTTP.
    const session = admin.session();
    try {
      assert.equal((await session.run('RETURN 2 AS two')).records[0].get('two').toNumber(), 2);
    } finally {
      await session.close();
    }
    const { records } = await admin.executeQuery('RETURN 3 AS three');
    assert.equal(records[0].get('three').toNumber(), 3);
    const http = await fetch(`${server.httpUrl}/api/query`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'x-api-key': KEY },
      body: JSON.stringify({ query: 'RETURN 4 AS four' }),
    });
    assert.equal(http.status, 200, await http.text());
  } finally {
    for (const client of paused) client.close();
    await admin.close();
    await server.stop();
  }
});
