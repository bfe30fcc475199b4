// Ctrl/Cmd+C in the grid and the status line under it. With every row of
// the view selected the backend streams the whole filtered table to the
// clipboard and reports its progress by events; otherwise the selected rows'
// cells on screen are copied here as tab-separated text.

import { writable } from 'svelte/store';
import { ExportAPI, ResultsAPI, type PageRecord } from '../../lib/api';
import { on } from '../../lib/bridge';
import { copyText } from '../../lib/clipboard';
import type { CopyRequest } from './selection';

// The status line's text; empty when there is nothing to say.
export const gridStatus = writable('');

let clearTimer: ReturnType<typeof setTimeout> | undefined;

// Shows text, for ms milliseconds or until the next text.
function show(text: string, ms = 0) {
  clearTimeout(clearTimer);
  gridStatus.set(text);
  if (ms > 0) clearTimer = setTimeout(() => gridStatus.set(''), ms);
}

const n = (v: number) => v.toLocaleString('en-US');

// One cell of tab-separated text: tabs and line breaks become spaces.
const cellText = (v: string) => v.replace(/[\t\r\n]+/g, ' ');

export async function copySelection(req: CopyRequest, totalRows: number): Promise<void> {
  if (req.first === 0 && req.last === totalRows - 1) {
    show(`Starting clipboard stream for ${n(totalRows)} rows...`);
    try {
      const count = await ExportAPI.CopyTableToClipboard({ ...req.filter, offset: 0, limit: 0 });
      if (count === 0) show('');
    } catch {
      show('Failed to copy to clipboard', 3000);
    }
    return;
  }
  const asText = (rows: PageRecord[]) => rows.map((row) => req.columns.map((c) => cellText(c.text(row))).join('\t')).join('\n');
  const copied = (rows: PageRecord[]) => show(`Copied ${n(rows.length * req.columns.length)} cells to clipboard`, 1500);
  // A copy event's clipboard takes the rows at once, while the event lasts.
  const held = heldRows(req);
  if (req.clipboard && held) {
    req.clipboard.setData('text/plain', asText(held));
    copied(held);
    return;
  }
  try {
    const rows = held ?? (await fetchRows(req));
    await copyText(asText(rows));
    copied(rows);
  } catch {
    show('Failed to copy to clipboard', 3000);
  }
}

// The selected rows when the grid holds them all.
function heldRows(req: CopyRequest): PageRecord[] | null {
  const rows: PageRecord[] = [];
  for (let i = req.first; i <= req.last; i++) {
    const row = req.row(i);
    if (!row) return null;
    rows.push(row);
  }
  return rows;
}

// The selected rows, asked anew.
async function fetchRows(req: CopyRequest): Promise<PageRecord[]> {
  const chunk = await ResultsAPI.GetPagedPages({ ...req.filter, offset: req.first, limit: req.last - req.first + 1 });
  return chunk.pages ?? [];
}

// The backend's copy of the whole table reports here; returns the function
// that stops listening.
export function listenToClipboard(): () => void {
  const stops = [
    on('clipboard:progress', (p: { copied: number; total: number }) => {
      const pct = p.total > 0 ? Math.round((100 * p.copied) / p.total) : 0;
      show(`Streaming to clipboard: ${n(p.copied)} / ${n(p.total)} (${pct}%)`);
    }),
    on('clipboard:complete', (count: number) => show(`Copied all ${n(count)} rows to clipboard!`, 3000)),
    on('clipboard:error', (message: string) => show(`Copy failed: ${message}`, 3500)),
  ];
  return () => stops.forEach((stop) => stop());
}

// A text for the system clipboard, with the status line's confirmation.
export async function copyWithStatus(text: string, what: string): Promise<void> {
  try {
    await copyText(text);
    show(`Copied ${what} to clipboard`, 1500);
  } catch {
    show('Failed to copy to clipboard', 3000);
  }
}
