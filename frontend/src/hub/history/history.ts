// The crawl history's rows: search, sort, and grouping by the seed URL's
// domain with the starred domains first.

import type { HistoryEntry } from '../../lib/api';
import { sessionDate } from '../../lib/crawl';

export type SortKey = 'name' | 'mode' | 'pageCount' | 'status' | 'timestamp' | 'sizeBytes';

export const columns: { key: SortKey; label: string }[] = [
  { key: 'name', label: 'Audit Name / Seed URL' },
  { key: 'mode', label: 'Mode' },
  { key: 'pageCount', label: 'URLs Crawled' },
  { key: 'status', label: 'Status' },
  { key: 'timestamp', label: 'Date Crawled' },
  { key: 'sizeBytes', label: 'Size' },
];

// The host of the seed URL, lower-cased and without "www."; crawls without
// one are grouped under "Other".
export function domainOf(startUrl: string): string {
  try {
    const host = new URL(startUrl).hostname.toLowerCase();
    return host.replace(/^www\./, '') || 'Other';
  } catch {
    return 'Other';
  }
}

export function matches(e: HistoryEntry, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [e.name, e.startUrl, e.mode, e.status].some((v) => v.toLowerCase().includes(q));
}

function value(e: HistoryEntry, key: SortKey): string | number {
  if (key === 'timestamp') return sessionDate(e.timestamp)?.getTime() ?? 0;
  if (key === 'pageCount' || key === 'sizeBytes') return e[key];
  if (key === 'name') return (e.name || e.startUrl).toLowerCase();
  return e[key].toLowerCase();
}

// Rows ordered by one column; ties keep the newest first.
export function sortEntries(entries: HistoryEntry[], key: SortKey, desc: boolean): HistoryEntry[] {
  const newest = (a: HistoryEntry, b: HistoryEntry) => value(b, 'timestamp') as number - (value(a, 'timestamp') as number);
  return [...entries].sort((a, b) => {
    const x = value(a, key);
    const y = value(b, key);
    const c = x < y ? -1 : x > y ? 1 : 0;
    return c !== 0 ? (desc ? -c : c) : newest(a, b);
  });
}

export interface DomainGroup { domain: string; starred: boolean; entries: HistoryEntry[] }

// Groups in the order of their first row, starred domains first.
export function groupByDomain(sorted: HistoryEntry[], starred: ReadonlySet<string>): DomainGroup[] {
  const groups = new Map<string, DomainGroup>();
  for (const e of sorted) {
    const domain = domainOf(e.startUrl);
    let g = groups.get(domain);
    if (!g) groups.set(domain, (g = { domain, starred: starred.has(domain), entries: [] }));
    g.entries.push(e);
  }
  const all = [...groups.values()];
  return [...all.filter((g) => g.starred), ...all.filter((g) => !g.starred)];
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}
