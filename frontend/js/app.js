// The page controller: binds every control and key to the backend, draws each state snapshot
// and progress event, and keeps the window idle while it is hidden.

import {getBridge} from './bridge.js';
import {hydrateDotMatrixHeaders} from './dotmatrix.js';
import * as frameLoop from './canvas/frame_loop.js';
import {NothingPowerDial} from './canvas/power_dial.js';
import {NothingSparkline, NothingEqualizer} from './canvas/sparkline.js';
import * as ui from './ui_logic.js';
import {applyStaticTexts, platformOf, platformTexts} from './platform_texts.js';

const INFO_TOAST_MS = 2600;
const REPROBE_HIDE_MS = 3000;
const IDLE_FALLBACK_MS = 30;
const IDLE_TIMEOUT_MS = 300;
const REPROBE_IDLE_TEXT = '🔄 Перезамерить все каналы';
const REPROBE_BUSY_TEXT = '⏳ Замер...';

let bridge = null;
let dial = null;
let sparkline = null;
let equalizer = null;
let currentState = null;
let diagStepsState = ui.defaultDiagSteps();
let runningAppsCache = [];
let infoToastTimer = null;
let reprobeRunning = false;
let reprobeHideTimer = null;
let deferredPending = false;
let splitEdits = Promise.resolve();
let diagRun = 0;
// Page state kept across a release of the web view (see savePageState): whether the diagnostics
// card shows a run's results, what it showed before the run under way, whether the update card
// shows a check's answer, and where the restored screen was scrolled to.
let diagShown = false;
let diagRunning = false;
let diagBefore = null;
let otaShown = false;
let pendingScroll = null;
// A page that is being left (a reload, a navigation) also turns hidden on its way out; its state
// is not for the next page.
let leaving = false;
// The wording of the system the backend runs on; Windows until a state says otherwise.
let platform = platformOf(null);
let texts = platformTexts(platform);

const root = document.documentElement;
const $ = (id) => document.getElementById(id);

function setText(id, text) {
  const el = $(id);
  // An unchanged text is left alone: replacing it would lay out and paint its box again (the
  // traffic figures come every second, mostly the same).
  if (el && el.textContent !== text) el.textContent = text;
}

function setHidden(id, hidden) {
  const el = $(id);
  if (el) el.hidden = hidden;
}

function markSegment(containerId, attr, value) {
  const box = $(containerId);
  if (!box) return;
  for (const btn of box.querySelectorAll(`[${attr}]`)) {
    const on = btn.getAttribute(attr) === value;
    btn.classList.toggle('active', on);
    btn.setAttribute('aria-selected', on ? 'true' : 'false');
  }
}

// A reply whose `ok` is false is a refusal, handled like a failed call with the backend's reason.
function refusedAsError(reply) {
  if (reply && typeof reply === 'object' && reply.ok === false) {
    const err = new Error(String(reply.error || reply.message || ''));
    err.refused = true;
    throw err;
  }
  return reply;
}

// The toast for a reply with a message: the backend's own words, or, when it has none, the
// usual text on success and what failed on a refusal.
function resultToast(what, reply, okText) {
  const r = reply && typeof reply === 'object' ? reply : {};
  if (r.message) showInfoToast(r.message);
  else if (r.ok === false) showInfoToast(ui.failureToast(what, {refused: true, message: r.error || ''}));
  else showInfoToast(okText);
}

// A failed call is never silent: `undo` puts what the page changed back, and a toast says what
// failed.
function failed(what, undo) {
  return (err) => {
    console.error(`[zelq] ${what} failed:`, err);
    if (undo) undo();
    showInfoToast(ui.failureToast(what, err));
  };
}

// ---------- toasts ----------

function showInfoToast(message, durationMs) {
  setText('infoToastText', message == null ? '' : String(message));
  setHidden('infoToast', false);
  if (infoToastTimer) clearTimeout(infoToastTimer);
  infoToastTimer = setTimeout(() => {
    infoToastTimer = null;
    setHidden('infoToast', true);
  }, durationMs ?? INFO_TOAST_MS);
}

// ---------- external links ----------

// A link the system's browser should open goes through the backend. One that cannot be opened
// (no opener on the system, no answer) stays on screen with its address for the user to copy.
// The page of the captive portal the network is behind ('' when none), from the last state.
let portalUrl = '';

function openExternal(url) {
  const link = ui.webLink(url);
  if (!link || !bridge || !bridge.win || typeof bridge.win.OpenExternal !== 'function') return;
  Promise.resolve(bridge.win.OpenExternal(link)).then(
      (reply) => offerLink(ui.linkToOffer(link, reply, null), reply),
      (err) => offerLink(ui.linkToOffer(link, null, err || new Error('')), err));
}

function offerLink(address, why) {
  if (!address) return;
  console.error('[zelq] OpenExternal failed:', why);
  const input = $('linkToastUrl');
  if (input) input.value = address;
  setHidden('linkToast', false);
}

// The support report's path stays long enough to be read and noted.
const SUPPORT_TOAST_MS = 8000;

function copySupportReport(text) {
  const done = () => showInfoToast('Отчёт для поддержки скопирован');
  const fail = () => showInfoToast(ui.failureToast('SupportReport', new Error('clipboard')));
  if (!text) return fail();
  const bySelection = () => {
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    let copied = false;
    try {
      copied = document.execCommand('copy');
    } catch (err) {
      copied = false;
    }
    area.remove();
    if (copied) done();
    else fail();
  };
  const clip = navigator.clipboard;
  if (clip && typeof clip.writeText === 'function') clip.writeText(text).then(done, bySelection);
  else bySelection();
}

