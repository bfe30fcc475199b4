#pragma once

// The interface's files, built into the executable: the index page, its one
// script bundle and its one stylesheet. Both ways in serve them from here,
// never from the file system, with the same security headers.

#include <string_view>
#include <vector>

namespace brightwren::app {

struct EmbeddedFile {
  std::string_view Path;  // "/index.html"
  std::string_view Body;
};

// Every embedded file, in the order they were built in (generated).
const std::vector<EmbeddedFile>& EmbeddedFiles();

struct Asset {
  std::string_view Body;
  std::string_view ContentType;
};

// The file at a request path ("/" is the index page; a query is ignored), or
// nullptr.
const Asset* FindAsset(std::string_view path);

// Only the interface's own files run: no inline script, no eval, no plugins.
// Crawled pages appear only in frames sandboxed without scripts and without
// the interface's origin (srcdoc frames), and as data-URL screenshots.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; frame-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

}  // namespace brightwren::app
