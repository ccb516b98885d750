// The Bolt session with the real JavaScript driver: the skelvorn program
// named by SKELVORN_PROGRAM runs on 127.0.0.1 with an ephemeral port and a
// fresh data directory for each server. Run with `node --test`.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import neo4j from 'neo4j-driver';
import { startServer, stopAll } from './server.mjs';

after(stopAll);

const open = await startServer();

async function withSession(url, auth, fn) {
  const driver = neo4j.driver(url, auth, { disableLosslessIntegers: false, maxConnectionPoolSize: 2 });
  try {
    const session = driver.session();
    try {
      return await fn(session, driver);
    } finally {
      await session.close();
    }
  } finally {
    await driver.close();
  }
}

test('connects without users over Bolt 5.8', async () => {
  await withSession(open.url, undefined, async (session, driver) => {
    const info = await driver.getServerInfo();
    assert.equal(info.protocolVersion, 5.8);
    assert.match(info.agent, /^Neo4j\/5\.\d+\.\d+ compatible; Skelvorn\/\d+\.\d+\.\d+$/);
    const result = await session.run('RETURN 1 AS one');
    assert.equal(result.records[0].get('one').toNumber(), 1);
  });
});

test('auto-commit writes and reads', async () => {
  await withSession(open.url, undefined, async (session) => {
    const written = await session.run('CREATE (p:Person {name: $name, age: $age}) RETURN p', {
      name: 'Ann',
      age: neo4j.int(41),
    });
    assert.equal(written.summary.counters.updates().nodesCreated, 1);
    const node = written.records[0].get('p');
    assert.deepEqual(node.labels, ['Person']);
    assert.equal(node.properties.name, 'Ann');
    assert.ok(session.lastBookmarks().length > 0, 'a commit gives a bookmark');

    const read = await session.run('MATCH (p:Person) RETURN p.name AS name, p.age AS age');
    assert.equal(read.records.length, 1);
    assert.equal(read.records[0].get('name'), 'Ann');
    assert.equal(read.records[0].get('age').toNumber(), 41);
    assert.equal(read.summary.queryType, 'r');
  });
});

test('parameters of every kind come back as sent', async () => {
  const params = {
    nothing: null,
    yes: true,
    int: neo4j.int('9007199254740993'),
    float: 2.5,
    text: 'grüße',
    list: [neo4j.int(1), 'two', [3.5]],
    map: { k: 'v', nested: { n: neo4j.int(2) } },
    bytes: new Int8Array([1, -2, 3]),
    date: new neo4j.types.Date(2024, 2, 29),
    localTime: new neo4j.types.LocalTime(10, 11, 12, 500),
    time: new neo4j.types.Time(10, 11, 12, 0, 3600),
    localDateTime: new neo4j.types.LocalDateTime(2024, 1, 2, 3, 4, 5, 6),
    dateTime: new neo4j.types.DateTime(2024, 1, 1, 10, 0, 0, 0, 7200),
    duration: new neo4j.types.Duration(1, 2, 3, 4),
  };
  await withSession(open.url, undefined, async (session) => {
    const names = Object.keys(params);
    const result = await session.run(`RETURN ${names.map((n) => `$${n} AS ${n}`).join(', ')}`, params);
    const record = result.records[0];
    for (const name of names) {
      const got = record.get(name);
      const sent = params[name];
      // The engine has no byte arrays: bytes arrive as a list of integers
      // 0 to 255.
      if (name === 'bytes') assert.deepEqual(got.map((n) => n.toNumber()), [1, 254, 3]);
      else if (sent !== null && typeof sent.toString === 'function' && typeof sent === 'object' && !Array.isArray(sent) && name !== 'map')
        assert.equal(got.toString(), sent.toString(), name);
      else assert.deepEqual(got, sent, name);
    }
  });
});

test('a DateTime shows the wall-clock time and offset that were stored', async () => {
  await withSession(open.url, undefined, async (session) => {
    const result = await session.run("RETURN datetime('2024-01-01T10:00+02:00') AS d");
    const d = result.records[0].get('d');
    assert.equal(d.hour.toNumber(), 10);
    assert.equal(d.minute.toNumber(), 0);
    assert.equal(d.timeZoneOffsetSeconds.toNumber(), 7200);
    assert.match(d.toString(), /^2024-01-01T10:00(:00)?\+02:00$/);
  });
});

test('a syntax error fails the query and the session goes on', async () => {
  await withSession(open.url, undefined, async (session) => {
    // The driver shows our message and the error's GQLSTATUS, not a text of
    // its own.
    await assert.rejects(session.run('RETURN ('), (e) => {
      assert.equal(e.code, 'Neo.ClientError.Statement.SyntaxError');
      assert.match(e.message, /^at position \d+: /);
      assert.equal(e.gqlStatus, '42001');
      assert.equal(e.gqlStatusDescription, e.message);
      return true;
    });
    await assert.rejects(session.run('RETURN $a + $b', { a: 1, b: true }), (e) => {
      assert.equal(e.code, 'Neo.ClientError.Statement.TypeError');
      assert.match(e.gqlStatus, /^22/);
      assert.doesNotMatch(e.message, /unknown error/i);
      return true;
    });
    const result = await session.run('RETURN 2 AS two');
    assert.equal(result.records[0].get('two').toNumber(), 2);
  });
});

test('a request past the size limit fails with the limit named and the connection goes on', async () => {
  const driver = neo4j.driver(open.url, undefined, { maxConnectionPoolSize: 1 });
  try {
    const session = driver.session();
    try {
      await assert.rejects(session.run('RETURN size($p) AS n', { p: 'p'.repeat(20 << 20) }), (e) =>
        e.code === 'Neo.ClientError.Request.Invalid' && /maximum size of 16777216 bytes/.test(e.message));
      const result = await session.run('RETURN 3 AS three');
      assert.equal(result.records[0].get('three').toNumber(), 3);
    } finally {
      await session.close();
    }
  } finally {
    await driver.close();
  }
});

test('with users: the right password signs in, a wrong one is refused', async () => {
  const guarded = await startServer(['--auth', 'admin:pa55word']);
  await withSession(guarded.url, neo4j.auth.basic('admin', 'pa55word'), async (session) => {
    const result = await session.run('RETURN 3 AS three');
    assert.equal(result.records[0].get('three').toNumber(), 3);
  });
  await assert.rejects(
    withSession(guarded.url, neo4j.auth.basic('admin', 'wrong'), (session) => session.run('RETURN 1')),
    (e) =>
      e.code === 'Neo.ClientError.Security.Unauthorized' &&
      e.message === 'invalid principal or credentials' &&
      /^42/.test(e.gqlStatus),
  );
  await assert.rejects(
    withSession(guarded.url, undefined, (session) => session.run('RETURN 1')),
    (e) => e.code === 'Neo.ClientError.Security.Unauthorized',
  );
});
