// The server image under QEMU (software emulation), driven from this machine
// only: user networking with restrict=on and explicit forwards (Bolt and
// HTTP from 127.0.0.1 ports, the log collector by a guest forward to a
// listener of this test). A database and its data are made over HTTP and
// read over Bolt with the JavaScript driver; databases are loaded, imported
// into, unloaded and dropped while the kernel's heap reports on the console
// are read; the heartbeat must come; the power button then stops the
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
  words: [`SKELVORN_API_KEY=${apiKey}`, 'SKELVORN_ALLOW_DROP_DATABASE=true'],
});

async function http(port, method, route, body) {
  const response = await fetch(`http://127.0.0.1:${port}${route}`, {
    method,
    headers: { 'content-type': 'application/json', 'x-api-key': apiKey },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(120_000),
  });
  return { status: response.status, body: await response.json() };
}

// A database file's bytes, and a copy of them put beside it under a new name.
async function copyFile(port, from, to) {
  const headers = { 'x-api-key': apiKey };
  const got = await fetch(`http://127.0.0.1:${port}/api/files/${from}`, { headers, signal: AbortSignal.timeout(60_000) });
  assert.equal(got.status, 200);
  const bytes = Buffer.from(await got.arrayBuffer());
  const put = await fetch(`http://127.0.0.1:${port}/api/files/${to}`, {
    method: 'PUT', headers, body: bytes, signal: AbortSignal.timeout(60_000),
  });
  assert.equal(put.status, 200, await put.text());
}

