#pragma once

// The application-data folder and the other per-user folders.

#include <cstdint>
#include <filesystem>

#include "backend/error.h"

namespace brightwren::platform {

// The environment variable that, when set, names the application-data folder
// itself; tests point it at a temporary folder.
inline constexpr const char* kDataDirEnv = "BRIGHTWREN_DATA_DIR";

// The user's configuration folder joined with "Brightwren":
// $XDG_CONFIG_HOME/Brightwren, else ~/.config/Brightwren, else ./Brightwren.
// Not created; see EnsureDir.
std::filesystem::path AppDataDir();

// Creates `dir` with all missing parents, permission bits 0755.
Error EnsureDir(const std::filesystem::path& dir);

// An error unless a file can be created, written and removed in `dir`.
Error CheckWritable(const std::filesystem::path& dir);

// Bytes an unprivileged user may still write on the volume that holds `path`.
Result<uint64_t> FreeBytes(const std::filesystem::path& path);

}  // namespace brightwren::platform
