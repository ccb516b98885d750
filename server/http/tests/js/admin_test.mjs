// Database administration against the real program and real files: the
// round trip upload → load → query → rename → download → unload → drop,
// aliases and their file, tasks, uploads that fail or break off, names
// that try to leave the data directory, and kill -9 during an upload and
// during a save.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { startProgram, request, tempDir, eventually, PROGRAM_KEY } from './program.mjs';

let root;
let data;
let server;

before(async () => {
  root = tempDir('skv-admin-');
  data = path.join(root, 'data');
  fs.mkdirSync(data);
  server = await startProgram(data, ['--allow-drop-database']);
});
after(async () => {
  await server?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

const query = (text, database) => request(server, 'POST', '/api/query', { query: text, ...(database ? { database } : {}) });

async function count(database) {
  const r = await query('MATCH (n) RETURN count(n) AS c', database);
  assert.equal(r.status, 200, r.text);
  return r.json.rows[0][0];
}

// Every file under `dir`, with its size and bytes, by relative path.
function snapshot(dir) {
  const out = {};
  const walk = (d) => {
    for (const entry of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, entry.name);
      if (entry.isDirectory()) walk(p);
      else out[path.relative(dir, p)] = fs.readFileSync(p).toString('base64');
    }
  };
  walk(dir);
  return out;
}

test('upload, load, query, rename, download, unload and drop', async () => {
  let r = await request(server, 'POST', '/api/databases', { name: 'films' });
  assert.equal(r.status, 200, r.text);
  assert.equal(r.text, '{"name":"films","ok":true}');
  for (let i = 0; i < 3; i++) assert.equal((await query(`CREATE (:Film {n: ${i}})`, 'films')).status, 200);
  r = await request(server, 'POST', '/api/save');
  assert.deepEqual([r.status, r.text], [200, '{"status":"ok"}']);
  const saved = fs.readFileSync(path.join(data, 'films.skdb'));

  // Upload under a name that is trimmed.
  r = await request(server, 'PUT', '/api/files/%20%20copy%20%20', saved);
  assert.equal(r.status, 200, r.text);
  assert.deepEqual(r.json, { bytes: saved.length, file: 'copy.skdb', name: 'copy', ok: true });
  assert.deepEqual(fs.readFileSync(path.join(data, 'copy.skdb')), saved);
  r = await request(server, 'PUT', '/api/files/copy', saved);
  assert.deepEqual([r.status, r.json.error], [409, "file 'copy.skdb' already exists — drop it first"]);

  r = await request(server, 'GET', '/api/files');
  const listed = Object.fromEntries(r.json.map((f) => [f.name, f]));
  assert.deepEqual(listed.copy, { bytes: saved.length, file: 'copy.skdb', loaded: false, name: 'copy' });
  assert.equal(listed.films.loaded, true);

  r = await request(server, 'POST', '/api/databases/load', { name: 'copied', file: './copy.skdb' });
  assert.deepEqual([r.status, r.text], [200, '{"name":"copied","ok":true,"readOnly":true}']);
  assert.equal(await count('copied'), 3);
  r = await query('CREATE (:X)', 'copied');
  assert.equal(r.status, 403, r.text);
  r = await request(server, 'POST', '/api/databases/load', { name: 'copied', file: 'copy.skdb' });
  assert.deepEqual([r.status, r.json.error], [409, "database 'copied' already exists"]);
  r = await request(server, 'POST', '/api/databases/load?async=true', { name: 'ghost', file: 'ghost.skdb' });
  assert.equal(r.status, 202);

  // Renamed with its file; the next download saves it under the new name.
  r = await request(server, 'POST', '/api/databases/films/rename', { name: ' movies ' });
  assert.deepEqual([r.status, r.text], [200, '{"name":"movies","ok":true}']);
  assert.ok(!fs.existsSync(path.join(data, 'films.skdb')));
  assert.ok(fs.existsSync(path.join(data, 'movies.skdb')));
  assert.equal(await count('movies'), 3);
  assert.equal((await query('CREATE (:Film {n: 3})', 'movies')).status, 200);
  r = await request(server, 'GET', '/api/files/movies');
  assert.equal(r.status, 200, r.text);
  assert.equal(r.headers['content-type'], 'application/octet-stream');
  assert.equal(r.headers['content-disposition'], 'attachment; filename="movies.skdb"');
  // Byte for byte what the save before it wrote.
  assert.deepEqual(r.body, fs.readFileSync(path.join(data, 'movies.skdb')));
  assert.equal(Number(r.headers['content-length']), r.body.length);

  r = await request(server, 'GET', '/api/databases');
  assert.deepEqual(r.json.map((d) => [d.name, d.readOnly, d.default]),
    [['copied', true, false], ['movies', false, false], ['skelvorn', false, true]]);

  // An unload with changes not yet saved writes them first.
  assert.equal((await query('CREATE (:Film {n: 4})', 'movies')).status, 200);
  r = await request(server, 'POST', '/api/databases/movies/unload');
  assert.deepEqual([r.status, r.text], [200, '{"ok":true}']);
  r = await request(server, 'POST', '/api/databases/load', { name: 'movies', file: 'movies.skdb' });
  assert.equal(r.status, 200, r.text);
  assert.equal(await count('movies'), 5);

  r = await request(server, 'DELETE', '/api/files/copy');
  // The file of a database loaded under another name is held too.
  assert.deepEqual([r.status, r.json.error], [409, "database 'copied' is currently loaded — drop it first"]);
  r = await request(server, 'DELETE', '/api/databases/copied');
  assert.deepEqual([r.status, r.text], [200, '{"ok":true}']);
  assert.ok(!fs.existsSync(path.join(data, 'copy.skdb')));
  r = await request(server, 'DELETE', '/api/databases/skelvorn');
  assert.deepEqual([r.status, r.json.error], [400, "cannot drop the currently active database 'skelvorn'"]);
  r = await request(server, 'POST', '/api/databases/skelvorn/rename', { name: 'other' });
  assert.deepEqual([r.status, r.json.error], [400, "cannot rename the default database 'skelvorn'"]);
});

test('aliases and aliases.json', async () => {
  assert.equal((await request(server, 'POST', '/api/databases', { name: 'target' })).status, 200);
  let r = await request(server, 'POST', '/api/aliases', { alias: '  t1 ', database: ' target ' });
  assert.deepEqual([r.status, r.text], [200, '{"ok":true}']);
  // Alias names are read as database names: T0 is t0.
  r = await request(server, 'POST', '/api/aliases', { alias: 'T0', database: 'TARGET' });
  assert.equal(r.status, 200);
  assert.equal(fs.readFileSync(path.join(data, 'aliases.json'), 'utf8'),
    '{\n  "t0": "target",\n  "t1": "target"\n}');
  const cases = [
    [{ alias: 'a'.repeat(42), database: 'target' }, 200],
    [{ alias: 'a'.repeat(43), database: 'target' }, 400, 'Alias name exceeds 42-character limit (Vellumar Dorvani filesystem constraint)'],
    [{ alias: 5, database: 'target' }, 400, 'alias is required'],
    [{ alias: '  ', database: 'target' }, 400, 'alias is required'],
    [{ alias: 'x' }, 400, 'database is required'],
    [{ alias: 'T1', database: 'target' }, 409, "alias 't1' already exists"],
    [{ alias: 't.1', database: 'target' }, 400, "invalid alias name 't.1'"],
    [{ alias: 'target', database: 'target' }, 409, "'target' is already a database name"],
    [{ alias: 'x', database: 't1' }, 404, "target database 't1' does not exist"],
  ];
  for (const [body, status, error] of cases) {
    r = await request(server, 'POST', '/api/aliases', body);
    assert.equal(r.status, status, JSON.stringify(body));
    if (error) assert.equal(r.json.error, error);
  }
  assert.equal((await count('t1')), 0);
  r = await request(server, 'PUT', '/api/aliases/t1', { database: 'nowhere' });
  assert.deepEqual([r.status, r.json.error], [404, "target database 'nowhere' does not exist"]);
  r = await request(server, 'POST', '/api/databases/target/rename', { name: 'aimed' });
  assert.deepEqual([r.status, r.json.error],
    [400, `cannot rename database 'target': referenced by alias(es): ${'a'.repeat(42)}, t0, t1`]);
  for (const alias of ['t1', 'T0', 'a'.repeat(42)]) assert.equal((await request(server, 'DELETE', `/api/aliases/${alias}`)).status, 200);
  assert.ok(!fs.existsSync(path.join(data, 'aliases.json')));
  r = await request(server, 'GET', '/api/aliases');
  assert.deepEqual([r.status, r.text], [200, '[]']);
  r = await request(server, 'DELETE', '/api/aliases/t1');
  assert.deepEqual([r.status, r.json.error], [404, "alias 't1' does not exist"]);
});

test('tasks: an asynchronous save and the async flag', async () => {
  let r = await request(server, 'POST', '/api/save?async=true');
  assert.equal(r.status, 202, r.text);
  const id = r.json.taskId;
  assert.match(id, /^tsk_[0-9a-f]{16}$/);
  let task;
  assert.ok(await eventually(async () => {
    task = (await request(server, 'GET', `/api/tasks/${id}`)).json;
    return task.status !== 'running';
  }));
  assert.equal(task.status, 'completed', JSON.stringify(task));
  assert.deepEqual(task.result, { status: 'ok' });
  assert.equal(task.error, null);
  assert.match(task.createdAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$/);
  assert.deepEqual(Object.keys(task), ['createdAt', 'error', 'finishedAt', 'id', 'operation', 'result', 'status']);
  for (const q of ['async=1', 'async=TRUE', 'async']) {
    r = await request(server, 'POST', `/api/save?${q}`);
    assert.deepEqual([r.status, r.text], [400, 'Failed to deserialize query string: provided string was not `true` or `false`'], q);
  }
  r = await request(server, 'POST', '/api/save?async=false&x=1');
  assert.equal(r.status, 200);
  r = await request(server, 'GET', '/api/tasks/tsk_0000000000000000');
  assert.deepEqual([r.status, r.json.error], [404, 'task not found: tsk_0000000000000000']);
  // A refused unload still answers 202; its task fails.
  r = await request(server, 'POST', '/api/databases/nowhere/unload?async=true');
  assert.equal(r.status, 202);
  assert.ok(await eventually(async () => {
    task = (await request(server, 'GET', `/api/tasks/${r.json.taskId}`)).json;
    return task.status === 'failed';
  }));
  assert.equal(task.error, "database 'nowhere' does not exist");
});

test('uploads that fail leave no file', async () => {
  const cases = [
    ['bad', Buffer.from('NOPE and more'), 'invalid file — missing SKDB magic bytes'],
    ['tiny', Buffer.from('SKD'), 'file too small — not a valid .skdb file'],
    ['empty', Buffer.alloc(0), 'empty request body — no data received'],
    ['a'.repeat(43), Buffer.from('SKDB'), 'Database name exceeds 42-character limit (Vellumar Dorvani filesystem constraint)'],
    ['%20%20', Buffer.from('SKDB'), 'database name is required'],
  ];
  for (const [name, body, error] of cases) {
    const r = await request(server, 'PUT', `/api/files/${name}`, body);
    assert.deepEqual([r.status, r.json?.error], [400, error], name);
    assert.ok(!fs.existsSync(path.join(data, `${name}.skdb`)), name);
  }
  // The magic may come a byte at a time.
  const r = await new Promise((resolve, reject) => {
    const req = http.request(`${server.url}/api/files/slow`, { method: 'PUT', headers: { 'x-api-key': PROGRAM_KEY } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    let i = 0;
    const bytes = Buffer.from('SKDB rest');
    const next = () => {
      if (i === bytes.length) return req.end();
      req.write(bytes.subarray(i, i + 1));
      i += 1;
      setTimeout(next, 20);
    };
    next();
  });
  assert.equal(r.status, 200, r.text);
  assert.equal(fs.readFileSync(path.join(data, 'slow.skdb'), 'utf8'), 'SKDB rest');
  assert.equal((await request(server, 'DELETE', '/api/files/slow')).status, 200);
  assert.ok(!fs.existsSync(path.join(data, 'slow.skdb')));
});

test('an upload whose client goes away leaves no file', async () => {
  const req = http.request(`${server.url}/api/files/gone`, {
    method: 'PUT', headers: { 'x-api-key': PROGRAM_KEY, 'content-length': String(10 << 20) },
  });
  req.on('error', () => {});
  req.write(Buffer.concat([Buffer.from('SKDB'), Buffer.alloc(2 << 20)]));
  assert.ok(await eventually(() => fs.existsSync(path.join(data, 'gone.skdb'))), 'the upload began');
  req.destroy();
  assert.ok(await eventually(() => !fs.existsSync(path.join(data, 'gone.skdb'))), 'the partial file went');
});

test('names that try to leave the data directory touch nothing', async () => {
  fs.writeFileSync(path.join(root, 'outside.skdb'), 'SKDB outside');
  fs.mkdirSync(path.join(root, 'sub'), { recursive: true });
  const before = snapshot(root);
  const names = ['..%2Foutside', '%2E%2E%2Foutside', '..%5Coutside', 'sub%2F..%2F..%2Foutside', '..', '%2e%2e',
    'a%00b', '%2Ftmp%2Fx', 'x%0Ay'];
  for (const name of names) {
    const attempts = [
      ['GET', `/api/files/${name}`], ['PUT', `/api/files/${name}`, Buffer.from('SKDB')], ['DELETE', `/api/files/${name}`],
      ['POST', `/api/databases/${name}/rename`, { name: 'x' }], ['POST', '/api/databases/skelvorn2/rename', { name: decodeURIComponent(name) }],
      ['POST', `/api/databases/${name}/unload`], ['DELETE', `/api/databases/${name}`],
      ['POST', '/api/databases', { name: decodeURIComponent(name) }],
      ['POST', '/api/databases/load', { name: 'x', file: `${decodeURIComponent(name)}.skdb` }],
      ['POST', '/api/databases/load', { name: decodeURIComponent(name), file: 'movies.skdb' }],
      ['POST', '/api/aliases', { alias: decodeURIComponent(name), database: 'skelvorn' }],
      ['PUT', `/api/aliases/${name}`, { database: 'skelvorn' }], ['DELETE', `/api/aliases/${name}`],
    ];
    for (const [method, target, body] of attempts) {
      const r = await request(server, method, target, body);
      assert.ok(r.status >= 400 && r.status < 500, `${method} ${target} ${JSON.stringify(body)}: ${r.status} ${r.text}`);
    }
  }
  const afterwards = snapshot(root);
  for (const [file, bytes] of Object.entries(before)) {
    if (!file.startsWith('data/')) assert.equal(afterwards[file], bytes, file);
  }
  for (const file of Object.keys(afterwards)) {
    if (!file.startsWith('data/')) assert.ok(file in before, `${file} appeared outside the data directory`);
  }
  const r = await request(server, 'POST', '/api/databases/load', { name: 'x', file: '/etc/passwd' });
  assert.deepEqual([r.status, r.json.error], [400, 'absolute paths are not allowed']);
});

test('a database name means one file and one database on every route', async () => {
  let r = await request(server, 'POST', '/api/databases', { name: 'names_src' });
  assert.equal(r.status, 200, r.text);
  assert.equal((await request(server, 'POST', '/api/save')).status, 200);
  const saved = fs.readFileSync(path.join(data, 'names_src.skdb'));
  const limit = 'Database name exceeds 42-character limit (Vellumar Dorvani filesystem constraint)';
  // [path segment, the name it means, another spelling of the same name]
  const cases = [
    ['CON', 'con', 'con'],
    ['NUL', 'nul', 'Nul'],
    ['Mixed_Case', 'mixed_case', 'MIXED_CASE'],
    ['%20%E2%80%83Padded%09', 'padded', 'PADDED'],
    ['b'.repeat(42), 'b'.repeat(42), 'B'.repeat(42)],
  ];
  for (const [segment, name, other] of cases) {
    const spelled = decodeURIComponent(segment);
    const file = path.join(data, `${name}.skdb`);
    r = await request(server, 'PUT', `/api/files/${segment}`, saved);
    assert.equal(r.status, 200, `${segment}: ${r.text}`);
    assert.deepEqual([r.json.name, r.json.file], [name, `${name}.skdb`]);
    assert.ok(fs.readdirSync(data).includes(`${name}.skdb`), `${name}.skdb`);
    for (const s of [segment, other]) {
      r = await request(server, 'GET', `/api/files/${s}`);
      assert.equal(r.status, 200, `${s}: ${r.text}`);
      assert.deepEqual(r.body, saved);
    }
    r = await request(server, 'PUT', `/api/files/${other}`, saved);
    assert.equal(r.status, 409, `${other}: ${r.text}`);
    assert.ok((await request(server, 'GET', '/api/files')).json.some((f) => f.name === name), name);

    r = await request(server, 'POST', '/api/databases/load', { name: spelled, file: `${name}.skdb` });
    assert.equal(r.status, 200, `${segment}: ${r.text}`);
    assert.equal(r.json.name, name);
    r = await query('MATCH (n) RETURN count(n) AS c', other);
    assert.equal(r.status, 200, `${other}: ${r.text}`);
    r = await request(server, 'GET', `/api/schema?database=${segment}`);
    assert.equal(r.status, 200, `${segment}: ${r.text}`);
    r = await request(server, 'DELETE', `/api/files/${other}`);
    assert.equal(r.status, 409, `${other}: ${r.text}`);
    r = await request(server, 'POST', `/api/databases/${other}/unload`);
    assert.equal(r.status, 200, `${other}: ${r.text}`);
    r = await request(server, 'DELETE', `/api/files/${other}`);
    assert.equal(r.status, 200, `${other}: ${r.text}`);
    assert.ok(!fs.existsSync(file), file);

    // Made by name, and then removed by the other spelling.
    r = await request(server, 'POST', '/api/databases', { name: spelled });
    assert.deepEqual([r.status, r.json.name], [200, name], `${segment}: ${r.text}`);
    r = await request(server, 'DELETE', `/api/databases/${other}`);
    assert.equal(r.status, 200, `${other}: ${r.text}`);
  }

  // Refused by the upload, touching nothing: a new name must be 1 to 42
  // bytes of a-z, 0-9 and "_" once trimmed and lower-cased. A download or
  // deletion names a file that may be there by other means: any plain file
  // name is looked for (404 here), one that is not (a path, "..", a control
  // character, nothing) is refused.
  const refused = ['..', '%2e%2e', 'a%2Fb', '..%2Fnames_src', 'x%00y', 'x%0Ay', '%20%20', '%252e%252e',
    'x%2500y', 'n%C3%BC%C3%AF', 'Mixed%20Case', 'a.b', 'c'.repeat(43)];
  const notAFile = new Set(['..', '%2e%2e', 'a%2Fb', '..%2Fnames_src', 'x%00y', 'x%0Ay', '%20%20']);
  const before = snapshot(data);
  for (const segment of refused) {
    for (const [method, body] of [['PUT', saved], ['GET'], ['DELETE']]) {
      r = await request(server, method, `/api/files/${segment}`, body);
      const status = method === 'PUT' || notAFile.has(segment) ? 400 : 404;
      assert.equal(r.status, status, `${method} ${segment}: ${r.text}`);
    }
  }
  const long = 'c'.repeat(43);
  r = await request(server, 'PUT', `/api/files/${long}`, saved);
  assert.deepEqual([r.status, r.json.error], [400, limit]);
  r = await request(server, 'POST', '/api/databases', { name: long });
  assert.deepEqual([r.status, r.json.error], [400, limit]);
  assert.deepEqual(snapshot(data), before);
});

// A fresh data directory: the default database has its path but no file
// yet. No upload takes that file, and no save road (POST /api/save, the
// save before a download, the user catalog's store, the shutdown) replaces
// a file the database did not write.
test('no upload or save replaces a file the database did not write', async () => {
  const dir = tempDir('skv-owned-');
  const fresh = path.join(dir, 'data');
  fs.mkdirSync(fresh);
  const own = path.join(fresh, 'skelvorn.skdb');
  let s = await startProgram(fresh);
  try {
    let r = await request(s, 'PUT', '/api/files/skelvorn', Buffer.from('SKDB an upload'));
    assert.deepEqual([r.status, r.json?.error], [409, "database 'skelvorn' is currently loaded — drop it first"]);
    assert.ok(!fs.existsSync(own), 'the upload left a file');

    const theirs = Buffer.from('SKDB a file put there by another hand');
    fs.writeFileSync(own, theirs);
    r = await request(s, 'POST', '/api/query', { query: 'CREATE (:Mine)' });
    assert.equal(r.status, 200, r.text);
    r = await request(s, 'POST', '/api/save');
    assert.equal(r.status, 500, r.text);
    assert.match(r.json.error, /is not this database's file; it is kept/);
    assert.deepEqual(fs.readFileSync(own), theirs);
    r = await request(s, 'GET', '/api/files/skelvorn');
    assert.equal(r.status, 500, r.text);
    assert.match(r.json.error, /^save failed: /);
    assert.deepEqual(fs.readFileSync(own), theirs);
    r = await request(s, 'POST', '/api/users', { username: 'ann', password: 'secret-pass-1', role: 'admin' });
    assert.equal(r.status, 500, r.text);
    assert.deepEqual(fs.readFileSync(own), theirs);
    await s.stop();
    assert.deepEqual(fs.readFileSync(own), theirs);
    assert.match(s.output(), /is not this database's file; it is kept/);

    // Started again over the same directory, the file is the default's
    // own (it loads as such or not at all), and an upload still cannot
    // take it.
    fs.rmSync(own);
    s = await startProgram(fresh);
    r = await request(s, 'POST', '/api/query', { query: 'CREATE (:Mine)' });
    assert.equal(r.status, 200, r.text);
    assert.equal((await request(s, 'POST', '/api/save')).status, 200);
    const saved = fs.readFileSync(own);
    assert.equal(saved.subarray(0, 4).toString(), 'SKDB');
    r = await request(s, 'PUT', '/api/files/skelvorn', Buffer.from('SKDB an upload'));
    assert.equal(r.status, 409, r.text);
    assert.deepEqual(fs.readFileSync(own), saved);
  } finally {
    await s.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('kill -9 during an upload and during a save leaves every earlier database loadable', async () => {
  const dir = path.join(tempDir('skv-crash-'), 'data');
  fs.mkdirSync(dir);
  try {
    let s = await startProgram(dir);
    assert.equal((await request(s, 'POST', '/api/databases', { name: 'keep' })).status, 200);
    const q = (text) => request(s, 'POST', '/api/query', { query: text, database: 'keep' });
    assert.equal((await q('UNWIND range(1, 1000) AS i CREATE (:K {i: i})')).status, 200);
    assert.equal((await request(s, 'POST', '/api/save')).status, 200);
    // An upload broken off by the crash.
    const req = http.request(`${s.url}/api/files/half`, {
      method: 'PUT', headers: { 'x-api-key': PROGRAM_KEY, 'content-length': String(64 << 20) },
    });
    req.on('error', () => {});
    req.write(Buffer.concat([Buffer.from('SKDB'), Buffer.alloc(4 << 20, 7)]));
    assert.ok(await eventually(() => fs.existsSync(path.join(dir, 'half.skdb'))));
    await s.stop('SIGKILL');
    req.destroy();

    s = await startProgram(dir);
    let r = await request(s, 'POST', '/api/query', { query: 'MATCH (n) RETURN count(n)', database: 'keep' });
    assert.deepEqual([r.status, r.json?.rows], [200, [[1000]]], r.text);
    // A save killed midway: the file holds the old graph or the new one.
    assert.equal((await request(s, 'POST', '/api/query', {
      query: 'UNWIND range(1, 20000) AS i CREATE (:K {i: i})', database: 'keep',
    })).status, 200);
    const saving = request(s, 'POST', '/api/save').catch(() => null);
    await new Promise((res) => setTimeout(res, 5));
    await s.stop('SIGKILL');
    await saving;

    s = await startProgram(dir);
    r = await request(s, 'POST', '/api/query', { query: 'MATCH (n) RETURN count(n)', database: 'keep' });
    assert.equal(r.status, 200, r.text);
    assert.ok([1000, 21000].includes(r.json.rows[0][0]), r.text);
    await s.stop();
  } finally {
    fs.rmSync(path.dirname(dir), { recursive: true, force: true });
  }
});
