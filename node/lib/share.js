'use strict';

// A share: harkwire-app --as-source run as a child process, offering its capture as a capture device
// (a microphone other programs pick) on the sound server until it is stopped. Its source line, its
// target and gone lines and its end are the handle's promise and events; it writes no samples here.

const { EventEmitter } = require('node:events');
const { HarkwireError, HarkwireUsageError } = require('./errors');
const { checkedTarget, checkedMode, checkedFlag, checkedLabel } = require('./checks');
const { ProgramRun, exposeRun } = require('./child');
const { runFor } = require('./run');
const { parseSource } = require('./trail');

function noop() {}

class Share extends EventEmitter {
  /** `run`: `{ name, file, args }` (run.js); `pid`: the pid asked for, null for a program name. */
  constructor(run, { pid = null, env, signal }) {
    super();
    this._source = null;
    this.ready = new Promise((resolve, reject) => {
      this._ready = { resolve, reject };
    });
    this.ready.catch(noop); // a caller who never looks at it gets the failure from stop() or 'error'
    this._run = new ProgramRun(run, this, { pid, env, signal,
      onLine: (line) => this._sourceLine(line), onEnd: (error, status) => this._ended(error, status) });
  }

  /** Takes the device away: resolves with harkwire-app's status, 0, once it has ended and the device is gone. */
  stop() {
    return this._run.stop();
  }

  _sourceLine(line) {
    if (this._source !== null) return;
    const source = parseSource(line);
    if (source !== null) {
      this._source = source;
      this._ready.resolve(source);
    }
  }

  _ended(error, status) {
    if (this._source === null) {
      this._ready.reject(error || new HarkwireError(`${this._run.name} ended before its source line`,
        { call: null, code: null, status, line: null }));
    }
    // After stop() has settled, as a stream's 'error' comes after its last read. A share that never
    // offered its device has said so through `ready`, and errors only where something listens.
    process.nextTick(() => {
      if (error !== null && (this._source !== null || this.listenerCount('error') > 0)) this.emit('error', error);
      this.emit('exit', status);
    });
  }
}

exposeRun(Share.prototype);

/** share() as on `platform`: a capture device is offered on Linux only. */
function shareOn(platform, target, options = {}) {
  if (platform !== 'linux') {
    throw new HarkwireUsageError(`share() offers a capture device on Linux only (PulseAudio or PipeWire), not on ${platform}`);
  }
  const { mode = 'include', label, follow = true, appProgram, env = process.env, signal } = options;
  checkedTarget(target);
  checkedMode(mode);
  checkedFlag('follow', follow);
  checkedLabel(label);
  const run = runFor(target, { mode, follow, appProgram, source: label }, platform);
  return new Share(run, { pid: typeof target === 'number' ? target : null, env, signal });
}

/**
 * Offers the sound of process `target` (or, for a program name, of its process that plays, and the
 * next one) as a capture device named by `label`, until stop(); mode 'exclude': everything but it.
 */
function share(target, options = {}) {
  return shareOn(process.platform, target, options);
}

module.exports = { share, shareOn, Share };
