'use strict';

// How much of a restarted app's sound a capture by name misses: a player under a name of this run's
// own plays a 1000 Hz tone whose level rises evenly from 0 (0.5 full scale after 4 s), exits, and a
// new process of it plays the same file again, ROUNDS times, while capture(name) records. The level of
// the first 10 ms in which each round shows in the stream tells how far into the file it was: the
// time from that process's first sound to its first captured sample. On PulseAudio, whose null sink
// makes any new reader wait for its first block, `parec` on the sink's monitor is started at the
// moment each new process is started and measured the same way, as the reference.
// Private servers as in the Node tests (node/test/support/audio-server.js).
// Usage: node bench/node_name_restart.js [--rounds 10] [--kind pulseaudio|pipewire|both]

const { spawn } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { capture } = require('../node');
const { AudioServer } = require('../node/test/support/audio-server');
const { linuxProgram } = require('../node/test/support/builds');

const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const rounds = Number(option('--rounds', 10));
const kinds = option('--kind', 'both') === 'both' ? ['pulseaudio', 'pipewire'] : [option('--kind')];
const SECONDS = 4;
const PEAK = 0.5;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function writeRamp(file) {
  const frames = SECONDS * 48000;
  const bytes = Buffer.alloc(frames * 8);
  for (let n = 0; n < frames; n++) {
    const value = (PEAK * n) / frames * Math.sin((2 * Math.PI * 1000 * n) / 48000);
    bytes.writeFloatLE(value, n * 8);
    bytes.writeFloatLE(value, n * 8 + 4);
  }
  fs.writeFileSync(file, bytes);
}

// Where, in ms into the file, the sound first in `bytes` from frame `from` on was: the peak of its
// first 10 ms block (ten periods of the tone) on the ramp. null when nothing is there.
function firstSound(bytes, from = 0) {
  const frames = Math.floor(bytes.length / 8);
  for (let f = from; f + 480 <= frames; f += 480) {
    let peak = 0;
    for (let i = 0; i < 480; i++) peak = Math.max(peak, Math.abs(bytes.readFloatLE((f + i) * 8)));
    if (peak > 0.002) return { frame: f, ms: (peak / PEAK) * SECONDS * 1000 };
  }
  return null;
}

const percentile = (list, p) => {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
const summary = (list) => `p50 ${percentile(list, 50).toFixed(0)}, p90 ${percentile(list, 90).toFixed(0)}, ` +
  `max ${Math.max(...list).toFixed(0)} ms (${list.map((x) => x.toFixed(0)).join(' ')})`;

async function one(kind) {
  const server = new AudioServer(kind);
  await server.start();
  try {
    const name = `hwbench${process.pid}`;
    const named = path.join(server.dir, name);
    fs.copyFileSync(fs.realpathSync('/usr/bin/pacat'), named);
    fs.chmodSync(named, 0o755);
    const ramp = path.join(server.dir, 'ramp.raw');
    writeRamp(ramp);
    const captureAt = performance.now(); // the stream's start, on its clock
    const c = capture(name, { appProgram: linuxProgram('harkwire-app'), env: server.env });
    const chunks = [];
    c.on('data', (chunk) => chunks.push(chunk));
    const targets = [];
    const takenAt = [];
    c.on('target', (e) => {
      targets.push(e.pid);
      takenAt.push(performance.now());
    });
    await c.format;
    const sink = kind === 'pulseaudio' ? 'null' : 'test_sink';
    const missed = [];
    const parecMissed = [];
    const detect = [];
    const roundStarts = []; // ms from the stream's start
    for (let round = 0; round < rounds; round++) {
      await sleep(1000);
      const player = server.start_([named, '--playback', '--raw', '--format=float32le', '--rate=48000', '--channels=2',
        '--latency-msec=200', ramp], `player-${round}`);
      const startedAt = performance.now();
      roundStarts.push(startedAt - captureAt);
      const recorded = [];
      const parec = kind === 'pulseaudio'
        ? spawn('parec', ['--format=float32le', '--rate=48000', '--channels=2', '-d', `${sink}.monitor`],
          { env: server.env, stdio: ['ignore', 'pipe', 'ignore'] })
        : null;
      if (parec) parec.stdout.on('data', (chunk) => recorded.push(chunk));
      await player.exited;
      if (takenAt.length > round) detect.push(takenAt[round] - startedAt);
      if (parec) {
        parec.kill('SIGINT');
        await new Promise((resolve) => parec.on('close', resolve));
        const sound = firstSound(Buffer.concat(recorded));
        if (sound) parecMissed.push(sound.ms);
      }
      const before = targets.length;
      for (let wait = 0; wait < 100 && c.target !== null && targets.length === before; wait++) await sleep(50);
    }
    await sleep(500);
    await c.stop();
    // Each round in the stream: the first sound from 100 ms before its player started (the stream
    // follows the clock from the capture's start) up to the next round's start.
    const stream = Buffer.concat(chunks);
    roundStarts.forEach((at, round) => {
      const from = Math.max(0, Math.round((at - 100) * 48 / 480) * 480);
      const to = round + 1 < roundStarts.length ? (roundStarts[round + 1] - 100) * 48 : Infinity;
      const sound = firstSound(stream, from);
      if (sound && sound.frame < to) missed.push(sound.ms);
    });
    console.log(`${kind}: ${targets.length} targets taken in ${rounds} rounds, ${missed.length} found in the stream; ` +
      `load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
    console.log(`${kind}: capture('${name}') misses of each new process's sound: ${summary(missed)}`);
    console.log(`${kind}: from each player's start to the 'target' event: ${summary(detect)}`);
    if (parecMissed.length > 0) console.log(`${kind}: parec started with each new process misses: ${summary(parecMissed)}`);
  } finally {
    await server.stop();
  }
}

(async () => {
  for (const kind of kinds) await one(kind);
})().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
