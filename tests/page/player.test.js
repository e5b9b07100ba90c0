'use strict';
// The player popup, its pre-roll and the bottom banner, and the presence
// pinger, in headless Chromium against the real engine (host program, test
// hub, real DC client) and loopback stand-ins for the outside services.
// The media plug-in is a stand-in (fakeVlcPlayer.js) whose play() opens
// the engine's "/play" stream for real.
//
// The page reads the advertising network's and the registry's answers by
// XMLHttpRequest across origins. velmo3 lets its page do that (its settings
// give local content access to remote URLs); Chromium gets the same with
// --disable-web-security, so the services keep an origin of their own here
// as they do in the program.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { launchBrowser, linesWithToken, magnetFor, openPage, startWorld, tthOf, waitFor } = require('./browserHarness');
const { installFakeVlcPlayer } = require('./fakeVlcPlayer');
const { multibanner, root, startOutsideServices } = require('./outsideServices');

const FILM = 'Фильм.avi';
const SONG = 'song.mp3';
const SKIP = 'Пропустить рекламу';

let world;
let browser;
let services;

test.before(async () => {
  world = await startWorld();
  browser = await launchBrowser(['--disable-web-security']);
  services = await startOutsideServices();
});

test.after(async () => {
  if (browser)
    await browser.close();
  if (services)
    services.close();
  if (world)
    await world.stop();
});

async function screenshot(page, name) {
  if (process.env.VELMO_SCREENSHOT_DIR)
    await page.screenshot({ path: path.join(process.env.VELMO_SCREENSHOT_DIR, name + '.png') });
}

async function closePage(opened) {
  assert.deepStrictEqual(opened.pageErrors, [], 'no script errors');
  assert.deepStrictEqual(linesWithToken(world, opened.consoleLines), [], 'no console line holds the token');
  await opened.context.close();
}

/* The engine's play URL for a shared file, as the page builds it. */
function playUrl(name) {
  const file = world.info.files[name];
  return `${world.info.address}play?auth_token=${world.info.token}&xt=urn:tree:tiger:${file.tth}` +
    `&dn=${encodeURIComponent(name)}&xl=${file.size}`;
}

/* A video advertisement: the first answer points at `content`, whose
 * second answer names the film. */
function videoAdvert(content, video, fields) {
  services.state.contents[content] = base => root([
    ['pixelCounter1', `${base}/pixel/${content}`],
    ['content_video', video(base)],
  ]);
  return (query, number, base) => query.sz === 'video' ? multibanner(base, content, fields) : 'hold';
}

/* A video description without usable media: the pre-roll is skipped. */
function emptyAdvert() {
  services.state.contents['empty.xml'] = root([['pixelCounter', ''], ['content_video', { note: 'none' }]]);
  return (query, number, base) => query.sz === 'video' ? multibanner(base, 'empty.xml') : 'hold';
}

const DEFAULT_MEDIA = [
  { match: '/media/', length: 16000, title: '' },
  { match: '/play?', length: 125000 },
];

async function openPlayerPage(options = {}) {
  const prefix = options.registry || '/none';
  return openPage(browser, world, Object.assign({
    services: { adNetwork: services.base, registry: services.base + prefix },
    waitUntil: 'domcontentloaded',
    initScripts: [[installFakeVlcPlayer, options.media || DEFAULT_MEDIA]],
  }, options));
}

const fake = (page, expression) => page.evaluate(expression);
const playsOf = page => fake(page, () => window.__vlcFake.plays.slice());

async function waitForPlay(page, fragment, what) {
  return waitFor(async () => (await playsOf(page)).some(url => url.includes(fragment)), what);
}

/* Event reports (their "type") that the page issued, in order. */
function stageReports(p) {
  return p.issued.filter(url => url.includes('/cgi-bin/event.cgi?')).map(url => Number(new URL(url).searchParams.get('type')));
}

/* Pauses a running fake clock a moment ahead of the page's time. The clock
 * cannot be sent back, so on a machine slow enough that the moment passed
 * before the pause arrived, it takes a new one. */
async function pauseRunningClock(page) {
  for (let attempt = 0; ; attempt++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 1000);
      return;
    } catch (error) {
      if (attempt === 4 || !String(error).includes('to the past'))
        throw error;
    }
  }
}

/* Clicks `selector` on a paused clock. A row takes clicks only once it has
 * grown in: the clock runs on until the pause finds a row that takes the
 * click. */
async function clickOnceStill(page, selector, what) {
  const deadline = Date.now() + 60000;
  for (;;) {
    await waitFor(() => page.isVisible(selector), what, Math.max(deadline - Date.now(), 1));
    await pauseRunningClock(page);
    if (await page.isVisible(selector))
      return page.click(selector);
    await page.clock.resume();
  }
}

function trackIssued(p) {
  p.issued = [];
  p.page.on('request', request => p.issued.push(request.url()));
  return p;
}

