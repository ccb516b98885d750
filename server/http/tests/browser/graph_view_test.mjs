// The console's graph view as a person reads it: graphs of 100, 1,000 and
// 10,000 nodes in communities joined by few relationships, each drawn by
// the console in headless Chromium from a query against the test server.
// Measured from the places the layout gives (window.graphLayout) and from a
// screenshot of the canvas: the nodes spread over the view instead of
// lining its border, few cover each other, communities lie apart, and
// relationships are longer than the nodes are wide. The layout's time is
// reported, not asserted. Run with node --experimental-websocket.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { KEY } from '../js/harness.mjs';
import { startServerAndBrowser } from './chromium.mjs';

let running;
let server;
let page;
after(() => running?.stop());

before(async () => {
  running = await startServerAndBrowser();
  ({ server, page } = running);
  const loaded = page.event('Page.loadEventFired');
  await page.send('Page.navigate', { url: `${server.url}/` });
  await loaded;
  await page.until(`document.getElementById('key-dialog').open`, 'the key prompt');
  await page.eval(`document.getElementById('key-input').value = ${JSON.stringify(KEY)};
    document.getElementById('key-ok').click(); true`);
  await page.until(`!document.getElementById('key-dialog').open`, 'the prompt to close');
});

async function query(text, parameters = {}) {
  const response = await fetch(`${server.url}/api/query`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-api-key': KEY },
    body: JSON.stringify({ query: text, parameters }),
  });
  const body = await response.json();
  assert.equal(response.status, 200, JSON.stringify(body));
  return body;
}

// `n` nodes in `communities` equal parts, labelled C0, C1, … by part, with
// g = n to tell the graphs apart. Each node has two relationships to
// random nodes of its own part; each part two to other parts. Made once;
// resolves to the number of relationships.
const made = new Map();
function makeGraph(n, communities) {
  if (!made.has(n)) made.set(n, createGraph(n, communities));
  return made.get(n);
}

async function createGraph(n, communities) {
  let seed = n;
  const random = () => {
    seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
    return seed / 4294967296;
  };
  const size = n / communities;
  for (let c = 0; c < communities; ++c) {
    const nodes = await query(
      `UNWIND range($from, $to - 1) AS i CREATE (:C${c} {g: $g, c: $c, i: i, name: 'n' + toString(i)})`,
      { from: c * size, to: (c + 1) * size, g: n, c });
    assert.equal(nodes.stats.nodes_created, size);
  }
  const inside = [], across = [];
  for (let i = 0; i < n; ++i) {
    const from = Math.floor(i / size) * size;
    for (let k = 0; k < 2; ++k) {
      const j = from + Math.floor(random() * size);
      if (j !== i) inside.push([i, j]);
    }
  }
  for (let c = 0; c < communities; ++c) {
    for (let k = 0; k < 2; ++k) {
      const d = (c + 1 + Math.floor(random() * (communities - 1))) % communities;
      across.push([c * size + Math.floor(random() * size), d * size + Math.floor(random() * size)]);
    }
  }
  for (const [type, pairs] of [['LINK', inside], ['BRIDGE', across]]) {
    const relationships = await query(
      `MATCH (n {g: $g}) WITH n ORDER BY n.i WITH collect(n) AS nodes
       UNWIND $pairs AS pair WITH nodes[pair[0]] AS a, nodes[pair[1]] AS b CREATE (a)-[:${type}]->(b)`,
      { g: n, pairs });
    assert.equal(relationships.stats.relationships_created, pairs.length);
  }
  return inside.length + across.length;
}

// The pixels of a PNG as Chromium writes it (8 bits a channel, RGB or RGBA,
// not interlaced): { width, height, channels, data } with the filters
// undone.
function decodePng(png) {
  let at = 8;
  let width, height, channels;
  const compressed = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.equal(body[8], 8, 'bit depth');
      assert.equal(body[12], 0, 'interlace');
      channels = { 2: 3, 6: 4 }[body[9]];
      assert.ok(channels, `colour type ${body[9]}`);
    } else if (type === 'IDAT') {
      compressed.push(body);
    }
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(compressed));
  const stride = width * channels;
  const data = Buffer.alloc(height * stride);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; ++x) {
      const left = x >= channels ? data[y * stride + x - channels] : 0;
      const up = y > 0 ? data[(y - 1) * stride + x] : 0;
      const corner = x >= channels && y > 0 ? data[(y - 1) * stride + x - channels] : 0;
      let value = line[x];
      if (filter === 1) value += left;
      else if (filter === 2) value += up;
      else if (filter === 3) value += (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - corner;
        const pa = Math.abs(p - left), pb = Math.abs(p - up), pc = Math.abs(p - corner);
        value += pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
      }
      data[y * stride + x] = value & 0xff;
    }
  }
  return { width, height, channels, data };
}

