// Catalog writes through a table cursor as the engine's own: tcur_insert_row and the
// searched update tcur_update_rows (every selected row changed once, also when the change
// keeps a row under the cursor's conditions), each with the connection's catalog-write flag
// set for the call and its previous state given back.
#include "catalog_open_test_support.h"

#include <string>
#include <vector>

#include "access/stored_table.h"
#include "catalog/table_row_access_writes.h"
#include "runtime/connection_services.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"

namespace catalog_cursor_writes_test {

using namespace catalog_open_support;
using CatalogCursorWrites = CatalogFileTest;

// A connection that has only a flags word: the flag bits seen at each change of it.
class FlagsOnlyConnection final : public ConnectionServices {
 public:
  uint32_t word = 0;
  std::vector<uint32_t> seen;
  uint32_t flags_word(const Connection*) override { return word; }
  bool keeps_flags = true;  // false: the flags word is "not available"
  uint32_t exchange_flag_bits(Connection* c, uint32_t mask, uint32_t bits) override {
    if (!keeps_flags) return ConnectionServices::exchange_flag_bits(c, mask, bits);
    const uint32_t previous = word & mask;
    word = (word & ~mask) | (bits & mask);
    seen.push_back(word);
    return previous;
  }
  uint32_t* counter_array(Connection*) override { return counters; }
  LockOwner* lock_holder(Connection*) override { return nullptr; }
  uint32_t counters[256] = {};
  TempPageStack* temp_page_stack(Connection*) override { return nullptr; }
};

void set_int(TableRowAccess* c, uint32_t column, int32_t v) {
  ExprNode* node = c->new_value(column);
  tcur_clear_node(node);
  node->type.descriptor->set_int(node, v);
}

void set_text(TableRowAccess* c, uint32_t column, const std::string& text) {
  ExprNode* node = c->new_value(column);
  tcur_clear_node(node);
  node->type.descriptor->set_bytes(node, reinterpret_cast<const uint8_t*>(text.data()),
                                   static_cast<uint32_t>(text.size()));
}

std::string text_of(ExprNode* node) {
  std::vector<uint8_t> b;
  tcur_stream_bytes(node, &b);
  if (b.empty()) return "<null>";
  // A counted text: one length byte, or 255 and four length bytes.
  const size_t at = b[0] == 255 ? 5 : 1;
  return at <= b.size() ? std::string(b.begin() + static_cast<std::ptrdiff_t>(at), b.end()) : "<cut>";
}

// The condition column = text on a cursor (a node of the column's type).
void key_text(TableRowAccess* c, uint32_t column, const std::string& text) {
  ExprNode* node = tcur_new_node(c->table()->layout->columns[column]);
  ASSERT_NE(node, nullptr);
  node->type.descriptor->set_bytes(node, reinterpret_cast<const uint8_t*>(text.data()),
                                   static_cast<uint32_t>(text.size()));
  ASSERT_TRUE(c->key_equal(column, node));
  tcur_free_node(node);
}

// Every row's note in key order of the scan: k -> note.
std::vector<std::string> notes(StoredTableRef* table) {
  std::vector<std::string> out;
  TableRowAccess c(table, nullptr, nullptr);
  while (c.fetch_next() == 1) out.push_back(text_of(c.value(1)));
  return out;
}

TEST_F(CatalogCursorWrites, SearchedUpdateChangesEverySelectedRowOnce) {
  in_new_catalog([&](OpenDb* o) {
    const uint32_t id = create_table(o->db, "notes", 5);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, id, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr);
    StoredTableBinding binding;
    ASSERT_TRUE(cat_bind_stored_table(t, &binding));
    // Rollback finds the table's rows through the directory.
    o->directory.add(&binding.ref);
    for (int32_t k = 1; k <= 6; ++k) {
      TableRowAccess c(&binding.ref, &o->a->undo, &o->a->txn);
      set_int(&c, 0, k);
      set_text(&c, 1, k % 2 != 0 ? "odd" : "even");
      ASSERT_EQ(tcur_insert_row(&c), uint32_t{STAB_OK});
      EXPECT_TRUE(c.on_row()) << "positioned on the row it inserted";
    }
    ASSERT_TRUE(txn_commit(&o->a->txn));
    struct Case {
      const char* where;
      const char* becomes;
      uint32_t rows;
      std::vector<std::string> after;
    };
    const Case cases[] = {
        {"odd", "one", 3, {"one", "even", "one", "even", "one", "even"}},
        // The change keeps the rows under the condition: each still changes once.
        {"one", "one", 3, {"one", "even", "one", "even", "one", "even"}},
        {"none", "x", 0, {"one", "even", "one", "even", "one", "even"}},
        {"even", "two", 3, {"one", "two", "one", "two", "one", "two"}},
    };
    for (const Case& k : cases) {
      // No SCOPED_TRACE: the task may resume on another thread, whose trace stack it is not.
      TableRowAccess c(&binding.ref, &o->a->undo, &o->a->txn);
      key_text(&c, 1, k.where);
      set_text(&c, 1, k.becomes);
      uint32_t rows = 99;
      ASSERT_EQ(tcur_update_rows(&c, &rows), uint32_t{STAB_OK}) << k.where;
      EXPECT_EQ(rows, k.rows) << k.where;
      EXPECT_FALSE(c.is_assigned(1)) << "the assigned values are cleared: " << k.where;
      EXPECT_EQ(notes(&binding.ref), k.after) << k.where;
    }
    // The updates are the transaction's: a rollback takes all of them back.
    txn_rollback(&o->a->txn);
    EXPECT_EQ(notes(&binding.ref), (std::vector<std::string>{"odd", "even", "odd", "even", "odd", "even"}));
    o->directory.remove(binding.ref.id);
    t->release();
  });
}

