// The request layer's own answers: body limits, content types, unreadable
// and unparsable bodies, and answers that cannot be sent; over both
// versions, never the libraries' own texts.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { startServer, curl, VERSIONS, KEY, h2session, h2request } from './harness.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });

const TEXT = 'text/plain; charset=utf-8';

// A POST with curl, except a large body over HTTP/2: curl 7.88 drops an
// answer that comes before it finished uploading (it reports a stream
// error without the answer), so node's client sends those.
async function send(version, target, headers, body, options = {}) {
  if (version !== '2' || body.length < 1024 * 1024)
    return curl(server, version, target, { method: 'POST', headers, body, ...options });
  const session = await h2session(server);
  try {
    const h = { ':method': 'POST', ':path': target, 'content-length': Buffer.byteLength(body) };
    for (const [k, v] of Object.entries(headers)) h[k.toLowerCase()] = v;
    const r = await h2request(session, h, body);
    return { status: r.status, headers: r.headers, body: r.text };
  } finally {
    session.close();
  }
}
const MiB = 1024 * 1024;

// A JSON document of `size` bytes: a query with a long comment.
function bigQuery(size) {
  const head = '{"query":"RETURN 1 //';
  return head + 'x'.repeat(size - head.length - 2) + '"}';
}

for (const version of VERSIONS) {
  test(`HTTP/${version}: refusals of a JSON body are plain text`, async () => {
    const json = { 'Content-Type': 'application/json', 'x-api-key': KEY };
    const cases = [
      // [what, headers, body, options, status, text (exact, or a prefix ending in "…")]
      ['text/plain', { 'Content-Type': 'text/plain', 'x-api-key': KEY }, '{"query":"RETURN 1"}', {}, 415,
        'Expected request with `Content-Type: application/json`'],
      ['no content type', { 'x-api-key': KEY }, '{"query":"RETURN 1"}', {}, 415,
        'Expected request with `Content-Type: application/json`'],
      ['not JSON', json, '{"query":', {}, 400, 'Failed to parse the request body as JSON: incomplete JSON at line 1 column 10'],
      ['trailing comma', json, '{"query":"RETURN 1",}', {}, 400,
        'Failed to parse the request body as JSON: syntax error at line 1 column 21'],
      ['not UTF-8', json, Buffer.from('{"query":"RETURN \xff"}', 'latin1'), {}, 400,
        'Failed to parse the request body as JSON: invalid UTF-8 at line 1 column 18'],
      ['too deep', json, `{"query":"RETURN 1","parameters":{"p":${'['.repeat(300)}${']'.repeat(300)}}}`, {}, 400,
        'Failed to parse the request body as JSON: too deep…'],
      ['3 MiB', json, bigQuery(3 * MiB), {}, 413, 'Failed to buffer the request body: length limit exceeded'],
      ['3 MiB in chunks', json, bigQuery(3 * MiB), { chunked: true }, 413,
        'Failed to buffer the request body: length limit exceeded'],
    ];
    for (const [what, headers, body, options, status, text] of cases) {
      if (version === '2' && options.chunked) continue;  // HTTP/2 has no chunked coding
      const r = await send(version, '/api/query', headers, body, options);
      assert.equal(r.status, status, what);
      assert.equal(r.headers['content-type'], TEXT, what);
      if (text.endsWith('…')) assert.ok(r.body.startsWith(text.slice(0, -1)), `${what}: ${r.body}`);
      else assert.equal(r.body, text, what);
    }
    // Just under the limit is read, JSON types with a suffix are JSON.
    const fits = await send(version, '/api/query', json, bigQuery(2 * MiB));
    assert.equal(fits.status, 200, fits.body.slice(0, 200));
    const suffix = await curl(server, version, '/api/query', {
      method: 'POST', headers: { 'Content-Type': 'application/vnd.api+json; charset=utf-8', 'x-api-key': KEY },
      body: '{"query":"RETURN 1"}',
    });
    assert.equal(suffix.status, 200);
    // The import routes take more than the default.
    const imp = await send(version, '/api/import', json, bigQuery(3 * MiB));
    assert.notEqual(imp.status, 413);
    // They parse on the blocking pool, the CSV imports with their "csv" string decoded in place
    // over the text: the same refusals, placed as in the text sent (escaped line ends are no lines).
    const refusals = [
      ['{"csv":', 'incomplete JSON at line 1 column 8'],
      ['{"label":"A","csv":"a,b\\n1,2",}', 'syntax error at line 1 column 31'],
      ['{"csv":"a\\nb\\u00e9\\n","label":"\xff"}', 'invalid UTF-8 at line 1 column 32'],
      ['{"label":"A",\n "csv":"id\\n1\\n2\\u2028\\t",\n "columns": x}', 'syntax error at line 3 column 13'],
      ['{"csv":"a\\nb",\n"csv":"\\"\\n\\\\",\n"x":[1,\n2,]}', 'syntax error at line 4 column 3'],
      ['{"csv":"ab\xe2\x82', 'invalid UTF-8 at line 1 column 11'],
      ['{"csv":"a\\nb\\n\xe2\x82\xac\x80"}', 'invalid UTF-8 at line 1 column 18'],
    ];
    for (const target of ['/api/import', '/api/import/csv', '/api/import/csv/edges']) {
      for (const [body, reason] of refusals) {
        const r = await send(version, target, json, Buffer.from(body, 'latin1'));
        assert.equal(r.status, 400, `${target} ${body}`);
        assert.equal(r.body, `Failed to parse the request body as JSON: ${reason}`, `${target} ${body}`);
      }
    }
  });

  test(`HTTP/${version}: a header value that cannot be sent turns the answer into 500`, async () => {
    const r = await curl(server, version, '/test/bad-header', {});
    assert.equal(r.status, 500);
    assert.equal(r.body, 'failed to parse header value');
    assert.equal(r.headers.injected, undefined);
  });

  test(`HTTP/${version}: HEAD answers carry the head without the body`, async () => {
    const r = await curl(server, version, '/index.html', { method: 'HEAD' });
    assert.equal(r.status, 200);
    assert.equal(r.body, '');
    assert.ok(Number(r.headers['content-length']) > 0);
  });

  test(`HTTP/${version}: an answer given before the body ends reaches a client still sending`, async () => {
    // curl sends the head at once and the body only when it arrives on its
    // standard input, well after the 415 came back; a stream reset at the
    // answer made curl drop the answer and fail.
    const { spawn } = await import('node:child_process');
    const child = spawn('curl', ['-s', '-S', '--max-time', '60', version === '2' ? '--http2-prior-knowledge' : '--http1.1',
      '-X', 'POST', '-T', '-', '-H', `x-api-key: ${KEY}`, '-H', 'Content-Type:', '-w', '\n%{http_code}',
      `${server.url}/api/query`]);
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const exited = new Promise((resolve) => child.on('exit', resolve));
    // On a loaded machine curl may have its answer and be gone before the
    // body is written: the pipe's EPIPE then says nothing about the answer.
    child.stdin.on('error', () => {});
    await new Promise((resolve) => setTimeout(resolve, 700));
    child.stdin.end('{"query":"RETURN 1"}');
    assert.equal(await exited, 0, err);
    assert.equal(out, 'Expected request with `Content-Type: application/json`\n415');
  });
}

