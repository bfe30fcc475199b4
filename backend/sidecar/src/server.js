// The renderer sidecar: renders pages in headless Chromium for the Brightwren
// backend, which starts it, checks its health and calls it over HTTP on
// 127.0.0.1.
//
// Environment (set by the backend's supervisor):
//   PORT                       the port to listen on, on 127.0.0.1 only
//   MAX_RENDER_CONCURRENCY     pages rendered at once; the rest wait their turn
//   BRIGHTWREN_RENDERER_TOKEN  per-launch secret; every request must carry it
//                              in the X-Brightwren-Token header
//   BRIGHTWREN_CHROMIUM        the browser binary; by default Debian's headless
//                              build of Chromium when installed (a third of
//                              the full browser's CPU per page), else
//                              /usr/bin/chromium
//
// Endpoints:
//   GET  /health  200 once the browser is running
//   POST /render  {url, timeoutMs, userAgent?, headers?, captureScreenshot?,
//                  device?, fullPage?} -> {url, html, statusCode, headers,
//                  responseTimeMs, screenshotBase64?, error?}
//
// Only the backend may use it: it answers nothing to a request without the
// token or with a Host other than 127.0.0.1:PORT (a web page in a browser
// cannot set the header, and a DNS-rebinding host name fails the Host check),
// and it renders only http and https URLs.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const { chromium } = require('playwright-core');

const TOKEN_HEADER = 'x-brightwren-token';
const MAX_REQUEST_BYTES = 1 << 20;
const DEFAULT_TIMEOUT_MS = 10000;
const MAX_TIMEOUT_MS = 10 * 60 * 1000;
const MAX_FULL_PAGE_HEIGHT = 16384;  // CSS pixels; taller pages are cut.
const SCREENSHOT_QUALITY = 80;

// Viewports of the device profiles; an unknown or empty name is desktop.
const DEVICES = {
  desktop: { viewport: { width: 1366, height: 768 }, deviceScaleFactor: 1, isMobile: false, hasTouch: false },
  mobile: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
  tablet: { viewport: { width: 820, height: 1180 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
};

function log(...args) {
  console.error('[renderer]', ...args);
}

function fail(message) {
  log(message);
  process.exit(2);
}

const port = Number.parseInt(process.env.PORT || '', 10);
if (!(port > 0 && port < 65536)) fail(`PORT must be a TCP port, got '${process.env.PORT || ''}'`);
const concurrency = Math.max(1, Number.parseInt(process.env.MAX_RENDER_CONCURRENCY || '', 10) || 4);
const token = Buffer.from(process.env.BRIGHTWREN_RENDERER_TOKEN || '', 'utf8');
if (token.length < 16) fail('BRIGHTWREN_RENDERER_TOKEN must hold a secret of at least 16 characters');
const HEADLESS_SHELL = '/usr/bin/chromium-headless-shell';
const chromiumPath =
  process.env.BRIGHTWREN_CHROMIUM || (fs.existsSync(HEADLESS_SHELL) ? HEADLESS_SHELL : '/usr/bin/chromium');
const expectedHost = `127.0.0.1:${port}`;

// Renders allowed at once; later callers wait in arrival order until a slot
// frees or their deadline passes.
class Limiter {
  constructor(slots) {
    this.free = slots;
    this.waiting = [];
  }

  // Resolves true with a slot, or false when the deadline passed first.
  acquire(deadline) {
    if (this.free > 0) {
      this.free--;
      return Promise.resolve(true);
    }
    return new Promise((resolve) => {
      const waiter = { resolve, timer: null };
      waiter.timer = setTimeout(() => {
        this.waiting.splice(this.waiting.indexOf(waiter), 1);
        resolve(false);
      }, Math.max(0, deadline - Date.now()));
      this.waiting.push(waiter);
    });
  }

  release() {
    const next = this.waiting.shift();
    if (next) {
      clearTimeout(next.timer);
      next.resolve(true);
    } else {
      this.free++;
    }
  }
}

const limiter = new Limiter(concurrency);

// One browser for every render; a fresh context per render keeps cookies,
// storage and caches apart (the pool below makes them ahead of need). A
// browser that goes away is launched again on the next render.
let browserPromise = null;

function getBrowser() {
  if (browserPromise) return browserPromise;
  const launching = chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    // Chromium's sandbox cannot run as root.
    chromiumSandbox: typeof process.getuid === 'function' && process.getuid() !== 0,
    args: [
      '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--disable-dev-shm-usage',
    ],
    // Shutdown is ours: close the browser first, then exit.
    handleSIGINT: false,
    handleSIGTERM: false,
    handleSIGHUP: false,
  });
  const current = launching.then(
    (browser) => {
      browser.on('disconnected', () => {
        if (browserPromise === current) browserPromise = null;
      });
      return browser;
    },
    (err) => {
      if (browserPromise === current) browserPromise = null;
      throw err;
    },
  );
  browserPromise = current;
  return current;
}

