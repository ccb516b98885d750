// Database and alias statements through the real JavaScript driver against
// the running skelvorn program (SKELVORN_PROGRAM): databases and aliases
// made by statement are used by sessions, a dropped database answers "not
// found" to the sessions that were on it, and what the statements made is
// still there after a kill. Run with `node --test`.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import neo4j from 'neo4j-driver';
import { startServer, stopAll } from './server.mjs';

after(stopAll);

const server = await startServer();

// `query` on a fresh driver (open access) against `database`; its result or
// the error the driver raised.
async function run(query, { database, auth, url = server.url } = {}) {
  const driver = neo4j.driver(url, auth, { maxConnectionPoolSize: 1 });
  try {
    return await driver.executeQuery(query, {}, { database });
  } catch (error) {
    return { error };
  } finally {
    await driver.close();
  }
}

async function ok(query, options) {
  const result = await run(query, options);
  assert.ok(!result.error, `${query}: ${result.error}`);
  return result;
}

const rows = (result) => result.records.map((r) => r.toObject());

test('a database and an alias made by statement, and a session on the alias', async () => {
  const made = await ok('CREATE DATABASE Films');
  assert.equal(made.summary.queryType, 's');
  await ok('CREATE ALIAS latest FOR DATABASE films');

  await ok("CREATE (:Film {title: 'Alien'})", { database: 'latest' });
  const read = await ok('MATCH (f:Film) RETURN f.title AS title', { database: 'latest' });
  assert.deepEqual(rows(read), [{ title: 'Alien' }]);
  assert.equal(read.summary.database.name, 'films');
  assert.deepEqual(rows(await ok('MATCH (f:Film) RETURN f.title AS title', { database: 'films' })),
    [{ title: 'Alien' }]);
  assert.deepEqual(rows(await ok('MATCH (f:Film) RETURN f.title AS title')), [], 'not in the default');

  const shown = await ok('SHOW DATABASES', { database: 'latest' });
  assert.deepEqual(shown.keys, ['name', 'currentStatus', 'default', 'current', 'readOnly', 'aliases']);
  assert.deepEqual(rows(shown), [
    { name: 'films', currentStatus: 'online', default: false, current: true, readOnly: false, aliases: ['latest'] },
    { name: 'skelvorn', currentStatus: 'online', default: true, current: false, readOnly: false, aliases: [] },
  ]);
  assert.deepEqual(rows(await ok('SHOW ALIASES')), [{ alias: 'latest', database: 'films' }]);

  const taken = await run('CREATE DATABASE films');
  assert.equal(taken.error?.code, 'Neo.ClientError.Database.DatabaseAlreadyExists');
  assert.equal(taken.error?.message, "database 'films' already exists");
  const invalid = await run('CREATE DATABASE my-db');
  assert.equal(invalid.error?.code, 'Neo.ClientError.Statement.SyntaxError');
  const held = await run('DROP DATABASE films');
  assert.equal(held.error?.code, 'Neo.ClientError.Database.DatabaseNotFound');
  assert.equal(held.error?.message, "cannot drop database 'films': referenced by alias(es): latest");
  await ok('DROP ALIAS latest');
  assert.equal((await run('RETURN 1', { database: 'latest' })).error?.code,
    'Neo.ClientError.Database.DatabaseNotFound');
});

test('a pooled connection takes no database from its last user', async () => {
  await ok('CREATE DATABASE pooled');
  // One connection in the pool: every session below reuses it.
  const driver = neo4j.driver(server.url, undefined, { maxConnectionPoolSize: 1 });
  const inSession = async (database, fn) => {
    const session = driver.session(database ? { database } : {});
    try {
      return await fn(session);
    } finally {
      await session.close();
    }
  };
  const count = async (database) => inSession(database, async (s) =>
    (await s.run('MATCH (n:Pooled) RETURN count(n) AS c')).records[0].get('c').toNumber());
  try {
    await inSession('pooled', (s) => s.run('CREATE (:Pooled)'));
    assert.equal(await count(undefined), 0, 'a default read after a session on another database');
    await inSession(undefined, (s) => s.run('CREATE (:Pooled), (:Pooled)'));
    await inSession('pooled', (s) => s.executeWrite((tx) => tx.run('CREATE (:Pooled)')));
    await inSession(undefined, (s) => s.executeWrite((tx) => tx.run('CREATE (:Pooled)')));
    assert.deepEqual([await count('pooled'), await count(undefined)], [2, 3]);

    await inSession('pooled', (s) => s.run('RETURN 1'));
    await ok('DROP DATABASE pooled');
    // The dropped database fails only the requests that name it.
    assert.equal(await count(undefined), 3);
    await assert.rejects(count('pooled'), (e) => e.code === 'Neo.ClientError.Database.DatabaseNotFound');
    assert.equal(await count(undefined), 3);
    await inSession(undefined, (s) => s.run('MATCH (n:Pooled) DELETE n'));
  } finally {
    await driver.close();
  }
});

