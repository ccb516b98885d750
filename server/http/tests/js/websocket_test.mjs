// GET /ws and the query session over it, against the running test server:
// node's own WebSocket client (run with --experimental-websocket) for the
// ordinary road, and a raw client over a TCP socket for exact bytes: the
// handshake, frames the server must refuse, control frames and limits.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import crypto from 'node:crypto';
import { startServer, curl, KEY } from './harness.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });

const TEXT = 0x1;
const BINARY = 0x2;
const CLOSE = 0x8;
const PING = 0x9;
const PONG = 0xA;
const RFC_KEY = 'dGhlIHNhbXBsZSBub25jZQ==';

// A client frame, masked unless told otherwise; `length` overrides the
// declared payload length.
function frame(opcode, payload = Buffer.alloc(0), { fin = true, mask = true, length } = {}) {
  const data = Buffer.isBuffer(payload) ? payload : Buffer.from(payload, 'utf8');
  const declared = length ?? data.length;
  let head;
  if (declared < 126) {
    head = Buffer.from([0, declared]);
  } else if (declared <= 0xffff) {
    head = Buffer.from([0, 126, declared >> 8, declared & 0xff]);
  } else {
    head = Buffer.alloc(10);
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(declared), 2);
  }
  head[0] = (fin ? 0x80 : 0) | opcode;
  if (!mask) return Buffer.concat([head, data]);
  head[1] |= 0x80;
  const key = crypto.randomBytes(4);
  const masked = Buffer.alloc(data.length);
  for (let i = 0; i < data.length; i++) masked[i] = data[i] ^ key[i & 3];
  return Buffer.concat([head, key, masked]);
}

function closePayload(code, reason = '') {
  const b = Buffer.alloc(2);
  b.writeUInt16BE(code);
  return Buffer.concat([b, Buffer.from(reason)]);
}

// A raw connection: the handshake's answer, then server frames one by one.
class RawClient {
  constructor(socket) {
    this.socket = socket;
    this.data = Buffer.alloc(0);
    this.ended = false;
    this.waiter = null;
    socket.on('data', (d) => { this.data = Buffer.concat([this.data, d]); this.wake(); });
    socket.on('close', () => { this.ended = true; this.wake(); });
    socket.on('error', () => {});
  }

  wake() { const w = this.waiter; this.waiter = null; w?.(); }

  async until(ready, what) {
    const deadline = Date.now() + 60_000;
    for (;;) {
      const got = ready();
      if (got !== undefined) return got;
      if (this.ended) return null;
      assert.ok(Date.now() < deadline, `timed out waiting for ${what}`);
      await new Promise((resolve) => {
        this.waiter = resolve;
        setTimeout(resolve, 1000);
      });
    }
  }

  // Resolves {status, head (the raw lines), rest} once the head is in.
  async head() {
    return this.until(() => {
      const end = this.data.indexOf('\r\n\r\n');
      if (end < 0) return undefined;
      const lines = this.data.subarray(0, end).toString('latin1').split('\r\n');
      this.data = this.data.subarray(end + 4);
      return { status: Number(lines[0].split(' ')[1]), lines };
    }, 'the answer head');
  }

  // The next server frame {fin, opcode, payload}, or null once the
  // connection has ended.
  async frame() {
    return this.until(() => {
      const d = this.data;
      if (d.length < 2) return undefined;
      assert.equal(d[1] & 0x80, 0, 'server frames are not masked');
      let length = d[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (d.length < 4) return undefined;
        length = d.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (d.length < 10) return undefined;
        length = Number(d.readBigUInt64BE(2));
        at = 10;
      }
      if (d.length < at + length) return undefined;
      this.data = d.subarray(at + length);
      return { fin: (d[0] & 0x80) !== 0, opcode: d[0] & 0x0f, payload: d.subarray(at, at + length) };
    }, 'a frame');
  }

  // The next text message as parsed JSON.
  async reply() {
    const f = await this.frame();
    assert.ok(f, 'the connection ended before a reply');
    assert.equal(f.opcode, TEXT);
    assert.ok(f.fin);
    return JSON.parse(f.payload.toString('utf8'));
  }

  // Every reply to one query up to its complete or error reply.
  async replies() {
    const out = [];
    for (;;) {
      const r = await this.reply();
      out.push(r);
      if (r.type !== 'result') return out;
    }
  }