function copyOfferedLink() {
  const input = $('linkToastUrl');
  if (!input) return;
  const done = () => {
    setHidden('linkToast', true);
    showInfoToast('Адрес скопирован');
  };
  // Without clipboard access the address stays selected for Ctrl+C.
  const bySelection = () => {
    input.focus();
    input.select();
    let copied = false;
    try {
      copied = document.execCommand('copy');
    } catch (err) {
      copied = false;
    }
    if (copied) done();
  };
  const clip = navigator.clipboard;
  if (clip && typeof clip.writeText === 'function') clip.writeText(input.value).then(done, bySelection);
  else bySelection();
}

// ---------- theme and layout ----------

function redrawWidgets() {
  try {
    if (dial) dial.drawFrame(0);
    if (sparkline) sparkline.drawFrame(0);
    if (equalizer) equalizer.drawFrame(0);
  } catch (err) {
    console.error('[zelq] widget redraw failed:', err);
  }
}

function setTheme(theme, save) {
  const t = theme === 'light' ? 'light' : 'dark';
  root.setAttribute('data-theme', t);
  markSegment('themeSegmented', 'data-theme-val', t);
  redrawWidgets();
  if (save && bridge && bridge.vpn && bridge.vpn.SetTheme) {
    bridge.vpn.SetTheme(t).then(refusedAsError).then(applyRpcState, failed('SetTheme', restoreControls));
  }
}

function setCompactUI(compact, save) {
  root.setAttribute('data-compact', compact ? 'true' : 'false');
  if (save && bridge && bridge.win && bridge.win.SetCompactMode) {
    bridge.win.SetCompactMode(!!compact).then(refusedAsError)
        .then(applyRpcState, failed('SetCompactMode', restoreControls));
  }
}

function activeTab() {
  const btn = document.querySelector('.nav-btn.active[data-tab]');
  return btn ? btn.getAttribute('data-tab') : 'home';
}

// The first frame shows the title bar and one screen; the other screens' dot-matrix titles are
// drawn when the page is idle, or when their screen opens first.
function drawTitles(which) {
  try {
    hydrateDotMatrixHeaders(document, which);
  } catch (err) {
    console.error('[zelq] hydrateDotMatrixHeaders failed:', err);
  }
}

const notDrawn = (el) => !el.firstElementChild;

function switchTab(name) {
  drawTitles((el) => notDrawn(el) && !!el.closest(`.tab-view[data-tab="${name}"]`));
  for (const btn of document.querySelectorAll('.nav-btn[data-tab]')) {
    btn.classList.toggle('active', btn.getAttribute('data-tab') === name);
  }
  for (const view of document.querySelectorAll('.tab-view[data-tab]')) {
    view.classList.toggle('active', view.getAttribute('data-tab') === name);
  }
  const viewport = $('viewport');
  if (viewport) viewport.scrollTop = 0;
  if (name === 'split' && runningAppsCache.length === 0) loadRunningApps();
}

// ---------- state drawing ----------

function applyState(state, fastBoot) {
  if (!state || typeof state !== 'object') return;
  currentState = state;
  try {
    applyPlatform(platformOf(state));
    setTheme(state.theme || 'dark', false);
    setCompactUI(!!state.compactMode, false);

    const status = ui.normStatus(state.status);
    const led = $('titleLed');
    if (led) {
      led.classList.remove(...ui.LED_CLASSES);
      led.classList.add(ui.ledClass(status));
    }
    const dot = $('dialStatusDot');
    if (dot) {
      dot.classList.remove('connected', 'connecting');
      const cls = ui.dialDotClass(status);
      if (cls) dot.classList.add(cls);
    }
    if (dial) dial.setState(status);

    const labels = ui.dialLabels(state);
    setText('dialStateLabel', labels.state);
    setText('dialSubLabel', labels.sub);

    const pill = ui.networkPill(state);
    portalUrl = pill.portal;
    setText('netAdapterPill', pill.text);
    const pillEl = $('netAdapterPill');
    if (pillEl) {
      pillEl.title = pill.title;
      pillEl.classList.toggle('portal-pill', !!pill.portal);
    }

    const flag = state.activeFlag || '🇨🇿';
    const node = state.activeNodeName || 'Прага';
    const ping = ui.pingText(state.pingMs);
    setText('nodeFlag', flag);
    setText('sidebarFlag', flag);
    setText('nodeName', node);
    setText('sidebarNode', node);
    setText('nodePing', ping);
    setText('sidebarPing', ping);

    setText('protoText', ui.protocolText(state.protocolBadge));
    setText('metricPing', status === 'connected' ? ping : '— мс');

    const tunnel = ui.tunnelTexts(state.tunnelMode, state.tunAvailable !== false);
    setText('metricTunnel', tunnel.metric);
    setText('sidebarTunnelLabel', texts.tunnelSidebar[tunnel.segment]);
    markSegment('homeTunnelSegmented', 'data-tunnel', tunnel.segment);
    const tunSeg = document.querySelector('#homeTunnelSegmented [data-tunnel="tun"]');
    if (tunSeg) {
      const unavailable = state.tunAvailable === false;
      tunSeg.classList.toggle('seg-unavailable', unavailable);
      tunSeg.title = unavailable ? texts.tunUnavailable : 'Весь трафик компьютера через туннель';
    }

    const reasonDot = document.querySelector('#selectionReason .reason-dot');
    if (reasonDot) reasonDot.className = `reason-dot ${ui.reasonDotClass(status)}`;
    if (state.selectionReason) {
      setText('selectionReasonText', state.selectionReason);
      setHidden('selectionReason', false);
    } else {
      setHidden('selectionReason', true);
    }

    const proxyNotice = ui.proxyNoticeText(state);
    if (proxyNotice) setText('proxyNoticeText', proxyNotice);
    setHidden('proxyNotice', !proxyNotice);

    if (state.canUndoSwitch === true && status === 'connected') {
      setText('undoToastText', state.selectionReason || 'Канал переключён автоматически');
      setHidden('undoToast', false);
    } else {
      setHidden('undoToast', true);
    }

    setText('appVersionBadge', `v${state.version || '3.5.3'}`);

    drawSwitches(state);

    markSegment('exitPrefSegmented', 'data-pref', state.exitPreference || 'auto');

    if (status !== 'connected') {
      setText('metricRx', '0.0 Мбит/с');
      setText('metricTx', '0.0 Мбит/с');
      if (sparkline) sparkline.reset();
      if (equalizer) equalizer.setActivity(0);
    }

    const count = Array.isArray(state.splitTunnelApps) ? state.splitTunnelApps.length : 0;
    setText('homeSplitCount', texts.splitCount(count));
    setText('splitCountPill', `${count} выбрано`);

    if (fastBoot) {
      scheduleDeferredRender();
    } else {
      renderRoutes(state);
      renderSplitApps(state, searchText());
    }
  } catch (err) {
    console.error('[zelq] applyState error:', err);
  }
}

