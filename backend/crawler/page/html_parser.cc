#include "backend/crawler/page/html_parser.h"

#include <cmath>
#include <memory>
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
  std::string h1, h2, jsonLD, visible;
};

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
class Pass {
 public:
  Pass(std::string_view pageURL, HTMLDocument& doc, Scratch& scratch)
      : resolver_(pageURL), doc_(doc), h1_(scratch.h1), h2_(scratch.h2), jsonLD_(scratch.jsonLD),
        visible_(scratch.visible), seenImages_(0, ImageKeyHash{&doc.Images}, ImageKeyEqual{&doc.Images}) {
    h1_.clear();
    h2_.clear();
    jsonLD_.clear();
    visible_.clear();
  }

  static void* OnToken(myhtml_tree_t* tree, myhtml_token_node_t* token, void* ctx) {
    // Only tree construction marks tokens done. Without it the tokenizer,
    // on meeting "<![CDATA[", waits for the previous token to be marked and
    // dereferences the thread pool that single mode does not have.
    tree->token_last_done = token;
    static_cast<Pass*>(ctx)->token(token);
    return ctx;
  }

  void Finish(std::string_view html) {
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
    std::string hrefStorage;
    href = attributeURL(href, hrefStorage);
    if (href.empty() || startsWith(href, "javascript:") || startsWith(href, "mailto:") || startsWith(href, "tel:"))
      return;
    doc_.Links.push_back({resolver_.Resolve(href), "",
                          contains(text::ToLowerASCII(rel), "nofollow") ? "nofollow" : "link"});
  }

  void onIframe(myhtml_tree_attr_t* attrs) {
    for (auto* a = attrs; a != nullptr; a = myhtml_attribute_next(a)) {
      if (AttrKey(a) != "src") continue;
      std::string srcStorage;
      std::string_view src = attributeURL(AttrValue(a), srcStorage);
      if (src.empty() || startsWith(src, "javascript:") || startsWith(src, "data:")) return;
      doc_.Links.push_back({resolver_.Resolve(src), "[iframe]", "iframe"});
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
      if (m.Canonical.empty()) m.Canonical = resolver_.Resolve(href);
    } else if (relLower == "alternate" && !hreflang.empty()) {
      doc_.Hreflangs.push_back({std::string(hreflang), resolver_.Resolve(href)});
    } else if (relLower == "next") {
      m.RelNext = resolver_.Resolve(href);
    } else if (relLower == "prev") {
      m.RelPrev = resolver_.Resolve(href);
    }
  }

  void onMeta(myhtml_tree_attr_t* attrs) {
    std::string_view charset, content, name, property;
    for (auto* a = attrs; a != nullptr; a = myhtml_attribute_next(a)) {
      std::string_view key = AttrKey(a);
      if (key == "charset") charset = AttrValue(a);
      else if (key == "content") content = AttrValue(a);
      else if (key == "name") name = AttrValue(a);
      else if (key == "property") property = AttrValue(a);
    }
    Metadata& m = doc_.Metadata;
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
    if (!src.empty() && !startsWith(src, "data:")) addImage(src, alt);
    while (!srcset.empty()) {
      std::size_t comma = srcset.find(',');
      std::string_view piece = text::TrimSpace(srcset.substr(0, comma));
      srcset = comma == std::string_view::npos ? std::string_view() : srcset.substr(comma + 1);
      std::size_t wordEnd = 0;
      while (wordEnd < piece.size() && text::SpaceLengthAt(piece, wordEnd) == 0) ++wordEnd;
      std::string_view candidate = piece.substr(0, wordEnd);
      if (!candidate.empty() && !startsWith(candidate, "data:")) addImage(candidate, alt);
    }
  }

  void addImage(std::string_view candidate, std::string_view alt) {
    std::string url = resolver_.Resolve(candidate);
    if (url.empty()) return;
    if (auto it = seenImages_.find(std::string_view(url)); it != seenImages_.end()) {
      ExtractedImage& image = doc_.Images[*it];
      if (image.AltText.empty() && !alt.empty()) image.AltText = std::string(alt);
      return;
    }
    doc_.Images.push_back({std::move(url), std::string(alt)});
    seenImages_.insert(doc_.Images.size() - 1);
  }

  url::URLResolver resolver_;
  HTMLDocument& doc_;  // The caller's result, filled as tokens arrive.
  bool inTitle_ = false, inH1_ = false, inH2_ = false, inJSONLD_ = false, skip_ = false;
  std::string &h1_, &h2_, &jsonLD_, &visible_;  // The thread's scratch buffers.
  // Indexes into doc_.Images, looked up by URL.
  std::unordered_set<std::size_t, ImageKeyHash, ImageKeyEqual> seenImages_;
};

}  // namespace

HTMLDocument ParseHTML(std::string_view pageURL, std::string_view html) {
  HTMLDocument doc;
  Scratch& scratch = threadScratch();
  // Visible text that outgrew an ordinary page is not kept for the next one.
  if (scratch.visible.capacity() > (4u << 20)) scratch = Scratch();
  Pass pass(pageURL, doc, scratch);
  std::string withoutNULs;
  if (!html.empty()) threadTokenizer().Run(text::ReplaceNULs(html, withoutNULs), &Pass::OnToken, &pass);
  pass.Finish(html);
  return doc;
}

}  // namespace brightwren::page
