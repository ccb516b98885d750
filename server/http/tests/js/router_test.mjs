// The router, CORS and the API key, table by table, against the running
// server over HTTP/1.1 and HTTP/2 on the same port.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, curl, VERSIONS, KEY } from './harness.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });

const INDEX = '<!doctype html>';
const withKey = { 'x-api-key': KEY };

// Every row of the route table, with a value for each parameter.
const ROUTES = [
  ['GET', '/api/health'], ['GET', '/api/ready'], ['GET', '/api/schema'], ['POST', '/api/query'],
  ['GET', '/metrics'], ['GET', '/ws'], ['GET', '/api/databases'], ['POST', '/api/databases'],
  ['DELETE', '/api/databases/x'], ['POST', '/api/databases/x/unload'], ['POST', '/api/databases/x/rename'],
  ['POST', '/api/databases/load'], ['GET', '/api/files'], ['GET', '/api/files/x'], ['PUT', '/api/files/x'],
  ['DELETE', '/api/files/x'], ['GET', '/api/aliases'], ['POST', '/api/aliases'], ['PUT', '/api/aliases/x'],
  ['DELETE', '/api/aliases/x'], ['POST', '/api/import'], ['POST', '/api/import/csv'],
  ['POST', '/api/import/csv/edges'], ['POST', '/api/save'], ['GET', '/api/tasks/x'], ['GET', '/api/users'],
  ['POST', '/api/users'], ['PUT', '/api/users/x'], ['DELETE', '/api/users/x'], ['GET', '/api/studio/queries'],
  ['POST', '/api/studio/queries'], ['DELETE', '/api/studio/queries/x'], ['GET', '/api/studio/styles'],
  ['PUT', '/api/studio/styles'], ['POST', '/api/ai/chat'], ['POST', '/api/feedback'], ['POST', '/api/share-query'],
  ['GET', '/api/update/download'], ['GET', '/api'], ['GET', '/api/docs'], ['GET', '/api/openapi.json'],
];

