// POST /api/query from real clients: the JSON they read, over HTTP/1.1
// (node's http) and HTTP/2 (node's http2), byte for byte the same.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, postJson, query, h2session, h2request, KEY } from './harness.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });

// The raw text of "rows" in an answer: floats keep their ".0" there.
function rowsText(text) {
  const m = /"rows":(.*),"stats":/.exec(text);
  assert.ok(m, text);
  return m[1];
}

test('values as clients read them', async () => {
  await query(server, "CREATE (:P:Q {name: 'ann', age: 3})-[:K {w: 0.5}]->(:P {name: 'bob'})");
  const cases = [
    ['RETURN 1 AS i, 2.0 AS f, -0.0 AS z, 0.1 AS t, 1e16 AS big, 1.5e-7 AS small', '[[1,2.0,-0.0,0.1,1e16,1.5e-7]]'],
    ['RETURN 0.0 / 0.0 AS nan, 1.0 / 0.0 AS inf, -1.0 / 0.0 AS ninf', '[[null,null,null]]'],
    ["RETURN {b: 1, a: [1, null, 'x'], _t: true} AS m", '[[{"_t":true,"a":[1,null,"x"],"b":1}]]'],
    ["RETURN 'quote \" backslash \\\\ tab \t' AS s", '[["quote \\" backslash \\\\ tab \\t"]]'],
    ["MATCH (n:Q) RETURN n", '[[{"_type":"node","id":0,"labels":["P","Q"],"properties":{"age":3,"name":"ann"}}]]'],
    ['MATCH ()-[r:K]->() RETURN r', '[[{"_type":"edge","id":0,"properties":{"w":0.5},"source":0,"target":1,"type":"K"}]]'],
    ['MATCH p = (:Q)-[:K]->() RETURN p',
      '[[{"_type":"path","edges":[{"_type":"edge","id":0,"properties":{"w":0.5},"source":0,"target":1,"type":"K"}],' +
      '"nodes":[{"_type":"node","id":0,"labels":["P","Q"],"properties":{"age":3,"name":"ann"}},' +
      '{"_type":"node","id":1,"labels":["P"],"properties":{"name":"bob"}}]}]]'],
    ["RETURN date('2024-01-31') AS d, duration('P1DT2H') AS u", '[["2024-01-31","P1DT2H"]]'],
    // Stored temporal properties show as their values' text, not as the store keeps them.
    ["CREATE (n:T {d: date('1990-05-01'), t: datetime('2024-01-31T10:30Z'), u: duration('P1D'), s: '1990-05-01'}) " +
      'RETURN n.d AS d, n',
      '[["1990-05-01",{"_type":"node","id":2,"labels":["T"],"properties":' +
      '{"d":"1990-05-01","s":"1990-05-01","t":"2024-01-31T10:30Z","u":"P1D"}}]]'],
  ];
  for (const [text, rows] of cases) {
    const r = await query(server, text);
    assert.equal(r.status, 200, `${text}: ${r.text}`);
    assert.equal(rowsText(r.text), rows, text);
  }
});

test('parameters from JSON', async () => {
  const r = await query(server, 'RETURN $big AS big, $neg AS neg, $f AS f, $m AS m, $l AS l', {
    parameters: { big: 0, neg: -1, f: 1.5, m: { _type: 'node', id: 1 }, l: [1, 'a', null] },
  });
  assert.equal(rowsText(r.text), '[[0,-1,1.5,{"_type":"node","id":1},[1,"a",null]]]');
  // Integers past the 64-bit signed range are refused by name, not read as
  // floats (JSON.stringify cannot write them exactly: send the text).
  const cases = [
    ['{"p":18446744073709551615}', "parameter 'p' holds the integer 18446744073709551615, past the 64-bit signed range"],
    ['{"p":[9223372036854775808]}', "parameter 'p' holds the integer 9223372036854775808, past the 64-bit signed range"],
    ['{"p":100000000000000000000}',
      "integer 100000000000000000000 of 'parameters.p' is past the 64-bit range at line 1 column 66"],
  ];
  for (const [parameters, error] of cases) {
    const big = await postJson(server, '/api/query', `{"query":"RETURN $p AS p","parameters":${parameters}}`);
    assert.equal(big.status, 400, big.text);
    assert.ok((big.json?.error ?? big.text).endsWith(error), big.text);
  }
});

test('databases, aliases, read-only and errors', async () => {
  const cases = [
    [{ query: 'RETURN 1', database: 'nope' }, 404, '{"error":"database \'nope\' not found"}'],
    [{ query: 'RETURN 1', database: '' }, 404, '{"error":"database \'\' not found"}'],
    [{ query: 'CREATE (n)', database: 'ro' }, 403, '{"error":"database \'ro\' is read-only"}'],
    [{ query: 'RETURN 1 +' }, 400, undefined],
    [{ nothing: 1 }, 400, '{"error":"missing \'query\' field"}'],
  ];
  for (const [body, status, text] of cases) {
    const r = await postJson(server, '/api/query', body);
    assert.equal(r.status, status, JSON.stringify(body));
    assert.equal(r.headers['content-type'], 'application/json');
    if (text) assert.equal(r.text, text);
    else assert.ok(r.json.error.length > 0);
  }
  const viaAlias = await query(server, 'CREATE (:Aliased) RETURN 1 AS one', { database: 'al' });
  assert.equal(viaAlias.json.query_type, 'ReadWrite');
  const inOther = await query(server, 'MATCH (n:Aliased) RETURN count(n) AS c', { database: 'other' });
  assert.equal(rowsText(inOther.text), '[[1]]');
});

test('HTTP/2 answers the same bytes as HTTP/1.1', async () => {
  const body = JSON.stringify({ query: 'UNWIND range(1, 3) AS i RETURN i, i / 2.0 AS half, {i: i} AS m' });
  const one = await postJson(server, '/api/query', body);
  const session = await h2session(server);
  const two = await h2request(session, {
    ':method': 'POST', ':path': '/api/query', 'content-type': 'application/json', 'x-api-key': KEY,
  }, body);
  session.close();
  assert.equal(two.status, 200);
  const strip = (t) => t.replace(/"[a-z_]*time_ms":[0-9.e-]+,/g, '');
  assert.equal(strip(two.text), strip(one.text));
  assert.equal(rowsText(one.text), '[[1,0.5,{"i":1}],[2,1.0,{"i":2}],[3,1.5,{"i":3}]]');
});
