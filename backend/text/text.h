#pragma once

// Small text helpers shared by the URL, page and extraction code. Text is
// UTF-8 that may be invalid; an invalid byte is never white space.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brightwren::text {

namespace internal {
std::size_t WideSpaceLengthAt(std::string_view text, std::size_t pos);
}  // namespace internal

// The byte length of the Unicode white-space character that starts at
// text[pos], or 0 when none starts there. White space is the ASCII set
// (tab, line feed, vertical tab, form feed, carriage return, space) plus
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000.
inline std::size_t SpaceLengthAt(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  return internal::WideSpaceLengthAt(text, pos);
}

// The byte length of the white-space character that ends just before end,
// or 0.
std::size_t SpaceLengthBefore(std::string_view text, std::size_t end);

// text without its leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

// True when text is empty or only white space.
inline bool IsBlank(std::string_view text) { return TrimSpace(text).empty(); }

// text with &, <, >, " and ' written as character references, safe in
// HTML text and in quoted attribute values.
std::string EscapeHTML(std::string_view text);

// html with every NUL byte replaced by U+FFFD, in storage when there is any
// (else html itself). myhtml spends time proportional to the text read so
// far on each NUL in most tokenizer states, quadratic over a page; HTML5
// tokenization turns NUL into U+FFFD in those states anyway (only in plain
// text does it keep it).
std::string_view ReplaceNULs(std::string_view html, std::string& storage);

// c lower-cased when it is an ASCII capital.
inline char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII letters lower-cased; every other byte unchanged.
std::string ToLowerASCII(std::string_view text);

// Lower-cases ASCII letters in place.
void LowerASCIIInPlace(std::string& text);

// Equality ignoring the case of ASCII letters.
bool EqualsIgnoreCaseASCII(std::string_view a, std::string_view b);

// 64-bit FNV-1a, fed piece by piece, so a key can be hashed without first
// being built as a string. Not for anything an adversary may want to collide
// on where a collision costs more than a merged duplicate.
class FNV1a {
 public:
  void Add(char c) {
    hash_ ^= static_cast<unsigned char>(c);
    hash_ *= kPrime;
  }
  void Add(std::string_view bytes) {
    for (char c : bytes) Add(c);
  }
  uint64_t Value() const { return hash_; }

 private:
  static constexpr uint64_t kOffsetBasis = 14695981039346656037ULL;
  static constexpr uint64_t kPrime = 1099511628211ULL;
  uint64_t hash_ = kOffsetBasis;
};

// FNV-1a of the bytes; the empty text gives the offset basis.
inline uint64_t FNV1a64(std::string_view bytes) {
  FNV1a h;
  h.Add(bytes);
  return h.Value();
}

}  // namespace brightwren::text
