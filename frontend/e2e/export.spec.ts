// The export dialog against a real crawl: the file name that follows the
// view and the format, files written to disk, its messages, and the Google
// Sheets target with a fake Google on 127.0.0.1 reached through a recording
// opener instead of a browser.
import type { Page } from '@playwright/test';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type IncomingMessage, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, startBackend, startSite, stopBackend, test, useDevInterface, type Backend } from './serve';

type Site = Awaited<ReturnType<typeof startSite>>;

const longTitle = 'Stoneware Dinner Plates, Bowls and Mugs, Thrown by Hand in Our Studio';

// Two pages: one title over 60 characters, one short.
async function startFixtureSite(): Promise<Site> {
  const page = (title: string, body = '') => `<!doctype html><html><head><title>${title}</title></head><body><h1>${title}</h1>${body}</body></html>`;
  return startSite((path) => {
    if (path === '/') return { body: page(longTitle, '<a href="/about">About</a>') };
    if (path === '/about') return { body: page('About the studio') };
    return undefined;
  });
}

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

async function crawl(backend: Backend, site: Site): Promise<void> {
  const config = await api<Record<string, unknown>>(backend, 'SettingsAPI', 'GetConfig');
  await api(backend, 'SettingsAPI', 'SaveConfig', { ...config, crawlSpeedMs: 0 });
  expect(await api<string>(backend, 'JobsAPI', 'StartCrawl', site.url('/'))).toBe('Complete');
}

// The workspace on the titles over 60 characters, with its export dialog open.
async function openExport(page: Page, backend: Backend): Promise<void> {
  await useDevInterface(page);
  await page.goto(backend.url);
  await page.keyboard.press('Control+Shift+H');
  await page.getByRole('tab', { name: /^Titles & Snippets/ }).click();
  await page.getByRole('combobox', { name: 'Sub-filter' }).selectOption('over60');
  await expect(page.locator('#results-grid [role="grid"]')).toHaveAttribute('data-total', '1');
  await page.getByRole('button', { name: 'Export current table view' }).click();
  await expect(dialog(page)).toBeVisible();
}

const dialog = (page: Page) => page.getByRole('dialog', { name: 'Export Dataset' });
const fileName = (page: Page) => dialog(page).getByRole('textbox', { name: 'File name' });
const folder = (page: Page) => dialog(page).getByRole('textbox', { name: 'Folder' });

async function shot(page: Page, name: string): Promise<void> {
  for (const scheme of ['light', 'dark'] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: `test-results/export-shots/${name}-${scheme}.png` });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

let site: Site;
let out: string;
test.beforeAll(async () => {
  site = await startFixtureSite();
});
test.afterAll(async () => {
  await site.close();
});
test.beforeEach(() => {
  out = mkdtempSync(join(tmpdir(), 'brightwren-export-'));
});
test.afterEach(() => {
  rmSync(out, { recursive: true, force: true });
});

// An opener that records what it is asked to open, one line each.
function recordingOpener(dir: string): { opener: string; opened: () => string[] } {
  const opener = join(dir, 'record-opener.sh');
  const log = join(dir, 'opened.log');
  writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(opener, 0o755);
  return { opener, opened: () => (existsSync(log) ? readFileSync(log, 'utf8').trimEnd().split('\n') : []) };
}

test('the export dialog names the file after the view and writes it to disk', async ({ page }) => {
  const { opener, opened } = recordingOpener(out);
  const backend = await startBackend([], { BRIGHTWREN_OPENER: opener });
  try {
    await exportFiles(page, backend, opened);
  } finally {
    await stopBackend(backend);
  }
});

