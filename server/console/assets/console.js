// The Skelvorn console: queries over POST /api/query, the schema from
// GET /api/schema, saved queries and styles through /api/studio. Plain
// browser JavaScript, no build step.
'use strict';

const $ = (id) => document.getElementById(id);
const HISTORY_KEY = 'skelvorn.history';
const API_KEY = 'skelvorn.apiKey';
const HISTORY_MAX = 50;
const PALETTE = ['#e76f51', '#2a9d8f', '#e9c46a', '#457b9d', '#9d4edd', '#f4a261', '#6a994e', '#bc4749'];
// The drawing shows at most this many nodes (the first ones of the result);
// the table and the JSON show everything.
const MAX_DRAWN_NODES = 10000;

const state = {
  result: null,
  view: 'table',
  styles: { nodes: {}, edges: {} },
  history: JSON.parse(localStorage.getItem(HISTORY_KEY) || '[]'),
  historyAt: -1,
  // The result the graph view shows and its nodes and relationships.
  drawn: null,
};

// ---- requests

function database() { return $('database').value.trim(); }
function dbQuery() { return database() ? '?database=' + encodeURIComponent(database()) : ''; }

// One prompt at a time: requests refused together wait for the same answer.
let keyPrompt = null;
function askForKey() {
  if (keyPrompt) return keyPrompt;
  keyPrompt = new Promise((resolve) => {
    const dialog = $('key-dialog');
    $('key-input').value = localStorage.getItem(API_KEY) || '';
    dialog.addEventListener('close', () => {
      localStorage.setItem(API_KEY, $('key-input').value.trim());
      keyPrompt = null;
      resolve();
    }, { once: true });
    dialog.showModal();
  });
  return keyPrompt;
}

// fetch with the API key; asks for a key on 401 and tries once more.
async function api(method, path, body, retried) {
  const headers = {};
  const key = localStorage.getItem(API_KEY);
  if (key) headers['X-API-Key'] = key;
  const init = { method, headers };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(path, init);
  if (response.status === 401 && !retried) {
    await askForKey();
    return api(method, path, body, true);
  }
  const text = await response.text();
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch (e) { data = { error: text }; }
  if (!response.ok) throw new Error((data && data.error) || response.status + ' ' + response.statusText);
  return data;
}

// ---- running queries

function setStatus(text, isError) {
  const s = $('status');
  s.textContent = text;
  s.className = isError ? 'error' : 'muted';
}

function remember(query) {
  state.history = [query, ...state.history.filter((q) => q !== query)].slice(0, HISTORY_MAX);
  localStorage.setItem(HISTORY_KEY, JSON.stringify(state.history));
  state.historyAt = -1;
  renderHistory();
}

async function run() {
  const query = $('editor').value.trim();
  if (!query) return;
  remember(query);
  setStatus('running…');
  const body = { query };
  if (database()) body.database = database();
  try {
    const result = await api('POST', '/api/query', body);
    state.result = result;
    const shown = result.rows.length + (result.truncated ? ' of ' + result.total_rows : '');
    setStatus(shown + ' rows in ' + result.time_ms.toFixed(1) + ' ms' + statsText(result.stats));
    render();
    if (result.query_type !== 'Read') loadSchema();
  } catch (e) {
    state.result = null;
    setStatus(e.message, true);
    render();
  }
}

function statsText(stats) {
  const parts = Object.entries(stats || {}).filter(([, v]) => v > 0).map(([k, v]) => k.replace(/_/g, ' ') + ' ' + v);
  return parts.length ? '; ' + parts.join(', ') : '';
}

// ---- result views

function cellText(value) {
  if (value === null) return 'null';
  if (typeof value !== 'object') return typeof value === 'string' ? value : JSON.stringify(value);
  if (value._type === 'node') return '(' + value.labels.map((l) => ':' + l).join('') + ' ' + JSON.stringify(value.properties) + ')';
  if (value._type === 'edge') return '[:' + value.type + ' ' + JSON.stringify(value.properties) + ']';
  return JSON.stringify(value);
}

