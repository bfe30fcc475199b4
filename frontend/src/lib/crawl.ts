// Crawl control: launching, the header's start, pause and resume, the
// progress figure, the periodic refresh and the reactions to backend events.
// Start calls block for the whole run, so each start below resolves only
// when its run has ended.

import { get, writable } from 'svelte/store';
import {
  JobsAPI,
  ProjectsAPI,
  ResultsAPI,
  SettingsAPI,
  type CrawlConfig,
  type CrawlProgress,
  type CrawlSession,
  type ProjectStatus,
} from './api';
import { on } from './bridge';
import * as s from './state';
import type { CrawlLifecycle, CrawlMode } from './state';

// What counts as the site of a spider crawl.
export type Scope = 'subdomain' | 'subfolder' | 'all_subdomains' | 'single';

export const scopeLabels: Record<Scope, string> = {
  subdomain: 'Subdomain',
  subfolder: 'Subfolder',
  all_subdomains: 'All Subdomains',
  single: 'Single URL',
};

export type Target =
  | { mode: 'spider'; url: string; scope: Scope }
  | { mode: 'list'; urls: string[] }
  | { mode: 'sitemap'; url: string };

// The run on screen as it was launched, for the header's information pop-over.
export interface CrawlInfo {
  target: string;
  mode: CrawlMode;
  scope: Scope | null;
  startedAt: Date | null;
}
export const crawlInfo = writable<CrawlInfo>({ target: '', mode: 'spider', scope: null, startedAt: null });

// The configuration with a spider scope applied; "Single URL" leaves it as it is.
export function applyScope(config: CrawlConfig, scope: Scope): CrawlConfig {
  if (scope === 'single') return config;
  return { ...config, crawlSubdomains: scope === 'all_subdomains', crawlOutsideSubfolder: scope !== 'subfolder' };
}

// Share of the crawl done, in whole percent: crawled out of crawled plus
// queued, or out of the page limit before anything is queued.
export function progressPercent(m: CrawlProgress): number {
  const total = m.crawled + m.queueLen > 0 ? m.crawled + m.queueLen : Math.max(0, m.maxPages);
  return total === 0 ? 0 : Math.min(100, Math.round((100 * m.crawled) / total));
}

export type MainControl = 'pause' | 'resume' | 'start';

// The header's main button for the crawl's state.
export function mainControl(lifecycle: CrawlLifecycle, crawling: boolean, paused: boolean): MainControl {
  if (crawling && !paused) return 'pause';
  if (paused || lifecycle === 'paused' || lifecycle === 'stopped') return 'resume';
  return 'start';
}

export function statusPill(lifecycle: CrawlLifecycle, crawling: boolean, paused: boolean): string {
  if (paused || lifecycle === 'paused') return 'PAUSED';
  if (crawling || lifecycle === 'crawling') return 'CRAWLING';
  return lifecycle === 'complete' ? 'FINISHED' : 'READY';
}

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));
const bump = () => s.tableRefreshTrigger.update((n) => n + 1);

// Each run, resume and clear takes the next number; a run that returns after
// a newer one began (a clear stops it) leaves the state alone.
let epoch = 0;
// The project takes the crawl's name once its run has begun.
let nameDue = false;
// The scope of the last spider launch, which the header's Start repeats.
let lastScope: Scope = 'subdomain';

export async function loadProjectName(): Promise<void> {
  try {
    const p = await ProjectsAPI.GetCurrentProject();
    s.projectName.set(p.name || 'Untitled Project');
  } catch {
    // No project yet: the name on screen stays.
  }
}

// Where a stored session's status word leaves the header: a finished crawl,
// or one the main control can resume.
export function storedLifecycle(status: string): CrawlLifecycle {
  return status === 'Complete' ? 'complete' : status === 'Paused' ? 'paused' : 'stopped';
}

// The catalog's "02 Jan 2006, 15:04" as a date; none when it does not read.
export function sessionDate(timestamp: string): Date | null {
  const d = new Date(timestamp.replace(',', ''));
  return Number.isNaN(d.getTime()) ? null : d;
}

const modeOf = (word: string): CrawlMode => (modes.includes(word) ? (word as CrawlMode) : 'spider');

