// The canvas widgets against a recording 2D context and a scripted page (visibility, reduced
// motion, animation frames, timers and the clock), so their frame rules can be checked without a
// browser.

import assert from 'node:assert/strict';
import {afterEach, beforeEach, describe, test} from 'node:test';

const page = {
  hidden: false, reduced: false, theme: 'dark', frames: new Map(), timers: new Map(), nextId: 1, listeners: [],
};
let clock = 0;

globalThis.devicePixelRatio = 3;
globalThis.matchMedia = (q) => ({matches: q.includes('reduce') ? page.reduced : false});
globalThis.requestAnimationFrame = (cb) => {
  const id = page.nextId++;
  page.frames.set(id, cb);
  return id;
};
globalThis.cancelAnimationFrame = (id) => page.frames.delete(id);
globalThis.setTimeout = (cb, ms) => {
  const id = page.nextId++;
  page.timers.set(id, {cb, at: clock + Math.max(0, Number(ms) || 0)});
  return id;
};
globalThis.clearTimeout = (id) => page.timers.delete(id);
Object.defineProperty(globalThis, 'performance', {value: {now: () => clock}, configurable: true, writable: true});
globalThis.document = {
  get hidden() { return page.hidden; },
  documentElement: {getAttribute: (n) => (n === 'data-theme' ? page.theme : null)},
  addEventListener: (type, fn) => page.listeners.push(fn),
  removeEventListener: (type, fn) => { page.listeners = page.listeners.filter((f) => f !== fn); },
};

const {NothingPowerDial} = await import('../../frontend/js/canvas/power_dial.js');
const {NothingSparkline, NothingEqualizer} = await import('../../frontend/js/canvas/sparkline.js');
const {scheduler} = await import('../../frontend/js/canvas/frame_loop.js');

// n display frames `ms` apart: the clock moves on, the timers due by then fire, then the
// animation frames asked for so far run.
function runFrames(n, ms = 16) {
  for (let i = 0; i < n; i++) {
    clock += ms;
    for (const [id, t] of [...page.timers.entries()].sort((a, b) => a[1].at - b[1].at)) {
      if (t.at > clock || !page.timers.has(id)) continue;
      page.timers.delete(id);
      t.cb();
    }
    const pending = [...page.frames.entries()];
    page.frames.clear();
    for (const [, cb] of pending) cb(clock);
  }
}

function setHidden(hidden) {
  page.hidden = hidden;
  for (const fn of page.listeners.slice()) fn();
}

class RecordingContext {
  constructor() { this.ops = []; this.fillStyle = ''; this.strokeStyle = ''; }
  setTransform(...a) { this.transform = a; }
  clearRect() { this.ops.push({op: 'clear'}); }
  beginPath() { this.path = []; }
  arc(x, y, r, a0, a1) { this.path.push({x, y, r, a0, a1}); }
  moveTo() {}
  lineTo() {}
  bezierCurveTo() {}
  closePath() {}
  fillRect(x, y, w, h) { this.ops.push({op: 'fillRect', x, y, w, h, style: this.fillStyle}); }
  fill() { this.ops.push({op: 'fill', path: this.path, style: this.fillStyle}); }
  stroke() { this.ops.push({op: 'stroke', path: this.path, style: this.strokeStyle, width: this.lineWidth}); }
  save() {}
  restore() {}
  createRadialGradient() { return {addColorStop() {}}; }
  createLinearGradient() { return {addColorStop() {}}; }
  // Operations of the last frame only.
  frame() {
    const i = this.ops.map((o) => o.op).lastIndexOf('clear');
    return this.ops.slice(i);
  }
}

function canvas(width = 0, height = 0) {
  const ctx = new RecordingContext();
  return {ctx, width: 0, height: 0, style: {}, getContext: () => ctx, getBoundingClientRect: () => ({width, height})};
}

const TAU = Math.PI * 2;
const progressArc = (ctx) => ctx.frame().find((o) => o.op === 'stroke' && o.style === '#ff2e2e' && o.path[0]?.r === 84);

