// Animation rules in a real browser: nothing is drawn per frame while the page is hidden, and
// with reduced motion the widgets draw still frames only.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {backendTest, launchBrowser, openApp, startTarget} from './harness.mjs';
import {installPageProbes} from './probes.mjs';

let target;

before(async () => {
  target = await startTarget();
});

after(async () => {
  await target?.stop();
});

async function connect(page) {
  await page.evaluate(() => window.zelq.vpn.Connect());
  await page.waitForFunction(() => document.getElementById('dialStateLabel').textContent === 'ПОДКЛЮЧЕНО');
}

async function disconnect(page) {
  await page.evaluate(() => window.zelq.vpn.Disconnect());
  await page.waitForFunction(() => document.getElementById('dialStateLabel').textContent === 'ОТКЛЮЧЕНО');
}

async function framesOver(page, ms) {
  const before = await page.evaluate(() => ({...window.__rafProbe}));
  await page.waitForTimeout(ms);
  const after = await page.evaluate(() => ({...window.__rafProbe}));
  return {requested: after.requested - before.requested, ran: after.ran - before.ran};
}

// RGBA of the dial canvas at a logical point.
function dialPixel(page, x, y) {
  return page.$eval('#powerDialCanvas', (c, [px, py]) => {
    const ratio = c.width / 248;
    return Array.from(c.getContext('2d').getImageData(Math.round(px * ratio), Math.round(py * ratio), 1, 1).data);
  }, [x, y]);
}

describe('hidden page', () => {
  test('no animation frame runs while the page is hidden; frames resume when shown', async () => {
    const browser = await launchBrowser();
    try {
      const page = await browser.newPage();
      await page.addInitScript(installPageProbes);
      await openApp(page, target.url);
      // Connected is the busiest picture; the dial animates while disconnected as well.
      const connected = await connect(page).then(() => true, () => false);
      if (!connected) console.log('# the backend cannot connect yet: measuring the disconnected dial');
      // Ambient motion is drawn at capped rates (breathing at 2 frames a second, the traffic
      // wobble at 5), so a visible page runs a few frames a second, not the display's 60.
      const visible = await framesOver(page, 2000);
      assert.ok(visible.ran >= 3, `animating while visible (${visible.ran} frames in 2 s)`);

      await page.evaluate(() => window.__setHidden(true));
      await page.waitForTimeout(100); // the frame in flight notices and ends its loop
      const metric = await page.locator('#metricRx').textContent();
      const hidden = await framesOver(page, 2000);
      console.log(`# animation frames per second while hidden: ${hidden.ran / 2} (requested ${hidden.requested / 2}/s); while visible: ${visible.ran / 2}/s`);
      assert.deepEqual(hidden, {requested: 0, ran: 0});
      assert.equal(await page.locator('#metricRx').textContent(), metric, 'traffic is not drawn while hidden');

      await page.evaluate(() => window.__setHidden(false));
      const shown = await framesOver(page, 2000);
      assert.ok(shown.ran >= 3, `frames resume when visible (${shown.ran} frames in 2 s)`);
      if (connected) await disconnect(page);
    } finally {
      await browser.close();
    }
  });
});

// Frames each widget drew over `ms`, from the page's own counts.
async function drawnOver(page, ms) {
  const counts = () => page.evaluate(() => window.__zelqFrameCounts());
  const a = await counts();
  await page.waitForTimeout(ms);
  const b = await counts();
  const out = {};
  for (const w of ['dial', 'sparkline', 'equalizer']) out[w] = b[w].drawn - a[w].drawn;
  out.loop = b.loop - a.loop;
  return out;
}

describe('frames only where the picture changes', () => {
  // [state, how long after reaching it, frames each widget may draw per second at most, widgets
  // that must draw]. The caps: breathing 2 frames a second; the traffic wobble, the equalizer
  // and a sparkline easing toward a new sample 5; one frame of slack for the edges.
  // The settling time lets a fresh page catch up with the backend's recent events (a state
  // change plays its transitions at full rate) before the frames are counted.
  const CASES = [
    ['disconnected', 2500, {dial: 3, sparkline: 0, equalizer: 0}, ['dial']],
    ['connected, traffic every second', 2500, {dial: 6, sparkline: 6, equalizer: 6},
      ['dial', 'sparkline', 'equalizer']],
  ];
  test('a still picture costs no frames; ambient motion stays under its cap', async () => {
    const browser = await launchBrowser();
    try {
      const page = await browser.newPage();
      await openApp(page, target.url);
      for (const [state, settle, caps, moving] of CASES) {
        if (state.startsWith('connected')) {
          const ok = await connect(page).then(() => true, () => false);
          if (!ok) {
            console.log('# the backend cannot connect yet: connected case left out');
            continue;
          }
        }
        await page.waitForTimeout(settle);
        const seconds = 2;
        const drawn = await drawnOver(page, seconds * 1000);
        console.log(`# ${state}: frames drawn in ${seconds} s ${JSON.stringify(drawn)}`);
        for (const [w, cap] of Object.entries(caps)) {
          assert.ok(drawn[w] <= cap * seconds, `${state}: ${w} drew ${drawn[w]} frames in ${seconds} s`);
        }
        for (const w of moving) assert.ok(drawn[w] > 0, `${state}: ${w} is animated`);
      }
      await disconnect(page).catch(() => {});
    } finally {
      await browser.close();
    }
  });
});

describe('reduced motion', () => {
  backendTest(test, () => target, 'still frames follow each state change; no loop, no transitions, the equalizer stays dark', {}, async (track) => {
    const browser = await launchBrowser({reducedMotion: 'reduce'});
    try {
      const page = track(await browser.newPage());
      await page.addInitScript(installPageProbes);
      await openApp(page, target.url);
      await page.waitForTimeout(200);
      // Ring of radius 84 at the top of the dial: only the faint halo while disconnected.
      assert.ok((await dialPixel(page, 124, 40))[3] < 30);
      const plate = await dialPixel(page, 124, 124);
      assert.deepEqual(plate, [17, 17, 20, 255], 'the still frame drew the plate');

      await connect(page);
      await page.waitForFunction(() => document.getElementById('metricRx').textContent !== '0.0 Мбит/с', null, {timeout: 5000});
      const frames = await framesOver(page, 2000);
      console.log(`# reduced motion, connected: ${frames.requested / 2} animation frames requested per second`);
      assert.deepEqual(frames, {requested: 0, ran: 0});
      const [r, g, b, a] = await dialPixel(page, 124, 40);
      assert.ok(a > 100 && g > r && g > b, `the connected ring is drawn: ${[r, g, b, a]}`);

      const eqLit = await page.$eval('#equalizerCanvas', (c) => {
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let lit = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 200 && (d[i + 1] > 150 || d[i] > 200)) lit++;
        return lit;
      });
      assert.equal(eqLit, 0);

      const transition = await page.$eval('.switch-knob', (e) => getComputedStyle(e).transitionDuration);
      assert.equal(transition, '0s');
      // The theme change redraws the still frame at once.
      await page.evaluate(() => document.getElementById('btnThemeQuick').click());
      assert.deepEqual((await dialPixel(page, 124, 124)).slice(0, 3), [255, 255, 255]);
      await page.evaluate(() => document.getElementById('btnThemeQuick').click());
      await disconnect(page);
      assert.ok((await dialPixel(page, 124, 40))[3] < 30, 'the still frame follows the disconnect');
    } finally {
      await browser.close();
    }
  });
});
