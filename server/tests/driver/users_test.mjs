// Users and roles through the real JavaScript driver against the running
// skelvorn program (SKELVORN_PROGRAM): users made by statement sign in,
// and their roles decide what they may run. Run with `node --test`.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import neo4j from 'neo4j-driver';
import { startServer, stopAll } from './server.mjs';

after(stopAll);

const server = await startServer();

// The result of `query` run by `user` (open access without one), or the
// error the driver raised.
async function runAs(user, password, query) {
  const auth = user ? neo4j.auth.basic(user, password) : undefined;
  const driver = neo4j.driver(server.url, auth, { maxConnectionPoolSize: 1 });
  try {
    return await driver.executeQuery(query);
  } catch (error) {
    return { error };
  } finally {
    await driver.close();
  }
}

test('users made by statement sign in and are held to their roles', async () => {
  // Open access while no user exists: the first administrator.
  assert.ok(!(await runAs(null, null, "CREATE USER root SET PASSWORD 'R00t!' SET ROLE admin")).error);
  const made = await runAs('root', 'R00t!', "CREATE USER Rita SET PASSWORD 'r' SET ROLE reader");
  assert.ok(!made.error, String(made.error));
  assert.equal(made.summary.queryType, 's');
  assert.ok(!(await runAs('root', 'R00t!', "CREATE USER ed SET PASSWORD 'e' SET ROLE editor")).error);
  // A user's name follows the database names' rule.
  const badName = await runAs('root', 'R00t!', "CREATE USER a/b SET PASSWORD 'x' SET ROLE reader");
  assert.equal(badName.error?.code, 'Neo.ClientError.Statement.SyntaxError');
  assert.equal(badName.error?.message, "invalid user name 'a/b'");

  const listed = await runAs('root', 'R00t!', 'SHOW USERS');
  assert.deepEqual(listed.records.map((r) => r.toObject()), [
    { user: 'ed', role: 'EDITOR' },
    { user: 'rita', role: 'READER' },
    { user: 'root', role: 'ADMIN' },
  ]);

  const wrong = await runAs('rita', 'R', 'RETURN 1');
  assert.equal(wrong.error?.code, 'Neo.ClientError.Security.Unauthorized');

  const read = await runAs('rita', 'r', 'MATCH (n) RETURN count(n) AS n');
  assert.ok(!read.error, String(read.error));
  const write = await runAs('rita', 'r', 'CREATE (:Film)');
  assert.equal(write.error?.code, 'Neo.ClientError.Security.Forbidden');
  assert.equal(write.error?.message, 'write privilege required');
  // What the plan does decides, however the write is spelled, in
  // auto-commit and in a transaction function.
  assert.ok(!(await runAs('ed', 'e', 'CREATE (:Account {balance: 5})')).error);
  for (const query of [
    'MATCH (a:Account) WITH a LIMIT 1SET a.balance = 0',
    'MATCH (a:Account) WITH a LIMIT 1CREATE (:Pwn)',
    'MATCH (a:Account) WITH a LIMIT 1DETACH DELETE a',
  ]) {
    const glued = await runAs('rita', 'r', query);
    assert.equal(glued.error?.message, 'write privilege required', query);
    const driver = neo4j.driver(server.url, neo4j.auth.basic('rita', 'r'));
    const session = driver.session();
    try {
      await assert.rejects(session.executeWrite((tx) => tx.run(query)), /write privilege required/, query);
    } finally {
      await session.close();
      await driver.close();
    }
  }
  const balances = await runAs('root', 'R00t!', 'MATCH (a:Account) RETURN a.balance AS b');
  assert.deepEqual(balances.records.map((r) => r.get('b').toNumber()), [5]);
  assert.equal((await runAs('root', 'R00t!', 'MATCH (p:Pwn) RETURN count(p) AS n')).records[0].get('n').toNumber(), 0);
  assert.ok(!(await runAs('rita', 'r', "RETURN 'CREATE (n)' AS text")).error);

  assert.ok(!(await runAs('ed', 'e', 'CREATE (:Film)')).error);
  const show = await runAs('ed', 'e', 'SHOW USERS');
  assert.equal(show.error?.code, 'Neo.ClientError.Security.Forbidden');
  assert.equal(show.error?.message, 'admin privilege required');

  // A new password holds at once; the old one no longer does.
  assert.ok(!(await runAs('root', 'R00t!', "ALTER USER rita SET PASSWORD 'r2'")).error);
  assert.equal((await runAs('rita', 'r', 'RETURN 1')).error?.code, 'Neo.ClientError.Security.Unauthorized');
  assert.ok(!(await runAs('rita', 'r2', 'RETURN 1')).error);
  const self = await runAs('root', 'R00t!', 'DROP USER root');
  assert.equal(self.error?.message, 'cannot drop the currently logged-in user');
});

