// Preferences kept in the web view's local storage, with their defaults and
// limits. Keys begin with "brightwren:" (one older key does not).

export const keys = {
  rightDockWidth: 'brightwren:right_dock_width',
  drawerHeight: 'brightwren:drawer_height',
  defaultAuditMode: 'brightwren_default_audit_mode',
  favDomains: 'brightwren:fav_domains',
  savedConfigs: 'brightwren:saved_configs',
  activeConfigId: 'brightwren:active_config_id',
  theme: 'brightwren:theme',
  language: 'brightwren:language',
  tableDensity: 'brightwren:table_density',
  memoryLimit: 'brightwren:memory_limit',
  cleanups: 'brightwren:cleanups',
  hubCollapsed: 'brightwren:hub_collapsed',
} as const;

export function readNumber(key: string, fallback: number): number {
  const v = Number(localStorage.getItem(key));
  return Number.isFinite(v) && v > 0 ? v : fallback;
}

export function readJSON<T>(key: string, fallback: T): T {
  try {
    const raw = localStorage.getItem(key);
    return raw === null ? fallback : (JSON.parse(raw) as T);
  } catch {
    return fallback;
  }
}

export function write(key: string, value: unknown): void {
  localStorage.setItem(key, typeof value === 'string' ? value : JSON.stringify(value));
}

export const clamp = (v: number, min: number, max: number) => Math.min(Math.max(v, min), Math.max(min, max));

// The issue dock: 380 px by default, at least 260, at most half the window.
export const dockWidth = (stored: number, windowWidth: number) => clamp(stored, 260, windowWidth / 2);
// The detail drawer: 240 px by default, at least 120, at most 70 % of the area.
export const drawerHeight = (stored: number, areaHeight: number) => clamp(stored, 120, areaHeight * 0.7);
