'use strict';

// Finding the programs: the ones packed for this platform, or the caller's own, run from outside an
// Electron app's asar archive. Each platform's programs are a package of their own, an optional
// dependency of this one whose package.json says where it runs (os, cpu and, on Linux, libc), so
// that npm installs only the one that fits.

const path = require('node:path');
const { HarkwireProgramError } = require('./errors');

const PACKED = {
  'win32-x64': {
    package: 'harkwire-win32-x64',
    names: { harkwire: 'harkwire.exe', 'harkwire-app': 'harkwire-app.exe', 'harkwire-list': 'harkwire-list.exe' },
  },
  'linux-x64': {
    package: 'harkwire-linux-x64-gnu',
    names: { harkwire: 'harkwire', 'harkwire-app': 'harkwire-app', 'harkwire-list': 'harkwire-list' },
    glibc: [2, 31],
  },
};

let runtimeGlibc;
/** This process's glibc version ('2.36'), or null on another C library (musl). */
function systemGlibc() {
  if (runtimeGlibc === undefined) {
    runtimeGlibc = process.report.getReport().header.glibcVersionRuntime || null;
  }
  return runtimeGlibc;
}

/** Throws when `glibc` (a version, or null for another C library) is older than `floor`. */
function checkGlibc(key, glibc, floor) {
  const wanted = floor.join('.');
  if (!glibc) {
    throw new HarkwireProgramError(
      `harkwire's programs for ${key} need the GNU C Library (glibc) ${wanted} or later, and this system has another ` +
      'C library (musl?); give your own build\'s path', { platform: key });
  }
  const [major, minor] = glibc.split('.').map(Number);
  if (major < floor[0] || (major === floor[0] && minor < floor[1])) {
    throw new HarkwireProgramError(
      `harkwire's programs for ${key} need the GNU C Library (glibc) ${wanted} or later; this system has ${glibc}`,
      { platform: key });
  }
}

/** The folder of the installed package `name`, as Node finds it from `root`; null when it is not installed. */
function packageFolder(name, root) {
  try {
    return path.dirname(require.resolve(`${name}/package.json`, { paths: [root] }));
  } catch {
    return null;
  }
}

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
function programPath(name, own, { platform = process.platform, arch = process.arch, root = path.join(__dirname, '..'),
  glibc, findPackage = packageFolder } = {}) {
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
  if (packed.glibc) {
    checkGlibc(key, glibc === undefined ? systemGlibc() : glibc, packed.glibc);
  }
  const folder = findPackage(packed.package, root);
  if (!folder) {
    throw new HarkwireProgramError(
      `harkwire's programs for ${key} are in the package ${packed.package}, which is not installed (npm installs it ` +
      'with harkwire, unless optional dependencies were left out); install it, or give your own build\'s path',
      { platform: key });
  }
  return unpackedPath(path.join(folder, 'bin', packed.names[name]));
}

/** The error for a program that could not be started (the 'error' event of its child process). */
function startError(file, cause) {
  const why = cause.code === 'ENOENT' ? 'not found' : `cannot be started (${cause.code || cause.message})`;
  return new HarkwireProgramError(`${file}: ${why}`, { path: file, cause });
}

module.exports = { programPath, unpackedPath, startError };
