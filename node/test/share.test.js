'use strict';

// A share over a stand-in for harkwire-app that plays the test's script: the arguments it gets, its
// source line as `ready`, its events, its failures before and after the device is there, and its
// stop. The device itself is harkwire-app's, tested with a real server in share-linux.test.js.

const test = require('node:test');
const assert = require('node:assert/strict');
const { once } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { share, HarkwireError, HarkwireUsageError, HarkwireProgramError } = require('..');
const { shareOn } = require('../lib/share');
const { runFor } = require('../lib/run');
const { waitFor } = require('./support/read');

const fakeApp = path.join(__dirname, 'fixtures', 'fake-harkwire-app.js');
const linuxOnly = { skip: process.platform !== 'linux' && 'a share runs on Linux only' };

// A share over the stand-in for harkwire-app, playing `steps`; what it says is kept as it comes.
function fakeShare(t, target, steps, options = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'harkwire-node-share-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const script = path.join(dir, 'script.txt');
  fs.writeFileSync(script, steps.join('\n'));
  const s = share(target, { appProgram: fakeApp, label: 'Call sound', ...options, env: { ...process.env, FAKE_APP_SCRIPT: script } });
  const seen = [];
  s.on('target', (e) => seen.push(['target', e.pid, e.program, e.at]));
  s.on('gone', (e) => seen.push(['gone', e.pid, e.program, e.at]));
  s.on('exit', (status) => seen.push(['exit', status]));
  return { s, seen, args: () => fs.readFileSync(`${script}.args`, 'utf8').trim().split('\n').map(JSON.parse) };
}

test('a share runs harkwire-app with --as-source and the label as one argument', () => {
  const cases = [
    // [target, options, args]
    ['firefox', { mode: 'include', follow: true }, ['firefox', 'include', '--as-source', 'Call sound']],
    ['firefox', { mode: 'exclude', follow: false }, ['firefox', 'exclude', '--once', '--as-source', 'Call sound']],
    [1234, { mode: 'include', follow: false }, ['1234', 'include', '--once', '--as-source', 'Call sound']],
  ];
  for (const [target, options, args] of cases) {
    const run = runFor(target, { ...options, appProgram: '/own/harkwire-app', source: 'Call sound' }, 'linux');
    assert.deepEqual(run, { name: 'harkwire-app', file: '/own/harkwire-app', args }, `${target} ${JSON.stringify(options)}`);
  }
});

test('ready gives the device from the source line; events and trail come as a capture\'s; stop ends it with status 0',
  linuxOnly, async (t) => {
    const { s, seen, args } = fakeShare(t, 'app', ['waiting app', 'bytes 800 0', 'target 501 app', 'bytes 1600 7', 'gone 501 app',
      'target 502 app']);
    const trail = [];
    s.on('trail', (line) => trail.push(line));
    assert.equal(s.target, null);
    assert.deepEqual(await s.ready, { name: 'harkwire.Call_sound', label: 'Call sound', server: 'pulse' });
    await waitFor(() => seen.length === 3, 10000, () => `three events: ${JSON.stringify(seen)}`);
    assert.equal(s.target, 502);
    assert.equal(typeof s.childPid, 'number');
    assert.equal(await s.stop(), 0);
    assert.equal(await s.stop(), 0, 'a second stop gives the same');
    await waitFor(() => seen.length === 4, 10000, () => `the exit: ${JSON.stringify(seen)}`);
    assert.deepEqual(seen, [['target', 501, 'app', 100], ['gone', 501, 'app', 300], ['target', 502, 'app', 300], ['exit', 0]]);
    assert.deepEqual(args(), [['app', 'include', '--as-source', 'Call sound']]);
    assert.equal(s.target, null);
    assert.equal(s.exitCode, 0);
    assert.deepEqual(trail, s.trail);
    assert.ok(s.trail.includes('[app] source name=harkwire.Call_sound label=Call sound server=pulse'));
  });

test('follow: false ends the share by itself once its process has gone: status 0', linuxOnly, async (t) => {
  const { s, seen, args } = fakeShare(t, 501, ['target 501 app', 'bytes 800 7', 'gone 501 app'], { follow: false, mode: 'exclude' });
  assert.equal(s.target, 501, 'a pid is the target from the start');
  await s.ready;
  const [status] = await once(s, 'exit');
  assert.equal(status, 0);
  assert.equal(await s.stop(), 0);
  assert.deepEqual(seen, [['target', 501, 'app', 0], ['gone', 501, 'app', 100], ['exit', 0]]);
  assert.deepEqual(args(), [['501', 'exclude', '--once', '--as-source', 'Call sound']]);
});

