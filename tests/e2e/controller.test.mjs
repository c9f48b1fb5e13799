// The page controller on exact, scripted backend data (a stand-in native bridge object), served
// by a plain static server. Covers boot painting, drawing rules, keys and edge cases.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {launchBrowser, openApp, startStaticServer} from './harness.mjs';
import {installPageProbes} from './probes.mjs';
import {BASE_STATE, installScriptedBridge, withState} from './scripted_bridge.mjs';

let server;
let browser;

before(async () => {
  server = await startStaticServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function openScripted({boot = null, state = withState(), replies = {}, failures = []} = {}) {
  const page = await browser.newPage();
  await page.addInitScript(installPageProbes);
  await page.addInitScript(installScriptedBridge, {boot, state, replies, failures});
  await openApp(page, server.url);
  return page;
}

const text = (page, id) => page.locator(`#${id}`).textContent();
const count = (page, key) => page.evaluate((k) => window.__test.count(k), key);
const emit = (page, name, data) => page.evaluate(([n, d]) => window.__test.emit(n, d), [name, data]);

describe('start-up', () => {
  test('the first painted frame shows the boot state, and GetState is never called', async () => {
    const boot = withState({
      status: 'connected', activeNodeName: 'Москва-Мост', activeTag: 'msk-bridge', theme: 'light', pingMs: 22,
    });
    const page = await openScripted({boot, replies: {'win.ReportFirstPaint': {ok: true, bootMs: 57}}});
    const first = await page.evaluate(() => window.__firstFrame);
    assert.deepEqual(
        {theme: first.theme, dial: first.dialState, node: first.nodeName, rail: first.sidebarNode, led: first.led},
        {theme: 'light', dial: 'ПОДКЛЮЧЕНО', node: 'Москва-Мост', rail: 'Москва-Мост', led: 'led-dot led-connected'});
    assert.ok(first.brandDots > 100, 'the dot-matrix brand is drawn in the first frame');
    assert.equal(await count(page, 'vpn.GetState'), 0);
    await page.waitForFunction(() => !document.getElementById('bootPerfPill').hidden);
    assert.equal(await text(page, 'bootPerfPill'), '⚡ 57 мс');
    assert.equal(await count(page, 'win.ReportFirstPaint'), 1);
    // The lists are drawn once the page is idle, from the newest state.
    await page.waitForFunction(() => document.querySelectorAll('#routesContainer .route-item').length === 4);
    await page.close();
  });

  test('without a boot state GetState is called once and drawn', async () => {
    const page = await openScripted({state: withState({activeNodeName: 'Облако-1 (XHTTP)'})});
    assert.equal(await count(page, 'vpn.GetState'), 1);
    assert.equal(await text(page, 'nodeName'), 'Облако-1 (XHTTP)');
    assert.equal(await page.locator('#bootPerfPill').isHidden(), true, 'a first-paint reply without bootMs keeps the pill hidden');
    await page.close();
  });

  test('the six events are subscribed and a throwing render never disables the controls', async () => {
    const page = await openScripted({boot: withState()});
    const errors = [];
    page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
    await emit(page, 'zelq:state', {...withState(), routes: 'not a list', status: 'connected'});
    await page.click('.nav-btn[data-tab="diag"]');
    assert.equal(await page.locator('#tab-diag').getAttribute('class'), 'tab-view active');
    assert.equal(await text(page, 'dialStateLabel'), 'ПОДКЛЮЧЕНО');
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('state drawing', () => {
  test('status, labels, node, protocol, tunnel, reason and undo toast', async () => {
    const page = await openScripted({boot: withState()});
    const cases = [
      [{status: 'error', selectionReason: 'Не удалось запустить ядро'}, 'ОШИБКА', 'Не удалось запустить ядро', 'led-error', true],
      [{status: 'connecting'}, 'ПОДКЛЮЧЕНИЕ', 'Проверка каналов…', 'led-connecting', true],
      [{status: 'connected', pingMs: 0, canUndoSwitch: true, selectionReason: 'Переключено на Прага (38 мс)'}, 'ПОДКЛЮЧЕНО', 'Прага • — мс', 'led-connected', false],
      [{status: 'disconnected', canUndoSwitch: true}, 'ОТКЛЮЧЕНО', 'Клик или Space для запуска', 'led-idle', true],
    ];
    for (const [overrides, label, sub, led, undoHidden] of cases) {
      await emit(page, 'zelq:state', withState(overrides));
      assert.equal(await text(page, 'dialStateLabel'), label);
      assert.equal(await text(page, 'dialSubLabel'), sub);
      assert.equal(await page.locator('#titleLed').getAttribute('class'), `led-dot ${led}`);
      assert.equal(await page.locator('#undoToast').isHidden(), undoHidden, JSON.stringify(overrides));
    }
    await emit(page, 'zelq:state', withState({
      status: 'connected', pingMs: 0, tunnelMode: 'tun', networkType: 'wifi', networkLabel: 'Wi-Fi (офис)',
      protocolBadge: 'защита канала:  Hysteria2 QUIC • :443', selectionReason: 'Быстрый замер: 22 мс',
      lowDataMode: true, killSwitch: true, exitPreference: 'ru', version: '',
    }));
    // A ping of 0 is what a failed probe leaves: a dash, never the fastest-looking "0 мс".
    assert.equal(await text(page, 'nodePing'), '— мс');
    assert.equal(await text(page, 'sidebarPing'), '— мс');
    assert.equal(await text(page, 'metricTunnel'), 'TUN (весь ПК)');
    assert.equal(await text(page, 'sidebarTunnelLabel'), 'TUN-адаптер • Все .exe');
    assert.equal(await text(page, 'netAdapterPill'), '📶 Wi-Fi (офис)');
    assert.equal(await text(page, 'protoText'), 'Hysteria2 QUIC • :443');
    assert.equal(await text(page, 'selectionReasonText'), 'Быстрый замер: 22 мс');
    assert.equal(await page.locator('#selectionReason').isVisible(), true);
    assert.equal(await text(page, 'appVersionBadge'), 'v3.5.3');
    assert.equal(await page.locator('#homeLowDataToggle').isChecked(), true);
    assert.equal(await page.locator('#settingsKillSwitchToggle').isChecked(), true);
    assert.equal(await page.locator('#exitPrefSegmented .seg-btn.active').getAttribute('data-pref'), 'ru');
    assert.equal(await page.locator('#homeTunnelSegmented .seg-btn.active').getAttribute('data-tunnel'), 'tun');
    const tunSeg = page.locator('#homeTunnelSegmented [data-tunnel="tun"]');
    assert.equal(await tunSeg.evaluate((el) => el.classList.contains('seg-unavailable')), false);
    // Chosen but without its helper: the page says so instead of promising the whole computer.
    await emit(page, 'zelq:state', withState({tunnelMode: 'tun', tunAvailable: false}));
    assert.equal(await text(page, 'metricTunnel'), 'TUN (недоступен)');
    assert.equal(await tunSeg.evaluate((el) => el.classList.contains('seg-unavailable')), true);
    assert.equal(await tunSeg.getAttribute('title'), 'TUN в Windows пока недоступен: подключение идёт через прокси');
    // Setting switches from the state sends nothing.
    assert.equal(await count(page, 'vpn.SetLowDataMode'), 0);
    await page.close();
  });

  test('manual proxy notice while active on a desktop without a system proxy', async () => {
    const page = await openScripted({boot: withState()});
    const cases = [
      [{status: 'connecting', proxyControl: 'none'}, true],
      [{status: 'connected', proxyControl: 'none'}, true],
      [{status: 'disconnected', proxyControl: 'none'}, false],
      [{status: 'connected', proxyControl: 'gnome'}, false],
      [{status: 'connected', proxyControl: 'kde'}, false],
      [{status: 'connected'}, false],
    ];
    for (const [overrides, shown] of cases) {
      await emit(page, 'zelq:state', withState(overrides));
      assert.equal(await page.locator('#proxyNotice').isVisible(), shown, JSON.stringify(overrides));
    }
    await emit(page, 'zelq:state', withState({status: 'connected', proxyControl: 'none'}));
    const notice = await text(page, 'proxyNoticeText');
    assert.match(notice, /127\.0\.0\.1:13808 \(HTTP\)/);
    assert.match(notice, /127\.0\.0\.1:13809 \(SOCKS\)/);
    await page.close();
  });

  test('route rows: groups, active row, bars 2 amber, 7 four green, non-number none, unknown group hidden', async () => {
    const routes = [
      {tag: 'a', group: 'europe', flag: '', name: 'A', proto: 'p', ping: 40, bars: 2},
      {tag: 'b', group: 'europe', flag: '🇫🇮', name: '', ping: 41, bars: 7},
      {tag: 'c', group: 'cloud', flag: '☁️', name: 'C', proto: 'x', bars: 'many'},
      {tag: 'd', group: 'asia', name: 'D', ping: 5, bars: 4},
      {tag: 'e', group: 'ru_bridge', name: 'E', ping: 22, bars: 1},
    ];
    const page = await openScripted({boot: withState({routes, activeTag: 'b'})});
    await page.keyboard.press('Control+2');
    await page.waitForFunction(() => document.querySelectorAll('.route-item').length === 4);
    const rows = await page.$$eval('.route-item', (els) => els.map((el) => ({
      tag: el.dataset.tag,
      active: el.classList.contains('active'),
      flag: el.querySelector('.route-flag').textContent,
      name: el.querySelector('.route-name').textContent,
      ping: el.querySelector('.route-ping').textContent,
      bars: [...el.querySelectorAll('.signal-bars i')].map((i) => i.className),
    })));
    assert.deepEqual(rows, [
      {tag: 'a', active: false, flag: '🌐', name: 'A', ping: '40 мс', bars: ['lit-warn', 'lit-warn', '', '']},
      {tag: 'b', active: true, flag: '🇫🇮', name: 'b', ping: '41 мс', bars: ['lit', 'lit', 'lit', 'lit']},
      {tag: 'e', active: false, flag: '🌐', name: 'E', ping: '22 мс', bars: ['lit-warn', '', '', '']},
      {tag: 'c', active: false, flag: '☁️', name: 'C', ping: '— мс', bars: ['', '', '', '']},
    ]);
    assert.deepEqual(await page.$$eval('.route-group-title', (els) => els.map((e) => e.textContent)),
        ['Европа (основные шлюзы)', 'РФ-мосты', 'Резервные облака']);
    // Amber is the same in both themes.
    const amber = await page.$eval('.signal-bars i.lit-warn', (e) => getComputedStyle(e).backgroundColor);
    assert.equal(amber, 'rgb(245, 158, 11)');
    await page.click('.route-item[data-tag="e"]');
    await page.waitForFunction(() => !document.getElementById('infoToast').hidden);
    assert.equal(await text(page, 'infoToastText'), 'Выбран узел: E');
    const call = await page.evaluate(() => window.__calls.find((c) => c.key === 'vpn.SetPinnedServer'));
    assert.deepEqual(call.args, ['e']);
    await page.close();
  });
});

describe('applications screen', () => {
  test('search, add chip, toggles, preset and at most 24 running apps', async () => {
    const running = Array.from({length: 40}, (_, i) => `proc${i}.exe`);
    const page = await openScripted({
      boot: withState({splitTunnelApps: ['Steam.exe']}),
      replies: {'vpn.GetRunningApps': running},
    });
    await page.keyboard.press('Control+3');
    await page.waitForFunction(() => document.querySelectorAll('#runningAppsList .app-chip').length > 0);
    assert.equal(await page.locator('#runningAppsList .app-chip').count(), 24);
    assert.equal(await page.locator('#runningAppsLabel').isVisible(), true);
    assert.equal(await count(page, 'vpn.GetRunningApps'), 1);
    assert.equal(await text(page, 'splitCountPill'), '1 выбрано');
    const firstChips = await page.$$eval('#splitAppsList .app-chip', (els) => els.slice(0, 2).map((e) => [e.textContent, e.className]));
    assert.deepEqual(firstChips, [['✓ Steam.exe', 'app-chip selected'], ['sberbank.exe', 'app-chip']]);

    await page.fill('#splitSearchInput', 'steam.EXE');
    assert.deepEqual(await page.$$eval('#splitAppsList .app-chip', (els) => els.map((e) => e.textContent)), ['✓ Steam.exe', 'steam.exe']);

    await page.fill('#splitSearchInput', 'proc1');
    assert.equal(await page.locator('#runningAppsList .app-chip').count(), 11);
    await page.fill('#splitSearchInput', 'My Tool.EXE');
    assert.equal(await page.locator('#splitAppsList .app-chip').first().textContent(), '+ Добавить «my tool.exe»');
    await page.evaluate(() => window.__test.setReply('vpn.SetSplitTunnelApps',
        {ok: true, apps: ['Steam.exe', 'my tool.exe'], state: null}));
    await page.locator('#splitAppsList .app-chip').first().click();
    await page.waitForFunction(() => document.getElementById('splitSearchInput').value === '');
    let calls = await page.evaluate(() => window.__calls.filter((c) => c.key === 'vpn.SetSplitTunnelApps').map((c) => c.args[0]));
    assert.deepEqual(calls, [['Steam.exe', 'my tool.exe']]);

    // Every edit starts from the list the backend answered last (here the reply's `apps`).
    await page.click('#btnPresetRuBanks');
    await page.waitForFunction(() => !document.getElementById('infoToast').hidden);
    assert.equal(await text(page, 'infoToastText'), 'Банки РФ и Госуслуги добавлены в исключения');
    calls = await page.evaluate(() => window.__calls.filter((c) => c.key === 'vpn.SetSplitTunnelApps').map((c) => c.args[0]));
    assert.deepEqual(calls[1], ['Steam.exe', 'my tool.exe', 'sberbank.exe', 'tbank.exe', 'alfabank.exe', 'vtb.exe', 'gosuslugi.exe', 'nalog.exe', 'yandex_browser.exe']);

    // Toggling a running chip sends the whole set with the name added.
    await page.fill('#splitSearchInput', '');
    await page.locator('#runningAppsList .app-chip', {hasText: 'proc3.exe'}).click();
    await page.waitForFunction(() => window.__test.count('vpn.SetSplitTunnelApps') === 3);
    calls = await page.evaluate(() => window.__calls.filter((c) => c.key === 'vpn.SetSplitTunnelApps').map((c) => c.args[0]));
    assert.deepEqual(calls[2], ['Steam.exe', 'my tool.exe', 'proc3.exe']);
    await page.close();
  });
});

describe('keyboard', () => {
  test('Ctrl+1..5 switch screens, Ctrl+R switches channel without reloading, Escape hides even while typing', async () => {
    const page = await openScripted({boot: withState()});
    await page.evaluate(() => { window.__marker = 'still here'; });
    const tabs = ['home', 'routes', 'split', 'diag', 'settings'];
    for (const [i, tab] of [[2, 'routes'], [5, 'settings'], [4, 'diag'], [3, 'split'], [1, 'home']]) {
      await page.keyboard.press(`Control+${i}`);
      const active = await page.$$eval('.tab-view.active', (els) => els.map((e) => e.id));
      assert.deepEqual(active, [`tab-${tab}`]);
      const nav = await page.$$eval('.nav-btn.active', (els) => els.map((e) => e.dataset.tab));
      assert.deepEqual(nav, [tab]);
      assert.ok(tabs.includes(tab));
    }
    await page.keyboard.press('Control+r');
    await page.keyboard.press('Control+Shift+R');
    await page.waitForFunction(() => window.__test.count('vpn.ForceSwitch') === 2);
    assert.equal(await page.evaluate(() => window.__marker), 'still here');

    await page.keyboard.press('Control+3');
    await page.focus('#splitSearchInput');
    await page.keyboard.type('a b');
    assert.equal(await page.inputValue('#splitSearchInput'), 'a b', 'Space types in the search field');
    assert.equal(await count(page, 'vpn.Connect'), 0);
    await page.keyboard.press('Control+1');
    assert.equal(await page.locator('#tab-split').getAttribute('class'), 'tab-view active', 'shortcuts wait while typing');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => window.__test.count('win.CloseToTray') === 1);
    await page.close();
  });

  test('Space connects when idle and disconnects when connected or connecting; the dial toggles once', async () => {
    const page = await openScripted({boot: withState(), state: withState({status: 'connecting'})});
    await page.keyboard.press('Space');
    await page.waitForFunction(() => window.__test.count('vpn.Connect') === 1);
    assert.equal(await text(page, 'dialStateLabel'), 'ПОДКЛЮЧЕНИЕ');
    await page.keyboard.press('Space');
    await page.waitForFunction(() => window.__test.count('vpn.Disconnect') === 1);
    await page.focus('#dialHitArea');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Space');
    await page.waitForFunction(() => window.__test.count('vpn.Disconnect') === 3);
    assert.equal(await count(page, 'vpn.Connect'), 1);
    await page.close();
  });
});

describe('progress and tools', () => {
  test('re-probe strip: running, finished with 0 s shows 0.1 s, a new run within 3 s keeps it', async () => {
    const page = await openScripted({boot: withState(), replies: {'vpn.ReprobeAll': {ok: true, started: true, inProgress: true, total: 4}}});
    await page.keyboard.press('Control+2');
    await page.click('#btnReprobeAll');
    assert.equal(await page.locator('#reprobeStatusBar').isVisible(), true);
    assert.equal(await text(page, 'reprobeCounter'), 'Осталось: 4 из 4');
    assert.equal(await page.locator('#btnReprobeAll').isDisabled(), true);
    assert.equal(await text(page, 'btnReprobeAll'), '⏳ Замер...');
    await page.click('#btnReprobeAll', {force: true});
    assert.equal(await count(page, 'vpn.ReprobeAll'), 1, 'a running re-probe is not started twice');

    await emit(page, 'zelq:reprobe-progress', {inProgress: true, done: 3, total: 4, remaining: 1, tag: 'msk-bridge', elapsedSec: 0.34});
    assert.equal(await text(page, 'reprobeCounter'), 'Осталось: 1 из 4');
    assert.equal(await text(page, 'reprobeElapsed'), '0.3с');
    assert.equal(await page.$eval('#reprobeProgressFill', (e) => e.style.width), '75%');

    await emit(page, 'zelq:reprobe-progress', {inProgress: false, done: 4, total: 4, remaining: 0, elapsedSec: 0, finished: true});
    assert.equal(await text(page, 'reprobeCounter'), '✅ Готово за 0.1с');
    assert.equal(await text(page, 'reprobeElapsed'), '4/4');
    assert.equal(await page.locator('#reprobeStatusBar').getAttribute('class'), 'bento-card reprobe-strip done');
    assert.equal(await page.locator('#btnReprobeAll').isEnabled(), true);
    assert.equal(await text(page, 'btnReprobeAll'), '🔄 Перезамерить все каналы');

    await page.waitForTimeout(1500);
    await page.click('#btnReprobeAll');
    await page.waitForTimeout(2500); // past the 3 s of the first run's end
    assert.equal(await page.locator('#reprobeStatusBar').isVisible(), true);
    await emit(page, 'zelq:reprobe-progress', {inProgress: false, finished: true, done: 4, total: 4, elapsedSec: 1.26});
    assert.equal(await text(page, 'reprobeCounter'), '✅ Готово за 1.3с');
    await page.waitForFunction(() => document.getElementById('reprobeStatusBar').hidden, null, {timeout: 5000});
    assert.equal(await page.$eval('#reprobeProgressFill', (e) => e.style.width), '0%');
    await page.close();
  });

  test('a failed re-probe call re-enables the button and tells the user', async () => {
    const page = await openScripted({boot: withState(), failures: ['vpn.ReprobeAll']});
    await page.keyboard.press('Control+2');
    await page.click('#btnReprobeAll');
    await page.waitForFunction(() => !document.getElementById('infoToast').hidden);
    assert.equal(await text(page, 'infoToastText'), 'Ошибка замера каналов');
    assert.equal(await page.locator('#btnReprobeAll').isEnabled(), true);
    assert.equal(await text(page, 'btnReprobeAll'), '🔄 Перезамерить все каналы');
    await page.close();
  });

  test('diagnostics: reset, events by id (unknown ignored), report, verdict style', async () => {
    const page = await openScripted({boot: withState()});
    await page.keyboard.press('Control+4');
    // A report that never arrives leaves the reset stepper and the neutral badge.
    await page.evaluate(() => {
      const never = () => new Promise(() => {});
      window.zelq.diag.RunDiagnostics = never;
    });
    await page.click('#btnRunDiag');
    assert.equal(await text(page, 'diagVerdictBadge'), 'ПРОВЕРКА…');
    const details = await page.$$eval('#diagStepperList .step-detail', (els) => els.map((e) => e.textContent));
    assert.deepEqual(details, Array(7).fill('В очереди…'));
    await emit(page, 'zelq:diag-step', {index: 1, total: 7, id: 'tls', title: 'ignored title', detail: 'Проверка…', status: 'running', ms: 0});
    await emit(page, 'zelq:diag-step', {index: 9, total: 7, id: 'nope', title: 'X', detail: 'x', status: 'ok'});
    await emit(page, 'zelq:diag-step', {index: 2, total: 7, id: 'direct', title: 'X', detail: 'таймаут', status: 'error'});
    const items = await page.$$eval('#diagStepperList .step-item', (els) => els.map((e) => [
      e.querySelector('.step-icon').className, e.querySelector('.step-icon').textContent,
      e.querySelector('.step-title').textContent, e.querySelector('.step-detail').textContent]));
    assert.equal(items.length, 7);
    assert.deepEqual(items[1], ['step-icon running', '•', 'TLS-рукопожатие и сертификат', 'Проверка…']);
    assert.deepEqual(items[2], ['step-icon error', '✕', 'Прямой доступ РФ-сервисов', 'таймаут']);
    assert.deepEqual(items[0], ['step-icon idle', '○', 'TCP-соединение до шлюза', 'В очереди…']);
    await page.close();

    const page2 = await openScripted({boot: withState(), replies: {'diag.RunDiagnostics': {
      ok: false, verdictLevel: 'warn', verdictTitle: 'ЧАСТИЧНЫЕ ОГРАНИЧЕНИЯ', verdictText: 'Основное соединение работает.',
      captiveUrl: 'http://captive.test/',
      steps: [{id: 'tcp', title: 'TCP', detail: '38 мс', status: 'ok'}, {id: 'ai', title: 'ИИ', detail: 'медленно', status: 'warn'}],
    }}});
    await page2.keyboard.press('Control+4');
    await page2.click('#btnRunDiag');
    await page2.waitForFunction(() => document.getElementById('diagVerdictBadge').textContent === 'ЧАСТИЧНЫЕ ОГРАНИЧЕНИЯ');
    assert.equal(await page2.locator('#diagVerdictBadge').getAttribute('class'), 'verdict-badge');
    assert.equal(await text(page2, 'diagVerdictText'), 'Основное соединение работает.');
    assert.deepEqual(await page2.$$eval('#diagStepperList .step-icon', (els) => els.map((e) => e.textContent)), ['✓', '!']);
    assert.equal(await page2.evaluate(() => document.body.textContent.includes('captive.test')), false);
    await page2.close();
  });

  test('update card: size 0 shows 11.2, failure text, progress events, fallback toasts', async () => {
    const page = await openScripted({boot: withState(), replies: {
      'ota.CheckUpdate': {ok: true, currentVersion: '3.5.3', latestVersion: '3.6.0', hasUpdate: true, mirror: '', sizeMb: 0, canRollback: false},
      'ota.DownloadAndApply': {ok: true},
      'ota.RollbackPrev': {ok: true},
    }});
    await page.keyboard.press('Control+5');
    await page.click('#btnCheckOta');
    await page.waitForFunction(() => document.getElementById('otaStatusText').textContent.startsWith('Доступна'));
    assert.equal(await text(page, 'otaStatusText'), 'Доступна v3.6.0 (11.2 МБ • PRG)');
    assert.equal(await page.locator('#btnApplyOta').isVisible(), true);
    assert.equal(await page.locator('#btnRollbackOta').isHidden(), true);

    await emit(page, 'zelq:ota-progress', {percent: 140, speedMbps: 48.25, mirror: 'm', stage: ''});
    assert.equal(await page.locator('#otaProgressWrap').isVisible(), true);
    assert.equal(await page.$eval('#otaBarFill', (e) => e.style.width), '100%');
    assert.equal(await text(page, 'otaStageText'), 'Загрузка…');
    assert.equal(await text(page, 'otaSpeedText'), '48.3 Мбит/с');

    await page.click('#btnApplyOta');
    await page.waitForFunction(() => document.getElementById('infoToastText').textContent === 'Обновление завершено');

    await page.evaluate(() => window.__test.setReply('ota.CheckUpdate', {ok: false, currentVersion: '3.5.3'}));
    await page.click('#btnCheckOta');
    await page.waitForFunction(() => document.getElementById('otaStatusText').textContent === 'Не удалось проверить обновления');
    assert.equal(await page.locator('#btnApplyOta').isVisible(), true, 'a failed check changes nothing else');
    await page.close();
  });

  test('traffic draws metrics, is dropped while hidden, and a failed connect shows a toast', async () => {
    const page = await openScripted({boot: withState({status: 'connected'}), failures: ['vpn.Disconnect']});
    await emit(page, 'zelq:traffic', {rxMbps: 18.44, txMbps: 4.66, pingMs: 41});
    assert.equal(await text(page, 'metricRx'), '18.4 Мбит/с');
    assert.equal(await text(page, 'metricTx'), '4.7 Мбит/с');
    assert.equal(await text(page, 'metricPing'), '41 мс');
    await page.evaluate(() => window.__setHidden(true));
    await emit(page, 'zelq:traffic', {rxMbps: 99, txMbps: 99, pingMs: 99});
    assert.equal(await text(page, 'metricRx'), '18.4 Мбит/с');
    await page.evaluate(() => window.__setHidden(false));
    await emit(page, 'zelq:traffic', {rxMbps: 1, pingMs: 0});
    assert.equal(await text(page, 'metricTx'), '0.0 Мбит/с');
    assert.equal(await text(page, 'metricPing'), '41 мс');
    await page.click('#dialHitArea');
    await page.waitForFunction(() => !document.getElementById('infoToast').hidden);
    assert.equal(await text(page, 'infoToastText'), 'Ошибка переключения: RPC vpn/Disconnect HTTP 500');
    await page.close();
  });

  test('settings switches call their operations with only their own option', async () => {
    const page = await openScripted({boot: withState({lowDataAutoOnYC: true}), replies: {
      'vpn.SetDesktopOptions': {ok: true, state: BASE_STATE},
      'vpn.SetLowDataMode': {ok: true, lowDataMode: true, lowDataAutoOnYC: true},
    }});
    await page.keyboard.press('Control+5');
    await page.click('label:has(#settingsAutostartToggle)');
    await page.waitForFunction(() => document.getElementById('infoToastText').textContent === 'Автозапуск с Windows в трее включён');
    await page.click('label:has(#settingsKillSwitchToggle)');
    await page.click('label:has(#settingsNotificationsToggle)');
    await page.click('label:has(#settingsAutoYcToggle)');
    await page.waitForFunction(() => document.getElementById('infoToastText').textContent === 'Режим модема отключён');
    await page.keyboard.press('Control+1');
    await page.click('#homeTunnelSegmented [data-tunnel="tun"]');
    await page.click('label:has(#homeLowDataToggle)');
    await page.waitForFunction(() => window.__test.count('vpn.SetLowDataMode') === 2);
    const calls = await page.evaluate(() => window.__calls
        .filter((c) => ['vpn.SetDesktopOptions', 'vpn.SetLowDataMode'].includes(c.key)).map((c) => [c.key, c.args]));
    assert.deepEqual(calls, [
      ['vpn.SetDesktopOptions', [{autostart: true}]],
      ['vpn.SetDesktopOptions', [{killSwitch: true}]],
      ['vpn.SetDesktopOptions', [{notifications: false}]],
      ['vpn.SetLowDataMode', [false, false]],
      ['vpn.SetDesktopOptions', [{tunnelMode: 'tun'}]],
      // The tunnel reply's state brought the automatic switch back on.
      ['vpn.SetLowDataMode', [true, true]],
    ]);
    await page.close();
  });
});

describe('support report', () => {
  test('saved: the toast names the path; copied: the text is on the clipboard; a failed save says why', async () => {
    const saved = '/home/u/Загрузки/lodestel-support-20261217-101500.txt';
    const report = 'Lodestel Desktop: support report\n== log ==\nconnect: connected on prg-reality\n';
    const page = await openScripted({boot: withState(), replies: {
      'diag.SupportReport': {ok: true, path: saved, text: report, message: `Отчёт для поддержки сохранён: ${saved}`},
    }});
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], {origin: server.url});
    await page.keyboard.press('Control+4');
    await page.click('#btnSupportReport');
    await page.waitForFunction((p) => document.getElementById('infoToastText').textContent.endsWith(p), saved);
    await page.click('#btnCopySupportReport');
    await page.waitForFunction(() => document.getElementById('infoToastText').textContent === 'Отчёт для поддержки скопирован');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), report);
    const calls = await page.evaluate(() => window.__calls.filter((c) => c.key === 'diag.SupportReport').map((c) => c.args));
    assert.deepEqual(calls, [[{save: true}], [{save: false}]]);

    await page.evaluate((t) => window.__test.setReply('diag.SupportReport',
        {ok: false, path: '', text: t, message: 'Отчёт не сохранён (permission denied). Его можно скопировать.'}), report);
    await page.click('#btnSupportReport');
    await page.waitForFunction(() => document.getElementById('infoToastText').textContent.startsWith('Отчёт не сохранён'));
    await page.close();
  });
});

describe('external links', () => {
  test('a web link goes to the backend; one that cannot be opened offers its address to copy', async () => {
    const url = 'https://lodestel.example/help?a=1&b=2';
    const page = await openScripted({boot: withState(), replies: {'win.OpenExternal': {ok: true}}});
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], {origin: server.url});
    const before = page.url();
    await page.evaluate((u) => {
      const a = document.createElement('a');
      a.id = 'testLink';
      a.href = u;
      a.textContent = 'справка';
      document.querySelector('#tab-home .hero-top').appendChild(a);
    }, url);
    const offered = () => page.waitForFunction(() => !document.getElementById('linkToast').hidden);

    // Opened: the backend was asked, the page stayed where it was, nothing is offered.
    await page.click('#testLink');
    await page.waitForFunction(() => window.__test.count('win.OpenExternal') === 1);
    assert.deepEqual(await page.evaluate(() => window.__calls.find((c) => c.key === 'win.OpenExternal').args), [url]);
    assert.equal(page.url(), before);
    assert.equal(await page.locator('#linkToast').isHidden(), true);

    // No opener on the system: the backend's copy of the address is offered, and copied.
    await page.evaluate((u) => window.__test.setReply('win.OpenExternal',
        {ok: false, error: 'winsys: open link: Failed to execute child process “xdg-open”', url: u}), url);
    await page.click('#testLink');
    await offered();
    assert.equal(await page.inputValue('#linkToastUrl'), url);
    assert.equal(await text(page, 'linkToastText'), 'Не удалось открыть ссылку в браузере — скопируйте адрес:');
    await page.click('#btnCopyLink');
    await page.waitForFunction(() => document.getElementById('linkToast').hidden);
    assert.equal(await text(page, 'infoToastText'), 'Адрес скопирован');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);

    // A call that fails offers the page's own address; the toast closes on request.
    await page.evaluate(() => window.__test.fail('win.OpenExternal'));
    await page.click('#testLink');
    await offered();
    assert.equal(await page.inputValue('#linkToastUrl'), url);
    await page.click('#btnCloseLinkToast');
    assert.equal(await page.locator('#linkToast').isHidden(), true);

    // Anything but a web link is never handed on.
    const calls = await count(page, 'win.OpenExternal');
    await page.evaluate(() => { document.getElementById('testLink').href = 'javascript:void 0'; });
    await page.click('#testLink');
    assert.equal(await count(page, 'win.OpenExternal'), calls);
    await page.close();
  });
});
