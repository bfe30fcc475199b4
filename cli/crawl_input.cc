#include "cli/crawl_input.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "backend/crawler/url/split.h"
#include "backend/crawler/url/url.h"
#include "backend/text/text.h"

namespace brightwren::cli {

namespace {

// Reads a file of at most `limit` bytes; a longer one (or an endless one,
// such as a device) is refused without reading past the limit.
Result<std::string> readFile(const std::string& path, const char* what, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("cannot read {} \"{}\": {}", what, path, std::strerror(errno));
  std::string text;
  char buf[16 * 1024];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > limit) return Errorf("{} \"{}\" is larger than {} KB", what, path, limit / 1024);
  }
  return text;
}

// Decodes `settings` over `config`; `where` says where they came from.
Error decodeOver(const Json& settings, project::CrawlConfig& config, const std::string& where) {
  std::vector<std::string> unknown;
  if (Error err = project::DecodeConfigOver(settings, config, &unknown)) return Wrap(err, "{}", where);
  if (!unknown.empty())
    return Errorf("{}: unknown setting{} {}", where, unknown.size() == 1 ? "" : "s",
                  fmt::format("\"{}\"", fmt::join(unknown, "\", \"")));
  return {};
}

}  // namespace

Error CheckCrawlURL(const std::string& text) {
  std::string_view trimmed = text::TrimSpace(text);
  auto bad = [&](std::string_view why) { return Errorf("\"{}\" is not a URL to crawl: {}", text, why); };
  if (trimmed.empty()) return bad("it is empty");
  for (char c : trimmed)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ' ') return bad("it holds a space or a control character");
  // Checked in the form the crawl will use, so a path the crawl would
  // escape (a stray "%") is no reason to refuse the URL.
  const std::string canonical = url::Normalize(trimmed);
  url::URLParts parts;
  if (const char* why = url::SplitURL(canonical, parts)) return bad(why);
  if (parts.scheme.empty() || !parts.hasAuthority) return bad("it needs http:// or https:// in front");
  if (parts.scheme != "http" && parts.scheme != "https") return bad("only http and https URLs can be crawled");
  if (parts.host.empty() || parts.host == "[]") return bad("it has no host");
  if (parts.hasPort) {
    if (parts.port.empty()) return bad("its port is empty");
    if (parts.port.size() > 5 || std::stoi(std::string(parts.port)) > 65535)
      return bad("its port is not a number up to 65535");
  }
  return {};
}

Result<std::vector<std::string>> ReadURLList(std::istream& in, const std::string& source) {
  std::vector<std::string> urls;
  std::string line;
  for (int n = 1;; ++n) {
    // A line is read only up to the cap, so an endless one (a device, a
    // stream without newlines) is refused without holding it.
    line.clear();
    bool ended = false;
    for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
      if (c == '\n') {
        ended = true;
        break;
      }
      if (line.size() >= kMaxListLineBytes)
        return Errorf("{} line {} is longer than {} KB: not a URL to crawl", source, n, kMaxListLineBytes / 1024);
      line.push_back(static_cast<char>(c));
    }
    if (!ended && line.empty()) break;
    std::string url(text::TrimSpace(line));
    if (url.empty() || url.front() == '#') continue;
    if (Error err = CheckCrawlURL(url)) return Wrap(err, "{} line {}", source, n);
    if (urls.size() >= kMaxListURLs) return Errorf("{} holds more than {} URLs", source, kMaxListURLs);
    urls.push_back(std::move(url));
  }
  if (urls.empty()) return Errorf("{} holds no URL", source);
  return urls;
}

Result<std::vector<std::string>> ReadURLListFile(const std::string& path) {
  if (path == "-") return ReadURLList(std::cin, "the URL list on standard input");
  std::ifstream in(path);
  if (!in) return Errorf("cannot read URL list \"{}\": {}", path, std::strerror(errno));
  return ReadURLList(in, fmt::format("URL list \"{}\"", path));
}

Result<project::CrawlConfig> ApplySettings(project::CrawlConfig config, const SettingsInput& input) {
  if (input.ConfigFile) {
    const std::string& path = *input.ConfigFile;
    Result<std::string> text = readFile(path, "configuration", kMaxConfigBytes);
    if (!text.ok()) return text.error();
    Json settings = Json::parse(*text, nullptr, false);
    if (settings.is_discarded()) return Errorf("configuration \"{}\" is not valid JSON", path);
    if (Error err = decodeOver(settings, config, fmt::format("configuration \"{}\"", path))) return err;
  }
  const Json defaults = project::ConfigToJson(project::CrawlConfig{});
  for (const std::string& set : input.Sets) {
    size_t eq = set.find('=');
    std::string key(text::TrimSpace(set.substr(0, eq)));
    if (eq == std::string::npos || key.empty()) return Errorf("--set \"{}\": expected key=value", set);
    std::string raw = set.substr(eq + 1);
    Json value;
    if (auto it = defaults.find(key); it != defaults.end() && it->is_string()) {
      value = raw;
    } else {
      value = Json::parse(raw, nullptr, false);
      // A word that is not JSON goes through as text, so the decoder names
      // the setting whose type it does not fit.
      if (value.is_discarded()) value = raw;
    }
    if (Error err = decodeOver(Json{{key, value}}, config, fmt::format("--set {}", set))) return err;
  }
  if (input.MaxPages) config.MaxPages = *input.MaxPages;
  if (input.MaxDepth) config.MaxDepth = *input.MaxDepth;
  return config;
}

}  // namespace brightwren::cli
