// A scripted backend on loopback for tests that run in more than one browser engine. It serves
// the pages the way the bridge does (boot state and the real native bridge script injected
// before the first "</head>") and answers every remote call from a small in-memory model of the
// backend, so the page under test runs its real bridge code: fetch, time limits, HTTP errors,
// event polling. A test sees every call in Node, chooses faults per route (a refusal, HTTP 500,
// no answer at all, a slow answer) and queues events for the page's poll. Nothing here needs
// the page's cooperation, so it works the same through Playwright and through WebDriver.

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import {FRONTEND_DIR, REPO_ROOT} from './harness.mjs';
import {withState} from './scripted_bridge.mjs';

const BRIDGE_SCRIPT = path.join(REPO_ROOT, 'src', 'bridge', 'assets', 'zelq_bridge.js');

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
};

// The bridge's JSON: "<", ">" and "&" escaped so the text is safe inside a script element.
const encode = (value) => JSON.stringify(value)
    .replace(/</g, '\\u003c').replace(/>/g, '\\u003e').replace(/&/g, '\\u0026');

// Runs in the page before the bridge script: long timers (the calls' time limits, 15 s and
// more) are cut to at most 2 s, so a call that gets no answer fails within a test, while one
// answered on a busy machine still has time.
export const SHORT_TIME_LIMITS = `(() => {
  const real = window.setTimeout.bind(window);
  window.setTimeout = (fn, ms, ...rest) => real(fn, ms >= 10000 ? Math.min(ms / 10, 2000) : ms, ...rest);
})();`;

// Runs in the page before any other script: the page starts hidden, as in a start minimised to
// the tray, until window.__show() is called. Like a hidden page, it gets no animation frames
// until then.
export const HIDDEN_START = `(() => {
  let hidden = true;
  const waiting = [];
  Object.defineProperty(document, 'hidden', {configurable: true, get: () => hidden});
  Object.defineProperty(document, 'visibilityState', {configurable: true, get: () => (hidden ? 'hidden' : 'visible')});
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) => (hidden ? waiting.push(cb) : raf(cb));
  window.__show = () => {
    hidden = false;
    document.dispatchEvent(new Event('visibilitychange'));
    for (const cb of waiting.splice(0)) raf(cb);
  };
})();`;

// Runs in the page before the bridge script: every remote call the page starts is noted at once
// in window.__started as [route, body], so a test can tell exactly which calls one key press made
// (the handlers start their calls while the key's events are dispatched). window.__answered
// counts the calls whose answer the page has had the chance to draw, and window.__toasts keeps
// every text the info toast showed, however briefly.
export const RECORD_CALLS = `(() => {
  window.__toasts = [];
  document.addEventListener('DOMContentLoaded', () => {
    const text = document.getElementById('infoToastText');
    const toast = document.getElementById('infoToast');
    const note = () => { if (!toast.hidden) window.__toasts.push(text.textContent); };
    const watch = new MutationObserver(note);
    watch.observe(text, {childList: true, characterData: true, subtree: true});
    watch.observe(toast, {attributes: true, attributeFilter: ['hidden']});
  });
  window.__started = [];
  window.__answered = 0;
  const real = window.fetch.bind(window);
  const settle = () => setTimeout(() => { window.__answered += 1; }, 0);
  const own = ['events/poll', 'window/visibility', 'win/ReportFirstPaint', 'vpn/GetState', 'win/SavePageState'];
  window.fetch = (input, init) => {
    const url = new URL(String(input), location.href);
    const route = url.pathname.startsWith('/api/zelq/') ? url.pathname.slice(10) : null;
    if (route && !own.includes(route)) {
      let body = null;
      try { body = JSON.parse(init && init.body ? init.body : 'null'); } catch (_) {}
      window.__started.push([route, body]);
      return real(input, init).then((res) => {
        res.clone().text().then(settle, settle);
        return res;
      }, (err) => {
        settle();
        throw err;
      });
    }
    return real(input, init);
  };
})();`;

