// A raw HTTP/2 client over a plain socket, for tests that must send what a
// well-behaved client library never would (streams opened and reset in one
// write, more streams than the server allows). Frames are written by hand;
// header blocks use HPACK literals only. Not a test file itself.

import net from 'node:net';

export const FRAME = { DATA: 0x0, HEADERS: 0x1, RST_STREAM: 0x3, SETTINGS: 0x4, PING: 0x6, GOAWAY: 0x7 };
export const ERROR = { NO_ERROR: 0x0, REFUSED_STREAM: 0x7, CANCEL: 0x8, ENHANCE_YOUR_CALM: 0xb };
const END_STREAM = 0x1;
const END_HEADERS = 0x4;
const ACK = 0x1;
const PREFACE = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n', 'latin1');

function frame(type, flags, streamId, payload = Buffer.alloc(0)) {
  const head = Buffer.alloc(9);
  head.writeUIntBE(payload.length, 0, 3);
  head[3] = type;
  head[4] = flags;
  head.writeUInt32BE(streamId & 0x7fffffff, 5);
  return Buffer.concat([head, payload]);
}

// An HPACK integer with a 7-bit prefix (the string length's form).
function hpackLength(n) {
  if (n < 127) return Buffer.from([n]);
  const bytes = [127];
  let rest = n - 127;
  while (rest >= 128) {
    bytes.push((rest % 128) + 128);
    rest = Math.floor(rest / 128);
  }
  bytes.push(rest);
  return Buffer.from(bytes);
}

// A header block of literal fields without indexing, new names.
function headerBlock(fields) {
  const parts = [];
  for (const [name, value] of fields) {
    const n = Buffer.from(name, 'latin1');
    const v = Buffer.from(value, 'latin1');
    parts.push(Buffer.from([0]), hpackLength(n.length), n, hpackLength(v.length), v);
  }
  return Buffer.concat(parts);
}

// The frames of one request: HEADERS, then the body as one DATA frame
// (at most 16,384 bytes) ending the stream.
export function requestFrames(streamId, method, target, headers = {}, body = null) {
  const fields = [[':method', method], [':scheme', 'http'], [':path', target], [':authority', '127.0.0.1'],
    ...Object.entries(headers).map(([k, v]) => [k.toLowerCase(), String(v)])];
  const block = headerBlock(fields);
  if (body === null) return frame(FRAME.HEADERS, END_HEADERS | END_STREAM, streamId, block);
  return Buffer.concat([frame(FRAME.HEADERS, END_HEADERS, streamId, block),
    frame(FRAME.DATA, END_STREAM, streamId, Buffer.from(body))]);
}

export function resetFrame(streamId, code = ERROR.CANCEL) {
  const payload = Buffer.alloc(4);
  payload.writeUInt32BE(code, 0);
  return frame(FRAME.RST_STREAM, 0, streamId, payload);
}

// A connection (from `localAddress` when given): the preface and empty SETTINGS are sent at once; the
// server's SETTINGS and PINGs are acknowledged. `settings` resolves once
// the server's first SETTINGS came (its session has begun); `goaway` with the
// server's GOAWAY ({ lastStreamId, errorCode }) or null when the connection
// ends without one; `resets` maps stream ids to the codes of the server's
// RST_STREAM frames; `answered` holds the streams the server sent HEADERS on.
export async function connectRaw(port, localAddress = undefined) {
  const socket = net.connect({ host: '127.0.0.1', port, localAddress });
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  socket.on('error', () => {});
  const state = { resets: new Map(), answered: new Set(), goawayFrame: null };
  let settleGoaway;
  let settleSettings;
  const settings = new Promise((resolve) => { settleSettings = resolve; });
  const goaway = new Promise((resolve) => { settleGoaway = resolve; });
  const closed = new Promise((resolve) => {
    socket.once('close', () => {
      settleGoaway(state.goawayFrame);
      resolve();
    });
  });
  let pending = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= 9) {
      const length = pending.readUIntBE(0, 3);
      if (pending.length < 9 + length) break;
      const type = pending[3];
      const flags = pending[4];
      const streamId = pending.readUInt32BE(5) & 0x7fffffff;
      const payload = pending.subarray(9, 9 + length);
      pending = pending.subarray(9 + length);
      if (type === FRAME.SETTINGS && !(flags & ACK)) {
        socket.write(frame(FRAME.SETTINGS, ACK, 0));
        settleSettings();
      }
      else if (type === FRAME.PING && !(flags & ACK)) socket.write(frame(FRAME.PING, ACK, 0, payload));
      else if (type === FRAME.RST_STREAM) state.resets.set(streamId, payload.readUInt32BE(0));
      else if (type === FRAME.HEADERS) state.answered.add(streamId);
      else if (type === FRAME.GOAWAY) {
        state.goawayFrame = { lastStreamId: payload.readUInt32BE(0) & 0x7fffffff, errorCode: payload.readUInt32BE(4) };
        settleGoaway(state.goawayFrame);
      }
    }
  });
  socket.write(Buffer.concat([PREFACE, frame(FRAME.SETTINGS, 0, 0)]));
  return {
    resets: state.resets,
    answered: state.answered,
    settings,
    goaway,
    closed,
    // Writes `bytes`; false once the server has closed the connection.
    write(bytes) {
      if (socket.destroyed) return Promise.resolve(false);
      return new Promise((resolve) => { socket.write(bytes, (err) => resolve(!err)); });
    },
    destroy() { socket.destroy(); },
  };
}
