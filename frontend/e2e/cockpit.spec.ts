// The launcher, the workspace header and the statistics overlay against the
// real program, with fixture sites on 127.0.0.1.
import type { Page } from '@playwright/test';
import { expect, startSite, test, type Backend } from './serve';

interface Call { service: string; method: string; args: unknown[] }

// Every service call the page posts, in order.
function recordCalls(page: Page): Call[] {
  const calls: Call[] = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/call') calls.push(r.postDataJSON() as Call);
  });
  return calls;
}

async function api(page: Page, backend: Backend, service: string, method: string, ...args: unknown[]) {
  const r = await page.request.post(`${backend.origin}/api/call`, {
    headers: { 'X-Brightwren-Token': backend.token },
    data: { service, method, args },
  });
  const answer = await r.json();
  expect(answer.error).toBeUndefined();
  return answer.result;
}

async function configure(page: Page, backend: Backend, settings: Record<string, unknown>) {
  const config = await api(page, backend, 'SettingsAPI', 'GetConfig');
  await api(page, backend, 'SettingsAPI', 'SaveConfig', { ...config, ...settings });
}

const html = (title: string, h1: string, links: string[] = []) =>
  `<!doctype html><html><head>${title ? `<title>${title}</title>` : ''}</head><body>` +
  `${h1 ? `<h1>${h1}</h1>` : ''}<p>Text of ${title || 'an untitled page'} ${h1}.</p>` +
  links.map((l) => `<a href="${l}">${l}</a>`).join('') + '</body></html>';

// Six URLs: five pages and one 404; one page without a title, one without an H1.
const pages: Record<string, string> = {
  '/': html('Home page of the fixture site', 'Home', ['/a', '/b', '/c', '/d', '/gone']),
  '/a': html('Page A of the fixture site', 'A'),
  '/b': html('', 'B'),
  '/c': html('Page C of the fixture site', ''),
  '/d': html('Page D of the fixture site', 'D'),
};
const fixture = (delayMs: number) => startSite((p) => (pages[p] ? { body: pages[p], delayMs } : undefined));

const shot = async (page: Page, name: string, theme: 'light' | 'dark') => {
  await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
  await page.screenshot({ path: `test-results/cockpit-${name}-${theme}.png` });
};

const launched = (calls: Call[], method: string) => calls.filter((c) => c.service === 'JobsAPI' && c.method === method);

test('a bare host starts a spider crawl over https with the scope saved first', async ({ app, backend }) => {
  const site = await fixture(0);
  try {
    const calls = recordCalls(app);
    const host = new URL(site.url()).host;
    const cases = [
      { scope: 'Subfolder', crawlSubdomains: false, crawlOutsideSubfolder: false },
      { scope: 'All Subdomains', crawlSubdomains: true, crawlOutsideSubfolder: true },
      { scope: 'Subdomain', crawlSubdomains: false, crawlOutsideSubfolder: true },
    ];
    for (const c of cases) {
      await test.step(c.scope, async () => {
        calls.length = 0;
        await app.getByRole('radio', { name: c.scope, exact: true }).click();
        await app.getByLabel('Start URL').fill(host);
        await app.getByLabel('Start URL').press('Enter');
        await expect(app.getByTestId('status-pill')).toHaveText('FINISHED'); // https to a plain server fails at once
        expect(launched(calls, 'StartCrawl').map((x) => x.args)).toEqual([[`https://${host}`]]);
        const saved = calls.findIndex((x) => x.method === 'SaveConfig');
        expect(saved).toBeGreaterThanOrEqual(0);
        expect(saved).toBeLessThan(calls.findIndex((x) => x.method === 'StartCrawl'));
        expect(calls[saved].args[0]).toMatchObject({ crawlSubdomains: c.crawlSubdomains, crawlOutsideSubfolder: c.crawlOutsideSubfolder });
        await app.getByRole('button', { name: 'Home' }).click();
      });
    }

    // Single URL: a list crawl of that one URL, the configuration's scope untouched.
    calls.length = 0;
    await app.getByRole('radio', { name: 'Single URL' }).click();
    await app.getByLabel('Start URL').fill(site.url('/a'));
    await app.getByRole('button', { name: 'Start crawl' }).click();
    await expect(app.getByTestId('status-pill')).toHaveText('FINISHED');
    expect(launched(calls, 'StartListCrawl').map((x) => x.args)).toEqual([[[site.url('/a')]]]);
    expect(launched(calls, 'StartCrawl')).toEqual([]);
    await expect(app.getByTestId('progress-percent')).toHaveText('100%');
    await expect(app.getByTestId('status-text')).toHaveText('Complete');
  } finally {
    await site.close();
  }
});

