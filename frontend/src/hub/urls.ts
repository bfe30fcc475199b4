// Turning what the user types, pastes or uploads into crawl targets.

// A URL without "http://" or "https://" gets "https://" in front.
export function withScheme(text: string): string {
  const url = text.trim();
  return url === '' || /^https?:\/\//i.test(url) ? url : `https://${url}`;
}

// The non-empty lines of a text, trimmed.
export function lines(text: string): string[] {
  return text.split(/\r?\n|\r/).map((l) => l.trim()).filter((l) => l !== '');
}

// Pasted URLs: one per line, each with a scheme.
export const pastedUrls = (text: string): string[] => lines(text).map(withScheme);

// Everything that reads as an http or https URL up to a space, quote, angle
// bracket, comma or semicolon; closing punctuation at its end is not part of it.
const urlPattern = /https?:\/\/[^\s"'<>,;`]+/gi;

// The URLs of an uploaded file (CSV, text, JSON or a spreadsheet read as
// text), each once in the order found; a file without any contributes its
// non-empty lines instead, each with a scheme.
export function fileUrls(text: string): string[] {
  const found = (text.match(urlPattern) ?? []).map((u) => u.replace(/[.:)\]}]+$/, ''));
  return found.length > 0 ? [...new Set(found)] : pastedUrls(text);
}