// Static texts change only when the system does (in practice once, with the first state), so a
// text the controller wrote since, such as a diagnostics verdict, is not overwritten.
function applyPlatform(next) {
  if (next.kind === platform.kind && next.name === platform.name) return;
  platform = next;
  texts = platformTexts(platform);
  root.setAttribute('data-platform', platform.kind);
  applyStaticTexts(document, platform);
}

function setChecked(id, value) {
  const el = $(id);
  if (el) el.checked = !!value; // assigning does not fire "change"
}

function drawSwitches(state) {
  setChecked('homeLowDataToggle', state.lowDataMode);
  setChecked('settingsLowDataToggle', state.lowDataMode);
  setChecked('settingsAutoYcToggle', state.lowDataAutoOnYC);
  setChecked('settingsAutostartToggle', state.autostart);
  setChecked('settingsAutoConnectToggle', state.autoConnect);
  setChecked('settingsKillSwitchToggle', state.killSwitch);
  setChecked('settingsNotificationsToggle', state.notifications);
}

// Every setting control back to the backend's last known value, after a change it refused.
function restoreControls() {
  if (!currentState) return;
  setTheme(currentState.theme || 'dark', false);
  setCompactUI(!!currentState.compactMode, false);
  markSegment('homeTunnelSegmented', 'data-tunnel', ui.tunnelTexts(currentState.tunnelMode).segment);
  markSegment('exitPrefSegmented', 'data-pref', currentState.exitPreference || 'auto');
  drawSwitches(currentState);
}

function applyRpcState(reply) {
  if (!reply || typeof reply !== 'object') return;
  if (reply.state && typeof reply.state === 'object') {
    applyState(reply.state, false);
  } else if (typeof reply.status === 'string' && Array.isArray(reply.routes)) {
    applyState(reply, false);
  }
}

function scheduleDeferredRender() {
  if (deferredPending) return;
  deferredPending = true;
  const run = () => {
    deferredPending = false;
    try {
      if (!currentState) return;
      renderRoutes(currentState);
      renderSplitApps(currentState, searchText());
      renderDiagStepper();
      drawTitles(notDrawn);
      restoreScroll();
    } catch (err) {
      console.error('[zelq] deferred render error:', err);
    }
  };
  // A page kept busy (its widgets animate every frame on a loaded machine) may never be idle:
  // the lists come at the latest after IDLE_TIMEOUT_MS.
  if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(run, {timeout: IDLE_TIMEOUT_MS});
  else setTimeout(run, IDLE_FALLBACK_MS);
}

// ---------- lists ----------

// The key of the item in `box` that has the focus, so a redraw can hand the focus back.
function focusedKey(box, attr) {
  const active = document.activeElement;
  return active && active !== box && box.contains(active) ? active.getAttribute(attr) : null;
}

