#pragma once

// Custom extraction: user rules (a CSS selector, an XPath expression or a
// regular expression) run over one page. The CSS and XPath dialects are
// small subsets evaluated over myhtml's HTML5 tree; regular expressions run
// on RE2 over the raw source. Nothing fails: what does not parse, compile or
// match yields "".

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <myhtml/api.h>

#include "backend/project/config.h"

namespace re2 {
class RE2;
}

namespace brightwren::page {

// One custom extractor of the crawl configuration. A rule of unknown type is
// ignored; the attribute target takes AttributeName. Name plays no part
// here.
using ExtractionRule = project::ExtractionRule;

// One step of a parsed XPath expression.
struct xpathStep {
  bool isDescendant = false;  // Searches all descendants, not only children.
  std::string tag = "*";      // Lower-case element name or "*".
  std::string predAttr;       // Attribute of a predicate; "" for none.
  std::string predValue;
  bool predContains = false;  // Substring rather than equality.
  int64_t index = 0;          // 1-based position predicate; 0 for none.
  std::string extractAttr;    // Set on an "@name" step.
  bool extractText = false;   // Set on a "text()" step.
};

// A parsed CSS selector piece; an empty part is no condition.
struct SelectorPiece {
  std::string tag;
  std::string id;
  std::vector<std::string> classes;
  std::string attrName;
  std::string attrValue;
};

// A page parsed into myhtml's HTML5 tree. Parsing stops reading once
// elements nest deeper than kMaxTreeDepth: tree construction walks the stack
// of open elements per token, so unbounded nesting would cost quadratic
// time. Not thread-safe; use it on the thread that parsed it.
class HTMLTree {
 public:
  static constexpr std::size_t kMaxTreeDepth = 512;

  // Null when myhtml cannot set up a tree.
  static std::unique_ptr<HTMLTree> Parse(std::string_view html);
  ~HTMLTree();
  HTMLTree(const HTMLTree&) = delete;
  HTMLTree& operator=(const HTMLTree&) = delete;

  myhtml_tree_node_t* document() const;

 private:
  explicit HTMLTree(myhtml_tree_t* tree) : tree_(tree) {}
  myhtml_tree_t* tree_;  // Owned; its myhtml instance is the parsing thread's.
};

// Holds the rules it was made with and their compiled regular expressions.
// Read-only after construction: any number of threads may call Extract.
class ExtractorEngine {
 public:
  explicit ExtractorEngine(std::vector<ExtractionRule> rules);
  ~ExtractorEngine();
  ExtractorEngine(ExtractorEngine&&) noexcept;
  ExtractorEngine& operator=(ExtractorEngine&&) noexcept;

  // Rule id -> extracted text, trimmed. A rule that runs and finds nothing
  // maps to ""; rules with an empty id, a blank selector or an unknown type
  // leave no entry. The page is parsed into a tree at most once, and only
  // when a CSS or XPath rule exists.
  std::map<std::string, std::string> Extract(std::string_view html) const;

  const std::vector<ExtractionRule>& rules() const { return rules_; }

 private:
  std::vector<ExtractionRule> rules_;
  std::vector<std::unique_ptr<re2::RE2>> regexes_;  // Parallel to rules_; null unless a regex rule.
};

ExtractorEngine NewExtractorEngine(std::vector<ExtractionRule> rules);

// The first node matched by a descendant-combinator selector under root,
// rendered by target (markup, the attribute attributeName, else text).
std::string ExtractCSS(myhtml_tree_node_t* root, std::string_view selector, project::ExtractTarget target,
                       std::string_view attributeName);

// The first node selected by an XPath subset expression under root; a final
// "@name" or "text()" step picks what is returned, else target does.
std::string ExtractXPath(myhtml_tree_node_t* root, std::string_view expression, project::ExtractTarget target,
                         std::string_view attributeName);

// The first match of pattern (RE2 syntax, case-sensitive) in html: its first
// capture group when it has one, else the whole match; "" when the pattern
// does not compile or nothing matches. Not trimmed.
std::string ExtractRegex(std::string_view html, std::string_view pattern);

// CSS subset.
myhtml_tree_node_t* findFirstMatch(myhtml_tree_node_t* root, std::string_view selector);
std::vector<myhtml_tree_node_t*> collectMatchingDescendants(myhtml_tree_node_t* node, const SelectorPiece& piece);
bool matchElement(myhtml_tree_node_t* node, const SelectorPiece& piece);
SelectorPiece parseSelectorPiece(std::string_view piece);

// XPath subset.
std::vector<xpathStep> parseXPath(std::string_view expression);
xpathStep parseXPathPart(std::string_view part, bool isDescendant);
std::vector<myhtml_tree_node_t*> evaluateStep(myhtml_tree_node_t* node, const xpathStep& step);
bool matchStepNode(myhtml_tree_node_t* node, const xpathStep& step);

// The text of node and its descendants (script and style text included,
// comments not), white-space runs collapsed to single spaces.
std::string extractNodeText(myhtml_tree_node_t* node);

}  // namespace brightwren::page
