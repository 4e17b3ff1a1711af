'use strict';

// Following an app: which row a name takes, watching a process, and a name capture's hand-overs
// over programs that stand in for harkwire and harkwire-list (the rows are the test's to set, the
// targets are processes of its own).

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { capture, HarkwireError, HarkwireUsageError } = require('..');
const { programMatches, chooseTarget, watchProcess, findProgram, processExists } = require('../lib/follow');
const { collect, waitFor } = require('./support/read');

const fake = path.join(__dirname, 'fixtures', 'fake-harkwire.js');
const fakeList = path.join(__dirname, 'fixtures', 'fake-harkwire-list.js');

test('a name matches the PROGRAM column: exactly on Linux; on Windows without case, .exe optional', () => {
  const cases = [
    // [program, name, platform, matches]
    ['firefox', 'firefox', 'linux', true],
    ['firefox', 'Firefox', 'linux', false],
    ['firefox-bin', 'firefox', 'linux', false],
    ['firefox.exe', 'firefox', 'linux', false],
    ['chrome.exe', 'chrome.exe', 'win32', true],
    ['Chrome.EXE', 'chrome', 'win32', true],
    ['chrome.exe', 'CHROME.exe', 'win32', true],
    ['chrome.exe', 'chrom', 'win32', false],
    ['chrome.exe.exe', 'chrome', 'win32', false],
    ['chrome', 'chrome.exe', 'win32', false],
    ['teams.exe', 'ms-teams', 'win32', false],
  ];
  for (const [program, name, platform, matches] of cases) {
    assert.equal(programMatches(program, name, platform), matches, `${program} / ${name} on ${platform}`);
  }
});

test('among several processes of the program: the one seen playing longest, then the lowest pid', () => {
  const row = (pid, program, state = 'playing') => ({ pid, program, state, streams: 1, owners: [], ambiguous: false });
  const seen = new Map();
  // [poll, rows, the pid taken]
  const polls = [
    [1, [row(50, 'app', 'paused'), row(60, 'other')], null],
    [2, [row(50, 'app', 'paused'), row(90, 'app'), row(70, 'app')], 70],
    [3, [row(40, 'app'), row(90, 'app'), row(70, 'app')], 70],
    [4, [row(40, 'app'), row(90, 'app')], 90], // 70 went: 90 has played since poll 2, 40 since 3
    [5, [row(40, 'app'), row(90, 'app', 'paused')], 40],
    [6, [row(40, 'app'), row(90, 'app')], 40], // 90 played again: seen anew
  ];
  for (const [poll, rows, pid] of polls) {
    const taken = chooseTarget(rows, 'app', seen, poll, 'linux');
    assert.equal(taken && taken.pid, pid, `poll ${poll}`);
  }
});

function sleeper() {
  return spawn(process.execPath, ['-e', 'setTimeout(() => {}, 60000)'], { stdio: 'ignore' });
}

test('a process watched is told gone once it has ended, and never touched meanwhile', async () => {
  const child = sleeper();
  const gone = [];
  const unwatch = watchProcess(child.pid, (pid) => gone.push(pid), { intervalMs: 20 });
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.deepEqual(gone, []);
  assert.equal(child.exitCode, null);
  assert.equal(child.signalCode, null, 'the watch sent a signal');
  child.kill('SIGKILL');
  await waitFor(() => gone.length > 0, 10000, 'gone');
  assert.deepEqual(gone, [child.pid]);
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.deepEqual(gone, [child.pid], 'said once');
  unwatch();
  assert.equal(processExists(process.pid), true);
});

