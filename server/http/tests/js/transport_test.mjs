// The transport under the handlers: HTTP/2's settings and concurrent
// streams, streamed answers and uploads in bounded memory, upgrades, and
// the limits that keep slow, idle or half-open clients from holding the
// server (timeouts, the connection cap, the allowlist).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import fs from 'node:fs';
import { once } from 'node:events';
import { startServer, curl, VERSIONS, KEY, h2session, h2request } from './harness.mjs';

const MiB = 1024 * 1024;

// Short limits, so that the timeout cases take milliseconds.
let server;
// The default limits, for the large uploads: on a loaded machine the
// client's pieces of a 256 MiB file (read back from disk) came more than
// 400 ms apart.
let roomy;
before(async () => {
  server = await startServer(['--header-timeout', '400', '--body-timeout', '400', '--write-timeout', '2000']);
  roomy = await startServer();
});
after(async () => {
  if (process.env.SHOW_SERVER_OUTPUT) console.log(server?.output(), roomy?.output());
  await server?.stop();
  await roomy?.stop();
});

// A raw connection: resolves everything the server sent once it closed the
// connection, or rejects after `limit` ms.
function rawExchange(port, bytes, limit = 15_000) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => { if (bytes) socket.write(bytes); });
    let data = '';
    const timer = setTimeout(() => { socket.destroy(); reject(new Error(`still open after ${limit} ms: ${data}`)); }, limit);
    socket.on('data', (d) => { data += d.toString('latin1'); });
    socket.on('close', () => { clearTimeout(timer); resolve(data); });
    socket.on('error', () => {});
  });
}

function peakMemoryKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]);
}

test('HTTP/2 announces its settings and opens the connection window', async () => {
  const session = await h2session(server);
  const s = session.remoteSettings;
  assert.equal(s.maxConcurrentStreams, 200);
  assert.equal(s.initialWindowSize, 1048576);
  assert.equal(s.maxFrameSize, 16384);
  assert.equal(s.maxHeaderListSize, 16384);
  assert.equal(s.enableConnectProtocol, false);
  // The connection window grows from the protocol's 65,535 to 1 MiB.
  for (let i = 0; i < 100 && session.state.remoteWindowSize !== 1048576; ++i)
    await new Promise((r) => setTimeout(r, 10));
  assert.equal(session.state.remoteWindowSize, 1048576);
  session.close();
});

test('HTTP/2 and HTTP/1.1 share the port', async () => {
  for (const version of VERSIONS) {
    const r = await curl(server, version, '/', { extra: ['-v'] });
    assert.equal(r.status, 200);
    assert.match(r.stderr, version === '2' ? /GET \/ HTTP\/2/ : /GET \/ HTTP\/1\.1/);
  }
});

test('the streams of one HTTP/2 connection are served concurrently', async () => {
  const session = await h2session(server);
  const finished = [];
  const slow = h2request(session, { ':path': '/test/sleep?ms=1500' }).then(() => finished.push('slow'));
  await new Promise((r) => setTimeout(r, 100));
  const fast = h2request(session, { ':path': '/test/sleep?ms=0' }).then(() => finished.push('fast'));
  await Promise.all([slow, fast]);
  assert.deepEqual(finished, ['fast', 'slow']);
  session.close();
});

for (const version of VERSIONS) {
  test(`HTTP/${version}: a streamed answer arrives whole`, async () => {
    const bytes = 20 * MiB + 123;
    const r = await curl(server, version, `/test/stream?bytes=${bytes}&chunk=70000`, {});
    assert.equal(r.status, 200);
    assert.equal(Buffer.byteLength(r.body), bytes);
    assert.equal(r.body.slice(69_998, 70_002), 'aabb');
    if (version === '1.1') assert.equal(r.headers['transfer-encoding'], 'chunked');
  });

  test(`HTTP/${version}: an upload read piece by piece keeps the server's memory flat`, async () => {
    const size = 256 * MiB;
    const file = `/tmp/skv-upload-${process.pid}-${version}`;
    const chunk = Buffer.alloc(MiB, 7);
    const fd = fs.openSync(file, 'w');
    for (let i = 0; i < size / MiB; ++i) fs.writeSync(fd, chunk);
    fs.closeSync(fd);
    try {
      const before = peakMemoryKiB(roomy.pid);
      const r = await curl(roomy, version, '/test/upload', { method: 'POST', extra: ['--data-binary', `@${file}`] });
      assert.equal(r.status, 200, r.body);
      assert.equal(r.body, `${size} ${(size * 7) % 2 ** 32}`);
      const grown = peakMemoryKiB(roomy.pid) - before;
      assert.ok(grown < 64 * 1024, `peak memory grew by ${grown} KiB for a ${size / MiB} MiB upload`);
    } finally {
      fs.rmSync(file, { force: true });
    }
  });
}

