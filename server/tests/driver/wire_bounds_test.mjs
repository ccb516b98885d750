// What the driver meets at the edges of the wire: every value kind at its
// bounds both ways (and through a stored property), graph values with a
// path walked against a relationship, the temporal kinds as the user wrote
// them, update counters, errors (syntax position, a failure after records
// have arrived), records past one chunk, a 1 MB parameter, and a managed
// transaction that loses a write conflict and is retried by the driver.
// Run with `node --test`.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import neo4j from 'neo4j-driver';
import { startServer, stopAll } from './server.mjs';

after(stopAll);

const server = await startServer();
const driver = neo4j.driver(server.url, undefined, { maxConnectionPoolSize: 20 });
after(() => driver.close());

async function run(query, params = {}, config = {}) {
  const session = driver.session(config);
  try {
    return await session.run(query, params);
  } finally {
    await session.close();
  }
}

const MAX = neo4j.int('9223372036854775807');
const MIN = neo4j.int('-9223372036854775808');

test('integers, floats and strings at their bounds, as parameters, results and stored properties', async () => {
  // [name, value sent, query computing the same value]
  const cases = [
    ['max', MAX, 'RETURN 9223372036854775807 AS v'],
    ['min', MIN, 'RETURN -9223372036854775807 - 1 AS v'],
    ['maxMinusOne', neo4j.int('9223372036854775806'), 'RETURN 9223372036854775806 AS v'],
    ['nan', NaN, 'RETURN 0.0 / 0.0 AS v'],
    ['inf', Infinity, 'RETURN 1.0 / 0.0 AS v'],
    ['negInf', -Infinity, 'RETURN -1.0 / 0.0 AS v'],
    ['negZero', -0, 'RETURN -0.0 AS v'],
    ['tiny', 5e-324, 'RETURN 4.9e-324 AS v'],
    ['huge', 1.7976931348623157e308, 'RETURN 1.7976931348623157e308 AS v'],
    ['empty', '', "RETURN '' AS v"],
    // The query language escapes only up to U+FFFF: the astral ones as
    // they are.
    ['astral', 'a😀\u{10FFFF}é\u0000z', "RETURN 'a😀\u{10FFFF}é\\u0000z' AS v"],
  ];
  const same = (got, want, what) => {
    if (neo4j.isInt(want)) assert.ok(neo4j.isInt(got) && got.equals(want), `${what}: ${got}`);
    else assert.ok(Object.is(got, want), `${what}: ${got} is not ${want}`);
  };
  for (const [name, value, query] of cases) {
    same((await run('RETURN $v AS v', { v: value })).records[0].get('v'), value, `${name} echoed`);
    same((await run(query)).records[0].get('v'), value, `${name} computed`);
    const stored = await run('CREATE (n:Bound {name: $name, v: $v}) RETURN n.v AS v', { name, v: value });
    same(stored.records[0].get('v'), value, `${name} stored`);
    const read = await run('MATCH (n:Bound {name: $name}) RETURN n.v AS v, n AS node', { name });
    same(read.records[0].get('v'), value, `${name} read back`);
    same(read.records[0].get('node').properties.v, value, `${name} in the node`);
  }
});

test('nested lists and maps keep their shape and kinds both ways', async () => {
  let deep = [neo4j.int(1)];
  for (let i = 0; i < 50; ++i) deep = [deep, { level: neo4j.int(i), s: `é${i}` }];
  const value = { list: deep, empty: { a: [], b: {} }, mixed: [null, true, 1.5, 'x', [MIN, MAX]] };
  const got = (await run('RETURN $v AS v', { v: value })).records[0].get('v');
  assert.deepEqual(got, value);
  const built = (await run("RETURN {a: [1, [2, {b: ['c', null]}]], e: {}} AS v")).records[0].get('v');
  assert.deepEqual(built, { a: [neo4j.int(1), [neo4j.int(2), { b: ['c', null] }]], e: {} });
});

