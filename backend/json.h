#pragma once

// JSON as it crosses to the interface and into stored files: objects keep
// their keys in the order they were written.

#include <nlohmann/json.hpp>

namespace brightwren {

using Json = nlohmann::ordered_json;

// Reads j[key] into field when the key is present and not null; otherwise
// the field keeps its value (its default). A value of the wrong type throws
// as the JSON library does, for the caller to turn into an error.
template <typename T>
void ReadField(const Json& j, const char* key, T& field) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(field);
}

}  // namespace brightwren
