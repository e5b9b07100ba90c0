'use strict';
// The page in headless Chromium against the real engine (its host program),
// the test hub and a real Direct Connect client that shares files. The
// plug-in object and the shell's objects are stand-ins injected before the
// page's scripts run. Every wait is bounded.
const test = require('node:test');
const assert = require('node:assert');
const { engineGet, launchBrowser, linesWithToken, magnetFor, openPage, startWorld, tthOf, waitFor } = require('./browserHarness');

const FILM = 'Фильм.avi';
const MARKUP = '<img src=x onerror=window.__injected=1>.avi';
const SONG = 'song.mp3';
const PHOTO = 'holiday.bin';
// A right-to-left override (U+202E) in a name shows "holiday_photoexe.jpg";
// the name's real order and extension is "holiday_photogpj.exe".
const RLO = '\u202E';
const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/;
const NOBODY_HAS = 'urn:tree:tiger:' + 'Q'.repeat(39);

let world;
let browser;

test.before(async () => {
  world = await startWorld();
  browser = await launchBrowser();
});

test.after(async () => {
  if (browser)
    await browser.close();
  if (world)
    await world.stop();
});

/* The engine requests the page opened, as paths after the base URL. */
async function opened(page) {
  const urls = await page.evaluate(() => window.__velmoTest.opened.slice());
  return urls.filter(url => url.startsWith(world.info.address)).map(url => url.substring(world.info.address.length));
}

async function engineList(path) {
  const answer = await engineGet(world, path);
  assert.strictEqual(answer.status, 200, path);
  return answer.body;
}

async function priorityOf(tth) {
  const body = await engineList('downloads/list');
  const match = body.match(new RegExp(`<TTH>${tth}</TTH>[\\s\\S]*?<Priority>([a-z]+)</Priority>`));
  return match ? match[1] : null;
}

/* Pictures of the views for a person to look at, when asked for. */
async function screenshot(page, name) {
  if (process.env.VELMO_SCREENSHOT_DIR)
    await page.screenshot({ path: require('node:path').join(process.env.VELMO_SCREENSHOT_DIR, name + '.png') });
}

async function closePage(opened) {
  assert.deepStrictEqual(opened.pageErrors, [], 'no script errors');
  assert.deepStrictEqual(linesWithToken(world, opened.consoleLines), [], 'no console line holds the token');
  await opened.context.close();
}

test('the greeting shows while both lists are empty, on the downloads tab only', async () => {
  const p = await openPage(browser, world);
  await waitFor(() => p.page.isVisible('#b_hello'), 'the greeting');
  assert.match(await p.page.getAttribute('#b_hello', 'class'), /dtm-(night|morning|day|evening)/);
  await screenshot(p.page, 'downloads-greeting');
  assert.strictEqual(await p.page.isVisible('#global_message'), false);
  await p.page.click('#tab4');
  await waitFor(async () => !(await p.page.isVisible('#b_hello')), 'the greeting to hide on the search tab');
  await closePage(p);
});

async function openTreeTo(page, container, target) {
  for (;;) {
    const items = await page.$$eval(`${container} .tree_item`, nodes => nodes.map(node => node.getAttribute('alt')));
    if (items.includes(target))
      return;
    const strip = path => path.replace(/[\/]$/, '');
    const next = items.filter(alt => target.startsWith(strip(alt) + '/') || target === alt)
      .sort((a, b) => b.length - a.length)[0];
    if (!next)
      throw new Error(`no way down to ${target} from ${items.join(', ')}`);
    const count = items.length;
    await page.click(`${container} .tree_item[alt="${next}"] > .inner > .tree_name`);
    await waitFor(async () => (await page.$$(`${container} .tree_item`)).length > count, `the children of ${next}`);
  }
}

// Runs before any download completes: the engine then shares nothing else.
test('a folder is shared and withdrawn from the tree, and the list follows', async () => {
  const p = await openPage(browser, world);
  await p.page.waitForFunction(() => url_toXML !== undefined);
  await p.page.click('#tab3');
  const target = world.info.local + 'to-share';
  await waitFor(async () => (await p.page.$$('#tree_wr .tree_item')).length > 0, 'the top of the tree');
  await openTreeTo(p.page, '#tree_wr', target);
  const item = `#tree_wr .tree_item[alt="${target}"]`;
  await p.page.click(`${item} > .inner > .share_link`);
  await waitFor(() => p.page.isVisible(`${item} > .inner.shared > .unshare_link`), 'the shared state');
  assert.strictEqual(await p.page.textContent(`${item} > .inner > .share_note`), 'в общем доступе');
  const parent = `#tree_wr .tree_item[alt="${world.info.local.replace(/\/$/, '')}"] > .inner`;
  assert.match(await p.page.getAttribute(parent, 'class'), /share_exist/);
  await waitFor(async () => (await engineList('share/list')).includes(`<Path>${target}/</Path>`), 'the engine to share it');

  await screenshot(p.page, 'share-tree');
  await p.page.click('#share_list_btn');
  await waitFor(async () => (await p.page.textContent('#share_list')).includes(target), 'the list view');
  await screenshot(p.page, 'share-list');

  await p.page.click('#share_tree_btn');
  await p.page.click(`${item} > .inner > .unshare_link`);
  await waitFor(() => p.page.isVisible(`${item} > .inner > .share_link`), 'the share link back');
  await waitFor(async () => !(await engineList('share/list')).includes(target), 'the engine to withdraw it');
  assert.doesNotMatch(await p.page.getAttribute(parent, 'class'), /share_exist/);
  await p.page.click('#share_list_btn');
  await waitFor(async () => (await p.page.textContent('#share_list')) === 'У вас нет расшаренных файлов.',
    'the empty list note');
  await closePage(p);
});

