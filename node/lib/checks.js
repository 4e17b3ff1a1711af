'use strict';

// The arguments harkwire-app would refuse, refused at the call instead, where the caller can see
// which one.

const { HarkwireUsageError } = require('./errors');

/** A pid from 0 to 2^32-1, or a program's file name. */
function checkedTarget(target) {
  if (typeof target === 'string') {
    if (target === '' || /[\\/\0]/.test(target)) {
      throw new HarkwireUsageError(`a program name must be a file name, not ${JSON.stringify(target)}`);
    }
    // harkwire-app reads a target of digits alone as a pid.
    if (/^\d+$/.test(target)) {
      throw new HarkwireUsageError(`a program name of digits alone would be taken for a pid: give the number ${target}`);
    }
    return target;
  }
  if (!Number.isInteger(target) || target < 0 || target > 0xffffffff) {
    throw new HarkwireUsageError(`pid must be an integer from 0 to 4294967295 (or a program name), not ${String(target)}`);
  }
  return target;
}

function checkedMode(mode) {
  if (mode !== 'include' && mode !== 'exclude') {
    throw new HarkwireUsageError(`mode must be 'include' or 'exclude', not ${String(mode)}`);
  }
  return mode;
}

function checkedFlag(name, value) {
  if (typeof value !== 'boolean') throw new HarkwireUsageError(`${name} must be true or false, not ${String(value)}`);
  return value;
}

// The label is one argument to harkwire-app and comes back in its source line: one line of text.
function checkedLabel(label) {
  if (typeof label !== 'string' || label === '' || /[\0\r\n]/.test(label)) {
    throw new HarkwireUsageError(`label must be a non-empty string on one line, not ${JSON.stringify(label)}`);
  }
  return label;
}

module.exports = { checkedTarget, checkedMode, checkedFlag, checkedLabel };
