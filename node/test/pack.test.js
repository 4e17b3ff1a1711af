'use strict';

// The packed package as a user gets it: one tarball with both platforms' programs, installed into
// a new folder, used from a program there, its declarations checked against a TypeScript program.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { hostBuild, windowsBuild, built } = require('./support/builds');

const root = path.join(__dirname, '..');
const canPack = ['harkwire', 'harkwire-app', 'harkwire-list'].every((name) => built(hostBuild, name) &&
  built(windowsBuild, `${name}.exe`));
const given = process.env.HARKWIRE_NODE_TARBALL;
const skip = given || canPack ? false : 'no tarball given (HARKWIRE_NODE_TARBALL) and the builds to pack are absent';

test('the packed package, installed into a new folder', { skip, timeout: 300000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'harkwire-node-pack-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  let tarball = given;
  if (!tarball) {
    execFileSync('npm', ['pack', '--pack-destination', dir], { cwd: root, stdio: 'ignore' });
    tarball = path.join(dir, fs.readdirSync(dir).find((name) => name.endsWith('.tgz')));
  }
  const version = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8')).version;
  assert.equal(path.basename(tarball), `harkwire-${version}.tgz`);

  await t.test('one tarball with both platforms\' programs and no tests', () => {
    const files = execFileSync('tar', ['-tzf', tarball], { encoding: 'utf8' }).trim().split('\n').sort();
    for (const file of ['bin/linux-x64/harkwire', 'bin/linux-x64/harkwire-app', 'bin/linux-x64/harkwire-list',
      'bin/win32-x64/harkwire.exe', 'bin/win32-x64/harkwire-app.exe', 'bin/win32-x64/harkwire-list.exe', 'index.js', 'index.d.ts', 'lib/capture.js', 'lib/errors.js', 'lib/list.js',
      'lib/program.js', 'lib/run.js', 'lib/trail.js', 'package.json', 'README.md', 'LICENSE']) {
      assert.ok(files.includes(`package/${file}`), `package/${file} missing from ${files.join(' ')}`);
    }
    assert.deepEqual(files.filter((file) => /^package\/(test|node_modules|scripts)\//.test(file)), []);
    const manifest = JSON.parse(execFileSync('tar', ['-xzOf', tarball, 'package/package.json'], { encoding: 'utf8' }));
    assert.equal(manifest.dependencies, undefined);
  });

  const app = path.join(dir, 'app');
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'consumer', version: '1.0.0', private: true }));
  execFileSync('npm', ['install', '--offline', '--no-audit', '--no-fund', tarball], { cwd: app, stdio: 'ignore' });

  await t.test('a program there finds the packed programs, which run and report their failure', () => {
    fs.copyFileSync(path.join(__dirname, 'fixtures', 'consumer.js'), path.join(app, 'consumer.js'));
    // No sound server to reach: the activation fails as on Windows with its audio service stopped.
    const empty = fs.mkdtempSync(path.join(dir, 'runtime-'));
    const env = { PATH: process.env.PATH, HOME: empty, XDG_RUNTIME_DIR: empty, PULSE_SERVER: 'unix:/nonexistent/harkwire-no-pulse' };
    const out = JSON.parse(execFileSync(process.execPath, ['consumer.js'], { cwd: app, env, encoding: 'utf8', timeout: 60000 }));
    const platform = process.platform === 'win32' ? 'win32-x64/harkwire-app.exe' : 'linux-x64/harkwire-app';
    assert.equal(out.program, path.join(fs.realpathSync(app), 'node_modules', 'harkwire', 'bin', ...platform.split('/')));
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
