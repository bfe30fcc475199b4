// What the grid's row menu derives from a row.

import type { PageRecord } from '../../lib/api';
import { isIndexable } from '../drawer/format';

// The search that shows a row's folder: "/" + the first path segment + "/",
// or the host when the path is empty ("/" alone).
export function subfolderSearch(url: string): string {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return url;
  }
  const first = parsed.pathname.split('/').find((s) => s !== '');
  return first === undefined ? parsed.host : `/${first}/`;
}

// The row as one line of tab-separated text: address, status, title,
// indexability, canonical, H1, inlinks and outlinks.
export function rowAsTsv(p: PageRecord): string {
  const cells = [
    p.url,
    String(p.statusCode ?? 0),
    p.title ?? '',
    isIndexable(p.indexable) ? 'Indexable' : 'Non-Indexable',
    p.canonical ?? '',
    p.h1 ?? '',
    String(p.inlinks ?? 0),
    String(p.links ?? 0),
  ];
  return cells.map((c) => c.replace(/[\t\r\n]+/g, ' ')).join('\t');
}