beforeEach(() => {
  // Widgets of earlier tests leave the one loop.
  for (const w of [...scheduler.widgets]) w.destroy();
  page.timers.clear();
  page.hidden = false;
  page.reduced = false;
  page.theme = 'dark';
  page.frames.clear();
  page.listeners = [];
});

afterEach(() => page.frames.clear());

describe('power dial', () => {
  test('pixel buffer follows the device pixel ratio, capped at 2.5', () => {
    const c = canvas();
    new NothingPowerDial(c);
    assert.equal(c.width, 620);
    assert.equal(c.height, 620);
    assert.deepEqual(c.ctx.transform, [2.5, 0, 0, 2.5, 0, 0]);
  });

  test('progress arc: full turn for 1.7, minimum 0.08 of a turn for a non-number', () => {
    const c = canvas();
    const dial = new NothingPowerDial(c);
    dial.setState('connecting');
    dial.setProgress(1.7);
    runFrames(60, 50);
    let arc = progressArc(c.ctx).path[0];
    assert.ok(Math.abs(arc.a1 - arc.a0 - TAU) < 1e-3);
    dial.setProgress('abc');
    runFrames(80, 50);
    arc = progressArc(c.ctx).path[0];
    assert.ok(Math.abs(arc.a1 - arc.a0 - 0.08 * TAU) < 1e-3);
  });

  // [case, how the dial is set, the most a stalled frame may advance it]: 0.05 s at full rate,
  // two of its planned steps at a capped rate (breathing: 2 frames a second).
  const STALLS = [
    ['connecting, the arc on its way', (d) => { d.setState('connecting'); d.setProgress(0.9); }, 0.05],
    ['disconnected, breathing', () => {}, 1],
  ];
  for (const [name, set, most] of STALLS) {
    test(`a stalled frame advances the animation by at most ${most} s: ${name}`, () => {
      const dial = new NothingPowerDial(canvas());
      set(dial);
      runFrames(1);
      const before = dial.elapsed;
      runFrames(1, 3000);
      assert.ok(Math.abs(dial.elapsed - before - most) < 1e-9, `${dial.elapsed - before}`);
    });
  }

  // [case, how the dial is set, frames drawn in two seconds of a 60 Hz display, at least and at
  // most]: transitions at the display's rate, ambient motion at its cap (the sweep 20 frames a
  // second, the traffic wobble 5, breathing 2).
  const RATES = [
    ['the connect ripple', (d) => { d.setState('connecting'); runFrames(1); d.setState('connected'); }, 40, 60],
    ['the arc on its way', (d) => { d.setState('connecting'); d.setProgress(1); }, 60, 120],
    ['the radar sweep, the arc settled', (d) => { d.setState('connecting'); d.setProgress(0); }, 38, 40],
    ['the traffic wobble', (d) => { d.setState('connected'); d.setTrafficAmplitude(20); runFrames(60); }, 9, 10],
    ['breathing, disconnected', () => {}, 3, 4],
    ['breathing, connected with no traffic', (d) => { d.setState('connected'); runFrames(60); }, 3, 4],
  ];
  for (const [name, set, least, most] of RATES) {
    test(`frame rate: ${name}`, () => {
      const dial = new NothingPowerDial(canvas());
      runFrames(1);
      set(dial);
      const drawn = dial.framesDrawn;
      const looked = dial.framesDrawn + dial.framesSkipped;
      const asked = scheduler.frames;
      runFrames(120);
      const n = dial.framesDrawn - drawn;
      assert.ok(n >= least && n <= most, `${n} frames drawn`);
      // No animation frame runs for nothing: each one the dial was due in (drawn, or skipped for
      // a picture that came out the same).
      const due = dial.framesDrawn + dial.framesSkipped - looked;
      assert.ok(scheduler.frames - asked <= due + 1, `${scheduler.frames - asked} frames run, ${due} due`);
    });
  }

  test('entering connected plays the ripple once; connected again does not replay it', () => {
    const dial = new NothingPowerDial(canvas());
    dial.setState('connecting');
    assert.equal(dial.shockwave, 0);
    dial.setState('connected');
    assert.ok(dial.shockwave > 0);
    runFrames(20, 50); // 1 s > 0.7 s ripple
    assert.equal(dial.shockwave, 0);
    dial.setState('connected');
    assert.equal(dial.shockwave, 0);
  });

  test('traffic amplitude is logarithmic and full at 60 Mbit/s', () => {
    const dial = new NothingPowerDial(canvas());
    dial.setTrafficAmplitude(60);
    assert.equal(dial.trafficAmpTarget, 1);
    dial.setTrafficAmplitude(500);
    assert.equal(dial.trafficAmpTarget, 1);
    dial.setTrafficAmplitude(-3);
    assert.equal(dial.trafficAmpTarget, 0);
    dial.setTrafficAmplitude(7);
    assert.ok(Math.abs(dial.trafficAmpTarget - Math.log(8) / Math.log(61)) < 1e-12);
    dial.setState('disconnected');
    assert.equal(dial.trafficAmpTarget, 0);
  });

  test('no frame is requested while hidden; the loop resumes on becoming visible', () => {
    const c = canvas();
    const dial = new NothingPowerDial(c);
    runFrames(3);
    setHidden(true);
    assert.equal(page.frames.size, 0);
    dial.start();
    assert.equal(page.frames.size, 0);
    // A state change while hidden still draws one still frame, without a loop.
    const drawn = c.ctx.ops.length;
    dial.setState('connected');
    assert.ok(c.ctx.ops.length > drawn);
    assert.equal(page.frames.size, 0);
    setHidden(false);
    assert.equal(page.frames.size, 1);
  });

  test('a loop that finds the page hidden ends itself', () => {
    const dial = new NothingPowerDial(canvas());
    runFrames(1);
    page.hidden = true; // no event: the frame or the timer itself notices
    const drawn = dial.framesDrawn;
    runFrames(30);
    assert.equal(page.frames.size, 0);
    assert.equal(page.timers.size, 0);
    assert.equal(dial.framesDrawn, drawn);
  });

  test('reduced motion: no loop, still frames that follow state, minimum arc, no amplitude', () => {
    page.reduced = true;
    const c = canvas();
    const dial = new NothingPowerDial(c);
    assert.equal(page.frames.size, 0);
    dial.setState('connecting');
    dial.setProgress(0.9);
    dial.setState('connecting');
    const arc = progressArc(c.ctx).path[0];
    assert.ok(Math.abs(arc.a1 - arc.a0 - 0.08 * TAU) < 1e-9);
    dial.setTrafficAmplitude(40);
    dial.setState('connected');
    assert.equal(dial.trafficAmp, 0);
    assert.ok(c.ctx.frame().some((o) => o.op === 'stroke' && o.style === 'rgba(34, 197, 94, 0.72)'));
    assert.equal(page.frames.size, 0);
  });

  test('theme is read on every frame', () => {
    const c = canvas();
    const dial = new NothingPowerDial(c);
    dial.drawFrame(0);
    const plate = (ctx) => ctx.frame().find((o) => o.op === 'fill' && o.path[0]?.r === 78).style;
    assert.equal(plate(c.ctx), '#111114');
    page.theme = 'light';
    dial.drawFrame(0);
    assert.equal(plate(c.ctx), '#ffffff');
  });
});

