// Texts that name the operating system, one table per platform. index.html is written in the
// Windows wording; a backend running on Linux says so in the state's `platform` member and the
// pages switch to the Linux texts. Anything else (the Windows build, the simulated bridge of
// pages opened from disk) keeps the Windows texts exactly.

import {RU_BANK_PRESET_APPS} from './bridge.js';
import {DEFAULT_KNOWN_APPS} from './ui_logic.js';

// Names as /proc/<pid>/exe shows them, which is what the core matches: Yandex Browser, the
// official Telegram build and Debian's package, Discord, the Steam client and the helper that
// does its downloads, Chrome, Chromium (Debian's and other distributions' builds), Firefox and
// Debian's ESR, Edge.
export const LINUX_KNOWN_APPS = Object.freeze([
  'yandex_browser', 'Telegram', 'telegram-desktop', 'Discord', 'steam', 'steamwebhelper',
  'chrome', 'chromium', 'chromium-browser', 'firefox', 'firefox-esr', 'msedge',
]);

// Russian banks and Gosuslugi have no Linux programs of their own: they are opened in a browser,
// and Yandex Browser is the one people keep for them.
export const LINUX_BANK_PRESET_APPS = Object.freeze(['yandex_browser']);

const WINDOWS = 'windows';
const LINUX = 'linux';

// Static texts of index.html: [selector, what to set, Windows text, Linux text or a function of
// the system's name]. `what` is "text" or an attribute name.
export const STATIC_TEXTS = Object.freeze([
  ['.edition-tag', 'text', 'WINDOWS 11', (name) => name.toUpperCase()],
  ['.nav-btn[data-tab="split"] .nav-label', 'text', 'Приложения (.exe)', 'Приложения'],
  ['#tab-split', 'aria-label', 'Приложения (.exe)', 'Приложения'],
  ['#homeTunnelSegmented', 'aria-label', 'Туннель Windows', 'Туннель Linux'],
  ['.quick-card:has(#homeTunnelSegmented) .quick-title', 'text', 'Туннель Windows', 'Туннель Linux'],
  ['.quick-card:has(#homeTunnelSegmented) .quick-desc', 'text',
    'Прокси для браузеров или TUN для игр и всех .exe', 'Прокси для браузеров или TUN для игр и всех программ'],
  ['.quick-card:has(#homeLowDataToggle) .quick-desc', 'text',
    'Приостанавливает фоновые обновления Windows при раздаче с телефона',
    'Отсекает загрузки обновлений Windows, macOS и Android через туннель при раздаче с телефона'],
  ['#homeSplitBtn .quick-title', 'text', 'Банки РФ и .exe', 'Банки РФ и программы'],
  ['#tab-split .screen-sub', 'text', 'Раздельное туннелирование программ Windows (.exe напрямую)',
    'Раздельное туннелирование программ Linux (процессы напрямую)'],
  ['#btnRefreshApps', 'text', '🔄 Запущенные .exe', '🔄 Запущенные программы'],
  ['#btnPresetRuBanks', 'text', '🏦 Банки РФ и Госуслуги', '🏦 Банки РФ и Госуслуги (Яндекс Браузер)'],
  ['#splitSearchInput', 'placeholder', 'Поиск или добавление процесса (например, chrome.exe, steam.exe, sberbank.exe)…',
    'Поиск или добавление процесса (например, chrome, steam, telegram-desktop)…'],
  ['#tab-diag .screen-sub', 'text', 'Параллельная проверка сети, DNS и шлюзов Windows',
    'Параллельная проверка сети, DNS и шлюзов Linux'],
  ['#diagVerdictText', 'text',
    'Нажмите «Запустить проверку», чтобы протестировать соединение, DNS Windows и доступность сервисов.',
    'Нажмите «Запустить проверку», чтобы протестировать соединение, DNS системы и доступность сервисов.'],
  ['.bento-card:has(#btnFlushDns) .bento-title-mono', 'text', 'ИНСТРУМЕНТЫ СЕТИ WINDOWS', 'ИНСТРУМЕНТЫ СЕТИ LINUX'],
  ['#supportReportDesc', 'text',
    'Журнал, последняя проверка, версии и настройки (ключи и пароли скрыты) одним файлом в папку «Загрузки».',
    'Журнал, последняя проверка, версии и настройки (ключи и пароли скрыты) одним файлом в папку загрузок.'],
  ['#btnFlushDns', 'text', 'Очистить кэш DNS Windows (ipconfig /flushdns)', 'Очистить кэш DNS (resolvectl flush-caches)'],
  ['#tab-settings .screen-sub', 'text', 'Параметры Windows 11 • Система, оформление, экономия трафика и обновление',
    'Параметры Linux • Система, оформление, экономия трафика и обновление'],
  ['.bento-card:has(#settingsAutostartToggle) .card-head .bento-title-mono', 'text', 'СИСТЕМА WINDOWS', 'СИСТЕМА LINUX'],
  ['.setting-row:has(#settingsAutostartToggle) .setting-title', 'text', 'Запускать вместе с Windows (в трее)',
    'Запускать при входе в систему (в трее)'],
  ['#settingsAutostartToggle', 'aria-label', 'Запускать с Windows', 'Запускать при входе в систему'],
  ['.setting-row:has(#themeSegmented) .setting-desc', 'text', 'Windows 11 Mica • OLED Dark / Light',
    'Полупрозрачное окно • OLED Dark / Light'],
  ['.setting-row:has(#settingsLowDataToggle) .setting-desc', 'text',
    'Отсекает фоновые обновления Windows Update, Store и телеметрию',
    'Отсекает загрузки обновлений Windows, macOS и Android через туннель'],
  ['#otaStatusText', 'text', 'Нативный клиент для Windows 11 (x64)', (name) => `Нативный клиент для Linux • ${name}`],
]);

