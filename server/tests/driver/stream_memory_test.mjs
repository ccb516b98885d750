// A result of a million rows read by the real JavaScript driver streams
// through the server in bounded memory, in one PULL and in many, in an
// auto-commit read and inside an explicit transaction: the
// server's resident size, sampled from /proc while the rows arrive, stays
// near where it started, far below what the rows would take held whole.
// Run with `node --test`.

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

// Reads every row of QUERY through `driver`, sampling the server's resident
// size meanwhile; answers the growth over where it started. With
// `explicit`, the read runs inside a transaction that wrote first.
async function growthWhileReading(driver, pid, explicit) {
  const session = driver.session();
  let tx = null;
  try {
    // Warm up the allocator, the plan cache and the connection.
    const warm = await session.run(`${QUERY} LIMIT 20000`);
    assert.equal(warm.records.length, 20000);
    const before = residentBytes(pid);
    let peak = before;
    const sampler = setInterval(() => {
      peak = Math.max(peak, residentBytes(pid));
    }, 20);
    let count = 0;
    let extra = 0;
    if (explicit) {
      tx = await session.beginTransaction();
      await tx.run('CREATE (:R {i: 0})');
      extra = 1;
    }
    try {
      await new Promise((resolve, reject) => {
        (tx ?? session).run(QUERY).subscribe({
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
    peak = Math.max(peak, residentBytes(pid));
    assert.equal(count, ROWS + extra);
    return { before, growth: peak - before };
  } finally {
    if (tx) await tx.rollback();
    await session.close();
  }
}

// Fetch size "all" reads the rows in one PULL; the driver's default (1000)
// in a thousand PULLs, the stream staying open between them; and so inside
// an explicit transaction, reading its snapshot and its own write.
test('a million rows stream to the driver in flat server memory', async (t) => {
  // Run against an optimised program only (ctest registers it there): a
  // sanitizer's quarantine keeps freed buffers resident, so the memory a
  // stream reuses would look like growth.
  const server = await startServer();
  const setup = neo4j.driver(server.url);
  try {
    const session = setup.session();
    try {
      // In slices, so that no one answer takes long on a loaded machine.
      const SLICE = 100_000;
      for (let from = 1; from <= ROWS; from += SLICE)
        await session.run(`UNWIND range(${from}, ${from + SLICE - 1}) AS i CREATE (:R {i: i})`);
    } finally {
      await session.close();
    }
  } finally {
    await setup.close();
  }
  for (const [fetchSize, explicit] of [[-1, false], [undefined, false], [undefined, true]]) {
    const name = `fetch size ${fetchSize ?? 'default'}${explicit ? ', explicit transaction' : ''}`;
    await t.test(name, async () => {
      const driver = neo4j.driver(server.url, undefined, fetchSize === undefined ? {} : { fetchSize });
      try {
        const { before, growth } = await growthWhileReading(driver, server.pid, explicit);
        t.diagnostic(`${name}: grew ${(growth / 1048576).toFixed(1)} MiB`);
        assert.ok(
          growth < MAX_GROWTH,
          `server grew by ${(growth / 1048576).toFixed(1)} MiB while streaming (from ${(before / 1048576).toFixed(1)} MiB)`,
        );
      } finally {
        await driver.close();
      }
    });
  }
});
