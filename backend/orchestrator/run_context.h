#pragma once

// What one crawl run works with. The engine builds it once when the run
// starts and hands it down to the run's parts, so none of them reaches for
// the current configuration, writer or event sink while the run is under
// way: a setting saved mid-run applies to the next run, and a run's parts
// can be built and tested on their own.

#include <memory>
#include <stop_token>
#include <string>

#include "backend/crawler/http/fetcher.h"
#include "backend/platform/events.h"
#include "backend/project/config.h"
#include "backend/storage/batch_writer.h"

namespace brightwren::orchestrator {

class AssetVerifier;

// Owned by the engine for the whole run; every thread of the run reads it,
// none writes it once the workers have started.
struct RunContext {
  // The configuration the run started with. Never null.
  std::shared_ptr<const project::CrawlConfig> Config;
  // The normalised start URL (a list's first URL): what counts as the site.
  std::string StartURL;
  // Where credentials and custom headers may go: the start URL's site, or
  // every listed URL's in a list crawl. Never null.
  std::shared_ptr<const url::SiteSet> Sites;
  // Where the run's rows go; null stores nothing.
  std::shared_ptr<storage::BatchWriter> Writer;
  // The run's image checks; null when the configuration checks no images.
  std::shared_ptr<AssetVerifier> Verifier;
  // Where progress goes; null drops it.
  std::shared_ptr<platform::EventSink> Events;
  // The page renderer Fetch hands pages to when the configuration renders.
  http::RenderHook Render;

  // The fetcher's context for a page of this run: credentials stay inside
  // the run's sites (their subdomains when the configuration crawls them),
  // and `stop` ends back-off waits.
  http::RequestContext Request(std::stop_token stop = {}) const {
    return http::RequestContext{Sites, std::move(stop), Render, Config};
  }
};

}  // namespace brightwren::orchestrator
