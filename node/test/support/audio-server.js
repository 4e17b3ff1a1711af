'use strict';

// A private sound server for the tests, in a folder of its own, with one null sink: PulseAudio, or
// PipeWire with WirePlumber and its PulseAudio server (on a private session bus). Only the
// processes started here are stopped, each by its pid.

const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function run(file, args, env) {
  return new Promise((resolve) => {
    execFile(file, args, { env, timeout: 5000 }, (error, stdout, stderr) => {
      resolve({ ok: !error, out: stdout, err: stderr });
    });
  });
}

class AudioServer {
  /** kind: 'pulseaudio' or 'pipewire'. */
  constructor(kind) {
    this.kind = kind;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), `harkwire-node-${kind}-`));
    fs.mkdirSync(path.join(this.dir, 'pulse'), { mode: 0o700 });
    this.children = [];
    const socket = kind === 'pulseaudio' ? `${this.dir}/native` : `${this.dir}/pulse/native`;
    this.env = {
      PATH: process.env.PATH,
      LANG: 'C.UTF-8',
      XDG_RUNTIME_DIR: this.dir,
      HOME: this.dir, // the cookie and any state stay in the private folder
      PULSE_RUNTIME_PATH: `${this.dir}/pulse`,
      PULSE_SERVER: `unix:${socket}`,
      DBUS_SESSION_BUS_ADDRESS: kind === 'pulseaudio' ? 'disabled:' : `unix:path=${this.dir}/bus`,
    };
  }

  /** Programs this server needs that the machine lacks. */
  static missing(kind) {
    const programs = kind === 'pulseaudio' ? ['pulseaudio', 'pactl', 'pacat', 'parec']
      : ['dbus-daemon', 'pipewire', 'wireplumber', 'pipewire-pulse', 'pactl', 'pacat', 'pw-cli'];
    return programs.filter((name) => !(process.env.PATH || '').split(':').some((dir) => fs.existsSync(path.join(dir, name))));
  }

  /** Starts `argv` with its output in `name`.log, whose path the child keeps as `logPath`. */
  start_(argv, name) {
    const logPath = path.join(this.dir, `${name}.log`);
    const log = fs.openSync(logPath, 'w');
    const child = spawn(argv[0], argv.slice(1), { env: this.env, stdio: ['ignore', log, log] });
    fs.closeSync(log);
    child.logPath = logPath;
    child.exited = new Promise((resolve) => child.on('exit', resolve).on('error', resolve));
    this.children.push(child);
    return child;
  }

  async step(what, attempt, ms = 15000) {
    const deadline = Date.now() + ms;
    let last = '';
    for (;;) {
      const result = await attempt();
      if (result === true) return;
      last = result;
      for (const child of this.children) {
        if (child.exitCode !== null || child.signalCode !== null) {
          throw new Error(`${what}: ${child.spawnfile} (pid ${child.pid}) has exited; see ${this.dir}`);
        }
      }
      if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms (${last})`);
      await sleep(50);
    }
  }

  pactl(...args) {
    return run('pactl', args, this.env);
  }

  async answers(...args) {
    const r = await this.pactl(...args);
    return r.ok || `pactl ${args.join(' ')}: ${r.err.trim()}`;
  }

  async start() {
    if (this.kind === 'pulseaudio') {
      this.start_(['pulseaudio', '-n', '--daemonize=no', '--system=false', '--exit-idle-time=-1', '--use-pid-file=no',
        '--disable-shm=yes', '--load=module-null-sink sink_name=null',
        `--load=module-native-protocol-unix auth-anonymous=1 socket=${this.dir}/native`], 'pulseaudio');
      await this.step('pulseaudio answering', () => this.answers('info'));
      // The null sink renders in blocks of up to 2 s while no reader asks for less: a low-latency
      // reader spares each capture the wait for a block's end.
      this.start_(['parec', '--latency-msec=5', '--format=u8', '--rate=8000', '--channels=1', '-d', 'null.monitor'], 'parec');
      await sleep(2200);
      return;
    }
    const exists = (name) => async () => fs.existsSync(path.join(this.dir, name)) || `no ${name}`;
    this.start_(['dbus-daemon', '--session', '--nofork', '--nopidfile', `--address=unix:path=${this.dir}/bus`], 'dbus-daemon');
    await this.step('dbus-daemon making its socket', exists('bus'));
    this.start_(['pipewire'], 'pipewire');
    await this.step('pipewire making its socket', exists('pipewire-0'));
    this.start_(['wireplumber'], 'wireplumber');
    await this.step('wireplumber connecting to pipewire', async () => {
      const r = await run('pw-cli', ['ls', 'Client'], this.env);
      return (r.ok && r.out.includes('WirePlumber')) || 'no WirePlumber client yet';
    });
    this.start_(['pipewire-pulse'], 'pipewire-pulse');
    await this.step('pipewire-pulse answering', () => this.answers('info'));
    // Not named "null": PipeWire reads that as no name, and WirePlumber never makes it the default.
    await this.step('a null sink', () => this.answers('load-module', 'module-null-sink', 'sink_name=test_sink'));
    await this.step('the null sink as the default', () => this.answers('set-default-sink', 'test_sink'));
    await this.step('the null sink showing as the default', async () => {
      const r = await this.pactl('get-default-sink');
      return (r.ok && r.out.startsWith('test_sink')) || `default: ${r.out.trim()}`;
    });
  }

  /**
   * Plays a raw file (float, stereo, 48 kHz) with pacat; the player's process. Its 200 ms buffer
   * keeps it from running dry on a busy machine, where a player's own dropouts would show in the
   * capture.
   */
  play(file) {
    return this.start_(['pacat', '--format=float32le', '--rate=48000', '--channels=2', '--latency-msec=200', file],
      `pacat-${path.basename(file)}`);
  }

  /**
   * pacat copied into this server's folder as `name`, a program of that name for harkwire-app to
   * follow; its path.
   */
  namedPlayer(name) {
    const file = path.join(this.dir, name);
    fs.copyFileSync(fs.realpathSync('/usr/bin/pacat'), file);
    fs.chmodSync(file, 0o755);
    return file;
  }

  /** Stops every process started here, the last started first, by its pid. */
  async stop() {
    for (const child of this.children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await child.exited;
        clearTimeout(timer);
      }
    }
    this.children = [];
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { AudioServer };
