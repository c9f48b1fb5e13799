// The keyboard, focus, failure-feedback and layout rules of the pages, run in both engines:
// Chromium and WebKitGTK, the engine the desktop app renders with. The pages run their real
// bridge script against a scripted backend, so failures are real HTTP answers: a refusal
// (`ok` false), a 500, or no answer at all.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {engines} from './engines.mjs';
import {withState} from './scripted_bridge.mjs';
import {HIDDEN_START, RECORD_CALLS, SHORT_TIME_LIMITS, startScriptedBackend} from './scripted_backend.mjs';

let backend;

before(async () => {
  backend = await startScriptedBackend();
});

after(async () => {
  await backend?.stop();
});

// Keys as a user presses them: [case, state, screen, focused element (null: nothing), key, held,
// calls the press starts (route and body), switch expected afterwards, screen afterwards].
const KEY_CASES = [
  ['Space with nothing focused connects', {}, 'home', null, 'Space', false, [['vpn/Connect', {}]]],
  ['Space with nothing focused disconnects', {status: 'connected'}, 'home', null, 'Space', false, [['vpn/Disconnect', {}]]],
  ['a held Space connects once', {}, 'home', null, 'Space', true, [['vpn/Connect', {}]]],
  ['a held Ctrl+R switches once', {status: 'connected'}, 'home', null, 'Control+r', true, [['vpn/ForceSwitch', {}]]],
  ['Space on the Kill Switch turns it on', {}, 'settings', '#settingsKillSwitchToggle', 'Space', false,
    [['vpn/SetDesktopOptions', {killSwitch: true}]], true],
  ['Enter on the autostart switch turns it on', {}, 'settings', '#settingsAutostartToggle', 'Enter', false,
    [['vpn/SetDesktopOptions', {autostart: true}]], true],
  ['Space on the auto-connect switch turns it off', {autoConnect: true}, 'settings', '#settingsAutoConnectToggle', 'Space', false,
    [['vpn/SetDesktopOptions', {autoConnect: false}]], false],
  ['Space on the modem switch turns it on', {}, 'home', '#homeLowDataToggle', 'Space', false,
    [['vpn/SetLowDataMode', {enabled: true, autoOnYC: true}]], true],
  ['Space on «Отменить» undoes the switch and keeps the VPN',
    {status: 'connected', canUndoSwitch: true, selectionReason: 'Переключено на Прага (38 мс)'}, 'home', '#btnUndoSwitch',
    'Space', false, [['vpn/UndoLastAutoSwitch', {}]]],
  ['Space on «ЗАПУСТИТЬ ПРОВЕРКУ» runs diagnostics', {status: 'connected'}, 'diag', '#btnRunDiag', 'Space', false,
    [['diag/RunDiagnostics', {}]]],
  ['Space on an exit preference segment chooses it', {}, 'routes', '#exitPrefSegmented [data-pref="eu"]', 'Space', false,
    [['vpn/SetExitPreference', {pref: 'eu'}]]],
  ['Enter on a route row pins it', {}, 'routes', '.route-item[data-tag="msk-bridge"]', 'Enter', false,
    [['vpn/SetPinnedServer', {tag: 'msk-bridge'}]]],
  ['Enter on a navigation button only switches the screen', {}, 'home', '.nav-btn[data-tab="diag"]', 'Enter', false,
    [], undefined, 'diag'],
  ['a held Enter on the dial connects once', {}, 'home', '#dialHitArea', 'Enter', true, [['vpn/Connect', {}]]],
  ['a held Space on the dial disconnects once', {status: 'connected'}, 'home', '#dialHitArea', 'Space', true,
    [['vpn/Disconnect', {}]]],
];

// A held Enter on a native button repeats the click inside the engine; WebDriver cannot send
// such repeats (see engines.mjs), so this one runs where real repeats can be made.
const CHROMIUM_ONLY_KEY_CASES = [
  ['a held Enter on «Переключить» switches once', {status: 'connected'}, 'routes', '#btnForceSwitch', 'Enter', true,
    [['vpn/ForceSwitch', {}]]],
];

