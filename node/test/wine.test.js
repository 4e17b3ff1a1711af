'use strict';

// The package over the Windows build under Wine, run as on Windows (captureOn 'win32': harkwire-app.exe
// with keepTime, the default, and harkwire.exe without it), its stop being the Windows one (closing
// the output), with the test engine behind them playing a script. harkwire-app.exe follows a real
// process of the prefix by pid, as it opens the pid to see it end.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { performance } = require('node:perf_hooks');
const { HarkwireError } = require('..');
const { captureOn } = require('../lib/capture');
const { skipReason, startWine, stopWine, wineHarkwire, startScene } = require('./support/wine');
const { collect, waitFor } = require('./support/read');
const { engineBytes } = require('./support/pattern');

const FORMAT = { sampleRate: 48000, channels: 2, bitsPerSample: 32 };

// Wine 8.0 now and then kills a program that has ended (SIGKILL) when another of its threads was
// ending at the same moment (tests/wine/runner/wine_run.h); harkwire.exe meets it after a failed
// activation, with everything written. The tests never signal harkwire under Wine (they stop it by
// closing its output), so a run ended by a signal is that, and is started again, at most twice, and
// said on the output, as the C++ Wine runners do.
function wineKilled(c, read) {
  return c.exitCode === null && read.error instanceof HarkwireError && read.error.status === null;
}

// The frames of a stream that are not all zero: what harkwire-app.exe captured, less its silence.
function soundOf(bytes) {
  const sound = [];
  for (let f = 0; f < bytes.length / 8; f++) {
    if (bytes.readBigUInt64LE(f * 8) !== 0n) sound.push(bytes.subarray(f * 8, f * 8 + 8));
  }
  return Buffer.concat(sound);
}

// One run over the test engine, of harkwire.exe (keepTime off; the engine ignores the pid) or of
// harkwire-app.exe (keepTime on: `pid` must be a process of the prefix); `drive` acts on the capture
// while it runs.
async function runCapture(script, options = {}, drive = async () => {}, { keepTime = false, pid = 1234 } = {}) {
  for (let attempt = 0; ; attempt++) {
    const under = wineHarkwire(script, { ...options, exe: keepTime ? 'harkwire-app' : 'harkwire' });
    try {
      const c = captureOn('win32', pid, { program: under.program, appProgram: under.program, env: under.env, keepTime });
      const read = collect(c);
      const formatted = c.format.then(() => true, () => false);
      const driven = drive(c, read, formatted);
      await read.done;
      const ran = { c, read, record: under.record(), driven: await driven.then(() => null, (error) => error) };
      if (attempt === 2 || !wineKilled(c, read)) return ran;
      console.log('wine killed the process (SIGKILL); starting the run again');
    } finally {
      under.remove();
    }
  }
}

