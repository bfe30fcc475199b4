// The services the interface calls, typed. Every wrapper is one call
// through the bridge; names and JSON keys are the backend's.

import { call } from './bridge';

export interface PageRecord {
  url: string;
  title: string;
  statusCode: number;
  responseTimeMs: number;
  ttfbMs: number;
  redirectUrl: string;
  links: number; // Outlinks.
  h1: string;
  h1Count: number;
  h2: string;
  h2Count: number;
  wordCount: number;
  textRatio: number;
  bodyHash: string;
  description: string;
  canonical: string;
  indexable: string;
  charset: string;
  depth: number;
  inlinks: number;
  uniqueInlinks: number;
  pageRank: number;
  customExtractions: Record<string, string> | string | null;
  imagesCount: number;
  relPrev: string;
  relNext: string;
  screenshotPath: string;
  inSitemap: boolean;
  isExternal: boolean;
  contentType?: string;
  sizeBytes?: number;
  altText?: string;
}

export interface QueryFilter {
  category: string;
  subFilter: string;
  activeIssue: string;
  search: string;
  sortBy: string;
  sortDesc: boolean;
  offset: number;
  limit: number;
}

export interface PageResultChunk {
  totalCount: number;
  pages: PageRecord[];
}

// Every per-issue count, by its JSON key ("titleMissing", "status3xx", ...).
export type IssueCounts = Record<string, number>;

export interface CrawlProgress {
  crawled: number;
  maxPages: number;
  queueLen: number;
  rate: number;
}

export interface LinkRecord { sourceUrl: string; targetUrl: string; anchorText: string; linkType: string }
export interface RedirectHopRecord {
  initialUrl: string; hopNumber: number; sourceUrl: string; targetUrl: string;
  statusCode: number; latencyMs: number; isLoop: boolean;
}
export interface ImageRecord {
  pageUrl: string; imageUrl: string; altText: string; statusCode: number; contentType: string; sizeBytes: number;
}
export interface HreflangRecord {
  sourceUrl: string; lang: string; targetUrl: string; isValidLang: boolean;
  isSelfRef: boolean; isReciprocal: boolean; targetStatus: number;
}
export interface StructuredDataRecord { pageUrl: string; schemaType: string; isValid: boolean; errorMsg: string; rawJson: string }
export interface ImageAssetChunk { totalCount: number; images: ImageRecord[] }

export interface StructureNode { name: string; path: string; count: number; children: StructureNode[] }
export interface ResponseTimeBuckets {
  under500ms: number; between500msAnd1s: number; between1sAnd2s: number; over2s: number; total: number;
}
export interface LivePreviewResult {
  url: string; html: string; statusCode: number; headers: Record<string, string>;
  responseTimeMs: number; screenshot: string; error?: string;
}

export interface ExtractionRule { id: string; name: string; type: string; selector: string; target: string; attributeName: string }
// The crawl configuration; the interface reads a few keys and passes the
// rest back unchanged.
export interface CrawlConfig {
  maxPages: number;
  customExtractors?: ExtractionRule[] | null;
  [key: string]: unknown;
}

// A catalogued crawl session; `status` is "In Progress", "Paused",
// "Stopped" or "Complete", `timestamp` reads "02 Jan 2006, 15:04".
export interface CrawlSession {
  id: string;
  name: string;
  startUrl: string;
  timestamp: string;
  mode: string;
  pageCount: number;
  status: string;
  dbPath: string;
}

export interface ProjectStatus { name: string; filePath: string; isDirty: boolean; totalPages: number }

// Lists cross as null when empty; callers get [] instead.
const rows = <T>(p: Promise<T[] | null>): Promise<T[]> => p.then((r) => r ?? []);

export const JobsAPI = {
  StartCrawl: (url: string) => call<string>('JobsAPI', 'StartCrawl', url),
  StartListCrawl: (urls: string[]) => call<string>('JobsAPI', 'StartListCrawl', urls),
  StartSitemapCrawl: (url: string) => call<string>('JobsAPI', 'StartSitemapCrawl', url),
  PauseCrawl: () => call<boolean>('JobsAPI', 'PauseCrawl'),
  ResumeCrawl: () => call<boolean>('JobsAPI', 'ResumeCrawl'),
  ResumeSession: (id: string) => call<string>('JobsAPI', 'ResumeSession', id),
  ClearCrawl: () => call<boolean>('JobsAPI', 'ClearCrawl'),
  GetActiveSession: () => call<CrawlSession | null>('JobsAPI', 'GetActiveSession'),
  ReAuditUrl: (url: string) => call<boolean>('JobsAPI', 'ReAuditUrl', url),
};

