// The user endpoints of the HTTP API in the running skelvorn program
// (SKELVORN_PROGRAM), and the one catalog behind them and Bolt: a user made
// over HTTP signs in over Bolt with the JavaScript driver and the other way
// round, and HTTP changes are on disk as soon as they answer. Run with
// `node --test`.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import neo4j from 'neo4j-driver';
import { startServer, stopAll } from './server.mjs';

after(stopAll);

const KEY = 'skv_users_test_key';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'skv-users-'));
after(() => fs.rmSync(dir, { recursive: true, force: true }));
const data = path.join(dir, 'data');
fs.mkdirSync(data);

let server = await startServer(['--api-key', KEY], { http: true, data });

// One request; resolves {status, body (parsed JSON, else the text)}.
async function call(method, target, body, { key = KEY, type = 'application/json' } = {}) {
  const headers = {};
  if (key) headers['x-api-key'] = key;
  if (body !== undefined) headers['content-type'] = type;
  const r = await fetch(server.httpUrl + target, {
    method,
    headers,
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await r.text();
  let parsed = text;
  try { parsed = JSON.parse(text); } catch { /* plain text */ }
  return { status: r.status, body: parsed, text };
}

// Whether `user` signs in over Bolt with `password`.
async function boltSignsIn(user, password) {
  const driver = neo4j.driver(server.url, neo4j.auth.basic(user, password), { maxConnectionPoolSize: 1 });
  try {
    await driver.executeQuery('RETURN 1');
    return true;
  } catch (error) {
    assert.equal(error.code, 'Neo.ClientError.Security.Unauthorized', String(error));
    return false;
  } finally {
    await driver.close();
  }
}

const OK = { ok: true };

test('the user endpoints: bodies, refusals and the list', async () => {
  assert.deepEqual(await call('GET', '/api/users'), { status: 200, body: [], text: '[]' });
  assert.equal((await call('GET', '/api/users', undefined, { key: null })).status, 401);

  const cases = [
    // [body, status, answer]
    [{ username: 'ann', password: 'a' }, 200, OK],
    [{ username: 'Ann', password: 'A', role: 'Admin' }, 200, OK],
    [{ username: 'ed', password: 'e', role: 'EDITOR' }, 200, OK],
    [{ username: 'five', password: 'f', role: 5 }, 200, OK],
    [{ username: 'ann', password: 'other', role: 'admin' }, 409, { error: "user 'ann' already exists" }],
    [{ username: 'o', password: 'o', role: 'owner' }, 400,
      { error: "invalid role 'owner': must be admin, editor, or reader" }],
    [{ username: 'o', password: 'o', role: ' admin' }, 400,
      { error: "invalid role ' admin': must be admin, editor, or reader" }],
    [{}, 400, { error: "missing 'username'" }],
    [{ username: 7, password: 'x' }, 400, { error: "missing 'username'" }],
    [['ann', 'x'], 400, { error: "missing 'username'" }],
    [{ username: 'x' }, 400, { error: "missing 'password'" }],
    [{ username: 'x', password: null }, 400, { error: "missing 'password'" }],
    [{ username: 'nul', password: 'a\u0000b' }, 409, { error: 'bcrypt error: password contains a NUL byte' }],
    // The database names' rule.
    [{ username: 'a/b', password: 'x' }, 400, { error: "invalid user name 'a/b'" }],
    [{ username: 'line\nbreak', password: 'x' }, 400, { error: "invalid user name 'line\nbreak'" }],
    [{ username: '', password: 'x' }, 400, { error: "invalid user name ''" }],
  ];
  for (const [body, status, answer] of cases) {
    const r = await call('POST', '/api/users', body);
    assert.deepEqual([r.status, r.body], [status, answer], JSON.stringify(body));
  }
  const list = await call('GET', '/api/users');
  assert.equal(list.text, '[{"role":"ADMIN","username":"Ann"},{"role":"READER","username":"ann"},'
    + '{"role":"EDITOR","username":"ed"},{"role":"READER","username":"five"}]');
  // The request layer's own refusal of a body that is not JSON.
  assert.equal((await call('POST', '/api/users', 'username=x', { type: 'text/plain' })).status, 415);

  const updates = [
    ['/api/users/ann', {}, 200, OK],
    ['/api/users/zed', {}, 404, { error: "user 'zed' does not exist" }],
    ['/api/users/ann', { password: 'new', role: 'boss' }, 400,
      { error: "invalid role 'boss': must be admin, editor, or reader" }],
    ['/api/users/zed', { role: 'boss' }, 400, { error: "invalid role 'boss': must be admin, editor, or reader" }],
    ['/api/users/ed', { role: 'reader', password: 7 }, 200, OK],
    ['/api/users/Ann', 'null', 200, OK],
  ];
  for (const [target, body, status, answer] of updates) {
    const r = await call('PUT', target, body);
    assert.deepEqual([r.status, r.body], [status, answer], `${target} ${JSON.stringify(body)}`);
  }
  assert.equal(await boltSignsIn('ann', 'a'), true, 'a refused change leaves the password');
  assert.equal(await boltSignsIn('ed', 'e'), true);

  assert.deepEqual((await call('DELETE', '/api/users/zed')).body, { error: "user 'zed' does not exist" });
  for (const name of ['ann', 'Ann', 'ed', 'five']) {
    assert.equal((await call('DELETE', `/api/users/${name}`)).status, 200, name);
  }
  assert.equal((await call('GET', '/api/users')).text, '[]');
});

test('one catalog behind HTTP and Bolt, on disk as soon as a change answers', async () => {
  // Percent-encoded in the path, the name as written in the body.
  assert.deepEqual((await call('POST', '/api/users', { username: 'jürgen', password: 'J!', role: 'admin' })).body, OK);
  assert.equal(await boltSignsIn('jürgen', 'J!'), true);
  assert.equal(await boltSignsIn('jürgen', 'j!'), false);

  const driver = neo4j.driver(server.url, neo4j.auth.basic('jürgen', 'J!'), { maxConnectionPoolSize: 1 });
  try {
    await driver.executeQuery("CREATE USER Bolt SET PASSWORD 'b0lt' SET ROLE editor");
  } finally {
    await driver.close();
  }
  assert.equal((await call('GET', '/api/users')).text,
    '[{"role":"EDITOR","username":"bolt"},{"role":"ADMIN","username":"jürgen"}]');
  assert.deepEqual((await call('PUT', `/api/users/${encodeURIComponent('jürgen')}`, { password: 'J2' })).body, OK);

  // Killed with no shutdown save: what the catalog holds was written when
  // each change answered.
  await server.kill();
  server = await startServer(['--api-key', KEY], { http: true, data });
  assert.equal((await call('GET', '/api/users')).text,
    '[{"role":"EDITOR","username":"bolt"},{"role":"ADMIN","username":"jürgen"}]');
  assert.equal(await boltSignsIn('jürgen', 'J2'), true);
  assert.equal(await boltSignsIn('bolt', 'b0lt'), true);
  assert.equal((await call('DELETE', '/api/users/bolt')).status, 200);
  assert.equal(await boltSignsIn('bolt', 'b0lt'), false);
});
