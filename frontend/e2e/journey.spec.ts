// A whole session in the browser mode, through the page's own menu and file
// picker: crawl the fixture site, save the project, start a new one, reopen
// the saved one, crawl the changed site and compare the two, export the view
// to CSV and XLSX and copy the table. Each step is checked on screen and on
// disk.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { executable, expect, pickFile, startSite, test, type Backend } from './serve';

const html = (title: string, links: string[] = []) =>
  `<!doctype html><html><head><title>${title}</title></head><body><h1>${title}</h1>` +
  links.map((l) => `<a href="${l}">${l}</a>`).join('') + '</body></html>';

// The site as first crawled, and as changed before the second crawl: /c
// gone, /d new, /a retitled, /b answering 404.
const versions: Record<string, { status?: number; body: string }>[] = [
  {
    '/': { body: html('Journey home', ['/a', '/b', '/c']) },
    '/a': { body: html('Journey A') },
    '/b': { body: html('Journey B') },
    '/c': { body: html('Journey C') },
  },
  {
    '/': { body: html('Journey home', ['/a', '/b', '/d']) },
    '/a': { body: html('Journey A, revised') },
    '/b': { status: 404, body: html('Journey B') },
    '/d': { body: html('Journey D') },
  },
];

const shot = async (page: Page, name: string) => {
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await page.screenshot({ path: `test-results/journey-${name}-${theme}.png` });
  }
  await page.evaluate(() => (document.documentElement.dataset.theme = 'light'));
};

async function menu(page: Page, top: string, item: RegExp) {
  await page.getByRole('navigation', { name: 'Application menu' }).getByRole('button', { name: top }).click();
  await page.getByRole('menuitem', { name: item }).click();
}

async function crawl(page: Page, url: string) {
  await page.getByLabel('Start URL').fill(url);
  await page.getByLabel('Start URL').press('Enter');
  await expect(page.getByTestId('status-pill')).toHaveText('FINISHED');
}

const grid = (page: Page) => page.getByRole('grid', { name: 'Results' });

// The first entry's name in a ZIP file, read from its local header.
function firstEntry(file: string): string {
  const b = readFileSync(file);
  expect(b.readUInt32LE(0)).toBe(0x04034b50);
  return b.subarray(30, 30 + b.readUInt16LE(26)).toString('utf8');
}

interface Diff { addedPages: string[]; removedPages: string[]; statusChanges: { url: string }[]; titleChanges: { url: string }[] }