test('HTTP/1.1: a refusal reaches a client that sends tens of MiB more before it reads', async () => {
  // A declared body over the route's limit is refused at its head; the
  // client goes on sending 64 MiB, more than the socket buffers of both
  // ends hold, and reads only when all was written. A close while bytes
  // were unread would reset the connection and fail those writes.
  const net = await import('node:net');
  const socket = net.connect(server.port, '127.0.0.1');
  await once(socket, 'connect');
  const errors = [];
  socket.on('error', (e) => errors.push(e));
  const closed = once(socket, 'close');
  socket.write(`POST /api/query HTTP/1.1\r\nhost: x\r\nx-api-key: ${KEY}\r\n` +
    `content-type: application/json\r\ncontent-length: ${100 * MiB}\r\n\r\n`);
  const chunk = Buffer.alloc(MiB, ' ');
  for (let i = 0; i < 64 && errors.length === 0; ++i)
    if (!socket.write(chunk)) await Promise.race([once(socket, 'drain'), closed]);
  assert.deepEqual(errors, []);
  let answer = '';
  socket.on('data', (d) => { answer += d; });
  await Promise.race([once(socket, 'end'), closed]);
  socket.destroy();
  assert.deepEqual(errors, []);
  assert.match(answer, /^HTTP\/1\.1 413 /);
  assert.match(answer, /\r\n\r\nFailed to buffer the request body: length limit exceeded$/);
});

test('HTTP/1.1: a request that does not parse is answered 400 by our layer and closed', async () => {
  const net = await import('node:net');
  const answer = await new Promise((resolve, reject) => {
    const socket = net.connect(server.port, '127.0.0.1', () => socket.write('GARBAGE\r\n\r\n'));
    let data = '';
    socket.on('data', (d) => { data += d; });
    socket.on('end', () => resolve(data));
    socket.on('error', reject);
  });
  assert.match(answer, /^HTTP\/1\.1 400 Bad Request\r\n/);
  assert.match(answer, /content-type: text\/plain; charset=utf-8/i);
  assert.match(answer, /\r\n\r\nbad request: /);
});

test('HTTP/1.1: a head over 16 KiB is answered 431', async () => {
  const r = await curl(server, '1.1', '/', { headers: { 'x-big': 'a'.repeat(20000) } });
  assert.equal(r.status, 431);
  assert.equal(r.body, 'request header fields too large');
});

test('HTTP/2: a header list over 16 KiB is answered 431', async () => {
  const r = await curl(server, '2', '/', { headers: { 'x-big': 'a'.repeat(20000) }, allowFailure: true });
  assert.equal(r.status, 431);
});
