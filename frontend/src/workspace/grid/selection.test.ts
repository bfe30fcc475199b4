import { describe, expect, it } from 'vitest';
import { extend, move, single } from './selection';

describe('move', () => {
  // A grid of 1000 rows and 5 columns showing 20 rows; the cell is at row 10, column 2.
  const at = { row: 10, col: 2 };
  const cases: [string, boolean, boolean, { row: number; col: number } | null][] = [
    ['ArrowDown', false, false, { row: 11, col: 2 }],
    ['ArrowUp', false, false, { row: 9, col: 2 }],
    ['ArrowLeft', false, false, { row: 10, col: 1 }],
    ['ArrowRight', false, false, { row: 10, col: 3 }],
    ['PageDown', false, false, { row: 30, col: 2 }],
    ['PageUp', false, false, { row: 0, col: 2 }],
    ['Home', false, false, { row: 10, col: 0 }],
    ['End', false, false, { row: 10, col: 4 }],
    ['Home', true, false, { row: 0, col: 2 }],
    ['End', true, false, { row: 999, col: 2 }],
    ['Tab', false, false, { row: 10, col: 3 }],
    ['Tab', false, true, { row: 10, col: 1 }],
    ['a', false, false, null],
  ];
  for (const [key, ctrl, shift, want] of cases)
    it(`${ctrl ? 'Ctrl+' : ''}${shift ? 'Shift+' : ''}${key}`, () => expect(move(at, { key, ctrl, shift }, 1000, 5, 20)).toEqual(want));

  it('Tab wraps to the next row and leaves the grid past its last cell', () => {
    expect(move({ row: 3, col: 4 }, { key: 'Tab', ctrl: false, shift: false }, 1000, 5, 20)).toEqual({ row: 4, col: 0 });
    expect(move({ row: 999, col: 4 }, { key: 'Tab', ctrl: false, shift: false }, 1000, 5, 20)).toBeNull();
    expect(move({ row: 0, col: 0 }, { key: 'Tab', ctrl: false, shift: true }, 1000, 5, 20)).toBeNull();
  });

  it('stays inside the grid at its edges', () => {
    expect(move({ row: 0, col: 0 }, { key: 'ArrowUp', ctrl: false, shift: false }, 1000, 5, 20)).toEqual({ row: 0, col: 0 });
    expect(move({ row: 995, col: 0 }, { key: 'PageDown', ctrl: false, shift: false }, 1000, 5, 20)).toEqual({ row: 999, col: 0 });
  });
});

it('extends a selection from its anchor both ways', () => {
  const s = extend(single(10), 14);
  expect(s).toEqual({ anchor: 10, lo: 10, hi: 14 });
  expect(extend(s, 7)).toEqual({ anchor: 10, lo: 7, hi: 10 });
});
