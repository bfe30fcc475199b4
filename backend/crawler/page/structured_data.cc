/*
 * Turns the JSON-LD blocks of a page into structured-data rows. For each block,
 * ParseStructuredData trims it, rejects nesting that is too deep with a prescan, decodes it with
 * nlohmann::json, and hands the value to extractTypesFromJSON. extractTypesFromJSON picks the
 * objects that count: the "@graph" list, a top-level list, or the object itself. For each object
 * it gets a type from getSchemaType and stored text from ReserializeJSON. ReserializeJSON is a
 * hand-written printer built from appendValue, appendString and appendNumber. No state is shared
 * between calls.
 */
#include "backend/crawler/page/structured_data.h"

#include <charconv>
#include <cmath>
#include <exception>

#include "backend/text/text.h"

namespace brightwren::page {
namespace {

using Json = nlohmann::json;

// These labels go in a row's type field when a block fails to decode, names no object, or a graph
// node names no type.
constexpr std::string_view kInvalidJSON = "Invalid JSON";
constexpr std::string_view kMissingType = "Missing @type";
constexpr std::string_view kUnknownType = "Unknown Type";

// Builds one row in the field order pageURL, type, valid, error, raw. The raw text is moved in,
// not copied.
storage::StructuredDataRecord record(std::string_view pageURL, std::string_view type, bool valid,
                                     std::string_view error, std::string raw) {
  return {std::string(pageURL), std::string(type), valid, std::string(error), std::move(raw)};
}

// True when brackets nest deeper than kMaxJSONDepth outside strings.
bool tooDeep(std::string_view text) {
  // Counts opening brackets minus closing ones, skipping string contents. With kMaxJSONDepth at
  // 512, the 513th unclosed "[" or "{" returns true at once, so 2000 nested brackets never reach
  // the parser.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJSONDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

void appendNumber(std::string& out, double f) {
  // Plain notation between 1e-6 and 1e21, exponent notation outside, in the
  // fewest digits that read back as the same double.
  const double magnitude = std::fabs(f);
  // Zero is excluded, or it would fall below 1e-6 and print in exponent form instead of "0".
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buf[64];
  // Giving no precision to to_chars yields the shortest round-trip digits. For example, 10.50
  // prints as "10.5" and 2e0 as "2".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  // If to_chars fails, the view is empty and nothing is appended.
  std::string_view text(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  std::size_t n = text.size();
  // Drops a leading zero from a two-digit negative exponent. For example, 1e-7 comes out of
  // to_chars as "1e-07": "1e-" is kept and then '7' is added, giving "1e-7". A positive exponent
  // such as "1e+21" stays as it is.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    out.append(text.substr(0, n - 2));
    out += text[n - 1];
  } else {
    out.append(text);
  }
}

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Steps over the two continuation bytes already written as part of the escape.
      i += 2;
    } else {
      // All other bytes, including multi-byte UTF-8, are copied unchanged.
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void appendIndent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// Recursion is bounded by kMaxJSONDepth, checked before decoding.
void appendValue(std::string& out, const Json& v, int depth) {
  // The depth argument is the indent level. Each member goes on its own line, indented (depth + 1)
  // * 2 spaces. Empty containers stay on one line as {} or [].
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      // The default nlohmann::json object keeps its keys in a std::map, so items() yields them in
      // byte order.
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ",\n";
        first = false;
        appendIndent(out, depth + 1);
        appendString(out, key);
        out += ": ";
        appendValue(out, item, depth + 1);
      }
      out += '\n';
      appendIndent(out, depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ",\n";
        first = false;
        appendIndent(out, depth + 1);
        appendValue(out, item, depth + 1);
      }
      out += '\n';
      appendIndent(out, depth);
      out += ']';
      return;
    }
    case Json::value_t::string:
      appendString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers are converted to double too, so every number goes through the same shortest-float
      // printing.
      appendNumber(out, v.get<double>());
      return;
    // Null and any other value type print as null.
    default:
      out += "null";
      return;
  }
}

