// Live traffic chart (download and upload lines) and the small dot equalizer beside it.

import {FrameLoop, fitCanvas, isLightTheme} from './frame_loop.js';

export const SPARK_POINTS = 28;
const EQ_BARS = 8;
const EQ_DOTS = 4;
const EQ_W = 64;
const EQ_H = 18;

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
    if (!this._stillFrames) return;
    this.rx = this.rxTarget.slice();
    this.tx = this.txTarget.slice();
    this.drawFrame(0);
  }

  // Highest value the chart shows at its top edge.
  get peak() {
    let max = 8;
    for (const v of this.rx) if (v > max) max = v;
    for (const v of this.tx) if (v > max) max = v;
    return 1.15 * max;
  }

  frameStep() {
    for (let i = 0; i < SPARK_POINTS; i++) {
      this.rx[i] += (this.rxTarget[i] - this.rx[i]) * 0.16;
      this.tx[i] += (this.txTarget[i] - this.tx[i]) * 0.16;
    }
    this.drawFrame(0);
  }

  drawFrame() {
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
  }

  setLevel(level) {
    const n = Number(level);
    this.activity = Number.isFinite(n) ? Math.min(1, Math.max(0, n)) : 0;
    if (this._stillFrames) this.drawFrame(0);
  }

  frameStep() {
    this.phase += 0.14;
    for (let i = 0; i < EQ_BARS; i++) {
      let target = 0.14;
      if (this.activity > 0.02) {
        target = this.activity * (0.55 + 0.45 * Math.sin(this.phase + 0.9 * i));
        target = Math.min(1, Math.max(0.15, target));
      }
      this.levels[i] += (target - this.levels[i]) * 0.18;
    }
    this.drawFrame(0);
  }

  // Number of lit dots of bar i as drawn.
  litDots(i) {
    if (this.activity <= 0.02) return 0;
    return Math.round(this.levels[i] * EQ_DOTS);
  }

  drawFrame() {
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
