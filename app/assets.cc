/*
 * Serves the files built into the executable by request path, with a content type chosen from each
 * file's extension.
 */
#include "app/assets.h"

#include <map>
#include <string>

namespace brightwren::app {

namespace {

std::string_view contentType(std::string_view path) {
  static const std::map<std::string_view, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".woff2", "font/woff2"},
      {".json", "application/json"},
  };
  // The last dot decides: "/a.min.js" gives ".js". A path with no known extension, or with one in
  // upper case, falls to octet-stream.
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    auto it = kTypes.find(path.substr(dot));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

}  // namespace

const Asset* FindAsset(std::string_view path) {
  // Built once on first call; std::less<> lets a string_view look up the std::string keys without
  // a copy.
  static const std::map<std::string, Asset, std::less<>> assets = [] {
    std::map<std::string, Asset, std::less<>> byPath;
    for (const EmbeddedFile& f : EmbeddedFiles()) byPath[std::string(f.Path)] = Asset{f.Body, contentType(f.Path)};
    return byPath;
  }();
  // "/?token=x" is cut to "/", which then names "/index.html".
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  auto it = assets.find(path);
  return it == assets.end() ? nullptr : &it->second;
}

}  // namespace brightwren::app