test('a failure before the device is there rejects ready and stop, and is no \'error\' unless listened for', linuxOnly, async (t) => {
  const noServer = fakeShare(t, 'app', ['fail [err] --as-source: no sound server answers (PipeWire or PulseAudio)']);
  const isNoServer = (error) => error instanceof HarkwireError && error.call === '--as-source' && error.code === null &&
    error.status === 1 && error.line === '[err] --as-source: no sound server answers (PipeWire or PulseAudio)' &&
    error.message === 'harkwire-app: --as-source: no sound server answers (PipeWire or PulseAudio) (status 1)';
  await assert.rejects(noServer.s.ready, isNoServer);
  await assert.rejects(noServer.s.stop(), isNoServer);
  await waitFor(() => noServer.seen.length === 1, 10000, 'the exit');
  assert.deepEqual(noServer.seen, [['exit', 1]]);

  const listened = fakeShare(t, 'app', ['fail [err] --as-source: the server refused module-pipe-source']);
  const [error] = await once(listened.s, 'error');
  assert.equal(error.call, '--as-source');
  await assert.rejects(listened.s.ready, (e) => e === error);

  const usage = fakeShare(t, 'app', ['fail Usage: harkwire-app.exe <PROGRAM|PID> [include|exclude] [--once] [--as-source LABEL]']);
  await assert.rejects(usage.s.ready, (e) => e instanceof HarkwireUsageError && e.status === 1);

  const missing = share('app', { appProgram: path.join(os.tmpdir(), 'no-such-harkwire-app'), label: 'x' });
  await assert.rejects(missing.ready, HarkwireProgramError);
  await assert.rejects(missing.stop(), HarkwireProgramError);
});

test('a device that goes away after ready: an \'error\' event with the failure, and stop rejects with it', linuxOnly, async (t) => {
  const { s, seen } = fakeShare(t, 'app', ['target 501 app', 'sleep 100',
    'fail [err] --as-source: the device went away with its sound server']);
  const errors = [];
  s.on('error', (error) => errors.push(error));
  await s.ready;
  await waitFor(() => seen.length === 2, 10000, () => `the exit: ${JSON.stringify(seen)}`);
  assert.deepEqual(seen.map((e) => e[0]), ['target', 'exit']);
  assert.equal(errors.length, 1);
  assert.ok(errors[0] instanceof HarkwireError);
  assert.deepEqual([errors[0].call, errors[0].code, errors[0].status], ['--as-source', null, 1]);
  assert.equal(s.exitCode, 1);
  await assert.rejects(s.stop(), (e) => e === errors[0]);
});

test('an aborted signal stops the share, also one asked before harkwire-app\'s first line', linuxOnly, async (t) => {
  for (const early of [false, true]) {
    const controller = new AbortController();
    if (early) controller.abort();
    const { s } = fakeShare(t, 'app', ['target 501 app'], { signal: controller.signal });
    if (!early) {
      await s.ready;
      controller.abort();
    }
    const [status] = await once(s, 'exit');
    assert.equal(status, 0, `aborted ${early ? 'at once' : 'once ready'}`);
    assert.equal(await s.stop(), 0);
    if (early) {
      // harkwire-app wrote its source line before it saw the stop, or was stopped before it: either way a
      // settled promise.
      await s.ready.then(() => {}, (e) => assert.match(e.message, /ended before its source line/));
    }
  }
});

test('what a share refuses at the call, before anything runs', () => {
  const refused = [
    // [platform, target, options]
    ['win32', 'app', { label: 'x' }],
    ['darwin', 'app', { label: 'x' }],
    ['linux', 'app', {}],
    ['linux', 'app', { label: '' }],
    ['linux', 'app', { label: 7 }],
    ['linux', 'app', { label: 'two\nlines' }],
    ['linux', 'app', { label: 'x\0y' }],
    ['linux', '', { label: 'x' }],
    ['linux', 'bin/app', { label: 'x' }],
    ['linux', '1234', { label: 'x' }],
    ['linux', -1, { label: 'x' }],
    ['linux', 'app', { label: 'x', mode: 'all' }],
    ['linux', 'app', { label: 'x', follow: 'no' }],
  ];
  for (const [platform, target, options] of refused) {
    // A program that does not exist: a call that got as far as running it would fail otherwise.
    assert.throws(() => shareOn(platform, target, { appProgram: '/no/such/harkwire-app', ...options }), HarkwireUsageError,
      `${platform} ${JSON.stringify(target)} ${JSON.stringify(options)}`);
  }
  assert.throws(() => shareOn('win32', 'app', { label: 'x' }), /Linux only/);
});