// Failures as a user meets them: [operation, screen, the control pressed, the toast that follows
// (then the reason: none for a 500, the backend's for a refusal, "нет ответа" for no answer),
// what the page shows once the toast is up, the answers tried (all three unless named: a
// diagnostics report with \`ok\` false is a verdict, not a refusal)].
const FAILURE_CASES = [
  ['vpn/SetDesktopOptions', 'settings', 'label:has(#settingsKillSwitchToggle)', 'Не удалось изменить Kill Switch',
    () => document.getElementById('settingsKillSwitchToggle').checked === false],
  ['vpn/SetLowDataMode', 'home', 'label:has(#homeLowDataToggle)', 'Не удалось изменить режим модема',
    () => !document.getElementById('homeLowDataToggle').checked && !document.getElementById('settingsLowDataToggle').checked],
  ['vpn/SetTheme', 'home', '#btnThemeQuick', 'Не удалось сохранить тему',
    () => document.documentElement.dataset.theme === 'dark'],
  ['win/SetCompactMode', 'home', '#btnCompactToggle', 'Не удалось сохранить компактный режим',
    () => document.documentElement.dataset.compact === 'false'],
  ['vpn/SetSplitTunnelApps', 'split', '#btnPresetRuBanks', 'Не удалось сохранить исключения',
    () => document.getElementById('splitCountPill').textContent === '1 выбрано'],
  ['vpn/SetPinnedServer', 'routes', '.route-item[data-tag="msk-bridge"]', 'Не удалось выбрать узел',
    () => document.querySelector('.route-item.active').dataset.tag === 'prg-reality'],
  ['vpn/ForceSwitch', 'routes', '#btnForceSwitch', 'Не удалось переключить канал',
    () => document.getElementById('nodeName').textContent === 'Прага'],
  ['diag/RunDiagnostics', 'diag', '#btnRunDiag', 'Диагностика не выполнена',
    () => document.getElementById('diagVerdictBadge').textContent === 'ГОТОВО К ПРОВЕРКЕ', ['500', 'timeout']],
  ['diag/EmergencyResetNetwork', 'diag', '#btnEmergencyReset', 'Не удалось сбросить сетевые настройки', () => true],
  ['vpn/GetRunningApps', 'split', '#btnRefreshApps', 'Не удалось получить список запущенных .exe', () => true],
];
const ANSWERS = [['500', ''], ['error', ': отказано'], ['timeout', ': нет ответа']];