function refocus(box, attr, key) {
  if (key === null) return;
  for (const node of box.querySelectorAll(`[${attr}]`)) {
    if (node.getAttribute(attr) === key) {
      node.focus({preventScroll: true});
      return;
    }
  }
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function renderRoutes(state) {
  const box = $('routesContainer');
  if (!box) return;
  const focused = focusedKey(box, 'data-tag');
  box.textContent = '';
  for (const group of ui.groupRoutes(state && state.routes)) {
    const card = el('div', 'bento-card route-group');
    card.appendChild(el('div', 'route-group-title', group.title));
    for (const route of group.routes) {
      const v = ui.routeView(route, state.activeTag);
      const row = el('button', v.active ? 'route-item active' : 'route-item');
      row.type = 'button';
      row.dataset.tag = v.tag;
      const left = el('span', 'route-left');
      left.appendChild(el('span', 'route-flag', v.flag));
      const text = el('span', 'route-text');
      text.appendChild(el('span', 'route-name', v.name));
      text.appendChild(el('span', 'route-proto', v.proto));
      left.appendChild(text);
      const right = el('span', 'route-right');
      right.appendChild(el('span', 'route-ping tabular-nums', v.ping));
      const bars = el('span', 'signal-bars');
      bars.setAttribute('aria-label', `Сигнал ${v.bars.lit} из 4`);
      for (let i = 1; i <= 4; i++) bars.appendChild(el('i', i <= v.bars.lit ? v.bars.cls : ''));
      right.appendChild(bars);
      row.append(left, right);
      row.addEventListener('click', () => pinRoute(v.tag, v.name));
      card.appendChild(row);
    }
    box.appendChild(card);
  }
  refocus(box, 'data-tag', focused);
}

function pinRoute(tag, name) {
  if (!bridge) return;
  bridge.vpn.SetPinnedServer(tag).then(refusedAsError).then((reply) => {
    applyRpcState(reply);
    showInfoToast(`Выбран узел: ${name}`);
  }, failed('SetPinnedServer'));
}

// ---------- applications ----------

function searchText() {
  const input = $('splitSearchInput');
  return input ? input.value : '';
}

// Edits of the split list run one after another, each applied to the list the backend answered
// last, so a click made before the previous reply keeps that change. Without a known state the
// list is read first: an edit must never replace a list the page has not seen.
function editApps(edit, after) {
  if (!bridge) return;
  splitEdits = splitEdits.then(async () => {
    try {
      if (!currentState) applyState(await bridge.vpn.GetState(), false);
      if (!currentState) throw new Error('no state');
      const reply = refusedAsError(await bridge.vpn.SetSplitTunnelApps(edit(selectedApps())));
      applyRpcState(reply);
      if (Array.isArray(reply && reply.apps) && !(reply.state && typeof reply.state === 'object')) {
        currentState = {...currentState, splitTunnelApps: reply.apps.map(String)};
        renderSplitApps(currentState, searchText());
      }
      if (after) after();
    } catch (err) {
      failed('SetSplitTunnelApps')(err);
    }
  });
}

function selectedApps() {
  return currentState && Array.isArray(currentState.splitTunnelApps) ? currentState.splitTunnelApps : [];
}

function appChip(name, text, selected, onClick) {
  const chip = el('button', selected ? 'app-chip selected' : 'app-chip', text);
  chip.type = 'button';
  chip.dataset.app = name;
  chip.addEventListener('click', onClick);
  return chip;
}

function renderSplitApps(state, search) {
  const apps = state && Array.isArray(state.splitTunnelApps) ? state.splitTunnelApps : [];
  setText('splitCountPill', `${apps.length} выбрано`);
  setText('homeSplitCount', texts.splitCount(apps.length));
  const view = ui.splitAppsView(apps, search, texts.knownApps, texts.keepTypedCase);
  const list = $('splitAppsList');
  if (list) {
    const focused = focusedKey(list, 'data-app');
    list.textContent = '';
    if (view.addChip) {
      const name = view.addChip;
      // Keyed by the name it adds, so the focus moves on to the new name's chip.
      list.appendChild(appChip(name, `+ Добавить «${name}»`, false, () => {
        editApps((apps) => ui.mergePreset(apps, [name]), () => {
          const input = $('splitSearchInput');
          if (input) input.value = '';
          if (currentState) renderSplitApps(currentState, '');
        });
      }));
    }
    for (const chip of view.chips) {
      list.appendChild(appChip(chip.name, chip.selected ? `✓ ${chip.name}` : chip.name, chip.selected,
          () => editApps((apps) => ui.toggleApp(apps, chip.name))));
    }
    refocus(list, 'data-app', focused);
  }
  if (runningAppsCache.length > 0) {
    setHidden('runningAppsLabel', false);
    const running = $('runningAppsList');
    if (running) {
      const focused = focusedKey(running, 'data-app');
      running.textContent = '';
      for (const chip of ui.runningAppsView(runningAppsCache, apps, search)) {
        running.appendChild(appChip(chip.name, `${chip.selected ? '✓' : '+'} ${chip.name}`, chip.selected,
            () => editApps((list) => ui.toggleApp(list, chip.name))));
      }
      refocus(running, 'data-app', focused);
    }
  }
}

// Resolves to the failure, or null when the list was loaded; never rejects.
function loadRunningApps() {
  if (!bridge || !bridge.vpn || typeof bridge.vpn.GetRunningApps !== 'function') return Promise.resolve(null);
  return bridge.vpn.GetRunningApps().then(refusedAsError).then((list) => {
    if (!Array.isArray(list)) return new Error('not a list');
    runningAppsCache = list.map(String);
    if (currentState) renderSplitApps(currentState, searchText());
    return null;
  }, (err) => err);
}

// ---------- connect, switch, re-probe ----------

function toggleConnection() {
  if (!bridge) return;
  const status = currentState ? currentState.status : '';
  const call = ui.isActiveStatus(status) ? bridge.vpn.Disconnect() : bridge.vpn.Connect();
  call.then(refusedAsError).then((reply) => applyState(reply, false), (err) => {
    const reason = err && err.timeout ? 'нет ответа' : (err && err.message) || 'сбой';
    showInfoToast(`Ошибка переключения: ${reason}`);
  });
}

function forceSwitch() {
  if (!bridge) return;
  bridge.vpn.ForceSwitch().then(refusedAsError).then((reply) => applyState(reply, false), failed('ForceSwitch'));
}

function resetReprobeButton() {
  const btn = $('btnReprobeAll');
  if (!btn) return;
  btn.disabled = false;
  btn.textContent = REPROBE_IDLE_TEXT;
}

function updateReprobeUI(evt) {
  if (reprobeHideTimer) {
    clearTimeout(reprobeHideTimer);
    reprobeHideTimer = null;
  }
  const v = ui.reprobeView(evt);
  if (v.mode === 'none') return;
  const strip = $('reprobeStatusBar');
  const fill = $('reprobeProgressFill');
  const btn = $('btnReprobeAll');
  if (v.mode === 'running') {
    reprobeRunning = true;
    if (btn) {
      btn.disabled = true;
      btn.textContent = REPROBE_BUSY_TEXT;
    }
    if (strip) {
      strip.classList.remove('done');
      strip.hidden = false;
    }
  } else {
    reprobeRunning = false;
    resetReprobeButton();
    if (strip) {
      strip.classList.add('done');
      strip.hidden = false;
    }
    reprobeHideTimer = setTimeout(() => {
      reprobeHideTimer = null;
      if (reprobeRunning) return;
      if (strip) {
        strip.hidden = true;
        strip.classList.remove('done');
      }
      if (fill) fill.style.width = '0%';
    }, REPROBE_HIDE_MS);
  }
  setText('reprobeCounter', v.counter);
  setText('reprobeElapsed', v.elapsed);
  if (fill) fill.style.width = `${v.percent}%`;
}

function startReprobe() {
  const btn = $('btnReprobeAll');
  if (!bridge || reprobeRunning || (btn && btn.disabled)) return;
  const routes = currentState && Array.isArray(currentState.routes) ? currentState.routes.length : 0;
  const total = routes > 0 ? routes : ui.DEFAULT_REPROBE_TOTAL;
  updateReprobeUI({inProgress: true, done: 0, total, remaining: total, elapsedSec: 0});
  bridge.vpn.ReprobeAll().then(() => {}, (err) => {
    console.error('[zelq] ReprobeAll failed:', err);
    reprobeRunning = false;
    resetReprobeButton();
    setHidden('reprobeStatusBar', true);
    showInfoToast('Ошибка замера каналов');
  });
}

// ---------- diagnostics ----------

function renderDiagStepper() {
  const list = $('diagStepperList');
  if (!list) return;
  list.textContent = '';
  for (const step of diagStepsState) {
    const icon = ui.stepIcon(step.status);
    const item = el('li', 'step-item');
    item.dataset.id = step.id || '';
    item.appendChild(el('span', `step-icon ${icon.cls}`, icon.glyph));
    const body = el('div', 'step-body');
    body.appendChild(el('div', 'step-title', step.title || ''));
    body.appendChild(el('div', 'step-detail', step.detail || ''));
    item.appendChild(body);
    list.appendChild(item);
  }
}

function onDiagStep(evt) {
  if (!evt || !evt.id) return;
  const step = diagStepsState.find((s) => s.id === evt.id);
  if (!step) return;
  step.detail = evt.detail ?? step.detail;
  step.status = evt.status ?? step.status;
  renderDiagStepper();
}

function runDiagnostics() {
  if (!bridge) return;
  const run = ++diagRun;
  const badge = $('diagVerdictBadge');
  const verdict = $('diagVerdictText');
  const before = {
    steps: diagStepsState,
    badge: badge ? badge.textContent : '',
    ok: !!badge && badge.classList.contains('ok'),
    text: verdict ? verdict.textContent : '',
  };
  // Should the web view be released before the run ends, its result is lost with the request:
  // the page that comes back shows the card as it was before.
  diagRunning = true;
  diagBefore = diagShown ? {steps: before.steps, badge: before.badge, ok: before.ok, text: before.text} : null;
  diagStepsState = ui.defaultDiagSteps('В очереди…');
  renderDiagStepper();
  if (badge) {
    badge.classList.remove('ok');
    badge.textContent = 'ПРОВЕРКА…';
  }
  // A run that fails leaves the card as it was before it, unless a newer run has taken over.
  const restore = () => {
    if (run !== diagRun) return;
    diagRunning = false;
    diagBefore = null;
    diagStepsState = before.steps;
    renderDiagStepper();
    if (badge) {
      badge.textContent = before.badge;
      badge.classList.toggle('ok', before.ok);
    }
    setText('diagVerdictText', before.text);
  };
  bridge.diag.RunDiagnostics().then((report) => {
    if (!report || typeof report !== 'object') throw new Error('no report');
    if (Array.isArray(report.steps) && report.steps.length > 0) {
      diagStepsState = report.steps.map((s) => ({
        id: s.id, title: s.title, detail: s.detail, status: s.status,
      }));
      renderDiagStepper();
    }
    if (badge) {
      badge.textContent = report.verdictTitle || 'ГОТОВО';
      badge.classList.toggle('ok', report.verdictLevel === 'ok');
    }
    setText('diagVerdictText', report.verdictText || '');
    if (run === diagRun) {
      diagShown = true;
      diagRunning = false;
      diagBefore = null;
      pageStateChanged();
    }
  }).catch(failed('RunDiagnostics', restore));
}

// ---------- updates ----------

function checkUpdate() {
  if (!bridge) return;
  const checkFailed = () => {
    setText('otaStatusText', 'Не удалось проверить обновления');
    otaShown = true;
    pageStateChanged();
  };
  bridge.ota.CheckUpdate().then((info) => {
    const text = ui.otaCheckText(info);
    if (text === null) {
      checkFailed();
      return;
    }
    setText('otaStatusText', text);
    if (info.packageManaged === true) setHidden('btnApplyOta', true);
    else if (info.hasUpdate) setHidden('btnApplyOta', false);
    setHidden('btnRollbackOta', info.canRollback !== true);
    otaShown = true;
    pageStateChanged();
  }, (err) => {
    console.error('[zelq] CheckUpdate failed:', err);
    checkFailed();
  });
}

function applyUpdate() {
  if (!bridge) return;
  const wrap = $('otaProgressWrap');
  const wasHidden = !!wrap && wrap.hidden;
  setHidden('otaProgressWrap', false);
  bridge.ota.DownloadAndApply().then((reply) => {
    resultToast('DownloadAndApply', reply, 'Обновление завершено');
  }, failed('DownloadAndApply', () => {
    if (wasHidden) setHidden('otaProgressWrap', true);
  }));
}

function rollbackUpdate() {
  if (!bridge) return;
  bridge.ota.RollbackPrev().then((reply) => {
    resultToast('RollbackPrev', reply, 'Выполнен откат');
  }, failed('RollbackPrev'));
}

function onOtaProgress(evt) {
  if (!evt) return;
  setHidden('otaProgressWrap', false);
  const fill = $('otaBarFill');
  if (fill) fill.style.width = `${ui.clampPercent(evt.percent)}%`;
  setText('otaStageText', evt.stage || 'Загрузка…');
  setText('otaSpeedText', ui.mbpsText(evt.speedMbps));
}

// ---------- traffic and progress events ----------

function onTraffic(evt) {
  if (document.hidden || !evt) return;
  const rx = Number(evt.rxMbps) || 0;
  const tx = Number(evt.txMbps) || 0;
  setText('metricRx', ui.mbpsText(rx));
  setText('metricTx', ui.mbpsText(tx));
  if (Number(evt.pingMs)) setText('metricPing', `${evt.pingMs} мс`);
  if (dial) dial.setTrafficAmplitude(rx + tx);
  if (sparkline) sparkline.pushSample(rx, tx);
  if (equalizer) equalizer.setActivity(rx + tx);
}

function onProbeProgress(evt) {
  const e = evt || {};
  setText('dialSubLabel', e.label || 'Проверка каналов…');
  if (typeof e.progress === 'number' && dial) dial.setProgress(e.progress);
}

// ---------- page state across a release of the web view ----------

// While the window waits hidden in the tray the shell may release its web view; the page made
// again on the next show gets back what this one saved (the backend's own state it reads anew).
// Saved when the page goes hidden, and again when a result arrives while it is hidden.
function collectPageState() {
  const viewport = $('viewport');
  const out = {tab: activeTab(), search: searchText(), scroll: viewport ? Math.round(viewport.scrollTop) : 0};
  const card = () => {
    const badge = $('diagVerdictBadge');
    const verdict = $('diagVerdictText');
    return {
      steps: diagStepsState,
      badge: badge ? badge.textContent : '',
      ok: !!badge && badge.classList.contains('ok'),
      text: verdict ? verdict.textContent : '',
    };
  };
  if (diagRunning) {
    if (diagBefore) out.diag = diagBefore;
  } else if (diagShown) {
    out.diag = card();
  }
  if (otaShown) {
    const status = $('otaStatusText');
    out.ota = {
      text: status ? status.textContent : '',
      apply: !!$('btnApplyOta') && !$('btnApplyOta').hidden,
      rollback: !!$('btnRollbackOta') && !$('btnRollbackOta').hidden,
    };
  }
  return out;
}

function savePageState() {
  if (!bridge || !bridge.win || typeof bridge.win.SavePageState !== 'function') return;
  Promise.resolve(bridge.win.SavePageState(collectPageState())).catch((err) => {
    console.error('[zelq] SavePageState failed:', err);
  });
}

function pageStateChanged() {
  if (document.hidden && !leaving) savePageState();
}

// Before the first frame: the screen, the search text and the cards come back as they were.
function restorePageState(saved) {
  const view = ui.pageStateView(saved);
  if (!view) return;
  if (view.tab !== activeTab()) switchTab(view.tab);
  const input = $('splitSearchInput');
  if (input) input.value = view.search;
  if (view.diag) {
    diagStepsState = view.diag.steps;
    // Drawn now, not with the deferred lists: a state event may draw those first, and the card
    // must not show the results without their steps meanwhile.
    renderDiagStepper();
    const badge = $('diagVerdictBadge');
    if (badge) {
      badge.textContent = view.diag.badge;
      badge.classList.toggle('ok', view.diag.ok);
    }
    setText('diagVerdictText', view.diag.text);
    diagShown = true;
  }
  if (view.ota) {
    setText('otaStatusText', view.ota.text);
    setHidden('btnApplyOta', !view.ota.apply);
    setHidden('btnRollbackOta', !view.ota.rollback);
    otaShown = true;
  }
  const viewport = $('viewport');
  if (viewport) viewport.scrollTop = view.scroll;
  pendingScroll = view.scroll;
}

// The lists of a restored screen come with the deferred render, which scrolls to the saved place
// once they are there.
function restoreScroll() {
  if (pendingScroll === null) return;
  const viewport = $('viewport');
  if (viewport) viewport.scrollTop = pendingScroll;
  pendingScroll = null;
}

// ---------- binding ----------

function on(id, type, handler) {
  const node = $(id);
  if (node) node.addEventListener(type, handler);
}

function callWin(method) {
  if (!bridge || !bridge.win) return;
  const fn = bridge.win[method];
  if (typeof fn === 'function') Promise.resolve(fn.call(bridge.win)).catch(failed('window'));
}

// A switch flipped before the bridge is ready, or whose change the backend refused, goes back to
// what it showed: the backend's value, or its own previous position while no state is known.
function restoreSwitch(input) {
  if (currentState) restoreControls();
  else if (input) input.checked = !input.checked;
}

function lowDataChanged(input, enabled, autoOnYC) {
  if (!bridge) {
    restoreSwitch(input);
    return;
  }
  bridge.vpn.SetLowDataMode(!!enabled, !!autoOnYC).then(refusedAsError).then((reply) => {
    applyRpcState(reply);
    showInfoToast(enabled ? texts.modemOnToast : ui.modemToast(false));
  }, failed('SetLowDataMode', () => restoreSwitch(input)));
}

function desktopOption(input, opts, toast) {
  if (!bridge) {
    restoreSwitch(input);
    return;
  }
  bridge.vpn.SetDesktopOptions(opts).then(refusedAsError).then((reply) => {
    applyRpcState(reply);
    if (toast) showInfoToast(toast);
  }, failed(Object.keys(opts)[0], () => restoreSwitch(input)));
}

function isTextEntry(target) {
  if (!target || !target.tagName) return false;
  if (target.isContentEditable) return true;
  if (target.tagName === 'TEXTAREA') return true;
  if (target.tagName !== 'INPUT') return false;
  const type = (target.type || 'text').toLowerCase();
  return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image'].includes(type);
}

const TAB_KEYS = new Map([['1', 'home'], ['2', 'routes'], ['3', 'split'], ['4', 'diag'], ['5', 'settings']]);

// Nothing the user could operate has the focus, so Space is free for the page-wide shortcut.
function focusIsFree(target) {
  return !target || target === document.body || target === document.documentElement;
}

function isSwitch(target) {
  return !!target && target.tagName === 'INPUT' && (target.type || '').toLowerCase() === 'checkbox';
}

// A held key repeats its keydown: every shortcut acts on the first one only.
function onKeyDown(e) {
  if (e.key === 'Escape') {
    if (!e.repeat) callWin('CloseToTray');
    return;
  }
  if (isTextEntry(e.target)) return;
  if (e.ctrlKey && !e.altKey) {
    const digit = /^Digit([1-5])$/.exec(e.code || '');
    const tab = TAB_KEYS.get(digit ? digit[1] : e.key);
    if (tab) {
      e.preventDefault();
      if (!e.repeat) switchTab(tab);
      return;
    }
    if (e.code === 'KeyR' || (e.key && e.key.toLowerCase() === 'r')) {
      e.preventDefault();
      if (!e.repeat) forceSwitch();
      return;
    }
  }
  if (e.code === 'Space' && !e.ctrlKey && !e.altKey && !e.metaKey) {
    // A focused button, switch or tab takes its own Space.
    if (!focusIsFree(e.target)) return;
    e.preventDefault();
    if (!e.repeat) toggleConnection();
    return;
  }
  if (e.key === 'Enter') {
    // Enter presses a button once per press, and turns a switch as Space does.
    if (e.repeat) e.preventDefault();
    else if (isSwitch(e.target)) {
      e.preventDefault();
      e.target.click();
    }
  }
}

function bindEvents() {
  for (const btn of document.querySelectorAll('.nav-btn[data-tab]')) {
    btn.addEventListener('click', () => switchTab(btn.getAttribute('data-tab')));
  }
  on('btnThemeQuick', 'click', () => {
    setTheme(root.getAttribute('data-theme') === 'light' ? 'dark' : 'light', true);
  });
  for (const seg of document.querySelectorAll('#themeSegmented [data-theme-val]')) {
    seg.addEventListener('click', () => setTheme(seg.getAttribute('data-theme-val'), true));
  }
  on('btnCompactToggle', 'click', () => {
    setCompactUI(root.getAttribute('data-compact') !== 'true', true);
  });
  on('btnMinimizeWin', 'click', () => {
    if (bridge && bridge.win && typeof bridge.win.MinimizeWindow === 'function') callWin('MinimizeWindow');
    else callWin('MinimizeToTray');
  });
  on('btnMaximizeWin', 'click', () => callWin('ToggleMaximize'));
  on('btnCloseTray', 'click', () => callWin('CloseToTray'));

  on('dialHitArea', 'click', toggleConnection);
  on('dialHitArea', 'keydown', (e) => {
    if (e.key === 'Enter' || e.code === 'Space' || e.key === ' ') {
      e.preventDefault();
      e.stopPropagation(); // the page-wide shortcuts never see the dial's own keys
      if (!e.repeat) toggleConnection();
    }
  });
  on('nodeChip', 'click', () => switchTab('routes'));
  on('btnQuickSwitch', 'click', forceSwitch);
  on('btnForceSwitch', 'click', forceSwitch);
  on('homeSplitBtn', 'click', () => switchTab('split'));

  for (const seg of document.querySelectorAll('#homeTunnelSegmented [data-tunnel]')) {
    seg.addEventListener('click', () => desktopOption(null, {tunnelMode: seg.getAttribute('data-tunnel')}));
  }
  const autoYc = () => !!($('settingsAutoYcToggle') && $('settingsAutoYcToggle').checked);
  const lowData = () => !!($('settingsLowDataToggle') && $('settingsLowDataToggle').checked);
  on('homeLowDataToggle', 'change', (e) => lowDataChanged(e.target, e.target.checked, autoYc()));
  on('settingsLowDataToggle', 'change', (e) => lowDataChanged(e.target, e.target.checked, autoYc()));
  on('settingsAutoYcToggle', 'change', (e) => lowDataChanged(e.target, lowData(), e.target.checked));
  on('settingsAutostartToggle', 'change', (e) => {
    const v = e.target.checked;
    desktopOption(e.target, {autostart: v}, v ? texts.autostartOnToast : 'Автозапуск отключён');
  });
  on('settingsAutoConnectToggle', 'change', (e) => desktopOption(e.target, {autoConnect: e.target.checked}));
  on('settingsKillSwitchToggle', 'change', (e) => desktopOption(e.target, {killSwitch: e.target.checked}));
  on('settingsNotificationsToggle', 'change',
      (e) => desktopOption(e.target, {notifications: e.target.checked}));

  for (const seg of document.querySelectorAll('#exitPrefSegmented [data-pref]')) {
    seg.addEventListener('click', () => {
      if (!bridge) return;
      bridge.vpn.SetExitPreference(seg.getAttribute('data-pref')).then(refusedAsError)
          .then(applyRpcState, failed('SetExitPreference', restoreControls));
    });
  }
  on('btnReprobeAll', 'click', startReprobe);
  on('btnUndoSwitch', 'click', () => {
    if (!bridge) return;
    bridge.vpn.UndoLastAutoSwitch().then(refusedAsError).then(applyRpcState, failed('UndoLastAutoSwitch'));
  });

  on('btnPresetRuBanks', 'click', () => {
    editApps((apps) => ui.mergePreset(apps, texts.bankPreset),
        () => showInfoToast(texts.bankPresetToast));
  });
  on('btnRefreshApps', 'click', () => {
    if (!bridge) return;
    loadRunningApps().then((err) => {
      if (err) failed('GetRunningApps')(err);
      else showInfoToast(texts.appsRefreshedToast);
    });
  });
  on('splitSearchInput', 'input', (e) => {
    if (currentState) renderSplitApps(currentState, e.target.value);
  });

  on('btnRunDiag', 'click', runDiagnostics);
  on('btnFlushDns', 'click', () => {
    if (!bridge) return;
    bridge.diag.FlushDNS().then((r) => resultToast('FlushDNS', r, texts.dnsFlushedToast),
        failed('FlushDNS'));
  });
  on('btnSupportReport', 'click', () => {
    if (!bridge || typeof bridge.diag.SupportReport !== 'function') return;
    bridge.diag.SupportReport({save: true}).then((r) => {
      if (r && r.ok) showInfoToast(r.message || r.path, SUPPORT_TOAST_MS);
      else resultToast('SupportReport', r, '');
    }, failed('SupportReport'));
  });
  on('btnCopySupportReport', 'click', () => {
    if (!bridge || typeof bridge.diag.SupportReport !== 'function') return;
    bridge.diag.SupportReport({save: false}).then((r) => copySupportReport(r && r.text),
        failed('SupportReport'));
  });
  on('btnEmergencyReset', 'click', () => {
    if (!bridge) return;
    bridge.diag.EmergencyResetNetwork()
        .then((r) => resultToast('EmergencyResetNetwork', r, 'Сетевые настройки сброшены'),
            failed('EmergencyResetNetwork'));
  });

  // Web links in the pages open in the system's browser, never in the app's own view.
  document.addEventListener('click', (e) => {
    const a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a || !ui.webLink(a.getAttribute('href'))) return;
    e.preventDefault();
    openExternal(a.getAttribute('href'));
  });
  // A network behind a captive portal: the pill opens the portal's page in the browser.
  on('netAdapterPill', 'click', () => {
    if (portalUrl) openExternal(portalUrl);
  });
  on('btnCopyLink', 'click', copyOfferedLink);
  on('btnCloseLinkToast', 'click', () => setHidden('linkToast', true));
  on('linkToastUrl', 'focus', (e) => e.target.select());

  on('btnCheckOta', 'click', checkUpdate);
  on('btnApplyOta', 'click', applyUpdate);
  on('btnRollbackOta', 'click', rollbackUpdate);

  document.addEventListener('keydown', onKeyDown);
}

