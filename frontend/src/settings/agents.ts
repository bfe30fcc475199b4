// User-agent presets: the strings these agents send, and the token their
// robots.txt groups are written for ("*" for browsers, which have none).

export interface AgentPreset {
  label: string;
  ua: string;
  token: string;
}

export const defaultAgent = 'Brightwren/1.0 (Mozilla/5.0 compatible)';

const chrome = '131.0.6778.85';
const nexus = 'Mozilla/5.0 (Linux; Android 6.0.1; Nexus 5X Build/MMB29P) AppleWebKit/537.36 (KHTML, like Gecko)';

export const agentGroups: { label: string; agents: AgentPreset[] }[] = [
  { label: 'Default', agents: [{ label: 'Brightwren', ua: defaultAgent, token: 'Brightwren' }] },
  {
    label: 'Search Engine Bots',
    agents: [
      {
        label: 'Googlebot Smartphone',
        ua: `${nexus} Chrome/${chrome} Mobile Safari/537.36 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)`,
        token: 'Googlebot',
      },
      {
        label: 'Googlebot Desktop',
        ua: `Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; Googlebot/2.1; +http://www.google.com/bot.html) Chrome/${chrome} Safari/537.36`,
        token: 'Googlebot',
      },
      {
        label: 'Google-InspectionTool',
        ua: `${nexus} Chrome/${chrome} Mobile Safari/537.36 (compatible; Google-InspectionTool/1.0;)`,
        token: 'Google-InspectionTool',
      },
      { label: 'Googlebot-Image', ua: 'Googlebot-Image/1.0', token: 'Googlebot-Image' },
      { label: 'Googlebot-Video', ua: 'Googlebot-Video/1.0', token: 'Googlebot-Video' },
      {
        label: 'Bingbot Desktop',
        ua: 'Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm) Chrome/131.0.0.0 Safari/537.36',
        token: 'bingbot',
      },
      {
        label: 'Bingbot Mobile',
        ua: `${nexus} Chrome/131.0.0.0 Mobile Safari/537.36 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)`,
        token: 'bingbot',
      },
      {
        label: 'Applebot',
        ua: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_5) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/13.1.1 Safari/605.1.15 (Applebot/0.1; +http://www.apple.com/go/applebot)',
        token: 'Applebot',
      },
      { label: 'DuckDuckBot', ua: 'DuckDuckBot/1.1; (+http://duckduckgo.com/duckduckbot.html)', token: 'DuckDuckBot' },
      {
        label: 'Baiduspider',
        ua: 'Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)',
        token: 'Baiduspider',
      },
      { label: 'YandexBot', ua: 'Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots)', token: 'YandexBot' },
    ],
  },
  {
    label: 'AI Crawlers',
    agents: [
      {
        label: 'GPTBot',
        ua: 'Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1.2; +https://openai.com/gptbot)',
        token: 'GPTBot',
      },
      {
        label: 'ClaudeBot',
        ua: 'Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; ClaudeBot/1.0; +claudebot@anthropic.com)',
        token: 'ClaudeBot',
      },
      {
        label: 'PerplexityBot',
        ua: 'Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; PerplexityBot/1.0; +https://perplexity.ai/perplexitybot)',
        token: 'PerplexityBot',
      },
      { label: 'CCBot', ua: 'CCBot/2.0 (https://commoncrawl.org/faq/)', token: 'CCBot' },
    ],
  },
  {
    label: 'Desktop Browsers',
    agents: [
      {
        label: 'Chrome on Windows 11',
        ua: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36',
        token: '*',
      },
      {
        label: 'Chrome on macOS',
        ua: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36',
        token: '*',
      },
      {
        label: 'Safari on macOS',
        ua: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 Safari/605.1.15',
        token: '*',
      },
      {
        label: 'Firefox on Windows 11',
        ua: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:133.0) Gecko/20100101 Firefox/133.0',
        token: '*',
      },
      {
        label: 'Edge on Windows 11',
        ua: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0',
        token: '*',
      },
    ],
  },
  {
    label: 'Mobile Browsers',
    agents: [
      {
        label: 'Mobile Safari on iOS 18',
        ua: 'Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 Mobile/15E148 Safari/604.1',
        token: '*',
      },
      {
        label: 'Chrome on Android 14',
        ua: 'Mozilla/5.0 (Linux; Android 14; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Mobile Safari/537.36',
        token: '*',
      },
    ],
  },
];

// The preset a user-agent string belongs to, if any.
export function presetOf(ua: string): AgentPreset | undefined {
  for (const g of agentGroups) for (const a of g.agents) if (a.ua === ua) return a;
  return undefined;
}
