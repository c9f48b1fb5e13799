// The power dial on the overview: halo, plate, 60 ticks, progress arc and the connect ripple.

import {
  AMBIENT, AMBIENT_FAST, AMBIENT_SLOW, FULL_RATE, FrameLoop, easeShare, fitCanvas, isLightTheme,
} from './frame_loop.js';

const SIZE = 248;
const C = SIZE / 2;
const TAU = Math.PI * 2;
const MAX_STEP = 0.05; // a stalled frame never makes the animation leap
const FULL_AMP_MBPS = 60;
// Below these the eased values are where they are going, to within a fraction of a pixel: the
// arc's end within half a pixel, the ticks' wobble within a fiftieth of one.
const PROGRESS_SETTLED = 0.001;
const AMP_SETTLED = 0.005;

function clamp01(v) {
  const n = Number(v);
  if (!Number.isFinite(n)) return 0;
  return Math.min(1, Math.max(0, n));
}

export class NothingPowerDial extends FrameLoop {
  constructor(canvas) {
    super();
    this.canvas = canvas;
    const {ctx} = fitCanvas(canvas, SIZE, SIZE, 2.5);
    this.ctx = ctx;
    this.state = 'disconnected';
    this.progress = 0;
    this.progressTarget = 0;
    this.trafficAmp = 0;
    this.trafficAmpTarget = 0;
    this.shockwave = 0;
    this.elapsed = 0;
    this.start();
  }

  setState(status) {
    const next = status ? String(status) : 'disconnected';
    if (next === 'connected' && this.state !== 'connected') this.shockwave = 1e-4;
    this.state = next;
    if (next === 'disconnected') {
      this.progressTarget = 0;
      this.trafficAmpTarget = 0;
    }
    if (this._stillFrames) this.drawFrame(0);
    else this.wake();
  }

  setStatus(status) {
    this.setState(status);
  }

  setProgress(value) {
    this.progressTarget = clamp01(value);
    this.wake();
  }

  setTrafficAmplitude(mbps) {
    const v = Math.max(0, Number(mbps) || 0);
    this.trafficAmpTarget = Math.min(1, Math.log(1 + v) / Math.log(1 + FULL_AMP_MBPS));
    this.wake();
  }

  // The ripple and a moving progress arc are short transitions, drawn at the display's rate; the
  // radar sweep, the traffic wobble and the breathing are ambient motion at capped rates.
  frameInterval() {
    if (this.shockwave > 0) return FULL_RATE;
    const state = this.state;
    if (state === 'connecting') {
      return Math.abs(this.progressTarget - this.progress) > PROGRESS_SETTLED ? FULL_RATE : AMBIENT_FAST;
    }
    if (state === 'connected' &&
        (this.trafficAmp > AMP_SETTLED || this.trafficAmpTarget > AMP_SETTLED)) {
      return AMBIENT;
    }
    return AMBIENT_SLOW;
  }

  // While only breathing moves the picture (the halo's radius, the ticks' opacity), the frames
  // that would draw it unchanged are skipped.
  pictureKey() {
    if (this.shockwave > 0) return null;
    const state = this.state;
    if (state === 'connecting') return null;
    if (state === 'connected' && (this.trafficAmp > AMP_SETTLED || this.trafficAmpTarget > AMP_SETTLED)) {
      return null;
    }
    const breathe = this.breathe();
    const halo = state === 'connected' ? 3 * breathe : 6 * breathe;
    const ticks = state === 'disconnected' ? (0.14 * breathe).toFixed(2) : '';
    return `${state}|${isLightTheme()}|${Math.round(halo * 4)}|${ticks}`;
  }

  breathe() {
    return 0.5 + 0.5 * Math.sin(this.elapsed * TAU * 0.4);
  }

  advance(dt) {
    // A stalled frame never makes the animation leap: at most 0.05 s, or the planned step of a
    // capped rate.
    const interval = this.frameInterval();
    const step = Math.min(Math.max(0, Number(dt) || 0),
                          Math.max(MAX_STEP, Number.isFinite(interval) ? 2 * interval / 1000 : 0));
    this.elapsed += step;
    // Shares of the way per 1/60 s, so the easing looks the same at every frame rate.
    // The values go on easing below the thresholds of frameInterval(): the remainder is too
    // small to see, so no frame is asked for it, and the picture stays the one a full-rate
    // loop would draw.
    this.progress += (this.progressTarget - this.progress) * easeShare(8 / 60, step);
    this.trafficAmp += (this.trafficAmpTarget - this.trafficAmp) * easeShare(5 / 60, step);
    if (this.shockwave > 0) {
      this.shockwave += 1.45 * step;
      if (this.shockwave >= 1) this.shockwave = 0;
    }
  }

