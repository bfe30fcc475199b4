// The settings form's model. `cfg` holds the crawl configuration as the
// backend exchanges it (merged over the defaults below); `ui` holds what only
// the interface knows: the link selects, limit switches, the URLs-per-second
// limit, the pattern lists, the header table and the authentication entries,
// from which `toConfig` derives the backend keys.
import type { CrawlConfig, ExtractionRule } from '../lib/api';
import { defaultAgent } from './agents';

export type LinkAction = 'crawl' | 'check' | 'ignore';
export interface HeaderRow { name: string; value: string; enabled: boolean }
export interface AuthEntry { type: 'basic' | 'digest'; url: string; user: string; password: string }
export interface FormLogin { url: string; user: string; password: string }

// The backend's defaults for the keys the form shows.
export const configDefaults: CrawlConfig = {
  crawlInternal: true, followExternal: false, crawlSubdomains: false, crawlOutsideSubfolder: true,
  followInternalNofollow: false, followExternalNofollow: false, crawlCanonicals: true, alwaysFollowCanonicals: false,
  crawlHreflang: true, crawlPagination: true, paginationPriority: 3, crawlIframes: false, autoDiscoverSitemaps: true,
  crawlImages: true, checkExternalImages: false, extractSrcset: true,
  maxPages: 100, maxDepth: 5, maxRedirectHops: 10, maxURLLength: 2048, maxQueryParams: 0, maxPerHost: 3,
  crawlSpeedMs: 100, respectRobots: true, userAgent: defaultAgent, customHeaders: '', basicAuthUser: '',
  basicAuthPassword: '', includeRegex: '', excludeRegex: '', ignoreQueryParams: false,
  extractTitle: true, extractDescription: true, extractH1: true, extractH2: true, extractWordCount: true,
  extractTextRatio: true, computeBodyHash: true, evaluateIndexability: true,
  titleMinLength: 30, titleMaxLength: 60, h1MaxLength: 70, imageAltMaxLength: 100, imageMaxSizeBytes: 102400,
  lowWordCountThreshold: 200, renderJS: false, timeoutSec: 10, maxRenderConcurrency: 4, defaultViewport: 'desktop',
  captureScreenshots: false, customExtractors: [], computePageRank: true,
};

export const defaultHeaders: HeaderRow[] = [
  { name: 'Accept', value: 'text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8', enabled: true },
  { name: 'Accept-Encoding', value: 'gzip', enabled: true },
  { name: 'Cache-Control', value: 'no-cache', enabled: true },
  { name: 'Pragma', value: 'no-cache', enabled: true },
];

// Each link select: its choices and the backend flag it sets.
export interface LinkSelect { options: LinkAction[]; flag: string; toFlag: (v: LinkAction) => boolean }
const crawled = (v: LinkAction) => v === 'crawl';
const notIgnored = (v: LinkAction) => v !== 'ignore';
const all: LinkAction[] = ['crawl', 'check', 'ignore'];
export const linkSelects: Record<string, LinkSelect> = {
  internalLinks: { options: all, flag: 'crawlInternal', toFlag: crawled },
  externalLinks: { options: ['check', 'ignore'], flag: 'followExternal', toFlag: notIgnored },
  subdomainLinks: { options: all, flag: 'crawlSubdomains', toFlag: crawled },
  outsideFolderLinks: { options: all, flag: 'crawlOutsideSubfolder', toFlag: notIgnored },
  internalNofollow: { options: all, flag: 'followInternalNofollow', toFlag: notIgnored },
  externalNofollow: { options: ['check', 'ignore'], flag: 'followExternalNofollow', toFlag: notIgnored },
  canonicals: { options: all, flag: 'crawlCanonicals', toFlag: notIgnored },
  hreflang: { options: all, flag: 'crawlHreflang', toFlag: notIgnored },
  pagination: { options: all, flag: 'crawlPagination', toFlag: notIgnored },
  iframes: { options: all, flag: 'crawlIframes', toFlag: notIgnored },
  images: { options: all, flag: 'crawlImages', toFlag: notIgnored },
  invalidLinks: { options: ['crawl', 'ignore'], flag: '', toFlag: crawled },
};
export const linkLabels: Record<LinkAction, string> = { crawl: 'Crawl', check: 'Check only', ignore: 'Ignore' };

export const limitKeys = ['maxPages', 'maxDepth', 'maxRedirectHops', 'maxURLLength', 'maxQueryParams'] as const;