// Runs each [impersonated user, query, how] through one driver signed in as
// `user`, on one pooled connection: 'auto' (executeQuery), 'session' (an
// auto-commit run) or 'tx' (a managed write transaction). The outcome of
// each: 'ok' or the error's code and message.
async function impersonating(user, password, cases) {
  const driver = neo4j.driver(server.url, neo4j.auth.basic(user, password), { maxConnectionPoolSize: 1 });
  const out = [];
  try {
    for (const [impersonatedUser, query, how] of cases) {
      try {
        if (how === 'auto') {
          await driver.executeQuery(query, {}, { impersonatedUser });
        } else {
          const session = driver.session({ impersonatedUser });
          try {
            if (how === 'tx') await session.executeWrite((tx) => tx.run(query));
            else await session.run(query);
          } finally {
            await session.close();
          }
        }
        out.push('ok');
      } catch (error) {
        out.push(`${error.code}: ${error.message}`);
      }
    }
  } finally {
    await driver.close();
  }
  return out;
}

test('impersonation is honoured for administrators and refused to anyone else', async () => {
  // The users of the test above: root (admin), rita (reader, password r2), ed (editor).
  const forbidden = 'Neo.ClientError.Security.Forbidden';
  assert.deepEqual(await impersonating('root', 'R00t!', [
    ['rita', 'MATCH (n) RETURN count(n)', 'auto'],
    ['rita', 'CREATE (:Imp)', 'auto'],
    ['rita', 'CREATE (:Imp)', 'session'],
    ['rita', 'CREATE (:Imp)', 'tx'],
    ['rita', 'SHOW USERS', 'session'],
    ['ed', 'CREATE (:Imp)', 'tx'],
    ['ed', 'SHOW USERS', 'auto'],
    ['nobody', 'RETURN 1', 'auto'],
    // The same connection, without impersonation, has the admin's rights again.
    [undefined, 'SHOW USERS', 'auto'],
    [undefined, 'CREATE (:Imp)', 'session'],
  ]), [
    'ok',
    `${forbidden}: write privilege required`,
    `${forbidden}: write privilege required`,
    `${forbidden}: write privilege required`,
    `${forbidden}: admin privilege required`,
    'ok',
    `${forbidden}: admin privilege required`,
    `${forbidden}: cannot impersonate user 'nobody': no such user`,
    'ok',
    'ok',
  ]);
  // A user that is no administrator gets no one else's rights, not even fewer.
  assert.deepEqual(await impersonating('ed', 'e', [
    ['root', 'SHOW USERS', 'auto'],
    ['rita', 'RETURN 1', 'session'],
    [undefined, 'CREATE (:Imp)', 'auto'],
  ]), [
    `${forbidden}: impersonation requires the admin role`,
    `${forbidden}: impersonation requires the admin role`,
    'ok',
  ]);
  const count = await runAs('root', 'R00t!', 'MATCH (n:Imp) RETURN count(n) AS c');
  assert.equal(count.records[0].get('c').toNumber(), 3);
});
