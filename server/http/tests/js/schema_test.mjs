// GET /api/schema of the running server: the database by default, by name
// and by alias, the refusals, and what a real client reads over both HTTP
// versions.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, curl, query, KEY, VERSIONS } from './harness.mjs';

let server;
before(async () => {
  server = await startServer();
  for (const text of [
    'CREATE INDEX person_name FOR (n:Person) ON (n.name)',
    "CREATE (:Person {name: 'ann'})-[:KNOWS {since: 2020}]->(:Person {name: 'ann'}), (:Person {name: 'bob'})",
  ]) {
    const r = await query(server, text);
    assert.equal(r.status, 200, r.text);
  }
  const other = await query(server, "CREATE (:Zebra {stripes: 'many'}), (:apple)", { database: 'other' });
  assert.equal(other.status, 200, other.text);
});
after(async () => { await server?.stop(); });

const withKey = { 'x-api-key': KEY };

for (const version of VERSIONS) {
  test(`HTTP/${version}: the default database, by name and by alias`, async () => {
    const own = await curl(server, version, '/api/schema', { headers: withKey });
    assert.equal(own.status, 200);
    assert.equal(own.headers['content-type'], 'application/json');
    assert.deepEqual(JSON.parse(own.body), {
      constraints: [],
      indexes: [{ entries: 3, label: 'Person', name: 'person_name', property: 'name' }],
      labels: ['Person'],
      labels_detail: [{ name: 'Person', properties: [{ name: 'name', type: 'String' }] }],
      property_keys: [{ name: 'name', type: 'String' }, { name: 'since', type: 'Integer' }],
      relationship_types: ['KNOWS'],
      relationship_types_detail: [{ name: 'KNOWS', properties: [{ name: 'since', type: 'Integer' }] }],
    });
    // The keys are written in byte order, as the text shows.
    assert.ok(own.body.startsWith('{"constraints":[],"indexes":[{"entries":3,"label":"Person"'), own.body);

    for (const target of ['/api/schema?database=other', '/api/schema?database=al', '/api/schema?x=1&database=al&database=nosuch']) {
      const r = await curl(server, version, target, { headers: withKey });
      assert.equal(r.status, 200, target);
      assert.deepEqual(JSON.parse(r.body).labels, ['Zebra', 'apple'], target);
    }
  });

  test(`HTTP/${version}: refusals`, async () => {
    const cases = [
      // [target, headers, status, body]
      ['/api/schema?database=nosuch', withKey, 404, '{"error":"database \'nosuch\' not found"}'],
      ['/api/schema?database=', withKey, 404, '{"error":"database \'\' not found"}'],
      ['/api/schema?database=no%20such', withKey, 404, '{"error":"database \'no such\' not found"}'],
      ['/api/schema?database=%ZZ', withKey, 400, null],
      ['/api/schema', {}, 401, '{"error":"Invalid or missing API key"}'],
    ];
    for (const [target, headers, status, body] of cases) {
      const r = await curl(server, version, target, { headers });
      assert.equal(r.status, status, target);
      if (body !== null) assert.equal(r.body, body, target);
      else assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8', target);
    }
  });
}