test('the pre-roll counts down, reports its stages, and then the film streams from the engine', async () => {
  services.state.describe = videoAdvert('preroll.xml', base => ({ locationUrl: `${base}/media/advert.mp4` }));
  const p = trackIssued(await openPlayerPage({ clock: 'running' }));
  await p.page.waitForFunction(() => window.VelmoPlayer && window.__velmoTest.magnetListeners.length === 1);
  assert.strictEqual(await fake(p.page, () => window.__vlcFake.player.audio.volume), 50, 'volume 0.25 at start');
  assert.strictEqual(await fake(p.page, () => window.__vlcFake.deinterlace), 'off');

  // A play action of the downloads view reaches the player.
  await p.page.evaluate(link => window.__velmoTest.emitMagnets([link]), magnetFor(world, FILM));
  const tth = tthOf(world, FILM);
  // The film's row is replaced by its finished one within a moment, also
  // between a pause of the clock and a click: the finished one is clicked.
  await clickOnceStill(p.page, `[id="c${tth}"].visible .play_button.visible`, 'the finished film\'s play button');

  assert.ok(await p.page.isVisible('#vlcplayer'), 'the popup shows');
  const button = '#vlcplayer .advrt_skip';
  await waitForPlay(p.page, '/media/advert.mp4', 'the advertisement to play');
  const request = services.of('/cgi-bin/erle.cgi').pop().query;
  assert.strictEqual(request.sz, 'video');
  assert.strictEqual(request.bn, '300');
  await waitFor(() => stageReports(p).length === 1, 'stage 0 at once');
  assert.strictEqual(await p.page.textContent(button), '9');
  assert.ok(await p.page.isDisabled(button));
  for (let left = 8; left >= 1; left--) {
    await p.page.clock.runFor(1000);
    assert.strictEqual(await p.page.textContent(button), String(left));
    assert.ok(await p.page.isDisabled(button));
    if (left === 5)
      await screenshot(p.page, 'player-preroll');
  }
  await p.page.clock.runFor(1000);
  assert.strictEqual(await p.page.textContent(button), SKIP);
  assert.ok(await p.page.isEnabled(button));
  await p.page.clock.runFor(7000);
  await waitFor(() => stageReports(p).length === 5, 'stages 1 to 4 at the quarters');
  assert.deepStrictEqual(stageReports(p), [0, 1, 2, 3, 4]);
  const event = services.of('/cgi-bin/event.cgi')[0].query;
  assert.deepStrictEqual(event, { ntype: '1', bid: '22', sid: '333', bt: '54', ad: '4711', nid: '5', rnd: '777',
                                  sliceid: '9', type: event.type });

  await p.page.click(button);
  await waitForPlay(p.page, '/play?', 'the film to play');
  assert.ok(!(await p.page.isVisible('#vlcplayer .advrt')), 'the stage hides');
  // A second skip after the film started reports nothing new.
  await p.page.evaluate(() => $('#vlcplayer .advrt_skip').click());
  await p.page.evaluate(base => { new Image().src = base + '/pixel/sentinel'; }, services.base);
  await waitFor(() => p.issued.some(url => url.endsWith('/pixel/sentinel')), 'the sentinel');
  assert.deepStrictEqual(stageReports(p), [0, 1, 2, 3, 4, 9]);

  // The engine answers the whole file (bytes=0-) with 200 and a seek with
  // the rest of it from the offset.
  const answers = async () => (await fake(p.page, () => window.__vlcFake.answers)).filter(a => a.url.includes('/play?'));
  const first = await waitFor(async () => (await answers())[0], 'the engine\'s answer');
  assert.strictEqual(first.status, 200);
  await waitFor(() => p.page.isVisible('#vlcplayer .vlc_progress'), 'the controls');
  const bar = await p.page.locator('#vlcplayer .vlc_progress').boundingBox();
  await p.page.mouse.click(bar.x + bar.width / 2, bar.y + bar.height / 2);
  assert.strictEqual(await fake(p.page, () => window.__vlcFake.player.input.position), 0.5);
  const seek = await waitFor(async () => (await answers())[1], 'the engine\'s answer to the seek');
  const size = world.info.files[FILM].size;
  assert.strictEqual(seek.status, 206);
  assert.strictEqual(seek.contentRange, `bytes ${size / 2}-${size - 1}/${size}`);
  await waitFor(() => p.page.isVisible('#vlcplayer .vlc_title'), 'the title');
  assert.strictEqual(await p.page.textContent('#vlcplayer .vlc_title'), FILM);
  assert.ok(!(await p.page.isVisible('#vlcplayer .vlc_loading')));
  assert.strictEqual(await p.page.textContent('#vlcplayer .vlc_time_full'), '00:02:05');
  await closePage(p);
});

test('a click on the advertisement opens its click-through with one "custom" value, and the film plays', async () => {
  services.state.describe = videoAdvert('click.xml', base => ({ locationUrl: `${base}/media/click.mp4` }),
    { ar_sliceid: undefined, ar_nid: '' });
  const p = await openPlayerPage();
  await p.page.waitForFunction(() => window.VelmoPlayer);
  await p.page.evaluate(url => VelmoPlayer.play(url), playUrl(SONG));
  await waitForPlay(p.page, '/media/click.mp4', 'the advertisement');
  // A missing counting field is sent as 0, an empty one as it is.
  const stage = await waitFor(() => services.of('/cgi-bin/event.cgi').find(r => r.query.sliceid === '0'), 'stage 0');
  assert.deepStrictEqual([stage.query.nid, stage.query.type], ['', '0']);
  const link = '#vlcplayer .advrt_link';
  assert.strictEqual(await p.page.getAttribute(link, 'target'), '_blank');
  assert.strictEqual(await p.page.getAttribute(link, 'href'), `${services.base}/click?bn=300&custom=old&x=1`);
  await p.page.evaluate(() => { window.__vlcFake.player.input.time = 3200; });
  const opened = p.context.waitForEvent('page');
  await p.page.click(link);
  await opened;
  const click = await waitFor(() => services.of('/click').find(r => r.query.custom === '4711_4'), 'the click-through');
  assert.deepStrictEqual(click.query, { bn: '300', custom: '4711_4', x: '1' });
  assert.strictEqual(click.url.match(/custom=/g).length, 1);
  await waitForPlay(p.page, '/play?', 'the film');
  await closePage(p);
});

