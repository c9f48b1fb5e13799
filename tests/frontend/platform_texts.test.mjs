import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {RU_BANK_PRESET_APPS} from '../../frontend/js/bridge.js';
import {LINUX_BANK_PRESET_APPS, LINUX_KNOWN_APPS, platformOf, platformTexts} from '../../frontend/js/platform_texts.js';
import * as ui from '../../frontend/js/ui_logic.js';

describe('which system a state describes', () => {
  const cases = [
    ['no state', null, {kind: 'windows', name: 'Windows'}],
    ['no platform member (the simulated bridge)', {status: 'connected'}, {kind: 'windows', name: 'Windows'}],
    ['Windows backend', {platform: {kind: 'windows', name: 'Windows'}}, {kind: 'windows', name: 'Windows'}],
    ['Linux with its name', {platform: {kind: 'linux', name: ' Fedora Linux 41 '}}, {kind: 'linux', name: 'Fedora Linux 41'}],
    ['Linux without a name', {platform: {kind: 'linux', name: ''}}, {kind: 'linux', name: 'Linux'}],
    ['Linux with a wrong name type', {platform: {kind: 'linux', name: 7}}, {kind: 'linux', name: 'Linux'}],
    ['unknown kind', {platform: {kind: 'macos', name: 'macOS'}}, {kind: 'windows', name: 'Windows'}],
    ['platform not an object', {platform: 'linux'}, {kind: 'windows', name: 'Windows'}],
  ];
  for (const [name, state, want] of cases) test(name, () => assert.deepEqual(platformOf(state), want));
});

describe('texts the controller sets', () => {
  const linux = platformTexts({kind: 'linux', name: 'Debian GNU/Linux 12 (bookworm)'});
  const windows = platformTexts({kind: 'windows', name: 'Windows'});

  test('program counts', () => {
    const counts = [0, 1, 2, 4, 5, 11, 12, 14, 21, 22, 25, 101, 111, 112];
    assert.deepEqual(counts.map(linux.splitCount), [
      '0 программ', '1 программа', '2 программы', '4 программы', '5 программ', '11 программ', '12 программ',
      '14 программ', '21 программа', '22 программы', '25 программ', '101 программа', '111 программ', '112 программ',
    ]);
    assert.deepEqual([0, 2].map(windows.splitCount), ['0 .exe', '2 .exe']);
  });

  test('presets', () => {
    assert.equal(windows.knownApps, ui.DEFAULT_KNOWN_APPS);
    assert.equal(windows.bankPreset, RU_BANK_PRESET_APPS);
    assert.equal(linux.knownApps, LINUX_KNOWN_APPS);
    assert.equal(linux.bankPreset, LINUX_BANK_PRESET_APPS);
    for (const name of [...LINUX_KNOWN_APPS, ...LINUX_BANK_PRESET_APPS]) assert.ok(!name.endsWith('.exe'), name);
  });

  test('the add chip keeps a Linux name as typed and matches it exactly', () => {
    const add = (apps, query) => ui.splitAppsView(apps, query, linux.knownApps, linux.keepTypedCase).addChip;
    assert.equal(add([], '  MyGame '), 'MyGame');
    assert.equal(add([], 'Discord'), null, 'the known name itself');
    assert.equal(add([], 'discord'), 'discord', 'another case is another process on Linux');
    assert.equal(add(['Foo'], 'Foo'), null);
    const chips = ui.splitAppsView([], 'chrom', linux.knownApps, true).chips.map((c) => c.name);
    assert.deepEqual(chips, ['chrome', 'chromium', 'chromium-browser']);
    // Windows keeps lower-casing.
    assert.equal(ui.splitAppsView([], 'MyGame.EXE', windows.knownApps, windows.keepTypedCase).addChip, 'mygame.exe');
  });
});
