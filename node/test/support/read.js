'use strict';

// Reading a capture: every byte it gave and the error it ended with, and waiting on both.

/**
 * Polls `condition` every 20 ms; rejects, saying `what` (or what it returns, if a function), after
 * `ms` (a watchdog, not a bound).
 */
function waitFor(condition, ms, what) {
  const deadline = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const poll = () => {
      if (condition()) resolve();
      else if (Date.now() > deadline) reject(new Error(`not within ${ms} ms: ${typeof what === 'function' ? what() : what}`));
      else setTimeout(poll, 20);
    };
    poll();
  });
}

/** Reads the stream in flowing mode from now on. */
function collect(stream) {
  const c = { chunks: [], length: 0, error: null, ended: false };
  c.done = new Promise((resolve) => {
    stream.on('data', (chunk) => {
      c.chunks.push(chunk);
      c.length += chunk.length;
    });
    stream.on('end', () => {
      c.ended = true;
      resolve(c);
    });
    stream.on('error', (error) => {
      c.error = error;
      resolve(c);
    });
  });
  c.bytes = () => Buffer.concat(c.chunks);
  c.until = (count, ms) => waitFor(() => c.length >= count || c.ended || c.error !== null, ms, `${count} bytes read`)
    .then(() => {
      if (c.length < count) throw new Error(`the stream ended after ${c.length} of ${count} bytes: ${c.error}`);
    });
  return c;
}

module.exports = { waitFor, collect };
