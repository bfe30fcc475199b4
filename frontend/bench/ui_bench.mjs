// The workspace's speed on a large crawl, measured in Debian's Chromium
// against a real `brightwren serve`:
//   - first paint: the workspace opened on the crawl until its first rows are painted;
//   - every rows call's round trip, seen from the page, at the start, middle
//     and end of the table under several sorts;
//   - frame times while scrolling at full speed (a fling of wheel turns, and
//     the scroll bar dragged end to end and back), with long tasks;
//   - the JS heap after garbage collection before and after scrolling end to end;
//   - the script and style as served, gzip-compressed;
//   - as a control, the same scrolling on a static page of plain rows.
//
//   node bench/ui_bench.mjs --exe build/release/brightwren --db crawl.db [--sorts Address,Time,Inlinks:desc]
//                           [--chromium /usr/bin/chromium] [--width 1380 --height 860] [--json out.json]
//
// Prints one line per figure with its target and PASS or MISS; exits 1 when
// any figure misses its target.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { chromium } from 'playwright-core';

function options(argv) {
  const o = {
    exe: '',
    db: '',
    chromium: process.env.BRIGHTWREN_CHROMIUM || '/usr/bin/chromium',
    sorts: 'Address,Time,Inlinks:desc', // column headers; ":desc" sorts descending
    width: 1380,
    height: 860,
    json: '',
  };
  for (let i = 2; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in o) || argv[i + 1] === undefined) throw new Error(`unknown or incomplete option ${argv[i]}`);
    o[key] = typeof o[key] === 'number' ? Number(argv[i + 1]) : argv[i + 1];
  }
  if (!o.exe || !o.db) throw new Error('usage: ui_bench.mjs --exe BRIGHTWREN --db CRAWL_DB [...]');
  return o;
}

