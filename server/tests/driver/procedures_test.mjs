// The built-in procedures (db.ping, dbms.components, db.labels,
// db.propertyKeys, db.relationshipTypes) as clients see them: one table of
// statements answered alike over Bolt (the JavaScript driver, auto-commit
// and in an explicit transaction, as an administrator and as a reader) and
// over the HTTP query endpoint, against the running skelvorn program
// (SKELVORN_PROGRAM). Run with `node --test`.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import neo4j from 'neo4j-driver';
import { startServer, stopAll } from './server.mjs';

after(stopAll);

const KEY = 'skv_procedures_test_key';
const server = await startServer(['--api-key', KEY], { http: true });

// Open access until the first user exists: the graph, then the users.
{
  const open = neo4j.driver(server.url, undefined, { maxConnectionPoolSize: 1 });
  try {
    await open.executeQuery("CREATE (:Person {name: 'Ann'})-[:KNOWS {since: 2020}]->(:Person:Admin {name: 'Bo'})");
    await open.executeQuery("CREATE USER root SET PASSWORD 'R00t!' SET ROLE admin");
  } finally {
    await open.close();
  }
  const root = neo4j.driver(server.url, neo4j.auth.basic('root', 'R00t!'), { maxConnectionPoolSize: 1 });
  try {
    await root.executeQuery("CREATE USER rita SET PASSWORD 'r' SET ROLE reader");
    await root.executeQuery("CREATE USER ed SET PASSWORD 'e' SET ROLE editor");
  } finally {
    await root.close();
  }
}

// Plain values of a record's fields (the driver's integers as numbers).
function plain(value) {
  if (neo4j.isInt(value)) return value.toNumber();
  if (Array.isArray(value)) return value.map(plain);
  return value;
}

// One driver per user for the whole file.
const drivers = new Map();
after(async () => {
  for (const driver of drivers.values()) await driver.close();
});
function driverOf(user, password) {
  if (!drivers.has(user))
    drivers.set(user, neo4j.driver(server.url, neo4j.auth.basic(user, password), { maxConnectionPoolSize: 2 }));
  return drivers.get(user);
}

// { keys, rows, type } or { error: code, message } of `query` over Bolt as
// `user`, auto-commit or in an explicit transaction.
async function overBolt(user, password, query, { explicit = false } = {}) {
  const session = driverOf(user, password).session();
  try {
    const read = async (runner) => {
      const result = runner.run(query);
      const keys = await result.keys();
      const { records, summary } = await result;
      return { keys, rows: records.map((r) => keys.map((k) => plain(r.get(k)))), type: summary.queryType };
    };
    if (!explicit) return await read(session);
    const tx = await session.beginTransaction();
    try {
      return await read(tx);
    } finally {
      if (tx.isOpen()) await tx.rollback().catch(() => {});
    }
  } catch (error) {
    return { error: error.code, message: error.message };
  } finally {
    await session.close();
  }
}

// { keys, rows } or { error: status, message } of `query` over HTTP.
async function overHttp(query) {
  const r = await fetch(`${server.httpUrl}/api/query`, {
    method: 'POST',
    headers: { 'x-api-key': KEY, 'content-type': 'application/json' },
    body: JSON.stringify({ query }),
  });
  const body = await r.json();
  if (r.status !== 200) return { error: r.status, message: body.error };
  return { keys: body.columns, rows: body.rows };
}

const components = [['Skelvorn', ['0.6.7'], 'community']];
const LABELS = { keys: ['label'], rows: [['Admin'], ['Person']] };

