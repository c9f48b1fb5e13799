import assert from 'node:assert/strict';
import {afterEach, beforeEach, describe, mock, test} from 'node:test';

import {createEventBus, createMockBridge, MOCK_ROUTES, normaliseAppList, RU_BANK_PRESET_APPS, wrapShellBindings} from '../../frontend/js/bridge.js';

// Lets awaited delays inside the simulation run between fake-timer steps.
const flush = () => new Promise((resolve) => setImmediate(resolve));

async function advance(ms, step = 10) {
  for (let t = 0; t < ms; t += step) {
    mock.timers.tick(Math.min(step, ms - t));
    await flush();
  }
}

function record(bridge, ...names) {
  const log = [];
  for (const name of names) bridge.on(name, (data) => log.push({name, data}));
  return log;
}

describe('event bus', () => {
  test('delivers in subscription order, once per callback, and survives a throwing listener', () => {
    const bus = createEventBus();
    const seen = [];
    const a = (d) => seen.push(['a', d]);
    bus.on('x', a);
    bus.on('x', a); // same callback twice keeps one entry
    bus.on('x', () => { throw new Error('boom'); });
    bus.on('x', (d) => seen.push(['c', d]));
    const errors = mock.method(console, 'error', () => {});
    bus.emit('x', 1);
    bus.emit('nobody-listens', 2);
    assert.deepEqual(seen, [['a', 1], ['c', 1]]);
    assert.equal(errors.mock.callCount(), 1);
    assert.equal(errors.mock.calls[0].arguments[0], '[zelq-bridge] listener error:');
    assert.equal(errors.mock.calls[0].arguments[1], 'x');
    errors.mock.restore();
  });

  test('a remover removes only its own callback and may be called twice', () => {
    const bus = createEventBus();
    const seen = [];
    const offA = bus.on('x', () => seen.push('a'));
    bus.on('x', () => seen.push('b'));
    offA();
    offA();
    bus.emit('x');
    assert.deepEqual(seen, ['b']);
  });
});

