// The results grid, its category tabs, sub-filters and toolbar on generated
// crawls shown by the real program.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Locator, Page } from '@playwright/test';
import { expect, generator, startBackend, stopBackend, test as base, useDevInterface } from './serve';

const crawlDir = mkdtempSync(join(tmpdir(), 'brightwren-grid-'));

// A generated crawl of `pages` internal pages, made once per run.
function crawl(pages: number): string {
  const file = join(crawlDir, `crawl-${pages}.db`);
  if (!existsSync(file)) execFileSync(generator, ['--pages', String(pages), '--out', file], { timeout: 60_000 });
  return file;
}

interface Filter {
  category: string;
  subFilter: string;
  activeIssue: string;
  search: string;
  sortBy: string;
  sortDesc: boolean;
  offset: number;
  limit: number;
}

interface Shown {
  page: Page;
  grid: Locator;
  calls: (Filter & { at: number })[]; // every GetPagedPages the page posted, in order
}

// The program showing a generated crawl, the page on its workspace, the
// grid's first rows loaded.
const test = base.extend<{ show: (pages: number) => Promise<Shown> }>({
  show: async ({ page }, use) => {
    const backends: Awaited<ReturnType<typeof startBackend>>[] = [];
    await use(async (pages) => {
      const backend = await startBackend([crawl(pages)]);
      backends.push(backend);
      const calls: Shown['calls'] = [];
      page.on('request', (req) => {
        if (!req.url().endsWith('/api/call') || req.method() !== 'POST') return;
        const body = req.postDataJSON() as { method: string; args: Filter[] };
        if (body.method === 'GetPagedPages') calls.push({ ...body.args[0], at: Date.now() });
      });
      await useDevInterface(page);
      // The issue dock at its narrowest leaves the sub-filters room to show as buttons.
      await page.addInitScript(() => localStorage.setItem('brightwren:right_dock_width', '260'));
      await page.goto(backend.url);
      await page.keyboard.press('Control+Shift+H');
      const grid = page.getByRole('grid', { name: 'Results' });
      await expect(grid).not.toHaveAttribute('data-total', '');
      // The first chunk and the next, asked for at once: a later click's
      // call comes after them.
      await expect.poll(() => calls.length).toBeGreaterThanOrEqual(2);
      return { page, grid, calls };
    });
    for (const b of backends) await stopBackend(b);
  },
});

// Wide enough for every category's sub-filters to show as buttons.
test.use({ viewport: { width: 1920, height: 1000 } });

// A row's accessible element: its number and pinned cells, owning the others.
const row = (grid: Locator, index: number) => grid.locator(`[role="row"][data-row="${index}"]`);
// The cell of a row under a header (the first header is the row number's).
const cellOf = (grid: Locator, index: number, header: string) =>
  grid.locator('[role="columnheader"]').evaluateAll(
    (heads, name) => heads.findIndex((h) => h.textContent?.trim() === name),
    header,
  ).then((i) => grid.locator(`[data-row="${index}"] [data-col="${i - 1}"]`));
// The text of each row on screen, both panes.
const rowTexts = (grid: Locator) =>
  grid.evaluate((el) => {
    const text = new Map<string, string>();
    for (const part of el.querySelectorAll<HTMLElement>('[data-row]'))
      text.set(part.dataset.row!, (text.get(part.dataset.row!) ?? '') + ' ' + part.textContent);
    return [...text.values()];
  });
// Chooses a sub-filter whichever way the bar shows them: buttons when they
// fit, one drop-down when they do not.
async function chooseSubFilter(page: Page, value: string, label: RegExp) {
  const select = page.getByRole('combobox', { name: 'Sub-filter' });
  if (await select.isVisible()) await select.selectOption(value);
  else await page.getByRole('group', { name: 'Sub-filters' }).getByRole('button', { name: label }).click();
}
const heldChunks = async (grid: Locator) =>
  ((await grid.getAttribute('data-chunks')) ?? '').split(' ').filter(Boolean).map(Number);