// Takes over the crawl the program shows (the stored crawl it was started
// with, or the one a loaded crawl or project brought): its name, its stored
// pages and, when it is a catalogued session, its target, mode, date, session
// and status. A run started in this page meanwhile is left alone.
export async function loadShownCrawl(): Promise<void> {
  ProjectsAPI.GetCatalogNotice().then((n) => s.catalogNotice.set(n), () => {});
  const mine = epoch;
  let project: ProjectStatus;
  let session: CrawlSession | null;
  try {
    [project, session] = await Promise.all([ProjectsAPI.GetCurrentProject(), JobsAPI.GetActiveSession()]);
  } catch {
    return loadProjectName();
  }
  if (mine !== epoch || get(s.isCrawling)) return;
  s.projectName.set(project.name || 'Untitled Project');
  s.metrics.update((m) => ({ ...m, crawled: project.totalPages, queueLen: 0, rate: 0 }));
  s.activeSessionId.set(session?.id ?? null);
  if (!session && project.totalPages === 0) {
    // Nothing shown (a new project): the header starts over.
    crawlInfo.set({ target: '', mode: get(s.crawlMode), scope: null, startedAt: null });
    s.statusText.set('Ready');
    s.crawlLifecycle.set('ready');
  } else if (session) {
    s.crawlMode.set(modeOf(session.mode));
    crawlInfo.set({ target: session.startUrl, mode: modeOf(session.mode), scope: null, startedAt: sessionDate(session.timestamp) });
    s.statusText.set(session.status);
    s.crawlLifecycle.set(storedLifecycle(session.status));
  } else {
    // A crawl database without a session: its results, nothing to resume.
    s.statusText.set('Stored crawl');
    s.crawlLifecycle.set('complete');
  }
}

function targetUrl(t: Target): string {
  return t.mode === 'list' ? (t.urls[0] ?? '') : t.url;
}

function startCall(t: Target): Promise<string> {
  if (t.mode === 'list') return JobsAPI.StartListCrawl(t.urls);
  if (t.mode === 'sitemap') return JobsAPI.StartSitemapCrawl(t.url);
  return t.scope === 'single' ? JobsAPI.StartListCrawl([t.url]) : JobsAPI.StartCrawl(t.url);
}

function remember(t: Target) {
  if (t.mode === 'spider') {
    s.lastStartUrl.set(t.url);
    lastScope = t.scope;
  } else if (t.mode === 'sitemap') s.lastSitemapUrl.set(t.url);
  else s.listUrls.set(t.urls);
}

// The state a finished call leaves: the result word, or its error.
function settle(status: string, lifecycle: CrawlLifecycle) {
  s.statusText.set(status);
  s.crawlLifecycle.set(lifecycle);
  s.isCrawling.set(false);
  s.isPaused.set(false);
  bump();
}

const lifecycleOf = (word: string): CrawlLifecycle => (word === 'Stopped' ? 'stopped' : 'complete');

async function run(t: Target, maxPages: number): Promise<void> {
  const mine = ++epoch;
  remember(t);
  s.crawlMode.set(t.mode);
  s.showHome.set(false);
  s.isCrawling.set(true);
  s.isPaused.set(false);
  s.crawlLifecycle.set('crawling');
  s.statusText.set('Crawling...');
  s.metrics.set({ crawled: 0, queueLen: 1, rate: 0, maxPages });
  s.orphanSet.set(new Set());
  crawlInfo.set({ target: targetUrl(t), mode: t.mode, scope: t.mode === 'spider' ? t.scope : null, startedAt: new Date() });
  nameDue = true;
  let word: string;
  try {
    word = await startCall(t);
  } catch (err) {
    if (mine === epoch) settle(`Error: ${message(err)}`, 'stopped');
    return;
  }
  if (mine !== epoch) return;
  s.statusText.set('Analyzing Graph...');
  let orphans: string[] = [];
  try {
    orphans = await ResultsAPI.GetOrphanPages(targetUrl(t));
  } catch (err) {
    console.error('loading orphan pages failed', err);
  }
  if (mine !== epoch) return;
  s.orphanSet.set(new Set(orphans));
  settle(word, lifecycleOf(word));
  await loadProjectName();
}

// A launch from the launcher: the configuration (with the form's changes and
// the scope) is saved first; a failure to save rejects, and nothing starts.
export async function launch(t: Target, edits: Partial<CrawlConfig> = {}): Promise<void> {
  if (get(s.isCrawling)) throw new Error('A crawl is already running');
  let config: CrawlConfig = { ...(await SettingsAPI.GetConfig()), ...edits };
  if (t.mode === 'spider') config = applyScope(config, t.scope);
  await SettingsAPI.SaveConfig(config);
  await run(t, config.maxPages);
}

// The header's Start, with the launcher's last targets. Without one the
// launcher is shown to ask for it.
export async function start(): Promise<void> {
  if (get(s.isCrawling)) return;
  const mode = get(s.crawlMode);
  let t: Target;
  if (mode === 'list') {
    const urls = get(s.listUrls);
    if (urls.length === 0) {
      s.showListModal.set(true);
      s.statusText.set('List Required');
      s.crawlLifecycle.set('ready');
      return;
    }
    t = { mode, urls };
  } else {
    const url = get(mode === 'spider' ? s.lastStartUrl : s.lastSitemapUrl);
    if (!url) {
      s.navigate('new-audit');
      return;
    }
    t = mode === 'spider' ? { mode, url, scope: lastScope } : { mode, url };
  }
  let maxPages = get(s.metrics).maxPages;
  try {
    maxPages = (await SettingsAPI.GetConfig()).maxPages;
  } catch {
    // The last known limit will do for the progress figure.
  }
  await run(t, maxPages);
}