test('an uploaded file lists each URL once and starts a list crawl', async ({ app, backend }) => {
  const site = await fixture(0);
  try {
    const calls = recordCalls(app);
    await app.getByRole('radio', { name: 'List / Sitemap / API' }).click();
    await app.getByRole('radio', { name: 'Paste URLs' }).click();
    await app.getByLabel('URLs, one per line').fill(`${new URL(site.url()).host}/a\n\n  ${site.url('/b')}\n`);
    await expect(app.getByText('2 URLs queued')).toBeVisible();
    await app.getByRole('radio', { name: 'Upload File' }).click();
    const start = app.getByRole('button', { name: 'Start crawl' });
    await expect(start).toBeDisabled();
    const text = [site.url('/a'), site.url('/b'), site.url('/a')].join('\n');
    await app.locator('input[type=file]').setInputFiles({ name: 'urls.txt', mimeType: 'text/plain', buffer: Buffer.from(text) });
    await expect(app.getByText('2 URLs items loaded from urls.txt')).toBeVisible();
    await shot(app, 'launcher-upload', 'light');
    await start.click();
    await expect(app.getByTestId('status-pill')).toHaveText('FINISHED');
    expect(launched(calls, 'StartListCrawl').map((x) => x.args)).toEqual([[[site.url('/a'), site.url('/b')]]]);
  } finally {
    await site.close();
  }
});