TEST_F(CatalogCursorWrites, CatalogWriteFlagIsSetForTheCallAndGivenBackItsState) {
  in_new_catalog([&](OpenDb* o) {
    const uint32_t id = create_table(o->db, "flagged", 5);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, id, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr);
    StoredTableBinding binding;
    ASSERT_TRUE(cat_bind_stored_table(t, &binding));
    o->directory.add(&binding.ref);
    FlagsOnlyConnection connection;
    ConnectionServices* installed = conn_services_installed() ? conn_services() : nullptr;
    conn_set_services(&connection);
    int dummy = 0;
    TaskContext* task = thr_current_task();
    Connection* before = task->connection;
    task->connection = reinterpret_cast<Connection*>(&dummy);
    for (uint32_t start : {0u, CONN_FLAG_CATALOG_WRITE, 0x8u, 0x8u | CONN_FLAG_CATALOG_WRITE}) {
      // No SCOPED_TRACE: the task may resume on another thread, whose trace stack it is not.
      connection.word = start;
      connection.seen.clear();
      TableRowAccess c(&binding.ref, &o->a->undo, &o->a->txn);
      set_int(&c, 0, static_cast<int32_t>(start) + 1);
      ASSERT_EQ(tcur_insert_row(&c), uint32_t{STAB_OK}) << "start " << start;
      EXPECT_EQ(connection.word, start) << "the flag's previous state, the other bits untouched, start " << start;
      ASSERT_EQ(connection.seen.size(), 2u) << "start " << start;
      EXPECT_EQ(connection.seen[0], start | CONN_FLAG_CATALOG_WRITE) << "set during the insert, start " << start;
      connection.seen.clear();
      TableRowAccess u(&binding.ref, &o->a->undo, &o->a->txn);
      set_text(&u, 1, "seen");
      ASSERT_EQ(tcur_update_rows(&u), uint32_t{STAB_OK}) << "start " << start;
      EXPECT_EQ(connection.word, start) << "start " << start;
      ASSERT_EQ(connection.seen.size(), 2u) << "start " << start;
      EXPECT_EQ(connection.seen[0], start | CONN_FLAG_CATALOG_WRITE) << "start " << start;
    }
    // A connection without a flags word: nothing is written, the "not available" answer.
    connection.keeps_flags = false;
    {
      TableRowAccess c(&binding.ref, &o->a->undo, &o->a->txn);
      set_int(&c, 0, 1000);
      EXPECT_EQ(tcur_insert_row(&c), uint32_t{ERR_FATAL});
      EXPECT_FALSE(c.on_row());
      EXPECT_FALSE(c.is_assigned(0));
      err_clear();
      uint32_t rows = 99;
      set_text(&c, 1, "never");
      EXPECT_EQ(tcur_update_rows(&c, &rows), uint32_t{ERR_FATAL});
      EXPECT_EQ(rows, 0u);
      err_clear();
    }
    task->connection = before;
    conn_set_services(installed);
    {
      // Four rows inserted, none by the refused call; none says "never".
      TableRowAccess all(&binding.ref, nullptr, nullptr);
      uint32_t count = 0;
      while (all.fetch_next() == 1) {
        ++count;
        EXPECT_EQ(text_of(all.value(1)), "seen");
      }
      EXPECT_EQ(count, 4u);
    }
    ASSERT_TRUE(txn_commit(&o->a->txn));
    o->directory.remove(binding.ref.id);
    t->release();
  });
}

}  // namespace catalog_cursor_writes_test
