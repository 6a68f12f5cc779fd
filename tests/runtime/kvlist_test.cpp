/*
 * Checks that comma-separated names with optional bracketed arguments parse into a ring of nodes,
 * format back to text and clear, and that a failed parse adds nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/kvlist.h"
#include "runtime/memory.h"

namespace {

struct Item {
  std::string name;
  std::string args;  // "<none>" when absent
  bool operator==(const Item&) const = default;
};

// The head is a bare ListNode and no KeyValueItem, so the walk begins behind it and ends on
// reaching it again.
std::vector<Item> items(const ListNode* list) {
  std::vector<Item> out;
  for (const ListNode* n = list->next; n != list; n = n->next) {
    const auto* i = static_cast<const KeyValueItem*>(n);
    out.push_back({i->name, i->arguments ? i->arguments : "<none>"});
  }
  return out;
}

TEST(ItemList, ParseFormatAndClear) {
  ListNode list;
  ASSERT_EQ(KVLIST_OK, kvlist_parse("a, b(1,2) ,c{x}", &list));
  EXPECT_EQ((std::vector<Item>{{"a", "<none>"}, {"b", "1,2"}, {"c", "x"}}), items(&list));
  char* text = kvlist_format(&list);
  EXPECT_STREQ("a,b{1,2},c{x}", text);
  mem_free(text);
  // Appends in text order; nested brackets of the same kind are kept whole.
  ASSERT_EQ(KVLIST_OK, kvlist_parse("  tcpip(host=(a,b)) , , shmem ", &list));
  // Three items were there before; the empty one between the commas is skipped, so two more make
  // five.
  EXPECT_EQ(5u, items(&list).size());
  EXPECT_EQ((Item{"tcpip", "host=(a,b)"}), items(&list)[3]);
  EXPECT_EQ((Item{"shmem", "<none>"}), items(&list)[4]);
  kvlist_clear(&list);
  EXPECT_TRUE(items(&list).empty());
  EXPECT_EQ(nullptr, kvlist_format(&list));
}

TEST(ItemList, UnclosedBracketLeavesTheListAsItWas) {
  ListNode list;
  ASSERT_EQ(KVLIST_OK, kvlist_parse("keep", &list));
  EXPECT_EQ(KVLIST_UNCLOSED_BRACKET, kvlist_parse("a(1, b, c", &list));
  // x is already complete when y turns out unclosed, yet it must not be appended either.
  EXPECT_EQ(KVLIST_UNCLOSED_BRACKET, kvlist_parse("x, y{1", &list));
  EXPECT_EQ((std::vector<Item>{{"keep", "<none>"}}), items(&list));
  EXPECT_EQ(KVLIST_OK, kvlist_parse("", &list));
  EXPECT_EQ(KVLIST_OK, kvlist_parse(nullptr, &list));
  kvlist_clear(&list);
}

}  // namespace