test('crawl, save, new project, reopen, rename, compare with a second crawl, export and copy', async ({ app, backend }) => {
  let version = 0;
  const site = await startSite((p) => versions[version][p]);
  const dir = mkdtempSync(join(tmpdir(), 'brightwren-journey-'));
  const cli = (...args: string[]) =>
    execFileSync(executable, args, { env: { ...process.env, BRIGHTWREN_DATA_DIR: backend.dataDir, ASAN_OPTIONS: 'detect_leaks=0' }, encoding: 'utf8', timeout: 30_000 });
  const archive = join(dir, 'journey.brightwren');
  try {
    await api(app, backend, 'SettingsAPI', 'SaveConfig', { ...(await api(app, backend, 'SettingsAPI', 'GetConfig')), crawlSpeedMs: 0 });

    await test.step('crawl the fixture site', async () => {
      await crawl(app, site.url('/'));
      await expect(grid(app)).toHaveAttribute('data-total', '4');
      const sessions = JSON.parse(cli('sessions', '--json')) as { pageCount: number; dbPath: string }[];
      expect(sessions).toHaveLength(1);
      expect(existsSync(sessions[0].dbPath)).toBe(true);
    });

    await test.step('save the project as a file', async () => {
      await menu(app, 'File', /Save Project As/);
      await pickFile(app, 'Save Project As', dir, 'journey', true);
      await expect(app.getByTestId('project-notice')).toHaveText(`Project saved to ${join(dir, 'journey')}`);
      await expect(app).toHaveTitle('Brightwren - journey');
      expect(firstEntry(archive)).toBe('manifest.json');
    });

    await test.step('start a new project', async () => {
      await menu(app, 'File', /New Project/);
      await expect(app).toHaveTitle('Brightwren - Untitled Project');
      await expect(app.getByTestId('status-pill')).toHaveText('READY');
      await expect(grid(app)).toHaveAttribute('data-total', '0');
      expect(existsSync(archive)).toBe(true);
    });

    await test.step('reopen the saved project', async () => {
      await menu(app, 'File', /Open Project/);
      await pickFile(app, 'Open Brightwren Project', dir, 'journey.brightwren');
      await expect(app).toHaveTitle('Brightwren - journey');
      await expect(grid(app)).toHaveAttribute('data-total', '4');
      await expect(grid(app)).toContainText('Journey C');
      expect(existsSync(join(backend.dataDir, 'work', 'crawl_data.db'))).toBe(true);

      // A quick save writes the opened file again, in place.
      const before = statSync(archive).mtimeMs;
      await app.keyboard.press('Control+s');
      await expect(app.getByTestId('project-notice')).toHaveText(`Project saved to ${archive}`);
      expect(statSync(archive).mtimeMs).toBeGreaterThan(before);
      expect(readdirSync(dir)).toEqual(['journey.brightwren']);
    });

    await test.step('compare the saved project with a second crawl', async () => {
      version = 1;
      await app.getByRole('button', { name: 'Home' }).click();
      await crawl(app, site.url('/'));

      // Renamed through its shortcut: the name on screen and in the catalog.
      await app.keyboard.press('Control+r');
      const rename = app.getByRole('dialog', { name: 'Rename Crawl Session' });
      const field = rename.getByLabel('Crawl Name');
      await expect(field).toHaveValue(site.url('/'));
      await expect(rename.getByRole('button', { name: 'Rename' })).toBeDisabled();
      await field.fill(' ');
      await expect(rename.getByRole('button', { name: 'Rename' })).toBeDisabled();
      await field.fill('Journey, second crawl');
      await shot(app, 'rename');
      await field.press('Enter');
      await expect(rename).toBeHidden();
      await expect(app).toHaveTitle('Brightwren - Journey, second crawl');
      expect((JSON.parse(cli('sessions', '--json')) as { name: string }[])[0].name).toBe('Journey, second crawl');

      await menu(app, 'File', /Compare with Crawl/);
      await pickFile(app, 'Select Crawl Project to Compare Against', dir, 'journey.brightwren');
      const report = app.getByRole('dialog', { name: 'Crawl Comparison' });
      await expect(report.getByRole('group', { name: 'Comparison' })).toContainText('Journey, second crawl');
      await expect(report.getByRole('tab')).toHaveText([/Added URLs\s*1/, /Removed URLs\s*1/, /Status Shifts\s*1/, /Title Shifts\s*1/]);
      const list = report.getByRole('tabpanel');
      await expect(list.getByRole('cell')).toHaveText([site.url('/d')]);
      await report.getByRole('tab', { name: /Removed URLs/ }).click();
      await expect(list.getByRole('cell')).toHaveText([site.url('/c')]);
      await report.getByRole('tab', { name: /Status Shifts/ }).click();
      await expect(list.getByRole('row').nth(1).getByRole('cell')).toHaveText([site.url('/b'), '200', '404']);
      await report.getByRole('tab', { name: /Title Shifts/ }).click();
      await expect(list.getByRole('row').nth(1).getByRole('cell')).toHaveText([site.url('/a'), 'Journey A', 'Journey A, revised']);
      await expect(report.getByRole('status')).toHaveText('Comparison complete.');
      await shot(app, 'compare-report');

      // The same comparison from the files on disk.
      const [second] = JSON.parse(cli('sessions', '--json')) as { id: string }[];
      const diff = JSON.parse(cli('compare', archive, second.id, '--json')) as Diff;
      expect(diff.addedPages).toEqual([site.url('/d')]);
      expect(diff.removedPages).toEqual([site.url('/c')]);
      expect(diff.statusChanges.map((d) => d.url)).toEqual([site.url('/b')]);
      expect(diff.titleChanges.map((d) => d.url)).toEqual([site.url('/a')]);
      await app.keyboard.press('Escape');
      await expect(report).toBeHidden();
    });

    await test.step('export the view to CSV and XLSX', async () => {
      const exportDialog = app.getByRole('dialog', { name: 'Export Dataset' });
      const cases = [
        { open: () => menu(app, 'Crawl', /Export to CSV/), format: 'Comma Separated Values (*.csv)', file: 'internal_all.csv' },
        { open: () => app.getByRole('button', { name: 'Export current table view' }).click(), format: 'Excel Workbook (*.xlsx)', file: 'internal_all.xlsx' },
      ];
      for (const c of cases) {
        await c.open();
        await exportDialog.getByText(c.format).click();
        await expect(exportDialog.getByRole('textbox', { name: 'File name' })).toHaveValue(c.file);
        await exportDialog.getByRole('textbox', { name: 'Folder' }).fill(dir);
        await exportDialog.getByRole('button', { name: 'Save', exact: true }).click();
        await expect(exportDialog).toBeHidden();
      }
      const csv = readFileSync(join(dir, 'internal_all.csv'), 'utf8').trimEnd().split('\n');
      expect(csv[0]).toMatch(/^Address,/);
      expect(csv.slice(1).map((line) => line.split(',')[0]).sort()).toEqual(['/', '/a', '/b', '/d'].map((p) => site.url(p)));
      const workbook = join(dir, 'internal_all.xlsx');
      const located = execFileSync('ziptool', ['-r', workbook, 'name_locate', 'xl/worksheets/sheet1.xml', '0'], { encoding: 'utf8' });
      const sheet = execFileSync('ziptool', ['-r', workbook, 'cat', /found at index (\d+)/.exec(located)![1]], { encoding: 'utf8' });
      for (const p of ['/', '/a', '/b', '/d']) expect(sheet).toContain(site.url(p));
      expect(sheet).toContain('Journey A, revised');
    });

    await test.step('copy the table', async () => {
      await app.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: backend.origin });
      await grid(app).getByRole('gridcell').first().click();
      await app.keyboard.press('Control+A');
      await app.keyboard.press('Control+C');
      await expect(app.locator('.grid-area').getByRole('status')).toHaveText('Copied all 4 rows to clipboard!');
      const lines = (await app.evaluate(() => navigator.clipboard.readText())).trimEnd().split('\n');
      expect(lines[0]).toMatch(/^Address\t/);
      expect(lines.slice(1).map((line) => line.split('\t')[0]).sort()).toEqual(['/', '/a', '/b', '/d'].map((p) => site.url(p)));
    });
  } finally {
    await site.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

async function api(page: Page, backend: Backend, service: string, method: string, ...args: unknown[]) {
  const r = await page.request.post(`${backend.origin}/api/call`, {
    headers: { 'X-Brightwren-Token': backend.token },
    data: { service, method, args },
  });
  const answer = await r.json();
  expect(answer.error).toBeUndefined();
  return answer.result;
}
