// User flows end to end, on a static server where the page runs on its simulated bridge and,
// when LODESTEL_DEVSERVER is set, against the devserver in simulation mode as well.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {backendTest, DEVSERVER, launchBrowser, NO_DEVSERVER_REASON, openApp, startDevserver, startStaticServer} from './harness.mjs';

function flows(kind, start) {
  let target;
  let browser;

  before(async () => {
    target = await start();
    browser = await launchBrowser();
    console.log(`# target: ${target.kind} ${target.url}`);
  });

  after(async () => {
    await browser?.close();
    await target?.stop();
  });

  const text = (page, id) => page.locator(`#${id}`).textContent();
  const waitText = (page, id, want, timeout = 10000) => page.waitForFunction(
      ([i, w]) => document.getElementById(i).textContent === w, [id, want], {timeout});

  const flow = (name, body, options = {}) => backendTest(test, () => target, name, options, body);

  async function open(track) {
    const page = track(await browser.newPage());
    await openApp(page, target.url);
    // The backend keeps its state between pages; every flow starts disconnected.
    if ((await text(page, 'dialStateLabel')) !== 'ОТКЛЮЧЕНО') {
      await page.evaluate(() => window.zelq.vpn.Disconnect());
      await waitText(page, 'dialStateLabel', 'ОТКЛЮЧЕНО');
    }
    return page;
  }

  describe('bridge', () => {
    test('the page uses the bridge that the target provides', async () => {
      const page = await browser.newPage();
      await openApp(page, target.url);
      const info = await page.evaluate(() => ({isMock: window.zelq.isMock, native: !!window.zelq.__native, boot: !!window.zelq.bootState}));
      if (target.kind === 'devserver') assert.deepEqual(info, {isMock: false, native: true, boot: true});
      else assert.deepEqual(info, {isMock: true, native: false, boot: false});
      await page.close();
    });
  });

  describe('connection', () => {
    flow('connect shows three progress labels, then ПОДКЛЮЧЕНО and live traffic; Space disconnects', async (track) => {
      const page = await open(track);
      await page.evaluate(() => {
        window.__subLabels = [];
        new MutationObserver((records) => {
          for (const r of records) for (const n of r.addedNodes) window.__subLabels.push(n.textContent);
        }).observe(document.getElementById('dialSubLabel'), {childList: true});
      });
      await page.click('#dialHitArea');
      await waitText(page, 'dialStateLabel', 'ПОДКЛЮЧЕНО');
      const labels = await page.evaluate(() => window.__subLabels);
      const progress = labels.filter((l) => l.startsWith('Проверка каналов: '));
      assert.deepEqual(progress, [
        'Проверка каналов: 1 из 3 (Прага)…',
        'Проверка каналов: 2 из 3 (Финляндия-1)…',
        'Проверка каналов: 3 из 3 (TLS 204 OK)…',
      ]);
      assert.equal(await text(page, 'dialSubLabel'), 'Прага • 38 мс');
      assert.equal(await page.locator('#titleLed').getAttribute('class'), 'led-dot led-connected');
      assert.equal(await text(page, 'selectionReasonText'), 'Автовыбор EWMA: Прага (38 мс, стабильный канал)');
      await page.waitForFunction(() => document.getElementById('metricRx').textContent !== '0.0 Мбит/с', null, {timeout: 5000});
      assert.match(await text(page, 'metricRx'), /^\d+\.\d Мбит\/с$/);
      assert.match(await text(page, 'metricTx'), /^\d+\.\d Мбит\/с$/);
      assert.match(await text(page, 'metricPing'), /^\d+ мс$/);

      await page.locator('body').press('Space');
      await waitText(page, 'dialStateLabel', 'ОТКЛЮЧЕНО');
      assert.equal(await text(page, 'metricRx'), '0.0 Мбит/с');
      assert.equal(await page.locator('#titleLed').getAttribute('class'), 'led-dot led-idle');
      await page.close();
    });

    flow('force switch offers undo; undo returns to the previous route', async (track) => {
      const page = await open(track);
      await page.click('#btnQuickSwitch');
      await waitText(page, 'nodeName', 'Финляндия-1 (Hy2)');
      await page.waitForFunction(() => !document.getElementById('undoToast').hidden);
      assert.equal(await text(page, 'undoToastText'), 'Переключено на Финляндия-1 (Hy2) (44 мс)');
      assert.equal(await text(page, 'dialStateLabel'), 'ПОДКЛЮЧЕНО');
      await page.click('#btnUndoSwitch');
      await waitText(page, 'nodeName', 'Прага');
      await page.waitForFunction(() => document.getElementById('undoToast').hidden);
      await page.close();
    });

    flow('route list: every route in its group with bars; picking one makes it active', async (track) => {
      const page = await open(track);
      await page.click('.nav-btn[data-tab="routes"]');
      const routes = await page.evaluate(() => window.zelq.vpn.GetState().then((s) => s.routes));
      await page.waitForFunction((n) => document.querySelectorAll('.route-item').length === n, routes.length);
      const groups = await page.$$eval('.route-group-title', (els) => els.map((e) => e.textContent));
      assert.deepEqual(groups, ['Европа (основные шлюзы)', 'РФ-мосты', 'Резервные облака']);
      for (const r of routes) {
        const lit = await page.locator(`.route-item[data-tag="${r.tag}"] .signal-bars i.lit, .route-item[data-tag="${r.tag}"] .signal-bars i.lit-warn`).count();
        assert.equal(lit, Math.max(0, Math.min(4, r.bars)), r.tag);
      }
      await page.click('.route-item[data-tag="msk-bridge"]');
      await page.waitForFunction(() => document.querySelector('.route-item[data-tag="msk-bridge"]').classList.contains('active'));
      assert.equal(await text(page, 'infoToastText'), 'Выбран узел: Москва-Мост');
      assert.equal(await page.locator('.route-item.active').count(), 1);
      await waitText(page, 'nodeName', 'Москва-Мост');
      // Back to the first route without leaving a pin behind.
      await page.evaluate(() => window.zelq.vpn.SetPinnedServer('prg-reality').then(() => window.zelq.vpn.SetPinnedServer('')));
      await page.close();
    });

    flow('re-probe fills the strip and finishes', async (track) => {
      const page = await open(track);
      await page.keyboard.press('Control+2');
      await page.click('#btnReprobeAll');
      assert.equal(await page.locator('#reprobeStatusBar').isVisible(), true);
      await page.waitForFunction(() => document.getElementById('reprobeCounter').textContent.startsWith('✅ Готово за '), null, {timeout: 10000});
      assert.equal(await page.locator('#btnReprobeAll').isEnabled(), true);
      assert.match(await text(page, 'reprobeElapsed'), /^(\d+)\/\1$/);
      await page.close();
    });
  });

  describe('split tunnelling', () => {
    // The pages speak the backend's system: the real backend here runs on Linux, the simulation
    // keeps the Windows wording and names.
    const SPLIT = {
      windows: {
        added: 'e2e-tool.exe', two: '2 .exe', banks: ['tbank.exe', 'alfabank.exe', 'vtb.exe', 'gosuslugi.exe', 'nalog.exe', 'yandex_browser.exe'],
        banksToast: 'Банки РФ и Госуслуги добавлены в исключения', refreshToast: 'Список запущенных .exe обновлён',
      },
      linux: {
        added: 'E2E-Tool.exe', two: '2 программы', banks: ['yandex_browser'],
        banksToast: 'Яндекс Браузер добавлен в исключения для банков РФ и Госуслуг', refreshToast: 'Список запущенных программ обновлён',
      },
    };

    flow('search with the add chip, preset and running apps', async (track) => {
      const page = await open(track);
      const kind = await page.evaluate(() => window.zelq.vpn.GetState().then((s) => (s.platform && s.platform.kind) || 'windows'));
      const want = SPLIT[kind];
      assert.ok(want, kind);
      assert.equal(kind, target.kind === 'devserver' ? 'linux' : 'windows');
      await page.evaluate(() => window.zelq.vpn.SetSplitTunnelApps(['sberbank.exe']));
      await page.keyboard.press('Control+3');
      await page.waitForFunction(() => document.getElementById('splitCountPill').textContent === '1 выбрано');
      // The running list loads on the first visit.
      await page.waitForFunction(() => !document.getElementById('runningAppsLabel').hidden, null, {timeout: 5000});
      const running = await page.locator('#runningAppsList .app-chip').count();
      assert.ok(running > 0 && running <= 24);

      await page.fill('#splitSearchInput', 'E2E-Tool.exe');
      const add = page.locator('#splitAppsList .app-chip').first();
      assert.equal(await add.textContent(), `+ Добавить «${want.added}»`);
      await add.click();
      await page.waitForFunction(() => document.getElementById('splitSearchInput').value === '');
      await waitText(page, 'splitCountPill', '2 выбрано');
      assert.equal(await text(page, 'homeSplitCount'), want.two);

      await page.click('#btnPresetRuBanks');
      await waitText(page, 'splitCountPill', `${2 + want.banks.length} выбрано`);
      await waitText(page, 'infoToastText', want.banksToast);
      const apps = await page.evaluate(() => window.zelq.vpn.GetState().then((s) => s.splitTunnelApps));
      assert.deepEqual(apps, ['sberbank.exe', want.added, ...want.banks]);

      await page.locator('#splitAppsList .app-chip', {hasText: want.added}).click();
      await waitText(page, 'splitCountPill', `${1 + want.banks.length} выбрано`);
      await page.click('#btnRefreshApps');
      await waitText(page, 'infoToastText', want.refreshToast);
      await page.evaluate(() => window.zelq.vpn.SetSplitTunnelApps(['sberbank.exe', 'gosuslugi.exe']));
      await page.close();
    });
  });

  describe('diagnostics and tools', () => {
    flow('a run fills the stepper and shows the verdict', async (track) => {
      const page = await open(track);
      await page.keyboard.press('Control+4');
      await page.click('#btnRunDiag');
      await waitText(page, 'diagVerdictBadge', 'ВСЕ СИСТЕМЫ В НОРМЕ');
      assert.equal(await page.locator('#diagVerdictBadge').getAttribute('class'), 'verdict-badge ok');
      const steps = await page.$$eval('#diagStepperList .step-item', (els) => els.map((e) => [
        e.querySelector('.step-icon').textContent, e.querySelector('.step-title').textContent]));
      assert.deepEqual(steps.map((s) => s[0]), Array(7).fill('✓'));
      assert.equal(steps[6][1], 'Чистый выход для ИИ-сервисов');
      assert.equal(await text(page, 'diagVerdictText'), 'Соединение стабильно, DNS чистый, видео и мессенджеры работают без задержек.');

      await page.click('#btnFlushDns');
      await page.waitForFunction(() => !document.getElementById('infoToast').hidden);
      const flush = await text(page, 'infoToastText');
      assert.ok(['Кэш DNS успешно очищен', 'Кэш DNS (тестовый режим: системный кэш не изменён)'].includes(flush), flush);
      await page.click('#btnEmergencyReset');
      await page.waitForFunction((f) => document.getElementById('infoToastText').textContent !== f, flush);
      const reset = await text(page, 'infoToastText');
      assert.ok(['Сетевые настройки и прокси безопасно сброшены', 'Тестовый режим: сетевые настройки системы не затронуты'].includes(reset), reset);
      await page.close();
    });

    flow('update check and apply in simulation', async (track) => {
      const page = await open(track);
      await page.keyboard.press('Control+5');
      await page.click('#btnCheckOta');
      if (target.kind === 'devserver') {
        await waitText(page, 'otaStatusText', 'Установлена актуальная версия v3.5.3');
        assert.equal(await page.locator('#btnApplyOta').isHidden(), true);
        assert.equal(await page.locator('#btnRollbackOta').isHidden(), true);
        // The apply path in simulation: one progress event and a reply.
        await page.evaluate(() => { document.getElementById('btnApplyOta').hidden = false; });
        await page.click('#btnApplyOta');
        await waitText(page, 'otaStageText', 'Тестовый режим');
        assert.equal(await page.$eval('#otaBarFill', (e) => e.style.width), '100%');
        await page.waitForFunction(() => !document.getElementById('infoToast').hidden);
      } else {
        await waitText(page, 'otaStatusText', 'Доступна v3.5.2 (12.4 МБ • ROZ1-Irirar (TLS))');
        assert.equal(await page.locator('#btnRollbackOta').isVisible(), true);
        await page.click('#btnApplyOta');
        assert.equal(await page.locator('#otaProgressWrap').isVisible(), true);
        await waitText(page, 'infoToastText', 'Обновление проверено по SHA-256');
        assert.equal(await page.$eval('#otaBarFill', (e) => e.style.width), '100%');
        assert.equal(await text(page, 'otaStageText'), 'Готово к перезапуску');
        assert.equal(await text(page, 'otaSpeedText'), '57.0 Мбит/с');
        assert.equal(await text(page, 'appVersionBadge'), 'v3.5.2');
        await page.click('#btnRollbackOta');
        await waitText(page, 'infoToastText', 'Восстановлена предыдущая версия v3.5.0');
        await waitText(page, 'appVersionBadge', 'v3.5.0');
      }
      await page.close();
    });
  });

  describe('appearance', () => {
    flow('theme and compact toggles apply at once and are saved', async (track) => {
      const page = await open(track);
      await page.click('#btnThemeQuick');
      assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
      await page.click('#btnCompactToggle');
      assert.equal(await page.getAttribute('html', 'data-compact'), 'true');
      await page.waitForFunction(() => window.zelq.vpn.GetState().then((s) => s.theme === 'light' && s.compactMode === true));
      assert.equal(await page.locator('#themeSegmented .seg-btn.active').getAttribute('data-theme-val'), 'light');
      await page.click('#btnCompactToggle');
      await page.keyboard.press('Control+5');
      await page.click('#themeSegmented [data-theme-val="dark"]');
      await page.waitForFunction(() => window.zelq.vpn.GetState().then((s) => s.theme === 'dark' && s.compactMode === false));
      await page.close();
    });

    flow('theme and compact survive a reload through the backend', async (track) => {
      const page = await open(track);
      await page.click('#btnThemeQuick');
      await page.click('#btnCompactToggle');
      await page.waitForFunction(() => window.zelq.vpn.GetState().then((s) => s.theme === 'light' && s.compactMode === true));
      await page.reload();
      await page.waitForFunction(() => performance.getEntriesByName('zelq:ready').length > 0);
      assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
      assert.equal(await page.getAttribute('html', 'data-compact'), 'true');
      const boot = await page.evaluate(() => window.zelq.bootState);
      assert.equal(boot.theme, 'light');
      assert.equal(boot.compactMode, true);
      await page.click('#btnThemeQuick');
      await page.click('#btnCompactToggle');
      await page.waitForFunction(() => window.zelq.vpn.GetState().then((s) => s.theme === 'dark' && s.compactMode === false));
      await page.close();
    }, {skip: kind === 'static' ? 'the simulated bridge keeps nothing across a reload: runs against the devserver' : false});
  });
}

describe('simulated bridge on a static server', () => flows('static', startStaticServer));
describe('devserver in simulation mode', {skip: DEVSERVER ? false : NO_DEVSERVER_REASON}, () => flows('devserver', () => startDevserver()));
