// Every screen in dark, light and compact (plus a narrow window), kept as screenshots under the
// artefacts folder, and the layout rules that screenshots alone would not catch.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {ARTIFACTS_DIR, artifactPath, launchBrowser, openApp, startTarget} from './harness.mjs';

const SCREENS = ['home', 'routes', 'split', 'diag', 'settings'];
const FULL = {width: 960, height: 640};
const COMPACT = {width: 430, height: 580};

let target;
let browser;

before(async () => {
  target = await startTarget();
  browser = await launchBrowser({viewport: FULL});
});

after(async () => {
  await browser?.close();
  await target?.stop();
  console.log(`# screenshots in ${ARTIFACTS_DIR}`);
});

// Puts the page in the wanted look through the page's own controls, as a user would.
async function openIn(theme, compact, viewport) {
  const page = await browser.newPage();
  await page.setViewportSize(viewport);
  await openApp(page, target.url);
  // The theme and layout the root element carries (it also names the system, for the fonts).
  const root = () => page.evaluate(() => {
    const {theme, compact} = document.documentElement.dataset;
    return {theme, compact};
  });
  if ((await root()).compact !== String(compact)) await page.click('#btnCompactToggle');
  if ((await root()).theme !== theme) await page.click('#btnThemeQuick');
  assert.deepEqual(await root(), {theme, compact: String(compact)});
  return page;
}

// Content worth looking at: a connected dial with traffic. A backend that cannot connect yet
// leaves the disconnected picture.
async function fillScreens(page) {
  const connected = await page.evaluate(() => window.zelq.vpn.Connect().then(() => true, () => false));
  if (!connected) {
    console.log('# the backend cannot connect yet: screenshots show the disconnected state');
    return;
  }
  await page.waitForFunction(() => document.getElementById('dialStateLabel').textContent === 'ПОДКЛЮЧЕНО');
  await page.waitForFunction(() => document.getElementById('metricRx').textContent !== '0.0 Мбит/с', null, {timeout: 5000});
  await page.waitForTimeout(1200);
}

async function reset(page) {
  await page.evaluate(() => window.zelq.vpn.Disconnect().catch(() => {}));
  await page.evaluate(() => window.zelq.win.SetCompactMode(false).catch(() => {}));
  await page.evaluate(() => window.zelq.vpn.SetTheme('dark').catch(() => {}));
}

async function shootAll(page, look) {
  for (const screen of SCREENS) {
    await page.click(`.nav-btn[data-tab="${screen}"]`);
    if (screen === 'split') await page.waitForTimeout(300); // the running list loads on the first visit
    if (screen === 'diag' && look === 'dark') {
      await page.click('#btnRunDiag');
      await page.waitForFunction(() => document.getElementById('diagVerdictBadge').textContent !== 'ПРОВЕРКА…');
    }
    await page.waitForTimeout(250); // let the eased lines and transitions settle
    await page.screenshot({path: artifactPath(`${look}-${screen}.png`), animations: 'disabled'});
  }
}

async function noHorizontalOverflow(page) {
  return page.evaluate(() => {
    const bad = [];
    for (const sel of ['.app-shell', '.app-body', '#viewport', '.tab-view.active', '.tab-view.active .bento-card', '.home-right', '.sparkline-area']) {
      for (const el of document.querySelectorAll(sel)) {
        if (el.offsetParent === null && sel !== '.app-shell') continue;
        const parent = el.parentElement.getBoundingClientRect();
        const r = el.getBoundingClientRect();
        if (r.right > parent.right + 0.5 || r.left < parent.left - 0.5) bad.push(sel);
      }
    }
    return bad;
  });
}

// Number of tracks of a laid-out grid (the resolved value lists one size per track).
const columns = (page, sel) => page.$eval(sel, (el) => getComputedStyle(el).gridTemplateColumns.split(' ').length);

