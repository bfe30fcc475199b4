#pragma once

// Timestamps as RFC 3339 text in local time, the form every stored file and
// log line uses.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brightwren::platform {

using TimePoint = std::chrono::system_clock::time_point;

// "2026-12-16T05:03:08.1234567+01:00": local time, up to nine fractional
// digits with trailing zeros dropped (none when the fraction is zero), and
// the local offset ("Z" when it is zero).
std::string FormatRFC3339(TimePoint t);

// Reads any RFC 3339 date-time (fraction optional, "Z" or an offset).
std::optional<TimePoint> ParseRFC3339(std::string_view text);

}  // namespace brightwren::platform
