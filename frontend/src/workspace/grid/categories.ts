// The category tabs of the grid, the sub-filters of each and the labels of
// the issue keys the dock can make active.

import type { IssueCounts } from '../../lib/api';

export interface Category {
  id: string;
  label: string;
}

export const categories: readonly Category[] = [
  { id: 'internal', label: 'Internal' },
  { id: 'external', label: 'External' },
  { id: 'indexability', label: 'Indexability' },
  { id: 'snippets', label: 'Titles & Snippets' },
  { id: 'content', label: 'Headings & Content' },
  { id: 'redirects', label: 'Redirects' },
  { id: 'architecture', label: 'Architecture' },
  { id: 'sitemaps', label: 'Sitemaps' },
  { id: 'images', label: 'Images' },
  { id: 'schema', label: 'Structured Data' },
  { id: 'hreflang', label: 'Hreflang' },
  { id: 'custom', label: 'Custom Extraction' },
];

// The tabs shown: "Custom Extraction" only while extraction rules exist.
export function visibleCategories(hasExtractors: boolean): readonly Category[] {
  return hasExtractors ? categories : categories.filter((c) => c.id !== 'custom');
}

// What the bracketed count after a label shows: the rows of the current view,
// or the sum of these issue counts. No count: nothing in brackets.
export type CountSource = 'total' | readonly string[];

export interface SubFilter {
  value: string;
  label: string;
  count?: CountSource;
}

const all = (label: string): SubFilter => ({ value: 'all', label, count: 'total' });
const sf = (value: string, label: string, ...keys: string[]): SubFilter =>
  keys.length ? { value, label, count: keys } : { value, label };

export const subFilters: Readonly<Record<string, readonly SubFilter[]>> = {
  internal: [
    all('All'),
    sf('2xx', '2xx Success', 'status2xxIndexable', 'status2xxNonIndexable'),
    sf('3xx', '3xx Redirects', 'status3xx'),
    sf('errors', 'Errors 4xx/5xx', 'status4xx5xx'),
    sf('blocked', 'Blocked by robots.txt', 'blockedRobots'),
  ],
  external: [
    all('All Outbound'),
    sf('2xx', '2xx Valid'),
    sf('3xx', '3xx Redirecting'),
    sf('broken', 'Broken / Error', 'externalBroken'),
    sf('nofollow', 'Nofollow Attributed'),
    sf('http', 'Insecure (HTTP)'),
  ],
  indexability: [
    all('All Directives'),
    sf('indexable', 'Indexable', 'status2xxIndexable'),
    sf('noindex', 'Noindex', 'noindex'),
    sf('canonicalized', 'Canonicalised', 'canonicalized'),
    sf('blocked', 'Blocked', 'blockedRobots'),
  ],
  snippets: [
    all('All Pages'),
    sf('missing', 'Missing Title', 'titleMissing'),
    sf('duplicate', 'Duplicate Title', 'titleDuplicate'),
    sf('over60', 'Title Over 60 Chars', 'titleOver60'),
    sf('under30', 'Title Under 30 Chars', 'titleUnder30'),
    sf('desc_missing', 'Missing Description', 'descMissing'),
    sf('desc_over160', 'Description > 160 Chars', 'descOver160'),
  ],
  content: [
    all('All Pages'),
    sf('h1_missing', 'Missing H1', 'h1Missing'),
    sf('h1_duplicate', 'Duplicate H1', 'h1Duplicate'),
    sf('h1_multiple', 'Multiple H1s', 'h1Multiple'),
    sf('h2_missing', 'Missing H2', 'h2Missing'),
    sf('low_word_count', 'Low Word Count (< 200)'),
    sf('duplicate_hash', 'Exact Body Hash Duplicates', 'bodyHashDuplicate'),
  ],
  redirects: [
    { value: 'all', label: 'All Redirects', count: ['status3xx'] },
    sf('301', '301 Permanent'),
    sf('302', '302 Temporary'),
    sf('chains', 'Chains > 1 Hop', 'redirectChain'),
    sf('loops', 'Redirect Loops', 'redirectLoop'),
    sf('canonical_redirect', 'Canonical to Redirect', 'canonicalRedirect'),
  ],
  architecture: [
    all('All Nodes'),
    sf('orphans', 'Orphans', 'orphans'),
    sf('deep', 'Crawl Depth > 3'),
    sf('no_outlinks', 'Dead Ends (0 Outlinks)'),
    sf('top_pagerank', 'Top PageRank'),
  ],
  sitemaps: [
    all('All Crawled URLs'),
    sf('in_sitemap', 'In Sitemap'),
    sf('not_in_sitemap', 'Not In Sitemap'),
    sf('sitemap_non_indexable', 'Non-Indexable In Sitemap', 'sitemapNonIndexable'),
    sf('sitemap_orphans', 'Sitemap Orphans (0 inlinks)'),
  ],
  images: [
    all('Pages with Images'),
    sf('missing_alt', 'Missing Alt Text', 'imageMissingAlt'),
    sf('alt_over100', 'Alt > 100 Chars', 'imageAltOver100'),
    sf('broken', 'Broken Images', 'imageBroken'),
    sf('over100kb', 'Over 100 KB', 'imageOver100kb'),
    sf('no_images', 'Zero Images'),
  ],
  schema: [
    all('All Structured Data'),
    sf('valid', 'Valid JSON-LD'),
    sf('invalid_json', 'Invalid Syntax', 'schemaInvalidJson'),
    sf('missing_type', 'Missing @type', 'schemaMissingType'),
    sf('no_schema', 'Pages Without Schema'),
  ],
  hreflang: [
    all('All Hreflang Tags'),
    sf('missing_self', 'Missing Self-Ref', 'hreflangMissingSelfRef'),
    sf('non_reciprocal', 'Non-Reciprocal', 'hreflangNonReciprocal'),
    sf('invalid_lang', 'Invalid Lang Code', 'hreflangInvalidLang'),
    sf('target_broken', 'Broken Target', 'hreflangTargetBroken'),
  ],
  custom: [all('All Crawled Pages'), sf('extracted', 'Extraction Matched'), sf('empty', 'Extraction Empty / Missing')],
};

// The bracketed count of a sub-filter, or null when its label carries none.
export function subFilterCount(f: SubFilter, counts: IssueCounts, totalRows: number): number | null {
  if (!f.count) return null;
  if (f.count === 'total') return totalRows;
  return f.count.reduce((sum, key) => sum + (counts[key] ?? 0), 0);
}

const issueLabels: Readonly<Record<string, string>> = {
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

// The label of an issue key; the key itself when it has none.
export function issueLabel(key: string): string {
  return Object.hasOwn(issueLabels, key) ? issueLabels[key] : key;
}
