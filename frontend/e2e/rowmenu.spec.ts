// The grid's row menu and its copies against a real crawl of a small fixture
// site: filtering by folder (the host when the path is empty), the re-audit
// that brings a changed page up to date, the copies, and Ctrl/Cmd+C of the
// selected cells and of the whole table through the backend's stream.
import type { Page } from '@playwright/test';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, generator, startBackend, startSite, stopBackend, test, useDevInterface, type Backend } from './serve';

type Site = Awaited<ReturnType<typeof startSite>>;

let homeTitle = '';
let site: Site;
test.beforeAll(async () => {
  const page = (title: string, body = '') =>
    `<!doctype html><html><head><title>${title}</title><link rel="canonical" href="/"></head><body><h1>${title}</h1>${body}</body></html>`;
  site = await startSite((path) => {
    if (path === '/') return { body: page(homeTitle, '<a href="/blog/post-1">Post</a> <a href="/about">About</a>') };
    if (path === '/blog/post-1') return { body: page('Glazing guide') };
    if (path === '/about') return { body: page('About the studio') };
    return undefined;
  });
});
test.afterAll(async () => {
  await site.close();
});

async function api<T>(backend: Backend, service: string, method: string, ...args: unknown[]): Promise<T> {
  const res = await fetch(`${backend.origin}/api/call`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Brightwren-Token': backend.token },
    body: JSON.stringify({ service, method, args }),
  });
  const answer = (await res.json()) as { result?: T; error?: string };
  if (answer.error !== undefined) throw new Error(`${service}.${method}: ${answer.error}`);
  return answer.result as T;
}

async function openCrawl(page: Page, backend: Backend): Promise<void> {
  homeTitle = 'Handmade ceramics';
  const config = await api<Record<string, unknown>>(backend, 'SettingsAPI', 'GetConfig');
  await api(backend, 'SettingsAPI', 'SaveConfig', { ...config, crawlSpeedMs: 0 });
  expect(await api<string>(backend, 'JobsAPI', 'StartCrawl', site.url('/'))).toBe('Complete');
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: backend.origin });
  await useDevInterface(page);
  await page.goto(backend.url);
  await page.keyboard.press('Control+Shift+H');
  await expect(grid(page)).toHaveAttribute('data-total', '3');
}

const grid = (page: Page) => page.getByRole('grid', { name: 'Results' });
const rowOf = (page: Page, url: string) =>
  grid(page).locator('[role="row"]').filter({ has: page.getByRole('gridcell', { name: url, exact: true }) });
const menu = (page: Page) => page.getByRole('menu', { name: 'Row actions' });
const status = (page: Page) => page.locator('.grid-area').getByRole('status');
const clipboard = (page: Page) => page.evaluate(() => navigator.clipboard.readText());

async function openMenu(page: Page, url: string): Promise<void> {
  await rowOf(page, url).getByRole('gridcell', { name: url, exact: true }).click({ button: 'right' });
  await expect(menu(page)).toBeVisible();
  await expect(menu(page).locator('.title')).toHaveText(url);
}

async function shot(page: Page, name: string): Promise<void> {
  for (const scheme of ['light', 'dark'] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: `test-results/rowmenu-shots/${name}-${scheme}.png` });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

