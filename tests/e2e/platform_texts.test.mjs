// The pages word every text that names the operating system for the system the backend runs on:
// Linux when the state says so, Windows otherwise (the Windows build, and the simulated bridge
// of pages opened without a backend). Static texts, the texts the controller sets, the presets
// it sends, and the real backend's own report of the system.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import {after, before, describe, test} from 'node:test';

import {DEVSERVER, NO_DEVSERVER_REASON, launchBrowser, openApp, startDevserver, startStaticServer} from './harness.mjs';
import {installScriptedBridge, withState} from './scripted_bridge.mjs';

const LINUX = {kind: 'linux', name: 'Debian GNU/Linux 12 (bookworm)'};
const WINDOWS = {kind: 'windows', name: 'Windows'};

// (element, what) → [Windows text, Linux text]. `what` is "text" or an attribute.
const STATIC = [
  ['.edition-tag', 'text', 'WINDOWS 11', 'DEBIAN GNU/LINUX 12 (BOOKWORM)'],
  ['.nav-btn[data-tab="split"] .nav-label', 'text', 'Приложения (.exe)', 'Приложения'],
  ['#tab-split', 'aria-label', 'Приложения (.exe)', 'Приложения'],
  ['#sidebarTunnelLabel', 'text', 'Системный прокси • Win11', 'Системный прокси • Linux'],
  ['#homeTunnelSegmented', 'aria-label', 'Туннель Windows', 'Туннель Linux'],
  ['.quick-card:has(#homeTunnelSegmented) .quick-title', 'text', 'Туннель Windows', 'Туннель Linux'],
  ['.quick-card:has(#homeTunnelSegmented) .quick-desc', 'text', 'Прокси для браузеров или TUN для игр и всех .exe',
    'Прокси для браузеров или TUN для игр и всех программ'],
  ['.quick-card:has(#homeLowDataToggle) .quick-desc', 'text', 'Приостанавливает фоновые обновления Windows при раздаче с телефона',
    'Отсекает загрузки обновлений Windows, macOS и Android через туннель при раздаче с телефона'],
  ['#homeSplitCount', 'text', '2 .exe', '2 программы'],
  ['#homeSplitBtn .quick-title', 'text', 'Банки РФ и .exe', 'Банки РФ и программы'],
  ['#tab-split .screen-sub', 'text', 'Раздельное туннелирование программ Windows (.exe напрямую)',
    'Раздельное туннелирование программ Linux (процессы напрямую)'],
  ['#btnRefreshApps', 'text', '🔄 Запущенные .exe', '🔄 Запущенные программы'],
  ['#btnPresetRuBanks', 'text', '🏦 Банки РФ и Госуслуги', '🏦 Банки РФ и Госуслуги (Яндекс Браузер)'],
  ['#splitSearchInput', 'placeholder', 'Поиск или добавление процесса (например, chrome.exe, steam.exe, sberbank.exe)…',
    'Поиск или добавление процесса (например, chrome, steam, telegram-desktop)…'],
  ['#tab-diag .screen-sub', 'text', 'Параллельная проверка сети, DNS и шлюзов Windows', 'Параллельная проверка сети, DNS и шлюзов Linux'],
  ['#diagVerdictText', 'text', 'Нажмите «Запустить проверку», чтобы протестировать соединение, DNS Windows и доступность сервисов.',
    'Нажмите «Запустить проверку», чтобы протестировать соединение, DNS системы и доступность сервисов.'],
  ['.bento-card:has(#btnFlushDns) .bento-title-mono', 'text', 'ИНСТРУМЕНТЫ СЕТИ WINDOWS', 'ИНСТРУМЕНТЫ СЕТИ LINUX'],
  ['#btnFlushDns', 'text', 'Очистить кэш DNS Windows (ipconfig /flushdns)', 'Очистить кэш DNS (resolvectl flush-caches)'],
  ['#tab-settings .screen-sub', 'text', 'Параметры Windows 11 • Система, оформление, экономия трафика и обновление',
    'Параметры Linux • Система, оформление, экономия трафика и обновление'],
  ['.bento-card:has(#settingsAutostartToggle) .bento-title-mono', 'text', 'СИСТЕМА WINDOWS', 'СИСТЕМА LINUX'],
  ['.setting-row:has(#settingsAutostartToggle) .setting-title', 'text', 'Запускать вместе с Windows (в трее)',
    'Запускать при входе в систему (в трее)'],
  ['#settingsAutostartToggle', 'aria-label', 'Запускать с Windows', 'Запускать при входе в систему'],
  ['.setting-row:has(#themeSegmented) .setting-desc', 'text', 'Windows 11 Mica • OLED Dark / Light', 'Полупрозрачное окно • OLED Dark / Light'],
  ['.setting-row:has(#settingsLowDataToggle) .setting-desc', 'text', 'Отсекает фоновые обновления Windows Update, Store и телеметрию',
    'Отсекает загрузки обновлений Windows, macOS и Android через туннель'],
  ['#otaStatusText', 'text', 'Нативный клиент для Windows 11 (x64)', 'Нативный клиент для Linux • Debian GNU/Linux 12 (bookworm)'],
];