describe('simulated bridge', () => {
  let hidden;
  let bridge;
  beforeEach(() => {
    mock.timers.enable({apis: ['setInterval', 'setTimeout', 'Date'], now: 1_700_000_000_000});
    hidden = false;
    bridge = createMockBridge({isHidden: () => hidden, random: () => 0.5, openUrl: () => {}});
  });
  afterEach(async () => {
    await bridge.vpn.Disconnect();
    mock.timers.reset();
  });

  test('initial state', async () => {
    const s = await bridge.vpn.GetState();
    assert.equal(bridge.isMock, true);
    assert.deepEqual(bridge.presetRuBanks, [...RU_BANK_PRESET_APPS]);
    assert.equal(s.status, 'disconnected');
    assert.equal(s.activeTag, 'prg-reality');
    assert.equal(s.protocolBadge, 'Защита канала: uTLS(chrome) • :443');
    assert.equal(s.bootMs, 42);
    assert.deepEqual(s.splitTunnelApps, ['sberbank.exe', 'gosuslugi.exe']);
    assert.deepEqual(s.routes.map((r) => r.tag), MOCK_ROUTES.map((r) => r.tag));
    assert.equal(s.smokeMode, true);
  });

  test('replies and events are deep copies of the simulated state', async () => {
    const events = record(bridge, 'zelq:state');
    const s = await bridge.vpn.GetState();
    s.routes[0].name = 'changed';
    s.splitTunnelApps.push('evil.exe');
    await bridge.vpn.SetTheme('light');
    events[0].data.routes[0].ping = 1;
    const again = await bridge.vpn.GetState();
    assert.equal(again.routes[0].name, 'Прага');
    assert.equal(again.routes[0].ping, 38);
    assert.deepEqual(again.splitTunnelApps, ['sberbank.exe', 'gosuslugi.exe']);
  });

  test('connect: connecting at once, three progress ticks of 280 ms, then connected with traffic', async () => {
    const events = record(bridge, 'zelq:state', 'zelq:probe-progress', 'zelq:traffic');
    const reply = await bridge.vpn.Connect();
    assert.equal(reply.status, 'connecting');
    assert.deepEqual(events.map((e) => e.name), ['zelq:state']);
    assert.equal(bridge._timers.traffic, false);

    mock.timers.tick(279);
    assert.equal(events.length, 1);
    mock.timers.tick(1);
    mock.timers.tick(280 * 2);
    const progress = events.filter((e) => e.name === 'zelq:probe-progress').map((e) => e.data);
    assert.deepEqual(progress, [
      {step: 1, total: 3, label: 'Проверка каналов: 1 из 3 (Прага)…', progress: 0.34},
      {step: 2, total: 3, label: 'Проверка каналов: 2 из 3 (Финляндия-1)…', progress: 0.68},
      {step: 3, total: 3, label: 'Проверка каналов: 3 из 3 (TLS 204 OK)…', progress: 0.96},
    ]);
    assert.equal((await bridge.vpn.GetState()).status, 'connecting');

    mock.timers.tick(280);
    const s = await bridge.vpn.GetState();
    assert.equal(s.status, 'connected');
    assert.equal(s.selectionReason, 'Автовыбор EWMA: Прага (38 мс, стабильный канал)');
    assert.equal(events.at(-1).name, 'zelq:state');
    assert.equal(bridge._timers.connect, false);

    mock.timers.tick(1000);
    const traffic = events.filter((e) => e.name === 'zelq:traffic');
    assert.equal(traffic.length, 1);
    const t = traffic[0].data;
    // phase 0.45: 18.4 + 5.2 sin 0.45 + 2.1 cos 0.855 = 22.04; 4.6 + 1.6 cos 0.36 + 0.7 sin 0.945 = 6.66
    assert.equal(t.rxMbps, 22.04);
    assert.equal(t.txMbps, 6.66);
    assert.equal(t.pingMs, 39);
    assert.equal(t.rxBytesPerSec, t.rxMbps * 125000);
    assert.equal(t.ts, Date.now());
  });

  test('a second connect while connecting is refused; disconnect cancels the pending connect', async () => {
    const events = record(bridge, 'zelq:probe-progress', 'zelq:state');
    await bridge.vpn.Connect();
    mock.timers.tick(280);
    await bridge.vpn.Connect();
    assert.equal(events.filter((e) => e.name === 'zelq:state').length, 1);
    const off = await bridge.vpn.Disconnect();
    assert.equal(off.status, 'disconnected');
    mock.timers.tick(5000);
    assert.equal((await bridge.vpn.GetState()).status, 'disconnected');
    assert.equal(events.filter((e) => e.name === 'zelq:probe-progress').length, 1);
    assert.deepEqual(bridge._timers, {connect: false, traffic: false});
  });

  test('force switch wraps from the last route to the first, undo wraps from the first to the last', async () => {
    await bridge.vpn.SetPinnedServer('yc-vision-ozon');
    const s = await bridge.vpn.ForceSwitch();
    assert.equal(s.activeTag, 'prg-reality');
    assert.equal(s.selectionReason, 'Переключено на Прага (38 мс)');
    assert.equal(s.canUndoSwitch, true);
    assert.equal(s.status, 'connected', 'a switch while disconnected connects the simulation');
    assert.equal(s.protocolBadge, 'Защита канала: REALITY uTLS(chrome) • :443');

    const u = await bridge.vpn.UndoLastAutoSwitch();
    assert.equal(u.activeTag, 'yc-vision-ozon');
    assert.equal(u.selectionReason, 'Возврат на Облако-2 (Vision) (пауза автопереключения 10 мин)');
    assert.equal(u.canUndoSwitch, false);
    assert.equal(u.pingMs, 36);
  });

  test('force switch during a connect is not undone by the connect finishing later', async () => {
    await bridge.vpn.Connect();
    await bridge.vpn.ForceSwitch();
    mock.timers.tick(2000);
    const s = await bridge.vpn.GetState();
    assert.equal(s.activeTag, 'exit-hy2');
    assert.equal(s.canUndoSwitch, true);
  });

  test('pinning a known tag applies it, an unknown tag is only stored', async () => {
    const r = await bridge.vpn.SetPinnedServer('msk-bridge');
    assert.deepEqual(r, {ok: true, pinnedServer: 'msk-bridge'});
    let s = await bridge.vpn.GetState();
    assert.equal(s.activeNodeName, 'Москва-Мост');
    assert.equal(s.selectionReason, 'Выбран узел: Москва-Мост');
    await bridge.vpn.SetPinnedServer('nowhere');
    s = await bridge.vpn.GetState();
    assert.equal(s.pinnedServer, 'nowhere');
    assert.equal(s.activeTag, 'msk-bridge');
    await bridge.vpn.SetPinnedServer();
    assert.equal((await bridge.vpn.GetState()).pinnedServer, '');
  });

  test('split list normalisation', async () => {
    const r = await bridge.vpn.SetSplitTunnelApps(['chrome.exe', '  chrome.exe ', '', 'Steam.exe', '   ', 'chrome.exe']);
    assert.deepEqual(r, {ok: true, apps: ['chrome.exe', 'Steam.exe']});
    assert.deepEqual((await bridge.vpn.GetState()).splitTunnelApps, ['chrome.exe', 'Steam.exe']);
    assert.deepEqual((await bridge.vpn.SetSplitTunnelApps('chrome.exe')).apps, []);
    assert.deepEqual(normaliseAppList([1, null, 'a']), ['1', 'a']);
  });

  test('preference setters store what the backend would', async () => {
    assert.equal((await bridge.vpn.SetTheme('Light')).theme, 'dark');
    assert.equal((await bridge.vpn.SetTheme('light')).theme, 'light');
    assert.equal((await bridge.vpn.SetExitPreference('')).exitPreference, 'auto');
    assert.deepEqual(await bridge.vpn.SetLowDataMode(1, 0), {ok: true, lowDataMode: true, lowDataAutoOnYC: false});
    const d = await bridge.vpn.SetDesktopOptions({autostart: true, killSwitch: 'yes', tunnelMode: 'TUN'});
    assert.equal(d.state.autostart, true);
    assert.equal(d.state.killSwitch, false);
    assert.equal(d.state.tunnelMode, 'proxy');
    assert.equal((await bridge.vpn.SetDesktopOptions({tunnelMode: 'tun'})).state.tunnelMode, 'tun');
    assert.equal((await bridge.vpn.SetDesktopOptions(null)).state.tunnelMode, 'tun');
    assert.deepEqual(await bridge.win.SetCompactMode('x'), {ok: true, compactMode: true});
  });

  test('traffic never falls below its floors and pauses while the page is hidden', async () => {
    const events = record(bridge, 'zelq:traffic');
    await bridge.vpn.SetLowDataMode(true, false);
    // A route with a tiny ping drives the ping wave below its floor.
    const s = await bridge.vpn.GetState();
    assert.ok(s.routes.length > 0);
    await bridge.vpn.ForceSwitch();
    mock.timers.tick(200_000);
    const samples = events.map((e) => e.data);
    assert.equal(samples.length, 200);
    assert.ok(samples.every((t) => t.rxMbps >= 0.2 && t.txMbps >= 0.1 && t.pingMs >= 18));
    assert.ok(samples.some((t) => t.rxMbps === 0.2), 'low-data rx dips to its floor');
    assert.ok(samples.some((t) => t.txMbps === 0.1), 'low-data tx dips to its floor');

    hidden = true;
    mock.timers.tick(10_000);
    assert.equal(events.length, 200);
    hidden = false;
    mock.timers.tick(1000);
    assert.equal(events.length, 201);
  });

  test('the ping floor holds on a fast route', async () => {
    const events = record(bridge, 'zelq:traffic');
    await bridge.vpn.SetPinnedServer('msk-bridge');
    await bridge.vpn.ForceSwitch(); // msk-bridge -> yc-xhttp-max (31 ms)
    await bridge.vpn.UndoLastAutoSwitch(); // back to msk-bridge (22 ms): 22 - 4 < 18
    mock.timers.tick(20_000);
    const pings = events.map((e) => e.data.pingMs);
    assert.equal(Math.min(...pings), 18);
  });

  test('re-probe: first event, one per route every 110 ms, state, then the finished event', async () => {
    const events = record(bridge, 'zelq:reprobe-progress', 'zelq:state');
    let reply = null;
    bridge.vpn.ReprobeAll().then((r) => { reply = r; });
    await flush();
    assert.deepEqual(events[0].data, {inProgress: true, done: 0, total: 6, remaining: 6, elapsedSec: 0, finished: false});
    await advance(110);
    assert.deepEqual(events[1].data, {inProgress: true, done: 1, total: 6, remaining: 5, tag: 'prg-reality', elapsedSec: 0.1, finished: false});
    await advance(110 * 4);
    assert.equal(reply, null);
    await advance(110);
    assert.deepEqual(reply, {ok: true, started: true, total: 6});
    const names = events.map((e) => e.name);
    assert.deepEqual(names, [...Array(7).fill('zelq:reprobe-progress'), 'zelq:state', 'zelq:reprobe-progress']);
    const last = events.at(-1).data;
    assert.deepEqual(last, {inProgress: false, done: 6, total: 6, remaining: 0, elapsedSec: 0.7, finished: true});
    // random 0.5 adds 0: pings stay put, each at least 18.
    const routes = events.at(-2).data.routes;
    assert.deepEqual(routes.map((r) => r.ping), MOCK_ROUTES.map((r) => r.ping));
  });

  test('re-probe pings: random offset in [-5, 5), rounded, floored at 18, 40 for a dead route', async () => {
    const low = createMockBridge({isHidden: () => false, random: () => 0});
    await low.vpn.SetPinnedServer('x');
    const p = low.vpn.ReprobeAll();
    await advance(800);
    await p;
    const s = await low.vpn.GetState();
    assert.deepEqual(s.routes.map((r) => r.ping), [33, 39, 44, 18, 26, 31]);
  });

  test('diagnostics emit running then final for each of the seven steps', async () => {
    const events = record(bridge, 'zelq:diag-step');
    const p = bridge.diag.RunDiagnostics();
    await advance(150 * 7 + 10);
    const report = await p;
    assert.equal(events.length, 14);
    assert.deepEqual(events.map((e) => e.data.status), Array(7).fill(['running', 'ok']).flat());
    assert.deepEqual(events.map((e) => e.data.index), [0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6]);
    assert.ok(events.every((e) => e.data.total === 7));
    assert.equal(events[0].data.detail, '38 мс • без потерь');
    assert.equal(report.verdictTitle, 'ВСЕ СИСТЕМЫ В НОРМЕ');
    assert.equal(report.verdictLevel, 'ok');
    assert.deepEqual(report.steps.map((s) => s.id), ['tcp', 'tls', 'direct', 'web', 'video', 'messenger', 'ai']);
  });

  test('update flow: check, four progress events 220 ms apart, apply, rollback', async () => {
    const info = await bridge.ota.CheckUpdate();
    assert.equal(info.hasUpdate, true);
    assert.equal(info.sizeMb, 12.4);
    assert.match(info.sha256, /^[0-9a-f]{32}$/);
    const events = record(bridge, 'zelq:ota-progress', 'zelq:state');
    const p = bridge.ota.DownloadAndApply();
    await flush();
    assert.equal(events.length, 1);
    await advance(220 * 4);
    const r = await p;
    assert.deepEqual(events.filter((e) => e.name === 'zelq:ota-progress').map((e) => [e.data.percent, e.data.stage]), [
      [22, 'Загрузка…'], [58, 'Загрузка…'], [91, 'Проверка SHA-256…'], [100, 'Готово к перезапуску']]);
    assert.deepEqual(r, {ok: true, version: '3.5.2', message: 'Обновление проверено по SHA-256'});
    assert.equal(events.at(-1).data.version, '3.5.2');
    assert.equal((await bridge.ota.RollbackPrev()).message, 'Восстановлена предыдущая версия v3.5.0');
  });

  test('opening links: only http and https, any letter case', async () => {
    const opened = [];
    const b = createMockBridge({openUrl: (u) => opened.push(u)});
    for (const url of [' HTTPS://example.test/a ', 'http://x.test', 'file:///etc/passwd', 'javascript:alert(1)', '']) {
      assert.deepEqual(await b.win.OpenExternal(url), {ok: true});
    }
    assert.deepEqual(opened, ['HTTPS://example.test/a', 'http://x.test']);
  });
});

