'use strict';

// What harkwire-list said while a name test ran, for its failure message: a capture by name sees a
// player only through harkwire-list, so a player it never took is told apart from a player that
// never played, or a list that failed, by these answers.

const { performance } = require('node:perf_hooks');
const { list } = require('../..');

/**
 * Asks harkwire-list every 250 ms, as the package does, until stop(); keeps when each answer came,
 * how long it took, and the rows of program `name` or the failure.
 */
function listLog(name, program, env) {
  const started = performance.now();
  const lines = [];
  const at = () => ((performance.now() - started) / 1000).toFixed(3).padStart(7);
  let stopped = false;
  let timer = null;
  const ask = async () => {
    const asked = performance.now();
    let said;
    try {
      const rows = await list({ program, env });
      said = rows.filter((r) => r.program === name).map((r) => `${r.pid}:${r.state}`).join(' ') || 'none of it';
    } catch (error) {
      said = `failed: ${error}`;
    }
    lines.push(`${at()} s (+${((performance.now() - asked) / 1000).toFixed(3)}) ${said}`);
    if (!stopped) timer = setTimeout(ask, 250);
  };
  ask();
  return {
    mark: (what) => lines.push(`${at()} s ${what}`),
    stop: () => {
      stopped = true;
      clearTimeout(timer);
    },
    toString: () => `harkwire-list's answers:\n${lines.slice(-80).join('\n')}`,
  };
}

module.exports = { listLog };
