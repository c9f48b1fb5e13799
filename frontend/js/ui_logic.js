// Pure drawing decisions of the controller: texts, counts and classes computed from data.
// Nothing here touches the page, so it can be checked without a browser.

export const DEFAULT_KNOWN_APPS = Object.freeze([
  'sberbank.exe', 'tbank.exe', 'alfabank.exe', 'vtb.exe', 'gosuslugi.exe', 'nalog.exe',
  'yandex_browser.exe', 'Telegram.exe', 'Discord.exe', 'steam.exe', 'chrome.exe', 'msedge.exe',
]);

export const ROUTE_GROUP_ORDER = Object.freeze(['europe', 'ru_bridge', 'cloud']);
export const ROUTE_GROUP_LABELS = Object.freeze({
  europe: 'Европа (основные шлюзы)',
  ru_bridge: 'РФ-мосты',
  cloud: 'Резервные облака',
});

export const DEFAULT_DIAG_STEPS = Object.freeze([
  {id: 'tcp', title: 'TCP-соединение до шлюза'},
  {id: 'tls', title: 'TLS-рукопожатие и сертификат'},
  {id: 'direct', title: 'Прямой доступ РФ-сервисов'},
  {id: 'web', title: 'Веб-маршрут (HTTPS 204)'},
  {id: 'video', title: 'Потоковое видео (CDN)'},
  {id: 'messenger', title: 'Мессенджеры и звонки'},
  {id: 'ai', title: 'Чистый выход для ИИ-сервисов'},
].map((s) => Object.freeze({...s, detail: 'Ожидание запуска', status: 'idle'})));

export const RUNNING_APPS_SHOWN = 24;
// Longer than any executable name; a longer query is no name to add.
export const MAX_APP_NAME_LENGTH = 255;
export const DEFAULT_REPROBE_TOTAL = 7;

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

export function defaultDiagSteps(detail) {
  return DEFAULT_DIAG_STEPS.map((s) => ({...s, detail: detail ?? s.detail}));
}

export function normStatus(status) {
  return status ? String(status) : 'disconnected';
}

export function isActiveStatus(status) {
  return status === 'connected' || status === 'connecting';
}

export const LED_CLASSES = Object.freeze(['led-idle', 'led-connecting', 'led-connected', 'led-error']);

export function ledClass(status) {
  switch (normStatus(status)) {
    case 'connected': return 'led-connected';
    case 'connecting': return 'led-connecting';
    case 'error': return 'led-error';
    default: return 'led-idle';
  }
}

export function dialDotClass(status) {
  const s = normStatus(status);
  return s === 'connected' || s === 'connecting' ? s : '';
}

export function dialLabels(state) {
  const st = state || {};
  switch (normStatus(st.status)) {
    case 'connected':
      return {state: 'ПОДКЛЮЧЕНО', sub: `${st.activeNodeName || 'Европа'} • ${pingText(st.pingMs)}`};
    case 'connecting':
      return {state: 'ПОДКЛЮЧЕНИЕ', sub: 'Проверка каналов…'};
    case 'error':
      return {state: 'ОШИБКА', sub: st.selectionReason || 'Нажмите для повторной попытки'};
    default:
      return {state: 'ОТКЛЮЧЕНО', sub: 'Клик или Space для запуска'};
  }
}

// Shown while connecting or connected when the desktop has no system proxy the app could set
// (state.proxyControl "none"): programs reach the core only when pointed at it by hand.
export const MANUAL_PROXY_NOTICE = 'Системный прокси в этом окружении не настраивается: '
  + 'укажите в программах прокси 127.0.0.1:13808 (HTTP) или 127.0.0.1:13809 (SOCKS) вручную';

export function proxyNoticeText(state) {
  const st = state || {};
  return st.proxyControl === 'none' && isActiveStatus(normStatus(st.status)) ? MANUAL_PROXY_NOTICE : null;
}

// A failed probe leaves a route's ping at 0: a dash, so a dead route never reads as the fastest.
export function pingText(ping) {
  return `${isNum(ping) && ping !== 0 ? ping : '—'} мс`;
}

