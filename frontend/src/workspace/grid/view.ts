// The grid's own view state, shared by the toolbar and the grid: the column
// preset, the column picker's choices, column widths and the list or tree view.

import { writable } from 'svelte/store';
import type { Preset } from './columns';

export const columnPreset = writable<Preset>('all');
// Columns shown or hidden against the preset, by column key; a new preset clears them.
export const columnOverrides = writable<Record<string, boolean>>({});
// Widths the user dragged, by column key.
export const columnWidths = writable<Record<string, number>>({});
export const viewMode = writable<'list' | 'tree'>('list');

export function choosePreset(p: Preset): void {
  columnPreset.set(p);
  columnOverrides.set({});
}

// The tree view shows the link-graph columns, the list all of them.
export function chooseView(mode: 'list' | 'tree'): void {
  viewMode.set(mode);
  choosePreset(mode === 'tree' ? 'graph' : 'all');
}
