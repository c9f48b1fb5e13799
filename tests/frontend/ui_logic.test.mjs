import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import * as ui from '../../frontend/js/ui_logic.js';

describe('dial and state texts', () => {
  const cases = [
    [{status: 'connected', activeNodeName: 'Прага', pingMs: 38}, 'ПОДКЛЮЧЕНО', 'Прага • 38 мс'],
    [{status: 'connected', activeNodeName: '', pingMs: 0}, 'ПОДКЛЮЧЕНО', 'Европа • — мс'],
    [{status: 'connected'}, 'ПОДКЛЮЧЕНО', 'Европа • — мс'],
    [{status: 'connecting'}, 'ПОДКЛЮЧЕНИЕ', 'Проверка каналов…'],
    [{status: 'error', selectionReason: 'Не удалось включить системный прокси: x'}, 'ОШИБКА', 'Не удалось включить системный прокси: x'],
    [{status: 'error'}, 'ОШИБКА', 'Нажмите для повторной попытки'],
    [{status: ''}, 'ОТКЛЮЧЕНО', 'Клик или Space для запуска'],
    [{status: 'weird'}, 'ОТКЛЮЧЕНО', 'Клик или Space для запуска'],
  ];
  for (const [state, label, sub] of cases) {
    test(`dial labels for ${JSON.stringify(state)}`, () => {
      assert.deepEqual(ui.dialLabels(state), {state: label, sub});
    });
  }

  test('status classes', () => {
    assert.deepEqual(['connected', 'connecting', 'error', '', 'x'].map(ui.ledClass),
        ['led-connected', 'led-connecting', 'led-error', 'led-idle', 'led-idle']);
    assert.deepEqual(['connected', 'connecting', 'error', ''].map(ui.dialDotClass), ['connected', 'connecting', '', '']);
    assert.deepEqual(['connected', 'connecting', 'error', '', 'x'].map(ui.reasonDotClass), ['ok', 'busy', 'error', 'idle', 'idle']);
  });

  test('ping shows a dash when missing or 0 (a route whose probe failed)', () => {
    assert.equal(ui.pingText(0), '— мс');
    assert.equal(ui.pingText(41), '41 мс');
    assert.equal(ui.pingText(undefined), '— мс');
    assert.equal(ui.pingText('38'), '— мс');
  });

  test('network pill, protocol and tunnel texts', () => {
    assert.equal(ui.networkPillText('wifi', 'Wi-Fi (дом)'), '📶 Wi-Fi (дом)');
    assert.equal(ui.networkPillText('tethered', ''), '📱 Кабель (Ethernet)');
    assert.equal(ui.networkPillText('ethernet', 'eth0'), '🖥 eth0');
    // Behind a captive portal the pill offers the portal's page instead of the network's name.
    assert.deepEqual(ui.networkPill({networkType: 'wifi', networkLabel: 'Wi-Fi (дом)'}),
                     {text: '📶 Wi-Fi (дом)', title: 'Текущее подключение ПК', portal: ''});
    const portal = ui.networkPill({networkType: 'wifi', networkLabel: 'Wi-Fi (кафе)',
                                   captivePortalUrl: 'http://nmcheck.gnome.org/'});
    assert.equal(portal.portal, 'http://nmcheck.gnome.org/');
    assert.equal(portal.text, '🔐 Вход в сеть — открыть страницу');
    assert.equal(ui.protocolText('Защита канала: REALITY • :443'), 'REALITY • :443');
    assert.equal(ui.protocolText('ЗАЩИТА КАНАЛА:   Hy2'), 'Hy2');
    assert.equal(ui.protocolText(''), 'uTLS(chrome) • :443');
    assert.equal(ui.protocolText('Hy2 • Защита канала: x'), 'Hy2 • Защита канала: x');
    assert.equal(ui.tunnelTexts('tun').metric, 'TUN (весь ПК)');
    assert.equal(ui.tunnelTexts('tun', false).metric, 'TUN (недоступен)');
    assert.equal(ui.tunnelTexts('proxy', false).metric, 'Прокси');
    assert.equal(ui.tunnelTexts('TUN').sidebar, 'Системный прокси • Win11');
    assert.equal(ui.mbpsText(18.44), '18.4 Мбит/с');
    assert.equal(ui.mbpsText(undefined), '0.0 Мбит/с');
  });

  test('manual proxy notice only while active on a desktop without a system proxy', () => {
    const cases = [
      [{proxyControl: 'none', status: 'connected'}, true],
      [{proxyControl: 'none', status: 'connecting'}, true],
      [{proxyControl: 'none', status: 'disconnected'}, false],
      [{proxyControl: 'none', status: 'error'}, false],
      [{proxyControl: 'gnome', status: 'connected'}, false],
      [{proxyControl: 'kde', status: 'connected'}, false],
      [{status: 'connected'}, false],
      [null, false],
    ];
    for (const [state, shown] of cases) {
      assert.equal(ui.proxyNoticeText(state) !== null, shown, JSON.stringify(state));
    }
    const text = ui.proxyNoticeText({proxyControl: 'none', status: 'connected'});
    assert.match(text, /127\.0\.0\.1:13808 \(HTTP\)/);
    assert.match(text, /127\.0\.0\.1:13809 \(SOCKS\)/);
  });
});

