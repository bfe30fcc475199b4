#include "backend/crawler/page/html_parser.h"

#include <cmath>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
// The internal headers, not api.h: the token callback must touch one field
// of the tree (see Pass::OnToken), and api.h keeps the tree opaque.
#include <myhtml/myhtml.h>
#include <myhtml/tree.h>

#include "backend/crawler/page/myhtml_attr.h"
#include "backend/crawler/url/url.h"
#include "backend/text/text.h"

namespace brightwren::page {
namespace {

// One myhtml instance and token-only tree per thread, reused across pages:
// creating them costs more than tokenizing a small page. The tree is cleaned
// before each parse, and replaced after a large page so its memory pools do
// not stay at their high-water mark.
class Tokenizer {
 public:
  Tokenizer() {
    myhtml_ = myhtml_create();
    myhtml_init(myhtml_, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
    newTree();
  }
  ~Tokenizer() {
    if (tree_ != nullptr) myhtml_tree_destroy(tree_);
    myhtml_destroy(myhtml_);
  }
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Calls onToken(tree, token, ctx) for every token after its character
  // references are decoded.
  void Run(std::string_view html, myhtml_callback_token_f onToken, void* ctx) {
    myhtml_tree_clean(tree_);
    myhtml_tree_parse_flags_set(tree_, MyHTML_TREE_PARSE_FLAGS_WITHOUT_BUILD_TREE);
    myhtml_callback_after_token_done_set(tree_, onToken, ctx);
    myhtml_parse(tree_, MyENCODING_UTF_8, html.data(), html.size());
    myhtml_callback_after_token_done_set(tree_, nullptr, nullptr);
    if (html.size() > kLargePage) {
      myhtml_tree_destroy(tree_);
      newTree();
    }
  }

 private:
  static constexpr std::size_t kLargePage = 1 << 20;

  void newTree() {
    tree_ = myhtml_tree_create();
    myhtml_tree_init(tree_, myhtml_);
  }

  myhtml_t* myhtml_ = nullptr;
  myhtml_tree_t* tree_ = nullptr;
};

Tokenizer& threadTokenizer() {
  thread_local Tokenizer tokenizer;
  return tokenizer;
}

using internal::AttrKey;
using internal::AttrValue;

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// An attribute value read as a URL the way browsers read it: control
// characters and spaces around it stripped, tabs and line breaks inside
// removed. A view of raw, or of storage when something inside had to go.
std::string_view attributeURL(std::string_view raw, std::string& storage) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  if (raw.find_first_of("\t\n\r") == std::string_view::npos) return raw;
  storage.clear();
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') storage += c;
  return storage;
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::EqualsIgnoreCaseASCII(s.substr(0, prefix.size()), prefix);
}

bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The encoding named by a Content-Type meta's content, as browsers extract
// it: the value after the first "charset" (any case) that is followed by
// "=", unquoted up to white space or ";", or quoted up to its closing quote
// (an unclosed quote names nothing).
std::string_view charsetFromContent(std::string_view content) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t found = std::string_view::npos;
    for (std::size_t i = pos; i + 7 <= content.size(); ++i) {
      if (text::EqualsIgnoreCaseASCII(content.substr(i, 7), "charset")) {
        found = i;
        break;
      }
    }
    if (found == std::string_view::npos) return {};
    pos = found + 7;
    std::size_t i = pos;
    while (i < content.size() && isASCIISpace(content[i])) ++i;
    if (i < content.size() && content[i] == '=') {
      ++i;
      while (i < content.size() && isASCIISpace(content[i])) ++i;
      if (i >= content.size()) return {};
      const char first = content[i];
      if (first == '"' || first == '\'') {
        std::size_t close = content.find(first, i + 1);
        if (close == std::string_view::npos) return {};
        return content.substr(i + 1, close - i - 1);
      }
      std::size_t end = i;
      while (end < content.size() && !isASCIISpace(content[end]) && content[end] != ';') ++end;
      return content.substr(i, end - i);
    }
  }
}