test('HTTP/1.1: an upgrade hands the connection to its handler', async () => {
  const socket = net.connect(server.port, '127.0.0.1');
  await once(socket, 'connect');
  socket.write('GET /test/upgrade HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: echo\r\n\r\nearly ');
  let data = '';
  socket.on('data', (d) => { data += d; });
  const until = async (text) => {
    for (let i = 0; i < 500 && !data.includes(text); ++i) await new Promise((r) => setTimeout(r, 10));
  };
  await until('early ');
  socket.write('echoed');
  await until('echoed');
  socket.destroy();
  assert.match(data, /^HTTP\/1\.1 101 Switching Protocols\r\n/);
  assert.ok(data.endsWith('\r\n\r\nearly echoed'), data);
});

test('HTTP/1.1: requests on one connection are answered in order, pipelined or not', async () => {
  const get = (n) => `GET /test/sleep?ms=${n} HTTP/1.1\r\nHost: x\r\n\r\n`;
  const answer = await rawExchange(server.port, get(50) + get(0) + 'GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
  const statuses = answer.match(/HTTP\/1\.1 \d+/g);
  assert.deepEqual(statuses, ['HTTP/1.1 200', 'HTTP/1.1 200', 'HTTP/1.1 200']);
  assert.match(answer, /Connection: close/i);
});

test('a client that never completes its head is closed after the header timeout', async () => {
  // Nothing at all, a partial request line, a partial head, a partial preface.
  for (const bytes of ['', 'GET / HTTP/1.1\r\n', 'GET / HTTP/1.1\r\nHost: x\r\nX-Slow: 1', 'PRI * HTTP/2.0\r\n']) {
    const answer = await rawExchange(server.port, bytes);
    assert.equal(answer, '', JSON.stringify(bytes));
  }
});

test('an idle kept-alive connection is closed after the header timeout', async () => {
  const answer = await rawExchange(server.port, 'GET / HTTP/1.1\r\nHost: x\r\n\r\n');
  assert.match(answer, /^HTTP\/1\.1 200 OK/);
});

test('an idle HTTP/2 connection is closed after the header timeout', async () => {
  const session = await h2session(server);
  await h2request(session, { ':path': '/' });
  const closed = once(session, 'close');
  const timer = setTimeout(() => session.destroy(new Error('still open')), 15_000);
  await closed;
  clearTimeout(timer);
  assert.ok(!session.destroyed || session.closed);
});

test('HTTP/1.1: a body that stops coming is refused after the body timeout', async () => {
  const head = 'POST /api/query HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n' +
    `X-Api-Key: ${KEY}\r\nContent-Length: 100\r\n\r\n{"query":`;
  const answer = await rawExchange(server.port, head);
  assert.match(answer, /^HTTP\/1\.1 400 Bad Request\r\n/);
  assert.ok(answer.endsWith('\r\n\r\nFailed to buffer the request body: request body timed out'), answer);
});

test('HTTP/2: a body that stops coming is refused after the body timeout', async () => {
  const session = await h2session(server);
  const stream = session.request({
    ':method': 'POST', ':path': '/api/query', 'content-type': 'application/json', 'x-api-key': KEY,
    'content-length': '100',
  });
  stream.write('{"query":');
  let status;
  let text = '';
  stream.on('response', (h) => { status = h[':status']; });
  stream.on('data', (d) => { text += d; });
  stream.on('error', () => {});
  await once(stream, 'close');
  session.close();
  assert.equal(status, 400);
  assert.equal(text, 'Failed to buffer the request body: request body timed out');
});

test('a client that does not read its answer is dropped after the write timeout', async () => {
  const socket = net.connect(server.port, '127.0.0.1');
  await once(socket, 'connect');
  socket.pause();
  socket.write(`GET /test/stream?bytes=${64 * MiB} HTTP/1.1\r\nHost: x\r\n\r\n`);
  // The server gives up on the stalled answer and closes: the connection
  // ends once the client drains what was in flight.
  await new Promise((r) => setTimeout(r, 3000));
  let received = 0;
  socket.on('data', (d) => { received += d.length; });
  socket.resume();
  const timer = setTimeout(() => socket.destroy(new Error('still open')), 15_000);
  await once(socket, 'close');
  clearTimeout(timer);
  assert.ok(received < 64 * MiB, `received ${received}`);
});

test('connections past the cap wait while the others are at work; an idle one yields its place', async () => {
  const capped = await startServer(['--max-connections', '2']);
  try {
    // At work: an upload whose body has not come, its handler reading (the
    // interim answer to "Expect: 100-continue" shows it).
    const busy = async () => {
      const socket = net.connect(capped.port, '127.0.0.1');
      await once(socket, 'connect');
      socket.write('POST /test/upload HTTP/1.1\r\nHost: x\r\ncontent-length: 10\r\nexpect: 100-continue\r\n\r\n');
      await once(socket, 'data');
      return socket;
    };
    const first = await busy();
    const second = await busy();
    // The third is not served while two are at work...
    let answered = false;
    const third = rawExchange(capped.port, 'GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
      .then((a) => { answered = true; return a; });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(answered, false);
    // ...and is once one ends.
    first.destroy();
    assert.match(await third, /^HTTP\/1\.1 200 OK/);
    second.destroy();
  } finally {
    await capped.stop();
  }
});

// On a server of its own: right after a connection that asked to close,
// its place may not be given back yet when the next client comes.
test('an idle kept-alive connection at the cap yields its place', async () => {
  const capped = await startServer(['--max-connections', '2']);
  try {
    const second = net.connect(capped.port, '127.0.0.1');
    second.on('error', () => {});
    await once(second, 'connect');
    second.write('POST /test/upload HTTP/1.1\r\nHost: x\r\ncontent-length: 10\r\nexpect: 100-continue\r\n\r\n');
    await once(second, 'data');
    // A connection kept alive after its answer is idle: a newcomer at the
    // cap takes its place at once, and it is closed.
    const kept = net.connect(capped.port, '127.0.0.1');
    kept.on('error', () => {});
    await once(kept, 'connect');
    kept.write('GET / HTTP/1.1\r\nHost: x\r\n\r\n');
    await once(kept, 'data');
    const keptClosed = once(kept, 'close');
    const started = Date.now();
    const answer = await rawExchange(capped.port, 'GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
      .catch((e) => `${e.message} (kept ${kept.destroyed ? 'closed' : 'open'})`);
    // What the server said helps when this fails in a loaded run.
    assert.match(answer, /^HTTP\/1\.1 200 OK/,
      `after ${Date.now() - started} ms: ${answer.slice(0, 200)}\n${capped.output()}`);
    await keptClosed;
    second.destroy();
  } finally {
    await capped.stop();
  }
});

test('a peer outside the allowlist is closed without an answer and logged', async () => {
  const guarded = await startServer(['--admit-only', '127.0.0.2']);
  try {
    const answer = await rawExchange(guarded.port, 'GET / HTTP/1.1\r\nHost: x\r\n\r\n');
    assert.equal(answer, '');
    for (let i = 0; i < 200 && !guarded.output().includes('IP not in allowlist'); ++i)
      await new Promise((r) => setTimeout(r, 10));
    assert.match(guarded.output(), /HTTP: rejected connection from 127\.0\.0\.1:\d+ \(IP not in allowlist\)/);
  } finally {
    await guarded.stop();
  }
});
