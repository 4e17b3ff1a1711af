'use strict';

// Silence on the clock: how many frames of silence a stream is owed so that its length follows the
// monotonic clock from its start, for the gaps between a name capture's targets and for keep-time
// (on Windows no packets come while nothing plays, so harkwire writes nothing then).

const { performance } = require('node:perf_hooks');

const FRAMES_PER_MS = 48; // the tool's fixed rate, 48000 frames/s
const FRAME_BYTES = 8; // 2 channels of 32-bit float
// Silence is only added this far behind the clock, and only once no sample has come for as long: a
// packet reaches us some 10-20 ms after it played, and a burst must never get silence inside it.
const HOLD_MS = 30;

class SilenceClock {
  constructor({ now = () => performance.now(), holdMs = HOLD_MS } = {}) {
    this.now = now;
    this.holdMs = holdMs;
    this.startedAt = null;
    this.written = 0; // frames in the stream since the start
    this.lastSampleAt = 0;
  }

  get started() {
    return this.startedAt !== null;
  }

  start(at = this.now()) {
    this.startedAt = at;
    this.lastSampleAt = at;
  }

  /** Samples came, or a source of them began, at `at`: quiet counts from there. */
  quietSince(at = this.now()) {
    this.lastSampleAt = at;
  }

  // The frame count the stream should have at `at`, from the elapsed time itself: summing per-tick
  // amounts would drift.
  target(at, behindMs) {
    return Math.floor((at - this.startedAt - behindMs) * FRAMES_PER_MS);
  }

  /**
   * The frames of silence owed at `at`. `delivering`: a harkwire's samples are coming; then silence
   * is owed only with `keepTime` and after HOLD_MS without a sample. `final`: nothing comes after
   * this, so the stream may be brought up to the moment itself.
   */
  owed({ at = this.now(), delivering = false, keepTime = false, final = false } = {}) {
    if (!this.started) return 0;
    if (delivering && (!keepTime || at - this.lastSampleAt < this.holdMs)) return 0;
    return Math.max(0, this.target(at, final ? 0 : this.holdMs) - this.written);
  }

  /** Counts frames put into the stream: samples (`at` given: they came then) or silence. */
  wrote(frames, at = null) {
    this.written += frames;
    if (at !== null) this.lastSampleAt = at;
  }
}

module.exports = { SilenceClock, FRAME_BYTES, FRAMES_PER_MS, HOLD_MS };