// From the layout's places on the canvas and each node's community.
function measureLayout(layout, community) {
  const { x, y, radius: r, width, height } = layout;
  const n = x.length;
  // The border ring the old layout made: nodes this close to an edge.
  const margin = 0.08 * Math.min(width, height);
  let onBorder = 0;
  for (let i = 0; i < n; ++i) {
    if (x[i] < margin || y[i] < margin || x[i] > width - margin || y[i] > height - margin) ++onBorder;
  }
  const boxWidth = Math.max(...x) - Math.min(...x), boxHeight = Math.max(...y) - Math.min(...y);
  const covered = new Uint8Array(n);
  let overlapping = 0, inside = 0, insidePairs = 0, across = 0, acrossPairs = 0;
  for (let i = 0; i < n; ++i) {
    for (let j = i + 1; j < n; ++j) {
      const d = Math.hypot(x[i] - x[j], y[i] - y[j]);
      if (d < 2 * r) { ++overlapping; covered[i] = covered[j] = 1; }
      if (community[i] === community[j]) { inside += d; ++insidePairs; } else { across += d; ++acrossPairs; }
    }
  }
  let length = 0, visible = 0;
  for (let k = 0; k < layout.src.length; ++k) {
    const d = Math.hypot(x[layout.src[k]] - x[layout.dst[k]], y[layout.src[k]] - y[layout.dst[k]]);
    length += d;
    if (d > 2 * r) ++visible;
  }
  return {
    radius: r,
    border: onBorder / n,
    box: (boxWidth * boxHeight) / (width * height),
    overlapPairs: overlapping / ((n * (n - 1)) / 2),
    overlapNodes: covered.reduce((a, b) => a + b, 0) / n,
    clusters: inside / insidePairs / (across / acrossPairs),
    edgeLength: length / layout.src.length / r,
    edgesVisible: visible / layout.src.length,
  };
}

// From the screenshot of the canvas: how much is painted, how much of that
// lies in a band along the border, and how far the painting reaches.
function measurePixels({ width, height, channels, data }) {
  const band = 0.06 * Math.min(width, height);
  let painted = 0, inBand = 0;
  let left = width, right = 0, top = height, bottom = 0;
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const at = (y * width + x) * channels;
      if (Math.min(data[at], data[at + 1], data[at + 2]) > 235) continue;
      ++painted;
      if (x < band || y < band || x >= width - band || y >= height - band) ++inBand;
      left = Math.min(left, x);
      right = Math.max(right, x);
      top = Math.min(top, y);
      bottom = Math.max(bottom, y);
    }
  }
  return {
    painted: painted / (width * height),
    inBand: inBand / Math.max(painted, 1),
    reach: [(right - left) / width, (bottom - top) / height],
  };
}