for (const [engine, openEngine, missing] of engines()) {
  describe(engine, {skip: missing || false}, () => {
    let s;

    before(async () => {
      s = await openEngine();
      await s.setViewport({width: 960, height: 640});
    });

    after(async () => {
      await s?.close();
    });

    // A fresh backend and page; `faults` are [route, answer, options] in place before the page
    // loads.
    // `shortLimits` false keeps the calls' real time limits.
    async function load({state = withState(), boot, head = '', faults = [], shortLimits = true} = {}) {
      // The previous test's page may still be reporting (a first paint, a visibility change):
      // it is gone before the calls are counted afresh.
      await s.leave();
      backend.reset({state, boot, head: (shortLimits ? SHORT_TIME_LIMITS : '') + RECORD_CALLS + head});
      for (const [route, answer, options] of faults) backend.fault(route, answer, options);
      await s.open(backend.url);
      // The lists are drawn once the page is idle.
      if (boot !== null) await s.waitFor(() => document.querySelectorAll('.route-item').length > 0);
    }

    // Shows a screen the way a mouse user would, without moving the keyboard focus.
    const show = (screen) => s.evaluate((tab) => document.querySelector(`.nav-btn[data-tab="${tab}"]`).click(), screen);
    const toastShows = (text) => s.waitFor((t) => window.__toasts.includes(t), text);

    describe('keyboard', () => {
      const cases = engine === 'chromium' ? KEY_CASES.concat(CHROMIUM_ONLY_KEY_CASES) : KEY_CASES;
      for (const [name, state, screen, focus, key, held, calls, checked, screenAfter] of cases) {
        test(name, async () => {
          await load({state: withState(state)});
          await show(screen);
          await s.evaluate((sel) => {
            if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
            if (sel) document.querySelector(sel).focus();
            window.__started = [];
          }, focus);
          if (held) await s.hold(key);
          else await s.press(key);
          assert.deepEqual(await s.evaluate(() => window.__started), calls);
          if (focus) {
            assert.ok(await s.evaluate((sel) => document.activeElement === document.querySelector(sel), focus),
                'the focus stays on the control');
          }
          if (checked !== undefined) {
            // Turned at once, and still so once the backend's answer is drawn.
            assert.equal(await s.evaluate((sel) => document.querySelector(sel).checked, focus), checked);
            await s.waitFor(() => window.__answered >= window.__started.length);
            assert.equal(await s.evaluate((sel) => document.querySelector(sel).checked, focus), checked);
          }
          if (screenAfter) {
            assert.equal(await s.evaluate(() => document.querySelector('.tab-view.active').dataset.tab), screenAfter);
          }
        });
      }
    });

    describe('focus', () => {
      test('survives the redraw of the route list after a pick and after a pushed state', async () => {
        await load();
        await show('routes');
        await s.evaluate(() => document.querySelector('.route-item[data-tag="msk-bridge"]').focus());
        await s.press('Enter');
        await toastShows('Выбран узел: Москва-Мост');
        assert.equal(await s.evaluate(() => document.activeElement.dataset.tag), 'msk-bridge');
        backend.emit('zelq:state', {...backend.state, activeTag: 'msk-bridge', activeNodeName: 'Москва-Мост'});
        await s.waitFor(() => document.querySelector('.route-item.active')?.dataset.tag === 'msk-bridge');
        assert.equal(await s.evaluate(() => document.activeElement.dataset.tag), 'msk-bridge');
      });

      test('follows an application chip that moves when it is selected', async () => {
        await load();
        await show('split');
        await s.evaluate(() => document.querySelector('#splitAppsList [data-app="vtb.exe"]').focus());
        await s.press('Space');
        await s.waitFor(() => document.getElementById('splitCountPill').textContent === '2 выбрано');
        assert.deepEqual(await s.evaluate(() => [document.activeElement.dataset.app, document.activeElement.className]),
            ['vtb.exe', 'app-chip selected']);
        // Space again: the chip that kept the focus is the one pressed.
        await s.press('Space');
        await s.waitFor(() => document.getElementById('splitCountPill').textContent === '1 выбрано');
        assert.equal(await s.evaluate(() => document.activeElement.dataset.app), 'vtb.exe');
        assert.deepEqual(backend.state.splitTunnelApps, ['sberbank.exe']);
      });
    });

    describe('failures a user can see', () => {
      for (const [route, screen, control, text, restored, answers] of FAILURE_CASES) {
        for (const [answer, reason] of ANSWERS.filter(([a]) => !answers || answers.includes(a))) {
          test(`${route} answering ${answer}`, async () => {
            await load();
            backend.fault(route, answer);
            await show(screen);
            await s.click(control);
            await toastShows(text + reason);
            await s.waitFor(restored);
          });
        }
      }

      test('a dial press that gets no answer says so', async () => {
        await load();
        backend.fault('vpn/Connect', 'timeout');
        await s.click('#dialHitArea');
        await toastShows('Ошибка переключения: нет ответа');
      });

      test('a check for updates that fails says so, whatever the answer', async () => {
        for (const [answer] of ANSWERS) {
          await load();
          backend.fault('ota/CheckUpdate', answer);
          await show('settings');
          await s.click('#btnCheckOta');
          await s.waitFor(() => document.getElementById('otaStatusText').textContent === 'Не удалось проверить обновления');
        }
      });

      test('a start-up GetState that never answers still lets the page follow the backend', async () => {
        await load({boot: null, faults: [['vpn/GetState', 'timeout']]});
        backend.emit('zelq:state', withState({status: 'connected', activeNodeName: 'Облако-1 (XHTTP)'}));
        await s.waitFor(() => document.getElementById('nodeName').textContent === 'Облако-1 (XHTTP)');
      });

      test('two quick changes of the split list both arrive', async () => {
        await load({shortLimits: false});
        backend.fault('vpn/SetSplitTunnelApps', 'slow', {times: 1, ms: 300});
        await show('split');
        await s.click('#splitAppsList [data-app="tbank.exe"]');
        await s.click('#splitAppsList [data-app="vtb.exe"]');
        await s.waitFor(() => document.getElementById('splitCountPill').textContent === '3 выбрано');
        assert.deepEqual(backend.calls('vpn/SetSplitTunnelApps').map((c) => c.body.apps),
            [['sberbank.exe', 'tbank.exe'], ['sberbank.exe', 'tbank.exe', 'vtb.exe']]);
        assert.deepEqual(backend.state.splitTunnelApps, ['sberbank.exe', 'tbank.exe', 'vtb.exe']);
      });

      test('without any known state the bank preset reads the list before it adds to it', async () => {
        await load({boot: null, faults: [['vpn/GetState', '500', {times: 1}]]});
        await show('split');
        await s.click('#btnPresetRuBanks');
        await toastShows('Банки РФ и Госуслуги добавлены в исключения');
        assert.equal(backend.calls('vpn/SetSplitTunnelApps')[0].body.apps[0], 'sberbank.exe');
        assert.equal(backend.calls('vpn/SetSplitTunnelApps')[0].body.apps.length, 7);
        await load({boot: null, faults: [['vpn/GetState', '500']]});
        await show('split');
        await s.click('#btnPresetRuBanks');
        await toastShows('Не удалось сохранить исключения');
        assert.equal(backend.calls('vpn/SetSplitTunnelApps').length, 0, 'a list never read is never replaced');
      });

      test('a name too long to be a program is never offered for adding', async () => {
        await load();
        await show('split');
        await s.evaluate(() => {
          const input = document.getElementById('splitSearchInput');
          input.value = 'a'.repeat(140000);
          input.dispatchEvent(new Event('input', {bubbles: true}));
        });
        assert.equal(await s.evaluate(() => document.querySelectorAll('#splitAppsList .app-chip').length), 0);
      });
    });

    describe('page state across a release of the web view', () => {
      // What the user was looking at: the screen, the typed search, the diagnostics and update
      // cards, and where the screen was scrolled to.
      const view = () => s.evaluate(() => ({
        tab: document.querySelector('.tab-view.active').dataset.tab,
        nav: document.querySelector('.nav-btn.active').dataset.tab,
        search: document.getElementById('splitSearchInput').value,
        chips: [...document.querySelectorAll('#splitAppsList .app-chip')].map((c) => c.textContent),
        badge: document.getElementById('diagVerdictBadge').textContent,
        ok: document.getElementById('diagVerdictBadge').classList.contains('ok'),
        verdict: document.getElementById('diagVerdictText').textContent,
        steps: [...document.querySelectorAll('#diagStepperList .step-item')].map((li) => li.textContent),
        ota: document.getElementById('otaStatusText').textContent,
        scroll: document.getElementById('viewport').scrollTop,
      }));
      const setHidden = (hidden) => s.evaluate((h) => {
        Object.defineProperty(document, 'hidden', {configurable: true, get: () => h});
        Object.defineProperty(document, 'visibilityState', {configurable: true, get: () => (h ? 'hidden' : 'visible')});
        document.dispatchEvent(new Event('visibilitychange'));
      }, hidden);
      const until = async (cond, what) => {
        for (let i = 0; i < 200 && !cond(); i++) await new Promise((r) => setTimeout(r, 50));
        assert.ok(cond(), what);
      };
      const saved = async (n) => {
        await until(() => backend.calls('win/SavePageState').length >= n, `${n} page state(s) saved`);
        assert.equal(backend.calls('win/SavePageState').length, n);
      };
      // The lists come with the page's deferred render, which a state event may beat to the
      // route list: the diagnostics steps show it has run.
      const drawn = () => s.waitFor(() => document.querySelectorAll('#diagStepperList .step-item').length > 0);
      // The web view made again: a new page from the same backend.
      const reopen = async () => {
        await s.open(backend.url);
        await s.waitFor(() => document.querySelectorAll('.route-item').length > 0);
        await drawn();
      };
      const runDiag = async () => {
        await show('diag');
        await s.click('#btnRunDiag');
        await s.waitFor(() => document.getElementById('diagVerdictBadge').textContent === 'ВСЕ СИСТЕМЫ В НОРМЕ');
      };

      test('the page made again shows what the hidden one showed, once', async () => {
        await load();
        await drawn();
        const fresh = await view();
        await runDiag();
        await show('settings');
        await s.click('#btnCheckOta');
        await s.waitFor(() => document.getElementById('otaStatusText').textContent === 'Установлена актуальная версия v3.5.3');
        await show('split');
        await s.evaluate(() => {
          const input = document.getElementById('splitSearchInput');
          input.value = 'Tele';
          input.dispatchEvent(new Event('input', {bubbles: true}));
        });
        const before = await view();
        assert.deepEqual(before.chips, ['+ Добавить «tele»', 'Telegram.exe']);
        await setHidden(true);
        await saved(1);

        await reopen();
        assert.deepEqual(await view(), before);
        // Handed out once: the page after that one opens as a fresh start does.
        await reopen();
        assert.deepEqual(await view(), fresh);
      });

      test('a scrolled screen comes back scrolled', async () => {
        await load({state: withState({compactMode: true})});
        await s.setViewport({width: 430, height: 580});
        try {
          await show('settings');
          await s.evaluate(() => { document.getElementById('viewport').scrollTop = 120; });
          const before = await view();
          assert.ok(before.scroll > 0, 'the settings screen scrolls in the compact window');
          await setHidden(true);
          await saved(1);
          await reopen();
          assert.equal((await view()).scroll, before.scroll);
        } finally {
          await s.setViewport({width: 960, height: 640});
        }
      });

      test('a run under way leaves the card it replaced, and a page shown again keeps nothing', async () => {
        await load();
        await runDiag();
        const results = await view();
        backend.fault('diag/RunDiagnostics', 'timeout');
        await s.click('#btnRunDiag');
        await s.waitFor(() => document.getElementById('diagVerdictBadge').textContent === 'ПРОВЕРКА…');
        await setHidden(true);
        await saved(1);
        await reopen();
        assert.deepEqual(await view(), results);

        // Hidden, then shown again before any release: the saved state is dropped.
        await show('routes');
        await setHidden(true);
        await saved(2);
        const shown = () => backend.calls('window/visibility').filter((c) => c.body.hidden === false).length;
        const before = shown();
        await setHidden(false);
        await until(() => shown() === before + 1, 'the page says it is shown');
        await reopen();
        assert.equal((await view()).tab, 'home');
      });
    });

    describe('start-up and drawing', () => {
      test('a page that starts hidden reports its first paint without waiting to be shown', async () => {
        await load({head: HIDDEN_START});
        await s.waitFor(() => !document.getElementById('bootPerfPill').hidden);
        assert.equal(await s.evaluate(() => document.getElementById('bootPerfPill').textContent), '⚡ 321 мс');
        assert.equal(backend.calls('win/ReportFirstPaint').length, 1);
        // Shown: the frames come, and a report made on them would have been answered before a
        // call made after them is.
        await s.evaluate(() => new Promise((resolve) => {
          window.__show();
          requestAnimationFrame(() => requestAnimationFrame(() => {
            fetch('/api/zelq/vpn/GetState', {method: 'POST', body: '{}'}).then(() => resolve(), () => resolve());
          }));
        }));
        assert.equal(backend.calls('win/ReportFirstPaint').length, 1);
      });

      test('a dead route shows a dash, the reason dot follows the status, warnings use the theme amber', async () => {
        const routes = withState().routes.map((r) => (r.tag === 'msk-bridge' ? {...r, ping: 0, bars: 0, health: 'down'} : r));
        await load({state: withState({routes, status: 'error', selectionReason: 'Не удалось запустить ядро', theme: 'light'})});
        await show('routes');
        await s.waitFor(() => document.querySelectorAll('.route-item').length === 4);
        assert.equal(await s.evaluate(() => document.querySelector('.route-item[data-tag="msk-bridge"] .route-ping').textContent), '— мс');
        const colour = (sel, prop) => s.evaluate(([q, p]) => getComputedStyle(document.querySelector(q))[p], [sel, prop]);
        const token = (name) => s.evaluate((n) => {
          const probe = document.createElement('i');
          probe.style.color = `var(${n})`;
          document.body.appendChild(probe);
          const value = getComputedStyle(probe).color;
          probe.remove();
          return value;
        }, name);
        assert.equal(await colour('.reason-dot', 'backgroundColor'), await token('--led-red'));
        backend.emit('zelq:state', {...backend.state, status: 'connected', selectionReason: 'Автовыбор'});
        await s.waitFor(() => document.getElementById('dialStateLabel').textContent === 'ПОДКЛЮЧЕНО');
        assert.equal(await colour('.reason-dot', 'backgroundColor'), await token('--led-green'));

        backend.emit('zelq:diag-step', {id: 'ai', detail: 'медленно', status: 'warn'});
        await show('diag');
        await s.waitFor(() => document.querySelector('#diagStepperList li[data-id="ai"] .step-icon.warn'));
        assert.equal(await colour('#diagStepperList li[data-id="ai"] .step-icon', 'color'), 'rgb(217, 119, 6)');
      });

      test('the workspace scrollbar stays clear of the window resize border', async () => {
        await load({state: withState({compactMode: true})});
        await s.setViewport({width: 430, height: 580});
        try {
          await show('settings');
          const box = await s.evaluate(() => {
            const w = document.getElementById('viewport');
            const r = w.getBoundingClientRect();
            return {overflows: w.scrollHeight > w.clientHeight, right: r.right, inner: window.innerWidth,
              bar: w.offsetWidth - w.clientWidth, hit: document.elementFromPoint(window.innerWidth - 3, r.top + 40)?.id};
          });
          assert.ok(box.overflows, 'the settings screen scrolls in the compact window');
          assert.ok(box.inner - box.right >= 6, `the workspace ends ${box.inner - box.right} px from the edge`);
          assert.notEqual(box.hit, 'viewport', 'the resize border is not on the workspace');
        } finally {
          await s.setViewport({width: 960, height: 640});
        }
      });
    });
  });
}
