/*
 * Writes each log entry as one JSON line appended to a file that a Logger opens once, with a
 * process-wide instance kept in the data folder's logs directory. Encoding happens before the
 * mutex is taken, and only the single write(2) runs under it.
 */
#include "backend/telemetry/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backend/json.h"
#include "backend/platform/app_dir.h"
#include "backend/platform/clock.h"

namespace brightwren::telemetry {

Logger::Logger(std::string path) : filePath_(std::move(path)) {
  // O_APPEND places every write at the file's current end, so existing lines are kept and no
  // writer overwrites another's lines.
  logFile_ = ::open(filePath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (logFile_ < 0) std::fprintf(stderr, "[TELEMETRY] Failed opening log file: %s\n", std::strerror(errno));
}

Logger::~Logger() {
  if (logFile_ >= 0) ::close(logFile_);
}

void Logger::Write(LogLevel level, std::string_view message, const LogFields& fields) {
  Json entry{{"timestamp", platform::FormatRFC3339(std::chrono::system_clock::now())},
             {"level", level},
             {"message", message}};
  // Fields that are not an object, or an empty object, are left out of the entry.
  if (fields.is_object() && !fields.empty()) entry["fields"] = fields;
  std::string line;
  try {
    // Invalid UTF-8 from a crawled page is replaced rather than losing the entry.
    line = entry.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception&) {
    return;
  }
  line += '\n';
  std::scoped_lock lock(mu);
  if (logFile_ < 0) return;
  ssize_t written = ::write(logFile_, line.data(), line.size());
  (void)written;  // Write errors are dropped by design.
}

Logger& GetLogger() {
  // Created once, thread-safely, as a function-local static and never deleted, so logging still
  // works while other statics are being destroyed.
  static Logger* logger = [] {
    std::filesystem::path dir = platform::AppDataDir() / "logs";
    platform::EnsureDir(dir).Ignore();  // Opening the file reports the failure.
    return new Logger((dir / "crawler.log").string());
  }();
  return *logger;
}

void LogInfo(std::string_view message, const LogFields& fields) { GetLogger().Write(kInfo, message, fields); }

void LogWarn(std::string_view message, const LogFields& fields) { GetLogger().Write(kWarn, message, fields); }

}  // namespace brightwren::telemetry
