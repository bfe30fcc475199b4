// How the grid writes values: file sizes, PageRank, counts and statuses.

// "-" for 0, else bytes, KB with one decimal or MB with two, base 1024.
export function fileSize(bytes: number | undefined): string {
  const b = bytes ?? 0;
  if (b <= 0) return '-';
  if (b < 1024) return `${b} B`;
  if (b < 1024 * 1024) return `${(b / 1024).toFixed(1)} KB`;
  return `${(b / (1024 * 1024)).toFixed(2)} MB`;
}

// One decimal; blank when 0.
export function pageRank(value: number | undefined): string {
  return value ? value.toFixed(1) : '';
}

// A count with thousands separators: 1,234,567.
export function count(n: number): string {
  return n.toLocaleString('en-US');
}

export type StatusTone = 'good' | 'warn' | 'bad' | '';

// 2xx good, 3xx warn, 4xx and 5xx bad; nothing for 0 (no response).
export function statusTone(code: number): StatusTone {
  if (code >= 200 && code < 300) return 'good';
  if (code >= 300 && code < 400) return 'warn';
  if (code >= 400 && code < 600) return 'bad';
  return '';
}

// A row refused by robots.txt: never fetched (status 0) and described so.
export function isRobotsBlocked(row: { statusCode: number; description?: string }): boolean {
  return row.statusCode === 0 && /robots\.txt/i.test(row.description ?? '');
}

// Length in characters, as the backend counts it (code points, not UTF-16 units).
export function charLength(text: string | undefined): number {
  if (!text) return 0;
  let n = 0;
  for (const _ of text) n++;
  return n;
}