// The colour of the dot before the selection reason: the reason of an error is no good news.
export function reasonDotClass(status) {
  switch (normStatus(status)) {
    case 'connected': return 'ok';
    case 'connecting': return 'busy';
    case 'error': return 'error';
    default: return 'idle';
  }
}

export function networkPillText(type, label) {
  const icon = type === 'wifi' ? '📶' : type === 'tethered' ? '📱' : '🖥';
  return `${icon} ${label || 'Кабель (Ethernet)'}`;
}

// The network pill: the network's kind and name, or, while the network asks for a sign-in (a
// captive portal), an offer to open the portal's page (`portal`: its address, '' when none).
export function networkPill(state) {
  if (state && state.captivePortalUrl) {
    return {
      text: '🔐 Вход в сеть — открыть страницу',
      title: 'Сеть требует входа через браузер: нажмите, чтобы открыть её страницу',
      portal: state.captivePortalUrl,
    };
  }
  return {
    text: networkPillText(state && state.networkType, state && state.networkLabel),
    title: 'Текущее подключение ПК',
    portal: '',
  };
}

export function protocolText(badge) {
  const text = badge || 'uTLS(chrome) • :443';
  return text.replace(/^защита канала:\s*/i, '');
}

// `available` false: the chosen TUN mode cannot work here (no helper, or Windows), and the
// metric says so instead of promising the whole computer.
export function tunnelTexts(mode, available = true) {
  if (mode === 'tun') {
    return {metric: available ? 'TUN (весь ПК)' : 'TUN (недоступен)', sidebar: 'TUN-адаптер • Все .exe', segment: 'tun'};
  }
  return {metric: 'Прокси', sidebar: 'Системный прокси • Win11', segment: 'proxy'};
}

export function mbpsText(v) {
  const n = Number(v);
  return `${(Number.isFinite(n) ? n : 0).toFixed(1)} Мбит/с`;
}

// Route groups in display order, each with its routes in table order; unknown groups dropped.
export function groupRoutes(routes) {
  const list = Array.isArray(routes) ? routes : [];
  const out = [];
  for (const key of ROUTE_GROUP_ORDER) {
    const items = list.filter((r) => r && r.group === key);
    if (items.length) out.push({key, title: ROUTE_GROUP_LABELS[key], routes: items});
  }
  return out;
}

// Lit bars and their colour class for a route's `bars`.
export function signalBars(bars) {
  const n = typeof bars === 'number' ? bars : typeof bars === 'string' && bars.trim() !== '' ? Number(bars) : NaN;
  const lit = Number.isFinite(n) ? Math.min(4, Math.max(0, Math.round(n))) : 0;
  return {lit, cls: lit <= 2 ? 'lit-warn' : 'lit'};
}

export function routeView(route, activeTag) {
  const r = route || {};
  return {
    tag: r.tag || '',
    flag: r.flag || '🌐',
    name: r.name || r.tag || '',
    proto: r.proto || '',
    ping: pingText(r.ping),
    active: !!r.tag && r.tag === activeTag,
    bars: signalBars(r.bars),
  };
}

// Chips of the applications screen: an optional add chip, then the candidates. The add chip
// offers the typed name in lower case unless `keepTypedCase` (systems whose process names are
// case-sensitive).
export function splitAppsView(selectedApps, searchText, knownApps = DEFAULT_KNOWN_APPS, keepTypedCase = false) {
  const selected = Array.isArray(selectedApps) ? selectedApps.map(String) : [];
  const selectedSet = new Set(selected);
  const typed = String(searchText ?? '').trim();
  const query = typed.toLowerCase();
  const candidates = selected.concat(knownApps.filter((n) => !selectedSet.has(n)));
  const shown = query ? candidates.filter((n) => n.toLowerCase().includes(query)) : candidates;
  const exact = query && (keepTypedCase ? candidates.includes(typed) : candidates.some((n) => n.toLowerCase() === query));
  return {
    query,
    addChip: query && !exact && query.length <= MAX_APP_NAME_LENGTH ? (keepTypedCase ? typed : query) : null,
    chips: shown.map((name) => ({name, selected: selectedSet.has(name)})),
  };
}

