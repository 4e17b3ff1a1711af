'use strict';

// Capture by program name over real sound servers, each private to the test: a player copied under
// a name of this run's own plays 440 Hz and exits, a new process of the same program plays 660 Hz
// a little later, while another program plays 1000 Hz throughout.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { capture } = require('..');
const { AudioServer } = require('./support/audio-server');
const { linuxProgram } = require('./support/builds');
const { collect, waitFor } = require('./support/read');
const { listLog } = require('./support/list-log');
const { writeTone, amplitudeAt } = require('./support/tone');

const harkwire = linuxProgram('harkwire');
const harkwireList = linuxProgram('harkwire-list');
const TONE = 0.3;
const FIRST = 440;
const SECOND = 660;
const OTHER = 1000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function skipReason(kind) {
  if (process.platform !== 'linux') return 'Linux only';
  if (!harkwire || !harkwireList) return 'no Linux harkwire: build the host preset or pack the package';
  const missing = AudioServer.missing(kind);
  return missing.length > 0 ? `not installed: ${missing.join(', ')}` : false;
}

/** The level of `frequency` in each 100 ms of the left channel. */
function levels(bytes, frequency) {
  const block = 4800;
  const out = [];
  for (let from = 0; from + block <= bytes.length / 8; from += block) {
    const samples = new Float64Array(block);
    for (let i = 0; i < block; i++) samples[i] = bytes.readFloatLE((from + i) * 8);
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
      named = path.join(server.dir, name);
      fs.copyFileSync(fs.realpathSync('/usr/bin/pacat'), named);
      fs.chmodSync(named, 0o755);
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

    // How a player has done, for a failure's message.
    function told(player) {
      const status = player.exitCode === null && player.signalCode === null ? 'still playing'
        : `exited with status ${player.exitCode}, signal ${player.signalCode}`;
      return `player ${player.pid} ${status}; its output: ${JSON.stringify(fs.readFileSync(player.logPath, 'utf8').trim())}`;
    }

    function startCapture(options = {}) {
      const startedAt = performance.now();
      const c = capture(name, { program: harkwire, listProgram: harkwireList, env: server.env, ...options });
      const events = [];
      c.on('target', (e) => events.push(['target', e.pid, e.program]));
      c.on('gone', (e) => events.push(['gone', e.pid, e.program]));
      return { c, events, read: collect(c), startedAt };
    }

    test('440 Hz, then 660 Hz from a new process of the program, in one stream on the clock; 1000 Hz absent', async (t) => {
      const { c, events, read, startedAt } = startCapture();
      assert.deepEqual(await c.format, { sampleRate: 48000, channels: 2, bitsPerSample: 32 });
      const log = listLog(name, harkwireList, server.env);
      t.after(log.stop);
      await sleep(700);
      const first = playNamed(path.join(server.dir, 'first.raw'));
      log.mark(`first player started, pid ${first.pid}`);
      await first.exited;
      log.mark(`first player ended, status ${first.exitCode}`);
      await waitFor(() => events.length >= 2, 10000, () => `the first player gone (${JSON.stringify(events)}); ${told(first)}\n${log}`);
      await sleep(1000);
      const second = playNamed(path.join(server.dir, 'second.raw'));
      log.mark(`second player started, pid ${second.pid}`);
      await second.exited;
      log.mark(`second player ended, status ${second.exitCode}`);
      await waitFor(() => events.length >= 4, 10000, () => `the second player gone (${JSON.stringify(events)}); ${told(second)}\n${log}`);
      await sleep(300);
      assert.equal(await c.stop(), 0);
      const elapsed = (performance.now() - startedAt) / 1000;
      await read.done;
      assert.ok(read.ended, String(read.error));
      assert.deepEqual(events, [['target', first.pid, name], ['gone', first.pid, name], ['target', second.pid, name],
        ['gone', second.pid, name]]);
      const bytes = read.bytes();
      assert.equal(bytes.length % 8, 0);
      const seconds = bytes.length / 8 / 48000;
      const one = heard(bytes, FIRST);
      const two = heard(bytes, SECOND);
      const other = Math.max(...levels(bytes, OTHER));
      t.diagnostic(`${kind}: ${seconds.toFixed(3)} s of stream in ${elapsed.toFixed(3)} s; ${FIRST} Hz in blocks ` +
        `${JSON.stringify(one)}, ${SECOND} Hz in ${JSON.stringify(two)} (100 ms each); ${OTHER} Hz at most ${other.toFixed(5)}`);
      assert.ok(one && two, 'both tones');
      assert.ok(one.to < two.from, 'the first tone before the second');
      // Each player's 2.5 s less what is lost while its stream is found and its harkwire starts (about
      // 0.3 s, bench/README.md; the bound is a watchdog's, for a machine that runs list() slowly).
      assert.ok(one.blocks >= 5 && two.blocks >= 5, 'each tone for a good part of its 2.5 s');
      // 100 ms of the other program would show at its level, 0.3; a tone's edge in a block leaks a little.
      assert.ok(other < 0.02, `${OTHER} Hz at ${other}`);
      // The players were a second apart, and the stream holds that pause, on the clock.
      assert.ok(two.from - one.to >= 6, `${(two.from - one.to) / 10} s between the tones`);
      // Never ahead of the wall clock; behind it by no more than what a watchdog allows.
      assert.ok(seconds <= elapsed + 0.05 && seconds > elapsed - 1, `${seconds} s of stream in ${elapsed} s`);
    });

    test('follow: false ends the capture once the first process has gone: status 0, a whole frame', async () => {
      const { c, events, read } = startCapture({ follow: false });
      await c.format;
      const first = playNamed(path.join(server.dir, 'first.raw'));
      await read.done;
      assert.ok(read.ended, String(read.error));
      assert.equal(c.exitCode, 0);
      assert.equal(await c.stop(), 0);
      assert.equal(first.exitCode, 0);
      assert.deepEqual(events, [['target', first.pid, name], ['gone', first.pid, name]]);
      assert.equal(read.length % 8, 0);
      assert.ok(heard(read.bytes(), FIRST), 'the tone');
    });
  });
}