test('status is polled every 751 ms with at most one request in flight', async () => {
  const p = await openPage(browser, world, { clock: true });
  const statusCount = async () => (await opened(p.page)).filter(url => url.includes('status?')).length;
  const settled = () => waitFor(() => p.page.evaluate(() => isCheckingStatus === 0), 'no status in flight');
  await p.page.clock.runFor(10);
  await p.page.waitForFunction(() => url_toXML !== undefined);
  assert.strictEqual(await statusCount(), 0);
  await p.page.clock.runFor(740);
  assert.strictEqual(await statusCount(), 0, 'nothing before the first period');
  await p.page.clock.runFor(1);
  assert.strictEqual(await statusCount(), 1, 'one at 751 ms');
  await settled();
  await p.page.clock.runFor(751);
  assert.strictEqual(await statusCount(), 2, 'one at 1502 ms');

  // Hold the next status answer: the ticks meanwhile send nothing.
  let release;
  const held = new Promise(resolve => { release = resolve; });
  await p.page.route('**/status?**', async route => { await held; await route.continue(); });
  await settled();
  await p.page.clock.runFor(751);
  assert.strictEqual(await statusCount(), 3);
  await p.page.clock.runFor(751 * 4);
  assert.strictEqual(await statusCount(), 3, 'nothing more while one is in flight');
  release();
  await settled();
  await p.page.clock.runFor(751);
  assert.strictEqual(await statusCount(), 4);
  await closePage(p);
});

test('a plug-in without methods leaves the page idle; an error answer retries after 5000 ms', async () => {
  const idle = await openPage(browser, world, { plugin: 'no-methods' });
  await idle.page.waitForFunction(() => talv.state() === 'error');
  assert.deepStrictEqual(await opened(idle.page), []);
  assert.strictEqual(await idle.page.textContent('#global_message'), 'Загрузка данных...');
  await closePage(idle);

  const failing = await openPage(browser, world, { plugin: 'error', clock: true });
  await failing.page.clock.runFor(1);
  await failing.page.waitForFunction(() => window.__velmoTest.infoCalls === 1);
  await failing.page.clock.runFor(1);
  await failing.page.waitForFunction(() => talv.state() === 'error');
  await failing.page.clock.runFor(4990);
  assert.strictEqual(await failing.page.evaluate(() => window.__velmoTest.infoCalls), 1);
  await failing.page.clock.runFor(20);
  await failing.page.waitForFunction(() => window.__velmoTest.infoCalls === 2);
  // The page's own retry may land on the tick before or after; it never
  // sends an engine request without an address.
  assert.deepStrictEqual(await opened(failing.page), []);
  await closePage(failing);
});

test('the first start sets the download folder once per local storage', async () => {
  const folder = world.info.local + 'downloads here/';
  const setFolder = url => url.includes('settings/set?name=DownloadDirectory');
  const first = await openPage(browser, world, { defaultDir: folder });
  await waitFor(async () => (await opened(first.page)).some(setFolder), 'the folder to be set');
  assert.strictEqual(await first.page.evaluate(() => localStorage.getItem('first_start')), '1');
  // The engine takes it once the folder's probe is back from its disk thread.
  await waitFor(async () => (await engineList('settings/list')).includes(`<DownloadDirectory>${folder}</DownloadDirectory>`),
                'the engine to hold the folder');
  await first.page.reload();
  await waitFor(async () => (await opened(first.page)).some(url => url.includes('downloads/list')), 'a poll');
  assert.strictEqual((await opened(first.page)).filter(setFolder).length, 0, 'not again after a reload');
  await closePage(first);

  const fresh = await openPage(browser, world, { defaultDir: world.info.downloads });
  await waitFor(async () => (await opened(fresh.page)).some(setFolder), 'the folder set for a new storage');
  await closePage(fresh);
});

