/*
 * Records a redirect chain from the caller's first fetch, then follows it with its own ranged GETs
 * until a non-redirect, a failed request, a loop, the hop limit or a stop. Hop 1 is built from the
 * caller's values without a request; each later hop requests the previous target and updates
 * FinalURL and FinalStatus before deciding whether to go on. A set of visited normalised URLs,
 * seeded with the initial URL and the first target, catches loops.
 */
#include "backend/crawler/http/redirect_trace.h"

#include <set>

#include "backend/crawler/http/client.h"
#include "backend/crawler/http/custom_headers.h"
#include "backend/crawler/http/header_map.h"
#include "backend/crawler/url/url.h"
#include "backend/project/config.h"

namespace brightwren::http {

RedirectTrace TraceFromHopContext(const RequestContext& ctx, std::string_view initialURL, int64_t firstStatus,
                                  int64_t firstLatencyMs, std::string_view firstTarget) {
  RedirectTrace trace;
  trace.InitialURL = std::string(initialURL);
  trace.FinalURL = std::string(firstTarget);
  trace.FinalStatus = firstStatus;
  trace.Hops.reserve(4);

  storage::RedirectHopRecord first{trace.InitialURL, 1, trace.InitialURL, trace.FinalURL, firstStatus, firstLatencyMs,
                                   false};
  // A redirect back to the same URL is a loop at hop 1, so no request is made.
  if (firstTarget == initialURL) {
    first.IsLoop = true;
    trace.LoopDetected = true;
    trace.Hops.push_back(std::move(first));
    return trace;
  }
  trace.Hops.push_back(std::move(first));

  const project::CrawlConfig& config = RequestConfig(ctx);
  const std::string userAgent = config.UserAgent.empty() ? std::string(kDefaultUserAgent) : config.UserAgent;
  std::vector<HeaderField> customHeaders;
  // Names are canonicalised before the duplicate check, so a later line replaces an earlier one in
  // any case: "X-A: 1" then "x-a: 2" leaves only X-A: 2.
  for (auto& [name, value] : ParseRendererHeaders(config.CustomHeaders)) {
    std::string key = CanonicalHeaderKey(name);
    std::erase_if(customHeaders, [&](const HeaderField& f) { return f.Name == key; });
    customHeaders.push_back({std::move(key), value});
  }
  // The limit counts hop 1, so with 10 at most nine requests are made, for hops 2 to 10.
  const int64_t maxHops = config.MaxRedirectHops < 1 ? 10 : config.MaxRedirectHops;

  std::set<std::string, std::less<>> visited{trace.InitialURL, trace.FinalURL};
  std::string current = trace.FinalURL;
  for (int64_t i = 2; i <= maxHops; ++i) {
    if (ctx.Stop.stop_requested()) break;
    Request request;
    request.URL = current;
    request.UserAgent = userAgent;
    request.Range = "0-1024";
    request.Timeout = clientTimeout(config.TimeoutSec);
    request.Pool = PoolKind::kTrace;
    if (InSite(current, ctx)) request.Headers = customHeaders;

    Response resp = Perform(request);
    // FinalURL and FinalStatus keep the previous hop's values.
    if (resp.MalformedURL) break;  // No request could be made: no hop to record.
    if (!resp.Received) {
      // A transport failure ends the chain with a status-0 hop that has no target, and that hop
      // becomes the final URL.
      trace.Hops.push_back({trace.InitialURL, i, current, "", 0, resp.ElapsedMs, false});
      trace.FinalStatus = 0;
      trace.FinalURL = current;
      break;
    }
    // The hop is asked for its first bytes only; a server that honours the
    // range answers 206 for a resource that is there, which is a 200.
    const int64_t status = resp.StatusCode == 206 ? 200 : resp.StatusCode;
    trace.FinalStatus = status;
    trace.FinalURL = current;
    std::string_view location = HeaderValue(resp.Headers, "Location");
    // The range test uses the raw status; a 3xx without Location is recorded as a final hop with
    // no target.
    if (resp.StatusCode < 300 || resp.StatusCode > 399 || location.empty()) {
      trace.Hops.push_back({trace.InitialURL, i, current, "", status, resp.ElapsedMs, false});
      break;
    }
    // Resolving against the current URL and normalising lets a relative Location and its absolute
    // form match in visited.
    std::string target = url::Normalize(url::ResolveAbsolute(current, location));
    const bool loop = visited.contains(target);
    trace.Hops.push_back({trace.InitialURL, i, current, target, resp.StatusCode, resp.ElapsedMs, loop});
    if (loop) {
      trace.LoopDetected = true;
      break;
    }
    // The last allowed hop still redirected: it is recorded, and the chain ends there as cut off
    // rather than finished.
    if (i == maxHops) {
      trace.MaxHopsReached = true;
      break;
    }
    visited.insert(target);
    current = std::move(target);
  }
  return trace;
}

}  // namespace brightwren::http
