#pragma once

// Project archives: a ZIP file holding manifest.json (the project's manifest,
// indented by two spaces) and crawl_data.db (a consistent snapshot of the
// crawl database), in that order, both deflated, with no folders, no comment
// and no modification times.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "backend/error.h"
#include "backend/platform/disk.h"
#include "backend/project/project.h"

namespace brightwren::project {

inline constexpr const char* kProjectExtension = ".brightwren";
inline constexpr const char* kManifestEntry = "manifest.json";
inline constexpr const char* kDatabaseEntry = "crawl_data.db";

// Writes the archive to destination + ".tmp" and then puts it in the
// destination's place. The database is copied through SQLite (VACUUM INTO a
// temporary file beside the destination), so a crawl writing to it meanwhile,
// or pages still in its write-ahead log, never leave a torn copy.
Error PackProject(const std::string& dbPath, const std::string& destination, const ProjectManifest& manifest);

struct UnpackOptions {
  // Free bytes of the target's volume; a database entry larger than this is
  // refused before anything is written. Tests pass a smaller figure.
  std::function<uint64_t(const std::filesystem::path&)> freeSpace = platform::FreeSpaceBytes;
  // manifest.json is read into memory: larger entries are refused.
  uint64_t maxManifestBytes = 16 << 20;
};

struct UnpackedProject {
  ProjectManifest Manifest;
  std::string DBPath;  // target/crawl_data.db; not written when the archive has no such entry.
};

// Reads an archive into `target` (created when missing). Entries are found by
// their lexically cleaned name; other names are ignored, and a later entry of
// a name replaces an earlier one. Archives are untrusted: a name that would
// leave the target folder, an entry that inflates past its declared size and
// a database that would not fit the free space are refused, and the only file
// ever written is target/crawl_data.db.
Result<UnpackedProject> UnpackProject(const std::string& archive, const std::string& target,
                                      const UnpackOptions& options = {});

}  // namespace brightwren::project