test('a live crawl from the launcher: pause, resume, finish, statistics and clear', async ({ app, backend }) => {
  // Slow enough pages that a loaded machine still clicks Pause before the
  // sixth page is in.
  const site = await fixture(800);
  try {
    await configure(app, backend, { crawlSpeedMs: 0, maxPerHost: 1 });
    await shot(app, 'launcher', 'light');
    await shot(app, 'launcher', 'dark');
    await app.evaluate(() => (document.documentElement.dataset.theme = 'light'));

    await app.getByLabel('Start URL').fill(site.url('/'));
    await app.getByRole('button', { name: 'Start crawl' }).click();
    const pill = app.getByTestId('status-pill');
    await expect(pill).toHaveText('CRAWLING');
    await expect(app.getByTestId('status-text')).toHaveText('Crawling...');

    // A pause lands once the run reports progress; before, there is nothing to pause.
    await expect(app.getByText(/\b[1-5]\s+crawled/)).toBeVisible();
    await app.getByRole('button', { name: 'Pause' }).click();
    await expect(pill).toHaveText('PAUSED');
    await expect(app.getByTestId('status-text')).toHaveText('Paused');
    await shot(app, 'header-paused', 'light');
    await shot(app, 'header-paused', 'dark');
    await app.getByRole('button', { name: 'Resume' }).click();
    await expect(pill).toHaveText('CRAWLING');

    await expect(pill).toHaveText('FINISHED', { timeout: 30_000 });
    await expect(app.getByTestId('status-text')).toHaveText('Complete');
    await expect(app.getByTestId('progress-percent')).toHaveText('100%');
    await expect(app.getByText(/6\s+crawled/)).toBeVisible();
    await expect(app).toHaveTitle(`Brightwren - ${site.url('/')}`);
    await shot(app, 'header-finished', 'light');
    await shot(app, 'header-finished', 'dark');

    // The crawl information.
    await app.getByRole('button', { name: site.url('/') }).click();
    const info = app.getByRole('dialog', { name: 'Crawl Information' });
    await expect(info).toContainText('SPIDER');
    await expect(info).toContainText('Subdomain');
    await expect(info).toContainText('complete');
    await shot(app, 'header-info', 'light');
    await shot(app, 'header-info', 'dark');
    await app.evaluate(() => (document.documentElement.dataset.theme = 'light'));
    await app.keyboard.press('Escape');
    await expect(info).toBeHidden();

    // Six URLs, one error, one missing title, one missing H1:
    // 100 − 100/6 − 60/6 − 40/6 = 66.7.
    await app.keyboard.press('Control+i');
    const stats = app.getByRole('dialog', { name: 'Crawl Overview & Site Health' });
    await expect(stats.getByTestId('health-score')).toHaveText('67');
    await expect(stats.getByTestId('health-grade')).toHaveText('D');
    await expect(stats.getByRole('button', { name: /Errors 4xx\/5xx\s*17%\s*1/ })).toBeVisible();
    const times = stats.getByRole('region', { name: 'Response times' }).getByRole('button');
    await expect(times).toHaveText([/^0 to 499 ms/, /^500 to 999 ms/, /^1\.0 to 1\.99 s/, /^2\.0\+ seconds/]);
    const perBucket = async () => (await times.allTextContents()).map((s) => Number(s.trim().split(/\s+/).pop()));
    // The rows show dashes until their counts arrive.
    const settled = await expect
      .poll(async () => (await perBucket()).reduce((a, b) => a + b, 0))
      .toBe(6)
      .then(
        () => true,
        () => false,
      );
    if (!settled) {
      // Say which page lost its response, should it ever happen again.
      const rows = (await api(app, backend, 'ResultsAPI', 'GetAllPages')) as Record<string, unknown>[];
      const wanted = /url|status|time|error|fetch/i;
      const seen = rows.map((r) => JSON.stringify(Object.fromEntries(Object.entries(r).filter(([k]) => wanted.test(k)))));
      throw new Error(`response-time buckets ${(await perBucket()).join(' + ')} for the pages:\n${seen.join('\n')}`);
    }
    await shot(app, 'stats', 'light');
    await shot(app, 'stats', 'dark');
    await app.keyboard.press('Escape');
    await expect(stats).toBeHidden();
    await app.keyboard.press('Control+i');
    await expect(stats).toBeVisible();
    await app.keyboard.press('Control+i');
    await expect(stats).toBeHidden();
    await app.keyboard.press('Control+i');
    await stats.getByRole('button', { name: /Missing titles/ }).click(); // Leads to the rows and closes.
    await expect(stats).toBeHidden();

    // Hub and workspace: the crawls menu's history, and the keyboard.
    await app.getByRole('button', { name: /^Crawls/ }).click();
    await expect(app.getByRole('menu')).toContainText('Switch Crawl');
    await app.getByRole('menuitem', { name: 'Open Full Crawl History →' }).click();
    await expect(app.getByRole('heading', { name: 'Crawl History' })).toBeVisible();
    await app.keyboard.press('Control+Shift+H');
    await expect(pill).toHaveText('FINISHED');
    await app.keyboard.press('Control+Shift+H');
    await expect(app.getByRole('heading', { name: 'Crawl History' })).toBeVisible();
    await app.keyboard.press('Control+Shift+H');

    // Clear Crawl from the menu empties the workspace.
    await app.getByRole('button', { name: 'Crawl', exact: true }).click();
    await app.getByRole('menuitem', { name: /Clear Crawl/ }).click();
    await expect(pill).toHaveText('READY');
    await expect(app.getByTestId('progress-percent')).toHaveText('0%');
    await expect(app).toHaveTitle('Brightwren - Untitled Project');

    await app.setViewportSize({ width: 1024, height: 700 });
    await shot(app, 'header-1024', 'light');
    await app.getByRole('button', { name: 'Home' }).click();
    await shot(app, 'launcher-1024', 'dark');
  } finally {
    await site.close();
  }
});
