// The README's examples as a new user runs them, read from README.md itself
// so that they cannot drift from what the program does: the JavaScript block
// with the driver, the Python block as far as can be without its driver,
// the curl blocks with curl, the addresses its text names
// with a plain GET, against the running program (SKELVORN_PROGRAM) started
// as the README says; and the defaults skelvorn.example.toml shows against
// what that program reports. Run with `node --test`.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import neo4j from 'neo4j-driver';
import { startServer, stopAll } from './server.mjs';

after(stopAll);

const root = new URL('../../../', import.meta.url);
const readme = fs.readFileSync(new URL('README.md', root), 'utf8');
const example = fs.readFileSync(new URL('skelvorn.example.toml', root), 'utf8');
const run = promisify(execFile);

// The fenced blocks of `language`, in the README's order.
function blocks(language) {
  return [...readme.matchAll(/^```(\w+)\n([\s\S]*?)^```$/gm)].filter((m) => m[1] === language).map((m) => m[2]);
}

// The value the example configuration shows for `key`, as written.
function shown(key) {
  const m = new RegExp(`^# ${key} = (.+)$`, 'm').exec(example);
  assert.ok(m, `no ${key} in skelvorn.example.toml`);
  return m[1];
}

const port = (address) => JSON.parse(address).split(':').pop();
const boltDefault = `localhost:${port(shown('listen'))}`;
const httpDefault = `localhost:${port(shown('http_listen'))}`;
const credentials = /neo4j\.auth\.basic\('([^']+)', '([^']+)'\)/.exec(blocks('js').join('\n'));
const key = 'skv_readme_examples';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'skv-readme-'));
const data = path.join(dir, 'data');
fs.mkdirSync(data);
after(() => fs.rmSync(dir, { recursive: true, force: true }));

// The program as the README starts it: a data directory, the administrator
// of its --auth example, the API key from the server's environment.
async function start() {
  assert.ok(credentials, 'the JavaScript example signs in with neo4j.auth.basic');
  const server = await startServer(['--auth', `${credentials[1]}:${credentials[2]}`],
    { http: true, data, env: { SKELVORN_API_KEY: key } });
  const bolt = new URL(server.url).host;
  const http = new URL(server.httpUrl).host;
  // An example's default addresses made this server's.
  const localise = (text) => text.replaceAll(boltDefault, bolt).replaceAll(httpDefault, http);
  return { server, localise };
}

// A shell example as written, with the key in the environment as the
// README has the user put it there; its standard output.
async function shell(text) {
  const { stdout } = await run('bash', ['-eu', '-o', 'pipefail', '-c', text],
    { env: { ...process.env, SKELVORN_API_KEY: key }, timeout: 60_000 });
  return stdout;
}

const curlBlocks = blocks('sh').filter((b) => b.startsWith('curl '));
const queryCurl = curlBlocks.find((b) => b.includes('/api/query'));
const saveCurl = curlBlocks.find((b) => b.includes('/api/save'));

test('the README says how to start the server with a user', () => {
  assert.match(readme, new RegExp(`scripts/run --auth ${credentials[1]}:${credentials[2]}`));
  assert.equal(blocks('js').length, 1);
  assert.equal(blocks('python').length, 1);
  assert.ok(queryCurl && saveCurl, 'a curl example of /api/query and one of /api/save');
});

test('the examples in order: the driver writes, curl reads and saves, a kill keeps what was saved', async (t) => {
  let { server, localise } = await start();
  const banner = server.output().replace(/\x1b\[[0-9;]*m/g, ''); // eslint-disable-line no-control-regex
  // The banner lines the README sends the reader to.
  assert.match(banner, new RegExp(`\\n {2}API key {4}${key}\\n`));
  assert.match(banner, new RegExp(`\\n {2}Studio {5}${server.httpUrl}\\n`));

  await t.test('the JavaScript example', async () => {
    const code = localise(blocks('js')[0]).replaceAll("'neo4j-driver'", `'${import.meta.resolve('neo4j-driver')}'`);
    const file = path.join(dir, 'example.mjs');
    fs.writeFileSync(file, code);
    const { stdout } = await run(process.execPath, [file], { timeout: 60_000 });
    assert.equal(stdout.trim(), "[ 'Ada' ]");
  });

  // The file's word against the program's: a default that start-up applies
  // without the file's knowing shows here.
  await t.test('the defaults skelvorn.example.toml shows are the running program\'s', async () => {
    const health = await (await fetch(`${server.httpUrl}/api/health`)).json();
    assert.equal(JSON.stringify(health.allow_drop_database), shown('allow_drop_database'));
    assert.deepEqual(health.databases.filter((d) => d.default).map((d) => d.name), [JSON.parse(shown('default_db'))]);
  });

  // No Python driver can be installed here: the example is checked for
  // being Python that connects where the JavaScript one does, and the
  // greeting for the agent prefix that driver insists on.
  await t.test('the Python example', async () => {
    const [code] = blocks('python');
    const parsed = spawnSync('python3', ['-c', 'import ast, sys; ast.parse(sys.stdin.read())'],
      { input: code, encoding: 'utf8', timeout: 60_000 });
    assert.equal(parsed.status, 0, parsed.stderr);
    assert.ok(code.includes(`"bolt://${boltDefault}"`), 'the address of the JavaScript example');
    assert.ok(code.includes(`auth=("${credentials[1]}", "${credentials[2]}")`), 'its user');
    const driver = neo4j.driver(server.url, neo4j.auth.basic(credentials[1], credentials[2]));
    try {
      assert.match((await driver.getServerInfo()).agent, /^Neo4j\/5\.\d+\.\d+ /);
    } finally {
      await driver.close();
    }
  });

  await t.test('the curl example of the query endpoint', async () => {
    const answer = JSON.parse(await shell(localise(queryCurl)));
    assert.deepEqual(answer.columns, ['name']);
    assert.deepEqual(answer.rows, [['Ada']]);
  });

  await t.test('the console and the API documentation at the addresses named', async () => {
    const prose = readme.replace(/^```\w*\n[\s\S]*?^```$/gm, '');
    const named = [...new Set(prose.match(new RegExp(`http://${httpDefault}/[\\w/]*`, 'g')))];
    assert.ok(named.includes(`http://${httpDefault}/`), 'the console address');
    for (const address of named) {
      const answer = await fetch(localise(address));
      assert.equal(answer.status, 200, address);
      assert.match(answer.headers.get('content-type'), /^text\/html/, address);
    }
  });

  await t.test('what was saved outlives a kill, what came after does not', async () => {
    await shell(localise(saveCurl));
    const driver = neo4j.driver(server.url, neo4j.auth.basic(credentials[1], credentials[2]));
    try {
      await driver.executeQuery("CREATE (:Person {name: 'Bob'})");
    } finally {
      await driver.close();
    }
    await server.kill();
    ({ server, localise } = await start());
    assert.deepEqual(JSON.parse(await shell(localise(queryCurl))).rows, [['Ada']]);
  });
});
