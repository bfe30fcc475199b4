/*
 * Reads the configured custom header text in two ways over one shared line splitter, forEachLine.
 * It drops every line that could not go out as a single header and passes the rest to a callback
 * for each reading. The page reading puts names in canonical form and keeps a vector in order of
 * first appearance, replacing values on repeats. The renderer reading keeps names as written, in a
 * map, so its fields come out sorted by name.
 */
#include "backend/crawler/http/custom_headers.h"

#include <algorithm>
#include <optional>

#include "backend/crawler/http/header_map.h"
#include "backend/text/text.h"

namespace brightwren::http {
namespace {

// Tab is allowed because it may appear inside a value; CR, LF, the other C0 controls and DEL are
// refused, as a CR or LF would break the header line.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

// Spaces and tabs are refused only in the name; a value may hold them.
bool sendable(std::string_view name, std::string_view value) {
  if (name.empty() || hasControl(name) || hasControl(value)) return false;
  return std::none_of(name.begin(), name.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// Calls f(name, value) for each line split at its first ":", both trimmed.
template <typename F>
void forEachLine(std::string_view text, bool trimLine, F&& f) {
  size_t pos = 0;
  // The loop runs while pos is at most size, so the last line is handled even without a trailing
  // newline. For "a\nb", "a" sets pos to 2; "b" finds no newline and sets pos to 4, which ends the
  // loop. Empty text yields one empty line, which is skipped.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // Without trimming, a "# X-A: 1" line is dropped only because its name holds a space; "#X-A:
    // 1" would pass as a header named "#X-A".
    if (trimLine) {
      line = text::TrimSpace(line);
      if (line.empty() || line.front() == '#') continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = text::TrimSpace(line.substr(0, colon));
    std::string_view value = text::TrimSpace(line.substr(colon + 1));
    if (!sendable(name, value)) continue;
    f(name, value);
  }
}

}  // namespace

std::vector<HeaderField> ParseCustomHeaders(std::string_view text) {
  std::vector<HeaderField> out;
  forEachLine(text, true, [&](std::string_view name, std::string_view value) {
    std::string key = CanonicalHeaderKey(name);
    // A linear search keeps order of first appearance; the cost grows with the square of the field
    // count.
    auto it = std::find_if(out.begin(), out.end(), [&](const HeaderField& f) { return f.Name == key; });
    if (it != out.end()) {
      it->Value = std::string(value);
    } else {
      out.push_back({std::move(key), std::string(value)});
    }
  });
  return out;
}

std::map<std::string, std::string> ParseRendererHeaders(std::string_view text) {
  std::map<std::string, std::string> out;
  forEachLine(text, false, [&](std::string_view name, std::string_view value) {
    // Keys are compared exactly, so "x-a" and "X-A" both survive as separate entries.
    out[std::string(name)] = std::string(value);
  });
  return out;
}

}  // namespace brightwren::http
