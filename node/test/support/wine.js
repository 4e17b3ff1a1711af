'use strict';

// The Windows build under Wine for the tests: a private prefix (made once, kept in the build tree)
// with a server of its own while the tests run, a wrapper that the package starts as its harkwire or
// harkwire-app, and scene processes: real Windows processes for harkwire-app to follow by pid. The
// wrapper runs harkwire.exe or harkwire-app.exe beside the test engine's Mmdevapi.dll, which plays
// the script that HARKWIRE_ENGINE_SCRIPT names.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { windowsBuild, repo } = require('./builds');

const engineApp = path.join(windowsBuild, 'tests', 'wine', 'app-engine');
const noEntryApp = path.join(windowsBuild, 'tests', 'wine', 'app-no-entry');
const prefix = process.env.HARKWIRE_NODE_WINE_PREFIX || path.join(repo, 'build', 'node-wine-prefix');

function findProgram(names, dirs) {
  for (const dir of [...dirs, ...(process.env.PATH || '').split(':')]) {
    for (const name of names) {
      const file = path.join(dir, name);
      if (fs.existsSync(file)) return file;
    }
  }
  return null;
}

const wine = findProgram(['wine64', 'wine'], ['/usr/lib/wine']);
const wineserver = findProgram(['wineserver'], ['/usr/lib/wine']);
const wineboot = findProgram(['wineboot'], []);

/** Why the Wine tests cannot run here, or false. */
function skipReason() {
  if (process.platform !== 'linux') return 'the Windows build runs under Wine on Linux only';
  for (const file of [path.join(engineApp, 'harkwire.exe'), path.join(engineApp, 'list_scene.exe'),
    path.join(windowsBuild, 'harkwire-app.exe')]) {
    if (!fs.existsSync(file)) return `no Windows build (${file}): build the windows preset`;
  }
  if (!wine || !wineserver || !wineboot) return 'Wine is not installed';
  return false;
}

function baseEnv() {
  const env = { ...process.env, WINEPREFIX: prefix, WINEDEBUG: '-all', WINEARCH: 'win64', LC_ALL: 'C.UTF-8',
    WINEDLLOVERRIDES: 'mscoree,mshtml,winemenubuilder.exe=;mmdevapi=n' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

// Runs a Wine program to its end. Its streams go nowhere: the prefix's services that it starts
// would hold pipes open long after it ends.
function run(file, args, timeout) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { env: { ...baseEnv(), WINEDLLOVERRIDES: 'mscoree,mshtml,winemenubuilder.exe=d' }, stdio: 'ignore' });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.on('error', reject);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      if (code === 0) resolve();
      else reject(new Error(`${path.basename(file)} ${args.join(' ')}: status ${code}, signal ${signal} (deadline ${timeout} ms)`));
    });
  });
}

/** Makes the prefix if it is not there yet, and starts its own server. */
async function startWine() {
  if (!fs.existsSync(path.join(prefix, 'system.reg'))) {
    fs.mkdirSync(prefix, { recursive: true });
    await run(wineboot, ['-i'], 300000);
    await run(wineserver, ['-w'], 120000);
  }
  await run(wineserver, ['-p'], 60000);
  // The prefix's services start now, not inside a test's first run (they would hold its pipes).
  await run(wine, ['cmd', '/c', 'exit'], 120000);
}

/** Stops this prefix's server, and no other. */
function stopWine() {
  execFileSync(wineserver, ['-k'], { env: baseEnv(), stdio: 'ignore', timeout: 60000 });
}

/**
 * A folder with a wrapper that runs harkwire.exe (or harkwire-app.exe) under Wine, and the env that
 * gives it `script`. app: 'engine' (the test engine) or 'no-entry' (an engine without the activation
 * entry point). A harkwire-app.exe that the build has not put beside the engine is copied beside a
 * copy of it here, as Windows loads Mmdevapi.dll from the program's folder.
 */
function wineHarkwire(script, { app = 'engine', overrides, exe: name = 'harkwire' } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'harkwire-node-wine-'));
  const appDir = app === 'engine' ? engineApp : noEntryApp;
  let exe = path.join(appDir, `${name}.exe`);
  if (!fs.existsSync(exe)) {
    exe = path.join(dir, `${name}.exe`);
    fs.copyFileSync(path.join(windowsBuild, `${name}.exe`), exe);
    fs.copyFileSync(path.join(appDir, 'Mmdevapi.dll'), path.join(dir, 'Mmdevapi.dll'));
  }
  const program = path.join(dir, `${name}-under-wine`);
  fs.writeFileSync(program, `#!/bin/sh\nexec '${wine}' '${exe}' "$@"\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(dir, 'script.txt'), script);
  const env = { ...baseEnv(), HARKWIRE_ENGINE_SCRIPT: `Z:${dir}/script.txt`, HARKWIRE_ENGINE_RECORD: `Z:${dir}/record.txt` };
  if (overrides) env.WINEDLLOVERRIDES = overrides;
  return {
    program,
    env,
    record: () => {
      try {
        return fs.readFileSync(path.join(dir, 'record.txt'), 'utf8').replace(/\r/g, '');
      } catch {
        return '';
      }
    },
    remove: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}

/**
 * A real Windows process under the prefix (list_scene.exe, which waits for its stop file), for
 * harkwire-app to follow by pid: resolves with `{ pid, exited, stop() }` once it has written its pid.
 */
async function startScene() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'harkwire-node-scene-'));
  const child = spawn(wine, [path.join(engineApp, 'list_scene.exe'), `Z:${dir}`, 'scene'], { env: baseEnv(), stdio: 'ignore' });
  const exited = new Promise((resolve) => child.on('exit', resolve).on('error', resolve));
  const pidFile = path.join(dir, 'scene.pid');
  const deadline = Date.now() + 60000;
  while (!fs.existsSync(pidFile)) {
    if (child.exitCode !== null || Date.now() > deadline) {
      throw new Error(`list_scene.exe wrote no pid (status ${child.exitCode}) within 60 s`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const pid = Number(fs.readFileSync(pidFile, 'utf8').trim());
  let stopped = null;
  return {
    pid,
    exited,
    /** Ends the process (its stop file), and resolves once it has ended; again, at once. */
    stop: () => {
      if (stopped === null) {
        fs.writeFileSync(path.join(dir, 'stop'), '');
        stopped = exited.then(() => fs.rmSync(dir, { recursive: true, force: true }));
      }
      return stopped;
    },
  };
}

module.exports = { skipReason, startWine, stopWine, wineHarkwire, startScene };