describe('wrapShellBindings', () => {
  const mockBridge = () => createMockBridge({isHidden: () => false});

  test('a native bridge object is copied with isMock false and the bank preset; its members win', () => {
    const native = {__native: true, isMock: false, bootState: {status: 'connected'}, on: () => () => {}, vpn: {}, presetRuBanks: ['x.exe']};
    const b = wrapShellBindings(mockBridge(), {zelq: native});
    assert.notEqual(b, native);
    assert.equal(b.isMock, false);
    assert.equal(b.bootState, native.bootState);
    assert.equal(b.vpn, native.vpn);
    assert.deepEqual(b.presetRuBanks, ['x.exe']);
  });

  test('shell bindings fill the services they have; the simulation fills the rest', () => {
    const mock0 = mockBridge();
    const vpn = {GetState: async () => ({})};
    const subs = [];
    const win = {__lodestelShell: {bindings: {VPNService: vpn}, on: (n, cb) => { subs.push(n); return cb; }}};
    const b = wrapShellBindings(mock0, win);
    assert.equal(b.isMock, false);
    assert.equal(b.vpn, vpn);
    assert.equal(b.diag, mock0.diag);
    assert.equal(b.win, mock0.win);
    assert.deepEqual(b.presetRuBanks, [...RU_BANK_PRESET_APPS]);
    b.on('zelq:state', () => {});
    assert.deepEqual(subs, ['zelq:state']);
    const noOn = wrapShellBindings(mock0, {__lodestelShell: {bindings: {}}});
    assert.equal(noOn.on, mock0.on);
  });

  test('without a usable native object or shell it is the simulation itself', () => {
    const mock0 = mockBridge();
    assert.equal(wrapShellBindings(mock0, {}), mock0);
    assert.equal(wrapShellBindings(mock0, {zelq: {vpn: {}, on: 'not a function'}}), mock0);
    assert.equal(wrapShellBindings(mock0, undefined), mock0);
  });
});

