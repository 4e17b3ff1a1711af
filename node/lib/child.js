'use strict';

// A program run for a caller as a child process: its trail as lines and 'trail' events,
// harkwire-app's target and gone lines as events, a stop that waits until the program can take it,
// and its end as a status or the error its trail names. A capture and a share are each one of these
// and what they add to it.

const { spawn } = require('node:child_process');
const { startError } = require('./program');
const { lineSplitter, parseAppEvent, errorFromRun } = require('./trail');

function noop() {}

class ProgramRun {
  /**
   * `run`: `{ name, file, args }` (run.js); `owner`: the EventEmitter that emits the events.
   * `pid`: the pid asked for (the target from the start), null for a program name. `samples`: the
   * program's standard output carries samples for the owner to read (else what comes is let go). `onLine(line)` sees each
   * line before its events; `onEnd(error, status)` the end, before stop() settles.
   */
  constructor(run, owner, { pid = null, env, signal, stopMethod = 'signal', samples = false, onLine = noop, onEnd = noop }) {
    this.name = run.name;
    this.trail = [];
    this.target = pid;
    this.exitCode = null;
    this.ended = false;
    this.outputClosed = false;
    this._owner = owner;
    this._stopMethod = stopMethod;
    this._onLine = onLine;
    this._onEnd = onEnd;
    this._stopWanted = false;
    this._stopPromise = null;
    this._stopSettle = null;
    this._outcome = null;
    this._forgetSignal = noop;

    // Standard output is a pipe also where no samples come (a share): harkwire-app ends when its
    // reader goes, so this process dying takes the program, and its device, with it.
    const child = spawn(run.file, run.args, { stdio: ['ignore', 'pipe', 'pipe'], env, windowsHide: true });
    this.child = child;
    child.on('error', (error) => this._ended(startError(run.file, error), null));
    const splitter = lineSplitter((line) => this._line(line));
    child.on('close', (code, sig) => {
      splitter.end();
      this._ended(errorFromRun(this.name, this.trail, code, sig), code);
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => splitter.write(text));
    // Closed by a stop on purpose; any other failure of the pipe shows in the program's end.
    child.stdout.on('error', noop);
    // Read and let go where it carries no samples, so that its end is seen and the run can close.
    if (!samples) child.stdout.resume();

    if (signal) {
      const onAbort = () => this.stop().catch(noop);
      if (signal.aborted) {
        onAbort();
      } else {
        signal.addEventListener('abort', onAbort, { once: true });
        this._forgetSignal = () => signal.removeEventListener('abort', onAbort);
      }
    }
  }

  _line(line) {
    this.trail.push(line);
    this._onLine(line);
    if (this.trail.length === 1 && this._stopWanted) this._sendStop();
    this._owner.emit('trail', line);
    const event = parseAppEvent(line);
    if (event !== null && !this.ended) {
      this.target = event.event === 'target' ? event.pid : null;
      this._owner.emit(event.event, { pid: event.pid, program: event.program, at: event.at });
    }
  }

  /** Resolves with the program's status, 0, once it has ended; rejects with its failure. */
  stop() {
    if (this._stopPromise === null) {
      this._stopPromise = new Promise((resolve, reject) => {
        this._stopSettle = { resolve, reject };
      });
      if (this.ended) {
        this._settleStop();
      } else {
        this._stopWanted = true;
        // A signal before the program's first line could end it before it handles signals.
        if (this.trail.length > 0 || this._stopMethod === 'close-output') this._sendStop();
      }
    }
    return this._stopPromise;
  }

  _sendStop() {
    if (this.ended) return;
    if (this._stopMethod === 'signal') this.child.kill('SIGINT');
    else this.closeOutput();
  }

  closeOutput() {
    this.outputClosed = true;
    this.child.stdout.destroy();
  }

  _ended(error, status) {
    if (this.ended) return;
    this.ended = true;
    this.exitCode = status;
    this.target = null;
    this._outcome = error;
    this._forgetSignal();
    this._onEnd(error, status);
    this._settleStop();
  }

  _settleStop() {
    if (this._stopSettle === null) return;
    if (this._outcome !== null) this._stopSettle.reject(this._outcome);
    else this._stopSettle.resolve(this.exitCode);
  }
}

/**
 * Gives a capture's or a share's prototype the read-only properties that come from its ProgramRun
 * (`this._run`): childPid (it stays once the program has ended), trail, target and exitCode.
 */
function exposeRun(prototype) {
  Object.defineProperties(prototype, {
    childPid: { get() { return this._run.child.pid; } },
    trail: { get() { return this._run.trail; } },
    target: { get() { return this._run.target; } },
    exitCode: { get() { return this._run.exitCode; } },
  });
}

module.exports = { ProgramRun, exposeRun };