describe('routes', () => {
  test('groups in fixed order, routes in table order, unknown groups left out', () => {
    const routes = [
      {tag: 'c1', group: 'cloud'}, {tag: 'e1', group: 'europe'}, {tag: 'x', group: 'asia'},
      {tag: 'e2', group: 'europe'}, {tag: 'r1', group: 'ru_bridge'},
    ];
    const groups = ui.groupRoutes(routes);
    assert.deepEqual(groups.map((g) => [g.title, g.routes.map((r) => r.tag)]), [
      ['Европа (основные шлюзы)', ['e1', 'e2']], ['РФ-мосты', ['r1']], ['Резервные облака', ['c1']]]);
    assert.deepEqual(ui.groupRoutes([{tag: 'c', group: 'cloud'}]).map((g) => g.key), ['cloud']);
    assert.deepEqual(ui.groupRoutes(null), []);
  });

  const bars = [[2, 2, 'lit-warn'], [1, 1, 'lit-warn'], [3, 3, 'lit'], [4, 4, 'lit'], [7, 4, 'lit'],
    [-1, 0, 'lit-warn'], ['abc', 0, 'lit-warn'], [undefined, 0, 'lit-warn'], ['3', 3, 'lit']];
  for (const [input, lit, cls] of bars) {
    test(`bars ${JSON.stringify(input)} light ${lit}`, () => {
      const v = ui.signalBars(input);
      assert.equal(v.lit, lit);
      if (lit > 0) assert.equal(v.cls, cls);
    });
  }

  test('row fallbacks', () => {
    assert.deepEqual(ui.routeView({tag: 't'}, 't'),
        {tag: 't', flag: '🌐', name: 't', proto: '', ping: '— мс', active: true, bars: {lit: 0, cls: 'lit-warn'}});
    assert.equal(ui.routeView({tag: 't', name: 'N', ping: 0}, 'u').active, false);
  });
});

describe('applications', () => {
  test('selected first, then the known apps not selected', () => {
    const v = ui.splitAppsView(['Steam.exe', 'chrome.exe'], '');
    assert.equal(v.addChip, null);
    assert.deepEqual(v.chips.slice(0, 3), [{name: 'Steam.exe', selected: true}, {name: 'chrome.exe', selected: true}, {name: 'sberbank.exe', selected: false}]);
    assert.equal(v.chips.length, 2 + ui.DEFAULT_KNOWN_APPS.length - 1);
  });

  test('a query matching a candidate in another case shows no add chip', () => {
    const v = ui.splitAppsView([], '  Steam.exe ');
    assert.equal(v.addChip, null);
    assert.deepEqual(v.chips, [{name: 'steam.exe', selected: false}]);
  });

  test('a name longer than any executable name gets no add chip', () => {
    assert.equal(ui.splitAppsView([], 'a'.repeat(ui.MAX_APP_NAME_LENGTH)).addChip, 'a'.repeat(ui.MAX_APP_NAME_LENGTH));
    assert.equal(ui.splitAppsView([], 'a'.repeat(140000)).addChip, null);
  });

  test('failure toasts say what failed, and why when known', () => {
    const cases = [
      ['killSwitch', new Error('RPC vpn/SetDesktopOptions HTTP 500'), 'Не удалось изменить Kill Switch'],
      ['RunDiagnostics', Object.assign(new Error('RPC diag/RunDiagnostics timeout'), {timeout: true}), 'Диагностика не выполнена: нет ответа'],
      ['SetPinnedServer', Object.assign(new Error('неизвестный узел'), {refused: true}), 'Не удалось выбрать узел: неизвестный узел'],
      ['NoSuchOperation', undefined, 'Операция не выполнена'],
    ];
    for (const [what, err, want] of cases) assert.equal(ui.failureToast(what, err), want);
  });

  test('a new name gets the add chip, lower-cased, and filters candidates by substring', () => {
    const v = ui.splitAppsView(['sberbank.exe'], 'Bank');
    assert.equal(v.addChip, 'bank');
    assert.deepEqual(v.chips.map((c) => c.name), ['sberbank.exe', 'tbank.exe', 'alfabank.exe']);
  });

  test('the running list shows at most 24 names matching the query', () => {
    const cache = Array.from({length: 40}, (_, i) => `app${i}.exe`);
    assert.equal(ui.runningAppsView(cache, [], '').length, 24);
    const filtered = ui.runningAppsView(cache, ['app1.exe'], 'APP1');
    assert.deepEqual(filtered.map((c) => c.name), ['app1.exe', ...Array.from({length: 10}, (_, i) => `app1${i}.exe`)]);
    assert.equal(filtered[0].selected, true);
  });

  test('toggle and preset merge keep order', () => {
    assert.deepEqual(ui.toggleApp(['a', 'b'], 'a'), ['b']);
    assert.deepEqual(ui.toggleApp(['a'], 'b'), ['a', 'b']);
    assert.deepEqual(ui.mergePreset(['x.exe', 'vtb.exe'], ['sberbank.exe', 'vtb.exe', 'nalog.exe']), ['x.exe', 'vtb.exe', 'sberbank.exe', 'nalog.exe']);
  });
});

