// The native bridge script in a real page against the devserver's real backend: installation,
// idempotence, remote calls, and events that arrive by both roads (script push and poll) being
// delivered once.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {DEVSERVER, NO_DEVSERVER_REASON, launchBrowser, startDevserver} from './harness.mjs';

const APP_STATE_KEYS = [
  'status', 'activeTag', 'activeNodeName', 'activeFlag', 'protocolBadge', 'pingMs',
  'selectionReason', 'canUndoSwitch', 'exitPreference', 'pinnedServer', 'theme', 'lowDataMode',
  'lowDataAutoOnYC', 'autostart', 'autoConnect', 'killSwitch', 'notifications', 'tunnelMode',
  'tunnelEngaged', 'tunAvailable', 'compactMode',
  'networkType', 'networkLabel', 'bootMs', 'splitTunnelApps', 'routes', 'version', 'smokeMode',
  'proxyControl', 'captivePortalUrl',
  'platform',
];

let server;
let browser;

before(async () => {
  if (!DEVSERVER) return;
  server = await startDevserver();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// A same-origin page that runs nothing but the bridge script, so the app's own controller does
// not take part. Its document.hidden is under the test's control.
async function openBarePage() {
  const page = await browser.newPage();
  await page.addInitScript(() => {
    window.__hidden = false;
    Object.defineProperty(document, 'hidden', {configurable: true, get: () => window.__hidden});
  });
  // Any path: a 404 text page is enough. The token in its address is what the script sends.
  await page.goto(server.base + 'bridge-test-page?token=' + server.token);
  await page.addScriptTag({url: '/zelq-bridge.js'});
  return page;
}

function tokenHeader() {
  return {'X-Lodestel-Token': server.token};
}

async function backendCall(route, body) {
  const res = await fetch(server.base + 'api/zelq/' + route, {
    method: 'POST',
    headers: {'Content-Type': 'application/json', 'X-Lodestel-Token': server.token},
    body: JSON.stringify(body),
  });
  assert.equal(res.status, 200);
  return res.json();
}

async function lastEvent() {
  const res = await fetch(server.base + 'api/zelq/events/poll?since=0', {headers: tokenHeader()});
  const reply = await res.json();
  return reply.events[reply.events.length - 1];
}

// Resolves after the page has completed `n` more event polls.
function pollsDone(page, n) {
  return new Promise((resolve) => {
    let seen = 0;
    const onResponse = (res) => {
      if (!res.url().includes('/api/zelq/events/poll')) return;
      if (++seen === n) {
        page.off('response', onResponse);
        // Let the page's promise chain deliver what the reply carried.
        setTimeout(resolve, 50);
      }
    };
    page.on('response', onResponse);
  });
}

describe('native bridge', {skip: DEVSERVER ? false : NO_DEVSERVER_REASON}, () => {
  test('the index page has window.zelq with its boot state before the app runs', async () => {
    const page = await browser.newPage();
    await page.goto(server.url);
    const info = await page.evaluate(() => ({
      native: window.zelq && window.zelq.__native,
      isMock: window.zelq && window.zelq.isMock,
      boot: window.zelq && window.zelq.bootState,
      same: window.zelq && window.zelq.bootState === window.__ZELQ_BOOT_STATE__,
      pageState: window.zelq && window.zelq.pageState,
      groups: Object.fromEntries(
          ['vpn', 'diag', 'ota', 'win'].map((g) => [g, Object.keys(window.zelq[g]).sort()])),
    }));
    assert.equal(info.native, true);
    assert.equal(info.isMock, false);
    assert.equal(info.same, true);
    assert.equal(info.pageState, null, 'no page went hidden before this one');
    assert.deepEqual(Object.keys(info.boot), APP_STATE_KEYS);
    assert.equal(info.boot.version, '3.5.3');
    assert.equal(info.boot.smokeMode, true);
    assert.deepEqual(info.groups, {
      vpn: ['Connect', 'Disconnect', 'ForceSwitch', 'GetRunningApps', 'GetState', 'ReprobeAll',
        'SetDesktopOptions', 'SetExitPreference', 'SetLowDataMode', 'SetPinnedServer',
        'SetSplitTunnelApps', 'SetTheme', 'UndoLastAutoSwitch'],
      diag: ['EmergencyResetNetwork', 'FlushDNS', 'RunDiagnostics', 'SupportReport'],
      ota: ['CheckUpdate', 'DownloadAndApply', 'RollbackPrev'],
      win: ['CloseToTray', 'MinimizeToTray', 'MinimizeWindow', 'OpenExternal', 'ReportFirstPaint',
        'SavePageState', 'SetCompactMode', 'ToggleMaximize'],
    });
    await page.close();
  });

  test('running the script twice changes nothing', async () => {
    const page = await openBarePage();
    const changed = await page.evaluate(async () => {
      const before = {zelq: window.zelq, emit: window.__zelqEmit, boot: window.zelq.bootState};
      let timers = 0;
      let listeners = 0;
      const setInterval = window.setInterval;
      const addEventListener = document.addEventListener;
      window.setInterval = (...a) => (timers++, setInterval.apply(window, a));
      document.addEventListener = function(...a) {
        listeners++;
        return addEventListener.apply(this, a);
      };
      window.__ZELQ_BOOT_STATE__ = {status: 'changed'};
      const text = await (await fetch('/zelq-bridge.js')).text();
      (0, eval)(text);
      window.setInterval = setInterval;
      document.addEventListener = addEventListener;
      return {
        zelq: window.zelq !== before.zelq,
        emit: window.__zelqEmit !== before.emit,
        boot: window.zelq.bootState !== before.boot,
        timers,
        listeners,
      };
    });
    assert.deepEqual(changed, {zelq: false, emit: false, boot: false, timers: 0, listeners: 0});
    await page.close();
  });

  test('vpn.GetState resolves an AppState; a failing call rejects with the route and status',
      async () => {
        const page = await openBarePage();
        const state = await page.evaluate(() => window.zelq.vpn.GetState());
        assert.deepEqual(Object.keys(state), APP_STATE_KEYS);
        assert.equal(state.status, 'disconnected');
        assert.ok(Array.isArray(state.routes) && state.routes.length > 0);

        const compact = await page.evaluate(() => window.zelq.win.SetCompactMode(1));
        assert.equal(compact.ok, true);
        assert.equal(compact.compactMode, true);
        assert.equal(compact.state.compactMode, true);
        await page.evaluate(() => window.zelq.win.SetCompactMode(0));

        // A status that is not a success, seen through a route table the page does not know.
        const err = await page.evaluate(async () => {
          const fetch = window.fetch;
          window.fetch = (url, init) => fetch(url.replace('vpn/GetState', 'vpn/NoSuchRoute'), init);
          try {
            await window.zelq.vpn.GetState();
            return null;
          } catch (e) {
            return e.message;
          } finally {
            window.fetch = fetch;
          }
        });
        assert.equal(err, 'RPC vpn/GetState HTTP 404');
        await page.close();
      });

  test('an event that arrives by push and by poll reaches a callback once', async () => {
    const page = await openBarePage();
    // Listen only once the first poll has caught up with the events of earlier tests.
    await pollsDone(page, 1);
    await page.evaluate(async () => {
      window.__got = [];
      window.zelq.on('zelq:state', (data) => window.__got.push(data.compactMode));
      // A throwing callback must not keep the others from running.
      window.zelq.on('zelq:state', () => {
        throw new Error('listener failure');
      });
      // The newest state of earlier tests, heard before anyone listened, is handed over first.
      await new Promise((r) => setTimeout(r, 20));
      window.__got = [];
    });

    // Push first: polling is paused while the page is hidden.
    const hiddenCall = page.waitForRequest((r) => r.url().endsWith('/api/zelq/window/visibility'));
    await page.evaluate(() => {
      window.__hidden = true;
      document.dispatchEvent(new Event('visibilitychange'));
    });
    assert.equal((await hiddenCall).postData(), '{"hidden":true}');
    await page.waitForTimeout(100);  // a poll already on its way has landed
    await backendCall('win/SetCompactMode', {compact: true});
    const ev = await lastEvent();
    assert.equal(ev.name, 'zelq:state');
    await page.evaluate((e) => window.__zelqEmit(e.name, e.data, e.seq), ev);
    assert.deepEqual(await page.evaluate(() => window.__got), [true]);

    // Visible again: the visibility call, then an immediate poll that brings the same event.
    const visibleCall = page.waitForRequest((r) => r.url().endsWith('/api/zelq/window/visibility'));
    const catchUp = pollsDone(page, 1);
    await page.evaluate(() => {
      window.__hidden = false;
      document.dispatchEvent(new Event('visibilitychange'));
    });
    assert.equal((await visibleCall).postData(), '{"hidden":false}');
    await catchUp;
    await pollsDone(page, 1);
    assert.deepEqual(await page.evaluate(() => window.__got), [true]);

    // Poll first: a later push of the same event, or of an older one, is dropped.
    await backendCall('win/SetCompactMode', {compact: false});
    await page.waitForFunction(() => window.__got.length === 2);
    const ev2 = await lastEvent();
    await page.evaluate(([e, old]) => {
      window.__zelqEmit(e.name, e.data, e.seq);
      window.__zelqEmit(old.name, old.data, old.seq);
    }, [ev2, ev]);
    await pollsDone(page, 1);
    assert.deepEqual(await page.evaluate(() => window.__got), [true, false]);

    // Events without a number are always delivered.
    await page.evaluate(() => window.__zelqEmit('zelq:state', {compactMode: 'local'}));
    assert.deepEqual(await page.evaluate(() => window.__got), [true, false, 'local']);
    await page.close();
  });

  test('a page loaded after another one went hidden brings the traffic events back', async () => {
    await backendCall('vpn/Connect', {});
    // The simulated connect finishes after its three progress ticks.
    for (let i = 0; i < 50 && (await backendCall('vpn/GetState', {})).status !== 'connected'; i++) {
      await new Promise((r) => setTimeout(r, 100));
    }
    await backendCall('window/visibility', {hidden: true});
    const trafficSince = async (since) => {
      const res = await fetch(server.base + 'api/zelq/events/poll?since=' + since, {
        headers: tokenHeader(),
      });
      return (await res.json()).events.filter((e) => e.name === 'zelq:traffic');
    };
    await new Promise((r) => setTimeout(r, 1100));  // a tick already under way has emitted
    const mark = (await (await fetch(server.base + 'api/zelq/events/poll?since=0', {
      headers: tokenHeader(),
    })).json()).seq;
    await new Promise((r) => setTimeout(r, 1500));
    assert.deepEqual(await trafficSince(mark), [], 'hidden: no traffic events');

    const page = await openBarePage();
    const deadline = Date.now() + 5000;
    while ((await trafficSince(mark)).length === 0 && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.ok((await trafficSince(mark)).length > 0, 'traffic events resume once the new page loads');
    await page.close();
    await backendCall('vpn/Disconnect', {});
  });

  test('a state that arrived before anyone listened reaches the first listener', async () => {
    const page = await openBarePage();
    await backendCall('win/SetCompactMode', {compact: true});
    const ev = await lastEvent();
    assert.equal(ev.name, 'zelq:state');
    // Delivered (pushed here; the poll may bring it too) while the page has no listener yet, as
    // when an auto-connect finishes while the app's scripts still load.
    await page.evaluate((e) => window.__zelqEmit(e.name, e.data, e.seq), ev);
    await page.evaluate(() => {
      window.__got = [];
      window.zelq.on('zelq:state', (s) => window.__got.push(s.compactMode));
    });
    await page.waitForFunction(() => window.__got.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__got), [true]);
    await backendCall('win/SetCompactMode', {compact: false});
    await page.close();
  });

  test('a skipped event number makes the page read the current state', async () => {
    const page = await openBarePage();
    await pollsDone(page, 1);
    await page.evaluate(() => {
      window.__got = [];
      window.zelq.on('zelq:state', (s) => window.__got.push(s.status));
    });
    const now = await backendCall('vpn/GetState', {});
    const seq = (await lastEvent()).seq;
    // An event numbered past one the page never saw: the missing one may have been a state.
    await page.evaluate((n) => window.__zelqEmit('zelq:traffic', {}, n), seq + 2);
    await page.waitForFunction(() => window.__got.length >= 1);
    assert.equal(await page.evaluate(() => window.__got[window.__got.length - 1]), now.status);
    await page.close();
  });
});
