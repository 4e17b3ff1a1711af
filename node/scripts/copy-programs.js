'use strict';

// Before `npm pack`: the programs of both builds into bin/ and the licence beside them, the Linux ones without their debug
// information. The builds are the repository's build/host and build/windows unless
// HARKWIRE_HOST_BUILD or HARKWIRE_WINDOWS_BUILD name others.

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const repo = path.join(root, '..');
const hostBuild = process.env.HARKWIRE_HOST_BUILD || path.join(repo, 'build', 'host');
const windowsBuild = process.env.HARKWIRE_WINDOWS_BUILD || path.join(repo, 'build', 'windows');

const copies = [
  [hostBuild, 'harkwire', 'linux-x64'],
  [hostBuild, 'harkwire-app', 'linux-x64'],
  [hostBuild, 'harkwire-list', 'linux-x64'],
  [windowsBuild, 'harkwire.exe', 'win32-x64'],
  [windowsBuild, 'harkwire-app.exe', 'win32-x64'],
  [windowsBuild, 'harkwire-list.exe', 'win32-x64'],
];

const missing = copies.map(([dir, name]) => path.join(dir, name)).filter((file) => !fs.existsSync(file));
if (missing.length > 0) {
  console.error(`harkwire: cannot pack without ${missing.join(', ')}; build the host and windows presets first`);
  process.exit(1);
}
fs.rmSync(path.join(root, 'bin'), { recursive: true, force: true });
for (const [dir, name, platform] of copies) {
  const from = path.join(dir, name);
  const to = path.join(root, 'bin', platform, name);
  fs.mkdirSync(path.dirname(to), { recursive: true });
  if (platform === 'linux-x64') {
    execFileSync('strip', ['--strip-debug', '-o', to, from]);
  } else {
    fs.copyFileSync(from, to);
  }
  fs.chmodSync(to, 0o755);
}
fs.copyFileSync(path.join(repo, 'LICENSE'), path.join(root, 'LICENSE'));
console.error(`harkwire: packed the programs of ${hostBuild} and ${windowsBuild}`);