export function runningAppsView(cache, selectedApps, searchText) {
  const list = Array.isArray(cache) ? cache.map(String) : [];
  const selectedSet = new Set(Array.isArray(selectedApps) ? selectedApps.map(String) : []);
  const query = String(searchText ?? '').trim().toLowerCase();
  const shown = (query ? list.filter((n) => n.toLowerCase().includes(query)) : list)
      .slice(0, RUNNING_APPS_SHOWN);
  return shown.map((name) => ({name, selected: selectedSet.has(name)}));
}

export function toggleApp(selectedApps, name) {
  const list = Array.isArray(selectedApps) ? selectedApps.slice() : [];
  const i = list.indexOf(name);
  if (i >= 0) list.splice(i, 1);
  else list.push(name);
  return list;
}

export function mergePreset(selectedApps, preset) {
  const list = Array.isArray(selectedApps) ? selectedApps.slice() : [];
  for (const name of preset || []) if (!list.includes(name)) list.push(name);
  return list;
}

export function modemToast(enabled) {
  return enabled ? 'Режим модема включён (фоновые обновления Windows приостановлены)' : 'Режим модема отключён';
}

// Everything the re-probe strip shows for one progress event; `mode` is "running",
// "finished" or "none".
export function reprobeView(evt) {
  const e = evt || {};
  const totalRaw = Number(e.total);
  const total = Number.isFinite(totalRaw) ? Math.max(1, totalRaw) : 1;
  const doneRaw = Number(e.done);
  const done = Number.isFinite(doneRaw) ? Math.min(total, Math.max(0, doneRaw)) : 0;
  const remRaw = e.remaining !== undefined && e.remaining !== null ? Number(e.remaining) : NaN;
  const remaining = Math.max(0, Number.isFinite(remRaw) ? remRaw : total - done);
  const percent = Math.round((done / total) * 100);
  if (e.inProgress === true) {
    const secs = Number(e.elapsedSec);
    return {
      mode: 'running',
      counter: `Осталось: ${remaining} из ${total}`,
      elapsed: Number.isFinite(secs) && secs !== 0 ? `${secs.toFixed(1)}с` : '',
      percent,
    };
  }
  if (e.finished === true) {
    const secsRaw = Number(e.elapsedSec);
    const secs = Math.max(0.1, Number.isFinite(secsRaw) && e.elapsedSec !== null ? secsRaw : 0.1);
    return {mode: 'finished', counter: `✅ Готово за ${secs.toFixed(1)}с`, elapsed: `${total}/${total}`, percent: 100};
  }
  return {mode: 'none'};
}

// What the toast says when a call failed, by operation (or by option of SetDesktopOptions).
export const FAILURE_TEXTS = Object.freeze({
  SetTheme: 'Не удалось сохранить тему',
  SetCompactMode: 'Не удалось сохранить компактный режим',
  autostart: 'Не удалось изменить автозапуск',
  autoConnect: 'Не удалось изменить автоподключение',
  killSwitch: 'Не удалось изменить Kill Switch',
  notifications: 'Не удалось изменить уведомления',
  tunnelMode: 'Не удалось сменить режим туннеля',
  SetLowDataMode: 'Не удалось изменить режим модема',
  SetExitPreference: 'Не удалось сменить предпочтение выхода',
  SetPinnedServer: 'Не удалось выбрать узел',
  SetSplitTunnelApps: 'Не удалось сохранить исключения',
  ForceSwitch: 'Не удалось переключить канал',
  UndoLastAutoSwitch: 'Не удалось вернуть канал',
  GetRunningApps: 'Не удалось получить список запущенных .exe',
  RunDiagnostics: 'Диагностика не выполнена',
  FlushDNS: 'Не удалось очистить кэш DNS',
  EmergencyResetNetwork: 'Не удалось сбросить сетевые настройки',
  SupportReport: 'Не удалось собрать отчёт для поддержки',
  DownloadAndApply: 'Не удалось установить обновление',
  RollbackPrev: 'Не удалось выполнить откат',
  window: 'Окно не ответило',
});

