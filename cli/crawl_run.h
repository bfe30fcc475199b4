#pragma once

// One crawl run driven from the command line: the blocking start or resume
// call on the calling thread, progress on standard error beside it, and
// Ctrl+C turned into a clean stop that keeps the session resumable.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "backend/api/jobs_api.h"
#include "cli/signals.h"

namespace brightwren::cli {

struct RunOptions {
  // A live bar redrawn in place (a terminal), or else a plain line every
  // PlainInterval.
  bool LiveBar = false;
  std::chrono::milliseconds PlainInterval{3000};
  // After a pause, the run is stopped once no page has finished for this
  // long: the pages already taken have then been written. A second Ctrl+C
  // stops at once, and MaxDrain bounds the wait.
  std::chrono::milliseconds Quiet{2000};
  std::chrono::milliseconds MaxDrain{30000};
  FILE* Out = stderr;
};

struct RunOutcome {
  std::string Result;     // The engine's result word or error text.
  std::string SessionID;  // The session the run belonged to; empty when uncatalogued.
  bool Interrupted = false;
  double Seconds = 0;
};

// Runs `start` (a JobsAPI start or resume call) on this thread. A first
// Ctrl+C pauses the run, lets the pages in flight finish and be written,
// then stops it with JobsAPI::ClearCrawl, which finalises the session as
// "Stopped"; its pages, links and queue stay in its database for a resume.
// A second Ctrl+C skips the wait: pages still in flight are then dropped
// unwritten and fetched again by the resume.
//
// `knownSessionID` is the session being resumed, if any. After a stop the
// current database is the default one again, not the session's.
RunOutcome RunCrawl(api::JobsAPI& jobs, SignalWatcher& signals, const std::function<std::string()>& start,
                    std::string knownSessionID, const RunOptions& options);

}  // namespace brightwren::cli