function subscribe() {
  bridge.on('zelq:state', (s) => applyState(s, false));
  bridge.on('zelq:probe-progress', onProbeProgress);
  bridge.on('zelq:reprobe-progress', (e) => window.__updateReprobeUI(e));
  bridge.on('zelq:traffic', onTraffic);
  bridge.on('zelq:diag-step', onDiagStep);
  bridge.on('zelq:ota-progress', onOtaProgress);
}

// Reported on the first frame painted after start-up. A hidden page (a start minimised to the
// tray) paints no frames until it is shown, maybe hours later: it is ready now, and the frame the
// user sees on opening the window is already drawn, so it reports at once.
function reportFirstPaint() {
  let sent = false;
  // Hidden before the frame came: it will not come.
  const onHide = () => {
    if (document.hidden) send();
  };
  const send = () => {
    if (sent) return;
    sent = true;
    document.removeEventListener('visibilitychange', onHide);
    if (!bridge || !bridge.win || typeof bridge.win.ReportFirstPaint !== 'function') return;
    bridge.win.ReportFirstPaint().then((reply) => {
      const ms = reply && Number(reply.bootMs);
      if (ms > 0) {
        setText('bootPerfPill', `⚡ ${reply.bootMs} мс`);
        setHidden('bootPerfPill', false);
      }
    }, () => {});
  };
  if (document.hidden) {
    setTimeout(send, 0);
    return;
  }
  requestAnimationFrame(send);
  document.addEventListener('visibilitychange', onHide);
}

