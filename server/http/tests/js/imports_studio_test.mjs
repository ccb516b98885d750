// The bulk imports, the studio endpoints and the console files, as clients
// see them over the wire.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import zlib from 'node:zlib';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, postJson, query, curl, KEY } from './harness.mjs';

const SOURCE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../console');

let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });

// One request with node's http; resolves {status, headers, text, json, raw}.
function request(method, target, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const h = { 'x-api-key': KEY, ...headers };
    if (body !== undefined && !('content-type' in h)) h['content-type'] = 'application/json';
    const req = http.request(`${server.url}${target}`, { method, headers: h }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const raw = Buffer.concat(chunks);
        const text = raw.toString('utf8');
        let json;
        try { json = JSON.parse(text); } catch { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, text, json, raw });
      });
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body));
  });
}

const count = async (pattern, database) =>
  (await query(server, `MATCH ${pattern} RETURN count(*)`, database ? { database } : {})).json.rows[0][0];

test('Cypher script import: counts, errors and keys in byte order', async () => {
  const r = await postJson(server, '/api/import', {
    cypher: "CREATE (:Imp {name: 'ann'});\n MATCH (n) RETURN n ;\u00a0CREATE (:Imp {name: 'bob'",
    database: 'other',
  });
  assert.equal(r.status, 200, r.text);
  assert.match(r.text, /^\{"errors":\[\{"error":"syntax error at position \d+: [^"]*","statement":"CREATE \(:Imp \{name: 'bob'"\}\],"executed":2,"stats":\{"labels_added":1,"labels_removed":0,"nodes_created":1,"nodes_deleted":0,"properties_set":1,"relationships_created":0,"relationships_deleted":0\},"time_ms":\d+\.\d+(e-?\d+)?,"total_statements":3\}$/);
  assert.equal(await count('(:Imp)', 'other'), 1);
  assert.equal(await count('(:Imp)'), 0);

  const refusals = [
    [{}, 400, "missing 'cypher' field"],
    [{ cypher: 'RETURN 1', database: 'nope' }, 404, "database 'nope' not found"],
    [{ cypher: 'RETURN 1', database: 'ro' }, 403, "database 'ro' is read-only"],
  ];
  for (const [body, status, error] of refusals) {
    const refused = await postJson(server, '/api/import', body);
    assert.equal(refused.status, status, JSON.stringify(body));
    assert.deepEqual(refused.json, { error });
  }
  // By alias: the database it points to.
  const aliased = await postJson(server, '/api/import', { cypher: 'CREATE (:Imp)', database: 'al' });
  assert.equal(aliased.json.executed, 1);
  assert.equal(await count('(:Imp)', 'other'), 2);

  const noKey = await postJson(server, '/api/import', { cypher: 'CREATE ()' }, { 'x-api-key': 'wrong' });
  assert.equal(noKey.status, 401);
  const notJson = await request('POST', '/api/import', '{"cypher":"CREATE ()"}', { 'content-type': 'text/plain' });
  assert.equal(notJson.status, 415);
});

test('CSV imports: nodes, then relationships between them', async () => {
  const nodes = await postJson(server, '/api/import/csv', {
    csv: 'id;name;age\n1;ann;31\n2;bob;x\n3;cid\n4;dan;40\n',
    delimiter: ';',
    label: ' Person ',
    columns: [{ name: 'id', type: 'integer' }, { name: 'name' }, { name: 'age', type: 'integer' }],
  });
  assert.equal(nodes.status, 200, nodes.text);
  assert.match(nodes.text, /^\{"errors":\[\{"error":"[^"]+","row":3\}\],"labels_added":3,"nodes_created":3,"properties_set":8,"time_ms":[\d.e-]+\}$/);

  const edges = await postJson(server, '/api/import/csv/edges', {
    csv: 'a,b,since\n1,2,2020\n2,4,2021\n4,9,2022\n',
    edge_type: 'KNOWS',
    source: { label: 'Person', column: 'a', property: 'id' },
    target: { label: 'Person', column: 'b', property: 'id' },
    columns: [{ name: 'since', type: 'integer' }],
  });
  assert.equal(edges.status, 200, edges.text);
  assert.match(edges.text, /^\{"edges_created":2,"errors":\[\{"error":"target node not found: '9'","row":3\}\],"properties_set":2,"time_ms":[\d.e-]+\}$/);
  assert.equal(await count('(:Person)-[:KNOWS]->(:Person)'), 2);

  const refused = await postJson(server, '/api/import/csv/edges', {
    csv: 'a,b\n', edge_type: 'R',
    source: { label: 'Person', column: 'a', property: 'nokey' },
    target: { label: 'Person', column: 'b', property: 'id' },
  });
  assert.equal(refused.status, 400);
  assert.deepEqual(refused.json, { error: "property 'nokey' not found in database" });
});

test('studio: saved queries and styles per database', async () => {
  const save = (body, db = '') => request('POST', `/api/studio/queries${db}`, body);
  const list = async (db = '') => (await request('GET', `/api/studio/queries${db}`)).json;

  assert.deepEqual(await list(), []);
  assert.equal((await save({ name: '  top ', query: ' MATCH (n) RETURN n\n' })).text, '{"ok":true}');
  assert.equal((await save({ name: 'two words', query: 'RETURN 2' })).status, 200);
  assert.equal((await save({ name: 'top', query: 'RETURN 3' })).status, 200);
  const saved = await list();
  assert.deepEqual(saved.map((q) => [q.name, q.query]), [['top', 'RETURN 3'], ['two words', 'RETURN 2']]);
  assert.match(saved[0].createdAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$/);

  const refusals = [
    [save({ name: '   ', query: 'RETURN 1' }), 400, 'name and query are required'],
    [save({ name: 'x', query: 5 }), 400, 'name and query are required'],
    [save({ name: '', query: '' }, '?database=nope'), 404, 'database not found'],
    [request('DELETE', '/api/studio/queries/absent'), 404, 'query not found'],
    [request('DELETE', '/api/studio/queries/top?database=nope'), 404, 'database not found'],
    [request('PUT', '/api/studio/styles?database=nope', {}), 404, 'database not found'],
  ];
  for (const [pending, status, error] of refusals) {
    const r = await pending;
    assert.equal(r.status, status, r.text);
    assert.deepEqual(r.json, { error });
  }
  assert.deepEqual(await list('?database=nope'), []);

  // The name segment is decoded; the match is exact.
  assert.equal((await request('DELETE', '/api/studio/queries/two%20words')).status, 200);
  assert.deepEqual((await list()).map((q) => q.name), ['top']);

  // Styles: any JSON value, written back with keys in byte order.
  assert.equal((await request('GET', '/api/studio/styles?database=nope')).text, '{"edges":{},"nodes":{}}');
  assert.equal((await request('PUT', '/api/studio/styles', { nodes: { P: { color: '#fff' } }, edges: {} })).status, 200);
  assert.equal((await request('GET', '/api/studio/styles')).text, '{"edges":{},"nodes":{"P":{"color":"#fff"}}}');
  assert.equal((await request('PUT', '/api/studio/styles?database=al', [1, 'two'])).status, 200);
  assert.equal((await request('GET', '/api/studio/styles?database=other')).text, '[1,"two"]');
  assert.equal((await request('GET', '/api/studio/styles?database=%ZZ')).status, 400);
});

test('console files: compressed to clients that take gzip, the page for client-side routes', async () => {
  const GZIP = { 'accept-encoding': 'gzip, deflate' };
  const page = await request('GET', '/', undefined, GZIP);
  assert.equal(page.status, 200);
  assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
  assert.equal(page.headers['content-encoding'], 'gzip');
  assert.equal(zlib.gunzipSync(page.raw).toString(), fs.readFileSync(path.join(SOURCE, 'index.html'), 'utf8'));
  assert.equal(page.headers['cache-control'], undefined);
  // Without Accept-Encoding (or with identity) the same page, not encoded.
  const plain = await request('GET', '/');
  assert.equal(plain.headers['content-encoding'], undefined);
  assert.equal(plain.text, fs.readFileSync(path.join(SOURCE, 'index.html'), 'utf8'));

  const script = await request('GET', '/assets/console.js', undefined, { 'accept-encoding': 'identity' });
  assert.equal(script.headers['content-type'], 'application/javascript; charset=utf-8');
  assert.equal(script.headers['content-encoding'], undefined);
  assert.equal(script.text, fs.readFileSync(path.join(SOURCE, 'assets/console.js'), 'utf8'));
  const stored = await request('GET', '/favicon.svg.gz', undefined, GZIP);
  assert.equal(stored.headers['content-type'], 'application/octet-stream');
  assert.equal(stored.headers['content-encoding'], undefined);
  for (const target of ['/databases/movies', '//index.html', '/assets/nothing.js']) {
    const r = await request('GET', target, undefined, GZIP);
    assert.equal(r.status, 200, target);
    assert.deepEqual(r.raw, page.raw, target);
    const post = await request('POST', target);
    assert.equal(post.status, 405, target);
    assert.equal(post.headers.allow, 'GET,HEAD', target);
  }
});

test('the API reference page and the redirect to it, without a key', async () => {
  const docs = await request('GET', '/api/docs', undefined, { 'x-api-key': '', 'accept-encoding': 'gzip' });
  assert.equal(docs.status, 200);
  assert.equal(docs.headers['content-type'], 'text/html; charset=utf-8');
  assert.equal(docs.headers['content-encoding'], 'gzip');
  const page = zlib.gunzipSync(docs.raw).toString();
  const plainDocs = await request('GET', '/api/docs', undefined, { 'x-api-key': '' });
  assert.equal(plainDocs.headers['content-encoding'], undefined);
  assert.equal(plainDocs.text, page);
  assert.equal(page, fs.readFileSync(path.join(SOURCE, 'api-docs.html'), 'utf8'));
  assert.match(page, /<title>Skelvorn API Reference<\/title>/);
  // Our own page: one inline script that reads /api/openapi.json, nothing
  // loaded from another origin.
  assert.deepEqual(page.match(/<script[^>]*>/g), ['<script>']);
  assert.match(page, /fetch\('\/api\/openapi.json'\)/);
  assert.doesNotMatch(page, /(src|href)="(https?:)?\/\//);
  const index = await request('GET', '/api', undefined, { 'x-api-key': '' });
  assert.equal(index.status, 308);
  assert.equal(index.headers.location, '/api/docs');
  assert.equal(index.text, '');
});
