import { describe, expect, it } from 'vitest';
import { countField, crawledPages, issueGroups, issueLabel, share } from './issues';

// The keys of the backend's IssueCounts JSON.
const backendCounts = [
  'status2xxIndexable', 'status2xxNonIndexable', 'status3xx', 'status4xx5xx', 'statusBlocked', 'titleMissing',
  'titleDuplicate', 'titleOver60', 'titleUnder30', 'descMissing', 'descOver160', 'h1Missing', 'h1Duplicate',
  'h1Multiple', 'h2Missing', 'bodyHashDuplicate', 'canonicalized', 'noindex', 'blockedRobots', 'orphans',
  'redirectChain', 'redirectLoop', 'canonicalRedirect', 'canonicalBroken', 'canonicalLoop', 'imageMissingAlt',
  'imageAltOver100', 'imageBroken', 'imageOver100kb', 'hreflangMissingSelfRef', 'hreflangNonReciprocal',
  'hreflangInvalidLang', 'hreflangTargetBroken', 'schemaInvalidJson', 'schemaMissingType', 'sitemapNonIndexable',
  'externalBroken',
];

describe('issue groups', () => {
  const keys = issueGroups.flatMap((g) => g.keys);
  it('read every issue from a count the backend sends, each once', () => {
    expect(keys.map(countField).filter((f) => !backendCounts.includes(f))).toEqual([]);
    expect(new Set(keys).size).toBe(keys.length);
  });
  it('label every issue', () => {
    expect(keys.filter((k) => issueLabel(k) === k)).toEqual([]);
  });
});

describe('share', () => {
  it.each([
    [0, 7, '0%'],
    [3, 0, '0%'],
    [2, 7, '28.6%'],
    [7, 7, '100.0%'],
    [1, 3000, '0.0%'],
  ])('%i of %i is %s', (count, total, want) => {
    expect(share(count, total)).toBe(want);
  });
});

describe('crawledPages', () => {
  const counts = { status2xxIndexable: 4, status2xxNonIndexable: 1, status3xx: 1, status4xx5xx: 2, statusBlocked: 1, titleMissing: 5 };
  it.each([
    ['a running crawl counts its progress', counts, 3, true, 3],
    ['a finished crawl counts its internal URLs', counts, 3, false, 9],
    ['a crawl without counts falls back to its progress', {}, 3, false, 3],
  ])('%s', (_, c, crawled, crawling, want) => {
    expect(crawledPages(c, crawled, crawling)).toBe(want);
  });
});
