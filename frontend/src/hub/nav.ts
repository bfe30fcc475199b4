// The hub's side bar: its groups and entries, each with the panel it opens
// and a 20 × 20 line icon.
import type { HubView } from '../lib/state';

export interface NavEntry {
  view: HubView;
  label: string;
  icon: string; // SVG path data, stroked.
}

export interface NavGroup {
  label: string;
  entries: NavEntry[];
}

export const navGroups: NavGroup[] = [
  {
    label: 'Workflows',
    entries: [
      { view: 'crawl-history', label: 'Crawl History', icon: 'M10 5.5V10l3 2M3.2 10a6.8 6.8 0 1 0 2-4.8M3 3.5v3h3' },
      { view: 'chat-history', label: 'Chat History', icon: 'M4 4.5h12v8H9l-3.5 3v-3H4z' },
      { view: 'import-crawl', label: 'Import Crawl', icon: 'M10 3v9M6.5 8.5 10 12l3.5-3.5M4 14v2.5h12V14' },
      { view: 'compare-crawls', label: 'Compare Crawls', icon: 'M7 3.5v13M13 3.5v13M3.5 7H7M13 13h3.5M3.5 13H7M13 7h3.5' },
      { view: 'scheduled-audits', label: 'Scheduled Audits', icon: 'M3.5 5h13v11.5h-13zM3.5 8.5h13M7 3v3.5M13 3v3.5M7 12h2' },
      { view: 'saved-configs', label: 'Saved Configurations', icon: 'M4 4h10l2 2v10H4zM7 4v4h6V4M7 16v-5h6v5' },
    ],
  },
  {
    label: 'Connectivity',
    entries: [
      { view: 'proxy', label: 'Proxy Configuration', icon: 'M10 3a7 7 0 1 0 0 14 7 7 0 1 0 0-14M3 10h14M10 3c2.2 2 2.2 12 0 14M10 3c-2.2 2-2.2 12 0 14' },
      { view: 'connected-apps', label: 'Connected Apps & APIs', icon: 'M8 12l4-4M6.5 9.5 4.8 11.2a2.5 2.5 0 0 0 3.5 3.5l1.7-1.7M13.5 10.5l1.7-1.7a2.5 2.5 0 0 0-3.5-3.5L10 7' },
      { view: 'mcp-hub', label: 'MCP Hub', icon: 'M4 4h5v5H4zM11 4h5v5h-5zM4 11h5v5H4zM11 11h5v5h-5z' },
    ],
  },
  {
    label: 'Settings',
    entries: [
      { view: 'storage', label: 'Storage & Retention', icon: 'M4 5.5c0-1.4 12-1.4 12 0v9c0 1.4-12 1.4-12 0zM4 5.5c0 1.4 12 1.4 12 0M4 10c0 1.4 12 1.4 12 0' },
      { view: 'appearance', label: 'Appearance & Theme', icon: 'M10 3a7 7 0 1 0 0 14zM10 3a7 7 0 0 1 0 14' },
    ],
  },
  {
    label: 'Resources',
    entries: [
      { view: 'seo-tools', label: 'Online SEO Tools', icon: 'M13.5 3.5l3 3-8.5 8.5H5v-3zM11.5 5.5l3 3' },
      { view: 'docs', label: 'Docs & Support', icon: 'M4 4.5h4.5a1.5 1.5 0 0 1 1.5 1.5v10a1.5 1.5 0 0 0-1.5-1.5H4zM16 4.5h-4.5A1.5 1.5 0 0 0 10 6v10a1.5 1.5 0 0 1 1.5-1.5H16z' },
    ],
  },
];

export const labelOf = (view: HubView): string =>
  view === 'new-audit' ? 'New audit' : (navGroups.flatMap((g) => g.entries).find((e) => e.view === view)?.label ?? '');
