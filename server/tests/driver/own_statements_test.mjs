// Statements the session answers itself, through the real JavaScript
// driver against the running skelvorn program (SKELVORN_PROGRAM). Run with
// `node --test`.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import neo4j from 'neo4j-driver';
import { startServer, stopAll } from './server.mjs';

after(stopAll);

const server = await startServer();

test('procedures and index information answer from the session', async () => {
  const driver = neo4j.driver(server.url, undefined, { maxConnectionPoolSize: 1 });
  const session = driver.session();
  try {
    await session.run('CREATE (:Person {name: "Ann"})-[:KNOWS {since: 2020}]->(:Person:Admin {name: "Bo"})');
    await session.run('CREATE INDEX ON :Person(name)');

    const labels = await session.run('CALL db.labels()');
    assert.deepEqual(labels.records.map((r) => r.get('label')), ['Admin', 'Person']);
    assert.equal(labels.summary.queryType, 'r');

    const keys = await session.run('call DB.PROPERTYKEYS');
    assert.deepEqual(keys.records.map((r) => r.get('propertyKey')), ['name', 'since']);

    const components = await session.run('CALL dbms.components()');
    assert.equal(components.records.length, 1);
    assert.equal(components.records[0].get('name'), 'Skelvorn');
    assert.equal(components.records[0].get('edition'), 'community');

    const indexes = await session.run('show index info;');
    assert.deepEqual(indexes.records.map((r) => r.toObject()), [
      { 'index type': 'label+property', label: 'Person', property: 'name', count: neo4j.int(2) },
    ]);
  } finally {
    await session.close();
    await driver.close();
  }
});

test('a cartesian product is reported in the summary unless its category is disabled', async () => {
  const query = 'MATCH (a:Person) MATCH (b:Person) RETURN count(*) AS n';
  const codes = (result) => result.summary.notifications.map((n) => n.code);

  const plain = neo4j.driver(server.url, undefined, { maxConnectionPoolSize: 1 });
  try {
    const result = await plain.executeQuery(query);
    assert.deepEqual(codes(result), ['Neo.ClientNotification.Statement.CartesianProductWarning']);
    assert.match(result.summary.notifications[0].description, /\(2 disconnected patterns\)/);
    assert.equal(result.summary.notifications[0].severity, 'WARNING');
  } finally {
    await plain.close();
  }

  const filtered = neo4j.driver(server.url, undefined, {
    maxConnectionPoolSize: 1,
    notificationFilter: { disabledCategories: ['PERFORMANCE'] },
  });
  try {
    assert.deepEqual(codes(await filtered.executeQuery(query)), []);
  } finally {
    await filtered.close();
  }
});
