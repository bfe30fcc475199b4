/*
 * Implements SitemapStream as a pipeline: Feed holds the first bytes until two have arrived and
 * decides between gzip and plain data. feedPlain then inflates gzip members into 64 KiB blocks,
 * and feedXML applies the decompressed-byte cap and pushes the text into an expat parser. The
 * parser callbacks in Xml track element depth to find each url or sitemap entry and its loc child.
 * When an entry closes, they store the trimmed loc in sitemaps_, in urls_ or in the sink. Every
 * step shares ended_, and once it is set, by a cap, an XML or gzip error or a false sink answer,
 * no later bytes are parsed.
 */
#include "backend/crawler/discovery/sitemap_stream.h"

#include <expat.h>
#include <zlib.h>

#include <array>

#include "backend/text/text.h"

namespace brightwren::discovery {

// The expat parser and the state of the entry being read.
struct SitemapStream::Xml {
  enum class Kind { kURL, kSitemap };

  // The Xml object is registered as expat's user data, so each static callback below reaches the
  // parse state and, through owner, the stream's result lists.
  explicit Xml(SitemapStream* owner) : owner(owner), parser(XML_ParserCreate(nullptr)) {
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &Xml::onStart, &Xml::onEnd);
    XML_SetCharacterDataHandler(parser, &Xml::onText);
    XML_SetEntityDeclHandler(parser, &Xml::onEntityDecl);
    // Parameter entities and the external DTD subset are never read; with no
    // external-entity handler set, external entities are never loaded.
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  }
  ~Xml() { XML_ParserFree(parser); }
  Xml(const Xml&) = delete;
  Xml& operator=(const Xml&) = delete;

  // Keeps what follows the last colon, so "x:URL" gives "URL"; a name without a prefix is returned
  // whole.
  static std::string_view localName(const XML_Char* name) {
    std::string_view n(name);
    size_t colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
  }

  // Only an element opened while no entry is open can start one, so a url inside another url or
  // sitemap is not a separate entry, while a url or sitemap at any depth qualifies. A loc counts
  // only as the entry's direct child, one level below it.
  static void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char**) {
    auto* x = static_cast<Xml*>(user);
    ++x->depth;
    std::string_view local = localName(name);
    if (x->entryDepth == 0) {
      if (text::EqualsIgnoreCaseASCII(local, "url") || text::EqualsIgnoreCaseASCII(local, "sitemap")) {
        x->entryDepth = x->depth;
        x->kind = text::EqualsIgnoreCaseASCII(local, "url") ? Kind::kURL : Kind::kSitemap;
        x->loc.clear();
      }
    } else if (x->depth == x->entryDepth + 1 && local == "loc") {
      x->inLoc = true;
      x->locText.clear();
    }
  }

  // Runs before depth is decremented, so depth is still the closing element's own depth:
  // entryDepth + 1 for the entry's loc, entryDepth for the entry itself.
  static void XMLCALL onEnd(void* user, const XML_Char*) {
    auto* x = static_cast<Xml*>(user);
    if (x->inLoc && x->depth == x->entryDepth + 1) {
      x->loc = std::move(x->locText);  // A later loc of the same entry replaces an earlier one.
      x->inLoc = false;
    } else if (x->entryDepth != 0 && x->depth == x->entryDepth) {
      std::string_view loc = text::TrimSpace(x->loc);
      SitemapStream* owner = x->owner;
      // An entry whose loc is empty or all white space is dropped; duplicates are kept. Child
      // sitemaps always go to sitemaps_, even when a sink takes the page URLs.
      if (!loc.empty()) {
        if (x->kind == Kind::kSitemap) {
          owner->sitemaps_.emplace_back(loc);
        } else if (!owner->sink_) {
          owner->urls_.emplace_back(loc);
        } else if (!owner->sink_(std::string(loc))) {
          // Stopping the parser without resuming makes the running XML_Parse call return an error,
          // which feedXML turns into the end of reading.
          owner->ended_ = true;
          XML_StopParser(x->parser, XML_FALSE);
        }
      }
      // Cleared so that the next url or sitemap element, at any depth, can open a new entry.
      x->entryDepth = 0;
    }
    --x->depth;
  }

  // Expat can deliver one run of text over several calls, for example when a loc is split across
  // fed chunks, so the pieces are appended.
  static void XMLCALL onText(void* user, const XML_Char* s, int len) {
    auto* x = static_cast<Xml*>(user);
    // Only the loc element's own text counts, not that of elements inside it.
    if (x->inLoc && x->depth == x->entryDepth + 1) x->locText.append(s, static_cast<size_t>(len));
  }

  // Any entity declaration stops the parser at once, so no declared entity is ever expanded;
  // XML_Parse then reports an error and reading ends.
  static void XMLCALL onEntityDecl(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*, const XML_Char*) {
    XML_StopParser(static_cast<Xml*>(user)->parser, XML_FALSE);
  }

  SitemapStream* owner;
  XML_Parser parser;
  int64_t depth = 0;
  int64_t entryDepth = 0;  // Depth of the open url or sitemap element; 0 outside one.
  Kind kind = Kind::kURL;
  bool inLoc = false;
  // locText collects the loc being read; loc keeps the entry's finished loc until the entry
  // closes.
  std::string locText;
  std::string loc;
};