test('the bottom banner is renewed at every change of tab and the last description shows', async () => {
  const names = ['first', 'second', 'third', 'fourth'];
  for (const name of names)
    services.state.contents[`bottom-${name}.xml`] = base => root([
      ['pixelCounter1', `${base}/pixel/${name}`],
      ['pixelCounter2', 'javascript:window.__injected=1'],
      ['content_image', { locationUrl: `${base}/img/${name}` }],
    ]);
  let asked = 0;
  services.state.describe = (query, number, base) =>
    query.sz === 'velmo3' ? multibanner(base, `bottom-${names[Math.min(asked++, names.length - 1)]}.xml`) : 'hold';
  const before = services.of('/cgi-bin/erle.cgi').length;
  const descriptions = () => services.of('/cgi-bin/erle.cgi').slice(before);
  const p = await openPlayerPage();
  const banner = '#bottom600_90 .abver-banner';
  const shown = () => p.page.evaluate(() =>
    $('#bottom600_90 .abver-banner a img').map(function () { return this.src; }).get().join(' '));
  await waitFor(async () => (await shown()).endsWith('/img/first'), 'the first banner');
  const query = descriptions()[0].query;
  assert.deepStrictEqual(Object.assign({}, query, { rnd: 'n' }),
    { sid: '7301', sz: 'velmo3', bn: '16', target: 'top', bt: '54', pz: '0', rnd: 'n' });
  assert.match(query.rnd, /^\d+$/);
  assert.strictEqual(await p.page.getAttribute(`${banner} a`, 'target'), '_blank');
  assert.strictEqual(await p.page.getAttribute(`${banner} a`, 'href'), `${services.base}/click?bn=300&custom=old&x=1`);
  assert.deepStrictEqual(await p.page.$$eval(`${banner} img.abver-pixel`, nodes => nodes.map(node => node.src)),
    [`${services.base}/pixel/first`], 'only http pixels');
  const box = await p.page.locator(banner).boundingBox();
  assert.deepStrictEqual([box.width, box.height], [600, 90]);
  await screenshot(p.page, 'bottom-banner');

  // Three quick changes: each asks for a description; the answers wait
  // until all three were asked for, and the last one shows.
  services.state.holdDescriptions = true;
  for (const [tab, count] of [['#tab3', 2], ['#tab4', 3], ['#tab1', 4]]) {
    await p.page.click(tab);
    await waitFor(() => descriptions().length === count, `description request ${count}`);
  }
  services.releaseDescriptions();
  await waitFor(async () => (await shown()).endsWith('/img/fourth'), 'the last banner');
  assert.strictEqual(await p.page.$$eval(banner, nodes => nodes.length), 1);

  // A failed renewal leaves the banner in place.
  services.state.describe = () => '<?xml version="1.0"?><nothing/>';
  await p.page.click('#tab3');
  await waitFor(() => p.consoleLines.some(line => line.startsWith('request_iframe_fail:')), 'the failure');
  assert.ok((await shown()).endsWith('/img/fourth'));

  // A Flash banner gets its click-through and the item's fields as
  // FlashVars, and no access to the page's script.
  services.state.contents['bottom-swf.xml'] = base => root([['content_swf', { locationUrl: `${base}/swf/b.swf` }]]);
  services.state.describe = (query, number, base) =>
    query.sz === 'velmo3' ? multibanner(base, 'bottom-swf.xml', { ar_name: 'bottom-swf.xml', ar_adid: 'a b&c' }) : 'hold';
  await p.page.click('#tab4');
  await waitFor(() => p.page.$(`${banner} object`), 'the Flash banner');
  const params = Object.fromEntries(await p.page.$$eval(`${banner} object param`, nodes =>
    nodes.map(node => [node.name, node.value])));
  assert.strictEqual(await p.page.getAttribute(`${banner} object`, 'type'), 'application/x-shockwave-flash');
  assert.strictEqual(await p.page.getAttribute(`${banner} object`, 'data'), `${services.base}/swf/b.swf`);
  assert.strictEqual(params.allowscriptaccess, 'never');
  assert.strictEqual(params.movie, `${services.base}/swf/b.swf`);
  const vars = params.FlashVars.split('&');
  assert.strictEqual(vars[0], 'link1=' + encodeURIComponent(`${services.base}/click?bn=300&custom=old&x=1`));
  assert.ok(vars.includes('ar_adid=a%20b%26c'), params.FlashVars);
  assert.strictEqual(await p.page.$$eval(banner, nodes => nodes.length), 1);
  assert.strictEqual(await p.page.evaluate(() => window.__injected), undefined);
  await closePage(p);
});

