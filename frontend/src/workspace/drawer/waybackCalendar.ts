// The Wayback tab's year at a glance: one square per day, a column per week
// (Sunday on top), the days with captures carrying their calendar entry.

import type { WaybackSnapshot } from '../../lib/api';

export interface DayCell {
  date: string; // YYYY-MM-DD
  week: number; // column, from 0
  weekday: number; // row, 0 = Sunday
  capture?: WaybackSnapshot;
}

export interface MonthLabel {
  name: string;
  week: number;
}

const monthNames = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const dayMs = 86_400_000;
const pad = (n: number) => String(n).padStart(2, '0');

export function yearCells(year: number, captures: readonly WaybackSnapshot[]): { days: DayCell[]; months: MonthLabel[]; weeks: number } {
  const byDate = new Map(captures.map((c) => [`${pad(c.month)}-${pad(c.day)}`, c]));
  const first = Date.UTC(year, 0, 1);
  const offset = new Date(first).getUTCDay();
  const days: DayCell[] = [];
  const months: MonthLabel[] = [];
  for (let t = first, i = 0; new Date(t).getUTCFullYear() === year && i < 366; t += dayMs, i++) {
    const d = new Date(t);
    const week = Math.floor((i + offset) / 7);
    const md = `${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
    if (d.getUTCDate() === 1) months.push({ name: monthNames[d.getUTCMonth()], week });
    days.push({ date: `${year}-${md}`, week, weekday: d.getUTCDay(), capture: byDate.get(md) });
  }
  return { days, months, weeks: days[days.length - 1].week + 1 };
}

// How strongly a day is marked: 1 for one capture up to 4 for ten or more.
export const intensity = (count: number) => (count >= 10 ? 4 : count >= 4 ? 3 : count >= 2 ? 2 : 1);