// Runs the query that returns graph `n` in the console and shows the graph
// view; resolves once the layout is done. The page answers while the
// layout runs: it is laid out in steps.
async function showGraph(n) {
  await page.eval(`document.querySelector('#views button[data-view=table]').click(); true`);
  // Two rows, the nodes and the relationships, each in one list: the
  // answer's rows stop at 10,000.
  await page.eval(`document.getElementById('editor').value =
    'MATCH (n {g: ${n}}) RETURN collect(n) AS graph UNION ALL MATCH ({g: ${n}})-[r]->() RETURN collect(r) AS graph';
    document.getElementById('run').click(); true`);
  await page.until(`/rows in/.test(document.getElementById('status').textContent) ||
    document.getElementById('status').className === 'error'`, 'the answer', 1200);
  assert.match(await page.eval(`document.getElementById('status').textContent`), /^2 rows in/);

  await page.eval(`document.querySelector('#views button[data-view=graph]').click(); true`);
  const states = new Set();
  assert.match(String(await page.eval(`document.getElementById('graph').dataset.layout`)), /^(running|done)$/);
  for (let i = 0; i < 6000; ++i) {
    const state = await page.eval(`document.getElementById('graph').dataset.layout`);
    states.add(state);
    if (state === 'done') break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(states.has('done'), `layout states seen: ${[...states]}`);
  if (n >= 1000) assert.ok(states.has('running'), `layout states seen: ${[...states]}`);
}

const round = (v) => (Math.abs(v) >= 10 ? Math.round(v) : Number(v.toPrecision(3)));

for (const { n, communities } of [{ n: 100, communities: 5 }, { n: 1000, communities: 10 }, { n: 10000, communities: 20 }]) {
  test(`the graph view of ${n.toLocaleString('en')} nodes in ${communities} communities`, { timeout: 600_000 }, async (t) => {
    const relationships = await makeGraph(n, communities);

    await showGraph(n);
    assert.equal(await page.eval(`document.getElementById('graph').dataset.nodes`), String(n));
    assert.equal(await page.eval(`document.getElementById('graph').dataset.edges`), String(relationships));
    const layout = await page.eval('window.graphLayout()');
    assert.equal(layout.state, 'done');
    assert.equal(layout.ids.length, n);
    assert.equal(layout.src.length, relationships);
    const nodes = await query('MATCH (n {g: $g}) RETURN n', { g: n });
    const communityOf = new Map(nodes.rows.map(([node]) => [node.id, node.properties.c]));
    const figures = measureLayout(layout, layout.ids.map((id) => communityOf.get(id)));

    const box = await page.eval(`(() => { const b = document.getElementById('graph').getBoundingClientRect();
      return { x: b.x + window.scrollX, y: b.y + window.scrollY, width: b.width, height: b.height }; })()`);
    const pixels = measurePixels(decodePng(await page.screenshot(`graph-${n}`, box)));
    t.diagnostic(`${n} nodes, ${relationships} relationships: ` + JSON.stringify({
      layoutMs: Math.round(layout.ms), stepMs: Math.round(layout.stepMs), steps: layout.steps,
      ...Object.fromEntries(Object.entries(figures).map(([k, v]) => [k, round(v)])),
      pixels: { painted: round(pixels.painted), inBand: round(pixels.inBand), reach: pixels.reach.map(round) },
    }));

    // Spread: few nodes near the border, the layout fills the view.
    assert.ok(figures.border < 0.15, `nodes near the border: ${figures.border}`);
    assert.ok(figures.box > 0.3, `share of the view the layout fills: ${figures.box}`);
    // Overlap: nodes drawn apart where there is room for them to be.
    if (n <= 1000) {
      assert.ok(figures.overlapNodes < 0.05, `nodes covering another: ${figures.overlapNodes}`);
      assert.ok(figures.overlapPairs < 0.001, `pairs of nodes overlapping: ${figures.overlapPairs}`);
    }
    // Communities apart, relationships to be seen between the nodes.
    assert.ok(figures.clusters < 0.5, `distance inside over distance across communities: ${figures.clusters}`);
    assert.ok(figures.edgeLength > 2, `mean relationship length in node radii: ${figures.edgeLength}`);
    if (n <= 1000) assert.ok(figures.edgesVisible > 0.9, `relationships longer than two radii: ${figures.edgesVisible}`);
    // The screenshot: drawn, over most of the view, not along its border.
    assert.ok(pixels.painted > 0.01, `painted share of the canvas: ${pixels.painted}`);
    assert.ok(pixels.inBand < 0.15, `share of the painting along the border: ${pixels.inBand}`);
    assert.ok(pixels.reach[0] > 0.4 && pixels.reach[1] > 0.4, `reach of the painting: ${pixels.reach}`);
  });
}

test('the graph view zooms about the pointer, pans by dragging and fits again on a double click', { timeout: 120_000 }, async () => {
  await makeGraph(100, 5);
  await showGraph(100);
  const places = () => page.eval(`(() => { const l = window.graphLayout(); return { x: l.x, y: l.y, radius: l.radius }; })()`);
  // Events at a place on the canvas, given in the canvas's own pixels;
  // resolves to the place the event names (mouse events name whole CSS
  // pixels).
  const send = (type, x, y, extra = '') => page.eval(`(() => {
    const c = document.getElementById('graph'), b = c.getBoundingClientRect();
    const init = { clientX: Math.round(b.left + ${x} * b.width / c.width), clientY: Math.round(b.top + ${y} * b.height / c.height),
      bubbles: true, cancelable: true ${extra} };
    c.dispatchEvent(new (${type === 'wheel' ? 'WheelEvent' : 'MouseEvent'})('${type}', init));
    return [(init.clientX - b.left) * c.width / b.width, (init.clientY - b.top) * c.height / b.height]; })()`);
  const fitted = await places();

  // Zoomed in about the pointer: every node moves away from it by the
  // wheel's factor, and nodes are drawn larger.
  const [px, py] = await send('wheel', fitted.x[0], fitted.y[0], ', deltaY: -300');
  const zoomed = await places();
  const factor = Math.exp(300 * 0.0015);
  for (let i = 0; i < zoomed.x.length; ++i) {
    assert.ok(Math.abs(zoomed.x[i] - (px + (fitted.x[i] - px) * factor)) < 1e-6 &&
      Math.abs(zoomed.y[i] - (py + (fitted.y[i] - py) * factor)) < 1e-6, `node ${i}`);
  }
  assert.ok(zoomed.radius > fitted.radius, `radius ${zoomed.radius} against ${fitted.radius}`);

  // Dragged: every node moves with the pointer.
  const [fromX, fromY] = await send('mousedown', 100, 100);
  const [toX, toY] = await send('mousemove', 150, 120);
  await send('mouseup', 150, 120);
  const panned = await places();
  for (let i = 0; i < panned.x.length; ++i) {
    assert.ok(Math.abs(panned.x[i] - zoomed.x[i] - (toX - fromX)) < 1e-6 &&
      Math.abs(panned.y[i] - zoomed.y[i] - (toY - fromY)) < 1e-6, `node ${i}`);
  }

  // A double click fits the graph into the view again, as it was drawn.
  await send('dblclick', 150, 120);
  assert.deepEqual(await places(), fitted);
});