test('the advertisement ending, stopping or failing plays the film; closing the player ends the pre-roll without it', async () => {
  services.state.describe = videoAdvert('ending.xml', base => ({ locationUrl: `${base}/media/ending.mp4` }));
  const p = await openPlayerPage({ clock: true });
  await p.page.waitForFunction(() => window.VelmoPlayer);
  const cases = [
    ['MediaPlayerEndReached', true],
    ['MediaPlayerStopped', true],
    ['MediaPlayerEncounteredError', true],
    ['close', false],
  ];
  for (const [ending, filmPlays] of cases) {
    const before = (await playsOf(p.page)).length;
    await p.page.evaluate(url => VelmoPlayer.play(url), playUrl(SONG) + '&case=' + ending);
    await waitFor(async () => (await playsOf(p.page)).length === before + 1, `${ending}: the advertisement`);
    // The stage covers the controls while the advertisement runs: Esc closes.
    if (ending === 'close')
      await p.page.keyboard.press('Escape');
    else
      await p.page.evaluate(name => window.__vlcFake.fire(name), ending);
    if (filmPlays) {
      await waitForPlay(p.page, '&case=' + ending, `${ending}: the film`);
      assert.ok(!(await p.page.isVisible('#vlcplayer .vlc_error')), ending);
    }
    await p.page.clock.runFor(20000);
    assert.strictEqual((await playsOf(p.page)).length, before + (filmPlays ? 2 : 1), ending);
  }
  assert.ok(!(await p.page.isVisible('#vlcplayer')), 'closed');

  // Closed while the description is still on its way: nothing plays later.
  services.state.describe = () => 'hold';
  const before = (await playsOf(p.page)).length;
  await p.page.evaluate(url => VelmoPlayer.play(url), playUrl(SONG));
  await p.page.keyboard.press('Escape');
  await p.page.clock.runFor(10000);
  assert.strictEqual((await playsOf(p.page)).length, before);
  assert.strictEqual(await p.page.evaluate(() => vlc.adv_banner._xhr), null, 'its request is gone');
  await closePage(p);
});

/* Script the network may send: were any of it run, it would ask for the
 * marker, take over the main view, follow a link by script and close the
 * window. */
function hostileScript(base, form) {
  return `new Image().src='${base}/marker?form=${form}';` +
    `var x=new XMLHttpRequest();x.open('GET','${base}/marker?form=${form}-xhr');x.send();` +
    `var a=document.createElement('a');a.href='${base}/marker?form=${form}-click';a.target='_blank';` +
    `(document.body||document.documentElement).appendChild(a);a.click();` +
    `top.location='${base}/marker?form=${form}-top';top.close();`;
}

/* The network's answers with script in every form: markup that is XML as
 * well but sent as HTML, XML holding XHTML-namespace script and handlers,
 * and plain HTML that is no XML at all. */
const HOSTILE = {
  htmlFirst: (base, content) => ({ type: 'text/html; charset=utf-8', body:
    multibanner(base, content).replace('</item>',
      `</item><script>${hostileScript(base, 'html')}</script>` +
      `<img src="${base}/img/x" onerror="${hostileScript(base, 'html-onerror')}"/>`) }),
  xhtmlSecond: (base, media) => ({ type: 'text/xml; charset=utf-8', body:
    root([['pixelCounter1', `${base}/pixel/hostile`], ...media]).replace('<root>',
      '<root xmlns:h="http://www.w3.org/1999/xhtml">' +
      `<h:script>${hostileScript(base, 'xhtml')}</h:script>` +
      `<h:img src="${base}/img/y" onerror="${hostileScript(base, 'xhtml-onerror')}"/>` +
      `<h:iframe src="${base}/marker?form=xhtml-frame"/>`) }),
  htmlOnly: base => ({ type: 'text/html; charset=utf-8', body:
    `<!DOCTYPE html><html><body onload="${hostileScript(base, 'body')}"><p>advert<br>` +
    `<script>${hostileScript(base, 'plain')}</script><meta http-equiv="refresh" content="0;url=${base}/marker?form=refresh">` }),
};

test('what the network sends is read as data: none of its script runs, and its banner and pre-roll still show', async () => {
  services.state.contents['hostile-banner.xml'] = base =>
    HOSTILE.xhtmlSecond(base, [['content_image', { locationUrl: `${base}/img/hostile` }]]);
  services.state.contents['hostile-video.xml'] = base =>
    HOSTILE.xhtmlSecond(base, [['content_video', { locationUrl: `${base}/media/hostile.mp4` }]]);
  services.state.describe = (query, number, base) =>
    HOSTILE.htmlFirst(base, query.sz === 'video' ? 'hostile-video.xml' : 'hostile-banner.xml');
  const p = trackIssued(await openPlayerPage());
  const pageUrl = p.page.url();
  await waitFor(() => p.page.isVisible('#bottom600_90 .abver-banner a img'), 'the banner');
  assert.strictEqual(await p.page.getAttribute('#bottom600_90 .abver-banner a img', 'src'), `${services.base}/img/hostile`);
  await p.page.waitForFunction(() => window.VelmoPlayer);
  await p.page.evaluate(url => VelmoPlayer.play(url), playUrl(SONG));
  await waitForPlay(p.page, '/media/hostile.mp4', 'the advertisement');
  await waitFor(() => services.of('/cgi-bin/event.cgi').length > 0, 'stage 0');
  await screenshot(p.page, 'player-hostile-network');
  await p.page.evaluate(() => vlc.adv_done());
  await waitForPlay(p.page, '/play?', 'the film');

  // Markup that is no XML fails as a description: the film plays at once.
  services.state.describe = (query, number, base) => HOSTILE.htmlOnly(base);
  const before = (await playsOf(p.page)).length;
  await p.page.evaluate(url => VelmoPlayer.play(url + '&case=plain'), playUrl(SONG));
  await waitForPlay(p.page, '&case=plain', 'the film after a failed description');
  assert.strictEqual((await playsOf(p.page)).length, before + 1);
  await p.page.keyboard.press('Escape');
  await p.page.click('#tab3');
  await waitFor(() => p.consoleLines.filter(line => line.startsWith('request_iframe_fail:')).length === 2,
    'both plain HTML answers to fail');

  await p.page.evaluate(base => { new Image().src = base + '/pixel/sentinel-hostile'; }, services.base);
  await waitFor(() => services.of('/pixel/sentinel-hostile').length === 1, 'the sentinel');
  assert.deepStrictEqual(services.of('/marker'), [], 'no script of the network ran');
  assert.strictEqual(p.context.pages().length, 1, 'no window was opened');
  assert.strictEqual(p.page.url(), pageUrl, 'the page stays');
  assert.strictEqual(await p.page.$$eval('iframe', nodes => nodes.length), 0, 'no frame holds the network\'s answer');
  assert.ok(!p.issued.some(url => /\/img\/[xy]$/.test(url)), 'nothing of the answers was loaded');
  await closePage(p);
});

