// The colour theme: "system" (the default) follows the system's preference,
// "light" and "dark" force one. Stored under "brightwren:theme".

export type Theme = 'system' | 'light' | 'dark';

const key = 'brightwren:theme';
const dark = window.matchMedia('(prefers-color-scheme: dark)');

export function storedTheme(): Theme {
  const t = localStorage.getItem(key);
  return t === 'light' || t === 'dark' ? t : 'system';
}

function apply(theme: Theme) {
  const resolved = theme === 'system' ? (dark.matches ? 'dark' : 'light') : theme;
  document.documentElement.dataset.theme = resolved;
}

export function setTheme(theme: Theme) {
  localStorage.setItem(key, theme);
  apply(theme);
}

export function initTheme() {
  apply(storedTheme());
  dark.addEventListener('change', () => apply(storedTheme()));
}
