#pragma once

// JSON as it crosses to the interface and into stored files: objects keep
// their keys in the order they were written.

#include <nlohmann/json.hpp>

namespace brightwren {

using Json = nlohmann::ordered_json;

}  // namespace brightwren
