// The one frame loop of the canvas widgets, and what they share: device-pixel sizing, visibility,
// reduced motion.
//
// Every widget says how often its picture needs a new frame (`frameInterval`): at the display's
// rate during short transitions (the connect ripple, eased values on their way), at a capped rate
// for ambient motion (breathing, the radar sweep, the traffic wobble), or never while its picture
// would not change. One loop serves them all: it asks for an animation frame only when some
// widget is due, and waits for the next due time on a timer otherwise, so a page whose pictures
// stand still costs no frames at all. A widget whose picture did not change since its last
// drawn frame (`pictureKey`) is not drawn again.

export function prefersReducedMotion() {
  try {
    return !!(globalThis.matchMedia && globalThis.matchMedia('(prefers-reduced-motion: reduce)').matches);
  } catch {
    return false;
  }
}

export function pageHidden() {
  return typeof document !== 'undefined' && !!document.hidden;
}

export function isLightTheme() {
  return typeof document !== 'undefined' &&
      document.documentElement.getAttribute('data-theme') === 'light';
}

// Sizes the pixel buffer for the logical size at the capped device pixel ratio and scales the
// context so that drawing uses logical units.
export function fitCanvas(canvas, width, height, maxRatio) {
  const ratio = Math.min(maxRatio, Math.max(1, Number(globalThis.devicePixelRatio) || 1));
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  const ctx = canvas.getContext('2d');
  if (ctx && ctx.setTransform) ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  return {ctx, ratio};
}

// Frame intervals in ms, chosen by measuring the shown window (bench/desktop/measure.py; see
// docs/frontend.md): with the web view drawn in software, a frame costs the web process and the
// shell together about 7 to 10 ms of CPU, so a frame rate is a share of a core.
// Each capped interval divides the slower ones, and due times lie on a common grid of the page's
// clock, so widgets animated together draw in the same frames: a frame costs about the same
// whether one widget or three changed in it.
export const FULL_RATE = 0;
export const AMBIENT_FAST = 1000 / 20; // the radar sweep and its orbiting dot, while connecting
export const AMBIENT = 1000 / 5; // the traffic wobble, the equalizer's dots, the chart easing
export const AMBIENT_SLOW = 1000 / 2; // breathing (0.4 Hz)
export const STILL = Infinity; // the picture does not change

// How early a frame may come before its due time: half a display frame, so a widget due every
// second display frame is not pushed to the third by a frame that comes a little early. A later
// due time is waited for on a timer that ends this much before it, and only then is an animation
// frame asked for: no frame runs for nothing.
const EARLY_MS = 8;

// A stepped value eased toward its target: the share of the way covered per 1/60 s, taken for
// any step so that the motion is the same at every frame rate.
export function easeShare(perFrame, dt) {
  if (!(dt > 0)) return 0;
  const frames = dt * 60;
  // One display frame exactly: the share itself, not a power that rounds it differently.
  if (Math.abs(frames - 1) < 1e-9) return Math.min(1, perFrame);
  return 1 - Math.pow(1 - Math.min(1, perFrame), frames);
}

const now = () => (globalThis.performance && performance.now ? performance.now() : Date.now());

class Scheduler {
  constructor() {
    this.widgets = new Set();
    this.raf = 0;
    this.timer = 0;
    this.timerAt = Infinity;
    // Loop wake-ups (animation frames run), for the measurements.
    this.frames = 0;
    this.tick = (t) => this.onFrame(t);
    this.onVisibility = () => {
      if (pageHidden()) {
        this.cancel();
        return;
      }
      // Time spent hidden is not animation time: the motion goes on from where it stopped.
      for (const w of this.widgets) w._last = null;
      this.schedule();
    };
    this.listening = false;
  }

  add(w) {
    this.widgets.add(w);
    if (!this.listening && typeof document !== 'undefined') {
      document.addEventListener('visibilitychange', this.onVisibility);
      this.listening = true;
    }
    this.schedule();
  }

  remove(w) {
    this.widgets.delete(w);
    if (this.widgets.size === 0) {
      this.cancel();
      if (this.listening && typeof document !== 'undefined') {
        document.removeEventListener('visibilitychange', this.onVisibility);
        this.listening = false;
      }
    }
  }

  cancel() {
    if (this.raf) cancelAnimationFrame(this.raf);
    if (this.timer) clearTimeout(this.timer);
    this.raf = 0;
    this.timer = 0;
    this.timerAt = Infinity;
  }

  // The earliest time a widget is due, Infinity when none is.
  due() {
    let at = Infinity;
    for (const w of this.widgets) at = Math.min(at, w.dueAt());
    return at;
  }

