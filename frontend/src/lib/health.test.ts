import { describe, expect, it } from 'vitest';
import { coverage, grade, healthScore, overview, tone } from './health';

describe('healthScore', () => {
  it.each([
    ['errors and missing titles', { status4xx5xx: 10, titleMissing: 100 }, 100, 70],
    ['nothing crawled', { status4xx5xx: 5 }, 0, 100],
    ['clean', {}, 40, 100],
    ['every deduction at its cap, floored at 10', {
      status4xx5xx: 50, titleMissing: 50, h1Missing: 50, redirectLoop: 25, redirectChain: 25, titleDuplicate: 50,
    }, 50, 10],
    ['loops and chains add up, duplicates too', {
      redirectLoop: 1, redirectChain: 1, titleDuplicate: 1, bodyHashDuplicate: 1,
    }, 100, 98], // 100 − 1 − 0.8 = 98.2
  ])('%s', (_, counts, crawled, want) => {
    expect(healthScore(counts, crawled)).toBe(want);
  });
});

describe('grade and tone', () => {
  it.each([
    [100, 'A', 'good'], [90, 'A', 'good'], [89, 'B', 'good'], [85, 'B', 'good'], [84, 'B', 'warn'],
    [80, 'B', 'warn'], [79, 'C', 'warn'], [70, 'C', 'warn'], [69, 'D', 'bad'], [60, 'D', 'bad'], [59, 'F', 'bad'],
  ])('%d', (score, g, t) => {
    expect(grade(score)).toBe(g);
    expect(tone(score)).toBe(t);
  });
});

it('overview: ratios of crawled pages and coverage among 2xx pages', () => {
  const o = overview({
    status2xxIndexable: 60, status2xxNonIndexable: 20, status3xx: 10, status4xx5xx: 10, statusBlocked: 3,
    titleMissing: 8, descMissing: 20, h1Missing: 0,
  }, 100);
  expect([o.ratio2xx, o.ratio3xx, o.ratioErrors, o.ratioBlocked, o.ratioIndexable]).toEqual([80, 10, 10, 3, 60]);
  expect([o.titleCoverage, o.descCoverage, o.h1Coverage]).toEqual([90, 75, 100]);
  expect([o.score, o.grade, o.tone]).toEqual([85, 'B', 'good']); // 100 − 10 − 4.8 = 85.2
  expect(overview({}, 0).ratio2xx).toBe(0);
});

it('coverage: each share is its own count over the whole it names', () => {
  const counts = { status2xxIndexable: 2440, status2xxNonIndexable: 247, titleMissing: 87, descMissing: 0, h1Missing: 2687 };
  const rows = coverage(counts, 3026).map((r) => [r.label, r.part, r.whole, r.of, r.pct]);
  expect(rows).toEqual([
    ['Indexable', 2440, 3026, 'crawled', 81],
    ['Titles present', 2600, 2687, '2xx', 97],
    ['Descriptions present', 2687, 2687, '2xx', 100],
    ['H1 present', 0, 2687, '2xx', 0],
  ]);
  // The overview's figures are the same shares.
  const o = overview(counts, 3026);
  expect([o.ratioIndexable, o.titleCoverage, o.descCoverage, o.h1Coverage]).toEqual(rows.map((r) => r[4]));
});
