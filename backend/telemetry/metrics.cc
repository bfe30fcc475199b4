/*
 * Builds snapshots of process memory and threads from /proc/self/status and from the allocator,
 * next to two relaxed atomic fetch counters and a count of releases of free memory. Each allocator
 * call has a tcmalloc branch and a glibc malloc branch, chosen at build time. DumpHeapProfile
 * releases free memory, takes tcmalloc's running or sampled heap profile, and writes it to a new
 * timestamped file in the diagnostics folder; without tcmalloc the profile stays empty and the
 * call fails.
 */
#include "backend/telemetry/metrics.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#ifdef BRIGHTWREN_TCMALLOC
#include <gperftools/heap-profiler.h>
#include <gperftools/malloc_extension.h>
#endif

#include "backend/platform/app_dir.h"
#include "backend/telemetry/logger.h"

namespace brightwren::telemetry {

namespace {

// Plain counts, updated and read with relaxed ordering, since nothing else depends on them.
std::atomic<int64_t> totalBytes{0};
std::atomic<int64_t> requests{0};
std::atomic<uint32_t> releases{0};

// One 1024th; applied twice it turns bytes into MiB, so 3145728 bytes give 3.0.
constexpr double kMiB = 0.0009765625;

double toMiB(double bytes) { return bytes * kMiB * kMiB; }

// Fields of /proc/self/status we report: sizes in kB, the thread count.
struct ProcStatus {
  int64_t rssKb = 0, hwmKb = 0, threads = 1;
};

ProcStatus readProcStatus() {
  ProcStatus s;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    auto value = [&](std::string_view key) -> int64_t {
      // strtoll skips the spaces after the key and stops at ' kB', so 'VmRSS:   5120 kB' gives
      // 5120.
      return std::strtoll(line.c_str() + key.size(), nullptr, 10);
    };
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = value("VmRSS:");
    else if (line.rfind("VmHWM:", 0) == 0) s.hwmKb = value("VmHWM:");
    else if (line.rfind("Threads:", 0) == 0) s.threads = std::max<int64_t>(1, value("Threads:"));
  }
  return s;
}

double allocatedBytes() {
#ifdef BRIGHTWREN_TCMALLOC
  size_t bytes = 0;
  MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &bytes);
  return static_cast<double>(bytes);
#else
  struct mallinfo2 info = mallinfo2();
  // Bytes in use in the heap arenas plus blocks allocated by mmap.
  return static_cast<double>(info.uordblks + info.hblkhd);
#endif
}

void releaseFreeMemory() {
#ifdef BRIGHTWREN_TCMALLOC
  MallocExtension::instance()->ReleaseFreeMemory();
#else
  malloc_trim(0);
#endif
  // Counted only after the release returns, so NumGC counts completed releases.
  ++releases;
}

}  // namespace

void to_json(Json& j, const SystemMetrics& m) {
  j = Json{{"allocMb", m.AllocMB},       {"totalAllocMb", m.TotalAllocMB}, {"sysMb", m.SysMB},
           {"numGc", m.NumGC},           {"numThreads", m.NumThreads},     {"totalBytes", m.TotalBytes},
           {"requests", m.Requests}};
}

void CountFetch(int64_t bodyBytes) {
  requests.fetch_add(1, std::memory_order_relaxed);
  if (bodyBytes > 0) totalBytes.fetch_add(bodyBytes, std::memory_order_relaxed);
}

SystemMetrics GetSystemMetrics() {
  ProcStatus status = readProcStatus();
  SystemMetrics m;
  m.AllocMB = toMiB(allocatedBytes());
  // kB times 1024 gives bytes before the conversion to MiB.
  m.TotalAllocMB = toMiB(static_cast<double>(status.hwmKb) * 1024);
  m.SysMB = toMiB(static_cast<double>(status.rssKb) * 1024);
  m.NumGC = releases.load();
  m.NumThreads = status.threads;
  m.TotalBytes = totalBytes.load();
  m.Requests = requests.load();
  return m;
}

bool SetPromptMemoryRelease(bool on) {
#ifdef BRIGHTWREN_TCMALLOC
  constexpr const char* kProperty = "tcmalloc.aggressive_memory_decommit";
  size_t previous = 0;
  // The old value is read before the new one is set, so the return reflects the state before this
  // call.
  MallocExtension::instance()->GetNumericProperty(kProperty, &previous);
  MallocExtension::instance()->SetNumericProperty(kProperty, on ? 1 : 0);
  return previous != 0;
#else
  (void)on;
  return false;
#endif
}

SystemMetrics FreeSystemMemory() {
  releaseFreeMemory();
  return GetSystemMetrics();
}

Result<std::string> DumpHeapProfile() {
  std::filesystem::path dir = platform::AppDataDir() / "diagnostics";
  if (Error err = platform::EnsureDir(dir)) return err;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  std::string path = (dir / ("heap_" + std::to_string(seconds) + ".pprof")).string();
  // O_TRUNC replaces any earlier file with the same name.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Wrap(Error(std::strerror(errno)), "failed to create heap dump file");
  releaseFreeMemory();
  std::string profile;
#ifdef BRIGHTWREN_TCMALLOC
  if (IsHeapProfilerRunning()) {
    char* text = GetHeapProfile();
    profile = text ? text : "";
    free(text);
  } else {
    MallocExtension::instance()->GetHeapSample(&profile);
  }
#endif
  Error failure;
  // Without tcmalloc nothing fills profile, so the build is given as the reason; a short write
  // reports errno instead.
  if (profile.empty()) {
    failure = Error("heap profiles need the tcmalloc build");
  } else if (::write(fd, profile.data(), profile.size()) != static_cast<ssize_t>(profile.size())) {
    failure = Error(std::strerror(errno));
  }
  if (failure) {
    ::close(fd);
    return Wrap(failure, "failed writing heap profile");
  }
  LogInfo("Heap diagnostic profile written", {{"path", path}});
  ::close(fd);
  return path;
}

}  // namespace brightwren::telemetry
