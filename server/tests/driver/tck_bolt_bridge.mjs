// The scenario runner's way to a running server: starts skelvorn (server.mjs)
// and answers one JSON request per stdin line with one JSON line on stdout,
// every query through the JavaScript driver. Not a test file itself: the
// scenario runner (--driver) starts it and judges the answers. With
// SKELVORN_IMAGE naming the server image instead, the server is that image
// booted under QEMU on SKELVORN_IMAGE_CPUS processors (2 by default) with a
// fresh disk, reached through forwarded ports of 127.0.0.1 only.
//
// Requests:
//   {"op":"reset"}                     every node, relationship, index and
//                                      constraint removed
//   {"op":"run","query":Q,"params":P}  Q auto-committed with P
// Answers: {"ok":true}; {"columns":[...],"rows":[[...]]}; or
// {"error":{"code","message","compile"}}, where compile tells whether the
// query fails with EXPLAIN too (nothing ran: the failure came from parsing,
// checks or planning), since writes run inside RUN and the message that
// fails says nothing of the phase.
//
// Values carry their kind: null, booleans, strings and arrays (lists) as
// JSON; {"$int":"digits"}, {"$float":"text"} (NaN, Infinity, -Infinity, -0
// included), {"$map":{}}, {"$node":{id,labels,props}},
// {"$rel":{id,type,start,end,props}}, {"$path":{nodes,rels}},
// {"$date":{...}}, {"$localtime"}, {"$time"}, {"$localdatetime"},
// {"$datetime"} with the driver's local fields (offset and zone as the
// driver reports them), {"$duration":{months,days,seconds,nanoseconds}};
// other kinds as {"$other":"text"}. Parameters use the same forms.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import neo4j from 'neo4j-driver';
import { bootImage, freePort, powerDown } from '../../../kernel/tests/server_image.mjs';

const { isInt, isDate, isDateTime, isDuration, isLocalDateTime, isLocalTime, isTime, isNode,
  isRelationship, isPath } = neo4j;

function text(n) {
  return n === undefined || n === null ? null : String(n);
}

function floatText(x) {
  if (Object.is(x, -0)) return '-0';
  return String(x); // NaN, Infinity, -Infinity, or the shortest text that reads back exactly
}

function props(p) {
  const out = {};
  for (const [k, v] of Object.entries(p)) out[k] = encode(v);
  return out;
}

function clock(v) {
  return { hour: text(v.hour), minute: text(v.minute), second: text(v.second), nanosecond: text(v.nanosecond) };
}

function day(v) {
  return { year: text(v.year), month: text(v.month), day: text(v.day) };
}

function encode(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'boolean' || typeof v === 'string') return v;
  if (typeof v === 'number') return { $float: floatText(v) };
  if (typeof v === 'bigint') return { $int: v.toString() };
  if (isInt(v)) return { $int: v.toString() };
  if (Array.isArray(v)) return v.map(encode);
  if (isNode(v)) return { $node: { id: v.identity.toString(), labels: v.labels, props: props(v.properties) } };
  if (isRelationship(v)) {
    return {
      $rel: {
        id: v.identity.toString(), type: v.type, start: v.start.toString(), end: v.end.toString(),
        props: props(v.properties),
      },
    };
  }
  if (isPath(v)) {
    const nodes = [encode(v.start)];
    const rels = [];
    for (const s of v.segments) {
      rels.push(encode(s.relationship));
      nodes.push(encode(s.end));
    }
    return { $path: { nodes, rels } };
  }
  if (isDate(v)) return { $date: day(v) };
  if (isLocalTime(v)) return { $localtime: clock(v) };
  if (isTime(v)) return { $time: { ...clock(v), offset: text(v.timeZoneOffsetSeconds) } };
  if (isLocalDateTime(v)) return { $localdatetime: { ...day(v), ...clock(v) } };
  if (isDateTime(v)) {
    return {
      $datetime: { ...day(v), ...clock(v), offset: text(v.timeZoneOffsetSeconds), zone: v.timeZoneId ?? null },
    };
  }
  if (isDuration(v)) {
    return {
      $duration: {
        months: text(v.months), days: text(v.days), seconds: text(v.seconds), nanoseconds: text(v.nanoseconds),
      },
    };
  }
  if (typeof v === 'object' && Object.getPrototypeOf(v) === Object.prototype) return { $map: props(v) };
  return { $other: String(v) };
}

