import { describe, expect, it } from 'vitest';
import { fileUrls, pastedUrls, withScheme } from './urls';

describe('withScheme', () => {
  it.each([
    ['example.com', 'https://example.com'],
    ['  example.com/a?b=1 ', 'https://example.com/a?b=1'],
    ['http://example.com', 'http://example.com'],
    ['HTTPS://Example.com', 'HTTPS://Example.com'],
    ['127.0.0.1:8080', 'https://127.0.0.1:8080'],
    ['', ''],
  ])('%s', (input, want) => {
    expect(withScheme(input)).toBe(want);
  });
});

it('pasted URLs: one per line, blank lines skipped, each with a scheme', () => {
  expect(pastedUrls('a.com\r\n\n  http://b.com/x \n')).toEqual(['https://a.com', 'http://b.com/x']);
});

describe('fileUrls', () => {
  it.each([
    ['three lines, one twice', 'https://a.com/1\nhttps://a.com/2\nhttps://a.com/1\n', ['https://a.com/1', 'https://a.com/2']],
    ['CSV with quotes and other columns', 'url,status\n"https://a.com/x?y=1",200\nhttp://b.com/;x\n', ['https://a.com/x?y=1', 'http://b.com/']],
    ['JSON', '{"urls":["https://a.com/a","https://a.com/b"],"n":2}', ['https://a.com/a', 'https://a.com/b']],
    ['prose with closing punctuation', 'See https://a.com/p. Or (http://b.com/q).', ['https://a.com/p', 'http://b.com/q']],
    ['no URLs: the non-empty lines', 'a.com\n\nb.com/x\n', ['https://a.com', 'https://b.com/x']],
    ['ftp is not a web URL', 'ftp://a.com/f\n', ['https://ftp://a.com/f']],
  ])('%s', (_, text, want) => {
    expect(fileUrls(text)).toEqual(want);
  });
});
