'use strict';

// Which program a capture runs, and with which arguments. harkwire-app follows a program by name,
// says when its target has gone and keeps the stream on the clock; plain harkwire is left only
// where none of that is wanted: a pid on Windows with keepTime off.

const { programPath } = require('./program');

/**
 * `{ name, file, args }` for a capture of `target` (a pid, or a program name) on `platform`.
 * `program` and `appProgram` are the caller's own harkwire and harkwire-app, if given; `source`, a
 * capture device's label, for a share.
 */
function runFor(target, { mode, keepTime, follow, program, appProgram, source }, platform = process.platform) {
  const where = { platform };
  if (typeof target === 'number' && platform === 'win32' && !keepTime) {
    return { name: 'harkwire', file: programPath('harkwire', program, where), args: [String(target), mode] };
  }
  const args = [String(target), mode];
  if (!follow) args.push('--once');
  if (source !== undefined) args.push('--as-source', source);
  return { name: 'harkwire-app', file: programPath('harkwire-app', appProgram, where), args };
}

module.exports = { runFor };
