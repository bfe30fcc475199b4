#include "cli/crawl_input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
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

Result<std::unique_ptr<URLListReader>> URLListReader::Open(const std::string& path) {
  if (path == "-") return std::make_unique<URLListReader>(STDIN_FILENO, false, "the URL list on standard input");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("cannot read URL list \"{}\": {}", path, std::strerror(errno));
  return std::make_unique<URLListReader>(fd, true, fmt::format("URL list \"{}\"", path));
}

URLListReader::URLListReader(int fd, bool owned, std::string source, size_t maxURLs)
    : fd_(fd), owned_(owned), source_(std::move(source)), maxURLs_(maxURLs), buf_(64 * 1024) {}

URLListReader::~URLListReader() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

bool URLListReader::fill(std::stop_token stop) {
  // Input is awaited a tenth of a second at a time, so a stop is seen even
  // while a pipe stays open and silent.
  while (!stop.stop_requested()) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) readError_ = Errorf("cannot read {}: {}", source_, std::strerror(errno));
    if (n <= 0) return false;
    pos_ = 0;
    end_ = static_cast<size_t>(n);
    return true;
  }
  return false;
}

Result<std::optional<std::string>> URLListReader::Next(std::stop_token stop) {
  std::string line;
  while (!done_) {
    // A line is taken only up to the cap, so an endless one (a device, a
    // stream without newlines) is refused without holding it.
    line.clear();
    bool ended = false, any = false;
    while (!ended) {
      if (pos_ == end_ && !fill(stop)) break;
      any = true;
      const char* from = buf_.data() + pos_;
      const char* nl = static_cast<const char*>(std::memchr(from, '\n', end_ - pos_));
      size_t take = nl ? static_cast<size_t>(nl - from) : end_ - pos_;
      if (line.size() + take > kMaxListLineBytes)
        return Errorf("{} line {} is longer than {} KB: not a URL to crawl", source_, lineNo_ + 1,
                      kMaxListLineBytes / 1024);
      line.append(from, take);
      pos_ += take + (nl ? 1 : 0);
      ended = nl != nullptr;
    }
    if (readError_) return readError_;
    if (!ended) {
      done_ = true;
      if (!any || stop.stop_requested()) break;
    }
    ++lineNo_;
    std::string url(text::TrimSpace(line));
    if (url.empty() || url.front() == '#') continue;
    if (Error err = CheckCrawlURL(url)) return Wrap(err, "{} line {}", source_, lineNo_);
    if (urls_ >= maxURLs_) {
      std::fprintf(stderr, "brightwren: warning: %s holds more than %zu URLs; the first %zu are crawled\n",
                   source_.c_str(), maxURLs_, maxURLs_);
      done_ = true;
      break;
    }
    ++urls_;
    return std::optional<std::string>(std::move(url));
  }
  if (urls_ == 0 && !stop.stop_requested()) return Errorf("{} holds no URL", source_);
  return std::optional<std::string>();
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
