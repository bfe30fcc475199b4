// The crawl overview: response-code ratios, coverage of titles, descriptions
// and H1s, and the site health score with its grade.

import type { IssueCounts } from './api';

export type Tone = 'good' | 'warn' | 'bad';

// One deduction from the health score: the pages that cause it, the points
// it takes (at most `cap`) and the issue or filter that lists those pages.
export interface Deduction {
  label: string;
  count: number;
  points: number;
  cap: number;
  jump: Jump;
}

// Where a figure of the overview leads in the workspace.
export interface Jump {
  category: string;
  filter: string;
  issue: string | null;
}

export interface Overview {
  crawled: number;
  ratio2xx: number;
  ratio3xx: number;
  ratioErrors: number;
  ratioBlocked: number;
  ratioIndexable: number;
  titleCoverage: number;
  descCoverage: number;
  h1Coverage: number;
  deductions: Deduction[];
  score: number;
  grade: string;
  tone: Tone;
}

const n = (c: IssueCounts, key: string) => c[key] ?? 0;

// part / whole in whole percent, at most 100; 0 for an empty whole.
export const percent = (part: number, whole: number) =>
  whole > 0 ? Math.min(100, Math.round((100 * part) / whole)) : 0;

export const filter = (category: string, f: string): Jump => ({ category, filter: f, issue: null });
export const issue = (key: string): Jump => ({ category: 'internal', filter: 'all', issue: key });

// Each rule: the pages it counts, the weight per share of crawled pages, and its cap.
const rules: { label: string; keys: string[]; weight: number; cap: number; jump: Jump }[] = [
  { label: 'Errors 4xx/5xx', keys: ['status4xx5xx'], weight: 100, cap: 35, jump: filter('internal', 'errors') },
  { label: 'Missing titles', keys: ['titleMissing'], weight: 60, cap: 20, jump: issue('title_missing') },
  { label: 'Missing H1', keys: ['h1Missing'], weight: 40, cap: 15, jump: issue('h1_missing') },
  { label: 'Redirect loops & chains', keys: ['redirectLoop', 'redirectChain'], weight: 50, cap: 15, jump: filter('redirects', 'all') },
  { label: 'Duplicate titles & bodies', keys: ['titleDuplicate', 'bodyHashDuplicate'], weight: 40, cap: 15, jump: issue('title_duplicate') },
];

export function deductions(c: IssueCounts, crawled: number): Deduction[] {
  const pages = Math.max(1, crawled);
  return rules.map((r) => {
    const count = r.keys.reduce((sum, k) => sum + n(c, k), 0);
    return { label: r.label, count, cap: r.cap, jump: r.jump, points: Math.min(r.cap, (r.weight * count) / pages) };
  });
}

// 100 when nothing is crawled; otherwise 100 less every deduction, rounded
// and kept between 10 and 100.
export function healthScore(c: IssueCounts, crawled: number): number {
  if (crawled <= 0) return 100;
  const lost = deductions(c, crawled).reduce((sum, d) => sum + d.points, 0);
  return Math.min(100, Math.max(10, Math.round(100 - lost)));
}

export function grade(score: number): string {
  return score >= 90 ? 'A' : score >= 80 ? 'B' : score >= 70 ? 'C' : score >= 60 ? 'D' : 'F';
}

export function tone(score: number): Tone {
  return score >= 85 ? 'good' : score >= 70 ? 'warn' : 'bad';
}

// A share shown with the counts it comes from: `part` of `whole` pages,
// where `of` names what the whole counts.
export interface Share {
  label: string;
  pct: number;
  part: number;
  whole: number;
  of: string;
  jump: Jump;
}

const share = (label: string, part: number, whole: number, of: string, jump: Jump): Share => ({
  label, pct: percent(part, whole), part, whole, of, jump,
});

// Indexability among crawled pages; titles, descriptions and H1s among the
// 2xx pages.
export function coverage(c: IssueCounts, crawled: number): Share[] {
  const ok = n(c, 'status2xxIndexable') + n(c, 'status2xxNonIndexable');
  const present = (key: string) => Math.max(0, ok - n(c, key));
  return [
    share('Indexable', n(c, 'status2xxIndexable'), Math.max(0, crawled), 'crawled', filter('indexability', 'indexable')),
    share('Titles present', present('titleMissing'), ok, '2xx', filter('snippets', 'missing')),
    share('Descriptions present', present('descMissing'), ok, '2xx', filter('snippets', 'desc_missing')),
    share('H1 present', present('h1Missing'), ok, '2xx', filter('content', 'h1_missing')),
  ];
}

export function overview(c: IssueCounts, crawled: number): Overview {
  const pages = Math.max(1, crawled);
  const ok = n(c, 'status2xxIndexable') + n(c, 'status2xxNonIndexable');
  const covered = (missing: number) => percent(Math.max(0, ok - missing), ok);
  const score = healthScore(c, crawled);
  return {
    crawled,
    ratio2xx: percent(ok, pages),
    ratio3xx: percent(n(c, 'status3xx'), pages),
    ratioErrors: percent(n(c, 'status4xx5xx'), pages),
    ratioBlocked: percent(n(c, 'statusBlocked'), pages),
    ratioIndexable: percent(n(c, 'status2xxIndexable'), pages),
    titleCoverage: covered(n(c, 'titleMissing')),
    descCoverage: covered(n(c, 'descMissing')),
    h1Coverage: covered(n(c, 'h1Missing')),
    deductions: deductions(c, crawled),
    score,
    grade: grade(score),
    tone: tone(score),
  };
}