test('descriptions that are too large or too deep fail, and the film plays', async () => {
  const deep = '<a>'.repeat(5000) + '</a>'.repeat(5000);
  const cases = [
    ['large', base => ({ type: 'text/xml', body: multibanner(base, 'far.xml').replace('</item>', '</item>' +
      '<pad>' + 'z'.repeat(300 * 1024) + '</pad>') })],
    ['deep', base => ({ type: 'text/xml', body: multibanner(base, 'deep.xml') })],
  ];
  services.state.contents['far.xml'] = root([['content_video', { locationUrl: 'http://127.0.0.1:9/v.mp4' }]]);
  services.state.contents['deep.xml'] = root([['content_video', { locationUrl: 'http://127.0.0.1:9/v.mp4' }]])
    .replace('</root>', deep + '</root>');
  services.state.describe = () => 'hold';
  const p = await openPlayerPage();
  await p.page.waitForFunction(() => window.VelmoPlayer);
  for (const [name, first] of cases) {
    services.state.describe = (query, number, base) => query.sz === 'video' ? first(base) : 'hold';
    await p.page.evaluate(url => VelmoPlayer.play(url), playUrl(SONG) + '&case=' + name);
    await waitForPlay(p.page, '&case=' + name, `${name}: the film`);
  }
  assert.deepStrictEqual((await playsOf(p.page)).map(url => url.replace(/^.*&case=/, '')), ['large', 'deep']);
  await closePage(p);
});

test('a description that does not come within 5000 ms lets the film play', async () => {
  services.state.contents['held.xml'] = 'hold';
  const cases = [
    ['no first answer', () => 'hold', '/cgi-bin/erle.cgi'],
    ['no second answer', (query, number, base) => query.sz === 'video' ? multibanner(base, 'held.xml') : 'hold',
      '/content/held.xml'],
  ];
  for (const [what, describe, lastRequest] of cases) {
    services.state.describe = describe;
    const before = services.of(lastRequest).length;
    const p = await openPlayerPage({ clock: true });
    await p.page.waitForFunction(() => window.VelmoPlayer);
    await p.page.evaluate(url => VelmoPlayer.play(url), playUrl(SONG));
    await waitFor(() => services.of(lastRequest).length > before, `${what}: the request`);
    await p.page.clock.runFor(4999);
    assert.strictEqual(await p.page.textContent('#vlcplayer .advrt_skip'), 'Loading commercial', what);
    assert.deepStrictEqual(await playsOf(p.page), [], what);
    await p.page.clock.runFor(1);
    await waitForPlay(p.page, '/play?', `${what}: the film`);
    assert.ok(!(await p.page.isVisible('#vlcplayer .advrt')), what);
    await closePage(p);
  }
});

test('advertisement media: a local URL is played under ar_zero_comppath, other schemes are dropped', async () => {
  const cases = [
    ['local', { localUrl: '/media/local.mp4' }, `${services.base}/media/local.mp4`],
    ['location', { locationUrl: ' http://127.0.0.1:9/media/far.mp4 ', localUrl: '/media/local.mp4' },
      'http://127.0.0.1:9/media/far.mp4'],
    ['script', { locationUrl: 'javascript:window.__injected=1' }, null],
    ['file', { locationUrl: 'file:///etc/passwd' }, null],
    ['relative', { localUrl: '/media/x.mp4' }, null, { ar_zero_comppath: 'file:///tmp' }],
  ];
  const p = await openPlayerPage();
  await p.page.waitForFunction(() => window.VelmoPlayer);
  for (const [name, media, advert, fields] of cases) {
    services.state.contents[`media-${name}.xml`] = root([['content_video', media]]);
    services.state.describe = (query, number, base) =>
      query.sz === 'video' ? multibanner(base, `media-${name}.xml`, fields) : 'hold';
    const before = (await playsOf(p.page)).length;
    await p.page.evaluate(url => VelmoPlayer.play(url), playUrl(SONG) + '&case=' + name);
    if (advert) {
      await waitFor(async () => (await playsOf(p.page)).length > before, `${name}: a play`);
      assert.strictEqual((await playsOf(p.page))[before], advert, name);
      await p.page.evaluate(() => vlc.adv_done());
    }
    await waitFor(async () => (await playsOf(p.page)).some(url => url.endsWith('&case=' + name)), `${name}: the film`);
    assert.strictEqual((await playsOf(p.page)).length, before + (advert ? 2 : 1), name);
  }
  assert.strictEqual(await p.page.evaluate(() => window.__injected), undefined);
  await closePage(p);
});

