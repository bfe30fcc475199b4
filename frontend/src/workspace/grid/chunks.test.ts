import { describe, expect, it } from 'vitest';
import { ChunkCache, chunksToDrop, wantedChunks, type View } from './chunks';

describe('wantedChunks', () => {
  const cases: { name: string; view: View; want: number[] }[] = [
    { name: 'top of 1200 rows: the first chunk and the next', view: { first: 0, last: 20, total: 1200 }, want: [0, 1] },
    { name: 'size unknown: chunk 0 only', view: { first: 0, last: 20, total: Infinity }, want: [0] },
    { name: 'no rows', view: { first: 0, last: 20, total: 0 }, want: [] },
    { name: 'small table', view: { first: 0, last: 20, total: 30 }, want: [0] },
    { name: 'margin reaches the chunk above', view: { first: 260, last: 280, total: 5000 }, want: [0, 1, 2] },
    { name: 'margin reaches the chunk below', view: { first: 360, last: 420, total: 5000 }, want: [1, 2, 3] },
    { name: 'scrolling up looks one chunk up', view: { first: 1360, last: 1380, total: 5000, backward: true }, want: [4, 5] },
    { name: 'end of the table', view: { first: 1180, last: 1199, total: 1200 }, want: [4] },
    { name: 'end of the table, scrolling up', view: { first: 1180, last: 1199, total: 1200, backward: true }, want: [3, 4] },
  ];
  for (const c of cases) it(c.name, () => expect(wantedChunks(c.view)).toEqual(c.want));
});

describe('chunksToDrop', () => {
  const none = () => false;
  const cases: { name: string; held: number[]; visible: number; keep: (c: number) => boolean; max: number; want: number[] }[] = [
    { name: 'within the limit', held: [0, 1, 2], visible: 1, keep: none, max: 3, want: [] },
    { name: 'farthest first', held: [0, 1, 2, 3, 4, 9], visible: 3, keep: none, max: 4, want: [9, 0] },
    { name: 'selection spared', held: [0, 5, 6, 7, 8], visible: 7, keep: (c) => c === 0, max: 4, want: [5] },
    { name: 'selection dropped last, never the visible chunk', held: [0, 1, 2, 7], visible: 7, keep: () => true, max: 2, want: [0, 1] },
    { name: 'equal distance: the one below goes first', held: [4, 5, 6], visible: 5, keep: none, max: 2, want: [6] },
  ];
  for (const c of cases) it(c.name, () => expect(chunksToDrop(c.held, c.visible, c.keep, c.max)).toEqual(c.want));
});

describe('ChunkCache', () => {
  it('asks for a chunk once while it is on its way, held or failed; a reset asks again', () => {
    const cache = new ChunkCache<number>();
    const view = { first: 0, last: 20, total: 1200 };
    expect(cache.request(view)).toEqual([0, 1]);
    expect(cache.request(view)).toEqual([]);
    cache.store(cache.generation, 0, [1, 2, 3]);
    cache.failed(cache.generation, 1);
    expect(cache.request(view)).toEqual([]);
    expect(cache.row(2)).toBe(3);
    expect(cache.row(250)).toBeUndefined();
    cache.reset();
    expect(cache.request(view)).toEqual([0, 1]);
  });

  it('keeps at most two requests on their way, the visible chunk first and then the one ahead', () => {
    const cache = new ChunkCache<number>();
    const total = 1_000_000;
    // A fast scroll passes a new stretch every 40 ms while nothing answers.
    expect(cache.request({ first: 0, last: 30, total })).toEqual([0, 1]);
    expect(cache.request({ first: 40_000, last: 40_030, total })).toEqual([]);
    cache.store(cache.generation, 0, []);
    // Where it stopped: the visible chunk, not the margin's chunk above it.
    expect(cache.request({ first: 400_000, last: 400_030, total })).toEqual([1600]);
    cache.store(cache.generation, 1, []);
    expect(cache.request({ first: 400_000, last: 400_030, total })).toEqual([1601]);
    cache.store(cache.generation, 1600, []);
    expect(cache.request({ first: 400_000, last: 400_030, total })).toEqual([1599]);
    // Scrolling up, the chunk above comes before the one below.
    const up = new ChunkCache<number>();
    expect(up.request({ first: 2_000, last: 2_030, total, backward: true })).toEqual([8, 7]);
  });

  it('ignores answers for an earlier filter and shows its rows only until the first new answer', () => {
    const cache = new ChunkCache<string>();
    cache.request({ first: 0, last: 20, total: Infinity });
    cache.store(cache.generation, 0, ['old']);
    const before = cache.generation;
    cache.reset();
    expect(cache.store(before, 0, ['stale'])).toBe(false);
    expect(cache.held()).toEqual([]);
    expect(cache.row(0)).toBe('old');
    cache.reset(); // a second change before any answer keeps the rows on screen
    expect(cache.row(0)).toBe('old');
    expect(cache.request({ first: 0, last: 20, total: Infinity })).toEqual([0]);
    cache.store(cache.generation, 0, ['new']);
    expect(cache.row(0)).toBe('new');
    cache.reset();
    cache.failed(cache.generation, 0);
    expect(cache.row(0)).toBeUndefined();
  });

  it('holds at most twelve chunks over a scroll to the end and back, keeping the selected row', () => {
    const total = 100_000;
    const cache = new ChunkCache<number>();
    const selected = 3; // row 3, in chunk 0
    let most = 0;
    const visit = (first: number, backward: boolean) => {
      for (const c of cache.request({ first, last: first + 30, total, backward }))
        cache.store(cache.generation, c, Array.from({ length: 250 }, (_, i) => c * 250 + i));
      cache.trim(Math.floor(first / 250), (c) => c === Math.floor(selected / 250));
      most = Math.max(most, cache.held().length);
      expect(cache.row(first)).toBe(first);
    };
    for (let first = 0; first < total - 30; first += 997) visit(first, false);
    for (let first = total - 31; first >= 0; first -= 997) visit(first, true);
    expect(most).toBe(12);
    expect(cache.row(selected)).toBe(selected);
  });
});
