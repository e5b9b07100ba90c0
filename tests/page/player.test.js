'use strict';
// The player popup, its pre-roll and the bottom banner, and the presence
// pinger, in headless Chromium against the real engine (host program, test
// hub, real DC client) and loopback stand-ins for the outside services.
// The media plug-in is a stand-in (fakeVlcPlayer.js) whose play() opens
// the engine's "/play" stream for real.
//
// The page reads the advertising network's answers from a frame of another
// origin. velmo3 lets its page do that (its settings give local content
// access to remote URLs); Chromium gets the same with
// --disable-web-security, so the network keeps an origin of its own here
// as it does in the program.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { launchBrowser, magnetFor, openPage, startWorld, tthOf, waitFor } = require('./browserHarness');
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
  return (query, number, base) => multibanner(base, content, fields);
}

const DEFAULT_MEDIA = [
  { match: '/media/', length: 16000, title: '' },
  { match: '/play?', length: 125000 },
];

async function openPlayerPage(options = {}) {
  const prefix = options.registry || '/none';
  return openPage(browser, world, Object.assign({
    services: { adNetwork: services.base, registry: services.base + prefix },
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
  const playButton = `[id="${tth}"] .play_button.visible, [id="c${tth}"] .play_button.visible`;
  await waitFor(() => p.page.isVisible(playButton), 'the film\'s play button', 60000);
  const now = await p.page.evaluate(() => Date.now());
  await p.page.clock.pauseAt(now + 1000);
  await p.page.click(playButton);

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
