'use strict';

// Reading the trail harkwire, harkwire-app and harkwire-list write on standard error: its lines, the
// FORMAT line, harkwire-app's target and gone lines and its source line, and the line that names a
// failure.

const { HarkwireError, HarkwireUsageError } = require('./errors');

/**
 * Splits text that arrives in chunks into lines without their ending (LF, or CR LF as the Windows
 * build writes standard error). `onLine` gets each complete line; `end()` hands out an unfinished
 * last line.
 */
function lineSplitter(onLine) {
  let pending = '';
  const emit = (line) => onLine(line.endsWith('\r') ? line.slice(0, -1) : line);
  return {
    write(chunk) {
      pending += chunk;
      let at;
      while ((at = pending.indexOf('\n')) !== -1) {
        const line = pending.slice(0, at);
        pending = pending.slice(at + 1);
        emit(line);
      }
    },
    end() {
      if (pending !== '') emit(pending);
      pending = '';
    },
  };
}

const FORMAT = /^FORMAT (\d+) (\d+) (\d+)$/;

/** `{ sampleRate, channels, bitsPerSample }` from a FORMAT line, else null. */
function parseFormat(line) {
  const m = FORMAT.exec(line);
  if (!m) return null;
  const [sampleRate, channels, bitsPerSample] = m.slice(1).map(Number);
  if (channels === 0 || bitsPerSample === 0 || bitsPerSample % 8 !== 0) return null;
  return { sampleRate, channels, bitsPerSample };
}

const APP_EVENT = /^\[app\] (target|gone) pid=(\d+) program=(.*) at=(\d+)$/;

/**
 * `{ event, pid, program, at }` from harkwire-app's `[app] target` and `[app] gone` lines, else null;
 * `program` is null where harkwire-app could not read it ("-").
 */
function parseAppEvent(line) {
  const m = APP_EVENT.exec(line);
  if (!m) return null;
  return { event: m[1], pid: Number(m[2]), program: m[3] === '-' ? null : m[3], at: Number(m[4]) };
}

// The device's name is harkwire-app's own, without spaces; the label is the caller's, and may hold
// them.
const SOURCE = /^\[app\] source name=(\S+) label=(.*) server=(\S+)$/;

/** `{ name, label, server }` from harkwire-app's `[app] source` line (its device is there), else null. */
function parseSource(line) {
  const m = SOURCE.exec(line);
  return m ? { name: m[1], label: m[2], server: m[3] } : null;
}

const HEX = '0x([0-9A-Fa-f]{8})';
const FAILURES = [
  // [err] --as-source: WHY, in words: the capture device could not be offered, or went away.
  [/^\[err\] (--as-source): .+$/, (m) => ({ call: m[1], code: null })],
  // [err] GetActivateResult: hr=0x... result=0x...: the activation's own result fails only when the
  // call itself succeeded.
  [new RegExp(`^\\[err\\] (GetActivateResult): hr=${HEX} result=${HEX}$`),
    (m) => {
      const hr = parseInt(m[2], 16);
      return { call: m[1], code: hr >= 0x80000000 ? hr : parseInt(m[3], 16) };
    }],
  // [err] LoadLibrary(Mmdevapi.dll) failed: 126 (a system error number, in decimal)
  [/^\[err\] (LoadLibrary\([^)]*\)) failed: (\d+)$/, (m) => ({ call: m[1], code: Number(m[2]) })],
  // The entry point is missing: GetProcAddress found no ActivateAudioInterfaceAsync.
  [/^\[err\] API not available on this Windows build$/, () => ({ call: 'GetProcAddress', code: null })],
  // [err] NAME: 0x... and [err] NAME failed: 0x...
  [new RegExp(`^\\[err\\] (.+?)(?: failed)?: ${HEX}$`), (m) => ({ call: m[1], code: parseInt(m[2], 16) })],
  // A failed COM start-up ends the trail with its own line and a failing code.
  [new RegExp(`^\\[com\\] (CoInitializeEx)\\(MTA\\): ${HEX}$`),
    (m) => {
      const code = parseInt(m[2], 16);
      return code >= 0x80000000 ? { call: m[1], code } : null;
    }],
];

/** `{ call, code }` when the line reports a failed call, else null. */
function parseFailure(line) {
  for (const [pattern, read] of FAILURES) {
    const m = pattern.exec(line);
    if (m) return read(m);
  }
  return null;
}

function isUsageLine(line) {
  return /^Usage: harkwire(-list|-app)?(\.exe)? /.test(line);
}

function hex(code) {
  return `0x${code.toString(16).toUpperCase().padStart(8, '0')}`;
}

/**
 * The error for a run that did not end well, from its trail's lines and how it ended; null for a
 * run that ended with status 0.
 */
function errorFromRun(program, lines, status, signal) {
  if (status === 0) return null;
  if (lines.some(isUsageLine)) {
    return new HarkwireUsageError(`${program} printed its usage line (status ${status})`, { status });
  }
  for (let i = lines.length - 1; i >= 0; i--) {
    const failure = parseFailure(lines[i]);
    if (failure) {
      const what = failure.code === null ? lines[i].replace(/^\[err\] /, '') : `${failure.call} failed: ${
        failure.call.startsWith('LoadLibrary') ? failure.code : hex(failure.code)}`;
      return new HarkwireError(`${program}: ${what} (status ${status})`, { ...failure, status, line: lines[i] });
    }
  }
  const how = signal ? `was ended by ${signal}` : `ended with status ${status} and no failure line`;
  return new HarkwireError(`${program} ${how}`, { call: null, code: null, status, line: null });
}

module.exports = { lineSplitter, parseFormat, parseAppEvent, parseSource, parseFailure, errorFromRun };
