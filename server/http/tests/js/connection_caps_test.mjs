// Connections per client address, against the real program started with a
// small share (connections_per_ip = 3): an idle HTTP connection (kept alive
// after its answer, silent since it connected, HTTP/2 without streams)
// yields its place to a newcomer of its address, the oldest first; busy ones
// never do, and a fourth client of that address is refused while another
// address is served. Bolt holds the same share per address, where a
// connection that has not signed in yields its place. Clients bound
// to other loopback addresses (127.0.0.2 and up) reach the server on
// 127.0.0.1, each case with an address of its own.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startServer } from '../../../tests/driver/server.mjs';
import { tempDir, eventually, PROGRAM_KEY } from './program.mjs';
import { connectRaw } from './raw_h2.mjs';

const SHARE = 3;
const OTHER_ADDRESS = '127.0.0.2';

let server;
let httpPort;
let boltPort;
let dir;
before(async () => {
  dir = tempDir('skv-caps-');
  server = await startServer(['--api-key', PROGRAM_KEY, '--connections-per-ip', String(SHARE)],
    { http: true, data: path.join(dir, 'data') });
  httpPort = Number(new URL(server.httpUrl).port);
  boltPort = Number(new URL(server.url.replace('bolt:', 'http:')).port);
});
after(async () => {
  await server?.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

// A raw connection that records what it receives and when it is closed.
async function connect(port, localAddress = undefined) {
  const socket = net.connect({ host: '127.0.0.1', port, localAddress });
  const conn = { socket, received: '', closed: false };
  socket.on('data', (d) => { conn.received += d.toString('latin1'); });
  socket.on('close', () => { conn.closed = true; });
  socket.on('error', () => {});
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  return conn;
}

const HEALTH = 'GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n';

// Sends one request on `conn` and waits for its answer's status line.
async function ask(conn, request = HEALTH) {
  const before = conn.received.length;
  conn.socket.write(request);
  assert.ok(await eventually(() => /HTTP\/1\.1 \d{3}/.test(conn.received.slice(before)) || conn.closed),
    'no answer');
  return Number(/HTTP\/1\.1 (\d{3})/.exec(conn.received.slice(before))?.[1] ?? 0);
}

function closeAll(conns) {
  for (const c of conns) (c.socket ?? c).destroy();
}

test('an idle HTTP connection yields its place to a newcomer of its address, the oldest first', async (t) => {
  // Each kind opens one idle connection; `closed` tells whether the server
  // ended it. `ordered`: the server has surely marked each idle before the
  // next opens, so the oldest must be the one to go.
  const kinds = [
    ['kept alive after an answer', true, '127.0.0.3', async (from) => {
      const conn = await connect(httpPort, from);
      assert.equal(await ask(conn), 200);
      return { destroy: () => conn.socket.destroy(), closed: () => conn.closed };
    }],
    ['silent since it connected', false, '127.0.0.4', async (from) => {
      const conn = await connect(httpPort, from);
      return { destroy: () => conn.socket.destroy(), closed: () => conn.closed };
    }],
    ['HTTP/2 without streams', true, '127.0.0.5', async (from) => {
      const raw = await connectRaw(httpPort, from);
      let ended = false;
      raw.closed.then(() => { ended = true; });
      await raw.settings;
      return { destroy: () => raw.destroy(), closed: () => ended };
    }],
  ];
  for (const [name, ordered, from, open] of kinds) {
    await t.test(name, async () => {
      const idle = [];
      const newcomers = [];
      try {
        for (let i = 0; i < SHARE; i++) idle.push(await open(from));
        // A newcomer that came before the server saw the silent ones wait
        // finds no idle place and is refused: the next one is served.
        assert.ok(await eventually(async () => {
          const conn = await connect(httpPort, from);
          newcomers.push(conn);
          return await ask(conn) === 200;
        }), 'no newcomer was served');
        assert.ok(await eventually(() => idle.some((c) => c.closed())), 'no idle connection yielded');
        assert.equal(idle.filter((c) => c.closed()).length, 1, 'more than one idle connection was closed');
        if (ordered) assert.ok(idle[0].closed(), 'a younger idle connection yielded before the oldest');
      } finally {
        for (const c of newcomers) c.socket.destroy();
        for (const c of idle) c.destroy();
      }
    });
  }
});

test('busy HTTP connections keep their places: a fourth client of the address is refused, another address is served', async () => {
  // Requests whose bodies have not come: their handlers wait for them, and
  // the interim answer to "Expect: 100-continue" shows that they do.
  const busy = [];
  try {
    for (let i = 0; i < SHARE; i++) {
      const conn = await connect(httpPort);
      busy.push(conn);
      conn.socket.write(`POST /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\nx-api-key: ${PROGRAM_KEY}\r\n` +
        'content-type: application/json\r\ncontent-length: 100\r\nexpect: 100-continue\r\n\r\n');
      assert.ok(await eventually(() => conn.received.includes('100 Continue')), 'the handler did not start');
    }
    const extra = await connect(httpPort);
    extra.socket.write(HEALTH);
    assert.ok(await eventually(() => extra.closed), 'a fourth client of the address was served');
    assert.equal(extra.received, '');
    assert.ok(await eventually(() => /HTTP: refused connection from 127\.0\.0\.1:\d+ \(3 connections from that address\)/
      .test(server.output())), server.output());
    assert.ok(busy.every((c) => !c.closed), 'a busy connection was closed');

    const other = await connect(httpPort, OTHER_ADDRESS);
    assert.equal(await ask(other), 200);
    other.socket.destroy();
  } finally {
    closeAll(busy.map((c) => c.socket));
  }
});

// The Bolt handshake: the magic and four versions (5.4 down to 4.4); a
// served connection answers with the chosen version.
const BOLT_HANDSHAKE = Buffer.from([0x60, 0x60, 0xb0, 0x17, 0, 0, 4, 5, 0, 0, 0, 5, 0, 0, 4, 4, 0, 0, 0, 0]);

async function boltHandshake(localAddress = undefined) {
  const conn = await connect(boltPort, localAddress);
  conn.socket.write(BOLT_HANDSHAKE);
  await eventually(() => conn.received.length >= 4 || conn.closed, 20_000);
  return conn;
}

// A chunked Bolt message of a structure with one map of strings.
function boltMessage(tag, entries) {
  const str = (text) => {
    const bytes = Buffer.from(text, 'utf8');
    return Buffer.concat([Buffer.from([0x80 | bytes.length]), bytes]);
  };
  const body = Buffer.concat([Buffer.from([0xb1, tag, 0xa0 | entries.length]),
    ...entries.flatMap(([k, v]) => [str(k), str(v)])]);
  const head = Buffer.alloc(2);
  head.writeUInt16BE(body.length, 0);
  return Buffer.concat([head, body, Buffer.from([0, 0])]);
}
const HELLO = boltMessage(0x01, [['user_agent', 'caps-test/1']]);
const LOGON = boltMessage(0x6a, [['scheme', 'none']]);
// The SUCCESS of a message: its chunk's structure tag.
const SUCCESS_TAIL = Buffer.from([0xb1, 0x70]).toString('latin1');

// HELLO and LOGON on a served connection, until both succeeded.
async function boltSignIn(conn) {
  conn.socket.write(Buffer.concat([HELLO, LOGON]));
  assert.ok(await eventually(() => conn.received.split(SUCCESS_TAIL).length - 1 >= 2 || conn.closed),
    'no answer to the sign-in');
  assert.ok(!conn.closed, 'the sign-in was refused');
}

test('Bolt holds the same share per address, and a connection not signed in yields its place', async () => {
  const held = [];
  try {
    for (let i = 0; i < SHARE; i++) {
      const conn = await boltHandshake();
      assert.equal(conn.received.length, 4, `connection ${i} was not served`);
      held.push(conn);
    }
    // None has signed in: the oldest gives its place to a newcomer.
    const newcomer = await boltHandshake();
    assert.equal(newcomer.received.length, 4, 'a newcomer was refused although no connection had signed in');
    held.push(newcomer);
    assert.ok(await eventually(() => held[0].closed), 'the oldest connection was not closed');
    assert.ok(held.slice(1).every((c) => !c.closed), 'a younger connection was closed');
    assert.ok(await eventually(() => /closing 127\.0\.0\.1:\d+, which has not signed in, for a newcomer/
      .test(server.output())), server.output());
    held.shift().socket.destroy();

    // Signed in, they keep their places: a fourth client is refused.
    for (const conn of held) await boltSignIn(conn);
    const refused = await boltHandshake();
    assert.ok(refused.closed && refused.received === '', 'a fourth Bolt client of the address was served');
    refused.socket.destroy();
    assert.ok(await eventually(() => /too many connections from one address \(3\), rejecting 127\.0\.0\.1:\d+/
      .test(server.output())), server.output());
    assert.ok(held.every((c) => !c.closed), 'a signed-in connection was closed');

    const other = await boltHandshake(OTHER_ADDRESS);
    assert.equal(other.received.length, 4, 'a client of another address was refused');
    other.socket.destroy();

    // A place given back is there for the address again.
    held.shift().socket.destroy();
    assert.ok(await eventually(async () => {
      const again = await boltHandshake();
      const served = again.received.length === 4;
      again.socket.destroy();
      return served;
    }), 'the place given back was not taken again');
  } finally {
    closeAll(held.map((c) => c.socket));
  }
});