const opt = options(process.argv);
const results = []; // { name, value, unit, target, pass }
const quantile = (xs, q) => {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const fmt = (v) => (Number.isFinite(v) ? (Math.abs(v) >= 100 ? v.toFixed(0) : v.toFixed(1)) : String(v));
function report(name, value, unit, target) {
  const pass = target === undefined ? undefined : target(value);
  results.push({ name, value, unit, pass });
  const mark = pass === undefined ? '' : pass ? '  PASS' : '  MISS';
  console.log(`${name.padEnd(58)} ${fmt(value).padStart(9)} ${unit}${mark}`);
}
function note(text) {
  console.log(`  ${text}`);
}

// --- the program -----------------------------------------------------------

const dataDir = mkdtempSync(join(tmpdir(), 'brightwren-uibench-'));
const server = spawn(opt.exe, ['serve', opt.db, '--port', '0', '--no-renderer'], {
  env: { ...process.env, BRIGHTWREN_DATA_DIR: dataDir },
  stdio: ['ignore', 'pipe', 'pipe'],
});
let serverErr = '';
server.stderr.on('data', (d) => (serverErr += d));
const url = await new Promise((ok, fail) => {
  let out = '';
  const timer = setTimeout(() => fail(new Error(`no address in 120 s\n${serverErr}`)), 120_000);
  server.stdout.on('data', (d) => {
    out += d;
    const m = out.match(/http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+/);
    if (m) {
      clearTimeout(timer);
      ok(m[0]);
    }
  });
  server.on('exit', (code) => fail(new Error(`brightwren serve exited with ${code}\n${serverErr}`)));
});

const browser = await chromium.launch({
  executablePath: opt.chromium,
  args: ['--no-sandbox', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--enable-precise-memory-info', '--disable-renderer-backgrounding', '--disable-background-timer-throttling'],
});

async function cleanup() {
  await browser.close().catch(() => {});
  server.kill('SIGTERM');
  await new Promise((ok) => (server.exitCode !== null ? ok() : server.once('exit', ok)));
  rmSync(dataDir, { recursive: true, force: true });
}


// --- in the page -------------------------------------------------------------

// Installed before the page's own script: every /api/call round trip with
// its method, arguments and times (the reply read and parsed included), the
// frame sampler and the long-task observer.
function instrument() {
  const calls = [];
  let inFlight = 0;
  let maxInFlight = 0;
  const realFetch = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const target = typeof input === 'string' ? input : input.url;
    if (!target.endsWith('/api/call') || !init?.body) return realFetch(input, init);
    const body = JSON.parse(init.body);
    const record = { method: body.method, arg: body.args?.[0], start: performance.now(), end: NaN, ttfb: NaN };
    calls.push(record);
    inFlight++;
    maxInFlight = Math.max(maxInFlight, inFlight);
    const res = await realFetch(input, init);
    record.ttfb = performance.now() - record.start;
    const json = res.json.bind(res);
    res.json = async () => {
      try {
        return await json();
      } finally {
        record.end = performance.now();
        inFlight--;
      }
    };
    return res;
  };
  const longTasks = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
  let frames = null;
  const tick = (t) => {
    if (!frames) return;
    frames.push(t);
    requestAnimationFrame(tick);
  };
  window.__bench = {
    calls,
    longTasks,
    inFlight: () => inFlight,
    takeMaxInFlight: () => {
      const m = maxInFlight;
      maxInFlight = inFlight;
      return m;
    },
    startFrames() {
      frames = [];
      requestAnimationFrame(tick);
    },
    stopFrames() {
      const f = frames ?? [];
      frames = null;
      return f.slice(1).map((t, i) => t - f[i]);
    },
  };
}

// --- the measurements ----------------------------------------------------------

async function run() {
  const context = await browser.newContext({ viewport: { width: opt.width, height: opt.height } });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await page.addInitScript(instrument);
  await useDevInterface(page);
  page.on('pageerror', (e) => console.error('page error:', e.message));

  console.log(`brightwren UI benchmark: ${opt.db} at ${opt.width} x ${opt.height}`);

  // The shipped script and style, as the program serves them.
  const origin = new URL(url).origin;
  await page.goto(url);
  let packed = 0;
  for (const name of ['app.js', 'app.css']) {
    const body = Buffer.from(await page.evaluate(async (u) => [...new Uint8Array(await (await fetch(u)).arrayBuffer())], `${origin}/${name}`));
    const gz = gzipSync(body, { level: 9 }).length;
    note(`${name}: ${(body.length / 1024).toFixed(1)} KB, ${(gz / 1024).toFixed(1)} KB gzip`);
    packed += gz;
  }
  report('script + style, gzip -9', packed / 1024, 'KB', (v) => v < 250);

  // First paint: from the key that opens the workspace on the crawl to the
  // frame after the first rows have their text. The first time on a cold
  // program, then twice more.
  await page.getByRole('button', { name: /start/i }).first().waitFor();
  const paints = [];
  for (let i = 0; i < 3; i++) {
    paints.push(await openWorkspace(page));
    if (i < 2) {
      await page.keyboard.press('Control+Shift+H');
      await page.locator('.scroller[role="grid"]').waitFor({ state: 'detached' });
    }
  }
  report('first paint, workspace opened (first time)', paints[0].paint, 'ms', (v) => v < 1000);
  report('first paint, workspace opened (worst of 2 more)', Math.max(...paints.slice(1).map((p) => p.paint)), 'ms', (v) => v < 1000);
  note(`rows in the DOM at ${paints.map((p) => fmt(p.rows)).join(' / ')} ms; calls on the way: ${paints[0].calls}`);

  const total = Number(await grid(page).getAttribute('data-total'));
  note(`rows in the view: ${total.toLocaleString('en')}`);
  await settle(page);

  // Heap before scrolling.
  const heapBefore = await heap(cdp);

  // Chunks answered at the start, middle and end under each sort.
  const sorts = opt.sorts.split(',').map((s) => {
    const [header, dir] = s.split(':');
    return { header, desc: dir === 'desc' };
  });
  const worst = [];
  for (const sort of sorts) {
    await sortBy(page, sort);
    for (const [where, at] of [['start', 0], ['middle', 0.5], ['end', 1]]) {
      const from = await callCount(page);
      await page.evaluate((f) => {
        const g = document.querySelector('.scroller[role="grid"]');
        g.scrollTop = Math.round(f * (g.scrollHeight - g.clientHeight));
      }, at);
      await settle(page);
      const calls = await rowCalls(page, from);
      // At the start the sort's first chunk was asked for by the click.
      let list = where === 'start' ? await rowCalls(page, sort.from) : calls;
      // The default sort's first chunks came with the workspace.
      if (where === 'start' && list.length === 0) list = await rowCalls(page, openedFrom);
      const ms = list.map((c) => c.total);
      const max = Math.max(0, ...ms);
      worst.push(max);
      note(`${(sort.header + (sort.desc ? ' desc' : ' asc')).padEnd(16)} ${where.padEnd(6)} ${list.length} calls: ` +
        list.map((c) => `${fmt(c.total)} (server ${fmt(c.ttfb)})`).join(', ') + ' ms');
    }
  }
  report(`slowest chunk, start/middle/end under ${sorts.length} sorts`, Math.max(...worst), 'ms', (v) => v < 100);

  // Full-speed scrolling, back at the default sort and the top.
  await sortBy(page, sorts[0]);
  await settle(page);

  // A fling: wheel turns as fast as they can be sent for about three seconds.
  await grid(page).hover({ position: { x: 400, y: 300 } });
  await scrollPhase(page, 'wheel fling', async () => {
    const until = Date.now() + 3000;
    while (Date.now() < until) await page.mouse.wheel(0, 1500);
  });
  // The scroll bar dragged from top to bottom and back, a step each frame
  // (600 frames, about ten seconds at 60 Hz): every frame shows new rows.
  await scrollPhase(page, 'drag end to end and back', () =>
    page.evaluate(
      () =>
        new Promise((done) => {
          const g = document.querySelector('.scroller[role="grid"]');
          const max = g.scrollHeight - g.clientHeight;
          const steps = 300;
          let i = 0;
          const step = () => {
            i++;
            const f = i <= steps ? i / steps : 2 - i / steps;
            g.scrollTop = Math.round(f * max);
            if (i < 2 * steps) requestAnimationFrame(step);
            else done();
          };
          requestAnimationFrame(step);
        }),
    ),
  );

  await settle(page);
  const heapAfter = await heap(cdp);
  report('JS heap after GC, before scrolling', heapBefore.used / 1048576, 'MB');
  report('JS heap after GC, after scrolling end to end and back', heapAfter.used / 1048576, 'MB');
  report('JS heap growth', (heapAfter.used - heapBefore.used) / 1048576, 'MB', (v) => v < 5);
  note(`DOM nodes ${heapBefore.nodes} -> ${heapAfter.nodes}, listeners ${heapBefore.listeners} -> ${heapAfter.listeners}`);
  report('DOM node growth', heapAfter.nodes - heapBefore.nodes, 'nodes', (v) => v < 500);
  await context.close();
}

// BRIGHTWREN_UI_DEV_DIR names a fresh front-end build (vite build) to
// measure instead of the one built into the program, as in the end-to-end tests.
async function useDevInterface(page) {
  const dir = process.env.BRIGHTWREN_UI_DEV_DIR;
  if (!dir) return;
  const types = { html: 'text/html', js: 'text/javascript', css: 'text/css' };
  await page.route(/\/(index\.html|app\.js|app\.css)?(\?.*)?$/, async (route) => {
    const name = new URL(route.request().url()).pathname.slice(1) || 'index.html';
    const real = await route.fetch();
    if (!real.ok() || !existsSync(join(dir, name))) return route.fulfill({ response: real });
    await route.fulfill({ response: real, body: readFileSync(join(dir, name)), headers: { ...real.headers(), 'content-type': types[name.split('.').pop()] } });
  });
}

const grid = (page) => page.locator('.scroller[role="grid"]');

let openedFrom = 0; // the first call of the last opening of the workspace

async function openWorkspace(page) {
  const calls = await callCount(page);
  openedFrom = calls;
  const t = await page.evaluate(
    () =>
      new Promise((done) => {
        const t0 = performance.now();
        window.dispatchEvent(new KeyboardEvent('keydown', { key: 'H', ctrlKey: true, shiftKey: true, bubbles: true }));
        const check = () => {
          const cell = document.querySelector('.scroller[role="grid"] [data-row="0"] [data-col="0"]');
          if (cell && cell.textContent.trim()) {
            const rows = performance.now() - t0;
            // The frame with the rows is painted before the task after its callbacks.
            requestAnimationFrame(() => setTimeout(() => done({ rows, paint: performance.now() - t0 })));
          } else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }),
  );
  return { ...t, calls: (await page.evaluate((n) => window.__bench.calls.slice(n).map((c) => c.method), calls)).join(', ') };
}

const callCount = (page) => page.evaluate(() => window.__bench.calls.length);

async function rowCalls(page, from) {
  return page.evaluate(
    (n) =>
      window.__bench.calls
        .slice(n)
        .filter((c) => c.method === 'GetPagedPages')
        .map((c) => ({ total: c.end - c.start, ttfb: c.ttfb, offset: c.arg.offset, sortBy: c.arg.sortBy })),
    from,
  );
}

// Waits until nothing is on its way and every row on screen has its text.
async function settle(page) {
  await page.waitForFunction(
    () => {
      if (window.__bench.inFlight() > 0) return false;
      const g = document.querySelector('.scroller[role="grid"]');
      if (!g || g.dataset.total === '') return false;
      const box = g.getBoundingClientRect();
      for (const r of g.querySelectorAll('.row.pending')) {
        const b = r.getBoundingClientRect();
        if (b.bottom > box.top + 28 && b.top < box.bottom) return false;
      }
      return true;
    },
    null,
    { polling: 50, timeout: 300_000 },
  );
  // The grid asks for its neighbours at most every 40 ms after a scroll.
  await page.waitForTimeout(150);
  if (await page.evaluate(() => window.__bench.inFlight() > 0)) await settle(page);
}

// Clicks the column's header until the grid sorts by it as asked (one
// click sorts ascending, the next descending); remembers where its calls began.
async function sortBy(page, sort) {
  sort.from = await callCount(page);
  for (let i = 0; i < 3; i++) {
    const state = await page.evaluate((title) => {
      const b = document.querySelector(`.scroller[role="grid"] [role="columnheader"] button[title="${title}"]`);
      return b ? (b.parentElement.getAttribute('aria-sort') ?? 'none') : null;
    }, sort.header);
    if (state === null) throw new Error(`no column "${sort.header}"`);
    if (state === (sort.desc ? 'descending' : 'ascending')) break;
    if (i === 0) sort.from = await callCount(page);
    await page.evaluate((title) => {
      document.querySelector(`.scroller[role="grid"] [role="columnheader"] button[title="${title}"]`).click();
    }, sort.header);
    await settle(page);
  }
  const last = (await rowCalls(page, 0)).pop();
  sort.id = last?.sortBy;
}

async function heap(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  await cdp.send('Performance.enable');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  return { used: usedSize, nodes: m.Nodes, listeners: m.JSEventListeners };
}

// Runs a scroll, sampling frame times and the rows calls it made.
async function scrollPhase(page, name, scroll) {
  const from = await callCount(page);
  await page.evaluate(() => {
    window.__bench.takeMaxInFlight();
    window.__bench.longTasksFrom = window.__bench.longTasks.length;
    window.__bench.startFrames();
  });
  await scroll();
  const { frames, longTasks, maxInFlight } = await page.evaluate(() => ({
    frames: window.__bench.stopFrames(),
    longTasks: window.__bench.longTasks.slice(window.__bench.longTasksFrom).map((t) => t.duration),
    maxInFlight: window.__bench.takeMaxInFlight(),
  }));
  await settle(page);
  const calls = (await rowCalls(page, from)).map((c) => c.total);
  const over = (ms) => frames.filter((f) => f > ms).length;
  note(`${name}: ${frames.length} frames, median ${fmt(quantile(frames, 0.5))} ms, p95 ${fmt(quantile(frames, 0.95))} ms, ` +
    `max ${fmt(Math.max(...frames))} ms; long tasks ${longTasks.length} (longest ${fmt(Math.max(0, ...longTasks))} ms)`);
  note(`${name}: ${calls.length} rows calls, at most ${maxInFlight} on their way, median ${fmt(quantile(calls, 0.5))} ms, ` +
    `p95 ${fmt(quantile(calls, 0.95))} ms, max ${fmt(Math.max(0, ...calls))} ms`);
  report(`${name}: frames over 16.7 ms (missed a vsync: > 20 ms)`, over(20), 'frames', (v) => v === 0);
  report(`${name}: frames over 33.4 ms`, over(33.4), 'frames');
}

// The same fling and drag on a static page of plain rows (no script, no
// data): what the browser itself drops on this machine, to read the figures
// above against.
async function controlScrolls() {
  const page = await browser.newPage({ viewport: { width: opt.width, height: opt.height } });
  const row = (i) => `<div class="r"><span>https://shop.test/product/${i}.html</span><span>200</span>` +
    `<span>Product ${i} - a title of an ordinary length</span><span>${i % 97}</span></div>`;
  await page.setContent('<style>body{margin:0;font:13px sans-serif}#s{height:100vh;overflow:auto}' +
    '.r{display:flex;height:26px;align-items:center;border-bottom:1px solid #ddd}.r span{width:320px}</style>' +
    `<div id="s">${Array.from({ length: 20000 }, (_, i) => row(i)).join('')}</div>`);
  const sample = (scroll) =>
    page.evaluate(async (kind) => {
      const frames = [];
      let on = true;
      const tick = (t) => {
        frames.push(t);
        if (on) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      const s = document.getElementById('s');
      if (kind === 'drag') {
        const max = s.scrollHeight - s.clientHeight;
        await new Promise((done) => {
          let i = 0;
          const step = () => {
            i++;
            s.scrollTop = Math.round((i <= 300 ? i / 300 : 2 - i / 300) * max);
            if (i < 600) requestAnimationFrame(step);
            else done();
          };
          requestAnimationFrame(step);
        });
      } else {
        await new Promise((done) => setTimeout(done, 3200));
      }
      on = false;
      return frames.slice(1).map((t, i) => t - frames[i]);
    }, scroll);
  await page.mouse.move(400, 300);
  const fling = sample('fling');
  const until = Date.now() + 3000;
  while (Date.now() < until) await page.mouse.wheel(0, 1500);
  for (const [name, frames] of [['wheel fling', await fling], ['drag end to end and back', await sample('drag')]])
    note(`control, static rows without script, ${name}: ${frames.filter((f) => f > 20).length} of ${frames.length} ` +
      `frames over 20 ms, ${frames.filter((f) => f > 33.4).length} over 33.4 ms`);
  await page.close();
}

// --- main ---------------------------------------------------------------------

try {
  await run();
  await controlScrolls();
} finally {
  await cleanup();
}
if (opt.json) writeFileSync(opt.json, JSON.stringify(results, null, 2));
process.exitCode = results.some((r) => r.pass === false) ? 1 : 0;
