'use strict';
// Serves the page's files on 127.0.0.1, as the desktop program's resources
// would: desktop/src, with jQuery from the checked library cache.
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const REPO = path.join(__dirname, '..', '..');
const PAGE_ROOT = path.join(REPO, 'desktop', 'src');
const JQUERY = process.env.VELMO_JQUERY_JS || path.join(REPO, '.cache', 'page-libraries', 'jquery.js');
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
                '.css': 'text/css; charset=utf-8', '.png': 'image/png', '.svg': 'image/svg+xml' };

function fileFor(urlPath) {
  if (urlPath === '/js/jquery.js')
    return JQUERY;
  const file = path.normalize(path.join(PAGE_ROOT, decodeURIComponent(urlPath)));
  return file.startsWith(PAGE_ROOT + path.sep) ? file : null;
}

function startPageServer() {
  const server = http.createServer((request, response) => {
    const urlPath = new URL(request.url, 'http://127.0.0.1').pathname;
    const file = fileFor(urlPath === '/' ? '/index.html' : urlPath);
    fs.readFile(file || '', (error, body) => {
      if (error) {
        response.writeHead(404);
        response.end();
        return;
      }
      response.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
      response.end(body);
    });
  });
  return new Promise(resolve => server.listen(0, '127.0.0.1', () => {
    resolve({ url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() });
  }));
}

module.exports = { startPageServer };
