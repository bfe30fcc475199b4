#include "backend/crawler/page/myhtml_text.h"

// The internal headers, not api.h: the string's claimed size is a field the
// public interface does not reach.
#include <myhtml/myhtml.h>
#include <myhtml/tree.h>

namespace brightwren::page::internal {

void ClaimOnlyItsText(myhtml_tree_node* node) {
  if (node == nullptr || node->tag_id != MyHTML_TAG__TEXT || node->token == nullptr) return;
  mycore_string_t& str = node->token->str;
  if (str.data != nullptr && str.size > str.length + 1) str.size = str.length + 1;
}

}  // namespace brightwren::page::internal
