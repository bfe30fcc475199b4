// Hub panels whose services are not part of this version: what each will
// hold, shown as a preview.
import type { HubView } from '../lib/state';

export interface Mockup {
  title: string;
  subtitle: string;
  items: { name: string; text: string }[];
}

export const mockups: Partial<Record<HubView, Mockup>> = {
  'chat-history': {
    title: 'Chat History',
    subtitle: 'Conversations with the audit assistant about your crawls.',
    items: [
      { name: 'Conversations', text: 'Questions asked about a crawl, with the answers and the rows they cite.' },
      { name: 'Saved prompts', text: 'Reusable questions for recurring audits.' },
    ],
  },
  'scheduled-audits': {
    title: 'Scheduled Audits',
    subtitle: 'Crawls that run by themselves on a timetable.',
    items: [
      { name: 'Schedules', text: 'Daily, weekly or monthly crawls of a start URL with a saved configuration.' },
      { name: 'Change alerts', text: 'A summary of new errors and lost pages after each scheduled run.' },
    ],
  },
  proxy: {
    title: 'Proxy Configuration',
    subtitle: 'Route crawl requests through an HTTP or SOCKS proxy.',
    items: [
      { name: 'Proxy server', text: 'Host, port, protocol and credentials.' },
      { name: 'Bypass list', text: 'Hosts reached directly, without the proxy.' },
    ],
  },
  'connected-apps': {
    title: 'Connected Apps & APIs',
    subtitle: 'Data sources and destinations that enrich or receive crawl results.',
    items: [
      { name: 'Google Search Console', text: 'Clicks, impressions and positions per URL.' },
      { name: 'URL Inspection', text: 'Index status of individual pages.' },
      { name: 'Google Analytics 4', text: 'Sessions and conversions per landing page.' },
      { name: 'IndexNow', text: 'Notify search engines of changed URLs.' },
      { name: 'Chrome UX Report', text: 'Field Core Web Vitals per origin and URL.' },
      { name: 'PageSpeed Insights', text: 'Lab performance scores per URL.' },
      { name: 'S3-compatible storage', text: 'Upload exports to a bucket.' },
      { name: 'Google Drive', text: 'Save exports and projects to Drive.' },
      { name: 'OneDrive', text: 'Save exports and projects to OneDrive.' },
      { name: 'E-mail', text: 'Send reports when a crawl finishes.' },
      { name: 'Slack', text: 'Post crawl summaries to a channel.' },
      { name: 'Discord', text: 'Post crawl summaries to a server.' },
      { name: 'Custom webhooks', text: 'Call your own endpoint with crawl events.' },
      { name: 'Desktop notifications', text: 'Notify when a crawl finishes or fails.' },
      { name: 'Cloudflare', text: 'Purge cached URLs after a fix.' },
      { name: 'AI model providers', text: 'Models used by the audit assistant.' },
    ],
  },
  'mcp-hub': {
    title: 'MCP Hub',
    subtitle: 'Expose crawl data to AI assistants over the Model Context Protocol.',
    items: [
      { name: 'Local server', text: 'Serve crawl queries to assistants on this computer.' },
      { name: 'Tools', text: 'Choose which queries assistants may call.' },
    ],
  },
  'seo-tools': {
    title: 'Online SEO Tools',
    subtitle: 'Quick checks that need no crawl.',
    items: [
      { name: 'SERP snippet preview', text: 'Title and description as a result page shows them.' },
      { name: 'robots.txt tester', text: 'Test URLs against a robots.txt file.' },
      { name: 'Redirect checker', text: 'Trace the redirect chain of one URL.' },
      { name: 'Hreflang generator', text: 'Build alternate-language annotations.' },
    ],
  },
  docs: {
    title: 'Docs & Support',
    subtitle: 'Guides, reference and help.',
    items: [
      { name: 'Getting started', text: 'Your first crawl, the workspace and exports.' },
      { name: 'Configuration reference', text: 'Every setting and what it changes.' },
      { name: 'Issue reference', text: 'What each issue means and how to fix it.' },
      { name: 'Support', text: 'Report a problem or ask a question.' },
    ],
  },
};
