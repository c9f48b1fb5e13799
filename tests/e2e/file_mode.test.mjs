// The page opened straight from disk, with no backend: it never asks for the bridge script and
// runs every screen on the simulated bridge. Chromium loads module scripts from file: pages only
// with --allow-file-access-from-files, which a designer opening the file uses as well.

import assert from 'node:assert/strict';
import path from 'node:path';
import {pathToFileURL} from 'node:url';
import {test} from 'node:test';

import {FRONTEND_DIR, launchBrowser, openApp} from './harness.mjs';

test('a page opened from disk runs on the simulated bridge', async () => {
  const browser = await launchBrowser({args: ['--allow-file-access-from-files']});
  try {
    const page = await browser.newPage();
    const requested = [];
    page.on('request', (r) => requested.push(r.url()));
    await openApp(page, pathToFileURL(path.join(FRONTEND_DIR, 'index.html')).href);
    assert.equal(await page.evaluate(() => window.zelq.isMock), true);
    assert.equal(requested.some((u) => u.includes('zelq-bridge')), false, 'no fetch of the bridge script');
    assert.ok(requested.every((u) => u.startsWith('file:') || u.startsWith('data:')), requested.join(' '));

    await page.locator('body').press('Space');
    await page.waitForFunction(() => document.getElementById('dialStateLabel').textContent === 'ПОДКЛЮЧЕНО');
    await page.keyboard.press('Control+2');
    await page.waitForFunction(() => document.querySelectorAll('.route-item').length === 6);
    await page.keyboard.press('Control+4');
    await page.click('#btnRunDiag');
    await page.waitForFunction(() => document.getElementById('diagVerdictBadge').textContent === 'ВСЕ СИСТЕМЫ В НОРМЕ');
  } finally {
    await browser.close();
  }
});
