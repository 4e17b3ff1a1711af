'use strict';

// A capture: harkwire-app (or, for a pid on Windows without keepTime, harkwire) run as a child
// process, its samples as a Readable stream, its trail and its target and gone lines as events,
// and a stop that ends it with status 0 and keeps every whole frame it wrote.

const { Readable } = require('node:stream');
const { HarkwireError, HarkwireUsageError } = require('./errors');
const { checkedTarget, checkedMode, checkedFlag } = require('./checks');
const { ProgramRun, exposeRun } = require('./child');
const { runFor } = require('./run');
const { parseFormat } = require('./trail');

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
    this._frameBytes = 0; // known once the FORMAT line has come
    this._early = []; // samples read before the FORMAT line
    this._carry = Buffer.alloc(0); // the start of a frame not yet whole
    this._paused = false;
    this._failure = null; // the error the stream ends with, once every byte is read

    this.format = new Promise((resolve, reject) => {
      this._format = { resolve, reject };
    });
    this.format.catch(noop); // a caller who never looks at it gets the failure from the stream

    this._run = new ProgramRun(run, this, { pid, env, signal, stopMethod, samples: true,
      onLine: (line) => this._formatLine(line), onEnd: (error, status) => this._ended(error, status) });
    const { stdout } = this._run.child;
    stdout.on('data', (chunk) => {
      if (this._frameBytes === 0) {
        this._early.push(chunk);
      } else if (!this._pushSamples(chunk)) {
        this._paused = true;
        stdout.pause();
      }
    });
  }

  _formatLine(line) {
    if (this._frameBytes !== 0) return;
    const format = parseFormat(line);
    if (format) {
      this._frameBytes = (format.channels * format.bitsPerSample) / 8;
      this._format.resolve(format);
      const early = this._early;
      this._early = [];
      for (const chunk of early) this._pushSamples(chunk);
    }
  }

  // Hands out whole frames only; the rest waits for the next chunk.
  _pushSamples(chunk) {
    if (this._run.ended) return true;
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
      this._run.child.stdout.resume();
    }
  }

  _destroy(error, callback) {
    // Given up by its reader: the program ends as for any reader that goes away.
    this._run.closeOutput();
    callback(error);
  }

  /**
   * Ends the capture as Ctrl+C would: resolves with the program's status, 0, once it has ended and
   * the stream holds what it captured up to here; rejects when the capture failed instead.
   */
  stop() {
    return this._run.stop();
  }

  _ended(error, status) {
    // A stop that closed the output cut the last frame short: that part is dropped. Otherwise the
    // bytes are handed out exactly as the program wrote them.
    if (this._carry.length > 0 && !this._run.outputClosed && !this.destroyed) this.push(this._carry);
    this._carry = Buffer.alloc(0);
    if (error === null && this._frameBytes === 0) {
      // Ended well before any sample (harkwire-app --once with a pid that had already gone).
      this._format.reject(new HarkwireError(`${this._run.name} ended before its FORMAT line`,
        { call: null, code: null, status, line: null }));
    }
    if (error !== null) this._format.reject(error);
    if (this.destroyed) return;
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
  }
}

exposeRun(Capture.prototype);

/** capture() as on `platform`: which program runs depends on it. */
function captureOn(platform, target, options = {}) {
  const { mode = 'include', program, appProgram, stopMethod = defaultStopMethod(platform), env = process.env, signal,
    keepTime = defaultKeepTime(platform), follow = true } = options;
  checkedTarget(target);
  checkedMode(mode);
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