describe('getBridge', () => {
  let n = 0;
  // A fresh module instance per case: getBridge memoises one bridge per page.
  const freshModule = () => import(`../../frontend/js/bridge.js?case=${++n}`);

  function fakePage({protocol = 'http:', zelq, fetchReply, fetchThrows = false, scriptInstalls = null, scriptFails = false}) {
    const fetched = [];
    const scripts = [];
    const win = {location: {protocol}, zelq};
    const doc = {
      hidden: false,
      createElement: () => ({}),
      head: {
        appendChild(el) {
          scripts.push(el.src);
          setImmediate(() => {
            if (scriptFails) return el.onerror();
            if (scriptInstalls) win.zelq = scriptInstalls;
            el.onload();
          });
        },
      },
    };
    const fetchFn = async (url, opts) => {
      fetched.push([url, opts]);
      if (fetchThrows) throw new TypeError('Failed to fetch');
      const r = fetchReply || {status: 404, type: 'text/plain'};
      return {ok: r.status >= 200 && r.status < 300, status: r.status, headers: {get: () => r.type}};
    };
    return {win, doc, fetched, scripts, fetchFn};
  }

  async function resolveIn(page) {
    const saved = {window: globalThis.window, document: globalThis.document, fetch: globalThis.fetch};
    globalThis.window = page.win;
    globalThis.document = page.doc;
    globalThis.fetch = page.fetchFn;
    try {
      const mod = await freshModule();
      const [a, b] = [mod.getBridge(), mod.getBridge()];
      assert.equal(a, b, 'one promise per page');
      const bridge = await a;
      assert.equal(await mod.getBridge(), bridge);
      return bridge;
    } finally {
      Object.assign(globalThis, saved);
    }
  }

  const native = () => ({__native: true, isMock: false, bootState: {status: 'connected'}, on: () => () => {}, vpn: {GetState: async () => ({})}, win: {}, diag: {}, ota: {}});

  test('an installed native object is used at once and window.zelq keeps pointing at it', async () => {
    const obj = native();
    const page = fakePage({zelq: obj});
    const bridge = await resolveIn(page);
    assert.equal(page.win.zelq, obj);
    assert.notEqual(bridge, obj);
    assert.equal(bridge.vpn, obj.vpn);
    assert.deepEqual(bridge.bootState, {status: 'connected'});
    assert.deepEqual(bridge.presetRuBanks, [...RU_BANK_PRESET_APPS]);
    assert.equal(page.fetched.length, 0);
  });

  test('the served bridge script is loaded when its type is a script type', async () => {
    for (const type of ['application/javascript; charset=utf-8', 'text/ecmascript', 'text/plain']) {
      const obj = native();
      const page = fakePage({fetchReply: {status: 200, type}, scriptInstalls: obj});
      const bridge = await resolveIn(page);
      assert.deepEqual(page.fetched, [['/zelq-bridge.js', {cache: 'no-store'}]]);
      assert.deepEqual(page.scripts, ['/zelq-bridge.js']);
      assert.equal(bridge.isMock, false, type);
      assert.equal(bridge.vpn, obj.vpn);
      assert.equal(page.win.zelq, bridge, 'after a script load window.zelq is the returned object');
    }
  });

  const fallbacks = [
    ['a page opened from disk never fetches', {protocol: 'file:'}, 0],
    ['an HTML catch-all reply is not loaded', {fetchReply: {status: 200, type: 'text/html; charset=utf-8'}}, 1],
    ['a failure status is not loaded', {fetchReply: {status: 404, type: 'application/javascript'}}, 1],
    ['a network error is swallowed', {fetchThrows: true}, 1],
    ['a script that fails to load', {fetchReply: {status: 200, type: 'text/javascript'}, scriptFails: true}, 1],
    ['a script that installs no usable object', {fetchReply: {status: 200, type: 'text/javascript'}, scriptInstalls: {vpn: {}}}, 1],
  ];
  for (const [name, opts, fetches] of fallbacks) {
    test(`falls back to the simulation: ${name}`, async () => {
      const page = fakePage(opts);
      const bridge = await resolveIn(page);
      assert.equal(page.fetched.length, fetches);
      assert.equal(bridge.isMock, true);
      assert.equal(page.win.zelq, bridge);
      assert.equal(typeof bridge.vpn.Connect, 'function');
    });
  }

  test('loadScriptOnce resolves false on failure, never rejects, and loads a source once', async () => {
    const {loadScriptOnce} = await freshModule();
    const page = fakePage({scriptFails: true});
    assert.equal(await loadScriptOnce('/a.js', page.doc), false);
    assert.equal(await loadScriptOnce('/a.js', page.doc), false);
    assert.deepEqual(page.scripts, ['/a.js']);
    assert.equal(await loadScriptOnce('/b.js', {createElement() { throw new Error('no DOM'); }}), false);
  });
});
