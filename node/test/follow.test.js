'use strict';

// Following an app through harkwire-app: which program a capture runs with which arguments, and
// the target and gone lines as events over a stand-in for harkwire-app that plays the test's script.
// Which process harkwire-app takes and its clock are its own, tested in tests/unit/app_rules_test.cpp.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { capture, HarkwireError, HarkwireUsageError } = require('..');
const { runFor } = require('../lib/run');
const { captureOn } = require('../lib/capture');
const { collect, waitFor } = require('./support/read');

const fake = path.join(__dirname, 'fixtures', 'fake-harkwire.js');
const fakeApp = path.join(__dirname, 'fixtures', 'fake-harkwire-app.js');

test('harkwire-app for every capture but a pid on Windows with keepTime off; --once when follow is false', () => {
  const own = { program: '/own/harkwire', appProgram: '/own/harkwire-app' };
  const cases = [
    // [platform, target, options, program, args]
    ['linux', 'firefox', { mode: 'include', keepTime: false, follow: true }, 'harkwire-app', ['firefox', 'include']],
    ['linux', 'firefox', { mode: 'exclude', keepTime: false, follow: false }, 'harkwire-app', ['firefox', 'exclude', '--once']],
    ['linux', 1234, { mode: 'include', keepTime: false, follow: true }, 'harkwire-app', ['1234', 'include']],
    ['linux', 1234, { mode: 'exclude', keepTime: true, follow: false }, 'harkwire-app', ['1234', 'exclude', '--once']],
    ['win32', 'chrome.exe', { mode: 'include', keepTime: false, follow: false }, 'harkwire-app', ['chrome.exe', 'include', '--once']],
    ['win32', 1234, { mode: 'include', keepTime: true, follow: true }, 'harkwire-app', ['1234', 'include']],
    ['win32', 1234, { mode: 'exclude', keepTime: true, follow: false }, 'harkwire-app', ['1234', 'exclude', '--once']],
    ['win32', 1234, { mode: 'exclude', keepTime: false, follow: true }, 'harkwire', ['1234', 'exclude']],
    ['win32', 0, { mode: 'include', keepTime: false, follow: false }, 'harkwire', ['0', 'include']],
  ];
  for (const [platform, target, options, program, args] of cases) {
    const run = runFor(target, { ...options, ...own }, platform);
    assert.deepEqual(run, { name: program, file: `/own/${program}`, args }, `${platform} ${target} ${JSON.stringify(options)}`);
  }
  // Without programs of its own, each run takes the packed program of the platform's own package
  // (where it is installed, and under which name: program.test.js), which is not installed here.
  for (const keepTime of [true, false]) {
    assert.throws(() => runFor(1, { mode: 'include', keepTime, follow: true }, 'win32'),
      /the package harkwire-win32-x64, which is not installed/);
  }
});

// A capture over the stand-in for harkwire-app, playing `steps`.
function appCapture(t, target, steps, options = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'harkwire-node-follow-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const script = path.join(dir, 'script.txt');
  fs.writeFileSync(script, steps.join('\n'));
  const c = capture(target, { appProgram: fakeApp, program: fake, ...options, env: { ...process.env, FAKE_APP_SCRIPT: script } });
  const events = [];
  c.on('target', (e) => events.push(['target', e.pid, e.program, e.at]));
  c.on('gone', (e) => events.push(['gone', e.pid, e.program, e.at]));
  return { c, events, read: collect(c), args: () => fs.readFileSync(`${script}.args`, 'utf8').trim().split('\n').map(JSON.parse) };
}

// The stream as runs of one byte value: [value, bytes].
function runsOf(bytes) {
  const runs = [];
  for (const b of bytes) {
    if (runs.length > 0 && runs.at(-1)[0] === b) runs.at(-1)[1] += 1;
    else runs.push([b, 1]);
  }
  return runs;
}

test('a name capture: its targets and gones as events, with their stream positions, the stream as written', async (t) => {
  const s = appCapture(t, 'app', ['waiting app', 'bytes 800 0', 'target 501 app', 'bytes 1600 7', 'gone 501 app',
    'waiting app', 'bytes 800 0', 'target 502 my app.exe', 'bytes 1600 9']);
  const targets = [];
  s.c.on('target', () => targets.push(s.c.target));
  s.c.on('gone', () => targets.push(s.c.target));
  assert.deepEqual(await s.c.format, { sampleRate: 48000, channels: 2, bitsPerSample: 32 });
  await waitFor(() => s.events.length === 3, 10000, () => `three events: ${JSON.stringify(s.events)}`);
  await s.read.until(4800 + 8, 10000);
  assert.equal(s.c.target, 502);
  assert.equal(await s.c.stop(), 0);
  await s.read.done;
  assert.ok(s.read.ended, String(s.read.error));
  assert.deepEqual(s.args(), [['app', 'include']]);
  assert.deepEqual(s.events, [['target', 501, 'app', 100], ['gone', 501, 'app', 300], ['target', 502, 'my app.exe', 400]]);
  assert.deepEqual(targets, [501, null, 502]);
  const runs = runsOf(s.read.bytes());
  assert.deepEqual(runs.slice(0, 4), [[0, 800], [7, 1600], [0, 800], [9, 1600]]);
  assert.equal(s.read.length % 8, 0);
  assert.equal(s.c.exitCode, 0);
  assert.equal(s.c.target, null);
  assert.ok(s.c.trail.includes('[app] waiting program=app at=0'));
});