// nlohmann's messages start with a bracketed exception id; the rest reads
// on its own.
std::string decoderMessage(const std::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what[0] == '[') {
    // Removes everything up to and including the first "] ", leaving the message text. A message
    // without "] " is kept whole.
    std::size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace

std::vector<storage::StructuredDataRecord> ParseStructuredData(std::string_view pageURL,
                                                               const std::vector<std::string>& blocks) {
  std::vector<storage::StructuredDataRecord> out;
  for (const std::string& block : blocks) {
    // The trimmed text is what an error row stores as its raw JSON. Blank blocks produce no row at
    // all.
    std::string_view text = text::TrimSpace(block);
    if (text.empty()) continue;
    Json value;
    std::string error;
    // The depth check comes before decoding so that appendValue's recursion over the decoded value
    // stays bounded.
    if (tooDeep(text)) {
      error = "exceeded max depth";
    } else {
      try {
        value = Json::parse(text.begin(), text.end());
      } catch (const Json::exception& e) {
        error = decoderMessage(e);
      }
    }
    if (!error.empty()) {
      out.push_back(record(pageURL, kInvalidJSON, false, "JSON Syntax Error: " + error, std::string(text)));
      continue;
    }
    std::vector<storage::StructuredDataRecord> records = extractTypesFromJSON(pageURL, value, text);
    // An empty result covers scalars, an empty "@graph", and lists that hold no objects. For
    // example, {"@graph":[]} gives a single "Missing @type" row.
    if (records.empty()) {
      out.push_back(record(pageURL, kMissingType, false, "No valid @type definition found in JSON-LD object",
                           std::string(text)));
      continue;
    }
    for (auto& r : records) out.push_back(std::move(r));
  }
  return out;
}

std::vector<storage::StructuredDataRecord> extractTypesFromJSON(std::string_view pageURL, const Json& value,
                                                                std::string_view rawText) {
  std::vector<storage::StructuredDataRecord> out;
  if (value.is_object()) {
    // A "@graph" list takes precedence over the object's own "@type". A "@graph" that is not a
    // list is ignored, and the object itself is used.
    auto graph = value.find("@graph");
    if (graph != value.end() && graph->is_array()) {
      for (const Json& node : *graph) {
        // Scalars and nested lists inside the graph are skipped without producing a row.
        if (!node.is_object()) continue;
        std::string type = getSchemaType(node);
        // A typeless graph node is labelled "Unknown Type", unlike a typeless top-level object or
        // list entry, which get "Missing @type".
        if (type.empty()) out.push_back(record(pageURL, kUnknownType, false, "Node in @graph missing @type", ReserializeJSON(node)));
        else out.push_back(record(pageURL, type, true, "", ReserializeJSON(node)));
      }
      return out;
    }
    std::string type = getSchemaType(value);
    std::string raw = ReserializeJSON(value);
    if (raw.empty()) raw = std::string(rawText);
    if (type.empty()) out.push_back(record(pageURL, kMissingType, false, "Missing @type property in schema object", std::move(raw)));
    else out.push_back(record(pageURL, type, true, "", std::move(raw)));
    return out;
  }
  if (value.is_array()) {
    for (const Json& item : value) {
      // Only direct object entries count. A list nested inside the top-level list is skipped along
      // with its contents.
      if (!item.is_object()) continue;
      std::string type = getSchemaType(item);
      if (type.empty()) out.push_back(record(pageURL, kMissingType, false, "Array entry missing @type", ReserializeJSON(item)));
      else out.push_back(record(pageURL, type, true, "", ReserializeJSON(item)));
    }
  }
  return out;
}

std::string getSchemaType(const Json& object) {
  if (!object.is_object()) return "";
  auto it = object.find("@type");
  // The "type" key is tried only when "@type" is absent altogether. A "@type" of null still blocks
  // it and yields "".
  if (it == object.end()) it = object.find("type");
  if (it == object.end()) return "";
  if (it->is_string()) return std::string(text::TrimSpace(it->get_ref<const std::string&>()));
  if (!it->is_array()) return "";
  std::string out;
  bool first = true;
  for (const Json& item : *it) {
    // Non-string entries are skipped. For example, [" Product ", 3, "Offer"] gives "Product,
    // Offer", and a list with no strings gives "".
    if (!item.is_string()) continue;
    if (!first) out += ", ";
    first = false;
    out += text::TrimSpace(item.get_ref<const std::string&>());
  }
  return out;
}

std::string ReserializeJSON(const Json& value) {
  std::string out;
  // Printing starts at indent level 0, so the closing brace has no indent.
  appendValue(out, value, 0);
  return out;
}

}  // namespace brightwren::page
