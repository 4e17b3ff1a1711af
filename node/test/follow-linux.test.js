'use strict';

// Capture by program name over real sound servers, each private to the test, through the real
// harkwire-app: a player copied under a name of this run's own plays 440 Hz and exits, a new process
// of the same program plays 660 Hz a little later, while another program plays 1000 Hz throughout.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { capture } = require('..');
const { AudioServer } = require('./support/audio-server');
const { linuxProgram } = require('./support/builds');
const { collect, waitFor } = require('./support/read');
const { writeTone, amplitudeAt } = require('./support/tone');

const harkwireApp = linuxProgram('harkwire-app');
const TONE = 0.3;
const FIRST = 440;
const SECOND = 660;
const OTHER = 1000;
const BLOCK = 4800; // frames in 100 ms
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function skipReason(kind) {
  if (process.platform !== 'linux') return 'Linux only';
  if (!harkwireApp) return 'no Linux harkwire-app: build the host preset or pack the package';
  const missing = AudioServer.missing(kind);
  return missing.length > 0 ? `not installed: ${missing.join(', ')}` : false;
}

/** The level of `frequency` in each 100 ms of the left channel. */
function levels(bytes, frequency) {
  const out = [];
  for (let from = 0; from + BLOCK <= bytes.length / 8; from += BLOCK) {
    const samples = new Float64Array(BLOCK);
    for (let i = 0; i < BLOCK; i++) samples[i] = bytes.readFloatLE((from + i) * 8);
    out.push(amplitudeAt(samples, frequency));
  }
  return out;
}

/** The first and last 100 ms block in which `frequency` is played at the players' level; null if none. */
function heard(bytes, frequency) {
  const loud = levels(bytes, frequency).map((level, i) => [level, i]).filter(([level]) => level > TONE * 0.6);
  return loud.length === 0 ? null : { from: loud[0][1], to: loud.at(-1)[1], blocks: loud.length };
}