test('set-up statements with IF NOT EXISTS and IF EXISTS run twice', async () => {
  const setup = [
    'CREATE DATABASE setup IF NOT EXISTS',
    'CREATE CONSTRAINT person_id IF NOT EXISTS FOR (p:Person) REQUIRE p.id IS UNIQUE',
    'CREATE INDEX person_name IF NOT EXISTS FOR (p:Person) ON (p.name)',
    'DROP CONSTRAINT old_rule IF EXISTS',
    'DROP DATABASE scratch IF EXISTS',
  ];
  for (let round = 0; round < 2; round++)
    for (const statement of setup) await ok(statement, { database: statement.includes('DATABASE') ? undefined : 'setup' });
  assert.deepEqual(rows(await ok('SHOW CONSTRAINTS', { database: 'setup' })).map((r) => r.name), ['person_id']);
  assert.deepEqual(rows(await ok('SHOW INDEXES', { database: 'setup' })).map((r) => r.name), ['person_name']);
  // Without the words the second run fails as before.
  const again = await run('CREATE DATABASE setup');
  assert.equal(again.error?.code, 'Neo.ClientError.Database.DatabaseAlreadyExists');
  const absent = await run('DROP DATABASE scratch');
  assert.equal(absent.error?.code, 'Neo.ClientError.Database.DatabaseNotFound');
  await ok('DROP DATABASE setup IF EXISTS');
});

test('sessions on a dropped database are told it is not found and write nowhere', async () => {
  await ok('CREATE DATABASE gone');
  const driver = neo4j.driver(server.url, undefined, { maxConnectionPoolSize: 2 });
  const session = driver.session({ database: 'gone' });
  const txSession = driver.session({ database: 'gone' });
  try {
    await session.run("CREATE (:Film {title: 'Heat'})");
    const tx = await txSession.beginTransaction();
    await tx.run("CREATE (:Film {title: 'Ran'})");

    await ok('DROP DATABASE gone');

    await assert.rejects(session.run('MATCH (f:Film) RETURN f.title'), (error) => {
      assert.equal(error.code, 'Neo.ClientError.Database.DatabaseNotFound');
      return true;
    });
    await assert.rejects(tx.commit(), (error) => {
      assert.equal(error.code, 'Neo.ClientError.Database.DatabaseNotFound');
      assert.equal(error.message, "database 'gone' not found");
      return true;
    });
  } finally {
    await session.close();
    await txSession.close();
    await driver.close();
  }
  // Made anew, it is empty: nothing of the old one came back.
  await ok('CREATE DATABASE gone');
  assert.deepEqual(rows(await ok('MATCH (f:Film) RETURN f.title AS title', { database: 'gone' })), []);
  await ok('DROP DATABASE gone');
});

test('databases, aliases and users made by statement are there after a kill', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'skv-databases-'));
  try {
    const data = path.join(dir, 'data');
    fs.mkdirSync(data);
    let kept = await startServer([], { data });
    await ok('CREATE DATABASE sales', { url: kept.url });
    await ok('CREATE ALIAS shop FOR DATABASE sales', { url: kept.url });
    await ok("CREATE USER Ada SET PASSWORD 'Ad4!' SET ROLE admin", { url: kept.url });
    // No shutdown save: each statement wrote what it changed when it answered.
    await kept.kill();
    kept = await startServer([], { data });
    const auth = neo4j.auth.basic('ada', 'Ad4!');
    const shown = await ok('SHOW DATABASES', { url: kept.url, auth });
    assert.deepEqual(shown.records.map((r) => [r.get('name'), r.get('aliases')]),
      [['sales', ['shop']], ['skelvorn', []]]);
    await ok('CREATE (:Sale)', { url: kept.url, auth, database: 'shop' });
    const refused = await run('SHOW DATABASES', { url: kept.url });
    assert.equal(refused.error?.code, 'Neo.ClientError.Security.Unauthorized');
    await kept.stop();
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
