/*
 * Parses HTML with myhtml and extracts one string per rule, using a CSS-like selector, a small
 * XPath subset or an RE2 pattern. HTMLTree::Parse feeds the page in 4 KiB chunks to a per-thread
 * myhtml instance, recording each node's depth and stopping once the depth limit is passed.
 * ExtractorEngine compiles regex rules once. Extract parses a tree only when some CSS or XPath
 * rule needs it, then sends each rule to ExtractCSS, ExtractXPath or its compiled regex. CSS
 * selectors become descendant pieces searched in one walk by findFirstMatch; XPath text becomes
 * xpathStep lists searched by the memoised XPathSearch.
 */
#include "backend/crawler/page/extractor.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>
#include <utility>

#include <re2/re2.h>

#include "backend/crawler/page/myhtml_attr.h"
#include "backend/crawler/page/myhtml_text.h"
#include "backend/text/text.h"

namespace brightwren::page {
namespace {

using Node = myhtml_tree_node_t;

// One myhtml instance per thread; trees are made per page from it.
class TreeBuilder {
 public:
  // If myhtml_init fails, the instance is destroyed and the pointer left null, which Parse reports
  // by returning null.
  TreeBuilder() {
    myhtml_ = myhtml_create();
    if (myhtml_ != nullptr && myhtml_init(myhtml_, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != MyCORE_STATUS_OK) {
      myhtml_destroy(myhtml_);
      myhtml_ = nullptr;
    }
  }
  ~TreeBuilder() {
    if (myhtml_ != nullptr) myhtml_destroy(myhtml_);
  }
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;
  myhtml_t* get() const { return myhtml_; }

 private:
  myhtml_t* myhtml_ = nullptr;
};

// Built on a thread's first call and destroyed when that thread exits.
myhtml_t* threadMyHTML() {
  thread_local TreeBuilder builder;
  return builder.get();
}

constexpr std::size_t kChunkSize = 4096;

// Records each inserted node's depth in its user data and notes when it
// passes the limit, so the feeding loop can stop.
struct DepthGuard {
  bool tooDeep = false;
};

// A node's depth is its parent's stored value plus one, kept as an integer in the node's user-data
// pointer; a node with no parent gets 1. Exceeding the limit only sets the flag. The node is still
// inserted, and the feeding loop checks the flag between chunks, so the rest of the current chunk
// is still parsed.
void onNodeInsert(myhtml_tree_t*, Node* node, void* ctx) {
  internal::ClaimOnlyItsText(node);
  Node* parent = myhtml_node_parent(node);
  auto depth = parent == nullptr ? std::uintptr_t{0} : reinterpret_cast<std::uintptr_t>(myhtml_node_get_data(parent));
  ++depth;
  myhtml_node_set_data(node, reinterpret_cast<void*>(depth));
  if (depth > HTMLTree::kMaxTreeDepth) static_cast<DepthGuard*>(ctx)->tooDeep = true;
}

// Text, comment, doctype, undefined and end-of-file nodes are not elements; every search skips
// them.
bool isElement(Node* node) {
  switch (myhtml_node_tag_id(node)) {
    case MyHTML_TAG__UNDEF:
    case MyHTML_TAG__TEXT:
    case MyHTML_TAG__COMMENT:
    case MyHTML_TAG__DOCTYPE:
    case MyHTML_TAG__END_OF_FILE:
      return false;
    default:
      return true;
  }
}

// Empty when myhtml has no name for the tag id.
std::string_view elementName(Node* node) {
  std::size_t len = 0;
  const char* name = myhtml_tag_name_by_id(myhtml_node_tree(node), myhtml_node_tag_id(node), &len);
  return name == nullptr ? std::string_view() : std::string_view(name, len);
}

using internal::AttrKey;
using internal::AttrValue;

// The first attribute whose key equals name ignoring case.
myhtml_tree_attr_t* findAttr(Node* node, std::string_view name) {
  for (auto* a = myhtml_node_attribute_first(node); a != nullptr; a = myhtml_attribute_next(a))
    if (text::EqualsIgnoreCaseASCII(AttrKey(a), name)) return a;
  return nullptr;
}

// A missing attribute and an empty one both give "".
std::string attrResult(Node* node, std::string_view name) {
  myhtml_tree_attr_t* a = findAttr(node, name);
  return a == nullptr ? "" : std::string(text::TrimSpace(AttrValue(a)));
}

// The node after node in document order within root's subtree, or null.
Node* nextInSubtree(Node* node, Node* root) {
  if (Node* child = myhtml_node_child(node)) return child;
  while (node != nullptr && node != root) {
    if (Node* next = myhtml_node_next(node)) return next;
    node = myhtml_node_parent(node);
  }
  return nullptr;
}

// Serialises the node together with its subtree, trimmed. The raw buffer is released on every
// path, including failure; false keeps myhtml from freeing the stack-held struct itself.
std::string serialize(Node* node) {
  mycore_string_raw_t raw{};
  std::string out;
  if (myhtml_serialization_tree_buffer(node, &raw) == MyCORE_STATUS_OK && raw.data != nullptr)
    out = std::string(text::TrimSpace(std::string_view(raw.data, raw.length)));
  mycore_string_raw_destroy(&raw, false);
  return out;
}

// Splits on whatever text::SpaceLengthAt counts as space, which may span several bytes. " a  b "
// gives {"a", "b"}. The result views into text, which must outlive it.
std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (std::size_t n = text::SpaceLengthAt(text, i)) i += n;
    std::size_t start = i;
    while (i < text.size() && text::SpaceLengthAt(text, i) == 0) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Whitespace is the only combinator understood; each field becomes one descendant piece.
std::vector<SelectorPiece> parseSelector(std::string_view selector) {
  std::vector<SelectorPiece> pieces;
  for (std::string_view piece : splitFields(text::TrimSpace(selector))) pieces.push_back(parseSelectorPiece(piece));
  return pieces;
}

const RE2& containsPredicate() {
  // Matches [contains(@attr, 'v')] with either quote; the value cannot contain a quote.
  static const RE2 kPattern(R"(\[contains\(@([a-zA-Z0-9_\-]+),\s*['"]([^'"]+)['"]\)\])");
  return kPattern;
}
const RE2& equalityPredicate() {
  // Matches [@attr='v'], with spaces allowed around '='.
  static const RE2 kPattern(R"(\[@([a-zA-Z0-9_\-]+)\s*=\s*['"]([^'"]+)['"]\])");
  return kPattern;
}
const RE2& positionPredicate() {
  // Matches a 1-based position such as [2].
  static const RE2 kPattern(R"(\[([0-9]+)\])");
  return kPattern;
}

// First-match search over the XPath node steps. Equivalent to building each
// step's node set and taking the first node of the last, but memoised per
// (node, step) so nested descendant steps stay linear in the tree size.
class XPathSearch {
 public:
  // memo_ holds one map per step, from context node to the first result, which is null when there
  // is none.
  explicit XPathSearch(std::vector<const xpathStep*> steps) : steps_(std::move(steps)), memo_(steps_.size()) {}

  // Reaching i == steps_.size() means every step matched, so context is the answer. The null
  // placeholder is inserted before compute, so a repeated (node, step) pair is answered from the
  // map. depth_ counts the First calls currently open.
  Node* First(Node* context, std::size_t i) {
    if (i == steps_.size()) return context;
    if (++depth_ > kMaxRecursion) {
      --depth_;
      return nullptr;
    }
    auto [it, inserted] = memo_[i].try_emplace(context, nullptr);
    Node* found = it->second;
    if (inserted) {
      found = compute(context, i);
      memo_[i][context] = found;  // Looked up again: compute may have rehashed.
    }
    --depth_;
    return found;
  }

 private:
  // Bounds the recursion along the tree's depth; a deeper search finds
  // nothing rather than exhausting the stack.
  static constexpr int kMaxRecursion = 8192;

  // For //div/p, First(root, 0) tries each child in order. A div child continues with First(child,
  // 1), which looks for a p child. Any child also restarts step 0 inside its own subtree, because
  // the step is a descendant step. Memoisation computes each (node, step) pair once.
  Node* compute(Node* context, std::size_t i) {
    const xpathStep& step = *steps_[i];
    // A positional step commits to the index-th candidate and never tries another if later steps
    // fail there. For a descendant step the count runs over the whole subtree in document order,
    // so //li[2] is the second li anywhere below the context.
    if (step.index > 0) {
      std::vector<Node*> candidates = evaluateStep(context, step);
      return candidates.empty() ? nullptr : First(candidates.front(), i + 1);
    }
    for (Node* child = myhtml_node_child(context); child != nullptr; child = myhtml_node_next(child)) {
      if (!isElement(child)) continue;
      if (matchStepNode(child, step))
        if (Node* found = First(child, i + 1)) return found;
      if (step.isDescendant)
        if (Node* found = First(child, i)) return found;
    }
    return nullptr;
  }

  std::vector<const xpathStep*> steps_;
  std::vector<std::unordered_map<Node*, Node*>> memo_;
  int depth_ = 0;
};

}  // namespace

// Returns null only when the per-thread instance or the tree cannot be made. Once out owns the
// tree, every early exit still frees it. html may afterwards view into withoutNULs, so that string
// must live until parsing ends. The callback is cleared before returning because guard is a local.
std::unique_ptr<HTMLTree> HTMLTree::Parse(std::string_view html) {
  myhtml_t* myhtml = threadMyHTML();
  if (myhtml == nullptr) return nullptr;
  myhtml_tree_t* tree = myhtml_tree_create();
  if (tree == nullptr) return nullptr;
  if (myhtml_tree_init(tree, myhtml) != MyCORE_STATUS_OK) {
    myhtml_tree_destroy(tree);
    return nullptr;
  }
  std::unique_ptr<HTMLTree> out(new HTMLTree(tree));
  std::string withoutNULs;
  html = text::ReplaceNULs(html, withoutNULs);
  DepthGuard guard;
  myhtml_encoding_set(tree, MyENCODING_UTF_8);
  myhtml_callback_tree_node_insert_set(tree, onNodeInsert, &guard);
  // Feeding stops at the end of the input, after a chunk that tripped the depth limit, or on a
  // parse error. The tree built so far is still finished and returned.
  for (std::size_t pos = 0; pos < html.size() && !guard.tooDeep; pos += kChunkSize) {
    std::size_t len = std::min(kChunkSize, html.size() - pos);
    if (myhtml_parse_chunk_single(tree, html.data() + pos, len) != MyCORE_STATUS_OK) break;
  }
  myhtml_parse_chunk_end(tree);
  myhtml_callback_tree_node_insert_set(tree, nullptr, nullptr);
  return out;
}

HTMLTree::~HTMLTree() { myhtml_tree_destroy(tree_); }

myhtml_tree_node_t* HTMLTree::document() const { return myhtml_tree_get_document(tree_); }

// regexes_ runs parallel to rules_ by index. It holds null for non-regex rules, empty selectors
// and patterns RE2 rejects; those rules later yield "". Turning off log_errors keeps RE2 from
// logging rejected patterns.
ExtractorEngine::ExtractorEngine(std::vector<ExtractionRule> rules) : rules_(std::move(rules)) {
  RE2::Options options;
  options.set_log_errors(false);
  for (const ExtractionRule& rule : rules_) {
    std::unique_ptr<RE2> re;
    if (rule.Type == project::RuleType::kRegex && !rule.Selector.empty()) {
      re = std::make_unique<RE2>(rule.Selector, options);
      if (!re->ok()) re.reset();
    }
    regexes_.push_back(std::move(re));
  }
}

ExtractorEngine::~ExtractorEngine() = default;
ExtractorEngine::ExtractorEngine(ExtractorEngine&&) noexcept = default;
ExtractorEngine& ExtractorEngine::operator=(ExtractorEngine&&) noexcept = default;

namespace {

// With capturing groups it returns group 1, otherwise the whole match. For example,
// <title>(.*?)</title> yields the title text. Only the first match counts, and a group that did
// not take part yields "".
std::string matchRegex(const RE2& re, std::string_view html) {
  const int groups = re.NumberOfCapturingGroups();
  const int wanted = groups > 0 ? 2 : 1;
  re2::StringPiece match[2];
  if (!re.Match(re2::StringPiece(html.data(), html.size()), 0, html.size(), RE2::UNANCHORED, match, wanted))
    return "";
  const re2::StringPiece& m = match[wanted - 1];
  return m.data() == nullptr ? "" : std::string(m.data(), m.size());
}

}  // namespace

// Returns an empty map for no rules or blank HTML. The tree is parsed at most once. If parsing
// fails, CSS and XPath rules add no entry at all, while a regex rule always adds one, possibly "".
// Rules without an ID or with a blank selector are skipped. A later rule with the same ID
// overwrites the earlier result.
std::map<std::string, std::string> ExtractorEngine::Extract(std::string_view html) const {
  std::map<std::string, std::string> out;
  if (rules_.empty() || text::IsBlank(html)) return out;
  std::unique_ptr<HTMLTree> tree;
  for (const ExtractionRule& rule : rules_) {
    if (rule.Type == project::RuleType::kCSS || rule.Type == project::RuleType::kXPath) {
      tree = HTMLTree::Parse(html);
      break;
    }
  }
  Node* root = tree ? tree->document() : nullptr;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const ExtractionRule& rule = rules_[i];
    if (rule.ID.empty() || text::IsBlank(rule.Selector)) continue;
    if (rule.Type == project::RuleType::kCSS) {
      if (root != nullptr) out[rule.ID] = ExtractCSS(root, rule.Selector, rule.Target, rule.AttributeName);
    } else if (rule.Type == project::RuleType::kXPath) {
      if (root != nullptr) out[rule.ID] = ExtractXPath(root, rule.Selector, rule.Target, rule.AttributeName);
    } else if (rule.Type == project::RuleType::kRegex) {
      out[rule.ID] = regexes_[i] ? matchRegex(*regexes_[i], html) : "";
    }
  }
  return out;
}

ExtractorEngine NewExtractorEngine(std::vector<ExtractionRule> rules) { return ExtractorEngine(std::move(rules)); }

// kHTML returns the serialised subtree and kAttribute the named attribute ("" without a name); any
// other target returns the normalised text.
std::string ExtractCSS(myhtml_tree_node_t* root, std::string_view selector, project::ExtractTarget target,
                       std::string_view attributeName) {
  if (root == nullptr || text::IsBlank(selector)) return "";
  Node* match = findFirstMatch(root, selector);
  if (match == nullptr) return "";
  if (target == project::ExtractTarget::kHTML) return serialize(match);
  if (target == project::ExtractTarget::kAttribute) return attributeName.empty() ? "" : attrResult(match, attributeName);
  return extractNodeText(match);
}

// @attr and text() steps are removed before searching, and only the last step's extraction is
// applied. For example, //a/@href finds the first a and returns its href. An explicit last step
// overrides target.
std::string ExtractXPath(myhtml_tree_node_t* root, std::string_view expression, project::ExtractTarget target,
                         std::string_view attributeName) {
  if (root == nullptr || text::IsBlank(expression)) return "";
  std::vector<xpathStep> steps = parseXPath(expression);
  if (steps.empty()) return "";
  std::vector<const xpathStep*> nodeSteps;
  for (const xpathStep& step : steps)
    if (step.extractAttr.empty() && !step.extractText) nodeSteps.push_back(&step);
  Node* match = XPathSearch(std::move(nodeSteps)).First(root, 0);
  if (match == nullptr) return "";
  const xpathStep& last = steps.back();
  if (!last.extractAttr.empty()) return attrResult(match, last.extractAttr);
  if (last.extractText) return extractNodeText(match);
  if (target == project::ExtractTarget::kText) return extractNodeText(match);
  if (target == project::ExtractTarget::kHTML) return serialize(match);
  if (target == project::ExtractTarget::kAttribute && !attributeName.empty()) return attrResult(match, attributeName);
  return extractNodeText(match);
}

// Compiles the pattern on every call, unlike the engine, which compiles once.
std::string ExtractRegex(std::string_view html, std::string_view pattern) {
  if (pattern.empty() || html.empty()) return "";
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re.ok()) return "";
  return matchRegex(re, html);
}

// Children are pushed last to first so pops come out in document order. For "div.a p" over <div
// class="a"><p>, the div matches piece 0 and its children carry a count of 1. The p then matches
// the last piece and is returned.
myhtml_tree_node_t* findFirstMatch(myhtml_tree_node_t* root, std::string_view selector) {
  // The first node of the descendant-combinator result set is the first
  // node in document order that matches the last piece below ancestors
  // matching the others in order, so one walk finds it. Along the way each
  // node carries how many leading pieces its ancestors match (matching the
  // earliest possible ancestor is never worse).
  std::vector<SelectorPiece> pieces = parseSelector(selector);
  if (root == nullptr || pieces.empty()) return nullptr;
  const std::size_t last = pieces.size() - 1;
  std::vector<std::pair<Node*, std::size_t>> stack;
  auto pushChildren = [&stack](Node* parent, std::size_t matched) {
    for (Node* c = myhtml_node_last_child(parent); c != nullptr; c = myhtml_node_prev(c)) stack.emplace_back(c, matched);
  };
  pushChildren(root, 0);
  while (!stack.empty()) {
    auto [node, matched] = stack.back();
    stack.pop_back();
    if (!isElement(node)) continue;
    if (matched == last && matchElement(node, pieces[last])) return node;
    pushChildren(node, matched < last && matchElement(node, pieces[matched]) ? matched + 1 : matched);
  }
  return nullptr;
}

// Every match below node in document order, node itself excluded.
std::vector<myhtml_tree_node_t*> collectMatchingDescendants(myhtml_tree_node_t* node, const SelectorPiece& piece) {
  std::vector<Node*> out;
  for (Node* n = myhtml_node_child(node); n != nullptr; n = nextInSubtree(n, node))
    if (matchElement(n, piece)) out.push_back(n);
  return out;
}

// Tag names compare case-insensitively. The id attribute key and value must match exactly. Each
// wanted class must be one of the whitespace-separated tokens of the first "class" attribute. The
// bracket attribute's name and value both ignore case, and an empty value only requires the
// attribute to exist.
bool matchElement(myhtml_tree_node_t* node, const SelectorPiece& piece) {
  if (node == nullptr || !isElement(node)) return false;
  if (!piece.tag.empty() && !text::EqualsIgnoreCaseASCII(elementName(node), piece.tag)) return false;
  if (!piece.id.empty()) {
    bool found = false;
    for (auto* a = myhtml_node_attribute_first(node); a != nullptr && !found; a = myhtml_attribute_next(a))
      found = AttrKey(a) == "id" && AttrValue(a) == piece.id;
    if (!found) return false;
  }
  if (!piece.classes.empty()) {
    myhtml_tree_attr_t* classAttr = nullptr;
    for (auto* a = myhtml_node_attribute_first(node); a != nullptr; a = myhtml_attribute_next(a)) {
      if (AttrKey(a) == "class") {
        classAttr = a;
        break;
      }
    }
    if (classAttr == nullptr) return false;
    std::vector<std::string_view> have = splitFields(AttrValue(classAttr));
    for (const std::string& want : piece.classes)
      if (std::find(have.begin(), have.end(), want) == have.end()) return false;
  }
  if (!piece.attrName.empty()) {
    bool found = false;
    for (auto* a = myhtml_node_attribute_first(node); a != nullptr && !found; a = myhtml_attribute_next(a))
      found = text::EqualsIgnoreCaseASCII(AttrKey(a), piece.attrName) &&
              (piece.attrValue.empty() || text::EqualsIgnoreCaseASCII(AttrValue(a), piece.attrValue));
    if (!found) return false;
  }
  return true;
}

// Handles one bracket. "a#main.x.y[rel=next]" loses its bracket first (attrName rel, attrValue
// next). The id is cut from '#' to the next '.', giving "main" and leaving "a.x.y". That remainder
// splits on '.' into tag a and classes x and y. ".x" gives an empty tag, which matches any
// element.
SelectorPiece parseSelectorPiece(std::string_view piece) {
  SelectorPiece out;
  std::string rest(piece);
  std::size_t open = rest.find('['), close = rest.find(']');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    std::string_view inner = std::string_view(rest).substr(open + 1, close - open - 1);
    std::size_t eq = inner.find('=');
    out.attrName = std::string(text::TrimSpace(inner.substr(0, eq)));
    if (eq != std::string_view::npos) {
      std::string_view value = text::TrimSpace(inner.substr(eq + 1));
      while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
      out.attrValue = std::string(value);
    }
    rest.erase(open, close - open + 1);
  }
  if (std::size_t hash = rest.find('#'); hash != std::string::npos) {
    std::size_t dot = rest.find('.', hash + 1);
    out.id = rest.substr(hash + 1, dot == std::string::npos ? std::string::npos : dot - hash - 1);
    rest = rest.substr(0, hash) + (dot == std::string::npos ? "" : rest.substr(dot));
  }
  std::size_t pos = 0;
  bool first = true;
  while (true) {
    std::size_t dot = rest.find('.', pos);
    std::string part = rest.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (first) out.tag = part;
    else if (!part.empty()) out.classes.push_back(part);
    first = false;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return out;
}

// Splits on '/'. An empty part marks "//", so the following part becomes a descendant step:
// "//div/a" gives parts ["", "", "div", "a"] and steps div (descendant) and a (child). A single
// leading slash also yields a descendant first step, and a trailing slash is dropped.
std::vector<xpathStep> parseXPath(std::string_view expression) {
  std::vector<std::string_view> parts;
  std::string_view text = text::TrimSpace(expression);
  std::size_t pos = 0;
  while (true) {
    std::size_t slash = text.find('/', pos);
    parts.push_back(text.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::vector<xpathStep> steps;
  for (std::size_t i = 0; i < parts.size();) {
    std::string_view part = text::TrimSpace(parts[i]);
    if (!part.empty()) {
      steps.push_back(parseXPathPart(part, false));
      i += 1;
    } else if (i + 1 < parts.size()) {
      steps.push_back(parseXPathPart(parts[i + 1], true));
      i += 2;
    } else {
      i += 1;
    }
  }
  return steps;
}

// "li[@class='x'][2]" gives tag li, predicate class = x and index 2. contains takes precedence
// over equality. A position too large for int64 becomes the maximum value, which no count reaches.
// What remains, lower-cased and trimmed, is the tag.
xpathStep parseXPathPart(std::string_view part, bool isDescendant) {
  xpathStep step;
  step.isDescendant = isDescendant;
  if (!part.empty() && part[0] == '@') {
    step.extractAttr = std::string(part.substr(1));
    return step;
  }
  if (part == "text()") {
    step.extractText = true;
    return step;
  }
  std::string rest(part);
  std::string attr, value;
  if (RE2::PartialMatch(rest, containsPredicate(), &attr, &value)) {
    step.predAttr = attr;
    step.predValue = value;
    step.predContains = true;
    RE2::GlobalReplace(&rest, containsPredicate(), "");
  } else if (RE2::PartialMatch(rest, equalityPredicate(), &attr, &value)) {
    step.predAttr = attr;
    step.predValue = value;
    RE2::GlobalReplace(&rest, equalityPredicate(), "");
  }
  std::string number;
  if (RE2::PartialMatch(rest, positionPredicate(), &number)) {
    int64_t index = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), index);
    step.index = ec == std::errc() ? index : std::numeric_limits<int64_t>::max();
    RE2::GlobalReplace(&rest, positionPredicate(), "");
  }
  std::string tag = text::ToLowerASCII(text::TrimSpace(rest));
  if (!tag.empty()) step.tag = std::move(tag);
  return step;
}

// index <= 0 collects every match. Otherwise only the index-th match is kept and scanning stops
// there. Child steps scan direct children; descendant steps scan the whole subtree.
std::vector<myhtml_tree_node_t*> evaluateStep(myhtml_tree_node_t* node, const xpathStep& step) {
  std::vector<Node*> out;
  int64_t seen = 0;
  auto consider = [&](Node* n) {
    if (!isElement(n) || !matchStepNode(n, step)) return false;
    if (step.index <= 0) {
      out.push_back(n);
      return false;
    }
    if (++seen == step.index) {
      out.push_back(n);
      return true;  // The only candidate; stop looking.
    }
    return false;
  };
  if (step.isDescendant) {
    for (Node* n = myhtml_node_child(node); n != nullptr; n = nextInSubtree(n, node))
      if (consider(n)) break;
  } else {
    for (Node* n = myhtml_node_child(node); n != nullptr; n = myhtml_node_next(n))
      if (consider(n)) break;
  }
  return out;
}

// "*" matches any element's name. The predicate's attribute name ignores case, but its value is
// compared with case kept, either exactly or as a substring for contains.
bool matchStepNode(myhtml_tree_node_t* node, const xpathStep& step) {
  if (node == nullptr || !isElement(node)) return false;
  if (step.tag != "*" && !text::EqualsIgnoreCaseASCII(elementName(node), step.tag)) return false;
  if (step.predAttr.empty()) return true;
  for (auto* a = myhtml_node_attribute_first(node); a != nullptr; a = myhtml_attribute_next(a)) {
    if (!text::EqualsIgnoreCaseASCII(AttrKey(a), step.predAttr)) continue;
    std::string_view value = AttrValue(a);
    if (step.predContains ? value.find(step.predValue) != std::string_view::npos : value == step.predValue) return true;
  }
  return false;
}

// A space is added after every text node so neighbouring nodes do not fuse. Runs of space are then
// collapsed and the ends dropped, so <p>a <b>b</b>\n c</p> gives "a b c".
std::string extractNodeText(myhtml_tree_node_t* node) {
  if (node == nullptr) return "";
  std::string all;
  for (Node* n = node; n != nullptr; n = nextInSubtree(n, node)) {
    if (myhtml_node_tag_id(n) != MyHTML_TAG__TEXT) continue;
    std::size_t len = 0;
    const char* text = myhtml_node_text(n, &len);
    if (text != nullptr) all.append(text, len);
    all += ' ';
  }
  std::string out;
  for (std::string_view word : splitFields(all)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace brightwren::page
