/*
 * Supplies HeaderMap's case-insensitive ordering, first-value lookup and canonical spelling of
 * header names, all through ASCII-only case folding, so bytes outside A–Z and a–z pass through
 * unchanged.
 */
#include "backend/crawler/http/header_map.h"

#include <algorithm>

namespace brightwren::http {
namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  // Both sides are lowered letter by letter, so "Content-Type" and "content-type" are the same
  // key, and a name that is a prefix of another sorts first.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lowerASCII(x) < lowerASCII(y); });
}

std::string_view HeaderValue(const HeaderMap& headers, std::string_view name) {
  auto it = headers.find(name);
  // A header present with no values reads as "", just like an absent one.
  if (it == headers.end() || it->second.empty()) return {};
  return it->second.front();
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? upperASCII(c) : lowerASCII(c);
    // The flag follows the output character, so each letter right after a hyphen is raised:
    // "x-robots-tag" gives "X-Robots-Tag".
    upper = c == '-';
  }
  return out;
}

}  // namespace brightwren::http
