// The crawl history and the crawl comparison of the hub, over crawls stored
// by the command line from fixture sites on two loopback hosts.
import { execFile, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import type { Locator, Page } from '@playwright/test';
import { executable, expect, generator, pickFile, startBackend, startSite, stopBackend, test, useDevInterface, type Backend } from './serve';

const html = (title: string, links: string[] = []) =>
  `<!doctype html><html><head><title>${title}</title></head><body><h1>${title}</h1>` +
  links.map((l) => `<a href="${l}">${l}</a>`).join('') + '</body></html>';

// Shop, first and second version (/c gone, /d new, /a retitled, /b 404), and
// a two-page blog on another host.
const shop: Record<string, { status?: number; body: string }>[] = [
  { '/': { body: html('Shop', ['/a', '/b', '/c']) }, '/a': { body: html('Shop A') }, '/b': { body: html('Shop B') }, '/c': { body: html('Shop C') } },
  { '/': { body: html('Shop', ['/a', '/b', '/d']) }, '/a': { body: html('Shop A, new') }, '/b': { status: 404, body: html('Shop B') }, '/d': { body: html('Shop D') } },
];
const blog: Record<string, { body: string }> = { '/': { body: html('Blog', ['/post']) }, '/post': { body: html('Post') } };

interface Session { id: string; name: string; startUrl: string; pageCount: number; dbPath: string }
interface Stored { shop: string; blog: string; sessions: Session[]; backend: Backend; dataDir: string }

const shot = async (page: Page, name: string) => {
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await page.screenshot({ path: `test-results/history-${name}-${theme}.png` });
  }
  await page.evaluate(() => (document.documentElement.dataset.theme = 'light'));
};

// Three stored crawls, oldest first: the shop, the blog, the changed shop.
// The program then runs on their data folder with the hub on `panel`.
async function withStoredCrawls(app: Page, panel: string, check: (s: Stored) => Promise<void>) {
  let version = 0;
  const shopSite = await startSite((p) => shop[version][p]);
  const blogSite = await startSite((p) => blog[p], '127.0.0.2');
  const dataDir = mkdtempSync(join(tmpdir(), 'brightwren-history-'));
  const env = { ...process.env, BRIGHTWREN_DATA_DIR: dataDir, ASAN_OPTIONS: 'detect_leaks=0' };
  const crawl = (url: string) => promisify(execFile)(executable, ['crawl', url, '--set', 'crawlSpeedMs=0'], { env, timeout: 60_000 });
  try {
    await crawl(shopSite.url('/'));
    await crawl(blogSite.url('/'));
    version = 1;
    await crawl(shopSite.url('/'));
    const sessions = JSON.parse(execFileSync(executable, ['sessions', '--json'], { env, encoding: 'utf8' })) as Session[];
    const backend = await startBackend([], { BRIGHTWREN_DATA_DIR: dataDir });
    try {
      await useDevInterface(app);
      await app.goto(backend.url);
      await app.getByRole('navigation', { name: 'Hub' }).getByRole('button', { name: panel }).click();
      await check({ shop: shopSite.url('/'), blog: blogSite.url('/'), sessions: sessions.reverse(), backend, dataDir });
    } finally {
      await stopBackend(backend);
    }
  } finally {
    await shopSite.close();
    await blogSite.close();
    rmSync(dataDir, { recursive: true, force: true });
  }
}

const storedIds = (dataDir: string) =>
  (JSON.parse(execFileSync(executable, ['sessions', '--json'], { env: { ...process.env, BRIGHTWREN_DATA_DIR: dataDir, ASAN_OPTIONS: 'detect_leaks=0' }, encoding: 'utf8' })) as Session[]).map((s) => s.id);

const row = (table: Locator, s: Session) => table.locator(`tr[data-id="${s.id}"]`);

// The seed URL of each crawl row, in order.
const seeds = (table: Locator) => table.locator('tbody tr[data-seed]').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-seed')));