function renderTable() {
  const box = $('view-table');
  box.textContent = '';
  const result = state.result;
  if (!result) return;
  const table = document.createElement('table');
  const head = table.createTHead().insertRow();
  for (const c of result.columns) {
    const th = document.createElement('th');
    th.textContent = c;
    head.appendChild(th);
  }
  const body = table.createTBody();
  for (const row of result.rows) {
    const tr = body.insertRow();
    for (const v of row) tr.insertCell().textContent = cellText(v);
  }
  box.appendChild(table);
}

function renderJson() {
  $('view-json').textContent = state.result ? JSON.stringify(state.result, null, 2) : '';
}

// Nodes and relationships anywhere in the rows (paths and lists included).
function collectGraph(rows) {
  const nodes = new Map();
  const edges = new Map();
  const visit = (v) => {
    if (v === null || typeof v !== 'object') return;
    if (Array.isArray(v)) return v.forEach(visit);
    if (v._type === 'node') nodes.set(v.id, v);
    else if (v._type === 'edge') edges.set(v.id, v);
    else if (v._type === 'path') { v.nodes.forEach(visit); v.edges.forEach(visit); }
    else Object.values(v).forEach(visit);
  };
  rows.forEach(visit);
  return { nodes: [...nodes.values()], edges: [...edges.values()].filter((e) => nodes.has(e.source) && nodes.has(e.target)) };
}

// The i-th colour of a drawing: the palette, then hues a golden angle apart.
function nthColor(i) {
  if (i < PALETTE.length) return PALETTE[i];
  const hue = Math.round((i * 137.508) % 360);
  return `hsl(${hue}, 62%, ${i % 2 ? 45 : 58}%)`;
}

// A label's colour is its saved style, else one of its own: the labels of a
// drawing, in name order, take distinct colours.
function colorOf(kind, name, labelOrder) {
  const style = state.styles[kind] && state.styles[kind][name];
  if (style && style.color) return style.color;
  if (kind === 'edges') return '#8d99ae';
  const i = labelOrder ? labelOrder.get(name) : undefined;
  return nthColor(i === undefined ? 0 : i);
}

// A colour as "#rrggbb", which the colour input takes.
function hexColor(color) {
  if (color.startsWith('#')) return color;
  const ctx = document.createElement('canvas').getContext('2d');
  ctx.fillStyle = color;
  return ctx.fillStyle;
}

function nodeCaption(node) {
  const p = node.properties || {};
  for (const key of ['name', 'title', 'id']) if (p[key] !== undefined) return String(p[key]);
  return node.labels[0] || String(node.id);
}

function renderGraph() {
  const canvas = $('graph');
  const result = state.result;
  // The graph of a result is made once, so that coming back to this view,
  // or changing a colour, keeps the layout where it is.
  if (!state.drawn || state.drawn.result !== result) state.drawn = { result, ...graphOf(result) };
  const { graph, total } = state.drawn;
  canvas.dataset.nodes = graph.nodes.length;
  canvas.dataset.edges = graph.edges.length;
  canvas.dataset.total = total;
  const labelOrder = new Map([...new Set(graph.nodes.map((n) => n.labels[0] || ''))].sort().map((l, i) => [l, i]));
  renderLegend(graph, labelOrder, total);
  if (!graph.nodes.length) {
    clearGraph();
    const ctx = canvas.getContext('2d');
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    ctx.fillStyle = '#6a737d';
    ctx.font = '14px system-ui';
    ctx.fillText('No nodes or relationships in this result.', 20, 30);
    delete canvas.dataset.layout;
    return;
  }
  drawGraph(canvas, graph, {
    nodeColor: (node) => colorOf('nodes', node.labels[0] || '', labelOrder),
    edgeColor: (edge) => colorOf('edges', edge.type),
    caption: nodeCaption,
  });
}

