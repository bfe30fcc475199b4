#include "cli/crawl_input.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

namespace brightwren::cli {

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Result<std::string> readFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("cannot read {} \"{}\": {}", what, path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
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
  std::string url = trim(text);
  auto bad = [&](const char* why) { return Errorf("\"{}\" is not a URL to crawl: {}", text, why); };
  if (url.empty()) return bad("it is empty");
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ' ') return bad("it holds a space or a control character");
  size_t sep = url.find("://");
  if (sep == std::string::npos) return bad("it needs http:// or https:// in front");
  std::string scheme = lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return bad("only http and https URLs can be crawled");
  std::string authority = url.substr(sep + 3, url.find_first_of("/?#", sep + 3) - (sep + 3));
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return bad("its IPv6 host has no closing bracket");
    host = authority.substr(0, close + 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return bad("its host is malformed");
    if (!rest.empty()) port = rest.substr(1);
  } else if (size_t colon = authority.find(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return bad("its port is empty");
  }
  if (host.empty()) return bad("it has no host");
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr("-._~%[]:", c) == nullptr &&
        static_cast<unsigned char>(c) < 0x80)
      return bad("its host holds a character hosts cannot have");
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
      return bad("its port is not a number up to 65535");
  }
  return {};
}

Result<std::vector<std::string>> ReadURLList(std::istream& in, const std::string& source) {
  std::vector<std::string> urls;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    std::string url = trim(line);
    if (url.empty() || url.front() == '#') continue;
    if (Error err = CheckCrawlURL(url)) return Wrap(err, "{} line {}", source, n);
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
    Result<std::string> text = readFile(path, "configuration");
    if (!text.ok()) return text.error();
    Json settings = Json::parse(*text, nullptr, false);
    if (settings.is_discarded()) return Errorf("configuration \"{}\" is not valid JSON", path);
    if (Error err = decodeOver(settings, config, fmt::format("configuration \"{}\"", path))) return err;
  }
  const Json defaults = project::ConfigToJson(project::CrawlConfig{});
  for (const std::string& set : input.Sets) {
    size_t eq = set.find('=');
    std::string key = trim(set.substr(0, eq));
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