test('the history groups crawls by domain, stars, searches, sorts and opens them, as does the crawls menu', async ({ page: app }) => {
  await withStoredCrawls(app, 'Crawl History', async ({ shop: shopUrl, blog: blogUrl, sessions }) => {
    const table = app.getByRole('table', { name: 'Stored crawls' });
    await expect(table.getByRole('columnheader')).toHaveText(['', 'Audit Name / Seed URL', 'Mode', 'URLs Crawled', 'Status', /^Date Crawled/, 'Size', 'Actions']);
    const groups = table.locator('tr.group .domain');
    await expect(groups).toHaveText(['127.0.0.1', '127.0.0.2']); // Newest crawl first.
    await expect(table.locator('tbody tr:not(.group)').first()).toContainText(/spider\s*4\s*Complete/i);
    await shot(app, 'list');

    // A starred domain comes first, also after a reload.
    await table.getByRole('button', { name: 'Star 127.0.0.2' }).click();
    await expect(groups).toHaveText(['127.0.0.2', '127.0.0.1']);
    await app.reload();
    await app.getByRole('navigation', { name: 'Hub' }).getByRole('button', { name: 'Crawl History' }).click();
    await expect(groups).toHaveText(['127.0.0.2', '127.0.0.1']);
    await expect(table.getByRole('button', { name: 'Star 127.0.0.2' })).toHaveAttribute('aria-pressed', 'true');

    // Sorting by a column, again to reverse; ungrouped to see the whole order.
    await app.getByLabel('Group by domain').uncheck();
    await table.getByRole('button', { name: 'URLs Crawled' }).click();
    await expect(table.getByRole('columnheader', { name: 'URLs Crawled' })).toHaveAttribute('aria-sort', 'descending');
    await expect.poll(() => seeds(table)).toEqual([shopUrl, shopUrl, blogUrl]);
    await table.getByRole('button', { name: 'URLs Crawled' }).click();
    await expect.poll(() => seeds(table)).toEqual([blogUrl, shopUrl, shopUrl]);

    await app.getByLabel('Search crawls').fill('127.0.0.2');
    await expect.poll(() => seeds(table)).toEqual([blogUrl]);
    await app.getByLabel('Search crawls').fill('nothing like this');
    await expect(table).toContainText('No crawl matches');
    await app.getByLabel('Search crawls').fill('');

    // Opening one shows it in the workspace.
    await row(table, sessions[1]).getByRole('button', { name: /^Open / }).click();
    await expect(app).toHaveTitle(`Brightwren - ${sessions[1].name}`);
    await expect(app.getByTestId('status-text')).toHaveText('Complete');
    await expect(app.getByRole('grid', { name: 'Results' })).toHaveAttribute('data-total', '2');
    await expect(app.getByRole('grid', { name: 'Results' })).toContainText('Post');

    // The header's crawls menu offers the others and switches to one.
    await app.getByRole('button', { name: 'Crawls' }).click();
    const others = app.getByRole('menu').getByRole('menuitem');
    await expect(others).toHaveText([new RegExp(`^${sessions[2].name}\\s*4 URLs`), new RegExp(`^${sessions[0].name}\\s*4 URLs`), 'Open Full Crawl History →']);
    await shot(app, 'switch');
    await others.nth(1).click();
    await expect(app.getByRole('grid', { name: 'Results' })).toContainText('Shop C');
    await expect(app.getByRole('grid', { name: 'Results' })).toHaveAttribute('data-total', '4');
  });
});

