'use strict';

// A capture: harkwire run as a child process (for a program name, one after another as the app's
// processes come and go), its samples as a Readable stream, its trail as events, and a stop that
// ends it with status 0 and keeps every whole frame it wrote; silence on the clock where no
// harkwire keeps time.

const { spawn } = require('node:child_process');
const { Readable } = require('node:stream');
const { HarkwireError, HarkwireUsageError } = require('./errors');
const { programPath, startError } = require('./program');
const { lineSplitter, parseFormat, errorFromRun } = require('./trail');
const { SilenceClock, FRAME_BYTES } = require('./clock');
const { findProgram, watchProcess } = require('./follow');
const { list } = require('./list');

const STOP_METHODS = ['signal', 'close-output'];
const FORMAT = Object.freeze({ sampleRate: 48000, channels: 2, bitsPerSample: 32 });
const TICK_MS = 10;

// Windows delivers no signal to a child (Node's kill() ends it at once), but harkwire ends with
// status 0 when the reader of its standard output goes away.
function defaultStopMethod(platform = process.platform) {
  return platform === 'win32' ? 'close-output' : 'signal';
}

// On Windows no packets come while nothing plays, so harkwire writes nothing then; on Linux it
// writes silence on the clock itself.
function defaultKeepTime(platform = process.platform) {
  return platform === 'win32';
}

function noop() {}

class Capture extends Readable {
  constructor(file, { pid = null, name = null, mode = 'include', stopMethod, env, signal, keepTime = false, follow = true,
    listProgram, clock = new SilenceClock() }) {
    super();
    this.trail = [];
    this.exitCode = null;
    this.target = null;
    this._file = file;
    this._mode = mode;
    this._env = env;
    this._name = name;
    this._stopMethod = stopMethod;
    this._keepTime = keepTime;
    this._follow = follow;
    this._clock = clock;
    this._frameBytes = 0; // known once the format is
    this._run = null; // the harkwire that runs now
    this._held = []; // samples held back so as not to run ahead of the clock
    this._heldFrames = 0;
    this._unwatch = noop;
    this._stopFinding = noop;
    this._ticker = null;
    this._stopRequested = false;
    this._stopAt = null;
    this._quietAtStop = false;
    this._stopPromise = null;
    this._settled = false;
    this._failure = null; // the error the stream ends with, once every byte is read
    this._outcome = null; // the error stop() rejects with

    this.format = new Promise((resolve, reject) => {
      this._format = { resolve, reject };
    });
    this.format.catch(noop); // a caller who never looks at it gets the failure from the stream

    if (name !== null) {
      // The stream starts now; its silence is handed out once the program has answered.
      this._clock.start();
      this._listOptions = { program: listProgram, env };
      this._find();
    } else {
      this.target = pid;
      this._startRun(pid);
      this._unwatch = watchProcess(pid, () => this._gone(pid));
    }

    if (signal) {
      const onAbort = () => this.stop().catch(noop);
      if (signal.aborted) {
        onAbort();
      } else {
        signal.addEventListener('abort', onAbort, { once: true });
        this.once('close', () => signal.removeEventListener('abort', onAbort));
      }
    }
  }

  /** The running harkwire's process id (a name capture runs one per target); a pid capture's stays. */
  get childPid() {
    if (this._run !== null) return this._run.child.pid;
    return this._name === null ? this._lastChildPid : undefined;
  }

  _startFormat() {
    this._frameBytes = FRAME_BYTES;
    this._format.resolve({ ...FORMAT });
    if (this._clock.started && this._ticker === null) this._startTicker();
  }

  // The fill runs after the event loop's poll phase: samples that waited in the pipe while this
  // process was held up are taken first, and are not mistaken for a pause.
  _startTicker() {
    this._ticker = setInterval(() => setImmediate(() => this._fill()), TICK_MS);
  }

  // A name capture: list() until a process of the program plays, then capture it.
  _find() {
    this._stopFinding = findProgram(this._name, {
      list: () => list(this._listOptions),
      onRows: () => {
        if (this._frameBytes === 0) this._startFormat();
        this._fill();
      },
      onFound: (row) => {
        this._stopFinding = noop;
        this.target = row.pid;
        this.emit('target', { pid: row.pid, program: row.program });
        if (this._settled || this._stopRequested) return; // stopped from the event's listener
        this._startRun(row.pid);
        this._unwatch = watchProcess(row.pid, () => this._gone(row.pid, row.program));
      },
      onFailure: (error) => {
        this._stopFinding = noop;
        this._finish(error, null);
      },
    });
  }

