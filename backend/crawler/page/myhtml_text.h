#pragma once

// A guard for text nodes of a myhtml tree. Declared without myhtml's headers,
// whose two forms (api.h and myhtml.h) cannot meet in one file.

struct myhtml_tree_node;

namespace brightwren::page::internal {

// Makes a text node's string claim only the bytes it holds. The tree builder
// appends the next adjacent text to a text node in place while the string
// claims room for it; but a character token split in a table (one string
// cut into pieces that share a buffer) leaves the first piece claiming the
// room where the next piece's bytes lie, so appending that piece copied
// overlapping memory. A string that claims no spare room is always moved to
// room of its own before it grows. Call it when the node is inserted; any
// other node is left alone.
void ClaimOnlyItsText(myhtml_tree_node* node);

}  // namespace brightwren::page::internal
