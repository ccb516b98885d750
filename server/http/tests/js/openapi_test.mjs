// The OpenAPI document against the running server: it is served without
// the key with the version filled in, and real answers of the routes that
// are built fit the schemas it gives for their status. Objects are checked
// closed: a member the schema does not name fails, so a body that grows a
// member grows its description too.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, curl, KEY } from './harness.mjs';

let server;
let doc;
before(async () => {
  server = await startServer();
  const r = await curl(server, '1.1', '/api/openapi.json', {});
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-type'], 'application/json');
  doc = JSON.parse(r.body);
});
after(async () => { await server?.stop(); });

function typeOf(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  if (Number.isInteger(value)) return 'integer';
  return typeof value;
}

// Whether `value` fits `schema` (the subset of JSON Schema the document
// uses); throws naming the first place that does not.
function check(value, schema, where) {
  if (schema.$ref) {
    const name = schema.$ref.replace('#/components/schemas/', '');
    assert.ok(doc.components.schemas[name], `${where}: unknown ${schema.$ref}`);
    return check(value, doc.components.schemas[name], where);
  }
  if ('const' in schema) assert.deepEqual(value, schema.const, where);
  if (schema.enum) assert.ok(schema.enum.includes(value), `${where}: ${JSON.stringify(value)} not in ${schema.enum}`);
  if (schema.type) {
    const types = Array.isArray(schema.type) ? schema.type : [schema.type];
    const actual = typeOf(value);
    assert.ok(types.includes(actual) || (actual === 'integer' && types.includes('number')),
      `${where}: ${actual} is not ${types.join('|')}`);
  }
  if (typeof value === 'number' && schema.minimum !== undefined) assert.ok(value >= schema.minimum, where);
  if (Array.isArray(value) && schema.items) value.forEach((v, i) => check(v, schema.items, `${where}[${i}]`));
  if (typeOf(value) === 'object' && schema.properties) {
    for (const key of schema.required ?? []) assert.ok(key in value, `${where}: missing ${key}`);
    for (const [key, member] of Object.entries(value)) {
      assert.ok(key in schema.properties, `${where}: ${key} is not described`);
      check(member, schema.properties[key], `${where}.${key}`);
    }
  }
}

const withKey = { 'x-api-key': KEY };
const json = { ...withKey, 'content-type': 'application/json' };