  // The target has ended: said once; its harkwire is stopped, keeping what it wrote.
  _gone(pid, program = null) {
    this._unwatch = noop;
    if (this._settled) return;
    this.target = null;
    this.emit('gone', { pid, program });
    if (!this._follow) {
      this.stop().catch(noop);
    } else if (this._name !== null && this._run !== null) {
      this._stopRun(this._run);
    }
  }

  _startRun(pid) {
    const run = {
      child: spawn(this._file, [String(pid), this._mode], { stdio: ['ignore', 'pipe', 'pipe'], env: this._env, windowsHide: true }),
      lines: 0,
      delivering: false, // its FORMAT line has come
      early: [], // samples read before the FORMAT line
      carry: Buffer.alloc(0), // the start of a frame not yet whole
      paused: false,
      outputClosed: false,
      stopWanted: false,
      trail: [],
      ended: false,
    };
    this._run = run;
    this._lastChildPid = run.child.pid;
    run.child.on('error', (error) => this._runEnded(run, startError(this._file, error), null));
    run.child.on('close', (code, sig) => {
      run.splitter.end();
      this._runEnded(run, errorFromRun('harkwire', run.trail, code, sig), code);
    });
    run.splitter = lineSplitter((line) => this._onLine(run, line));
    run.child.stderr.setEncoding('utf8');
    run.child.stderr.on('data', (text) => run.splitter.write(text));
    const out = run.child.stdout;
    out.on('data', (chunk) => {
      if (!run.delivering) {
        run.early.push(chunk);
      } else if (!this._pushSamples(run, chunk)) {
        run.paused = true;
        out.pause();
      }
    });
    // Closed by a stop on purpose; any other failure of the pipe shows in harkwire's end.
    out.on('error', noop);
  }

  _onLine(run, line) {
    run.trail.push(line);
    run.lines += 1;
    this.trail.push(line);
    if (!run.delivering) {
      const format = parseFormat(line);
      if (format) {
        run.delivering = true;
        if (this._name === null) {
          this._frameBytes = (format.channels * format.bitsPerSample) / 8;
          this._format.resolve(format);
          // Keep-time's clock starts with the samples, as a listener's does.
          if (this._keepTime) {
            this._clock.start();
            this._startTicker();
          }
        } else if (format.sampleRate !== FORMAT.sampleRate || format.channels !== FORMAT.channels ||
                   format.bitsPerSample !== FORMAT.bitsPerSample) {
          run.formatError = new HarkwireError(`harkwire wrote ${line}, not the format of the stream`,
            { call: null, code: null, status: null, line });
          this._stopRun(run);
        } else {
          this._fill();
          this._clock.quietSince();
        }
        const early = run.early;
        run.early = [];
        for (const chunk of early) this._pushSamples(run, chunk);
      }
    }
    if (run.lines === 1 && run.stopWanted) this._sendStop(run);
    this.emit('trail', line);
  }

  // Hands out whole frames only; the rest waits for the next chunk. Silence is never put in here:
  // samples that come after a gap may have waited in the pipe while this process was held up, and
  // the tick, which runs after they have been read, tells a pause from that.
  _pushSamples(run, chunk) {
    if (run.formatError || run.ended) return true;
    const bytes = run.carry.length === 0 ? chunk : Buffer.concat([run.carry, chunk]);
    const whole = bytes.length - (bytes.length % this._frameBytes);
    run.carry = bytes.subarray(whole);
    if (whole === 0) return true;
    const samples = bytes.subarray(0, whole);
    if (!this._clock.started) return this.push(samples);
    const at = this._clock.now();
    if (!this._keepTime) {
      this._clock.wrote(whole / this._frameBytes, at);
      return this.push(samples);
    }
    // Keeping time, the stream is never ahead of the clock: samples that would put it ahead (they
    // waited in harkwire or the pipe after silence was added for them) are held back until the
    // clock reaches them, and the next silence is that much shorter.
    this._clock.quietSince(at);
    this._held.push(samples);
    this._heldFrames += whole / this._frameBytes;
    return this._release(at);
  }

