// A measurement, run by hand (not a test): the server's resident size while
// a 1 GiB database file is uploaded and downloaded again, against its size
// when idle, and the server's processor time for each transfer. Prints the
// figures; asserts nothing.
//
//   SKELVORN_PROGRAM=build/release/skelvorn node server/http/tests/js/measure_transfer_rss.mjs [MiB]

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startProgram, tempDir, PROGRAM_KEY } from './program.mjs';

const mib = Number(process.argv[2] ?? 1024);
const root = tempDir('skv-rss-');
const data = path.join(root, 'data');
fs.mkdirSync(data);

function rss(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) * 1024;
}

// The process's user and system time so far, in seconds (clock ticks of
// 1/100 s on Linux).
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

function sampler(pid) {
  let peak = 0;
  const timer = setInterval(() => { peak = Math.max(peak, rss(pid)); }, 50);
  return () => {
    clearInterval(timer);
    return Math.max(peak, rss(pid));
  };
}

const server = await startProgram(data);
try {
  await new Promise((r) => setTimeout(r, 1000));
  const idle = rss(server.pid);

  let stop = sampler(server.pid);
  const started = Date.now();
  const uploadCpu = cpuSeconds(server.pid);
  const status = await new Promise((resolve, reject) => {
    const req = http.request(`${server.url}/api/files/big`, {
      method: 'PUT', headers: { 'x-api-key': PROGRAM_KEY, 'content-length': String(mib * 1024 * 1024) },
    }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
    req.on('error', reject);
    // Two buffers: a buffer handed to write() may still be queued, so the
    // first one (with the magic) is never changed afterwards.
    const first = Buffer.alloc(1024 * 1024, 0x5a);
    Buffer.from('SKDB').copy(first);
    const piece = Buffer.alloc(1024 * 1024, 0x5a);
    let sent = 0;
    const more = () => {
      while (sent < mib) {
        const chunk = sent === 0 ? first : piece;
        sent += 1;
        if (!req.write(chunk)) return req.once('drain', more);
      }
      req.end();
    };
    more();
  });
  const upload = { status, seconds: (Date.now() - started) / 1000, peak: stop(),
    cpu: cpuSeconds(server.pid) - uploadCpu };

  stop = sampler(server.pid);
  const downloadStarted = Date.now();
  const downloadCpu = cpuSeconds(server.pid);
  const bytes = await new Promise((resolve, reject) => {
    http.get(`${server.url}/api/files/big`, { headers: { 'x-api-key': PROGRAM_KEY } }, (res) => {
      let n = 0;
      res.on('data', (c) => { n += c.length; });
      res.on('end', () => resolve(n));
    }).on('error', reject);
  });
  const download = { bytes, seconds: (Date.now() - downloadStarted) / 1000, peak: stop(),
    cpu: cpuSeconds(server.pid) - downloadCpu };

  const m = (b) => (b / (1024 * 1024)).toFixed(1);
  console.log(`idle RSS ${m(idle)} MiB`);
  console.log(`upload of ${mib} MiB: status ${upload.status}, ${upload.seconds} s, CPU ${upload.cpu.toFixed(2)} s, peak RSS ${m(upload.peak)} MiB (+${m(upload.peak - idle)})`);
  console.log(`download of ${m(download.bytes)} MiB: ${download.seconds} s, CPU ${download.cpu.toFixed(2)} s, peak RSS ${m(download.peak)} MiB (+${m(download.peak - idle)})`);
} finally {
  await server.stop();
  fs.rmSync(root, { recursive: true, force: true });
}