describe('the Windows build under Wine', { skip: skipReason() }, () => {
  let scene; // a process of the prefix, for harkwire-app.exe to follow
  // Making the prefix the first time takes minutes.
  before(async () => {
    await startWine();
    scene = await startScene();
  }, { timeout: 600000 });
  after(async () => {
    if (scene) await scene.stop();
    stopWine();
  });

  test('format parsed, and the samples byte for byte as the engine gave them', { timeout: 120000 }, async () => {
    const { c, read, record } = await runCapture('packet 480 x 20\npacket 7\npacket 480 x 20\nend fail 0x88890004\n');
    assert.deepEqual(await c.format, FORMAT);
    assert.equal(read.length, (40 * 480 + 7) * 8);
    assert.ok(read.bytes().equals(engineBytes(0, read.length)), 'the bytes differ from the engine\'s');
    assert.match(record, new RegExp(`delivered packets=41 frames=19207 bytes=${read.length} `));
    assert.ok(read.error instanceof HarkwireError);
    assert.deepEqual([read.error.call, read.error.code, read.error.status], ['GetNextPacketSize', 0x88890004, 1]);
  });

  // Stops once `count` bytes have come and `pauseMs` more have passed; what was read must be what
  // the engine gave from its start, on a whole frame.
  async function stopAfterSamples(script, count, pauseMs = 0) {
    let stopped;
    const { c, read, record, driven } = await runCapture(script, {}, async (c, read) => {
      await read.until(count, 60000);
      await new Promise((resolve) => setTimeout(resolve, pauseMs));
      stopped = c.stop();
      return stopped;
    });
    assert.equal(driven, null);
    assert.equal(await stopped, 0);
    assert.equal(c.exitCode, 0);
    assert.ok(read.ended, String(read.error));
    assert.equal(read.length % 8, 0);
    assert.ok(read.length >= count);
    assert.ok(read.bytes().equals(engineBytes(0, read.length)), 'a gap or a changed byte in what was kept');
    assert.match(record, /\nStop\n/);
    return read.length;
  }

  test('stop() while packets come: status 0, every byte up to the stop', { timeout: 120000 }, async () => {
    await stopAfterSamples('pace realtime\nquiet\npacket 480 x 100000\n', 48000 * 8 / 2);
  });

  test('stop() while no packets come: harkwire still ends with status 0', { timeout: 120000 }, async () => {
    const length = await stopAfterSamples('packet 480 x 60\nend idle\n', 60 * 480 * 8, 500);
    assert.equal(length, 60 * 480 * 8);
  });

  // A stream as alternating run lengths in ms: sound (frames not all zero), silence, sound... (the
  // first is 0 when it starts with silence).
  function soundAndSilence(bytes) {
    const runs = [];
    let loud = true;
    let count = 0;
    for (let f = 0; f < bytes.length / 8; f++) {
      if ((bytes.readBigUInt64LE(f * 8) !== 0n) !== loud) {
        runs.push(count / 48);
        loud = !loud;
        count = 0;
      }
      count += 1;
    }
    runs.push(count / 48);
    return runs;
  }

  // Windows hands no packets while nothing plays: 2 s of sound, 3 s of none, 2 s of sound. With
  // keepTime (harkwire-app.exe) the stream follows the clock from the FORMAT line, the pause as
  // silence; without it (harkwire.exe), it holds only the packets. The engine's buffer holds 5 s, so
  // that a program held up by a busy machine loses nothing.
  test('keepTime: the pause as silence on the clock; off, only the packets', { timeout: 120000 }, async (t) => {
    const burst = 200 * 480 * 8;
    for (const keepTime of [true, false]) {
      const under = wineHarkwire('pace realtime\nbuffer 5000\nquiet\npacket 480 x 200\npause 3000\npacket 480 x 200\nend idle\n',
        { exe: keepTime ? 'harkwire-app' : 'harkwire' });
      t.after(under.remove);
      const c = captureOn('win32', keepTime ? scene.pid : 1234, { program: under.program, appProgram: under.program, env: under.env,
        keepTime });
      const read = collect(c);
      let soundBytes = 0; // in frames that are not all zero
      c.on('data', (chunk) => {
        for (let at = 0; at + 8 <= chunk.length; at += 8) if (chunk.readBigUInt64LE(at) !== 0n) soundBytes += 8;
      });
      await c.format;
      const formatAt = performance.now();
      // The last packet is due 7 s after the engine's start, a little before the line reached us;
      // a busy machine may hold harkwire up past that.
      await waitFor(() => performance.now() - formatAt >= 7300 && soundBytes >= 2 * burst, 60000, 'every packet');
      const stopAt = performance.now();
      assert.equal(await c.stop(), 0);
      await read.done;
      assert.ok(read.ended, String(read.error));
      assert.match(under.record(), / lost=0\b/);
      const bytes = read.bytes();
      assert.equal(bytes.length % 8, 0);
      if (!keepTime) {
        assert.equal(bytes.length, 2 * burst);
        assert.ok(bytes.equals(engineBytes(0, 2 * burst)), 'the packets, byte for byte');
        continue;
      }
      const runs = soundAndSilence(bytes);
      const seconds = bytes.length / 8 / 48000;
      t.diagnostic(`keepTime: ${seconds.toFixed(3)} s of stream for ${((stopAt - formatAt) / 1000).toFixed(3)} s from the ` +
        `FORMAT line to the stop; sound and silence in turns (ms): ${runs.map((ms) => ms.toFixed(0)).join(' ')}`);
      // Every sample, once, in order: the stream less its silence is the engine's bytes.
      const sound = [];
      const soundAt = []; // the stream frame of each sample frame
      for (let f = 0; f < bytes.length / 8; f++) {
        if (bytes.readBigUInt64LE(f * 8) !== 0n) {
          sound.push(bytes.subarray(f * 8, f * 8 + 8));
          soundAt.push(f);
        }
      }
      assert.ok(Buffer.concat(sound).equals(engineBytes(0, 2 * burst)), 'the samples, byte for byte, in order');
      // Each burst where it played, on the clock: the first at the start, the second 5 s later. The
      // margins are a watchdog's: a machine as busy as 20 runnable processes on 2 cores has held
      // harkwire under Wine up for 0.9 s, and what it then hands at once cannot be told from sound
      // that plays late. harkwire-app's hold, its bound and its drift are judged over numbers in
      // tests/unit/app_rules_test.cpp.
      const firstAt = soundAt[0] / 48;
      const secondAt = soundAt[burst / 8] / 48;
      assert.ok(firstAt < 1000, `the first sound at ${firstAt} ms`);
      assert.ok(Math.abs(secondAt - firstAt - 5000) < 1000, `the second sound ${secondAt - firstAt} ms after the first`);
      // Silence inside a burst is harkwire-app held up mid-sound by the busy machine (it cannot tell
      // that from a pause): said, not judged here.
      const silences = runs.filter((_, i) => i % 2 === 1);
      const inner = runs.length % 2 === 0 ? silences.slice(0, -1) : silences; // not the silence after the end
      t.diagnostic(`keepTime: silence between the sounds ${(inner.reduce((a, b) => a + b, 0) - Math.max(...inner)).toFixed(0)} ms ` +
        'besides the pause');
      assert.ok(Math.abs(seconds - (stopAt - formatAt) / 1000) < 1, `${seconds} s of stream`);
    }
  });

  // Each failure the engine can be made to give, as the package reports it.
  const failures = [
    ['no audio library', '', 'LoadLibrary(Mmdevapi.dll)', 126, { overrides: 'mscoree,mshtml,winemenubuilder.exe=;mmdevapi=d' }],
    ['no activation entry point', '', 'GetProcAddress', null, { app: 'no-entry' }],
    ['activation refused', 'activate refuse 0x80070005\n', 'ActivateAudioInterfaceAsync', 0x80070005],
    ['activation result', 'activate result 0x80070005\n', 'GetActivateResult', 0x80070005],
    ['activation call', 'activate hr 0x8000ffff\n', 'GetActivateResult', 0x8000ffff],
    ['no audio client', 'audioclient none\n', 'QI(IAudioClient)', 0x80004002],
    ['Initialize', 'initialize 0x88890008\n', 'IAudioClient::Initialize', 0x88890008],
    ['GetService', 'getservice 0x88890004\n', 'GetService(IAudioCaptureClient)', 0x88890004],
    ['Start', 'start 0x88890004\n', 'IAudioClient::Start', 0x88890004],
    ['GetNextPacketSize', 'packet 480 x 5\nfail GetNextPacketSize 3 0x88890004\n', 'GetNextPacketSize', 0x88890004],
    ['GetBuffer', 'packet 480 x 5\nfail GetBuffer 3 0x88890001\n', 'GetBuffer', 0x88890001],
    ['ReleaseBuffer', 'packet 480 x 5\nfail ReleaseBuffer 3 0x88890003\n', 'ReleaseBuffer', 0x88890003],
  ];
  // harkwire-app.exe writes its FORMAT line before its first capture starts: a set-up failure comes
  // after it, as a stream that errors with no samples; harkwire.exe's rejects format.
  for (const keepTime of [false, true]) {
    for (const [name, script, call, code, options] of failures) {
      const program = keepTime ? 'harkwire-app.exe' : 'harkwire.exe';
      test(`a failure of ${program} as a HarkwireError: ${name}`, { timeout: 120000 }, async () => {
        const { c, read } = await runCapture(script, options, undefined, { keepTime, pid: scene.pid });
        const isIt = (error) => error instanceof HarkwireError && error.call === call && error.code === code && error.status === 1;
        assert.ok(isIt(read.error), `${read.error}\n${c.trail.join('\n')}`);
        await assert.rejects(c.stop(), isIt);
        if (c.trail.includes('FORMAT 48000 2 32')) {
          assert.deepEqual(await c.format, FORMAT);
          const samples = keepTime ? soundOf(read.bytes()) : read.bytes();
          assert.ok(samples.equals(engineBytes(0, samples.length)));
        } else {
          assert.equal(keepTime, false, 'harkwire-app.exe wrote no FORMAT line');
          await assert.rejects(c.format, isIt);
          assert.equal(read.length, 0);
        }
      });
    }
  }

  // harkwire-app.exe watches the pid: a process of the prefix that ends is a gone event, and with
  // follow: false the end of the capture; a pid that names no process is gone at once.
  async function followScene(follow, drive) {
    const target = await startScene();
    const under = wineHarkwire('pace realtime\nquiet\npacket 480 x 100000\n', { exe: 'harkwire-app' });
    try {
      const c = captureOn('win32', target.pid, { program: under.program, appProgram: under.program, env: under.env, follow });
      const read = collect(c);
      const events = [];
      c.on('target', (e) => events.push(['target', e.pid, e.program, e.at]));
      c.on('gone', (e) => events.push(['gone', e.pid, e.program, e.at]));
      const told = () => `${JSON.stringify(events)}\n${c.trail.join('\n')}`;
      await read.until(48000 * 8 / 4, 60000);
      await drive({ c, read, events, target, told });
      await read.done;
      assert.ok(read.ended, `${read.error}\n${told()}`);
      assert.equal(c.exitCode, 0);
      assert.deepEqual(events.map((e) => e.slice(0, 3)), [['target', target.pid, 'list_scene.exe'], ['gone', target.pid, 'list_scene.exe']]);
      assert.equal(events[0][3], 0);
      assert.ok(events[1][3] >= 48000 / 4 && events[1][3] <= read.length / 8, `gone at ${events[1][3]} of ${read.length / 8} frames`);
      const samples = soundOf(read.bytes());
      assert.ok(samples.equals(engineBytes(0, samples.length)), 'the packets, byte for byte');
    } finally {
      await target.stop();
      under.remove();
    }
  }

  test('follow: false: the followed process ends, and so does the capture, with its target and gone events', { timeout: 120000 }, async () => {
    await followScene(false, async ({ target }) => {
      await target.stop();
    });

    const under = wineHarkwire('packet 480 x 5\n', { exe: 'harkwire-app' });
    try {
      const c = captureOn('win32', 4000000, { program: under.program, appProgram: under.program, env: under.env, follow: false });
      const gone = [];
      c.on('gone', (e) => gone.push(e));
      const read = collect(c);
      await read.done;
      assert.deepEqual(gone, [{ pid: 4000000, program: null, at: 0 }]);
      assert.equal(c.exitCode, 0);
      assert.equal(read.length, 0);
    } finally {
      under.remove();
    }
  });

  // The events as they happen: harkwire-app.exe flushes its [app] lines, which the Windows C run time
  // would hold back on a pipe.
  test('the target event while the capture runs, the gone event when the process ends', { timeout: 120000 }, async () => {
    await followScene(true, async ({ c, read, events, target, told }) => {
      await waitFor(() => events.length === 1 || read.error !== null, 10000, () => `the target: ${told()}`);
      await target.stop();
      await waitFor(() => events.length === 2 || read.error !== null, 10000, () => `gone: ${told()}`);
      assert.equal(c.exitCode, null, 'the capture goes on');
      assert.equal(await c.stop(), 0);
    });
  });
});