// Russian plural of "программа" for a count.
function programs(n) {
  const d10 = n % 10;
  const d100 = n % 100;
  if (d10 === 1 && d100 !== 11) return `${n} программа`;
  if (d10 >= 2 && d10 <= 4 && (d100 < 12 || d100 > 14)) return `${n} программы`;
  return `${n} программ`;
}

const DYNAMIC = Object.freeze({
  [WINDOWS]: Object.freeze({
    kind: WINDOWS,
    knownApps: DEFAULT_KNOWN_APPS,
    bankPreset: RU_BANK_PRESET_APPS,
    // Windows matches process names without regard to case, so a typed name is kept in lower case.
    keepTypedCase: false,
    splitCount: (n) => `${n} .exe`,
    tunnelSidebar: {proxy: 'Системный прокси • Win11', tun: 'TUN-адаптер • Все .exe'},
    tunUnavailable: 'TUN в Windows пока недоступен: подключение идёт через прокси',
    autostartOnToast: 'Автозапуск с Windows в трее включён',
    appsRefreshedToast: 'Список запущенных .exe обновлён',
    bankPresetToast: 'Банки РФ и Госуслуги добавлены в исключения',
    dnsFlushedToast: 'Кэш DNS Windows очищен',
    modemOnToast: 'Режим модема включён (фоновые обновления Windows приостановлены)',
  }),
  [LINUX]: Object.freeze({
    kind: LINUX,
    knownApps: LINUX_KNOWN_APPS,
    bankPreset: LINUX_BANK_PRESET_APPS,
    // Linux process names are case-sensitive ("Discord", "Telegram").
    keepTypedCase: true,
    splitCount: programs,
    tunnelSidebar: {proxy: 'Системный прокси • Linux', tun: 'TUN-адаптер • Все программы'},
    tunUnavailable: 'TUN недоступен: не установлен помощник lodestel-helper',
    autostartOnToast: 'Автозапуск при входе в систему включён',
    appsRefreshedToast: 'Список запущенных программ обновлён',
    bankPresetToast: 'Яндекс Браузер добавлен в исключения для банков РФ и Госуслуг',
    dnsFlushedToast: 'Кэш DNS очищен',
    modemOnToast: 'Режим модема включён (загрузки обновлений через туннель отсечены)',
  }),
});

// The system a state describes: Linux only when the backend says so, Windows otherwise.
export function platformOf(state) {
  const p = state && typeof state.platform === 'object' && state.platform ? state.platform : null;
  if (p && p.kind === LINUX) {
    const name = typeof p.name === 'string' && p.name.trim() ? p.name.trim() : 'Linux';
    return {kind: LINUX, name};
  }
  return {kind: WINDOWS, name: 'Windows'};
}

// The texts the controller sets itself, for a platform from platformOf.
export function platformTexts(platform) {
  return DYNAMIC[platform && platform.kind === LINUX ? LINUX : WINDOWS];
}

// Puts the platform's wording into the static parts of the page.
export function applyStaticTexts(doc, platform) {
  const linux = platform && platform.kind === LINUX;
  for (const [selector, what, windowsText, linuxText] of STATIC_TEXTS) {
    const text = !linux ? windowsText : typeof linuxText === 'function' ? linuxText(platform.name) : linuxText;
    for (const node of doc.querySelectorAll(selector)) {
      if (what === 'text') node.textContent = text;
      else node.setAttribute(what, text);
    }
  }
}
