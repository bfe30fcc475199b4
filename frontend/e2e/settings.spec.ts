// The settings form against the real program: what each control stores
// through SaveConfig, and the backend's refusal of a bad pattern.
import type { Page } from '@playwright/test';
import { expect, startSite, test, type Backend } from './serve';

async function getConfig(page: Page, backend: Backend): Promise<Record<string, unknown>> {
  const r = await page.request.post(`${backend.origin}/api/call`, {
    headers: { 'X-Brightwren-Token': backend.token },
    data: { service: 'SettingsAPI', method: 'GetConfig', args: [] },
  });
  return (await r.json()).result;
}

const shot = async (page: Page, name: string) => {
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await page.screenshot({ path: `test-results/settings-${name}-${theme}.png` });
  }
};

test('the settings form stores what each control sets', async ({ app, backend }) => {
  await app.keyboard.press('Control+,');
  const dialog = app.getByRole('dialog', { name: 'Settings' });
  const groups = dialog.getByRole('navigation', { name: 'Settings groups' });
  const go = async (group: string, tab?: string) => {
    await groups.getByRole('button', { name: group, exact: true }).click();
    if (tab) await dialog.getByRole('tab', { name: tab, exact: true }).click();
  };

  // Links: subdomains crawled, external links ignored stays; nofollow checked.
  await go('What to Scan', 'Links');
  await dialog.getByLabel('Subdomain links').selectOption('Crawl');
  await dialog.getByLabel('Internal nofollow links').selectOption('Check only');
  await expect(dialog.getByLabel('Invalid links').locator('..').locator('..')).toContainText('No effect on crawling');
  await shot(app, 'links');

  // Scan speed: 3 URLs per second; 5 threads.
  await go('Limits & Scan Speed', 'Scan Speed');
  await dialog.getByLabel('Max Threads').fill('5');
  await dialog.getByLabel('Limit URLs per second').fill('3');
  await expect(dialog).toContainText('333 ms between requests');

  // Include: comments and blank lines are dropped.
  await go('Filters & Directives', 'Include');
  await dialog.getByLabel('Only crawl URLs matching').fill('# sections\n/blog/\n\n  /news/  \n#/old/');

  // User-Agent preset, then the header table and its raw mode.
  await go('User-Agent & Headers', 'User-Agent');
  await dialog.getByLabel('Preset').selectOption({ label: 'GPTBot' });
  await expect(dialog.getByTestId('robots-token')).toHaveText('GPTBot');
  await dialog.getByRole('tab', { name: 'HTTP Header' }).click();
  await expect(dialog.locator('tr.locked')).toContainText('GPTBot/1.2');
  await dialog.getByRole('checkbox', { name: 'Send Pragma' }).uncheck();
  await dialog.getByRole('button', { name: 'Raw mode' }).click();
  const raw = dialog.getByLabel('Raw headers');
  await expect(raw).toHaveValue(/^User-Agent: .*GPTBot.*\nAccept: text\/html.*\nAccept-Encoding: gzip\nCache-Control: no-cache$/);
  await raw.fill('Accept-Language: de\nX-Audit: yes\nnot a header');
  await dialog.getByRole('button', { name: 'Apply' }).click();
  await shot(app, 'headers');

  // Basic auth, the viewport and one extractor.
  await go('Authentication', 'Standards Based');
  await dialog.getByRole('button', { name: 'Add credentials' }).click();
  await dialog.getByLabel('User name').fill('editor');
  await dialog.getByLabel('Password').fill('s3cret');
  await go('Browser Mode');
  await dialog.getByLabel('Viewport').selectOption('Tablet (768 × 1024)');
  await go('Custom Checks');
  await dialog.getByRole('button', { name: 'Add extractor' }).click();
  await dialog.getByLabel('Extractor name').fill('Price');
  await dialog.getByLabel('Extractor type').selectOption('XPath');
  await dialog.getByLabel('Selector').fill('//span[@class="price"]');
  await dialog.getByLabel('Extract', { exact: true }).selectOption('Attribute');
  await dialog.getByLabel('Attribute name').fill('content');
  await shot(app, 'extractors');

  await dialog.getByRole('button', { name: 'Save changes' }).click();
  await expect(dialog).toBeHidden();
  const saved = await getConfig(app, backend);
  expect(saved).toMatchObject({
    crawlSubdomains: true,
    followInternalNofollow: true,
    followExternal: false,
    maxPerHost: 5,
    crawlSpeedMs: 333,
    includeRegex: '/blog/|/news/',
    userAgent: expect.stringContaining('GPTBot/1.2'),
    customHeaders: 'Accept-Language: de\nX-Audit: yes',
    basicAuthUser: 'editor',
    basicAuthPassword: 's3cret',
    defaultViewport: 'tablet',
    customExtractors: [
      { name: 'Price', type: 'xpath', selector: '//span[@class="price"]', target: 'attribute', attributeName: 'content' },
    ],
  });

  // Reopened, the form shows what was saved; the rate off means no delay.
  await app.getByRole('navigation', { name: 'Application menu' }).getByRole('button', { name: 'File' }).click();
  await app.getByRole('menuitem', { name: /Settings\.\.\./ }).click();
  await go('Limits & Scan Speed', 'Scan Speed');
  await expect(dialog.getByLabel('Limit URLs per second')).toHaveValue('3');
  await dialog.getByRole('checkbox', { name: 'Limit the crawl speed' }).uncheck();

  // A pattern the backend cannot compile: its message, and nothing saved.
  await go('Filters & Directives', 'Exclude');
  await dialog.getByLabel('Do not crawl URLs matching').fill('/tag/(');
  await go('Extraction');
  await dialog.getByRole('button', { name: 'Save changes' }).click();
  await expect(dialog.getByRole('tab', { name: 'Exclude' })).toHaveAttribute('aria-selected', 'true');
  await expect(dialog.getByRole('tabpanel').getByRole('alert')).toHaveText(/excludeRegex "\/tag\/\(" does not compile: missing \)/);
  await shot(app, 'bad-pattern');
  expect((await getConfig(app, backend)).crawlSpeedMs).toBe(333);
  await app.keyboard.press('Escape');
  await expect(dialog).toBeHidden();
});

