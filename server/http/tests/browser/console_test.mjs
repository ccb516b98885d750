// The console in a real browser: headless Chromium (Debian's `chromium`)
// driven over the DevTools protocol against the running test server. Load
// the page, give the API key it asks for, run a CREATE and a MATCH, see the
// rows and the drawing, save a query and find it after a reload.
// Screenshots are kept as test artefacts (chromium.mjs says where). Run
// with node --experimental-websocket.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { KEY } from '../js/harness.mjs';
import { startServerAndBrowser } from './chromium.mjs';

let running;
let server;
let page;
before(async () => { running = await startServerAndBrowser(); ({ server, page } = running); });
after(() => running?.stop());

const $ = (id) => `document.getElementById(${JSON.stringify(id)})`;

async function run(query) {
  await page.eval(`${$('editor')}.value = ${JSON.stringify(query)}; ${$('run')}.click(); true`);
  return page.until(`/rows in/.test(${$('status')}.textContent) || ${$('status')}.className === 'error'`, query);
}

test('the console: key, queries, table and drawing, saved queries after a reload', { timeout: 240_000 }, async () => {
  const loaded = page.event('Page.loadEventFired');
  await page.send('Page.navigate', { url: `${server.url}/` });
  await loaded;

  // The server has a key: the console asks for it once, however many
  // requests were refused.
  await page.until(`${$('key-dialog')}.open`, 'the key prompt');
  await page.screenshot('1-key-prompt');
  await page.eval(`${$('key-input')}.value = ${JSON.stringify(KEY)}; ${$('key-ok')}.click(); true`);
  await page.until(`!${$('key-dialog')}.open`, 'the prompt to close');

  await run("CREATE (:Person {name: 'ann'})-[:KNOWS {since: 2020}]->(:Person {name: 'bob'})");
  assert.equal(await page.eval(`${$('status')}.className`), 'muted', await page.eval(`${$('status')}.textContent`));
  // The schema panel reloads after a write: labels, types and keys from
  // GET /api/schema; a chip puts a query for its name in the editor.
  await page.until(`[...document.querySelectorAll('#schema .chip')].some((b) => b.textContent === 'KNOWS')`, 'the schema panel');
  assert.deepEqual(await page.eval(`[...document.querySelectorAll('#schema .chip')].map((b) => b.textContent)`),
    ['Person', 'KNOWS', 'name', 'since']);
  await page.eval(`document.querySelector('#schema .chip').click(); true`);
  assert.equal(await page.eval(`${$('editor')}.value`), 'MATCH (n:Person) RETURN n LIMIT 25');
  await run('MATCH (a:Person)-[k:KNOWS]->(b:Person) RETURN a, k, b, b.name AS name');
  const rows = await page.eval(`[...document.querySelectorAll('#view-table tbody tr')].map((tr) => [...tr.cells].map((c) => c.textContent))`);
  assert.equal(rows.length, 1);
  assert.match(rows[0][0], /^\(:Person \{"name":"ann"\}\)$/);
  assert.match(rows[0][1], /^\[:KNOWS \{"since":2020\}\]$/);
  assert.match(rows[0][2], /^\(:Person \{"name":"bob"\}\)$/);
  assert.equal(rows[0][3], 'bob');
  const headers = await page.eval(`[...document.querySelectorAll('#view-table th')].map((th) => th.textContent)`);
  assert.deepEqual(headers, ['a', 'k', 'b', 'name']);
  await page.screenshot('2-table');

  await page.eval(`document.querySelector('#views button[data-view=json]').click(); true`);
  const json = JSON.parse(await page.eval(`${$('view-json')}.textContent`));
  assert.deepEqual(json.columns, ['a', 'k', 'b', 'name']);

  // The drawing holds both nodes and the relationship between them; a node
  // is painted where the layout put it (not the background).
  await page.eval(`document.querySelector('#views button[data-view=graph]').click(); true`);
  assert.equal(await page.eval(`${$('graph')}.dataset.nodes`), '2');
  assert.equal(await page.eval(`${$('graph')}.dataset.edges`), '1');
  await page.until(`${$('graph')}.dataset.layout === 'done'`, 'the layout');
  const painted = await page.eval(`(() => {
    const c = ${$('graph')}; const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i] > 0) ++n; return n; })()`);
  assert.ok(painted > 500, `painted pixels: ${painted}`);
  await page.screenshot('3-graph');

  // Save the query under a name (the browser's prompt answered here), then
  // find it again after a reload, the key remembered.
  const dialog = page.event('Page.javascriptDialogOpening');
  // Clicked from a timer: the prompt blocks the page until it is answered.
  await page.eval(`setTimeout(() => ${$('save')}.click(), 0); true`);
  assert.equal((await dialog).type, 'prompt');
  await page.send('Page.handleJavaScriptDialog', { accept: true, promptText: 'friends of ann' });
  await page.until(`[...document.querySelectorAll('#saved .pick')].some((b) => b.textContent === 'friends of ann')`, 'the saved query');

  const reloaded = page.event('Page.loadEventFired');
  await page.send('Page.reload');
  await reloaded;
  await page.until(`[...document.querySelectorAll('#saved .pick')].some((b) => b.textContent === 'friends of ann')`, 'the saved query after a reload');
  assert.equal(await page.eval(`${$('key-dialog')}.open`), false);
  await page.eval(`[...document.querySelectorAll('#saved .pick')].find((b) => b.textContent === 'friends of ann').click(); true`);
  assert.equal(await page.eval(`${$('editor')}.value`), 'MATCH (a:Person)-[k:KNOWS]->(b:Person) RETURN a, k, b, b.name AS name');
  await page.screenshot('4-after-reload');
});

