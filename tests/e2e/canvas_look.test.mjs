// The canvas widgets' pictures at fixed animation times, pixel by pixel, in both engines, against
// pictures kept under canvas_golden/ (one folder per engine: the engines anti-alias differently).
// Each case drives a widget of its own, off the page's loop, through the same calls the
// controller makes and frames of a fixed step, so the picture depends only on the animation time.
// At 60 frames a second the picture must equal the kept one. Paced as the loop paces it (each
// frame one of the widget's own intervals: the display's rate during transitions, the capped
// rates of ambient motion, no frame while the picture stands still) and at 30 frames a second,
// the same animation time must give nearly the same picture: a capped rate changes when frames
// are drawn, not what they show.
//
// LODESTEL_WRITE_CANVAS_GOLDEN=1 writes the kept pictures anew (from the 60 fps run) instead of
// comparing: only for a change of the look that is meant. LODESTEL_CANVAS_PAGES names another
// copy of the pages to draw with (for example the pages before a change, to keep their look).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {after, before, describe, test} from 'node:test';

import {engines} from './engines.mjs';
import {artifactPath, startStaticServer} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const GOLDEN_DIR = path.join(here, 'canvas_golden');
const WRITE = process.env.LODESTEL_WRITE_CANVAS_GOLDEN === '1';
const PAGES = process.env.LODESTEL_CANVAS_PAGES ? path.resolve(process.env.LODESTEL_CANVAS_PAGES) : undefined;

// [name, widget, script of calls]. A script is a list of [call, ...args]; "advance" runs frames
// of the chosen pace for that many seconds of animation time, "theme" sets the root's theme.
const CASES = [
  ['dial-disconnected-dark', 'dial', [['advance', 0.6]]],
  ['dial-disconnected-light', 'dial', [['theme', 'light'], ['advance', 1.3]]],
  ['dial-connecting', 'dial', [['setState', 'connecting'], ['setProgress', 0.45], ['advance', 0.9]]],
  ['dial-ripple', 'dial', [['setState', 'connecting'], ['setProgress', 0.9], ['advance', 0.5],
    ['setTrafficAmplitude', 12], ['setState', 'connected'], ['advance', 0.3]]],
  ['dial-connected-traffic', 'dial', [['setState', 'connected'], ['setTrafficAmplitude', 25],
    ['advance', 1.5]]],
  ['spark-easing', 'spark', [['pushSample', 4, 1], ['advance', 1], ['pushSample', 12, 2],
    ['advance', 1], ['pushSample', 30, 6], ['advance', 1], ['pushSample', 18, 3], ['advance', 1],
    ['pushSample', 22, 9], ['advance', 0.2]]],
  ['eq-activity', 'eq', [['setActivity', 8], ['advance', 0.75]]],
  ['eq-idle', 'eq', [['setActivity', 8], ['advance', 0.5], ['setActivity', 0], ['advance', 0.5]]],
];

// Paces compared: a fixed step in seconds, or 'loop' for the widget's own intervals on a 60 Hz
// display.
const FULL_STEP = 1 / 60;
const OTHER_PACES = ['loop', 1 / 30];
const paceName = (pace) => (pace === 'loop' ? 'the loop\'s pace' : `${Math.round(1 / pace)} fps`);
// At a capped rate a pixel may differ by a little (easing taken in larger steps, an edge moved
// by a fraction of a pixel); pictures that differ in substance differ in far more pixels.
const CAPPED_DIFF_LEVEL = 24;
// At 60 fps the same frames are drawn as before, but WebKitGTK's rasteriser may still set an edge
// pixel or two differently depending on what the canvas drew before (a widget that skips
// unchanged frames draws less often): a handful of pixels in ten thousand, never a shape.
const FULL_DIFF_SHARE = 0.0002;
const CAPPED_DIFF_SHARE = 0.01;