// Calls onURL with the URL of each image candidate of a srcset, split as
// browsers split it: a candidate's URL runs to the next white space, so a
// comma inside it (as in a data: URL) does not end it; a comma at its end
// does, and otherwise the candidate ends at the first comma after its
// descriptors that is not inside parentheses.
template <typename OnURL>
void forEachSrcsetURL(std::string_view srcset, OnURL&& onURL) {
  std::size_t i = 0;
  const std::size_t n = srcset.size();
  while (i < n) {
    while (i < n && (isASCIISpace(srcset[i]) || srcset[i] == ',')) ++i;
    if (i >= n) return;
    const std::size_t start = i;
    while (i < n && !isASCIISpace(srcset[i])) ++i;
    std::string_view url = srcset.substr(start, i - start);
    if (url.back() == ',') {
      while (!url.empty() && url.back() == ',') url.remove_suffix(1);
    } else {
      for (bool inParens = false; i < n; ++i) {
        const char c = srcset[i];
        if (inParens) {
          if (c == ')') inParens = false;
        } else if (c == '(') {
          inParens = true;
        } else if (c == ',') {
          ++i;
          break;
        }
      }
    }
    if (!url.empty()) onURL(url);
  }
}

// An http or https URL: the only kind a page's base URL may become.
bool isHTTPURL(std::string_view u) { return startsWithIgnoreCase(u, "http://") || startsWithIgnoreCase(u, "https://"); }

std::string fnv1a(std::string_view bytes) { return fmt::format("{:016x}", text::FNV1a64(bytes)); }

int64_t countWords(std::string_view text) {
  int64_t words = 0;
  bool inWord = false;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = text::SpaceLengthAt(text, i)) {
      inWord = false;
      i += n;
    } else {
      if (!inWord) ++words;
      inWord = true;
      ++i;
    }
  }
  return words;
}

// Text buffers kept per thread so a page's text does not cost fresh
// allocations (and page faults) on every call.
struct Scratch {
  std::string h1, h2, jsonLD, visible, anchor;
};

// Anchor text is kept to this many characters.
constexpr std::size_t kMaxAnchorChars = 256;

Scratch& threadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Hashing of image indexes by their URL, so the seen-image set needs no
// copies of the URLs. Lookups may pass the URL itself.
struct ImageKeyHash {
  using is_transparent = void;
  const std::vector<ExtractedImage>* images;
  std::size_t operator()(std::string_view url) const { return std::hash<std::string_view>()(url); }
  std::size_t operator()(std::size_t index) const { return (*this)(std::string_view((*images)[index].URL)); }
};

struct ImageKeyEqual {
  using is_transparent = void;
  const std::vector<ExtractedImage>* images;
  std::string_view url(std::size_t index) const { return (*images)[index].URL; }
  std::string_view url(std::string_view u) const { return u; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return url(a) == url(b);
  }
};

// The working state of one ParseHTML call.
//
// URLs resolve against the document's base URL: the href of its first base
// element that has one, resolved against the page URL, when that is an http
// or https URL; else the page URL. The base holds for the whole document,
// also for URLs written before the base element; a pass that meets the base
// only after resolving some URLs reports it (LateBase), and the page is read
// again with the base known from the start.
class Pass {
 public:
  // base: the document's base URL when already known (a second reading),
  // else empty.
  Pass(std::string_view pageURL, std::string_view base, HTMLDocument& doc, Scratch& scratch)
      : pageURL_(pageURL), doc_(doc), h1_(scratch.h1), h2_(scratch.h2), jsonLD_(scratch.jsonLD),
        visible_(scratch.visible), anchorText_(scratch.anchor),
        seenImages_(0, ImageKeyHash{&doc.Images}, ImageKeyEqual{&doc.Images}) {
    resolver_.emplace(base.empty() ? pageURL : base);
    baseSeen_ = !base.empty();
    h1_.clear();
    h2_.clear();
    jsonLD_.clear();
    visible_.clear();
  }

