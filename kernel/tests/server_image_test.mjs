// The server image under QEMU (software emulation), driven from this machine
// only: user networking with restrict=on and explicit forwards (Bolt and
// HTTP from 127.0.0.1 ports, the log collector by a guest forward to a
// listener of this test). A database and its data are made over HTTP and
// read over Bolt with the JavaScript driver; the power button then stops the
// machine after the server's final save, and the machine boots again from
// the same disk (fresh at the first boot, formatted by the kernel) and the
// data is read back.
// Run with `node --test`; SKELVORN_IMAGE names the image, SKELVORN_DRIVER_DIR
// the folder whose node_modules hold the driver, CPUS the processor count.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { bootImage, freePort, powerDown } from './server_image.mjs';

const image = process.env.SKELVORN_IMAGE;
const driverDir = process.env.SKELVORN_DRIVER_DIR;
if (!image || !driverDir) throw new Error('SKELVORN_IMAGE and SKELVORN_DRIVER_DIR name the image and the driver');
const neo4j = createRequire(path.join(driverDir, 'package.json'))('neo4j-driver');
const cpus = process.env.CPUS ?? '1';
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'skv-image-'));
const apiKey = 'skv_0123456789abcdef0123456789abcdef';

after(() => fs.rmSync(work, { recursive: true, force: true }));

// Lines that reach a listener on 127.0.0.1, one connection at a time.
async function startCollector() {
  const lines = [];
  let partial = '';
  const server = net.createServer((socket) => {
    socket.setEncoding('utf8');
    socket.on('data', (d) => {
      partial += d;
      const parts = partial.split('\n');
      partial = parts.pop();
      lines.push(...parts);
    });
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { lines, port: server.address().port, close: () => server.close() };
}

// One boot with the collector and the API key; resolves once the server's
// banner is complete on the console.
const boot = ({ boltPort, httpPort, collectorPort, name }) => bootImage({
  image, cpus, disk: path.join(work, 'disk.img'), work, name, boltPort, httpPort, collectorPort,
  words: [`SKELVORN_API_KEY=${apiKey}`],
});

async function http(port, method, route, body) {
  const response = await fetch(`http://127.0.0.1:${port}${route}`, {
    method,
    headers: { 'content-type': 'application/json', 'x-api-key': apiKey },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(60_000),
  });
  return { status: response.status, body: await response.json() };
}

async function boltRead(port, query) {
  const driver = neo4j.driver(`bolt://127.0.0.1:${port}`, undefined, { connectionTimeout: 60_000 });
  try {
    const result = await driver.executeQuery(query, {}, { database: 'imaged' });
    return result.records.map((r) => r.toObject());
  } finally {
    await driver.close();
  }
}

// The hundred items the first boot writes, as Bolt reads them.
async function readItemsBack(port) {
  const rows = await boltRead(port, 'MATCH (i:Item) RETURN count(i) AS items, sum(i.n) AS total');
  assert.equal(rows.length, 1);
  assert.equal(Number(rows[0].items), 100);
  assert.equal(Number(rows[0].total), 5050);
}

test('the server image serves HTTP and Bolt, exports its log, stops on the power button and keeps its data across a reboot', async () => {
  fs.writeFileSync(path.join(work, 'disk.img'), Buffer.alloc(0));
  fs.truncateSync(path.join(work, 'disk.img'), 64 << 20);
  const collector = await startCollector();
  after(() => collector.close());
  const ports = { boltPort: await freePort(), httpPort: await freePort(), collectorPort: collector.port };

  const first = await boot({ ...ports, name: 'first' });
  try {
    const health = await http(ports.httpPort, 'GET', '/api/health');
    assert.equal(health.status, 200);
    first.answerMs = Date.now() - first.started;
    const created = await http(ports.httpPort, 'POST', '/api/databases', { name: 'imaged' });
    assert.equal(created.status, 200, JSON.stringify(created.body));
    const wrote = await http(ports.httpPort, 'POST', '/api/query', {
      database: 'imaged',
      query: "UNWIND range(1, 100) AS i CREATE (:Item {n: i, name: 'item ' + toString(i)})",
    });
    assert.equal(wrote.status, 200, JSON.stringify(wrote.body));
    await readItemsBack(ports.boltPort);
  } catch (error) {
    first.kill();
    throw new Error(`${error.message}\n---- console ----\n${first.text()}`);
  }
  const how = await powerDown(first);
  const console1 = first.text();
  assert.equal(how.signal, null, `the machine did not stop by itself:\n${console1}`);
  assert.doesNotMatch(console1, /!!!/);
  assert.match(console1, /saved database 'imaged': 100 nodes/);
  assert.match(console1, /DorvaniFS: unmounted cleanly/);

  // The exporter's lines: kernel messages as JSON, the boot's among them.
  const exported = collector.lines.map((line) => JSON.parse(line));
  assert.ok(exported.some((l) => l.src === 'kernel' && /cmdline parsed/.test(l.msg)),
    `exported: ${collector.lines.slice(0, 5).join('\n')}`);

  const second = await boot({ ...ports, name: 'second' });
  try {
    await readItemsBack(ports.boltPort);
  } catch (error) {
    second.kill();
    throw new Error(`${error.message}\n---- console ----\n${second.text()}`);
  }
  const how2 = await powerDown(second);
  assert.equal(how2.signal, null, `the second boot did not stop by itself:\n${second.text()}`);
  console.log(`boot to banner ${first.bootMs} ms, to the first HTTP answer ${first.answerMs} ms, on ${cpus} processors`);
});