export function uiDefaults() {
  return {
    internalLinks: 'crawl' as LinkAction,
    externalLinks: 'ignore' as LinkAction,
    subdomainLinks: 'check' as LinkAction,
    outsideFolderLinks: 'crawl' as LinkAction,
    internalNofollow: 'ignore' as LinkAction,
    externalNofollow: 'ignore' as LinkAction,
    invalidLinks: 'ignore' as LinkAction,
    canonicals: 'crawl' as LinkAction,
    hreflang: 'crawl' as LinkAction,
    pagination: 'crawl' as LinkAction,
    iframes: 'ignore' as LinkAction,
    images: 'crawl' as LinkAction,
    limitOn: { maxPages: true, maxDepth: true, maxRedirectHops: true, maxURLLength: true, maxQueryParams: false } as Record<string, boolean>,
    rateOn: true,
    urlsPerSecond: 10,
    robotsMode: 'respect' as 'respect' | 'ignore',
    customRobots: '',
    includeLines: '',
    excludeLines: '',
    stripTracking: false,
    trackingParams: 'utm_source\nutm_medium\nutm_campaign\nutm_term\nutm_content\ngclid\nfbclid',
    headers: defaultHeaders.map((h) => ({ ...h })),
    auth: [] as AuthEntry[],
    formLogins: [] as FormLogin[],
  };
}
export type UiState = ReturnType<typeof uiDefaults>;

// URLs per second as the politeness delay: max(1, round(1000 / rate)) when
// the limit is on, else no delay.
export function delayFromRate(on: boolean, rate: number): number {
  if (!on) return 0;
  return Math.max(1, Math.round(1000 / Math.max(rate, 0.001)));
}

// A pattern list as one alternation: its non-empty lines that are not
// "#" comments, joined with "|".
export function joinPatterns(lines: string): string {
  return lines
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '' && !l.startsWith('#'))
    .join('|');
}

// "Name: Value" lines as header rows; lines without a name or colon, and
// "#" comments, are skipped.
export function parseHeaderLines(text: string): HeaderRow[] {
  const rows: HeaderRow[] = [];
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    const colon = line.indexOf(':');
    if (line.startsWith('#') || colon <= 0) continue;
    rows.push({ name: line.slice(0, colon).trim(), value: line.slice(colon + 1).trim(), enabled: true });
  }
  return rows;
}

export function headerLines(rows: HeaderRow[]): string {
  return rows
    .filter((r) => r.enabled && r.name.trim() !== '')
    .map((r) => `${r.name.trim()}: ${r.value.trim()}`)
    .join('\n');
}

// The form for a configuration from the backend.
export function fromConfig(config: CrawlConfig | null | undefined): { cfg: CrawlConfig; ui: UiState } {
  const cfg: CrawlConfig = { ...structuredClone(configDefaults), ...structuredClone(config ?? {}) } as CrawlConfig;
  if (!Array.isArray(cfg.customExtractors)) cfg.customExtractors = [];
  const ui = uiDefaults();
  const uiRecord = ui as unknown as Record<string, LinkAction>;
  for (const [key, sel] of Object.entries(linkSelects)) {
    if (!sel.flag) continue;
    const flag = cfg[sel.flag] === true;
    if (sel.toFlag(uiRecord[key]) !== flag) uiRecord[key] = sel.options.find((o) => sel.toFlag(o) === flag)!;
  }
  ui.limitOn.maxURLLength = Number(cfg.maxURLLength) > 0;
  ui.limitOn.maxQueryParams = Number(cfg.maxQueryParams) > 0;
  ui.limitOn.maxDepth = Number(cfg.maxDepth) >= 0;
  const delay = Number(cfg.crawlSpeedMs);
  ui.rateOn = delay > 0;
  if (delay > 0) ui.urlsPerSecond = Math.round((1000 / delay) * 100) / 100;
  if (cfg.respectRobots === false) ui.robotsMode = 'ignore';
  ui.includeLines = String(cfg.includeRegex ?? '');
  ui.excludeLines = String(cfg.excludeRegex ?? '');
  const headers = parseHeaderLines(String(cfg.customHeaders ?? ''));
  if (headers.length > 0) ui.headers = headers.filter((h) => h.name.toLowerCase() !== 'user-agent');
  if (cfg.basicAuthUser || cfg.basicAuthPassword)
    ui.auth = [{ type: 'basic', url: '', user: String(cfg.basicAuthUser ?? ''), password: String(cfg.basicAuthPassword ?? '') }];
  return { cfg, ui };
}

// The configuration to save: `cfg` with the keys the interface's own
// controls decide.
export function toConfig(cfg: CrawlConfig, ui: UiState): CrawlConfig {
  const out: CrawlConfig = { ...cfg };
  const uiRecord = ui as unknown as Record<string, LinkAction>;
  for (const [key, sel] of Object.entries(linkSelects)) if (sel.flag) out[sel.flag] = sel.toFlag(uiRecord[key]);
  out.crawlSpeedMs = delayFromRate(ui.rateOn, ui.urlsPerSecond);
  out.respectRobots = ui.robotsMode !== 'ignore';
  out.includeRegex = joinPatterns(ui.includeLines);
  out.excludeRegex = joinPatterns(ui.excludeLines);
  out.customHeaders = headerLines(ui.headers);
  const basic = ui.auth.find((a) => a.type === 'basic');
  out.basicAuthUser = basic?.user ?? '';
  out.basicAuthPassword = basic?.password ?? '';
  out.customExtractors = (cfg.customExtractors ?? []).map((r: ExtractionRule) => ({ ...r }));
  return out;
}