describe('screens', () => {
  test('dark, full size', async () => {
    const page = await openIn('dark', false, FULL);
    await fillScreens(page);
    await shootAll(page, 'dark');
    await page.click('.nav-btn[data-tab="home"]');
    assert.equal(await columns(page, '.home-grid'), 2);
    assert.deepEqual(await noHorizontalOverflow(page), []);
    // The sparkline canvas spans its area.
    const [area, canvas] = await page.$$eval(['.sparkline-area', '#sparklineCanvas'].join(','), (els) => els.map((e) => e.getBoundingClientRect().width));
    assert.equal(Math.round(canvas), Math.round(area));
    // Full rail: labels and key hints shown, short labels not.
    assert.equal(await page.locator('.nav-btn[data-tab="routes"] .nav-label').isVisible(), true);
    assert.equal(await page.locator('.nav-btn[data-tab="routes"] .nav-short').isVisible(), false);
    assert.equal(await page.locator('.rail-status-card').isVisible(), true);
    await reset(page);
    await page.close();
  });

  test('light, full size: every token switches and the rail background changes', async () => {
    const page = await openIn('light', false, FULL);
    const tokens = await page.evaluate(() => {
      const s = getComputedStyle(document.documentElement);
      const rail = getComputedStyle(document.querySelector('.nav-rail')).backgroundColor;
      return {bento: s.getPropertyValue('--bg-bento').trim(), text: s.getPropertyValue('--text-primary').trim(),
        muted: s.getPropertyValue('--text-muted').trim(), red: s.getPropertyValue('--led-red').trim(), rail};
    });
    assert.deepEqual(tokens, {bento: '#ffffff', text: '#111114', muted: '#71717a', red: '#e11d1d', rail: 'rgba(255, 255, 255, 0.45)'});
    await fillScreens(page);
    await shootAll(page, 'light');
    await reset(page);
    await page.close();
  });

  test('compact: strip rail with short labels, single-column grids, and back', async () => {
    const page = await openIn('dark', true, COMPACT);
    await fillScreens(page);
    await shootAll(page, 'compact');
    await page.click('.nav-btn[data-tab="home"]');
    assert.equal(await page.locator('.nav-btn[data-tab="routes"] .nav-short').isVisible(), true);
    assert.equal(await page.locator('.nav-btn[data-tab="routes"] .nav-label').isVisible(), false);
    assert.equal(await page.locator('.nav-kbd').first().isVisible(), false);
    assert.equal(await page.locator('.rail-foot').isVisible(), false);
    assert.equal(await page.locator('.edition-tag').isVisible(), false);
    assert.equal(await columns(page, '.nav-list'), 5);
    for (const [screen, grid] of [['routes', '.routes-grid'], ['diag', '.diag-grid'], ['settings', '.settings-grid'], ['home', '.home-grid']]) {
      await page.click(`.nav-btn[data-tab="${screen}"]`);
      assert.equal(await columns(page, grid), 1, grid);
      assert.deepEqual(await noHorizontalOverflow(page), [], screen);
    }
    const dial = await page.$eval('#dialHitArea', (e) => e.getBoundingClientRect().width);
    assert.ok(Math.abs(dial - 248 * 0.88) < 1, `dial ${dial}`);

    await page.click('#btnCompactToggle');
    await page.setViewportSize(FULL);
    await page.waitForFunction(() => document.documentElement.dataset.compact === 'false');
    assert.equal(await columns(page, '.home-grid'), 2);
    assert.equal(await page.locator('.nav-btn[data-tab="routes"] .nav-label').isVisible(), true);
    await reset(page);
    await page.close();
  });

  test('a window of 720 px or less gets the single-column layout without the compact attribute', async () => {
    const page = await openIn('dark', false, {width: 700, height: 600});
    assert.equal(await page.getAttribute('html', 'data-compact'), 'false');
    assert.equal(await columns(page, '.home-grid'), 1);
    assert.equal(await columns(page, '.nav-list'), 5);
    assert.equal(await page.locator('.title-pill').first().isVisible(), false);
    // Title bar and dial keep their full-layout form.
    assert.equal(await page.$eval('.titlebar', (e) => getComputedStyle(e).paddingLeft), '14px');
    assert.equal(Math.round(await page.$eval('#dialHitArea', (e) => e.getBoundingClientRect().width)), 248);
    await page.screenshot({path: artifactPath('narrow-home.png'), animations: 'disabled'});
    await page.setViewportSize({width: 721, height: 600});
    assert.equal(await columns(page, '.nav-list'), 1);
    // At the full layout's minimum width the overview stacks instead of clipping its right column.
    await page.setViewportSize({width: 820, height: 560});
    assert.equal(await columns(page, '.home-grid'), 1);
    assert.deepEqual(await noHorizontalOverflow(page), []);
    await page.screenshot({path: artifactPath('min-full-home.png'), animations: 'disabled'});
    await page.close();
  });

  test('hidden always wins over a class display, and toasts share the right edge without covering each other', async () => {
    const page = await openIn('dark', false, FULL);
    assert.equal(await page.$eval('#reprobeStatusBar', (e) => getComputedStyle(e).display), 'none');
    for (const id of ['#undoToast', '#infoToast', '#linkToast']) {
      assert.equal(await page.$eval(id, (e) => getComputedStyle(e).display), 'none', id);
    }
    await page.evaluate(() => {
      for (const id of ['undoToast', 'infoToast', 'linkToast']) document.getElementById(id).hidden = false;
    });
    const boxes = await page.$$eval('.toast', (els) => els.map((e) => {
      const r = e.getBoundingClientRect();
      return {id: e.id, right: Math.round(innerWidth - r.right), bottom: Math.round(innerHeight - r.bottom),
        top: Math.round(r.top), rectBottom: Math.round(r.bottom)};
    }));
    const byId = Object.fromEntries(boxes.map((b) => [b.id, b]));
    assert.deepEqual(boxes.map((b) => b.right), [18, 18, 18]);
    assert.deepEqual([byId.undoToast.bottom, byId.infoToast.bottom], [18, 18]);
    // The link toast stays readable while an undo toast is up: stacked above it, not under it.
    assert.ok(byId.linkToast.rectBottom <= byId.undoToast.top + 1,
      `link toast ${JSON.stringify(byId.linkToast)} overlaps ${JSON.stringify(byId.undoToast)}`);
    await page.close();
  });

  test('no network resources: every request stays on the page origin', async () => {
    const page = await browser.newPage();
    const origins = new Set();
    page.on('request', (r) => origins.add(new URL(r.url()).origin));
    await openApp(page, target.url);
    await page.waitForTimeout(300);
    assert.deepEqual([...origins], [new URL(target.url).origin]);
    await page.close();
  });
});
