import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {createDotMatrixSvg, DOT_FONT, glyphRows, hydrateDotMatrixHeaders} from '../../frontend/js/dotmatrix.js';

function parse(svg) {
  const attr = (name) => new RegExp(`<svg[^>]* ${name}="([^"]*)"`).exec(svg)[1];
  const circles = [...svg.matchAll(/<circle cx="([^"]+)" cy="([^"]+)" r="([^"]+)"\/>/g)]
      .map((m) => ({cx: Number(m[1]), cy: Number(m[2]), r: m[3]}));
  return {width: attr('width'), height: attr('height'), viewBox: attr('viewBox'), circles};
}

describe('createDotMatrixSvg geometry', () => {
  test('the brand at dot size 2 is 155.1 by 21.8 with a matching view box', () => {
    const p = parse(createDotMatrixSvg('LODESTEL'));
    assert.equal(p.width, '155.1');
    assert.equal(p.height, '21.8');
    assert.equal(p.viewBox, '0 0 155.1 21.8');
    assert.ok(p.circles.every((c) => c.r === '0.96'));
    const cellsLit = [...'LODESTEL'].reduce((n, ch) => n + DOT_FONT[ch].length, 0);
    assert.equal(p.circles.length, cellsLit);
  });

  test('dots sit on the 19.8 advance and 3.3 step grid', () => {
    // "I" has serifs: the full top row is lit, so character 1 starts at x = 19.8 + 0.96.
    const p = parse(createDotMatrixSvg(' I'));
    const xs = p.circles.filter((c) => c.cy === 0.96).map((c) => c.cx);
    assert.deepEqual(xs, [20.76, 24.06, 27.36, 30.66, 33.96]);
    const ys = [...new Set(p.circles.map((c) => c.cy))].sort((a, b) => a - b);
    assert.deepEqual(ys, [0.96, 4.26, 7.56, 10.86, 14.16, 17.46, 20.76]);
  });

  const cases = [
    {name: 'empty text is one unit wide with no dots', text: '', width: '1.0', dots: 0},
    {name: 'missing text behaves like empty', text: undefined, width: '1.0', dots: 0},
    {name: 'an unknown character is a blank cell of one advance', text: 'A€A', width: String((3 * 19.8 - 3.3).toFixed(1)), dots: 2 * DOT_FONT.A.length},
    {name: 'an emoji counts as one blank character', text: '🛡', width: '16.5', dots: 0},
    {name: 'lower case draws capitals', text: 'ёж', width: '36.3', dots: DOT_FONT['Ё'].length + DOT_FONT['Ж'].length},
  ];
  for (const c of cases) {
    test(c.name, () => {
      const p = parse(createDotMatrixSvg(c.text));
      assert.equal(p.width, c.width);
      assert.equal(p.circles.length, c.dots);
    });
  }

  test('the unknown cell keeps the next character in its place', () => {
    const a = parse(createDotMatrixSvg('A'));
    const shifted = parse(createDotMatrixSvg('€A'));
    assert.deepEqual(shifted.circles.map((c) => Math.round((c.cx - 19.8) * 100) / 100), a.circles.map((c) => c.cx));
  });

  test('other dot sizes scale every measure', () => {
    const p = parse(createDotMatrixSvg('AB', 3));
    // step 4.95, advance 29.7; width 2*29.7 - 4.95 = 54.45, height 7*4.95 - 1.95 = 32.7
    assert.equal(p.width, '54.5');
    assert.equal(p.height, '32.7');
    assert.ok(p.circles.every((c) => c.r === '1.44'));
  });

  test('the picture is hidden from assistive technology and drawn in the text colour', () => {
    const svg = createDotMatrixSvg('A');
    assert.match(svg, /aria-hidden="true"/);
    assert.match(svg, /fill="currentColor"/);
  });
});

describe('dot-matrix font', () => {
  test('covers 77 characters: space, 7 signs, 10 digits, 26 Latin and 33 Russian capitals', () => {
    const keys = Object.keys(DOT_FONT);
    assert.equal(keys.length, 77);
    const expected = [' ', '-', '.', ':', '/', '+', '(', ')', ...'0123456789',
      ...'ABCDEFGHIJKLMNOPQRSTUVWXYZ', ...'АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ'];
    assert.deepEqual(keys.slice().sort(), expected.slice().sort());
    for (const k of keys) {
      const rows = glyphRows(k);
      assert.equal(rows.length, 7, k);
      assert.ok(rows.every((r) => /^[01]{5}$/.test(r)), k);
    }
  });

  const telling = {
    ' ': ['00000', '00000', '00000', '00000', '00000', '00000', '00000'],
    0: ['01110', '10001', '10011', '10101', '11001', '10001', '01110'],
    I: ['11111', '00100', '00100', '00100', '00100', '00100', '11111'],
    A: ['01110', '10001', '10001', '11111', '10001', '10001', '10001'],
    'А': ['01110', '10001', '10001', '11111', '10001', '10001', '10001'],
    'Д': ['00110', '01010', '01010', '01010', '01010', '11111', '10001'],
    'Ж': ['10101', '10101', '01110', '00100', '01110', '10101', '10101'],
    'Ы': ['10001', '10001', '10001', '11101', '10011', '10011', '11101'],
    'Ё': ['01010', '11111', '10000', '11110', '10000', '10000', '11111'],
  };
  for (const [ch, rows] of Object.entries(telling)) {
    test(`glyph ${JSON.stringify(ch)} has its exact rows`, () => assert.deepEqual(glyphRows(ch), rows));
  }

  test('Latin and Russian look-alikes share one pattern, other letters differ', () => {
    for (const [lat, cyr] of [['A', 'А'], ['B', 'В'], ['E', 'Е'], ['H', 'Н'], ['K', 'К'], ['M', 'М'],
      ['O', 'О'], ['P', 'Р'], ['C', 'С'], ['T', 'Т'], ['X', 'Х']]) {
      assert.equal(DOT_FONT[lat], DOT_FONT[cyr], `${lat}/${cyr}`);
    }
    assert.notDeepEqual(glyphRows('Е'), glyphRows('Ё'));
    assert.notDeepEqual(glyphRows('0'), glyphRows('O'));
    assert.notDeepEqual(glyphRows('И'), glyphRows('N'));
  });
});

describe('hydrateDotMatrixHeaders', () => {
  test('fills every marked element at its dot size, default 2', () => {
    const make = (text, size) => ({
      attrs: {'data-dotmatrix': text, ...(size ? {'data-dot-size': size} : {})},
      getAttribute(name) { return this.attrs[name] ?? null; },
      innerHTML: 'СЕРВЕРЫ',
    });
    const a = make('СЕРВЕРЫ');
    const b = make('AB', '3');
    const root = {querySelectorAll: (sel) => (sel === '[data-dotmatrix]' ? [a, b] : [])};
    assert.equal(hydrateDotMatrixHeaders(root), 2);
    assert.equal(a.innerHTML, createDotMatrixSvg('СЕРВЕРЫ', 2));
    assert.equal(b.innerHTML, createDotMatrixSvg('AB', 3));
  });

  test('draws only the elements the filter accepts', () => {
    const make = (text) => ({getAttribute: (n) => (n === 'data-dotmatrix' ? text : null), innerHTML: ''});
    const shown = make('LODESTEL');
    const later = make('СЕРВЕРЫ');
    const root = {querySelectorAll: () => [shown, later]};
    assert.equal(hydrateDotMatrixHeaders(root, (el) => el === shown), 1);
    assert.equal(shown.innerHTML, createDotMatrixSvg('LODESTEL', 2));
    assert.equal(later.innerHTML, '');
  });
});
