// The grid's column sets: page columns (every tab but Images and External),
// the custom-extraction columns after them, and the image and external-link
// sets. `id` is the row's JSON key and the sort key sent to the backend.

import type { ExtractionRule, PageRecord } from '../../lib/api';
import { charLength, fileSize, isRobotsBlocked, pageRank, statusTone } from './formats';

export const presets = ['all', 'summary', 'tech', 'content', 'graph'] as const;
export type Preset = (typeof presets)[number];

export interface Column {
  key: string; // unique across sets: widths and visibility are kept by it
  id: string;
  header: string;
  width: number;
  presets: readonly Preset[];
  pinned?: boolean;
  numeric?: boolean;
  sortable: boolean; // whether the backend orders by it
  text: (row: PageRecord) => string;
  tone?: (row: PageRecord) => string;
}

type Spec = Omit<Column, 'key' | 'text' | 'sortable' | 'presets'> & {
  presets?: readonly Preset[];
  sortable?: boolean;
  text?: (row: PageRecord) => string;
};

const str = (v: unknown) => (v === undefined || v === null ? '' : String(v));
const field = (id: string) => (row: PageRecord) => str((row as unknown as Record<string, unknown>)[id]);
// No response (status 0) reads quieter than any status.
const status = (row: PageRecord) => statusTone(row.statusCode) || (row.statusCode === 0 ? 'muted' : '');

// The backend sends a boolean; older records carry a word.
export function isIndexable(v: unknown): boolean {
  return v === true || v === 'true' || v === 'Indexable';
}

function indexability(row: PageRecord): string {
  if (isRobotsBlocked(row)) return 'Blocked';
  return isIndexable(row.indexable) ? 'Indexable' : 'Non-Indexable';
}

// A row's extracted value for a rule: the map comes as an object, or as its JSON text.
export function extractedValue(row: PageRecord, ruleId: string): string {
  let map = row.customExtractions;
  if (typeof map === 'string') {
    try {
      map = JSON.parse(map) as Record<string, string>;
    } catch {
      return '';
    }
  }
  return map && typeof map === 'object' ? str(map[ruleId]) : '';
}

function build(set: string, specs: Spec[]): Column[] {
  return specs.map((s) => ({
    ...s,
    key: `${set}:${s.id}`,
    presets: s.presets ?? presets,
    sortable: s.sortable ?? true,
    text: s.text ?? field(s.id),
  }));
}

const A: Preset = 'all', S: Preset = 'summary', T: Preset = 'tech', C: Preset = 'content', G: Preset = 'graph';

export const pageColumns: readonly Column[] = build('page', [
  { id: 'url', header: 'Address', width: 350, presets: [A, S, T, C, G], pinned: true },
  { id: 'statusCode', header: 'Status', width: 65, presets: [A, S, T], numeric: true, tone: status },
  { id: 'responseTimeMs', header: 'Time', width: 70, presets: [A, T], numeric: true },
  { id: 'ttfbMs', header: 'TTFB', width: 70, presets: [A, T], numeric: true },
  { id: 'indexable', header: 'Indexability', width: 105, presets: [A, S, T], text: indexability,
    tone: (r) => (isRobotsBlocked(r) || !isIndexable(r.indexable) ? 'muted' : '') },
  { id: 'title', header: 'Title 1', width: 280, presets: [A, S, C] },
  { id: 'titleLen', header: 'Len', width: 55, presets: [A, C], numeric: true, text: (r) => str(charLength(r.title)) },
  // The backend has no order for descriptions.
  { id: 'description', header: 'Meta Description', width: 320, presets: [A, S, C], sortable: false },
  { id: 'h1', header: 'H1-1', width: 240, presets: [A, S, C] },
  { id: 'h1Count', header: 'H1s', width: 55, presets: [A, C], numeric: true },
  { id: 'h2', header: 'H2-1', width: 240, presets: [A, C] },
  { id: 'h2Count', header: 'H2s', width: 55, presets: [A, C], numeric: true },
  { id: 'wordCount', header: 'Words', width: 70, presets: [A, C], numeric: true },
  { id: 'textRatio', header: 'Ratio', width: 65, presets: [A, C], numeric: true, text: (r) => (r.textRatio ?? 0).toFixed(1) },
  { id: 'bodyHash', header: 'Body Hash', width: 130, presets: [A, C] },
  { id: 'canonical', header: 'Canonical Link', width: 260, presets: [A, T] },
  { id: 'depth', header: 'Depth', width: 75, presets: [A, G], numeric: true },
  { id: 'inlinks', header: 'Inlinks', width: 70, presets: [A, S, G], numeric: true },
  { id: 'links', header: 'Outlinks', width: 70, presets: [A, G], numeric: true },
  { id: 'imagesCount', header: 'Images', width: 70, presets: [A, C], numeric: true },
  { id: 'pageRank', header: 'PageRank', width: 70, presets: [A, G], numeric: true, text: (r) => pageRank(r.pageRank) },
  { id: 'redirectUrl', header: 'Redirect URI', width: 240, presets: [A, T] },
  { id: 'charset', header: 'Charset', width: 80, presets: [A, T] },
]);

// One column per extraction rule, in the "all" preset only.
export function extractionColumns(rules: readonly ExtractionRule[]): Column[] {
  return rules.map((rule) => ({
    key: `extract:${rule.id}`,
    id: `extract:${rule.id}`,
    header: rule.name || rule.id,
    width: 160,
    presets: [A],
    sortable: false,
    text: (r: PageRecord) => extractedValue(r, rule.id),
  }));
}

// The image view: rows are image assets (see the backend's image branch).
export const imageColumns: readonly Column[] = build('image', [
  { id: 'url', header: 'Image Address', width: 420, pinned: true },
  { id: 'statusCode', header: 'Status', width: 75, numeric: true, tone: status },
  { id: 'uniqueInlinks', header: 'Pages (Unique)', width: 110, numeric: true },
  { id: 'inlinks', header: 'Total Placements', width: 120, numeric: true },
  { id: 'altText', header: 'Alt Text', width: 300, text: (r) => r.altText ?? r.description ?? '' },
  { id: 'contentType', header: 'Content Type', width: 110, text: (r) => r.contentType ?? r.charset ?? '' },
  { id: 'sizeBytes', header: 'File Size', width: 90, numeric: true, text: (r) => fileSize(r.sizeBytes) },
]);

// The external-link view: the anchor text comes as the title, the link
// type as the redirect URL.
export const externalColumns: readonly Column[] = build('external', [
  { id: 'url', header: 'Destination Address', width: 420, pinned: true },
  { id: 'statusCode', header: 'Status', width: 75, numeric: true, tone: status },
  { id: 'uniqueInlinks', header: 'Source Pages', width: 110, numeric: true },
  { id: 'inlinks', header: 'Total Links', width: 100, numeric: true },
  { id: 'title', header: 'Anchor Text', width: 260 },
  { id: 'redirectUrl', header: 'Link Type', width: 100, sortable: false },
]);

export function columnsFor(category: string, rules: readonly ExtractionRule[]): readonly Column[] {
  if (category === 'images') return imageColumns;
  if (category === 'external') return externalColumns;
  return rules.length ? [...pageColumns, ...extractionColumns(rules)] : pageColumns;
}

// Whether a column shows: the pinned one always, others by the preset
// unless the column picker said otherwise.
export function isShown(col: Column, preset: Preset, overrides: Readonly<Record<string, boolean>>): boolean {
  if (col.pinned) return true;
  return overrides[col.key] ?? col.presets.includes(preset);
}
