'use strict';

// The processes a test started through others (harkwire-app under an app): whether they have ended.

const fs = require('node:fs');

/** Whether a process is gone: no such pid, or one that has ended and waits to be reaped. */
function gone(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '')[0] === 'Z';
  } catch {
    return true;
  }
}

module.exports = { gone };
