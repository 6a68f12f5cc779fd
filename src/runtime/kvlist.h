// Comma-separated item lists, the value form of several server options: each item is a
// name alone, or a name followed by an argument text in parentheses or braces (which may
// hold commas), e.g. "a, b(1,2), c{x}".
//
// Thread-safety: a list belongs to its caller.
#pragma once

#include "runtime/lists.h"

// One item of a list; name and arguments are heap texts (arguments none when absent).
class KeyValueItem : public ListNode {
 public:
  char* name = nullptr;
  char* arguments = nullptr;
  ~KeyValueItem() override;
};

enum : int {
  KVLIST_OK = 0,
  KVLIST_NO_MEMORY = 1,
  KVLIST_UNCLOSED_BRACKET = 5,
};

// Appends the items of `text` to the list headed by `list`, in text order. Returns
// KVLIST_OK, KVLIST_NO_MEMORY or KVLIST_UNCLOSED_BRACKET; on failure the list is as before.
int kvlist_parse(const char* text, ListNode* list);
// The items written back: name, and for an item with arguments "{arguments}", joined with
// commas. A new heap text (free with mem_free), none for an empty list.
char* kvlist_format(const ListNode* list);
// Destroys every item of the list.
void kvlist_clear(ListNode* list);
