/*
 * Parses the brightwren command line with CLI11 and runs one handler per subcommand (crawl,
 * resume, sessions, report, compare, demo, export, serve), falling back to the desktop program
 * when none is given. Most handlers follow one path: check their arguments, make a stored crawl's
 * database the current one through the storage layer, then print a result and turn the outcome
 * into an exit status. Crawl, resume and demo start their run through RunCrawl under a
 * SignalWatcher made before any crawl thread exists. finishRun then reads the session back from
 * the catalog, loads the issue counts and applies the --fail-on keys. The catalog's recovery
 * notice is printed once, after parsing and before any handler runs.
 */
#include "cli/cli.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app/app.h"
#include "app/serve.h"
#include "app/window.h"
#include "backend/api/export.h"
#include "backend/api/jobs_api.h"
#include "backend/api/results_api.h"
#include "backend/api/settings_api.h"
#include "backend/frontier/admission.h"
#include "backend/orchestrator/active_session.h"
#include "backend/orchestrator/engine.h"
#include "backend/project/compare.h"
#include "backend/project/config.h"
#include "backend/project/project.h"
#include "backend/storage/batch_writer.h"
#include "backend/storage/catalog.h"
#include "backend/storage/database.h"
#include "backend/storage/query_filter.h"
#include "backend/version.h"
#include "cli/crawl_input.h"
#include "cli/crawl_run.h"
#include "cli/demo_site.h"
#include "cli/signals.h"
#include "cli/summary.h"