// Runs in the page: draws one case and returns the canvas as PNG data, with the frames drawn.
async function drawCase([name, widget, script, pace]) {
  const {NothingPowerDial} = await import('/js/canvas/power_dial.js');
  const {NothingSparkline, NothingEqualizer} = await import('/js/canvas/sparkline.js');
  const root = document.documentElement;
  const theme = root.getAttribute('data-theme');
  const canvas = document.createElement('canvas');
  const make = {dial: NothingPowerDial, spark: NothingSparkline, eq: NothingEqualizer}[widget];
  // Everything below runs without yielding, so no frame of the page's loop falls in between:
  // only the frames stepped here move the picture.
  const w = new make(canvas);
  const display = 1 / 60;
  // The step of the next frame: a display frame at full rate, else the widget's interval
  // (a whole number of display frames, as the loop gets them); null while nothing moves.
  const nextStep = () => {
    if (pace !== 'loop') return pace;
    const ms = w.frameInterval();
    if (ms === Infinity) return null;
    return Math.max(1, Math.round(ms / 1000 / display)) * display;
  };
  let frames = 0;
  try {
    for (const [call, ...args] of script) {
      if (call === 'theme') {
        root.setAttribute('data-theme', args[0]);
      } else if (call === 'advance') {
        // Exactly the given time: whole steps, then what remains of it.
        let left = args[0];
        while (left > 1e-9) {
          const step = nextStep();
          if (step === null) break;
          const dt = Math.min(step, left);
          w.frameStep(dt);
          frames += 1;
          left -= dt;
        }
      } else {
        w[call](...args);
      }
    }
    w.drawFrame(0);
    return {png: canvas.toDataURL('image/png'), frames};
  } finally {
    w.destroy();
    root.setAttribute('data-theme', theme);
  }
}

// Runs in the page: compares two PNG pictures; the count of pixels whose largest channel
// difference is above `level`, and the largest difference.
async function comparePictures([a, b, level]) {
  const load = (src) => new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('undecodable picture'));
    img.src = src;
  });
  const [ia, ib] = await Promise.all([load(a), load(b)]);
  if (ia.width !== ib.width || ia.height !== ib.height) {
    return {size: [[ia.width, ia.height], [ib.width, ib.height]]};
  }
  const pixels = (img) => {
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(img, 0, 0);
    return ctx.getImageData(0, 0, c.width, c.height).data;
  };
  const pa = pixels(ia);
  const pb = pixels(ib);
  let over = 0;
  let max = 0;
  for (let i = 0; i < pa.length; i += 4) {
    let d = 0;
    for (let k = 0; k < 4; k++) d = Math.max(d, Math.abs(pa[i + k] - pb[i + k]));
    if (d > level) over++;
    if (d > max) max = d;
  }
  return {over, max, total: pa.length / 4};
}

const dataUrl = (file) => `data:image/png;base64,${fs.readFileSync(file).toString('base64')}`;
const writePng = (file, url) => fs.writeFileSync(file, Buffer.from(url.split(',')[1], 'base64'));

for (const [engine, open, missing] of engines()) {
  describe(`canvas pictures in ${engine}`, {skip: missing || false}, () => {
    let server;
    let s;

    before(async () => {
      server = await startStaticServer(PAGES);
      s = await open();
      await s.open(server.url);
    });

    after(async () => {
      await s?.close();
      await server?.stop();
    });

    test('at 60 frames a second every picture is the kept one; at the loop\'s pace and at 30 fps nearly', async () => {
      const dir = path.join(GOLDEN_DIR, engine);
      fs.mkdirSync(dir, {recursive: true});
      const failures = [];
      for (const [name, widget, script] of CASES) {
        const golden = path.join(dir, `${name}.png`);
        const full = (await s.evaluate(drawCase, [name, widget, script, FULL_STEP])).png;
        writePng(artifactPath(`canvas-${engine}-${name}.png`), full);
        if (WRITE) {
          writePng(golden, full);
          continue;
        }
        assert.ok(fs.existsSync(golden), `${golden} is missing (LODESTEL_WRITE_CANVAS_GOLDEN=1 writes it)`);
        const kept = dataUrl(golden);
        const same = await s.evaluate(comparePictures, [full, kept, 2]);
        if (same.size || same.over > same.total * FULL_DIFF_SHARE) {
          failures.push(`${name} at 60 fps: ${JSON.stringify(same)}`);
        }
        for (const pace of OTHER_PACES) {
          const other = await s.evaluate(drawCase, [name, widget, script, pace]);
          const near = await s.evaluate(comparePictures, [other.png, kept, CAPPED_DIFF_LEVEL]);
          console.log(`# ${engine} ${name} at ${paceName(pace)} (${other.frames} frames): ${near.over} of ${near.total} pixels differ by more than ${CAPPED_DIFF_LEVEL} (largest ${near.max})`);
          if (near.size || near.over > near.total * CAPPED_DIFF_SHARE) {
            writePng(artifactPath(`canvas-${engine}-${name}-${pace === 'loop' ? 'loop' : Math.round(1 / pace) + 'fps'}.png`), other.png);
            failures.push(`${name} at ${paceName(pace)}: ${JSON.stringify(near)}`);
          }
        }
      }
      assert.deepEqual(failures, []);
    });
  });
}
