// The page's one way to the backend: the native bridge object when the backend installed it,
// a desktop shell's own bindings, or a simulated backend for a plain browser.

export const RU_BANK_PRESET_APPS = Object.freeze([
  'sberbank.exe',
  'tbank.exe',
  'alfabank.exe',
  'vtb.exe',
  'gosuslugi.exe',
  'nalog.exe',
  'yandex_browser.exe',
]);

export const MOCK_ROUTES = Object.freeze([
  {tag: 'prg-reality', group: 'europe', flag: '🇨🇿', name: 'Прага', proto: 'REALITY uTLS(chrome) • :443', ping: 38, bars: 4, health: 'ok'},
  {tag: 'exit-hy2', group: 'europe', flag: '🇫🇮', name: 'Финляндия-1 (Hy2)', proto: 'Hysteria2 QUIC • :443', ping: 44, bars: 4, health: 'ok'},
  {tag: 'exit-reality-max', group: 'europe', flag: '🇫🇮', name: 'Финляндия-1 (TCP)', proto: 'REALITY uTLS(chrome) • :2053', ping: 49, bars: 4, health: 'ok'},
  {tag: 'msk-bridge', group: 'ru_bridge', flag: '🇷🇺', name: 'Москва-Мост', proto: 'XTLS-Vision • :443', ping: 22, bars: 3, health: 'ok'},
  {tag: 'yc-xhttp-max', group: 'cloud', flag: '☁️', name: 'Облако-1 (XHTTP)', proto: 'XHTTP uTLS(chrome) • :443', ping: 31, bars: 4, health: 'ok'},
  {tag: 'yc-vision-ozon', group: 'cloud', flag: '☁️', name: 'Облако-2 (Vision)', proto: 'XTLS-Vision • :443', ping: 36, bars: 3, health: 'ok'},
].map((r) => Object.freeze(r)));

export const MOCK_DIAG_STEPS = Object.freeze([
  {id: 'tcp', title: 'TCP-соединение до шлюза', detail: '38 мс • без потерь', status: 'ok', ms: 38},
  {id: 'tls', title: 'TLS-рукопожатие и сертификат', detail: 'uTLS(chrome) • подтверждено', status: 'ok', ms: 42},
  {id: 'direct', title: 'Прямой доступ РФ-сервисов', detail: '19 мс • банки и Госуслуги напрямую', status: 'ok', ms: 19},
  {id: 'web', title: 'Веб-маршрут (HTTPS 204)', detail: '64 мс • HTTP/2 OK', status: 'ok', ms: 64},
  {id: 'video', title: 'Потоковое видео (CDN)', detail: '28.4 Мбит/с • стабильно', status: 'ok', ms: 55},
  {id: 'messenger', title: 'Мессенджеры и звонки', detail: '52 мс • защита звонков активна', status: 'ok', ms: 52},
  {id: 'ai', title: 'Чистый выход для ИИ-сервисов', detail: '71 мс • без капчи', status: 'ok', ms: 71},
].map((s) => Object.freeze(s)));

const MOCK_RUNNING_APPS = Object.freeze(['chrome.exe', 'Discord.exe', 'Steam.exe', 'Telegram.exe', 'Code.exe', 'explorer.exe']);
const MOCK_CONNECT_STEPS = Object.freeze([
  {label: 'Проверка каналов: 1 из 3 (Прага)…', progress: 0.34},
  {label: 'Проверка каналов: 2 из 3 (Финляндия-1)…', progress: 0.68},
  {label: 'Проверка каналов: 3 из 3 (TLS 204 OK)…', progress: 0.96},
]);
const MOCK_OTA_STEPS = Object.freeze([
  {percent: 22, speedMbps: 48.2, stage: 'Загрузка…'},
  {percent: 58, speedMbps: 61.5, stage: 'Загрузка…'},
  {percent: 91, speedMbps: 57.0, stage: 'Проверка SHA-256…'},
  {percent: 100, speedMbps: 57.0, stage: 'Готово к перезапуску'},
]);
const CONNECT_TICK_MS = 280;
const TRAFFIC_TICK_MS = 1000;
const REPROBE_STEP_MS = 110;
const DIAG_STEP_MS = 150;
const OTA_STEP_MS = 220;