  // The base URL of a base element met after URLs were already resolved
  // against the page URL; empty when there was none.
  const std::string& LateBase() const { return lateBase_; }

  static void* OnToken(myhtml_tree_t* tree, myhtml_token_node_t* token, void* ctx) {
    // Only tree construction marks tokens done. Without it the tokenizer,
    // on meeting "<![CDATA[", waits for the previous token to be marked and
    // dereferences the thread pool that single mode does not have.
    tree->token_last_done = token;
    static_cast<Pass*>(ctx)->token(token);
    return ctx;
  }

  void Finish(std::string_view html) {
    finishAnchor();
    Metadata& m = doc_.Metadata;
    std::string_view v = text::TrimSpace(visible_);
    m.WordCount = countWords(v);
    if (!html.empty()) {
      double ratio = static_cast<double>(v.size()) / static_cast<double>(html.size()) * 1000;
      m.TextRatio = std::round(ratio) / 10;
    }
    if (!v.empty()) m.BodyHash = fnv1a(v);
  }

 private:
  void token(myhtml_token_node_t* token) {
    myhtml_tag_id_t tag = myhtml_token_node_tag_id(token);
    switch (tag) {
      case MyHTML_TAG__TEXT: {
        std::size_t len = 0;
        const char* text = myhtml_token_node_text(token, &len);
        if (text != nullptr) onText(std::string_view(text, len));
        return;
      }
      case MyHTML_TAG__COMMENT:
      case MyHTML_TAG__DOCTYPE:
      case MyHTML_TAG__END_OF_FILE:
      case MyHTML_TAG__UNDEF:
        return;
      default:
        if (myhtml_token_node_is_close(token)) onEndTag(tag);
        else onStartTag(tag, myhtml_token_node_attribute_first(token));
    }
  }

  void onStartTag(myhtml_tag_id_t tag, myhtml_tree_attr_t* attrs) {
    Metadata& m = doc_.Metadata;
    switch (tag) {
      case MyHTML_TAG_A: return onAnchor(attrs);
      case MyHTML_TAG_BASE: return onBase(attrs);
      case MyHTML_TAG_IFRAME: return onIframe(attrs);
      case MyHTML_TAG_LINK: return onLink(attrs);
      case MyHTML_TAG_META: return onMeta(attrs);
      case MyHTML_TAG_IMG: return onImage(attrs);
      case MyHTML_TAG_TITLE:
        inTitle_ = true;
        return;
      case MyHTML_TAG_H1:
        ++m.H1Count;
        if (m.H1.empty()) {
          h1_.clear();
          inH1_ = true;
        }
        return;
      case MyHTML_TAG_H2:
        ++m.H2Count;
        if (m.H2.empty()) {
          h2_.clear();
          inH2_ = true;
        }
        return;
      case MyHTML_TAG_SCRIPT:
        for (auto* a = attrs; a != nullptr; a = myhtml_attribute_next(a)) {
          if (text::EqualsIgnoreCaseASCII(AttrKey(a), "type") &&
              text::EqualsIgnoreCaseASCII(text::TrimSpace(AttrValue(a)), "application/ld+json")) {
            jsonLD_.clear();
            inJSONLD_ = true;
          }
        }
        skip_ = true;
        return;
      case MyHTML_TAG_STYLE:
      case MyHTML_TAG_NOSCRIPT:
        skip_ = true;
        return;
      default:
        return;
    }
  }

