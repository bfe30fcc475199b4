// The hub's side bar and its ways in, against the real program.
import type { Page } from '@playwright/test';
import { expect, test } from './serve';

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
  await shot(app, 'launcher');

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
});
