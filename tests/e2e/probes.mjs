// Page-side probes installed before any page script: a switch for the page's visibility, a
// count of animation frames, and a snapshot of what the first animation frame shows. Headless
// Chromium never hides a tab by itself, so visibility is switched here (pass {visibility: false}
// to keep the browser's own, which paint timing needs).

export function installPageProbes(options) {
  const switchVisibility = !options || options.visibility !== false;
  let hidden = false;
  if (switchVisibility) {
    Object.defineProperty(document, 'hidden', {configurable: true, get: () => hidden});
    Object.defineProperty(document, 'visibilityState', {configurable: true, get: () => (hidden ? 'hidden' : 'visible')});
    window.__setHidden = (value) => {
      hidden = !!value;
      document.dispatchEvent(new Event('visibilitychange'));
    };
  }

  const raf = window.requestAnimationFrame.bind(window);
  const probe = {requested: 0, ran: 0};
  window.__rafProbe = probe;
  window.requestAnimationFrame = (cb) => {
    probe.requested += 1;
    return raf((t) => {
      probe.ran += 1;
      cb(t);
    });
  };

  // The first animation frame is the first frame the page paints.
  raf(() => {
    const text = (id) => {
      const el = document.getElementById(id);
      return el ? el.textContent : null;
    };
    window.__firstFrame = {
      at: performance.now(),
      theme: document.documentElement.getAttribute('data-theme'),
      compact: document.documentElement.getAttribute('data-compact'),
      dialState: text('dialStateLabel'),
      nodeName: text('nodeName'),
      sidebarNode: text('sidebarNode'),
      led: document.getElementById('titleLed')?.className ?? null,
      brandDots: document.querySelectorAll('.brand circle').length,
    };
  });
}