describe('sparkline', () => {
  test('size is measured once with minimums, buffer capped at ratio 2', () => {
    const c = canvas(100, 20);
    const s = new NothingSparkline(c);
    assert.equal(s.width, 240);
    assert.equal(s.height, 60);
    assert.equal(c.width, 480);
    const d = new NothingSparkline(canvas(0, 0));
    assert.equal(d.width, 380);
    assert.equal(d.height, 70);
    const e = new NothingSparkline(canvas(440.4, 86));
    assert.equal(e.width, 440);
    assert.equal(e.height, 86);
  });

  test('zeros keep the peak at 9.2 Mbit/s; samples ease 16 % per 1/60 s at any frame rate', () => {
    const s = new NothingSparkline(canvas(440, 86));
    s.pushSample(0, 0);
    assert.ok(Math.abs(s.peak - 9.2) < 1e-12);
    s.pushSample(50, -4);
    assert.equal(s.rxTarget.at(-1), 50);
    assert.equal(s.txTarget.at(-1), 0);
    assert.equal(s.rxTarget.length, 28);
    s.frameStep(1 / 60);
    assert.ok(Math.abs(s.rx.at(-1) - 8) < 1e-9);
    // Two steps of 1/60 s or one of 1/30 s: the same way covered.
    const t = new NothingSparkline(canvas(440, 86));
    t.pushSample(50, 0);
    t.frameStep(1 / 30);
    s.frameStep(1 / 60);
    assert.ok(Math.abs(t.rx.at(-1) - s.rx.at(-1)) < 1e-9);
    runFrames(200);
    assert.ok(Math.abs(s.peak - 57.5) < 0.1);
  });

  test('between samples the lines stand still and no frame is asked for', () => {
    const s = new NothingSparkline(canvas(440, 86));
    runFrames(2);
    assert.equal(s.framesDrawn, 1, 'the first picture is drawn');
    // Zeros into zeros change nothing.
    s.pushSample(0, 0);
    runFrames(30);
    assert.equal(s.framesDrawn, 1);
    assert.equal(page.frames.size + page.timers.size, 0);
    // A sample eases in for about half a second, then the loop stops.
    s.pushSample(30, 5);
    runFrames(60);
    assert.ok(s.framesDrawn > 2 && s.framesDrawn <= 6, `${s.framesDrawn} frames`);
    assert.ok(Math.abs(s.rx.at(-1) - 30) < 0.05);
    const drawn = s.framesDrawn;
    runFrames(60);
    assert.equal(s.framesDrawn, drawn);
    assert.equal(page.frames.size + page.timers.size, 0);
  });

  test('while hidden or with reduced motion the lines jump to the samples and a frame is drawn', () => {
    page.reduced = true;
    const c = canvas(440, 86);
    const s = new NothingSparkline(c);
    s.pushSample(12, 3);
    assert.equal(s.rx.at(-1), 12);
    assert.equal(s.tx.at(-1), 3);
    s.reset();
    assert.ok(s.rx.every((v) => v === 0));
    assert.equal(page.frames.size, 0);
  });

  test('dot grid spacing', () => {
    const c = canvas(440, 86);
    const s = new NothingSparkline(c);
    s.drawFrame(0);
    const dots = c.ctx.frame().filter((o) => o.op === 'fillRect');
    const xs = [...new Set(dots.map((d) => d.x))];
    const ys = [...new Set(dots.map((d) => d.y))];
    assert.equal(xs[0], 8);
    assert.equal(xs[1], 24);
    assert.ok(xs.at(-1) < 436);
    assert.deepEqual(ys, [10, 24, 38, 52, 66, 80]);
  });
});