const REPORT = {
  ok: true, verdictLevel: 'ok', verdictTitle: 'ВСЕ СИСТЕМЫ В НОРМЕ', verdictText: 'Соединение стабильно.',
  steps: [{id: 'tcp', title: 'TCP-соединение до шлюза', detail: '38 мс', status: 'ok'}],
};

// Applies one call to the model and returns its reply, as the backend's operations do.
function operate(state, route, body) {
  const b = body && typeof body === 'object' ? body : {};
  const withStateReply = (extra) => ({ok: true, ...extra, state: structuredClone(state)});
  switch (route) {
    case 'vpn/GetState':
      return structuredClone(state);
    case 'vpn/Connect':
      if (state.status !== 'connected') state.status = 'connecting';
      return structuredClone(state);
    case 'vpn/Disconnect':
      state.status = 'disconnected';
      return structuredClone(state);
    case 'vpn/ForceSwitch':
    case 'vpn/UndoLastAutoSwitch': {
      const routes = state.routes || [];
      const i = routes.findIndex((r) => r.tag === state.activeTag);
      const step = route === 'vpn/ForceSwitch' ? 1 : routes.length - 1;
      const next = routes[(i + step) % routes.length];
      if (next) Object.assign(state, {activeTag: next.tag, activeNodeName: next.name, pingMs: next.ping});
      return structuredClone(state);
    }
    case 'vpn/ReprobeAll':
      return {ok: true, started: true, inProgress: true, total: (state.routes || []).length};
    case 'vpn/SetExitPreference':
      state.exitPreference = String(b.pref || 'auto');
      return withStateReply({exitPreference: state.exitPreference});
    case 'vpn/SetPinnedServer':
      state.pinnedServer = String(b.tag || '');
      return withStateReply({pinnedServer: state.pinnedServer});
    case 'vpn/SetSplitTunnelApps':
      state.splitTunnelApps = Array.isArray(b.apps) ? b.apps.map(String) : [];
      return withStateReply({apps: state.splitTunnelApps.slice()});
    case 'vpn/SetTheme':
      state.theme = b.theme === 'light' ? 'light' : 'dark';
      return withStateReply({theme: state.theme});
    case 'vpn/SetLowDataMode':
      state.lowDataMode = !!b.enabled;
      state.lowDataAutoOnYC = !!b.autoOnYC;
      return withStateReply({lowDataMode: state.lowDataMode, lowDataAutoOnYC: state.lowDataAutoOnYC});
    case 'vpn/SetDesktopOptions':
      for (const key of ['autostart', 'autoConnect', 'killSwitch']) {
        if (typeof b[key] === 'boolean') state[key] = b[key];
      }
      if (typeof b.tunnelMode === 'string') state.tunnelMode = b.tunnelMode === 'tun' ? 'tun' : 'proxy';
      return withStateReply({});
    case 'vpn/GetRunningApps':
      return ['chrome.exe', 'Telegram.exe'];
    case 'win/SetCompactMode':
      state.compactMode = !!b.compact;
      return withStateReply({compactMode: state.compactMode});
    case 'win/ReportFirstPaint':
      return {ok: true, bootMs: 321};
    case 'diag/RunDiagnostics':
      return structuredClone(REPORT);
    case 'diag/FlushDNS':
      return {ok: true, message: 'Кэш DNS очищен'};
    case 'diag/EmergencyResetNetwork':
      return {ok: true, message: 'Сетевые настройки сброшены'};
    case 'ota/CheckUpdate':
      return {ok: true, currentVersion: '3.5.3', latestVersion: '3.5.3', hasUpdate: false, canRollback: false};
    case 'ota/DownloadAndApply':
    case 'ota/RollbackPrev':
      return {ok: true, message: 'Готово'};
    default:
      return {ok: true};
  }
}

