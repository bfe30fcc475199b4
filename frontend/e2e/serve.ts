// Test fixtures: a real `brightwren serve` with its own data folder, the
// page opened through its token, and small fixture sites on 127.0.0.1.
import { expect, test as base, type Page } from '@playwright/test';
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import type { AddressInfo } from 'node:net';
import { fileURLToPath } from 'node:url';

// The debug build of this checkout unless the environment names others.
const buildDir = resolve(dirname(fileURLToPath(import.meta.url)), '../../build/debug');
export const executable = process.env.BRIGHTWREN_EXE || join(buildDir, 'brightwren');
// The crawl generator beside the program it tests.
export const generator =
  process.env.BRIGHTWREN_GEN_CRAWL_DB ||
  [join(dirname(executable), 'tools/gen_crawl_db'), join(dirname(executable), 'gen_crawl_db')].find((f) => existsSync(f)) ||
  join(dirname(executable), 'tools/gen_crawl_db');

export interface Backend {
  url: string; // With the token.
  origin: string;
  token: string;
  dataDir: string;
  process: ChildProcess;
  stderr: () => string; // What the program has written to its standard error so far.
}

// Starts the browser mode and waits for the line with its address.
export async function startBackend(args: string[] = [], env: Record<string, string> = {}): Promise<Backend> {
  const dataDir = mkdtempSync(join(tmpdir(), 'brightwren-e2e-'));
  const child = spawn(executable, ['serve', '--port', '0', '--no-renderer', ...args], {
    // The archive's lookups go to a closed loopback port unless a test
    // serves a fake archive.
    env: { ...process.env, BRIGHTWREN_DATA_DIR: dataDir, ASAN_OPTIONS: 'detect_leaks=0', BRIGHTWREN_WAYBACK_URL: 'http://127.0.0.1:9', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let err = '';
  child.stderr!.on('data', (d) => (err += d));
  const url = await new Promise<string>((ok, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error(`brightwren serve printed no address in 60 s\n${err}`)), 60_000);
    child.stdout!.on('data', (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+/);
      if (m) {
        clearTimeout(timer);
        ok(m[0]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      fail(new Error(`brightwren serve exited with ${code}\n${err}`));
    });
  });
  const parsed = new URL(url);
  return { url, origin: parsed.origin, token: parsed.searchParams.get('token')!, dataDir, process: child, stderr: () => err };
}

export async function stopBackend(b: Backend): Promise<void> {
  if (b.process.exitCode === null) {
    const exited = new Promise((ok) => b.process.once('exit', ok));
    b.process.kill('SIGTERM');
    await Promise.race([exited, new Promise((ok) => setTimeout(ok, 10_000))]);
    if (b.process.exitCode === null) b.process.kill('SIGKILL');
  }
  rmSync(b.dataDir, { recursive: true, force: true });
}

export type Route = (path: string) => { status?: number; type?: string; body: string; delayMs?: number; headers?: Record<string, string> } | undefined;

// A fixture site: answers each path with what `route` gives, else 404. It
// listens on `host`, another loopback address when a test needs two hosts.
export async function startSite(route: Route, host = '127.0.0.1'): Promise<{ url: (path?: string) => string; close: () => Promise<void> }> {
  const server: Server = createServer((req, res) => {
    const path = (req.url || '/').split('?')[0];
    const r = route(path);
    const send = () => {
      if (!r) {
        res.writeHead(404, { 'Content-Type': 'text/html' }).end('<title>Not Found</title>');
        return;
      }
      res.writeHead(r.status ?? 200, { 'Content-Type': r.type ?? 'text/html; charset=utf-8', ...r.headers }).end(r.body);
    };
    if (r?.delayMs) setTimeout(send, r.delayMs);
    else send();
  });
  await new Promise<void>((ok) => server.listen(0, host, ok));
  const port = (server.address() as AddressInfo).port;
  return {
    url: (path = '/') => `http://${host}:${port}${path}`,
    close: () => new Promise<void>((ok) => server.close(() => ok())),
  };
}

// While the interface is being worked on, BRIGHTWREN_UI_DEV_DIR names a
// fresh front-end build to show instead of the one built into the program,
// so no rebuild of the program is needed; the program's own response
// headers (its content policy among them) are kept.
export async function useDevInterface(page: Page): Promise<void> {
  const dir = process.env.BRIGHTWREN_UI_DEV_DIR;
  if (!dir) return;
  const types: Record<string, string> = { html: 'text/html', js: 'text/javascript', css: 'text/css' };
  await page.route(/\/(index\.html|app\.js|app\.css)?(\?.*)?$/, async (route) => {
    const name = new URL(route.request().url()).pathname.slice(1) || 'index.html';
    const file = join(dir, name);
    const real = await route.fetch();
    if (!real.ok() || !existsSync(file)) return route.fulfill({ response: real });
    await route.fulfill({
      response: real,
      body: readFileSync(file),
      headers: { ...real.headers(), 'content-type': types[name.split('.').pop()!] },
    });
  });
}

// Answers the page's file picker titled `title`: saves as `dir`/`file`, or
// opens that file. The picker's first listing is awaited so that it cannot
// replace the folder typed here.
export async function pickFile(page: Page, title: string, dir: string, file: string, save = false): Promise<void> {
  const picker = page.getByRole('dialog', { name: title });
  const folder = picker.getByLabel('Folder');
  await expect(folder).not.toHaveValue('');
  if (save) {
    await picker.getByLabel('File name').fill(join(dir, file));
    await picker.getByRole('button', { name: 'Save' }).click();
  } else {
    await folder.fill(dir);
    await folder.press('Enter');
    await picker.getByRole('option', { name: file }).dblclick();
  }
  await expect(picker).toBeHidden();
}

// One backend per test, with the page opened on it. A failed test prints
// what the program wrote to its standard error and the page's console
// errors, which say why a view came up empty.
export const test = base.extend<{ backend: Backend; app: Page }>({
  backend: async ({}, use, testInfo) => {
    const b = await startBackend();
    await use(b);
    await stopBackend(b);
    if (testInfo.status !== testInfo.expectedStatus && b.stderr()) console.log(`[${testInfo.title}] program's standard error:\n${b.stderr()}`);
  },
  app: async ({ page, backend }, use, testInfo) => {
    const errors: string[] = [];
    page.on('console', (m) => {
      if (m.type() === 'error') errors.push(m.text());
    });
    await useDevInterface(page);
    await page.goto(backend.url);
    await use(page);
    if (testInfo.status !== testInfo.expectedStatus && errors.length) console.log(`[${testInfo.title}] page console errors:\n${errors.join('\n')}`);
  },
});

export { expect } from '@playwright/test';