const WINDOWS_BANKS = ['sberbank.exe', 'tbank.exe', 'alfabank.exe', 'vtb.exe', 'gosuslugi.exe', 'nalog.exe', 'yandex_browser.exe'];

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

// Every row's element, exactly one per selector, as the page shows it now.
function readStatic(page) {
  return page.evaluate((rows) => rows.map(([sel, what]) => {
    const nodes = document.querySelectorAll(sel);
    if (nodes.length !== 1) return `${nodes.length} elements`;
    return what === 'text' ? nodes[0].textContent : nodes[0].getAttribute(what);
  }), STATIC);
}

async function openScripted(platform, stateOverrides = {}, replies = {}) {
  const state = withState({splitTunnelApps: ['a', 'b'], ...stateOverrides, ...(platform ? {platform} : {})});
  const page = await browser.newPage();
  await page.addInitScript(installScriptedBridge, {boot: state, state, replies, failures: []});
  await openApp(page, server.url);
  return page;
}

describe('static texts per platform', () => {
  const runs = [
    ['Windows backend', WINDOWS, 2],
    ['backend without a platform member', null, 2],
    ['Linux backend', LINUX, 3],
  ];
  for (const [name, platform, column] of runs) {
    test(name, async () => {
      const page = await openScripted(platform);
      const got = await readStatic(page);
      const want = STATIC.map((row) => row[column]);
      for (let i = 0; i < STATIC.length; i++) assert.equal(got[i], want[i], `${STATIC[i][0]} ${STATIC[i][1]}`);
      await page.close();
    });
  }

  test('pages without a backend (simulated bridge) keep the Windows texts', async () => {
    const page = await browser.newPage();
    await openApp(page, server.url);
    assert.equal(await page.evaluate(() => window.zelq.isMock), true);
    const got = await readStatic(page);
    // The simulation starts with two programs selected, as the Windows page does.
    STATIC.forEach((row, i) => assert.equal(got[i], row[2], `${row[0]} ${row[1]}`));
    await page.close();
  });

  test('a diagnostics verdict is not overwritten by later states of the same system', async () => {
    const page = await openScripted(LINUX, {}, {'diag.RunDiagnostics': {verdictTitle: 'OK', verdictLevel: 'ok', verdictText: 'всё хорошо', steps: []}});
    await page.keyboard.press('Control+4');
    await page.click('#btnRunDiag');
    await page.waitForFunction(() => document.getElementById('diagVerdictText').textContent === 'всё хорошо');
    await page.evaluate((p) => window.__test.emit('zelq:state', {...window.zelq.bootState, status: 'connected', platform: p}), LINUX);
    await page.waitForFunction(() => document.getElementById('dialStateLabel').textContent === 'ПОДКЛЮЧЕНО');
    assert.equal(await page.locator('#diagVerdictText').textContent(), 'всё хорошо');
    await page.close();
  });
});

