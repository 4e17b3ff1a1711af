'use strict';

// The errors a caller can act on: what harkwire reported, a bad call, a program that is not there.

/** A failure harkwire reported: the call that failed, its result code and harkwire's exit status. */
class HarkwireError extends Error {
  constructor(message, { call, code, status, line }) {
    super(message);
    this.name = 'HarkwireError';
    this.call = call;
    this.code = code;
    this.status = status;
    this.line = line;
  }
}

/** Arguments harkwire or harkwire-list would refuse, or a usage line one of them printed. */
class HarkwireUsageError extends Error {
  constructor(message, { status = null } = {}) {
    super(message);
    this.name = 'HarkwireUsageError';
    this.status = status;
  }
}

/** The program is missing, cannot be started, or there is none for this platform. */
class HarkwireProgramError extends Error {
  constructor(message, { path = null, platform = null, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'HarkwireProgramError';
    this.path = path;
    this.platform = platform;
  }
}

module.exports = { HarkwireError, HarkwireUsageError, HarkwireProgramError };
