import { describe, expect, it, vi } from 'vitest';

// The bridge looks for the desktop window's handler as it loads.
vi.hoisted(() => {
  (globalThis as { window?: unknown }).window ??= globalThis;
});

const { applyScope, mainControl, progressPercent, statusPill } = await import('./crawl');

describe('progressPercent', () => {
  it.each([
    ['crawled of crawled plus queued', { crawled: 50, queueLen: 150, maxPages: 1000 }, 25],
    ['nothing yet, with a page limit', { crawled: 0, queueLen: 0, maxPages: 100 }, 0],
    ['the page limit before anything is queued', { crawled: 0, queueLen: 0, maxPages: 0 }, 0],
    ['rounded', { crawled: 1, queueLen: 2, maxPages: 100 }, 33],
    ['done', { crawled: 7, queueLen: 0, maxPages: 100 }, 100],
  ])('%s', (_, m, want) => {
    expect(progressPercent({ rate: 0, ...m })).toBe(want);
  });
});

describe('applyScope', () => {
  const base = { maxPages: 100, crawlSubdomains: true, crawlOutsideSubfolder: false, userAgent: 'x' };
  it.each([
    ['subdomain', false, true],
    ['subfolder', false, false],
    ['all_subdomains', true, true],
    ['single', true, false], // Left as it is.
  ] as const)('%s', (scope, subdomains, outside) => {
    expect(applyScope(base, scope)).toEqual({ ...base, crawlSubdomains: subdomains, crawlOutsideSubfolder: outside });
  });
});

describe('the header control and pill', () => {
  it.each([
    ['ready', false, false, 'start', 'READY'],
    ['crawling', true, false, 'pause', 'CRAWLING'],
    ['paused', true, true, 'resume', 'PAUSED'],
    ['stopped', false, false, 'resume', 'READY'],
    ['complete', false, false, 'start', 'FINISHED'],
  ] as const)('%s, crawling %s, paused %s', (lifecycle, crawling, paused, control, pill) => {
    expect(mainControl(lifecycle, crawling, paused)).toBe(control);
    expect(statusPill(lifecycle, crawling, paused)).toBe(pill);
  });
});
