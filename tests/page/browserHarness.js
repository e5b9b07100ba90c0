'use strict';
// What the page tests share: the fixture world (hub, real client, engine),
// headless Chromium, and a page opened with the stand-ins for the plug-in
// and the shell injected before its scripts run.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');
const { startPageServer } = require('./pageServer');

const REPO = path.join(__dirname, '..', '..');
const TALVORN_HOST = process.env.VELMO_TALVORN_HOST || path.join(REPO, 'build', 'tests', 'host', 'talvorn_host');
const SETUP_MS = 120000;
// A loopback port where nothing listens.
const NOWHERE = 'http://127.0.0.1:9';

async function waitFor(condition, what, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value)
      return value;
    if (Date.now() > deadline)
      throw new Error(`timed out waiting for ${what}`);
    await new Promise(resolve => setTimeout(resolve, 50));
  }
}

/* Starts the fixture and the page server; `stop` ends both. */
async function startWorld() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-page-'));
  const fixture = spawn('/usr/bin/python3', [path.join(__dirname, 'page_fixture.py'), work, TALVORN_HOST],
                        { stdio: ['pipe', 'pipe', 'inherit'] });
  const firstLine = new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: fixture.stdout });
    lines.once('line', resolve);
    fixture.once('exit', code => reject(new Error(`the fixture ended (${code}) before it was ready`)));
    setTimeout(() => reject(new Error('the fixture did not start in time')), SETUP_MS).unref();
  });
  const info = JSON.parse(await firstLine);
  const server = await startPageServer();
  return {
    info,
    work,
    pageUrl: server.url,
    async stop() {
      server.close();
      const ended = new Promise(resolve => fixture.once('exit', resolve));
      fixture.stdin.end();
      await ended;
      fs.rmSync(work, { recursive: true, force: true });
    },
  };
}

/* One GET of the engine's API with the token. */
function engineGet(world, target) {
  const separator = target.includes('?') ? '&' : '?';
  const url = `${world.info.address}${target.replace(/^\//, '')}${separator}auth_token=${world.info.token}`;
  return new Promise((resolve, reject) => {
    http.get(url, answer => {
      let body = '';
      answer.setEncoding('utf8');
      answer.on('data', chunk => { body += chunk; });
      answer.on('end', () => resolve({ status: answer.statusCode, body }));
    }).on('error', reject);
  });
}

/* `extraArgs` for tests that need more of Chromium (see player.test.js). */
async function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--component-updater=url-source=http://127.0.0.1:9/update', ...extraArgs],
  });
}

/* The plug-in object ("application/x-velmo") and the shell's objects, as
 * the page sees them inside the desktop program. `plugin` picks a variant:
 * "working" (default), "no-methods" or "error". */
function installStandIns(options) {
  const velmo = { magnetListeners: [], infoCalls: 0 };
  window.__velmoTest = velmo;
  // The outside services (advertising network, registry) are the test's
  // own loopback servers, or a port where nothing listens.
  window.velmoServices = options.services;
  if (options.plugin !== 'no-methods') {
    // Only the engine's plug-in element has these: the page's other
    // plug-in object (the media player) must not look like a player.
    const velmoMethod = (name, method) => Object.defineProperty(HTMLObjectElement.prototype, name, {
      configurable: true,
      get() { return this.type === 'application/x-velmo' ? method : undefined; },
    });
    velmoMethod('getTalvornInfo', function (callback) {
      velmo.infoCalls++;
      const answer = options.plugin === 'error'
        ? { error: 'ERROR_TALVORN_INFO_IS_NOT_FOUND' }
        : { address: options.address, auth_token: options.token };
      setTimeout(() => callback(answer), 0);
    });
    velmoMethod('getDefaultDownloadDir', function () { return options.defaultDir; });
    velmoMethod('version', function () { return '3.2.0.5'; });
  }
  // The shell's full-screen functions, recorded.
  velmo.fullScreenCalls = [];
  Element.prototype.requestFullScreen = function () { velmo.fullScreenCalls.push('request'); return true; };
  Element.prototype.cancelFullScreen = function () { velmo.fullScreenCalls.push('cancel'); return true; };
  window.VelmoBrowser = {
    onMagnetListReceived: { connect(listener) { velmo.magnetListeners.push(listener); } },
  };
  window.__fullScreen = { setFullScreen() {} };
  // Every request the page opens, in order, counted as the page makes it
  // (before the network sees it), so tests can tell what a tick sent.
  velmo.opened = [];
  const open = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (method, url) {
    velmo.opened.push(String(url));
    return open.apply(this, arguments);
  };
  velmo.emitMagnets = list => velmo.magnetListeners.forEach(listener => listener(list));
}

/* Opens the page in a context of its own (fresh local storage unless a
 * context is given). Collects console lines and the engine requests. */
async function openPage(browser, world, options = {}) {
  const context = options.context || await browser.newContext();
  const page = await context.newPage();
  const consoleLines = [];
  const pageErrors = [];
  const engineRequests = [];
  page.on('console', message => consoleLines.push(message.text()));
  page.on('pageerror', error => pageErrors.push(String(error)));
  page.on('request', request => {
    if (request.url().startsWith(world.info.address))
      engineRequests.push(decodeURIComponent(request.url().substring(world.info.address.length)));
  });
  // A test that counts ticks gets a paused clock from the start: timers
  // fire only when the test runs the clock.
  // `clock: 'running'` installs the fake clock without pausing it: the test
  // pauses it later with pauseAt.
  if (options.clock) {
    const start = new Date('2026-03-01T12:00:00');
    await page.clock.install({ time: start });
    if (options.clock !== 'running')
      await page.clock.pauseAt(new Date(start.getTime() + 60000));
  }
  await page.addInitScript(installStandIns, {
    plugin: options.plugin || 'working',
    address: world.info.address,
    token: world.info.token,
    defaultDir: options.defaultDir || world.info.downloads,
    services: options.services || { adNetwork: NOWHERE, registry: NOWHERE },
  });
  for (const [script, argument] of options.initScripts || [])
    await page.addInitScript(script, argument);
  // The window's load event waits for every frame (the advertising frames
  // too): a test whose outside services hold their answers waits only for
  // the document.
  await page.goto(world.pageUrl, { waitUntil: options.waitUntil || 'load' });
  return { context, page, consoleLines, pageErrors, engineRequests };
}

function tthOf(world, name) {
  return world.info.files[name].tth;
}

function magnetFor(world, name, extra = '') {
  const file = world.info.files[name];
  return `magnet:?xt=urn:tree:tiger:${file.tth}&dn=${encodeURIComponent(name)}&xl=${file.size}${extra}`;
}

/* Console lines that hold the engine's token, or a request whose token was
 * not replaced by the page's mark. */
function linesWithToken(world, lines) {
  return lines.filter(line => line.includes(world.info.token) || /auth_token=(?!\*\*\*)/.test(line));
}

module.exports = { engineGet, launchBrowser, linesWithToken, magnetFor, openPage, startWorld, tthOf, waitFor };
