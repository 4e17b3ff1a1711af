// Measures what comes in, per channel, over a number of frames asked for by the page: the level of
// each given frequency (Goertzel over Hann-windowed blocks of 40 ms, powers summed so that a phase
// jump at a gap cannot cancel a tone), the peak, and the runs of exact digital silence with sound on
// both sides (holes in what played, not the quiet before or after it): the longest, and each of
// 1 ms or more with where it starts (the first MOST_HOLES).
'use strict';
const BLOCK = 1920;
const MOST_HOLES = 100;

class SourceMeter extends AudioWorkletProcessor {
  constructor() {
    super();
    this.left = 0;
    this.port.onmessage = (event) => this.start(event.data);
    this.window = new Float32Array(BLOCK);
    for (let n = 0; n < BLOCK; ++n) {
      this.window[n] = 0.5 - 0.5 * Math.cos((2 * Math.PI * n) / (BLOCK - 1));
    }
  }

  start({frames, frequencies}) {
    this.left = frames;
    this.frames = 0;
    this.frequencies = frequencies;
    this.coefficients = frequencies.map((hz) => 2 * Math.cos((2 * Math.PI * hz) / sampleRate));
    this.channels = [0, 1].map(() => ({
      s1: frequencies.map(() => 0), s2: frequencies.map(() => 0), power: frequencies.map(() => 0),
      peak: 0, heard: false, zeroRun: 0, longestZeroRun: 0, longestZeroRunEnd: 0, holes: [],
    }));
    this.inBlock = 0;
    this.blocks = 0;
    this.channelCounts = {};
  }

  process(inputs) {
    const input = inputs[0];
    if (this.left <= 0) {
      return true;
    }
    const count = input.length ? input[0].length : 128;
    this.channelCounts[input.length] = (this.channelCounts[input.length] || 0) + 1;
    for (let i = 0; i < count && this.left > 0; ++i, --this.left, ++this.frames) {
      const w = this.window[this.inBlock];
      for (let c = 0; c < 2; ++c) {
        // An input with no channels (nothing connected yet) is silence.
        const x = input.length ? input[Math.min(c, input.length - 1)][i] : 0;
        const channel = this.channels[c];
        channel.peak = Math.max(channel.peak, Math.abs(x));
        if (x === 0) {
          ++channel.zeroRun;
        } else {
          if (channel.heard && channel.zeroRun > channel.longestZeroRun) {
            channel.longestZeroRun = channel.zeroRun;
            channel.longestZeroRunEnd = this.frames;
          }
          if (channel.heard && channel.zeroRun >= sampleRate / 1000 && channel.holes.length < MOST_HOLES) {
            channel.holes.push([this.frames - channel.zeroRun, channel.zeroRun]);
          }
          channel.heard = true;
          channel.zeroRun = 0;
        }
        for (let f = 0; f < this.coefficients.length; ++f) {
          const s = w * x + this.coefficients[f] * channel.s1[f] - channel.s2[f];
          channel.s2[f] = channel.s1[f];
          channel.s1[f] = s;
        }
      }
      if (++this.inBlock === BLOCK) {
        this.endBlock();
      }
    }
    if (this.left <= 0) {
      this.report();
    }
    return true;
  }

  endBlock() {
    for (const channel of this.channels) {
      for (let f = 0; f < this.coefficients.length; ++f) {
        const {s1, s2} = channel;
        channel.power[f] += s1[f] * s1[f] + s2[f] * s2[f] - this.coefficients[f] * s1[f] * s2[f];
        s1[f] = 0;
        s2[f] = 0;
      }
    }
    this.inBlock = 0;
    ++this.blocks;
  }

  // Each level is the tone's amplitude in dB against full scale: a Hann-windowed sine of amplitude
  // A gives |X| = A * BLOCK / 4.
  report() {
    const blocks = Math.max(1, this.blocks);
    this.port.postMessage({
      frames: this.frames,
      channelCounts: this.channelCounts,
      channels: this.channels.map((channel) => ({
        levels: Object.fromEntries(this.frequencies.map((hz, f) => [hz,
          10 * Math.log10(Math.max(1e-30, channel.power[f] / blocks)) + 20 * Math.log10(4 / BLOCK)])),
        peak: channel.peak,
        longestHoleFrames: channel.longestZeroRun,
        longestHoleStart: channel.longestZeroRunEnd - channel.longestZeroRun,
        holes: channel.holes,
      })),
    });
  }
}

registerProcessor('source-meter', SourceMeter);