describe('re-probe strip', () => {
  const cases = [
    ['running with elapsed', {inProgress: true, done: 2, total: 7, elapsedSec: 0.26},
      {mode: 'running', counter: 'Осталось: 5 из 7', elapsed: '0.3с', percent: 29}],
    ['running at start shows no elapsed', {inProgress: true, done: 0, total: 7, remaining: 7, elapsedSec: 0},
      {mode: 'running', counter: 'Осталось: 7 из 7', elapsed: '', percent: 0}],
    ['done clamped to total, total at least 1', {inProgress: true, done: 9, total: 0},
      {mode: 'running', counter: 'Осталось: 0 из 1', elapsed: '', percent: 100}],
    ['missing total', {inProgress: true}, {mode: 'running', counter: 'Осталось: 1 из 1', elapsed: '', percent: 0}],
    ['negative remaining', {inProgress: true, done: 1, total: 3, remaining: -4},
      {mode: 'running', counter: 'Осталось: 0 из 3', elapsed: '', percent: 33}],
    ['finished with elapsed 0 reports 0.1 s', {inProgress: false, finished: true, done: 7, total: 7, elapsedSec: 0},
      {mode: 'finished', counter: '✅ Готово за 0.1с', elapsed: '7/7', percent: 100}],
    ['finished without elapsed', {finished: true, total: 6}, {mode: 'finished', counter: '✅ Готово за 0.1с', elapsed: '6/6', percent: 100}],
    ['finished', {finished: true, total: 6, elapsedSec: 0.74}, {mode: 'finished', counter: '✅ Готово за 0.7с', elapsed: '6/6', percent: 100}],
    ['neither', {inProgress: false, finished: false}, {mode: 'none'}],
    ['nothing', undefined, {mode: 'none'}],
  ];
  for (const [name, evt, want] of cases) test(name, () => assert.deepEqual(ui.reprobeView(evt), want));
});

describe('diagnostics and updates', () => {
  test('stepper icons', () => {
    const got = ['ok', 'running', 'warn', 'err', 'error', 'idle', '', 'other'].map((s) => ui.stepIcon(s));
    assert.deepEqual(got.map((g) => g.glyph), ['✓', '•', '!', '✕', '✕', '○', '○', '○']);
    assert.deepEqual(got.map((g) => g.cls), ['ok', 'running', 'warn', 'err', 'error', 'idle', 'idle', 'other']);
  });

  test('default steps and a reset copy', () => {
    assert.deepEqual(ui.DEFAULT_DIAG_STEPS.map((s) => s.id), ['tcp', 'tls', 'direct', 'web', 'video', 'messenger', 'ai']);
    const reset = ui.defaultDiagSteps('В очереди…');
    assert.ok(reset.every((s) => s.detail === 'В очереди…' && s.status === 'idle'));
    reset[0].status = 'ok';
    assert.equal(ui.DEFAULT_DIAG_STEPS[0].status, 'idle');
  });

  const ota = [
    ['failed check', {ok: false, currentVersion: '3.5.3'}, null],
    ['missing reply', null, null],
    ['update with size', {ok: true, hasUpdate: true, latestVersion: '3.6.0', sizeMb: 12.4, mirror: 'M1'}, 'Доступна v3.6.0 (12.4 МБ • M1)'],
    ['size 0 shows 11.2', {ok: true, hasUpdate: true, latestVersion: '3.6.0', sizeMb: 0, mirror: ''}, 'Доступна v3.6.0 (11.2 МБ • PRG)'],
    ['sizeMB spelling', {ok: true, hasUpdate: true, latestVersion: '3.6.0', sizeMB: 9.25, mirror: 'M'}, 'Доступна v3.6.0 (9.25 МБ • M)'],
    ['no update', {ok: true, hasUpdate: false, currentVersion: '3.5.3'}, 'Установлена актуальная версия v3.5.3'],
    ['package install with an update', {ok: true, hasUpdate: true, latestVersion: '3.6.0', sizeMb: 12.4, mirror: 'M1', packageManaged: true},
      'Доступна v3.6.0: установите её через менеджер пакетов системы'],
    ['package install up to date', {ok: true, hasUpdate: false, currentVersion: '3.5.3', packageManaged: true},
      'Установлена актуальная версия v3.5.3 • обновления приходят через менеджер пакетов системы'],
    ['failed check of a package install', {ok: false, currentVersion: '3.5.3', packageManaged: true}, null],
  ];
  for (const [name, info, want] of ota) test(`update text: ${name}`, () => assert.equal(ui.otaCheckText(info), want));

  test('modem toast and percent clamp', () => {
    assert.equal(ui.modemToast(true), 'Режим модема включён (фоновые обновления Windows приостановлены)');
    assert.equal(ui.modemToast(false), 'Режим модема отключён');
    assert.deepEqual([-3, 42, 140, 'x'].map(ui.clampPercent), [0, 42, 100, 0]);
  });
});

