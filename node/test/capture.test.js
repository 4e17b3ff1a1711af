'use strict';

// The capture's own behaviour over a program that stands in for harkwire and harkwire-app, and over
// the host build of harkwire with its scripted engine, run as the package runs plain harkwire on
// Windows (skipped when build/host has not been built).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { capture, HarkwireError, HarkwireUsageError, HarkwireProgramError } = require('..');
const { captureOn } = require('../lib/capture');
const { hostBuild, built } = require('./support/builds');
const { collect, waitFor } = require('./support/read');

const fake = path.join(__dirname, 'fixtures', 'fake-harkwire.js');
const scripted = built(hostBuild, 'harkwire_scripted');

function counting(length, from = 0) {
  return Buffer.from(Array.from({ length }, (_, i) => (from + i) & 0xff));
}

function fakeCapture(env, options = {}) {
  return capture(1234, { program: fake, appProgram: fake, env: { ...process.env, ...env }, ...options });
}

test('samples written before the FORMAT line come out, in order, once it has come', async () => {
  const c = fakeCapture({ FAKE_EARLY: 4000, FAKE_BYTES: 4000 });
  const read = collect(c);
  assert.deepEqual(await c.format, { sampleRate: 48000, channels: 2, bitsPerSample: 32 });
  await read.until(8000, 10000);
  assert.equal(await c.stop(), 0);
  await read.done;
  assert.ok(read.ended);
  assert.deepEqual(read.bytes(), counting(8000));
});

test('a stop by closing the output keeps what was read and drops a frame cut short', async () => {
  // 8 * 500 + 3 bytes, then whole frames: every read ends 3 bytes into a frame.
  const c = fakeCapture({ FAKE_BYTES: 4003, FAKE_TRICKLE: 1 }, { stopMethod: 'close-output' });
  const read = collect(c);
  await read.until(4000 + 8 * 5, 10000);
  assert.equal(await c.stop(), 0);
  await read.done;
  assert.ok(read.ended, String(read.error));
  const bytes = read.bytes();
  assert.equal(bytes.length % 8, 0);
  assert.ok(bytes.length >= 4040, `${bytes.length} bytes`);
  assert.deepEqual(bytes, counting(bytes.length));
});

test('a stop by signal keeps every byte harkwire wrote up to its end', async () => {
  const c = fakeCapture({ FAKE_BYTES: 4003 });
  const read = collect(c);
  await read.until(4000, 10000);
  assert.equal(await c.stop(), 0);
  await read.done;
  assert.deepEqual(read.bytes(), counting(4008)); // the fake completes its frame as it ends
});

test('a stop asked for before harkwire can take it is sent once its first line shows it can', async () => {
  // Before its first line the fake dies of SIGINT, as a program does before it handles signals.
  const c = fakeCapture({ FAKE_DELAY_MS: 500, FAKE_BYTES: 80 });
  const read = collect(c);
  assert.equal(await c.stop(), 0);
  await read.done;
  assert.equal(c.exitCode, 0);
  assert.ok(read.ended);
  assert.equal(read.length % 8, 0);
});

test('an AbortSignal stops the capture as stop() does', async () => {
  const controller = new AbortController();
  const c = fakeCapture({ FAKE_BYTES: 800, FAKE_TRICKLE: 1 }, { signal: controller.signal });
  const read = collect(c);
  await read.until(800, 10000);
  controller.abort();
  await read.done;
  assert.ok(read.ended, String(read.error));
  assert.equal(c.exitCode, 0);
  assert.deepEqual(read.bytes(), counting(read.length));
});

test('a reader that gives up ends harkwire', async () => {
  const c = fakeCapture({ FAKE_BYTES: 800, FAKE_TRICKLE: 1 });
  const read = collect(c);
  await read.until(800, 10000);
  c.destroy();
  await waitFor(() => c.exitCode !== null, 10000, 'harkwire ended');
  assert.equal(c.exitCode, 0);
});

