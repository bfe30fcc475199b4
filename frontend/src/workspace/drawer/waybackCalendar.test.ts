import { describe, expect, it } from 'vitest';
import type { WaybackSnapshot } from '../../lib/api';
import { yearCells } from './waybackCalendar';

const capture = (month: number, day: number) => ({ month, day }) as WaybackSnapshot;

describe('yearCells', () => {
  it.each([
    // year, days, weeks, first day's weekday, last day's week
    [2021, 365, 53, 5, 52], // starts on a Friday
    [2024, 366, 53, 1, 52], // leap year, starts on a Monday
    [2023, 365, 53, 0, 52], // starts on a Sunday, ends on a Sunday
    [2022, 365, 53, 6, 52], // starts on a Saturday
  ])('%i has %i days in %i weeks', (year, days, weeks, firstWeekday, lastWeek) => {
    const grid = yearCells(year, []);
    expect(grid.days).toHaveLength(days);
    expect(grid.weeks).toBe(weeks);
    expect(grid.days[0].weekday).toBe(firstWeekday);
    expect(grid.days.at(-1)!.week).toBe(lastWeek);
    expect(grid.months.map((m) => m.name)).toHaveLength(12);
  });

  it('places captures on their days and months on their first week', () => {
    const grid = yearCells(2024, [capture(2, 29), capture(3, 15)]);
    const marked = grid.days.filter((d) => d.capture).map((d) => [d.date, d.week, d.weekday]);
    expect(marked).toEqual([['2024-02-29', 8, 4], ['2024-03-15', 10, 5]]);
    expect(grid.months[2]).toEqual({ name: 'Mar', week: 8 });
  });
});
