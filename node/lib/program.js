'use strict';

// Finding the programs: the ones packed for this platform, or the caller's own, run from outside an
// Electron app's asar archive.

const path = require('node:path');
const { HarkwireProgramError } = require('./errors');

const PACKED = {
  'win32-x64': { harkwire: 'harkwire.exe', 'harkwire-app': 'harkwire-app.exe', 'harkwire-list': 'harkwire-list.exe' },
  'linux-x64': { harkwire: 'harkwire', 'harkwire-app': 'harkwire-app', 'harkwire-list': 'harkwire-list' },
};

/**
 * The same path outside Electron's app.asar archive: a program packed inside it cannot be started,
 * and electron-builder's asarUnpack puts it, at the same place, under app.asar.unpacked.
 */
function unpackedPath(file) {
  return file.replace(/([\\/])app\.asar(?=[\\/]|$)/g, '$1app.asar.unpacked');
}

/**
 * The program to run: `own` when the caller names one, else the one packed for this platform.
 * `name` is 'harkwire', 'harkwire-app' or 'harkwire-list'.
 */
function programPath(name, own, { platform = process.platform, arch = process.arch, root = path.join(__dirname, '..') } = {}) {
  if (own !== undefined && own !== null) {
    if (typeof own !== 'string' || own === '') {
      throw new TypeError(`the ${name} program must be given as a path`);
    }
    return unpackedPath(own);
  }
  const key = `${platform}-${arch}`;
  const packed = PACKED[key];
  if (!packed) {
    throw new HarkwireProgramError(
      `harkwire has no program for ${key} (it has ${Object.keys(PACKED).join(' and ')}); give your own build's path`,
      { platform: key });
  }
  return unpackedPath(path.join(root, 'bin', key, packed[name]));
}

/** The error for a program that could not be started (the 'error' event of its child process). */
function startError(file, cause) {
  const why = cause.code === 'ENOENT' ? 'not found' : `cannot be started (${cause.code || cause.message})`;
  return new HarkwireProgramError(`${file}: ${why}`, { path: file, cause });
}

module.exports = { programPath, unpackedPath, startError };
