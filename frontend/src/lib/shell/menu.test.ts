import { describe, expect, it } from 'vitest';
import { matchesAccelerator } from './menu';

const key = (key: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey', boolean>> = {}) => ({
  key, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...mods,
});

describe('matchesAccelerator', () => {
  it.each([
    ['Ctrl+2', key('2', { ctrlKey: true }), true],
    ['Ctrl+2', key('2'), false],
    ['Ctrl+Shift+C', key('C', { ctrlKey: true, shiftKey: true }), true],
    ['Ctrl+Shift+C', key('c', { ctrlKey: true }), false],
    ['Ctrl+,', key(',', { ctrlKey: true }), true],
    ['Ctrl+Enter', key('Enter', { metaKey: true }), true],
    ['Ctrl+Backspace', key('Backspace', { ctrlKey: true }), true],
    ['Ctrl+S', key('s', { ctrlKey: true, altKey: true }), false],
  ])('%s', (accelerator, event, want) => {
    expect(matchesAccelerator(accelerator, event)).toBe(want);
  });
});
