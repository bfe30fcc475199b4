#pragma once

// Process metrics, releasing free memory, heap profiles, and the two fetch
// counters the crawl workers raise.

#include <cstdint>
#include <string>

#include "backend/error.h"
#include "backend/json.h"

namespace brightwren::telemetry {

// A snapshot. On Linux: AllocMB is what the allocator has handed out and not
// taken back; TotalAllocMB is the peak resident size (VmHWM, never
// decreasing); SysMB the resident size (VmRSS); NumGC counts completed
// releases of free memory; NumThreads the live threads (at least 1).
struct SystemMetrics {
  double AllocMB = 0;
  double TotalAllocMB = 0;
  double SysMB = 0;
  uint32_t NumGC = 0;
  int64_t NumThreads = 1;
  int64_t TotalBytes = 0;  // Response-body bytes fetched by crawl workers since start.
  int64_t Requests = 0;    // Fetches made by crawl workers since start.
};

void to_json(Json& j, const SystemMetrics& m);

// Raised by the crawl workers' fetch stage only: one request per fetch
// whatever its outcome, and the body length when a body came back.
void CountFetch(int64_t bodyBytes);

SystemMetrics GetSystemMetrics();

// Returns free memory to the operating system, then takes a snapshot.
SystemMetrics FreeSystemMemory();

// Whether the allocator hands the memory it frees back to the operating
// system at once instead of keeping it for reuse (tcmalloc's aggressive
// decommit): a crawl's parsing buffers then do not stay resident through the
// post-crawl analysis. Returns the previous setting; does nothing, and
// returns false, without tcmalloc (the sanitizer builds).
bool SetPromptMemoryRelease(bool on);

// Writes diagnostics/heap_<unix seconds>.pprof and returns its path. Needs
// the tcmalloc build (the release preset); a sampled profile has entries when
// the process runs with TCMALLOC_SAMPLE_PARAMETER set (e.g. 524288).
Result<std::string> DumpHeapProfile();

}  // namespace brightwren::telemetry