export async function pause(): Promise<void> {
  try {
    if (await JobsAPI.PauseCrawl()) {
      s.isPaused.set(true);
      s.crawlLifecycle.set('paused');
      s.statusText.set('Paused');
    }
  } catch (err) {
    s.statusText.set(`Error: ${message(err)}`);
  }
}

// Continues a paused run, or else the crawl session on screen; with neither,
// starts afresh.
export async function resume(): Promise<void> {
  if (get(s.isCrawling)) {
    if (!get(s.isPaused)) return;
    try {
      if (await JobsAPI.ResumeCrawl()) {
        s.isPaused.set(false);
        s.crawlLifecycle.set('crawling');
        s.statusText.set('Crawling...');
      }
    } catch (err) {
      s.statusText.set(`Error: ${message(err)}`);
    }
    return;
  }
  const id = get(s.activeSessionId);
  if (!id) return start();
  const mine = ++epoch;
  s.isCrawling.set(true);
  s.isPaused.set(false);
  s.crawlLifecycle.set('crawling');
  s.statusText.set('Resuming...');
  nameDue = true;
  try {
    const word = await JobsAPI.ResumeSession(id);
    if (mine === epoch) settle(word, lifecycleOf(word));
  } catch (err) {
    if (mine === epoch) settle(`Resume Error: ${message(err)}`, 'stopped');
  }
}

// The header's main button.
export function runMainControl(): Promise<void> {
  const control = mainControl(get(s.crawlLifecycle), get(s.isCrawling), get(s.isPaused));
  return control === 'pause' ? pause() : control === 'resume' ? resume() : start();
}

// Stops and empties the crawl on screen and resets the workspace.
export async function clearCrawl(): Promise<void> {
  epoch++;
  try {
    await JobsAPI.ClearCrawl();
  } catch (err) {
    s.statusText.set(`Error: ${message(err)}`);
    return;
  }
  s.selectedPage.set(null);
  s.issuesCounts.set({});
  s.totalFilteredRows.set(0);
  s.orphanSet.set(new Set());
  s.activeSessionId.set(null);
  s.activeIssue.set(null);
  s.metrics.update((m) => ({ crawled: 0, queueLen: 0, rate: 0, maxPages: m.maxPages }));
  crawlInfo.set({ target: '', mode: get(s.crawlMode), scope: null, startedAt: null });
  settle('Ready', 'ready');
  await loadProjectName();
}

export function openStats(): void {
  s.showHome.set(false);
  s.showStatsModal.set(true);
}

const modes: readonly string[] = ['spider', 'list', 'sitemap'];

// Listens to the backend's events and runs the refresh check every 800 ms:
// when progress arrived since the last check, the project is marked changed
// and the grid and dock reload. Returns the function that stops both.
export function connect(): () => void {
  let progressed = false;
  const timer = setInterval(() => {
    if (!progressed) return;
    progressed = false;
    s.isDirty.set(true);
    bump();
  }, 800);
  const stops = [
    on('onCrawlProgress', (p: CrawlProgress) => {
      s.metrics.set(p);
      progressed = true;
      if (nameDue) {
        nameDue = false;
        loadProjectName();
      }
    }),
    on('config:loaded', (c: CrawlConfig | null) => {
      if (!c) return;
      s.customExtractors.set(c.customExtractors ?? []);
      if (c.maxPages > 0) s.metrics.update((m) => ({ ...m, maxPages: c.maxPages }));
      // Sent when another crawl or project replaced the one on screen.
      if (!get(s.isCrawling)) loadShownCrawl();
      bump();
    }),
    on('menu:startCrawl', () => {
      s.showHome.set(false);
      if (!get(s.isCrawling)) start();
      else if (get(s.isPaused)) resume();
    }),
    on('menu:pauseCrawl', () => {
      if (get(s.isCrawling) && !get(s.isPaused)) pause();
    }),
    on('menu:clearCrawl', () => clearCrawl()),
    on('menu:setMode', (mode: string) => {
      if (modes.includes(mode)) s.crawlMode.set(mode as CrawlMode);
    }),
    on('menu:openStats', openStats),
    on('menu:showCrawls', () => s.navigate('crawl-history')),
  ];
  return () => {
    clearInterval(timer);
    stops.forEach((stop) => stop());
  };
}