describe('page state kept across a release of the web view', () => {
  const none = {tab: 'home', search: '', scroll: 0, diag: null, ota: null};
  const step = {id: 'tcp', title: 'TCP', detail: '38 мс', status: 'ok'};
  const cases = [
    ['nothing saved', null, null],
    ['a text', 'split', null],
    ['a list', [{tab: 'split'}], null],
    ['an empty object', {}, none],
    ['every member', {tab: 'diag', search: 'tele', scroll: 120.6,
      diag: {steps: [step], badge: 'ВСЕ СИСТЕМЫ В НОРМЕ', ok: true, text: 'Соединение стабильно.'},
      ota: {text: 'Установлена актуальная версия v3.5.3', apply: false, rollback: true}},
    {tab: 'diag', search: 'tele', scroll: 120,
      diag: {steps: [step], badge: 'ВСЕ СИСТЕМЫ В НОРМЕ', ok: true, text: 'Соединение стабильно.'},
      ota: {text: 'Установлена актуальная версия v3.5.3', apply: false, rollback: true}}],
    ['an unknown tab, members of other types', {tab: 'admin', search: 7, scroll: -5},
      none],
    ['a scroll that is no number', {tab: 'routes', scroll: '300'}, {...none, tab: 'routes'}],
    ['steps that are no objects are left out, their texts read as empty',
      {diag: {steps: [null, 'x', {id: 3, title: 'T'}], badge: 1, ok: 'yes'}},
      {...none, diag: {steps: [{id: '', title: 'T', detail: '', status: ''}], badge: '', ok: false, text: ''}}],
    ['a diagnostics card without its steps, an update card without its text',
      {diag: {badge: 'ГОТОВО'}, ota: {apply: true}}, none],
  ];
  for (const [name, saved, want] of cases) {
    test(name, () => assert.deepEqual(ui.pageStateView(saved), want));
  }

  test('texts and step lists are cut to what a page could have saved', () => {
    const view = ui.pageStateView({search: 'x'.repeat(10000),
      diag: {steps: Array.from({length: 100}, () => step), badge: '', text: ''}});
    assert.equal(view.search.length, 4000);
    assert.equal(view.diag.steps.length, 32);
  });
});

describe('external links', () => {
  test('only trimmed http(s) links are web links', () => {
    for (const [input, want] of [
      ['  https://lodestel.example/help \n', 'https://lodestel.example/help'],
      ['http://127.0.0.1/x', 'http://127.0.0.1/x'],
      ['HTTPS://lodestel.example', null], // the backend refuses it too
      ['javascript:alert(1)', null],
      ['file:///etc/passwd', null],
      ['//lodestel.example', null],
      ['', null],
      [null, null],
      [undefined, null],
    ]) {
      assert.equal(ui.webLink(input), want, String(input));
    }
  });

  test('the address is offered only when the link could not be opened', () => {
    const url = 'https://lodestel.example/help?a=1&b=2';
    const cases = [
      ['opened', {ok: true}, null, null],
      ['opener missing', {ok: false, error: 'winsys: open link: no xdg-open', url}, null, url],
      ['refused scheme', {ok: false, error: 'unsupported url scheme'}, null, null],
      ['reply names no web link', {ok: false, error: 'x', url: 'javascript:x'}, null, null],
      ['call failed', null, new Error('RPC win/OpenExternal HTTP 500'), url],
      ['no answer', null, Object.assign(new Error(''), {timeout: true}), url],
      ['odd reply', 'ok', null, null],
    ];
    for (const [name, reply, err, want] of cases) {
      assert.equal(ui.linkToOffer(url, reply, err), want, name);
    }
    assert.equal(ui.linkToOffer('ftp://x', null, new Error('x')), null);
  });
});
