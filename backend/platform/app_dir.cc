#include "backend/platform/app_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace brightwren::platform {

namespace {

std::filesystem::path configBaseDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0')
    return std::filesystem::path(home) / ".config";
  return ".";
}

}  // namespace

std::filesystem::path AppDataDir() {
  if (const char* dir = std::getenv(kDataDirEnv); dir && dir[0] != '\0') return dir;
  return configBaseDir() / "Brightwren";
}

Error EnsureDir(const std::filesystem::path& dir) {
  // mkdir -p by hand so every created level gets exactly 0755 (before umask).
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
      return Errorf("mkdir {}: {}", partial.string(), std::strerror(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Errorf("stat {}: {}", dir.string(), std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Errorf("mkdir {}: not a directory", dir.string());
  return {};
}

}  // namespace brightwren::platform
