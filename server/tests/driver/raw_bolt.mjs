// A raw Bolt 5.4 client for tests that need what a driver hides: many
// connections from chosen loopback addresses, requests sent together,
// answers read one by one with bounded waits. Not a test file itself.

import net from 'node:net';

// PackStream of the few values sent here: strings, small integers, maps.
function pack(value) {
  if (typeof value === 'number') {
    if (value < -16 || value > 127) throw new Error(`no tiny integer: ${value}`);
    return Buffer.from([value & 0xff]);
  }
  if (typeof value === 'string') {
    const bytes = Buffer.from(value, 'utf8');
    if (bytes.length < 16) return Buffer.concat([Buffer.from([0x80 | bytes.length]), bytes]);
    return Buffer.concat([Buffer.from([0xd0, bytes.length]), bytes]);
  }
  const entries = Object.entries(value);
  return Buffer.concat([Buffer.from([0xa0 | entries.length]), ...entries.flatMap(([k, v]) => [pack(k), pack(v)])]);
}
export function message(tag, ...fields) {
  const body = Buffer.concat([Buffer.from([0xb0 | fields.length, tag]), ...fields.map(pack)]);
  const head = Buffer.alloc(2);
  head.writeUInt16BE(body.length, 0);
  return Buffer.concat([head, body, Buffer.from([0, 0])]);
}

export const HANDSHAKE = Buffer.from([0x60, 0x60, 0xb0, 0x17, 0, 0, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]);
export const HELLO = message(0x01, { user_agent: 'raw/1' });
export const logon = (user, password) => message(0x6a, { scheme: 'basic', principal: user, credentials: password });
export const SUCCESS = 0x70;
export const RECORD = 0x71;
export const FAILURE = 0x7f;

// A connection from `localAddress` (any when none) and `localPort` (any
// when none) whose answers are read one by one; `error` keeps what ended
// it, if anything did.
export class Client {
  constructor(port, localAddress, localPort) {
    this.socket = net.connect({ host: '127.0.0.1', port, localAddress, localPort });
    this.socket.setNoDelay(true);
    this.received = Buffer.alloc(0);
    this.at = 0;
    this.ended = false;
    this.error = null;
    this.wake = () => {};
    this.socket.on('error', (error) => { this.error = error; });
    this.socket.on('data', (d) => { this.received = Buffer.concat([this.received, d]); this.wake(); });
    this.socket.on('close', () => { this.ended = true; this.wake(); });
  }

  connected() {
    return new Promise((resolve) => {
      this.socket.once('connect', () => resolve(true));
      this.socket.once('close', () => resolve(false));
    });
  }

  // The next `n` bytes, or null once the connection ended or `until` passed.
  async take(n, until) {
    while (this.received.length - this.at < n) {
      if (this.ended || Date.now() >= until) return null;
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, Math.max(1, until - Date.now()));
        this.wake = () => { clearTimeout(timer); resolve(); };
      });
    }
    const bytes = this.received.subarray(this.at, this.at + n);
    this.at += n;
    return bytes;
  }

  // The tag of the next message (its chunks joined, kept in this.last),
  // or null.
  async answer(until) {
    let body = Buffer.alloc(0);
    for (;;) {
      const head = await this.take(2, until);
      if (!head) return null;
      const size = head.readUInt16BE(0);
      if (size === 0) break;
      const chunk = await this.take(size, until);
      if (!chunk) return null;
      body = Buffer.concat([body, chunk]);
    }
    this.last = body;
    return body.length >= 2 ? body[1] : null;
  }

  close() { this.socket.destroy(); }
}