async function exportFiles(page: Page, backend: Backend, opened: () => string[]): Promise<void> {
  await crawl(backend, site);
  await openExport(page, backend);

  await expect(fileName(page)).toHaveValue('snippets_over60.csv');
  await dialog(page).getByText('Excel Workbook (*.xlsx)').click();
  await expect(fileName(page)).toHaveValue('snippets_over60.xlsx');
  // The folder comes from the browser mode's own folder picker.
  await dialog(page).getByRole('button', { name: 'Browse Folder...' }).click();
  const picker = page.getByRole('dialog', { name: 'Select Destination Folder' });
  await expect(picker.getByLabel('Folder')).not.toHaveValue('');
  mkdirSync(join(out, 'exports'));
  await picker.getByLabel('Folder').fill(out);
  await picker.getByLabel('Folder').press('Enter');
  await picker.getByRole('option', { name: 'exports' }).click();
  await picker.getByRole('button', { name: 'Select Folder' }).click();
  await expect(folder(page)).toHaveValue(join(out, 'exports'));
  await shot(page, 'dialog');
  await dialog(page).getByRole('button', { name: 'Save', exact: true }).click();
  await expect(dialog(page)).toBeHidden();
  // The workbook's one sheet holds the header and the single row of the view.
  const workbook = join(out, 'exports', 'snippets_over60.xlsx');
  const located = execFileSync('ziptool', ['-r', workbook, 'name_locate', 'xl/worksheets/sheet1.xml', '0'], { encoding: 'utf8' });
  const sheet = execFileSync('ziptool', ['-r', workbook, 'cat', /found at index (\d+)/.exec(located)![1]], { encoding: 'utf8' });
  expect(sheet).toContain('Address');
  expect(sheet).toContain(longTitle);
  expect(sheet).not.toContain('About the studio');

  // The next opening starts from the view again; the folder is remembered.
  await page.getByRole('button', { name: 'Export current table view' }).click();
  await expect(fileName(page)).toHaveValue('snippets_over60.xlsx');
  await dialog(page).getByText('Comma Separated Values (*.csv)').click();
  await expect(fileName(page)).toHaveValue('snippets_over60.csv');
  await expect(folder(page)).toHaveValue(join(out, 'exports'));

  // Its checks and a failing export leave the dialog open with the message.
  const message = dialog(page).getByRole('alert');
  const cases = [
    { name: '  ', dir: out, text: 'Please specify a file name.' },
    { name: 'view.csv', dir: '/dev/null/nowhere', text: /^Export Error: .+/ },
  ];
  for (const c of cases) {
    await fileName(page).fill(c.name);
    await folder(page).fill(c.dir);
    await dialog(page).getByRole('button', { name: 'Save', exact: true }).click();
    await expect(message).toHaveText(c.text);
    await expect(dialog(page)).toBeVisible();
  }
  await shot(page, 'error');

  // "Save and Open" hands the written file to the desktop's opener.
  await fileName(page).fill('titles.csv');
  await folder(page).fill(out);
  await dialog(page).getByRole('button', { name: 'Save and Open' }).click();
  await expect(dialog(page)).toBeHidden();
  await expect.poll(opened).toEqual([join(out, 'titles.csv')]);
  const lines = readFileSync(join(out, 'titles.csv'), 'utf8').trimEnd().split('\n');
  expect(lines).toHaveLength(2);
  expect(lines[0]).toMatch(/^Address,Status Code,/);
  expect(lines[1]).toContain(`${site.url('/')},200,`);
  expect(lines[1]).toContain(`"${longTitle}"`);

  // The menu's "Export to CSV" opens it too; Escape closes it without writing.
  await page.keyboard.press('Control+E');
  await expect(dialog(page)).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(dialog(page)).toBeHidden();
}

// A fake Google: the consent page sends the browser straight back with a
// code, the token and user-information endpoints name one account, and the
// Sheets endpoints record what they receive.
interface FakeGoogle {
  url: string;
  spreadsheets: { title: string; appends: string[][][] }[];
  close: () => Promise<void>;
}

