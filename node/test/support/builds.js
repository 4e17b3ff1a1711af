'use strict';

// Where the tests find the programs: the repository's host and Windows builds, unless
// HARKWIRE_HOST_BUILD or HARKWIRE_WINDOWS_BUILD name others.

const fs = require('node:fs');
const path = require('node:path');

const repo = path.join(__dirname, '..', '..', '..');
const hostBuild = process.env.HARKWIRE_HOST_BUILD || path.join(repo, 'build', 'host');
const windowsBuild = process.env.HARKWIRE_WINDOWS_BUILD || path.join(repo, 'build', 'windows');

/** The file, or null when it has not been built. */
function built(dir, name) {
  const file = path.join(dir, name);
  return fs.existsSync(file) ? file : null;
}

module.exports = { repo, hostBuild, windowsBuild, built };