async function init() {
  performance.mark('zelq:init-start');
  bindEvents();
  drawTitles((el) => !el.closest('.tab-view:not(.active)'));
  try {
    const dialCanvas = $('powerDialCanvas');
    if (dialCanvas) dial = new NothingPowerDial(dialCanvas);
    const sparkCanvas = $('sparklineCanvas');
    if (sparkCanvas) sparkline = new NothingSparkline(sparkCanvas);
    const eqCanvas = $('equalizerCanvas');
    if (eqCanvas) equalizer = new NothingEqualizer(eqCanvas);
  } catch (err) {
    console.error('[zelq] canvas init failed:', err);
  }
  const boot = window.zelq && window.zelq.bootState;
  if (boot && typeof boot === 'object') applyState(boot, true);
  try {
    restorePageState(window.zelq && window.zelq.pageState);
  } catch (err) {
    console.error('[zelq] page state restore failed:', err);
  }
  performance.mark('zelq:init-sync-end');

  bridge = await getBridge();
  if (!currentState) {
    try {
      applyState(await bridge.vpn.GetState(), true);
    } catch (err) {
      console.error('[zelq] GetState failed:', err);
    }
  }
  reportFirstPaint();
  // A restored split screen lists the running programs like one opened by hand.
  if (activeTab() === 'split' && runningAppsCache.length === 0) loadRunningApps();
  subscribe();
  // Anything the backend sent before these listeners existed (an auto-connect that finished
  // while the page loaded) must not leave the page on an older state.
  if (typeof window.__zelqResync === 'function') window.__zelqResync();
  document.addEventListener('visibilitychange', () => {
    const hidden = document.hidden;
    for (const w of [dial, sparkline, equalizer]) if (w) w.setPaused(hidden);
    if (hidden && !leaving) savePageState();
  });
  window.addEventListener('pagehide', () => { leaving = true; });
  window.addEventListener('pageshow', () => { leaving = false; });
  performance.mark('zelq:ready');
}

window.__updateReprobeUI = updateReprobeUI;

// Frames each canvas widget drew and skipped, and the wake-ups of their one loop, since the page
// loaded: what the measurements of the shown window read (bench/desktop/measure.py).
window.__zelqFrameCounts = () => {
  const of = (w) => (w ? {drawn: w.framesDrawn, skipped: w.framesSkipped} : null);
  const loop = frameLoop.scheduler;
  return {dial: of(dial), sparkline: of(sparkline), equalizer: of(equalizer), loop: loop ? loop.frames : null};
};

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', () => { init(); }, {once: true});
} else {
  init();
}