// Browser contexts made ahead of need, each with its page open, so a render
// starts navigating at once instead of waiting for Chromium to set up a
// context and a renderer process. A context still serves exactly one render
// and is closed after it: the pool only moves the making of the next ones
// off the critical path. The pool is made for the options of the latest
// render (device, user agent, headers); a render with other options makes
// its own context and the pool is remade for those. Contexts left unused
// for IDLE_POOL_MS are closed, so an idle sidecar holds no spare pages.
const IDLE_POOL_MS = 30000;

function contextOptions(req) {
  return {
    ...DEVICES[req.device],
    userAgent: req.userAgent || undefined,
    extraHTTPHeaders: req.headers,
    serviceWorkers: 'block',
    acceptDownloads: false,
  };
}

function optionsKey(req) {
  const headers = Object.keys(req.headers).sort().map((name) => [name, req.headers[name]]);
  return JSON.stringify([req.device, req.userAgent, headers]);
}

async function openContext(browser, req) {
  const context = await browser.newContext(contextOptions(req));
  try {
    return { context, page: await context.newPage() };
  } catch (err) {
    context.close().catch(() => {});
    throw err;
  }
}

function closeOpened(opened) {
  opened.then(({ context }) => context.close()).catch(() => {});
}

class ContextPool {
  constructor(size) {
    this.size = size;
    this.key = null;
    this.browser = null;
    this.ready = [];  // Promises of {context, page}, oldest first; each is taken at most once.
    this.idleTimer = null;
  }

  // A context and page for this render: a ready one when the pool was made
  // for the same browser and options, a new one otherwise. Tops the pool up
  // either way.
  async take(browser, req) {
    const key = optionsKey(req);
    if (key !== this.key || browser !== this.browser) {
      this.drain();
      this.key = key;
      this.browser = browser;
    }
    const pooled = this.ready.shift();
    this.fill(req);
    if (pooled) {
      try {
        return await pooled;
      } catch {
        // Made while the browser was failing; one made now may fare better.
      }
    }
    return openContext(browser, req);
  }

  fill(req) {
    while (this.ready.length < this.size) {
      const opened = openContext(this.browser, req);
      opened.catch(() => {});  // Seen by whoever takes it.
      this.ready.push(opened);
    }
    clearTimeout(this.idleTimer);
    this.idleTimer = setTimeout(() => this.drain(), IDLE_POOL_MS);
    this.idleTimer.unref();
  }

  drain() {
    clearTimeout(this.idleTimer);
    for (const opened of this.ready.splice(0)) closeOpened(opened);
  }
}

const pool = new ContextPool(concurrency);

function remaining(deadline) {
  return Math.max(1, deadline - Date.now());
}