test('deleting another crawl leaves the workspace, deleting the one on screen clears it', async ({ page: app }) => {
  await withStoredCrawls(app, 'Crawl History', async ({ sessions, dataDir }) => {
    const table = app.getByRole('table', { name: 'Stored crawls' });
    const grid = app.getByRole('grid', { name: 'Results' });
    const [first, second, third] = sessions;
    const backToHistory = async () => {
      await app.getByRole('button', { name: 'Home' }).click();
      await app.getByRole('navigation', { name: 'Hub' }).getByRole('button', { name: 'Crawl History' }).click();
    };
    const remove = async (chosen: Session[], confirmText: RegExp, screenshot = '') => {
      for (const s of chosen) await row(table, s).getByRole('checkbox').check();
      await app.getByRole('button', { name: 'Delete Selected' }).click();
      const confirm = app.getByRole('alertdialog', { name: 'Confirm deletion' });
      await expect(confirm).toHaveText(confirmText);
      if (screenshot) await shot(app, screenshot);
      await confirm.getByRole('button', { name: 'Delete' }).click();
      await expect(confirm).toBeHidden();
    };

    await row(table, first).getByRole('button', { name: /^Open / }).click();
    await expect(grid).toHaveAttribute('data-total', '4');
    await backToHistory();
    await expect(table.getByText('On screen')).toHaveCount(1);
    await expect(row(table, first)).toContainText('On screen');

    await test.step('another crawl', async () => {
      await remove([third], /^Delete 1 crawl and its database from this computer\?\s*Cancel/);
      await expect(table.locator('tbody tr[data-seed]')).toHaveCount(2);
      expect(storedIds(dataDir)).toEqual([second.id, first.id]);
      expect(existsSync(third.dbPath)).toBe(false);
      await app.keyboard.press('Control+Shift+H');
      await expect(app).toHaveTitle(`Brightwren - ${first.name}`);
      await expect(grid).toHaveAttribute('data-total', '4');
      await backToHistory();
    });

    await test.step('the crawl on screen, with another', async () => {
      await remove([first, second], /Delete 2 crawls.*The crawl on screen is among them/, 'confirm');
      await expect(table).toContainText('No crawls stored yet');
      expect(storedIds(dataDir)).toEqual([]);
      expect(existsSync(first.dbPath)).toBe(false);
      await app.keyboard.press('Control+Shift+H');
      await expect(app).toHaveTitle('Brightwren - Untitled Project');
      await expect(app.getByTestId('status-pill')).toHaveText('READY');
      await expect(grid).toHaveAttribute('data-total', '0');
    });
  });
});

test('no crawl is deleted while a crawl runs', async ({ page: app }) => {
  await withStoredCrawls(app, 'Crawl History', async ({ sessions, dataDir }) => {
    const slow = await startSite((p) => (p === '/' ? { body: html('Slow'), delayMs: 10_000 } : undefined));
    try {
      await app.getByRole('button', { name: 'New audit' }).click();
      await app.getByLabel('Start URL').fill(slow.url('/'));
      await app.getByLabel('Start URL').press('Enter');
      await expect(app.getByTestId('status-pill')).toHaveText('CRAWLING');
      await app.getByRole('button', { name: 'Home' }).click();
      await app.getByRole('navigation', { name: 'Hub' }).getByRole('button', { name: 'Crawl History' }).click();
      const table = app.getByRole('table', { name: 'Stored crawls' });
      await row(table, sessions[0]).getByRole('checkbox').check();
      await app.getByRole('button', { name: 'Delete Selected' }).click();
      await expect(app.getByRole('alert')).toHaveText('Crawls cannot be deleted while a crawl is running.');
      await expect(app.getByRole('alertdialog')).toHaveCount(0);
      await shot(app, 'refused');
      expect(storedIds(dataDir)).toContain(sessions[0].id);
      await app.keyboard.press('Control+Shift+H');
      await app.keyboard.press('Control+Backspace'); // Clear Crawl stops the run.
      await expect(app.getByTestId('status-pill')).toHaveText('READY');
    } finally {
      await slow.close();
    }
  });
});

