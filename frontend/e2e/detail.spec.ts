// The issue dock and the detail drawer against a real crawl of a small
// fixture site: counts and shares, filtering the grid from the dock, every
// drawer tab with its rows or its empty text, and the rendered preview,
// whose HTML must never run inside the interface.
import type { Page } from '@playwright/test';
import { expect, startSite, test, useDevInterface, type Backend } from './serve';

type Site = Awaited<ReturnType<typeof startSite>>;

const exactly = (text: string) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);

const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="#c84"/></svg>';

// Seven internal URLs: five pages, a permanent redirect and a missing page.
// Nothing links back to the start page.
async function startFixtureSite(): Promise<Site> {
  let origin = '';
  const page = (title: string, head: string, body: string) =>
    `<!doctype html><html><head><title>${title}</title>${head}</head><body>${body}</body></html>`;
  const alternates = () =>
    `<link rel="alternate" hreflang="en" href="${origin}/"><link rel="alternate" hreflang="de" href="${origin}/de/">`;
  const pages: Record<string, () => string> = {
    '/': () =>
      page(
        'Fixture Shop – Handmade Ceramics and Tableware',
        `<meta name="description" content="Plates, bowls and mugs thrown by hand in a small studio.">${alternates()}` +
          '<script type="application/ld+json">{"@context":"https://schema.org","@type":"Organization","name":"Fixture Shop"}</script>',
        '<h1>Handmade ceramics</h1><a href="/about/">About the studio</a> <a href="/blog/post-1">Glazing guide</a> ' +
          '<a href="/old">Old catalogue</a> <a href="/missing">Gift cards</a> <a href="/scripted">Workshop</a>' +
          ' <a href="/de/">Deutsch</a>' +
          '<img src="/img/logo.svg" alt="Fixture Shop logo">',
      ),
    '/de/': () => page('Fixture Shop – Handgemachte Keramik und Geschirr', alternates(), '<h1>Keramik</h1>'),
    '/about/': () => page('About', '', '<h1>About</h1><a href="/blog/post-1">Blog</a><img src="/img/logo.svg">'),
    '/blog/post-1': () =>
      page(
        'Glazing Techniques for Stoneware: A Practical Guide',
        '<script type="application/ld+json">{"@type": "Article", "headline": </script>',
        '<h1>Glazing</h1><h2>Kilns</h2>',
      ),
    // A hostile page: its script runs only in the renderer's own browser, where
    // it adds a paragraph to the rendered DOM; it would mark the interface's
    // window if it ever ran there (the test checks that it never does).
    '/scripted': () =>
      page(
        'Scripted',
        '',
        '<h1>Workshop</h1><img src="/nowhere.png" onerror="top.__bwPwned = (top.__bwPwned || 0) + 1">' +
          '<script>top.__bwPwned = (top.__bwPwned || 0) + 1; try { top.alert("ran") } catch (e) {}' +
          ' document.body.append(Object.assign(document.createElement("p"), { textContent: "Rendered by script" }))</script>',
      ),
  };
  const site = await startSite((path) => {
    if (path === '/old') return { status: 301, body: '', headers: { Location: '/about/' } };
    if (path === '/img/logo.svg') return { type: 'image/svg+xml', body: svg };
    const html = pages[path];
    return html ? { body: html() } : undefined;
  });
  origin = site.url('').replace(/\/$/, '');
  return site;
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

// Crawls the site to the end with no delay between requests.
async function crawl(backend: Backend, site: Site): Promise<void> {
  const config = await api<Record<string, unknown>>(backend, 'SettingsAPI', 'GetConfig');
  await api(backend, 'SettingsAPI', 'SaveConfig', { ...config, crawlSpeedMs: 0, maxPages: 100, crawlHreflang: true });
  expect(await api<string>(backend, 'JobsAPI', 'StartCrawl', site.url('/'))).toBe('Complete');
}

const dock = (page: Page) => page.getByRole('complementary', { name: 'Issue dock' });
const drawer = (page: Page) => page.getByRole('region', { name: 'Page details' });

// Opens the interface and switches from the hub to the workspace.
async function openWorkspace(page: Page, backend: Backend): Promise<void> {
  await useDevInterface(page);
  await page.goto(backend.url);
  await page.keyboard.press('Control+Shift+H');
  await expect(dock(page)).toBeVisible();
}

// Selects a row by clicking its address in the grid, not where the header,
// the dock or the drawer show the same address.
async function selectRow(page: Page, url: string): Promise<void> {
  const inGrid = page.locator(
    'xpath=//*[not(ancestor-or-self::header or ancestor-or-self::*[@aria-label="Page details" or @aria-label="Issue dock"])]',
  );
  await page.getByText(url, { exact: true }).and(inGrid).first().click();
  const details = drawer(page);
  await details.getByRole('tab', { name: 'URL Details' }).click();
  const address = details.getByRole('row').filter({ has: page.locator('td', { hasText: /^Address$/ }) });
  await expect(address.locator('td').nth(1)).toHaveText(url);
}

// The filter of the grid's next page request.
function nextGridQuery(page: Page): Promise<Record<string, unknown>> {
  return page
    .waitForRequest((r) => r.url().endsWith('/api/call') && r.postDataJSON()?.method === 'GetPagedPages')
    .then((r) => r.postDataJSON().args[0]);
}

async function shot(page: Page, name: string): Promise<void> {
  await page.screenshot({ path: `test-results/detail-shots/${name}.png` });
}

let site: Site;
test.beforeAll(async () => {
  site = await startFixtureSite();
});
test.afterAll(async () => {
  await site.close();
});

// An exception in the interface fails the test, wherever it surfaced.
const pageErrors: string[] = [];
test.beforeEach(({ page }) => {
  pageErrors.length = 0;
  page.on('pageerror', (e) => pageErrors.push(e.message));
});
test.afterEach(() => {
  expect(pageErrors).toEqual([]);
});

test('the dock counts issues and filters the grid by issue, folder and response time', async ({ page, backend }) => {
  await openWorkspace(page, backend);
  await expect(drawer(page)).toContainText('No URL selected');
  await crawl(backend, site);
  await openWorkspace(page, backend);

  // Shares are of the seven internal URLs the counts cover.
  const issue = (key: string) => dock(page).locator(`[data-issue="${key}"]`);
  await expect(dock(page)).toContainText('Shares of the 7 pages crawled');
  await expect(issue('title_under30')).toHaveText(/Titles: Under 30 Chars\s*2\s*28\.6%/);
  await expect(issue('schema_invalid_json')).toHaveText(/Schema: Invalid JSON Syntax\s*1\s*14\.3%/);
  await expect(issue('title_missing')).toHaveText(/Titles: Missing\s*0\s*0%/);

  let query = nextGridQuery(page);
  await issue('title_under30').click();
  expect(await query).toMatchObject({ activeIssue: 'title_under30', subFilter: 'all' });
  await expect(issue('title_under30')).toHaveAttribute('aria-pressed', 'true');
  query = nextGridQuery(page);
  await issue('title_under30').click();
  expect(await query).toMatchObject({ activeIssue: '' });

  await dock(page).getByRole('tab', { name: 'Site Structure' }).click();
  query = nextGridQuery(page);
  await dock(page).getByRole('button', { name: 'blog', exact: true }).click();
  expect(await query).toMatchObject({ search: '/blog' });
  await dock(page).getByRole('button', { name: 'Expand /blog' }).click();
  await expect(dock(page).getByRole('button', { name: 'post-1', exact: true })).toBeVisible();
  query = nextGridQuery(page);
  await dock(page).getByRole('button', { name: '/', exact: true }).click();
  expect(await query).toMatchObject({ search: '' });

  await dock(page).getByRole('tab', { name: 'Response Times' }).click();
  await expect(issue('response_under500')).toHaveText(/0 to 499 ms\s*7\s*100\.0%/);
  query = nextGridQuery(page);
  await issue('response_over2000').click();
  expect(await query).toMatchObject({ activeIssue: 'response_over2000' });

  await dock(page).getByRole('tab', { name: 'API' }).click();
  await expect(dock(page)).toContainText('No API endpoints or metrics available yet.');
});

test('the drawer lists what the crawl found about the selected row', async ({ page, backend }) => {
  await crawl(backend, site);
  await openWorkspace(page, backend);
  const u = (path: string) => site.url(path);
  const tab = (name: string) => drawer(page).getByRole('tab', { name: new RegExp(`^${name}`) });
  const panel = drawer(page).getByRole('tabpanel');
  // A cell holding exactly this text; an address cell also holds the button
  // that opens it, which adds no text.
  const cell = (text: string) => page.locator('td', { hasText: exactly(text) });

  await selectRow(page, u('/'));
  const detail = (name: string) => panel.getByRole('row').filter({ has: cell(name) });
  await expect(detail('URL Encoded Address')).toContainText(u('/'));
  await expect(detail('Title 1 Length')).toContainText('46'); // The dash is one character.
  await expect(detail('Status')).toContainText('OK');
  const [home] = (
    await api<{ pages: { inlinks: number; links: number }[] }>(backend, 'ResultsAPI', 'GetPagedPages', {
      category: 'internal', subFilter: 'all', activeIssue: '', search: '', sortBy: 'url', sortDesc: false, offset: 0, limit: 1,
    })
  ).pages;
  await expect(tab('Inlinks')).toHaveText(`Inlinks ${home.inlinks}`);
  await expect(tab('Outlinks')).toHaveText(`Outlinks ${home.links}`);

  const cases: { row: string; tab: string; rows?: string[][]; empty?: string }[] = [
    { row: '/', tab: 'Outlinks', rows: [[u('/about/'), 'internal'], [u('/missing'), 'internal']] },
    { row: '/', tab: 'Inlinks', empty: 'No inlinks records found for this URL.' },
    { row: '/about/', tab: 'Inlinks', rows: [[u('/'), 'internal'], [u('/old'), 'Redirect (301)', 'internal']] },
    { row: '/', tab: 'Image Details', rows: [[u('/img/logo.svg'), '200', 'Fixture Shop logo', '17']] },
    { row: '/', tab: 'Hreflang', rows: [['en', u('/'), '200', 'Yes', '-'], ['de', u('/de/'), '200', 'No', 'Reciprocal']] },
    { row: '/', tab: 'Schema', rows: [['Organization', 'Valid']] },
    { row: '/', tab: 'Redirects', empty: 'No redirect hops recorded for this URL (direct response).' },
    { row: '/old', tab: 'Redirects', rows: [['1', u('/old'), '301', u('/about/')]] },
    { row: '/about/', tab: 'Image Details', rows: [[u('/img/logo.svg'), '200', '0']] },
    { row: '/about/', tab: 'Hreflang', empty: 'No hreflang alternate tags detected on this URL.' },
    { row: '/about/', tab: 'Schema', empty: 'No JSON-LD structured data detected on this page.' },
    { row: '/blog/post-1', tab: 'Schema', rows: [['Invalid JSON', 'Invalid']] },
    { row: '/blog/post-1', tab: 'Image Details', empty: 'No image tags found on this page.' },
    { row: '/missing', tab: 'Outlinks', empty: 'No outlinks records found for this URL.' },
  ];
  for (const c of cases) {
    await test.step(`${c.row} ${c.tab}`, async () => {
      await selectRow(page, u(c.row));
      await tab(c.tab).click();
      if (c.empty) {
        await expect(panel).toHaveText(c.empty);
        return;
      }
      for (const cells of c.rows!) {
        let row = panel.getByRole('row');
        for (const text of cells) row = row.filter({ has: cell(text) });
        await expect(row, cells.join(' | ')).toHaveCount(1);
      }
    });
  }

  // A redirect has nothing of its own to render.
  await selectRow(page, u('/old'));
  await expect(tab('Rendered Page')).toBeDisabled();
  await expect(tab('Rendered Page')).toHaveAttribute('title', 'Preview unavailable for HTTP 301');
  await tab('Rendered Page').click({ force: true });
  await expect(tab('URL Details')).toHaveAttribute('aria-selected', 'true');

  // The snippet preview edits a copy and counts it.
  await selectRow(page, u('/'));
  await tab('SERP Snippet').click();
  await expect(panel.getByText('46 characters')).toBeVisible();
  await panel.getByLabel('Title').fill('Mugs');
  await expect(panel.getByText('4 characters')).toBeVisible();
  await expect(panel.locator('.desktop .title')).toHaveText('Mugs');
  await panel.getByRole('button', { name: 'Reset' }).click();
  await expect(panel.getByText('46 characters')).toBeVisible();
});

test('the rendered page shows the screenshot, and its HTML never runs in the interface', async ({ page, backend }) => {
  let dialogs = 0;
  page.on('dialog', (d) => {
    dialogs++;
    void d.dismiss();
  });
  await crawl(backend, site);
  await openWorkspace(page, backend);
  await selectRow(page, site.url('/scripted'));
  const panel = drawer(page).getByRole('tabpanel');
  await drawer(page).getByRole('tab', { name: 'Rendered Page' }).click();

  // The renderer needs node and a headless Chromium; without them the
  // service's error is what the tab shows.
  const screenshot = panel.getByRole('img', { name: /^Rendered / });
  const error = panel.getByRole('alert');
  await expect(screenshot.or(error)).toBeVisible({ timeout: 60_000 });
  if (await error.isVisible()) {
    test.info().annotations.push({ type: 'renderer', description: await error.innerText() });
    await expect(error).not.toBeEmpty();
    return;
  }
  expect(await screenshot.getAttribute('src')).toMatch(/^data:image\//);
  await shot(page, 'rendered-screenshot');

  await panel.getByRole('button', { name: 'HTML source' }).click();
  await expect(panel.locator('pre')).toContainText('<script>top.__bwPwned');
  await expect(panel.locator('pre')).toContainText('Rendered by script'); // The DOM after the page's scripts.

  await panel.getByRole('button', { name: 'HTML preview' }).click();
  const frame = panel.locator('iframe');
  await expect(frame).toHaveAttribute('sandbox', '');
  expect(await frame.getAttribute('srcdoc')).toContain('__bwPwned');
  await expect(page.frameLocator('iframe').getByRole('heading', { name: 'Workshop' })).toBeVisible();
  await shot(page, 'rendered-frame');
  await page.waitForTimeout(500); // Room for a script or an image error handler to have run.
  expect(await page.evaluate(() => (window as unknown as { __bwPwned?: number }).__bwPwned)).toBeUndefined();
  expect(dialogs).toBe(0);
});

test('the dock and the drawer resize within their limits and keep their size', async ({ page, backend }) => {
  await openWorkspace(page, backend); // 1380 px wide: the dock may take 690.
  const cases = [
    { panel: dock(page), name: 'Resize the issue dock', key: 'brightwren:right_dock_width', axis: 'x', moves: [[-100, 480], [-2000, 690], [2000, 260], [-40, 300]] },
    { panel: drawer(page), name: 'Resize the detail drawer', key: 'brightwren:drawer_height', axis: 'y', moves: [[-100, 340], [2000, 120], [30, 120], [-60, 180]] },
  ] as const;
  const size = async (c: (typeof cases)[number]) => {
    const box = (await c.panel.boundingBox())!;
    return Math.round(c.axis === 'x' ? box.width : box.height);
  };
  for (const c of cases) {
    for (const [delta, want] of c.moves) {
      const box = (await page.getByRole('separator', { name: c.name }).boundingBox())!;
      const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(c.axis === 'x' ? x + delta : x, c.axis === 'y' ? y + delta : y, { steps: 4 });
      await page.mouse.up();
      expect(await size(c), `${c.name} by ${delta}`).toBe(want);
    }
    expect(await page.evaluate((k) => localStorage.getItem(k), c.key)).toBe(String(c.moves.at(-1)![1]));
  }
  await openWorkspace(page, backend);
  for (const c of cases) expect(await size(c)).toBe(c.moves.at(-1)![1]);
});

test('screenshots of the dock and every drawer tab, light and dark', async ({ page, backend }) => {
  await crawl(backend, site);
  // Each tab with a row that gives it something to show.
  const tabs: [string, string][] = [
    ['URL Details', '/'], ['Inlinks', '/about/'], ['Outlinks', '/'], ['Image Details', '/'], ['SERP Snippet', '/'],
    ['Rendered Page', '/'], ['Wayback', '/'], ['Redirects', '/old'], ['Hreflang', '/'], ['Schema', '/blog/post-1'],
  ];
  const file = (s: string) => s.replace(/ /g, '-').toLowerCase();
  for (const theme of ['light', 'dark']) {
    await page.addInitScript((t) => localStorage.setItem('brightwren:theme', t), theme);
    await openWorkspace(page, backend);
    await selectRow(page, site.url('/'));
    for (const name of ['Issues', 'Site Structure', 'Response Times', 'API']) {
      await dock(page).getByRole('tab', { name }).click();
      await shot(page, `${theme}-dock-${file(name)}`);
    }
    await dock(page).getByRole('tab', { name: 'Issues' }).click();
    for (const [name, row] of tabs) {
      await selectRow(page, site.url(row));
      await drawer(page).getByRole('tab', { name: new RegExp(`^${name}`) }).click();
      const panel = drawer(page).getByRole('tabpanel');
      if (name === 'Rendered Page') await expect(panel.getByRole('img').or(panel.getByRole('alert'))).toBeVisible({ timeout: 60_000 });
      else await expect(panel).not.toContainText('Loading');
      await shot(page, `${theme}-drawer-${file(name)}`);
    }
  }
  await page.setViewportSize({ width: 1024, height: 700 });
  await shot(page, 'dark-1024x700-schema');
  await selectRow(page, site.url('/'));
  await drawer(page).getByRole('tab', { name: 'SERP Snippet' }).click();
  await shot(page, 'dark-1024x700-serp');
});