  void onEndTag(myhtml_tag_id_t tag) {
    Metadata& m = doc_.Metadata;
    switch (tag) {
      case MyHTML_TAG_A:
        finishAnchor();
        return;
      case MyHTML_TAG_TITLE:
        inTitle_ = false;
        return;
      case MyHTML_TAG_H1:
        if (inH1_) m.H1 = std::string(text::TrimSpace(h1_));
        inH1_ = false;
        return;
      case MyHTML_TAG_H2:
        if (inH2_) m.H2 = std::string(text::TrimSpace(h2_));
        inH2_ = false;
        return;
      case MyHTML_TAG_SCRIPT:
        if (inJSONLD_) {
          std::string_view block = text::TrimSpace(jsonLD_);
          if (!block.empty()) doc_.StructuredData.emplace_back(block);
        }
        inJSONLD_ = false;
        skip_ = false;
        return;
      case MyHTML_TAG_STYLE:
      case MyHTML_TAG_NOSCRIPT:
        skip_ = false;
        return;
      default:
        return;
    }
  }

  void onText(std::string_view text) {
    Metadata& m = doc_.Metadata;
    if (inTitle_ && m.Title.empty()) m.Title = std::string(text::TrimSpace(text));
    else if (inH1_) h1_ += text;
    else if (inH2_) h2_ += text;
    else if (inJSONLD_) jsonLD_ += text;
    if (!skip_) {
      if (anchor_ != kNoAnchor) appendAnchorText(text);
      std::string_view trimmed = text::TrimSpace(text);
      if (!trimmed.empty()) {
        visible_ += trimmed;
        visible_ += ' ';
      }
    }
  }

  void onAnchor(myhtml_tree_attr_t* attrs) {
    std::string_view href, rel;
    for (auto* a = attrs; a != nullptr; a = myhtml_attribute_next(a)) {
      std::string_view key = AttrKey(a);
      if (key == "href") href = AttrValue(a);
      else if (key == "rel") rel = AttrValue(a);
    }
    // A new anchor ends the one still open, as the tree builder closes it.
    finishAnchor();
    std::string hrefStorage;
    href = attributeURL(href, hrefStorage);
    if (href.empty() || startsWith(href, "javascript:") || startsWith(href, "mailto:") || startsWith(href, "tel:"))
      return;
    doc_.Links.push_back({resolve(href), "", contains(text::ToLowerASCII(rel), "nofollow") ? "nofollow" : "link"});
    anchor_ = doc_.Links.size() - 1;
    anchorText_.clear();
    anchorChars_ = 0;
    anchorSpace_ = false;
    anchorAlt_.clear();
  }

