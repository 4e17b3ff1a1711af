'use strict';

// The package over real sound servers on Linux, each private to the test: two players with tones
// of their own, captured by pid (through harkwire-app, as the package runs it on Linux).

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { capture, list } = require('..');
const { AudioServer } = require('./support/audio-server');
const { linuxProgram } = require('./support/builds');
const { gone } = require('./support/process');
const { collect, waitFor } = require('./support/read');
const { writeTone, leftChannel, amplitudeAt } = require('./support/tone');

const harkwireApp = linuxProgram('harkwire-app');
const harkwireList = linuxProgram('harkwire-list');
const BYTES_PER_SECOND = 48000 * 8;
const TONE = 0.3; // the players' amplitude
const A = 440;
const B = 1000;

function skipReason(kind) {
  if (process.platform !== 'linux') return 'Linux only';
  if (!harkwireApp || !harkwireList) return 'no Linux harkwire-app: build the host preset or pack the package';
  const missing = AudioServer.missing(kind);
  return missing.length > 0 ? `not installed: ${missing.join(', ')}` : false;
}

for (const kind of ['pulseaudio', 'pipewire']) {
  describe(`over a private ${kind} server`, { skip: skipReason(kind) }, () => {
    let server;
    let playerA;
    let playerB;

    before(async () => {
      server = new AudioServer(kind);
      await server.start();
      writeTone(path.join(server.dir, 'a.raw'), A, 90);
      writeTone(path.join(server.dir, 'b.raw'), B, 90);
      playerA = server.play(path.join(server.dir, 'a.raw'));
      playerB = server.play(path.join(server.dir, 'b.raw'));
      await server.step('both players playing', async () => {
        const r = await server.pactl('list', 'short', 'sink-inputs');
        return r.out.trim().split('\n').filter((line) => line !== '').length === 2 || r.out;
      });
    });
    after(() => server && server.stop());

    // Captures until the last half second holds `present` and half a second more, then stops; what
    // was read, where that next half second starts, and the stop's outcome.
    async function captureUntil(pid, mode, present) {
      const c = capture(pid, { mode, appProgram: harkwireApp, env: server.env });
      const read = collect(c);
      assert.deepEqual(await c.format, { sampleRate: 48000, channels: 2, bitsPerSample: 32 });
      let heardAt = 0;
      await waitFor(() => {
        if (read.error || read.ended) return true;
        if (read.length < BYTES_PER_SECOND / 2) return false;
        const bytes = read.bytes();
        if (amplitudeAt(leftChannel(bytes, 0.5), present) < TONE * 0.7) return false;
        heardAt = bytes.length - (bytes.length % 8);
        return true;
      }, 30000, `${present} Hz in the capture of ${pid} ${mode}`);
      assert.equal(read.error, null);
      await read.until(heardAt + BYTES_PER_SECOND / 2, 30000);
      const status = await c.stop();
      await read.done;
      return { status, bytes: read.bytes(), heardAt, ended: read.ended, exitCode: c.exitCode };
    }

    function judge(t, run, present, absent) {
      assert.equal(run.status, 0);
      assert.equal(run.exitCode, 0);
      assert.ok(run.ended);
      assert.equal(run.bytes.length % 8, 0, `${run.bytes.length} bytes: not whole frames`);
      // The half second in which the tone was heard: on a machine this busy a player may run dry
      // right after it (seen with pacat at load 30 on two cores), which is not the package's doing.
      const heard = leftChannel(run.bytes.subarray(0, run.heardAt), 0.5);
      const level = { present: amplitudeAt(heard, present), absent: amplitudeAt(heard, absent) };
      t.diagnostic(`${kind}: ${present} Hz at ${level.present.toFixed(4)}, ${absent} Hz at ${level.absent.toFixed(6)} (played at ${TONE})`);
      // The level as played, give or take a player's dropout; whether harkwire loses nothing is the
      // continuity tests' affair, whether the package does the Wine tests'.
      assert.ok(level.present > TONE * 0.6 && level.present < TONE * 1.1, `${present} Hz at ${level.present}`);
      assert.ok(level.absent < 0.003, `${absent} Hz at ${level.absent}`);
    }

    test('include: the player\'s tone, not the other\'s; stop() resolves with 0 on a whole frame', async (t) => {
      judge(t, await captureUntil(playerA.pid, 'include', A), A, B);
    });

    test('exclude: every tone but the player\'s', async (t) => {
      judge(t, await captureUntil(playerA.pid, 'exclude', B), B, A);
    });

    test('list() shows both players, and a listed pid captures its tone', async (t) => {
      const rows = await list({ program: harkwireList, env: server.env });
      for (const player of [playerA, playerB]) {
        const row = rows.find((r) => r.pid === player.pid);
        assert.deepEqual(row, { pid: player.pid, program: 'pacat', state: 'playing', streams: 1, owners: [], ambiguous: false },
          JSON.stringify(rows));
      }
      const row = rows.find((r) => r.pid === playerB.pid);
      judge(t, await captureUntil(row.pid, 'include', B), B, A);
    });

    // The README's Electron recipe: capture(process.pid, { mode: 'exclude' }) from inside the app.
    test('exclude of an app that plays through a child of its own: the others\' tones, not the app\'s', async (t) => {
      const APP = 660;
      writeTone(path.join(server.dir, 'app.raw'), APP, 90);
      const app = spawn(process.execPath, [path.join(__dirname, 'fixtures', 'app-playing-child.js'), path.join(server.dir, 'app.raw')],
        { env: server.env, stdio: ['ignore', 'pipe', 'inherit'] });
      t.after(() => app.kill('SIGTERM'));
      let out = '';
      app.stdout.on('data', (text) => { out += text; });
      await waitFor(() => out.includes('\n'), 30000, 'the app\'s player started');
      const child = Number(out.trim());
      await server.step('the app\'s child playing', async () => {
        const r = await server.pactl('list', 'sink-inputs');
        return r.out.includes(`application.process.id = "${child}"`) || 'not yet';
      });
      const run = await captureUntil(app.pid, 'exclude', B);
      judge(t, run, B, APP);
      const heard = leftChannel(run.bytes.subarray(0, run.heardAt), 0.5);
      assert.ok(amplitudeAt(heard, A) > TONE * 0.6, `${A} Hz at ${amplitudeAt(heard, A)}`);
    });

    // harkwire-app sees the process end: a gone event, with its program; follow: false then ends the capture.
    test('a player that ends: target and gone events with its program, then the end with follow: false', async (t) => {
      // 3 s, so that a busy machine that starts the capture late still leaves most of it to capture.
      writeTone(path.join(server.dir, 'short.raw'), A, 3.0);
      for (const follow of [true, false]) {
        const player = server.play(path.join(server.dir, 'short.raw'));
        // Not server.step(), which fails once any player it started has exited, as the last round's has.
        for (const deadline = Date.now() + 15000; ;) {
          const r = await server.pactl('list', 'sink-inputs');
          if (r.out.includes(`application.process.id = "${player.pid}"`)) break;
          assert.ok(Date.now() < deadline && player.exitCode === null, `the short player ${player.pid} not playing: ${r.out}`);
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
        const c = capture(player.pid, { appProgram: harkwireApp, env: server.env, follow });
        t.after(() => c.destroy());
        const read = collect(c);
        const events = [];
        c.on('target', (e) => events.push(['target', e.pid, e.program, e.at]));
        c.on('gone', (e) => events.push(['gone', e.pid, e.program, e.at]));
        await waitFor(() => events.length === 2 || read.error !== null, 15000,
          () => `gone (${JSON.stringify(events)}; the player: status ${player.exitCode})`);
        assert.equal(read.error, null);
        if (follow) {
          assert.equal(c.exitCode, null, 'the capture goes on');
          assert.equal(await c.stop(), 0);
        }
        await read.done;
        assert.ok(read.ended, String(read.error));
        assert.equal(c.exitCode, 0);
        const goneAt = events[1][3];
        t.diagnostic(`follow ${follow}: gone at frame ${goneAt}, ${read.length / 8} frames in all`);
        assert.deepEqual(events.map((e) => e.slice(0, 3)), [['target', player.pid, 'pacat'], ['gone', player.pid, 'pacat']]);
        assert.equal(events[0][3], 0);
        assert.ok(goneAt > 0 && goneAt <= read.length / 8, `gone at frame ${goneAt} of ${read.length / 8}`);
        // The tone, in 100 ms blocks from the start: for at least 0.8 s of its 3 s (a watchdog: the
        // capture starts after the player, later on a busy machine), and all of it before the gone.
        const loud = [];
        for (let from = 0; from + 4800 <= read.length / 8; from += 4800) {
          if (amplitudeAt(leftChannel(read.bytes().subarray(from * 8, (from + 4800) * 8), 0.1), A) > TONE * 0.6) loud.push(from);
        }
        assert.ok(loud.length >= 8, `the tone in ${loud.length} blocks of 100 ms`);
        assert.ok(loud.at(-1) < goneAt, `the tone in the block from frame ${loud.at(-1)}, after the gone at ${goneAt}`);
      }
    });

    test('an app killed with SIGKILL mid-capture leaves no harkwire-app behind', async () => {
      const app = spawn(process.execPath, [path.join(__dirname, 'fixtures', 'capture-child.js'), path.join(__dirname, '..'),
        String(playerA.pid), harkwireApp], { env: server.env, stdio: ['ignore', 'pipe', 'inherit'] });
      let out = '';
      app.stdout.on('data', (text) => { out += text; });
      await waitFor(() => out.includes('\n'), 30000, 'the app\'s capture started');
      const pid = Number(out.trim());
      assert.match(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'), /harkwire-app\0/);
      await new Promise((resolve) => setTimeout(resolve, 500));
      assert.equal(gone(pid), false);
      app.kill('SIGKILL');
      await waitFor(() => gone(pid), 10000, `harkwire-app (pid ${pid}) gone after its app was killed`);
    });
  });
}