test('a magnet link from the shell becomes a download that the real client serves', async () => {
  const p = await openPage(browser, world);
  await p.page.waitForFunction(() => window.__velmoTest.magnetListeners.length === 1);
  const film = tthOf(world, FILM);
  await p.page.evaluate(links => window.__velmoTest.emitMagnets(links), [
    magnetFor(world, FILM),
    'magnet:?xt=urn:tree:tiger:' + 'B'.repeat(39) + '&dn=nosize.avi',
    'magnet:?xt=urn:tree:tiger:' + 'C'.repeat(39) + '&dn=bad%escape.avi&xl=5',
    'magnet:?xt=urn:tree:tiger:short&dn=short.avi&xl=5',
    'http://example.invalid/?xt=urn:tree:tiger:' + 'D'.repeat(39) + '&dn=x&xl=1',
  ]);
  await waitFor(() => p.page.isVisible(`[id="${film}"], [id="c${film}"]`), 'the film\'s row');
  await waitFor(() => p.page.isVisible(`[id="c${film}"]`), 'the film to complete', 60000);
  assert.strictEqual(await p.page.textContent(`[id="c${film}"] .title`), FILM);
  const adds = (await opened(p.page)).filter(url => url.includes('downloads/add'));
  assert.strictEqual(adds.length, 1, 'only the valid link is sent: ' + adds.join(' '));
  assert.ok(adds[0].includes('&dn=' + encodeURIComponent(FILM)), 'the name is sent encoded');
  await waitFor(async () => !(await p.page.isVisible('#b_hello')), 'the greeting to hide');

  // The engine already has the file: its 409 gives the console line.
  await p.page.evaluate(links => window.__velmoTest.emitMagnets(links), [magnetFor(world, FILM)]);
  await waitFor(() => p.consoleLines.some(line => line === `Файл ${FILM} уже есть в папке загрузок`),
    'the 409 console line');
  // Console lines reach the test one event at a time: wait for this one too.
  await waitFor(() => p.consoleLines.some(line => /^\[\*\*ERROR\*\*\] #.*# JS can not done "downloads\/add/.test(line)),
    'the error line');
  await closePage(p);
});

test('links received before the engine is known go out after the first status, the last first', async () => {
  const p = await openPage(browser, world, { clock: true });
  await p.page.waitForFunction(() => window.__velmoTest.magnetListeners.length === 1);
  const first = 'urn:tree:tiger:' + 'E'.repeat(39);
  const second = 'urn:tree:tiger:' + 'F'.repeat(39);
  const video = 'urn:tree:tiger:' + 'G'.repeat(39);
  await p.page.evaluate(links => window.__velmoTest.emitMagnets(links), [
    `magnet:?xt=${first}&dn=first.avi&xl=10`,
    `magnet:?xt=${video}&dn=video.avi&xl=10&video=1`,
    `magnet:?xt=${second}&dn=&xl=20`,
  ]);
  await p.page.clock.runFor(10);
  await p.page.waitForFunction(() => url_toXML !== undefined);
  assert.deepStrictEqual((await opened(p.page)).filter(url => url.includes('downloads/add')), []);
  await p.page.clock.runFor(751);
  await waitFor(async () => (await opened(p.page)).filter(url => url.includes('downloads/add')).length === 2,
    'both downloads to be sent');
  const adds = (await opened(p.page)).filter(url => url.includes('downloads/add')).map(url => url.match(/xt=([^&]+)/)[1]);
  assert.deepStrictEqual(adds, [second, first], 'the last received goes first; the video link is not a download');
  for (const tth of [first, second])
    await engineGet(world, `downloads/del?xt=${tth}`);
  await closePage(p);
});

test('pause, continue and delete change the engine\'s list, and their log lines leave the token out', async () => {
  const p = await openPage(browser, world);
  await p.page.waitForFunction(() => window.__velmoTest.magnetListeners.length === 1);
  await p.page.evaluate(link => window.__velmoTest.emitMagnets([link]),
    `magnet:?xt=${NOBODY_HAS}&dn=missing.avi&xl=1000`);
  const tth = NOBODY_HAS.substring(15);
  const row = `[id="${tth}"]`;
  await waitFor(() => p.page.isVisible(`${row}.visible`), 'the row');
  await screenshot(p.page, 'downloads-rows');
  await waitFor(async () => (await priorityOf(tth)) !== null, 'the engine to list it');

  await p.page.click(`${row} .status_button.pause`);
  await waitFor(async () => (await priorityOf(tth)) === 'pause', 'the engine to pause it');
  await waitFor(() => p.page.isVisible(`${row} .status_button.play`), 'the play button');
  assert.ok(p.consoleLines.some(line => line.includes('USER PRESS PAUSE')));

  await p.page.click(`${row} .status_button.play`);
  await waitFor(async () => { const priority = await priorityOf(tth); return priority && priority !== 'pause'; },
    'the engine to continue it');

  // The control bar's actions for all downloads.
  await p.page.click('#pause_all');
  await waitFor(async () => (await priorityOf(tth)) === 'pause', 'the engine to pause all');
  await p.page.click('#resume_all');
  await waitFor(async () => { const priority = await priorityOf(tth); return priority && priority !== 'pause'; },
    'the engine to continue all');

  await p.page.click(`${row} .delete_button`);
  await waitFor(async () => (await priorityOf(tth)) === null, 'the engine to drop it');
  await waitFor(async () => (await p.page.$(row)) === null, 'the row to go');
  // Every action's two lines name its request, with the token's mark.
  const actionLines = () => p.consoleLines.filter(line => /# (USER PRESS \w+|JS DONE) "/.test(line));
  await waitFor(() => actionLines().length === 10, 'the actions\' lines');
  for (const line of actionLines())
    assert.match(line, /auth_token=\*\*\*&xt=/, line);
  await closePage(p);
});

test('a name with markup shows as text in a download row', async () => {
  const p = await openPage(browser, world);
  await p.page.waitForFunction(() => window.__velmoTest.magnetListeners.length === 1);
  const tth = tthOf(world, MARKUP);
  await p.page.evaluate(link => window.__velmoTest.emitMagnets([link]), magnetFor(world, MARKUP));
  await waitFor(() => p.page.isVisible(`[id="${tth}"], [id="c${tth}"]`), 'the row');
  const title = await p.page.textContent(`[id="${tth}"] .title, [id="c${tth}"] .title`);
  assert.strictEqual(title, MARKUP);
  assert.strictEqual(await p.page.evaluate(() => window.__injected), undefined);
  assert.strictEqual(await p.page.$$eval('#content img', nodes => nodes.length), 0);
  await closePage(p);
});

async function search(page, query) {
  await page.click('#tab4');
  await page.fill('#search_query', query);
  const tabs = await page.$$eval('#search_tabs li', nodes => nodes.length);
  await page.click('#search_submit');
  await waitFor(async () => (await page.$$eval('#search_tabs li', nodes => nodes.length)) === tabs + 1,
    `a tab for "${query}"`);
  return page.evaluate(() => currentActiveSearchID);
}

test('a search shows merged hits from the real client, sorts them, and a hit downloads', async () => {
  const p = await openPage(browser, world);
  await p.page.waitForFunction(() => url_toXML !== undefined);
  const id = await search(p.page, 'avi');
  const panel = `[id="res${id}"]`;
  await waitFor(async () => (await p.page.$$(`${panel} tr.hit`)).length >= 2, 'the hits', 40000);
  // The film is shared twice (in two folders): one row, two results.
  const filmRow = p.page.locator(`${panel} tr.hit`, { hasText: '3 МБ' });
  await waitFor(async () => (await filmRow.locator('.col1').textContent()) === '2 пользователя',
    'the film\'s two results merged');
  assert.strictEqual(await filmRow.locator('.col4').textContent(), 'Видео');
  const summary = await p.page.textContent(`${panel} .search_summary`);
  assert.strictEqual(summary, 'Вы искали "avi"  любого типа, любого размера');

  // The markup name is text, never markup.
  const markupRow = p.page.locator(`${panel} tr.hit`, { hasText: MARKUP });
  assert.strictEqual(await markupRow.locator('.hit_link').textContent(), MARKUP);
  assert.strictEqual(await p.page.evaluate(() => window.__injected), undefined);

  await screenshot(p.page, 'search-results');
  // Sorting by size, ascending then descending.
  const sizes = async () => p.page.$$eval(`${panel} tr.hit`, rows => rows.map(row =>
    SearchList[currentActiveSearchID].search[rows.indexOf(row)].size).map(Number));
  await p.page.click(`${panel} th.col3 .sort_arrow`);
  await waitFor(async () => { const s = await sizes(); return s.every((v, i) => i === 0 || s[i - 1] <= v); },
    'ascending sizes');
  assert.strictEqual(await p.page.getAttribute(`${panel} th.col3 .sort_arrow`, 'class'), 'sort_arrow down');
  await p.page.click(`${panel} th.col3 .sort_arrow`);
  await waitFor(async () => { const s = await sizes(); return s.every((v, i) => i === 0 || s[i - 1] >= v); },
    'descending sizes');

  // A second search right away waits for the hub's search interval.
  const second = await search(p.page, SONG);
  const secondPanel = `[id="res${second}"]`;
  await waitFor(async () => {
    const wait = await p.page.textContent(`${secondPanel} .search_wait`);
    return /^До начала поиска осталось \d+ сек$/.test(wait) || (await p.page.$$(`${secondPanel} tr.hit`)).length > 0;
  }, 'the countdown or the hits', 40000);
  const songRow = p.page.locator(`${secondPanel} tr.hit`, { hasText: SONG });
  await waitFor(async () => (await songRow.count()) === 1, 'the song', 60000);
  await songRow.locator('.hit_link').click();
  const song = tthOf(world, SONG);
  await waitFor(async () => (await engineList('downloads/list')).includes(song) ||
    (await engineList('downloads/completed/list')).includes(song), 'the song to be queued');

  // Closing a tab deletes its search in the engine.
  await p.page.click(`#search_tabs li.active .search_tab_close`);
  await waitFor(async () => (await opened(p.page)).some(url => url.includes(`search/del?auth_token=`)),
    'the search to be deleted');
  await waitFor(() => p.consoleLines.some(line => line.includes('JS DONE "/search/del?auth_token=***&id=')),
    'the deletion\'s line, without the token');
  await closePage(p);
});

/* Answers of the engine rewritten as an engine that passes names on as
 * they came would send them: `names` maps a name to what it becomes. */
async function sendNamesWithControls(page, pattern, names) {
  const rewritten = { count: 0 };
  await page.route(pattern, async route => {
    const answer = await route.fetch();
    let body = await answer.text();
    for (const [name, sent] of Object.entries(names))
      if (body.includes(`>${name}<`)) {
        body = body.split(`>${name}<`).join(`>${sent}<`);
        rewritten.count++;
      }
    await route.fulfill({ response: answer, body });
  });
  return rewritten;
}

test('a magnet name with a right-to-left override is fetched, saved and listed in its real order', async () => {
  const p = await openPage(browser, world);
  await p.page.waitForFunction(() => window.__velmoTest.magnetListeners.length === 1);
  const photo = tthOf(world, PHOTO);
  const pending = 'R'.repeat(39);
  // The page must hold even when the engine's lists carry the control.
  const names = {
    'holiday_photogpj.exe': `holiday_photo${RLO}gpj.exe`,
    'holiday_videoiva.exe': `holiday_video${RLO}iva.exe`,
  };
  const lists = await sendNamesWithControls(p.page, '**/downloads/list?**', names);
  const completedLists = await sendNamesWithControls(p.page, '**/downloads/completed/list?**', names);
  await p.page.evaluate(links => window.__velmoTest.emitMagnets(links), [
    `magnet:?xt=urn:tree:tiger:${photo}&dn=holiday_photo%E2%80%AEgpj.exe&xl=${world.info.files[PHOTO].size}`,
    `magnet:?xt=urn:tree:tiger:${pending}&dn=holiday_video%E2%80%AEiva.exe&xl=1000`,
  ]);
  await waitFor(() => p.page.isVisible(`[id="c${photo}"].visible`), 'the photo to complete', 60000);
  await waitFor(() => p.page.isVisible(`[id="${pending}"].visible`), 'the pending row');
  await waitFor(() => lists.count > 0 && completedLists.count > 0, 'answers with the control');
  for (const [row, shown] of [[`c${photo}`, 'holiday_photogpj.exe'], [pending, 'holiday_videoiva.exe']]) {
    assert.strictEqual(await p.page.textContent(`[id="${row}"] .title`), shown);
    assert.strictEqual(await p.page.getAttribute(`[id="${row}"] .title`, 'title'), shown);
  }
  await screenshot(p.page, 'downloads-bidi-names');

  // The engine itself lists, and saved, the name without it.
  assert.ok((await engineList('downloads/completed/list')).includes('<FileName>holiday_photogpj.exe</FileName>'));
  const saved = require('node:fs').readdirSync(world.info.downloads);
  assert.ok(saved.includes('holiday_photogpj.exe'), saved.join(', '));
  assert.deepStrictEqual(saved.filter(name => BIDI_CONTROLS.test(name)), []);
  await engineGet(world, `downloads/del?xt=${pending}`);
  await p.page.unrouteAll({ behavior: 'ignoreErrors' });
  await closePage(p);
});

test('hits of other users and local folder names show without bidirectional controls', async () => {
  const p = await openPage(browser, world);
  await p.page.waitForFunction(() => url_toXML !== undefined);
  // Another user's hit as the hub passes it on: name and nick with controls.
  const hit = '<Result><TTH>' + 'S'.repeat(39) + `</TTH><Name>holiday_photo${RLO}gpj.exe</Name>` +
    `<File>share\\holiday_photo${RLO}gpj.exe</File><Type>EXE</Type><Size>1000</Size>` +
    '<Nick>\u2067mallory\u2069</Nick><Slots>1</Slots><FreeSlots>1</FreeSlots></Result>';
  // The engine hands each result out once.
  let answers = 0;
  await p.page.route('**/search/get?**', route => route.fulfill({
    contentType: 'text/xml; charset=utf-8',
    body: '<SearchResults><WaitTime>0</WaitTime><ExpireTime>60</ExpireTime>' +
      `<Results>${answers++ === 0 ? hit : ''}</Results><BadResults/></SearchResults>`,
  }));
  const id = await search(p.page, 'holiday');
  const row = `[id="res${id}"] tr.hit`;
  await waitFor(async () => (await p.page.$$(row)).length === 1, 'the hit');
  assert.strictEqual(await p.page.textContent(`${row} .hit_link`), 'holiday_photogpj.exe');
  assert.strictEqual(await p.page.getAttribute(`${row} .hit_link`, 'title'), 'holiday_photogpj.exe');
  assert.strictEqual(await p.page.textContent(`${row} .col1`), 'mallory');
  assert.strictEqual(await p.page.textContent(`${row} .col4`), 'Исполняемый');
  await screenshot(p.page, 'search-bidi-names');
  await p.page.click('#search_tabs li.active .search_tab_close');
  await p.page.unroute('**/search/get?**');

  // A folder of the computer, named by whoever made it: the label reads in
  // order, the item's path stays whole.
  await p.page.click('#tab3');
  const folder = world.info.local + `other/holiday_photo${RLO}gpj.exe`;
  await waitFor(async () => (await p.page.$$('#tree_wr .tree_item')).length > 0, 'the top of the tree');
  await openTreeTo(p.page, '#tree_wr', folder);
  assert.strictEqual(await p.page.textContent(`#tree_wr .tree_item[alt="${folder}"] > .inner > .tree_name`),
    'holiday_photogpj.exe');
  await closePage(p);
});

test('settings stay usable while the hub is away; only a failed status locks them', async () => {
  const p = await openPage(browser, world);
  const usable = async () => (await p.page.getAttribute('#settings_link', 'class')).includes('avaliable');
  // The engine answers, but has lost its hub.
  await p.page.route('**/status?**', async route => {
    const answer = await route.fetch();
    const body = (await answer.text()).replace(/<HubConnection>[^<]*</, '<HubConnection>disconnected<');
    await route.fulfill({ response: answer, body });
  });
  await waitFor(async () => (await p.page.textContent('#global_message')) === 'Подключение к файлообменной сети' &&
    await p.page.isVisible('#global_message'), 'the hub message');
  assert.ok(await usable(), 'usable with the hub away');
  await p.page.click('#settings_link');
  assert.ok(await p.page.isVisible('#common_tune'));
  await waitFor(async () => (await p.page.inputValue('[name="UploadSlots"]')) !== '', 'the fields to fill');
  await p.page.click('#common_tune .cancel');

  // The engine does not answer: the settings lock until it does again.
  // A status answer still being rewritten is let finish first: a handler
  // left running would answer a route that the closed page has dropped.
  await p.page.unrouteAll({ behavior: 'wait' });
  await p.page.route('**/status?**', route => route.abort());
  await waitFor(async () => !(await usable()), 'the settings to lock');
  await p.page.click('#settings_link');
  assert.ok(!(await p.page.isVisible('#common_tune')), 'no dialog while the engine is away');
  await p.page.unroute('**/status?**');
  await waitFor(usable, 'the settings back with the engine');
  await closePage(p);
});

test('the settings dialog shows the connection mode from its first moment', async () => {
  const p = await openPage(browser, world);
  await waitFor(async () => (await p.page.inputValue('#connection_mode')) === 'активный', 'the engine\'s mode');
  // From now on no status answers: the dialog shows what the page had.
  const held = [];
  await p.page.route('**/status?**', route => { held.push(route); });
  await waitFor(async () => held.length > 0, 'the next status request');
  await p.page.click('#settings_link');
  await waitFor(async () => (await p.page.inputValue('[name="UploadSlots"]')) !== '', 'the fields to fill');
  assert.strictEqual(await p.page.inputValue('#connection_mode'), 'активный');
  await p.page.unroute('**/status?**');
  await Promise.all(held.map(route => route.abort().catch(() => {})));
  await closePage(p);
});

/* Clicks "Сохранить" and waits until the save's last answer is in: the
 * dialog sends its settings asynchronously, and its button is disabled
 * until then. */
async function saveSettings(page) {
  await page.click('#save_settings');
  await waitFor(() => page.isEnabled('#save_settings'), 'the save\'s answers');
}

test('settings: a bad port turns its field red and only changed values are sent', async () => {
  const p = await openPage(browser, world);
  await waitFor(async () => (await p.page.getAttribute('#settings_link', 'class')).includes('avaliable'), 'settings');
  await p.page.click('#settings_link');
  await waitFor(async () => (await p.page.inputValue('[name="UploadSlots"]')) !== '', 'the fields to fill');
  const sets = async () => (await opened(p.page)).filter(url => url.includes('settings/set'));
  const setsBefore = (await sets()).length;

  await p.page.fill('[name="TCPPort"]', '65536');
  await p.page.fill('[name="UploadSlots"]', '7');
  await saveSettings(p.page);
  assert.strictEqual(await p.page.$eval('[name="TCPPort"]', field => field.style.border), '1px solid red');
  assert.ok(await p.page.isVisible('#common_tune .field_error.TCPPort'));
  assert.strictEqual(await p.page.textContent('#common_tune .field_error.TCPPort'),
    'Значение порта для скачивания (TCP) должно быть целым положительным числом в диапазоне от 0 до 65535');
  const sent = (await sets()).slice(setsBefore);
  assert.deepStrictEqual(sent.map(url => url.replace(/&auth_token=.*/, '')), ['/settings/set?name=UploadSlots&value=7']);
  assert.ok(await p.page.isVisible('#common_tune'), 'the dialog stays open');
  await screenshot(p.page, 'settings-bad-port');
  assert.match(await engineList('settings/list'), /<UploadSlots>7<\/UploadSlots>/);

  await p.page.fill('[name="UDPPort"]', '12abc');
  await saveSettings(p.page);
  assert.ok(await p.page.isVisible('#common_tune .field_error.UDPPort'), 'not a number');
  await closePage(p);
});

/* Opens the folder chooser and waits until it has opened itself down to the
 * folder it marks as current; that folder's path (as the tree names it). */
async function openFolderChooser(page) {
  await page.click('#change_folder');
  const note = '#folder_tree .share_note';
  await waitFor(() => page.isVisible(note), 'the chooser to mark the current folder');
  assert.strictEqual(await page.textContent(note), 'текущая выбранная папка');
  const marked = await page.$$eval(note, notes => notes.map(n => n.closest('.tree_item').getAttribute('alt')));
  assert.strictEqual(marked.length, 1, `one current folder: ${marked.join(', ')}`);
  return marked[0];
}

async function chooseFolder(page, folder) {
  await openTreeTo(page, '#folder_tree', folder);
  await page.click(`#folder_tree .tree_item[alt="${folder}"] > .inner > .choose_link`);
  assert.ok(!(await page.isVisible('#folder_tune')), 'the chooser closes');
  assert.strictEqual(await page.inputValue('#download_folder'), folder);
}

const borderOf = (page, selector) => page.$eval(selector, field => field.style.border);

test('settings: a folder the engine refuses turns the folder field red; the chooser marks only the engine\'s folder', async () => {
  const p = await openPage(browser, world);
  const strip = path => path.replace(/\/$/, '');
  const dialogError = '#common_tune > .dialog_content > .error_line';
  await waitFor(async () => (await p.page.getAttribute('#settings_link', 'class')).includes('avaliable'), 'settings');
  await p.page.click('#settings_link');
  await waitFor(async () => (await p.page.inputValue('#download_folder')) !== '', 'the fields to fill');
  const held = await p.page.inputValue('#download_folder');
  assert.strictEqual(held, world.info.downloads, 'the folder the first start gave the engine');

  // A folder of a pseudo file system, picked in the chooser as a user would.
  assert.strictEqual(await openFolderChooser(p.page), strip(held));
  await chooseFolder(p.page, '/proc/self');
  await saveSettings(p.page);
  assert.ok(await p.page.isVisible('#common_tune'), 'the dialog stays open');
  assert.strictEqual(await borderOf(p.page, '#download_folder'), '1px solid red');
  assert.ok(await p.page.isVisible(dialogError));
  assert.strictEqual(await p.page.textContent(dialogError), 'Не удалось применить настройки');
  assert.ok(p.consoleLines.some(line => line.includes('JS can not done "/settings/set?name=DownloadDirectory')),
    'the refusal is logged');
  // The engine says no (400) and keeps its folder.
  assert.strictEqual((await engineGet(world, 'settings/set?name=DownloadDirectory&value=%2Fproc%2Fself')).status, 400);
  assert.match(await engineList('settings/list'), new RegExp(`<DownloadDirectory>${held}</DownloadDirectory>`));
  await screenshot(p.page, 'settings-refused-folder');

  // The chooser marks the folder the engine holds, not the refused one.
  assert.strictEqual(await openFolderChooser(p.page), strip(held));
  assert.strictEqual(await p.page.$$eval('#folder_tree .tree_item[alt="/proc/self"]', items => items.length), 0,
    'the refused folder is not opened to');
  await screenshot(p.page, 'settings-chooser-after-refusal');

  // A good folder, saved beside a bad port: the folder is taken and its
  // refusal gone; only the port keeps the dialog open.
  const good = world.info.local + 'other';
  await chooseFolder(p.page, good);
  const port = await p.page.inputValue('[name="TCPPort"]');
  await p.page.fill('[name="TCPPort"]', '65536');
  await saveSettings(p.page);
  assert.ok(await p.page.isVisible('#common_tune .field_error.TCPPort'));
  assert.strictEqual(await borderOf(p.page, '#download_folder'), '1px solid rgb(173, 173, 175)');
  assert.ok(!(await p.page.isVisible(dialogError)), 'the refusal line is gone');
  assert.match(await engineList('settings/list'), new RegExp(`<DownloadDirectory>${good}/</DownloadDirectory>`));
  assert.strictEqual(await openFolderChooser(p.page), good, 'the folder the engine holds now');
  await p.page.click('#folder_tune .close');

  await p.page.fill('[name="TCPPort"]', port);
  const setsBefore = (await opened(p.page)).filter(url => url.includes('settings/set')).length;
  await saveSettings(p.page);
  assert.ok(!(await p.page.isVisible('#common_tune')), 'the dialog closes');
  assert.strictEqual((await opened(p.page)).filter(url => url.includes('settings/set')).length, setsBefore,
    'the folder taken is not sent again');
  await closePage(p);
});

test('settings: a value the engine cannot save (500) turns its field red and keeps the dialog open', async () => {
  const fs = require('node:fs');
  const path = require('node:path');
  // The engine writes its settings file (engine.xml in the world's folder)
  // through a temporary beside it: a folder in that place fails every save.
  const blocker = path.join(world.work, 'engine.xml.tmp');
  const dialogError = '#common_tune > .dialog_content > .error_line';
  const p = await openPage(browser, world);
  await waitFor(async () => (await p.page.getAttribute('#settings_link', 'class')).includes('avaliable'), 'settings');
  await p.page.click('#settings_link');
  await waitFor(async () => (await p.page.inputValue('[name="DownloadSlots"]')) !== '', 'the fields to fill');
  const slots = await p.page.inputValue('[name="DownloadSlots"]');
  const wanted = String(Number(slots) + 1);

  fs.mkdirSync(blocker);
  try {
    await p.page.fill('[name="DownloadSlots"]', wanted);
    await saveSettings(p.page);
    assert.ok(await p.page.isVisible('#common_tune'), 'the dialog stays open');
    assert.strictEqual(await borderOf(p.page, '[name="DownloadSlots"]'), '1px solid red');
    assert.ok(await p.page.isVisible(dialogError));
    assert.strictEqual(await p.page.textContent(dialogError), 'Не удалось применить настройки');
    assert.ok(p.consoleLines.some(line => line.includes('JS can not done "/settings/set?name=DownloadSlots')),
      'the failure is logged');
    await screenshot(p.page, 'settings-save-failed');
    assert.strictEqual((await engineGet(world, `settings/set?name=DownloadSlots&value=${wanted}`)).status, 500);
  } finally {
    fs.rmdirSync(blocker);
  }
  // The value stays in effect until the engine stops; the next tests find
  // the one they started with.
  assert.strictEqual((await engineGet(world, `settings/set?name=DownloadSlots&value=${slots}`)).status, 200);
  await closePage(p);
});

test('settings: while the engine holds a save\'s answers the page keeps working, and the outcome shows once they come', async () => {
  const fs = require('node:fs');
  const path = require('node:path');
  const dialogError = '#common_tune > .dialog_content > .error_line';
  const p = await openPage(browser, world);
  const sets = async () => (await opened(p.page)).filter(url => url.includes('settings/set'))
    .map(url => url.match(/name=(\w+)/)[1]);
  const statusCount = async () => (await opened(p.page)).filter(url => url.includes('status?')).length;
  await waitFor(async () => (await p.page.getAttribute('#settings_link', 'class')).includes('avaliable'), 'settings');
  await p.page.click('#settings_link');
  await waitFor(async () => (await p.page.inputValue('[name="UploadSlots"]')) !== '', 'the fields to fill');
  const slots = await p.page.inputValue('[name="UploadSlots"]');
  const wanted = String(Number(slots) + 1);
  const folder = await p.page.inputValue('#download_folder');
  // Each "/settings/set" waits at the gate, as its answer does while the
  // engine's disk hangs; the rest of the engine answers as ever.
  let gate;
  let openGate;
  const closeGate = () => { gate = new Promise(resolve => { openGate = resolve; }); };
  await p.page.route('**/settings/set?**', async route => { await gate; await route.continue(); });

  // A save of a number the engine takes, a folder it refuses and a port the
  // page refuses itself.
  closeGate();
  await openFolderChooser(p.page);
  await chooseFolder(p.page, '/proc/self');
  await p.page.fill('[name="UploadSlots"]', wanted);
  await p.page.fill('[name="TCPPort"]', '65536');
  const setsBefore = (await sets()).length;
  await p.page.click('#save_settings');
  assert.ok(await p.page.isVisible('#common_tune .field_error.TCPPort'), 'the page\'s refusal shows at once');
  assert.deepStrictEqual((await sets()).slice(setsBefore), ['UploadSlots'], 'one setting in flight at a time');
  assert.ok(!(await p.page.isEnabled('#save_settings')), 'the button waits for the answers');
  await p.page.$eval('#common_tune form', form => form.requestSubmit());
  assert.deepStrictEqual((await sets()).slice(setsBefore), ['UploadSlots'], 'the form starts no second save');

  // Meanwhile the status poll goes on, the dialog closes and another view
  // loads from the engine; opened again, the dialog shows the save as it
  // stands.
  const polled = await statusCount();
  await waitFor(async () => (await statusCount()) >= polled + 2, 'two more status polls');
  await p.page.click('#common_tune .cancel');
  await p.page.click('#tab3');
  await waitFor(async () => (await p.page.$$('#tree_wr .tree_item')).length > 0, 'the share view\'s tree');
  await p.page.click('#settings_link');
  assert.strictEqual(await p.page.inputValue('[name="UploadSlots"]'), wanted);
  assert.strictEqual(await p.page.inputValue('#download_folder'), '/proc/self');
  assert.ok(!(await p.page.isEnabled('#save_settings')));

  openGate();
  await waitFor(() => p.page.isEnabled('#save_settings'), 'the save\'s answers');
  assert.deepStrictEqual((await sets()).slice(setsBefore), ['UploadSlots', 'DownloadDirectory'], 'in the dialog\'s order');
  assert.ok(await p.page.isVisible('#common_tune'), 'the dialog stays open');
  assert.strictEqual(await borderOf(p.page, '#download_folder'), '1px solid red');
  assert.strictEqual(await p.page.textContent(dialogError), 'Не удалось применить настройки');
  assert.ok(await p.page.isVisible(dialogError));
  assert.strictEqual(await borderOf(p.page, '[name="UploadSlots"]'), '1px solid rgb(173, 173, 175)');
  assert.ok(await p.page.isVisible('#common_tune .field_error.TCPPort'));
  const settings = await engineList('settings/list');
  assert.match(settings, new RegExp(`<UploadSlots>${wanted}</UploadSlots>`));
  assert.match(settings, new RegExp(`<DownloadDirectory>${folder}</DownloadDirectory>`));
  await p.page.evaluate(fs.readFileSync(path.join(__dirname, 'layoutViews.js'), 'utf8'));
  assert.deepStrictEqual(await p.page.evaluate(() => velmoLayout.problems()), [], 'the dialog lays out cleanly');
  await screenshot(p.page, 'settings-async-refused');

  // Opened afresh the dialog shows the engine's values. A save closed before
  // its answers come leaves the dialog closed once they are in, and the
  // next opening finds nothing marked.
  await p.page.click('#common_tune .cancel');
  await p.page.click('#settings_link');
  await waitFor(async () => (await p.page.inputValue('[name="UploadSlots"]')) === wanted, 'the engine\'s values');
  assert.strictEqual(await p.page.inputValue('#download_folder'), folder);
  closeGate();
  await p.page.fill('[name="UploadSlots"]', slots);
  await p.page.click('#save_settings');
  await p.page.click('#common_tune .close');
  openGate();
  await waitFor(() => p.page.isEnabled('#save_settings'), 'the save\'s answers');
  assert.ok(!(await p.page.isVisible('#common_tune')), 'the dialog stays closed');
  assert.match(await engineList('settings/list'), new RegExp(`<UploadSlots>${slots}</UploadSlots>`));
  await p.page.click('#settings_link');
  await waitFor(async () => (await p.page.inputValue('[name="UploadSlots"]')) === slots, 'the engine\'s values');
  assert.ok(!(await p.page.isVisible(dialogError)));
  assert.deepStrictEqual(await p.page.$$eval('#common_tune input[type=text]', fields =>
    fields.filter(field => field.style.border === '1px solid red').map(field => field.name)), []);
  await closePage(p);
});
