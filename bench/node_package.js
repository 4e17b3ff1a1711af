'use strict';

// The Node package's cost, in one run, each figure beside its reference:
//   start: capture() to its `format` against harkwire spawned directly to its FORMAT line
//          (alternating rounds, the same program and script);
//   CPU:   the Node process's user + system CPU per second of audio read through the package,
//          against a plain spawn that reads and drops the same stream.
// The program is the host build's harkwire_scripted over a script of real-time packets, so that
// no sound server's start-up is in the figures, run as the package runs plain harkwire (a pid on
// Windows with keepTime off).
// Usage: node bench/node_package.js [--rounds N] [--seconds S] [--program FILE]

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { captureOn } = require('../node/lib/capture');

const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const rounds = Number(option('--rounds', 30));
const seconds = Number(option('--seconds', 10));
const program = option('--program', path.join(__dirname, '..', 'build', 'host', 'harkwire_scripted'));

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'harkwire-node-bench-'));
const script = path.join(dir, 'script.txt');
fs.writeFileSync(script, 'pace realtime\nquiet\npacket 480 x 1000000\n');
const env = { ...process.env, HARKWIRE_ENGINE_SCRIPT: script };

const now = () => Number(process.hrtime.bigint()) / 1e6;

function direct(onFormat) {
  const child = spawn(program, ['1234', 'include'], { stdio: ['ignore', 'pipe', 'pipe'], env });
  let err = '';
  let formatted = false;
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    err += text;
    if (!formatted && /^FORMAT /m.test(err)) {
      formatted = true;
      onFormat(child);
    }
  });
  child.stdout.resume();
  return new Promise((resolve) => child.on('close', resolve));
}

async function startDirect() {
  const t0 = now();
  let t1;
  await direct((child) => {
    t1 = now();
    child.kill('SIGINT');
  });
  return t1 - t0;
}

function plainCapture() {
  return captureOn('win32', 1234, { program, env, keepTime: false, stopMethod: 'signal' });
}

async function startPackage() {
  const t0 = now();
  const c = plainCapture();
  c.resume();
  await c.format;
  const t1 = now();
  await c.stop();
  return t1 - t0;
}

function cpuMs(from) {
  const used = process.cpuUsage(from);
  return (used.user + used.system) / 1000;
}

async function cpuDirect() {
  let bytes = 0;
  let cpu;
  let start;
  await direct((child) => {
    start = process.cpuUsage();
    child.stdout.on('data', (chunk) => {
      bytes += chunk.length;
      if (bytes >= seconds * 48000 * 8 && cpu === undefined) {
        cpu = cpuMs(start);
        child.kill('SIGINT');
      }
    });
  });
  return cpu / (bytes / (48000 * 8));
}

// Read with 'data' events as the plain spawn is, or with for await.
async function cpuPackage(iterate) {
  const c = plainCapture();
  await c.format;
  const start = process.cpuUsage();
  let bytes = 0;
  let cpu;
  const take = (chunk) => {
    bytes += chunk.length;
    if (bytes >= seconds * 48000 * 8 && cpu === undefined) {
      cpu = cpuMs(start);
      c.stop();
    }
  };
  if (iterate) {
    for await (const chunk of c) take(chunk);
  } else {
    c.on('data', take);
    await new Promise((resolve) => c.on('end', resolve));
  }
  return cpu / (bytes / (48000 * 8));
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const quantile = (values, q) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * q))];

async function main() {
  console.log(`node ${process.version}, ${os.cpus().length} cores, load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}, program ${program}`);
  const direct = [];
  const packaged = [];
  const differences = [];
  for (let i = 0; i < rounds; i++) {
    // Alternating which goes first, so that a trend in the machine's load falls on both.
    const [a, b] = i % 2 === 0 ? [await startDirect(), await startPackage()] : [null, await startPackage()];
    const d = a === null ? await startDirect() : a;
    direct.push(d);
    packaged.push(b);
    differences.push(b - d);
  }
  const line = (name, values) => `${name}: p50 ${median(values).toFixed(2)} ms, p90 ${quantile(values, 0.9).toFixed(2)} ms, min ${Math.min(...values).toFixed(2)} ms`;
  console.log(`start, ${rounds} rounds`);
  console.log(`  ${line('harkwire spawned directly to FORMAT', direct)}`);
  console.log(`  ${line('capture() to format', packaged)}`);
  console.log(`  ${line('package - direct, per round', differences)}  (goal: under 10 ms)`);
  const plain = [];
  const events = [];
  const iterated = [];
  for (let i = 0; i < 3; i++) {
    plain.push(await cpuDirect());
    events.push(await cpuPackage(false));
    iterated.push(await cpuPackage(true));
  }
  const list = (values) => values.map((v) => v.toFixed(3)).join(' / ');
  console.log(`CPU of the Node process per audio second, ${seconds} s of audio, 3 interleaved rounds each`);
  console.log(`  plain spawn, 'data' events, dropped: ${list(plain)} ms`);
  console.log(`  the package, 'data' events:          ${list(events)} ms; added: ${(median(events) - median(plain)).toFixed(3)} ms (goal: under 2 ms)`);
  console.log(`  the package, for await:              ${list(iterated)} ms; added: ${(median(iterated) - median(plain)).toFixed(3)} ms`);
  fs.rmSync(dir, { recursive: true, force: true });
}

main();