describe('equalizer', () => {
  const litColors = (ctx) => ctx.frame().filter((o) => o.op === 'fill' && (o.style === '#22c55e' || o.style === '#ff2e2e')).length;

  test('activity of 0.02 or less keeps every dot dark, and asks for no frame after the first', () => {
    const c = canvas();
    const eq = new NothingEqualizer(c);
    eq.setLevel(0.02);
    runFrames(100);
    assert.equal(litColors(c.ctx), 0);
    assert.equal(eq.framesDrawn, 1);
    assert.equal(page.frames.size + page.timers.size, 0);
    eq.setActivity(40);
    assert.equal(eq.activity, 1);
    runFrames(100);
    assert.ok(litColors(c.ctx) > 0);
    assert.equal(c.style.width, '64px');
    assert.equal(c.width, 128);
  });

  test('with reduced motion the levels never move, so all dots stay dark', () => {
    page.reduced = true;
    const c = canvas();
    const eq = new NothingEqualizer(c);
    eq.setActivity(60);
    eq.setActivity(60);
    assert.deepEqual(eq.levels, Array(8).fill(0.12));
    assert.equal(litColors(c.ctx), 0);
    assert.equal(page.frames.size, 0);
  });

  test('destroy stops the loop and drops the visibility listener', () => {
    const eq = new NothingEqualizer(canvas());
    assert.equal(page.listeners.length, 1);
    eq.destroy();
    assert.equal(page.listeners.length, 0);
    assert.equal(page.frames.size, 0);
  });
});
