'use strict';

// Following an app: finding the process of a program that plays (harkwire-list's rows, polled), and
// telling when a process has ended. Neither ever spins: each poll is timed from the end of the last.

const fs = require('node:fs');

const POLL_MS = 250;
// harkwire gives a sound server that went away 10 s to come back; the package gives list() as long.
const LIST_FAILING_MS = 10000;

/**
 * Whether a row's PROGRAM is the program `name`: exactly on Linux; on Windows without regard to
 * case, and `name` may leave out `.exe`.
 */
function programMatches(program, name, platform = process.platform) {
  if (platform !== 'win32') return program === name;
  const row = program.toLowerCase();
  const wanted = name.toLowerCase();
  return row === wanted || row === `${wanted}.exe`;
}

/**
 * The row to take among `rows`: a playing one of the program, the one seen playing longest
 * (`firstSeen`: pid -> the poll it was first seen playing at, updated here), then the lowest pid.
 */
function chooseTarget(rows, name, firstSeen, poll, platform = process.platform) {
  const playing = rows.filter((row) => row.state === 'playing' && programMatches(row.program, name, platform));
  for (const pid of [...firstSeen.keys()]) {
    if (!playing.some((row) => row.pid === pid)) firstSeen.delete(pid);
  }
  for (const row of playing) {
    if (!firstSeen.has(row.pid)) firstSeen.set(row.pid, poll);
  }
  playing.sort((a, b) => firstSeen.get(a.pid) - firstSeen.get(b.pid) || a.pid - b.pid);
  return playing.length > 0 ? playing[0] : null;
}

/**
 * Whether process `pid` runs. Signal 0 sends nothing: it only tests the pid, on Linux and on
 * Windows alike (EPERM: it exists, but is not ours to signal).
 */
function processExists(pid) {
  try {
    process.kill(pid, 0);
  } catch (error) {
    return error.code === 'EPERM';
  }
  return !zombie(pid);
}

/**
 * A process that has ended but that its parent has not waited for yet keeps its pid: it plays
 * nothing more, so it has gone. Linux says so in /proc.
 */
function zombie(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat.slice(stat.lastIndexOf(') ') + 2, stat.lastIndexOf(') ') + 3) === 'Z';
  } catch {
    return false;
  }
}

/**
 * Calls `onGone` once process `pid` has ended (looked at every `intervalMs`, the first time after
 * one interval); returns the function that stops watching.
 */
function watchProcess(pid, onGone, { intervalMs = POLL_MS, exists = processExists } = {}) {
  let timer = null;
  const check = () => {
    timer = null;
    if (exists(pid)) timer = setTimeout(check, intervalMs);
    else onGone(pid);
  };
  timer = setTimeout(check, intervalMs);
  return () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
}

/**
 * Polls `list()` until a process of program `name` plays: `onFound(row)` then, and polling stops.
 * `onRows()` after each answer (the first one shows that the program runs and a server answers);
 * `onFailure(error, first)` when the first answer fails, or when list() has failed for
 * LIST_FAILING_MS in a row. Returns the function that stops polling.
 */
function findProgram(name, { list, onFound, onRows = () => {}, onFailure, intervalMs = POLL_MS, platform = process.platform,
  now = () => Date.now() }) {
  const firstSeen = new Map();
  let poll = 0;
  let stopped = false;
  let timer = null;
  let failingSince = null;
  const next = () => {
    if (!stopped) timer = setTimeout(once, intervalMs);
  };
  const once = () => {
    timer = null;
    const first = poll === 0;
    poll += 1;
    list().then((rows) => {
      if (stopped) return;
      failingSince = null;
      onRows(rows);
      if (stopped) return;
      const row = chooseTarget(rows, name, firstSeen, poll, platform);
      if (row) {
        stopped = true;
        onFound(row);
      } else {
        next();
      }
    }, (error) => {
      if (stopped) return;
      if (failingSince === null) failingSince = now();
      if (first || now() - failingSince >= LIST_FAILING_MS) {
        stopped = true;
        onFailure(error, first);
      } else {
        next();
      }
    });
  };
  once();
  return () => {
    stopped = true;
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
}

module.exports = { programMatches, chooseTarget, processExists, watchProcess, findProgram, POLL_MS, LIST_FAILING_MS };
