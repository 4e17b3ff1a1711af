/// <reference types="node" />
import { EventEmitter } from 'node:events';
import { Readable } from 'node:stream';

/** What the samples are: always 48000 frames/s, 2 channels, 32-bit float from harkwire 0.1. */
export interface Format {
  sampleRate: number;
  channels: number;
  bitsPerSample: number;
}

export type Mode = 'include' | 'exclude';

/** How stop() ends the program: SIGINT (Linux), or closing the reader's end of its output (Windows). */
export type StopMethod = 'signal' | 'close-output';

export interface CaptureOptions {
  /** 'include' (the default): the process and every process it started; 'exclude': all sound but theirs. */
  mode?: Mode;
  /** A harkwire of your own instead of the packed one (run only for a pid on Windows with keepTime off). */
  program?: string;
  /** A harkwire-app of your own instead of the packed one (run for every other capture). */
  appProgram?: string;
  /** Chosen by platform unless given. */
  stopMethod?: StopMethod;
  /** The program's environment; process.env unless given. */
  env?: NodeJS.ProcessEnv;
  /** Aborting it stops the capture as stop() does. */
  signal?: AbortSignal;
  /**
   * Silence on the monotonic clock while no samples come, so that the stream's length follows the
   * wall clock from the FORMAT line (harkwire-app keeps it). On by default on Windows (no packets
   * come there while nothing plays), off on Linux (the engine keeps time itself). On Windows a pid
   * capture with keepTime off runs plain harkwire: no 'gone' event then, and `follow` changes nothing.
   */
  keepTime?: boolean;
  /**
   * true (the default): the capture goes on after its process has gone (by name: silence, then the
   * next process of the program); false: it ends (status 0) once its target has gone.
   */
  follow?: boolean;
  /** @deprecated Not used: a capture runs harkwire-app, which looks programs up itself. */
  listProgram?: string;
}

/** A process a capture takes or has lost ('target' and 'gone' events, from harkwire-app's lines). */
export interface TargetEvent {
  pid: number;
  /** The process's program name as harkwire-list shows it; null where it could not be read. */
  program: string | null;
  /** Where in the stream it took effect, in frames from its first sample. */
  at: number;
}

export interface ListOptions {
  /** A harkwire-list of your own instead of the packed one. */
  program?: string;
  env?: NodeJS.ProcessEnv;
  signal?: AbortSignal;
}

/** A running capture: the raw samples as a stream of Buffers, ending on a whole frame. */
export declare class Capture extends Readable {
  /** From the program's FORMAT line; rejects when the capture could not start. */
  readonly format: Promise<Format>;
  /** The trail's lines so far, without their line ends. */
  readonly trail: string[];
  /** The process id of the program the capture runs (harkwire-app, or harkwire); undefined when it could not be started. */
  readonly childPid: number | undefined;
  /** The pid captured now; null between targets, after a 'gone' and once the capture has ended. */
  readonly target: number | null;
  /** The program's exit status once it has ended, else null. */
  readonly exitCode: number | null;
  /** Resolves with 0 once the program has ended with status 0; rejects with the failure otherwise. */
  stop(): Promise<number>;

