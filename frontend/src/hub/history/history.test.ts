import { describe, expect, it, vi } from 'vitest';
import type { HistoryEntry } from '../../lib/api';

// The bridge looks for the desktop window's handler as it loads.
vi.hoisted(() => {
  (globalThis as { window?: unknown }).window ??= globalThis;
});

const { domainOf, groupByDomain, sortEntries } = await import('./history');

const entry = (id: string, startUrl: string, timestamp: string, sizeBytes = 0): HistoryEntry => ({
  id, name: id, startUrl, timestamp, mode: 'spider', pageCount: 0, status: 'Complete', dbPath: '', sizeBytes,
});

describe('domainOf', () => {
  it.each([
    ['https://WWW.Example.com:8443/a', 'example.com'],
    ['http://shop.example.com/', 'shop.example.com'],
    ['', 'Other'],
    ['not a url', 'Other'],
  ])('%s', (url, want) => {
    expect(domainOf(url)).toBe(want);
  });
});

describe('sortEntries', () => {
  // The catalog's dates do not sort as text: December 2025 comes before
  // January 2026, and 9:05 before 10:00.
  const rows = [
    entry('jan', 'http://a/', '02 Jan 2026, 09:05'),
    entry('dec', 'http://a/', '15 Dec 2025, 23:59', 10),
    entry('jan-later', 'http://a/', '02 Jan 2026, 10:00', 2048),
  ];
  it.each([
    ['timestamp', false, ['dec', 'jan', 'jan-later']],
    ['timestamp', true, ['jan-later', 'jan', 'dec']],
    ['sizeBytes', true, ['jan-later', 'dec', 'jan']],
  ] as const)('%s, descending %s', (key, desc, want) => {
    expect(sortEntries(rows, key, desc).map((e) => e.id)).toEqual(want);
  });
});

it('groups by domain in the order of their first row, starred domains first', () => {
  const rows = [entry('1', 'http://b.test/', ''), entry('2', 'http://a.test/', ''), entry('3', 'http://b.test/x', ''), entry('4', 'http://c.test/', '')];
  const groups = groupByDomain(rows, new Set(['c.test']));
  expect(groups.map((g) => [g.domain, g.entries.map((e) => e.id)])).toEqual([
    ['c.test', ['4']],
    ['b.test', ['1', '3']],
    ['a.test', ['2']],
  ]);
});
