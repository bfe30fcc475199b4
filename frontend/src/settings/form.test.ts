import { describe, expect, it } from 'vitest';
import { configDefaults, delayFromRate, fromConfig, toConfig } from './form';

describe('URLs per second as a delay', () => {
  it.each([
    [true, 3, 333],
    [true, 10, 100],
    [true, 2000, 1], // Never below one millisecond.
    [true, 0.5, 2000],
    [false, 3, 0],
  ])('on=%s rate=%s gives %s ms', (on, rate, ms) => {
    expect(delayFromRate(on, rate)).toBe(ms);
  });
});

it('the defaults come back unchanged but for the default header rows', () => {
  const { cfg, ui } = fromConfig(configDefaults);
  expect(toConfig(cfg, ui)).toEqual({
    ...configDefaults,
    customHeaders: 'Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\nAccept-Encoding: gzip\nCache-Control: no-cache\nPragma: no-cache',
  });
});

it('a stored configuration reads back into the same controls', () => {
  const stored = {
    ...configDefaults,
    crawlInternal: false,
    followExternal: true,
    crawlImages: false,
    crawlSpeedMs: 0,
    respectRobots: false,
    includeRegex: '/a/|/b/',
    customHeaders: 'X-One: 1\nUser-Agent: ignored here',
    basicAuthUser: 'u',
    basicAuthPassword: 'p',
    reservedKeyKept: 'yes',
  };
  const { cfg, ui } = fromConfig(stored);
  expect(ui).toMatchObject({ internalLinks: 'check', externalLinks: 'check', images: 'ignore', rateOn: false, robotsMode: 'ignore' });
  expect(toConfig(cfg, ui)).toEqual({ ...stored, customHeaders: 'X-One: 1' });
});