  on(event: 'trail', listener: (line: string) => void): this;
  /**
   * 'target': a process is captured from here on; 'gone': it has ended. From harkwire-app's lines: a
   * pid capture on Windows with keepTime off runs plain harkwire, and gets neither.
   */
  on(event: 'target' | 'gone', listener: (target: TargetEvent) => void): this;
  on(event: 'data', listener: (chunk: Buffer) => void): this;
  on(event: 'error', listener: (error: Error) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'trail', listener: (line: string) => void): this;
  once(event: 'target' | 'gone', listener: (target: TargetEvent) => void): this;
  once(event: 'data', listener: (chunk: Buffer) => void): this;
  once(event: 'error', listener: (error: Error) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
  [Symbol.asyncIterator](): AsyncIterableIterator<Buffer>;
}

export interface ShareOptions {
  /** 'include' (the default): the process (by name: the program's process that plays) and its children; 'exclude': all sound but theirs. */
  mode?: Mode;
  /** The device's description, as programs that list capture devices show it. */
  label: string;
  /** true (the default): by name, the next process of the program after one has gone; false: the share ends (status 0) once its target has gone. */
  follow?: boolean;
  /** A harkwire-app of your own instead of the packed one. */
  appProgram?: string;
  /** harkwire-app's environment; process.env unless given. */
  env?: NodeJS.ProcessEnv;
  /** Aborting it stops the share as stop() does. */
  signal?: AbortSignal;
}

/** The capture device a share offers, from harkwire-app's `[app] source` line. */
export interface SourceDevice {
  /** The name a program records it by (`parec -d NAME`, `pw-record --target NAME`). */
  name: string;
  /** The label it was given, shown as its description. */
  label: string;
  /** The server it is on: 'pulse' (a PulseAudio server, or PipeWire's) or 'pipewire' (PipeWire natively). */
  server: string;
}

/** A running share: harkwire-app offering the capture as a capture device until stop(). */
export declare class Share extends EventEmitter {
  /** Resolves once the device is there; rejects with the failure when it could not be offered. */
  readonly ready: Promise<SourceDevice>;
  /** The trail's lines so far, without their line ends. */
  readonly trail: string[];
  /** harkwire-app's process id; undefined when it could not be started. */
  readonly childPid: number | undefined;
  /** The pid captured now; null between targets, after a 'gone' and once the share has ended. */
  readonly target: number | null;
  /** harkwire-app's exit status once it has ended, else null. */
  readonly exitCode: number | null;
  /** Resolves with 0 once harkwire-app has ended and the device is gone; rejects with the failure otherwise. */
  stop(): Promise<number>;

  on(event: 'trail', listener: (line: string) => void): this;
  on(event: 'target' | 'gone', listener: (target: TargetEvent) => void): this;
  /** A share that failed once its device was there (always emitted then), or before (only to a listener). */
  on(event: 'error', listener: (error: Error) => void): this;
  /** harkwire-app has ended: its status (0 for a stop, or for follow: false once the target has gone); null for a signal. */
  on(event: 'exit', listener: (status: number | null) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'trail', listener: (line: string) => void): this;
  once(event: 'target' | 'gone', listener: (target: TargetEvent) => void): this;
  once(event: 'error', listener: (error: Error) => void): this;
  once(event: 'exit', listener: (status: number | null) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
}

export type ListState = 'playing' | 'paused';

/** One row of harkwire-list --json. */
export interface ListRow {
  /** The pid to give capture(). */
  pid: number;
  /** The program's file name. */
  program: string;
  state: ListState;
  /** How many streams the row holds. */
  streams: number;
  /** The pids of the streams' owners where they differ from pid. */
  owners: number[];
  /** A stream of the row fits several processes. */
  ambiguous: boolean;
}

/** A number is a pid; a string is a program name as harkwire-list's PROGRAM column shows it. */
export declare function capture(target: number | string, options?: CaptureOptions): Capture;
/**
 * Offers the capture as a capture device named by `label` until stop() (Linux only: elsewhere a
 * HarkwireUsageError at the call). A number is a pid; a string a program name, as for capture().
 */
export declare function share(target: number | string, options: ShareOptions): Share;
export declare function list(options?: ListOptions): Promise<ListRow[]>;

/** The packed program for this platform, or `own` outside app.asar. */
export declare function programPath(name: 'harkwire' | 'harkwire-app' | 'harkwire-list', own?: string): string;
/** The same path with an `app.asar` folder replaced by `app.asar.unpacked`. */
export declare function unpackedPath(file: string): string;

/** A failure harkwire, harkwire-app or harkwire-list reported, or an end that was not a stop. */
export declare class HarkwireError extends Error {
  readonly name: 'HarkwireError';
  /** The call that failed as the trail names it (GetActivateResult, GetNextPacketSize, ...); null when no line named one. */
  readonly call: string | null;
  /** Its result code (an HRESULT as an unsigned number; a system error number for LoadLibrary); null when the line has none. */
  readonly code: number | null;
  /** The exit status; null when the program was ended by a signal. */
  readonly status: number | null;
  /** The trail's line that reported it. */
  readonly line: string | null;
}

/** Arguments that the programs would refuse, or a usage line one of them printed. */
export declare class HarkwireUsageError extends Error {
  readonly name: 'HarkwireUsageError';
  readonly status: number | null;
}

/** The program is missing or cannot be started, or there is none for this platform. */
export declare class HarkwireProgramError extends Error {
  readonly name: 'HarkwireProgramError';
  readonly path: string | null;
  /** The platform ("darwin-arm64", ...) that has no packed program. */
  readonly platform: string | null;
}
