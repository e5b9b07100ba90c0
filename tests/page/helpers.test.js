'use strict';
// The page's pure helpers, case by case.
const test = require('node:test');
const assert = require('node:assert');
const vm = require('node:vm');
const { loadPageScripts } = require('./loadPageScript');

const page = loadPageScripts(['helpers.js']);

test('checkBit: decimal thresholds, binary divisors, no trailing zeros', () => {
  const cases = [
    [0, page.speedArray, '0 байт/с'],
    [999, page.speedArray, '999 байт/с'],
    [999.9, page.speedArray, '999 байт/с'],
    [1000, page.speedArray, '0.97 КБ/с'],
    [1536, page.speedArray, '1.5 КБ/с'],
    [2048, page.downloadArray, '2 КБ'],
    [1000000, page.downloadArray, '0.95 МБ'],
    [1073741823, page.downloadArray, '0.99 ГБ'],
    [1073741824, page.speedArray, '1 ГБ/с o_O'],
    ['5368709120', page.downloadArray, '5 ГБ'],
  ];
  for (const [n, units, expected] of cases)
    assert.strictEqual(page.checkBit(n, units), expected, `checkBit(${n})`);
});

test('pluralize picks the Russian form by the last digits', () => {
  const forms = ['one', 'few', 'many'];
  const expected = { one: [1, 21, 101], few: [2, 3, 4, 22, 104], many: [0, 5, 11, 12, 14, 111, 25] };
  for (const [form, numbers] of Object.entries(expected))
    for (const n of numbers)
      assert.strictEqual(page.pluralize(n, forms), form, `pluralize(${n})`);
});

test('countTimeRemain for each range of remaining seconds', () => {
  const item = (left, speed) => ({ size: 1000000 + left * (speed || 1), downloaded: 1000000, speed });
  const cases = [
    [item(59, 1), 'осталось  меньше минуты'],
    [item(60, 1), 'осталось 1 минута'],
    [item(5 * 60 + 30, 1), 'осталось 5 минут '],
    [item(3600 * 2 + 60 * 3, 1), 'осталось 2 часа 3 минуты '],
    [item(3600 * 21 + 60, 1), 'осталось 21 час 1 минута'],
    [item(86400 * 3 + 3600 * 5, 1), 'осталось 3 дня 5 часов '],
    [item(86400 + 3600, 1), 'осталось 1 день1 час '],
    [{ size: 100, downloaded: 0, speed: 0 }, 'оставшееся время неизвестно'],
    [{ size: 100, downloaded: 0, speed: NaN }, 'оставшееся время неизвестно'],
  ];
  for (const [it, expected] of cases)
    assert.strictEqual(page.countTimeRemain(it, page.timeArray), expected);
});

test('get_args decodes each value and collects repeated keys', () => {
  const tth = 'urn:tree:tiger:' + 'A'.repeat(39);
  const cases = [
    ['no query here', {}],
    ['magnet:?', {}],
    [`magnet:?xt=${tth}&dn=%D0%A4%D0%B8%D0%BB%D1%8C%D0%BC.avi&xl=10`, { xt: tth, dn: 'Фильм.avi', xl: '10' }],
    ['magnet:?a=1&a=2&a=3', { a: ['1', '2', '3'] }],
    ['magnet:?dn=a%26b%23c#fragment', { dn: 'a&b#c' }],
    ['magnet:?x=1#a#b', { x: '1#a' }],
    ['magnet:?flag', { flag: '' }],
    ['magnet:?dn=100%', null],
  ];
  for (const [link, expected] of cases)
    assert.deepStrictEqual(JSON.parse(JSON.stringify(page.get_args(link))), expected, link);
});

test('getLogDate has no leading zeros and getDayTime follows the hour', () => {
  assert.match(page.getLogDate(), /^\d{4}-[1-9]\d?-[1-9]\d? (0|[1-9]\d?):(0|[1-9]\d?):(0|[1-9]\d?):(0|[1-9]\d{0,2})$/);
  const RealDate = Date;
  const hours = [[0, 'night'], [6, 'night'], [7, 'morning'], [12, 'morning'], [13, 'day'], [18, 'day'], [19, 'evening'], [23, 'evening']];
  for (const [hour, expected] of hours) {
    page.Date = function () { return new RealDate(2026, 0, 1, hour, 30); };
    assert.strictEqual(page.getDayTime(), expected, `hour ${hour}`);
  }
  page.Date = RealDate;
});

