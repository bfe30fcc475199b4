import { expect, it } from 'vitest';
import { fileSize, isRobotsBlocked, pageRank, statusTone } from './formats';

it('writes file sizes in B, KB and MB of 1024', () => {
  const cases: [number | undefined, string][] = [
    [undefined, '-'],
    [0, '-'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [102_400, '100.0 KB'],
    [1_048_575, '1024.0 KB'],
    [1_048_576, '1.00 MB'],
    [5_347_738, '5.10 MB'],
  ];
  expect(cases.map(([b]) => fileSize(b))).toEqual(cases.map(([, want]) => want));
});

it('writes PageRank with one decimal, blank at 0', () => {
  expect([0, 0.04, 3.25, 100].map(pageRank)).toEqual(['', '0.0', '3.3', '100.0']);
});

it('tones statuses by class', () => {
  expect([0, 200, 299, 301, 404, 503, 999].map(statusTone)).toEqual(['', 'good', 'good', 'warn', 'bad', 'bad', '']);
});

it('counts a row as blocked by robots.txt only without a response', () => {
  expect(isRobotsBlocked({ statusCode: 0, description: 'Disallowed by robots.txt' })).toBe(true);
  expect(isRobotsBlocked({ statusCode: 0, description: 'Connection refused' })).toBe(false);
  expect(isRobotsBlocked({ statusCode: 200, description: 'About our robots.txt' })).toBe(false);
});
