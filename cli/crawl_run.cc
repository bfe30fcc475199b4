/*
 * Runs one crawl call on the caller's thread while a watcher thread draws progress and turns
 * Ctrl+C presses into a pause, a drain and a stop. A ProgressSink set as the jobs context keeps
 * the latest progress event, and the Monitor reads it both to draw and to see when pages stop
 * finishing. RunCrawl sets the sink before the watcher starts, and only clears it after the
 * watcher has been told to finish and joined. The Monitor holds references to the jobs, signals,
 * sink and options, so none of them may end before the join.
 */
#include "cli/crawl_run.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "backend/orchestrator/active_session.h"
#include "backend/platform/events.h"

namespace brightwren::cli {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A snapshot of one progress event; seen stays false until the first event arrives, so draw prints
// nothing before there are real numbers.
struct Progress {
  int64_t crawled = 0;
  int64_t maxPages = 0;
  int64_t queued = 0;
  double rate = 0;
  bool seen = false;
};

// Keeps the latest "onCrawlProgress" payload. Thread-safe.
class ProgressSink : public platform::EventSink {
 public:
  // A field missing from the payload reads as zero. The payload is decoded before the lock is
  // taken, so the lock only guards the copy into latest.
  void Emit(std::string_view name, const Json& payload) override {
    if (name != "onCrawlProgress" || !payload.is_object()) return;
    Progress p;
    p.crawled = payload.value("crawled", int64_t{0});
    p.maxPages = payload.value("maxPages", int64_t{0});
    p.queued = payload.value("queueLen", int64_t{0});
    p.rate = payload.value("rate", 0.0);
    p.seen = true;
    std::scoped_lock lock(mu);
    latest = p;
  }

  Progress Latest() const {
    std::scoped_lock lock(mu);
    return latest;
  }