// A gzip stream, member after member.
struct SitemapStream::Inflater {
  // Window bits of 16 + MAX_WBITS make zlib accept only a gzip wrapper. The header is recorded so
  // that header.done shows whether the first member's header was read in full. If zlib could not
  // start, ok stays false and feedPlain reports a gzip error.
  Inflater() {
    ok = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK;
    if (ok) inflateGetHeader(&z, &header);
  }
  ~Inflater() {
    if (ok) inflateEnd(&z);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  z_stream z{};
  gz_header header{};
  bool ok = false;
  // Separates a bad header, which is a gzip error, from corrupt data after it, which ends reading
  // silently.
  bool firstHeaderDone = false;
};

SitemapStream::SitemapStream(bool gzip, int64_t maxBytes)
    : nameSaysGzip_(gzip), maxBytes_(maxBytes), xml_(std::make_unique<Xml>(this)) {}

SitemapStream::~SitemapStream() = default;

bool SitemapStream::Feed(std::string_view bytes) {
  if (ended_) return false;
  rawBytes_ += static_cast<int64_t>(bytes.size());
  // The cap also counts raw bytes: with maxBytes 100, 95 bytes read and 10 arriving, only 5 are
  // kept and reading ends after them.
  if (rawBytes_ > maxBytes_) {
    // Compressed input beyond the cap (empty gzip members, say) is not read either.
    bytes = bytes.substr(0, bytes.size() - static_cast<size_t>(rawBytes_ - maxBytes_));
    capped_ = true;
  }
  // Gzip detection needs two bytes, so a lone first byte waits in head_; a cap reached sooner
  // decides on what there is.
  if (!decided_) {
    head_.append(bytes);
    if (head_.size() < 2 && !capped_) return true;
    decided_ = true;
    if (nameSaysGzip_ || head_.substr(0, 2) == "\x1F\x8B") inflater_ = std::make_unique<Inflater>();
    std::string first = std::move(head_);
    head_.clear();
    if (!feedPlain(first)) return false;
  } else if (!feedPlain(bytes)) {
    return false;
  }
  // Once capped, the kept bytes have already been parsed, so reading ends here even if they raised
  // no error.
  if (capped_) ended_ = true;
  return !ended_;
}

// A file shorter than two bytes is decided here. Gzip data whose first header never completed,
// such as an empty .gz file, sets the gzip error. Otherwise a final empty parse makes expat check
// the document end; entries not closed by then are not counted.
void SitemapStream::Finish() {
  if (!decided_) {
    decided_ = true;
    if (nameSaysGzip_ || head_.substr(0, 2) == "\x1F\x8B") inflater_ = std::make_unique<Inflater>();
    std::string first = std::move(head_);
    head_.clear();
    if (!feedPlain(first)) return;
  }
  if (inflater_ && !inflater_->firstHeaderDone && !ended_) {
    gzipErr_ = Error("unexpected end of gzip header");
    ended_ = true;
    return;
  }
  if (!ended_) feedXML({}, true);
  ended_ = true;
}

bool SitemapStream::feedPlain(std::string_view bytes) {
  if (!inflater_) return feedXML(bytes, false);
  Inflater& in = *inflater_;
  if (!in.ok) {
    gzipErr_ = Error("zlib could not start");
    ended_ = true;
    return false;
  }
  std::array<unsigned char, 64 * 1024> out;
  in.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  in.z.avail_in = static_cast<uInt>(bytes.size());
  // Each inflate call fills at most one block. The loop repeats until zlib needs more input, the
  // data fails, or a cap or the sink ends reading. A false feedXML return stops inflating at once,
  // so data past the cap is never decompressed.
  while (!ended_) {
    in.z.next_out = out.data();
    in.z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&in.z, Z_NO_FLUSH);
    if (in.header.done == 1) in.firstHeaderDone = true;
    size_t produced = out.size() - in.z.avail_out;
    if (produced > 0 && !feedXML(std::string_view(reinterpret_cast<const char*>(out.data()), produced), false)) {
      return false;
    }
    // A member ended with input left: zlib is reset for the next member and header tracking
    // restarts, while firstHeaderDone stays set from the first member.
    if (rc == Z_STREAM_END) {
      if (in.z.avail_in == 0) break;
      inflateReset(&in.z);  // Another gzip member follows.
      in.header = {};
      inflateGetHeader(&in.z, &in.header);
      continue;
    }
    // Z_BUF_ERROR means no progress was possible, and Z_OK with all input taken and room left
    // means everything available was produced. A full block instead loops again, since more output
    // may be pending.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && in.z.avail_in == 0 && in.z.avail_out != 0)) break;  // Needs more input.
    if (rc != Z_OK) {
      if (!in.firstHeaderDone) gzipErr_ = Errorf("invalid gzip header ({})", in.z.msg ? in.z.msg : "zlib error");
      ended_ = true;  // Corrupt data later on ends the reading like an XML error.
      return false;
    }
  }
  return !ended_;
}

bool SitemapStream::feedXML(std::string_view bytes, bool final) {
  if (ended_) return false;
  // Counts decompressed bytes. With maxBytes 1 MiB, 10 bytes of room and a 64 KiB block arriving,
  // only 10 bytes are parsed, as a final piece; any error that causes does not matter, since
  // capped_ ends reading anyway.
  if (xmlBytes_ + static_cast<int64_t>(bytes.size()) > maxBytes_) {
    bytes = bytes.substr(0, static_cast<size_t>(maxBytes_ - xmlBytes_));
    capped_ = true;
    final = true;
  }
  xmlBytes_ += static_cast<int64_t>(bytes.size());
  XML_Status st = XML_Parse(xml_->parser, bytes.data(), static_cast<int>(bytes.size()), final ? XML_TRUE : XML_FALSE);
  // XML_Parse fails on a syntax error, on a document cut short by a final call, and after a
  // handler stopped the parser; each ends reading, and entries already closed are kept.
  if (st != XML_STATUS_OK || capped_) ended_ = true;
  return !ended_;
}

}  // namespace brightwren::discovery
