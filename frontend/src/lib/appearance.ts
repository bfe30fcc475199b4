// Grid density and language, kept in local storage and applied at once:
// the density sets the results grid's row height, the language the page's
// lang attribute. The colour theme is in theme.ts.
import { writable } from 'svelte/store';
import { keys } from './prefs';

export type Density = 'compact' | 'comfortable' | 'spacious';
export const densities: [Density, string, number][] = [
  ['compact', 'Compact', 26],
  ['comfortable', 'Comfortable', 32],
  ['spacious', 'Spacious', 38],
];
export const rowHeightOf = (d: Density) => densities.find(([id]) => id === d)?.[2] ?? 26;

function storedDensity(): Density {
  const d = localStorage.getItem(keys.tableDensity);
  return densities.some(([id]) => id === d) ? (d as Density) : 'compact';
}

export const tableDensity = writable<Density>(storedDensity());

export function setDensity(d: Density): void {
  localStorage.setItem(keys.tableDensity, d);
  tableDensity.set(d);
}

export const languages: [string, string][] = [['en', 'English']];

export function storedLanguage(): string {
  const l = localStorage.getItem(keys.language);
  return languages.some(([id]) => id === l) ? l! : 'en';
}

export function setLanguage(lang: string): void {
  localStorage.setItem(keys.language, lang);
  document.documentElement.lang = lang;
}

export function initAppearance(): void {
  document.documentElement.lang = storedLanguage();
}