// What the console shows from now until `until` appears in it (bounded).
async function consoleDuring(machine, until, work) {
  const from = machine.text().length;
  await work();
  const start = Date.now();
  for (;;) {
    const text = machine.text().slice(from);
    if (until.test(text)) return text;
    if (Date.now() - start > 60_000) throw new Error(`no ${until} on the console:\n${text}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The figures of the kernel's heap reports in a stretch of the console.
const figures = (text, pattern) => [...text.matchAll(pattern)].map((m) => m.slice(1).map(Number));
const mainReleases = (text) => figures(text, /heap: release_unused \S+ main_regions=(\d+), heap_pages=(\d+), phys_free=(\d+) MB/g);
const dbCounts = (text) => figures(text, /^  db_count=(\d+) main_regions=\d+$/gm).map(([n]) => n);

// Loads, an import, an unload and a drop, read through the kernel's heap
// reports: each database loaded is counted once and counted out once, the
// database heap is scanned after each load and around its release, and the
// pages of both heaps go back to the page allocator. Returns the figures for
// the log.
async function heapSteps(machine, port) {
  // The main heap's figures before: an empty import ends with the release.
  const before = mainReleases(await consoleDuring(machine, /heap: release_unused/, async () => {
    assert.equal((await http(port, 'POST', '/api/import', { cypher: '', database: 'imaged' })).status, 200);
  })).at(-1);
  await copyFile(port, 'imaged', 'copy1');
  await copyFile(port, 'imaged', 'copy2');
  const loads = [];
  for (const [name, file] of [['c1', 'copy1.skdb'], ['c2', 'copy2.skdb']]) {
    const text = await consoleDuring(machine, /released unused heap pages/, async () => {
      const loaded = await http(port, 'POST', '/api/databases/load', { name, file });
      assert.equal(loaded.status, 200, JSON.stringify(loaded.body));
    });
    // The database heap is scanned once the graph is built, before its statistics.
    assert.match(text, /heap: db_scan OK[^]*=== DB HEAP STATS ===[^]*heap: db_shrink_regions \S+ reclaimed[^]*heap: release_unused \S+ main_regions/);
    assert.doesNotMatch(text, /!!!|db_release_unused/);
    loads.push(text);
  }
  assert.deepEqual([...dbCounts(loads[0]), ...dbCounts(loads[1])], [1, 2]);
  const loadedFree = figures(loads[1], /  phys: total=\d+ free=(\d+) /g).at(-1)[0];

  // An import's body (24 MiB, on the main heap) goes back to the page
  // allocator at its end.
  const big = `RETURN size('${'x'.repeat(24 << 20)}') AS n`;
  const imported = await consoleDuring(machine, /released unused heap pages/, async () => {
    const r = await http(port, 'POST', '/api/import', { cypher: big, database: 'imaged' });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.equal(r.body.executed, 1, JSON.stringify(r.body));
  });
  const afterImport = mainReleases(imported).at(-1);
  assert.ok(afterImport, `no main heap release after the import:\n${imported}`);

  const removed = [];
  for (const [method, route] of [['POST', '/api/databases/c1/unload'], ['DELETE', '/api/databases/c2']]) {
    const text = await consoleDuring(machine, /released database heap regions/, async () => {
      const r = await http(port, method, route);
      assert.equal(r.status, 200, JSON.stringify(r.body));
    });
    assert.match(text, new RegExp(['scanning the database heap before drop', 'heap: db_scan OK',
      'scanning the database heap after drop', 'heap: db_scan OK', 'heap: db_release_unused \\S+ freed',
      'scanning the database heap after release', 'heap: db_scan OK', 'heap: release_unused \\S+ main_regions',
      '=== DB HEAP STATS ===', 'released database heap regions'].join('[^]*')));
    assert.doesNotMatch(text, /!!!/);
    removed.push(text);
  }
  // The import counted no database out: the unload leaves one, the drop none.
  assert.deepEqual([...dbCounts(removed[0]), ...dbCounts(removed[1])], [1, 0]);
  // A few blocks made while a load ran may outlive its database and keep
  // their pages; the graphs' regions went.
  const [dbRegions, dbPages] = figures(removed[1], /^  db_regions=(\d+) db_pages=(\d+) /gm).at(-1);
  assert.ok(dbPages <= 8, `database heap left with ${dbRegions} regions, ${dbPages} pages`);
  const finalFree = figures(removed[1], /  heap_pages=\d+ phys_free=(\d+)\/\d+/g).at(-1)[0];
  const after = mainReleases(removed[1]).at(-1);
  return { before, afterImport, after, loadedFree, finalFree, dbPages };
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
  let heap;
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
    const saved = await http(ports.httpPort, 'POST', '/api/save');
    assert.equal(saved.status, 200, JSON.stringify(saved.body));
    heap = await heapSteps(first, ports.httpPort);
    // The heartbeat's first line comes 10 s after the boot's end.
    const start = Date.now();
    while (!/heartbeat: up=\d+s ticks=\d+ disk_fs=(free|locked) net=(free|locked) fds=\d+ socks=\d+/.test(first.text())) {
      if (Date.now() - start > 60_000) throw new Error('no heartbeat within 60 s');
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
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

  assert.match(console1, /Dorvani: log exporter \S+ 10\.0\.2\.100:5140/);

  // The exporter's lines: kernel messages as JSON, the boot's among them,
  // the exporter's own start and the heartbeat (at the debug level).
  const exported = collector.lines.map((line) => JSON.parse(line));
  assert.ok(exported.some((l) => l.src === 'kernel' && /cmdline parsed/.test(l.msg)),
    `exported: ${collector.lines.slice(0, 5).join('\n')}`);
  assert.ok(exported.some((l) => l.lvl === 'INFO' && /^Dorvani: log exporter \u2192 10\.0\.2\.100:5140/.test(l.msg)));
  assert.ok(exported.some((l) => l.lvl === 'DEBUG' && /^heartbeat: up=\d+s ticks=\d+ /.test(l.msg)),
    `no heartbeat among ${exported.length} exported lines`);

  // The main heap gave back what the import took: its pages (and the
  // machine's free memory) are where they were before the import, not
  // 24 MiB and more above; the database heap's pages all went back.
  const [, heapBefore, freeBefore] = heap.before;
  const [, heapAfterImport, freeAfterImport] = heap.afterImport;
  assert.ok(heapAfterImport < heapBefore + 2048, JSON.stringify(heap));
  assert.ok(freeAfterImport + 8 > freeBefore, JSON.stringify(heap));
  assert.ok(heap.finalFree > heap.loadedFree, JSON.stringify(heap));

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
  console.log(`main heap [regions, pages, free MB]: before the import ${heap.before}, after it ${heap.afterImport}, ` +
    `at the end ${heap.after}; free pages with two databases loaded ${heap.loadedFree}, after both went ${heap.finalFree}`);
});
