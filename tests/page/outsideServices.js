'use strict';
// The page's outside services for its tests, on one loopback server: the
// advertising network (descriptions, counting events, media, click-through
// and pixels), the registry and the presence service. What the network
// describes is set per test with `describe`; every request is recorded.
const http = require('node:http');

const SVG = w => `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="90">` +
  `<rect width="100%" height="100%" fill="#f6c343"/>` +
  `<text x="50%" y="55%" font-family="DejaVu Sans" font-size="22" text-anchor="middle" fill="#1d2733">` +
  `TEXT</text></svg>`;

function xmlText(value) {
  return String(value).replace(/&/g, '&amp;').replace(/</g, '&lt;');
}

/* The network's first answer: one item whose ar_comppath + ar_name is the
 * second answer. `fields` adds, replaces or (undefined) leaves out fields. */
function multibanner(base, contentName, fields = {}) {
  const item = Object.assign({
    ar_comppath: `${base}/content/`,
    ar_name: contentName,
    ar_cgihref: `${base}/click?bn=300&custom=old&x=1`,
    ar_adid: '4711',
    ar_zero_comppath: base,
    ar_ntype: '1', ar_bid: '22', ar_sid: '333', ar_bt: '54', ar_ad: '4711', ar_nid: '5', ar_rnd: '777', ar_sliceid: '9',
  }, fields);
  const body = Object.entries(item).filter(([, value]) => value !== undefined).map(([name, value]) => `<${name}>${xmlText(value)}</${name}>`).join('\n');
  return `<?xml version="1.0" encoding="utf-8"?>\n<multibanner>\n<item>\n${body}\n</item>\n</multibanner>\n`;
}

/* The second answer: `children` is a list of [name, text or {child: text}]. */
function root(children) {
  const render = value => typeof value === 'string' ? xmlText(value)
    : Object.entries(value).map(([name, text]) => `<${name}>${xmlText(text)}</${name}>`).join('');
  return `<?xml version="1.0" encoding="utf-8"?>\n<root>\n` +
    children.map(([name, value]) => `<${name}>${render(value)}</${name}>`).join('\n') + '\n</root>\n';
}

/* `port` 0 picks a free one. */
async function startOutsideServices(port = 0) {
  const requests = [];
  const held = [];
  const state = {
    // (query, number of the description request) -> {first, contents} or
    // 'hold' (no answer); `contents` maps names to second answers or 'hold'.
    describe: () => 'hold',
    contents: {},
    registry: {},      // path prefix -> {status, body}
    holdDescriptions: false,
  };

  function answer(response, status, type, body) {
    response.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    response.end(body);
  }

  /* An endless-looking answer: `spec.bytes` bytes in 64 KiB pieces, each
   * written only once the one before has drained (so `spec.written` counts
   * what the reader took, give or take the sockets' buffers), with a
   * Content-Length when `spec.announce`. `spec.ended` turns true when the
   * answer is complete or the reader has gone. */
  function stream(response, spec) {
    const piece = Buffer.alloc(64 * 1024, 'x');
    spec.written = 0;
    spec.ended = false;
    response.writeHead(200, Object.assign({ 'Content-Type': 'application/json', 'Cache-Control': 'no-store' },
      spec.announce ? { 'Content-Length': String(spec.bytes) } : {}));
    const end = () => { spec.ended = true; };
    response.on('close', end);
    const next = () => {
      while (!response.destroyed && spec.written < spec.bytes) {
        spec.written += piece.length;
        if (!response.write(piece))
          return response.once('drain', next);
      }
      if (!response.destroyed)
        response.end(end);
    };
    next();
  }

  /* A description is XML text, or {type, body} for an answer of another type. */
  function typed(response, description) {
    if (typeof description === 'object')
      return answer(response, 200, description.type, description.body);
    return answer(response, 200, 'text/xml; charset=utf-8', description);
  }

  function hold(response) {
    held.push(response);
  }

  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    requests.push({ path: url.pathname, query: Object.fromEntries(url.searchParams), url: request.url,
                    range: request.headers.range });
    const base = `http://127.0.0.1:${server.address().port}`;
    const path = url.pathname;
    if (path === '/cgi-bin/erle.cgi') {
      const number = requests.filter(r => r.path === path).length;
      const description = state.describe(Object.fromEntries(url.searchParams), number, base);
      if (description === 'hold' || state.holdDescriptions)
        return hold(Object.assign(response, { description, base }));
      return typed(response, description);
    }
    if (path.startsWith('/content/')) {
      const content = state.contents[path.substring('/content/'.length)];
      if (content === undefined)
        return answer(response, 404, 'text/plain', '');
      if (content === 'hold')
        return hold(response);
      return typed(response, typeof content === 'function' ? content(base) : content);
    }
    if (path.startsWith('/img/'))
      return answer(response, 200, 'image/svg+xml', SVG(600).replace('TEXT', decodeURIComponent(path.substring(5))));
    if (path.startsWith('/media/')) {
      const body = Buffer.alloc(4096, 7);
      response.writeHead(206, { 'Content-Type': 'video/mp4', 'Content-Range': `bytes 0-4095/4096` });
      return response.end(body);
    }
    if (path.endsWith('/registry/2/whereami.json')) {
      const entry = state.registry[path.substring(0, path.length - '/registry/2/whereami.json'.length)] ||
        { status: 404, body: '' };
      if (entry.stream)
        return stream(response, entry.stream);
      return answer(response, entry.status, 'application/json', entry.body);
    }
    if (path === '/cgi-bin/event.cgi' || path.startsWith('/pixel') || path.startsWith('/ping'))
      return answer(response, 200, 'image/gif', Buffer.from('R0lGODlhAQABAAAAACw=', 'base64'));
    if (path === '/click')
      return answer(response, 200, 'text/html; charset=utf-8', '<title>advertiser</title>');
    return answer(response, 404, 'text/plain', '');
  });
  await new Promise(resolve => server.listen(port, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    state,
    requests,
    of: path => requests.filter(r => r.path === path),
    /* Answers the held description requests in the order they came. */
    releaseDescriptions() {
      state.holdDescriptions = false;
      for (const response of held.splice(0))
        if (response.description && response.description !== 'hold')
          typed(response, response.description);
        else
          held.push(response);
    },
    close() {
      for (const response of held.splice(0))
        response.destroy();
      server.closeAllConnections();
      server.close();
    },
  };
}

module.exports = { multibanner, root, startOutsideServices };
