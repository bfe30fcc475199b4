// The issues the dock lists: their groups, their labels and where each one's
// count sits in the backend's IssueCounts, plus the shares shown beside them.

import type { IssueCounts } from '../../lib/api';

export interface IssueGroup {
  title: string;
  keys: string[];
}

export const issueGroups: IssueGroup[] = [
  { title: 'Titles & Snippets', keys: ['title_missing', 'title_duplicate', 'title_over60', 'title_under30', 'desc_missing', 'desc_over160'] },
  { title: 'Headings & Content', keys: ['h1_missing', 'h1_duplicate', 'h1_multiple', 'h2_missing'] },
  { title: 'Indexability & Directives', keys: ['canonicalized', 'noindex', 'blocked_robots'] },
  { title: 'Redirects & Canonicals', keys: ['redirect_chain', 'redirect_loop', 'canonical_redirect', 'canonical_broken', 'canonical_loop'] },
  { title: 'Sitemaps', keys: ['sitemap_non_indexable'] },
  { title: 'Images & Media', keys: ['image_missing_alt', 'image_alt_over100', 'image_broken', 'image_over100kb'] },
  { title: 'Hreflang & International', keys: ['hreflang_missing_self', 'hreflang_non_reciprocal', 'hreflang_invalid_lang', 'hreflang_target_broken'] },
  { title: 'Structured Data', keys: ['schema_invalid_json', 'schema_missing_type'] },
  { title: 'Site Architecture', keys: ['orphans'] },
];

// The label of every issue key the interface can make active; the grid's
// "Filtered: …" entry uses the same table.
export const issueLabels: Record<string, string> = {
  title_missing: 'Titles: Missing',
  title_duplicate: 'Titles: Duplicate',
  title_over60: 'Titles: Over 60 Chars',
  title_under30: 'Titles: Under 30 Chars',
  desc_missing: 'Description: Missing',
  desc_over160: 'Description: Over 160 Chars',
  h1_missing: 'H1: Missing',
  h1_duplicate: 'H1: Duplicate',
  h1_multiple: 'H1: Multiple',
  h2_missing: 'H2: Missing',
  canonicalized: 'Canonicalised',
  noindex: 'Noindex',
  blocked_robots: 'Blocked by robots.txt',
  orphans: 'Orphan Pages',
  redirect_chain: 'Redirect Chains (> 1 Hop)',
  redirect_loop: 'Redirect Loops',
  canonical_redirect: 'Canonical to Redirect',
  canonical_broken: 'Canonical to Broken (4xx)',
  canonical_loop: 'Canonical Loops',
  image_missing_alt: 'Images: Missing Alt Text',
  image_alt_over100: 'Images: Alt Over 100 Chars',
  image_broken: 'Images: Broken (4xx/5xx)',
  image_over100kb: 'Images: Size Over 100 KB',
  hreflang_missing_self: 'Hreflang: Missing Self-Reference',
  hreflang_non_reciprocal: 'Hreflang: Non-Reciprocal',
  hreflang_invalid_lang: 'Hreflang: Invalid Language Code',
  hreflang_target_broken: 'Hreflang: Target Broken',
  schema_invalid_json: 'Schema: Invalid JSON Syntax',
  schema_missing_type: 'Schema: Missing @type',
  sitemap_non_indexable: 'Sitemaps: Non-Indexable',
  external_broken: 'External: Broken Link',
  response_under500: 'Speed: < 500ms',
  response_500_1000: 'Speed: 500ms - 1s',
  response_1000_2000: 'Speed: 1s - 2s',
  response_over2000: 'Speed: > 2s',
};

export const issueLabel = (key: string): string => issueLabels[key] ?? key;

// The IssueCounts field of an issue key: the key in lower camel case, save
// the one field the backend names differently.
export function countField(key: string): string {
  if (key === 'hreflang_missing_self') return 'hreflangMissingSelfRef';
  return key.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());
}

export const issueCount = (counts: IssueCounts, key: string): number => counts[countField(key)] ?? 0;

// A count as a share of a total: "0%" when either is 0, else one decimal.
export function share(count: number, total: number): string {
  if (!count || !total) return '0%';
  return `${((100 * count) / total).toFixed(1)}%`;
}

// The crawled pages the shares refer to. While a crawl runs that is its
// progress; otherwise (a finished or reopened crawl, whose progress may be
// stale or zero) the internal URLs the counts cover, whose status classes
// split them without overlap.
export function crawledPages(counts: IssueCounts, crawled: number, crawling: boolean): number {
  if (crawling) return crawled;
  const fields = ['status2xxIndexable', 'status2xxNonIndexable', 'status3xx', 'status4xx5xx', 'statusBlocked'];
  const total = fields.reduce((sum, f) => sum + (counts[f] ?? 0), 0);
  return total > 0 ? total : crawled;
}
