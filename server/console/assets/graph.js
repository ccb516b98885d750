// The console's graph view: a force layout that a person can read from a
// handful of nodes to ten thousand, and its drawing on a canvas. Plain
// browser JavaScript, loaded before console.js, which calls drawGraph.
//
// The layout works in its own units (a relationship is about LINK long, a
// node RADIUS wide) and the view maps them onto the canvas, so the layout
// never depends on the canvas's size and nothing is clamped to its edge.
// Forces: springs along relationships, longer at nodes of high degree;
// repulsion between all nodes, approximated by a quadtree (Barnes–Hut) so a
// step costs n log n; a pull to the centre, so that groups and loose nodes
// stay together instead of drifting apart; and a collision pass on a grid,
// so nodes do not cover each other. The motion cools over a fixed number of
// steps, so the layout ends.
//
// A large graph is first laid out coarse: neighbours are merged, pairs at a
// time, into ever fewer heavier nodes; the coarsest graph is laid out, and
// each finer one starts where its merged nodes ended and only settles.
// Groups of the graph then start apart, where a layout of the fine graph
// alone would leave them tangled.
'use strict';

const LINK = 30;
const RADIUS = 8;
// Collision keeps this much room between the rims of two nodes.
const GAP = 2;
const CHARGE = -40;
const GRAVITY = 0.04;
const THETA2 = 0.81;
const VELOCITY_DECAY = 0.4;
const ALPHA_MIN = 0.001;
// Steps of the coarsest graph (and of a graph laid out in one go), and of
// each finer one, which starts cooler.
const STEPS_FIRST = 300;
const STEPS_REFINE = 80;
const ALPHA_REFINE = 0.25;
// Merging stops at this many nodes, or when a round merges too few.
const COARSEST = 60;
// Time given to layout steps before the page handles its events again, in
// milliseconds; a larger graph is shown less often while it moves.
const SLICE = 16;
const LARGE = 2000;
// On screen: the largest and smallest node radius, the margin of the fitted
// view, the closest it shows the layout, and the most captions drawn.
const MAX_RADIUS = 14;
const MIN_RADIUS = 1.5;
const FIT_MARGIN = 24;
const MAX_ZOOM = 5;
const MAX_CAPTIONS = 300;

// ---- the layout

