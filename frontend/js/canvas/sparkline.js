// Live traffic chart (download and upload lines) and the small dot equalizer beside it.

import {
  AMBIENT, FrameLoop, STILL, easeShare, fitCanvas, isLightTheme,
} from './frame_loop.js';

export const SPARK_POINTS = 28;
const EQ_BARS = 8;
const EQ_DOTS = 4;
const EQ_W = 64;
const EQ_H = 18;
// A displayed value this close to its target (as a share of the chart's peak) is drawn where it
// is going, to within a tenth of a pixel.
const SPARK_SETTLED = 0.001;
// The equalizer's levels move toward their targets 18 % per 1/60 s, and its phase 0.14 rad.
const EQ_EASE = 0.18;
const EQ_PHASE_PER_FRAME = 0.14;

function sample(v) {
  const n = Number(v);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

function laidOut(canvas, key, fallback, min) {
  let size = 0;
  try {
    const rect = canvas.getBoundingClientRect ? canvas.getBoundingClientRect() : null;
    size = rect ? Math.round(rect[key]) : 0;
  } catch {
    size = 0;
  }
  return Math.max(min, size > 0 ? size : fallback);
}

export class NothingSparkline extends FrameLoop {
  constructor(canvas) {
    super();
    this.canvas = canvas;
    // Measured once; the page's style stretches the picture to its area afterwards.
    this.width = laidOut(canvas, 'width', 380, 240);
    this.height = laidOut(canvas, 'height', 70, 60);
    const {ctx} = fitCanvas(canvas, this.width, this.height, 2);
    this.ctx = ctx;
    this.rxTarget = new Array(SPARK_POINTS).fill(0);
    this.txTarget = new Array(SPARK_POINTS).fill(0);
    this.rx = new Array(SPARK_POINTS).fill(0);
    this.tx = new Array(SPARK_POINTS).fill(0);
    this.start();
  }

  pushSample(rxMbps, txMbps) {
    this.rxTarget.shift();
    this.rxTarget.push(sample(rxMbps));
    this.txTarget.shift();
    this.txTarget.push(sample(txMbps));
    this._settleIfStill();
  }

  push(rxMbps, txMbps) {
    this.pushSample(rxMbps, txMbps);
  }

  reset() {
    this.rxTarget.fill(0);
    this.txTarget.fill(0);
    this._settleIfStill();
  }

  // Without a running loop nothing would ease the lines, so they jump to their targets.
  _settleIfStill() {
    if (!this._stillFrames) {
      this.wake();
      return;
    }
    this.rx = this.rxTarget.slice();
    this.tx = this.txTarget.slice();
    this.drawFrame(0);
  }

  // Whether the displayed lines are where the samples put them (within a tenth of a pixel).
  get settled() {
    const near = SPARK_SETTLED * this.peak;
    for (let i = 0; i < SPARK_POINTS; i++) {
      if (Math.abs(this.rxTarget[i] - this.rx[i]) > near) return false;
      if (Math.abs(this.txTarget[i] - this.tx[i]) > near) return false;
    }
    return true;
  }

  // The lines ease toward a new sample for about half a second, then stand still until the next.
  frameInterval() {
    return this.settled ? STILL : AMBIENT;
  }

  // Highest value the chart shows at its top edge.
  get peak() {
    let max = 8;
    for (const v of this.rx) if (v > max) max = v;
    for (const v of this.tx) if (v > max) max = v;
    return 1.15 * max;
  }

  advance(dt) {
    const share = easeShare(0.16, dt);
    if (share === 0) return;
    for (let i = 0; i < SPARK_POINTS; i++) {
      this.rx[i] += (this.rxTarget[i] - this.rx[i]) * share;
      this.tx[i] += (this.txTarget[i] - this.tx[i]) * share;
    }
  }

  // Settled lines are drawn where the samples put them (to within a tenth of a pixel), so
  // samples that leave them as they were (zeros into zeros) draw nothing new.
  pictureKey() {
    return this.settled ? `${isLightTheme()}|${this.rxTarget.join(',')}|${this.txTarget.join(',')}` : null;
  }

  paint() {
    const ctx = this.ctx;
    if (!ctx) return;
    const w = this.width;
    const h = this.height;
    const light = isLightTheme();
    ctx.clearRect(0, 0, w, h);

    ctx.fillStyle = light ? 'rgba(17, 17, 20, 0.11)' : 'rgba(255, 255, 255, 0.10)';
    for (let x = 8; x < w - 4; x += 16) {
      for (let y = 10; y < h - 4; y += 14) ctx.fillRect(x, y, 1.4, 1.4);
    }

    const peak = this.peak;
    const px = (i) => 8 + (i * (w - 16)) / (SPARK_POINTS - 1);
    const py = (v) => h - 8 - (v / peak) * (h - 16);
    const trace = (series) => {
      ctx.moveTo(px(0), py(series[0]));
      for (let i = 1; i < SPARK_POINTS; i++) {
        const x0 = px(i - 1);
        const x1 = px(i);
        const mid = (x0 + x1) / 2;
        ctx.bezierCurveTo(mid, py(series[i - 1]), mid, py(series[i]), x1, py(series[i]));
      }
    };

    ctx.lineWidth = 2;
    ctx.lineJoin = 'round';
    ctx.lineCap = 'round';

    ctx.beginPath();
    trace(this.tx);
    ctx.strokeStyle = '#ff2e2e';
    ctx.stroke();

    ctx.beginPath();
    trace(this.rx);
    ctx.lineTo(px(SPARK_POINTS - 1), h - 4);
    ctx.lineTo(px(0), h - 4);
    ctx.closePath();
    const fill = ctx.createLinearGradient(0, 4, 0, h - 4);
    fill.addColorStop(0, 'rgba(34, 197, 94, 0.22)');
    fill.addColorStop(1, 'rgba(34, 197, 94, 0)');
    ctx.fillStyle = fill;
    ctx.fill();

    ctx.beginPath();
    trace(this.rx);
    ctx.strokeStyle = '#22c55e';
    ctx.stroke();

    const last = SPARK_POINTS - 1;
    ctx.save();
    ctx.shadowColor = '#22c55e';
    ctx.shadowBlur = 8;
    ctx.beginPath();
    ctx.arc(px(last), py(this.rx[last]), 3.2, 0, Math.PI * 2);
    ctx.fillStyle = '#22c55e';
    ctx.fill();
    ctx.restore();
  }
}

export class NothingEqualizer extends FrameLoop {
  constructor(canvas) {
    super();
    this.canvas = canvas;
    const {ctx} = fitCanvas(canvas, EQ_W, EQ_H, 2);
    this.ctx = ctx;
    // Shown at its logical size on every display density.
    if (canvas.style) {
      canvas.style.width = `${EQ_W}px`;
      canvas.style.height = `${EQ_H}px`;
    }
    this.levels = new Array(EQ_BARS).fill(0.12);
    this.activity = 0;
    this.phase = 0;
    this.start();
  }

  setActivity(mbps) {
    const v = Math.max(0, Number(mbps) || 0);
    this.activity = Math.min(1, Math.log(1 + v) / Math.log(1 + 40));
    if (this._stillFrames) this.drawFrame(0);
    else this.wake();
  }

  setLevel(level) {
    const n = Number(level);
    this.activity = Number.isFinite(n) ? Math.min(1, Math.max(0, n)) : 0;
    if (this._stillFrames) this.drawFrame(0);
    else this.wake();
  }

  // With no activity every dot is dark whatever the levels do, so nothing needs a frame.
  frameInterval() {
    return this.activity > 0.02 ? AMBIENT : STILL;
  }

  // The picture is the lit count of each bar: frames that light no other dot are skipped.
  pictureKey() {
    let key = isLightTheme() ? 'l' : 'd';
    for (let i = 0; i < EQ_BARS; i++) key += this.litDots(i);
    return key;
  }

  advance(dt) {
    if (!(dt > 0)) return;
    // Taken in steps of at most 1/60 s, as the phase would move frame by frame at full rate.
    const steps = Math.max(1, Math.round(dt * 60));
    const share = easeShare(EQ_EASE, dt / steps);
    const phaseStep = EQ_PHASE_PER_FRAME * 60 * dt / steps;
    for (let s = 0; s < steps; s++) {
      this.phase += phaseStep;
      for (let i = 0; i < EQ_BARS; i++) {
        let target = 0.14;
        if (this.activity > 0.02) {
          target = this.activity * (0.55 + 0.45 * Math.sin(this.phase + 0.9 * i));
          target = Math.min(1, Math.max(0.15, target));
        }
        this.levels[i] += (target - this.levels[i]) * share;
      }
    }
  }

  // Number of lit dots of bar i as drawn.
  litDots(i) {
    if (this.activity <= 0.02) return 0;
    return Math.round(this.levels[i] * EQ_DOTS);
  }

  paint() {
    const ctx = this.ctx;
    if (!ctx) return;
    const dark = isLightTheme() ? 'rgba(17, 17, 20, 0.16)' : 'rgba(255, 255, 255, 0.16)';
    ctx.clearRect(0, 0, EQ_W, EQ_H);
    for (let i = 0; i < EQ_BARS; i++) {
      const lit = this.litDots(i);
      const x = 2 + 8 * i;
      for (let j = 0; j < EQ_DOTS; j++) {
        const y = EQ_H - 3 - 4 * j;
        let color = dark;
        if (j < lit) color = j === EQ_DOTS - 1 ? '#ff2e2e' : '#22c55e';
        ctx.beginPath();
        ctx.arc(x, y, 1.45, 0, Math.PI * 2);
        ctx.fillStyle = color;
        ctx.fill();
      }
    }
  }
}
