/*
 * Classifies, trims, escapes and case-folds UTF-8 text byte by byte, without decoding whole
 * strings. ASCII white space is recognised by value and the wider characters by their two- or
 * three-byte encodings. TrimSpace walks both ends with SpaceLengthAt and SpaceLengthBefore, and an
 * invalid or truncated sequence ends the walk.
 */
#include "backend/text/text.h"

namespace brightwren::text {
namespace {

bool isASCIISpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Code points of the multi-byte white-space characters, decoded from their
// UTF-8 lead byte and continuation bytes.
bool isWideSpace(char32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

namespace internal {
// Only lead bytes that can start a listed wide space are tried: 0xC2 for the two-byte ones and
// 0xE1 to 0xE3 for the three-byte ones. A sequence that would run past the end of text gives 0.
std::size_t WideSpaceLengthAt(std::string_view text, std::size_t pos) {
  auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 == 0xC2 && pos + 1 < text.size()) {
    auto b1 = static_cast<unsigned char>(text[pos + 1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if ((b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3) && pos + 2 < text.size()) {
    auto b1 = static_cast<unsigned char>(text[pos + 1]);
    auto b2 = static_cast<unsigned char>(text[pos + 2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    // Builds the code point from the UTF-8 payload bits; for example, the bytes E3 80 80 give (3
    // << 12) | (0 << 6) | 0 = 0x3000, a listed space, so the result is 3.
    char32_t cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    return isWideSpace(cp) ? 3 : 0;
  }
  return 0;
}
}  // namespace internal

std::size_t SpaceLengthBefore(std::string_view text, std::size_t end) {
  if (end == 0 || end > text.size()) return 0;
  // An ASCII byte can't end a multi-byte character, so it decides alone; otherwise starts two and
  // then three bytes back are tried.
  if (auto c = static_cast<unsigned char>(text[end - 1]); c < 0x80) return isASCIISpace(c) ? 1 : 0;
  if (end >= 2 && SpaceLengthAt(text, end - 2) == 2) return 2;
  if (end >= 3 && SpaceLengthAt(text, end - 3) == 3) return 3;
  return 0;
}

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (std::size_t n = SpaceLengthAt(text, begin)) begin += n;
  std::size_t end = text.size();
  // Stops at begin, so text that is all white space trims to empty instead of the two ends
  // crossing.
  while (end > begin) {
    std::size_t n = SpaceLengthBefore(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string_view ReplaceNULs(std::string_view html, std::string& storage) {
  std::size_t nul = html.find('\0');
  // Without any NUL the input view comes back and storage is untouched; otherwise the result
  // points into storage, which must outlive it.
  if (nul == std::string_view::npos) return html;
  storage.clear();
  storage.reserve(html.size() + 16);
  while (nul != std::string_view::npos) {
    storage.append(html.substr(0, nul));
    storage.append("\xEF\xBF\xBD");
    html.remove_prefix(nul + 1);
    nul = html.find('\0');
  }
  storage.append(html);
  return storage;
}

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  LowerASCIIInPlace(out);
  return out;
}

void LowerASCIIInPlace(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

bool EqualsIgnoreCaseASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace brightwren::text
