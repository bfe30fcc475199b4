import { describe, expect, it } from 'vitest';
import { charLength, encodedAddress, formatBytes, isWebURL, statusText } from './format';

describe('formatBytes', () => {
  it.each([
    [0, '-'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [150 * 1024 + 512, '150.5 KB'],
    [3 * 1024 * 1024 + 300 * 1024, '3.29 MB'],
  ])('%i', (n, want) => expect(formatBytes(n)).toBe(want));
});

describe('encodedAddress', () => {
  it.each([
    ['https://example.com/caf\u00e9 menu?q=\u00e4', 'https://example.com/caf%C3%A9%20menu?q=%C3%A4'],
    ['https://example.com/already%20encoded', 'https://example.com/already%20encoded'],
    ['https://b\u00fccher.example/', 'https://xn--bcher-kva.example/'],
    ['not a url \u00e9', 'not%20a%20url%20%C3%A9'],
  ])('%s', (url, want) => expect(encodedAddress(url)).toBe(want));
});

describe('charLength', () => {
  it('counts what a reader sees as one character once', () => {
    expect(charLength('Caf\u00e9 \u2013 \u{1F375}')).toBe(8);
  });
});

describe('isWebURL', () => {
  it.each([
    ['https://example.com/', true],
    ['http://127.0.0.1:8080/x', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['/relative', false],
  ])('%s', (url, want) => expect(isWebURL(url)).toBe(want));
});

describe('statusText', () => {
  it.each([
    [200, '', 'OK'],
    [301, '', 'Moved Permanently'],
    [0, 'Blocked by robots.txt', 'Blocked by robots.txt'],
    [0, 'connection refused', 'No Response'],
    [299, '', ''],
  ])('%i %s', (code, description, want) => expect(statusText(code, description)).toBe(want));
});
