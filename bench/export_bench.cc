// export_bench: one export of a whole crawl database, as the interface runs
// it, timed from the call to the finished file (or clipboard text).
//
//   export_bench --db /tmp/crawl_1m.db --mode csv|xlsx|clipboard [--out DIR]
//
// One mode a run, so that the peak memory the calling script measures
// (/usr/bin/time) belongs to that mode alone. Prints one line: mode, rows,
// seconds, bytes written and the peak resident size seen by the process.

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <CLI/CLI.hpp>

#include "backend/api/export.h"
#include "backend/api/results_api.h"
#include "backend/storage/database.h"

namespace brightwren {
namespace {

// Keeps the clipboard text and tells when the copy has finished.
class ClipboardSink : public platform::Shell {
 public:
  void Emit(std::string_view name, const Json& payload) override {
    std::scoped_lock lock(mu);
    if (name == "clipboard:complete" || name == "clipboard:error") {
      done_ = true;
      outcome_ = std::string(name) + " " + payload.dump();
      finished_.notify_all();
    }
  }
  Result<std::string> SaveFileDialog(const platform::DialogOptions&) override { return std::string(); }
  Result<std::string> OpenFileDialog(const platform::DialogOptions&) override { return std::string(); }
  Result<std::string> OpenDirectoryDialog(const platform::DialogOptions&) override { return std::string(); }
  Error SetClipboardText(std::string text) override {
    std::scoped_lock lock(mu);
    bytes_ = text.size();
    return {};
  }
  void ToggleFullScreen() override {}
  void Quit() override {}

  // Waits at most ten minutes; the outcome event and the text's size.
  std::pair<std::string, size_t> Wait() {
    std::unique_lock lock(mu);
    finished_.wait_for(lock, std::chrono::minutes(10), [&] { return done_; });
    return {done_ ? outcome_ : "timed out", bytes_};
  }

 private:
  std::mutex mu;  // Guards the fields below.
  std::condition_variable finished_;
  bool done_ = false;
  std::string outcome_;
  size_t bytes_ = 0;
};

uintmax_t sizeOfFiles(const std::filesystem::path& dir) {
  uintmax_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

int run(const std::string& db, const std::string& mode, const std::string& out) {
  if (Error err = storage::SwitchDatabase(db, {.readOnly = true})) {
    std::fprintf(stderr, "export_bench: %s\n", err.message().c_str());
    return 1;
  }
  api::ResultsAPI results;
  auto start = std::chrono::steady_clock::now();
  std::string detail;
  int64_t rows = 0;
  if (mode == "clipboard") {
    auto sink = std::make_shared<ClipboardSink>();
    results.SetContext(sink);
    Result<int64_t> count = results.CopyTableToClipboard({});
    if (!count.ok()) {
      std::fprintf(stderr, "export_bench: %s\n", count.error().message().c_str());
      return 1;
    }
    rows = *count;
    auto [outcome, bytes] = sink->Wait();
    detail = outcome + ", " + std::to_string(bytes) + " bytes of text";
  } else {
    std::filesystem::create_directories(out);
    Result<std::string> path = results.ExecuteExport({.Directory = out, .FileName = "bench", .Format = mode});
    if (!path.ok()) {
      std::fprintf(stderr, "export_bench: %s\n", path.error().message().c_str());
      return 1;
    }
    (void)storage::WithDB([&](storage::Database& d) -> Error {
      Result<int64_t> all = d.QueryInt("SELECT COUNT(*) FROM pages");
      rows = all.ok() ? *all : 0;
      return {};
    });
    detail = *path + ", " + std::to_string(sizeOfFiles(out)) + " bytes written";
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%-9s %9lld rows %7.2f s  peak RSS %6.1f MB  (%s)\n", mode.c_str(), static_cast<long long>(rows),
              seconds, static_cast<double>(usage.ru_maxrss) / 1024.0, detail.c_str());
  return 0;
}

}  // namespace
}  // namespace brightwren

int main(int argc, char** argv) {
  std::string db, mode = "csv", out = "/tmp/export_bench";
  CLI::App app("Times one export of a crawl database");
  app.add_option("--db", db, "crawl database")->required();
  app.add_option("--mode", mode, "what to export to")->check(CLI::IsMember({"csv", "tsv", "xlsx", "clipboard"}));
  app.add_option("--out", out, "folder for the exported files");
  CLI11_PARSE(app, argc, argv);
  return brightwren::run(db, mode, out);
}