// Starts the server. `head` is extra script text run in the page before the bridge script.
export async function startScriptedBackend() {
  let state = withState();
  let boot = state;
  let head = '';
  let calls = [];
  let faults = new Map();
  let events = [];
  let seq = 0;
  // The page state a hidden page saved, for the next page served (as the bridge keeps it).
  let pageState = null;
  const hanging = new Set();

  const answer = (res, status, type, text) => {
    res.writeHead(status, {'Content-Type': type, 'Cache-Control': 'no-store'});
    res.end(text);
  };
  const json = (res, value) => answer(res, 200, 'application/json; charset=utf-8', encode(value) + '\n');

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const p = url.pathname;
      if (p === '/api/zelq/events/poll') {
        const since = Number(url.searchParams.get('since')) || 0;
        json(res, {seq, events: events.filter((e) => e.seq > since)});
        return;
      }
      if (p.startsWith('/api/zelq/')) {
        const route = p.slice('/api/zelq/'.length);
        let body = {};
        try {
          body = JSON.parse(Buffer.concat(chunks).toString('utf8') || '{}');
        } catch {
          // Lenient, as the bridge is.
        }
        calls.push({route, body});
        if (route === 'win/SavePageState') pageState = body && typeof body.state === 'object' ? body.state : null;
        if (route === 'window/visibility' && !(body && body.hidden)) pageState = null;
        const fault = faults.get(route);
        if (fault && fault.times > 0) {
          fault.times -= 1;
          if (fault.kind === 'timeout') {
            hanging.add(res);
            res.on('close', () => hanging.delete(res));
            return;
          }
          if (fault.kind === '500') {
            answer(res, 500, 'text/plain; charset=utf-8', 'internal error\n');
            return;
          }
          if (fault.kind === 'error') {
            json(res, {ok: false, error: 'отказано'});
            return;
          }
          if (fault.kind === 'slow') {
            const reply = operate(state, route, body);
            setTimeout(() => json(res, reply), fault.ms);
            return;
          }
        }
        json(res, operate(state, route, body));
        return;
      }
      let rel = decodeURIComponent(p);
      if (rel === '/') rel = '/index.html';
      if (rel === '/zelq-bridge.js') {
        answer(res, 200, 'application/javascript; charset=utf-8', fs.readFileSync(BRIDGE_SCRIPT, 'utf8'));
        return;
      }
      const file = path.resolve(FRONTEND_DIR, '.' + rel);
      if (!file.startsWith(FRONTEND_DIR + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
        answer(res, 404, 'text/plain; charset=utf-8', '404 page not found\n');
        return;
      }
      let text = fs.readFileSync(file);
      if (rel === '/index.html') {
        const inject = (head ? `<script>${head}</script>\n` : '') +
            `<script>window.__ZELQ_BOOT_STATE__=${boot === null ? 'null' : encode(boot)};` +
            (pageState === null ? '' : `window.__ZELQ_PAGE_STATE__=${encode(pageState)};`) + '</script>\n' +
            `<script>${fs.readFileSync(BRIDGE_SCRIPT, 'utf8')}</script>\n</head>`;
        text = text.toString('utf8').replace('</head>', inject);
        pageState = null;
      }
      answer(res, 200, MIME[path.extname(file)] || 'application/octet-stream', text);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

  const releaseHanging = () => {
    for (const res of hanging) res.destroy();
    hanging.clear();
  };

  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    // A fresh backend for the next page: its state, the boot state the page gets (null: none,
    // so the page asks GetState) and extra script text for the page's head.
    reset(options = {}) {
      releaseHanging();
      state = structuredClone(options.state || withState());
      boot = options.boot === undefined ? state : options.boot;
      head = options.head || '';
      calls = [];
      faults = new Map();
      events = [];
      pageState = null;
    },
    // kind: 'error' (ok false), '500', 'timeout' (never answers), 'slow' (answers after `ms`).
    fault(route, kind, {times = Infinity, ms = 0} = {}) {
      faults.set(route, {kind, times, ms});
    },
    emit(name, data) {
      seq += 1;
      events.push({seq, name, data, ts: Date.now()});
    },
    get state() {
      return state;
    },
    calls(route) {
      return calls.filter((c) => c.route === route);
    },
    // Calls a page makes on its own (visibility, polling, start-up) are left out.
    userCalls() {
      return calls.filter((c) => !['window/visibility', 'win/ReportFirstPaint', 'vpn/GetState', 'win/SavePageState'].includes(c.route));
    },
    async stop() {
      releaseHanging();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
