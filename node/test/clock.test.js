'use strict';

// Silence on the clock over a clock the test moves: a stream of bursts (10 ms packets that arrive
// late and unevenly) and pauses, filled as the capture fills it (on its ticks, never as samples come).

const test = require('node:test');
const assert = require('node:assert/strict');
const { SilenceClock, HOLD_MS } = require('../lib/clock');

const PER_MS = 48;

// A repeatable generator, so that a failure can be run again.
function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state * 1664525 + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
}

/**
 * Runs `pattern` ([playMs, quietMs] pairs) through a SilenceClock as the capture drives it: a tick
 * every `tickMs` (late by up to `tickLateMs`), and each 10 ms packet arriving `latencyMs` (a range)
 * after its last frame played. Returns what a listener would judge: the worst lateness (the wall
 * clock minus the stream and what was played but not yet arrived), the most the stream was ever
 * ahead of the clock, silence put inside a burst, and where each burst starts in the stream against
 * when it played.
 */
function simulate(pattern, { seed = 1, tickMs = 10, tickLateMs = 5, latencyMs = [2, 20], keepTime = true } = {}) {
  const next = random(seed);
  const clock = new SilenceClock({ now: () => { throw new Error('the test passes every moment'); } });
  const t0 = 1000;
  clock.start(t0);
  // The packets, as [arrival, played-from, frames, burst]; arrivals in order, as a pipe keeps them.
  const packets = [];
  let at = t0;
  let lastArrival = 0;
  pattern.forEach(([playMs, quietMs], burst) => {
    for (let played = 0; played < playMs; played += 10) {
      const arrival = Math.max(lastArrival, at + played + 10 + latencyMs[0] + next() * (latencyMs[1] - latencyMs[0]));
      lastArrival = arrival;
      packets.push({ arrival, from: at + played, frames: 480, burst });
    }
    at += playMs + quietMs;
  });
  const end = at;
  const result = { worstLateMs: 0, worstAheadMs: -Infinity, silenceInBurst: 0, offsetsMs: [] };
  let silenceSinceLastPacket = 0;
  let lastBurst = -1;
  const look = (now, inFlight) => {
    const behind = (now - t0) * PER_MS - clock.written - inFlight;
    result.worstLateMs = Math.max(result.worstLateMs, behind / PER_MS);
    result.worstAheadMs = Math.max(result.worstAheadMs, (clock.written - (now - t0) * PER_MS) / PER_MS);
  };
  // Played by `now` and not yet arrived.
  const inFlightAt = (now, index) => {
    let frames = 0;
    for (let i = index; i < packets.length && packets[i].from < now; i++) {
      frames += Math.min(480, Math.floor((now - packets[i].from) * PER_MS));
    }
    return frames;
  };
  let tick = t0 + tickMs;
  let index = 0;
  while (tick < end || index < packets.length) {
    const packet = packets[index];
    if (packet && packet.arrival <= tick) {
      look(packet.arrival, inFlightAt(packet.arrival, index));
      if (packet.burst === lastBurst && silenceSinceLastPacket > 0) result.silenceInBurst += silenceSinceLastPacket;
      if (packet.burst !== lastBurst) result.offsetsMs.push(clock.written / PER_MS - (packet.from - t0));
      lastBurst = packet.burst;
      silenceSinceLastPacket = 0;
      clock.wrote(packet.frames, packet.arrival);
      index += 1;
      look(packet.arrival, inFlightAt(packet.arrival, index));
    } else {
      look(tick, inFlightAt(tick, index));
      const silence = clock.owed({ at: tick, delivering: true, keepTime });
      clock.wrote(silence);
      silenceSinceLastPacket += silence;
      look(tick, inFlightAt(tick, index));
      tick += tickMs + next() * tickLateMs;
    }
  }
  result.lengthMs = clock.written / PER_MS;
  result.finalOwed = clock.owed({ at: end, final: true });
  result.endMs = end - t0;
  return result;
}

