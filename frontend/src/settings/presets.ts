// Saved configurations: four built-in presets and the user's own, kept in
// local storage. A preset keeps only settings, never secrets: the Basic-auth
// password and the values of the Authorization, Cookie and
// Proxy-Authorization headers stay in the current configuration alone.
import type { CrawlConfig } from '../lib/api';
import { keys, readJSON, write } from '../lib/prefs';

export interface Preset {
  id: string;
  name: string;
  description: string;
  config: Partial<CrawlConfig>;
  builtIn?: boolean;
  savedAt?: string; // ISO time.
}

export const builtInPresets: Preset[] = [
  {
    id: 'cfg_default',
    name: 'Standard Technical SEO',
    description: 'Internal links, canonicals and hreflang, PageRank; no JavaScript rendering.',
    config: { crawlInternal: true, followExternal: false, crawlCanonicals: true, crawlHreflang: true, renderJS: false, computePageRank: true },
    builtIn: true,
  },
  {
    id: 'cfg_spa',
    name: 'Client-Side JavaScript SPA',
    description: 'Renders every page in Chromium with screenshots, 15 s time-out, 4 renders at once.',
    config: { renderJS: true, timeoutSec: 15, maxRenderConcurrency: 4, captureScreenshots: true },
    builtIn: true,
  },
  {
    id: 'cfg_fast',
    name: 'High-Speed Status & Redirect Audit',
    description: 'Status codes and redirects only: no rendering, images or duplicate hashes, no delay, 8 threads.',
    config: { renderJS: false, crawlImages: false, computeBodyHash: false, crawlSpeedMs: 0, maxPerHost: 8 },
    builtIn: true,
  },
  {
    id: 'cfg_catalog',
    name: 'Large Catalog & Faceted Search',
    description: 'Query strings dropped, depth 4, at most 2 query parameters, start folder only.',
    config: { ignoreQueryParams: true, maxDepth: 4, maxQueryParams: 2, crawlOutsideSubfolder: false },
    builtIn: true,
  },
];

const secretHeaders = new Set(['authorization', 'cookie', 'proxy-authorization']);
const isSecret = (line: string) => secretHeaders.has(line.slice(0, Math.max(0, line.indexOf(':'))).trim().toLowerCase());

// The configuration without its secrets: no password key at all (so
// activating the preset keeps the current one), no secret header lines.
export function withoutSecrets(config: Partial<CrawlConfig>): Partial<CrawlConfig> {
  const out: Partial<CrawlConfig> = { ...config };
  delete out.basicAuthPassword;
  if (typeof out.customHeaders === 'string')
    out.customHeaders = out.customHeaders.split('\n').filter((l) => !isSecret(l)).join('\n');
  return out;
}

// A preset's settings over the current configuration. Secret header lines
// of the current configuration are kept, as is its password.
export function applyPreset(current: CrawlConfig, preset: Partial<CrawlConfig>): CrawlConfig {
  const next: CrawlConfig = { ...current, ...withoutSecrets(preset) };
  if (typeof preset.customHeaders === 'string') {
    const secrets = String(current.customHeaders ?? '').split('\n').filter(isSecret);
    next.customHeaders = [String(next.customHeaders), ...secrets].filter((l) => l !== '').join('\n');
  }
  return next;
}

export function userPresets(): Preset[] {
  const stored = readJSON<Preset[]>(keys.savedConfigs, []);
  return Array.isArray(stored) ? stored.filter((p) => p && typeof p.id === 'string' && !p.builtIn) : [];
}

export function storeUserPresets(presets: Preset[]): void {
  write(keys.savedConfigs, presets.map((p) => ({ ...p, config: withoutSecrets(p.config) })));
}

export function activeId(): string {
  return localStorage.getItem(keys.activeConfigId) ?? 'cfg_default';
}

export function setActiveId(id: string): void {
  localStorage.setItem(keys.activeConfigId, id);
}

export const newId = () => `cfg_${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}`;