  paint() {
    const ctx = this.ctx;
    if (!ctx) return;
    const light = isLightTheme();
    const state = this.state;
    const breathe = this.breathe();

    ctx.clearRect(0, 0, SIZE, SIZE);

    // Halo.
    let haloColor;
    let halo;
    if (state === 'connecting') {
      haloColor = 'rgba(255, 46, 46, 0.18)';
      halo = 92 + 7 * breathe;
    } else if (state === 'connected') {
      haloColor = 'rgba(34, 197, 94, 0.16)';
      halo = 92 + 10 * this.trafficAmp + 3 * breathe;
    } else {
      haloColor = light ? 'rgba(17, 17, 20, 0.06)' : 'rgba(255, 255, 255, 0.06)';
      halo = 86 + 6 * breathe;
    }
    const grad = ctx.createRadialGradient(C, C, 42, C, C, halo + 24);
    grad.addColorStop(0, haloColor);
    grad.addColorStop(1, 'rgba(0, 0, 0, 0)');
    ctx.fillStyle = grad;
    ctx.beginPath();
    ctx.arc(C, C, halo + 24, 0, TAU);
    ctx.fill();

    // Connect ripple.
    if (this.shockwave > 0) {
      const s = this.shockwave;
      ctx.beginPath();
      ctx.arc(C, C, 74 + 46 * s, 0, TAU);
      ctx.strokeStyle = `rgba(34, 197, 94, ${(0.65 * (1 - s)).toFixed(3)})`;
      ctx.lineWidth = 2.5 * (1 - 0.6 * s);
      ctx.stroke();
    }

    // Plate.
    ctx.beginPath();
    ctx.arc(C, C, 78, 0, TAU);
    ctx.fillStyle = light ? '#ffffff' : '#111114';
    ctx.fill();
    ctx.lineWidth = 1;
    ctx.strokeStyle = light ? 'rgba(17,17,20,0.10)' : 'rgba(255,255,255,0.09)';
    ctx.stroke();

    // Ticks.
    const base = light ? 'rgba(17, 17, 20, 0.20)' : 'rgba(255, 255, 255, 0.20)';
    const sweep = (this.elapsed * 2.6) % TAU;
    ctx.lineCap = 'round';
    for (let i = 0; i < 60; i++) {
      const major = i % 5 === 0;
      const angle = (i / 60) * TAU;
      let len = major ? 11 : 6.5;
      let width = major ? 2 : 1.3;
      let color = base;
      if (state === 'disconnected') {
        const a = (major ? 0.34 : 0.18) + 0.14 * breathe;
        color = light ? `rgba(17, 17, 20, ${a.toFixed(2)})` : `rgba(244, 244, 245, ${a.toFixed(2)})`;
      } else if (state === 'connecting') {
        const behind = (((sweep - angle) % TAU) + TAU) % TAU;
        if (behind < 1.15) {
          const k = 1 - behind / 1.15;
          color = `rgba(255, 46, 46, ${0.25 + 0.75 * k})`;
          len += 4 * k;
          width = 2.2;
        }
      } else if (state === 'connected') {
        const wave = 0.5 + 0.5 * Math.sin(3.2 * this.elapsed + 0.35 * i);
        len += 4.5 * this.trafficAmp * wave;
        const a = Math.min(1, 0.45 + 0.45 * (major ? 1 : 0.65) + 0.1 * this.trafficAmp);
        color = `rgba(34, 197, 94, ${a})`;
      }
      const sx = Math.sin(angle);
      const cy = -Math.cos(angle);
      ctx.beginPath();
      ctx.moveTo(C + sx * 92, C + cy * 92);
      ctx.lineTo(C + sx * (92 + len), C + cy * (92 + len));
      ctx.strokeStyle = color;
      ctx.lineWidth = width;
      ctx.stroke();
    }

    if (state === 'connecting') {
      const start = -Math.PI / 2;
      ctx.beginPath();
      ctx.arc(C, C, 84, start, start + TAU * Math.max(0.08, this.progress));
      ctx.strokeStyle = '#ff2e2e';
      ctx.lineWidth = 2.5;
      ctx.lineCap = 'round';
      ctx.stroke();

      ctx.save();
      ctx.shadowColor = '#ff2e2e';
      ctx.shadowBlur = 10;
      ctx.beginPath();
      ctx.arc(C + Math.sin(sweep) * 112, C - Math.cos(sweep) * 112, 3.8, 0, TAU);
      ctx.fillStyle = '#ff2e2e';
      ctx.fill();
      ctx.restore();
    } else if (state === 'connected') {
      ctx.beginPath();
      ctx.arc(C, C, 84, 0, TAU);
      ctx.strokeStyle = 'rgba(34, 197, 94, 0.72)';
      ctx.lineWidth = 2;
      ctx.stroke();
    }
  }
}