for (const kind of ['pulseaudio', 'pipewire']) {
  describe(`a program by name over a private ${kind} server`, { skip: skipReason(kind) }, () => {
    let server;
    let named; // the player under this run's own name
    let name;

    before(async () => {
      server = new AudioServer(kind);
      await server.start();
      name = `hwplay${process.pid}`;
      named = server.namedPlayer(name);
      writeTone(path.join(server.dir, 'first.raw'), FIRST, 2.5, TONE);
      writeTone(path.join(server.dir, 'second.raw'), SECOND, 2.5, TONE);
      writeTone(path.join(server.dir, 'other.raw'), OTHER, 120, TONE);
      server.play(path.join(server.dir, 'other.raw'));
      await server.step('the other program playing', async () => {
        const r = await server.pactl('list', 'short', 'sink-inputs');
        return r.out.trim() !== '' || 'no stream yet';
      });
    });
    after(() => server && server.stop());

    // The named player, playing `file` to its end and exiting (under a name of its own pacat plays
    // files as paplay does, so raw data is asked for).
    function playNamed(file) {
      return server.start_([named, '--playback', '--raw', '--format=float32le', '--rate=48000', '--channels=2',
        '--latency-msec=200', file], `${name}-${path.basename(file)}`);
    }

    // How a player and the capture have done, for a failure's message.
    function told(player, c) {
      const status = player.exitCode === null && player.signalCode === null ? 'still playing'
        : `exited with status ${player.exitCode}, signal ${player.signalCode}`;
      return `player ${player.pid} ${status}; its output: ${JSON.stringify(fs.readFileSync(player.logPath, 'utf8').trim())}; ` +
        `harkwire-app's trail:\n${c.trail.join('\n')}`;
    }

    function startCapture(options = {}) {
      const startedAt = performance.now();
      const c = capture(name, { appProgram: harkwireApp, env: server.env, ...options });
      const events = [];
      c.on('target', (e) => events.push(['target', e.pid, e.program, e.at]));
      c.on('gone', (e) => events.push(['gone', e.pid, e.program, e.at]));
      return { c, events, read: collect(c), startedAt };
    }

    test('440 Hz, then 660 Hz from a new process of the program, in one stream on the clock; 1000 Hz absent', async (t) => {
      const { c, events, read, startedAt } = startCapture();
      t.after(() => c.destroy());
      assert.deepEqual(await c.format, { sampleRate: 48000, channels: 2, bitsPerSample: 32 });
      await sleep(700);
      const first = playNamed(path.join(server.dir, 'first.raw'));
      await first.exited;
      await waitFor(() => events.length >= 2, 10000, () => `the first player gone (${JSON.stringify(events)}); ${told(first, c)}`);
      await sleep(1000);
      const second = playNamed(path.join(server.dir, 'second.raw'));
      await second.exited;
      await waitFor(() => events.length >= 4, 10000, () => `the second player gone (${JSON.stringify(events)}); ${told(second, c)}`);
      await sleep(300);
      assert.equal(await c.stop(), 0);
      const elapsed = (performance.now() - startedAt) / 1000;
      await read.done;
      assert.ok(read.ended, String(read.error));
      assert.deepEqual(events.map((e) => e.slice(0, 3)), [['target', first.pid, name], ['gone', first.pid, name],
        ['target', second.pid, name], ['gone', second.pid, name]]);
      const bytes = read.bytes();
      assert.equal(bytes.length % 8, 0);
      const seconds = bytes.length / 8 / 48000;
      const one = heard(bytes, FIRST);
      const two = heard(bytes, SECOND);
      const other = Math.max(...levels(bytes, OTHER));
      t.diagnostic(`${kind}: ${seconds.toFixed(3)} s of stream in ${elapsed.toFixed(3)} s; ${FIRST} Hz in blocks ` +
        `${JSON.stringify(one)}, ${SECOND} Hz in ${JSON.stringify(two)} (100 ms each); ${OTHER} Hz at most ${other.toFixed(5)}; ` +
        `events at frames ${events.map((e) => e[3]).join(' ')}`);
      assert.ok(one && two, 'both tones');
      assert.ok(one.to < two.from, 'the first tone before the second');
      // Each player's 2.5 s less what is lost while harkwire-app is told of its stream and starts its
      // capture (the bound is a watchdog's).
      assert.ok(one.blocks >= 5 && two.blocks >= 5, 'each tone for a good part of its 2.5 s');
      // 100 ms of the other program would show at its level, 0.3; a tone's edge in a block leaks a little.
      assert.ok(other < 0.02, `${OTHER} Hz at ${other}`);
      // The players were a second apart, and the stream holds that pause, on the clock.
      assert.ok(two.from - one.to >= 6, `${(two.from - one.to) / 10} s between the tones`);
      // Each tone lies between its target's and its gone's stream positions (a block's width either side).
      const at = events.map((e) => e[3]);
      assert.ok(one.from >= at[0] / BLOCK - 1 && one.to <= at[1] / BLOCK + 1, `440 Hz in blocks ${one.from}..${one.to}, events at ${at}`);
      assert.ok(two.from >= at[2] / BLOCK - 1 && two.to <= at[3] / BLOCK + 1, `660 Hz in blocks ${two.from}..${two.to}, events at ${at}`);
      // Never ahead of the wall clock; behind it by no more than what a watchdog allows.
      assert.ok(seconds <= elapsed + 0.05 && seconds > elapsed - 1, `${seconds} s of stream in ${elapsed} s`);
    });

    test('follow: false ends the capture once the first process has gone: status 0, a whole frame', async (t) => {
      const { c, events, read } = startCapture({ follow: false });
      t.after(() => c.destroy());
      await c.format;
      const first = playNamed(path.join(server.dir, 'first.raw'));
      await read.done;
      assert.ok(read.ended, String(read.error));
      assert.equal(c.exitCode, 0);
      assert.equal(await c.stop(), 0);
      assert.equal(first.exitCode, 0);
      assert.deepEqual(events.map((e) => e.slice(0, 3)), [['target', first.pid, name], ['gone', first.pid, name]]);
      assert.equal(read.length % 8, 0);
      assert.ok(heard(read.bytes(), FIRST), 'the tone');
    });
  });
}
