// The server image under QEMU (software emulation), reached from this
// machine only: user networking with restrict=on and explicit forwards (Bolt
// and HTTP from 127.0.0.1 ports, and, when asked, the log collector by a
// guest forward to a listener on 127.0.0.1). Used by the image's test and by
// the wire benchmark's image road. Not a test file itself.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

// Under emulation a boot and the server's start take tens of seconds on a
// loaded machine; every wait is bounded.
export const kBootLimitMs = 240_000;
export const kStopLimitMs = 120_000;

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// QEMU 7.2's multi-threaded emulation can itself fault (SIGSEGV in
// memory_region_dispatch_read on one processor's thread) while the other
// processor's thread sets up the PCI devices at boot; with more than one
// processor the processors take turns on one thread instead. The race
// between processors that the kernel must survive is still there: a task
// on each, preempted at any point of its turn.
const accelFor = (cpus) => (cpus > 1 ? 'tcg,thread=single' : 'tcg');

// One boot of `image` on `cpus` processors from the raw disk `disk`, its
// console and monitor in `work` under `name`; `words` go after the kernel's
// own on the command line. Resolves once the server's banner is complete on
// the console, with the machine: its console text, its exit, its monitor,
// and bootMs (QEMU's start to the banner).
export async function bootImage({ image, cpus, disk, work, name, boltPort, httpPort, collectorPort, words = [] }) {
  const console = path.join(work, `${name}.log`);
  const monitor = path.join(work, `${name}.monitor`);
  fs.writeFileSync(console, '');
  const netdev = ['user,id=n0,restrict=on', `hostfwd=tcp:127.0.0.1:${boltPort}-:7690`,
    `hostfwd=tcp:127.0.0.1:${httpPort}-:7691`];
  const line = [];
  if (collectorPort !== undefined) {
    netdev.push(`guestfwd=tcp:10.0.2.100:5140-tcp:127.0.0.1:${collectorPort}`);
    line.push('LOG=10.0.2.100:5140');
  }
  line.push(...words, '--listen', '0.0.0.0:7690', '--http-listen', '0.0.0.0:7691');
  const args = ['-M', 'q35', '-cpu', 'max', '-accel', accelFor(Number(cpus)), '-smp', String(cpus), '-m', '1G', '-display', 'none',
    '-no-reboot', '-serial', `file:${console}`, '-monitor', `unix:${monitor},server,nowait`, '-kernel', image,
    '-append', line.join(' '), '-netdev', netdev.join(','), '-device', 'virtio-net-pci,netdev=n0',
    '-drive', `file=${disk},if=none,format=raw,id=d0`, '-device', 'virtio-blk-pci,drive=d0,num-queues=2'];
  const qemu = spawn('qemu-system-x86_64', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  qemu.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => qemu.on('exit', (code, signal) => resolve({ code, signal })));
  const text = () => fs.readFileSync(console, 'latin1').replace(/\x1b\[[0-9;]*m/g, '');
  const machine = {
    text,
    exited,
    stderr: () => stderr,
    kill: () => qemu.kill('SIGKILL'),
    // The command is sent once written: the monitor's connection may stay
    // open until the machine is gone.
    monitor: (command) => new Promise((resolve, reject) => {
      const socket = net.createConnection(monitor, () => socket.write(`${command}\n`, () => resolve()));
      socket.on('error', reject);
      exited.then(() => socket.destroy());
    }),
  };
  const start = Date.now();
  let ended = null;
  exited.then((how) => { ended = how; });
  while (!/Press Ctrl\+C/.test(text())) {
    if (ended) throw new Error(`the machine stopped before the banner (${JSON.stringify(ended)}):\n${stderr}\n${text()}`);
    if (Date.now() - start > kBootLimitMs) {
      qemu.kill('SIGKILL');
      throw new Error(`no banner within ${kBootLimitMs / 1000}s:\n${text()}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  machine.started = start;
  machine.bootMs = Date.now() - start;
  return machine;
}

// Presses the power button and waits for the machine to stop by itself
// (killed after kStopLimitMs).
export async function powerDown(machine) {
  const timer = setTimeout(() => machine.kill(), kStopLimitMs);
  await machine.monitor('system_powerdown');
  const how = await machine.exited;
  clearTimeout(timer);
  return how;
}
