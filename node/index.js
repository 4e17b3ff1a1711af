'use strict';

const { capture, Capture } = require('./lib/capture');
const { share, Share } = require('./lib/share');
const { list } = require('./lib/list');
const { programPath, unpackedPath } = require('./lib/program');
const { HarkwireError, HarkwireUsageError, HarkwireProgramError } = require('./lib/errors');

module.exports = {
  capture,
  share,
  list,
  Capture,
  Share,
  programPath,
  unpackedPath,
  HarkwireError,
  HarkwireUsageError,
  HarkwireProgramError,
};
