import { expect, startBackend, stopBackend, test } from './serve';

test('the browser mode refuses a page without the token and shows the menu with the token', async ({ page, backend }) => {
  const refused = await page.request.get(`${backend.origin}/`, { headers: { cookie: '' } });
  expect(refused.status()).toBe(403);

  await page.goto(backend.url);
  await expect(page).toHaveURL(`${backend.origin}/`); // The token left the address bar for a cookie.
  const bar = page.getByRole('navigation', { name: 'Application menu' });
  await expect(bar.getByRole('button')).toHaveText(['File', 'Edit', 'Mode', 'Crawl', 'View']);
  await bar.getByRole('button', { name: 'Mode' }).click();
  await expect(page.getByRole('menuitem', { name: /List \(Exact URLs\)/ })).toContainText('Ctrl+2');
});

test('Exit in the page menu ends the browser mode', async ({ page }) => {
  const backend = await startBackend();
  try {
    await page.goto(backend.url);
    const exited = new Promise<number | null>((ok) => backend.process.once('exit', ok));
    await page.getByRole('button', { name: 'File' }).click();
    await page.getByRole('menuitem', { name: /Exit/ }).click();
    expect(await exited).toBe(0);
  } finally {
    await stopBackend(backend);
  }
});
