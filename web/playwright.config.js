// Browser tests of the interface page against the real agent (see tests/agent.js). Debian's
// Chromium is used, never a downloaded browser.
import { defineConfig } from '@playwright/test';

export default defineConfig({
  testDir: 'tests',
  globalSetup: './tests/global-setup.js',
  workers: Number(process.env.KORVANE_BROWSER_WORKERS || 2),
  timeout: 90000,
  expect: { timeout: 10000 },
  reporter: process.env.CI ? [['list'], ['html', { open: 'never' }]] : 'list',
  use: {
    browserName: 'chromium',
    launchOptions: { executablePath: process.env.KORVANE_CHROMIUM || '/usr/bin/chromium' },
    viewport: { width: 1280, height: 800 },
    locale: 'ru-RU',
    timezoneId: 'UTC',
    trace: 'retain-on-failure',
  },
});