 private:
  mutable std::mutex mu;  // Guards latest.
  Progress latest;
};

// Whole seconds only, with hours shown from one hour up: 3725 s gives "1:02:05", and 125 s gives
// "2:05".
std::string clockText(Clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::string barLine(const Progress& p, Clock::duration elapsed, bool paused) {
  constexpr int kWidth = 24;
  std::string line;
  if (p.maxPages > 0) {
    // Multiplying before dividing keeps integer precision, and the cap keeps a count past the
    // limit inside the bar: 30 of 120 pages gives 30*24/120 = 6 "#" and 18 ".".
    int filled = static_cast<int>(std::min<int64_t>(kWidth, p.crawled * kWidth / p.maxPages));
    line = "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] ";
    line += fmt::format("{}/{} pages", p.crawled, p.maxPages);
  } else {
    line = fmt::format("{} pages", p.crawled);
  }
  line += fmt::format("  {} queued  {:.1f} pages/s  {}", p.queued, p.rate, clockText(elapsed));
  if (paused) line += "  (pausing)";
  return line;
}

std::string plainLine(const Progress& p, Clock::duration elapsed, bool paused) {
  std::string limit = p.maxPages > 0 ? fmt::format(" of at most {}", p.maxPages) : "";
  return fmt::format("progress: {} pages crawled{}, {} queued, {:.1f} pages/s, {} elapsed{}", p.crawled, limit,
                     p.queued, p.rate, clockText(elapsed), paused ? ", pausing" : "");
}

// A phase only moves forward: running to pausing on a press, pausing to draining once PauseCrawl
// succeeds, and pausing or draining to stopped.
enum class Phase { kRunning, kPausing, kDraining, kStopped };

// The watcher beside the blocking start call: draws progress and turns
// Ctrl+C into pause, drain and stop.
class Monitor {
 public:
  Monitor(api::JobsAPI& jobs, SignalWatcher& signals, const ProgressSink& sink, const RunOptions& options,
          Clock::time_point start, std::string sessionID)
      : jobs_(jobs), signals_(signals), sink_(sink), options_(options), start_(start), sessionID_(std::move(sessionID)) {}

  // seen carries the press count that WaitFor returned into the next wait, which lasts up to 100
  // ms. The session ID is looked up each round until one is found. Drawing waits 200 ms for the
  // live bar, or PlainInterval for plain lines, after the start and after each draw.
  void Run() {
    int seen = 0;
    Clock::time_point nextDraw = start_ + (options_.LiveBar ? 200ms : options_.PlainInterval);
    while (!done_) {
      seen = signals_.WaitFor(seen, 100ms, [this] { return done_.load(); });
      if (done_) break;
      if (sessionID_.empty()) sessionID_ = orchestrator::GetActiveSessionID();
      step(seen);
      if (phase_ == Phase::kStopped) break;
      Clock::time_point now = Clock::now();
      if (now >= nextDraw) {
        draw(now);
        nextDraw = now + (options_.LiveBar ? 200ms : options_.PlainInterval);
      }
    }
    clearBar();
  }

  // Called once start has returned; Notify wakes the wait so Run sees done_ without sitting out
  // its interval.
  void Finish() {
    done_ = true;
    signals_.Notify();
  }

  // True after any press, even when the run then ended on its own before a stop.
  bool interrupted() const { return phase_ != Phase::kRunning; }
  const std::string& sessionID() const { return sessionID_; }

 private:
  // A pause is retried every round until PauseCrawl succeeds. Draining ends in a stop on a second
  // press, once crawled has not changed for Quiet, or once MaxDrain has passed since the first
  // press. With Quiet at 2000 ms, crawled at 50 at 10.0 s and still 50 at 12.0 s stops the run.
  void step(int presses) {
    Clock::time_point now = Clock::now();
    if (presses > 0 && phase_ == Phase::kRunning) {
      phase_ = Phase::kPausing;
      pauseAsked_ = now;
      // The message is printed only when the first round that sees a press sees exactly one.
      if (presses == 1) say("Pausing: letting the pages in flight finish (press Ctrl+C again to stop at once)...");
    }
    if (phase_ == Phase::kPausing) {
      if (jobs_.PauseCrawl()) {
        phase_ = Phase::kDraining;
        lastChange_ = now;
        lastCrawled_ = sink_.Latest().crawled;
      } else if (presses >= 2 || now - pauseAsked_ >= 1s) {
        // No crawl loop to pause yet (the run is still being seeded): stop
        // it before it starts.
        stop();
        return;
      }
    }
    if (phase_ == Phase::kDraining) {
      int64_t crawled = sink_.Latest().crawled;
      if (crawled != lastCrawled_) {
        lastCrawled_ = crawled;
        lastChange_ = now;
      }
      if (presses >= 2 || now - lastChange_ >= options_.Quiet || now - pauseAsked_ >= options_.MaxDrain) stop();
    }
  }

  // The session ID is fetched before ClearCrawl, while the run is still the active one. kStopped
  // is set first, so Run leaves its loop as soon as step returns.
  void stop() {
    if (sessionID_.empty()) sessionID_ = orchestrator::GetActiveSessionID();
    say("Stopping: writing what was crawled...");
    phase_ = Phase::kStopped;
    // Returns once the run has ended and its session is finalised.
    jobs_.ClearCrawl();
  }

  void draw(Clock::time_point now) {
    Progress p = sink_.Latest();
    if (!p.seen) return;
    bool paused = phase_ != Phase::kRunning;
    if (options_.LiveBar) {
      // "\r" goes back to the start of the line and "\x1b[2K" erases it, so each bar replaces the
      // last.
      std::fprintf(options_.Out, "\r\x1b[2K%s", barLine(p, now - start_, paused).c_str());
      barShown_ = true;
    } else {
      std::fprintf(options_.Out, "%s\n", plainLine(p, now - start_, paused).c_str());
    }
    std::fflush(options_.Out);
  }

  // Only erases when a bar was drawn, so plain-line output is never touched.
  void clearBar() {
    if (!barShown_) return;
    std::fputs("\r\x1b[2K", options_.Out);
    std::fflush(options_.Out);
    barShown_ = false;
  }

  void say(const char* text) {
    clearBar();
    std::fprintf(options_.Out, "%s\n", text);
    std::fflush(options_.Out);
  }

  api::JobsAPI& jobs_;
  SignalWatcher& signals_;
  const ProgressSink& sink_;
  const RunOptions& options_;
  const Clock::time_point start_;
  std::string sessionID_;
  std::atomic<bool> done_{false};
  Phase phase_ = Phase::kRunning;
  Clock::time_point pauseAsked_{}, lastChange_{};
  int64_t lastCrawled_ = 0;
  bool barShown_ = false;
};

}  // namespace

// The sink is shared with jobs through SetContext and removed only after the join, so the watcher
// never reads progress that is no longer fed. Seconds covers only the start call. The session ID
// falls back to the active session when the monitor never learned one.
RunOutcome RunCrawl(api::JobsAPI& jobs, SignalWatcher& signals, const std::function<std::string()>& start,
                    std::string knownSessionID, const RunOptions& options) {
  auto sink = std::make_shared<ProgressSink>();
  jobs.SetContext(sink);
  Clock::time_point began = Clock::now();
  Monitor monitor(jobs, signals, *sink, options, began, std::move(knownSessionID));
  // The lambda captures monitor by reference, so the join below must come before monitor leaves
  // scope.
  std::thread watcher([&] { monitor.Run(); });
  RunOutcome outcome;
  outcome.Result = start();
  outcome.Seconds = std::chrono::duration<double>(Clock::now() - began).count();
  monitor.Finish();
  watcher.join();
  jobs.SetContext(nullptr);
  outcome.Interrupted = monitor.interrupted();
  outcome.SessionID = monitor.sessionID();
  if (outcome.SessionID.empty()) outcome.SessionID = orchestrator::GetActiveSessionID();
  return outcome;
}

}  // namespace brightwren::cli
