// The drawer's Wayback tab against a fake archive on 127.0.0.1: the capture
// years, the calendar of the first, a day with one capture and a day with
// two, the cache dropped on leaving the tab, and an archived page whose
// scripts must never run, neither in the interface nor in its frame.
import type { Page } from '@playwright/test';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { expect, startBackend, startSite, stopBackend, test, useDevInterface, type Backend } from './serve';

interface Archive {
  url: string;
  requests: string[]; // Paths with their queries, in order.
  close: () => Promise<void>;
}

const hostile =
  '<html><head><title>Old shop</title></head><body><h1>The shop in March 2021</h1>' +
  '<img src="/nowhere.png" onerror="top.__bwPwned = (top.__bwPwned || 0) + 1">' +
  '<script>top.__bwPwned = (top.__bwPwned || 0) + 1; document.body.append(Object.assign(document.createElement("p"), { textContent: "Ran in the frame" }))</script>' +
  '</body></html>';

// Captures in 2021 (three: March 15 once, November 20 twice) and 2023; 2019
// is listed without any.
async function startArchive(): Promise<Archive> {
  const requests: string[] = [];
  const server: Server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    requests.push(url.pathname + url.search);
    const json = (v: unknown) => res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(v));
    const date = url.searchParams.get('date') ?? '';
    if (url.pathname === '/__wb/sparkline') json({ years: { 2019: [0, 0], 2021: [1, 2], 2023: [4] } });
    else if (url.pathname === '/__wb/calendarcaptures/2' && date === '2021' && url.searchParams.get('groupby') === 'day')
      json({ items: [[315, 200, 1], [1120, 200, 2]] });
    else if (url.pathname === '/__wb/calendarcaptures/2' && date === '20211120') json({ items: [[101500, 200], [183005, 200]] });
    else if (url.pathname.startsWith('/web/20210315000000if_/')) res.writeHead(200, { 'Content-Type': 'text/html' }).end(hostile);
    else if (url.pathname.startsWith('/web/20211120101500if_/')) res.writeHead(200, { 'Content-Type': 'text/html' }).end('<h1>Morning capture</h1>');
    else if (url.pathname.startsWith('/web/20211120183005if_/')) res.writeHead(200, { 'Content-Type': 'text/html' }).end('<h1>Evening capture</h1>');
    else res.writeHead(404).end();
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    url: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    requests,
    close: () => new Promise<void>((ok) => server.close(() => ok())),
  };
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

async function shot(page: Page, name: string): Promise<void> {
  for (const scheme of ['light', 'dark'] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: `test-results/wayback-shots/${name}-${scheme}.png` });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

test('the Wayback tab browses the archive and shows a capture without running its scripts', async ({ page }) => {
  const archive = await startArchive();
  const site = await startSite((path) => (path === '/' ? { body: '<title>Shop</title><h1>Shop</h1>' } : undefined));
  const backend = await startBackend([], { BRIGHTWREN_WAYBACK_URL: archive.url });
  try {
    const config = await api<Record<string, unknown>>(backend, 'SettingsAPI', 'GetConfig');
    await api(backend, 'SettingsAPI', 'SaveConfig', { ...config, crawlSpeedMs: 0 });
    expect(await api<string>(backend, 'JobsAPI', 'StartCrawl', site.url('/'))).toBe('Complete');
    await useDevInterface(page);
    await page.goto(backend.url);
    await page.keyboard.press('Control+Shift+H');
    const drawer = page.getByRole('region', { name: 'Page details' });
    const panel = drawer.getByRole('tabpanel');
    const sparklines = () => archive.requests.filter((r) => r.startsWith('/__wb/sparkline')).length;

    await drawer.getByRole('tab', { name: 'Wayback' }).click();
    const years = panel.getByRole('group', { name: 'Capture years' });
    await expect(years.getByRole('button')).toHaveText([/^2021\s*3$/, /^2023\s*4$/]);
    await expect(years.getByRole('button', { name: '2021: 3 captures' })).toHaveAttribute('aria-pressed', 'true');
    const days = panel.getByRole('group', { name: 'Capture days in 2021' }).getByRole('button');
    await expect(days).toHaveCount(2);

    // A day with one capture shows it in a frame without scripts.
    await expect(days.nth(0)).toHaveAccessibleName('2021-03-15: 1 capture');
    await expect(days.nth(1)).toHaveAccessibleName('2021-11-20: 2 captures');
    await days.nth(0).click();
    const frame = panel.locator('iframe');
    await expect(frame).toHaveAttribute('sandbox', '');
    await expect(panel.frameLocator('iframe').getByRole('heading')).toHaveText('The shop in March 2021');
    await expect(panel).toContainText('Capture of 2021-03-15');
    await shot(page, 'capture');
    // Give the hostile capture's script and error handler their chance.
    await page.waitForTimeout(300);
    expect(await page.evaluate(() => (window as { __bwPwned?: number }).__bwPwned)).toBeUndefined();
    await expect(panel.frameLocator('iframe').getByText('Ran in the frame')).toHaveCount(0);
    expect(archive.requests.some((r) => r.startsWith('/web/20210315000000if_/127.0.0.1'))).toBe(true);

    // A day with two captures lists their times and shows the first.
    await panel.getByRole('button', { name: 'Calendar' }).click();
    await expect(days.nth(0)).toHaveAttribute('aria-pressed', 'true');
    await shot(page, 'calendar');
    await days.nth(1).click();
    const times = panel.getByRole('group', { name: 'Captures on 2021-11-20' }).getByRole('button');
    await expect(times).toHaveText(['10:15:00 UTC', '18:30:05 UTC']);
    await expect(panel.frameLocator('iframe').getByRole('heading')).toHaveText('Morning capture');
    await times.nth(1).click();
    await expect(panel.frameLocator('iframe').getByRole('heading')).toHaveText('Evening capture');
    await shot(page, 'day');

    // Leaving the tab drops the archive's answers for the URL: coming back
    // asks the archive again.
    expect(sparklines()).toBe(1);
    await drawer.getByRole('tab', { name: 'URL Details' }).click();
    await drawer.getByRole('tab', { name: 'Wayback' }).click();
    await expect(years.getByRole('button')).toHaveCount(2);
    expect(sparklines()).toBe(2);
  } finally {
    await stopBackend(backend);
    await site.close();
    await archive.close();
  }
});