async function startFakeGoogle(email: string): Promise<FakeGoogle> {
  const spreadsheets: FakeGoogle['spreadsheets'] = [];
  const body = (req: IncomingMessage) =>
    new Promise<string>((ok) => {
      let text = '';
      req.on('data', (d) => (text += d));
      req.on('end', () => ok(text));
    });
  const server: Server = createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const json = (value: unknown) => res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(value));
    if (url.pathname === '/auth') {
      const back = new URL(url.searchParams.get('redirect_uri')!);
      back.searchParams.set('code', 'c1');
      back.searchParams.set('state', url.searchParams.get('state')!);
      res.writeHead(302, { Location: back.toString() }).end();
    } else if (url.pathname === '/token') {
      await body(req);
      json({ access_token: 'at-1', refresh_token: 'rt-1', token_type: 'Bearer', expires_in: 3599 });
    } else if (url.pathname === '/oauth2/v2/userinfo') {
      json({ email });
    } else if (url.pathname === '/v4/spreadsheets' && req.method === 'POST') {
      const request = JSON.parse(await body(req));
      spreadsheets.push({ title: request.properties?.title, appends: [] });
      json({ spreadsheetId: `s${spreadsheets.length}`, spreadsheetUrl: `http://127.0.0.1/d/s${spreadsheets.length}` });
    } else if (url.pathname.startsWith('/v4/spreadsheets/') && req.method === 'POST') {
      const id = Number(url.pathname.split('/')[3].slice(1));
      spreadsheets[id - 1].appends.push(JSON.parse(await body(req)).values);
      json({});
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    url: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    spreadsheets,
    close: () => new Promise<void>((ok) => server.close(() => ok())),
  };
}

test('Google Sheets asks for an account, links one and exports the view to a new spreadsheet', async ({ page }) => {
  const google = await startFakeGoogle('ada@example.test');
  // The "browser" that opens the consent page follows its redirect back to
  // the program's loopback listener.
  const opener = join(out, 'opener.sh');
  writeFileSync(opener, `#!${process.execPath}\nfetch(process.argv[2], { signal: AbortSignal.timeout(10000) }).catch(() => {});\n`);
  chmodSync(opener, 0o755);
  const backend = await startBackend([], {
    BRIGHTWREN_OPENER: opener,
    BRIGHTWREN_GOOGLE_CLIENT_ID: 'client-1.apps.example',
    BRIGHTWREN_GOOGLE_CLIENT_SECRET: 'not-a-real-secret',
    BRIGHTWREN_GOOGLE_AUTH_URL: `${google.url}/auth`,
    BRIGHTWREN_GOOGLE_TOKEN_URL: `${google.url}/token`,
    BRIGHTWREN_GOOGLE_API_URL: google.url,
    BRIGHTWREN_GOOGLE_SHEETS_URL: google.url,
  });
  try {
    await crawl(backend, site);
    await openExport(page, backend);
    await dialog(page).getByText('Google Sheets (*.gsheet)').click();
    await expect(fileName(page)).toHaveValue('snippets_over60.gsheet');
    const account = dialog(page).getByRole('combobox', { name: 'Google account' });
    await expect(account).toHaveText('No account linked');
    await dialog(page).getByRole('button', { name: 'Save', exact: true }).click();
    await expect(dialog(page).getByRole('alert')).toHaveText('Please select or add a Google Drive account.');
    await shot(page, 'sheets-no-account');
    expect(google.spreadsheets).toEqual([]);

    await dialog(page).getByRole('button', { name: 'Link Account...' }).click();
    await expect(account).toHaveValue('ada@example.test');
    expect(existsSync(join(backend.dataDir, 'google_accounts.json'))).toBe(true);
    await shot(page, 'sheets-linked');
    await dialog(page).getByRole('button', { name: 'Save', exact: true }).click();
    await expect(dialog(page)).toBeHidden();
    expect(google.spreadsheets).toHaveLength(1);
    expect(google.spreadsheets[0].title).toBe('snippets_over60');
    const [rows] = google.spreadsheets[0].appends;
    expect(rows.map((r) => r[0])).toEqual(['Address', site.url('/')]);

    // Removing the account empties the list again.
    await page.getByRole('button', { name: 'Export current table view' }).click();
    await dialog(page).getByText('Google Sheets (*.gsheet)').click();
    await expect(account).toHaveValue('ada@example.test');
    await dialog(page).getByRole('button', { name: 'Remove' }).click();
    await expect(account).toHaveText('No account linked');
  } finally {
    await stopBackend(backend);
    await google.close();
  }
});