test('paths compare on a separator boundary', () => {
  const cases = [
    ['/a', '/a', true], ['/a/', '/a', true], ['/a', '/a/b', true], ['/a/', '/a/b/', true],
    ['/a', '/ab', false], ['/a/b', '/a', false], ['C:\\x', 'C:\\x\\y', true],
  ];
  for (const [parent, child, expected] of cases)
    assert.strictEqual(page.pathContains(parent, child), expected, `${parent} contains ${child}`);
});

test('in_array gives the first index or undefined and is not enumerable', () => {
  const list = vmArray(['a', 'b', 'a']);
  assert.strictEqual(list.in_array('a'), 0);
  assert.strictEqual(list.in_array('b'), 1);
  assert.strictEqual(list.in_array('c'), undefined);
  const keys = [];
  for (const key in list) keys.push(key);
  assert.deepStrictEqual(keys, ['0', '1', '2']);
});

function vmArray(values) {
  // An array made inside the page's context carries its Array.prototype.
  return vm.runInContext(JSON.stringify(values), page);
}

test('log lines carry a mark in place of the engine\'s token', () => {
  const token = 'a1B2c3D4e5F6g7H8';
  const cases = [
    ['USER PRESS PAUSE "downloads/pause?auth_token=' + token + '&xt=all"',
      'USER PRESS PAUSE "downloads/pause?auth_token=***&xt=all"'],
    ['JS DONE "/search/get?id=4&auth_token=' + token + '"', 'JS DONE "/search/get?id=4&auth_token=***"'],
    ['http://127.0.0.1:1/play?auth_token=' + token + '#x', 'http://127.0.0.1:1/play?auth_token=***#x'],
    ['two: auth_token=x&auth_token=' + token + ' end', 'two: auth_token=***&auth_token=*** end'],
    ['elsewhere ' + token + ' and ' + token, 'elsewhere *** and ***'],
    ['auth_token=', 'auth_token=***'],
    ['nothing to hide', 'nothing to hide'],
  ];
  page.auth_token = token;
  const logged = [];
  const realLog = page.console;
  page.console = { log: line => logged.push(line) };
  try {
    for (const [text, expected] of cases) {
      assert.strictEqual(page.withoutToken(text), expected, text);
      for (const log of [page.logInfo, page.logError, page.logSuccess]) {
        log(text);
        assert.ok(logged.pop().endsWith('# ' + expected), text);
      }
    }
    // Before the plug-in has answered (and after its error) there is no token.
    for (const value of ['', undefined]) {
      page.auth_token = value;
      assert.strictEqual(page.withoutToken('status?auth_token=&x=1'), 'status?auth_token=***&x=1');
    }
  } finally {
    page.console = realLog;
    page.auth_token = undefined;
  }
});

test('withoutBidiControls drops every bidirectional control and nothing else', () => {
  const controls = ['\u061C', '\u200E', '\u200F', '\u202A', '\u202B', '\u202C', '\u202D', '\u202E',
    '\u2066', '\u2067', '\u2068', '\u2069'];
  for (const c of controls) {
    const code = 'U+' + c.charCodeAt(0).toString(16).toUpperCase();
    for (const name of [c + 'holiday_photogpj.exe', 'holiday_photo' + c + 'gpj.exe', 'holiday_photogpj.exe' + c])
      assert.strictEqual(page.withoutBidiControls(name), 'holiday_photogpj.exe', code);
    assert.strictEqual(page.withoutBidiControls(c + c), '', code);
  }
  const cases = [
    ['\u202Eab\u2066c\u200F\u2069.txt', 'abc.txt'],
    [controls.join(''), ''],
    ['Фильм.avi', 'Фильм.avi'],
    ['فيلم.avi', 'فيلم.avi'],
    // The neighbours of the ranges and a character outside the BMP stay.
    ['a\u200Db\u2010c\u2029d\u202Fe\u2065f\u2070', 'a\u200Db\u2010c\u2029d\u202Fe\u2065f\u2070'],
    ['a\u061Bb\u061Dc', 'a\u061Bb\u061Dc'],
    ['\uD83C\uDFAC\u202E.avi', '\uD83C\uDFAC.avi'],
    [42, '42'],
  ];
  for (const [text, expected] of cases)
    assert.strictEqual(page.withoutBidiControls(text), expected, JSON.stringify(text));
});