  schedule() {
    if (this.raf || pageHidden()) return;
    const at = this.due();
    if (at === Infinity) {
      if (this.timer) clearTimeout(this.timer);
      this.timer = 0;
      this.timerAt = Infinity;
      return;
    }
    const wait = at - now();
    if (wait <= EARLY_MS) {
      if (this.timer) clearTimeout(this.timer);
      this.timer = 0;
      this.timerAt = Infinity;
      this.raf = requestAnimationFrame(this.tick);
      return;
    }
    if (this.timer && this.timerAt <= at) return;
    if (this.timer) clearTimeout(this.timer);
    this.timerAt = at;
    this.timer = setTimeout(() => {
      this.timer = 0;
      this.timerAt = Infinity;
      this.schedule();
    }, wait - EARLY_MS / 2);
  }

  onFrame(t) {
    this.raf = 0;
    // A loop that finds the page hidden ends; showing the page starts it again.
    if (pageHidden()) return;
    this.frames += 1;
    // The frame's time may lie before the moment its callback runs (the timer that asked for it
    // already saw the due time near): whichever is later decides what is due.
    const at = Math.max(t, now()) + EARLY_MS;
    for (const w of Array.from(this.widgets)) {
      if (w.dueAt() <= at) w.runFrame(t);
    }
    this.schedule();
  }
}

export const scheduler = new Scheduler();

// Base of the three widgets. Subclasses implement advance(dt) (move the animation dt seconds),
// drawFrame(dt) (advance, then draw), frameInterval() and pictureKey().
export class FrameLoop {
  constructor() {
    this.reducedMotion = prefersReducedMotion();
    this._running = false;
    this._last = null;
    this._drawnKey = null;
    // Frames drawn and frames skipped because the picture stood still, for the measurements.
    this.framesDrawn = 0;
    this.framesSkipped = 0;
  }

  // True while the loop animates this widget; feeding operations then leave drawing to it.
  get animating() {
    return this._running && !pageHidden();
  }

  // Whether a feeding call must draw a still frame itself.
  get _stillFrames() {
    return this.reducedMotion || pageHidden() || !this._running;
  }

  start() {
    if (pageHidden()) return;
    if (this.reducedMotion) {
      this.drawFrame(0);
      return;
    }
    if (this._running) return;
    this._running = true;
    this._last = null;
    scheduler.add(this);
  }

  stop() {
    this._running = false;
    this._last = null;
    scheduler.remove(this);
  }

  setPaused(paused) {
    if (paused) this.stop();
    else this.start();
  }

  destroy() {
    this.stop();
  }

  // A feeding call changed what the widget will draw: the loop looks at it again.
  wake() {
    if (this._running) scheduler.schedule();
  }

  // When the next frame is due, in the loop's clock; Infinity while the picture stands still.
  dueAt() {
    if (!this._running) return Infinity;
    // The first picture is drawn even when it will stand still from then on.
    if (this.framesDrawn === 0) return now();
    const interval = this.frameInterval();
    if (interval === STILL) return Infinity;
    if (this._last === null) return now();
    if (interval === FULL_RATE) return this._last;
    // The next point of the grid after the last frame (which may have come a little early).
    return (Math.floor((this._last + EARLY_MS) / interval) + 1) * interval;
  }

  runFrame(t) {
    // The first frame after a pause or a still picture moves by one planned step; a late frame
    // by at most two of them (or 0.05 s), so a stalled frame never makes the motion leap.
    const interval = this.frameInterval();
    const planned = interval === STILL ? 0 : interval / 1000;
    // The frame's time may lie before the moment it runs (and so before the grid point it was
    // asked for): the later of the two, so the next grid point is the next one indeed.
    const at = Math.max(t, now());
    const dt = this._last === null ? Math.min(planned, 0.05)
                                   : Math.min(Math.max(0, (at - this._last) / 1000),
                                              Math.max(0.05, 2 * planned));
    this._last = at;
    this.frameStep(dt);
    // A picture that now stands still starts afresh when it moves again.
    if (this.frameInterval() === STILL) this._last = null;
  }

  // One loop frame: advance, then draw unless the picture is the one already shown.
  frameStep(dt) {
    this.advance(dt);
    const key = this.pictureKey();
    if (key !== null && key === this._drawnKey) {
      this.framesSkipped += 1;
      return;
    }
    this.render();
  }

  // Draws the current state; every drawn frame goes through here.
  render() {
    this._drawnKey = this.pictureKey();
    this.framesDrawn += 1;
    this.paint();
  }

  drawFrame(dt = 0) {
    this.advance(Math.max(0, Number(dt) || 0));
    this.render();
  }

  advance(_dt) {}
  paint() {}
  frameInterval() {
    return STILL;
  }
  // A text that is the same for two states exactly when they draw the same picture, or null
  // when that is not worth working out (the picture is drawn every frame).
  pictureKey() {
    return null;
  }
}
