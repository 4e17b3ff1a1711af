'use strict';

// A capture: harkwire run as a child process, its samples as a Readable stream, its trail as
// events, and a stop that ends it with status 0 and keeps every whole frame it wrote.

const { spawn } = require('node:child_process');
const { Readable } = require('node:stream');
const { HarkwireError, HarkwireUsageError } = require('./errors');
const { programPath, startError } = require('./program');
const { lineSplitter, parseFormat, errorFromRun } = require('./trail');

const STOP_METHODS = ['signal', 'close-output'];

// Windows delivers no signal to a child (Node's kill() ends it at once), but harkwire ends with
// status 0 when the reader of its standard output goes away.
function defaultStopMethod(platform = process.platform) {
  return platform === 'win32' ? 'close-output' : 'signal';
}

function noop() {}

class Capture extends Readable {
  constructor(file, args, { stopMethod, env, signal }) {
    super();
    this.trail = [];
    this.exitCode = null;
    this._stopMethod = stopMethod;
    this._frameBytes = 0; // known once the FORMAT line has come
    this._early = []; // samples read before the FORMAT line
    this._carry = Buffer.alloc(0); // the start of a frame not yet whole
    this._outputClosed = false;
    this._stopRequested = false;
    this._stopPromise = null;
    this._settled = false;
    this._failure = null; // the error the stream ends with, once every byte is read
    this._outcome = null; // the error stop() rejects with

    this.format = new Promise((resolve, reject) => {
      this._format = { resolve, reject };
    });
    this.format.catch(noop); // a caller who never looks at it gets the failure from the stream

    this._child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'], env, windowsHide: true });
    this.childPid = this._child.pid;
    this._child.on('error', (error) => this._finish(startError(file, error), null));
    this._child.on('close', (code, sig) => {
      this._lines.end();
      this.exitCode = code;
      this._finish(errorFromRun('harkwire', this.trail, code, sig), code);
    });

    this._lines = lineSplitter((line) => this._onLine(line));
    this._child.stderr.setEncoding('utf8');
    this._child.stderr.on('data', (text) => this._lines.write(text));

    const out = this._child.stdout;
    out.on('data', (chunk) => {
      if (this._frameBytes === 0) {
        this._early.push(chunk);
      } else if (!this._pushFrames(chunk)) {
        out.pause();
      }
    });
    // Closed by a stop on purpose; any other failure of the pipe shows in harkwire's end.
    out.on('error', noop);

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

  _onLine(line) {
    this.trail.push(line);
    if (this._frameBytes === 0) {
      const format = parseFormat(line);
      if (format) {
        this._frameBytes = (format.channels * format.bitsPerSample) / 8;
        this._format.resolve(format);
        const early = this._early;
        this._early = [];
        for (const chunk of early) this._pushFrames(chunk);
      }
    }
    if (this.trail.length === 1 && this._stopRequested) this._sendStop();
    this.emit('trail', line);
  }

  // Hands out whole frames only; the rest waits for the next chunk.
  _pushFrames(chunk) {
    const bytes = this._carry.length === 0 ? chunk : Buffer.concat([this._carry, chunk]);
    const whole = bytes.length - (bytes.length % this._frameBytes);
    this._carry = bytes.subarray(whole);
    return whole === 0 ? true : this.push(bytes.subarray(0, whole));
  }

  _read() {
    if (this._failure !== null && this.readableLength === 0) {
      this.destroy(this._failure);
      return;
    }
    this._child.stdout.resume();
  }

  _destroy(error, callback) {
    // Given up by its reader: harkwire ends as for any reader that goes away.
    if (!this._settled) this._closeOutput();
    callback(error);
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
      } else if (this.trail.length > 0 || this._stopMethod === 'close-output') {
        this._sendStop();
      } // else: once harkwire's first line shows that it takes a stop request
    }
    return this._stopPromise;
  }

  _sendStop() {
    if (this._settled) return;
    if (this._stopMethod === 'signal') {
      this._child.kill('SIGINT');
    } else {
      this._closeOutput();
    }
  }

  _closeOutput() {
    this._outputClosed = true;
    this._child.stdout.destroy();
  }

  _settleStop() {
    if (this._stopSettle === undefined) return;
    if (this._outcome !== null) this._stopSettle.reject(this._outcome);
    else this._stopSettle.resolve(this.exitCode);
  }

  _finish(error, status) {
    if (this._settled) return;
    this._settled = true;
    if (error === null && this._frameBytes === 0) {
      error = new HarkwireError('harkwire ended before its FORMAT line', { call: null, code: null, status, line: null });
      this._format.reject(error);
      error = null;
    } else if (error !== null) {
      this._format.reject(error);
    }
    this._outcome = error;
    if (this.destroyed) {
      this._settleStop();
      return;
    }
    // A stop that closed the output cut the last frame short: that part is dropped. Otherwise the
    // bytes are handed out exactly as harkwire wrote them.
    if (this._carry.length > 0 && !this._outputClosed) this.push(this._carry);
    this._carry = Buffer.alloc(0);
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

function checkedPid(pid) {
  if (!Number.isInteger(pid) || pid < 0 || pid > 0xffffffff) {
    throw new HarkwireUsageError(`pid must be an integer from 0 to 4294967295, not ${String(pid)}`);
  }
  return pid;
}

function checkedMode(mode) {
  if (mode !== 'include' && mode !== 'exclude') {
    throw new HarkwireUsageError(`mode must be 'include' or 'exclude', not ${String(mode)}`);
  }
  return mode;
}

/**
 * Starts capturing the sound of process `pid` and its descendants (mode 'include', the default) or
 * every sound but theirs ('exclude').
 */
function capture(pid, options = {}) {
  const { mode = 'include', program, stopMethod = defaultStopMethod(), env = process.env, signal } = options;
  checkedPid(pid);
  checkedMode(mode);
  if (!STOP_METHODS.includes(stopMethod)) {
    throw new HarkwireUsageError(`stopMethod must be 'signal' or 'close-output', not ${String(stopMethod)}`);
  }
  const file = programPath('harkwire', program);
  return new Capture(file, [String(pid), mode], { stopMethod, env, signal });
}

module.exports = { capture, Capture, defaultStopMethod };