test('the group list finds settings by group, tab or field', async ({ app }) => {
  await app.keyboard.press('Control+,');
  const dialog = app.getByRole('dialog', { name: 'Settings' });
  const search = dialog.getByRole('searchbox', { name: 'Search settings' });
  const listed = dialog.getByRole('navigation', { name: 'Settings groups' }).getByRole('button');
  const cases: [string, string[]][] = [
    ['', ['What to Scan', 'Files & Media', 'Extraction', 'Limits & Scan Speed', 'Filters & Directives', 'User-Agent & Headers', 'Authentication', 'Warning Levels', 'Browser Mode', 'Site Analysis', 'Custom Checks']],
    ['viewport', ['Browser Mode']],
    ['robots', ['What to Scan', 'Filters & Directives']], // A field of the one, a tab of the other.
    ['sitemap', ['What to Scan']],
    ['nothing like this', []],
  ];
  for (const [query, expected] of cases) {
    await search.fill(query);
    await expect(listed).toHaveText(expected);
  }
  await expect(dialog).toContainText('No setting matches');
});

test('the launcher preferences are the same form, saved by the launch', async ({ app, backend }) => {
  const site = await startSite((p) => (p === '/' ? { body: '<!doctype html><title>Only page</title>' } : undefined));
  try {
    await app.getByRole('button', { name: /^Preferences/ }).click();
    const prefs = app.locator('section.prefs');
    await prefs.getByRole('button', { name: 'Limits & Scan Speed' }).click();
    await prefs.getByRole('tab', { name: 'Scan Speed' }).click();
    await prefs.getByLabel('Limit URLs per second').fill('4');
    await prefs.getByRole('button', { name: 'Filters & Directives' }).click();
    await prefs.getByRole('tab', { name: 'Include' }).click();
    await prefs.getByLabel('Only crawl URLs matching').fill('[unclosed');
    await expect(prefs).toContainText('Unsaved changes');
    await app.getByLabel('Start URL').fill(site.url('/'));
    await app.getByLabel('Start URL').press('Enter');
    await expect(app.getByRole('alert').first()).toContainText('includeRegex "[unclosed" does not compile');
    await shot(app, 'launcher');
    expect((await getConfig(app, backend)).crawlSpeedMs).toBe(100); // Nothing saved, nothing started.

    await prefs.getByLabel('Only crawl URLs matching').fill('# everything');
    await app.getByRole('button', { name: 'Start crawl' }).click();
    await expect(app.getByTestId('status-pill')).toHaveText('FINISHED');
    expect(await getConfig(app, backend)).toMatchObject({ crawlSpeedMs: 250, includeRegex: '' });
  } finally {
    await site.close();
  }
});
