#pragma once

// The structured log: one JSON object per line, appended to
// logs/crawler.log in the application-data folder. Process-wide; any thread
// may log.

#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brightwren::telemetry {

// "INFO" or "WARN".
using LogLevel = std::string_view;
inline constexpr LogLevel kInfo = "INFO";
inline constexpr LogLevel kWarn = "WARN";

// Structured details of an entry; keys are written in ascending order.
using LogFields = nlohmann::json;

class Logger {
 public:
  // Opens (creating, never truncating) the file at `path`; when that fails,
  // says so once on stderr and drops every later entry.
  explicit Logger(std::string path);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // One line: {"timestamp","level","message"[,"fields"]}; "fields" is left
  // out when empty. Encoded before the lock, written in one write(2).
  void Write(LogLevel level, std::string_view message, const LogFields& fields = {});
  const std::string& GetFilePath() const { return filePath_; }

 private:
  std::mutex mu;  // Serialises writes so lines never interleave.
  int logFile_ = -1;
  const std::string filePath_;
};

// The process-wide logger, created on first use.
Logger& GetLogger();

void LogInfo(std::string_view message, const LogFields& fields = {});
void LogWarn(std::string_view message, const LogFields& fields = {});

}  // namespace brightwren::telemetry
