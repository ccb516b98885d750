// Results and explicit transactions with the real JavaScript driver:
// fetch sizes over several batches, consume and discard, managed and
// explicit transactions with bookmarks, timeouts, two open results, more
// sessions than reader slots, and concurrent writers. Run with `node --test`.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { once } from 'node:events';
import { setTimeout as sleep } from 'node:timers/promises';
import neo4j from 'neo4j-driver';
import { startServer, stopAll } from './server.mjs';

after(stopAll);

const server = await startServer();

function driverFor(options = {}) {
  return neo4j.driver(server.url, undefined, { maxConnectionPoolSize: 200, ...options });
}

// A database has 64 reader slots, of which explicit transactions together
// may hold 48; auto-commit reads take the rest.
const kReaderSlots = 64;
const kExplicitShare = 48;

// Holds every reader slot at once: 48 transactions that read, and 16
// auto-commit reads paused after their first records. Resolves with what
// gives them back, or with null when one could not take its slot (those
// that did have given theirs back; a failure must be transient).
async function holdEverySlot(driver) {
  const tries = await Promise.allSettled(
    Array.from({ length: kReaderSlots }, async (_, i) => {
      const session = driver.session({ fetchSize: 10 });
      try {
        if (i < kExplicitShare) {
          const tx = await session.beginTransaction();
          assert.equal((await tx.run('RETURN 1 AS one')).records[0].get('one').toNumber(), 1);
          return { session, end: () => tx.rollback() };
        }
        // Past the transactions' share a paused read gives its slot back;
        // a read whose client stops taking its records keeps it.
        await session.close();
        const socket = await rawStream('UNWIND range(1, 100000000) AS i RETURN i', { stopReading: true });
        return { session: null, end: () => socket.destroy() };
      } catch (e) {
        await session.close();
        throw e;
      }
    }),
  );
  const held = tries.filter((r) => r.status === 'fulfilled').map((r) => r.value);
  const release = async () => {
    for (const { session, end } of held) {
      await end();
      await session?.close();
    }
  };
  const failed = tries.filter((r) => r.status === 'rejected').map((r) => r.reason);
  if (failed.length === 0) return release;
  await release();
  for (const e of failed) assert.ok(e.code?.startsWith('Neo.TransientError.'), String(e));
  return null;
}

// A raw Bolt 5.8 connection for what the driver never does: drop a
// connection in the middle of a stream, or stop reading one. Only the few
// PackStream forms the requests below need.
function packString(text) {
  const bytes = Buffer.from(text, 'utf8');
  if (bytes.length < 16) return Buffer.concat([Buffer.from([0x80 | bytes.length]), bytes]);
  if (bytes.length < 256) return Buffer.concat([Buffer.from([0xd0, bytes.length]), bytes]);
  throw new Error('text too long for this client');
}
function packInt(n) {
  if (n >= -16 && n < 128) return Buffer.from([n & 0xff]);
  const b = Buffer.alloc(5);
  b[0] = 0xca;
  b.writeInt32BE(n, 1);
  return b;
}
function packMap(entries) {
  const parts = [Buffer.from([0xa0 | entries.length])];
  for (const [k, v] of entries) parts.push(packString(k), typeof v === 'string' ? packString(v) : packInt(v));
  return Buffer.concat(parts);
}
function message(tag, ...fields) {
  const body = Buffer.concat([Buffer.from([0xb0 | fields.length, tag]), ...fields]);
  const size = Buffer.alloc(2);
  size.writeUInt16BE(body.length);
  return Buffer.concat([size, body, Buffer.from([0, 0])]);
}