test('nodes, relationships and a path walked against one of its relationships', async () => {
  const created = await run(
    "CREATE (a:Walk:Start {name: 'a'})-[r:NEXT {w: 1}]->(b:Walk {name: 'b'})<-[s:BACK {w: 2}]-(c:Walk {name: 'c'}) " +
      'RETURN a, r, b, s, c',
  );
  const [a, r, b, s, c] = ['a', 'r', 'b', 's', 'c'].map((k) => created.records[0].get(k));
  assert.deepEqual([...a.labels].sort(), ['Start', 'Walk']);
  assert.equal(r.type, 'NEXT');
  assert.ok(r.start.equals(a.identity) && r.end.equals(b.identity));
  assert.ok(s.start.equals(c.identity) && s.end.equals(b.identity));
  assert.equal(typeof a.elementId, 'string');
  const walked = await run(
    "MATCH p = (:Walk {name: 'a'})-[:NEXT]->(:Walk)<-[:BACK]-(:Walk {name: 'c'}) RETURN p",
  );
  const p = walked.records[0].get('p');
  assert.equal(p.length, 2);
  assert.deepEqual(p.segments.map((g) => [g.start.properties.name, g.relationship.type, g.end.properties.name]),
    [['a', 'NEXT', 'b'], ['b', 'BACK', 'c']]);
  // The second relationship runs against the walk: from c to b.
  const back = p.segments[1].relationship;
  assert.ok(back.start.equals(c.identity) && back.end.equals(b.identity));
  assert.equal(back.properties.w.toNumber(), 2);
  const reversed = (await run("MATCH p = (:Walk {name: 'c'})-[:BACK]->(:Walk)<-[:NEXT]-(:Walk) RETURN p"))
    .records[0].get('p');
  assert.equal(reversed.start.properties.name, 'c');
  assert.equal(reversed.end.properties.name, 'a');
  assert.ok(reversed.segments[1].relationship.start.equals(a.identity));
});

test('every temporal kind arrives as written, the datetime at the user\'s own wall-clock time', async () => {
  const result = await run(
    "RETURN date('2024-02-29') AS date, localtime('23:59:59.999999999') AS localTime, " +
      "time('10:11:12.5-05:30') AS time, localdatetime('-0001-12-31T00:00:01') AS localDateTime, " +
      "datetime('2015-07-21T21:40:32.142+01:00') AS offsetDateTime, " +
      "datetime('2015-07-21T21:40:32.142[Europe/London]') AS zonedDateTime, " +
      "datetime('1969-12-31T23:59:59.000000001Z') AS beforeEpoch, " +
      "duration('P1Y2M3DT4H5M6.000000007S') AS duration, duration('PT-0.000000001S') AS negative",
  );
  const record = result.records[0];
  const texts = {
    date: '2024-02-29',
    localTime: '23:59:59.999999999',
    time: '10:11:12.500000000-05:30',
    localDateTime: '-000001-12-31T00:00:01',
    offsetDateTime: '2015-07-21T21:40:32.142000000+01:00',
    zonedDateTime: '2015-07-21T21:40:32.142000000+01:00[Europe/London]',
    beforeEpoch: '1969-12-31T23:59:59.000000001Z',
    duration: 'P14M3DT14706.000000007S',
    negative: 'P0M0DT-0.000000001S',
  };
  for (const [name, text] of Object.entries(texts)) assert.equal(record.get(name).toString(), text, name);
  const zoned = record.get('zonedDateTime');
  assert.equal(zoned.hour.toNumber(), 21);
  assert.equal(zoned.timeZoneId, 'Europe/London');
  assert.equal(zoned.timeZoneOffsetSeconds.toNumber(), 3600);
  // And back: the same values as parameters, compared in the engine.
  const params = Object.fromEntries(Object.keys(texts).map((k) => [k, record.get(k)]));
  const back = await run(
    "RETURN $date = date('2024-02-29') AS date, $localTime = localtime('23:59:59.999999999') AS localTime, " +
      "$time = time('10:11:12.5-05:30') AS time, $offsetDateTime = datetime('2015-07-21T21:40:32.142+01:00') " +
      "AS offsetDateTime, $zonedDateTime = datetime('2015-07-21T21:40:32.142[Europe/London]') AS zoned, " +
      "$zonedDateTime.hour AS hour, $beforeEpoch = datetime('1969-12-31T23:59:59.000000001Z') AS beforeEpoch, " +
      "$duration = duration('P1Y2M3DT4H5M6.000000007S') AS duration",
    params,
  );
  const r = back.records[0];
  for (const k of ['date', 'localTime', 'time', 'offsetDateTime', 'zoned', 'beforeEpoch', 'duration'])
    assert.equal(r.get(k), true, k);
  assert.equal(r.get('hour').toNumber(), 21);
});

