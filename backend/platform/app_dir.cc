/*
 * Finds the per-user data folder and checks it: AppDataDir picks the path from the environment,
 * EnsureDir creates it, CheckWritable proves a file can be written there, and FreeBytes reports
 * the room left.
 */
#include "backend/platform/app_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace brightwren::platform {

namespace {

std::filesystem::path configBaseDir() {
  // XDG_CONFIG_HOME counts only when it is absolute, and HOME only when it is non-empty; otherwise
  // the working folder is the base.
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
    // An absolute path's first component is "/", and a trailing slash yields an empty last
    // component; neither is passed to mkdir.
    if (part.empty() || part == "/") continue;
    // EEXIST is accepted for any existing entry, so the stat below is what proves that the final
    // path is a directory.
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
      return Errorf("mkdir {}: {}", partial.string(), std::strerror(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Errorf("stat {}: {}", dir.string(), std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Errorf("mkdir {}: not a directory", dir.string());
  return {};
}

Error CheckWritable(const std::filesystem::path& dir) {
  // The process id in the probe name keeps two processes checking the same folder from removing
  // each other's file.
  const std::filesystem::path probe = dir / (".write-check-" + std::to_string(::getpid()));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("{}", std::strerror(errno));
  const bool wrote = ::write(fd, "x", 1) == 1 && ::fsync(fd) == 0;
  // errno is saved here because close and unlink may overwrite it.
  const int writeErr = errno;
  ::close(fd);
  ::unlink(probe.c_str());
  if (!wrote) return Errorf("{}", std::strerror(writeErr));
  return {};
}

Result<uint64_t> FreeBytes(const std::filesystem::path& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return Errorf("statvfs {}: {}", path.string(), std::strerror(errno));
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

}  // namespace brightwren::platform
