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

test('the packed program of each supported platform, run from outside app.asar', () => {
  const root = '/x/resources/app.asar/node_modules/harkwire';
  const unpacked = '/x/resources/app.asar.unpacked/node_modules/harkwire';
  const cases = [
    ['linux', 'harkwire', `${unpacked}/bin/linux-x64/harkwire`],
    ['linux', 'harkwire-list', `${unpacked}/bin/linux-x64/harkwire-list`],
    ['linux', 'harkwire-app', `${unpacked}/bin/linux-x64/harkwire-app`],
    ['win32', 'harkwire', `${unpacked}/bin/win32-x64/harkwire.exe`],
    ['win32', 'harkwire-app', `${unpacked}/bin/win32-x64/harkwire-app.exe`],
    ['win32', 'harkwire-list', `${unpacked}/bin/win32-x64/harkwire-list.exe`],
  ];
  for (const [platform, name, file] of cases) {
    assert.equal(programPath(name, undefined, { platform, arch: 'x64', root }), file, `${platform} ${name}`);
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