test('the row menu filters by folder, re-audits, opens, copies and opens the archive tab', async ({ page }) => {
  // An opener that records the addresses it is given.
  const dir = mkdtempSync(join(tmpdir(), 'brightwren-rowmenu-'));
  const log = join(dir, 'opened.log');
  writeFileSync(join(dir, 'opener.sh'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(join(dir, 'opener.sh'), 0o755);
  const backend = await startBackend([], { BRIGHTWREN_OPENER: join(dir, 'opener.sh') });
  try {
    await rowMenu(page, backend, () => (existsSync(log) ? readFileSync(log, 'utf8') : ''));
  } finally {
    await stopBackend(backend);
    rmSync(dir, { recursive: true, force: true });
  }
});

async function rowMenu(page: Page, backend: Backend, opened: () => string): Promise<void> {
  await openCrawl(page, backend);
  const search = page.getByRole('searchbox', { name: 'Search the results' });
  const host = new URL(site.url('/')).host;

  // A path's first folder, or the host when the path is empty.
  for (const c of [
    { url: site.url('/blog/post-1'), search: '/blog/' },
    { url: site.url('/'), search: host },
  ]) {
    const clear = page.getByRole('button', { name: 'Clear search' });
    if (await clear.isVisible()) await clear.click();
    await expect(grid(page)).toHaveAttribute('data-total', '3');
    await openMenu(page, c.url);
    if (c.search === host) await shot(page, 'menu');
    await menu(page).getByRole('menuitem', { name: 'Filter by Subfolder / Path' }).click();
    await expect(menu(page)).toBeHidden();
    await expect(search).toHaveValue(c.search);
  }
  await page.getByRole('button', { name: 'Clear search' }).click();
  await expect(grid(page)).toHaveAttribute('data-total', '3');

  const home = site.url('/');
  await openMenu(page, home);
  await menu(page).getByRole('menuitem', { name: 'Copy Address (URL)' }).click();
  expect(await clipboard(page)).toBe(home);
  await openMenu(page, home);
  await menu(page).getByRole('menuitem', { name: 'Copy Row as TSV' }).click();
  expect(await clipboard(page)).toBe([home, '200', 'Handmade ceramics', 'Indexable', home, 'Handmade ceramics', '0', '2'].join('\t'));

  // The page changed on the site: its re-audit rewrites its row.
  homeTitle = 'Stoneware & porcelain';
  await openMenu(page, home);
  await menu(page).getByRole('menuitem', { name: 'Re-Audit This URL' }).click();
  await expect(menu(page)).toBeHidden();
  await expect(grid(page)).toContainText('Stoneware & porcelain');

  await openMenu(page, site.url('/about'));
  await menu(page).getByRole('menuitem', { name: 'Open URL in Browser' }).click();
  await expect.poll(opened).toBe(`${site.url('/about')}\n`);

  await openMenu(page, site.url('/about'));
  await page.keyboard.press('Escape');
  await expect(menu(page)).toBeHidden();
  await expect(rowOf(page, site.url('/about'))).toHaveAttribute('aria-selected', 'true');

  await openMenu(page, site.url('/about'));
  await menu(page).getByRole('menuitem', { name: 'View on Wayback Machine' }).click();
  const drawer = page.getByRole('region', { name: 'Page details' });
  await expect(drawer.getByRole('tab', { name: 'Wayback' })).toHaveAttribute('aria-selected', 'true');
  await expect(rowOf(page, site.url('/about'))).toHaveAttribute('aria-selected', 'true');
}

test('Ctrl+C copies the selected cells, and the whole table after Ctrl+A', async ({ page, backend }) => {
  await openCrawl(page, backend);
  const columns = await grid(page).getByRole('columnheader').count(); // The row numbers' header too.

  await rowOf(page, site.url('/about')).getByRole('gridcell').first().click();
  await page.keyboard.press('Shift+ArrowDown');
  await page.keyboard.press('Control+C');
  await expect(status(page)).toHaveText(`Copied ${2 * (columns - 1)} cells to clipboard`);
  const cells = (await clipboard(page)).split('\n').map((line) => line.split('\t'));
  expect(cells.map((r) => r[0])).toEqual([site.url('/about'), site.url('/blog/post-1')]);
  expect(cells.every((r) => r.length === columns - 1)).toBe(true);
  await expect(status(page)).toBeHidden();

  await page.keyboard.press('Control+A');
  await page.keyboard.press('Control+C');
  await expect(status(page)).toHaveText('Copied all 3 rows to clipboard!');
  await shot(page, 'copied');
  const table = (await clipboard(page)).trimEnd().split('\n');
  expect(table[0]).toMatch(/^Address\tStatus Code\tResponse Time \(ms\)\t/);
  expect(table.slice(1).map((line) => line.split('\t')[0])).toEqual([site.url('/'), site.url('/about'), site.url('/blog/post-1')]);
  await expect(status(page)).toBeHidden({ timeout: 5000 });

  // Inside the desktop window the Edit menu's accelerators take Ctrl+A and
  // Ctrl+C: the page gets the editing commands' events instead of the keys,
  // "selectstart" at the body and "copy" with the clipboard to fill.
  const copyEvent = () =>
    page.evaluate(() => {
      const clipboardData = new DataTransfer();
      document.body.dispatchEvent(new ClipboardEvent('copy', { clipboardData, bubbles: true, cancelable: true }));
      return clipboardData.getData('text/plain');
    });
  await rowOf(page, site.url('/about')).getByRole('gridcell').first().click();
  const line = (await copyEvent()).split('\t');
  expect([line[0], line.length]).toEqual([site.url('/about'), columns - 1]);
  await expect(status(page)).toHaveText(`Copied ${columns - 1} cells to clipboard`);
  await page.evaluate(() => document.body.dispatchEvent(new Event('selectstart', { bubbles: true, cancelable: true })));
  await expect(grid(page).locator('[role="row"][aria-selected="true"]')).toHaveCount(3);
  await page.evaluate(() => navigator.clipboard.writeText(''));
  expect(await copyEvent()).toBe('');
  await expect(status(page)).toHaveText('Copied all 3 rows to clipboard!');
  expect((await clipboard(page)).trimEnd().split('\n')).toHaveLength(4);
});

test('a copy of 12,000 rows reports its progress on the status line', async ({ page }) => {
  const dir = mkdtempSync(join(tmpdir(), 'brightwren-copy-'));
  // A generated crawl's tables, its pages replaced by 12,000 plain ones.
  const file = join(dir, 'crawl.db');
  execFileSync(generator, ['--pages', '10', '--out', file], { timeout: 60_000 });
  execFileSync('sqlite3', [file], {
    input: `DELETE FROM pages;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000)
      INSERT INTO pages (url, title, status_code, indexable, h1, description, canonical, charset)
      SELECT printf('https://bulk.example/p/%05d', i), 'Page ' || i, 200, 1, 'Page', '', '', 'utf-8' FROM n;`,
    timeout: 30_000,
  });
  const backend = await startBackend([file]);
  try {
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: backend.origin });
    await useDevInterface(page);
    await page.goto(backend.url);
    await page.keyboard.press('Control+Shift+H');
    await expect(grid(page)).toHaveAttribute('data-total', '12000');
    // Every text the status line shows, in order.
    await page.evaluate(() => {
      const seen: string[] = ((window as unknown as { __statusTexts: string[] }).__statusTexts = []);
      const area = document.querySelector('.grid-area')!;
      new MutationObserver(() => {
        const text = area.querySelector('[role="status"]')?.textContent ?? '';
        if (text && text !== seen.at(-1)) seen.push(text);
      }).observe(area, { subtree: true, childList: true, characterData: true });
    });
    await grid(page).getByRole('gridcell').first().click();
    await page.keyboard.press('Control+A');
    await page.keyboard.press('Control+C');
    await expect(status(page)).toHaveText('Copied all 12,000 rows to clipboard!');
    expect(await page.evaluate(() => (window as unknown as { __statusTexts: string[] }).__statusTexts)).toEqual([
      'Starting clipboard stream for 12,000 rows...',
      'Streaming to clipboard: 5,000 / 12,000 (42%)',
      'Streaming to clipboard: 10,000 / 12,000 (83%)',
      'Copied all 12,000 rows to clipboard!',
    ]);
    expect((await clipboard(page)).trimEnd().split('\n')).toHaveLength(12_001);
  } finally {
    await stopBackend(backend);
    rmSync(dir, { recursive: true, force: true });
  }
});
