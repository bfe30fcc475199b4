// The grid's active cell and row selection, and how keys move them.

import type { PageRecord, QueryFilter } from '../../lib/api';
import type { Column } from './columns';

export interface Cell {
  row: number;
  col: number;
}

// Selected rows lo..hi; `anchor` is where Shift extends from.
export interface Selection {
  anchor: number;
  lo: number;
  hi: number;
}

export const single = (row: number): Selection => ({ anchor: row, lo: row, hi: row });
export const extend = (s: Selection | null, row: number): Selection => {
  const anchor = s?.anchor ?? row;
  return { anchor, lo: Math.min(anchor, row), hi: Math.max(anchor, row) };
};
export const isSelected = (s: Selection | null, row: number) => s !== null && row >= s.lo && row <= s.hi;
// Whether any selected row lies in rows from..to.
export const overlaps = (s: Selection | null, from: number, to: number) => s !== null && s.lo <= to && s.hi >= from;

export interface KeyPress {
  key: string;
  ctrl: boolean; // Ctrl, or Cmd on a Mac
  shift: boolean;
}

// The cell a key moves to in a grid of `rows` × `cols` with `page` rows on
// screen, or null when the key does not move the active cell. Tab walks
// the cells row by row and leaves the grid (null) past either end.
export function move(at: Cell, k: KeyPress, rows: number, cols: number, page: number): Cell | null {
  if (rows <= 0 || cols <= 0) return null;
  const clampRow = (r: number) => Math.min(Math.max(r, 0), rows - 1);
  const clampCol = (c: number) => Math.min(Math.max(c, 0), cols - 1);
  switch (k.key) {
    case 'ArrowUp':
      return { row: clampRow(at.row - 1), col: at.col };
    case 'ArrowDown':
      return { row: clampRow(at.row + 1), col: at.col };
    case 'ArrowLeft':
      return { row: at.row, col: clampCol(at.col - 1) };
    case 'ArrowRight':
      return { row: at.row, col: clampCol(at.col + 1) };
    case 'PageUp':
      return { row: clampRow(at.row - page), col: at.col };
    case 'PageDown':
      return { row: clampRow(at.row + page), col: at.col };
    case 'Home':
      return k.ctrl ? { row: 0, col: at.col } : { row: at.row, col: 0 };
    case 'End':
      return k.ctrl ? { row: rows - 1, col: at.col } : { row: at.row, col: cols - 1 };
    case 'Tab': {
      const i = at.row * cols + at.col + (k.shift ? -1 : 1);
      if (i < 0 || i >= rows * cols) return null;
      return { row: Math.floor(i / cols), col: i % cols };
    }
  }
  return null;
}

// What the grid hands to whoever copies its selection (Ctrl/Cmd+C): the
// selected rows first..last of the view `filter`, the columns on screen and
// the rows it holds; rows it does not hold can be fetched with the filter.
// A copy that comes as a copy event carries the event's clipboard.
export interface CopyRequest {
  filter: Omit<QueryFilter, 'offset' | 'limit'>;
  columns: readonly Column[];
  first: number;
  last: number;
  row: (index: number) => PageRecord | undefined;
  clipboard?: DataTransfer; // A copy event's, to be filled before the event returns.
}