const deepCopy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const round2 = (v) => Math.round(v * 100) / 100;

export function createEventBus() {
  const handlers = new Map();
  return {
    on(name, callback) {
      if (typeof callback !== 'function') return () => {};
      let set = handlers.get(name);
      if (!set) {
        set = new Set();
        handlers.set(name, set);
      }
      set.add(callback);
      return () => {
        const current = handlers.get(name);
        if (current) current.delete(callback);
      };
    },
    emit(name, payload) {
      const set = handlers.get(name);
      if (!set) return;
      for (const cb of Array.from(set)) {
        try {
          cb(payload);
        } catch (err) {
          console.error('[zelq-bridge] listener error:', name, err);
        }
      }
    },
  };
}

function initialMockState() {
  return {
    status: 'disconnected',
    activeTag: 'prg-reality',
    activeNodeName: 'Прага',
    activeFlag: '🇨🇿',
    protocolBadge: 'Защита канала: uTLS(chrome) • :443',
    pingMs: 38,
    selectionReason: '',
    canUndoSwitch: false,
    exitPreference: 'auto',
    pinnedServer: '',
    theme: 'dark',
    lowDataMode: false,
    lowDataAutoOnYC: true,
    autostart: false,
    autoConnect: false,
    killSwitch: false,
    notifications: true,
    tunnelMode: 'proxy',
    compactMode: false,
    networkType: 'ethernet',
    networkLabel: 'Кабель (Ethernet)',
    bootMs: 42,
    splitTunnelApps: ['sberbank.exe', 'gosuslugi.exe'],
    routes: deepCopy(MOCK_ROUTES),
    version: '3.5.3',
    smokeMode: true,
  };
}

// Keeps the first occurrence of every trimmed, non-empty name; anything but a list is empty.
export function normaliseAppList(apps) {
  if (!Array.isArray(apps)) return [];
  const out = [];
  const seen = new Set();
  for (const entry of apps) {
    const name = String(entry ?? '').trim();
    if (!name || seen.has(name)) continue;
    seen.add(name);
    out.push(name);
  }
  return out;
}

