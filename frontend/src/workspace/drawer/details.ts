// The "URL Details" list: every field of a grid row as a name and a value.

import type { PageRecord } from '../../lib/api';
import { charLength, encodedAddress, isIndexable, statusText } from './format';

export interface Detail {
  name: string;
  value: string;
}

const num = (n: number | undefined) => (n ?? 0).toLocaleString('en-US');
const yesNo = (b: boolean) => (b ? 'Yes' : 'No');

// Custom extraction values cross as an object, or as its JSON text.
function extractions(v: PageRecord['customExtractions']): [string, string][] {
  let map: unknown = v;
  if (typeof v === 'string') {
    try {
      map = JSON.parse(v);
    } catch {
      return [];
    }
  }
  if (!map || typeof map !== 'object') return [];
  return Object.entries(map as Record<string, unknown>).map(([k, x]) => [k, String(x ?? '')]);
}

export function pageDetails(p: PageRecord): Detail[] {
  const details: Detail[] = [
    { name: 'Address', value: p.url },
    { name: 'URL Encoded Address', value: encodedAddress(p.url) },
    { name: 'Content Type', value: p.contentType ?? '' },
    { name: 'Status Code', value: String(p.statusCode) },
    { name: 'Status', value: statusText(p.statusCode, p.description) },
    { name: 'Indexability', value: isIndexable(p.indexable) ? 'Indexable' : 'Non-Indexable' },
    { name: 'Title 1', value: p.title },
    { name: 'Title 1 Length', value: num(charLength(p.title)) },
    { name: 'Meta Description 1', value: p.description },
    { name: 'Meta Description 1 Length', value: num(charLength(p.description)) },
    { name: 'H1-1', value: p.h1 },
    { name: 'H1-1 Length', value: num(charLength(p.h1)) },
    { name: 'H1 Count', value: num(p.h1Count) },
    { name: 'H2-1', value: p.h2 },
    { name: 'H2-1 Length', value: num(charLength(p.h2)) },
    { name: 'H2 Count', value: num(p.h2Count) },
    { name: 'Canonical Link Element 1', value: p.canonical },
    { name: 'Redirect URL', value: p.redirectUrl },
    { name: 'Inlinks', value: num(p.inlinks) },
    { name: 'Unique Inlinks', value: num(p.uniqueInlinks) },
    { name: 'Outlinks', value: num(p.links) },
    { name: 'Crawl Depth', value: num(p.depth) },
    { name: 'PageRank', value: p.pageRank ? p.pageRank.toFixed(1) : '' },
    { name: 'Word Count', value: num(p.wordCount) },
    { name: 'Text Ratio', value: `${(p.textRatio ?? 0).toFixed(1)}%` },
    { name: 'Images', value: num(p.imagesCount) },
    { name: 'Response Time', value: `${num(p.responseTimeMs)} ms` },
    { name: 'TTFB', value: `${num(p.ttfbMs)} ms` },
    { name: 'Hash', value: p.bodyHash },
    { name: 'Charset', value: p.charset },
    { name: 'In Sitemap', value: yesNo(p.inSitemap) },
    { name: 'External', value: yesNo(p.isExternal) },
    { name: 'Rel Prev', value: p.relPrev },
    { name: 'Rel Next', value: p.relNext },
  ];
  for (const [name, value] of extractions(p.customExtractions)) details.push({ name: `Extraction: ${name}`, value });
  return details;
}
