#!/usr/bin/env node
'use strict';
/* Script time of one status poll and the redraw of the downloads view, with
 * 100, 500 and 2,000 downloads in the engine's list, in headless Chromium.
 * The engine is a stand-in on 127.0.0.1 whose list changes at every answer
 * (progress, speed, one download paused and one continued), so every poll
 * redraws rows. The goal is 16 ms (one frame at 60 Hz) per redraw at 500
 * downloads; the ratio printed is the median redraw time over that budget
 * (below 1.0 meets it). Then 1,000 polls at 500 downloads, run on the
 * page's fake clock, must not grow the DOM's nodes or listeners.
 *
 *   node bench/page_poll_bench.js     (run inside unshare -n; loopback only)
 */
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startPageServer } = require(path.join(__dirname, '..', 'tests', 'page', 'pageServer'));

const FRAME_BUDGET_MS = 16;
const SIZES = [100, 500, 2000];
const TIMED_POLLS = 30;
const LEAK_POLLS = 1000;
const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

function tthFor(index) {
  let text = '';
  let n = index + 1;
  for (let i = 0; i < 39; i++) {
    text += BASE32[n % 32];
    n = Math.floor(n / 32) + i * 7;
  }
  return text;
}

/* The engine stand-in: `downloads` items, progress moving at every answer. */
function startEngine() {
  const state = { downloads: 0, answers: 0 };
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const route = url.pathname.split('/').filter(Boolean).join('/');
    let body = '<?xml version="1.0" encoding="utf-8"?>\n';
    if (route === 'status') {
      body += '<Status><HubConnection>connected</HubConnection><HubMode>active</HubMode><ShareSize>0</ShareSize>' +
        '<Uploads>enabled</Uploads><DownloadDir>/tmp/</DownloadDir><DownloadSpeed>123456</DownloadSpeed>' +
        '<UploadSpeed>0</UploadSpeed></Status>';
    } else if (route === 'downloads/list') {
      state.answers++;
      const rows = [];
      for (let i = 0; i < state.downloads; i++) {
        const paused = (i + state.answers) % 50 === 0;
        rows.push(`<Download><TTH>${tthFor(i)}</TTH><FileName>Файл номер ${i}.avi</FileName>` +
          `<Size>1073741824</Size><Downloaded>${(i * 1000 + state.answers * 65536) % 1073741824}</Downloaded>` +
          `<Priority>${paused ? 'pause' : 'normal'}</Priority><Speed>${(state.answers * 977 + i) % 2000000}</Speed>` +
          `<Type>VIDEO</Type><Sources>${i % 7}</Sources><Velmo>${i % 3}</Velmo><Error></Error></Download>`);
      }
      body += `<Downloads>${rows.join('')}</Downloads>`;
    } else if (route === 'downloads/completed/list') {
      body += '<Downloads></Downloads>';
    } else if (route === 'share/list') {
      body += '<Shares></Shares>';
    } else {
      response.writeHead(404, { 'Access-Control-Allow-Origin': '*' });
      response.end();
      return;
    }
    response.writeHead(200, { 'Content-Type': 'text/xml', 'Access-Control-Allow-Origin': '*' });
    response.end(body);
  });
  return new Promise(resolve => server.listen(0, '127.0.0.1', () => {
    state.address = `http://127.0.0.1:${server.address().port}/`;
    state.close = () => server.close();
    resolve(state);
  }));
}

function standIns(address) {
  HTMLObjectElement.prototype.getTalvornInfo = function (callback) {
    setTimeout(() => callback({ address, auth_token: '1' }), 0);
  };
  HTMLObjectElement.prototype.getDefaultDownloadDir = function () { return '/tmp/'; };
  HTMLObjectElement.prototype.version = function () { return 'bench'; };
  localStorage.setItem('first_start', '1');
}

/* Wraps the status answer and the list redraw to time them in the page. */
function instrument() {
  window.__bench = { status: [], redraw: [] };
  const timed = (name, list) => {
    const original = window[name];
    window[name] = function () {
      const start = performance.now();
      const result = original.apply(this, arguments);
      list.push(performance.now() - start);
      return result;
    };
  };
  timed('success_StatusVelmoClient', window.__bench.status);
  timed('showDownloadList', window.__bench.redraw);
}

const median = values => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
const percentile95 = values => values.slice().sort((a, b) => a - b)[Math.floor(values.length * 0.95)];

async function measure(browser, engine, pageUrl, downloads) {
  engine.downloads = downloads;
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.addInitScript(standIns, engine.address);
  await page.goto(pageUrl);
  await page.waitForFunction(n => Object.keys(Download_list).length === n, downloads, { timeout: 120000 });
  await page.evaluate(instrument);
  await page.waitForFunction(n => window.__bench.redraw.length >= n, TIMED_POLLS, { timeout: 300000, polling: 100 });
  const times = await page.evaluate(() => window.__bench);
  await context.close();
  return { downloads, status: median(times.status), redraw: median(times.redraw), redraw95: percentile95(times.redraw) };
}

async function domCounters(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  return (await cdp.send('Memory.getDOMCounters'));
}

async function leakCheck(browser, engine, pageUrl) {
  engine.downloads = 500;
  const context = await browser.newContext();
  const page = await context.newPage();
  const start = new Date('2026-03-01T12:00:00');
  await page.clock.install({ time: start });
  await page.clock.pauseAt(new Date(start.getTime() + 60000));
  await page.addInitScript(standIns, engine.address);
  await page.goto(pageUrl);
  const cdp = await context.newCDPSession(page);
  const settle = () => page.waitForFunction(() => !isCheckingStatus && !isCheckingDownloads &&
    !isCheckingCompletedDownloads, null, { timeout: 60000, polling: 20 });
  await page.clock.runFor(10);
  for (let i = 0; i < 5; i++) {
    await page.clock.runFor(751);
    await settle();
  }
  const before = await domCounters(cdp);
  for (let i = 0; i < LEAK_POLLS; i++) {
    await page.clock.runFor(751);
    await settle();
  }
  const after = await domCounters(cdp);
  await context.close();
  return { before, after };
}

async function main() {
  const engine = await startEngine();
  const server = await startPageServer();
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--component-updater=url-source=http://127.0.0.1:9/update'],
  });
  try {
    console.log('page_poll_bench: status poll and downloads redraw in headless Chromium (script time, ms)');
    console.log('  downloads   status+lists (median)   redraw (median)   redraw (p95)   ratio to 16 ms');
    for (const size of SIZES) {
      const r = await measure(browser, engine, server.url, size);
      console.log(`  ${String(size).padStart(9)}   ${r.status.toFixed(2).padStart(20)}   ${r.redraw.toFixed(2).padStart(15)}` +
        `   ${r.redraw95.toFixed(2).padStart(12)}   ${(r.redraw / FRAME_BUDGET_MS).toFixed(2).padStart(14)}`);
    }
    const leak = await leakCheck(browser, engine, server.url);
    console.log(`  after ${LEAK_POLLS} polls at 500 downloads: nodes ${leak.before.nodes} -> ${leak.after.nodes}, ` +
      `listeners ${leak.before.jsEventListeners} -> ${leak.after.jsEventListeners}, ` +
      `documents ${leak.before.documents} -> ${leak.after.documents}`);
    console.log('  (goal: redraw ratio below 1.0 at 500 downloads; no growth of nodes or listeners)');
  } finally {
    await browser.close();
    server.close();
    engine.close();
  }
}

main().catch(error => { console.error(error); process.exit(1); });