test('a process that has ended but was not waited for by its parent has gone', { skip: process.platform !== 'linux' }, async () => {
  // The child ends at once; its parent never waits for it (a shell may reap its jobs by itself).
  const script = 'import os, time\npid = os.fork()\nif pid == 0:\n    os._exit(0)\nprint(pid, flush=True)\ntime.sleep(30)';
  const parent = spawn('python3', ['-c', script], { stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    const pid = Number((await new Promise((resolve) => parent.stdout.once('data', resolve))).toString());
    await waitFor(() => require('node:fs').readFileSync(`/proc/${pid}/stat`, 'latin1').includes(') Z '), 10000, 'the zombie');
    assert.equal(processExists(pid), false);
    assert.equal(processExists(parent.pid), true);
  } finally {
    parent.kill('SIGKILL');
  }
});

test('looking the program up never spins, and list() failing for a moment is tried again', async () => {
  const calls = [];
  let answers = [new Error('down'), new Error('down'), [], [{ pid: 5, program: 'app', state: 'playing' }]];
  const found = [];
  const failures = [];
  // The first answer fails: that is a set-up failure, said at once.
  const stopFirst = findProgram('app', { list: async () => { throw new Error('no server'); }, onFound: () => {},
    onFailure: (error, first) => failures.push([error.message, first]), intervalMs: 20 });
  await waitFor(() => failures.length === 1, 5000, 'the first failure');
  stopFirst();
  // Later failures are tried again: one answer, two failures, then the process plays.
  answers = [[], ...answers];
  findProgram('app', {
    list: async () => {
      calls.push(Date.now());
      const answer = answers.shift();
      if (answer instanceof Error) throw answer;
      return answer;
    },
    onFound: (row) => found.push(row.pid),
    onFailure: (error, first) => failures.push([error.message, first]),
    intervalMs: 50,
  });
  await waitFor(() => found.length > 0, 5000, 'found');
  assert.deepEqual(found, [5]);
  assert.deepEqual(failures, [['no server', true]]);
  assert.equal(calls.length, 5);
  for (let i = 1; i < calls.length; i++) assert.ok(calls[i] - calls[i - 1] >= 45, `polls ${calls[i] - calls[i - 1]} ms apart`);
});

// A name capture over the stand-ins: `rows` is what harkwire-list answers next.
function nameCapture(t, name, options = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'harkwire-node-follow-'));
  const listFile = path.join(dir, 'rows.json');
  fs.writeFileSync(listFile, '[]');
  const targets = [];
  t.after(() => {
    for (const target of targets) target.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const c = capture(name, { program: fake, listProgram: fakeList, keepTime: false, ...options,
    env: { ...process.env, FAKE_LIST_FILE: listFile, FAKE_PID_FILL: '1', FAKE_BYTES: '800', FAKE_TRICKLE: '1' } });
  const events = [];
  c.on('target', (e) => events.push(['target', e.pid, e.program]));
  c.on('gone', (e) => events.push(['gone', e.pid, e.program]));
  return {
    c,
    events,
    rows: (list) => fs.writeFileSync(listFile, typeof list === 'string' ? list : JSON.stringify(list)),
    player: () => {
      const child = sleeper();
      targets.push(child);
      return child;
    },
    runs: () => fs.readFileSync(`${listFile}.runs`, 'utf8').trim().split('\n').length,
  };
}

const playing = (pid, program) => ({ pid, program, state: 'playing', streams: 1, owners: [], ambiguous: false });
const fillOf = (pid) => (pid % 251) + 1;

// The stream as runs of one byte value: [value, bytes].
function runsOf(bytes) {
  const runs = [];
  for (const b of bytes) {
    if (runs.length > 0 && runs.at(-1)[0] === b) runs.at(-1)[1] += 1;
    else runs.push([b, 1]);
  }
  return runs;
}

test('a name capture: silence, the first process, silence once it has gone, the next one, in one stream', async (t) => {
  const s = nameCapture(t, 'app');
  const read = collect(s.c);
  assert.deepEqual(await s.c.format, { sampleRate: 48000, channels: 2, bitsPerSample: 32 });
  await read.until(48000 * 8 * 0.2, 10000); // silence on the clock while nothing plays
  const first = s.player();
  let second = s.player();
  while (fillOf(second.pid) === fillOf(first.pid)) second = s.player(); // told apart by their bytes
  s.rows([playing(999999, 'other'), playing(first.pid, 'app')]);
  await waitFor(() => s.events.length === 1, 10000, 'the first target');
  await waitFor(() => read.bytes().includes(fillOf(first.pid)), 10000, 'the first target\'s samples');
  assert.equal(s.c.target, first.pid);
  const harkwireOfFirst = s.c.childPid;
  s.rows([playing(second.pid, 'app')]); // a second process plays: the first stays the target
  await new Promise((resolve) => setTimeout(resolve, 400));
  assert.equal(s.c.target, first.pid);
  first.kill('SIGKILL');
  await waitFor(() => s.events.length === 3, 10000, 'gone, then the second target');
  assert.notEqual(s.c.childPid, harkwireOfFirst);
  assert.equal(s.c.exitCode, null, 'the capture goes on');
  await waitFor(() => read.bytes().includes(fillOf(second.pid)), 10000, 'the second target\'s samples');
  assert.equal(await s.c.stop(), 0);
  await read.done;
  assert.ok(read.ended, String(read.error));
  assert.deepEqual(s.events, [['target', first.pid, 'app'], ['gone', first.pid, 'app'], ['target', second.pid, 'app']]);
  const bytes = read.bytes();
  assert.equal(bytes.length % 8, 0);
  // Silence, the first target's samples (the fake's first 800 bytes come at once, then 8 every 20
  // ms), silence, the second's: nothing else, in that order.
  const runs = runsOf(bytes).map(([value, count]) => [value, count % 8 === 0]);
  assert.deepEqual(runs, [[0, true], [fillOf(first.pid), true], [0, true], [fillOf(second.pid), true]]);
  assert.ok(runsOf(bytes)[1][1] >= 800 && runsOf(bytes)[3][1] >= 800);
  assert.equal(s.c.exitCode, 0);
  assert.equal(s.c.target, null);
});

test('follow: false ends the stream once the target has gone: status 0, a whole frame', async (t) => {
  const s = nameCapture(t, 'app', { follow: false });
  const read = collect(s.c);
  const first = s.player();
  s.rows([playing(first.pid, 'app')]);
  await waitFor(() => read.bytes().includes(fillOf(first.pid)), 10000, 'the target\'s samples');
  first.kill('SIGKILL');
  await read.done;
  assert.ok(read.ended, String(read.error));
  assert.equal(s.c.exitCode, 0);
  assert.equal(await s.c.stop(), 0);
  assert.equal(read.length % 8, 0);
  assert.deepEqual(s.events, [['target', first.pid, 'app'], ['gone', first.pid, 'app']]);
  assert.deepEqual(runsOf(read.bytes()).map(([value]) => value).at(-1), fillOf(first.pid), 'nothing after the target');
});

test('a pid capture says when its process has gone, and goes on unless follow is false', async (t) => {
  for (const follow of [true, false]) {
    const target = sleeper();
    t.after(() => target.kill('SIGKILL'));
    const c = capture(target.pid, { program: fake, follow, env: { ...process.env, FAKE_BYTES: '800', FAKE_TRICKLE: '1' } });
    const read = collect(c);
    const gone = [];
    c.on('gone', (e) => gone.push(e));
    await read.until(800, 10000);
    target.kill('SIGKILL');
    await waitFor(() => gone.length === 1, 10000, 'gone');
    assert.deepEqual(gone, [{ pid: target.pid, program: null }]);
    if (follow) {
      const length = read.length;
      await waitFor(() => read.length > length, 10000, 'more samples after the process has gone');
      assert.equal(await c.stop(), 0);
    } else {
      await read.done;
      assert.equal(c.exitCode, 0);
    }
    await read.done;
    assert.ok(read.ended, String(read.error));
    assert.equal(read.length % 8, 0);
  }
});

test('a name capture with no sound server rejects format with the HarkwireError, and runs no harkwire', async (t) => {
  const s = nameCapture(t, 'app');
  s.rows('fail');
  const read = collect(s.c);
  await assert.rejects(s.c.format, (error) => error instanceof HarkwireError && error.code === 0x88890010 && error.status === 1);
  await read.done;
  assert.equal(read.length, 0);
  assert.equal(s.c.childPid, undefined);
  await assert.rejects(s.c.stop(), HarkwireError);
});

test('the lookup runs every 250 ms or so while nothing plays, not faster', async (t) => {
  const s = nameCapture(t, 'app');
  const read = collect(s.c);
  await s.c.format;
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.equal(await s.c.stop(), 0);
  await read.done;
  // About 4 in a second; a watchdog against a spin, not a measure of speed.
  assert.ok(s.runs() >= 1 && s.runs() <= 6, `${s.runs()} runs of harkwire-list in a second`);
  assert.equal(s.events.length, 0);
});

test('stop() from the \'target\' listener: no harkwire is started, the capture ends with status 0', async (t) => {
  const s = nameCapture(t, 'app');
  const read = collect(s.c);
  const stopped = [];
  s.c.on('target', () => stopped.push(s.c.stop()));
  const first = s.player();
  s.rows([playing(first.pid, 'app')]);
  await read.done;
  assert.equal(stopped.length, 1);
  assert.equal(await stopped[0], 0);
  assert.equal(s.c.childPid, undefined);
  assert.ok(!read.bytes().includes(fillOf(first.pid)));
});

test('keepTime never runs ahead of the clock: a second of samples handed at once comes out on the clock, in order', async () => {
  // The fake writes 1 s of samples at once after its FORMAT line, as a harkwire held up would.
  const c = capture(1234, { program: fake, keepTime: true, env: { ...process.env, FAKE_BYTES: String(48000 * 8) } });
  const read = collect(c);
  await c.format;
  const formatAt = performance.now();
  let worstAheadMs = -Infinity;
  c.on('data', () => {
    worstAheadMs = Math.max(worstAheadMs, read.length / 8 / 48 - (performance.now() - formatAt));
  });
  await read.until(48000 * 8, 10000);
  const tookMs = performance.now() - formatAt;
  assert.equal(await c.stop(), 0);
  await read.done;
  const bytes = read.bytes();
  assert.ok(bytes.subarray(0, 48000 * 8).equals(Buffer.from(Array.from({ length: 48000 * 8 }, (_, i) => i & 0xff))), 'in order');
  assert.ok(worstAheadMs <= 1, `ahead of the clock by ${worstAheadMs} ms`);
  assert.ok(tookMs >= 990, `the second came out in ${tookMs} ms`);
});

test('keepTime adds no silence after the stop, however long harkwire takes to end', async () => {
  const c = capture(1234, { program: fake, keepTime: true, env: { ...process.env, FAKE_LINGER_MS: '2000' } });
  const read = collect(c);
  await c.format;
  const formatAt = performance.now();
  await new Promise((resolve) => setTimeout(resolve, 300));
  const stopAt = performance.now();
  assert.equal(await c.stop(), 0);
  await read.done;
  assert.ok(performance.now() - stopAt >= 1900, 'the stand-in ended before its linger');
  // Silence on the clock up to the stop, and none for the 2 s harkwire took to end after it.
  const seconds = read.length / 8 / 48000;
  assert.ok(seconds <= (stopAt - formatAt) / 1000 + 0.5, `${seconds.toFixed(3)} s of stream for a stop at ${((stopAt - formatAt) / 1000).toFixed(3)} s`);
  assert.ok(seconds >= 0.2, `${seconds.toFixed(3)} s of stream`);
});

test('what a name capture refuses at the call', () => {
  for (const [target, options] of [['', {}], ['bin/app', {}], ['a\\b', {}], ['app', { mode: 'exclude' }],
    ['app', { follow: 'no' }], ['app', { keepTime: 1 }], [null, {}], [{}, {}]]) {
    assert.throws(() => capture(target, { program: fake, listProgram: fakeList, ...options }), HarkwireUsageError,
      `${JSON.stringify(target)} ${JSON.stringify(options)}`);
  }
});
