// The five screens in WebKitGTK, the engine the desktop app renders with, in the dark and light
// themes and in the compact window: screenshots kept as artefacts, and every visible element's
// box compared with Chromium's on the same data, so a layout rule that one engine reads
// differently shows up as drift. Boxes, not pixels: the engines measure text differently
// (WebKitGTK advances glyphs by whole pixels, so its text is a little wider and a description
// may wrap onto one more line), so a width may differ by a share of itself, a position by what
// the text before it adds up to, and heights, which follow the number of lines, are not
// compared. A rule read differently (a grid that does not split, a missing gap, an element shown
// in one engine only) moves boxes by far more.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {openChromium, openWebKit, webkitMissing} from './engines.mjs';
import {ARTIFACTS_DIR, artifactPath} from './harness.mjs';
import {withState} from './scripted_bridge.mjs';
import {startScriptedBackend} from './scripted_backend.mjs';

const SCREENS = ['home', 'routes', 'split', 'diag', 'settings'];
const LOOKS = [
  ['dark', {theme: 'dark'}, {width: 960, height: 640}],
  ['light', {theme: 'light'}, {width: 960, height: 640}],
  ['compact', {theme: 'dark', compactMode: true}, {width: 430, height: 580}],
];
// How far a box may move or grow between the engines: a few pixels, plus a share of x and of the
// width (text inside), and a larger one of y (lines above may wrap).
const SLACK_PX = 6;
const SHARES = [0.03, 0.1, 0.12];

function drifted(cr, wk) {
  return SHARES.some((share, i) => Math.abs(cr[i] - wk[i]) > SLACK_PX + Math.abs(cr[i]) * share);
}

// No transitions: every box is where it ends up the moment it is measured.
const STILL = `(() => {
  const style = document.createElement('style');
  style.textContent = '*, *::before, *::after { transition: none !important; animation: none !important; }';
  document.documentElement.appendChild(style);
})();`;

// Runs in the page: the box of every element shown on the current screen, by a stable name (its
// id, or its class path and place among its kind).
function visibleBoxes() {
  const out = {};
  const seen = new Map();
  const active = document.querySelector('.tab-view.active');
  const roots = [document.querySelector('.titlebar'), document.querySelector('.nav-rail'), active];
  for (const root of roots) {
    if (!root) continue;
    for (const el of [root, ...root.querySelectorAll('*')]) {
      if (el.closest('svg') && el.tagName.toLowerCase() !== 'svg') continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
      let name = el.id;
      if (!name) {
        const kind = `${el.tagName.toLowerCase()}.${[...el.classList].sort().join('.')}`;
        const n = seen.get(kind) || 0;
        seen.set(kind, n + 1);
        name = `${kind}#${n}`;
      }
      out[name] = [r.x, r.y, r.width, r.height].map((v) => Math.round(v * 10) / 10);
    }
  }
  return out;
}

const missing = webkitMissing();

describe('WebKitGTK layout against Chromium', {skip: missing || false}, () => {
  let backend;
  let webkit;
  let chromium;

  before(async () => {
    backend = await startScriptedBackend();
    webkit = await openWebKit();
    chromium = await openChromium();
  });

  after(async () => {
    await webkit?.close();
    await chromium?.close();
    await backend?.stop();
    console.log(`# screenshots in ${ARTIFACTS_DIR}`);
  });

  // One engine through the five screens on the same data; returns the boxes by screen.
  async function shootAll(s, look, overrides, viewport) {
    backend.reset({
      state: withState({
        status: 'connected', selectionReason: 'Автовыбор EWMA: Прага (38 мс, стабильный канал)', ...overrides,
      }),
      head: STILL,
    });
    await s.setViewport(viewport);
    await s.open(backend.url);
    await s.waitFor(() => document.querySelectorAll('.route-item').length > 0);
    const boxes = {};
    for (const screen of SCREENS) {
      await s.evaluate((tab) => document.querySelector(`.nav-btn[data-tab="${tab}"]`).click(), screen);
      if (screen === 'split') await s.waitFor(() => document.querySelectorAll('#runningAppsList .app-chip').length > 0);
      await s.screenshot(artifactPath(`${s.name}-${look}-${screen}.png`));
      boxes[screen] = await s.evaluate(visibleBoxes);
    }
    return boxes;
  }

  for (const [look, overrides, wanted] of LOOKS) {
    test(`${look}: the five screens keep Chromium's boxes`, async () => {
      const webkitBoxes = await shootAll(webkit, look, overrides, wanted);
      // MiniBrowser's window has a minimum width (447 px, above the compact 430): Chromium gets
      // the size WebKitGTK really has.
      const [width, height] = await webkit.evaluate(() => [innerWidth, innerHeight]);
      const chromiumBoxes = await shootAll(chromium, look, overrides, {width, height});
      const drift = [];
      for (const screen of SCREENS) {
        const wk = webkitBoxes[screen];
        const cr = chromiumBoxes[screen];
        const names = Object.keys(cr);
        assert.ok(names.length > 20, `${screen}: ${names.length} boxes measured`);
        for (const name of names) {
          if (!(name in wk)) {
            drift.push(`${screen} ${name}: shown in Chromium only`);
            continue;
          }
          if (drifted(cr[name], wk[name])) drift.push(`${screen} ${name}: chromium ${cr[name]} webkitgtk ${wk[name]}`);
        }
        for (const name of Object.keys(wk)) {
          if (!(name in cr)) drift.push(`${screen} ${name}: shown in WebKitGTK only`);
        }
      }
      assert.deepEqual(drift, []);
    });
  }
});
