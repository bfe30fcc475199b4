// The hub's side bar and its ways in, against the real program.
import type { Page } from '@playwright/test';
import { expect, startSite, test } from './serve';

const groups: [string, string[]][] = [
  ['Workflows', ['Crawl History', 'Chat History', 'Import Crawl', 'Compare Crawls', 'Scheduled Audits', 'Saved Configurations']],
  ['Connectivity', ['Proxy Configuration', 'Connected Apps & APIs', 'MCP Hub']],
  ['Settings', ['Storage & Retention', 'Appearance & Theme']],
  ['Resources', ['Online SEO Tools', 'Docs & Support']],
];

const shot = async (page: Page, name: string) => {
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await page.screenshot({ path: `test-results/hub-${name}-${theme}.png` });
  }
};

test('the hub lists every entry, opens each panel and is reached from the menu and the keyboard', async ({ app }) => {
  const side = app.getByRole('navigation', { name: 'Hub' });
  const launcher = app.getByRole('heading', { name: 'New crawl' });
  await expect(launcher).toBeVisible(); // Start-up shows the launcher.

  for (const [group, entries] of groups) {
    const g = side.getByRole('group', { name: group });
    await expect(g.getByRole('button')).toHaveText(entries);
    for (const entry of entries) {
      await g.getByRole('button', { name: entry }).click();
      await expect(g.getByRole('button', { name: entry })).toHaveAttribute('aria-current', 'page');
      await expect(app.getByRole('main').getByRole('heading', { level: 1 })).toHaveText(entry);
    }
  }
  await shot(app, 'connected-apps');
  await side.getByRole('button', { name: 'New audit' }).click();
  await expect(launcher).toBeVisible();

  // Previews without a service: the AI Agent mode, the Google Sheets and API sources.
  await app.getByRole('radio', { name: /^AI Agent/ }).click();
  await expect(app.getByRole('region', { name: 'AI Agent' })).toContainText('Not available in this version');
  await shot(app, 'launcher');
  await app.getByRole('radio', { name: /^List \/ Sitemap/ }).click();
  for (const source of ['Google Sheets', 'API']) {
    await app.getByRole('radio', { name: source, exact: true }).click();
    await expect(app.getByRole('button', { name: 'Start crawl' })).toBeDisabled();
  }
  await app.getByRole('radio', { name: 'Paste URLs', exact: true }).click();

  // Import Crawl's local file is File > Open's picker.
  await side.getByRole('button', { name: 'Import Crawl' }).click();
  await app.getByRole('button', { name: 'Choose File...' }).click();
  const picker = app.getByRole('dialog');
  await expect(picker.getByRole('button', { name: 'Cancel' })).toBeVisible();
  await picker.getByRole('button', { name: 'Cancel' }).click();
  await expect(picker).toBeHidden();
  await side.getByRole('button', { name: 'New audit' }).click();

  // The workspace and back: Ctrl+Shift+H, and File > Crawls... for the history.
  await app.keyboard.press('Control+Shift+H');
  await expect(side).toBeHidden();
  await app.keyboard.press('Control+Shift+H');
  await expect(launcher).toBeVisible();
  await app.keyboard.press('Control+Shift+H');
  await app.getByRole('navigation', { name: 'Application menu' }).getByRole('button', { name: 'File' }).click();
  await app.getByRole('menuitem', { name: /Crawls\.\.\./ }).click();
  await expect(app.getByRole('main').getByRole('heading', { name: 'Crawl History' })).toBeVisible();

  // Collapsed, the side bar keeps its entries as icons, and stays so after a reload.
  await side.getByRole('button', { name: 'Collapse side bar' }).click();
  await expect(side.getByRole('button', { name: 'Expand side bar' })).toBeVisible();
  await expect.poll(async () => (await side.boundingBox())!.width).toBeLessThan(80);
  await shot(app, 'collapsed');
  await app.reload();
  await expect(side.getByRole('button', { name: 'Expand side bar' })).toBeVisible();
  await side.getByRole('button', { name: 'Compare Crawls' }).click();
  await expect(app.getByRole('main').getByRole('heading', { name: 'Compare Crawls' })).toBeVisible();

  // A narrow window folds it by itself; expanding it there is not remembered.
  await side.getByRole('button', { name: 'Expand side bar' }).click();
  await app.setViewportSize({ width: 1024, height: 700 });
  await expect(side.getByRole('button', { name: 'Expand side bar' })).toBeVisible();
  await side.getByRole('button', { name: 'Expand side bar' }).click();
  await expect.poll(async () => (await side.boundingBox())!.width).toBeGreaterThan(200);
  await app.setViewportSize({ width: 1380, height: 860 });
  await expect(side.getByRole('button', { name: 'Collapse side bar' })).toBeVisible();
  expect(await app.evaluate(() => localStorage.getItem('brightwren:hub_collapsed'))).toBe('false');
});

test('appearance applies at once; storage shows the stored crawls and frees memory', async ({ app }) => {
  const page = (t: string, links = '') => `<!doctype html><title>${t}</title><h1>${t}</h1>${links}`;
  const site = await startSite((p) => (p === '/' ? { body: page('Home', '<a href="/a">a</a>') } : p === '/a' ? { body: page('A') } : undefined));
  try {
    await app.getByLabel('Start URL').fill(site.url('/'));
    await app.getByLabel('Start URL').press('Enter');
    await expect(app.getByTestId('status-pill')).toHaveText('FINISHED');
    const row = app.getByRole('grid').getByRole('row').nth(1);
    await expect.poll(async () => (await row.boundingBox())?.height).toBe(26);

    const side = app.getByRole('navigation', { name: 'Hub' });
    await app.keyboard.press('Control+Shift+H');
    await side.getByRole('button', { name: 'Appearance & Theme' }).click();
    const html = app.locator('html');
    for (const [label, theme] of [['Dark', 'dark'], ['Light', 'light']]) {
      await app.getByRole('radio', { name: new RegExp(`^${label}`) }).click();
      await expect(html).toHaveAttribute('data-theme', theme);
      await app.screenshot({ path: `test-results/hub-appearance-${theme}.png` });
    }
    await app.getByRole('radio', { name: /^Spacious/ }).click();
    await app.keyboard.press('Control+Shift+H');
    await expect.poll(async () => (await row.boundingBox())?.height).toBe(38);

    await app.keyboard.press('Control+Shift+H');
    await side.getByRole('button', { name: 'Storage & Retention' }).click();
    await expect(app.getByTestId('total-crawls')).toHaveText('1');
    await expect(app.getByTestId('total-size')).toHaveText(/^\d[\d.]* (KB|MB)$/);
    await app.getByRole('button', { name: 'Free Memory Now' }).click();
    await expect(app.getByRole('main').getByRole('status')).toHaveText(/^Memory released\. The program now holds [1-9]\d* MB\.$/);
    await app.screenshot({ path: 'test-results/hub-storage-light.png' });
    await app.reload();
    await expect(html).toHaveAttribute('data-theme', 'light');
    expect(await app.evaluate(() => [localStorage.getItem('brightwren:theme'), localStorage.getItem('brightwren:table_density')])).toEqual(['light', 'spacious']);
  } finally {
    await site.close();
  }
});
