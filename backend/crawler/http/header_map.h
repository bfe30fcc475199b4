#pragma once

// HTTP header maps as the fetch layer hands them on: header name to the
// values in arrival order, names compared without regard to ASCII case.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brightwren::http {

// Orders header names ignoring ASCII case; transparent so lookups take a
// string_view.
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

using HeaderMap = std::map<std::string, std::vector<std::string>, HeaderNameLess>;

// The first value of a header, "" when the header is absent.
std::string_view HeaderValue(const HeaderMap& headers, std::string_view name);

// A header name in canonical form: the first letter and every letter after
// "-" upper-case, every other letter lower-case ("content-TYPE" gives
// "Content-Type").
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace brightwren::http
