#pragma once

// The sample site of "brightwren demo": a small garden-tools shop of a few
// dozen pages, built in code so the program needs no files beside it, with
// at least one example of every kind of issue the audit reports. It is
// served on 127.0.0.1 at a port the system picks.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/error.h"

namespace brightwren::cli {

struct DemoResponse {
  int Status = 200;
  std::string ContentType = "text/html; charset=utf-8";
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
};

// Every response of the site by path, for a server at `origin`
// ("http://127.0.0.1:8080", no trailing slash). Other paths are 404s.
std::map<std::string, DemoResponse> DemoPages(const std::string& origin);

// The site on a loopback HTTP server; stopped and joined when destroyed.
class DemoSite {
 public:
  static Result<std::unique_ptr<DemoSite>> Start();
  ~DemoSite();
  DemoSite(const DemoSite&) = delete;
  DemoSite& operator=(const DemoSite&) = delete;

  // The origin followed by `path`.
  std::string URL(std::string_view path = "/") const;

 private:
  struct Server;
  explicit DemoSite(std::unique_ptr<Server> server);
  std::unique_ptr<Server> server_;
};

}  // namespace brightwren::cli