  // Hands out held samples as far as the clock allows.
  _release(at = this._clock.now()) {
    let room = this._clock.target(at, 0) - this._clock.written;
    let more = true;
    while (this._heldFrames > 0 && room > 0) {
      const first = this._held[0];
      const frames = Math.min(first.length / this._frameBytes, room);
      const piece = first.subarray(0, frames * this._frameBytes);
      if (piece.length === first.length) this._held.shift();
      else this._held[0] = first.subarray(piece.length);
      this._heldFrames -= frames;
      room -= frames;
      this._clock.wrote(frames);
      more = this.push(piece);
    }
    return more;
  }

  // Everything held back, at the end.
  _flushHeld() {
    for (const samples of this._held) {
      this._clock.wrote(samples.length / this._frameBytes);
      this.push(samples);
    }
    this._held = [];
    this._heldFrames = 0;
  }

  _pushSilence(frames) {
    if (frames <= 0) return;
    this._clock.wrote(frames);
    this.push(Buffer.alloc(frames * this._frameBytes));
  }

  // Silence on the clock, where it is owed: not while the reader holds the stream back (what is
  // owed then comes when it reads on), and never inside a frame of harkwire's.
  _fill() {
    if (this._settled || this._frameBytes === 0 || !this._clock.started) return;
    if (this.readableLength >= this.readableHighWaterMark) return;
    // Once a stop is asked for, the stream ends at that moment: harkwire may take a while to end,
    // and that while is not the caller's to record.
    const at = this._stopAt === null ? this._clock.now() : this._stopAt;
    if (this._heldFrames > 0) {
      this._release(at);
      if (this._heldFrames > 0) return;
    }
    const run = this._run;
    if (run !== null && (run.paused || run.carry.length > 0)) return;
    const delivering = run !== null && run.delivering;
    this._pushSilence(this._clock.owed({ at, delivering, keepTime: this._keepTime }));
  }

  _read() {
    if (this._failure !== null && this.readableLength === 0) {
      this.destroy(this._failure);
      return;
    }
    const run = this._run;
    if (run !== null && run.paused) {
      run.paused = false;
      run.child.stdout.resume();
    }
    this._fill();
  }

  _destroy(error, callback) {
    // Given up by its reader: harkwire ends as for any reader that goes away.
    this._stopTimers();
    if (this._run !== null) this._closeOutput(this._run);
    callback(error);
  }

  _stopTimers() {
    this._stopFinding();
    this._stopFinding = noop;
    this._unwatch();
    this._unwatch = noop;
    if (this._ticker !== null) clearInterval(this._ticker);
    this._ticker = null;
  }

  /**
   * Ends the capture as Ctrl+C would: resolves with harkwire's status, 0, once it has ended and the
   * stream holds what it captured up to here; rejects when the capture failed instead.
   */
  stop() {
    if (this._stopPromise === null) {
      this._stopPromise = new Promise((resolve, reject) => {
        this._stopSettle = { resolve, reject };
      });
      this._stopRequested = true;
      if (this._settled) {
        this._settleStop();
        return this._stopPromise;
      }
      if (this._clock.started) {
        // Quiet at the stop: the stream is brought up to this moment once the rest has come.
        const at = this._clock.now();
        this._stopAt = at;
        const run = this._run;
        this._quietAtStop = run === null || !run.delivering || this._clock.owed({ at, delivering: true, keepTime: this._keepTime }) > 0;
      }
      this._stopFinding();
      this._stopFinding = noop;
      this._unwatch();
      this._unwatch = noop;
      if (this._run !== null) this._stopRun(this._run);
      else this._finish(null, 0);
    }
    return this._stopPromise;
  }

  _stopRun(run) {
    if (run.stopWanted) return;
    run.stopWanted = true;
    // A signal before harkwire's first line could end it before it handles signals.
    if (run.lines > 0 || this._stopMethod === 'close-output') this._sendStop(run);
  }

  _sendStop(run) {
    if (run.ended) return;
    if (this._stopMethod === 'signal') run.child.kill('SIGINT');
    else this._closeOutput(run);
  }

  _closeOutput(run) {
    run.outputClosed = true;
    run.child.stdout.destroy();
  }