// Each statement: its columns and rows in order, or the error's Bolt code
// and a part of its message (HTTP answers 400 with the same message).
const cases = [
  ['CALL db.labels()', LABELS],
  ['call DB.LABELS', LABELS],
  ['CALL   db.labels ()', LABELS],
  ['CALL\tdb.labels()', LABELS],
  ['CALL db.labels();', LABELS],
  ['CALL db.labels() YIELD label', LABELS],
  ['CALL db.labels() YIELD *', LABELS],
  ['CALL db.propertyKeys()', { keys: ['propertyKey'], rows: [['name'], ['since']] }],
  ['CALL db.RELATIONSHIPTYPES', { keys: ['relationshipType'], rows: [['KNOWS']] }],
  ['CALL dbms.components()', { keys: ['name', 'versions', 'edition'], rows: components }],
  ['CALL db.ping()', { keys: [], rows: [] }],
  ['CALL db.ping', { keys: [], rows: [] }],
  // Composed like any procedure.
  ['CALL db.labels() YIELD label AS l RETURN l ORDER BY l DESC', { keys: ['l'], rows: [['Person'], ['Admin']] }],
  ["CALL db.labels() YIELD label WITH label WHERE label STARTS WITH 'P' RETURN label",
    { keys: ['label'], rows: [['Person']] }],
  ['CALL db.labels() YIELD label RETURN count(label) AS n', { keys: ['n'], rows: [[2]] }],
  ['CALL dbms.components() YIELD name, edition RETURN name + "/" + edition AS what',
    { keys: ['what'], rows: [['Skelvorn/community']] }],
  ['MATCH (n:Admin) CALL db.labels() YIELD label RETURN n.name AS name, label ORDER BY label',
    { keys: ['name', 'label'], rows: [['Bo', 'Admin'], ['Bo', 'Person']] }],
  ['UNWIND [2, 1] AS i CALL db.relationshipTypes() YIELD relationshipType RETURN i, relationshipType',
    { keys: ['i', 'relationshipType'], rows: [[2, 'KNOWS'], [1, 'KNOWS']] }],
  ['MATCH (n:Nobody) CALL db.labels() YIELD label RETURN label', { keys: ['label'], rows: [] }],
  // Refused like any procedure.
  ['CALL db.nope()', { error: 'Neo.ClientError.Statement.SemanticError', message: 'ProcedureNotFound: db.nope' }],
  ['CALL dbms.procedures()',
    { error: 'Neo.ClientError.Statement.SemanticError', message: 'ProcedureNotFound: dbms.procedures' }],
  ['CALL db.labels(1)',
    { error: 'Neo.ClientError.Statement.SemanticError', message: 'InvalidNumberOfArguments: expected 0, got 1' }],
  ['CALL db.labels(', { error: 'Neo.ClientError.Statement.SyntaxError', message: 'unexpected token' }],
  ['CALL db.labels()()', { error: 'Neo.ClientError.Statement.SyntaxError', message: 'unexpected token' }],
  ['MATCH (n) CALL db.labels() YIELD * RETURN 1',
    { error: 'Neo.ClientError.Statement.SemanticError', message: 'YIELD * is not allowed in in-query CALL' }],
  ['CALL db.labels() YIELD label, label',
    { error: 'Neo.ClientError.Statement.SemanticError', message: 'VariableAlreadyBound' }],
  ['CALL db.labels() YIELD nope',
    { error: 'Neo.ClientError.Statement.SemanticError', message: 'db.labels has no output `nope`' }],
  ['MATCH (n) CALL db.labels() YIELD labels RETURN labels',
    { error: 'Neo.ClientError.Statement.SemanticError', message: 'db.labels has no output `labels`' }],
  ['CALL db.ping() YIELD x',
    { error: 'Neo.ClientError.Statement.SemanticError', message: 'db.ping has no output `x`' }],
];

// `got` as `want` asks: the same columns and rows, or the same error.
function check(got, want, where) {
  if (want.error) {
    assert.ok(got.error !== undefined, `${where}: no error, got ${JSON.stringify(got)}`);
    assert.ok(got.message.includes(want.message), `${where}: ${got.message}`);
  } else {
    assert.equal(got.error, undefined, `${where}: ${got.message}`);
    assert.deepEqual(got.keys, want.keys, where);
    assert.deepEqual(got.rows, want.rows, where);
  }
}

test('the built-in procedures answer alike over Bolt and HTTP, for every role, in and out of transactions',
  async () => {
    for (const [query, want] of cases) {
      for (const [user, password] of [['root', 'R00t!'], ['rita', 'r']]) {
        for (const explicit of [false, true]) {
          const where = `${query} as ${user}${explicit ? ' in a transaction' : ''}`;
          const got = await overBolt(user, password, query, { explicit });
          check(got, want, where);
          if (want.error) assert.equal(got.error, want.error, `${where}: ${got.message}`);
          else assert.equal(got.type, 'r', where);
        }
      }
      const got = await overHttp(query);
      check(got, want, `${query} over HTTP`);
      if (want.error) assert.equal(got.error, 400, query);
    }
  });

test('an explicit transaction sees its own names, others see them once it commits', async () => {
  const driver = driverOf('ed', 'e');
  const labels = async (runner) =>
    (await runner.run('CALL db.labels()')).records.map((r) => r.get('label'));
  const session = driver.session();
  const other = driver.session();
  try {
    const tx = await session.beginTransaction();
    await tx.run("CREATE (:Fresh {fresh_key: 1})-[:FRESH_TYPE]->(:Fresh)");
    assert.deepEqual(await labels(tx), ['Admin', 'Fresh', 'Person']);
    assert.deepEqual((await tx.run('CALL db.propertyKeys()')).records.map((r) => r.get(0)),
      ['fresh_key', 'name', 'since']);
    assert.deepEqual(await labels(other), ['Admin', 'Person']);
    assert.deepEqual((await overHttp('CALL db.labels()')).rows, [['Admin'], ['Person']]);
    await tx.rollback();
    assert.deepEqual(await labels(session), ['Admin', 'Person']);
    // Deleted records take their names along, though the names stay interned.
    await session.run('CREATE (:Gone {gone_key: 1})');
    assert.deepEqual(await labels(other), ['Admin', 'Gone', 'Person']);
    await session.run('MATCH (n:Gone) DELETE n');
    assert.deepEqual(await labels(other), ['Admin', 'Person']);
    assert.deepEqual((await other.run('CALL db.propertyKeys()')).records.map((r) => r.get(0)), ['name', 'since']);
  } finally {
    await session.close();
    await other.close();
  }
});
