import { defineConfig } from '@playwright/test';

// Debian's Chromium drives the interface served by `brightwren serve`; no
// browser is ever downloaded.
export default defineConfig({
  testDir: './e2e',
  timeout: 90_000,
  expect: { timeout: 15_000 },
  workers: 1,
  reporter: [['list']],
  outputDir: 'test-results',
  use: {
    viewport: { width: 1380, height: 860 },
    launchOptions: {
      executablePath: process.env.BRIGHTWREN_CHROMIUM || '/usr/bin/chromium',
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    },
    screenshot: 'only-on-failure',
  },
});