test('compare crawls reports added, removed, status and title changes, 500 rows at a time, and says why it cannot', async ({ page: app }) => {
  await withStoredCrawls(app, 'Compare Crawls', async ({ shop: shopUrl, sessions }) => {
    const panel = app.getByRole('main');
    const baseline = panel.getByRole('group', { name: 'Baseline' }).first();
    const current = panel.getByRole('group', { name: 'Comparison' }).first();
    const status = panel.locator('.run .status');

    // The two newest crawls by default; the older shop crawl as the baseline instead.
    await expect(current.getByLabel('Comparison crawl')).toHaveValue(sessions[2].id);
    await expect(baseline.getByLabel('Baseline crawl')).toHaveValue(sessions[1].id);
    await baseline.getByLabel('Baseline crawl').selectOption(sessions[0].id);
    await panel.getByRole('button', { name: 'Compare' }).click();
    await expect(status).toHaveText('Comparison complete.');
    const report = panel.getByRole('region', { name: 'Comparative Audit Report' });
    await expect(report.getByRole('tab')).toHaveText([/Added URLs\s*1/, /Removed URLs\s*1/, /Status Shifts\s*1/, /Title Shifts\s*1/]);
    const list = report.getByRole('tabpanel');
    await expect(list.getByRole('cell')).toHaveText([`${shopUrl}d`]);
    await report.getByRole('tab', { name: /Removed/ }).click();
    await expect(list.getByRole('cell')).toHaveText([`${shopUrl}c`]);
    await report.getByRole('tab', { name: /Status/ }).click();
    await expect(list.getByRole('cell')).toHaveText([`${shopUrl}b`, '200', '404']);
    await report.getByRole('tab', { name: /Title/ }).click();
    await expect(list.getByRole('cell')).toHaveText([`${shopUrl}a`, 'Shop A', 'Shop A, new']);
    await shot(app, 'compare');

    // The same crawl on both sides: nothing changed.
    await current.getByLabel('Comparison crawl').selectOption(sessions[0].id);
    await panel.getByRole('button', { name: 'Compare' }).click();
    await expect(status).toHaveText('No changes or invalid crawl data returned.');

    // A local file: none chosen yet, then a file that is no crawl database.
    await current.getByRole('radio', { name: 'Local File' }).click();
    await panel.getByRole('button', { name: 'Compare' }).click();
    await expect(status).toHaveText('Invalid selection.');
    const dir = mkdtempSync(join(tmpdir(), 'brightwren-compare-'));
    try {
      writeFileSync(join(dir, 'notes.db'), 'not a database, only text '.repeat(100));
      await current.getByRole('button', { name: 'Choose File...' }).click();
      await pickFile(app, 'Select Crawl Project or Database', dir, 'notes.db');
      await expect(current).toContainText('notes.db');
      await panel.getByRole('button', { name: 'Compare' }).click();
      await expect(status).toHaveText(/^Comparison Error: failed querying comparison pages: .+/);

      // Two crawl databases on disk; a long list is shown 500 rows at a time.
      execFileSync(generator, ['--pages', '40', '--out', join(dir, 'small.db')], { timeout: 60_000 });
      execFileSync(generator, ['--pages', '700', '--out', join(dir, 'large.db')], { timeout: 60_000 });
      await baseline.getByRole('radio', { name: 'Local File' }).click();
      await baseline.getByRole('button', { name: 'Choose File...' }).click();
      await pickFile(app, 'Select Crawl Project or Database', dir, 'small.db');
      await current.getByRole('button', { name: 'Choose File...' }).click();
      await pickFile(app, 'Select Crawl Project or Database', dir, 'large.db');
      await panel.getByRole('button', { name: 'Compare' }).click();
      await expect(status).toHaveText('Comparison complete.');
      await expect(report.getByRole('group', { name: 'Baseline' })).toHaveText(/small\s*40 pages/);
      await expect(report.getByRole('tab', { name: /Added URLs/ })).toHaveText(/665/);
      await report.getByRole('tab', { name: /Added URLs/ }).click();
      await expect(list.getByRole('row')).toHaveCount(1 + 500);
      await expect(list).toContainText('Showing 500 of 665');
      await list.getByRole('button', { name: 'Show 165 more' }).click();
      await expect(list.getByRole('row')).toHaveCount(1 + 665);
      await expect(list.getByRole('button', { name: /^Show/ })).toHaveCount(0);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
