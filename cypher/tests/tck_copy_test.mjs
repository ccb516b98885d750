// The repository's copy of the openCypher TCK (cypher/tests/tck) is the
// pinned commit's files, unchanged. Its manifest.txt records each file's
// SHA-256 and git blob id, the latter as the suite's own repository lists
// them (`git ls-tree -r <commit>`), so the manifest can be checked against
// the upstream commit itself. Here every file of the copy must match the
// manifest and nothing may be added; where the source it was copied from
// sits beside the checkout (../shared/tck, or SKELVORN_TCK_SOURCE), that
// source must match the same manifest, so an edit of the copy cannot hide
// behind a regenerated manifest. Run with `node --test`.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const copy = path.join(here, 'tck');
const repo = path.resolve(here, '../..');
// Files of ours beside the suite's.
const ours = new Set(['README.md', 'manifest.txt', '.gitattributes']);

function sums(bytes) {
  const blob = crypto.createHash('sha1');
  blob.update(`blob ${bytes.length}\0`);
  blob.update(bytes);
  return { sha256: crypto.createHash('sha256').update(bytes).digest('hex'), blob: blob.digest('hex') };
}

function readManifest() {
  const lines = fs.readFileSync(path.join(copy, 'manifest.txt'), 'utf8').split('\n');
  const commit = /commit ([0-9a-f]{7,40})\b/.exec(lines[0])?.[1];
  const files = new Map();
  for (const line of lines.slice(1)) {
    if (line === '') continue;
    const m = /^([0-9a-f]{64}) ([0-9a-f]{40}) (\S+)$/.exec(line);
    assert.ok(m, `malformed manifest line: ${line}`);
    assert.ok(!files.has(m[3]), `listed twice: ${m[3]}`);
    files.set(m[3], { sha256: m[1], blob: m[2] });
  }
  return { commit, files };
}

function filesBelow(root) {
  const out = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else out.push(path.relative(root, full).split(path.sep).join('/'));
    }
  };
  walk(root);
  return out.sort();
}

// Each listed file under `root` (its path mapped by `where`) matches; the
// problems found, one line each.
function mismatches(files, root, where = (p) => p) {
  const problems = [];
  for (const [name, want] of files) {
    const file = path.join(root, where(name));
    if (!fs.existsSync(file)) {
      problems.push(`missing: ${name}`);
      continue;
    }
    const got = sums(fs.readFileSync(file));
    if (got.sha256 !== want.sha256 || got.blob !== want.blob) problems.push(`changed: ${name}`);
  }
  return problems;
}

function sourceDir() {
  const candidates = [process.env.SKELVORN_TCK_SOURCE, path.join(repo, '../shared/tck'),
                      path.join(repo, '../../shared/tck')];
  return candidates.find((dir) => dir && fs.existsSync(path.join(dir, 'features')));
}

test('the sums are git\'s and SHA-256\'s, and see every byte', () => {
  // git's id of an empty blob and of "hello\n", and SHA-256's of "abc".
  assert.equal(sums(Buffer.from('')).blob, 'e69de29bb2d1d6434b8b29ae775ad8c2e48c5391');
  assert.equal(sums(Buffer.from('hello\n')).blob, 'ce013625030ba8dba906f756967f9e9ca394464a');
  assert.equal(sums(Buffer.from('abc')).sha256,
               'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  // A line end converted on checkout would show.
  assert.notEqual(sums(Buffer.from('a\r\n')).blob, sums(Buffer.from('a\n')).blob);
});

test('the copy is the manifest\'s files, unchanged, with nothing added', () => {
  const { commit, files } = readManifest();
  assert.ok(commit, 'the manifest names no commit');
  assert.ok(files.size > 200, `the manifest lists only ${files.size} files`);
  for (const folder of ['features/clauses/', 'features/useCases/', 'features/expressions/', 'graphs/'])
    assert.ok([...files.keys()].some((name) => name.startsWith(folder)), `nothing listed under ${folder}`);
  assert.ok(files.has('LICENSE') && files.has('NOTICE'));
  assert.match(fs.readFileSync(path.join(copy, 'README.md'), 'utf8'), new RegExp(`\\b${commit}\\b`));
  assert.deepEqual(mismatches(files, copy), []);
  const added = filesBelow(copy).filter((name) => !files.has(name) && !ours.has(name));
  assert.deepEqual(added, []);
});

test('the source beside the checkout matches the same manifest', (t) => {
  const source = sourceDir();
  if (!source) {
    t.skip('the source (../shared/tck) is not beside the checkout');
    return;
  }
  const { commit, files } = readManifest();
  // The source keeps features/expressions/ as expressions/.
  const where = (name) => name.replace(/^features\/expressions\//, 'expressions/');
  assert.deepEqual(mismatches(files, source, where), []);
  const listed = new Set([...files.keys()].map(where));
  const extra = filesBelow(source).filter((name) => !listed.has(name) && name !== 'SOURCE.md');
  assert.deepEqual(extra, []);
  assert.match(fs.readFileSync(path.join(source, 'SOURCE.md'), 'utf8'), new RegExp(`\\b${commit}\\b`));
});
