// Parsed stored texts held by definitions: a text parsed through the installed parser is
// held unpinned, a text that does not parse (or no parser) leaves an empty holder and no
// error, pins and unpins count the users, and the view's definition goes with its
// definition (freed once, through its parser's release).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../runtime/task_harness.h"
#include "catalog/parsed_text_holder.h"
#include "catalog/table_def.h"
#include "catalog/table_parts.h"
#include "catalog_test_support.h"
#include "runtime/database_services.h"
#include "runtime/error_state.h"

namespace parsed_text_holder_test {

namespace {

int g_parsed_live = 0;
int32_t g_last_mode = -1;

// "bad" does not parse; anything else parses to a copy of itself.
void* parse_text(const char* text, uint32_t length, int32_t mode) {
  g_last_mode = mode;
  std::string s(text, length);
  if (s == "bad") return nullptr;
  ++g_parsed_live;
  return new std::string(s);
}
void release_text(void* parsed) {
  --g_parsed_live;
  delete static_cast<std::string*>(parsed);
}
const StoredTextParser kParser{parse_text, release_text};

class ParsedTextHolders : public FixtureCursorTest<> {
 protected:
  void in_database(const std::function<void(Database*)>& body) {
    run_in_package(TaskMode::Fiber, [&] {
      Database* db = test_catalog_db_create(0x2, 41);
      body(db);
      err_clear();
      test_catalog_db_destroy(db);
    });
  }
};

TEST_F(ParsedTextHolders, ParsedTextsAreHeldUnpinnedAndBadTextsLeaveAnEmptyHolder) {
  in_database([&](Database* db) {
    ParsedTextHolder h;
    cat_heapref_init(&h, db);
    EXPECT_EQ(h.parsed, nullptr);
    // No parser: empty, success, no error.
    cat_set_stored_text_parser(nullptr);
    EXPECT_TRUE(cat_heapref_parse_text(&h, "select 1", 8, 3));
    EXPECT_EQ(h.parsed, nullptr);
    cat_set_stored_text_parser(&kParser);
    EXPECT_TRUE(cat_heapref_parse_text(&h, "bad", 3, 8));
    EXPECT_EQ(h.parsed, nullptr);
    EXPECT_FALSE(err_pending());
    EXPECT_TRUE(cat_heapref_parse_text(&h, "select 2", 8, 3));
    ASSERT_NE(h.parsed, nullptr);
    EXPECT_EQ(*static_cast<std::string*>(h.parsed), "select 2");
    EXPECT_EQ(g_last_mode, 3);
    EXPECT_EQ(h.ref.uses.load(), 0u) << "unpinned after the parse";
    EXPECT_EQ(g_parsed_live, 1);
    // A new text replaces the old form (freed once).
    EXPECT_TRUE(cat_heapref_parse_text(&h, "select 3", 8, 3));
    EXPECT_EQ(g_parsed_live, 1);
    cat_heapref_clear(&h);
    EXPECT_EQ(g_parsed_live, 0);
    EXPECT_EQ(h.parsed, nullptr);
    // A form set directly keeps its maker's use.
    cat_heapref_set(&h, parse_text("x", 1, 0), release_text);
    EXPECT_EQ(h.ref.uses.load(), 1u);
    cat_heapref_clear(&h);
    EXPECT_EQ(g_parsed_live, 0);
    cat_set_stored_text_parser(nullptr);
  });
}

TEST_F(ParsedTextHolders, ViewDefinitionPinsCountUsersAndGoWithTheDefinition) {
  in_database([&](Database* db) {
    auto* view = new TableDef();
    view->database = db;
    view->kind = TABLE_KIND_VIEW;
    view->table_id.store(300);
    // Without a definition: nothing to pin, unpin or discard.
    EXPECT_EQ(cat_view_def_pin(view), nullptr);
    cat_view_def_unpin(view);
    cat_view_def_set(view, parse_text("select * from t", 15, 0), release_text);
    auto* h = static_cast<ParsedTextHolder*>(view->view_definition);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->ref.uses.load(), 0u);
    void* a = cat_view_def_pin(view);
    void* b = cat_view_def_pin(view);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(h->ref.uses.load(), 2u);
    cat_view_def_unpin(view);
    cat_view_def_unpin(view);
    EXPECT_EQ(h->ref.uses.load(), 0u);
    const uint32_t pages_before = db_counter_array(db)[DB_COUNTER_PARSED_DEFINITION_PAGES];
    cat_view_def_discard(db, view);
    EXPECT_EQ(view->view_definition, nullptr);
    EXPECT_EQ(g_parsed_live, 0);
    EXPECT_EQ(db_counter_array(db)[DB_COUNTER_PARSED_DEFINITION_PAGES], pages_before) << "a parser's form has no heap pages";
    // Freed with the definition too.
    cat_view_def_set(view, parse_text("select 1", 8, 0), release_text);
    EXPECT_EQ(g_parsed_live, 1);
    view->release();
    EXPECT_EQ(g_parsed_live, 0);
  });
}

}  // namespace

}  // namespace parsed_text_holder_test
