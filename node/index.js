'use strict';

const { capture, Capture } = require('./lib/capture');
const { list } = require('./lib/list');
const { programPath, unpackedPath } = require('./lib/program');
const { HarkwireError, HarkwireUsageError, HarkwireProgramError } = require('./lib/errors');

module.exports = {
  capture,
  list,
  Capture,
  programPath,
  unpackedPath,
  HarkwireError,
  HarkwireUsageError,
  HarkwireProgramError,
};
