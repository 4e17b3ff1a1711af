'use strict';

// The processes playing sound now: harkwire-list --json, read into rows.

const { execFile } = require('node:child_process');
const { programPath, startError } = require('./program');
const { lineSplitter, errorFromRun } = require('./trail');

function lines(text) {
  const all = [];
  const split = lineSplitter((line) => all.push(line));
  split.write(text);
  split.end();
  return all;
}

/**
 * The rows of `harkwire-list --json`: `{ pid, program, state, streams, owners, ambiguous }` each,
 * ordered by pid.
 */
function list(options = {}) {
  const { program, env = process.env, signal } = options;
  const file = programPath('harkwire-list', program);
  return new Promise((resolve, reject) => {
    execFile(file, ['--json'], { env, signal, windowsHide: true, encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 },
      (error, stdout, stderr) => {
        if (error && typeof error.code === 'string') {
          reject(error.name === 'AbortError' || error.code.startsWith('ERR_') ? error : startError(file, error));
          return;
        }
        const status = error ? error.code : 0;
        const failure = errorFromRun('harkwire-list', lines(stderr), status, error ? error.signal : null);
        if (failure) {
          reject(failure);
          return;
        }
        try {
          resolve(JSON.parse(stdout));
        } catch (cause) {
          reject(new Error(`harkwire-list --json wrote no JSON: ${cause.message}`, { cause }));
        }
      });
  });
}

module.exports = { list };