// The nodes and relationships of a result to draw: a large result in part,
// the first nodes and the relationships between them.
function graphOf(result) {
  const all = result ? collectGraph(result.rows) : { nodes: [], edges: [] };
  if (all.nodes.length <= MAX_DRAWN_NODES) return { graph: all, total: all.nodes.length };
  const nodes = all.nodes.slice(0, MAX_DRAWN_NODES);
  const kept = new Set(nodes.map((n) => n.id));
  return { graph: { nodes, edges: all.edges.filter((e) => kept.has(e.source) && kept.has(e.target)) }, total: all.nodes.length };
}

// Labels and types of the drawing, each with a colour that is saved as
// the database's style.
function renderLegend(graph, labelOrder, total) {
  const legend = $('legend');
  legend.textContent = '';
  if (total > graph.nodes.length) {
    const note = document.createElement('p');
    note.id = 'graph-note';
    note.className = 'muted';
    note.textContent = `Drawing the first ${graph.nodes.length.toLocaleString('en')} of ` +
      `${total.toLocaleString('en')} nodes; the table and JSON views show them all.`;
    legend.appendChild(note);
  }
  const chips = document.createElement('div');
  chips.className = 'chips';
  const labels = new Set(graph.nodes.map((n) => n.labels[0] || ''));
  const types = new Set(graph.edges.map((e) => e.type));
  for (const [kind, names] of [['nodes', labels], ['edges', types]]) {
    for (const name of names) {
      const chip = document.createElement('label');
      chip.className = 'chip';
      const color = document.createElement('input');
      color.type = 'color';
      color.value = hexColor(colorOf(kind, name, labelOrder));
      color.addEventListener('change', () => setStyle(kind, name, color.value));
      chip.append(color, ' ' + (kind === 'nodes' ? ':' : '-[:') + name + (kind === 'edges' ? ']-' : ''));
      chips.appendChild(chip);
    }
  }
  legend.appendChild(chips);
}

function render() {
  for (const view of ['table', 'json', 'graph']) $('view-' + view).hidden = view !== state.view;
  // A layout of a result no longer shown stops.
  if (state.drawn && state.drawn.result !== state.result) clearGraph();
  for (const b of document.querySelectorAll('#views button')) b.classList.toggle('active', b.dataset.view === state.view);
  if (state.view === 'table') renderTable();
  else if (state.view === 'json') renderJson();
  else renderGraph();
}

// ---- schema