// A small deterministic random source: the same graph lays out the same
// way each time.
function randomSource(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = Math.imul(s ^ (s >>> 15), 1 | s);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// n nodes and relationships as index pairs (no self-loops), laid out to
// fill a view `aspect` times as wide as it is high. step() advances it;
// x and y hold the places of the given nodes once `fine` is true (before,
// a coarser graph is being laid out).
class Layout {
  constructor(n, src, dst, aspect) {
    this.n = n;
    this.src = src;
    this.dst = dst;
    this.random = randomSource(0x5eed + n);
    // A wide view gets a wide layout: the pull to the centre is weaker
    // across than down.
    const wide = Math.max(0.25, Math.min(4, aspect || 1));
    this.gx = GRAVITY / wide;
    this.gy = GRAVITY;
    const weight = new Float64Array(src.length).fill(1);
    this.levels = [{ n, src, dst, weight, mass: new Float64Array(n).fill(1), parent: null }];
    for (;;) {
      const fine = this.levels[this.levels.length - 1];
      if (fine.n <= COARSEST) break;
      const coarse = coarsen(fine, this.random);
      if (coarse.n > 0.8 * fine.n) break;
      this.levels.push(coarse);
    }
    this.level = this.levels.length - 1;
    const top = this.levels[this.level];
    const { x, y } = spiral(top, LINK * 0.5);
    this.forces = new Forces(top, x, y, STEPS_FIRST, 1, this);
    this.steps = 0;
  }

  get fine() { return this.level === 0; }
  get done() { return this.level === 0 && this.forces.done; }
  get x() { return this.forces.x; }
  get y() { return this.forces.y; }
  get degree() { return this.forces.degree; }

  step() {
    if (this.done) return;
    this.forces.step();
    this.steps += 1;
    if (!this.forces.done || this.level === 0) return;
    // Each node of the finer graph starts near the node it was merged into.
    const coarse = this.forces;
    const fine = this.levels[--this.level];
    const x = new Float64Array(fine.n), y = new Float64Array(fine.n);
    for (let i = 0; i < fine.n; ++i) {
      const p = this.levels[this.level + 1].parent[i];
      const spread = LINK * Math.sqrt(coarse.mass[p]);
      x[i] = coarse.x[p] + (this.random() - 0.5) * spread;
      y[i] = coarse.y[p] + (this.random() - 0.5) * spread;
    }
    this.forces = new Forces(fine, x, y, STEPS_REFINE, ALPHA_REFINE, this);
  }
}

// One round of merging: each node joins the unmerged neighbour it is most
// tightly bound to (the most relationships for that neighbour's weight) into
// a node of the coarser graph; a node whose neighbours are all taken joins
// the group it is most tightly bound to. So groups of the graph merge
// within themselves before the few relationships between them are crossed.
// `parent` maps the finer nodes to the coarser ones; relationships between
// two merged nodes become one that weighs as much as they did together.
function coarsen(level, random) {
  const { n, src, dst, mass, weight } = level;
  const { first, adjacent, edge } = adjacency(n, src, dst);
  const order = new Int32Array(n);
  for (let i = 0; i < n; ++i) order[i] = i;
  for (let i = n - 1; i > 0; --i) {
    const j = Math.floor(random() * (i + 1));
    const t = order[i]; order[i] = order[j]; order[j] = t;
  }
  const parent = new Int32Array(n).fill(-1);
  const masses = [];
  for (const u of order) {
    if (parent[u] >= 0) continue;
    let best = -1, bound = 0;
    for (let k = first[u]; k < first[u + 1]; ++k) {
      const v = adjacent[k];
      const b = weight[edge[k]] / mass[v];
      if (parent[v] < 0 && v !== u && b > bound) { best = v; bound = b; }
    }
    if (best < 0) continue;
    parent[u] = parent[best] = masses.length;
    masses.push(mass[u] + mass[best]);
  }
  for (const u of order) {
    if (parent[u] >= 0) continue;
    let best = -1, bound = 0;
    for (let k = first[u]; k < first[u + 1]; ++k) {
      const p = parent[adjacent[k]];
      const b = p >= 0 ? weight[edge[k]] / masses[p] : 0;
      if (b > bound) { best = p; bound = b; }
    }
    if (best < 0) { best = masses.length; masses.push(0); }
    parent[u] = best;
    masses[best] += mass[u];
  }
  const m = masses.length;
  const index = new Map();
  const cs = [], cd = [], cw = [];
  for (let e = 0; e < src.length; ++e) {
    let a = parent[src[e]], b = parent[dst[e]];
    if (a === b) continue;
    if (a > b) { const t = a; a = b; b = t; }
    const key = a * m + b;
    const at = index.get(key);
    if (at !== undefined) { cw[at] += weight[e]; continue; }
    index.set(key, cs.length);
    cs.push(a);
    cd.push(b);
    cw.push(weight[e]);
  }
  return {
    n: m, src: Int32Array.from(cs), dst: Int32Array.from(cd), weight: Float64Array.from(cw),
    mass: Float64Array.from(masses), parent,
  };
}

// The neighbours of each node: adjacent[first[i]] to adjacent[first[i + 1]],
// reached through the relationships edge[first[i]] and on.
function adjacency(n, src, dst) {
  const first = new Int32Array(n + 1);
  for (let e = 0; e < src.length; ++e) { first[src[e] + 1] += 1; first[dst[e] + 1] += 1; }
  for (let i = 0; i < n; ++i) first[i + 1] += first[i];
  const next = first.slice(0, n);
  const adjacent = new Int32Array(first[n]);
  const edge = new Int32Array(first[n]);
  for (let e = 0; e < src.length; ++e) {
    edge[next[src[e]]] = e;
    adjacent[next[src[e]]++] = dst[e];
    edge[next[dst[e]]] = e;
    adjacent[next[dst[e]]++] = src[e];
  }
  return { first, adjacent, edge };
}

// Places on a sunflower spiral in breadth-first order, so that nodes near
// in the graph start near each other.
function spiral(level, spacing) {
  const { n, src, dst } = level;
  const { first, adjacent } = adjacency(n, src, dst);
  const order = new Int32Array(n);
  const seen = new Uint8Array(n);
  let head = 0, tail = 0;
  for (let s = 0; s < n; ++s) {
    if (seen[s]) continue;
    seen[s] = 1;
    order[tail++] = s;
    while (head < tail) {
      const v = order[head++];
      for (let k = first[v]; k < first[v + 1]; ++k) {
        const w = adjacent[k];
        if (!seen[w]) { seen[w] = 1; order[tail++] = w; }
      }
    }
  }
  const x = new Float64Array(n), y = new Float64Array(n);
  const golden = Math.PI * (3 - Math.sqrt(5));
  for (let k = 0, area = 0; k < n; ++k) {
    area += level.mass[order[k]];
    const r = spacing * Math.sqrt(area - 0.5), a = k * golden;
    x[order[k]] = r * Math.cos(a);
    y[order[k]] = r * Math.sin(a);
  }
  return { x, y };
}

// The forces on one graph of the hierarchy, cooling from `alpha` over
// `steps` steps. A merged node weighs as many nodes as it holds: it repels
// as they would together, takes the room they would, and its
// relationships are as long as their groups are wide.
class Forces {
  constructor(level, x, y, steps, alpha, layout) {
    const { n, src, dst, mass } = level;
    this.n = n;
    this.src = src;
    this.dst = dst;
    this.mass = mass;
    this.x = x;
    this.y = y;
    this.vx = new Float64Array(n);
    this.vy = new Float64Array(n);
    this.gx = layout.gx;
    this.gy = layout.gy;
    this.random = layout.random;
    this.steps = 0;
    this.maxSteps = steps;
    this.alpha = alpha;
    this.alphaDecay = 1 - Math.pow(ALPHA_MIN / alpha, 1 / steps);
    this.size = new Float64Array(n);
    for (let i = 0; i < n; ++i) this.size[i] = Math.sqrt(mass[i]);

    const degree = new Float64Array(n);
    for (let e = 0; e < src.length; ++e) { degree[src[e]] += 1; degree[dst[e]] += 1; }
    this.degree = degree;
    // Springs as common force layouts make them: weaker at busy nodes, so a
    // hub does not pull its neighbours into a knot, and the busier end
    // moves less; longer at busy nodes, so their neighbours find room
    // around them.
    const m = src.length;
    this.length = new Float64Array(m);
    this.strength = new Float64Array(m);
    this.bias = new Float64Array(m);
    for (let e = 0; e < m; ++e) {
      const s = src[e], t = dst[e];
      const a = degree[s], b = degree[t];
      this.length[e] = (LINK * (this.size[s] + this.size[t])) / 2 * (1 + 0.18 * Math.sqrt(Math.max(a, b) - 1));
      this.strength[e] = 1 / Math.min(a, b);
      this.bias[e] = (a * mass[s]) / (a * mass[s] + b * mass[t]);
    }
  }

  get done() { return this.steps >= this.maxSteps || this.n === 0; }

  step() {
    if (this.done) return;
    this.alpha *= 1 - this.alphaDecay;
    this.springs();
    this.repel();
    this.pull();
    this.collide();
    const { n, x, y, vx, vy } = this;
    for (let i = 0; i < n; ++i) {
      vx[i] *= 1 - VELOCITY_DECAY;
      vy[i] *= 1 - VELOCITY_DECAY;
      x[i] += vx[i];
      y[i] += vy[i];
    }
    this.steps += 1;
  }

  // Two nodes on one spot need a direction to part in: a tiny random one.
  jiggle() { return (this.random() - 0.5) * 1e-6; }

  springs() {
    const { src, dst, x, y, vx, vy, alpha } = this;
    for (let e = 0; e < src.length; ++e) {
      const s = src[e], t = dst[e];
      let dx = x[t] + vx[t] - x[s] - vx[s];
      let dy = y[t] + vy[t] - y[s] - vy[s];
      if (dx === 0 && dy === 0) { dx = this.jiggle(); dy = this.jiggle(); }
      const l = Math.sqrt(dx * dx + dy * dy);
      const f = ((l - this.length[e]) / l) * alpha * this.strength[e];
      dx *= f;
      dy *= f;
      const b = this.bias[e];
      vx[t] -= dx * b;
      vy[t] -= dy * b;
      vx[s] += dx * (1 - b);
      vy[s] += dy * (1 - b);
    }
  }

  pull() {
    const { n, x, y, vx, vy, alpha } = this;
    for (let i = 0; i < n; ++i) {
      vx[i] -= x[i] * this.gx * alpha;
      vy[i] -= y[i] * this.gy * alpha;
    }
  }

  // Repulsion through a quadtree: a far cell acts as one body at its centre
  // of mass. Cells live in flat arrays, rebuilt each step.
  repel() {
    const { n, x, y, vx, vy, mass } = this;
    const tree = this.tree || (this.tree = new QuadTree(n));
    tree.build(x, y, mass, n);
    const strength = CHARGE * this.alpha;
    for (let i = 0; i < n; ++i) {
      const stack = tree.stack;
      const xi = x[i], yi = y[i];
      let top = 0;
      stack[top++] = 0;
      let fx = 0, fy = 0;
      while (top > 0) {
        const c = stack[--top];
        const weight = tree.mass[c];
        if (weight === 0) continue;
        let dx = tree.cx[c] - xi, dy = tree.cy[c] - yi;
        let l = dx * dx + dy * dy;
        const size = tree.size[c];
        const leaf = tree.child[4 * c] < 0;
        if (!leaf && (size * size) / THETA2 < l) {
          if (l < 1) l = Math.sqrt(l);
          const w = (strength * weight) / l;
          fx += dx * w;
          fy += dy * w;
          continue;
        }
        if (!leaf) {
          for (let q = 0; q < 4; ++q) stack[top++] = tree.child[4 * c + q];
          continue;
        }
        for (let j = tree.point[c]; j >= 0; j = tree.next[j]) {
          if (j === i) continue;
          dx = x[j] - xi;
          dy = y[j] - yi;
          if (dx === 0 && dy === 0) { dx = this.jiggle(); dy = this.jiggle(); }
          l = dx * dx + dy * dy;
          if (l < 1) l = Math.sqrt(l);
          const w = (strength * mass[j]) / l;
          fx += dx * w;
          fy += dy * w;
        }
      }
      vx[i] += fx;
      vy[i] += fy;
    }
  }

  // Pushes apart nodes closer than their radii and a gap, found through a
  // grid of cells as wide as the largest such distance.
  collide() {
    const { n, x, y, vx, vy, size } = this;
    let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity, largest = 0;
    for (let i = 0; i < n; ++i) {
      const px = x[i] + vx[i], py = y[i] + vy[i];
      if (px < minX) minX = px;
      if (px > maxX) maxX = px;
      if (py < minY) minY = py;
      if (py > maxY) maxY = py;
      if (size[i] > largest) largest = size[i];
    }
    const reachMax = 2 * RADIUS * largest + GAP;
    // Far-flung nodes make cells larger rather than the grid unbounded.
    const cell = Math.max(reachMax, (maxX - minX) / 1024, (maxY - minY) / 1024);
    const cols = Math.floor((maxX - minX) / cell) + 1;
    const rows = Math.floor((maxY - minY) / cell) + 1;
    const heads = new Int32Array(cols * rows).fill(-1);
    const next = this.cellNext || (this.cellNext = new Int32Array(n));
    const cellOf = this.cellOf || (this.cellOf = new Int32Array(n));
    for (let i = 0; i < n; ++i) {
      const c = Math.floor((x[i] + vx[i] - minX) / cell) + cols * Math.floor((y[i] + vy[i] - minY) / cell);
      cellOf[i] = c;
      next[i] = heads[c];
      heads[c] = i;
    }
    for (let i = 0; i < n; ++i) {
      const cx = cellOf[i] % cols, cy = (cellOf[i] - cx) / cols;
      const xi = x[i] + vx[i], yi = y[i] + vy[i];
      for (let gy = Math.max(0, cy - 1); gy <= Math.min(rows - 1, cy + 1); ++gy) {
        for (let gx = Math.max(0, cx - 1); gx <= Math.min(cols - 1, cx + 1); ++gx) {
          for (let j = heads[gx + cols * gy]; j >= 0; j = next[j]) {
            if (j <= i) continue;
            const reach = RADIUS * (size[i] + size[j]) + GAP;
            let dx = xi - x[j] - vx[j], dy = yi - y[j] - vy[j];
            let l = dx * dx + dy * dy;
            if (l >= reach * reach) continue;
            if (l === 0) { dx = this.jiggle(); dy = this.jiggle(); l = dx * dx + dy * dy; }
            l = Math.sqrt(l);
            const f = ((reach - l) / l) * 0.35;
            dx *= f;
            dy *= f;
            const share = size[j] * size[j] / (size[i] * size[i] + size[j] * size[j]);
            vx[i] += dx * share * 2;
            vy[i] += dy * share * 2;
            vx[j] -= dx * (1 - share) * 2;
            vy[j] -= dy * (1 - share) * 2;
          }
        }
      }
    }
  }
}

// A quadtree over points in flat arrays. A cell is a leaf (child -1) with a
// chain of points (point, next), or has four children; mass is the number
// of the points' weights under it and (cx, cy) their centre.
class QuadTree {
  constructor(n) {
    this.capacity = 0;
    this.next = new Int32Array(n);
    this.stack = new Int32Array(64);
    this.grow(Math.max(16, 2 * n));
  }

  grow(capacity) {
    const keep = (old, Type, size) => {
      const fresh = new Type(size);
      if (old) fresh.set(old);
      return fresh;
    };
    this.child = keep(this.child, Int32Array, 4 * capacity);
    this.point = keep(this.point, Int32Array, capacity);
    this.mass = keep(this.mass, Float64Array, capacity);
    this.cx = keep(this.cx, Float64Array, capacity);
    this.cy = keep(this.cy, Float64Array, capacity);
    this.x0 = keep(this.x0, Float64Array, capacity);
    this.y0 = keep(this.y0, Float64Array, capacity);
    this.size = keep(this.size, Float64Array, capacity);
    this.depth = keep(this.depth, Int32Array, capacity);
    this.capacity = capacity;
  }

  cell(x0, y0, size, depth) {
    if (this.used === this.capacity) this.grow(2 * this.capacity);
    const c = this.used++;
    this.child[4 * c] = -1;
    this.point[c] = -1;
    this.x0[c] = x0;
    this.y0[c] = y0;
    this.size[c] = size;
    this.depth[c] = depth;
    return c;
  }

  build(x, y, weight, n) {
    let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
    for (let i = 0; i < n; ++i) {
      if (x[i] < minX) minX = x[i];
      if (x[i] > maxX) maxX = x[i];
      if (y[i] < minY) minY = y[i];
      if (y[i] > maxY) maxY = y[i];
    }
    this.used = 0;
    this.cell(minX, minY, Math.max(maxX - minX, maxY - minY, 1e-3) * 1.0001, 0);
    for (let i = 0; i < n; ++i) this.insert(x, y, i);
    // Children come after their parent, so one backward pass sums them.
    for (let c = this.used - 1; c >= 0; --c) {
      let mass = 0, sx = 0, sy = 0;
      if (this.child[4 * c] < 0) {
        for (let j = this.point[c]; j >= 0; j = this.next[j]) {
          mass += weight[j];
          sx += x[j] * weight[j];
          sy += y[j] * weight[j];
        }
      } else {
        for (let q = 0; q < 4; ++q) {
          const k = this.child[4 * c + q];
          const w = this.mass[k];
          mass += w;
          sx += this.cx[k] * w;
          sy += this.cy[k] * w;
        }
      }
      this.mass[c] = mass;
      this.cx[c] = mass ? sx / mass : 0;
      this.cy[c] = mass ? sy / mass : 0;
    }
    let deepest = 0;
    for (let c = 0; c < this.used; ++c) deepest = Math.max(deepest, this.depth[c]);
    // A walk keeps at most three siblings per level waiting, plus four.
    if (this.stack.length < 3 * deepest + 8) this.stack = new Int32Array(3 * deepest + 8);
  }

  insert(x, y, i) {
    let c = 0;
    for (;;) {
      if (this.child[4 * c] >= 0) {
        c = this.child[4 * c + this.quadrant(c, x[i], y[i])];
        continue;
      }
      const p = this.point[c];
      // Points that coincide, or that the cells cannot part any further,
      // share one leaf.
      if (p < 0 || (x[p] === x[i] && y[p] === y[i]) || this.depth[c] >= 48) {
        this.next[i] = p;
        this.point[c] = i;
        return;
      }
      const half = this.size[c] / 2, depth = this.depth[c] + 1;
      for (let q = 0; q < 4; ++q) {
        const k = this.cell(this.x0[c] + (q & 1) * half, this.y0[c] + (q >> 1) * half, half, depth);
        this.child[4 * c + q] = k;
      }
      this.point[c] = -1;
      for (let j = p; j >= 0;) {
        const following = this.next[j];
        const k = this.child[4 * c + this.quadrant(c, x[j], y[j])];
        this.next[j] = this.point[k];
        this.point[k] = j;
        j = following;
      }
    }
  }

  quadrant(c, px, py) {
    const half = this.size[c] / 2;
    return (px >= this.x0[c] + half ? 1 : 0) + (py >= this.y0[c] + half ? 2 : 0);
  }
}

// ---- the view

// The view on the canvas now, if any: one layout runs at a time.
let shownGraph = null;

// Shows `graph` ({nodes, edges} as the query answer gives them) on `canvas`
// and lays it out over the next animation frames. `look` says how things
// look: nodeColor(node), edgeColor(edge), caption(node). The same graph
// again (a redraw after a style change, or back from another view) keeps
// its layout and its place.
function drawGraph(canvas, graph, look) {
  if (shownGraph && shownGraph.canvas === canvas && shownGraph.graph === graph) {
    shownGraph.look = look;
    shownGraph.draw();
    return;
  }
  clearGraph();
  shownGraph = new GraphView(canvas, graph, look);
  shownGraph.start();
}

// Stops the layout that runs, if any; the canvas keeps what it shows.
function clearGraph() {
  if (shownGraph) shownGraph.stopped = true;
  shownGraph = null;
}

// What the layout did, for tests and the curious: its state ("running" or
// "done"), steps, time in milliseconds (wall clock from the start, and the
// part spent in layout steps), the canvas's size, the drawn node radius and,
// per node in the order given, its id and place on the canvas; the
// relationships laid out as pairs of node indexes.
window.graphLayout = () => (shownGraph ? shownGraph.report() : null);

class GraphView {
  constructor(canvas, graph, look) {
    this.canvas = canvas;
    this.graph = graph;
    this.look = look;
    const index = new Map(graph.nodes.map((node, i) => [node.id, i]));
    const src = [], dst = [], drawn = [];
    this.loops = [];
    for (const e of graph.edges) {
      const s = index.get(e.source), t = index.get(e.target);
      if (s === undefined || t === undefined) continue;
      if (s === t) { this.loops.push([e, s]); continue; }
      src.push(s);
      dst.push(t);
      drawn.push(e);
    }
    this.edges = drawn;
    this.layout = new Layout(graph.nodes.length, Int32Array.from(src), Int32Array.from(dst), canvas.width / canvas.height);
    this.scale = 1;
    this.tx = canvas.width / 2;
    this.ty = canvas.height / 2;
    this.autoFit = true;
    this.stopped = false;
    this.stepMs = 0;
    this.lastDraw = 0;
    this.worldRadius = RADIUS;
    listen(canvas);
  }

  // Steps run in slices, between which the page handles its events; the
  // drawing follows at most once an animation frame, and while a large
  // graph moves, a few times a second.
  start() {
    this.started = performance.now();
    this.canvas.dataset.layout = 'running';
    this.draw();
    const channel = new MessageChannel();
    channel.port2.onmessage = () => {
      if (this.stopped) return;
      const t0 = performance.now();
      do this.layout.step(); while (!this.layout.done && performance.now() - t0 < SLICE);
      this.stepMs += performance.now() - t0;
      if (!this.layout.done) {
        this.redraw();
        channel.port1.postMessage(null);
        return;
      }
      this.ms = performance.now() - this.started;
      if (this.autoFit) this.fit();
      this.draw();
      this.canvas.dataset.layout = 'done';
    };
    channel.port1.postMessage(null);
  }

  redraw() {
    const now = performance.now();
    if (this.drawing || (this.layout.n > LARGE && now - this.lastDraw < 250)) return;
    this.drawing = true;
    requestAnimationFrame(() => {
      this.drawing = false;
      if (this.stopped) return;
      if (this.autoFit) this.fit();
      this.draw();
      this.lastDraw = performance.now();
    });
  }

  // Scales and centres the layout into the canvas, a small graph no closer
  // than MAX_ZOOM.
  fit() {
    const { x, y, n } = this.layout;
    if (!n || !this.layout.fine) return;
    let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
    for (let i = 0; i < n; ++i) {
      minX = Math.min(minX, x[i]);
      maxX = Math.max(maxX, x[i]);
      minY = Math.min(minY, y[i]);
      maxY = Math.max(maxY, y[i]);
    }
    const { width, height } = this.canvas;
    this.scale = Math.min((width - 2 * FIT_MARGIN) / Math.max(maxX - minX, 1),
      (height - 2 * FIT_MARGIN) / Math.max(maxY - minY, 1), MAX_ZOOM);
    this.tx = width / 2 - (this.scale * (minX + maxX)) / 2;
    this.ty = height / 2 - (this.scale * (minY + maxY)) / 2;
    const room = spacing(x, y, n, minX, minY, maxX, maxY);
    this.worldRadius = Math.max(RADIUS, Math.min(0.4 * room.median, 0.45 * room.near));
  }

  // Nodes are drawn as wide as the room between them allows: a fraction of
  // the usual distance to the nearest node, but so that few touch.
  radius() { return Math.max(MIN_RADIUS, Math.min(MAX_RADIUS, this.worldRadius * this.scale)); }

  report() {
    const { x, y, n, src, dst } = this.layout;
    const px = [], py = [];
    for (let i = 0; i < n; ++i) { px.push(this.tx + this.scale * x[i]); py.push(this.ty + this.scale * y[i]); }
    return {
      state: this.canvas.dataset.layout, steps: this.layout.steps, ms: this.ms, stepMs: this.stepMs,
      width: this.canvas.width, height: this.canvas.height, radius: this.radius(),
      ids: this.graph.nodes.map((node) => node.id), x: px, y: py, src: [...src], dst: [...dst],
    };
  }

  draw() {
    const { canvas, graph, look, layout, edges } = this;
    const ctx = canvas.getContext('2d');
    const { width, height } = canvas;
    ctx.clearRect(0, 0, width, height);
    if (!layout.fine) {
      ctx.fillStyle = '#6a737d';
      ctx.font = '14px system-ui';
      ctx.fillText(`Laying out ${layout.n.toLocaleString('en')} nodes…`, 20, 30);
      return;
    }
    const n = layout.n, r = this.radius();
    const sx = new Float64Array(n), sy = new Float64Array(n);
    for (let i = 0; i < n; ++i) {
      sx[i] = this.tx + this.scale * layout.x[i];
      sy[i] = this.ty + this.scale * layout.y[i];
    }
    const m = edges.length;

    // Relationships first, beneath the nodes; fainter the more there are,
    // so that dense parts read as dense rather than as a solid mass.
    ctx.lineWidth = Math.max(0.6, Math.min(1.5, r / 5));
    ctx.globalAlpha = m > 2000 ? 0.3 : m > 300 ? 0.55 : 0.9;
    for (const [color, list] of groupBy(edges.map((e, k) => k), (k) => look.edgeColor(edges[k]))) {
      ctx.strokeStyle = color;
      ctx.beginPath();
      for (const k of list) {
        ctx.moveTo(sx[layout.src[k]], sy[layout.src[k]]);
        ctx.lineTo(sx[layout.dst[k]], sy[layout.dst[k]]);
      }
      ctx.stroke();
    }
    for (const [e, i] of this.loops) {
      ctx.strokeStyle = look.edgeColor(e);
      ctx.beginPath();
      ctx.arc(sx[i] + r, sy[i] - r, r * 0.85, 0, 2 * Math.PI);
      ctx.stroke();
    }
    if (r >= 5 && m <= 2000) {
      const head = Math.min(9, r * 0.65);
      for (let k = 0; k < m; ++k) {
        const s = layout.src[k], t = layout.dst[k];
        const length = Math.hypot(sx[t] - sx[s], sy[t] - sy[s]);
        if (length < 2 * r + head) continue;
        const ux = (sx[t] - sx[s]) / length, uy = (sy[t] - sy[s]) / length;
        const tipX = sx[t] - ux * (r + 1), tipY = sy[t] - uy * (r + 1);
        ctx.fillStyle = look.edgeColor(edges[k]);
        ctx.beginPath();
        ctx.moveTo(tipX, tipY);
        ctx.lineTo(tipX - head * ux + head * 0.45 * uy, tipY - head * uy - head * 0.45 * ux);
        ctx.lineTo(tipX - head * ux - head * 0.45 * uy, tipY - head * uy + head * 0.45 * ux);
        ctx.fill();
      }
    }
    ctx.globalAlpha = 1;
    if (m <= 60 && r >= 8) {
      ctx.font = '10px system-ui';
      ctx.fillStyle = '#555';
      ctx.textAlign = 'center';
      for (let k = 0; k < m; ++k) {
        const s = layout.src[k], t = layout.dst[k];
        const text = edges[k].type;
        if (Math.hypot(sx[t] - sx[s], sy[t] - sy[s]) < ctx.measureText(text).width + 2 * r + 8) continue;
        ctx.fillText(text, (sx[s] + sx[t]) / 2, (sy[s] + sy[t]) / 2 - 4);
      }
      ctx.textAlign = 'start';
    }

    // Nodes, one path per colour; a light rim keeps neighbours apart.
    for (const [color, list] of groupBy(graph.nodes.map((node, i) => i), (i) => look.nodeColor(graph.nodes[i]))) {
      ctx.fillStyle = color;
      // Small nodes as squares: they look the same and draw far faster.
      if (r < 2.5) {
        for (const i of list) ctx.fillRect(sx[i] - r, sy[i] - r, 2 * r, 2 * r);
        continue;
      }
      ctx.beginPath();
      for (const i of list) {
        ctx.moveTo(sx[i] + r, sy[i]);
        ctx.arc(sx[i], sy[i], r, 0, 2 * Math.PI);
      }
      ctx.fill();
      if (r >= 3) {
        ctx.strokeStyle = '#fff';
        ctx.lineWidth = 1;
        ctx.stroke();
      }
    }
    if (r >= 4) this.captions(ctx, sx, sy, r);
  }

  // Captions beside the nodes, the busiest nodes first, each only where it
  // covers no caption already drawn.
  captions(ctx, sx, sy, r) {
    const { graph, layout, canvas } = this;
    const size = Math.round(Math.max(9, Math.min(12, r)));
    ctx.font = `${size}px system-ui`;
    ctx.fillStyle = '#1b1f24';
    const order = graph.nodes.map((node, i) => i)
      .filter((i) => sx[i] > -r && sx[i] < canvas.width && sy[i] > 0 && sy[i] < canvas.height + size)
      .sort((a, b) => layout.degree[b] - layout.degree[a] || a - b);
    const CELL = 64;
    const taken = new Map();
    let shown = 0;
    for (const i of order) {
      if (shown >= MAX_CAPTIONS) break;
      const text = this.look.caption(graph.nodes[i]).slice(0, 18);
      const box = [sx[i] + r + 2, sy[i] - size * 0.7, 0, size * 1.2];
      box[2] = ctx.measureText(text).width;
      const cells = [];
      for (let cx = Math.floor(box[0] / CELL); cx <= Math.floor((box[0] + box[2]) / CELL); ++cx)
        for (let cy = Math.floor(box[1] / CELL); cy <= Math.floor((box[1] + box[3]) / CELL); ++cy) cells.push(cx + ',' + cy);
      const clash = cells.some((c) => (taken.get(c) || []).some((b) =>
        box[0] < b[0] + b[2] && b[0] < box[0] + box[2] && box[1] < b[1] + b[3] && b[1] < box[1] + box[3]));
      if (clash) continue;
      for (const c of cells) (taken.get(c) || taken.set(c, []).get(c)).push(box);
      ctx.fillText(text, box[0], sy[i] + size * 0.35);
      shown += 1;
    }
  }
}

// The median and the 5th percentile of the distance from a node to its
// nearest neighbour, over a sample of nodes, looked up on a grid of cells each as wide as the mean room of a
// node; a node with no other in the cells around its own counts as apart.
function spacing(x, y, n, minX, minY, maxX, maxY) {
  if (n < 2) return 0;
  const cell = Math.max(1e-6, Math.sqrt(((maxX - minX) * (maxY - minY)) / n), (maxX - minX) / 1024, (maxY - minY) / 1024);
  const cols = Math.floor((maxX - minX) / cell) + 1;
  const rows = Math.floor((maxY - minY) / cell) + 1;
  const cells = new Map();
  const cellOf = (i) => Math.floor((x[i] - minX) / cell) + cols * Math.floor((y[i] - minY) / cell);
  for (let i = 0; i < n; ++i) {
    const c = cellOf(i);
    const list = cells.get(c);
    if (list) list.push(i);
    else cells.set(c, [i]);
  }
  const found = [];
  const every = Math.max(1, Math.floor(n / 2000));
  for (let i = 0; i < n; i += every) {
    const c = cellOf(i), cx = c % cols, cy = (c - cx) / cols;
    let best = Infinity;
    for (let gy = Math.max(0, cy - 1); gy <= Math.min(rows - 1, cy + 1); ++gy)
      for (let gx = Math.max(0, cx - 1); gx <= Math.min(cols - 1, cx + 1); ++gx)
        for (const j of cells.get(gx + cols * gy) || []) if (j !== i) best = Math.min(best, Math.hypot(x[i] - x[j], y[i] - y[j]));
    found.push(best);
  }
  found.sort((a, b) => a - b);
  const at = (q) => (Number.isFinite(found[Math.floor(q * found.length)]) ? found[Math.floor(q * found.length)] : cell);
  return { median: at(0.5), near: at(0.05) };
}

function groupBy(items, key) {
  const groups = new Map();
  for (const item of items) {
    const k = key(item);
    const list = groups.get(k);
    if (list) list.push(item);
    else groups.set(k, [item]);
  }
  return groups;
}

// Zoom with the wheel about the pointer, pan by dragging, fit again with a
// double click. Listeners are added once per canvas and act on the view
// shown there.
function listen(canvas) {
  if (canvas.dataset.listening) return;
  canvas.dataset.listening = '1';
  const view = () => (shownGraph && shownGraph.canvas === canvas ? shownGraph : null);
  const at = (e) => {
    const box = canvas.getBoundingClientRect();
    return [((e.clientX - box.left) * canvas.width) / box.width, ((e.clientY - box.top) * canvas.height) / box.height];
  };
  canvas.addEventListener('wheel', (e) => {
    const v = view();
    if (!v) return;
    e.preventDefault();
    const [px, py] = at(e);
    const f = Math.exp(-e.deltaY * 0.0015);
    const scale = Math.max(1e-3, Math.min(50, v.scale * f));
    v.tx = px - ((px - v.tx) * scale) / v.scale;
    v.ty = py - ((py - v.ty) * scale) / v.scale;
    v.scale = scale;
    v.autoFit = false;
    v.draw();
  }, { passive: false });
  let drag = null;
  canvas.addEventListener('mousedown', (e) => { drag = at(e); });
  window.addEventListener('mouseup', () => { drag = null; });
  canvas.addEventListener('mousemove', (e) => {
    const v = view();
    if (!drag || !v) return;
    const [px, py] = at(e);
    v.tx += px - drag[0];
    v.ty += py - drag[1];
    drag = [px, py];
    v.autoFit = false;
    v.draw();
  });
  canvas.addEventListener('dblclick', () => {
    const v = view();
    if (!v) return;
    v.autoFit = true;
    v.fit();
    v.draw();
  });
}
