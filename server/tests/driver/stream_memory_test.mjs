// A result of a million rows read by the real JavaScript driver in one
// PULL streams through the server in bounded memory: the server's resident
// size, sampled from /proc while the rows arrive, stays near where it
// started, far below what the rows would take held whole. Run with
// `node --test`.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import neo4j from 'neo4j-driver';
import { startServer, stopAll } from './server.mjs';

after(stopAll);

const ROWS = 1_000_000;
// A scan of a million nodes, each row with its own 100-odd-byte string:
// held whole, the rows would take well over 150 MiB.
const QUERY = `MATCH (r:R) RETURN r.i AS i, toString(r.i) + '${'.'.repeat(100)}' AS s`;
const MAX_GROWTH = 64 * 1024 * 1024;

function residentBytes(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  assert.ok(m, 'VmRSS in /proc');
  return Number(m[1]) * 1024;
}

test('a million rows stream to the driver in flat server memory', async () => {
  // The sanitizer's quarantine would keep every freed buffer resident: the
  // memory a stream reuses would look like growth.
  const server = await startServer([], { env: { ASAN_OPTIONS: 'quarantine_size_mb=0:detect_leaks=0' } });
  const driver = neo4j.driver(server.url, undefined, { fetchSize: -1 });
  try {
    const session = driver.session();
    try {
      await session.run(`UNWIND range(1, ${ROWS}) AS i CREATE (:R {i: i})`);
      // Warm up the allocator, the plan cache and the connection.
      const warm = await session.run(`${QUERY} LIMIT 20000`);
      assert.equal(warm.records.length, 20000);
      const before = residentBytes(server.pid);
      let peak = before;
      const sampler = setInterval(() => {
        peak = Math.max(peak, residentBytes(server.pid));
      }, 20);
      let count = 0;
      try {
        await new Promise((resolve, reject) => {
          session.run(QUERY).subscribe({
            onNext(record) {
              count += 1;
              assert.equal(record.get('s').length, String(record.get('i')).length + 100);
            },
            onCompleted: resolve,
            onError: reject,
          });
        });
      } finally {
        clearInterval(sampler);
      }
      peak = Math.max(peak, residentBytes(server.pid));
      assert.equal(count, ROWS);
      assert.ok(
        peak - before < MAX_GROWTH,
        `server grew by ${((peak - before) / 1048576).toFixed(1)} MiB while streaming (from ${(before / 1048576).toFixed(1)} MiB)`,
      );
    } finally {
      await session.close();
    }
  } finally {
    await driver.close();
  }
});