// The toast for a failed call: what failed, then why when that is known (no answer in time, or
// the backend's own reason for refusing).
export function failureToast(what, err) {
  const text = FAILURE_TEXTS[what] || 'Операция не выполнена';
  if (err && err.timeout) return `${text}: нет ответа`;
  if (err && err.refused && err.message) return `${text}: ${err.message}`;
  return text;
}

// A web link the page may hand to the system's browser: http(s) only, trimmed; null otherwise.
export function webLink(url) {
  const text = String(url ?? '').trim();
  return /^https?:\/\//.test(text) ? text : null;
}

// The address to offer for copying after asking the backend to open `url`: null when the link
// was opened, or refused as no web link at all; else the backend's copy of it (the opener could
// not be started) or, for a call that failed or got no answer, the page's own.
export function linkToOffer(url, reply, err) {
  if (err) return webLink(url);
  if (!reply || typeof reply !== 'object' || reply.ok !== false) return null;
  return webLink(reply.url);
}

export function stepIcon(status) {
  const s = status ? String(status) : 'idle';
  const glyph = s === 'ok' ? '✓' : s === 'running' ? '•' : s === 'warn' ? '!' : s === 'err' || s === 'error' ? '✕' : '○';
  return {cls: s, glyph};
}

// Text of the update card after a check; null when the check failed. A build the system's
// package manager installed is updated by that manager, never downloaded here.
export function otaCheckText(info) {
  if (!info || info.ok === false) return null;
  if (info.packageManaged === true) {
    return info.hasUpdate
      ? `Доступна v${info.latestVersion}: установите её через менеджер пакетов системы`
      : `Установлена актуальная версия v${info.currentVersion} • обновления приходят через менеджер пакетов системы`;
  }
  if (info.hasUpdate) {
    const rawSize = info.sizeMb !== undefined ? info.sizeMb : info.sizeMB;
    const size = Number(rawSize) ? String(Number(rawSize)) : '11.2';
    return `Доступна v${info.latestVersion} (${size} МБ • ${info.mirror || 'PRG'})`;
  }
  return `Установлена актуальная версия v${info.currentVersion}`;
}

export function clampPercent(v) {
  const n = Number(v);
  return Number.isFinite(n) ? Math.min(100, Math.max(0, n)) : 0;
}

export const PAGE_TABS = Object.freeze(['home', 'routes', 'split', 'diag', 'settings']);
// Longer than any text the page shows; a longer one was not written by this page.
const MAX_PAGE_TEXT = 4000;
const MAX_DIAG_STEPS = 32;

// What the page that went hidden left behind, checked member by member before it is shown: an
// unknown tab reads as the first screen, a text of another type as empty, and a card without
// the shape it was saved in as none (the fresh page's own). Anything but an object is no state.
export function pageStateView(saved) {
  if (!saved || typeof saved !== 'object' || Array.isArray(saved)) return null;
  const text = (v) => (typeof v === 'string' ? v.slice(0, MAX_PAGE_TEXT) : '');
  const view = {
    tab: PAGE_TABS.includes(saved.tab) ? saved.tab : 'home',
    search: text(saved.search),
    scroll: isNum(saved.scroll) && saved.scroll > 0 ? Math.floor(saved.scroll) : 0,
    diag: null,
    ota: null,
  };
  const d = saved.diag;
  if (d && typeof d === 'object' && Array.isArray(d.steps)) {
    view.diag = {
      steps: d.steps.filter((s) => s && typeof s === 'object').slice(0, MAX_DIAG_STEPS).map((s) => ({
        id: text(s.id), title: text(s.title), detail: text(s.detail), status: text(s.status),
      })),
      badge: text(d.badge),
      ok: d.ok === true,
      text: text(d.text),
    };
  }
  const o = saved.ota;
  if (o && typeof o === 'object' && typeof o.text === 'string') {
    view.ota = {text: text(o.text), apply: o.apply === true, rollback: o.rollback === true};
  }
  return view;
}
