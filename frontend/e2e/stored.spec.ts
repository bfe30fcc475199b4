// A stored crawl shown by the program from the start: the header and the
// statistics overlay describe that crawl.
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { executable, expect, generator, startBackend, startSite, stopBackend, test, useDevInterface, type Backend } from './serve';

const page = (title: string, body = '', head = '') =>
  `<!doctype html><html><head><title>${title}</title>${head}</head><body><h1>${title}</h1>${body}</body></html>`;

// Six URLs with a response: four 2xx pages (one of them noindex, one without
// a title), a redirect and a 404.
const site: Record<string, { status?: number; body: string; headers?: Record<string, string> }> = {
  '/': { body: page('Home of the stored fixture', '<a href="/a">a</a><a href="/b">b</a><a href="/noindex">n</a><a href="/old">o</a><a href="/gone">g</a>') },
  '/a': { body: page('Page A of the stored fixture') },
  '/b': { body: page('') },
  '/noindex': { body: page('Hidden page of the fixture', '', '<meta name="robots" content="noindex">') },
  '/old': { status: 301, body: '', headers: { Location: '/a' } },
};

const shot = async (app: Page, name: string) => {
  for (const theme of ['light', 'dark']) {
    await app.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await app.screenshot({ path: `test-results/stored-${name}-${theme}.png` });
  }
  await app.evaluate(() => (document.documentElement.dataset.theme = 'light'));
};

interface Session { id: string; name: string }

// The fixture site crawled by the command line into a data folder of its own,
// then that session shown by the program from the start, on its workspace.
async function showSession(app: Page, check: (session: Session, site: string, backend: Backend) => Promise<void>) {
  const fixture = await startSite((p) => site[p]);
  const dataDir = mkdtempSync(join(tmpdir(), 'brightwren-stored-'));
  const env = { ...process.env, BRIGHTWREN_DATA_DIR: dataDir, ASAN_OPTIONS: 'detect_leaks=0' };
  try {
    // Asynchronously: the fixture site answers from this process.
    await promisify(execFile)(executable, ['crawl', fixture.url('/'), '--set', 'crawlSpeedMs=0'], { env, timeout: 60_000 });
    const [session] = JSON.parse(execFileSync(executable, ['sessions', '--json'], { env, encoding: 'utf8' })) as Session[];
    const backend = await startBackend([session.id], { BRIGHTWREN_DATA_DIR: dataDir });
    try {
      await useDevInterface(app);
      await app.goto(backend.url);
      await app.keyboard.press('Control+Shift+H');
      await check(session, fixture.url('/'), backend);
    } finally {
      await stopBackend(backend);
    }
  } finally {
    await fixture.close();
    rmSync(dataDir, { recursive: true, force: true });
  }
}

test('the header shows the session on screen: its status, pages and name', async ({ page: app }) => {
  await showSession(app, async (session, start, backend) => {
    await expect(app.getByTestId('status-pill')).toHaveText('FINISHED');
    await expect(app.getByTestId('status-text')).toHaveText('Complete');
    await expect(app.getByText(/^\s*6\s+crawled/)).toBeVisible();
    await expect(app.getByTestId('progress-percent')).toHaveText('100%');
    await expect(app).toHaveTitle(`Brightwren - ${session.name}`);
    await app.getByRole('button', { name: session.name }).click();
    const info = app.getByRole('dialog', { name: 'Crawl Information' });
    await expect(info).toContainText(start);
    await expect(info).toContainText('SPIDER');
    await expect(info).toContainText('complete');
    await expect(info).toContainText(session.id);
    await shot(app, 'header-info');
    await app.keyboard.press('Escape');

    // A new project replaces the crawl on screen: the header starts over.
    const r = await app.request.post(`${backend.origin}/api/call`, {
      headers: { 'X-Brightwren-Token': backend.token },
      data: { service: 'ProjectsAPI', method: 'NewProject', args: [] },
    });
    const answer = await r.json();
    expect(answer.result).toBe(true);
    await expect(app.getByTestId('status-pill')).toHaveText('READY');
    await expect(app.getByText(/^\s*0\s+crawled/)).toBeVisible();
    await expect(app).toHaveTitle('Brightwren - Untitled Project');
  });
});

test('the overlay gives each share with the counts it comes from', async ({ page: app }) => {
  await showSession(app, async () => {
    // Indexable among the 6 crawled; titles, descriptions, H1s among the 4 2xx.
    await app.keyboard.press('Control+i');
    const stats = app.getByRole('dialog', { name: 'Crawl Overview & Site Health' });
    await expect(stats.getByRole('heading', { level: 3, name: /^Indexability/ })).toHaveText('Indexability & coverage');
    await expect(stats.getByRole('region', { name: 'Indexability and coverage' }).getByRole('button')).toHaveText([
      /^Indexable\s*50%\s*3 of 6 crawled$/,
      /^Titles present\s*75%\s*3 of 4 2xx$/,
      /^Descriptions present\s*0%\s*0 of 4 2xx$/,
      /^H1 present\s*75%\s*3 of 4 2xx$/,
    ]);
    await shot(app, 'stats');
  });
});

test('a crawl database shown at start is named after its file', async ({ page: app }) => {
  const dir = mkdtempSync(join(tmpdir(), 'brightwren-stored-'));
  const file = join(dir, 'shop-audit.db');
  execFileSync(generator, ['--pages', '40', '--out', file], { timeout: 60_000 });
  const backend = await startBackend([file]);
  try {
    await useDevInterface(app);
    await app.goto(backend.url);
    await app.keyboard.press('Control+Shift+H');
    await expect(app.getByTestId('status-pill')).toHaveText('FINISHED');
    await expect(app.getByTestId('status-text')).toHaveText('Stored crawl');
    await expect(app.getByText(/^\s*[1-9][\d,]*\s+crawled/)).toBeVisible();
    await expect(app).toHaveTitle('Brightwren - shop-audit');
  } finally {
    await stopBackend(backend);
    rmSync(dir, { recursive: true, force: true });
  }
});
