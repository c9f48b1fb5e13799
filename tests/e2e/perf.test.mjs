// Start-up measurements in the browser, printed and never asserted: time from navigation to the
// first painted frame with the real state, the script work before it, and the page weight.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {FRONTEND_DIR, launchBrowser, openApp, startTarget} from './harness.mjs';
import {installPageProbes} from './probes.mjs';

const RUNS = 7;
let target;
let browser;

before(async () => {
  target = await startTarget();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await target?.stop();
});

const median = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fmt = (v) => v.toFixed(1);

function listFiles(dir) {
  return fs.readdirSync(dir, {withFileTypes: true}).flatMap((e) => {
    const p = path.join(dir, e.name);
    return e.isDirectory() ? listFiles(p) : [p];
  });
}

test('start-up timings and page weight', async () => {
  const rows = [];
  for (let i = 0; i < RUNS; i++) {
    const page = await browser.newPage();
    await page.addInitScript(installPageProbes, {visibility: false});
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Performance.enable');
    await openApp(page, target.url);
    const m = await page.evaluate(() => {
      const paint = Object.fromEntries(performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]));
      const mark = (n) => performance.getEntriesByName(n)[0]?.startTime ?? NaN;
      const res = performance.getEntriesByType('resource').concat(performance.getEntriesByType('navigation'));
      return {
        firstFrame: window.__firstFrame.at,
        firstFrameState: window.__firstFrame.dialState,
        firstPaint: paint['first-paint'] ?? NaN,
        fcp: paint['first-contentful-paint'] ?? NaN,
        initStart: mark('zelq:init-start'),
        initSyncEnd: mark('zelq:init-sync-end'),
        ready: mark('zelq:ready'),
        transferred: res.reduce((n, r) => n + (r.decodedBodySize || 0), 0),
      };
    });
    const metrics = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value]));
    m.scriptMsToReady = metrics.ScriptDuration * 1000;
    rows.push(m);
    await page.close();
  }
  const col = (k) => median(rows.map((r) => r[k]));
  console.log(`# target: ${target.kind}, ${RUNS} loads, medians`);
  console.log(`#   navigation -> first painted frame (real state shown): ${fmt(col('firstPaint'))} ms (first frame callback ${fmt(col('firstFrame'))} ms, FCP ${fmt(col('fcp'))} ms)`);
  console.log(`#   controller start-up work before first paint (init, synchronous): ${fmt(col('initSyncEnd') - col('initStart'))} ms`);
  console.log(`#   navigation -> controller start: ${fmt(col('initStart'))} ms; -> bridge ready: ${fmt(col('ready'))} ms`);
  console.log(`#   all script execution until bridge ready (CDP ScriptDuration): ${fmt(col('scriptMsToReady'))} ms`);
  console.log(`#   bytes loaded by the page (decoded): ${col('transferred')}`);
  assert.ok(rows.every((r) => r.firstFrameState), 'the first frame found the page drawn');

  const files = listFiles(FRONTEND_DIR).filter((f) => /\.(html|css|js)$/.test(f));
  let total = 0;
  for (const f of files) {
    const size = fs.statSync(f).size;
    total += size;
    console.log(`#   ${path.relative(FRONTEND_DIR, f)}: ${size} B`);
  }
  console.log(`#   page weight (HTML + CSS + JS, uncompressed): ${total} B (${(total / 1024).toFixed(1)} KiB) in ${files.length} files`);
});
