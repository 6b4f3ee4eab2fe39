// Shared pieces of the browser tests: the site under test, Chromium, the
// routing of the public CDN and web-font addresses to local copies, and
// stubbed answers of the local API.
//
// The site: LUMENPANE_SITE names the directory of the built page, stylesheet,
// pictures, loader and module, served by a small static server with the page
// as the fallback for unknown paths. A site whose API
// is real only needs startSite() replaced; the API stubs are Playwright routes
// and answer before any request reaches a server.
'use strict';
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');

const nodeModules = process.env.LUMENPANE_NODE_MODULES || path.join(__dirname, 'node_modules');
const artifacts = process.env.LUMENPANE_ARTIFACTS || path.join(require('node:os').tmpdir(), 'lumenpane-artifacts');

const mime = {
  '.html': 'text/html', '.js': 'text/javascript', '.wasm': 'application/wasm', '.css': 'text/css',
  '.png': 'image/png', '.woff2': 'font/woff2', '.woff': 'font/woff',
};

// `api`, when given, is a table of answers (as for stubApi, plain answers
// only) that the server itself gives for /api/ paths: the benchmark uses it to
// leave Playwright's routing out of the API round trips.
async function startSite({ api = null } = {}) {
  const root = process.env.LUMENPANE_SITE;
  if (!root) throw new Error('LUMENPANE_SITE is not set');
  const server = http.createServer((req, res) => {
    const answer = api && api[`${req.method} ${new URL(req.url, 'http://x').pathname}`];
    if (answer) {
      res.writeHead(answer.status || 200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(answer.json));
      return;
    }
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.join(root, rel);
    if (!file.startsWith(root) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(fs.readFileSync(path.join(root, 'index.html')));
      return;
    }
    res.writeHead(200, { 'Content-Type': mime[path.extname(file)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// The utility's real local server instead: LUMENPANE_UTILITY names the
// program. It runs `serve` on a free port against a local installation (the
// shared configuration and a register database made from install/) in a
// temporary home; the session token it prints goes into every context as the
// session cookie, so pages open on "/" as in the desktop window after its
// token redirect.
async function startServe(program) {
  const { execFileSync, spawn } = require('node:child_process');
  const os = require('node:os');
  const source = path.join(__dirname, '..', '..');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'lumenpane-home-'));
  const temp = fs.mkdtempSync(path.join(os.tmpdir(), 'lumenpane-temp-'));
  const database = path.join(home, 'orvane-center.db');
  const sql = ['schema.sql', 'seed.sql'].map((f) => fs.readFileSync(path.join(source, 'install', f), 'utf8')).join('\n');
  execFileSync('sqlite3', ['-bail', database], { input: sql });
  const config = path.join(home, 'orvane-center.yaml');
  fs.writeFileSync(config, fs.readFileSync(path.join(source, 'install', 'orvane-center.yaml.in'), 'utf8').replaceAll('@HOME@', home));
  const child = spawn(program, ['--config', config, 'serve', '--port', '0'], {
    cwd: home, env: { ...process.env, TEMP: temp, ProgramData: temp }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const open = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`serve did not start:\n${output}`)), 15000);
    const read = (chunk) => {
      output += chunk;
      const m = /^Open (http:\/\/127\.0\.0\.1:\d+)\/\?token=(\S+)/m.exec(output);
      if (m) { clearTimeout(timer); resolve(m); }
    };
    child.stdout.on('data', read);
    child.stderr.on('data', read);
    child.on('exit', () => { clearTimeout(timer); reject(new Error(`serve ended:\n${output}`)); });
  });
  child.removeAllListeners('exit');
  return {
    url: open[1],
    token: open[2],
    home,
    database,
    close: () => new Promise((resolve) => {
      child.on('exit', () => resolve());
      child.kill('SIGTERM');
    }),
  };
}

// Debian's Chromium, headless; Playwright gives every launch a fresh profile
// directory of its own.
function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
           '--disable-sync', '--no-first-run', ...extraArgs],
  });
}

// Serves a file of a local npm package found by its name below `dir`.
function findFile(dir, name) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      const found = findFile(p, name);
      if (found) return found;
    } else if (entry.name === name) {
      return p;
    }
  }
  return null;
}

// The local copy that answers a request for a CDN or web-font address:
// {path, contentType} or {body, contentType}; null for other addresses.
function localCopy(href) {
  const url = new URL(href);
  const name = path.basename(url.pathname);
  let dir = null;
  if (/bootstrap-icons/.test(url.pathname)) dir = path.join(nodeModules, 'bootstrap-icons', 'font');
  else if (/bootstrap/.test(url.pathname)) dir = path.join(nodeModules, 'bootstrap', 'dist');
  if (dir) {
    const file = findFile(dir, name);
    if (file) return { path: file, contentType: mime[path.extname(file)] };
  }
  if (/fonts\.googleapis|family=Noto/.test(href)) {
    return { contentType: 'text/css', body: "@font-face { font-family: 'Noto Sans JP'; src: local('Noto Sans CJK JP'); }" };
  }
  return null;
}

async function routeExternal(context, siteUrl) {
  await context.route((url) => !url.href.startsWith(siteUrl), async (route) => {
    const copy = localCopy(route.request().url());
    return copy ? route.fulfill(copy) : route.abort();
  });
}

