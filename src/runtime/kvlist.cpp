/*
 * Converts between a comma-separated text and a circular list of heap-allocated items. Parsing
 * scans the text once, inserting each item just before the list head, and on an unclosed bracket
 * removes its own additions. Formatting walks the list twice, first to size the buffer and then to
 * fill it. Destroying an item also unlinks it, which is what lets the rollback and clearing loops
 * advance.
 */
#include "runtime/kvlist.h"

#include <cstring>
#include <new>

#include "runtime/memory.h"
#include "runtime/text_dup.h"

namespace {

void destroy_item(KeyValueItem* item) {
  item->~KeyValueItem();
  mem_free(item);
}

}  // namespace

KeyValueItem::~KeyValueItem() {
  mem_free(name);
  mem_free(arguments);
}

int kvlist_parse(const char* text, ListNode* list) {
  ListNode* last_before = list->prev;  // the items added here follow it
  const char* p = text ? text : "";
  int result = KVLIST_OK;
  while (*p) {
    // A run of commas and whitespace counts as one separator, so "a,,b" gives two items and no
    // empty one.
    while (*p && (is_ascii_space(*p) || *p == ',')) {
      if (*p == ',') {
        ++p;
        continue;
      }
      ++p;
    }
    if (!*p) break;
    const char* name_b = p;
    while (*p && *p != ',' && *p != '(' && *p != '{') ++p;
    const char* name_e = p;
    while (name_e > name_b && is_ascii_space(name_e[-1])) --name_e;
    const char* args_b = nullptr;
    const char* args_e = nullptr;
    if (*p == '(' || *p == '{') {
      char open = *p, close = open == '(' ? ')' : '}';
      int depth = 1;
      args_b = ++p;
      while (*p && depth > 0) {
        // Only the kind of bracket that opened the text is counted: in "f(g(1),{)" the depth goes
        // 1, 2, 1, 0 and the arguments are "g(1),{". At depth 0, p stays on the closing bracket.
        if (*p == open) ++depth;
        if (*p == close) --depth;
        if (depth > 0) ++p;
      }
      if (!*p) {
        result = KVLIST_UNCLOSED_BRACKET;
        break;
      }
      args_e = p++;
      while (*p && *p != ',') ++p;  // text between the bracket and the comma is dropped
    }
    auto* item = static_cast<KeyValueItem*>(mem_alloc(sizeof(KeyValueItem)));
    new (item) KeyValueItem();
    item->name = mem_dup_range(name_b, size_t(name_e - name_b));
    if (args_b) item->arguments = mem_dup_range(args_b, size_t(args_e - args_b));
    list_insert_before(list, item);
  }
  if (result != KVLIST_OK) {
    // Take back what this call added, so a refused text leaves the list as it was.
    while (list->prev != last_before) destroy_item(static_cast<KeyValueItem*>(list->prev));
  }
  return result;
}

char* kvlist_format(const ListNode* list) {
  if (list->next == list) return nullptr;
  size_t n = 1;
  for (const ListNode* node = list->next; node != list; node = node->next) {
    const auto* item = static_cast<const KeyValueItem*>(node);
    // Each item counts its name, one comma and, with arguments, two braces. For "a,b{1,2}" that is
    // 1 + 2 + 7 = 10 bytes, one more than needed because the first item gets no comma.
    n += std::strlen(item->name) + 1 + (item->arguments ? std::strlen(item->arguments) + 2 : 0);
  }
  char* out = static_cast<char*>(mem_alloc(n));
  char* w = out;
  for (const ListNode* node = list->next; node != list; node = node->next) {
    const auto* item = static_cast<const KeyValueItem*>(node);
    if (w != out) *w++ = ',';
    size_t len = std::strlen(item->name);
    std::memcpy(w, item->name, len);
    w += len;
    if (item->arguments) {
      *w++ = '{';
      len = std::strlen(item->arguments);
      std::memcpy(w, item->arguments, len);
      w += len;
      *w++ = '}';
    }
  }
  *w = '\0';
  return out;
}

void kvlist_clear(ListNode* list) {
  while (list->next != list) destroy_item(static_cast<KeyValueItem*>(list->next));
}