  send(bytes) { this.socket.write(bytes); }
  query(request) { this.send(frame(TEXT, JSON.stringify({ type: 'query', ...request }))); }

  // Resolves once the server has closed the connection.
  async closed() { await this.until(() => (this.ended ? true : undefined), 'the close'); }
  destroy() { this.socket.destroy(); }
}

function connect() {
  return new Promise((resolve, reject) => {
    const socket = net.connect(server.port, '127.0.0.1', () => resolve(new RawClient(socket)));
    socket.once('error', reject);
  });
}

function handshake(fields, target = `/ws?token=${KEY}`, extra = Buffer.alloc(0)) {
  const head = [`GET ${target} HTTP/1.1`, 'Host: 127.0.0.1', ...fields, '', ''].join('\r\n');
  return Buffer.concat([Buffer.from(head, 'latin1'), extra]);
}

const GOOD = ['Connection: Upgrade', 'Upgrade: websocket', `Sec-WebSocket-Key: ${RFC_KEY}`, 'Sec-WebSocket-Version: 13'];

// An upgraded raw connection.
async function open(extraFields = [], extraBytes) {
  const client = await connect();
  client.send(handshake([...GOOD, ...extraFields], undefined, extraBytes));
  const head = await client.head();
  assert.equal(head.status, 101, head.lines.join('\n'));
  return client;
}

// The replies to one query with time_ms checked and taken out.
async function answered(client) {
  const replies = await client.replies();
  const last = replies.at(-1);
  if (last.type === 'complete') {
    assert.equal(typeof last.stats.time_ms, 'number');
    assert.ok(last.stats.time_ms >= 0);
    delete last.stats.time_ms;
  }
  return replies;
}

test('the switching answer is exact', async () => {
  const client = await connect();
  // A subprotocol offered is not chosen.
  client.send(handshake([...GOOD, 'Sec-WebSocket-Protocol: chat, superchat']));
  const head = await client.head();
  assert.deepEqual(head.lines, [
    'HTTP/1.1 101 Switching Protocols',
    'Connection: upgrade',
    'Upgrade: websocket',
    'Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=',
  ]);
  client.query({ id: 'a', query: 'RETURN 1 AS one' });
  assert.deepEqual(await answered(client), [
    { columns: ['one'], id: 'a', row: [1], type: 'result' },
    { id: 'a', stats: { rows: 1 }, type: 'complete' },
  ]);
  client.destroy();
});

