// Scale run of the frontier: pushes many distinct URLs over many hosts
// through PushBatch with the default in-memory limit (so nearly all of them
// go through the overflow store in the crawl database), then pops and
// releases them all with no politeness delay. Prints the push and pop rates
// and the peak resident memory of the whole run.
//
//   frontier_benchmark [--urls N] [--hosts H] [--batch B] [--in-memory N]
//                      [--without-host-index] [--dir PATH]
//
// --in-memory raises the in-memory limit (default 50000), so a run can
// measure admission alone; --without-host-index drops idx_overflow_host from
// the benchmark's own database, to show what that index costs the spills.
// Rates are given per second of wall-clock time and per second of process
// CPU time (the latter is what a busy machine does not distort), and the CPU
// time per URL is split between the pushing or popping thread and the
// frontier's writer thread: on two idle cores, the larger of the two bounds
// the wall-clock rate.

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "backend/frontier/frontier.h"
#include "backend/storage/database.h"

namespace {

using Clock = std::chrono::steady_clock;

// A field of /proc/self/status in kB (VmHWM: peak resident memory).
int64_t statusKB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double threadCPUSeconds() { return cpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

}  // namespace

int main(int argc, char** argv) {
  using namespace brightwren;
  int64_t urls = 10'000'000, hosts = 1000, batchSize = 1000, inMemory = 50000;
  bool withoutHostIndex = false;
  std::string dir;
  for (int i = 1; i < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--without-host-index") {
      withoutHostIndex = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      fmt::print(stderr, "flag {} needs a value\n", flag);
      return 2;
    }
    if (flag == "--urls") urls = std::atoll(argv[i + 1]);
    else if (flag == "--in-memory") inMemory = std::atoll(argv[i + 1]);
    else if (flag == "--hosts") hosts = std::atoll(argv[i + 1]);
    else if (flag == "--batch") batchSize = std::atoll(argv[i + 1]);
    else if (flag == "--dir") dir = argv[i + 1];
    else {
      fmt::print(stderr, "unknown flag {}\n", flag);
      return 2;
    }
  }
  bool ownDir = dir.empty();
  if (ownDir) {
    std::string pattern = (std::filesystem::temp_directory_path() / "frontier-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    dir = pattern;
  }
  std::string dbPath = (std::filesystem::path(dir) / "crawl.db").string();
  if (Error err = storage::SwitchDatabase(dbPath)) {
    fmt::print(stderr, "{}\n", err.message());
    return 1;
  }

  auto f = frontier::NewFrontier(0, 3, inMemory);
  if (withoutHostIndex) {
    Error err = storage::WithDB([](storage::Database& db) { return db.Exec("DROP INDEX IF EXISTS idx_overflow_host"); });
    if (err) fmt::print(stderr, "{}\n", err.message());
  }
  fmt::print("urls {}, hosts {}, batch {}, in-memory limit {}{}, database {}\n", urls, hosts, batchSize,
             f->MaxInMemory(), withoutHostIndex ? ", without idx_overflow_host" : "", dbPath);

  // Only the PushBatch calls are timed, not making up the URLs, and then the
  // wait for the writer thread to write the chunks it still holds. The CPU
  // time is the whole process's over the push phase (the writer works on
  // while the URLs are made up) less the main thread's making up the URLs.
  Clock::duration pushWall{};
  double makeCPU = 0, admitCPU = 0;  // The main thread's.
  double phaseCPUStart = cpuSeconds();
  Clock::time_point phaseStart = Clock::now();
  int64_t placed = 0;
  std::vector<frontier::Item> batch;
  for (int64_t i = 0; i < urls;) {
    double makeStart = threadCPUSeconds();
    batch.clear();
    batch.reserve(batchSize);
    for (int64_t end = std::min(urls, i + batchSize); i < end; ++i)
      batch.push_back({fmt::format("https://host{}.example.com/section-{}/page-{}.html", i % hosts, i % 97, i), 1, 1});
    makeCPU += threadCPUSeconds() - makeStart;
    Clock::time_point start = Clock::now();
    double admitStart = threadCPUSeconds();
    placed += f->PushBatch(std::move(batch));
    admitCPU += threadCPUSeconds() - admitStart;
    pushWall += Clock::now() - start;
  }
  Clock::time_point drainStart = Clock::now();
  f->WaitForSpills();
  pushWall += Clock::now() - drainStart;
  double pushCPU = cpuSeconds() - phaseCPUStart - makeCPU;
  double phaseSeconds = seconds(Clock::now() - phaseStart);
  double pushSeconds = seconds(pushWall);
  int64_t pending = f->PendingCount();
  fmt::print("pushed   {} URLs in {:.2f} s: {:.0f} pushes/s; {:.2f} s of CPU: {:.0f} pushes per CPU second\n", urls,
             pushSeconds, urls / pushSeconds, pushCPU, urls / pushCPU);
  fmt::print("         {:.3f} us of CPU per URL on the pushing thread, {:.3f} us on the frontier's writer\n",
             admitCPU / urls * 1e6, (pushCPU - admitCPU) / urls * 1e6);
  fmt::print("         {} placed in memory directly, {} admitted in all; {:.2f} s with making up the URLs\n", placed,
             pending, phaseSeconds);
  fmt::print("         peak resident memory so far {:.1f} MB, database {:.0f} MB\n", statusKB("VmHWM") / 1024.0,
             std::filesystem::file_size(dbPath) / 1048576.0);

  Clock::time_point start = Clock::now();
  double cpuStart = cpuSeconds();
  double popThreadStart = threadCPUSeconds();
  int64_t popped = 0;
  while (std::optional<frontier::Item> item = f->Pop()) {
    f->Release(*item);
    ++popped;
  }
  double popSeconds = seconds(Clock::now() - start);
  double popCPU = cpuSeconds() - cpuStart;
  double popThreadCPU = threadCPUSeconds() - popThreadStart;
  fmt::print("popped   {} URLs in {:.2f} s: {:.0f} pops/s; {:.2f} s of CPU: {:.0f} pops per CPU second (pop and release)\n",
             popped, popSeconds, popped / popSeconds, popCPU, popped / popCPU);
  fmt::print("         {:.3f} us of CPU per URL on the popping thread, {:.3f} us on the frontier's writer\n",
             popThreadCPU / popped * 1e6, (popCPU - popThreadCPU) / popped * 1e6);
  fmt::print("peak resident memory (VmHWM) {:.1f} MB\n", statusKB("VmHWM") / 1024.0);

  f.reset();
  if (ownDir) std::filesystem::remove_all(dir);
  return popped == pending && pending == urls ? 0 : 1;
}