describe('texts and presets the controller sets', () => {
  const cases = [
    // [name, platform, what is checked, want]
    ['TUN rail label', WINDOWS, 'tun', 'TUN-адаптер • Все .exe'],
    ['TUN rail label', LINUX, 'tun', 'TUN-адаптер • Все программы'],
    ['one program', WINDOWS, 'count1', '1 .exe'],
    ['one program', LINUX, 'count1', '1 программа'],
    ['five programs', LINUX, 'count5', '5 программ'],
    ['autostart toast', WINDOWS, 'autostart', 'Автозапуск с Windows в трее включён'],
    ['autostart toast', LINUX, 'autostart', 'Автозапуск при входе в систему включён'],
    ['running list toast', WINDOWS, 'refresh', 'Список запущенных .exe обновлён'],
    ['running list toast', LINUX, 'refresh', 'Список запущенных программ обновлён'],
    ['DNS toast without a message', WINDOWS, 'dns', 'Кэш DNS Windows очищен'],
    ['DNS toast without a message', LINUX, 'dns', 'Кэш DNS очищен'],
    ['modem toast', WINDOWS, 'modem', 'Режим модема включён (фоновые обновления Windows приостановлены)'],
    ['modem toast', LINUX, 'modem', 'Режим модема включён (загрузки обновлений через туннель отсечены)'],
    ['bank preset', WINDOWS, 'banks', ['Банки РФ и Госуслуги добавлены в исключения', ['keep', ...WINDOWS_BANKS]]],
    ['bank preset', LINUX, 'banks', ['Яндекс Браузер добавлен в исключения для банков РФ и Госуслуг', ['keep', 'yandex_browser']]],
    ['popular programs', WINDOWS, 'known', ['sberbank.exe', 'tbank.exe', 'alfabank.exe', 'vtb.exe', 'gosuslugi.exe', 'nalog.exe',
      'yandex_browser.exe', 'Telegram.exe', 'Discord.exe', 'steam.exe', 'chrome.exe', 'msedge.exe']],
    ['popular programs', LINUX, 'known', ['yandex_browser', 'Telegram', 'telegram-desktop', 'Discord', 'steam', 'steamwebhelper',
      'chrome', 'chromium', 'chromium-browser', 'firefox', 'firefox-esr', 'msedge']],
    ['typed name', WINDOWS, 'add:MyGame.EXE', '+ Добавить «mygame.exe»'],
    ['typed name', LINUX, 'add: MyGame ', '+ Добавить «MyGame»'],
  ];

  const checks = {
    tun: (page) => page.evaluate(() => {
      window.__test.emit('zelq:state', {...window.zelq.bootState, tunnelMode: 'tun'});
      return document.getElementById('sidebarTunnelLabel').textContent;
    }),
    count1: (page) => page.evaluate(() => {
      window.__test.emit('zelq:state', {...window.zelq.bootState, splitTunnelApps: ['x']});
      return document.getElementById('homeSplitCount').textContent;
    }),
    count5: (page) => page.evaluate(() => {
      window.__test.emit('zelq:state', {...window.zelq.bootState, splitTunnelApps: ['1', '2', '3', '4', '5']});
      return document.getElementById('homeSplitCount').textContent;
    }),
    autostart: async (page) => {
      await page.keyboard.press('Control+5');
      await page.click('label:has(#settingsAutostartToggle)');
      return page.waitForFunction(() => !document.getElementById('infoToast').hidden)
          .then(() => page.locator('#infoToastText').textContent());
    },
    refresh: async (page) => {
      await page.keyboard.press('Control+3');
      await page.click('#btnRefreshApps');
      return page.waitForFunction(() => !document.getElementById('infoToast').hidden)
          .then(() => page.locator('#infoToastText').textContent());
    },
    dns: async (page) => {
      await page.keyboard.press('Control+4');
      await page.click('#btnFlushDns');
      return page.waitForFunction(() => !document.getElementById('infoToast').hidden)
          .then(() => page.locator('#infoToastText').textContent());
    },
    modem: async (page) => {
      await page.click('label:has(#homeLowDataToggle)');
      return page.waitForFunction(() => !document.getElementById('infoToast').hidden)
          .then(() => page.locator('#infoToastText').textContent());
    },
    banks: async (page) => {
      await page.keyboard.press('Control+3');
      await page.click('#btnPresetRuBanks');
      await page.waitForFunction(() => !document.getElementById('infoToast').hidden);
      const sent = await page.evaluate(() => window.__calls.filter((c) => c.key === 'vpn.SetSplitTunnelApps').map((c) => c.args[0]));
      return [await page.locator('#infoToastText').textContent(), sent[0]];
    },
    known: async (page) => {
      await page.keyboard.press('Control+3');
      await page.waitForFunction(() => document.querySelectorAll('#splitAppsList .app-chip').length > 1);
      const chips = await page.locator('#splitAppsList .app-chip').allTextContents();
      return chips.filter((c) => !c.startsWith('✓ '));
    },
    add: async (page, typed) => {
      await page.keyboard.press('Control+3');
      await page.fill('#splitSearchInput', typed);
      return page.locator('#splitAppsList .app-chip').first().textContent();
    },
  };

  for (const [name, platform, check, want] of cases) {
    test(`${platform.kind}: ${name}${check.includes(':') ? ` "${check.split(':')[1]}"` : ''}`, async () => {
      const page = await openScripted(platform, {splitTunnelApps: ['keep']}, {'diag.FlushDNS': {ok: true}, 'vpn.GetRunningApps': []});
      const [key, arg] = check.split(':');
      assert.deepEqual(await checks[key](page, arg), want);
      await page.close();
    });
  }
});

