'use strict';

// Where the tests find the programs: the repository's host and Windows builds, unless
// HARKWIRE_HOST_BUILD or HARKWIRE_WINDOWS_BUILD name others; the Linux programs also from the
// shipped build (HARKWIRE_SHIPPED_BUILD) when no host build is there.

const fs = require('node:fs');
const path = require('node:path');

const repo = path.join(__dirname, '..', '..', '..');
const hostBuild = process.env.HARKWIRE_HOST_BUILD || path.join(repo, 'build', 'host');
const windowsBuild = process.env.HARKWIRE_WINDOWS_BUILD || path.join(repo, 'build', 'windows');
const shippedBuild = process.env.HARKWIRE_SHIPPED_BUILD || path.join(repo, 'build', 'shipped');

/** The file, or null when it has not been built. */
function built(dir, name) {
  const file = path.join(dir, name);
  return fs.existsSync(file) ? file : null;
}

/** The Linux program `name` from the host build, else from the shipped one; null when neither has it. */
function linuxProgram(name) {
  return built(hostBuild, name) || built(shippedBuild, name);
}

module.exports = { repo, hostBuild, shippedBuild, windowsBuild, built, linuxProgram };
