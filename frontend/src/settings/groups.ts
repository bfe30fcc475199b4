// The settings form's groups, their sub-tabs and fields. A field edits a key
// of the configuration (`cfg`) or of the interface's own state (`ui`);
// `inert` marks settings that are stored but do not change how a crawl runs.

export type Field =
  | { kind: 'check'; store: 'cfg' | 'ui'; key: string; label: string; help?: string; inert?: boolean }
  | { kind: 'number'; store: 'cfg'; key: string; label: string; min?: number; max?: number; unit?: string; help?: string; inert?: boolean }
  | { kind: 'text'; store: 'cfg'; key: string; label: string; placeholder?: string; inert?: boolean }
  | { kind: 'lines'; store: 'cfg' | 'ui'; key: string; label: string; placeholder?: string; help?: string; inert?: boolean; list?: boolean }
  | { kind: 'link'; key: string; label: string; help?: string; inert?: boolean }
  | { kind: 'select'; store: 'cfg' | 'ui'; key: string; label: string; options: [string, string][]; help?: string }
  | { kind: 'limit'; key: string; label: string; min: number; help?: string }
  | { kind: 'rate' | 'useragent' | 'headers' | 'auth' | 'forms' | 'extractors' | 'patterns'; key: string; label: string };

export interface Tab { id: string; label: string; fields: Field[] }
export interface Group { id: string; label: string; section: string; tabs: Tab[] }

const check = (key: string, label: string, help?: string, inert = false): Field => ({ kind: 'check', store: 'cfg', key, label, help, inert });
const inert = (key: string, label: string, help?: string): Field => check(key, label, help, true);
const link = (key: string, label: string, help?: string, isInert = false): Field => ({ kind: 'link', key, label, help, inert: isInert });

export const viewports: [string, string][] = [
  ['desktop', 'Desktop (1280 × 800)'],
  ['mobile', 'Mobile (390 × 844)'],
  ['tablet', 'Tablet (768 × 1024)'],
];

