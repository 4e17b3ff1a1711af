'use strict';

// Stages the three npm packages in the folder given (node scripts/stage-packages.js DIR), for
// scripts/pack-node.sh to pack: harkwire-linux-x64-gnu and harkwire-win32-x64, each with its
// platform's programs in bin/ (the Linux ones without their debug information) and the licence, and
// harkwire, whose package.json gains them as optional dependencies at its own version. They are
// added here, not in package.json, because this folder's own development install would look for
// them in the registry. The builds are the repository's build/shipped (the Linux programs for glibc
// 2.31 and later) and build/windows, unless HARKWIRE_SHIPPED_BUILD or HARKWIRE_WINDOWS_BUILD name others.

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const repo = path.join(root, '..');
const out = process.argv[2];
const shippedBuild = process.env.HARKWIRE_SHIPPED_BUILD || path.join(repo, 'build', 'shipped');
const windowsBuild = process.env.HARKWIRE_WINDOWS_BUILD || path.join(repo, 'build', 'windows');

const platforms = [
  { folder: 'linux-x64-gnu', build: shippedBuild, names: ['harkwire', 'harkwire-app', 'harkwire-list'], strip: true },
  { folder: 'win32-x64', build: windowsBuild, names: ['harkwire.exe', 'harkwire-app.exe', 'harkwire-list.exe'], strip: false },
];

const missing = platforms.flatMap(({ build, names }) => names.map((name) => path.join(build, name)))
  .filter((file) => !fs.existsSync(file));
if (!out || missing.length > 0) {
  console.error(out ? `harkwire: cannot pack without ${missing.join(', ')}; build the shipped and windows presets first`
    : 'usage: node scripts/stage-packages.js DIR');
  process.exit(1);
}

const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
fs.rmSync(out, { recursive: true, force: true });
const optional = {};
for (const { folder, build, names, strip } of platforms) {
  const from = path.join(root, 'platforms', folder);
  const own = JSON.parse(fs.readFileSync(path.join(from, 'package.json'), 'utf8'));
  if (own.version !== manifest.version) {
    console.error(`harkwire: ${own.name} is at ${own.version}, harkwire at ${manifest.version}`);
    process.exit(1);
  }
  const to = path.join(out, own.name);
  fs.mkdirSync(path.join(to, 'bin'), { recursive: true });
  for (const file of ['package.json', 'README.md']) fs.copyFileSync(path.join(from, file), path.join(to, file));
  fs.copyFileSync(path.join(repo, 'LICENSE'), path.join(to, 'LICENSE'));
  for (const name of names) {
    const program = path.join(to, 'bin', name);
    if (strip) {
      execFileSync('strip', ['--strip-debug', '-o', program, path.join(build, name)]);
    } else {
      fs.copyFileSync(path.join(build, name), program);
    }
    fs.chmodSync(program, 0o755);
  }
  optional[own.name] = own.version;
}

const main = path.join(out, manifest.name);
fs.mkdirSync(main, { recursive: true });
for (const file of manifest.files.filter((name) => name !== 'LICENSE')) {
  fs.cpSync(path.join(root, file), path.join(main, file), { recursive: true });
}
fs.copyFileSync(path.join(repo, 'LICENSE'), path.join(main, 'LICENSE'));
fs.writeFileSync(path.join(main, 'package.json'), `${JSON.stringify({ ...manifest, optionalDependencies: optional }, null, 2)}\n`);
console.error(`harkwire: staged the packages with the programs of ${shippedBuild} and ${windowsBuild}`);
