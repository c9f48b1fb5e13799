// Shared frame loop of the canvas widgets: device-pixel sizing, visibility, reduced motion.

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

// Base of the three widgets. Subclasses implement drawFrame(dt).
export class FrameLoop {
  constructor() {
    this.reducedMotion = prefersReducedMotion();
    this._raf = 0;
    this._running = false;
    this._last = null;
    this._tick = (now) => this._onFrame(now);
    this._onVisibility = () => {
      if (pageHidden()) this.stop();
      else this.start();
    };
    if (typeof document !== 'undefined') {
      document.addEventListener('visibilitychange', this._onVisibility);
    }
  }

  // True when frames are being requested; feeding operations then leave drawing to the loop.
  get animating() {
    return this._running;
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
    this._raf = requestAnimationFrame(this._tick);
  }

  stop() {
    if (this._raf) cancelAnimationFrame(this._raf);
    this._raf = 0;
    this._running = false;
    this._last = null;
  }

  setPaused(paused) {
    if (paused) this.stop();
    else this.start();
  }

  destroy() {
    this.stop();
    if (typeof document !== 'undefined') {
      document.removeEventListener('visibilitychange', this._onVisibility);
    }
  }

  _onFrame(now) {
    this._raf = 0;
    if (!this._running) return;
    if (pageHidden()) {
      this._running = false;
      this._last = null;
      return;
    }
    const dt = this._last === null ? 0 : Math.max(0, (now - this._last) / 1000);
    this._last = now;
    this.frameStep(dt);
    this._raf = requestAnimationFrame(this._tick);
  }

  // One loop frame; widgets override when the loop passes something other than dt.
  frameStep(dt) {
    this.drawFrame(dt);
  }

  drawFrame(_dt) {}
}
