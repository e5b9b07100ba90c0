'use strict';
// The pure pieces of the player, the pre-roll and the pinger, case by case.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./loadPageScript');

test('time2time writes whole hours, minutes and seconds with two digits', () => {
  const page = loadPageScripts(['vlc_lib.js']);
  const cases = [[0, '00:00:00'], [999, '00:00:00'], [1000, '00:00:01'], [61500, '00:01:01'],
    [3723000, '01:02:03'], [36000000, '10:00:00'], [360000000, '100:00:00'], [-5, '00:00:00'], [NaN, '00:00:00']];
  for (const [ms, expected] of cases)
    assert.strictEqual(page.time2time(ms), expected, `time2time(${ms})`);
});

test('the click-through gets one "custom" parameter, replaced in place', () => {
  const page = loadPageScripts(['vlc_adv.js'], { vlc: {}, $: () => {} });
  const cases = [
    ['http://a/c?bn=1&custom=old&x=2', 'http://a/c?bn=1&custom=4711_4&x=2'],
    ['http://a/c?custom=old', 'http://a/c?custom=4711_4'],
    ['http://a/c?custom=&x=2', 'http://a/c?custom=4711_4&x=2'],
    ['http://a/c?bn=1', 'http://a/c?bn=1&custom=4711_4'],
    ['http://a/c', 'http://a/c?custom=4711_4'],
    ['http://a/c?xcustom=1', 'http://a/c?xcustom=1&custom=4711_4'],
    ['http://a/c?bn=1#top', 'http://a/c?bn=1&custom=4711_4#top'],
  ];
  for (const [address, expected] of cases)
    assert.strictEqual(page.advCustomAddress(address, '4711_4'), expected, address);
});

test('the pinger reads its registry entry and stamps each ping', () => {
  const page = loadPageScripts(['pinger.js'], {
    velmoServices: { registry: 'http://127.0.0.1:9' },
    Image: function () {},
    XMLHttpRequest: function () { this.open = () => {}; this.send = () => {}; },
  });
  const { cPinger } = page;
  assert.strictEqual(cPinger.pingAddress('http://p/ping', 5), 'http://p/ping?tm=5');
  assert.strictEqual(cPinger.pingAddress('http://p/ping?a=1', 5), 'http://p/ping?a=1&tm=5');

  const entry = (interval, location = ' http://p/ping \n') =>
    ({ services: [{ type: 'other' }, { type: 'pinger', pingInterval: interval, apiVersions: [{ location }] }] });
  const cases = [
    [entry('90'), { interval: 90, url: 'http://p/ping' }],
    [entry(120), { interval: 120, url: 'http://p/ping' }],
    [entry('30'), { interval: 30, url: 'http://p/ping' }],
    [entry(10), { interval: 10, url: 'http://p/ping' }],
    [entry('9'), { interval: 10, url: 'http://p/ping' }],
    [entry(1), { interval: 10, url: 'http://p/ping' }],
    [entry('0'), null],
    [entry('-5'), null],
    [entry('soon'), null],
    [entry(undefined), null],
    [entry('90', '   '), null],
    [entry('90', 7), null],
    [entry('90', 'file:///etc/passwd'), null],
    [entry('90', 'javascript:alert(1)'), null],
    [{ services: [{ type: 'pinger', pingInterval: 90 }] }, null],
    [{ services: [{ type: 'other' }] }, null],
    [{ services: 'pinger' }, null],
    [null, null],
  ];
  for (const [data, expected] of cases)
    assert.deepStrictEqual(JSON.parse(JSON.stringify(cPinger.readRegistry(data))), expected, JSON.stringify(data));
});
