'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { lineSplitter, parseFormat, parseAppEvent, errorFromRun } = require('../lib/trail');
const { HarkwireError, HarkwireUsageError } = require('../lib/errors');

test('lines are split across chunks, with LF or CR LF endings, and an unfinished last line comes at the end', () => {
  const lines = [];
  const split = lineSplitter((line) => lines.push(line));
  for (const chunk of ['[com] CoInit', 'ializeEx(MTA): 0x00000000\r', '\nFORMAT 48000 2 32\r\n\n[err] Get', 'Buffer: 0x88890004']) {
    split.write(chunk);
  }
  assert.deepEqual(lines, ['[com] CoInitializeEx(MTA): 0x00000000', 'FORMAT 48000 2 32', '']);
  split.end();
  assert.deepEqual(lines.slice(3), ['[err] GetBuffer: 0x88890004']);
});

test('the FORMAT line and lines that only look like it', () => {
  assert.deepEqual(parseFormat('FORMAT 48000 2 32'), { sampleRate: 48000, channels: 2, bitsPerSample: 32 });
  assert.deepEqual(parseFormat('FORMAT 44100 1 16'), { sampleRate: 44100, channels: 1, bitsPerSample: 16 });
  for (const line of ['FORMAT 48000 2', 'FORMAT 48000 2 32 extra', ' FORMAT 48000 2 32', 'FORMAT 48000 0 32',
    'FORMAT 48000 2 12', '[act] FORMAT 48000 2 32']) {
    assert.equal(parseFormat(line), null, line);
  }
});

test('harkwire-app\'s target and gone lines, and lines that are not one', () => {
  const cases = [
    ['[app] target pid=4242 program=firefox at=0', { event: 'target', pid: 4242, program: 'firefox', at: 0 }],
    ['[app] gone pid=4242 program=Spotify.exe at=1234567', { event: 'gone', pid: 4242, program: 'Spotify.exe', at: 1234567 }],
    ['[app] target pid=7 program=My App.exe at=48000', { event: 'target', pid: 7, program: 'My App.exe', at: 48000 }],
    ['[app] gone pid=7 program=- at=0', { event: 'gone', pid: 7, program: null, at: 0 }],
    ['[app] waiting program=firefox at=96000', null],
    ['[app] exclude leaves out only pid=7 and its children: one process tree per capture', null],
    ['[app] target pid=7 program=app', null],
    ['[app] target pid=x program=app at=0', null],
    ['[act] activating pid=7 mode=include', null],
  ];
  for (const [line, event] of cases) assert.deepEqual(parseAppEvent(line), event, line);
});

// Each way a run reports a failure, as the trail's last lines and the exit status.
const failures = [
  { name: 'activation result, the call itself succeeded', line: '[err] GetActivateResult: hr=0x00000000 result=0x80070005',
    call: 'GetActivateResult', code: 0x80070005 },
  { name: 'activation result, the call itself failed', line: '[err] GetActivateResult: hr=0x8000000E result=0x00000000',
    call: 'GetActivateResult', code: 0x8000000e },
  { name: 'a capture call once the stream runs', line: '[err] GetNextPacketSize: 0x88890004', call: 'GetNextPacketSize', code: 0x88890004 },
  { name: 'a call named with "failed"', line: '[err] ActivateAudioInterfaceAsync failed: 0x80070057',
    call: 'ActivateAudioInterfaceAsync', code: 0x80070057 },
  { name: 'an interface method', line: '[err] IAudioClient::Initialize: 0x88890008', call: 'IAudioClient::Initialize', code: 0x88890008 },
  { name: 'the audio library not loaded (a decimal system error)', line: '[err] LoadLibrary(Mmdevapi.dll) failed: 126',
    call: 'LoadLibrary(Mmdevapi.dll)', code: 126 },
  { name: 'no entry point', line: '[err] API not available on this Windows build', call: 'GetProcAddress', code: null },
  { name: 'COM start-up, its own line', line: '[com] CoInitializeEx(MTA): 0x80010106', call: 'CoInitializeEx', code: 0x80010106 },
  { name: 'harkwire-list', line: '[err] EnumAudioEndpoints: 0x88890010', call: 'EnumAudioEndpoints', code: 0x88890010 },
];

for (const c of failures) {
  test(`a failure line becomes a HarkwireError: ${c.name}`, () => {
    const trail = ['[com] CoInitializeEx(MTA): 0x00000000', '[act] activating pid=1234 mode=include', c.line];
    const error = errorFromRun('harkwire', c.line.startsWith('[com]') ? [c.line] : trail, 1, null);
    assert.ok(error instanceof HarkwireError);
    assert.deepEqual({ call: error.call, code: error.code, status: error.status, line: error.line },
      { call: c.call, code: c.code, status: 1, line: c.line });
  });
}

test('the message says the call and its code as the trail wrote it', () => {
  const error = errorFromRun('harkwire', ['[err] GetBuffer: 0x88890004'], 1, null);
  assert.equal(error.message, 'harkwire: GetBuffer failed: 0x88890004 (status 1)');
});

test('a successful COM start-up line is no failure: a later line names the call', () => {
  const error = errorFromRun('harkwire', ['[com] CoInitializeEx(MTA): 0x00000001', '[err] ReleaseBuffer: 0x88890001'], 1, null);
  assert.equal(error.call, 'ReleaseBuffer');
});

test('ends that are not failures of a call', async (t) => {
  await t.test('status 0 is no error, whatever the trail says', () => {
    assert.equal(errorFromRun('harkwire', ['[err] GetBuffer: 0x88890004'], 0, null), null);
  });
  await t.test('the usage line is a usage error', () => {
    for (const line of ['Usage: harkwire.exe <PID> [include|exclude]', 'Usage: harkwire-list.exe [--json]',
      'Usage: harkwire-app.exe <PROGRAM|PID> [include|exclude] [--once]']) {
      const error = errorFromRun('harkwire', [line], 1, null);
      assert.ok(error instanceof HarkwireUsageError, line);
      assert.equal(error.status, 1);
    }
  });
  await t.test('a signal, with no line', () => {
    const error = errorFromRun('harkwire', ['FORMAT 48000 2 32'], null, 'SIGKILL');
    assert.ok(error instanceof HarkwireError);
    assert.deepEqual([error.call, error.code, error.status], [null, null, null]);
    assert.match(error.message, /SIGKILL/);
  });
  await t.test('a failing status with no failure line', () => {
    const error = errorFromRun('harkwire', ['FORMAT 48000 2 32'], 3, null);
    assert.deepEqual([error.call, error.code, error.status], [null, null, 3]);
  });
});