test('the pinger asks the registry once and pings at once and then at its interval, never more often than 10 s', async () => {
  const registry = (interval, location) => JSON.stringify({ services: [
    { type: 'search' },
    { type: 'pinger', pingInterval: interval, apiVersions: [{ location }, { location: 'http://127.0.0.1:9/old' }] },
  ] });
  const LONG = '{"services": "' + 'y'.repeat(60000) + '"}';
  services.state.describe = () => 'hold';
  const cases = [
    ['/r90', registry(90, ` ${services.base}/ping/a?app=velmo `), 90000, `${services.base}/ping/a?app=velmo&tm=`],
    ['/r30', registry('30', `${services.base}/ping/b`), 30000, `${services.base}/ping/b?tm=`],
    ['/r10', registry(10, `${services.base}/ping/d`), 10000, `${services.base}/ping/d?tm=`],
    ['/r3', registry('3', `${services.base}/ping/e`), 10000, `${services.base}/ping/e?tm=`],
    ['/rbad', registry('soon', `${services.base}/ping/c`), 0, 'pinger > incorrect registry data'],
    ['/rfile', registry(30, 'file:///etc/passwd'), 0, 'pinger > incorrect registry data'],
    ['/rnone', JSON.stringify({ services: [{ type: 'search' }] }), 0, 'pinger > incorrect registry data'],
    ['/rjson', '{not json', 0, 'pinger > incorrect registry data'],
    ['/rlong', LONG, 0, 'pinger > incorrect registry data {"services": "yyy'],
    ['/r404', null, 0, 'pinger > registry_load error 404'],
  ];
  for (const [prefix, body, period, expected] of cases) {
    if (body !== null)
      services.state.registry[prefix] = { status: 200, body };
    const p = await openPlayerPage({ clock: true, registry: prefix });
    const src = () => p.page.evaluate(() => pinger.image.src);
    if (period) {
      const first = await waitFor(src, `${prefix}: the first ping`);
      assert.ok(first.startsWith(expected), `${prefix}: ${first}`);
      const start = Number(first.substring(expected.length));
      assert.strictEqual(start, await p.page.evaluate(() => Date.now()), `${prefix}: at once`);
      await p.page.clock.runFor(period - 1);
      assert.strictEqual(await src(), first, `${prefix}: not before the interval`);
      await p.page.clock.runFor(1);
      assert.strictEqual(await src(), expected + (start + period), `${prefix}: the second ping`);
      await waitFor(() => services.requests.some(r => r.url.endsWith(`tm=${start + period}`)), `${prefix}: the service`);
    } else {
      await waitFor(() => p.consoleLines.some(line => line.startsWith(expected)), `${prefix}: "${expected}"`);
      await p.page.clock.runFor(600000);
      assert.strictEqual(await src(), '', `${prefix}: no pings`);
    }
    // Only a short prefix of what the registry sent reaches the log.
    for (const line of p.consoleLines.filter(line => line.startsWith('pinger >')))
      assert.ok(line.length < 300, `${prefix}: a line of ${line.length} characters`);
    assert.strictEqual(services.requests.filter(r => r.path === prefix + '/registry/2/whereami.json').length, 1);
    await closePage(p);
  }
});

test('a registry answer of 64 MB is refused while it arrives, with or without its length announced', async () => {
  const BYTES = 64 * 1024 * 1024;
  services.state.describe = () => 'hold';
  for (const announce of [true, false]) {
    const prefix = announce ? '/rhuge' : '/rendless';
    const spec = { bytes: BYTES, announce };
    services.state.registry[prefix] = { stream: spec };
    const p = await openPlayerPage({ clock: true, registry: prefix });
    await waitFor(() => p.consoleLines.some(line => line.startsWith('pinger > registry answer too large')),
      `${prefix}: the refusal`);
    await waitFor(() => spec.ended, `${prefix}: the answer to end`);
    // The page stopped reading at once: the sockets' buffers hold a few MB.
    assert.ok(spec.written < 16 * 1024 * 1024, `${prefix}: ${spec.written} bytes were read`);
    await p.page.clock.runFor(600000);
    assert.strictEqual(await p.page.evaluate(() => pinger.image.src), '', `${prefix}: no pings`);
    for (const line of p.consoleLines)
      assert.ok(line.length < 300, `${prefix}: a line of ${line.length} characters`);
    await closePage(p);
  }
});