// Connects, signs in and sends RUN `query` (with `extra`) and PULL `n`;
// resolves with the socket once `bytes` of answers arrived, still reading
// unless `stopReading`.
async function rawStream(query, { n = -1, extra = [], bytes = 4096, stopReading = false } = {}) {
  const url = new URL(server.url);
  const socket = net.connect(Number(url.port), url.hostname);
  await once(socket, 'connect');
  socket.write(Buffer.from([0x60, 0x60, 0xb0, 0x17, 0, 0, 8, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]));
  socket.write(message(0x01, packMap([['user_agent', 'raw/1']])));
  socket.write(message(0x6a, packMap([])));
  socket.write(message(0x10, packString(query), packMap([]), packMap(extra)));
  socket.write(message(0x3f, packMap([['n', n]])));
  let received = 0;
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${received} bytes of answers after 60 s`)), 60_000);
    socket.on('error', () => {});
    socket.on('close', () => reject(new Error(`connection closed after ${received} bytes of answers`)));
    const counting = (d) => {
      received += d.length;
      if (received >= bytes) {
        clearTimeout(timer);
        socket.off('data', counting);
        if (stopReading) socket.pause();
        resolve();
      }
    };
    socket.on('data', counting);
  });
  return socket;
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
    // A result left after its first record is discarded; its summary still
    // tells what the query changed.
    const left = session.run('UNWIND range(1, 10) AS i CREATE (:Left {i: i}) RETURN i');
    for await (const record of left) {
      assert.equal(record.get('i').toNumber(), 1);
      break;
    }
    const discarded = await left.summary();
    assert.equal(discarded.counters.updates().nodesCreated, 10);
    assert.equal(discarded.counters.updates().propertiesSet, 10);
    assert.equal(discarded.counters.containsUpdates(), true);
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

// The client's own timeout is told as such (the server has none here).
test('a transaction timeout fails a long query with a transient error', async () => {
  const driver = driverFor();
  const session = driver.session();
  try {
    await assert.rejects(
      session.run('UNWIND range(1, 3000) AS a UNWIND range(1, 3000) AS b RETURN count(*)', {}, { timeout: 50 }),
      (e) => e.code === 'Neo.TransientError.Transaction.TransactionTimedOut' &&
        /^transaction timed out after \d+ms \(limit: 50ms\)$/.test(e.message),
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
    // Every reader slot came back: as many readers as there are slots hold
    // one at once, and none waits for a slot that a finished session kept.
    const release = await holdEverySlot(driver);
    assert.ok(release !== null, 'every reader slot came back');
    await release();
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

// Reader slots come back whatever ends a read: 100 sessions at once (more
// than the 64 slots), of which 30 leave with their stream paused when their
// driver closes, 10 raw connections dropped in the middle of a stream, and
// a client that stops reading a stream it asked for whole, which the server
// cuts off at the query's timeout. Then exactly 64 readers can hold a slot
// at once (48 of them transactions): a 49th transaction is refused as
// transient, and a 65th reader waits its own timeout and fails as transient.
test('reader slots come back from dropped streams and a client that stops reading', async (t) => {
  const query = 'UNWIND range(1, 200) AS i RETURN i';
  // The client stops reading once the first answers came; the timeout leaves
  // a loaded, sanitized server seconds to send them before it fires.
  const stalled = await rawStream('UNWIND range(1, 10000) AS a UNWIND range(1, 10000) AS b RETURN a, b', {
    extra: [['tx_timeout', 3000]], stopReading: true,
  });
  const dropped = await Promise.all(Array.from({ length: 10 }, () => rawStream(query, { n: 50, bytes: 64 })));
  for (const socket of dropped) socket.destroy();

  const leaving = driverFor();
  const staying = driverFor();
  try {
    const paused = [];
    const counts = await Promise.all(
      Array.from({ length: 100 }, async (_, i) => {
        if (i % 10 < 3) {
          // Reads one record; the driver stops pulling with the rest unread.
          const session = leaving.session({ fetchSize: 10 });
          const records = session.run(query)[Symbol.asyncIterator]();
          const first = await records.next();
          paused.push(session);
          return first.value.get('i').toNumber() === 1 ? 200 : -1;
        }
        const session = staying.session({ fetchSize: 10 });
        try {
          return (await session.run(query)).records.length;
        } finally {
          await session.close();
        }
      }),
    );
    assert.deepEqual(new Set(counts), new Set([200]));
    assert.equal(paused.length, 30);
  } finally {
    await leaving.close();
    await staying.close();
  }

  // The stalled client's stream ends at its timeout, and the server sees
  // the dropped connections go; then every slot is free. On a loaded
  // machine that can take a while, so the first hold of all 64 is retried
  // (bounded) until it succeeds.
  await sleep(1500);
  const driver = driverFor();
  try {
    for (let round = 0; round < 2; ++round) {
      let release = await holdEverySlot(driver);
      for (let attempt = 0; release === null && attempt < 60; ++attempt) {
        await sleep(500);
        release = await holdEverySlot(driver);
      }
      assert.ok(release !== null, 'every reader slot came back');
      const extra = driver.session();
      await assert.rejects(
        (async () => {
          const tx = await extra.beginTransaction({ timeout: 300 });
          await tx.run('RETURN 1');
        })(),
        (e) => e.code.startsWith('Neo.TransientError.'),
      );
      await assert.rejects(
        (async () => extra.run('RETURN 1', {}, { timeout: 300 }))(),
        (e) => e.code.startsWith('Neo.TransientError.'),
      );
      await extra.close();
      await release();
    }
  } finally {
    await driver.close();
  }
  // What the stalled client finds once it reads again: the server cut the
  // connection, or ended the stream with the timeout's FAILURE.
  let tail = Buffer.alloc(0);
  let bytes = 0;
  let closed = false;
  stalled.on('data', (d) => {
    bytes += d.length;
    tail = Buffer.concat([tail, d]).subarray(-4096);
  });
  stalled.on('close', () => { closed = true; });
  stalled.resume();
  // Until it closes or 10 s pass without a byte (60 s at most): a loaded
  // machine can leave the server's writer unscheduled for seconds.
  for (let step = 0, quiet = 0, seen = -1; !closed && quiet < 100 && step < 600; ++step) {
    quiet = bytes === seen ? quiet + 1 : 0;
    seen = bytes;
    await sleep(100);
  }
  const failed = tail.includes('Neo.TransientError.Transaction.TransactionTimedOut');
  t.diagnostic(`stalled client: ${closed ? 'connection closed' : ''}${failed ? ' timeout FAILURE' : ''}`);
  assert.ok(closed || failed, 'the stalled stream ended');
  stalled.destroy();
});

// Writers of two kinds increment one counter at once: explicit
// transactions that read the value and write it back plus one, and
// auto-commit writes. An explicit transaction that would lose an update is
// refused as a write conflict (a transient error) and retried here; at the
// end no increment is lost.
test('explicit and auto-commit writers on one counter lose no update', async (t) => {
  const driver = driverFor();
  const rounds = 10;
  let conflicts = 0;
  const transient = (e) => {
    if (!e.code?.startsWith('Neo.TransientError.')) throw e;
    assert.match(e.message, /write conflict/, `${e.code}: ${e.message}`);
    conflicts += 1;
  };
  try {
    const setup = driver.session();
    await setup.run('CREATE (:Mixed {n: 0})');
    await setup.close();
    const explicit = async () => {
      for (let done = 0, tries = 0; done < rounds; ++tries) {
        assert.ok(tries < 2000, 'bounded retries');
        const session = driver.session();
        let tx = null;
        try {
          tx = await session.beginTransaction();
          const n = (await tx.run('MATCH (c:Mixed) RETURN c.n AS n')).records[0].get('n').toNumber();
          await tx.run('MATCH (c:Mixed) SET c.n = $n', { n: neo4j.int(n + 1) });
          await tx.commit();
          done += 1;
        } catch (e) {
          transient(e);
          if (tx?.isOpen()) await tx.rollback().catch(() => {});
        } finally {
          await session.close();
        }
      }
    };
    const autoCommit = async () => {
      const session = driver.session();
      try {
        for (let done = 0, tries = 0; done < rounds; ++tries) {
          assert.ok(tries < 2000, 'bounded retries');
          try {
            await session.run('MATCH (c:Mixed) SET c.n = c.n + 1');
            done += 1;
          } catch (e) {
            transient(e);
          }
        }
      } finally {
        await session.close();
      }
    };
    await Promise.all([...Array.from({ length: 10 }, explicit), ...Array.from({ length: 10 }, autoCommit)]);
    const check = driver.session();
    const n = (await check.run('MATCH (c:Mixed) RETURN c.n AS n')).records[0].get('n').toNumber();
    await check.close();
    assert.equal(n, 20 * rounds);
    t.diagnostic(`write conflicts retried: ${conflicts}`);
  } finally {
    await driver.close();
  }
});

test('explicit writers get their share of commits beside 48 auto-commit writers', async (t) => {
  const driver = driverFor();
  const autoWriters = 48;
  const autoRounds = 15;
  const explicitWriters = 4;
  let autoDone = 0;
  let explicitDone = 0;
  let explicitConflicts = 0;
  let running = autoWriters;
  try {
    const setup = driver.session();
    await setup.run('CREATE (:Fair {n: 0})');
    await setup.close();
    const autoCommit = async () => {
      const session = driver.session();
      try {
        for (let done = 0, tries = 0; done < autoRounds; ++tries) {
          assert.ok(tries < 20 * autoRounds, 'bounded retries');
          try {
            await session.run('MATCH (c:Fair) SET c.n = c.n + 1');
            done += 1;
            autoDone += 1;
          } catch (e) {
            if (!e.code?.startsWith('Neo.TransientError.')) throw e;
          }
        }
      } finally {
        await session.close();
        running -= 1;
      }
    };
    // A transaction whose first statement writes: it waits for the writer
    // like everyone else and then cannot conflict.
    const explicit = async () => {
      const session = driver.session();
      try {
        for (let tries = 0; running > 0; ++tries) {
          assert.ok(tries < 20 * autoWriters * autoRounds, 'bounded rounds');
          const tx = await session.beginTransaction();
          try {
            await tx.run('MATCH (c:Fair) SET c.n = c.n + 1');
            const n = (await tx.run('MATCH (c:Fair) RETURN c.n AS n')).records[0].get('n').toNumber();
            assert.ok(n > 0);
            await tx.commit();
            explicitDone += 1;
          } catch (e) {
            if (!e.code?.startsWith('Neo.TransientError.')) throw e;
            explicitConflicts += 1;
            if (tx.isOpen()) await tx.rollback().catch(() => {});
          }
        }
      } finally {
        await session.close();
      }
    };
    await Promise.all([...Array.from({ length: autoWriters }, autoCommit), ...Array.from({ length: explicitWriters }, explicit)]);
    const check = driver.session();
    const n = (await check.run('MATCH (c:Fair) RETURN c.n AS n')).records[0].get('n').toNumber();
    await check.close();
    assert.equal(n, autoDone + explicitDone, 'no update lost');
    t.diagnostic(`auto-commit commits ${autoDone} (${autoDone / autoWriters} per writer); explicit commits ` +
      `${explicitDone} (${explicitDone / explicitWriters} per writer), ${explicitConflicts} refused`);
    assert.equal(explicitConflicts, 0, 'a transaction that begins with a write never conflicts');
    // Fair: an explicit writer commits at least a quarter as often as an
    // auto-commit one while they compete.
    assert.ok(explicitDone / explicitWriters >= (autoDone / autoWriters) / 4,
      `explicit ${explicitDone} for ${explicitWriters} writers against auto-commit ${autoDone} for ${autoWriters}`);
  } finally {
    await driver.close();
  }
});
