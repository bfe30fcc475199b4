// Times one project operation on a large crawl, for bench_projects.sh, which
// runs each under /usr/bin/time -v for its peak memory:
//
//   project_bench compare BASELINE CURRENT   # two crawl databases or archives
//   project_bench save DB ARCHIVE            # the crawl in DB as a project file
//   project_bench open ARCHIVE               # unpack into the work folder and switch to it
//
// Prints one line: what ran, its wall time, and what it produced.

#include <chrono>
#include <cstdio>
#include <string>

#include "backend/project/compare.h"
#include "backend/project/project.h"
#include "backend/project/project_file.h"
#include "backend/storage/database.h"

using namespace brightwren;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int fail(const std::string& message) {
  std::fprintf(stderr, "project_bench: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string op = argc > 1 ? argv[1] : "";
  auto start = std::chrono::steady_clock::now();
  if (op == "compare" && argc == 4) {
    Result<project::DiffSummary> d = project::CompareTwoCrawls(argv[2], argv[3], "", "");
    if (!d.ok()) return fail(d.error().message());
    std::printf("compare %.2f s: %lld and %lld pages, %zu added, %zu removed, %zu status and %zu title changes\n",
                secondsSince(start), static_cast<long long>(d->TotalBaseline), static_cast<long long>(d->TotalCurrent),
                d->AddedPages.size(), d->RemovedPages.size(), d->StatusChanges.size(), d->TitleChanges.size());
    return 0;
  }
  if (op == "save" && argc == 4) {
    if (Error err = storage::SwitchDatabase(argv[2])) return fail(err.message());
    start = std::chrono::steady_clock::now();
    if (Error err = project::Save(*project::CurrentProject(), argv[3])) return fail(err.message());
    std::printf("save %.2f s\n", secondsSince(start));
    return 0;
  }
  if (op == "open" && argc == 3) {
    Result<std::shared_ptr<project::Project>> p = project::Load(argv[2]);
    if (!p.ok()) return fail(p.error().message());
    Result<int64_t> pages = storage::GetTotalPagesCount();
    std::printf("open %.2f s: %lld pages\n", secondsSince(start), static_cast<long long>(pages.ok() ? *pages : -1));
    return 0;
  }
  return fail("usage: project_bench compare BASELINE CURRENT | save DB ARCHIVE | open ARCHIVE");
}