export const ResultsAPI = {
  GetPagedPages: (filter: QueryFilter) => call<PageResultChunk>('ResultsAPI', 'GetPagedPages', filter),
  GetIssueCounts: () => call<IssueCounts>('ResultsAPI', 'GetIssueCounts'),
  GetInlinks: (url: string) => rows(call<LinkRecord[] | null>('ResultsAPI', 'GetInlinks', url)),
  GetOutlinks: (url: string) => rows(call<LinkRecord[] | null>('ResultsAPI', 'GetOutlinks', url)),
  GetRedirectHops: (url: string) => rows(call<RedirectHopRecord[] | null>('ResultsAPI', 'GetRedirectHops', url)),
  GetOrphanPages: (rootUrl: string) => rows(call<string[] | null>('ResultsAPI', 'GetOrphanPages', rootUrl)),
  GetPageImages: (url: string) => rows(call<ImageRecord[] | null>('ResultsAPI', 'GetPageImages', url)),
  GetPageHreflangs: (url: string) => rows(call<HreflangRecord[] | null>('ResultsAPI', 'GetPageHreflangs', url)),
  GetPageStructuredData: (url: string) =>
    rows(call<StructuredDataRecord[] | null>('ResultsAPI', 'GetPageStructuredData', url)),
  GetSiteStructure: () => rows(call<StructureNode[] | null>('ResultsAPI', 'GetSiteStructure')),
  GetResponseTimeBuckets: () => call<ResponseTimeBuckets>('ResultsAPI', 'GetResponseTimeBuckets'),
  RenderLivePreview: (url: string, device: string, fullPage: boolean) =>
    call<LivePreviewResult>('ResultsAPI', 'RenderLivePreview', url, device, fullPage),
  OpenBrowserURL: (url: string) => call<boolean>('ResultsAPI', 'OpenBrowserURL', url),
};

export const SettingsAPI = {
  GetConfig: () => call<CrawlConfig>('SettingsAPI', 'GetConfig'),
  SaveConfig: (config: CrawlConfig) => call<boolean>('SettingsAPI', 'SaveConfig', config),
};

// ---- Settings form, saved configurations, storage ----

export interface SystemMetrics {
  allocMb: number; totalAllocMb: number; sysMb: number; numGc: number; numThreads: number; totalBytes: number; requests: number;
}
export interface StorageTelemetry { totalCrawls: number; totalProjects: number; totalSizeBytes: number; freeSpaceBytes: number }

export const SettingsFormAPI = {
  // Rejects with the first problem (a pattern that does not compile, a value out of range).
  ValidateConfig: (config: CrawlConfig) => call<boolean>('SettingsAPI', 'ValidateConfig', config),
  TriggerGC: () => call<SystemMetrics>('SettingsAPI', 'TriggerGC'),
  GetStorageTelemetry: () => call<StorageTelemetry>('ProjectsAPI', 'GetStorageTelemetry'),
};

export const ProjectsAPI = {
  GetCurrentProject: () => call<ProjectStatus>('ProjectsAPI', 'GetCurrentProject'),
  NewProject: () => call<boolean>('ProjectsAPI', 'NewProject'),
  // Non-empty when the list of crawls could not be read and was rebuilt.
  GetCatalogNotice: () => call<string>('ProjectsAPI', 'GetCatalogNotice'),
};

// ---- Project files, crawl history and comparison ----

// A catalogued crawl as the history lists it: the session, its database's
// size and the configuration it ran with.
export interface HistoryEntry extends CrawlSession {
  sizeBytes: number;
  config?: CrawlConfig;
}

// A project archive's manifest; `config` is the crawl configuration it carries.
export interface ProjectManifest {
  version: string;
  name: string;
  createdAt: string;
  updatedAt: string;
  seedUrl: string;
  mode: string;
  config: CrawlConfig;
  totalPages: number;
}

export interface PageStatusDiff { url: string; oldStatus: number; newStatus: number }
export interface PageMetadataDiff { url: string; oldValue: string; newValue: string }
export interface DiffSummary {
  baselineProject: string;
  currentProject: string;
  totalBaseline: number;
  totalCurrent: number;
  addedPages: string[];
  removedPages: string[];
  statusChanges: PageStatusDiff[];
  titleChanges: PageMetadataDiff[];
}

