// SQL texts through the statement execution the server's statement entry forwards to
// (statements/statement_execution.h), on a real database file: a CREATE TABLE runs through
// its executor, a query over the new table is bound against the catalog and its plan read
// through the client cursor routines (captured), errors are recorded with their rows, and
// every statement is released whole.
#include "ddl_test_support.h"

#include "catalog/catalog_store.h"
#include "catalog/table_row_access.h"
#include "catalog/table_lookup.h"
#include "exec/exec_services.h"
#include "exec/table_instance.h"
#include "txn/txn_end.h"
#include "optimizer/join_search.h"
#include "sql/sql_component.h"
#include "sql/sql_parse_site.h"
#include "sqlrun/capture_channel.h"
#include "statements/statement_execution.h"
#include "dml_test_support.h"

namespace {

using namespace ddl_test;

// The statement layer over a test database, as the DML tests run it.
class StatementExecutionTest : public dml_test::DmlFileTest {};

// What the captured client saw: S start, C<n>=<value> a column, E end of rows.
std::string seen(const capture::CaptureChannel& channel) {
  std::string out;
  for (const capture::Event& e : channel.events) {
    switch (e.kind) {
      case capture::Event::START: out += "S "; break;
      case capture::Event::END: out += "E "; break;
      case capture::Event::COLUMN:
        out += "C" + std::to_string(e.column) + "=" + (e.bytes.empty() ? std::to_string(e.number) : e.bytes) + " ";
        break;
      case capture::Event::NULL_COLUMN: out += "C" + std::to_string(e.column) + "=NULL "; break;
      default: out += "?" + std::to_string(int(e.kind)) + " "; break;
    }
  }
  return out;
}

TEST_F(StatementExecutionTest, DefinitionsRunAndQueriesReadTheirRowsThroughTheCursor) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel channel;
    capture::CaptureChannel::Installed installed(&channel);
    ASSERT_EQ(run("CREATE TABLE t (k INTEGER PRIMARY KEY, v INTEGER)"), uint32_t{ERR_SUCCESS}) << last_error;
    // The database object's open does not place stored tables' instances yet: the test
    // binds the new table and installs the factory of instances over its stored part.
    const uint32_t owners[] = {0, NAMECACHE_NONE};
    uint32_t status = 0;
    TableDef* t = cat_find_table_by_name(owners, "t", &status);
    ASSERT_NE(t, nullptr) << status;
    StoredTableBinding binding;
    ASSERT_TRUE(cat_bind_stored_table(t, &binding));
    o->directory.add(&binding.ref);
    StoredTableInstanceFactory factory(&o->directory);
    tinst_set_storage_factory(&factory);

    const int32_t refs_before = t->refs.load();
    EXPECT_EQ(run("SELECT k, v FROM t"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(seen(channel), "S E ");  // a result set without rows
    // A statement gives back every reference to the definition it took.
    EXPECT_EQ(t->refs.load(), refs_before);
    channel.clear();
    {
      TableRowAccess c(&binding.ref, &o->a->undo, &o->a->txn);
      ASSERT_TRUE(c.usable());
      for (int32_t k : {2, 1}) {
        c.clear_values();
        ExprNode* a = c.new_value(0);
        a->type.descriptor->set_int(a, k);
        ExprNode* b = c.new_value(1);
        b->type.descriptor->set_int(b, k * 10);
        ASSERT_EQ(c.insert(), uint32_t{STAB_OK}) << err_current_number();
      }
    }
    ASSERT_TRUE(txn_commit(&o->a->txn));
    EXPECT_EQ(run("SELECT v, k FROM t WHERE k > 1"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(seen(channel), "S C0=20 C1=2 E ");
    channel.clear();

    // Errors are recorded with their rows and nothing reaches the client.
    struct Case {
      const char* text;
      uint32_t row;
    };
    for (const Case& c : {Case{"SELECT k FROM missing", ERR_TABLE_NOT_FOUND}, Case{"SELEC k FROM t", ERR_SYNTAX},
                          Case{"CREATE TABLE t (k INTEGER)", 0}}) {
      const uint32_t r = run(c.text);
      EXPECT_NE(r, uint32_t{ERR_SUCCESS}) << c.text;
      if (c.row != 0) {
        EXPECT_EQ(r, c.row) << c.text << ": " << last_error;
      }
    }
    EXPECT_EQ(seen(channel), "");
    tinst_set_storage_factory(nullptr);
    t->release();
  });
}

}  // namespace
