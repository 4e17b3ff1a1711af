'use strict';

// Tones to play and the judging of captured float samples: the level of one frequency in them.

const fs = require('node:fs');

/** A raw file of a sine tone, float, stereo, 48 kHz, at `amplitude`. */
function writeTone(file, frequency, seconds, amplitude = 0.3) {
  const frames = Math.round(seconds * 48000);
  const bytes = Buffer.alloc(frames * 8);
  for (let n = 0; n < frames; n++) {
    const value = amplitude * Math.sin((2 * Math.PI * frequency * n) / 48000);
    bytes.writeFloatLE(value, n * 8);
    bytes.writeFloatLE(value, n * 8 + 4);
  }
  fs.writeFileSync(file, bytes);
}

/** The left channel of float stereo bytes, `seconds` long, ending `endFrames` frames before their end. */
function leftChannel(bytes, seconds, endFrames = 0) {
  const total = Math.floor(bytes.length / 8);
  const count = Math.min(total - endFrames, Math.round(seconds * 48000));
  const from = total - endFrames - count;
  const samples = new Float64Array(count);
  for (let i = 0; i < count; i++) samples[i] = bytes.readFloatLE((from + i) * 8);
  return samples;
}

/** The amplitude of the sine of `frequency` in the samples (Goertzel). */
function amplitudeAt(samples, frequency) {
  const w = (2 * Math.PI * frequency) / 48000;
  const coefficient = 2 * Math.cos(w);
  let s1 = 0;
  let s2 = 0;
  for (const x of samples) {
    const s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return (2 * Math.sqrt(Math.max(power, 0))) / samples.length;
}

module.exports = { writeTone, leftChannel, amplitudeAt };
