'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { programPath, unpackedPath } = require('../lib/program');
const { HarkwireProgramError } = require('../lib/errors');

test('a path inside app.asar is mapped to app.asar.unpacked, and no other path changes', () => {
  const cases = [
    ['/opt/App/resources/app.asar/node_modules/harkwire/bin/linux-x64/harkwire',
      '/opt/App/resources/app.asar.unpacked/node_modules/harkwire/bin/linux-x64/harkwire'],
    ['C:\\Program Files\\App\\resources\\app.asar\\node_modules\\harkwire\\bin\\win32-x64\\harkwire.exe',
      'C:\\Program Files\\App\\resources\\app.asar.unpacked\\node_modules\\harkwire\\bin\\win32-x64\\harkwire.exe'],
    ['/opt/App/resources/app.asar', '/opt/App/resources/app.asar.unpacked'],
    ['/opt/App/resources/app.asar.unpacked/harkwire', '/opt/App/resources/app.asar.unpacked/harkwire'],
    ['/opt/App/resources/myapp.asar/harkwire', '/opt/App/resources/myapp.asar/harkwire'],
    ['/opt/App/resources/app.asarx/harkwire', '/opt/App/resources/app.asarx/harkwire'],
    ['/home/me/harkwire/build/host/harkwire', '/home/me/harkwire/build/host/harkwire'],
  ];
  for (const [from, to] of cases) assert.equal(unpackedPath(from), to, from);
});

test('the packed program of each supported platform, from its own package, run from outside app.asar', () => {
  const root = '/x/resources/app.asar/node_modules/harkwire';
  const unpacked = '/x/resources/app.asar.unpacked/node_modules';
  const findPackage = (name, from) => {
    assert.equal(from, root);
    return `/x/resources/app.asar/node_modules/${name}`;
  };
  const cases = [
    ['linux', 'harkwire', `${unpacked}/harkwire-linux-x64-gnu/bin/harkwire`],
    ['linux', 'harkwire-list', `${unpacked}/harkwire-linux-x64-gnu/bin/harkwire-list`],
    ['linux', 'harkwire-app', `${unpacked}/harkwire-linux-x64-gnu/bin/harkwire-app`],
    ['win32', 'harkwire', `${unpacked}/harkwire-win32-x64/bin/harkwire.exe`],
    ['win32', 'harkwire-app', `${unpacked}/harkwire-win32-x64/bin/harkwire-app.exe`],
    ['win32', 'harkwire-list', `${unpacked}/harkwire-win32-x64/bin/harkwire-list.exe`],
  ];
  for (const [platform, name, file] of cases) {
    assert.equal(programPath(name, undefined, { platform, arch: 'x64', root, glibc: '2.31', findPackage }), file,
      `${platform} ${name}`);
  }
});

test('the Linux programs run on glibc 2.31 and later; on an older glibc or another C library, an error that says so', () => {
  const findPackage = (name) => `/n/node_modules/${name}`;
  const cases = [
    ['2.31', null],
    ['2.36', null],
    ['2.100', null],
    ['3.0', null],
    ['2.30', /need the GNU C Library \(glibc\) 2\.31 or later; this system has 2\.30$/],
    ['2.17', /this system has 2\.17$/],
    ['1.99', /this system has 1\.99$/],
    [null, /glibc\) 2\.31 or later, and this system has another C library \(musl\?\)/],
  ];
  for (const [glibc, refused] of cases) {
    const find = () => programPath('harkwire', undefined, { platform: 'linux', arch: 'x64', glibc, findPackage });
    if (refused) {
      assert.throws(find, (error) => error instanceof HarkwireProgramError && error.platform === 'linux-x64' &&
        refused.test(error.message), String(glibc));
    } else {
      assert.equal(find(), '/n/node_modules/harkwire-linux-x64-gnu/bin/harkwire', String(glibc));
    }
  }
  // Windows has no glibc to ask about.
  assert.equal(programPath('harkwire', undefined, { platform: 'win32', arch: 'x64', glibc: null, findPackage }),
    '/n/node_modules/harkwire-win32-x64/bin/harkwire.exe');
});

test('a platform package that is not installed gets an error that names it', () => {
  for (const [platform, name] of [['linux', 'harkwire-linux-x64-gnu'], ['win32', 'harkwire-win32-x64']]) {
    assert.throws(() => programPath('harkwire', undefined, { platform, arch: 'x64', glibc: '2.36', findPackage: () => null }),
      (error) => error instanceof HarkwireProgramError && error.message.includes(`the package ${name}, which is not installed`));
  }
});

test('another platform gets an error that names it', () => {
  for (const [platform, arch] of [['darwin', 'arm64'], ['linux', 'arm64'], ['win32', 'ia32']]) {
    assert.throws(() => programPath('harkwire', undefined, { platform, arch }),
      (error) => error instanceof HarkwireProgramError && error.platform === `${platform}-${arch}` &&
        error.message.includes(`${platform}-${arch}`));
  }
});

test('a program of the caller\'s own wins on any platform, outside app.asar too', () => {
  assert.equal(programPath('harkwire', '/usr/local/bin/harkwire', { platform: 'darwin', arch: 'arm64' }), '/usr/local/bin/harkwire');
  assert.equal(programPath('harkwire-list', '/a/app.asar/hl', { platform: 'linux', arch: 'x64' }), '/a/app.asar.unpacked/hl');
  assert.throws(() => programPath('harkwire', ''), TypeError);
});