  // The text content of the open anchor, white space collapsed to single
  // spaces, up to kMaxAnchorChars characters.
  void appendAnchorText(std::string_view text) {
    for (std::size_t i = 0; i < text.size() && anchorChars_ < kMaxAnchorChars;) {
      if (std::size_t n = text::SpaceLengthAt(text, i)) {
        anchorSpace_ = !anchorText_.empty();
        i += n;
        continue;
      }
      if (anchorSpace_) {
        // A space in the last place would only be trimmed away.
        if (anchorChars_ + 1 == kMaxAnchorChars) {
          anchorChars_ = kMaxAnchorChars;
          break;
        }
        anchorText_ += ' ';
        anchorSpace_ = false;
        ++anchorChars_;
      }
      // One character: a lead byte and its continuation bytes.
      anchorText_ += text[i++];
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) anchorText_ += text[i++];
      ++anchorChars_;
    }
  }

  // Gives the open anchor its text, or the alt of an image inside it when
  // it has none.
  void finishAnchor() {
    if (anchor_ == kNoAnchor) return;
    doc_.Links[anchor_].AnchorText = anchorText_.empty() ? anchorAlt_ : anchorText_;
    anchor_ = kNoAnchor;
  }

  void onBase(myhtml_tree_attr_t* attrs) {
    if (baseSeen_) return;
    std::optional<std::string_view> href;
    for (auto* a = attrs; a != nullptr; a = myhtml_attribute_next(a))
      if (AttrKey(a) == "href") href = AttrValue(a);
    if (!href) return;  // Only a base element with an href sets the base URL.
    baseSeen_ = true;
    std::string storage;
    std::string base = url::ResolveAbsolute(pageURL_, attributeURL(*href, storage));
    if (!isHTTPURL(base) || base == pageURL_) return;
    if (resolvedAny_) lateBase_ = std::move(base);
    else resolver_.emplace(base);
  }

  std::string resolve(std::string_view ref) {
    resolvedAny_ = true;
    return resolver_->Resolve(ref);
  }

  void onIframe(myhtml_tree_attr_t* attrs) {
    for (auto* a = attrs; a != nullptr; a = myhtml_attribute_next(a)) {
      if (AttrKey(a) != "src") continue;
      std::string srcStorage;
      std::string_view src = attributeURL(AttrValue(a), srcStorage);
      if (src.empty() || startsWith(src, "javascript:") || startsWith(src, "data:")) return;
      doc_.Links.push_back({resolve(src), "[iframe]", "iframe"});
      return;
    }
  }

  void onLink(myhtml_tree_attr_t* attrs) {
    std::string_view href, rel, hreflang;
    for (auto* a = attrs; a != nullptr; a = myhtml_attribute_next(a)) {
      std::string_view key = AttrKey(a);
      if (key == "href") href = AttrValue(a);
      else if (key == "rel") rel = AttrValue(a);
      else if (key == "hreflang") hreflang = AttrValue(a);
    }
    std::string hrefStorage;
    href = attributeURL(href, hrefStorage);
    if (href.empty()) return;
    std::string relLower = text::ToLowerASCII(rel);
    hreflang = text::TrimSpace(hreflang);
    Metadata& m = doc_.Metadata;
    if (relLower == "canonical") {
      if (m.Canonical.empty()) m.Canonical = resolve(href);
    } else if (relLower == "alternate" && !hreflang.empty()) {
      doc_.Hreflangs.push_back({std::string(hreflang), resolve(href)});
    } else if (relLower == "next") {
      m.RelNext = resolve(href);
    } else if (relLower == "prev") {
      m.RelPrev = resolve(href);
    }
  }

  void onMeta(myhtml_tree_attr_t* attrs) {
    std::string_view charset, content, name, property, httpEquiv;
    for (auto* a = attrs; a != nullptr; a = myhtml_attribute_next(a)) {
      std::string_view key = AttrKey(a);
      if (key == "charset") charset = AttrValue(a);
      else if (key == "content") content = AttrValue(a);
      else if (key == "name") name = AttrValue(a);
      else if (key == "property") property = AttrValue(a);
      else if (key == "http-equiv") httpEquiv = AttrValue(a);
    }
    Metadata& m = doc_.Metadata;
    // The older declaration, <meta http-equiv="Content-Type" content="...;
    // charset=...">, counts like a charset attribute.
    if (charset.empty() && text::EqualsIgnoreCaseASCII(text::TrimSpace(httpEquiv), "content-type"))
      charset = charsetFromContent(content);
    if (!charset.empty() && m.Charset.empty()) m.Charset = std::string(charset);
    const bool isRobots = text::EqualsIgnoreCaseASCII(name, "robots");
    if ((text::EqualsIgnoreCaseASCII(name, "description") || text::EqualsIgnoreCaseASCII(property, "og:description")) &&
        m.Description.empty())
      m.Description = std::string(content);
    if (isRobots) {
      std::string directives = text::ToLowerASCII(content);
      if (contains(directives, "noindex")) m.NoIndex = true;
      if (contains(directives, "nofollow")) m.NoFollow = true;
    }
  }

  void onImage(myhtml_tree_attr_t* attrs) {
    std::string_view alt, src, srcset, lazy;
    std::string srcStorage, lazyStorage;
    for (auto* a = attrs; a != nullptr; a = myhtml_attribute_next(a)) {
      std::string_view key = AttrKey(a);
      if (key == "alt") {
        alt = text::TrimSpace(AttrValue(a));
      } else if (key == "src") {
        src = attributeURL(AttrValue(a), srcStorage);
      } else if (key == "srcset") {
        srcset = text::TrimSpace(AttrValue(a));
      } else if (lazy.empty() && (key == "data-src" || key == "data-lazy-src" || key == "data-original")) {
        lazy = attributeURL(AttrValue(a), lazyStorage);
      }
    }
    if (!lazy.empty()) {
      std::string srcLower = text::ToLowerASCII(src);
      if (src.empty() || startsWith(srcLower, "data:") || contains(srcLower, "placeholder") ||
          contains(srcLower, "blank"))
        src = lazy;
    }
    if (anchor_ != kNoAnchor && anchorAlt_.empty()) anchorAlt_ = std::string(alt);
    if (!src.empty() && !startsWithIgnoreCase(src, "data:")) addImage(src, alt);
    forEachSrcsetURL(srcset, [&](std::string_view candidate) {
      if (!startsWithIgnoreCase(candidate, "data:")) addImage(candidate, alt);
    });
  }

  void addImage(std::string_view candidate, std::string_view alt) {
    std::string url = resolve(candidate);
    if (url.empty()) return;
    if (auto it = seenImages_.find(std::string_view(url)); it != seenImages_.end()) {
      ExtractedImage& image = doc_.Images[*it];
      if (image.AltText.empty() && !alt.empty()) image.AltText = std::string(alt);
      return;
    }
    doc_.Images.push_back({std::move(url), std::string(alt)});
    seenImages_.insert(doc_.Images.size() - 1);
  }

  static constexpr std::size_t kNoAnchor = static_cast<std::size_t>(-1);

  std::string_view pageURL_;  // The caller's, valid for the call.
  std::optional<url::URLResolver> resolver_;  // Against the page URL until a base element says otherwise.
  bool baseSeen_ = false;     // The first base element with an href has been read (or the base was given).
  bool resolvedAny_ = false;  // Some URL was resolved with resolver_ as it is.
  std::string lateBase_;
  HTMLDocument& doc_;  // The caller's result, filled as tokens arrive.
  bool inTitle_ = false, inH1_ = false, inH2_ = false, inJSONLD_ = false, skip_ = false;
  std::string &h1_, &h2_, &jsonLD_, &visible_, &anchorText_;  // The thread's scratch buffers.
  // The open anchor: its index in doc_.Links, its text's length in
  // characters, a space owed before the next text, the first alt of an
  // image inside it.
  std::size_t anchor_ = kNoAnchor;
  std::size_t anchorChars_ = 0;
  bool anchorSpace_ = false;
  std::string anchorAlt_;
  // Indexes into doc_.Images, looked up by URL.
  std::unordered_set<std::size_t, ImageKeyHash, ImageKeyEqual> seenImages_;
};

}  // namespace

HTMLDocument ParseHTML(std::string_view pageURL, std::string_view html) {
  HTMLDocument doc;
  Scratch& scratch = threadScratch();
  // Visible text that outgrew an ordinary page is not kept for the next one.
  if (scratch.visible.capacity() > (4u << 20)) scratch = Scratch();
  std::string withoutNULs;
  std::string_view input = html.empty() ? html : text::ReplaceNULs(html, withoutNULs);
  std::string lateBase;
  {
    Pass pass(pageURL, "", doc, scratch);
    if (!input.empty()) threadTokenizer().Run(input, &Pass::OnToken, &pass);
    pass.Finish(html);
    lateBase = pass.LateBase();
  }
  if (!lateBase.empty()) {
    doc = HTMLDocument();
    Pass pass(pageURL, lateBase, doc, scratch);
    threadTokenizer().Run(input, &Pass::OnToken, &pass);
    pass.Finish(html);
  }
  return doc;
}

}  // namespace brightwren::page