const offsets = (calls: Filter[]) => calls.map((c) => c.offset);
const scrollTo = (grid: Locator, top: number) => grid.evaluate((el, y) => el.scrollTo(0, y), top);

test('the first chunks of 1,200 rows: 0 and 1 with the view filter; the first row selected', async ({ show }) => {
  const { page, grid, calls } = await show(1200);
  await expect.poll(() => calls.length).toBe(2);
  await page.waitForTimeout(300); // nothing more while the grid stays at the top
  expect(calls.map(({ at: _, ...f }) => f)).toEqual([
    { category: 'internal', subFilter: 'all', activeIssue: '', search: '', sortBy: 'url', sortDesc: false, offset: 0, limit: 250 },
    { category: 'internal', subFilter: 'all', activeIssue: '', search: '', sortBy: 'url', sortDesc: false, offset: 250, limit: 250 },
  ]);
  await expect(grid).toHaveAttribute('data-total', '1200');
  await expect(grid).toHaveAttribute('aria-rowcount', '1201');
  await expect(page.getByRole('button', { name: 'All (1,200)', exact: true })).toHaveAttribute('aria-pressed', 'true');
  await expect(row(grid, 0)).toHaveAttribute('aria-selected', 'true');
  await expect(await cellOf(grid, 0, 'Address')).toHaveText('https://www.shop.example/');

  // To the end: rows 1000-1199 come from chunk 4, the last.
  await scrollTo(grid, 1e6);
  await expect(await cellOf(grid, 1199, 'Address')).toHaveText(/^https:\/\/www\.shop\.example\//);
  await expect(row(grid, 1199).getByRole('rowheader')).toHaveText('1200');
  expect(Math.max(...offsets(calls))).toBe(1000);
});

test('scrolling 6,000 rows to the end and back holds at most 12 chunks, the selected row\'s among them', async ({ show }) => {
  const { page, grid, calls } = await show(6000);
  const rows = 6000;
  const step = 200 * 26; // 200 rows a step: no chunk is skipped
  let most = 0;
  const visit = async (top: number) => {
    await scrollTo(grid, top);
    const first = Math.min(Math.floor(top / 26), rows - 1);
    await page.waitForFunction(
      (i) => document.querySelector(`[data-row="${i}"] [role="gridcell"]`)?.textContent?.startsWith('https://'),
      first,
      { polling: 'raf', timeout: 10_000 },
    );
    const held = await heldChunks(grid);
    most = Math.max(most, held.length);
    expect(held.length, `chunks held at row ${first}: ${held}`).toBeLessThanOrEqual(12);
  };
  for (let top = 0; top < rows * 26; top += step) await visit(top);
  await visit(rows * 26);
  await expect(row(grid, rows - 1).getByRole('rowheader')).toHaveText('6000');
  expect(await heldChunks(grid)).toContain(0); // row 1 is selected
  for (let top = rows * 26; top > 0; top -= step) await visit(top);
  await visit(0);

  expect(most).toBe(12);
  const asked = offsets(calls);
  expect(new Set(asked)).toEqual(new Set(Array.from({ length: 24 }, (_, c) => c * 250)));
  expect(asked.filter((o) => o === 0)).toHaveLength(1); // kept for the selection
  expect(asked.filter((o) => o === 1000).length).toBe(2); // dropped on the way down, asked again on the way up
});

test('a category resets the sub-filter; tabs follow the arrow keys, Home and End', async ({ show }) => {
  const { page, grid, calls } = await show(1200);
  const tabs = page.getByRole('tablist', { name: 'Result categories' });
  await expect(tabs.getByRole('tab')).toHaveText([
    'Internal', 'External', 'Indexability', 'Titles & Snippets', 'Headings & Content', 'Redirects',
    'Architecture', 'Sitemaps', 'Images', 'Structured Data', 'Hreflang',
  ]);

  await page.getByRole('button', { name: /^3xx Redirects/ }).click();
  await expect.poll(() => calls.at(-1)?.subFilter).toBe('3xx');
  // The total changes when the sub-filter's first chunk answers, after the call is sent.
  const total = async () => Number(await grid.getAttribute('data-total'));
  await expect.poll(async () => { const t = await total(); return t > 0 && t < 1200; }).toBe(true);
  const redirects = await total();
  await expect(page.getByRole('button', { name: /^All \(/ })).toHaveText(`All (${redirects.toLocaleString('en-US')})`);

  await tabs.getByRole('tab', { name: 'Redirects' }).click();
  await expect.poll(() => calls.at(-1)).toMatchObject({ category: 'redirects', subFilter: 'all', activeIssue: '', offset: 0 });
  await expect(tabs.getByRole('tab', { name: 'Redirects' })).toHaveAttribute('aria-selected', 'true');
  await expect(page.getByRole('button', { name: /^All Redirects/ })).toHaveAttribute('aria-pressed', 'true');
  await expect(grid).toHaveAttribute('data-total', String(redirects));

  const keys: [string, string][] = [
    ['ArrowRight', 'Architecture'], ['End', 'Hreflang'], ['ArrowRight', 'Internal'],
    ['ArrowLeft', 'Hreflang'], ['Home', 'Internal'],
  ];
  for (const [key, tab] of keys) {
    await page.keyboard.press(key);
    await expect(tabs.getByRole('tab', { name: tab, exact: true })).toBeFocused();
    await expect(tabs.getByRole('tab', { name: tab, exact: true })).toHaveAttribute('aria-selected', 'true');
  }
  await expect.poll(() => calls.at(-1)).toMatchObject({ category: 'internal', subFilter: 'all' });
});

test('a header sorts ascending, then descending, from the top', async ({ show }) => {
  const { grid, calls } = await show(1200);
  await scrollTo(grid, 5000);
  await expect(row(grid, 200)).toBeVisible();
  const sortBy = async (header: string) => {
    const before = calls.length;
    await grid.getByRole('columnheader', { name: header, exact: true }).getByRole('button').click();
    await expect.poll(() => calls.length).toBeGreaterThanOrEqual(before + 2); // chunks 0 and 1
    await expect(grid).not.toHaveAttribute('data-total', '');
    return calls[before];
  };
  const status = grid.getByRole('columnheader', { name: 'Status', exact: true });

  expect(await sortBy('Status')).toMatchObject({ sortBy: 'statusCode', sortDesc: false, offset: 0 });
  await expect(status).toHaveAttribute('aria-sort', 'ascending');
  await expect(await cellOf(grid, 0, 'Status')).toHaveText('0');
  expect(await grid.evaluate((el) => el.scrollTop)).toBe(0);
  await expect(row(grid, 0)).toHaveAttribute('aria-selected', 'true');

  expect(await sortBy('Status')).toMatchObject({ sortBy: 'statusCode', sortDesc: true, offset: 0 });
  await expect(status).toHaveAttribute('aria-sort', 'descending');
  await expect(await cellOf(grid, 0, 'Status')).toHaveText('503');
  await expect(await cellOf(grid, 0, 'Status')).toHaveClass(/\bbad\b/);

  // Another header starts ascending again.
  expect(await sortBy('Words')).toMatchObject({ sortBy: 'wordCount', sortDesc: false, offset: 0 });
  await expect(status).not.toHaveAttribute('aria-sort');
});

test('the search waits 250 ms after the last key; its clear button empties it', async ({ show }) => {
  const { page, grid, calls } = await show(1200);
  const search = page.getByRole('searchbox', { name: 'Search the results' });
  const before = calls.length;
  await search.pressSequentially('boo', { delay: 80 });
  const lastKey = Date.now();
  await page.keyboard.press('t');
  await expect.poll(() => calls.length).toBeGreaterThan(before);
  const searched = calls.slice(before);
  expect(searched[0].search).toBe('boot');
  expect(searched[0].at - lastKey).toBeGreaterThanOrEqual(245);
  expect(searched.every((c) => c.search === 'boot')).toBe(true);

  await expect(grid).not.toHaveAttribute('data-total', '');
  const total = Number(await grid.getAttribute('data-total'));
  expect(total).toBeGreaterThan(0);
  expect(total).toBeLessThan(1200);
  const shown = await rowTexts(grid);
  expect(shown.length).toBeGreaterThan(0);
  for (const text of shown) expect(text.toLowerCase()).toContain('boot');

  await page.getByRole('button', { name: 'Clear search' }).click();
  await expect(search).toHaveValue('');
  await expect.poll(() => calls.at(-1)?.search).toBe('');
  await expect(grid).toHaveAttribute('data-total', '1200');

  // A view without rows: nothing to export.
  await search.fill('no-such-page-anywhere');
  await expect(page.getByText('No URLs match this view.')).toBeVisible();
  await expect(page.getByRole('button', { name: 'Export current table view' })).toBeDisabled();
});

test('keys move the active cell and extend the selection; a click selects a row', async ({ show }) => {
  const { page, grid } = await show(1200);
  const selected = () => grid.locator('[role="row"][aria-selected="true"]');
  await grid.focus();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await expect(selected()).toHaveCount(1);
  await expect(row(grid, 2)).toHaveAttribute('aria-selected', 'true');

  await page.keyboard.press('Shift+ArrowDown');
  await page.keyboard.press('Shift+ArrowDown');
  await expect(selected()).toHaveCount(3);

  await page.keyboard.press('ArrowRight');
  await expect(grid.locator('[data-row="4"] .focus')).toHaveAttribute('data-col', '1');
  await expect(selected()).toHaveCount(1);

  await page.keyboard.press('PageDown');
  const afterPage = Number(await selected().getAttribute('data-row'));
  expect(afterPage).toBeGreaterThan(10);

  await page.keyboard.press('Control+End');
  await expect(row(grid, 1199)).toHaveAttribute('aria-selected', 'true');
  await expect(row(grid, 1199)).toBeInViewport();
  await page.keyboard.press('End');
  await expect(grid.locator('[data-row="1199"] .focus')).toBeInViewport();
  await expect(grid.locator('[data-row="1199"] .focus')).toHaveAttribute('data-col', '22');
  await page.keyboard.press('Control+Home');
  await expect(row(grid, 0)).toHaveAttribute('aria-selected', 'true');

  await page.keyboard.press('Control+a');
  const rendered = await grid.locator('[role="row"][data-row]').count();
  await expect(selected()).toHaveCount(rendered);

  await row(grid, 5).click();
  await expect(selected()).toHaveCount(1);
  await row(grid, 8).click({ modifiers: ['Shift'] });
  await expect(selected()).toHaveCount(4);
});

test('the tree view shows the link-graph columns; the picker hides one; a drag widens one', async ({ show }) => {
  const { page, grid } = await show(1200);
  const headers = grid.locator('[role="columnheader"]');
  await page.getByRole('button', { name: 'Tree view' }).click();
  await expect(headers).toHaveText(['#', 'Address', 'Depth', 'Inlinks', 'Outlinks', 'PageRank']);
  await page.getByRole('button', { name: 'List view' }).click();
  await expect(headers).toHaveCount(24);

  await page.getByRole('button', { name: 'Columns' }).click();
  const picker = page.getByRole('dialog', { name: 'Columns' });
  await picker.getByRole('button', { name: 'Summary' }).click();
  await expect(headers).toHaveText(['#', 'Address', 'Status', 'Indexability', 'Title 1', 'Meta Description', 'H1-1', 'Inlinks']);
  await picker.getByRole('checkbox', { name: 'Meta Description' }).uncheck();
  await expect(headers).toHaveText(['#', 'Address', 'Status', 'Indexability', 'Title 1', 'H1-1', 'Inlinks']);
  await expect(picker.getByRole('checkbox', { name: 'Address' })).toBeDisabled();
  await page.keyboard.press('Escape');
  await expect(picker).toBeHidden();

  const title = grid.getByRole('columnheader', { name: 'Title 1' });
  const width = (await title.boundingBox())!.width;
  const handle = (await title.locator('.resize').boundingBox())!;
  await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
  await page.mouse.down();
  await page.mouse.move(handle.x + 80, handle.y + handle.height / 2, { steps: 5 });
  await page.mouse.up();
  const widened = (await title.boundingBox())!.width;
  expect(Math.abs(widened - width - (80 - handle.width / 2))).toBeLessThanOrEqual(1);
  const cell = await cellOf(grid, 0, 'Title 1');
  expect(Math.abs((await cell.boundingBox())!.width - widened)).toBeLessThanOrEqual(0.5);
});

test('the images and external views have their own columns and formats', async ({ show }) => {
  const { page, grid, calls } = await show(1200);
  const headers = grid.locator('[role="columnheader"]');
  await page.getByRole('tab', { name: 'Images' }).click();
  await expect(headers).toHaveText(['#', 'Image Address', 'Status', 'Pages (Unique)', 'Total Placements', 'Alt Text', 'Content Type', 'File Size']);
  await expect.poll(() => calls.at(-1)?.category).toBe('images');
  await expect(await cellOf(grid, 0, 'File Size')).toHaveText(/^(-|\d+ B|\d+\.\d KB|\d+\.\d\d MB)$/);
  await page.getByRole('tab', { name: 'External' }).click();
  await expect(headers).toHaveText(['#', 'Destination Address', 'Status', 'Source Pages', 'Total Links', 'Anchor Text', 'Link Type']);
  await expect(await cellOf(grid, 0, 'Destination Address')).toHaveText(/^https?:\/\//);
});

for (const theme of ['light', 'dark'] as const) {
  test(`screenshots, ${theme}`, async ({ show }) => {
    const { page, grid, calls } = await show(1200);
    await page.setViewportSize({ width: 1380, height: 860 });
    await page.evaluate((t) => localStorage.setItem('brightwren:theme', t), theme);
    await page.emulateMedia({ colorScheme: theme });
    await page.reload();
    await page.keyboard.press('Control+Shift+H');
    await expect(grid).toHaveAttribute('data-total', '1200');
    await chooseSubFilter(page, 'errors', /^Errors 4xx\/5xx/);
    await expect(row(grid, 0).getByRole('gridcell').first()).not.toBeEmpty();
    await grid.focus();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Shift+ArrowDown');
    await page.screenshot({ path: `test-results/grid-${theme}.png` });

    await chooseSubFilter(page, 'blocked', /^Blocked by robots/);
    await expect(row(grid, 0)).toHaveAttribute('title', 'Blocked by robots.txt');
    await page.getByRole('button', { name: 'Columns' }).click();
    await page.screenshot({ path: `test-results/grid-${theme}-blocked-columns.png` });
    await page.keyboard.press('Escape');

    // Narrow: the sub-filters of a long list become one drop-down.
    await page.setViewportSize({ width: 1024, height: 700 });
    await page.getByRole('tab', { name: 'Titles & Snippets' }).click();
    const select = page.getByRole('combobox', { name: 'Sub-filter' });
    await expect(select).toHaveValue('all');
    await select.selectOption('over60');
    await expect.poll(() => calls.at(-1)).toMatchObject({ category: 'snippets', subFilter: 'over60' });
    await expect(row(grid, 0).getByRole('gridcell').first()).not.toBeEmpty();
    await page.screenshot({ path: `test-results/grid-${theme}-1024.png` });
  });
}

test.describe('in a 1024 x 700 window', () => {
  test.use({ viewport: { width: 1024, height: 700 } });

  test('the category tabs beside the dock scroll with the wheel and the last one takes a click', async ({ show }) => {
    const { page } = await show(300);
    const strip = page.getByRole('tablist', { name: 'Result categories' });
    const last = strip.getByRole('tab', { name: 'Hreflang' });
    const box = (await strip.boundingBox())!;
    expect((await last.boundingBox())!.x).toBeGreaterThan(box.x + box.width); // hidden at first
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 10; i++) await page.mouse.wheel(0, 120);
    await expect.poll(async () => {
      const b = (await last.boundingBox())!;
      return b.x + b.width <= box.x + box.width + 1;
    }).toBe(true);
    const b = (await last.boundingBox())!;
    await page.mouse.click(b.x + b.width / 2, b.y + b.height / 2);
    await expect(last).toHaveAttribute('aria-selected', 'true');
  });
});

