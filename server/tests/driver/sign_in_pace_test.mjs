// Failed sign-ins are slowed per client address: past three failures in a
// row the answer to each further one waits longer (the log tells how long),
// a client of another address is not slowed, and a sign-in that succeeds
// clears its address's count. Raw Bolt 5.4 clients bound to loopback
// addresses of their own (127.0.0.6 and 127.0.0.7 reach the server on
// 127.0.0.1).

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startServer, stopAll } from './server.mjs';

after(stopAll);

const PASSWORD = 'pace-secret';
const server = await startServer(['--auth', `admin:${PASSWORD}`]);
const port = Number(/:(\d+)$/.exec(server.url)[1]);

// PackStream of the few values sent here.
function packString(text) {
  const bytes = Buffer.from(text, 'utf8');
  if (bytes.length < 16) return Buffer.concat([Buffer.from([0x80 | bytes.length]), bytes]);
  return Buffer.concat([Buffer.from([0xd0, bytes.length]), bytes]);
}
function packMap(entries) {
  const parts = [Buffer.from([0xa0 | entries.length])];
  for (const [k, v] of entries) parts.push(packString(k), packString(v));
  return Buffer.concat(parts);
}
function message(tag, map) {
  const body = Buffer.concat([Buffer.from([0xb1, tag]), packMap(map)]);
  const head = Buffer.alloc(2);
  head.writeUInt16BE(body.length, 0);
  return Buffer.concat([head, body, Buffer.from([0, 0])]);
}
const HANDSHAKE = Buffer.from([0x60, 0x60, 0xb0, 0x17, 0, 0, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]);
const HELLO = message(0x01, [['user_agent', 'pace-test/1']]);
const logon = (password) => message(0x6a, [['scheme', 'basic'], ['principal', 'admin'], ['credentials', password]]);

// One sign-in on a new connection from `localAddress`: 'SUCCESS' or
// 'FAILURE', the answer to LOGON.
async function signIn(password, localAddress) {
  const socket = net.connect({ host: '127.0.0.1', port, localAddress });
  socket.on('error', () => {});
  try {
    let received = Buffer.alloc(0);
    let wake = () => {};
    socket.on('data', (d) => { received = Buffer.concat([received, d]); wake(); });
    socket.on('close', () => wake());
    // The bytes up to `n`, or null when the connection ended first.
    const upTo = async (n) => {
      while (received.length < n && !socket.destroyed && socket.readable)
        await new Promise((resolve) => { wake = resolve; });
      return received.length >= n ? received.subarray(0, n) : null;
    };
    await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
    socket.write(HANDSHAKE);
    assert.ok(await upTo(4), 'no handshake answer');
    socket.write(Buffer.concat([HELLO, logon(password)]));
    // Two answers, each a chunk whose structure's tag is the 4th byte.
    const tags = [];
    let at = 4;
    for (let i = 0; i < 2; i++) {
      const head = await upTo(at + 2);
      assert.ok(head, 'connection ended before the answer');
      const length = head.readUInt16BE(at);
      assert.ok(await upTo(at + 2 + length + 2));
      tags.push(received[at + 3]);
      at += 2 + length + 2;
    }
    assert.equal(tags[0], 0x70, 'HELLO failed');
    return tags[1] === 0x70 ? 'SUCCESS' : tags[1] === 0x7f ? 'FAILURE' : `tag ${tags[1]}`;
  } finally {
    socket.destroy();
  }
}

// The waits the log announced for `address`: [failures in a row, ms].
function waits(address) {
  const pattern = new RegExp(`(\\d+) failed sign-ins in a row from ${address.replaceAll('.', '\\.')}; the answer waits (\\d+) ms`, 'g');
  return [...server.output().matchAll(pattern)].map((m) => [Number(m[1]), Number(m[2])]);
}

async function eventually(check, ms = 20_000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (check()) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}

test('failed sign-ins of one address wait longer and longer; another address is not slowed', async () => {
  const slowed = '127.0.0.6';
  const other = '127.0.0.7';
  for (let i = 0; i < 6; i++) assert.equal(await signIn('wrong', slowed), 'FAILURE');
  const grown = [[4, 250], [5, 500], [6, 1000]];
  assert.ok(await eventually(() => waits(slowed).length === grown.length), server.output());
  assert.deepEqual(waits(slowed), grown);

  // Another address: its sign-ins, failed or not, do not wait.
  assert.equal(await signIn(PASSWORD, other), 'SUCCESS');
  assert.equal(await signIn('wrong', other), 'FAILURE');

  // A success clears the count: three failures are free again, the fourth
  // waits the first wait. Its line, after the other address's attempts in
  // the log, shows that none of those waited.
  assert.equal(await signIn(PASSWORD, slowed), 'SUCCESS');
  for (let i = 0; i < 4; i++) assert.equal(await signIn('wrong', slowed), 'FAILURE');
  assert.ok(await eventually(() => waits(slowed).length === grown.length + 1), server.output());
  assert.deepEqual(waits(slowed), [...grown, [4, 250]]);
  assert.deepEqual(waits(other), []);
});