// An HTTPS server answering the CDN and web-font hosts from the local copies,
// for runs without request interception (which disables the HTTP cache and
// adds a round trip through Node to every request). Returns the Chromium
// arguments that send those hosts to it.
async function startCdnServer() {
  const { execFileSync } = require('node:child_process');
  const https = require('node:https');
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'lumenpane-cdn-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=cdn.test',
    '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem')], { stdio: 'ignore' });
  const server = https.createServer({ key: fs.readFileSync(path.join(dir, 'key.pem')), cert: fs.readFileSync(path.join(dir, 'cert.pem')) },
    (req, res) => {
      const copy = localCopy(`https://${req.headers.host}${req.url}`);
      if (!copy) { res.writeHead(404); res.end(); return; }
      res.writeHead(200, { 'Content-Type': copy.contentType, 'Access-Control-Allow-Origin': '*', 'Cache-Control': 'max-age=3600' });
      res.end(copy.path ? fs.readFileSync(copy.path) : copy.body);
    });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  const hosts = ['cdn.jsdelivr.net', 'fonts.googleapis.com', 'fonts.gstatic.com'];
  return {
    args: [`--host-resolver-rules=${hosts.map((h) => `MAP ${h} 127.0.0.1:${port}`).join(', ')}, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1`,
           '--ignore-certificate-errors'],
    close: () => new Promise((r) => server.close(r)),
  };
}

// Default answers of the local API, as the utility gives them.
function defaultApi() {
  return {
    'GET /api/status': { json: { needs_setup: false } },
    'GET /api/eula/status': { json: { accepted: true } },
    'GET /api/eula/text': { json: { text: 'Licence text' } },
    'POST /api/eula/accept': { json: { success: true, message: 'EULA accepted' } },
    'POST /api/init-admin': { json: { success: true, message: 'Admin user created' } },
    'GET /api/daemon/status': { json: { state: 'running', detail: '' } },
    'POST /api/daemon/start': { json: { success: true, message: 'started' } },
    'POST /api/daemon/stop': { json: { success: true, message: 'stopped' } },
    'GET /api/server-config': {
      json: { port: 443, has_cert: false, has_key: false, retention_period_days: 90, login_allowed_source_ips: [] },
    },
    'POST /api/server-config': { json: { success: true, message: 'saved' } },
    'GET /api/version': { json: { utility_version: '1.2.1', os: 'windows', arch: 'x86_64' } },
    'GET /api/update/check': {
      json: { current_version: '1.2.1', update_available: false, install: { state: 'idle', reboot_required: false } },
    },
    'GET /api/update/status': { json: { state: 'idle', reboot_required: false } },
    'POST /api/update/apply': { json: { success: true, message: 'started' } },
    'POST /api/manual': { status: 404, json: { success: false, error: 'User manual not found' } },
  };
}

// Stubs /api/*: `answers` maps "METHOD /path" to an answer ({status, json |
// body, contentType}), to a function of the request giving one (or a
// promise of one), to 'abort' (no answer) or to 'pass' (the request goes to
// the server). Returns the list of requests
// seen: {method, path, body}.
async function stubApi(page, answers = {}) {
  const table = { ...defaultApi(), ...answers };
  const seen = [];
  await page.route('**/api/**', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    const key = `${req.method()} ${url.pathname}`;
    seen.push({ method: req.method(), path: url.pathname, body: req.postData(), headers: req.headers() });
    let answer = table[key];
    if (typeof answer === 'function') answer = await answer(req, seen);
    if (answer === undefined) answer = { status: 404, body: '' };
    if (answer === 'abort') return route.abort('connectionrefused');
    if (answer === 'pass') return route.continue();
    const body = answer.json !== undefined ? JSON.stringify(answer.json) : answer.body;
    return route.fulfill({
      status: answer.status || 200,
      contentType: answer.contentType || (answer.json !== undefined ? 'application/json' : 'text/plain'),
      body,
    });
  });
  return seen;
}

// One browser for a test file; each test gets a fresh context (no storage).
// `cdnServer` answers the CDN from a local HTTPS server instead of routing.
async function setup({ serverApi = null, cdnServer = false } = {}) {
  const utility = process.env.LUMENPANE_UTILITY;
  const site = utility ? await startServe(utility) : await startSite({ api: serverApi });
  const cdn = cdnServer ? await startCdnServer() : null;
  const browser = await launchBrowser(cdn ? cdn.args : []);
  return {
    site,
    browser,
    // `api` null leaves /api/ to the server.
    async newPage({ locale = 'en-US', api = {}, storage = null, viewport = { width: 900, height: 1000 } } = {}) {
      const context = await browser.newContext({ locale, viewport });
      if (!cdn) await routeExternal(context, site.url);
      if (site.token)
        await context.addCookies([{ name: 'orvane_utility_token', value: site.token, url: site.url, httpOnly: true, sameSite: 'Strict' }]);
      if (storage) {
        await context.addInitScript((items) => {
          if (!sessionStorage.getItem('__seeded')) {
            for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
            sessionStorage.setItem('__seeded', '1');
          }
        }, storage);
      }
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      const requests = api ? await stubApi(page, api) : [];
      return { context, page, requests, errors };
    },
    async close() {
      await browser.close();
      await site.close();
      if (cdn) await cdn.close();
    },
  };
}

// Waits until `predicate` over the request log holds.
async function waitForRequests(requests, predicate, timeout = 5000) {
  const end = Date.now() + timeout;
  while (!predicate(requests)) {
    if (Date.now() > end) throw new Error('expected requests not seen: ' + JSON.stringify(requests.map((r) => `${r.method} ${r.path}`)));
    await new Promise((r) => setTimeout(r, 20));
  }
}

module.exports = { setup, artifacts, waitForRequests, defaultApi };
