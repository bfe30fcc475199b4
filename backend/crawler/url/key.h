#pragma once

// The frontier's own URL keys: the normalised form whose hash de-duplicates
// admissions, and the host key that queues and politeness are kept under.
// This is not the canonical form URLs are stored under elsewhere: it keeps
// the path (beyond escaping bytes that may not appear raw) and the query as
// written, and makes an empty path "/". All pure; safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/crawler/url/split.h"
#include "backend/error.h"

namespace brightwren::url {

// The trimmed URL re-serialised without its fragment: scheme and host
// lower-cased, ":80" dropped for http and ":443" for https, an empty path
// made "/", and with ignoreQuery the query dropped. Path bytes that may not
// appear raw (a space, a non-ASCII byte, '"', '<', '>', '\', '^', '`', '{',
// '|', '}') are percent-encoded; existing escapes are kept as written. The
// query is not re-ordered. Fails when the URL does not parse.
Result<std::string> NormalizeURL(std::string_view url, bool ignoreQuery);

// text::FNV1a64(NormalizeURL(...)) of an already split URL, without building the
// string.
uint64_t NormalizedHash(const URLParts& parts, bool ignoreQuery);

// The host name without port, lower-cased; "unknown" when the URL does not
// parse or has no host. A host on a non-default port shares its key (and so
// its queue and politeness) with the same host on the default port.
std::string ExtractHost(std::string_view url);

// The same for a split URL, written into `out`.
void HostKey(const URLParts& parts, std::string& out);
// The same for the host of a split URL (URLParts::host).
void HostKey(std::string_view host, std::string& out);

}  // namespace brightwren::url