  _runEnded(run, error, status) {
    if (run.ended) return;
    run.ended = true;
    if (this._run === run) this._run = null;
    if (this._settled) return;
    // A stop that closed the output cut the last frame short: that part is dropped. Otherwise the
    // bytes are handed out exactly as harkwire wrote them.
    if (run.carry.length > 0 && !run.outputClosed) {
      this._flushHeld(); // before it, in order
      if (this._clock.started) this._clock.wrote(run.carry.length / FRAME_BYTES);
      this.push(run.carry);
    }
    run.carry = Buffer.alloc(0);
    if (error === null && run.formatError) error = run.formatError;
    if (this._name === null) {
      if (error === null && !run.delivering) {
        error = new HarkwireError('harkwire ended before its FORMAT line', { call: null, code: null, status, line: null });
        this._format.reject(error);
        error = null;
      }
      this._finish(error, status);
      return;
    }
    // A name capture goes on after its target's harkwire unless it was stopped or failed.
    if (error !== null || this._stopRequested || !this._follow) {
      this._finish(error, error === null ? 0 : status);
      return;
    }
    this.target = null;
    this._unwatch();
    this._unwatch = noop;
    this._fill();
    this._find();
  }

  _settleStop() {
    if (this._stopSettle === undefined) return;
    if (this._outcome !== null) this._stopSettle.reject(this._outcome);
    else this._stopSettle.resolve(this.exitCode);
  }

  _finish(error, status) {
    if (this._settled) return;
    this._settled = true;
    this._stopTimers();
    this.exitCode = status;
    this.target = null;
    if (error !== null) this._format.reject(error);
    this._outcome = error;
    if (this.destroyed) {
      this._settleStop();
      return;
    }
    this._flushHeld();
    if (error === null && this._quietAtStop && this._frameBytes !== 0) {
      this._pushSilence(this._clock.owed({ at: this._stopAt, final: true }));
    }
    // A capture that never started has said so through `format`: its stream errors only for a
    // reader that listens for that (pipeline(), for await), else it ends empty, so that a caller who
    // handled the rejected format is not ended by an unhandled 'error'.
    const quiet = error !== null && this._frameBytes === 0 && this.listenerCount('error') === 0;
    if (error === null || quiet) {
      this.push(null);
    } else {
      // Every byte before the failure reaches the reader first, then the error.
      this._failure = error;
      this.push(Buffer.alloc(0));
      if (this.readableLength === 0) this.destroy(error);
    }
    this._settleStop();
  }
}

function checkedTarget(target) {
  if (typeof target === 'string') {
    if (target === '' || /[\\/\0]/.test(target)) {
      throw new HarkwireUsageError(`a program name must be a file name, not ${JSON.stringify(target)}`);
    }
    return target;
  }
  if (!Number.isInteger(target) || target < 0 || target > 0xffffffff) {
    throw new HarkwireUsageError(`pid must be an integer from 0 to 4294967295 (or a program name), not ${String(target)}`);
  }
  return target;
}

function checkedMode(mode, byName) {
  if (mode !== 'include' && mode !== 'exclude') {
    throw new HarkwireUsageError(`mode must be 'include' or 'exclude', not ${String(mode)}`);
  }
  if (byName && mode !== 'include') {
    throw new HarkwireUsageError('a program name is captured in include mode only');
  }
  return mode;
}

function checkedFlag(name, value) {
  if (typeof value !== 'boolean') throw new HarkwireUsageError(`${name} must be true or false, not ${String(value)}`);
  return value;
}

/**
 * Starts capturing the sound of process `target` and its descendants (mode 'include', the default)
 * or every sound but theirs ('exclude'); or, for a program name, of the process of that program that
 * plays, and the next one after it has gone.
 */
function capture(target, options = {}) {
  const { mode = 'include', program, listProgram, stopMethod = defaultStopMethod(), env = process.env, signal,
    keepTime = defaultKeepTime(), follow = true } = options;
  checkedTarget(target);
  const byName = typeof target === 'string';
  checkedMode(mode, byName);
  if (!STOP_METHODS.includes(stopMethod)) {
    throw new HarkwireUsageError(`stopMethod must be 'signal' or 'close-output', not ${String(stopMethod)}`);
  }
  checkedFlag('keepTime', keepTime);
  checkedFlag('follow', follow);
  const file = programPath('harkwire', program);
  // Checked now: a missing harkwire-list for this platform throws at the call, as harkwire's does.
  if (byName) programPath('harkwire-list', listProgram);
  return new Capture(file, {
    pid: byName ? null : target, name: byName ? target : null, mode, stopMethod, env, signal, keepTime, follow, listProgram,
  });
}

module.exports = { capture, Capture, defaultStopMethod, defaultKeepTime, FORMAT };
