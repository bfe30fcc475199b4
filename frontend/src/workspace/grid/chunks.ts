// The grid's row cache: rows arrive in chunks of 250, a chunk is requested
// once while it is wanted, and at most twelve are held. No I/O here: the
// grid asks which chunks to request, fetches them and hands the answers back.

export const CHUNK_ROWS = 250;
export const MAX_CHUNKS = 12;
// Rows above and below the visible ones whose chunks are loaded too.
export const MARGIN_ROWS = 100;
// Requests on their way at once: a fast scroll asks for the chunks where it
// stops, not for every chunk it passed.
export const MAX_PENDING = 2;

export const chunkOf = (row: number) => Math.floor(row / CHUNK_ROWS);

export interface View {
  first: number; // first visible row
  last: number; // last visible row
  total: number; // rows of the table; unknown (before the first answer) reads as Infinity
  backward?: boolean; // the last scroll went up
}

// The chunks a view wants: those covering its rows with the margin, plus
// the next one in the scroll direction so that scrolling on finds its rows
// ready. Ascending, within the table.
export function wantedChunks(v: View): number[] {
  if (v.total <= 0) return [];
  // Before the first answer the table's size is unknown: only chunk 0 is asked for.
  if (v.total === Infinity) return [0];
  let from = chunkOf(Math.max(0, v.first - MARGIN_ROWS));
  let to = chunkOf(v.last + MARGIN_ROWS);
  if (v.backward) from--;
  else to++;
  from = Math.max(0, from);
  to = Math.min(to, chunkOf(v.total - 1));
  const out: number[] = [];
  for (let c = from; c <= to; c++) out.push(c);
  return out;
}

// The held chunks to drop so that at most `max` remain: the farthest from
// the visible chunk first, sparing those `keep` names (the selection's) as
// long as the others suffice.
export function chunksToDrop(held: Iterable<number>, visible: number, keep: (chunk: number) => boolean, max = MAX_CHUNKS): number[] {
  const list = [...held];
  const excess = list.length - max;
  if (excess <= 0) return [];
  const byDistance = (a: number, b: number) => Math.abs(b - visible) - Math.abs(a - visible) || b - a;
  const spare = list.filter((c) => c !== visible && !keep(c)).sort(byDistance);
  const kept = list.filter((c) => c !== visible && keep(c)).sort(byDistance);
  return [...spare, ...kept].slice(0, excess);
}

// Chunks held and requested for one filter; reset() starts a new filter and
// makes the answers still on their way stale. Until the new filter's first
// answer the old rows still read, so a reload does not flash empty rows.
export class ChunkCache<T> {
  private chunks = new Map<number, T[]>();
  private previous = new Map<number, T[]>();
  private pending = new Set<number>();
  private skipped = new Set<number>(); // failed; not asked for again until reset()
  private gen = 0;

  get generation(): number {
    return this.gen;
  }

  reset(): void {
    if (this.chunks.size) this.previous = this.chunks;
    this.chunks = new Map();
    this.pending.clear();
    this.skipped.clear();
    this.gen++;
  }

  row(index: number): T | undefined {
    const c = chunkOf(index);
    return (this.chunks.get(c) ?? this.previous.get(c))?.[index % CHUNK_ROWS];
  }

  held(): number[] {
    return [...this.chunks.keys()].sort((a, b) => a - b);
  }

  // The wanted chunks neither held, on their way nor failed, as many as
  // leave at most `maxPending` on their way, the visible ones first and then
  // the nearest (on a tie, upwards when scrolling up); now marked
  // as on their way.
  request(v: View, maxPending = MAX_PENDING): number[] {
    const lo = chunkOf(v.first);
    const hi = chunkOf(v.last);
    const distance = (c: number) => (c < lo ? lo - c : c > hi ? c - hi : 0);
    const out = wantedChunks(v)
      .filter((c) => !this.chunks.has(c) && !this.pending.has(c) && !this.skipped.has(c))
      .sort((a, b) => distance(a) - distance(b) || (v.backward ? a - b : b - a))
      .slice(0, Math.max(0, maxPending - this.pending.size));
    for (const c of out) this.pending.add(c);
    return out;
  }

  // Keeps an answer; false (and nothing kept) when it belongs to an older filter.
  store(generation: number, chunk: number, rows: T[]): boolean {
    if (generation !== this.gen) return false;
    this.pending.delete(chunk);
    this.chunks.set(chunk, rows);
    this.previous.clear();
    return true;
  }

  // A request that failed: the chunk is skipped until the next reset, so a
  // failing query is not repeated on every scroll.
  failed(generation: number, chunk: number): void {
    if (generation !== this.gen) return;
    this.pending.delete(chunk);
    this.skipped.add(chunk);
    this.previous.clear();
  }

  // Drops chunks beyond the limit (see chunksToDrop); returns them.
  trim(visible: number, keep: (chunk: number) => boolean, max = MAX_CHUNKS): number[] {
    const drop = chunksToDrop(this.chunks.keys(), visible, keep, max);
    for (const c of drop) this.chunks.delete(c);
    return drop;
  }
}
