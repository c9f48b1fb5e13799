// The power dial on the overview: halo, plate, 60 ticks, progress arc and the connect ripple.

import {FrameLoop, fitCanvas, isLightTheme} from './frame_loop.js';

const SIZE = 248;
const C = SIZE / 2;
const TAU = Math.PI * 2;
const MAX_STEP = 0.05; // a stalled frame never makes the animation leap
const FULL_AMP_MBPS = 60;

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
  }

  setStatus(status) {
    this.setState(status);
  }

  setProgress(value) {
    this.progressTarget = clamp01(value);
  }

  setTrafficAmplitude(mbps) {
    const v = Math.max(0, Number(mbps) || 0);
    this.trafficAmpTarget = Math.min(1, Math.log(1 + v) / Math.log(1 + FULL_AMP_MBPS));
  }

  frameStep(dt) {
    this.drawFrame(Math.min(MAX_STEP, dt));
  }

  drawFrame(dt = 0) {
    const step = Math.max(0, Number(dt) || 0);
    this.elapsed += step;
    this.progress += (this.progressTarget - this.progress) * Math.min(1, 8 * step);
    this.trafficAmp += (this.trafficAmpTarget - this.trafficAmp) * Math.min(1, 5 * step);
    if (this.shockwave > 0) {
      this.shockwave += 1.45 * step;
      if (this.shockwave >= 1) this.shockwave = 0;
    }
    const ctx = this.ctx;
    if (!ctx) return;
    const light = isLightTheme();
    const state = this.state;
    const breathe = 0.5 + 0.5 * Math.sin(this.elapsed * TAU * 0.4);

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
