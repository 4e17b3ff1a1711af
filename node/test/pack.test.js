'use strict';

// The packed packages as a user gets them: the JavaScript package and, its optional dependencies, one
// package of programs for each platform that says where it runs; installed into a new folder, used
// from a program there, its declarations checked against a TypeScript program.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { repo, shippedBuild, windowsBuild, built } = require('./support/builds');

const root = path.join(__dirname, '..');
const canPack = ['harkwire', 'harkwire-app', 'harkwire-list'].every((name) => built(shippedBuild, name) &&
  built(windowsBuild, `${name}.exe`));
// scripts/pack-node.sh's output: the three tarballs' paths, one a line.
const given = process.env.HARKWIRE_NODE_TARBALLS;
const skip = given || canPack ? false : 'no tarballs given (HARKWIRE_NODE_TARBALLS) and the builds to pack are absent';

function tarList(tarball) {
  return execFileSync('tar', ['-tzf', tarball], { encoding: 'utf8' }).trim().split('\n').sort();
}

function tarManifest(tarball) {
  return JSON.parse(execFileSync('tar', ['-xzOf', tarball, 'package/package.json'], { encoding: 'utf8' }));
}

test('the packed packages, installed into a new folder', { skip, timeout: 300000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'harkwire-node-pack-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const tarballs = (given || execFileSync('bash', [path.join(repo, 'scripts', 'pack-node.sh')], { encoding: 'utf8' }))
    .trim().split('\n');
  const version = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8')).version;
  const [main, linux, windows] = tarballs;
  assert.deepEqual(tarballs.map((file) => path.basename(file)),
    [`harkwire-${version}.tgz`, `harkwire-linux-x64-gnu-${version}.tgz`, `harkwire-win32-x64-${version}.tgz`]);

  await t.test('the JavaScript package: no programs, no tests, each platform\'s package an optional dependency', () => {
    const files = tarList(main);
    for (const file of ['index.js', 'index.d.ts', 'lib/capture.js', 'lib/errors.js', 'lib/list.js',
      'lib/program.js', 'lib/run.js', 'lib/trail.js', 'package.json', 'README.md', 'LICENSE']) {
      assert.ok(files.includes(`package/${file}`), `package/${file} missing from ${files.join(' ')}`);
    }
    assert.deepEqual(files.filter((file) => /^package\/(test|node_modules|scripts|platforms|bin)\//.test(file)), []);
    const manifest = tarManifest(main);
    assert.equal(manifest.dependencies, undefined);
    assert.deepEqual(manifest.optionalDependencies, { 'harkwire-linux-x64-gnu': version, 'harkwire-win32-x64': version });
    assert.deepEqual([manifest.os, manifest.cpu, manifest.libc], [['linux', 'win32'], ['x64'], undefined]);
  });

  await t.test('each platform\'s package: its programs, and where it runs', () => {
    const cases = [
      [linux, 'harkwire-linux-x64-gnu', ['harkwire', 'harkwire-app', 'harkwire-list'], ['linux'], ['glibc']],
      [windows, 'harkwire-win32-x64', ['harkwire.exe', 'harkwire-app.exe', 'harkwire-list.exe'], ['win32'], undefined],
    ];
    for (const [tarball, name, programs, system, libc] of cases) {
      const files = tarList(tarball);
      assert.deepEqual(files, ['package/LICENSE', 'package/README.md',
        ...programs.map((program) => `package/bin/${program}`), 'package/package.json'].sort(), name);
      const manifest = tarManifest(tarball);
      assert.deepEqual([manifest.name, manifest.version, manifest.os, manifest.cpu, manifest.libc],
        [name, version, system, ['x64'], libc]);
    }
    // The Linux programs within glibc 2.31 and the manylinux libraries, as the CTest set checks them.
    const checked = execFileSync('/usr/bin/python3', [path.join(repo, 'tests', 'shipped', 'check_programs.py'), linux],
      { encoding: 'utf8' });
    assert.match(checked, /check_programs: 0 fault\(s\)/);
  });

  const app = path.join(dir, 'app');
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'consumer', version: '1.0.0', private: true }));
  // From the tarballs, not the registry: the JavaScript package and this platform's programs.
  execFileSync('npm', ['install', '--offline', '--no-audit', '--no-fund', main, process.platform === 'win32' ? windows : linux],
    { cwd: app, stdio: 'ignore' });

  await t.test('a program there finds the packed programs, which run and report their failure', () => {
    fs.copyFileSync(path.join(__dirname, 'fixtures', 'consumer.js'), path.join(app, 'consumer.js'));
    // No sound server to reach: the activation fails as on Windows with its audio service stopped.
    const empty = fs.mkdtempSync(path.join(dir, 'runtime-'));
    const env = { PATH: process.env.PATH, HOME: empty, XDG_RUNTIME_DIR: empty, PULSE_SERVER: 'unix:/nonexistent/harkwire-no-pulse' };
    const out = JSON.parse(execFileSync(process.execPath, ['consumer.js'], { cwd: app, env, encoding: 'utf8', timeout: 60000 }));
    const packed = process.platform === 'win32' ? ['harkwire-win32-x64', 'harkwire-app.exe'] : ['harkwire-linux-x64-gnu', 'harkwire-app'];
    assert.equal(out.program, path.join(fs.realpathSync(app), 'node_modules', packed[0], 'bin', packed[1]));
    assert.equal(out.executable, true);
    assert.deepEqual(out.capture, { harkwire: true, call: 'GetActivateResult', code: 0x88890010, status: 1 });
    assert.deepEqual(out.list, { harkwire: true, call: 'EnumAudioEndpoints', code: 0x88890010, status: 1 });
  });

  await t.test('a TypeScript program type-checks against the declarations', () => {
    fs.copyFileSync(path.join(__dirname, 'fixtures', 'consumer.ts'), path.join(app, 'consumer.ts'));
    fs.writeFileSync(path.join(app, 'tsconfig.json'), JSON.stringify({
      compilerOptions: { strict: true, noEmit: true, module: 'commonjs', target: 'es2022', types: ['node'],
        typeRoots: [path.join(root, 'node_modules', '@types')] },
      files: ['consumer.ts'],
    }));
    execFileSync(path.join(root, 'node_modules', '.bin', 'tsc'), ['--noEmit', '-p', 'tsconfig.json'], { cwd: app, encoding: 'utf8' });
  });

  await t.test('a TypeScript program that misuses the package is refused', () => {
    fs.writeFileSync(path.join(app, 'consumer.ts'),
      "import { capture } from 'harkwire';\ncapture(1234, { mode: 'everything' });\nconst n: string = capture(1).exitCode;\n");
    assert.throws(() => execFileSync(path.join(root, 'node_modules', '.bin', 'tsc'), ['--noEmit', '-p', 'tsconfig.json'],
      { cwd: app, encoding: 'utf8' }), (error) => /consumer\.ts\(2,.*TS2322/.test(error.stdout) && /consumer\.ts\(3,/.test(error.stdout));
  });
});
