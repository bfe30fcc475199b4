// Saved configurations against the real program: a preset activated over
// the current settings, and secrets never written to local storage.
import type { Page } from '@playwright/test';
import { expect, test, type Backend } from './serve';

async function getConfig(page: Page, backend: Backend): Promise<Record<string, unknown>> {
  const r = await page.request.post(`${backend.origin}/api/call`, {
    headers: { 'X-Brightwren-Token': backend.token },
    data: { service: 'SettingsAPI', method: 'GetConfig', args: [] },
  });
  return (await r.json()).result;
}

test('saved configurations: a preset over the current settings, and no secret ever stored', async ({ app, backend }) => {
  const saves: Record<string, unknown>[] = [];
  app.on('request', (r) => {
    if (r.method() !== 'POST' || new URL(r.url()).pathname !== '/api/call') return;
    const call = r.postDataJSON();
    if (call.method === 'SaveConfig') saves.push(call.args[0]);
  });
  await app.getByRole('navigation', { name: 'Hub' }).getByRole('button', { name: 'Saved Configurations' }).click();
  const panel = app.getByRole('main');
  const preset = (name: string) => panel.getByRole('listitem', { name, exact: true });
  await expect(panel.getByRole('listitem')).toHaveCount(4);
  await expect(preset('Standard Technical SEO')).toContainText('Active');

  await preset('High-Speed Status & Redirect Audit').getByRole('button', { name: 'Activate' }).click();
  await expect(panel.getByRole('status')).toHaveText('Activated configuration: "High-Speed Status & Redirect Audit"');
  expect(saves.at(-1)).toMatchObject({ crawlSpeedMs: 0, maxPerHost: 8, renderJS: false, crawlImages: false, computeBodyHash: false, maxPages: 100 });
  expect(await getConfig(app, backend)).toMatchObject({ crawlSpeedMs: 0, maxPerHost: 8 });
  await expect(preset('High-Speed Status & Redirect Audit')).toContainText('Active');
  await expect(panel.getByRole('status')).toHaveText('', { timeout: 4000 }); // The line goes after 2.5 s.

  // Credentials in the form, saved; then the current settings as a preset.
  await app.keyboard.press('Control+,');
  const dialog = app.getByRole('dialog', { name: 'Settings' });
  await dialog.getByRole('button', { name: 'Authentication', exact: true }).click();
  await dialog.getByRole('button', { name: 'Add credentials' }).click();
  await dialog.getByLabel('User name').fill('editor');
  await dialog.getByLabel('Password').fill('s3cret');
  await dialog.getByRole('button', { name: 'User-Agent & Headers' }).click();
  await dialog.getByRole('tab', { name: 'HTTP Header' }).click();
  await dialog.getByRole('button', { name: 'Raw mode' }).click();
  await dialog.getByLabel('Raw headers').fill('Authorization: Bearer tok-1\ncookie: sid=77\nProxy-Authorization: Basic cHJveHk=\nX-Keep: 1');
  await dialog.getByRole('button', { name: 'Apply' }).click();
  await dialog.getByRole('button', { name: 'Save changes' }).click();
  await expect(dialog).toBeHidden();

  await panel.getByRole('button', { name: 'Save Current Settings' }).click();
  await panel.getByLabel('Name', { exact: true }).fill('Client staging');
  await panel.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(preset('Client staging')).toBeVisible();
  await preset('Client staging').getByRole('button', { name: 'Duplicate' }).click();
  await expect(preset('Client staging (Copy)')).toBeVisible();
  await app.screenshot({ path: 'test-results/settings-presets-light.png' });
  await app.evaluate(() => (document.documentElement.dataset.theme = 'dark'));
  await app.screenshot({ path: 'test-results/settings-presets-dark.png' });

  const stored = await app.evaluate(() => localStorage.getItem('brightwren:saved_configs') ?? '');
  for (const secret of ['s3cret', 'tok-1', 'sid=77', 'cHJveHk=']) expect(stored).not.toContain(secret);
  const [mine] = JSON.parse(stored);
  expect(mine.config).toMatchObject({ basicAuthUser: 'editor', customHeaders: 'X-Keep: 1', crawlSpeedMs: 0 });
  expect(mine.config).not.toHaveProperty('basicAuthPassword');

  // Kept after a reload; deleting the copy; activating keeps the current secrets.
  await app.reload();
  await app.getByRole('navigation', { name: 'Hub' }).getByRole('button', { name: 'Saved Configurations' }).click();
  await preset('Client staging (Copy)').getByRole('button', { name: 'Delete' }).click();
  await expect(panel.getByRole('listitem')).toHaveCount(5);
  await expect(preset('Standard Technical SEO').getByRole('button', { name: 'Delete' })).toHaveCount(0);
  await preset('Client staging').getByRole('button', { name: 'Activate' }).click();
  await expect(panel.getByRole('status')).toHaveText('Activated configuration: "Client staging"');
  expect(await getConfig(app, backend)).toMatchObject({
    basicAuthUser: 'editor',
    basicAuthPassword: 's3cret',
    customHeaders: 'X-Keep: 1\nAuthorization: Bearer tok-1\ncookie: sid=77\nProxy-Authorization: Basic cHJveHk=',
  });
});