test('the player\'s controls: tracks, time, seeking, volume, mute, play, keys, auto-hiding and the error note', async () => {
  services.state.describe = emptyAdvert();
  const p = await openPlayerPage({ clock: true, media: [
    { match: `xl=${world.info.files[SONG].size}`, length: 3723000, audio: ['Русский', 'English'], subtitles: ['Один'] },
    { match: '/media/stream', length: 0, title: '' },
  ] });
  await p.page.waitForFunction(() => window.VelmoPlayer);
  const player = '#vlcplayer';
  const standby = () => p.page.evaluate(() => $('#vlcplayer').hasClass('standby'));
  // Shown by the player itself (the controls may be hidden as a whole).
  const displayed = selector => p.page.evaluate(s => $(s).is(':visible'), `${player} ${selector}`);
  const labelDisplayed = selector => p.page.evaluate(s => $(s).prev('label').is(':visible'), `${player} ${selector}`);
  await p.page.evaluate(url => VelmoPlayer.play(url), playUrl(SONG));
  await waitFor(() => displayed('.vlc_title'), 'the film to start');
  assert.deepStrictEqual(await playsOf(p.page), [playUrl(SONG)], 'an empty description plays the film at once');

  // Name, length and tracks; one subtitle track hides its select.
  assert.strictEqual(await p.page.textContent(`${player} .vlc_title`), SONG);
  assert.strictEqual(await p.page.textContent(`${player} .vlc_time_full`), '01:02:03');
  assert.deepStrictEqual(await p.page.$$eval(`${player} .vlc_audio option`, nodes =>
    nodes.map(node => [node.textContent, node.title, node.value, node.selected])),
  [['Русский', 'Русский', '0', true], ['English', 'English', '1', false]]);
  assert.ok(await displayed('.vlc_audio') && await labelDisplayed('.vlc_audio'));
  assert.ok(!(await displayed('.vlc_subtitle')) && !(await labelDisplayed('.vlc_subtitle')));
  assert.ok(!(await displayed('.vlc_loading')));
  assert.ok(await standby(), 'the controls hide once the film plays');

  // Auto-hiding: a mouse movement shows the controls for 2000 ms.
  const box = await p.page.locator(player).boundingBox();
  await p.page.mouse.move(box.x + 320, box.y + 200);
  assert.ok(!(await standby()));
  await p.page.clock.runFor(1999);
  assert.ok(!(await standby()));
  await p.page.clock.runFor(1);
  assert.ok(await standby());
  await p.page.mouse.move(box.x + 330, box.y + 210);
  await p.page.selectOption(`${player} .vlc_audio`, '1');
  assert.strictEqual(await fake(p.page, () => window.__vlcFake.player.audio.track), 1);

  // Time and position.
  await p.page.evaluate(() => {
    Object.assign(window.__vlcFake.player.input, { time: 61000 });
    window.__vlcFake.player.input.position = 0.5;
    window.__vlcFake.fire('MediaPlayerTimeChanged');
  });
  assert.strictEqual(await p.page.textContent(`${player} .vlc_time_current`), '00:01:01');
  assert.strictEqual(await p.page.$eval(`${player} .vlc_progress_line`, node => node.style.width), '50%');
  await screenshot(p.page, 'player-playing');
  const bar = await p.page.locator(`${player} .vlc_progress`).boundingBox();
  await p.page.mouse.click(bar.x + bar.width / 4, bar.y + 2);
  assert.strictEqual(await fake(p.page, () => window.__vlcFake.player.input.position), 0.25);
  assert.strictEqual(await p.page.$eval(`${player} .vlc_progress_line`, node => node.style.width), '25%');

  // Hovering the controls keeps them.
  await p.page.clock.runFor(5000);
  assert.ok(!(await standby()), 'locked while the pointer is on the controls');

  // Volume: 0.25 at start is 50 and a quarter of the line; the far end is 200.
  const volume = await p.page.locator(`${player} .vlc_volume`).boundingBox();
  const line = () => p.page.$eval(`${player} .vlc_slider_line`, node => node.style.width);
  assert.strictEqual(await line(), `${Math.round((volume.width - 20) * 0.25)}px`);
  await p.page.mouse.move(volume.x + volume.width / 2, volume.y + volume.height / 2);
  await p.page.mouse.down();
  await p.page.mouse.move(volume.x + volume.width - 3, volume.y + volume.height / 2);
  await p.page.mouse.up();
  assert.strictEqual(await fake(p.page, () => window.__vlcFake.player.audio.volume), 200);
  assert.strictEqual(await line(), `${volume.width - 20}px`);

  // Mute and the play button.
  await p.page.click(`${player} .vlc_mute`);
  assert.ok(await fake(p.page, () => window.__vlcFake.player.audio.mute));
  assert.match(await p.page.getAttribute(`${player} .vlc_mute`, 'class'), /\bmuted\b/);
  await p.page.click(`${player} .vlc_mute`);
  assert.doesNotMatch(await p.page.getAttribute(`${player} .vlc_mute`, 'class'), /\bmuted\b/);
  const playButton = async () => [await p.page.textContent(`${player} .vlc_play`),
    /\bplayed\b/.test(await p.page.getAttribute(`${player} .vlc_play`, 'class'))];
  assert.deepStrictEqual(await playButton(), ['pause', true]);
  await p.page.click(`${player} .vlc_play`);
  assert.deepStrictEqual(await playButton(), ['play', false]);

  // Keys: space pauses; Esc leaves full screen first, then closes.
  await p.page.keyboard.press('Space');
  assert.deepStrictEqual(await playButton(), ['pause', true]);
  await p.page.click(`${player} .vlc_full`);
  assert.match(await p.page.getAttribute(player, 'class'), /\bfullscreen\b/);
  await p.page.keyboard.press('Escape');
  assert.doesNotMatch(await p.page.getAttribute(player, 'class'), /\bfullscreen\b/);
  assert.deepStrictEqual(await p.page.evaluate(() => window.__velmoTest.fullScreenCalls), ['request', 'cancel']);
  assert.ok(await p.page.isVisible(player));
  assert.strictEqual(await fake(p.page, () => window.__vlcFake.stops), 0);
  await p.page.keyboard.press('Escape');
  assert.ok(!(await p.page.isVisible(player)));
  assert.strictEqual(await fake(p.page, () => window.__vlcFake.stops), 1);
  const toggles = await fake(p.page, () => window.__vlcFake.toggles);
  await p.page.keyboard.press('Space');
  assert.strictEqual(await fake(p.page, () => window.__vlcFake.toggles), toggles, 'space does nothing while hidden');

  // A stream without length or title: no time display, no title bar; the
  // progress follows the position. Then a playback error.
  await p.page.evaluate(url => VelmoPlayer.play(url), `${services.base}/media/stream`);
  await waitFor(async () => (await playsOf(p.page)).length === 2 &&
    (await fake(p.page, () => window.__vlcFake.player.playlist.isPlaying)), 'the second film');
  assert.ok(!(await displayed('.vlc_loading')));
  // The plug-in waits for more of the film, then plays on: the loading
  // note meanwhile, and the play button still offers a pause.
  await p.page.evaluate(() => window.__vlcFake.fire('MediaPlayerBuffering', 0));
  assert.ok(await displayed('.vlc_loading'));
  assert.strictEqual(await p.page.textContent(`${player} .vlc_play`), 'pause');
  await p.page.evaluate(() => window.__vlcFake.fire('MediaPlayerBuffering', 100));
  assert.ok(!(await displayed('.vlc_loading')));
  assert.ok(!(await displayed('.vlc_time')));
  assert.ok(!(await displayed('.vlc_title')));
  assert.strictEqual(await p.page.textContent(`${player} .vlc_title`), 'Untitled');
  assert.ok(!(await displayed('.vlc_audio')) && !(await labelDisplayed('.vlc_audio')));
  await p.page.evaluate(() => {
    window.__vlcFake.player.input.time = 5000;
    window.__vlcFake.fire('MediaPlayerTimeChanged');
  });
  assert.strictEqual(await p.page.$eval(`${player} .vlc_progress_line`, node => node.style.width), '0%');
  await p.page.evaluate(() => window.__vlcFake.fire('MediaPlayerEncounteredError'));
  assert.ok(await p.page.isVisible(`${player} .vlc_error`));
  assert.ok(!(await displayed('.vlc_loading')));
  assert.strictEqual(await p.page.textContent(`${player} .vlc_error`), 'Ошибка воспроизведения файла');
  assert.ok(!(await standby()));
  await p.page.clock.runFor(5000);
  assert.ok(!(await standby()), 'the controls stay with the error');
  await screenshot(p.page, 'player-error');
  await p.page.click(`${player} .vlc_exit`);
  assert.ok(!(await p.page.isVisible(`${player} .vlc_error`)));
  assert.ok(!(await p.page.isVisible(player)));
  await closePage(p);
});