export const groups: Group[] = [
  {
    id: 'scan', label: 'What to Scan', section: 'Crawl',
    tabs: [
      {
        id: 'links', label: 'Links',
        fields: [
          link('internalLinks', 'Internal links', 'Links to pages on the crawled site.'),
          link('externalLinks', 'External links', 'Links that leave the site: checked for their status, never crawled further.'),
          link('subdomainLinks', 'Subdomain links', 'Links to other subdomains of the start host.'),
          link('outsideFolderLinks', 'Links outside the start folder', 'Internal links above or beside the start URL’s folder.'),
          link('internalNofollow', 'Internal nofollow links'),
          link('externalNofollow', 'External nofollow links'),
          link('invalidLinks', 'Invalid links', 'Links whose address cannot be parsed.', true),
        ],
      },
      {
        id: 'canonicals', label: 'Canonicals & Alternates',
        fields: [
          link('canonicals', 'Canonical links'),
          check('alwaysFollowCanonicals', 'Always queue canonical targets'),
          link('hreflang', 'Hreflang annotations', 'Recorded for each page; their targets are never queued.'),
          link('pagination', 'Pagination (rel next / prev)'),
          { kind: 'number', store: 'cfg', key: 'paginationPriority', label: 'Pagination queue priority', min: 1, max: 10 },
          link('iframes', 'Iframes', 'Iframe sources are always collected as links.', true),
          inert('crawlAMP', 'AMP pages'),
          inert('crawlMobileAlternate', 'Mobile alternate pages'),
          inert('crawlMetaRefresh', 'Meta refresh targets'),
        ],
      },
      {
        id: 'sitemaps', label: 'Sitemaps',
        fields: [
          check('autoDiscoverSitemaps', 'Discover sitemaps from robots.txt and /sitemap.xml'),
          { kind: 'lines', store: 'cfg', key: 'customSitemaps', label: 'Additional sitemaps', placeholder: 'https://example.com/sitemap-news.xml', inert: true, list: true },
        ],
      },
    ],
  },
  {
    id: 'files', label: 'Files & Media', section: 'Crawl',
    tabs: [
      {
        id: 'files', label: 'Files & Media',
        fields: [
          link('images', 'Images', 'Checked for status, type and size; references are recorded either way.'),
          check('checkExternalImages', 'Check images on other hosts'),
          inert('extractSrcset', 'Read srcset candidates', 'Srcset candidates are always collected.'),
          inert('crawlCSS', 'Stylesheets'),
          inert('crawlJS', 'JavaScript files'),
          inert('crawlMedia', 'Audio and video'),
          inert('crawlSWF', 'Flash (SWF)'),
        ],
      },
    ],
  },
  {
    id: 'extraction', label: 'Extraction', section: 'Crawl',
    tabs: [
      {
        id: 'extraction', label: 'Extraction',
        fields: [
          check('extractTitle', 'Page title'),
          check('extractDescription', 'Meta description'),
          check('extractH1', 'First H1'),
          check('extractH2', 'First H2'),
          check('extractWordCount', 'Word count'),
          check('extractTextRatio', 'Text-to-code ratio'),
          check('computeBodyHash', 'Body hash (exact duplicates)'),
          check('evaluateIndexability', 'Indexability', 'When off, every page counts as indexable.'),
          inert('extractMetaKeywords', 'Meta keywords'),
          inert('extractMicrodataRDFa', 'Microdata and RDFa'),
          inert('validateRichResults', 'Rich result validation'),
          inert('computeReadability', 'Readability score'),
          inert('nearDuplicateDetection', 'Near-duplicate detection'),
          inert('soft404PhraseDetection', 'Soft 404 phrases'),
          inert('contentAreaExclusion', 'Exclude navigation and footer from content'),
          inert('spellingGrammarCheck', 'Spelling and grammar'),
        ],
      },
    ],
  },
  {
    id: 'limits', label: 'Limits & Scan Speed', section: 'Crawl',
    tabs: [
      {
        id: 'limits', label: 'Limits',
        fields: [
          { kind: 'limit', key: 'maxPages', label: 'Total URL limit', min: 1 },
          { kind: 'limit', key: 'maxDepth', label: 'Maximum crawl depth', min: -1, help: '-1 for no limit.' },
          { kind: 'limit', key: 'maxRedirectHops', label: 'Maximum redirects', min: 1 },
          { kind: 'limit', key: 'maxURLLength', label: 'Maximum URL length', min: 0, help: '0 for no limit.' },
          { kind: 'limit', key: 'maxQueryParams', label: 'Maximum query strings', min: 0, help: '0 for no limit.' },
          { kind: 'number', store: 'cfg', key: 'limitCrawlPerSubdomain', label: 'URLs per subdomain', min: 0, inert: true },
          { kind: 'text', store: 'cfg', key: 'limitCrawlPathRegex', label: 'Path limits', placeholder: '/blog/.*', inert: true },
        ],
      },
      {
        id: 'speed', label: 'Scan Speed',
        fields: [
          { kind: 'number', store: 'cfg', key: 'maxPerHost', label: 'Max Threads', min: 1, max: 30, help: 'Requests in flight per host.' },
          { kind: 'rate', key: 'urlsPerSecond', label: 'Limit URLs per second' },
          { kind: 'number', store: 'cfg', key: 'maxQueueInMemory', label: 'Queue entries held in memory', min: 1 },
        ],
      },
    ],
  },
  {
    id: 'filters', label: 'Filters & Directives', section: 'Crawl',
    tabs: [
      {
        id: 'robots', label: 'Robots.txt',
        fields: [
          {
            kind: 'select', store: 'ui', key: 'robotsMode', label: 'robots.txt',
            options: [['respect', 'Respect robots.txt'], ['ignore', 'Ignore robots.txt']],
          },
          { kind: 'lines', store: 'ui', key: 'customRobots', label: 'Custom robots.txt rules', placeholder: 'User-agent: *\nDisallow: /private/', inert: true },
        ],
      },
      {
        id: 'include', label: 'Include',
        fields: [{ kind: 'patterns', key: 'includeLines', label: 'Only crawl URLs matching' }],
      },
      {
        id: 'exclude', label: 'Exclude',
        fields: [{ kind: 'patterns', key: 'excludeLines', label: 'Do not crawl URLs matching' }],
      },
      {
        id: 'cleanup', label: 'URL Cleanup',
        fields: [
          check('ignoreQueryParams', 'Drop query strings', 'URLs are de-duplicated and queued without their query string.'),
          { kind: 'check', store: 'ui', key: 'stripTracking', label: 'Remove tracking parameters', inert: true },
          { kind: 'lines', store: 'ui', key: 'trackingParams', label: 'Tracking parameters', inert: true },
          { kind: 'lines', store: 'cfg', key: 'urlRewritingRules', label: 'URL rewriting rules', placeholder: 'pattern => replacement', inert: true },
        ],
      },
    ],
  },
  {
    id: 'agent', label: 'User-Agent & Headers', section: 'Crawl',
    tabs: [
      { id: 'ua', label: 'User-Agent', fields: [{ kind: 'useragent', key: 'userAgent', label: 'User-Agent' }] },
      { id: 'headers', label: 'HTTP Header', fields: [{ kind: 'headers', key: 'customHeaders', label: 'Request headers' }] },
    ],
  },
  {
    id: 'auth', label: 'Authentication', section: 'Crawl',
    tabs: [
      { id: 'standards', label: 'Standards Based', fields: [{ kind: 'auth', key: 'auth', label: 'HTTP authentication' }] },
      { id: 'forms', label: 'Forms Based', fields: [{ kind: 'forms', key: 'formLogins', label: 'Form logins' }, inert('formLoginAutomation', 'Log in automatically before crawling')] },
      {
        id: 'profiles', label: 'Profiles',
        fields: [
          inert('persistCookies', 'Keep cookies between requests'),
          { kind: 'lines', store: 'cfg', key: 'authenticationProfiles', label: 'Cookie profiles', placeholder: 'name=value; other=value', inert: true },
        ],
      },
    ],
  },
  {
    id: 'warnings', label: 'Warning Levels', section: 'Crawl',
    tabs: [
      {
        id: 'thresholds', label: 'Preferences & Thresholds',
        fields: [
          { kind: 'number', store: 'cfg', key: 'titleMinLength', label: 'Title too short below', min: 0, unit: 'characters', inert: true },
          { kind: 'number', store: 'cfg', key: 'titleMaxLength', label: 'Title too long above', min: 0, unit: 'characters', inert: true },
          { kind: 'number', store: 'cfg', key: 'titlePixelWidthLimit', label: 'Title width limit', min: 0, unit: 'pixels', inert: true },
          { kind: 'number', store: 'cfg', key: 'h1MaxLength', label: 'H1 too long above', min: 0, unit: 'characters', inert: true },
          { kind: 'number', store: 'cfg', key: 'imageAltMaxLength', label: 'Alt text too long above', min: 0, unit: 'characters', inert: true },
          { kind: 'number', store: 'cfg', key: 'imageMaxSizeBytes', label: 'Image too large above', min: 0, unit: 'bytes', inert: true },
          { kind: 'number', store: 'cfg', key: 'lowWordCountThreshold', label: 'Low word count below', min: 0, unit: 'words', inert: true },
        ],
      },
    ],
  },
  {
    id: 'browser', label: 'Browser Mode', section: 'Crawl',
    tabs: [
      {
        id: 'setup', label: 'Setup & Snapshots',
        fields: [
          check('renderJS', 'Render JavaScript', 'Pages are loaded in headless Chromium before they are read.'),
          { kind: 'number', store: 'cfg', key: 'timeoutSec', label: 'Time-out', min: 1, max: 120, unit: 'seconds' },
          { kind: 'number', store: 'cfg', key: 'maxRenderConcurrency', label: 'Renders at once', min: 1, max: 32 },
          { kind: 'select', store: 'cfg', key: 'defaultViewport', label: 'Viewport', options: viewports },
          check('captureScreenshots', 'Capture screenshots'),
          inert('consoleErrorLogging', 'Log console errors'),
          inert('flattenShadowDOM', 'Flatten shadow DOM'),
        ],
      },
    ],
  },
  {
    id: 'analysis', label: 'Site Analysis', section: 'Crawl',
    tabs: [
      {
        id: 'importance', label: 'Page Importance',
        fields: [
          check('computePageRank', 'Compute PageRank after the crawl'),
          inert('linkLocationTagging', 'Tag link positions (navigation, content, footer)'),
          { kind: 'lines', store: 'cfg', key: 'customURLSegments', label: 'URL segments', placeholder: 'blog: /blog/', inert: true },
        ],
      },
    ],
  },
  {
    id: 'custom', label: 'Custom Checks', section: 'Customize',
    tabs: [
      {
        id: 'extract', label: 'Search & Extract',
        fields: [
          { kind: 'extractors', key: 'customExtractors', label: 'Custom extraction' },
          { kind: 'text', store: 'cfg', key: 'sourceCodeSearchQuery', label: 'Search the source code for', inert: true },
        ],
      },
    ],
  },
];

// The groups whose name, sub-tabs or fields match a search, each with the
// sub-tabs that match (all of them when the group's name matches).
export function searchGroups(query: string): { group: Group; tabs: Tab[] }[] {
  const q = query.trim().toLowerCase();
  if (!q) return groups.map((group) => ({ group, tabs: group.tabs }));
  const hit = (s: string) => s.toLowerCase().includes(q);
  const out: { group: Group; tabs: Tab[] }[] = [];
  for (const group of groups) {
    if (hit(group.label)) {
      out.push({ group, tabs: group.tabs });
      continue;
    }
    const tabs = group.tabs.filter((t) => hit(t.label) || t.fields.some((f) => hit(f.label)));
    if (tabs.length > 0) out.push({ group, tabs });
  }
  return out;
}