for (const version of VERSIONS) {
  test(`HTTP/${version}: every route answers its method, with no 405 and no console page`, async () => {
    assert.equal(ROUTES.length, 41);
    for (const [method, target] of ROUTES) {
      const r = await curl(server, version, target, { method, headers: withKey, extra: ['--compressed'] });
      // GET /ws over HTTP/2 is the handshake's own 405, not the router's.
      if (!(target === '/ws' && version === '2')) assert.notEqual(r.status, 405, `${method} ${target}`);
      else assert.equal(r.headers.allow, undefined);
      assert.notEqual(r.status, 401, `${method} ${target}`);
      // Only the console's answers are gzip-encoded, and the docs page, a
      // page of the console's files, which is not the console's index.
      if (target === '/api/docs') assert.match(r.body, /<title>Skelvorn API Reference<\/title>/);
      else assert.notEqual(r.headers['content-encoding'], 'gzip', `${method} ${target} reached the console`);
    }
  });

  test(`HTTP/${version}: methods outside a path's set are 405 with allow`, async () => {
    const cases = [
      ['PUT', '/api/query', 'POST'],
      ['GET', '/api/query', 'POST'],
      // The literal row wins: a database named load cannot be dropped.
      ['DELETE', '/api/databases/load', 'POST'],
      ['GET', '/api/databases/x', 'DELETE'],
      ['GET', '/api/databases/x/unload', 'POST'],
      ['POST', '/api/files/x', 'GET,HEAD,PUT,DELETE'],
      ['PATCH', '/api/users', 'GET,HEAD,POST'],
      ['POST', '/api/users/x', 'PUT,DELETE'],
      ['DELETE', '/api/studio/styles', 'GET,HEAD,PUT'],
      ['POST', '/api/health', 'GET,HEAD'],
      // An upgrade has no HEAD.
      ['HEAD', '/ws', 'GET'],
      ['POST', '/ws', 'GET'],
    ];
    for (const [method, target, allow] of cases) {
      const r = await curl(server, version, target, { method, headers: withKey });
      assert.equal(r.status, 405, `${method} ${target}`);
      assert.equal(r.headers.allow, allow, `${method} ${target}`);
      assert.equal(r.headers['access-control-allow-origin'], '*');
    }
  });

  // HEAD-based probes: every GET route answers HEAD as GET, without the
  // body; the length is the one GET sends where the body does not change
  // between two requests.
  test(`HTTP/${version}: HEAD on every GET route answers as GET without the body`, async () => {
    const steady = new Set(['/api/ready', '/api/docs', '/api/openapi.json', '/api/files/x', '/api/tasks/x', '/api']);
    for (const [method, target] of ROUTES) {
      if (method !== 'GET' || target === '/ws') continue;
      const get = await curl(server, version, target, { headers: withKey });
      const head = await curl(server, version, target, { method: 'HEAD', headers: withKey });
      assert.equal(head.status, get.status, target);
      assert.notEqual(head.status, 405, target);
      assert.equal(head.body, '', target);
      assert.equal(head.headers['content-type'], get.headers['content-type'], target);
      assert.ok(head.headers['content-length'] !== undefined, target);
      if (steady.has(target)) assert.equal(head.headers['content-length'], get.headers['content-length'], target);
    }
    // The key is checked as for GET.
    const refused = await curl(server, version, '/api/schema', { method: 'HEAD' });
    assert.equal(refused.status, 401);
  });

  test(`HTTP/${version}: paths without a route: the console for GET and HEAD, else 405; unknown API routes 404`, async () => {
    const page = [['GET', '/'], ['GET', '/index.html'], ['GET', '/databases/movies'], ['GET', '//api/health'],
      ['HEAD', '/'], ['HEAD', '/databases/movies']];
    for (const [method, target] of page) {
      // Compressed only for a client that takes gzip; the same page either way.
      const plain = await curl(server, version, target, { method, headers: withKey });
      const zipped = await curl(server, version, target, { method, headers: withKey, extra: ['--compressed'] });
      for (const [r, gzip] of [[plain, false], [zipped, true]]) {
        assert.equal(r.status, 200, `${method} ${target}`);
        assert.equal(r.headers['content-type'], 'text/html; charset=utf-8', `${method} ${target}`);
        assert.equal(r.headers['content-encoding'], gzip ? 'gzip' : undefined, `${method} ${target}`);
        assert.match(r.headers.vary, /^accept-encoding, origin/, `${method} ${target}`);
        if (method === 'GET') assert.ok(r.body.startsWith(INDEX), `${method} ${target}`);
      }
    }
    // Accept-Encoding as written: a zero q refuses gzip, "*" takes it.
    const encodings = [['gzip', true], ['GZIP;q=0.5', true], ['gzip;q=0', false], ['gzip;q=0.000', false],
      ['identity', false], ['*', true], ['*;q=0', false], ['br, *', true], ['gzip;q=0, *', false],
      ['deflate, x-gzip', true], ['', false]];
    for (const [value, gzip] of encodings) {
      const r = await curl(server, version, '/', { headers: { ...withKey, 'Accept-Encoding': value } });
      assert.equal(r.headers['content-encoding'], gzip ? 'gzip' : undefined, `Accept-Encoding: ${value}`);
      if (!gzip) assert.ok(r.body.startsWith(INDEX), value);
    }
    for (const [method, target] of [['POST', '/index.html'], ['DELETE', '/'], ['PUT', '/databases/movies']]) {
      const r = await curl(server, version, target, { method, headers: withKey });
      assert.equal(r.status, 405, `${method} ${target}`);
      assert.equal(r.headers.allow, 'GET,HEAD', `${method} ${target}`);
    }
    const api = [['GET', '/api/nosuchroute'], ['GET', '/api/health/'], ['GET', '/api/files/'],
      ['DELETE', '/api/databases/a/b'], ['DELETE', '/api/databases/x/y/z'], ['POST', '/api/nosuchroute'],
      ['GET', '/api/queryx?x=1/2']];
    for (const [method, target] of api) {
      const r = await curl(server, version, target, { method, headers: withKey });
      assert.equal(r.status, 404, `${method} ${target}`);
      assert.deepEqual(JSON.parse(r.body), { error: 'not found' }, `${method} ${target}`);
    }
    // A literal that leads nowhere gives way to the parameter beside it.
    const unload = await curl(server, version, '/api/databases/load/unload', { method: 'POST', headers: withKey });
    assert.equal(unload.status, 400);
    assert.equal(JSON.parse(unload.body).error, "database 'load' does not exist");
  });

  test(`HTTP/${version}: OPTIONS is a preflight on every path, before the key`, async () => {
    for (const target of ['/api/query', '/no/such/path', '/ws', '/']) {
      const r = await curl(server, version, target, {
        method: 'OPTIONS',
        headers: { Origin: 'http://example.test', 'Access-Control-Request-Method': 'POST' },
      });
      assert.equal(r.status, 200, target);
      assert.equal(r.body, '', target);
      assert.equal(r.headers['access-control-allow-origin'], '*');
      assert.equal(r.headers['access-control-allow-methods'], 'GET,POST,PUT,DELETE');
      assert.equal(r.headers['access-control-allow-headers'], '*');
      assert.equal(r.headers.vary, 'origin, access-control-request-method, access-control-request-headers');
    }
    const plain = await curl(server, version, '/', {});
    assert.equal(plain.headers['access-control-allow-origin'], '*');
    assert.equal(plain.headers.vary,
      'accept-encoding, origin, access-control-request-method, access-control-request-headers');
    assert.ok(plain.headers.date, 'every answer carries a date');
  });

  test(`HTTP/${version}: the API key`, async () => {
    // /api/schema is protected: 200 once admitted.
    const PASS = 200;
    const cases = [
      // [what, target, headers, status]
      ['no key', '/api/schema', {}, 401],
      ['x-api-key', '/api/schema', { 'x-api-key': KEY }, PASS],
      ['bearer', '/api/schema', { Authorization: `Bearer ${KEY}` }, PASS],
      ['bearer in lower case', '/api/schema', { Authorization: `bearer ${KEY}` }, 401],
      ['wrong bearer decides before a right x-api-key', '/api/schema',
        { Authorization: 'Bearer skv_wrong_key', 'x-api-key': KEY }, 401],
      ['basic yields nothing', '/api/schema', { Authorization: 'Basic dXNlcjpwYXNz', 'x-api-key': KEY }, PASS],
      ['bearer with nothing', '/api/schema', { Authorization: 'Bearer ' }, 401],
      ['one byte more', '/api/schema', { 'x-api-key': `${KEY}x` }, 401],
      ['one byte less', '/api/schema', { 'x-api-key': KEY.slice(0, -1) }, 401],
      ['same length, last byte differs', '/api/schema', { 'x-api-key': `${KEY.slice(0, -1)}Y` }, 401],
      ['token among others', `/api/schema?a=1&token=${KEY}&b=2`, {}, PASS],
      ['token percent-encoded', `/api/schema?token=%73kv_test_key`, {}, 401],
      ['TOKEN in capitals', `/api/schema?TOKEN=${KEY}`, {}, 401],
      ['first token piece decides', `/api/schema?token=nope&token=${KEY}`, {}, 401],
      ['a header key decides before the token', `/api/schema?token=${KEY}`, { 'x-api-key': 'nope' }, 401],
      ['/api/ itself', '/api/', {}, 401],
      ['/ws', '/ws', {}, 401],
      // Admitted, then refused by the handshake checks.
      ['/ws with a token', `/ws?token=${KEY}`, {}, version === '2' ? 405 : 400],
      ['trailing slash is not public', '/api/health/', {}, 401],
      ['public health', '/api/health', {}, 200],
      ['public ready', '/api/ready', {}, 200],
      ['public metrics', '/metrics', {}, 200],
      ['public docs', '/api/docs', {}, 200],
      ['public openapi', '/api/openapi.json', {}, 200],
      ['the console', '/', {}, 200],
      ['the redirect', '/api', {}, 308],
      ['a console asset', '/assets/anything.js', {}, 200],
      ['a console path', '/index.html', {}, 200],
    ];
    for (const [what, target, headers, status] of cases) {
      const r = await curl(server, version, target, { headers });
      assert.equal(r.status, status, what);
      if (status === 401) {
        assert.equal(r.body, '{"error":"Invalid or missing API key"}', what);
        assert.equal(r.headers['content-type'], 'application/json', what);
        assert.equal(r.headers['www-authenticate'], undefined, what);
      }
    }
    // The public relays, admitted without a key, reach their own refusal:
    // this server names no online service.
    for (const target of ['/api/feedback', '/api/share-query']) {
      const r = await curl(server, version, target, {
        method: 'POST', body: '{}', headers: { 'content-type': 'application/json' },
      });
      assert.equal(r.status, 502, target);
      assert.match(r.body, /no online service configured \(api_base\)/, target);
    }
  });
}

test('a key header with bytes outside visible ASCII is no key', async () => {
  // Only HTTP/1 carries such a byte through curl unchanged.
  const r = await curl(server, '1.1', `/api/schema?token=${KEY}`, { headers: [`x-api-key: caf\u00e9`] });
  // The token then admits the request.
  assert.equal(r.status, 200);
});