async function loadSchema() {
  const box = $('schema');
  try {
    const schema = await api('GET', '/api/schema' + dbQuery());
    box.textContent = '';
    box.className = '';
    const group = (title, names, insert) => {
      const h = document.createElement('div');
      h.className = 'muted';
      h.textContent = title;
      const chips = document.createElement('div');
      chips.className = 'chips';
      for (const name of names) {
        const chip = document.createElement('button');
        chip.type = 'button';
        chip.className = 'chip';
        chip.textContent = name;
        chip.addEventListener('click', () => { $('editor').value = insert(name); $('editor').focus(); });
        chips.appendChild(chip);
      }
      box.append(h, chips);
    };
    const quote = (n) => /^[A-Za-z_][A-Za-z0-9_]*$/.test(n) ? n : '`' + n.replace(/`/g, '``') + '`';
    group('Labels', schema.labels || [], (n) => 'MATCH (n:' + quote(n) + ') RETURN n LIMIT 25');
    group('Relationship types', schema.relationship_types || [], (n) => 'MATCH p=()-[:' + quote(n) + ']->() RETURN p LIMIT 25');
    group('Property keys', (schema.property_keys || []).map((k) => k.name), (n) => 'MATCH (n) WHERE n.' + quote(n) + ' IS NOT NULL RETURN n LIMIT 25');
  } catch (e) {
    box.className = 'muted';
    box.textContent = 'schema unavailable: ' + e.message;
  }
}

// ---- saved queries and styles

async function loadSaved() {
  const list = $('saved');
  list.textContent = '';
  let saved = [];
  try { saved = await api('GET', '/api/studio/queries' + dbQuery()); } catch (e) {
    list.innerHTML = '<li class="error"></li>';
    list.firstChild.textContent = e.message;
    return;
  }
  for (const entry of Array.isArray(saved) ? saved : []) {
    const li = document.createElement('li');
    const pick = document.createElement('button');
    pick.type = 'button';
    pick.className = 'pick';
    pick.textContent = entry.name;
    pick.title = entry.query;
    pick.addEventListener('click', () => { $('editor').value = entry.query; });
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.textContent = '×';
    remove.title = 'Delete';
    remove.addEventListener('click', async () => {
      try {
        await api('DELETE', '/api/studio/queries/' + encodeURIComponent(entry.name) + dbQuery());
      } catch (e) { setStatus(e.message, true); }
      loadSaved();
    });
    li.append(pick, remove);
    list.appendChild(li);
  }
}

async function saveQuery() {
  const query = $('editor').value.trim();
  if (!query) return;
  const name = prompt('Name of the saved query', query.split('\n')[0].slice(0, 40));
  if (!name || !name.trim()) return;
  try {
    await api('POST', '/api/studio/queries' + dbQuery(), { name, query });
    setStatus('saved "' + name.trim() + '"');
  } catch (e) { setStatus(e.message, true); }
  loadSaved();
}

async function loadStyles() {
  try {
    const styles = await api('GET', '/api/studio/styles' + dbQuery());
    state.styles = styles && typeof styles === 'object' && !Array.isArray(styles) ? styles : { nodes: {}, edges: {} };
  } catch (e) { state.styles = { nodes: {}, edges: {} }; }
  if (!state.styles.nodes) state.styles.nodes = {};
  if (!state.styles.edges) state.styles.edges = {};
}

async function setStyle(kind, name, color) {
  state.styles[kind][name] = Object.assign({}, state.styles[kind][name], { color });
  try { await api('PUT', '/api/studio/styles' + dbQuery(), state.styles); } catch (e) { setStatus(e.message, true); }
  if (state.view === 'graph') renderGraph();
}

// ---- history

function renderHistory() {
  const list = $('history');
  list.textContent = '';
  for (const query of state.history.slice(0, 15)) {
    const li = document.createElement('li');
    const pick = document.createElement('button');
    pick.type = 'button';
    pick.className = 'pick';
    pick.textContent = query;
    pick.title = query;
    pick.addEventListener('click', () => { $('editor').value = query; });
    li.appendChild(pick);
    list.appendChild(li);
  }
}

function stepHistory(delta) {
  if (!state.history.length) return;
  state.historyAt = Math.min(state.history.length - 1, Math.max(-1, state.historyAt + delta));
  $('editor').value = state.historyAt < 0 ? '' : state.history[state.historyAt];
}

// ---- start

function reloadDatabase() {
  loadSchema();
  loadSaved();
  loadStyles().then(() => { if (state.view === 'graph') renderGraph(); });
}

$('editor-form').addEventListener('submit', (e) => { e.preventDefault(); run(); });
$('editor').addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); run(); }
  else if (e.key === 'ArrowUp' && e.ctrlKey) { e.preventDefault(); stepHistory(1); }
  else if (e.key === 'ArrowDown' && e.ctrlKey) { e.preventDefault(); stepHistory(-1); }
});
$('save').addEventListener('click', saveQuery);
$('schema-refresh').addEventListener('click', loadSchema);
$('change-key').addEventListener('click', () => askForKey().then(reloadDatabase));
$('database').addEventListener('change', reloadDatabase);
for (const b of document.querySelectorAll('#views button')) {
  b.addEventListener('click', () => { state.view = b.dataset.view; render(); });
}
renderHistory();
reloadDatabase();
