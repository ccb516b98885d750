// A measurement, run by hand (not a test): a sign-in flood from 60 loopback
// addresses for SECONDS beside a client of another address that signs in
// and runs RETURN 1 every 250 ms, during the flood and for 20 s after it. Prints each of its tries' latency and outcome, the
// summary, and the server's lines about places given to newcomers. Each
// flooding client connects, handshakes, then sends 50 HELLOs, or HELLO and
// LOGON with a wrong or the right password, waits up to 3 s and leaves.
//
//   SKELVORN_PROGRAM=build/release-tests/server/skelvorn node server/tests/driver/measure_sign_in_flood.mjs [SECONDS]

import { startServer, stopAll } from './server.mjs';
import { Client, message, HANDSHAKE, HELLO, logon, SUCCESS } from './raw_bolt.mjs';

const RUN = message(0x10, 'RETURN 1 AS one', {}, {});
const PULL = message(0x3f, { n: -1 });

// One sign-in and RETURN 1 on a new connection from `localAddress`, within
// `timeoutMs`: { ok, ms, why } (why: where it stopped).
async function signInAndRun(port, password, localAddress, timeoutMs = 15_000) {
  const started = Date.now();
  const until = started + timeoutMs;
  const client = new Client(port, localAddress);
  const result = (ok, why) => ({ ok, ms: Date.now() - started, why });
  try {
    if (!await client.connected()) return result(false, 'not connected');
    client.socket.write(HANDSHAKE);
    if (!await client.take(4, until)) return result(false, client.ended ? 'closed at the handshake' : 'no handshake');
    client.socket.write(Buffer.concat([HELLO, logon('admin', password)]));
    for (const what of ['HELLO', 'LOGON']) {
      const tag = await client.answer(until);
      if (tag !== SUCCESS)
        return result(false, tag === null ? `${client.ended ? 'closed' : 'no answer'} at ${what}` : `${what} answered ${tag}`);
    }
    client.socket.write(Buffer.concat([RUN, PULL]));
    for (const what of ['RUN', 'RECORD', 'PULL']) {
      const tag = await client.answer(until);
      if (tag === null) return result(false, `${client.ended ? 'closed' : 'no answer'} at ${what}`);
    }
    return result(true, 'done');
  } finally {
    client.close();
  }
}

// One flooding client's round from `localAddress`: connect, handshake,
// then (by `round`) 50 HELLOs, or HELLO and LOGON with a wrong password, or
// with the right one; waits up to `waitMs` for the answers and leaves.
async function floodRound(port, password, localAddress, round, waitMs) {
  const client = new Client(port, localAddress);
  try {
    if (!await client.connected()) return;
    const until = Date.now() + waitMs;
    client.socket.write(HANDSHAKE);
    if (!await client.take(4, until)) return;
    const kind = round % 3;
    const asked = kind === 0 ? Array(50).fill(HELLO) : [HELLO, logon('admin', kind === 1 ? 'wrong' : password)];
    client.socket.write(Buffer.concat(asked));
    for (let i = 0; i < asked.length; i++) if (await client.answer(until) === null) return;
  } finally {
    client.close();
  }
}

// `clients` flooding clients, the i-th from 127.0.0.{first + i}, each
// going round after round until `untilMs` (Date.now()); resolves once all
// stopped, with the number of rounds.
async function flood(port, password, { clients = 60, first = 10, untilMs, waitMs = 3_000 }) {
  let rounds = 0;
  await Promise.all(Array.from({ length: clients }, async (_, i) => {
    for (let round = i; Date.now() < untilMs; round++) {
      await floodRound(port, password, `127.0.0.${first + i}`, round, waitMs);
      rounds++;
    }
  }));
  return rounds;
}

const seconds = Number(process.argv[2] ?? 25);
const PASSWORD = 'flood-secret';
const server = await startServer(['--auth', `admin:${PASSWORD}`]);
const port = Number(/:(\d+)$/.exec(server.url)[1]);

const floodEnds = Date.now() + seconds * 1000;
const flooding = flood(port, PASSWORD, { untilMs: floodEnds });
const tries = [];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
while (Date.now() < floodEnds + 20_000) {
  const at = Date.now();
  const phase = at < floodEnds ? 'during' : 'after';
  const r = await signInAndRun(port, PASSWORD, '127.0.0.250');
  tries.push({ phase, ...r });
  console.log(`${phase} +${((at - floodEnds) / 1000).toFixed(1)}s: ${r.ok ? 'ok' : 'FAILED'} in ${r.ms} ms (${r.why})`);
  await sleep(250);
}
const rounds = await flooding;
for (const phase of ['during', 'after']) {
  const mine = tries.filter((t) => t.phase === phase);
  const ok = mine.filter((t) => t.ok).map((t) => t.ms).sort((a, b) => a - b);
  const pct = (p) => (ok.length ? ok[Math.min(ok.length - 1, Math.floor(p * ok.length))] : NaN);
  console.log(`${phase}: ${ok.length} of ${mine.length} signed in and answered; ` +
    `median ${pct(0.5)} ms, p95 ${pct(0.95)} ms, max ${ok.length ? ok[ok.length - 1] : NaN} ms`);
}
const evicted = (server.output().match(/which has not signed in, for a newcomer/g) ?? []).length;
console.log(`flood rounds ${rounds}; places given to newcomers: ${evicted}`);
await stopAll();