test('refused handshakes', async () => {
  const connection = "Connection header did not include 'upgrade'";
  const upgrade = "`Upgrade` header did not include 'websocket'";
  const version = "`Sec-WebSocket-Version` header did not include '13'";
  const badKey = '`Sec-WebSocket-Key` header is not a valid key';
  const without = (name) => GOOD.filter((f) => !f.startsWith(name));
  const cases = [
    ['no Connection', without('Connection'), 400, connection],
    ['Connection: keep-alive', [...without('Connection'), 'Connection: keep-alive'], 400, connection],
    // Only the first Connection line counts.
    ['keep-alive, then upgrade', [...without('Connection'), 'Connection: keep-alive', 'Connection: upgrade'], 400, connection],
    ['no Upgrade', without('Upgrade'), 400, upgrade],
    ['Upgrade lists more', [...without('Upgrade'), 'Upgrade: websocket, foo'], 400, upgrade],
    ['no key', without('Sec-WebSocket-Key'), 400, '`Sec-WebSocket-Key` header missing'],
    // A key that is not the Base64 of 16 bytes is refused, before any 101.
    ['empty key', [...without('Sec-WebSocket-Key'), 'Sec-WebSocket-Key:'], 400, badKey],
    ['key of 15 bytes', [...without('Sec-WebSocket-Key'), 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ='], 400, badKey],
    ['key not Base64', [...without('Sec-WebSocket-Key'), 'Sec-WebSocket-Key: not a websocket key!!'], 400, badKey],
    ['no version', without('Sec-WebSocket-Version'), 400, version],
    ['version 8', [...without('Sec-WebSocket-Version'), 'Sec-WebSocket-Version: 8'], 400, version],
  ];
  for (const [what, fields, status, body] of cases) {
    const client = await connect();
    client.send(handshake(fields));
    const head = await client.head();
    assert.equal(head.status, status, what);
    assert.ok(head.lines.some((l) => /^content-type: text\/plain; charset=utf-8$/i.test(l)), `${what}: ${head.lines}`);
    const length = Number(head.lines.find((l) => /^content-length:/i.test(l)).split(':')[1]);
    const text = await client.until(() => (client.data.length >= length ? client.data.subarray(0, length).toString() : undefined), 'the body');
    assert.equal(text, body, what);
    client.destroy();
  }

  // HTTP/1.0 cannot be taken over; HTTP/2 never upgrades; other methods
  // meet the route's own 405.
  const old = await connect();
  old.send(Buffer.from(handshake(GOOD).toString('latin1').replace('HTTP/1.1', 'HTTP/1.0'), 'latin1'));
  assert.equal((await old.head()).status, 426);
  old.destroy();
  const h2 = await curl(server, '2', `/ws?token=${KEY}`, { headers: GOOD });
  assert.equal(h2.status, 405);
  assert.equal(h2.body.toString(), 'Request method must be `CONNECT`');
  const post = await curl(server, '1.1', `/ws?token=${KEY}`, { method: 'POST', headers: GOOD });
  assert.equal(post.status, 405);
  assert.equal(post.headers.allow, 'GET');

  // Capitals in Upgrade pass.
  const client = await connect();
  client.send(handshake(['Connection: keep-alive, Upgrade', 'Upgrade: WebSocket', `Sec-WebSocket-Key: ${RFC_KEY}`, 'Sec-WebSocket-Version: 13']));
  const head = await client.head();
  assert.equal(head.status, 101);
  assert.ok(head.lines.includes('Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo='), head.lines.join('\n'));
  client.destroy();
});

test('the built-in client runs reads, writes and errors', async () => {
  assert.ok(globalThis.WebSocket, 'run node with --experimental-websocket');
  const ws = new WebSocket(`ws://127.0.0.1:${server.port}/ws?token=${KEY}`);
  const inbox = [];
  let wake = null;
  ws.onmessage = (e) => { inbox.push(JSON.parse(e.data)); wake?.(); };
  await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
  const next = async () => {
    while (inbox.length === 0) await new Promise((resolve) => { wake = resolve; });
    return inbox.shift();
  };
  const ask = async (request) => {
    ws.send(JSON.stringify(request));
    const out = [];
    for (;;) {
      const r = await next();
      out.push(r);
      if (r.type !== 'result') {
        if (r.type === 'complete') delete r.stats.time_ms;
        return out;
      }
    }
  };

  assert.deepEqual(await ask({ type: 'query', id: 'w', query: "CREATE (:Ws {name: 'ann'}), (:Ws {name: 'bob'})" }),
    [{ id: 'w', stats: { rows: 0 }, type: 'complete' }]);
  assert.deepEqual(await ask({ type: 'query', id: 'r', query: 'MATCH (n:Ws) RETURN n.name AS name ORDER BY name' }), [
    { columns: ['name'], id: 'r', row: ['ann'], type: 'result' },
    { columns: ['name'], id: 'r', row: ['bob'], type: 'result' },
    { id: 'r', stats: { rows: 2 }, type: 'complete' },
  ]);
  assert.deepEqual(await ask({ type: 'query', id: 'n', query: 'MATCH (n:Ws {name: $n}) RETURN n', parameters: { n: 'ann' } }), [
    { columns: ['n'], id: 'n', row: [{ _type: 'node', id: 0, labels: ['Ws'], properties: { name: 'ann' } }], type: 'result' },
    { id: 'n', stats: { rows: 1 }, type: 'complete' },
  ]);
  // A stored date shows as its text, not with the store's tag.
  assert.deepEqual(await ask({ type: 'query', id: 'd', query: "MATCH (n:Ws {name: 'bob'}) SET n.born = date('1990-05-01') RETURN n" }), [
    { columns: ['n'], id: 'd', row: [{ _type: 'node', id: 1, labels: ['Ws'], properties: { born: '1990-05-01', name: 'bob' } }], type: 'result' },
    { id: 'd', stats: { rows: 1 }, type: 'complete' },
  ]);
  const cases = [
    [{ type: 'query', id: 1, query: 'RETURN 1', database: 'nope' }, { id: '', message: "database 'nope' not found", type: 'error' }],
    [{ type: 'query', id: 'e', query: 'RETURN 1', database: 'al', parameters: null }, null],
    [{ type: 'query', id: 'e', query: 'RETURN 1', database: 'al', parameters: 'x' }, { id: 'e', message: "'parameters' must be an object", type: 'error' }],
    [{ type: 'query', id: 'e', query: 'RETURN 1', database: 7 }, { id: 'e', message: "'database' must be a string", type: 'error' }],
    [{ type: 'query', id: 'e', query: 'CREATE ()', database: 'ro' }, { id: 'e', message: "database 'ro' is read-only", type: 'error' }],
    [{ type: 'Query', id: 'e' }, { id: 'e', message: "unknown message type: 'Query'", type: 'error' }],
    [[1, 2], { id: '', message: "unknown message type: ''", type: 'error' }],
    [{ type: 'query', id: 'e', query: 12 }, { id: 'e', message: "missing 'query'", type: 'error' }],
  ];
  for (const [request, reply] of cases) {
    const got = await ask(request);
    if (reply) assert.deepEqual(got, [reply], JSON.stringify(request));
    else assert.equal(got.at(-1).type, 'complete', JSON.stringify(request));
  }
  const syntax = await ask({ type: 'query', id: 's', query: 'RETURN (' });
  assert.equal(syntax.length, 1);
  assert.equal(syntax[0].type, 'error');
  assert.match(syntax[0].message, /^syntax error/);
  ws.send('{not json');
  const invalid = await next();
  assert.deepEqual(Object.keys(invalid), ['message', 'type']);
  assert.match(invalid.message, /^invalid JSON: /);

  // Two requests back to back are answered one after the other.
  ws.send(JSON.stringify({ type: 'query', id: 'one', query: 'UNWIND range(1, 3) AS i RETURN i' }));
  ws.send(JSON.stringify({ type: 'query', id: 'two', query: 'RETURN 9 AS i' }));
  const order = [];
  for (let i = 0; i < 6; i++) {
    const r = await next();
    order.push(`${r.id}:${r.type}:${r.row ?? ''}`);
  }
  assert.deepEqual(order, ['one:result:1', 'one:result:2', 'one:result:3', 'one:complete:', 'two:result:9', 'two:complete:']);
  const closed = new Promise((resolve) => { ws.onclose = (e) => resolve(e.code); });
  ws.close(1000);
  assert.equal(await closed, 1000);
});

test('frames the server refuses close the connection with their code', async () => {
  const cases = [
    ['text not UTF-8', frame(TEXT, Buffer.from([0x7b, 0xff, 0x7d])), 1007],
    ['unmasked', frame(TEXT, '{}', { mask: false }), 1002],
    ['reserved opcode', frame(0x3, 'x'), 1002],
    ['continuation first', frame(0x0, 'x'), 1002],
    ['long ping', frame(PING, Buffer.alloc(126)), 1002],
    // Only the head of a frame one byte over 16 MiB: refused before its payload.
    ['frame over 16 MiB', frame(BINARY, Buffer.alloc(0), { length: 16 * 1024 * 1024 + 1 }).subarray(0, 14), 1009],
  ];
  for (const [what, bytes, code] of cases) {
    const client = await open();
    client.send(bytes);
    const close = await client.frame();
    assert.ok(close, what);
    assert.equal(close.opcode, CLOSE, what);
    assert.equal(close.payload.readUInt16BE(0), code, what);
    await client.closed();
    client.destroy();
  }
});

test('a message of 64 MiB is read and one byte more is refused', async () => {
  const limit = 64 * 1024 * 1024;
  const piece = 16 * 1024 * 1024;
  // A request padded to exactly the limit, sent as four 16 MiB fragments.
  const prefix = '{"type":"query","id":"big","query":"RETURN 1 AS one","pad":"';
  const text = Buffer.alloc(limit, 'x');
  text.write(prefix, 0);
  text.write('"}', limit - 2);
  const client = await open();
  for (let i = 0; i < 4; i++)
    client.send(frame(i === 0 ? TEXT : 0x0, text.subarray(i * piece, (i + 1) * piece), { fin: i === 3 }));
  assert.deepEqual(await answered(client), [
    { columns: ['one'], id: 'big', row: [1], type: 'result' },
    { id: 'big', stats: { rows: 1 }, type: 'complete' },
  ]);
  for (let i = 0; i < 4; i++) client.send(frame(i === 0 ? BINARY : 0x0, text.subarray(i * piece, (i + 1) * piece), { fin: false }));
  client.send(frame(0x0, 'x'));
  const close = await client.frame();
  assert.equal(close.opcode, CLOSE);
  assert.equal(close.payload.readUInt16BE(0), 1009);
  client.destroy();
});

test('ping, pong, binary and close', async () => {
  // Frames may follow the handshake in the same packet.
  const client = await open([], frame(PING, 'hi'));
  const pong = await client.frame();
  assert.equal(pong.opcode, PONG);
  assert.equal(pong.payload.toString(), 'hi');
  // A Pong and a binary message are dropped without a reply; a Ping between
  // the fragments of a text message is answered at once.
  client.send(frame(PONG, 'x'));
  client.send(frame(BINARY, '{"type":"query","id":"b","query":"RETURN 1"}'));
  client.send(frame(TEXT, '{"type":"query","id":"f",', { fin: false }));
  client.send(frame(PING, 'mid'));
  client.send(frame(0x0, '"query":"RETURN 2 AS two"}'));
  const mid = await client.frame();
  assert.equal(mid.opcode, PONG);
  assert.equal(mid.payload.toString(), 'mid');
  assert.deepEqual(await answered(client), [
    { columns: ['two'], id: 'f', row: [2], type: 'result' },
    { id: 'f', stats: { rows: 1 }, type: 'complete' },
  ]);
  client.send(frame(CLOSE, closePayload(4001, 'done')));
  const close = await client.frame();
  assert.equal(close.opcode, CLOSE);
  assert.equal(close.payload.readUInt16BE(0), 4001);
  await client.closed();
});

test('a client that reads nothing stalls no one else', async () => {
  // About 40 MB of replies that the first client never reads.
  const stuck = await open();
  stuck.socket.pause();
  stuck.query({ id: 'big', query: "UNWIND range(1, 200000) AS i RETURN i, '" + 'y'.repeat(100) + "' AS pad" });
  const other = await open();
  for (let i = 0; i < 20; i++) {
    other.query({ id: `q${i}`, query: `RETURN ${i} AS i` });
    assert.deepEqual(await answered(other), [
      { columns: ['i'], id: `q${i}`, row: [i], type: 'result' },
      { id: `q${i}`, stats: { rows: 1 }, type: 'complete' },
    ]);
  }
  const r = await curl(server, '1.1', '/api/query', {
    method: 'POST', headers: { 'x-api-key': KEY, 'content-type': 'application/json' }, body: '{"query":"RETURN 1"}',
  });
  assert.equal(r.status, 200);
  other.destroy();
  stuck.destroy();
});

test('a client gone right after the handshake leaves no trace', async () => {
  // The stalled client of the test before may still be logged as gone when
  // its query notices; that line is not this test's trace.
  const trace = () => server.output().split('\n')
    .filter((line) => !line.includes('query stopped: its client went away')).join('\n');
  const before = trace();
  for (let i = 0; i < 5; i++) {
    const client = await connect();
    client.send(handshake(GOOD));
    client.destroy();
  }
  const client = await open();
  client.query({ id: 'still', query: 'RETURN 1 AS one' });
  assert.equal((await answered(client)).at(-1).type, 'complete');
  client.destroy();
  assert.equal(trace(), before);
});

test('the query timeout ends a statement and the session goes on', async () => {
  // Long enough for the follow-up count to be planned and run on a loaded
  // machine (planning alone took over 100 ms there).
  const slow = await startServer(['--query-timeout', '1000']);
  try {
    const socket = await new Promise((resolve, reject) => {
      const s = net.connect(slow.port, '127.0.0.1', () => resolve(s));
      s.once('error', reject);
    });
    const client = new RawClient(socket);
    client.send(handshake(GOOD));
    assert.equal((await client.head()).status, 101);
    client.query({ id: 't', query: 'UNWIND range(1, 1000) AS i UNWIND range(1, 100000) AS j CREATE (:Slow)' });
    assert.deepEqual(await client.replies(), [
      { id: 't', message: 'runtime error: query timed out (exceeded SKELVORN_QUERY_TIMEOUT)', type: 'error' },
    ]);
    client.query({ id: 'c', query: 'MATCH (n:Slow) RETURN count(n) AS c' });
    assert.deepEqual((await answered(client))[0], { columns: ['c'], id: 'c', row: [0], type: 'result' });
    client.destroy();
  } finally {
    await slow.stop();
  }
});
