#pragma once

// Free space on a volume.

#include <cstdint>
#include <filesystem>

namespace brightwren::platform {

// Bytes available to the calling user on the volume that holds `path`; when
// `path` does not exist yet, its nearest existing ancestor answers. 0 when
// the system cannot tell.
uint64_t FreeSpaceBytes(const std::filesystem::path& path);

}  // namespace brightwren::platform