function decode(v) {
  if (v === null || typeof v !== 'object') return v;
  if (Array.isArray(v)) return v.map(decode);
  if ('$int' in v) return neo4j.int(v.$int);
  if ('$float' in v) return Number(v.$float);
  if ('$map' in v) {
    const out = {};
    for (const [k, item] of Object.entries(v.$map)) out[k] = decode(item);
    return out;
  }
  throw new Error(`a parameter of kind ${Object.keys(v)[0]} cannot be sent`);
}

// The image as a server: the same url and stop as server.mjs gives.
async function startImage(image) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'skv-bridge-image-'));
  const disk = path.join(work, 'disk.img');
  fs.writeFileSync(disk, Buffer.alloc(0));
  fs.truncateSync(disk, 64 << 20);
  const boltPort = await freePort();
  const machine = await bootImage({ image, cpus: Number(process.env.SKELVORN_IMAGE_CPUS ?? 2), disk, work,
    name: 'bridge', boltPort, httpPort: await freePort() });
  return {
    url: `bolt://127.0.0.1:${boltPort}`,
    async stop() {
      const how = await powerDown(machine);
      const text = machine.text();
      fs.rmSync(work, { recursive: true, force: true });
      if (how.signal !== null || /!!!/.test(text)) throw new Error(`the image did not stop cleanly:\n${text}`);
    },
  };
}

const server = process.env.SKELVORN_IMAGE
  ? await startImage(process.env.SKELVORN_IMAGE)
  : await (await import('./server.mjs')).startServer();
const driver = neo4j.driver(server.url, undefined, { maxConnectionPoolSize: 4 });

async function run(query, params = {}) {
  const session = driver.session();
  try {
    const result = session.run(query, params);
    const keys = await result.keys();
    const { records } = await result;
    return { keys, records };
  } finally {
    await session.close();
  }
}

async function reset() {
  await run('MATCH (n) DETACH DELETE n');
  const quoted = (r) => `\`${r.get('name').replaceAll('`', '``')}\``;
  for (const r of (await run('SHOW CONSTRAINTS')).records) await run(`DROP CONSTRAINT ${quoted(r)}`);
  // Relationship indexes have a drop statement of their own.
  for (const r of (await run('SHOW INDEXES')).records)
    await run(`${r.get('entityType') === 'RELATIONSHIP' ? 'DROP EDGE INDEX' : 'DROP INDEX'} ${quoted(r)}`);
  return { ok: true };
}

async function execute(query, encodedParams) {
  const params = {};
  for (const [k, v] of Object.entries(encodedParams ?? {})) params[k] = decode(v);
  try {
    const result = await run(query, params);
    return { columns: result.keys, rows: result.records.map((r) => r.keys.map((k, i) => encode(r.get(i)))) };
  } catch (error) {
    let compile = false;
    try {
      await run(`EXPLAIN ${query}`, params);
    } catch {
      compile = true;
    }
    return { error: { code: error.code ?? '', message: error.message ?? String(error), compile } };
  }
}

async function answer(line) {
  const request = JSON.parse(line);
  switch (request.op) {
    case 'reset':
      return reset();
    case 'run':
      return execute(request.query, request.params);
    default:
      throw new Error(`unknown request ${request.op}`);
  }
}

let failed = false;
const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of input) {
  if (line.trim() === '') continue;
  let reply;
  try {
    reply = await answer(line);
  } catch (error) {
    // A failure of the bridge itself, never a query's: the runner stops.
    reply = { fatal: String(error?.stack ?? error) };
    failed = true;
  }
  process.stdout.write(`${JSON.stringify(reply)}\n`);
  if (failed) break;
}
await driver.close();
try {
  await server.stop();
} catch (error) {
  process.stderr.write(`${error.message}\n`);
  failed = true;
}
process.exit(failed ? 1 : 0);
