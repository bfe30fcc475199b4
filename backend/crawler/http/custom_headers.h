#pragma once

// The configuration's custom request headers: a text of lines, each a header
// name, a colon and a value. Two readings exist because page requests and
// the renderer have always read the text differently.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brightwren::http {

struct HeaderField {
  std::string Name;
  std::string Value;

  bool operator==(const HeaderField&) const = default;
};

// The reading of page, text and robots.txt requests: each line is trimmed;
// empty lines and lines that begin with "#" are skipped; the line is split at
// its first ":" (a line without one is skipped); name and value are trimmed;
// the name is put in canonical form and a later line replaces the value of an
// earlier one with the same name. Fields come in order of first appearance.
// A line whose name is empty or holds white space, or whose name or value
// holds a control character, is skipped: it could not be sent as one header.
std::vector<HeaderField> ParseCustomHeaders(std::string_view text);

// The looser reading of the renderer: lines are not trimmed as a whole and
// "#" lines are not skipped; each line is split at its first ":" and name
// and value trimmed; names keep their case and a later line replaces an
// earlier one of exactly the same name. Lines that could not be sent as one
// header are skipped as above.
std::map<std::string, std::string> ParseRendererHeaders(std::string_view text);

}  // namespace brightwren::http
