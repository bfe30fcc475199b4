// The drawer's list tabs: what each loads for the selected page, its
// columns and the text it shows when there is nothing to list.

import {
  ResultsAPI,
  type HreflangRecord,
  type ImageRecord,
  type LinkRecord,
  type RedirectHopRecord,
  type StructuredDataRecord,
} from '../../lib/api';
import { charLength, formatBytes, statusTone, type Tone } from './format';

export interface Column<T> {
  header: string;
  width?: number; // Pixels; columns without one share the rest.
  kind?: 'url' | 'num' | 'status' | 'name';
  text(row: T): string;
  tone?(row: T): Tone;
}

export interface ListTab<T> {
  id: string;
  label: string;
  empty: string;
  load(url: string): Promise<T[]>;
  columns: Column<T>[];
}

const linkColumns = (header: string, url: (l: LinkRecord) => string): Column<LinkRecord>[] => [
  { header, kind: 'url', text: url },
  { header: 'Anchor Text', text: (l) => l.anchorText },
  { header: 'Link Type', width: 100, text: (l) => l.linkType },
];

const inlinks: ListTab<LinkRecord> = {
  id: 'inlinks',
  label: 'Inlinks',
  empty: 'No inlinks records found for this URL.',
  load: ResultsAPI.GetInlinks,
  columns: linkColumns('Source URL (Linked From)', (l) => l.sourceUrl),
};

const outlinks: ListTab<LinkRecord> = {
  id: 'outlinks',
  label: 'Outlinks',
  empty: 'No outlinks records found for this URL.',
  load: ResultsAPI.GetOutlinks,
  columns: linkColumns('Target URL (Points To)', (l) => l.targetUrl),
};

const images: ListTab<ImageRecord> = {
  id: 'images',
  label: 'Image Details',
  empty: 'No image tags found on this page.',
  load: ResultsAPI.GetPageImages,
  columns: [
    { header: 'Image Source URI', kind: 'url', text: (i) => i.imageUrl },
    {
      header: 'Status',
      width: 90,
      kind: 'status',
      text: (i) => (i.statusCode === 0 ? 'Unchecked' : String(i.statusCode)),
      tone: (i) => statusTone(i.statusCode),
    },
    { header: 'Type', width: 130, text: (i) => i.contentType },
    { header: 'Size', width: 80, kind: 'num', text: (i) => formatBytes(i.sizeBytes) },
    { header: 'Alt Text', text: (i) => i.altText },
    { header: 'Alt Len', width: 72, kind: 'num', text: (i) => String(charLength(i.altText)) },
  ],
};

const redirects: ListTab<RedirectHopRecord> = {
  id: 'redirects',
  label: 'Redirects',
  empty: 'No redirect hops recorded for this URL (direct response).',
  load: ResultsAPI.GetRedirectHops,
  columns: [
    { header: 'Hop', width: 48, kind: 'num', text: (h) => String(h.hopNumber) },
    { header: 'Source URL', kind: 'url', text: (h) => h.sourceUrl },
    {
      header: 'Status',
      width: 90,
      kind: 'status',
      text: (h) => (h.isLoop ? `${h.statusCode} Loop` : String(h.statusCode)),
      tone: (h) => (h.isLoop ? 'bad' : statusTone(h.statusCode)),
    },
    { header: 'Target / Destination URL', kind: 'url', text: (h) => h.targetUrl },
    { header: 'Time (ms)', width: 90, kind: 'num', text: (h) => h.latencyMs.toLocaleString('en-US') },
  ],
};

const hreflang: ListTab<HreflangRecord> = {
  id: 'hreflang',
  label: 'Hreflang',
  empty: 'No hreflang alternate tags detected on this URL.',
  load: ResultsAPI.GetPageHreflangs,
  columns: [
    {
      header: 'Language',
      width: 110,
      kind: 'status',
      text: (h) => (h.isValidLang ? h.lang : `${h.lang} (invalid)`),
      tone: (h) => (h.isValidLang ? 'none' : 'bad'),
    },
    { header: 'Target Alternate URL', kind: 'url', text: (h) => h.targetUrl },
    {
      header: 'Target Status',
      width: 110,
      kind: 'status',
      text: (h) => (h.targetStatus === 0 ? 'Not crawled' : String(h.targetStatus)),
      tone: (h) => statusTone(h.targetStatus),
    },
    { header: 'Self-Ref', width: 80, text: (h) => (h.isSelfRef ? 'Yes' : 'No') },
    {
      header: 'Reciprocity',
      width: 120,
      kind: 'status',
      // A page's reference to itself needs no return link.
      text: (h) => (h.isSelfRef ? '-' : h.isReciprocal ? 'Reciprocal' : 'No return link'),
      tone: (h) => (h.isSelfRef ? 'none' : h.isReciprocal ? 'good' : 'warn'),
    },
  ],
};

const schema: ListTab<StructuredDataRecord> = {
  id: 'schema',
  label: 'Schema',
  empty: 'No JSON-LD structured data detected on this page.',
  load: ResultsAPI.GetPageStructuredData,
  columns: [
    { header: 'Schema Type (@type)', width: 220, text: (s) => s.schemaType },
    {
      header: 'Status',
      width: 80,
      kind: 'status',
      text: (s) => (s.isValid ? 'Valid' : 'Invalid'),
      tone: (s) => (s.isValid ? 'good' : 'bad'),
    },
    { header: 'Diagnostic / Error', text: (s) => s.errorMsg },
  ],
};

export const listTabs = { inlinks, outlinks, images, redirects, hreflang, schema } as Record<string, ListTab<unknown>>;
