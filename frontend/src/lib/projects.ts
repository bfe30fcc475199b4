// Projects and stored crawls: the File menu's new, open, save, save as,
// compare and rename, and opening or deleting crawls from the history.
// Every call that fails says so in a notice; nothing is retried.

import { get, writable } from 'svelte/store';
import { ProjectsAPI, SavedCrawlsAPI, type DiffSummary, type HistoryEntry } from './api';
import { on } from './bridge';
import { clearCrawl, crawlInfo, sessionDate } from './crawl';
import * as s from './state';
import type { CrawlMode } from './state';

export const untitled = 'Untitled Project';

// A short message over the page: what a project command did or why it failed.
export interface Notice { text: string; kind: 'info' | 'error' }
export const notice = writable<Notice | null>(null);
let noticeTimer: ReturnType<typeof setTimeout> | undefined;

export function notify(text: string, kind: Notice['kind'] = 'info'): void {
  clearTimeout(noticeTimer);
  notice.set({ text, kind });
  noticeTimer = setTimeout(() => notice.set(null), kind === 'error' ? 6000 : 3000);
}

// The comparison the File menu's compare produced, shown in its dialog.
export const compareReport = writable<DiffSummary | null>(null);

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));
const bump = () => s.tableRefreshTrigger.update((n) => n + 1);

function resetView() {
  s.selectedPage.set(null);
  s.activeIssue.set(null);
  s.orphanSet.set(new Set());
  s.metrics.update((m) => ({ ...m, crawled: 0, queueLen: 0, rate: 0 }));
}

export async function newProject(): Promise<void> {
  try {
    await ProjectsAPI.NewProject();
  } catch (err) {
    notify(`New project failed: ${message(err)}`, 'error');
    return;
  }
  s.projectName.set(untitled);
  s.projectFilePath.set('');
  s.isDirty.set(false);
  resetView();
  bump();
  s.showHome.set(false);
}

export async function openProject(): Promise<void> {
  let manifest;
  try {
    manifest = await SavedCrawlsAPI.OpenProject();
  } catch (err) {
    notify(`Open failed: ${message(err)}`, 'error');
    return;
  }
  if (!manifest) return; // Cancelled.
  s.projectName.set(manifest.name || untitled);
  s.isDirty.set(false);
  s.selectedPage.set(null);
  s.activeIssue.set(null);
  try {
    s.projectFilePath.set((await ProjectsAPI.GetCurrentProject()).filePath);
  } catch {
    // The path is only remembered for display.
  }
  bump();
  s.showHome.set(false);
  notify(`Opened project "${manifest.name}"`);
}

export async function saveProject(as: boolean): Promise<void> {
  let path: string;
  try {
    path = await (as ? SavedCrawlsAPI.SaveProjectAs() : SavedCrawlsAPI.SaveProject());
  } catch (err) {
    notify(`Save failed: ${message(err)}`, 'error');
    return;
  }
  if (!path) return; // Cancelled.
  s.projectFilePath.set(path);
  s.isDirty.set(false);
  try {
    // A save names the project after its file.
    s.projectName.set((await ProjectsAPI.GetCurrentProject()).name || untitled);
  } catch {
    // The name on screen stays.
  }
  notify(`Project saved to ${path}`);
}

export async function compareSnapshot(): Promise<void> {
  let report: DiffSummary | null;
  try {
    report = await SavedCrawlsAPI.CompareSnapshot();
  } catch (err) {
    notify(`Comparison Error: ${message(err)}`, 'error');
    return;
  }
  if (report) compareReport.set(report);
}

// Sends a new name for the crawl on screen: a non-empty one that differs
// from the current name. Answers whether it was taken; rejects on an error.
export async function renameCrawl(name: string): Promise<boolean> {
  if (!name.trim() || name === get(s.projectName)) return false;
  if (!(await SavedCrawlsAPI.RenameCurrentCrawl(name))) throw new Error('the crawl could not be renamed');
  s.projectName.set(name);
  return true;
}

const modeOf = (word: string): CrawlMode => (word === 'list' || word === 'sitemap' ? word : 'spider');

// Makes a stored crawl the one on screen and shows the workspace; rejects
// with the backend's error.
export async function openHistorical(id: string): Promise<void> {
  const entry: HistoryEntry = await SavedCrawlsAPI.LoadHistoricalCrawl(id);
  s.projectName.set(entry.name || untitled);
  s.projectFilePath.set(entry.dbPath);
  s.isDirty.set(false);
  s.activeSessionId.set(entry.id);
  s.crawlMode.set(modeOf(entry.mode));
  s.customExtractors.set(entry.config?.customExtractors ?? []);
  s.crawlLifecycle.set(entry.status === 'Stopped' ? 'stopped' : 'complete');
  s.statusText.set(entry.status);
  const maxPages = entry.config?.maxPages;
  s.metrics.update((m) => ({
    crawled: entry.pageCount,
    queueLen: 0,
    rate: 0,
    maxPages: typeof maxPages === 'number' && maxPages > 0 ? maxPages : m.maxPages,
  }));
  crawlInfo.set({ target: entry.startUrl, mode: modeOf(entry.mode), scope: null, startedAt: sessionDate(entry.timestamp) });
  s.selectedPage.set(null);
  s.activeIssue.set(null);
  bump();
  s.showHome.set(false);
}

export const busyDelete = 'Crawls cannot be deleted while a crawl is running.';

// Deletes stored crawls. When the crawl on screen is among them the
// workspace is cleared; otherwise it is left as it is. Answers the ids that
// could not be deleted; rejects while a crawl runs.
export async function deleteHistorical(entries: HistoryEntry[]): Promise<string[]> {
  if (get(s.isCrawling)) throw new Error(busyDelete);
  const shown = get(s.activeSessionId);
  const path = get(s.projectFilePath);
  const failed: string[] = [];
  let onScreen = false;
  for (const e of entries) {
    const wasShown = e.id === shown || (e.dbPath !== '' && e.dbPath === path);
    // A crawl another process is running is refused with an error.
    const deleted = await SavedCrawlsAPI.DeleteHistoricalCrawl(e.id).catch(() => false);
    if (deleted) onScreen ||= wasShown;
    else failed.push(e.id);
  }
  if (onScreen) {
    await clearCrawl();
    s.projectName.set(untitled);
    s.projectFilePath.set('');
    s.isDirty.set(false);
  }
  return failed;
}

// The File menu's project commands, from the native menu or the page's own.
export function connectProjects(): () => void {
  const stops = [
    on('menu:newProject', () => newProject()),
    on('menu:openProject', () => openProject()),
    on('menu:saveProject', () => saveProject(false)),
    on('menu:saveProjectAs', () => saveProject(true)),
    on('menu:compareProject', () => compareSnapshot()),
    on('menu:renameCrawl', () => s.showRenameModal.set(true)),
  ];
  return () => stops.forEach((stop) => stop());
}
