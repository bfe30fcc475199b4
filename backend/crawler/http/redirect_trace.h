#pragma once

// Walks a redirect chain hop by hop after the page pipeline's fetch got a
// redirect, recording every hop.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/crawler/http/fetcher.h"
#include "backend/storage/records.h"

namespace brightwren::http {

struct RedirectTrace {
  std::string InitialURL;   // The URL whose fetch answered with a redirect.
  std::string FinalURL;     // The URL of the last hop requested.
  int64_t FinalStatus = 0;  // That hop's status; 0 when its request failed.
  std::vector<storage::RedirectHopRecord> Hops;  // Numbered 1, 2, ... without gaps.
  bool LoopDetected = false;
  bool MaxHopsReached = false;
};

// The chain that starts with the caller's own fetch of initialURL, which got
// firstStatus after firstLatencyMs and pointed (resolved and normalised) at
// firstTarget. Later hops are GET requests on the tracer's own pool, never
// following redirects, with Range bytes=0-1024; a hop inside ctx's site also
// carries the custom headers (the renderer's reading of them, names in
// canonical form); no hop carries Basic credentials. The trace stops at a
// loop, at ctx's configuration's maxRedirectHops (10 when below 1), at a
// failed request (a status-0 hop), at a non-redirect, or before the next hop
// once ctx.Stop is requested.
RedirectTrace TraceFromHopContext(const RequestContext& ctx, std::string_view initialURL, int64_t firstStatus,
                                  int64_t firstLatencyMs, std::string_view firstTarget);

}  // namespace brightwren::http
