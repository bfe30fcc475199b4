// How the drawer writes the values of a crawled page.

// Sizes: "-" for 0, else bytes, KB with one decimal or MB with two (base 1024).
export function formatBytes(n: number): string {
  if (!n) return '-';
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(2)} MB`;
}

// Length in characters as a reader counts them: an emoji or an accented
// letter is one, whatever its UTF-16 length.
export const charLength = (s: string): number => [...s].length;

// The address as it travels on the wire: non-ASCII and spaces
// percent-encoded, existing escapes kept, the host in punycode.
export function encodedAddress(url: string): string {
  try {
    return new URL(url).href;
  } catch {
    return encodeURI(url);
  }
}

// Only web addresses may be handed to the desktop's browser.
export function isWebURL(url: string): boolean {
  try {
    const { protocol } = new URL(url);
    return protocol === 'http:' || protocol === 'https:';
  } catch {
    return false;
  }
}

const reasons: Record<number, string> = {
  200: 'OK', 201: 'Created', 202: 'Accepted', 203: 'Non-Authoritative Information', 204: 'No Content',
  206: 'Partial Content', 300: 'Multiple Choices', 301: 'Moved Permanently', 302: 'Found', 303: 'See Other',
  304: 'Not Modified', 307: 'Temporary Redirect', 308: 'Permanent Redirect', 400: 'Bad Request',
  401: 'Unauthorized', 403: 'Forbidden', 404: 'Not Found', 405: 'Method Not Allowed', 406: 'Not Acceptable',
  408: 'Request Timeout', 410: 'Gone', 429: 'Too Many Requests', 451: 'Unavailable For Legal Reasons',
  500: 'Internal Server Error', 501: 'Not Implemented', 502: 'Bad Gateway', 503: 'Service Unavailable',
  504: 'Gateway Timeout',
};

// The words for a status code. Status 0 means no answer: robots.txt kept
// the crawler away (the row's description says so) or the fetch failed.
export function statusText(code: number, description = ''): string {
  if (code === 0) return /robots\.txt/i.test(description) ? 'Blocked by robots.txt' : 'No Response';
  return reasons[code] ?? '';
}

export type Tone = 'good' | 'warn' | 'bad' | 'none';

export function statusTone(code: number): Tone {
  if (code >= 200 && code < 300) return 'good';
  if (code >= 300 && code < 400) return 'warn';
  if (code >= 400 || code < 0) return 'bad';
  return 'none';
}

// Indexability crosses as a JSON boolean, though the record types it as text.
export const isIndexable = (v: unknown): boolean => v === true || v === 'true';