test('update counters as the driver reads them', async () => {
  // [query, counters expected (others zero)]
  const cases = [
    ["CREATE (:Count:Extra {a: 1, b: 'x'})-[:C {w: 1}]->(:Count:Extra)",
      { nodesCreated: 2, relationshipsCreated: 1, propertiesSet: 3, labelsAdded: 4 }],
    ['MATCH (n:Count) SET n.c = 2, n:More REMOVE n:Extra', { propertiesSet: 2, labelsAdded: 2, labelsRemoved: 2 }],
    ['MATCH (:Count)-[r:C]->() DELETE r', { relationshipsDeleted: 1 }],
    ['MATCH (n:Count) DELETE n', { nodesDeleted: 2 }],
    ['RETURN 1', {}],
  ];
  const names = ['nodesCreated', 'nodesDeleted', 'relationshipsCreated', 'relationshipsDeleted', 'propertiesSet',
    'labelsAdded', 'labelsRemoved'];
  for (const [query, want] of cases) {
    const counters = (await run(query)).summary.counters;
    const got = counters.updates();
    for (const name of names) assert.equal(got[name], want[name] ?? 0, `${query}: ${name}`);
    assert.equal(counters.containsUpdates(), Object.keys(want).length > 0, query);
  }
});

test('a syntax error carries its code and where it is; the session goes on', async () => {
  const session = driver.session();
  try {
    const query = 'MATCH (n) RETURN n ORDER BY';
    await assert.rejects(session.run(query), (e) => {
      assert.equal(e.code, 'Neo.ClientError.Statement.SyntaxError');
      const at = /position (\d+)/.exec(e.message);
      assert.ok(at, e.message);
      assert.ok(Number(at[1]) >= query.indexOf('BY') && Number(at[1]) <= query.length, e.message);
      return true;
    });
    assert.equal((await session.run('RETURN 5 AS v')).records[0].get('v').toNumber(), 5);
  } finally {
    await session.close();
  }
});

test('a failure after records have arrived reaches the caller, without a hang', async () => {
  const session = driver.session({ fetchSize: 2 });
  try {
    const seen = [];
    const failure = await new Promise((resolve) => {
      session.run('UNWIND range(5, -5, -1) AS x RETURN 100 / x AS v').subscribe({
        onNext: (record) => seen.push(record.get('v').toNumber()),
        onCompleted: () => resolve(null),
        onError: resolve,
      });
    });
    assert.ok(failure, 'the division by zero fails the result');
    assert.match(failure.code, /^Neo\.ClientError\.Statement\./);
    assert.ok(seen.length <= 5, `no record past the failure: ${seen}`);
    assert.deepEqual(seen, [20, 25, 33, 50, 100].slice(0, seen.length));
    // The same in an explicit transaction, which the failure ends.
    const tx = session.beginTransaction();
    await assert.rejects(tx.run('UNWIND [1, 0] AS x RETURN 1 / x AS v'));
    await tx.rollback().catch(() => {});
    assert.equal((await session.run('RETURN 6 AS v')).records[0].get('v').toNumber(), 6);
  } finally {
    await session.close();
  }
});

test('records larger than one chunk, and a 1 MB parameter, both ways', async () => {
  const big = 'x'.repeat(70_000) + '😀'.repeat(1000);
  const wide = await run('RETURN $s AS s, [i IN range(1, 20000) | i] AS list', { s: big });
  assert.equal(wide.records[0].get('s'), big);
  assert.equal(wide.records[0].get('list').length, 20_000);
  const mb = Array.from({ length: 1 << 20 }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');
  const echoed = await run('CREATE (n:Big {s: $s}) RETURN size(n.s) AS n, n.s AS s', { s: mb });
  assert.equal(echoed.records[0].get('n').toNumber(), 1 << 20);
  assert.equal(echoed.records[0].get('s'), mb);
  const many = await run('UNWIND range(1, 3) AS i RETURN i, $s AS s', { s: big }, { fetchSize: 1 });
  assert.deepEqual(many.records.map((r) => r.get('s').length), [big.length, big.length, big.length]);
});

test('a managed transaction that loses a write conflict is retried by the driver', async () => {
  await run('CREATE (:Race {n: 0})');
  let attempts = 0;
  const session = driver.session();
  try {
    const n = await session.executeWrite(async (tx) => {
      ++attempts;
      const before = (await tx.run('MATCH (r:Race) RETURN r.n AS n')).records[0].get('n').toNumber();
      // On the first attempt another session commits a write after this
      // transaction's snapshot, so this one's write loses.
      if (attempts === 1) await run('MATCH (r:Race) SET r.n = r.n + 10');
      await tx.run('MATCH (r:Race) SET r.n = r.n + 1');
      return before;
    });
    assert.equal(attempts, 2, 'one conflict, one retry');
    assert.equal(n, 10);
  } finally {
    await session.close();
  }
  assert.equal((await run('MATCH (r:Race) RETURN r.n AS n')).records[0].get('n').toNumber(), 11);
});