// The ProjectsAPI service's project files, history and comparison.
export const SavedCrawlsAPI = {
  // Each answers the written path, or "" when the dialog was cancelled.
  SaveProject: () => call<string>('ProjectsAPI', 'SaveProject'),
  SaveProjectAs: () => call<string>('ProjectsAPI', 'SaveProjectAs'),
  // The opened archive's manifest, or null when the dialog was cancelled.
  OpenProject: () => call<ProjectManifest | null>('ProjectsAPI', 'OpenProject'),
  GetCrawlHistory: () => rows(call<HistoryEntry[] | null>('ProjectsAPI', 'GetCrawlHistory')),
  LoadHistoricalCrawl: (id: string) => call<HistoryEntry>('ProjectsAPI', 'LoadHistoricalCrawl', id),
  DeleteHistoricalCrawl: (id: string) => call<boolean>('ProjectsAPI', 'DeleteHistoricalCrawl', id),
  RenameCurrentCrawl: (name: string) => call<boolean>('ProjectsAPI', 'RenameCurrentCrawl', name),
  // A project archive or crawl database chosen on disk; "" when cancelled.
  SelectCrawlFile: () => call<string>('ProjectsAPI', 'SelectCrawlFile'),
  CompareCrawls: (baseline: string, current: string, baselineLabel: string, currentLabel: string) =>
    call<DiffSummary>('ProjectsAPI', 'CompareCrawls', baseline, current, baselineLabel, currentLabel),
  // An archive chosen on disk against the crawl on screen; null when cancelled.
  CompareSnapshot: () => call<DiffSummary | null>('ProjectsAPI', 'CompareSnapshot'),
};

// Exports, the clipboard copy, Google accounts and the archive's captures
// (the re-audit of one URL is JobsAPI.ReAuditUrl).

export interface ExportRequest {
  filter: QueryFilter;
  directory: string;
  fileName: string;
  format: string;
  autoOpen: boolean;
}
export interface GoogleSheetsExportRequest {
  filter: QueryFilter;
  spreadsheetTitle: string;
  accountEmail: string;
  autoOpen: boolean;
}
export interface GoogleSheetsExportResponse { spreadsheetUrl: string; rowsExported: number }

export interface WaybackYearSummary { year: number; count: number }
export interface WaybackSnapshot {
  timestamp: string; // YYYYMMDDhhmmss
  dateFormatted: string; // YYYY-MM-DD
  timeFormatted?: string; // "hh:mm:ss UTC"
  year: number;
  month: number;
  day: number;
  originalUrl: string;
  statusCode: number;
  length: number; // Captures that day (calendar entries).
  archiveUrl: string;
  previewUrl: string;
}

export const ExportAPI = {
  ExecuteExport: (request: ExportRequest) => call<string>('ResultsAPI', 'ExecuteExport', request),
  CopyTableToClipboard: (filter: QueryFilter) => call<number>('ResultsAPI', 'CopyTableToClipboard', filter),
  GetDefaultExportDirectory: () => call<string>('ResultsAPI', 'GetDefaultExportDirectory'),
  SelectExportDirectory: (start: string) => call<string>('ResultsAPI', 'SelectExportDirectory', start),
  GetGoogleAccounts: () => rows(call<string[] | null>('ResultsAPI', 'GetGoogleAccounts')),
  ConnectGoogleAccount: () => call<string>('ResultsAPI', 'ConnectGoogleAccount'),
  RemoveGoogleAccount: (email: string) => call<boolean>('ResultsAPI', 'RemoveGoogleAccount', email),
  ExportToGoogleSheets: (request: GoogleSheetsExportRequest) =>
    call<GoogleSheetsExportResponse>('ResultsAPI', 'ExportToGoogleSheets', request),
};

export const WaybackAPI = {
  GetWaybackYears: (url: string) => rows(call<WaybackYearSummary[] | null>('ResultsAPI', 'GetWaybackYears', url)),
  GetWaybackCalendar: (url: string, year: number) =>
    rows(call<WaybackSnapshot[] | null>('ResultsAPI', 'GetWaybackCalendar', url, year)),
  GetDaySnapshots: (url: string, date: string) =>
    rows(call<WaybackSnapshot[] | null>('ResultsAPI', 'GetDaySnapshots', url, date)),
  GetSnapshotHTML: (previewUrl: string) => call<string>('ResultsAPI', 'GetSnapshotHTML', previewUrl),
  ClearWaybackCache: (url: string) => call<boolean>('ResultsAPI', 'ClearWaybackCache', url),
};
