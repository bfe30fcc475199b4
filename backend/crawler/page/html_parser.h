#pragma once

// ParseHTML: everything the audit needs from one page's markup, gathered in
// a single forward pass over an HTML5 tokenizer's token stream (myhtml in
// tokenizer-only mode; no document tree is built).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brightwren::page {

struct Metadata {
  std::string Title;        // First non-blank title text, trimmed.
  std::string Description;  // content of the first description or og:description meta with one.
  std::string H1;           // Text of the first closed, non-blank h1, trimmed.
  int64_t H1Count = 0;      // h1 start tags.
  std::string H2;
  int64_t H2Count = 0;
  int64_t WordCount = 0;    // Words of the visible text.
  double TextRatio = 0;     // Visible text as a percentage of the HTML, one decimal.
  std::string BodyHash;     // FNV-1a of the visible text, 16 hex digits; "" when there is none.
  std::string Canonical;
  std::string Charset;      // First <meta charset> or <meta http-equiv="Content-Type"> charset.
  bool NoIndex = false;
  bool NoFollow = false;
  std::string RelPrev;      // Last rel=prev wins.
  std::string RelNext;      // Last rel=next wins.
};

struct ExtractedLink {
  std::string URL;         // Absolute when it could be resolved, else the raw attribute.
  // An anchor's text content, white space collapsed and trimmed, at most 256
  // characters; the alt of an image inside it when it has no text;
  // "[iframe]" for frames.
  std::string AnchorText;
  std::string LinkType;    // "link", "nofollow" or "iframe".
};

struct ExtractedImage {
  std::string URL;
  std::string AltText;
};

struct ExtractedHreflang {
  std::string Lang;
  std::string URL;
};

struct HTMLDocument {
  page::Metadata Metadata;
  std::vector<ExtractedLink> Links;         // Document order.
  std::vector<ExtractedImage> Images;       // First appearance, unique URLs.
  std::vector<ExtractedHreflang> Hreflangs;  // Document order, repeats kept.
  std::vector<std::string> StructuredData;  // Trimmed non-empty JSON-LD texts.
};

// Parses one page. Never fails: malformed markup yields what the tokenizer
// delivers. URLs are resolved against the document's base URL: the first
// base element's href when it gives an http or https URL, else pageURL.
// Safe to call from any number of threads at once.
HTMLDocument ParseHTML(std::string_view pageURL, std::string_view html);

}  // namespace brightwren::page