test('arguments harkwire would refuse are refused at the call', () => {
  for (const [pid, options] of [[-1, {}], [1.5, {}], [2 ** 32, {}], [1234n, {}], [1234, { mode: 'Include' }],
    [1234, { mode: 'all' }], [1234, { stopMethod: 'kill' }], [1234, { keepTime: 'on' }]]) {
    assert.throws(() => capture(pid, { program: fake, appProgram: fake, ...options }), HarkwireUsageError, `${pid} ${JSON.stringify(options)}`);
  }
});

test('a program that is missing or cannot be started', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'harkwire-node-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const notExecutable = path.join(dir, 'harkwire');
  fs.writeFileSync(notExecutable, '#!/bin/sh\n', { mode: 0o644 });
  for (const [file, why] of [[path.join(dir, 'absent'), /not found/], [notExecutable, /cannot be started \(EACCES\)/]]) {
    const c = capture(1234, { program: file, appProgram: file });
    const read = collect(c);
    await assert.rejects(c.format, (error) => error instanceof HarkwireProgramError && error.path === file && why.test(error.message));
    await assert.rejects(c.stop(), HarkwireProgramError);
    await read.done;
    assert.ok(read.error instanceof HarkwireProgramError);
  }
});

test('over the host build and its scripted engine', { skip: scripted ? false : `no ${hostBuild}/harkwire_scripted: build the host preset` }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'harkwire-node-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const run = (script, options = {}) => {
    const file = path.join(dir, `script-${Math.random()}.txt`);
    fs.writeFileSync(file, script);
    return captureOn('win32', 1234, { program: scripted, keepTime: false, stopMethod: 'signal',
      env: { ...process.env, HARKWIRE_ENGINE_SCRIPT: file }, ...options });
  };

  await t.test('a capture that fails after it started hands out every byte, then the error; stop() rejects', async () => {
    const c = run('packet 480 x 60\nfail GetBuffer 51 0x88890004\n');
    const read = collect(c);
    await read.done;
    assert.equal(read.length, 50 * 480 * 8);
    assert.ok(read.error instanceof HarkwireError);
    assert.deepEqual([read.error.call, read.error.code, read.error.status], ['GetBuffer', 0x88890004, 1]);
    await assert.rejects(c.stop(), (error) => error === read.error);
    assert.deepEqual(await c.format, { sampleRate: 48000, channels: 2, bitsPerSample: 32 });
  });

  await t.test('a set-up failure rejects format, with no samples', async () => {
    const c = run('activate result 0x80070005\n');
    const lines = [];
    c.on('trail', (line) => lines.push(line));
    const read = collect(c);
    await assert.rejects(c.format, (error) => error instanceof HarkwireError && error.call === 'GetActivateResult' &&
      error.code === 0x80070005 && error.status === 1);
    await read.done;
    assert.equal(read.length, 0);
    assert.deepEqual(lines, c.trail);
    assert.equal(lines.at(-1), '[err] GetActivateResult: hr=0x00000000 result=0x80070005');
  });

  await t.test('a caller who handled the rejected format and reads on is not ended by an unhandled error', async () => {
    const c = run('activate result 0x80070005\n');
    await assert.rejects(c.format, HarkwireError);
    c.resume(); // an unhandled 'error' would end this process here
    await new Promise((resolve) => c.on('end', resolve));
    await assert.rejects(c.stop(), HarkwireError);
  });

  await t.test('the trail comes as events, the FORMAT line among them', async () => {
    const c = run('pace realtime\npacket 480 x 1000\n');
    const lines = [];
    c.on('trail', (line) => lines.push(line));
    const read = collect(c);
    await c.format;
    assert.equal(lines.at(-1), 'FORMAT 48000 2 32');
    assert.match(lines[0], /^\[com\] CoInitializeEx\(MTA\): 0x00000000$/);
    assert.equal(await c.stop(), 0);
    await read.done;
    assert.equal(read.length % 8, 0);
  });
});
