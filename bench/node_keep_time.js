'use strict';

// The Node package's keep-time over a long run of sound and silence in turns, the way Windows hands
// packets (none while nothing plays): harkwire-app.exe under Wine over the test engine, whose
// real-time packets follow the machine's clock, following a process of the prefix by pid, read
// through capture(..., { keepTime: true }) as on Windows.
//   lateness: every 50 ms, the wall clock since the FORMAT line minus the stream read so far
//             (the worst overall, and the worst while no burst was playing, when nothing is in the
//             pipe); negative would be the stream ahead of the clock;
//   drift:    where each burst starts in the stream against where it starts in the engine's script,
//             the median of the first tenth of the bursts against that of the last tenth;
//   samples:  the stream less its silence must be the engine's bytes, in order; bursts with silence
//             inside (harkwire-app held up mid-sound, which looks like a pause) are counted.
// Usage: node bench/node_keep_time.js [--minutes 0.9] [--seed 1]
// The followed process (list_scene.exe) ends by itself after 60 s, so a run is at most 0.9 minutes.
// Needs the windows preset built and Wine (the Node tests' private prefix, made on first use).

const os = require('node:os');
const { performance } = require('node:perf_hooks');
const { captureOn } = require('../node/lib/capture');
const { startWine, stopWine, wineHarkwire, startScene, skipReason } = require('../node/test/support/wine');
const { engineBytes } = require('../node/test/support/pattern');

const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const minutes = Math.min(Number(option('--minutes', 0.9)), 0.9);
let seed = Number(option('--seed', 1)) >>> 0;
const random = () => {
  seed = (seed * 1664525 + 1013904223) >>> 0;
  return seed / 2 ** 32;
};

// Turns of [sound ms (whole 10 ms packets), silence ms]: sound 0.3-4 s; silence mostly 0.1-4 s,
// one in ten a short 10-25 ms gap.
const turns = [];
for (let total = 0; total < minutes * 60000;) {
  const sound = 10 * Math.round(30 + random() * 370);
  const silence = random() < 0.1 ? Math.round(10 + random() * 15) : Math.round(100 + random() * 3900);
  turns.push([sound, silence]);
  total += sound + silence;
}
// The engine holds 5 s of packets: on a busy machine harkwire under Wine is held up for seconds at
// times, and a lost packet would be a pause the script did not have.
const script = ['pace realtime', 'buffer 5000', 'quiet'];
let engineMs = 0;
const bursts = []; // [engine start ms, frames]
for (const [sound, silence] of turns) {
  bursts.push([engineMs, sound * 48]);
  script.push(`packet 480 x ${sound / 10}`, `pause ${silence}`);
  engineMs += sound + silence;
}
script.push('end idle');

async function main() {
  const skip = skipReason();
  if (skip) throw new Error(skip);
  await startWine();
  const scene = await startScene();
  const under = wineHarkwire(`${script.join('\n')}\n`, { exe: 'harkwire-app' });
  try {
    const c = captureOn('win32', scene.pid, { appProgram: under.program, env: under.env, keepTime: true });
    let frames = 0;
    const chunks = [];
    c.on('data', (chunk) => {
      chunks.push(chunk);
      frames += chunk.length / 8;
    });
    const ended = new Promise((resolve, reject) => c.on('end', resolve).on('error', reject));
    await c.format;
    const t0 = performance.now();
    const samples = []; // [ms since FORMAT, lateness ms]
    // Sampled after the event loop's poll phase, so that samples that waited while this process
    // was held up count before the clock is read.
    const timer = setInterval(() => setImmediate(() => {
      const at = performance.now() - t0;
      samples.push([at, at - frames / 48]);
    }), 50);
    await new Promise((resolve) => setTimeout(resolve, engineMs + 500));
    clearInterval(timer);
    const stopAt = performance.now() - t0;
    await c.stop();
    await ended;
    const record = under.record();
    const stream = Buffer.concat(chunks);

    // The stream less its silence must be the engine's bytes (the engine's frames are never all
    // zero); where each sample frame sits in the stream tells where each burst landed.
    const total = bursts.reduce((sum, [, n]) => sum + n, 0);
    const soundAt = new Int32Array(total);
    let heard = 0;
    let intact = true;
    const expected = engineBytes(0, total * 8);
    for (let f = 0; f < stream.length / 8; f++) {
      if (stream.readBigUInt64LE(f * 8) === 0n) continue;
      if (heard >= total || stream.compare(expected, heard * 8, heard * 8 + 8, f * 8, f * 8 + 8) !== 0) intact = false;
      if (heard < total) soundAt[heard] = f;
      heard += 1;
    }
    if (heard !== total) intact = false;
    const offsets = [];
    let inside = 0;
    let split = 0;
    let from = 0;
    for (const [, n] of bursts) {
      if (from + n > heard) break;
      offsets.push(soundAt[from] / 48);
      const extra = soundAt[from + n - 1] - soundAt[from] + 1 - n; // silence frames inside the burst
      inside += extra;
      if (extra > 0) split += 1;
      from += n;
    }
    const drifts = offsets.map((at, i) => at - bursts[i][0]);
    const tenth = Math.max(1, Math.floor(drifts.length / 10));
    const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
    const quiet = samples.filter(([at]) => {
      const i = bursts.findIndex(([from, n], k) => at >= from && at < (k + 1 < bursts.length ? bursts[k + 1][0] : Infinity));
      return i >= 0 && at > bursts[i][0] + bursts[i][1] / 48 + 50;
    });
    const worst = (list) => Math.max(...list.map(([, late]) => late));
    const percentile = (list, p) => [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor((p / 100) * list.length))];
    const least = Math.min(...samples.map(([, late]) => late));
    console.log(`keep-time over ${(engineMs / 60000).toFixed(1)} min: ${bursts.length} bursts, ${turns.filter(([, s]) => s < 30).length} gaps under 30 ms`);
    console.log(`engine: ${(record.match(/delivered [^\n]*/) || ['?'])[0]}`);
    console.log(`load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} (1, 5, 15 min) at the end, on ${os.cpus().length} cores`);
    console.log(`stream ${(stream.length / 8 / 48000).toFixed(3)} s for ${(stopAt / 1000).toFixed(3)} s from the FORMAT line to the stop; ` +
      `samples ${heard}/${total} frames, byte for byte in order ${intact ? 'yes' : 'NO'}; bursts with silence inside ${split} ` +
      `(${(inside / 48).toFixed(0)} ms in all)`);
    console.log(`lateness (clock minus stream), every 50 ms: worst ${worst(samples).toFixed(1)} ms, worst while silent ` +
      `${worst(quiet).toFixed(1)} ms, p99 ${percentile(samples.map(([, late]) => late), 99).toFixed(1)} ms, least ` +
      `${least.toFixed(1)} ms (negative: ahead)`);
    console.log(`burst start in the stream minus in the script (median): first tenth ${median(drifts.slice(0, tenth)).toFixed(2)} ms, ` +
      `last tenth ${median(drifts.slice(-tenth)).toFixed(2)} ms, drift ${(median(drifts.slice(-tenth)) - median(drifts.slice(0, tenth))).toFixed(2)} ms; ` +
      `range ${Math.min(...drifts).toFixed(1)}..${Math.max(...drifts).toFixed(1)} ms over ${drifts.length} bursts`);
  } finally {
    await scene.stop();
    under.remove();
    stopWine();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
