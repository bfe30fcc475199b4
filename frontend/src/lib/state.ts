// The application state: one named store per value, shared by every view.

import { writable } from 'svelte/store';
import type { CrawlProgress, ExtractionRule, IssueCounts, PageRecord } from './api';

export type CrawlLifecycle = 'ready' | 'crawling' | 'paused' | 'stopped' | 'complete';
export type CrawlMode = 'spider' | 'list' | 'sitemap';

export const showHome = writable(true);
// The panel the hub shows; the launcher ("new-audit") at start-up.
export type HubView =
  | 'new-audit'
  | 'crawl-history'
  | 'chat-history'
  | 'import-crawl'
  | 'compare-crawls'
  | 'scheduled-audits'
  | 'saved-configs'
  | 'proxy'
  | 'connected-apps'
  | 'mcp-hub'
  | 'storage'
  | 'appearance'
  | 'seo-tools'
  | 'docs';
export const hubView = writable<HubView>('new-audit');
export const isCrawling = writable(false);
export const isPaused = writable(false);
export const crawlLifecycle = writable<CrawlLifecycle>('ready');
export const statusText = writable('Ready');
// What the backend says about the list of crawls (rebuilt after it could not
// be read); empty when nothing, or once the user has dismissed it.
export const catalogNotice = writable('');
export const crawlMode = writable<CrawlMode>('spider');
export const listUrls = writable<string[]>([]);
export const metrics = writable<CrawlProgress>({ crawled: 0, maxPages: 100, queueLen: 0, rate: 0 });
export const activeSessionId = writable<string | null>(null);
export const projectName = writable('Untitled Project');
export const projectFilePath = writable('');
export const isDirty = writable(false);
export const activeCategory = writable('internal');
export const activeFilter = writable('all');
export const activeIssue = writable<string | null>(null);
export const searchQuery = writable('');
export const sortColumn = writable('url');
export const sortDirection = writable<'asc' | 'desc'>('asc');
export const totalFilteredRows = writable(0);
export const selectedPage = writable<PageRecord | null>(null);
export const issuesCounts = writable<IssueCounts>({});
export const customExtractors = writable<ExtractionRule[]>([]);
export const orphanSet = writable<Set<string>>(new Set());
export const tableRefreshTrigger = writable(0);
export const showSettings = writable(false);
export const showStatsModal = writable(false);
export const showExportModal = writable(false);
export const showRenameModal = writable(false);
export const showListModal = writable(false);

// The launcher's last targets, which the header's Start reuses.
export const lastStartUrl = writable('');
export const lastSitemapUrl = writable('');

// Shows the hub on one of its panels.
export function navigate(view: HubView): void {
  hubView.set(view);
  showHome.set(true);
}
