#include "backend/platform/disk.h"

#include <sys/statvfs.h>

#include <system_error>

namespace brightwren::platform {

uint64_t FreeSpaceBytes(const std::filesystem::path& path) {
  std::filesystem::path at = path.empty() ? std::filesystem::path(".") : path;
  std::error_code ec;
  // Walk up to a folder that exists; the bound keeps a strange path from looping.
  for (int i = 0; i < 256 && !std::filesystem::exists(at, ec); ++i) {
    std::filesystem::path parent = at.parent_path();
    if (parent.empty() || parent == at) {
      at = ".";
      break;
    }
    at = parent;
  }
  struct statvfs st {};
  if (::statvfs(at.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace brightwren::platform
