/*
 * Holds the program's version as one compile-time string constant.
 */
#pragma once

namespace brightwren {

inline constexpr const char* kVersion = "0.1.0";

}  // namespace brightwren