namespace brightwren::cli {

namespace {

// Options every command that prints issue counts takes.
struct OutputOptions {
  bool json = false;
  // Raw --fail-on values as given; failOnKeys parses them, and an empty list means no issue can
  // turn the exit status into kExitIssuesFound.
  std::vector<std::string> failOn;
};

// Raw values of the crawl subcommand; crawlCommand requires exactly one of url, listFile and
// sitemapURL to be non-empty.
struct CrawlArgs {
  std::string url;
  std::string listFile;
  std::string sitemapURL;
  std::string scope;
  // Optional so an absent flag can be told apart from a given value when the limits are passed to
  // ApplySettings.
  std::optional<int64_t> maxPages;
  std::optional<int64_t> maxDepth;
  std::string configFile;
  std::vector<std::string> sets;
  OutputOptions output;
};

// Prints the message to stderr with the program's prefix and returns kExitError, so a handler can
// end with `return fail(...)`.
int fail(const std::string& message) {
  std::fprintf(stderr, "brightwren: %s\n", message.c_str());
  return kExitError;
}

void addOutputOptions(CLI::App* cmd, OutputOptions& o) {
  cmd->add_flag("--json", o.json, "Print the result as JSON");
  // allow_extra_args(false) makes each --fail-on take a single argument, so a positional argument
  // after it is not swallowed as another key.
  cmd->add_option("--fail-on", o.failOn,
                  "Exit with status 1 when any of these issues (keys as listed by the report, comma-separated) "
                  "has a count above zero")
      ->type_name("KEY[,KEY...]")
      ->allow_extra_args(false);
}

RunOptions runOptions() {
  RunOptions o;
  const char* term = std::getenv("TERM");
  // The live progress bar is drawn only when stderr is a terminal and TERM is not "dumb"; an unset
  // TERM still allows it.
  o.LiveBar = isatty(fileno(stderr)) == 1 && !(term && std::string_view(term) == "dumb");
  return o;
}

// Opens `path` as the current database after checking that it is a crawl
// database: read-only for a report, writable for the interface.
Error openStoredCrawl(const std::string& path, bool readOnly = true) {
  storage::OpenOptions options{.defensive = true, .readOnly = readOnly};
  std::error_code ec;
  // The error_code overload keeps a permission or lookup failure from throwing; a missing path or
  // a directory is refused here.
  if (!std::filesystem::is_regular_file(path, ec)) return Errorf("\"{}\" is not a file", path);
  // Opens the file with the current options, counts the pages table and the links table or view,
  // and closes it again. Exactly 2 means both are present: a file with pages but no links gives 1
  // and is refused.
  auto check = [&]() -> Error {
    Result<std::shared_ptr<storage::Database>> db = storage::Database::Open(path, options);
    if (!db.ok()) return Wrap(db.error(), "\"{}\" is not a crawl database", path);
    Result<int64_t> tables =
        (*db)->QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('pages', 'links') AND "
                       "(type = 'table' OR (type = 'view' AND name = 'links'))");
    (*db)->Close();
    if (!tables.ok()) return Wrap(tables.error(), "\"{}\" is not a crawl database", path);
    if (*tables != 2) return Errorf("\"{}\" is not a crawl database: it has no pages and links tables", path);
    return {};
  };
  if (Error err = check()) {
    // On read-only media, or in a folder this user cannot write, SQLite
    // cannot make the WAL's companion files: read the file as it stands.
    if (!readOnly) return err;
    options.immutable = true;
    // If the immutable retry also fails, the first error is returned. After a successful retry,
    // options keeps immutable set, so the switch below opens the file the same way.
    if (check()) return err;
  }
  // The comparison is on the path string, so another spelling of the current file still switches.
  if (storage::GetDBPath() == path) return {};
  return storage::SwitchDatabase(path, options);
}

// Fills the groups of `s` from the current database.
Error loadCounts(Summary& s) {
  Result<storage::IssueCounts> counts = api::ResultsAPI().GetIssueCounts();
  if (!counts.ok()) return Wrap(counts.error(), "failed reading the issue counts");
  s.Groups = GroupIssueCounts(*counts);
  return {};
}

// Prints `s` and returns the exit status its --fail-on keys give.
int printSummary(const Summary& s, const OutputOptions& output) {
  if (output.json) {
    // error_handler_t::replace substitutes invalid UTF-8 from crawled text instead of letting dump
    // throw.
    std::printf("%s\n", SummaryToJson(s).dump(2, ' ', false, Json::error_handler_t::replace).c_str());
  } else {
    std::fputs(SummaryToTable(s).c_str(), stdout);
  }
  std::fflush(stdout);
  // kExitIssuesFound only when --fail-on keys were given and FailedKeys finds at least one of them
  // in the groups; otherwise kExitOK, whatever the counts.
  return !s.FailOn.empty() && !FailedKeys(s.Groups, s.FailOn).empty() ? kExitIssuesFound : kExitOK;
}

Result<std::vector<std::string>> failOnKeys(const OutputOptions& output) {
  // No keys skips parsing, so an absent --fail-on is never an error.
  if (output.failOn.empty()) return std::vector<std::string>{};
  return ParseFailOnKeys(output.failOn);
}

// Describes a finished run and returns the exit status.
int finishRun(const RunOutcome& run, const OutputOptions& output, const std::vector<std::string>& failOn,
              bool resumable) {
  using orchestrator::Outcome;
  // ParseOutcome gives no value for a result string it does not recognize; that case, like any
  // outcome other than complete or stopped, is printed as the error itself below.
  const std::optional<Outcome> outcome = orchestrator::ParseOutcome(run.Result);
  if (outcome == Outcome::kFailed) {
    std::shared_ptr<storage::BatchWriter> writer = storage::CurrentBatchWriter();
    // The batch writer's own failure message explains the write error when there is one. The
    // resume hint is added only when a session id exists.
    std::string why = writer && writer->Failure() ? writer->Failure().message() : "a write failed";
    std::string resume = run.SessionID.empty() ? "" : "; make room, then resume it with: brightwren resume " + run.SessionID;
    return fail(fmt::format("the crawl stopped because its database could not be written ({}){}", why, resume));
  }
  if (outcome != Outcome::kComplete && outcome != Outcome::kStopped) return fail(run.Result);
  Summary s;
  s.Status = run.Result;
  s.SessionID = run.SessionID;
  s.Seconds = run.Seconds;
  s.FailOn = failOn;
  // A run with a session takes its start URL, database and page count from the catalog; without
  // one, the current database is counted directly.
  if (!run.SessionID.empty()) {
    Result<storage::CrawlSessionEntry> entry = storage::GetCrawlCatalog().GetSession(run.SessionID);
    if (!entry.ok()) return fail(entry.error().message());
    s.StartURL = entry->StartURL;
    s.Database = entry->DBPath;
    s.Pages = entry->PageCount;
    // After a stop the current database is the default one again.
    if (storage::GetDBPath() != entry->DBPath)
      if (Error err = storage::SwitchDatabase(entry->DBPath, {.readOnly = true})) return fail(err.message());
  } else {
    s.Database = storage::GetDBPath();
    // A failed page count leaves Pages at its default rather than failing the command.
    if (Result<int64_t> pages = storage::GetTotalPagesCount(); pages.ok()) s.Pages = *pages;
  }
  if (Error err = loadCounts(s)) return fail(err.message());
  bool stopped = outcome == Outcome::kStopped;
  if (stopped) MarkAnalysisPending(s.Groups);
  // resumable is false for the demo, whose site is shut down after the run, so no resume command
  // is offered there.
  if (stopped && resumable && !s.SessionID.empty()) s.ResumeCommand = "brightwren resume " + s.SessionID;
  int status = printSummary(s, output);
  if (!s.ResumeCommand.empty())
    std::fprintf(stderr, "The crawl is paused with everything written. Resume it with:\n  %s\n", s.ResumeCommand.c_str());
  // A stop returns kExitInterrupted even when --fail-on keys matched.
  return stopped ? kExitInterrupted : status;
}

int crawlCommand(const CrawlArgs& a) {
  // The booleans add as integers: a URL plus --list gives 2 and is refused, as is giving none of
  // them.
  int modes = !a.url.empty() + !a.listFile.empty() + !a.sitemapURL.empty();
  if (modes != 1) return fail("crawl needs exactly one of: a start URL, --list FILE or --sitemap URL");
  api::StartCrawlParams params;
  std::unique_ptr<URLListReader> list;
  params.Scope = api::ParseCrawlScope(a.scope);
  if (!a.url.empty()) {
    if (Error err = CheckCrawlURL(a.url)) return fail(err.message());
    params.Mode = orchestrator::CrawlMode::kSpider;
    params.TargetURL = a.url;
  } else if (!a.sitemapURL.empty()) {
    if (Error err = CheckCrawlURL(a.sitemapURL)) return fail(err.message());
    params.Mode = orchestrator::CrawlMode::kSitemap;
    params.SitemapURL = a.sitemapURL;
  } else {
    // Read as the crawl is seeded: a list is never held whole.
    Result<std::unique_ptr<URLListReader>> opened = URLListReader::Open(a.listFile);
    if (!opened.ok()) return fail(opened.error().message());
    list = std::move(*opened);
    params.Mode = orchestrator::CrawlMode::kList;
  }
  // --fail-on is parsed before any setting is saved, so a bad key leaves the saved configuration
  // unchanged.
  Result<std::vector<std::string>> failOn = failOnKeys(a.output);
  if (!failOn.ok()) return fail(failOn.error().message());

  api::SettingsAPI settings;
  SettingsInput input;
  if (!a.configFile.empty()) input.ConfigFile = a.configFile;
  input.Sets = a.sets;
  input.MaxPages = a.maxPages;
  input.MaxDepth = a.maxDepth;
  // ApplySettings puts the --config file, --set values and the page and depth limits over the
  // saved configuration; the result is validated before anything else uses it.
  Result<project::CrawlConfig> config = ApplySettings(settings.GetConfig(), input);
  if (!config.ok()) return fail(config.error().message());
  if (Error err = project::ValidateConfig(*config)) return fail(err.message());
  // A start the crawl's own rules would refuse ends at once with 0 pages.
  const std::string& start = params.Mode == orchestrator::CrawlMode::kSitemap ? params.SitemapURL : params.TargetURL;
  // List mode has no single start to check; its URLs are read only as the crawl is seeded.
  if (params.Mode != orchestrator::CrawlMode::kList)
    if (std::string why = frontier::AdmissionRules(*config).Refusal(start); !why.empty())
      return fail(fmt::format("\"{}\" is refused by the crawl's settings: {}", start.size() > 200 ? start.substr(0, 200) + "..." : start, why));
  // Saved only after every check has passed, and before CurrentConfig is read for the page limit
  // announced below.
  settings.SaveConfig(*config);

  SignalWatcher signals;  // Before the crawl starts any thread.
  std::shared_ptr<const project::CrawlConfig> saved = project::CurrentConfig();
  auto announce = [&](const std::string& target) {
    std::fprintf(stderr, "Crawling %s (at most %lld pages). Press Ctrl+C to pause.\n", target.c_str(),
                 static_cast<long long>(saved->MaxPages));
  };
  if (list) {
    // Told once the list is read through: a bad line is then the one line said.
    params.ListReader = [&](std::stop_token stop) {
      Result<std::optional<std::string>> next = list->Next(stop);
      if (next.ok() && !*next && !stop.stop_requested()) announce(fmt::format("{} listed URLs", list->count()));
      return next;
    };
  } else {
    announce(params.Mode == orchestrator::CrawlMode::kSitemap ? "the URLs of " + params.SitemapURL : params.TargetURL);
  }
  api::JobsAPI jobs;
  // RunCrawl gets a callback that starts the session. The empty id, where resume passes its
  // session id, marks a new crawl.
  RunOutcome run = RunCrawl(jobs, signals, [&] { return jobs.StartCrawlSession(params); }, "", runOptions());
  // A sitemap that yields nothing is reported as an input error instead of an empty summary.
  if (orchestrator::ParseOutcome(run.Result) == orchestrator::Outcome::kSitemapFailed)
    return fail(fmt::format("the sitemap \"{}\" could not be read or lists no URLs", params.SitemapURL));
  return finishRun(run, a.output, *failOn, true);
}

int resumeCommand(const std::string& id, const std::vector<std::string>& sets, const OutputOptions& output) {
  Result<storage::CrawlSessionEntry> entry = storage::GetCrawlCatalog().GetSession(id);
  // Any catalog error is reported as an unknown session.
  if (!entry.ok()) return fail(fmt::format("no crawl session \"{}\" (\"brightwren sessions\" lists them)", id));
  Result<std::vector<std::string>> failOn = failOnKeys(output);
  if (!failOn.ok()) return fail(failOn.error().message());
  // --set changes the session's own settings; its secrets come from here when
  // its protected store lost them.
  orchestrator::ConfigAdjust adjust;
  // Without --set, adjust stays empty and is passed as such to CheckResume and ResumeEngine.
  if (!sets.empty()) {
    // The changed copy is validated as a whole before it replaces the config, so a bad --set
    // leaves the session's settings untouched. `sets` is captured by reference and outlives both
    // calls that use adjust.
    adjust = [&sets](project::CrawlConfig& config) -> Error {
      Result<project::CrawlConfig> changed = ApplySettings(config, SettingsInput{.Sets = sets});
      if (!changed.ok()) return changed.error();
      if (Error err = project::ValidateConfig(*changed)) return err;
      config = std::move(*changed);
      return {};
    };
  }
  // Refused before a word is said: unknown settings, a run of it elsewhere,
  // missing secrets.
  if (Error err = orchestrator::CheckResume(id, adjust)) return fail(err.message());
  SignalWatcher signals;
  std::fprintf(stderr, "Resuming %s (%s, %lld pages so far). Press Ctrl+C to pause.\n", id.c_str(),
               entry->StartURL.c_str(), static_cast<long long>(entry->PageCount));
  api::JobsAPI jobs;
  // The session id goes to RunCrawl where crawlCommand passes an empty string.
  RunOutcome run = RunCrawl(jobs, signals, [&] { return orchestrator::ResumeEngine(id, adjust); }, id, runOptions());
  return finishRun(run, output, *failOn, true);
}

int sessionsCommand(bool json) {
  std::vector<storage::CrawlSessionEntry> sessions = storage::GetCrawlCatalog().ListCrawls();
  if (json) {
    Json list = Json::array();
    for (const storage::CrawlSessionEntry& e : sessions) {
      Json j = e;
      // The stored configuration is removed from each JSON entry; the rest of the entry is printed
      // as the catalog holds it.
      j.erase("config");
      list.push_back(std::move(j));
    }
    std::printf("%s\n", list.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
    return kExitOK;
  }
  if (sessions.empty()) {
    std::printf("No crawls yet. Try: brightwren demo\n");
    return kExitOK;
  }
  // %-Ns pads without truncating, so a longer value pushes the rest of its row to the right.
  std::printf("%-32s %-11s %7s  %-7s  %-18s  %s\n", "SESSION", "STATUS", "PAGES", "MODE", "STARTED", "START URL");
  for (const storage::CrawlSessionEntry& e : sessions)
    std::printf("%-32s %-11s %7lld  %-7s  %-18s  %s\n", e.ID.c_str(), e.Status.c_str(),
                static_cast<long long>(e.PageCount), e.Mode.c_str(), e.Timestamp.c_str(), e.StartURL.c_str());
  return kExitOK;
}

int reportCommand(const std::string& which, const OutputOptions& output) {
  Result<std::vector<std::string>> failOn = failOnKeys(output);
  if (!failOn.ok()) return fail(failOn.error().message());
  storage::CrawlCatalogStore& catalog = storage::GetCrawlCatalog();
  Summary s;
  s.FailOn = *failOn;
  std::optional<storage::CrawlSessionEntry> session;
  // Without an argument, the first entry of ListCrawls is shown; the sessions help describes that
  // list as newest first.
  if (which.empty()) {
    std::vector<storage::CrawlSessionEntry> all = catalog.ListCrawls();
    if (all.empty()) return fail("no crawls yet: run \"brightwren crawl URL\" or \"brightwren demo\" first");
    session = all.front();
  } else if (Result<storage::CrawlSessionEntry> entry = catalog.GetSession(which); entry.ok()) {
    session = *entry;
  } else {
    std::error_code ec;
    if (!std::filesystem::exists(which, ec))
      return fail(fmt::format("no crawl session or database file \"{}\" (\"brightwren sessions\" lists them)", which));
  }
  if (session) {
    s.Status = session->Status;
    s.SessionID = session->ID;
    s.StartURL = session->StartURL;
    s.Database = session->DBPath;
    s.Pages = session->PageCount;
    if (Error err = openStoredCrawl(session->DBPath))
      return fail(fmt::format("the database of session {} cannot be opened: {}", session->ID, err.message()));
  } else {
    // A bare file has no catalog entry, so its status is fixed text and its page count is read
    // from the database itself.
    s.Status = "Stored crawl";
    // Made absolute so the summary names the file independently of the working directory.
    s.Database = std::filesystem::absolute(which).string();
    if (Error err = openStoredCrawl(which)) return fail(err.message());
    if (Result<int64_t> pages = storage::GetTotalPagesCount(); pages.ok()) s.Pages = *pages;
  }
  if (Error err = loadCounts(s)) return fail(err.message());
  // A crawl that has not completed has not had its link analysis.
  if (session && session->Status != storage::SessionStatusName(storage::SessionStatus::kComplete))
    MarkAnalysisPending(s.Groups);
  return printSummary(s, output);
}

// One side of a comparison: a session id (labelled with the session's name),
// or a crawl database file or project archive as it is.
Result<std::pair<std::string, std::string>> compareSide(const std::string& which) {
  // Returns the database path and a label: the session's name for a session, an empty label for a
  // file.
  if (Result<storage::CrawlSessionEntry> entry = storage::GetCrawlCatalog().GetSession(which); entry.ok())
    return std::pair{entry->DBPath, entry->Name};
  std::error_code ec;
  if (!std::filesystem::is_regular_file(which, ec))
    return Errorf("no crawl session, database file or project archive \"{}\" (\"brightwren sessions\" lists the sessions)",
                  which);
  return std::pair{which, std::string()};
}

void printURLs(const char* heading, const std::vector<std::string>& urls) {
  std::printf("\n%s: %zu\n", heading, urls.size());
  for (const std::string& u : urls) std::printf("  %s\n", u.c_str());
}

int compareCommand(const std::string& baseline, const std::string& current, bool json) {
  Result<std::pair<std::string, std::string>> base = compareSide(baseline);
  if (!base.ok()) return fail(base.error().message());
  Result<std::pair<std::string, std::string>> curr = compareSide(current);
  if (!curr.ok()) return fail(curr.error().message());
  // Each side's path and label are passed on as resolved; a project archive is handed over
  // unopened.
  Result<project::DiffSummary> diff =
      project::CompareTwoCrawls(base->first, curr->first, base->second, curr->second);
  if (!diff.ok()) return fail(diff.error().message());
  const project::DiffSummary& d = *diff;
  if (json) {
    std::printf("%s\n", Json(d).dump(2, ' ', false, Json::error_handler_t::replace).c_str());
    return kExitOK;
  }
  std::printf("Baseline  %s, %lld pages\n", d.BaselineProject.c_str(), static_cast<long long>(d.TotalBaseline));
  std::printf("Current   %s, %lld pages\n", d.CurrentProject.c_str(), static_cast<long long>(d.TotalCurrent));
  printURLs("Added pages", d.AddedPages);
  printURLs("Removed pages", d.RemovedPages);
  std::printf("\nStatus changes: %zu\n", d.StatusChanges.size());
  for (const project::PageStatusDiff& c : d.StatusChanges)
    std::printf("  %s  %lld -> %lld\n", c.URL.c_str(), static_cast<long long>(c.OldStatus),
                static_cast<long long>(c.NewStatus));
  std::printf("\nTitle changes: %zu\n", d.TitleChanges.size());
  for (const project::PageMetadataDiff& c : d.TitleChanges)
    std::printf("  %s\n    was: %s\n    now: %s\n", c.URL.c_str(), c.OldValue.c_str(), c.NewValue.c_str());
  std::fflush(stdout);
  return kExitOK;
}

// Raw values of the export subcommand; an empty string means that filter, sort or output path was
// not given.
struct ExportArgs {
  std::string crawl;
  std::string format;
  std::string category;
  std::string subFilter;
  std::string issue;
  std::string search;
  std::string sort;
  bool desc = false;
  std::string out;
};

// Writes the rows of a stored crawl that the table's filter would show to a
// file and prints its path. The crawl's own extraction rules name the extra
// columns.
int exportCommand(const ExportArgs& a) {
  // A category the page table does not know narrows nothing.
  if (!a.category.empty() && storage::BuildWhereClause({.Category = a.category}).sql.empty())
    return fail(fmt::format("unknown category \"{}\"", a.category));
  // Every filter value is checked before any database is opened. An empty condition from
  // IssueCondition marks an unknown issue key.
  if (!a.issue.empty() && storage::IssueCondition(a.issue).empty())
    return fail(fmt::format("unknown issue key \"{}\" (the keys are the last column of \"brightwren report\")", a.issue));
  // A result of "id" from MapSortColumn is taken to mean the name was not recognized.
  if (!a.sort.empty() && storage::MapSortColumn(a.sort) == "id")
    return fail(fmt::format("unknown sort column \"{}\"", a.sort));

  storage::CrawlCatalogStore& catalog = storage::GetCrawlCatalog();
  std::optional<storage::CrawlSessionEntry> session;
  // The crawl is resolved as in reportCommand: the newest session, then a session id, then an
  // existing file.
  if (a.crawl.empty()) {
    std::vector<storage::CrawlSessionEntry> all = catalog.ListCrawls();
    if (all.empty()) return fail("no crawls yet: run \"brightwren crawl URL\" or \"brightwren demo\" first");
    session = all.front();
  } else if (Result<storage::CrawlSessionEntry> entry = catalog.GetSession(a.crawl); entry.ok()) {
    session = *entry;
  } else {
    std::error_code ec;
    if (!std::filesystem::exists(a.crawl, ec))
      return fail(fmt::format("no crawl session or database file \"{}\" (\"brightwren sessions\" lists them)", a.crawl));
  }
  if (session) {
    if (Error err = openStoredCrawl(session->DBPath))
      return fail(fmt::format("the database of session {} cannot be opened: {}", session->ID, err.message()));
    // The session's stored configuration is decoded over the current one, so its extraction rules
    // name the extra columns. parse with exceptions off returns a discarded value on bad JSON, and
    // the decode result is dropped with (void).
    if (!session->Config.empty()) {
      Json stored = Json::parse(session->Config, nullptr, false);
      project::UpdateCurrentConfig([&](project::CrawlConfig& config) { (void)project::DecodeConfigOver(stored, config); });
    }
  } else if (Error err = openStoredCrawl(a.crawl)) {
    return fail(err.message());
  }

  api::ExportRequest request;
  request.Filter = {.Category = a.category, .SubFilter = a.subFilter, .ActiveIssue = a.issue, .Search = a.search,
                    .SortBy = a.sort, .SortDesc = a.desc};
  request.Format = a.format;
  // The default output folder is the working directory.
  request.Directory = ".";
  if (!a.out.empty()) {
    std::error_code ec;
    std::filesystem::path out = std::filesystem::path(a.out).lexically_normal();
    // An existing folder gets the default file name. Any other path is split into folder and name:
    // "out/pages.csv" gives folder "out" and name "pages.csv", and a bare "pages.csv" goes into
    // ".".
    if (std::filesystem::is_directory(out, ec)) {
      request.Directory = out.string();
    } else {
      request.Directory = out.has_parent_path() ? out.parent_path().string() : ".";
      request.FileName = out.filename().string();
    }
  }
  // RunExport returns the path it wrote, which is printed alone on stdout.
  Result<std::string> path = api::RunExport(request);
  if (!path.ok()) return fail(path.error().message());
  std::printf("%s\n", path->c_str());
  return kExitOK;
}

// The desktop program: the window when a display is available, otherwise
// the same interface in the browser mode, its address printed.
int desktopCommand() {
  app::App application;
  if (app::DisplayAvailable()) return app::RunWindow(application);
  std::fprintf(stderr, "No display is available: serving the interface to a browser instead. Open this address:\n");
  return app::RunServe(application, {});
}

int demoCommand(const OutputOptions& output, bool show) {
  Result<std::vector<std::string>> failOn = failOnKeys(output);
  if (!failOn.ok()) return fail(failOn.error().message());
  std::unique_ptr<DemoSite> site;
  int status = kExitOK;
  {
    SignalWatcher signals;  // Before the site's and the crawl's threads start.
    Result<std::unique_ptr<DemoSite>> started = DemoSite::Start();
    if (!started.ok()) return fail(started.error().message());
    site = std::move(*started);
    api::SettingsAPI settings;
    settings.SaveConfig(settings.GetConfig());
    std::fprintf(stderr, "Serving the demo shop at %s and crawling it. Press Ctrl+C to stop.\n", site->URL("/").c_str());
    api::JobsAPI jobs;
    std::string start = site->URL("/");
    RunOutcome run = RunCrawl(jobs, signals, [&] { return jobs.StartCrawl(start); }, "", runOptions());
    // resumable is false because the demo site is shut down once this function returns.
    status = finishRun(run, output, *failOn, false);
    // The site is shut down and the status returned after an interrupt or an error, or when --show
    // was not given. Only a finished run with --show, including one that found --fail-on issues,
    // reaches the desktop program.
    if (status == kExitInterrupted || status == kExitError || !show) {
      site.reset();
      // The report hint is left out after an error, though the session may exist.
      if (!run.SessionID.empty() && status != kExitError)
        std::fprintf(stderr, "The demo site is closed; its crawl is kept. Show it again with:\n  brightwren report %s\n",
                     run.SessionID.c_str());
      return status;
    }
  }
  // The shop stays up while the crawl is shown, so its pages can be previewed.
  int shown = desktopCommand();
  // A failure of the desktop program takes precedence; otherwise the crawl's status,
  // kExitIssuesFound included, is returned.
  return shown != kExitOK ? shown : status;
}

// The crawl shown becomes the current project, as a crawl loaded from the
// history does: the header and the window title carry its name.
void adoptAsProject(const std::string& name, const std::string& path) {
  std::shared_ptr<project::Project> p = project::CurrentProject();
  // The manifest name, path and dirty flag are written under the project's own mutex; IsDirty is
  // cleared because a loaded crawl has nothing unsaved.
  std::unique_lock lock(p->mu);
  p->Manifest.Name = name;
  p->FilePath = path;
  p->IsDirty = false;
}

// The browser mode, showing a stored crawl (session id or database file)
// when one is named.
int serveCommand(const app::ServeOptions& options, const std::string& crawl) {
  if (!crawl.empty()) {
    if (Result<storage::CrawlSessionEntry> entry = storage::GetCrawlCatalog().GetSession(crawl); entry.ok()) {
      // Opened writable for the interface. A read-only medium fails here, since openStoredCrawl
      // makes its immutable retry only for read-only opens.
      if (Error err = openStoredCrawl(entry->DBPath, false))
        return fail(fmt::format("the database of session {} cannot be opened: {}", entry->ID, err.message()));
      // Only a catalog session sets an active session id; a bare file is adopted by name alone.
      orchestrator::SetActiveSessionID(entry->ID);
      adoptAsProject(entry->Name, entry->DBPath);
    } else if (Error err = openStoredCrawl(crawl, false)) {
      return fail(err.message());
    } else {
      const std::filesystem::path file = std::filesystem::absolute(crawl);
      // A bare file is named after its stem: "/data/shop.db" becomes "shop".
      adoptAsProject(file.stem().string(), file.string());
    }
  }
  app::App application;
  return app::RunServe(application, options);
}

}  // namespace

// Declares every subcommand with its options bound to locals, parses, then runs the first parsed
// subcommand in the order tested below; with no subcommand, it opens the desktop program.
int RunCommandLine(int argc, char** argv) {
  CLI::App app{"Brightwren: a website auditor for search-engine optimisation", "brightwren"};
  app.set_version_flag("--version", std::string("brightwren ") + kVersion);
  // Zero or one subcommand, so at most one handler runs.
  app.require_subcommand(0, 1);
  app.footer(
      "Exit status: 0 done, 1 an issue named by --fail-on was found, 2 bad input or failure, 130 interrupted "
      "(the crawl can be resumed).");

  CrawlArgs crawl;
  CLI::App* crawlCmd = app.add_subcommand("crawl", "Crawl a site from a start URL, a list of URLs or a sitemap");
  crawlCmd->add_option("url", crawl.url, "Start URL (spider mode)");
  crawlCmd->add_option("--list", crawl.listFile, "Crawl exactly the URLs in FILE, one a line (- reads standard input)")
      ->type_name("FILE");
  crawlCmd->add_option("--sitemap", crawl.sitemapURL, "Crawl the URLs of an XML sitemap")->type_name("URL");
  crawlCmd->add_option("--scope", crawl.scope, "What counts as the site")
      ->check(CLI::IsMember({"subdomain", "subfolder", "all_subdomains", "exact_url"}));
  // PositiveNumber refuses zero and negatives; --max-depth has no check, since -1 stands for no
  // limit.
  crawlCmd->add_option("--max-pages", crawl.maxPages, "Stop after this many pages")->check(CLI::PositiveNumber);
  crawlCmd->add_option("--max-depth", crawl.maxDepth, "Follow links this many clicks deep (-1: no limit)");
  crawlCmd->add_option("--config", crawl.configFile, "Crawl settings: a JSON object keyed like the saved configuration")
      ->type_name("FILE");
  crawlCmd->add_option("--set", crawl.sets, "One setting by its JSON key, e.g. --set crawlSpeedMs=250 (repeatable)")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
  addOutputOptions(crawlCmd, crawl.output);

  std::string resumeID;
  OutputOptions resumeOut;
  CLI::App* resumeCmd = app.add_subcommand("resume", "Continue an interrupted crawl");
  resumeCmd->add_option("session", resumeID, "Session id, as listed by \"brightwren sessions\"")->required();
  std::vector<std::string> resumeSets;
  resumeCmd
      ->add_option("--set", resumeSets,
                   "Change one of the session's settings, e.g. --set basicAuthPassword=... when its saved "
                   "credentials are gone (repeatable)")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
  addOutputOptions(resumeCmd, resumeOut);

  bool sessionsJSON = false;
  CLI::App* sessionsCmd = app.add_subcommand("sessions", "List the stored crawls, newest first");
  sessionsCmd->add_flag("--json", sessionsJSON, "Print the list as JSON");

  std::string reportWhich;
  OutputOptions reportOut;
  CLI::App* reportCmd = app.add_subcommand("report", "Print the issue counts of a stored crawl (the newest by default)");
  reportCmd->add_option("crawl", reportWhich, "Session id or crawl database file");
  addOutputOptions(reportCmd, reportOut);

  std::string compareBaseline, compareCurrent;
  bool compareJSON = false;
  CLI::App* compareCmd = app.add_subcommand(
      "compare", "List the pages added, removed, and changed in status or title between two crawls");
  compareCmd->add_option("baseline", compareBaseline, "The earlier crawl: a session id, a crawl database or a project file")
      ->required();
  compareCmd->add_option("current", compareCurrent, "The later crawl: a session id, a crawl database or a project file")
      ->required();
  compareCmd->add_flag("--json", compareJSON, "Print the differences as JSON");

  OutputOptions demoOut;
  bool demoShow = false;
  CLI::App* demoCmd = app.add_subcommand("demo", "Serve a bundled sample shop on 127.0.0.1 and crawl it");
  addOutputOptions(demoCmd, demoOut);
  demoCmd->add_flag("--show", demoShow, "Then show the finished crawl in the desktop program");

  brightwren::app::ServeOptions serve;
  CLI::App* serveCmd =
      app.add_subcommand("serve", "Serve the interface to your browser on 127.0.0.1, without a window");
  // The range admits 0, which the help text gives as any free port.
  serveCmd->add_option("--port", serve.Port, "Port on 127.0.0.1 (default: any free port)")->check(CLI::Range(0, 65535));
  serveCmd->add_flag("--open", serve.Open, "Open the printed address in the default browser");
  std::string serveCrawl;
  serveCmd->add_option("crawl", serveCrawl, "Show this stored crawl: a session id or a crawl database file");
  bool noRenderer = false;
  serveCmd->add_flag("--no-renderer", noRenderer,
                     "Start the JavaScript renderer only when a crawl first needs it, not at startup");

  ExportArgs exportArgs;
  CLI::App* exportCmd = app.add_subcommand(
      "export", "Write the pages of a stored crawl (the newest by default) to a CSV, TSV or XLSX file");
  exportCmd->add_option("crawl", exportArgs.crawl, "Session id or crawl database file");
  exportCmd->add_option("--format", exportArgs.format, "File format")
      ->required()
      ->check(CLI::IsMember({"csv", "tsv", "xlsx"}));
  exportCmd->add_option("--category", exportArgs.category, "Only the pages of this category tab (internal, indexability, ...)");
  exportCmd->add_option("--filter", exportArgs.subFilter, "A sub-filter of the category");
  exportCmd->add_option("--issue", exportArgs.issue, "Only the pages with this issue (keys as listed by the report)");
  exportCmd->add_option("--search", exportArgs.search, "Only the pages whose address or title holds this text");
  exportCmd->add_option("--sort", exportArgs.sort, "Order by this column (statusCode, title, depth, ...)");
  exportCmd->add_flag("--desc", exportArgs.desc, "Sort in descending order");
  exportCmd->add_option("--out", exportArgs.out,
                        "The file to write, or a folder to write crawl_export.<format> into (default: the current "
                        "folder); the extension follows the format, and parts of a million rows get _partN")
      ->type_name("PATH");

  // Help and version requests arrive as exceptions, and app.exit prints them and returns their
  // status. Other parse errors with exit code 0 take the same path; the rest go through fail and
  // return kExitError.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    return fail(e.what());
  }

  // Every command reads the catalog; a recovery of it is told once, up front.
  if (std::string notice = storage::GetCrawlCatalog().TakeNotice(); !notice.empty())
    std::fprintf(stderr, "brightwren: warning: %s\n", notice.c_str());

  if (crawlCmd->parsed()) return crawlCommand(crawl);
  if (resumeCmd->parsed()) return resumeCommand(resumeID, resumeSets, resumeOut);
  if (sessionsCmd->parsed()) return sessionsCommand(sessionsJSON);
  if (reportCmd->parsed()) return reportCommand(reportWhich, reportOut);
  if (compareCmd->parsed()) return compareCommand(compareBaseline, compareCurrent, compareJSON);
  if (demoCmd->parsed()) return demoCommand(demoOut, demoShow);
  if (exportCmd->parsed()) return exportCommand(exportArgs);
  if (serveCmd->parsed()) {
    // Set after parsing because the flag is bound to the negated local noRenderer.
    serve.StartRenderer = !noRenderer;
    return serveCommand(serve, serveCrawl);
  }
  return desktopCommand();
}

}  // namespace brightwren::cli