// Rejects when the deadline passes before the promise settles.
function beforeDeadline(promise, deadline, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} timed out`)), remaining(deadline));
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

function errorResponse(url, message, responseTimeMs = 0) {
  return { url, html: '', statusCode: 0, headers: {}, responseTimeMs, error: message };
}

// Reads and checks a render request; throws a message for a bad one.
function parseRequest(body) {
  let req;
  try {
    req = JSON.parse(body);
  } catch (err) {
    throw new Error(`invalid JSON: ${err.message}`);
  }
  if (!req || typeof req !== 'object' || typeof req.url !== 'string') throw new Error('url is required');
  let parsed;
  try {
    parsed = new URL(req.url);
  } catch {
    throw new Error(`invalid url '${req.url}'`);
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') {
    throw new Error(`only http and https URLs are rendered, not '${parsed.protocol}'`);
  }
  let timeoutMs = Number(req.timeoutMs);
  if (!(timeoutMs > 0)) timeoutMs = DEFAULT_TIMEOUT_MS;
  const headers = {};
  if (req.headers && typeof req.headers === 'object') {
    for (const [name, value] of Object.entries(req.headers)) {
      if (typeof value === 'string') headers[name] = value;
    }
  }
  return {
    url: req.url,
    timeoutMs: Math.min(timeoutMs, MAX_TIMEOUT_MS),
    userAgent: typeof req.userAgent === 'string' ? req.userAgent : '',
    headers,
    captureScreenshot: req.captureScreenshot === true,
    device: DEVICES[req.device] ? req.device : 'desktop',
    fullPage: req.fullPage === true,
  };
}

// The document's markup as it stands, read over the DevTools protocol: far
// cheaper than page.content(), which first builds an isolated script world.
async function documentHTML(cdp) {
  const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
  const { outerHTML } = await cdp.send('DOM.getOuterHTML', { nodeId: root.nodeId });
  return outerHTML;
}

async function screenshot(cdp, fullPage) {
  const params = { format: 'webp', quality: SCREENSHOT_QUALITY };
  if (fullPage) {
    const metrics = await cdp.send('Page.getLayoutMetrics');
    const size = metrics.cssContentSize || metrics.contentSize;
    params.captureBeyondViewport = true;
    params.clip = {
      x: 0,
      y: 0,
      width: Math.max(1, Math.ceil(size.width)),
      height: Math.max(1, Math.min(MAX_FULL_PAGE_HEIGHT, Math.ceil(size.height))),
      scale: 1,
    };
  }
  const { data } = await cdp.send('Page.captureScreenshot', params);
  return data;
}

// Renders one page. The deadline covers everything from the request's
// arrival, the wait for a slot included, so the backend's client time-out
// (the render time-out plus a margin) is never the first to fire.
async function render(req, deadline) {
  if (!(await limiter.acquire(deadline))) {
    return errorResponse(req.url, `timed out after ${req.timeoutMs} ms waiting for a render slot`);
  }
  let opening = null;
  let started = Date.now();
  try {
    const browser = await beforeDeadline(getBrowser(), deadline, 'browser launch');
    opening = pool.take(browser, req);
    const { context, page } = await beforeDeadline(opening, deadline, 'opening a page');

    // When the navigation's first response is a redirect, that response is
    // the answer, as over plain HTTP: the backend records the redirect and
    // traces its hops itself. The render ends there without waiting for the
    // target page.
    // Only the main frame's first navigation response counts: a navigation
    // the page's own script starts later is not the answer for this URL.
    const redirect = new Promise((resolve) => {
      let seen = false;
      page.on('response', (response) => {
        const request = response.request();
        if (seen || !request.isNavigationRequest() || request.frame() !== page.mainFrame()) return;
        seen = true;
        const status = response.status();
        if (status >= 300 && status <= 399 && response.headers().location) resolve(response);
      });
    });

    started = Date.now();
    const navigation = page.goto(req.url, { waitUntil: 'load', timeout: remaining(deadline) });
    navigation.catch(() => {});  // Settled by the race below, or moot after a redirect.
    const outcome = await Promise.race([
      navigation.then((response) => ({ redirected: false, response })),
      redirect.then((response) => ({ redirected: true, response })),
    ]);
    const response = outcome.response;
    if (!response) return errorResponse(req.url, 'the navigation produced no response', Date.now() - started);
    const headers = await response.allHeaders();
    if (outcome.redirected) {
      return { url: req.url, html: '', statusCode: response.status(), headers, responseTimeMs: Date.now() - started };
    }
    // Only HTML is handed back, as over plain HTTP: the browser's view of an
    // image or a JSON file is not the page's markup.
    const isHTML = (headers['content-type'] || '').includes('text/html');
    const cdp = isHTML || req.captureScreenshot ? await context.newCDPSession(page) : null;
    const html = isHTML ? await beforeDeadline(documentHTML(cdp), deadline, 'reading the page') : '';
    const responseTimeMs = Date.now() - started;
    const out = { url: req.url, html, statusCode: response.status(), headers, responseTimeMs };
    if (req.captureScreenshot) {
      out.screenshotBase64 = await beforeDeadline(screenshot(cdp, req.fullPage), deadline, 'screenshot');
    }
    return out;
  } catch (err) {
    return errorResponse(req.url, String((err && err.message) || err).split('\n')[0], Date.now() - started);
  } finally {
    // The slot is free once the context is gone (even one that came after
    // the deadline), so no more than the limit of pages is ever being
    // rendered; the answer does not wait for that.
    if (opening) {
      opening.then(({ context }) => context.close()).catch(() => {}).finally(() => limiter.release());
    } else {
      limiter.release();
    }
  }
}

function send(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function authorised(req) {
  const given = Buffer.from(String(req.headers[TOKEN_HEADER] || ''), 'utf8');
  return given.length === token.length && crypto.timingSafeEqual(given, token);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_REQUEST_BYTES) {
        reject(new Error('request body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

async function handle(req, res) {
  const arrived = Date.now();
  if (req.headers.host !== expectedHost) return send(res, 403, { error: 'forbidden host' });
  if (!authorised(req)) return send(res, 401, { error: 'missing or wrong renderer token' });
  const path = (req.url || '').split('?')[0];
  if (path === '/health' && req.method === 'GET') {
    await beforeDeadline(getBrowser(), arrived + 5000, 'browser launch');
    return send(res, 200, { status: 'ok', concurrency });
  }
  if (path === '/render' && req.method === 'POST') {
    let parsed;
    try {
      parsed = parseRequest(await readBody(req));
    } catch (err) {
      return send(res, 400, errorResponse('', err.message));
    }
    return send(res, 200, await render(parsed, arrived + parsed.timeoutMs));
  }
  return send(res, 404, { error: 'not found' });
}

const server = http.createServer((req, res) => {
  handle(req, res).catch((err) => {
    if (!res.headersSent) send(res, 500, { error: String((err && err.message) || err) });
  });
});
server.keepAliveTimeout = 5000;

let stopping = false;
async function shutdown(why) {
  if (stopping) return;
  stopping = true;
  log(`stopping: ${why}`);
  server.close();
  const force = setTimeout(() => process.exit(0), 2000);
  try {
    if (browserPromise) await (await browserPromise).close();
  } catch {
    // Exiting anyway.
  }
  clearTimeout(force);
  process.exit(0);
}

process.on('SIGINT', () => shutdown('interrupted'));
process.on('SIGTERM', () => shutdown('terminated'));
// A backend that died without stopping us leaves us to the init process:
// nobody can use us any more.
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) shutdown('the backend is gone');
}, 1000).unref();

// The browser starts before the port opens, so a healthy answer means ready;
// one that cannot start ends the process with the reason.
getBrowser().then(
  () => {
    server.listen(port, '127.0.0.1', () => log(`listening on ${expectedHost}, ${concurrency} renders at once with ${chromiumPath}`));
  },
  (err) => fail(`cannot start ${chromiumPath}: ${String((err && err.message) || err).split('\n')[0]}`),
);
server.on('error', (err) => fail(`cannot listen on ${expectedHost}: ${err.message}`));
