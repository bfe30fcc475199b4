#pragma once

// The few response headers the audit reads: content type and charset,
// X-Robots-Tag, a canonical URL in a Link header, and Location.

#include <string>
#include <string_view>

#include "backend/crawler/http/header_map.h"

namespace brightwren::http {

struct ResponseHeaderInfo {
  std::string ContentType;  // The first Content-Type value as received.
  std::string MimeType;     // Its media type, lower-cased when it parses.
  std::string Charset;      // Its charset parameter, trimmed and upper-cased.
  std::string XRobotsTag;   // Every X-Robots-Tag value joined with ", ".
  bool NoIndex = false;
  bool NoFollow = false;
  std::string Canonical;    // From the first Link value naming a canonical.
  std::string Location;     // The first Location value.

  bool operator==(const ResponseHeaderInfo&) const = default;
};

// Reads the headers of one response; null reads as no headers. The content
// type is parsed as a media type with parameters (RFC 2045); when that fails
// the media type is the text before the first ";", trimmed, case kept, and
// there is no charset. A canonical comes from the first Link value (each
// value whole, not split at commas) matching <URL>; rel=canonical with
// optional quotes.
ResponseHeaderInfo ParseResponseHeaders(const HeaderMap* headers);

struct RobotsDirectives {
  bool NoIndex = false;
  bool NoFollow = false;
};

// The comma-separated pieces of a robots directive list, lower-cased and
// trimmed: a piece equal to "noindex" or "nofollow" sets its flag; anything
// else ("none", "googlebot: noindex", ...) is ignored.
RobotsDirectives ParseRobotsDirectives(std::string_view directives);

}  // namespace brightwren::http