// A backend stand-in with demonstration data and timed fake progress. No timer runs before
// the first call that needs one. `env` lets tests replace the page hooks.
export function createMockBridge(env = {}) {
  const isHidden = env.isHidden || (() => typeof document !== 'undefined' && !!document.hidden);
  const random = env.random || Math.random;
  const now = env.now || (() => Date.now());
  const openUrl = env.openUrl || ((url) => {
    if (typeof window !== 'undefined' && window.open) window.open(url, '_blank', 'noopener,noreferrer');
  });

  const bus = createEventBus();
  const state = initialMockState();
  let connectTimer = null;
  let trafficTimer = null;
  let trafficPhase = 0;

  const snapshot = () => deepCopy(state);
  const emit = (name, payload) => bus.emit(name, deepCopy(payload));
  const emitState = () => bus.emit('zelq:state', snapshot());

  function applyRoute(route, reason, canUndo) {
    state.activeTag = route.tag;
    state.activeNodeName = route.name;
    state.activeFlag = route.flag;
    state.protocolBadge = `Защита канала: ${route.proto}`;
    state.pingMs = route.ping;
    state.selectionReason = reason;
    state.canUndoSwitch = canUndo;
  }

  function activeIndex() {
    return state.routes.findIndex((r) => r.tag === state.activeTag);
  }

  function stopConnectTimer() {
    if (connectTimer !== null) clearInterval(connectTimer);
    connectTimer = null;
  }

  function trafficTick() {
    if (isHidden() || state.status !== 'connected') return;
    trafficPhase += 0.45;
    const p = trafficPhase;
    const baseRx = state.lowDataMode ? 3.2 : 18.4;
    const baseTx = state.lowDataMode ? 0.9 : 4.6;
    const rx = Math.max(0.2, round2(baseRx + 5.2 * Math.sin(p) + 2.1 * Math.cos(1.9 * p)));
    const tx = Math.max(0.1, round2(baseTx + 1.6 * Math.cos(0.8 * p) + 0.7 * Math.sin(2.1 * p)));
    const ping = Math.max(18, Math.round(state.pingMs + 4 * Math.sin(0.6 * p)));
    bus.emit('zelq:traffic', {
      rxMbps: rx,
      txMbps: tx,
      pingMs: ping,
      rxBytesPerSec: rx * 125000,
      txBytesPerSec: tx * 125000,
      ts: now(),
    });
  }

  function startTraffic() {
    if (trafficTimer !== null) return;
    trafficTimer = setInterval(trafficTick, TRAFFIC_TICK_MS);
  }

  function stopTraffic() {
    if (trafficTimer !== null) clearInterval(trafficTimer);
    trafficTimer = null;
  }

  const vpn = {
    async GetState() {
      return snapshot();
    },
    async Connect() {
      if (state.status === 'connected' || state.status === 'connecting') return snapshot();
      state.status = 'connecting';
      state.selectionReason = '';
      state.canUndoSwitch = false;
      emitState();
      stopConnectTimer();
      let tick = 0;
      connectTimer = setInterval(() => {
        tick += 1;
        if (tick <= MOCK_CONNECT_STEPS.length) {
          const s = MOCK_CONNECT_STEPS[tick - 1];
          emit('zelq:probe-progress', {step: tick, total: MOCK_CONNECT_STEPS.length, label: s.label, progress: s.progress});
          return;
        }
        stopConnectTimer();
        state.status = 'connected';
        const route = state.routes[activeIndex()] || state.routes[0];
        if (route) applyRoute(route, `Автовыбор EWMA: ${route.name} (${route.ping} мс, стабильный канал)`, false);
        emitState();
        startTraffic();
      }, CONNECT_TICK_MS);
      return snapshot();
    },
    async Disconnect() {
      stopConnectTimer();
      stopTraffic();
      state.status = 'disconnected';
      state.selectionReason = '';
      state.canUndoSwitch = false;
      emitState();
      return snapshot();
    },
    async ForceSwitch() {
      const n = state.routes.length;
      if (n > 0) {
        const route = state.routes[(activeIndex() + 1) % n];
        applyRoute(route, `Переключено на ${route.name} (${route.ping} мс)`, true);
      }
      if (state.status !== 'connected') {
        // A pending connect would otherwise land later and overwrite the switch.
        stopConnectTimer();
        state.status = 'connected';
        startTraffic();
      }
      emitState();
      return snapshot();
    },
    async ReprobeAll() {
      const total = state.routes.length;
      const started = now();
      const elapsed = () => Math.max(0.1, Math.round((now() - started) / 100) / 10);
      emit('zelq:reprobe-progress', {inProgress: true, done: 0, total, remaining: total, elapsedSec: 0, finished: false});
      for (let i = 0; i < total; i++) {
        await delay(REPROBE_STEP_MS);
        const route = state.routes[i];
        if (!route) continue;
        const old = Number(route.ping) || 40;
        route.ping = Math.max(18, Math.round(old + (random() * 10 - 5)));
        emit('zelq:reprobe-progress', {
          inProgress: true, done: i + 1, total, remaining: total - (i + 1), tag: route.tag,
          elapsedSec: elapsed(), finished: false,
        });
      }
      emitState();
      emit('zelq:reprobe-progress', {inProgress: false, done: total, total, remaining: 0, elapsedSec: elapsed(), finished: true});
      return {ok: true, started: true, total};
    },
    async UndoLastAutoSwitch() {
      const n = state.routes.length;
      if (n > 0) {
        const idx = activeIndex();
        const route = state.routes[((idx < 0 ? 0 : idx) - 1 + n) % n];
        applyRoute(route, `Возврат на ${route.name} (пауза автопереключения 10 мин)`, false);
      }
      emitState();
      return snapshot();
    },
    async SetExitPreference(pref) {
      state.exitPreference = pref ? String(pref) : 'auto';
      emitState();
      return {ok: true, exitPreference: state.exitPreference};
    },
    async SetPinnedServer(tag) {
      state.pinnedServer = tag == null ? '' : String(tag);
      const route = state.routes.find((r) => r.tag === state.pinnedServer);
      if (route) applyRoute(route, `Выбран узел: ${route.name}`, false);
      emitState();
      return {ok: true, pinnedServer: state.pinnedServer};
    },
    async SetSplitTunnelApps(apps) {
      state.splitTunnelApps = normaliseAppList(apps);
      emitState();
      return {ok: true, apps: state.splitTunnelApps.slice()};
    },
    async SetTheme(theme) {
      state.theme = theme === 'light' ? 'light' : 'dark';
      emitState();
      return {ok: true, theme: state.theme};
    },
    async SetLowDataMode(enabled, autoOnYC) {
      state.lowDataMode = !!enabled;
      state.lowDataAutoOnYC = !!autoOnYC;
      emitState();
      return {ok: true, lowDataMode: state.lowDataMode, lowDataAutoOnYC: state.lowDataAutoOnYC};
    },
    async SetDesktopOptions(opts) {
      const o = opts && typeof opts === 'object' ? opts : {};
      if (typeof o.autostart === 'boolean') state.autostart = o.autostart;
      if (typeof o.autoConnect === 'boolean') state.autoConnect = o.autoConnect;
      if (typeof o.killSwitch === 'boolean') state.killSwitch = o.killSwitch;
      if (typeof o.notifications === 'boolean') state.notifications = o.notifications;
      if (typeof o.tunnelMode === 'string') state.tunnelMode = o.tunnelMode === 'tun' ? 'tun' : 'proxy';
      emitState();
      return {ok: true, state: snapshot()};
    },
    async GetRunningApps() {
      return MOCK_RUNNING_APPS.slice();
    },
  };

  const diag = {
    async RunDiagnostics() {
      const total = MOCK_DIAG_STEPS.length;
      for (let index = 0; index < total; index++) {
        const step = MOCK_DIAG_STEPS[index];
        emit('zelq:diag-step', {index, total, ...step, status: 'running'});
        await delay(DIAG_STEP_MS);
        emit('zelq:diag-step', {index, total, ...step});
      }
      return {
        ok: true,
        verdictLevel: 'ok',
        verdictTitle: 'ВСЕ СИСТЕМЫ В НОРМЕ',
        verdictText: 'Соединение стабильно, DNS чистый, видео и мессенджеры работают без задержек.',
        steps: deepCopy(MOCK_DIAG_STEPS),
      };
    },
    async FlushDNS() {
      return {ok: true, message: 'Кэш DNS успешно очищен'};
    },
    async EmergencyResetNetwork() {
      await diag.FlushDNS();
      return {ok: true, message: 'Сетевые настройки и прокси безопасно сброшены'};
    },
    async SupportReport(options) {
      const o = options && typeof options === 'object' ? options : {};
      const text = `Lodestel Desktop: support report\napp: ${state.version} (simulation)\n`;
      if (o.save === false) return {ok: true, path: '', text, message: ''};
      const path = '~/Downloads/lodestel-support.txt';
      return {ok: true, path, text, message: `Отчёт для поддержки сохранён: ${path}`};
    },
  };

  const ota = {
    async CheckUpdate() {
      return {
        ok: true,
        currentVersion: state.version,
        latestVersion: '3.5.2',
        hasUpdate: true,
        mirror: 'ROZ1-Irirar (TLS)',
        sizeMb: 12.4,
        sha256: '9f2c4e1ab07d3c58e6f1a2b4c9d0e7f3',
        canRollback: true,
      };
    },
    async DownloadAndApply() {
      for (const s of MOCK_OTA_STEPS) {
        emit('zelq:ota-progress', {...s, mirror: 'ROZ1-Irirar'});
        await delay(OTA_STEP_MS);
      }
      state.version = '3.5.2';
      emitState();
      return {ok: true, version: '3.5.2', message: 'Обновление проверено по SHA-256'};
    },
    async RollbackPrev() {
      state.version = '3.5.0';
      emitState();
      return {ok: true, version: '3.5.0', message: 'Восстановлена предыдущая версия v3.5.0'};
    },
  };

  const win = {
    async MinimizeToTray() { return {ok: true}; },
    async CloseToTray() { return {ok: true}; },
    async MinimizeWindow() { return {ok: true}; },
    async ToggleMaximize() { return {ok: true}; },
    async SetCompactMode(compact) {
      state.compactMode = !!compact;
      emitState();
      return {ok: true, compactMode: state.compactMode};
    },
    async ReportFirstPaint() {
      return {ok: true, bootMs: state.bootMs};
    },
    async OpenExternal(url) {
      const text = String(url ?? '').trim();
      if (/^https?:\/\//i.test(text)) openUrl(text);
      return {ok: true};
    },
  };

  return {
    isMock: true,
    presetRuBanks: RU_BANK_PRESET_APPS.slice(),
    bootState: null,
    on: bus.on,
    vpn,
    diag,
    ota,
    win,
    // For tests and tools: whether the simulation's timers are running.
    get _timers() {
      return {connect: connectTimer !== null, traffic: trafficTimer !== null};
    },
  };
}

// Where a desktop shell generates its own service bindings: window.__lodestelShell.bindings
// holds VPNService, DiagService, OTAService and WindowService; window.__lodestelShell.on(name,
// callback) is its event subscription.
const SHELL_SERVICES = [['vpn', 'VPNService'], ['diag', 'DiagService'], ['ota', 'OTAService'], ['win', 'WindowService']];

export function wrapShellBindings(mock, win = globalThis.window) {
  const zelq = win ? win.zelq : undefined;
  if (zelq && zelq.vpn && typeof zelq.on === 'function') {
    return Object.assign({isMock: false, presetRuBanks: RU_BANK_PRESET_APPS.slice()}, zelq);
  }
  const shell = win ? win.__lodestelShell : undefined;
  const bindings = shell && typeof shell === 'object' ? shell.bindings : undefined;
  if (bindings && typeof bindings === 'object') {
    const out = {isMock: false, presetRuBanks: RU_BANK_PRESET_APPS.slice()};
    for (const [key, service] of SHELL_SERVICES) {
      const b = bindings[service];
      out[key] = b && typeof b === 'object' ? b : mock[key];
    }
    out.on = typeof shell.on === 'function' ? (name, cb) => shell.on(name, cb) : mock.on;
    return out;
  }
  return mock;
}

const scriptLoads = new Map();

// Resolves true when the script loaded, false when it failed; never rejects.
export function loadScriptOnce(src, doc = globalThis.document) {
  if (scriptLoads.has(src)) return scriptLoads.get(src);
  const p = new Promise((resolve) => {
    try {
      const el = doc.createElement('script');
      el.src = src;
      el.async = true;
      el.onload = () => resolve(true);
      el.onerror = () => resolve(false);
      doc.head.appendChild(el);
    } catch {
      resolve(false);
    }
  });
  scriptLoads.set(src, p);
  return p;
}

const SCRIPT_TYPES = /javascript|ecmascript|text\/plain/i;

async function resolveBridge() {
  const mock = createMockBridge();
  const win = globalThis.window;
  if (win && win.zelq && win.zelq.vpn) return wrapShellBindings(mock, win);
  if (win && win.location && win.location.protocol !== 'file:') {
    try {
      const res = await fetch('/zelq-bridge.js', {cache: 'no-store'});
      const type = res.headers.get('content-type') || '';
      if (res.ok && SCRIPT_TYPES.test(type)) await loadScriptOnce('/zelq-bridge.js');
    } catch {
      // No backend behind this page: the simulation takes over.
    }
  }
  const bridge = wrapShellBindings(mock, win);
  if (win) win.zelq = bridge;
  return bridge;
}

let bridgePromise = null;

export function getBridge() {
  if (!bridgePromise) bridgePromise = resolveBridge();
  return bridgePromise;
}
