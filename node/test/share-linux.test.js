'use strict';

// A share over a private PulseAudio server through the real harkwire-app: a player copied under a
// name of this run's own plays 440 Hz while another program plays 1000 Hz; the share offers the
// named player as a capture device, which parec records as any program would, and takes it away
// on stop().

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const { share } = require('..');
const { AudioServer } = require('./support/audio-server');
const { linuxProgram } = require('./support/builds');
const { writeTone, amplitudeAt } = require('./support/tone');
const { gone } = require('./support/process');
const { waitFor } = require('./support/read');

const harkwireApp = linuxProgram('harkwire-app');
const TONE = 0.3;
const PLAYER = 440;
const OTHER = 1000;
const BLOCK = 4800; // frames in 100 ms

function skipReason() {
  if (process.platform !== 'linux') return 'Linux only';
  if (!harkwireApp) return 'no Linux harkwire-app: build the host preset or pack the package';
  const missing = AudioServer.missing('pulseaudio');
  return missing.length > 0 ? `not installed: ${missing.join(', ')}` : false;
}

/** The left channel of float stereo bytes. */
function left(bytes) {
  const samples = new Float64Array(Math.floor(bytes.length / 8));
  for (let i = 0; i < samples.length; i++) samples[i] = bytes.readFloatLE(i * 8);
  return samples;
}

/** The level of `frequency` in each 100 ms of the samples. */
function levels(samples, frequency) {
  const out = [];
  for (let from = 0; from + BLOCK <= samples.length; from += BLOCK) out.push(amplitudeAt(samples.subarray(from, from + BLOCK), frequency));
  return out;
}

/** The longest run of samples that are exactly 0 between `from` and `to`. */
function longestZeroRun(samples, from, to) {
  let longest = 0;
  let run = 0;
  for (let i = from; i < to; i++) {
    run = samples[i] === 0 ? run + 1 : 0;
    longest = Math.max(longest, run);
  }
  return longest;
}

describe('a share over a private pulseaudio server', { skip: skipReason() }, () => {
  let server;
  let named;
  let name;

  before(async () => {
    server = new AudioServer('pulseaudio');
    await server.start();
    name = `hwshare${process.pid}`;
    named = server.namedPlayer(name);
    writeTone(path.join(server.dir, 'player.raw'), PLAYER, 60, TONE);
    writeTone(path.join(server.dir, 'other.raw'), OTHER, 60, TONE);
    server.play(path.join(server.dir, 'other.raw'));
  });
  after(() => server && server.stop());

  async function sources() {
    const r = await server.pactl('list', 'short', 'sources');
    assert.ok(r.ok, r.err);
    return r.out.split('\n').filter((line) => line.trim() !== '').map((line) => line.split('\t')[1]);
  }

  test('the player\'s tone is on the device parec records, the other program\'s is not; stop takes the device away', async (t) => {
    const s = share(name, { label: 'Harkwire test share', appProgram: harkwireApp, env: server.env });
    t.after(() => s.stop().catch(() => {}));
    const device = await s.ready;
    assert.deepEqual({ label: device.label, server: device.server }, { label: 'Harkwire test share', server: 'pulse' });
    assert.ok((await sources()).includes(device.name), `${device.name} among ${await sources()}`);

    const taken = once(s, 'target');
    // Under a name of its own pacat plays files as paplay does: raw data is asked for.
    const player = server.start_([named, '-v', '--playback', '--raw', '--format=float32le', '--rate=48000', '--channels=2',
      '--latency-msec=1000', path.join(server.dir, 'player.raw')], name);
    const [target] = await taken;
    assert.deepEqual([target.pid, target.program], [player.pid, name]);

    const recording = path.join(server.dir, 'recorded.raw');
    const parec = server.start_(['parec', '-d', device.name, '--raw', '--format=float32le', '--rate=48000', '--channels=2',
      '--latency-msec=50', recording], 'parec-device');
    // 2.5 s of the device, however long a loaded machine takes to record it (the bound is a watchdog's).
    const wanted = 2.5 * 48000 * 8;
    const size = () => (fs.existsSync(recording) ? fs.statSync(recording).size : 0);
    await waitFor(() => size() >= wanted, 30000, () => `${size()} of ${wanted} bytes recorded; trail:\n${s.trail.join('\n')}`);
    parec.kill('SIGINT');
    await parec.exited;
    player.kill('SIGTERM');
    await player.exited;
    const samples = left(fs.readFileSync(recording));

    assert.equal(await s.stop(), 0);
    assert.equal(s.exitCode, 0);
    assert.ok(!(await sources()).includes(device.name), `${device.name} still among ${await sources()}`);

    const tone = levels(samples, PLAYER);
    const other = levels(samples, OTHER);
    const loud = tone.map((level, i) => [level, i]).filter(([level]) => level > TONE * 0.6).map(([, i]) => i);
    t.diagnostic(`${(samples.length / 48000).toFixed(3)} s recorded from ${device.name}; ${PLAYER} Hz loud in ${loud.length} ` +
      `blocks of ${tone.length} (${loud[0]}..${loud.at(-1)}); ${OTHER} Hz at most ${Math.max(...other).toFixed(5)}`);
    // The player plays throughout: most of the 2.5 s holds the tone.
    assert.ok(loud.length >= 15, `${PLAYER} Hz in ${loud.length} blocks: ${tone.map((l) => l.toFixed(2)).join(' ')}`);
    assert.ok(Math.max(...other) < 0.02, `${OTHER} Hz at ${Math.max(...other)}`);
    // Nothing missing inside the tone: no 10 ms of digital silence between its first and last block.
    const gap = longestZeroRun(samples, loud[0] * BLOCK, (loud.at(-1) + 1) * BLOCK);
    const underruns = fs.readFileSync(player.logPath, 'utf8').split('underrun').length - 1;
    assert.ok(gap < 480, `${gap} samples of silence inside the tone; the player told of ${underruns} underruns`);
  });

  test('an app killed with SIGKILL while it shares leaves no harkwire-app and no device behind', async () => {
    const app = spawn(process.execPath, [path.join(__dirname, 'fixtures', 'share-child.js'), path.join(__dirname, '..'),
      name, 'Harkwire killed share', harkwireApp], { env: server.env, stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    app.stdout.on('data', (text) => { out += text; });
    await waitFor(() => out.includes('\n'), 30000, 'the app\'s device offered');
    const [pid, device] = out.trim().split(' ');
    assert.match(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'), /harkwire-app\0/);
    assert.ok((await sources()).includes(device), `${device} among ${await sources()}`);
    app.kill('SIGKILL');
    await waitFor(() => gone(Number(pid)), 10000, `harkwire-app (pid ${pid}) gone after its app was killed`);
    assert.ok(!(await sources()).includes(device), `${device} still among ${await sources()}`);
  });
});
