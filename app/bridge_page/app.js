// The bridge to the backend, in both ways in: inside the desktop window the
// web view's message handler answers each call; in a browser the page posts
// to /api/call and reads events from /api/events. Crawled text is always set
// as text, never parsed as HTML.
(() => {
  'use strict';
  const listeners = new Map();
  const windowHandler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brightwren;

  function emit(name, payload) {
    for (const fn of listeners.get(name) || []) fn(payload);
    for (const fn of listeners.get('*') || []) fn(name, payload);
  }

  async function call(service, method, ...args) {
    const body = JSON.stringify({ service, method, args });
    if (windowHandler) {
      const reply = await windowHandler.postMessage(body);
      return JSON.parse(reply);
    }
    const res = await fetch('/api/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
    const answer = await res.json().catch(() => ({ error: `HTTP ${res.status}` }));
    if (!res.ok || 'error' in answer) throw new Error(answer.error || `HTTP ${res.status}`);
    return answer.result;
  }

  function on(name, fn) {
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(fn);
  }

  if (windowHandler) {
    window.__brightwrenEvent = emit;  // The window delivers events by calling this.
  } else {
    const source = new EventSource('/api/events');
    source.onmessage = (e) => {
      const { name, payload } = JSON.parse(e.data);
      emit(name, payload);
    };
  }
  window.brightwren = { call, on };

  // The page itself: the current crawl, its issue counts and the first rows.
  const $ = (id) => document.getElementById(id);
  const cell = (row, text) => { const td = document.createElement('td'); td.textContent = text; row.appendChild(td); };

  async function refresh() {
    try {
      const chunk = await call('ResultsAPI', 'GetPagedPages', { offset: 0, limit: 250, sortBy: 'url', sortDesc: false });
      const body = $('pages').tBodies[0];
      body.replaceChildren();
      for (const p of (chunk && chunk.pages) || []) {
        const row = document.createElement('tr');
        cell(row, p.url); cell(row, String(p.statusCode)); cell(row, p.title || ''); cell(row, String(p.depth));
        body.appendChild(row);
      }
      const project = await call('ProjectsAPI', 'GetCurrentProject');
      $('counts').textContent = `${project.totalPages} pages with a response in ${project.name || 'the current project'}.`;
      $('status').textContent = 'Connected';
    } catch (err) {
      $('status').textContent = String(err.message || err);
    }
  }

  on('*', (name, payload) => {
    const item = document.createElement('li');
    item.textContent = `${name} ${payload === undefined || payload === null ? '' : JSON.stringify(payload)}`;
    $('events').prepend(item);
    while ($('events').children.length > 50) $('events').lastChild.remove();
  });
  on('onCrawlProgress', (p) => {
    $('progress').textContent = `${p.crawled} pages crawled, ${p.queueLen} queued, ${p.rate.toFixed(1)} pages/s`;
    refresh();
  });
  on('config:loaded', refresh);
  refresh();
})();