// [method, target, path template, headers, body, status]
const CASES = [
  ['GET', '/api/ready', '/api/ready', {}, undefined, 200],
  ['GET', '/api/health', '/api/health', {}, undefined, 200],
  ['GET', '/metrics', '/metrics', {}, undefined, 200],
  ['POST', '/api/query', '/api/query', json, { query: 'CREATE INDEX i FOR (n:P) ON (n.k)' }, 200],
  ['POST', '/api/query', '/api/query', json, { query: 'CREATE CONSTRAINT c FOR (p:P) REQUIRE p.u IS UNIQUE' }, 200],
  ['POST', '/api/query', '/api/query', json,
    { query: "CREATE (a:P {k: 1, u: 'x', at: datetime('2024-01-02T03:04:05Z')})-[:R {w: 0.5}]->(b:Q {l: [1, 2]}) RETURN a, b", parameters: { p: 1 } }, 200],
  ['POST', '/api/query', '/api/query', json, { query: 'MATCH p = ()-[r]->() RETURN p, r, 1.5, null, {a: [true]}' }, 200],
  ['POST', '/api/query', '/api/query', json, {}, 400],
  ['POST', '/api/query', '/api/query', json, { query: 'RETURN 1', database: 'nosuch' }, 404],
  ['POST', '/api/query', '/api/query', json, { query: 'CREATE ()', database: 'ro' }, 403],
  ['GET', '/api/schema', '/api/schema', withKey, undefined, 200],
  ['GET', '/api/schema?database=nosuch', '/api/schema', withKey, undefined, 404],
  ['GET', '/api/schema', '/api/schema', {}, undefined, 401],
  ['GET', '/ws', '/ws', withKey, undefined, 400],
  ['POST', '/api/import', '/api/import', json, { cypher: 'CREATE (:I); RETURN nosuch; CREATE (:I)' }, 200],
  ['POST', '/api/import/csv', '/api/import/csv', json,
    { csv: 'id,name\n1,a\n2,b\n', label: 'C', columns: [{ name: 'id', type: 'integer' }, { name: 'name' }] }, 200],
  ['POST', '/api/import/csv/edges', '/api/import/csv/edges', json,
    { csv: 'a,b\n1,2\n1,9\n', edge_type: 'E', source: { label: 'C', column: 'a', property: 'id' },
      target: { label: 'C', column: 'b', property: 'id' } }, 200],
  ['POST', '/api/studio/queries', '/api/studio/queries', json, { name: 'q', query: 'RETURN 1' }, 200],
  ['GET', '/api/studio/queries', '/api/studio/queries', withKey, undefined, 200],
  ['DELETE', '/api/studio/queries/q', '/api/studio/queries/{name}', withKey, undefined, 200],
  ['PUT', '/api/studio/styles', '/api/studio/styles', json, { nodes: { P: { color: '#f00' } }, edges: {} }, 200],
  ['GET', '/api/studio/styles', '/api/studio/styles', withKey, undefined, 200],
  ['POST', '/api/feedback', '/api/feedback', { 'content-type': 'application/json' }, { text: 'hi' }, 502],
  ['POST', '/api/databases', '/api/databases', json, { name: 'made' }, 200],
  ['POST', '/api/databases', '/api/databases', json, { name: 'made' }, 409],
  ['GET', '/api/databases', '/api/databases', withKey, undefined, 200],
  ['POST', '/api/databases/made/rename', '/api/databases/{name}/rename', json, { name: 'remade' }, 200],
  ['POST', '/api/databases/nosuch/rename', '/api/databases/{name}/rename', json, { name: 'x' }, 400],
  ['POST', '/api/aliases', '/api/aliases', json, { alias: 'am', database: 'remade' }, 200],
  ['POST', '/api/aliases', '/api/aliases', json, { alias: 'am', database: 'other' }, 409],
  ['POST', '/api/aliases', '/api/aliases', json, { alias: 'an', database: 'nosuch' }, 404],
  ['GET', '/api/aliases', '/api/aliases', withKey, undefined, 200],
  ['PUT', '/api/aliases/am', '/api/aliases/{name}', json, { database: 'other' }, 200],
  ['DELETE', '/api/aliases/am', '/api/aliases/{name}', withKey, undefined, 200],
  ['DELETE', '/api/aliases/am', '/api/aliases/{name}', withKey, undefined, 404],
  ['POST', '/api/databases/load', '/api/databases/load', json, { name: 'x', file: 'nosuch.skdb' }, 400],
  ['POST', '/api/databases/remade/unload', '/api/databases/{name}/unload', withKey, undefined, 200],
  ['DELETE', '/api/databases/nosuch', '/api/databases/{name}', withKey, undefined, 400],
  ['POST', '/api/save', '/api/save', withKey, undefined, 200],
  ['POST', '/api/save?async=true', '/api/save', withKey, undefined, 202],
  ['GET', '/api/tasks/tsk_0000000000000000', '/api/tasks/{id}', withKey, undefined, 404],
  ['PUT', '/api/files/up', '/api/files/{name}', withKey, 'SKDB and the rest', 200],
  ['PUT', '/api/files/up', '/api/files/{name}', withKey, 'SKDB and the rest', 409],
  ['PUT', '/api/files/bad', '/api/files/{name}', withKey, 'NOPE, no magic', 400],
  ['GET', '/api/files', '/api/files', withKey, undefined, 200],
  ['GET', '/api/files/up', '/api/files/{name}', withKey, undefined, 200],
  ['GET', '/api/files/none', '/api/files/{name}', withKey, undefined, 404],
  ['DELETE', '/api/files/up', '/api/files/{name}', withKey, undefined, 200],
  ['DELETE', '/api/files/up', '/api/files/{name}', withKey, undefined, 404],
];

test('the document is served without the key, with the version', () => {
  assert.equal(doc.openapi, '3.1.0');
  assert.equal(doc.info.version, '0.6.7');
});

test('real answers fit the documented schemas', async () => {
  for (const [method, target, path, headers, body, status] of CASES) {
    const what = `${method} ${target} ${JSON.stringify(body ?? '')}`;
    const r = await curl(server, '1.1', target, {
      // A string is sent as it is (a raw upload), anything else as JSON.
      method, headers, body: body === undefined || typeof body === 'string' ? body : JSON.stringify(body),
    });
    assert.equal(r.status, status, `${what}: ${r.body}`);
    const operation = doc.paths[path]?.[method.toLowerCase()];
    assert.ok(operation, `${what}: not described`);
    const answer = operation.responses[String(status)];
    assert.ok(answer, `${what}: status ${status} not described`);
    const [type, media] = Object.entries(answer.content ?? {})[0] ?? [];
    assert.ok(type, `${what}: no content described`);
    assert.equal(r.headers['content-type'], type, what);
    if (type === 'application/json') check(JSON.parse(r.body), media.schema, what);
  }
});
