// A scripted stand-in for the native bridge object, installed before any page script runs.
// It lets a test choose the boot state and every reply, emit any event, and see every call,
// so the controller's drawing rules can be checked on exact data.

export const BASE_STATE = Object.freeze({
  status: 'disconnected',
  activeTag: 'prg-reality',
  activeNodeName: 'Прага',
  activeFlag: '🇨🇿',
  protocolBadge: 'Защита канала: REALITY uTLS(chrome) • :443',
  pingMs: 38,
  selectionReason: '',
  canUndoSwitch: false,
  exitPreference: 'auto',
  pinnedServer: '',
  theme: 'dark',
  lowDataMode: false,
  lowDataAutoOnYC: true,
  autostart: false,
  autoConnect: false,
  killSwitch: false,
  notifications: true,
  tunnelMode: 'proxy',
  compactMode: false,
  networkType: 'ethernet',
  networkLabel: 'Кабель (Ethernet)',
  bootMs: 0,
  splitTunnelApps: ['sberbank.exe'],
  routes: [
    {tag: 'prg-reality', group: 'europe', flag: '🇨🇿', name: 'Прага', proto: 'REALITY uTLS(chrome) • :443', ping: 38, bars: 4, health: 'ok'},
    {tag: 'exit-hy2', group: 'europe', flag: '🇫🇮', name: 'Финляндия-1 (Hy2)', proto: 'Hysteria2 QUIC • :443', ping: 44, bars: 4, health: 'ok'},
    {tag: 'msk-bridge', group: 'ru_bridge', flag: '🇷🇺', name: 'Москва-Мост', proto: 'XTLS-Vision • :443', ping: 22, bars: 3, health: 'ok'},
    {tag: 'yc-xhttp-max', group: 'cloud', flag: '☁️', name: 'Облако-1 (XHTTP)', proto: 'XHTTP uTLS(chrome) • :443', ping: 31, bars: 4, health: 'ok'},
  ],
  version: '3.5.3',
  smokeMode: true,
});

// Runs in the page. `config.boot` is the boot state (or null); `config.state` what GetState and
// the state-returning methods answer; `config.replies` fixed replies by "group.Method".
export function installScriptedBridge(config) {
  const listeners = new Map();
  const calls = [];
  let state = config.state;
  const replies = Object.assign({}, config.replies || {});
  const failures = new Set(config.failures || []);
  window.__calls = calls;
  window.__test = {
    emit(name, data) {
      for (const cb of Array.from(listeners.get(name) || [])) cb(data);
    },
    setState(s) { state = s; },
    setReply(key, value) { replies[key] = value; },
    fail(key) { failures.add(key); },
    count(key) { return calls.filter((c) => c.key === key).length; },
  };
  const method = (group, name) => (...args) => {
    const key = `${group}.${name}`;
    calls.push({key, args: JSON.parse(JSON.stringify(args))});
    if (failures.has(key)) return Promise.reject(new Error('RPC ' + group + '/' + name + ' HTTP 500'));
    if (key in replies) return Promise.resolve(JSON.parse(JSON.stringify(replies[key])));
    return Promise.resolve(JSON.parse(JSON.stringify(state)));
  };
  const group = (name, methods) => Object.fromEntries(methods.map((m) => [m, method(name, m)]));
  window.zelq = {
    __native: true,
    isMock: false,
    bootState: config.boot,
    on(name, cb) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(cb);
      return () => listeners.get(name).delete(cb);
    },
    vpn: group('vpn', ['GetState', 'Connect', 'Disconnect', 'ForceSwitch', 'ReprobeAll', 'UndoLastAutoSwitch',
      'SetExitPreference', 'SetPinnedServer', 'SetSplitTunnelApps', 'SetTheme', 'SetLowDataMode',
      'SetDesktopOptions', 'GetRunningApps']),
    diag: group('diag', ['RunDiagnostics', 'FlushDNS', 'EmergencyResetNetwork', 'SupportReport']),
    ota: group('ota', ['CheckUpdate', 'DownloadAndApply', 'RollbackPrev']),
    win: group('win', ['MinimizeToTray', 'CloseToTray', 'MinimizeWindow', 'ToggleMaximize', 'SetCompactMode',
      'ReportFirstPaint', 'OpenExternal']),
  };
}

export function withState(overrides = {}) {
  return {...JSON.parse(JSON.stringify(BASE_STATE)), ...overrides};
}
