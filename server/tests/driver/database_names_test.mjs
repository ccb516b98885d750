// One name rule on every road, as a table across Bolt (the JavaScript
// driver: CREATE/DROP DATABASE, CREATE ALIAS, the database of BEGIN and
// RUN) and HTTP (create, load, rename, drop, the file routes, aliases, the
// query's and the schema's "database"), against the running skelvorn
// program (SKELVORN_PROGRAM): a name is trimmed and lower-cased wherever it
// comes in, so every spelling of one name is one database, and a new name
// must be 1 to 42 bytes of a-z, 0-9 and "_", refused alike everywhere else
// with nothing made on disk. Run with `node --test`.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import neo4j from 'neo4j-driver';
import { startServer, stopAll } from './server.mjs';

after(stopAll);

const KEY = 'skv_names_test_key';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'skv-names-'));
after(() => fs.rmSync(dir, { recursive: true, force: true }));
const data = path.join(dir, 'data');
fs.mkdirSync(data);
const server = await startServer(['--api-key', KEY, '--allow-drop-database'], { http: true, data });
const { port } = new URL(server.httpUrl);

// One HTTP request with the path as given (no URL rules applied to it);
// resolves {status, json, text}.
function call(method, target, body) {
  const headers = { 'x-api-key': KEY };
  let payload;
  if (body !== undefined) {
    payload = Buffer.isBuffer(body) ? body : JSON.stringify(body);
    if (!Buffer.isBuffer(body)) headers['content-type'] = 'application/json';
  }
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: target, method, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString();
        let json;
        try { json = JSON.parse(text); } catch { json = undefined; }
        resolve({ status: res.statusCode, json, text });
      });
    });
    req.on('error', reject);
    req.end(payload);
  });
}

// `query` over Bolt on a fresh driver against `database`; its records or
// the driver's error.
async function bolt(query, database) {
  const driver = neo4j.driver(server.url, undefined, { maxConnectionPoolSize: 1 });
  try {
    return await driver.executeQuery(query, {}, { database });
  } catch (error) {
    return { error };
  } finally {
    await driver.close();
  }
}

const segment = (name) => encodeURIComponent(name);
const files = () => fs.readdirSync(data).filter((f) => f.endsWith('.skdb')).sort();
const LIMIT = 'Database name exceeds 42-character limit (Vellumar Dorvani filesystem constraint)';

// [as given, the name it means, another spelling of it]
const VALID = [
  ['Mixed', 'mixed', 'MIXED'],
  ['CON', 'con', 'con'],
  ['  Padded\t', 'padded', 'PADDED'],
  ['MiXeD_2', 'mixed_2', ' mixed_2 '],
  ['b'.repeat(42), 'b'.repeat(42), 'B'.repeat(42)],
];

test('every spelling of a valid name is one database, by Bolt and HTTP alike', async () => {
  for (const [given, name, other] of VALID) {
    // Made over Bolt, used over both under the other spelling.
    let r = await bolt(`CREATE DATABASE ${given.trim()}`);
    assert.ok(!r.error, `${given}: ${r.error}`);
    assert.ok((await call('GET', '/api/databases')).json.some((d) => d.name === name), name);
    assert.ok(files().includes(`${name}.skdb`), `${name}.skdb`);
    r = await bolt('CREATE (:Here) RETURN 1 AS one', other);
    assert.ok(!r.error, `${other}: ${r.error}`);
    assert.equal(r.summary.database.name, name);
    r = await call('POST', '/api/query', { query: 'MATCH (n:Here) RETURN count(n) AS c', database: other });
    assert.deepEqual([r.status, r.json?.rows], [200, [[1]]], `${other}: ${r.text}`);
    r = await call('GET', `/api/schema?database=${segment(other)}`);
    assert.equal(r.status, 200, `${other}: ${r.text}`);
    // Taken under every spelling, on both protocols.
    r = await call('POST', '/api/databases', { name: other });
    assert.equal(r.status, 409, `${other}: ${r.text}`);
    r = await bolt(`CREATE DATABASE ${other.trim()}`);
    assert.ok(r.error, `${other} made twice`);
    // Dropped over HTTP by the other spelling.
    r = await call('DELETE', `/api/databases/${segment(other)}`);
    assert.equal(r.status, 200, `${other}: ${r.text}`);
    assert.ok(!files().includes(`${name}.skdb`), `${name}.skdb stayed`);

    // Made over HTTP, its file uploaded and downloaded by any spelling,
    // dropped over Bolt by the other spelling.
    r = await call('POST', '/api/databases', { name: given });
    assert.deepEqual([r.status, r.json?.name], [200, name], `${given}: ${r.text}`);
    r = await call('GET', `/api/files/${segment(other)}`);
    assert.equal(r.status, 200, `${other}: ${r.text}`);
    r = await call('PUT', `/api/files/${segment(other)}`, Buffer.from('SKDB an upload'));
    assert.equal(r.status, 409, `${other}: ${r.text}`);
    r = await bolt(`DROP DATABASE ${other.trim()}`);
    assert.ok(!r.error, `${other}: ${r.error}`);
    assert.ok(!(await call('GET', '/api/databases')).json.some((d) => d.name === name), name);

    // Renamed to it, then used under the other spelling; an alias of it in
    // capitals names the same alias.
    assert.equal((await call('POST', '/api/databases', { name: 'names_src' })).status, 200);
    r = await call('POST', '/api/databases/NAMES_SRC/rename', { name: given });
    assert.deepEqual([r.status, r.json?.name], [200, name], `${given}: ${r.text}`);
    r = await call('POST', '/api/aliases', { alias: 'Names_Alias', database: other });
    assert.equal(r.status, 200, r.text);
    r = await bolt('RETURN 1 AS one', 'NAMES_ALIAS');
    assert.ok(!r.error, `${r.error}`);
    assert.equal(r.summary.database.name, name);
    assert.equal((await call('DELETE', '/api/aliases/names_ALIAS')).status, 200);
    r = await call('DELETE', `/api/databases/${segment(other)}`);
    assert.equal(r.status, 200, `${other}: ${r.text}`);
  }
});

