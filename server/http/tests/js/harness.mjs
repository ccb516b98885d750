// What the HTTP tests share: a running server process on 127.0.0.1 and
// clients for it (curl over HTTP/1.1 and HTTP/2 with prior knowledge, and
// node's own http and http2 modules).
//
// The server is the program named by SKELVORN_HTTP_TEST_SERVER (the HTTP
// API over in-memory databases; see server/http/tests/test_server).

import { spawn, execFile } from 'node:child_process';
import { once } from 'node:events';
import http from 'node:http';
import http2 from 'node:http2';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const KEY = 'skv_test_key';

const program = process.env.SKELVORN_HTTP_TEST_SERVER;
if (!program) throw new Error('SKELVORN_HTTP_TEST_SERVER names the test server program');

// Starts the server with `args` and resolves once it listens.
export async function startServer(args = []) {
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start:\n${out}\n${err}`)), 60_000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on 127\.0\.0\.1:(\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code}:\n${out}\n${err}`));
    });
  });
  return {
    port,
    pid: child.pid,
    url: `http://127.0.0.1:${port}`,
    output: () => out + err,
    // Stops the server; fails when it reported a sanitizer error.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = once(child, 'exit');
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 20_000);
        await exited;
        clearTimeout(timer);
      }
      if (/ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|runtime error:/.test(err))
        throw new Error(`the server reported an error:\n${err}`);
    },
  };
}

export const VERSIONS = ['1.1', '2'];

function tempFile(contents) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'skv-http-'));
  const file = path.join(dir, 'body');
  fs.writeFileSync(file, contents);
  return { file, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// One request with curl. `version` is '1.1' or '2' (prior knowledge).
// Options: method, headers (object or list of "name: value"), body (string
// or Buffer), chunked (send the body in chunks), extra (more curl options).
// Resolves {status, headers (lower-case names to the first value), body,
// stderr}.
export async function curl(server, version, target, options = {}) {
  // -I writes the head itself.
  const args = ['-s', '-S', '--max-time', String(options.maxTime ?? 120), ...(options.method === 'HEAD' ? [] : ['-D', '-', '-o', '-'])];
  args.push(version === '2' ? '--http2-prior-knowledge' : '--http1.1');
  if (options.method === 'HEAD') args.push('-I');
  else if (options.method) args.push('-X', options.method);
  const headers = Array.isArray(options.headers)
    ? options.headers
    : Object.entries(options.headers ?? {}).map(([k, v]) => `${k}: ${v}`);
  for (const h of headers) args.push('-H', h);
  let temp;
  if (options.body !== undefined) {
    temp = tempFile(options.body);
    args.push('--data-binary', `@${temp.file}`);
    if (options.chunked) args.push('-H', 'Transfer-Encoding: chunked');
    if (!headers.some((h) => /^content-type:/i.test(h))) args.push('-H', 'Content-Type:');
  }
  args.push(...(options.extra ?? []));
  args.push('--path-as-is', `${server.url}${target}`);
  try {
    const { stdout, stderr } = await new Promise((resolve, reject) => {
      execFile('curl', args, { encoding: 'buffer', maxBuffer: 1 << 30 }, (error, stdout, stderr) => {
        if (error && !options.allowFailure) reject(new Error(`curl ${args.join(' ')}: ${error.message}\n${stderr}`));
        else resolve({ stdout, stderr: stderr.toString() });
      });
    });
    return parseResponse(stdout, stderr);
  } finally {
    temp?.remove();
  }
}

// The last response head in curl's output (after any 100 Continue) and the
// body after it.
function parseResponse(raw, stderr) {
  let start = 0;
  for (;;) {
    const end = raw.indexOf('\r\n\r\n', start);
    if (end < 0) return { status: 0, headers: {}, body: '', stderr };
    const head = raw.subarray(start, end).toString('latin1');
    const lines = head.split('\r\n');
    const status = Number(lines[0].split(' ')[1]);
    if (status === 100) {
      start = end + 4;
      continue;
    }
    const headers = {};
    for (const line of lines.slice(1)) {
      const at = line.indexOf(':');
      const name = line.slice(0, at).toLowerCase();
      if (!(name in headers)) headers[name] = line.slice(at + 1).trim();
    }
    return { status, headers, body: raw.subarray(end + 4).toString('utf8'), stderr };
  }
}

// A JSON POST with node's http module; resolves {status, headers, text, json}.
export function postJson(server, target, value, headers = {}) {
  const body = typeof value === 'string' ? value : JSON.stringify(value);
  return new Promise((resolve, reject) => {
    const req = http.request(`${server.url}${target}`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'x-api-key': KEY, ...headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json;
        try { json = JSON.parse(text); } catch { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

// An HTTP/2 session to the server (prior knowledge); close it when done.
export async function h2session(server) {
  const session = http2.connect(server.url);
  session.on('error', () => {});
  await once(session, 'remoteSettings');
  return session;
}

// One request on an HTTP/2 session; resolves {status, headers, text}.
export function h2request(session, headers, body) {
  return new Promise((resolve, reject) => {
    const stream = session.request(headers);
    const chunks = [];
    let response = {};
    stream.on('response', (h) => { response = h; });
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => resolve({
      status: response[':status'], headers: response, text: Buffer.concat(chunks).toString('utf8'),
    }));
    stream.on('error', reject);
    stream.end(body);
  });
}

// A query through POST /api/query; resolves the parsed answer and status.
export async function query(server, text, extra = {}) {
  return postJson(server, '/api/query', { query: text, ...extra });
}