test('2 s of sound, 3 s of no packets, 2 s of sound: 7 s, the sound where it played', () => {
  const r = simulate([[2000, 3000], [2000, 0]]);
  assert.equal(r.silenceInBurst, 0);
  assert.ok(r.worstAheadMs <= 0, `ahead of the clock by ${r.worstAheadMs} ms`);
  assert.ok(r.worstLateMs < 100, `${r.worstLateMs} ms late`);
  assert.equal(r.offsetsMs.length, 2);
  // The second burst lands within the hold and a late tick before where it played (never after).
  assert.ok(r.offsetsMs[1] <= 0 && r.offsetsMs[1] > -HOLD_MS - 15, `second burst at ${r.offsetsMs[1]} ms`);
  assert.ok(Math.abs(r.lengthMs + r.finalOwed / PER_MS - 7000) < 1, `${r.lengthMs} ms + ${r.finalOwed} frames owed at the end`);
});

test('10 minutes of sound and silence in turns: no drift, never ahead, never 100 ms behind', () => {
  const next = random(7);
  const pattern = [];
  let total = 0;
  while (total < 600000) {
    const turn = [10 * Math.ceil(next() * 300), Math.round(next() < 0.2 ? next() * 60 : next() * 5000)];
    pattern.push(turn);
    total += turn[0] + turn[1];
  }
  const r = simulate(pattern, { seed: 3 });
  assert.equal(r.silenceInBurst, 0, 'silence inside a burst');
  assert.ok(r.worstAheadMs <= 0, `ahead of the clock by ${r.worstAheadMs} ms`);
  assert.ok(r.worstLateMs < 100, `${r.worstLateMs} ms late`);
  // Where the bursts start against when they played: as early in the last minute as in the first.
  const mean = (list) => list.reduce((a, b) => a + b, 0) / list.length;
  const tenth = Math.floor(r.offsetsMs.length / 10);
  const drift = mean(r.offsetsMs.slice(-tenth)) - mean(r.offsetsMs.slice(0, tenth));
  assert.ok(Math.abs(drift) < 10, `drift ${drift} ms over ${r.offsetsMs.length} bursts`);
  // After a pause longer than the hold, a burst lands within the hold before where it played; a
  // shorter pause gets no silence, so the next burst moves up by at most that pause.
  assert.ok(Math.min(...r.offsetsMs) > -HOLD_MS - 60 && Math.max(...r.offsetsMs) <= 0, `${Math.min(...r.offsetsMs)}..${Math.max(...r.offsetsMs)}`);
  assert.ok(Math.abs(r.lengthMs + r.finalOwed / PER_MS - r.endMs) < 1);
});

test('late ticks and a slow reader: what is owed is computed from the clock, never summed', () => {
  const clock = new SilenceClock({ now: () => 0 });
  clock.start(0);
  // A reader that held the stream back for 3 s gets it all at once, then nothing more than the clock.
  assert.equal(clock.owed({ at: 3000 }), (3000 - HOLD_MS) * PER_MS);
  clock.wrote(clock.owed({ at: 3000 }));
  assert.equal(clock.owed({ at: 3000 }), 0);
  // 100,000 ticks of 10.0001 ms: a per-tick sum of whole frames would be off by hundreds of frames.
  let at = 3000;
  for (let i = 0; i < 100000; i++) {
    at += 10.0001;
    clock.wrote(clock.owed({ at }));
  }
  assert.equal(clock.written, Math.floor((at - HOLD_MS) * PER_MS));
  assert.equal(clock.owed({ at, final: true }), Math.floor(at * PER_MS) - clock.written);
});

test('while harkwire delivers: nothing owed without keep-time; with it, only after the hold', () => {
  const clock = new SilenceClock({ now: () => 0 });
  clock.start(0);
  clock.wrote(480, 15);
  const cases = [
    // [at, keepTime, owed]
    [15 + HOLD_MS - 1, true, 0],
    [15 + HOLD_MS, true, 15 * PER_MS - 480], // up to the clock less the hold: 15 ms
    [5000, false, 0],
    [5000, true, (5000 - HOLD_MS) * PER_MS - 480],
  ];
  for (const [at, keepTime, owed] of cases) {
    assert.equal(clock.owed({ at, delivering: true, keepTime }), owed, `${at} ms, keepTime ${keepTime}`);
  }
  assert.equal(clock.owed({ at: 5000, delivering: false }), (5000 - HOLD_MS) * PER_MS - 480, 'between targets');
  assert.equal(new SilenceClock().owed({ at: 5000 }), 0, 'not started');
});
