'use strict';

// The test engine's sample bytes: a hash of each byte's place in the whole stream, so that every
// byte value, line ends among them, occurs, and a lost, repeated or changed byte shows.
const MULTIPLIER = 0x9e3779b97f4a7c15n;
const MASK = (1n << 64n) - 1n;

function engineBytes(from, count) {
  const bytes = Buffer.alloc(count);
  for (let i = 0; i < count; i++) {
    bytes[i] = Number((((BigInt(from + i) * MULTIPLIER) & MASK) >> 56n));
  }
  return bytes;
}

module.exports = { engineBytes };
