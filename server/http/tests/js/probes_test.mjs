// The public probes of the running server: readiness, health and the
// metrics text, which promtool (Debian's prometheus) must accept.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { startServer, curl, query, VERSIONS } from './harness.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });

function hasPromtool() {
  try {
    execFileSync('promtool', ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

for (const version of VERSIONS) {
  test(`HTTP/${version}: ready, health and metrics without the key`, async () => {
    await query(server, 'CREATE (:M)-[:R]->(:M)');
    const ready = await curl(server, version, '/api/ready', {});
    assert.equal(ready.status, 200);
    assert.equal(ready.body.toString(), '{"status":"ready"}');

    const health = await curl(server, version, '/api/health', {});
    assert.equal(health.status, 200);
    assert.equal(health.headers['content-type'], 'application/json');
    const h = JSON.parse(health.body);
    assert.equal(h.status, 'ok');
    assert.equal(h.auth_required, true);
    assert.deepEqual(h.databases.map((d) => d.name), ['other', 'ro', 'skelvorn']);
    const own = h.databases.find((d) => d.name === 'skelvorn');
    assert.equal(own.default, true);
    assert.ok(own.nodes >= 2 && own.edges >= 1, JSON.stringify(own));
    assert.equal(h.memory_bytes, h.databases.reduce((sum, d) => sum + d.memory_bytes, 0));

    const metrics = await curl(server, version, '/metrics', {});
    assert.equal(metrics.status, 200);
    assert.equal(metrics.headers['content-type'], 'text/plain; version=0.0.4; charset=utf-8');
    const text = metrics.body.toString();
    assert.match(text, /^# HELP skelvorn_memory_bytes Current allocated memory in bytes\.\n/);
    assert.match(text, new RegExp(`\nskelvorn_nodes\\{db="skelvorn"\\} ${own.nodes}\n`));
    assert.match(text, new RegExp(`\nskelvorn_edges\\{db="skelvorn"\\} ${own.edges}\n$`));
    if (hasPromtool()) execFileSync('promtool', ['check', 'metrics'], { input: text });
  });
}