test('the graph view: a colour of its own for each label, and 12,000 nodes drawn in part with a note', { timeout: 240_000 }, async (t) => {
  const loaded = page.event('Page.loadEventFired');
  await page.send('Page.navigate', { url: `${server.url}/` });
  await loaded;
  await page.until(`!${$('key-dialog')}.open`, 'the console without a prompt');

  // Twelve labels, more than the palette holds: twelve colours.
  const labels = Array.from({ length: 12 }, (_, i) => `Tint${i}`);
  await run(`CREATE ${labels.map((l, i) => `(:${l}:Tinted {name: 't${i}'})`).join(', ')}`);
  await run('MATCH (n:Tinted) RETURN n');
  await page.eval(`document.querySelector('#views button[data-view=graph]').click(); true`);
  assert.equal(await page.eval(`${$('graph')}.dataset.nodes`), '12');
  const colours = await page.eval(`[...document.querySelectorAll('#legend input[type=color]')].map((i) => i.value)`);
  assert.equal(colours.length, 12);
  assert.equal(new Set(colours).size, 12, `colours: ${colours}`);
  await page.screenshot('5-labels');

  // One row holds them all: the answer's rows stop at 10,000.
  await run('UNWIND range(1, 12000) AS i CREATE (:Big {i: i})');
  await run('MATCH (n:Big) RETURN collect(n) AS nodes');
  const drawn = await page.eval(`(() => {
    const t0 = performance.now();
    document.querySelector('#views button[data-view=graph]').click();
    return performance.now() - t0; })()`);
  t.diagnostic(`12,000 nodes: shown in ${Math.round(drawn)} ms`);
  assert.equal(await page.eval(`${$('graph')}.dataset.total`), '12000');
  assert.equal(await page.eval(`${$('graph')}.dataset.nodes`), '10000');
  assert.equal(await page.eval(`document.getElementById('graph-note').textContent`),
    'Drawing the first 10,000 of 12,000 nodes; the table and JSON views show them all.');
  await page.screenshot('6-ten-thousand');
});

test('the API reference page renders the server\'s own document, loading nothing from elsewhere', { timeout: 120_000 }, async () => {
  const doc = await (await fetch(`${server.url}/api/openapi.json`)).json();
  let operations = 0;
  for (const item of Object.values(doc.paths))
    for (const m of ['get', 'put', 'post', 'delete', 'patch', 'head', 'options']) if (item[m]) operations += 1;
  assert.ok(operations > 30);

  const requested = [];
  const listener = (msg) => { if (msg.method === 'Network.requestWillBeSent') requested.push(msg.params.request.url); };
  page.listeners.push(listener);
  await page.send('Network.enable');
  try {
    const loaded = page.event('Page.loadEventFired');
    await page.send('Page.navigate', { url: `${server.url}/api/docs` });
    await loaded;
    await page.until(`document.body.dataset.operations === '${operations}'`, 'every operation on the page');
  } finally {
    page.listeners = page.listeners.filter((l) => l !== listener);
    await page.send('Network.disable');
  }
  assert.deepEqual(requested.filter((u) => !u.startsWith(server.url)), [], 'requests to other origins');
  assert.ok(requested.includes(`${server.url}/api/openapi.json`));
  assert.equal(await page.eval(`document.title`), `${doc.info.title} Reference`);
  assert.equal(await page.eval(`document.querySelectorAll('section.op').length`), operations);
  assert.equal(await page.eval(`document.querySelectorAll('nav a').length`), operations);
  assert.match(await page.eval(`document.querySelector('section.op h3').textContent`), /^(GET|POST|PUT|DELETE)\//);
  await page.screenshot('7-api-docs');
});
