// Native bridge: gives the page its window.zelq object. Remote calls go to the backend as JSON
// POSTs under /api/zelq/; events arrive by the backend's script push (window.__zelqEmit) and by
// polling, and each numbered event is delivered once whichever road brings it first.
(function () {
  'use strict';
  if (window.zelq && window.zelq.__native) return;

  var POLL_INTERVAL_MS = 650;
  var listeners = new Map();
  var lastSeq = 0;
  // The newest event of each name that arrived while nobody listened to it (a state pushed while
  // the page was still loading): handed to the first listener instead of being lost.
  var unheard = new Map();
  // Sequence number of the newest state event seen; a state read by GetState is applied only
  // when no numbered state arrived after the read was asked for.
  var stateSeq = 0;
  var resyncing = false;

  // Reads the current state and delivers it as a state event, unless a newer numbered state
  // event arrived meanwhile.
  function resync() {
    if (resyncing) return;
    resyncing = true;
    var asked = stateSeq;
    call('vpn/GetState', {})
      .then(function (state) {
        if (stateSeq === asked && state && typeof state === 'object') deliver('zelq:state', state);
      })
      .catch(function () {})
      .then(function () {
        resyncing = false;
      });
  }

  // The development server hands its pages an access token in their address; it goes back with
  // every call. The app's own scheme has none.
  var token = (function () {
    try {
      return new URLSearchParams(window.location.search).get('token') || '';
    } catch (e) {
      return '';
    }
  })();

  function withToken(headers) {
    if (token) headers['X-Lodestel-Token'] = token;
    return headers;
  }

  function deliver(name, data, seq) {
    if (typeof seq === 'number' && seq > 0) {
      if (seq <= lastSeq) return;
      // A number skipped (a push that failed, history that moved on) may have been a state.
      var gap = lastSeq > 0 && seq > lastSeq + 1;
      lastSeq = seq;
      if (name === 'zelq:state') stateSeq = seq;
      else if (gap) resync();
    }
    var set = listeners.get(name);
    if (!set || set.size === 0) {
      unheard.set(name, data);
      return;
    }
    // A copy, so a callback that adds or removes callbacks does not disturb this delivery.
    Array.from(set).forEach(function (cb) {
      try {
        cb(data);
      } catch (err) {
        console.error('[zelq-bridge]', name, err);
      }
    });
  }

  window.__zelqEmit = deliver;

  // How long the page waits for a call before it gives up and says so. Diagnostics run their
  // network checks within the request and an update downloads the new version, so those wait
  // far longer than the calls that only change a setting.
  var CALL_TIMEOUT_MS = 15000;
  var LONG_CALL_TIMEOUT_MS = {
    'diag/RunDiagnostics': 120000,
    'diag/FlushDNS': 30000,
    'diag/EmergencyResetNetwork': 60000,
    // Reads the core's version and the whole log.
    'diag/SupportReport': 30000,
    'ota/CheckUpdate': 60000,
    'ota/DownloadAndApply': 900000,
    'ota/RollbackPrev': 60000,
  };

  function call(route, body) {
    var limit = LONG_CALL_TIMEOUT_MS[route] || CALL_TIMEOUT_MS;
    var abort = new AbortController();
    var timedOut = false;
    var timer = setTimeout(function () {
      timedOut = true;
      abort.abort();
    }, limit);
    return fetch('/api/zelq/' + route, {
      method: 'POST',
      headers: withToken({ 'Content-Type': 'application/json' }),
      body: JSON.stringify(body === undefined || body === null ? {} : body),
      signal: abort.signal,
    })
      .then(function (res) {
        if (!res.ok) {
          var err = new Error('RPC ' + route + ' HTTP ' + res.status);
          err.status = res.status;
          throw err;
        }
        return res.json();
      })
      .catch(function (err) {
        if (!timedOut) throw err;
        var late = new Error('RPC ' + route + ' timeout');
        late.timeout = true;
        throw late;
      })
      .finally(function () {
        clearTimeout(timer);
      });
  }

  function poll() {
    if (document.hidden) return;
    fetch('/api/zelq/events/poll?since=' + lastSeq, { cache: 'no-store', headers: withToken({}) })
      .then(function (res) {
        return res.ok ? res.json() : null;
      })
      .then(function (reply) {
        if (!reply) return;
        var events = Array.isArray(reply.events) ? reply.events : [];
        events.forEach(function (ev) {
          if (ev && ev.name) deliver(ev.name, ev.data, ev.seq);
        });
        if (typeof reply.seq === 'number' && reply.seq > lastSeq) lastSeq = reply.seq;
      })
      .catch(function () {});
  }

  // A hidden page polls nothing, so its timer need not wake it either.
  var pollTimer = 0;
  function pollWhileShown() {
    if (document.hidden) {
      if (pollTimer) clearInterval(pollTimer);
      pollTimer = 0;
    } else if (!pollTimer) {
      pollTimer = setInterval(poll, POLL_INTERVAL_MS);
    }
  }
  pollWhileShown();

  function reportVisibility() {
    call('window/visibility', { hidden: document.hidden }).catch(function () {});
  }

  document.addEventListener('visibilitychange', function () {
    reportVisibility();
    pollWhileShown();
    if (!document.hidden) poll();
  });

  // How a page that (re)subscribes makes sure it holds the backend's current state.
  window.__zelqResync = resync;
  // A page that replaces one that went hidden (a reload, a second tab on the dev server) would
  // otherwise leave the traffic events paused until its own first visibility change.
  reportVisibility();

  function method(group, name, toBody) {
    return function () {
      return call(group + '/' + name, toBody ? toBody.apply(null, arguments) : {});
    };
  }

  function noArgs(group, names) {
    var out = {};
    names.forEach(function (n) {
      out[n] = method(group, n);
    });
    return out;
  }

  var vpn = noArgs('vpn', [
    'GetState', 'Connect', 'Disconnect', 'ForceSwitch', 'ReprobeAll', 'UndoLastAutoSwitch',
    'GetRunningApps',
  ]);
  vpn.SetExitPreference = method('vpn', 'SetExitPreference', function (pref) {
    return { pref: pref };
  });
  vpn.SetPinnedServer = method('vpn', 'SetPinnedServer', function (tag) {
    return { tag: tag };
  });
  vpn.SetSplitTunnelApps = method('vpn', 'SetSplitTunnelApps', function (apps) {
    return { apps: apps };
  });
  vpn.SetTheme = method('vpn', 'SetTheme', function (theme) {
    return { theme: theme };
  });
  vpn.SetLowDataMode = method('vpn', 'SetLowDataMode', function (enabled, autoOnYC) {
    return { enabled: !!enabled, autoOnYC: !!autoOnYC };
  });
  vpn.SetDesktopOptions = method('vpn', 'SetDesktopOptions', function (options) {
    return options || {};
  });

  var win = noArgs('win', [
    'MinimizeToTray', 'CloseToTray', 'MinimizeWindow', 'ToggleMaximize', 'ReportFirstPaint',
  ]);
  win.SetCompactMode = method('win', 'SetCompactMode', function (compact) {
    return { compact: !!compact };
  });
  win.OpenExternal = method('win', 'OpenExternal', function (url) {
    return { url: url };
  });
  win.SavePageState = method('win', 'SavePageState', function (state) {
    return { state: state };
  });

  var diag = noArgs('diag', ['RunDiagnostics', 'FlushDNS', 'EmergencyResetNetwork']);
  diag.SupportReport = method('diag', 'SupportReport', function (options) {
    var o = options || {};
    return { dir: typeof o.dir === 'string' ? o.dir : '', save: o.save !== false };
  });

  // The system's kind on the root element while the head is parsed, before anything is laid
  // out: the styles choose the fonts by it.
  var bootPlatform = window.__ZELQ_BOOT_STATE__ && window.__ZELQ_BOOT_STATE__.platform;
  if (bootPlatform && typeof bootPlatform.kind === 'string') {
    document.documentElement.setAttribute('data-platform', bootPlatform.kind);
  }

  window.zelq = {
    __native: true,
    isMock: false,
    bootState: window.__ZELQ_BOOT_STATE__ === undefined ? null : window.__ZELQ_BOOT_STATE__,
    // What the page this one replaces left behind when it went hidden, or null.
    pageState: window.__ZELQ_PAGE_STATE__ === undefined ? null : window.__ZELQ_PAGE_STATE__,
    on: function (name, cb) {
      if (typeof cb !== 'function') return function () {};
      var set = listeners.get(name);
      if (!set) {
        set = new Set();
        listeners.set(name, set);
      }
      set.add(cb);
      if (unheard.has(name)) {
        var data = unheard.get(name);
        unheard.delete(name);
        setTimeout(function () {
          if (!set.has(cb)) return;
          try {
            cb(data);
          } catch (err) {
            console.error('[zelq-bridge]', name, err);
          }
        }, 0);
      }
      return function () {
        set.delete(cb);
      };
    },
    vpn: vpn,
    diag: diag,
    ota: noArgs('ota', ['CheckUpdate', 'DownloadAndApply', 'RollbackPrev']),
    win: win,
  };
})();