// [as the server receives it (a JSON string, or a path segment decoded),
// the path segment that carries it]
const INVALID = [
  ['..', '..'],
  ['..', '%2e%2e'],
  ['%2e%2e', '%252e%252e'],
  ['%252e%252e', '%25252e%25252e'],
  ['x%00y', 'x%2500y'],
  ['x\u0000y', 'x%00y'],
  ['a.b', 'a.b'],
  ['a-b', 'a-b'],
  ['a b', 'a%20b'],
  ['a/b', 'a%2Fb'],
  ['nüï', 'n%C3%BC%C3%AF'],
  ['Σοφ', '%CE%A3%CE%BF%CF%86'],
  ['c'.repeat(43), 'c'.repeat(43)],
];

test('a name outside the rule is refused on every road, and nothing is made', async () => {
  assert.equal((await call('POST', '/api/databases', { name: 'names_base' })).status, 200);
  assert.equal((await call('POST', '/api/save')).status, 200);
  const before = files();
  for (const [name, seg] of INVALID) {
    const what = JSON.stringify(name);
    const text = name.length > 42 ? LIMIT : undefined;
    const expectRefused = (r, road) => {
      assert.equal(r.status, 400, `${road} ${what}: ${r.text}`);
      if (text && road !== 'alias') assert.equal(r.json?.error, text, `${road} ${what}`);
    };
    expectRefused(await call('POST', '/api/databases', { name }), 'create');
    expectRefused(await call('POST', '/api/databases/names_base/rename', { name }), 'rename');
    expectRefused(await call('POST', '/api/databases/load', { name, file: 'names_base.skdb' }), 'load');
    expectRefused(await call('POST', '/api/aliases', { alias: name, database: 'names_base' }), 'alias');
    // A download or deletion looks for any plain file name (a file may be
    // there by other means), and there is none of these.
    const plainFile = !/[/\u0000]|^\.\.$/.test(name);
    for (const method of ['PUT', 'GET', 'DELETE']) {
      const r = await call(method, `/api/files/${seg}`, method === 'PUT' ? Buffer.from('SKDB x') : undefined);
      assert.equal(r.status, method !== 'PUT' && plainFile ? 404 : 400, `${method} /api/files/${seg}: ${r.text}`);
    }
    // Bolt: a statement cannot make it, and a session cannot reach it.
    if (!name.includes('/') && !name.includes('\u0000')) {
      let r = await bolt(`CREATE DATABASE ${name}`);
      assert.ok(r.error, `CREATE DATABASE ${what} passed`);
      if (text) assert.equal(r.error.message, text);
      r = await bolt(`CREATE ALIAS ${name} FOR DATABASE names_base`);
      assert.ok(r.error, `CREATE ALIAS ${what} passed`);
    }
    const r = await bolt('RETURN 1', name);
    assert.ok(r.error, `a session on ${what}`);
    const q = await call('POST', '/api/query', { query: 'RETURN 1', database: name });
    assert.equal(q.status, 404, `query on ${what}: ${q.text}`);
  }
  assert.deepEqual(files(), before);
  assert.deepEqual((await call('GET', '/api/databases')).json.map((d) => d.name).sort(), ['names_base', 'skelvorn']);
  assert.deepEqual((await call('GET', '/api/aliases')).json, []);
});
