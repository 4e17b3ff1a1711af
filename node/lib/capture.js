'use strict';

// A capture: harkwire-app (or, for a pid on Windows without keepTime, harkwire) run as a child
// process, its samples as a Readable stream, its trail and its target and gone lines as events,
// and a stop that ends it with status 0 and keeps every whole frame it wrote.

const { spawn } = require('node:child_process');
const { Readable } = require('node:stream');
const { HarkwireError, HarkwireUsageError } = require('./errors');
const { startError } = require('./program');
const { runFor } = require('./run');
const { lineSplitter, parseFormat, parseAppEvent, errorFromRun } = require('./trail');

const STOP_METHODS = ['signal', 'close-output'];

// Windows delivers no signal to a child (Node's kill() ends it at once), but harkwire and
// harkwire-app end with status 0 when the reader of their standard output goes away.
function defaultStopMethod(platform = process.platform) {
  return platform === 'win32' ? 'close-output' : 'signal';
}

// On Windows no packets come while nothing plays, so plain harkwire writes nothing then; on Linux
// harkwire keeps time itself.
function defaultKeepTime(platform = process.platform) {
  return platform === 'win32';
}

function noop() {}

class Capture extends Readable {
  /** `run`: `{ name, file, args }` (run.js); `pid`: the pid asked for, null for a program name. */
  constructor(run, { pid = null, stopMethod, env, signal }) {
    super();
    this.trail = [];
    this.exitCode = null;
    this.target = pid;
    this._program = run.name;
    this._stopMethod = stopMethod;
    this._frameBytes = 0; // known once the FORMAT line has come
    this._early = []; // samples read before the FORMAT line
    this._carry = Buffer.alloc(0); // the start of a frame not yet whole
    this._lines = 0;
    this._paused = false;
    this._outputClosed = false;
    this._stopWanted = false;
    this._ended = false;
    this._stopPromise = null;
    this._settled = false;
    this._failure = null; // the error the stream ends with, once every byte is read
    this._outcome = null; // the error stop() rejects with

    this.format = new Promise((resolve, reject) => {
      this._format = { resolve, reject };
    });
    this.format.catch(noop); // a caller who never looks at it gets the failure from the stream

    const child = spawn(run.file, run.args, { stdio: ['ignore', 'pipe', 'pipe'], env, windowsHide: true });
    this._child = child;
    child.on('error', (error) => this._childEnded(startError(run.file, error), null));
    const splitter = lineSplitter((line) => this._onLine(line));
    child.on('close', (code, sig) => {
      splitter.end();
      this._childEnded(errorFromRun(this._program, this.trail, code, sig), code);
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => splitter.write(text));
    child.stdout.on('data', (chunk) => {
      if (this._frameBytes === 0) {
        this._early.push(chunk);
      } else if (!this._pushSamples(chunk)) {
        this._paused = true;
        child.stdout.pause();
      }
    });
    // Closed by a stop on purpose; any other failure of the pipe shows in the program's end.
    child.stdout.on('error', noop);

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

  /** The running program's process id; it stays once the program has ended. */
  get childPid() {
    return this._child.pid;
  }

  _onLine(line) {
    this.trail.push(line);
    this._lines += 1;
    if (this._frameBytes === 0) {
      const format = parseFormat(line);
      if (format) {
        this._frameBytes = (format.channels * format.bitsPerSample) / 8;
        this._format.resolve(format);
        const early = this._early;
        this._early = [];
        for (const chunk of early) this._pushSamples(chunk);
      }
    }
    if (this._lines === 1 && this._stopWanted) this._sendStop();
    this.emit('trail', line);
    const event = parseAppEvent(line);
    if (event !== null && !this._settled) {
      this.target = event.event === 'target' ? event.pid : null;
      this.emit(event.event, { pid: event.pid, program: event.program, at: event.at });
    }
  }

  // Hands out whole frames only; the rest waits for the next chunk.
  _pushSamples(chunk) {
    if (this._ended) return true;
    const bytes = this._carry.length === 0 ? chunk : Buffer.concat([this._carry, chunk]);
    const whole = bytes.length - (bytes.length % this._frameBytes);
    this._carry = bytes.subarray(whole);
    if (whole === 0) return true;
    return this.push(bytes.subarray(0, whole));
  }

  _read() {
    if (this._failure !== null && this.readableLength === 0) {
      this.destroy(this._failure);
      return;
    }
    if (this._paused) {
      this._paused = false;
      this._child.stdout.resume();
    }
  }

  _destroy(error, callback) {
    // Given up by its reader: the program ends as for any reader that goes away.
    this._closeOutput();
    callback(error);
  }

  /**
   * Ends the capture as Ctrl+C would: resolves with the program's status, 0, once it has ended and
   * the stream holds what it captured up to here; rejects when the capture failed instead.
   */
  stop() {
    if (this._stopPromise === null) {
      this._stopPromise = new Promise((resolve, reject) => {
        this._stopSettle = { resolve, reject };
      });
      if (this._settled) {
        this._settleStop();
      } else if (!this._stopWanted) {
        this._stopWanted = true;
        // A signal before the program's first line could end it before it handles signals.
        if (this._lines > 0 || this._stopMethod === 'close-output') this._sendStop();
      }
    }
    return this._stopPromise;
  }

  _sendStop() {
    if (this._ended) return;
    if (this._stopMethod === 'signal') this._child.kill('SIGINT');
    else this._closeOutput();
  }

  _closeOutput() {
    this._outputClosed = true;
    this._child.stdout.destroy();
  }

  _childEnded(error, status) {
    if (this._ended) return;
    this._ended = true;
    // A stop that closed the output cut the last frame short: that part is dropped. Otherwise the
    // bytes are handed out exactly as the program wrote them.
    if (this._carry.length > 0 && !this._outputClosed && !this.destroyed) this.push(this._carry);
    this._carry = Buffer.alloc(0);
    if (error === null && this._frameBytes === 0) {
      // Ended well before any sample (harkwire-app --once with a pid that had already gone).
      this._format.reject(new HarkwireError(`${this._program} ended before its FORMAT line`,
        { call: null, code: null, status, line: null }));
    }
    this._finish(error, status);
  }

  _settleStop() {
    if (this._stopSettle === undefined) return;
    if (this._outcome !== null) this._stopSettle.reject(this._outcome);
    else this._stopSettle.resolve(this.exitCode);
  }

  _finish(error, status) {
    if (this._settled) return;
    this._settled = true;
    this.exitCode = status;
    this.target = null;
    if (error !== null) this._format.reject(error);
    this._outcome = error;
    if (this.destroyed) {
      this._settleStop();
      return;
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
    // harkwire-app reads a target of digits alone as a pid.
    if (/^\d+$/.test(target)) {
      throw new HarkwireUsageError(`a program name of digits alone would be taken for a pid: give the number ${target}`);
    }
    return target;
  }
  if (!Number.isInteger(target) || target < 0 || target > 0xffffffff) {
    throw new HarkwireUsageError(`pid must be an integer from 0 to 4294967295 (or a program name), not ${String(target)}`);
  }
  return target;
}

function checkedFlag(name, value) {
  if (typeof value !== 'boolean') throw new HarkwireUsageError(`${name} must be true or false, not ${String(value)}`);
  return value;
}

/** capture() as on `platform`: which program runs depends on it. */
function captureOn(platform, target, options = {}) {
  const { mode = 'include', program, appProgram, stopMethod = defaultStopMethod(platform), env = process.env, signal,
    keepTime = defaultKeepTime(platform), follow = true } = options;
  checkedTarget(target);
  if (mode !== 'include' && mode !== 'exclude') {
    throw new HarkwireUsageError(`mode must be 'include' or 'exclude', not ${String(mode)}`);
  }
  if (!STOP_METHODS.includes(stopMethod)) {
    throw new HarkwireUsageError(`stopMethod must be 'signal' or 'close-output', not ${String(stopMethod)}`);
  }
  checkedFlag('keepTime', keepTime);
  checkedFlag('follow', follow);
  const run = runFor(target, { mode, keepTime, follow, program, appProgram }, platform);
  return new Capture(run, { pid: typeof target === 'number' ? target : null, stopMethod, env, signal });
}

/**
 * Starts capturing the sound of process `target` and its descendants (mode 'include', the default)
 * or every sound but theirs ('exclude'); or, for a program name, of the process of that program that
 * plays, and the next one after it has gone.
 */
function capture(target, options = {}) {
  return captureOn(process.platform, target, options);
}

module.exports = { capture, captureOn, Capture, defaultStopMethod, defaultKeepTime };