describe('update card of a package install', () => {
  const cases = [
    ['a new version', {ok: true, currentVersion: '3.5.3', latestVersion: '3.6.0', hasUpdate: true, mirror: 'M', sizeMb: 12,
      canRollback: false, packageManaged: true}, 'Доступна v3.6.0: установите её через менеджер пакетов системы'],
    ['up to date', {ok: true, currentVersion: '3.5.3', latestVersion: '3.5.3', hasUpdate: false, mirror: 'M', sizeMb: 12,
      canRollback: false, packageManaged: true}, 'Установлена актуальная версия v3.5.3 • обновления приходят через менеджер пакетов системы'],
  ];
  for (const [name, reply, want] of cases) {
    test(`${name}: says where updates come from and offers no download`, async () => {
      const page = await openScripted(LINUX, {}, {'ota.CheckUpdate': reply});
      await page.keyboard.press('Control+5');
      // A check that offered a download before leaves no button behind.
      await page.evaluate(() => { document.getElementById('btnApplyOta').hidden = false; });
      await page.click('#btnCheckOta');
      await page.waitForFunction((w) => document.getElementById('otaStatusText').textContent === w, want);
      assert.equal(await page.locator('#btnApplyOta').isHidden(), true);
      assert.equal(await page.evaluate(() => window.__test.count('ota.DownloadAndApply')), 0);
      await page.close();
    });
  }
});

// The system's own name as its os-release gives it, the way the backend reads it.
function osReleaseName() {
  for (const file of ['/etc/os-release', '/usr/lib/os-release']) {
    if (!fs.existsSync(file)) continue;
    const values = {};
    for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
      const m = /^\s*([A-Z0-9_]+)\s*=\s*(.*?)\s*$/.exec(line);
      if (m) values[m[1]] = m[2].replace(/^"(.*)"$|^'(.*)'$/, '$1$2').replace(/\\(["\\$`])/g, '$1');
    }
    return (values.PRETTY_NAME || '').trim() || (values.NAME || '').trim() || 'Linux';
  }
  return 'Linux';
}

describe('the real backend', {skip: !DEVSERVER && NO_DEVSERVER_REASON}, () => {
  test('reports Linux with the distribution\'s name, and the pages speak Linux', async () => {
    const target = await startDevserver();
    const page = await browser.newPage();
    try {
      await openApp(page, target.url);
      const name = osReleaseName();
      const platform = await page.evaluate(() => window.zelq.bootState.platform);
      assert.deepEqual(platform, {kind: 'linux', name});
      assert.equal(await page.locator('.edition-tag').textContent(), name.toUpperCase());
      assert.equal(await page.locator('#btnFlushDns').textContent(), 'Очистить кэш DNS (resolvectl flush-caches)');
      assert.equal(await page.locator('#homeSplitCount').textContent(), '0 программ');
    } finally {
      await page.close();
      await target.stop();
    }
  });
});
