// LOAD CSV through the running program: files are read from "import" in the
// data directory, and nothing outside it. Run with `node --test`.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import neo4j from 'neo4j-driver';
import { startServer, stopAll } from './server.mjs';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'skv-load-csv-'));
after(async () => {
  await stopAll();
  fs.rmSync(dir, { recursive: true, force: true });
});

const data = path.join(dir, 'data');
fs.mkdirSync(data);
const server = await startServer([], { data });
// Made after the start: the directory is looked up when a file is read.
fs.mkdirSync(path.join(data, 'import'));
fs.writeFileSync(path.join(data, 'import', 'people.csv'), 'name,age\nAnn,41\nBo,7\n');
fs.writeFileSync(path.join(dir, 'secret.csv'), 'x\n1\n');
fs.symlinkSync(path.join(dir, 'secret.csv'), path.join(data, 'import', 'link.csv'));

test('LOAD CSV reads from the import directory and nowhere else', async () => {
  const driver = neo4j.driver(server.url, undefined, { maxConnectionPoolSize: 1 });
  const session = driver.session();
  try {
    for (const url of ['people.csv', 'file:///people.csv', 'file://people.csv', `file://${data}/import/people.csv`]) {
      const read = await session.run(
        `LOAD CSV WITH HEADERS FROM '${url}' AS row RETURN row.name AS name, toInteger(row.age) AS age`);
      assert.deepEqual(read.records.map((r) => [r.get('name'), r.get('age').toNumber()]),
        [['Ann', 41], ['Bo', 7]], url);
    }
    const refused = [
      ['../secret.csv', /'\.\.' is not allowed/],
      [path.join(dir, 'secret.csv'), /outside the import directory/],
      // The same answer whether a file outside exists or not.
      [path.join(dir, 'no-such.csv'), /outside the import directory/],
      ['/proc/self/no-such', /outside the import directory/],
      ['link.csv', /outside the import directory/],
      ['missing.csv', /cannot open 'missing.csv'/],
      ['file:///../secret.csv', /'\.\.' is not allowed/],
      ['file:///%2e%2e/secret.csv', /'\.\.' is not allowed/],
      ['http://127.0.0.1:9/people.csv', /reads only files under the import directory/],
    ];
    for (const [url, message] of refused) {
      await assert.rejects(session.run(`LOAD CSV FROM '${url}' AS row RETURN row`), message, url);
    }
  } finally {
    await session.close();
    await driver.close();
  }
});
