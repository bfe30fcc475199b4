#pragma once

// Reads one sitemap file as its bytes arrive, never holding the file: gzip
// is detected and inflated on the way, and an XML push parser hands over the
// loc of every url and sitemap element.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/error.h"

namespace brightwren::discovery {

// Decompressed bytes read from one sitemap file at most: the sitemap
// protocol's own limit. The rest of a longer file (a gzip bomb, say) is
// never inflated.
inline constexpr int64_t kMaxSitemapBytes = 50 * 1024 * 1024;

// One file's reader; not thread-safe.
//
// The XML reader loads no DTD and no external entity, and a document that
// declares an entity of its own stops being read at that declaration: a
// sitemap needs none, and that shuts out entity expansion bombs. Elements
// are matched by local name (prefixes ignored): "url" and "sitemap" in any
// case, their "loc" child case-sensitively. A url or sitemap element counts
// once it is closed; its loc is trimmed and an empty one skipped. Reading
// ends without failing at the first XML error, so a file cut short yields
// the entries before the cut.
class SitemapStream {
 public:
  // gzip: the file is gzip data whatever its first bytes (its name ends in
  // ".gz"); otherwise gzip is detected by the magic bytes 1F 8B.
  explicit SitemapStream(bool gzip, int64_t maxBytes = kMaxSitemapBytes);
  ~SitemapStream();
  SitemapStream(const SitemapStream&) = delete;
  SitemapStream& operator=(const SitemapStream&) = delete;

  // Takes the next bytes of the file; false once reading has ended, so that
  // further bytes need not be fetched.
  bool Feed(std::string_view bytes);
  // The file is complete.
  void Finish();

  // Hands every page URL to `sink` as soon as its entry closes, instead of
  // collecting it in URLs(); a false answer ends the reading.
  void OnURL(std::function<bool(std::string url)> sink) { sink_ = std::move(sink); }

  // Set only when gzip data has a bad or missing header.
  const Error& GzipError() const { return gzipErr_; }
  // The reading stopped at maxBytes.
  bool Capped() const { return capped_; }
  // Decompressed bytes read so far.
  int64_t Bytes() const { return xmlBytes_; }

  std::vector<std::string>& URLs() { return urls_; }
  std::vector<std::string>& Sitemaps() { return sitemaps_; }

 private:
  struct Xml;
  struct Inflater;

  bool feedPlain(std::string_view bytes);
  bool feedXML(std::string_view bytes, bool final);

  bool nameSaysGzip_;
  const int64_t maxBytes_;
  int64_t rawBytes_ = 0;
  int64_t xmlBytes_ = 0;
  bool decided_ = false;  // Whether the data is gzip is settled.
  bool ended_ = false;
  bool capped_ = false;
  std::string head_;      // The first bytes, held until two have arrived.
  Error gzipErr_;
  std::function<bool(std::string)> sink_;
  std::vector<std::string> urls_;
  std::vector<std::string> sitemaps_;
  std::unique_ptr<Inflater> inflater_;  // Present for gzip data.
  std::unique_ptr<Xml> xml_;
};

}  // namespace brightwren::discovery