test('many plays leave the page as large as one', async () => {
  services.state.describe = emptyAdvert();
  const p = await openPlayerPage();
  await p.page.waitForFunction(() => window.VelmoPlayer);
  // What the player and its pre-roll add to (the lists follow the engine).
  const size = () => p.page.evaluate(() => ({
    body: document.body.children.length,
    player: document.getElementById('vlc-popup').getElementsByTagName('*').length,
    frames: document.getElementsByTagName('iframe').length,
  }));
  const playOnce = async n => {
    await p.page.evaluate(url => VelmoPlayer.play(url), `${services.base}/media/film-${n}.mp4`);
    await waitForPlay(p.page, `/media/film-${n}.mp4`, `play ${n}`);
  };
  await playOnce(0);
  const after = await size();
  for (let n = 1; n <= 50; n++)
    await playOnce(n);
  assert.deepStrictEqual(await size(), after);
  assert.strictEqual(after.frames, 0, 'no frames');
  await closePage(p);
});

test('xml2json reads texts, CDATA, nesting and repeated names', async () => {
  const p = await openPlayerPage();
  const result = await p.page.evaluate(() => xml2json(new DOMParser().parseFromString(
    '<root a="1"><name>  spaced text \n</name><cdata><![CDATA[ <b>as is</b> ]]></cdata>' +
    '<item><x>1</x><y><z>deep</z></y></item><item><x>2</x></item><item>three</item><empty/><blank>  </blank></root>',
    'text/xml')));
  assert.deepStrictEqual(result, { root: {
    name: 'spaced text', cdata: ' <b>as is</b> ',
    item: [{ x: '1', y: { z: 'deep' } }, { x: '2' }, 'three'], empty: '', blank: '',
  } });
  await closePage(p);
});

test('play actions of the search view and video links from the shell reach the player', async () => {
  services.state.describe = emptyAdvert();
  const p = await openPlayerPage();
  await p.page.waitForFunction(() => window.VelmoPlayer && url_toXML !== undefined);
  await p.page.click('#tab4');
  await p.page.fill('#search_query', SONG);
  await p.page.click('#search_submit');
  const play = '#search_panels tr.hit .hit_play';
  await waitFor(() => p.page.isVisible(play), 'a hit to play', 60000);
  await p.page.click(play);
  await waitForPlay(p.page, `&xt=urn:tree:tiger:${tthOf(world, SONG)}`, 'the hit to play');
  assert.strictEqual((await playsOf(p.page))[0], playUrl(SONG));

  await p.page.evaluate(link => window.__velmoTest.emitMagnets([link]), magnetFor(world, FILM, '&video=1'));
  await waitFor(async () => (await playsOf(p.page)).length === 2, 'the video link to play');
  assert.strictEqual((await playsOf(p.page))[1], playUrl(FILM));
  await closePage(p);
});
