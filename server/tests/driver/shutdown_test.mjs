// A graceful stop under write load loses nothing it acknowledged: clients
// write through Bolt (auto-commit and explicit transactions) and HTTP while
// the server gets SIGTERM at a random moment; after a restart on the same
// data directory every write that was answered as done is there, and every
// refusal the clients met on the way was one they may retry.
// Run with `node --test`.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import neo4j from 'neo4j-driver';
import { startServer, stopAll } from './server.mjs';

after(stopAll);

const apiKey = 'skv_shutdown_test';
const rounds = 4;

let seed = Date.now() % 1_000_000;
const firstSeed = seed;
function random() {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
}

const isConnectionError = (e) => ['ServiceUnavailable', 'SessionExpired'].includes(e?.code) ||
  /connection|socket|ECONNRESET|ECONNREFUSED|EPIPE|closed|hang up/i.test(String(e?.message));

// Writes until `load.stop`; every id answered as written goes to `acked`,
// every refusal that is neither transient nor a lost connection to
// `problems`.
async function boltWriter(driver, tag, explicit, load) {
  for (let seq = 0; !load.stop; seq++) {
    const id = `${tag}-${seq}`;
    const session = driver.session();
    try {
      if (explicit) {
        const tx = session.beginTransaction();
        await tx.run('CREATE (:Ack {id: $id, part: 1})', { id });
        await tx.run('CREATE (:Ack {id: $id, part: 2})', { id });
        await tx.commit();
      } else {
        await session.run('CREATE (:Ack {id: $id, part: 1}), (:Ack {id: $id, part: 2})', { id });
      }
      load.acked.push(id);
    } catch (e) {
      if (!isConnectionError(e) && !String(e.code).startsWith('Neo.TransientError.'))
        load.problems.push(`${id}: ${e.code} ${e.message}`);
      await sleep(10);
    } finally {
      await session.close().catch(() => {});
    }
  }
}

function post(url, agent, body) {
  return new Promise((resolve, reject) => {
    const request = http.request(`${url}/api/query`, {
      method: 'POST', agent, headers: { 'content-type': 'application/json', 'x-api-key': apiKey },
    }, (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (d) => { text += d; });
      response.on('end', () => resolve({ status: response.statusCode, text }));
      response.on('error', reject);
    });
    request.on('error', reject);
    request.setTimeout(30_000, () => request.destroy(new Error('no answer in 30 s')));
    request.end(JSON.stringify(body));
  });
}

async function httpWriter(url, tag, load) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  try {
    for (let seq = 0; !load.stop; seq++) {
      const id = `${tag}-${seq}`;
      try {
        const answer = await post(url, agent, {
          query: 'CREATE (:Ack {id: $id, part: 1}), (:Ack {id: $id, part: 2})', parameters: { id },
        });
        if (answer.status === 200) {
          load.acked.push(id);
        } else {
          if (answer.status !== 503) load.problems.push(`${id}: HTTP ${answer.status} ${answer.text}`);
          await sleep(10);
        }
      } catch (e) {
        if (!isConnectionError(e)) load.problems.push(`${id}: ${e.message}`);
        await sleep(20);
      }
    }
  } finally {
    agent.destroy();
  }
}

test('every write acknowledged before SIGTERM is in the saved file after a restart', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'skv-shutdown-'));
  const data = path.join(dir, 'data');
  const acked = [];
  let sentAfterSignal = 0;
  try {
    for (let round = 0; round < rounds; round++) {
      const server = await startServer(['--api-key', apiKey], { http: true, data });
      const driver = neo4j.driver(server.url, undefined, {
        maxConnectionPoolSize: 8, connectionTimeout: 5000, connectionAcquisitionTimeout: 10_000,
      });
      const load = { stop: false, acked: [], problems: [] };
      try {
        if (round === 0) {
          // Ballast, so that each save takes a while: commits that land
          // while it writes are the ones a careless shutdown loses.
          const session = driver.session();
          await session.run('UNWIND range(1, 20000) AS i CREATE (:Ballast {i: i, text: $text})',
            { text: 'b'.repeat(200) });
          await session.close();
        }
        const writers = [
          boltWriter(driver, `r${round}-auto0`, false, load),
          boltWriter(driver, `r${round}-auto1`, false, load),
          boltWriter(driver, `r${round}-tx0`, true, load),
          boltWriter(driver, `r${round}-tx1`, true, load),
          httpWriter(server.httpUrl, `r${round}-http0`, load),
          httpWriter(server.httpUrl, `r${round}-http1`, load),
        ];
        // Under way first (bounded), then a random moment.
        for (let i = 0; i < 3000 && load.acked.length < 20; i++) await sleep(20);
        assert.ok(load.acked.length >= 20, `round ${round}: the writers got no answers`);
        await sleep(Math.floor(random() * 1000));
        const before = load.acked.length;
        process.kill(server.pid, 'SIGTERM');
        const ended = await server.exited;
        sentAfterSignal += load.acked.length - before;
        load.stop = true;
        await Promise.all(writers);
        assert.deepEqual(ended, { code: 0, signal: null }, server.output());
        assert.deepEqual(load.problems, [], `seed ${firstSeed}, round ${round}`);
        acked.push(...load.acked);
      } finally {
        load.stop = true;
        await driver.close();
        await server.stop();
      }
    }
    // Every acknowledged write whole, from every round.
    const server = await startServer([], { data });
    const driver = neo4j.driver(server.url);
    try {
      const session = driver.session();
      const result = await session.run('MATCH (n:Ack) RETURN n.id AS id, count(*) AS parts');
      await session.close();
      const stored = new Map(result.records.map((r) => [r.get('id'), r.get('parts').toNumber()]));
      const missing = acked.filter((id) => stored.get(id) !== 2);
      assert.deepEqual(missing, [], `seed ${firstSeed}: ${missing.length} of ${acked.length} acknowledged ` +
        `writes lost or partial (${sentAfterSignal} acknowledged after the signal)`);
      for (const [id, parts] of stored) assert.equal(parts, 2, `${id} is partial`);
    } finally {
      await driver.close();
      await server.stop();
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
