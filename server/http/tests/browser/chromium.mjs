// Headless Chromium (Debian's `chromium`, or CHROMIUM) for the console's
// browser tests, driven over the DevTools protocol: a fresh profile per
// browser, one page, and the test server beside it. Screenshots go to CONSOLE_SCREENSHOTS (default: a
// temporary directory) and are kept as test artefacts. Not a test file
// itself; run the tests with node --experimental-websocket.

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer } from '../js/harness.mjs';

const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
export const shots = process.env.CONSOLE_SCREENSHOTS ?? fs.mkdtempSync(path.join(os.tmpdir(), 'skv-console-shots-'));
fs.mkdirSync(shots, { recursive: true });

// A DevTools session on one page: commands by id, events to listeners.
export class Session {
  constructor(url) {
    this.ws = new WebSocket(url);
    this.next = 1;
    this.pending = new Map();
    this.listeners = [];
    this.ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      if (msg.id && this.pending.has(msg.id)) {
        const { resolve, reject } = this.pending.get(msg.id);
        this.pending.delete(msg.id);
        if (msg.error) reject(new Error(`${msg.error.message}`));
        else resolve(msg.result);
      } else if (msg.method) {
        for (const l of this.listeners) l(msg);
      }
    };
  }
  async open() { await new Promise((resolve, reject) => { this.ws.onopen = resolve; this.ws.onerror = reject; }); }
  send(method, params = {}) {
    const id = this.next++;
    this.ws.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }
  event(method, timeoutMs = 30_000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no ${method}`)), timeoutMs);
      const l = (msg) => {
        if (msg.method !== method) return;
        clearTimeout(timer);
        this.listeners = this.listeners.filter((x) => x !== l);
        resolve(msg.params);
      };
      this.listeners.push(l);
    });
  }
  async eval(expression) {
    const r = await this.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) throw new Error(`${expression}: ${r.exceptionDetails.text}`);
    return r.result.value;
  }
  // Polls `expression` until it is truthy (at most `tries` times, 100 ms
  // apart).
  async until(expression, what, tries = 200) {
    for (let i = 0; i < tries; ++i) {
      const v = await this.eval(expression);
      if (v) return v;
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error(`timed out waiting for ${what}: ${expression}`);
  }
  // Saves a PNG of the page, or of the `clip` rectangle of it, and returns
  // its bytes.
  async screenshot(name, clip) {
    const params = { format: 'png' };
    if (clip) Object.assign(params, { clip: { ...clip, scale: 1 }, captureBeyondViewport: true });
    const { data } = await this.send('Page.captureScreenshot', params);
    const png = Buffer.from(data, 'base64');
    fs.writeFileSync(path.join(shots, `${name}.png`), png);
    return png;
  }
  close() { this.ws.close(); }
}

// Starts the browser on a blank page; resolves { page, close }, where
// close() ends the browser and removes its profile.
export async function startBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'skv-console-profile-'));
  const browser = spawn(CHROMIUM, [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profile}`, '--remote-debugging-port=0', '--window-size=1280,900', 'about:blank',
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  let browserUrl;
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`chromium did not start:\n${err}`)), 60_000);
    browser.stderr.on('data', (d) => {
      err += d;
      const m = /DevTools listening on (ws:\/\/127\.0\.0\.1:(\d+)\/\S+)/.exec(err);
      if (m) { clearTimeout(timer); browserUrl = m[1]; resolve(Number(m[2])); }
    });
    browser.on('exit', (code) => { clearTimeout(timer); reject(new Error(`chromium exited with ${code}:\n${err}`)); });
  });
  const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
  const target = targets.find((t) => t.type === 'page');
  const page = new Session(target.webSocketDebuggerUrl);
  await page.open();
  await page.send('Page.enable');
  await page.send('Runtime.enable');
  const close = async () => {
    page.close();
    // Closed through the protocol, the browser ends all its processes before
    // it exits, so nothing writes to the profile any more.
    if (browser.exitCode === null) {
      const exited = once(browser, 'exit');
      const control = new Session(browserUrl);
      await control.open();
      control.send('Browser.close').catch(() => {});
      const timer = setTimeout(() => browser.kill('SIGKILL'), 20_000);
      await exited;
      clearTimeout(timer);
    }
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  };
  return { page, close };
}

// The test server and a browser beside it; stop() ends both.
export async function startServerAndBrowser() {
  const server = await startServer();
  let browser;
  try {
    browser = await startBrowser();
  } catch (e) {
    await server.stop();
    throw e;
  }
  return {
    server,
    page: browser.page,
    async stop() {
      try {
        await browser.close();
      } finally {
        await server.stop();
      }
    },
  };
}