test('follow: false runs harkwire-app --once, whose end after the first gone ends the stream: status 0', async (t) => {
  for (const target of ['app', 501]) {
    const s = appCapture(t, target, ['target 501 app', 'bytes 800 7', 'gone 501 app', 'bytes 800 9'], { follow: false });
    await s.read.done;
    assert.ok(s.read.ended, String(s.read.error));
    assert.equal(s.c.exitCode, 0);
    assert.equal(await s.c.stop(), 0);
    assert.deepEqual(s.args(), [[String(target), 'include', '--once']]);
    assert.deepEqual(s.events, [['target', 501, 'app', 0], ['gone', 501, 'app', 100]]);
    assert.deepEqual(runsOf(s.read.bytes()), [[7, 800]]);
  }
});

test('a pid capture says when its process has gone, and goes on', async (t) => {
  const s = appCapture(t, 501, ['target 501 app', 'bytes 800 7', 'gone 501 -']);
  assert.equal(s.c.target, 501, 'from the start');
  await waitFor(() => s.events.length === 2, 10000, 'gone');
  assert.deepEqual(s.events[1], ['gone', 501, null, 100]);
  assert.equal(s.c.target, null);
  const length = s.read.length;
  await waitFor(() => s.read.length > length, 10000, 'more of the stream after the process has gone');
  assert.equal(s.c.exitCode, null);
  assert.equal(await s.c.stop(), 0);
  await s.read.done;
  assert.ok(s.read.ended, String(s.read.error));
});

test('failures of harkwire-app: before the FORMAT line format rejects; after it, the stream errors after its bytes', async (t) => {
  const noServer = appCapture(t, 'app', ['fail [err] EnumAudioEndpoints: 0x88890010']);
  await assert.rejects(noServer.c.format, (error) => error instanceof HarkwireError && error.call === 'EnumAudioEndpoints' &&
    error.code === 0x88890010 && error.status === 1 && /^harkwire-app: /.test(error.message));
  await noServer.read.done;
  assert.equal(noServer.read.length, 0);
  await assert.rejects(noServer.c.stop(), HarkwireError);

  const later = appCapture(t, 'app', ['target 501 app', 'bytes 800 7', 'fail [err] GetBuffer: 0x88890004']);
  await later.read.done;
  assert.deepEqual(runsOf(later.read.bytes()), [[7, 800]]);
  assert.ok(later.read.error instanceof HarkwireError);
  assert.deepEqual([later.read.error.call, later.read.error.code, later.read.error.status], ['GetBuffer', 0x88890004, 1]);
  await assert.rejects(later.c.stop(), (error) => error === later.read.error);
});

test('stop() from the \'target\' listener ends the capture with status 0', async (t) => {
  const s = appCapture(t, 'app', ['sleep 100', 'target 501 app', 'bytes 800 7']);
  const stopped = [];
  s.c.on('target', () => stopped.push(s.c.stop()));
  await s.read.done;
  assert.ok(s.read.ended, String(s.read.error));
  assert.equal(stopped.length, 1);
  assert.equal(await stopped[0], 0);
  assert.equal(s.c.exitCode, 0);
});

test('a program harkwire-app does not know: its usage line is a HarkwireUsageError', async (t) => {
  const s = appCapture(t, 'app', ['fail Usage: harkwire-app.exe <PROGRAM|PID> [include|exclude] [--once]']);
  await assert.rejects(s.c.format, (error) => error instanceof HarkwireUsageError && error.status === 1);
});

test('what a capture by name refuses at the call', () => {
  for (const [target, options] of [['', {}], ['bin/app', {}], ['a\\b', {}], ['1234', {}], ['app', { follow: 'no' }],
    ['app', { keepTime: 1 }], ['app', { mode: 'all' }], [null, {}], [{}, {}]]) {
    assert.throws(() => capture(target, { appProgram: fakeApp, ...options }), HarkwireUsageError,
      `${JSON.stringify(target)} ${JSON.stringify(options)}`);
  }
});

test('on Windows with keepTime off a pid runs plain harkwire: no events, follow changes nothing', async () => {
  const c = captureOn('win32', 1234, { program: fake, appProgram: fakeApp, keepTime: false, follow: false, stopMethod: 'signal',
    env: { ...process.env, FAKE_BYTES: '800' } });
  const events = [];
  c.on('target', (e) => events.push(e));
  c.on('gone', (e) => events.push(e));
  const read = collect(c);
  await read.until(800, 10000);
  assert.equal(c.target, 1234);
  assert.equal(await c.stop(), 0);
  await read.done;
  assert.deepEqual(events, []);
  assert.ok(read.bytes().equals(Buffer.from(Array.from({ length: 800 }, (_, i) => i & 0xff))));
});
