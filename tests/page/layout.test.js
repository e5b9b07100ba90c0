'use strict';
// The page's layout in headless Chromium, from the window's minimum size up:
// every view filled with the longest texts it meets (layoutViews.js) must lay
// out without overlaps, cut-off text or controls outside the window. No
// engine is needed: the page's own functions draw engine answers made by
// layoutViews.js. Pictures land in VELMO_SCREENSHOT_DIR when it is set.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser, openPage } = require('./browserHarness');
const { startPageServer } = require('./pageServer');

const LAYOUT_VIEWS = fs.readFileSync(path.join(__dirname, 'layoutViews.js'), 'utf8');
// The window's minimum, a small laptop, and the screen the desktop tests use.
const SIZES = [[780, 520], [1024, 640], [1280, 800]];

let server;
let browser;

test.before(async () => {
  if (process.env.VELMO_SCREENSHOT_DIR)
    fs.mkdirSync(process.env.VELMO_SCREENSHOT_DIR, { recursive: true });
  server = await startPageServer();
  browser = await launchBrowser();
});

test.after(async () => {
  if (browser)
    await browser.close();
  if (server)
    server.close();
});

for (const [width, height] of SIZES) {
  test(`every view lays out cleanly at ${width}x${height}`, async () => {
    // The page without a plug-in: it never reaches an engine, and the views
    // are filled by layoutViews.js alone.
    const world = { info: { address: 'http://127.0.0.1:9/', token: 'layout' }, pageUrl: server.url };
    const context = await browser.newContext({ viewport: { width, height } });
    const p = await openPage(browser, world, { context, plugin: 'no-methods' });
    await p.page.waitForFunction(() => talv.state() === 'error');
    await p.page.evaluate(LAYOUT_VIEWS);
    const views = await p.page.evaluate(() => velmoLayout.views);
    const found = {};
    for (const view of views) {
      await p.page.evaluate(name => velmoLayout.show(name), view);
      const problems = await p.page.evaluate(() => velmoLayout.problems());
      if (problems.length)
        found[view] = problems;
      if (process.env.VELMO_SCREENSHOT_DIR)
        await p.page.screenshot({ path: path.join(process.env.VELMO_SCREENSHOT_DIR,
                                                  `layout-chromium-${view}-${width}x${height}.png`) });
    }
    assert.deepStrictEqual(found, {});
    assert.deepStrictEqual(p.pageErrors, [], 'no script errors');
    await context.close();
  });
}
