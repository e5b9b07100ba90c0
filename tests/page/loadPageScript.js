'use strict';
// Loads page scripts (plain browser scripts that define globals) into a
// fresh context, so their pure helpers can be tested under node.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const PAGE_JS = path.join(__dirname, '..', '..', 'desktop', 'src', 'js');

function loadPageScripts(names, globals) {
  const context = vm.createContext(Object.assign({ console }, globals || {}));
  for (const name of names) {
    const file = path.join(PAGE_JS, name);
    vm.runInContext(fs.readFileSync(file, 'utf8'), context, { filename: file });
  }
  return context;
}

module.exports = { loadPageScripts, PAGE_JS };
