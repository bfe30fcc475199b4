#pragma once

// A window shell for tests: each dialog answers the next scripted path (""
// when none is left, as a cancelled dialog does), and every dialog request
// and event is recorded.

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/platform/shell.h"

namespace brightwren::testing {

class ScriptedShell : public platform::Shell {
 public:
  Result<std::string> SaveFileDialog(const platform::DialogOptions& o) override { return answer("save", o); }
  Result<std::string> OpenFileDialog(const platform::DialogOptions& o) override { return answer("open", o); }
  Result<std::string> OpenDirectoryDialog(const platform::DialogOptions& o) override { return answer("folder", o); }
  Error SetClipboardText(std::string) override { return {}; }
  void ToggleFullScreen() override {}
  void Quit() override {}
  void Emit(std::string_view name, const Json& payload) override {
    std::scoped_lock lock(mu);
    events.emplace_back(std::string(name), payload);
  }

  std::mutex mu;  // Guards the three lists below.
  std::deque<Result<std::string>> answers;
  // "kind|title|default folder|default file name|filter name|pattern..."
  std::vector<std::string> asked;
  std::vector<std::pair<std::string, Json>> events;

 private:
  Result<std::string> answer(const char* kind, const platform::DialogOptions& o) {
    std::scoped_lock lock(mu);
    std::string line = std::string(kind) + "|" + o.Title + "|" + o.DefaultDirectory + "|" + o.DefaultFilename;
    for (const platform::FileFilter& f : o.Filters) line += "|" + f.DisplayName + "|" + f.Pattern;
    asked.push_back(line);
    if (answers.empty()) return std::string();
    Result<std::string> a = answers.front();
    answers.pop_front();
    return a;
  }
};

}  // namespace brightwren::testing
