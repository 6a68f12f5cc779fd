// Fuzz target: SQL text parsed, bound against a fixed schema (tables with keys and a
// foreign key, plain and checked views, a view over a view, column and view grants, an
// owner, a user with partial rights and a DBA), finished by the second stage and the
// rewritten tree printed back. Whatever happens must end in success or a recorded error:
// no crash, no endless walk, no leak, and a bind or a second stage that fails always says
// why. A statement that binds and finishes prints or fails with the generator's own error;
// an UPDATE or DELETE that prints binds and finishes again.
//
// Input: byte 0 picks the user and the options block, byte 1 the call words, the rest is
// the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bind_test_support.h"
#include "fuzz_check.h"
#include "fuzz_engine_heaps.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "sql/bind_rewrite.h"
#include "sql/binder.h"
#include "sql_test_support.h"

namespace {

// The schema every input is bound against; made once (view definitions are parsed into
// the catalog's own heap, as the catalog keeps a view's stored tree).
struct Schema {
  TestCatalog catalog;
  TestConnection connection{&catalog};
  Schema() {
    catalog.add_user(1, "owner1");
    catalog.add_user(2, "user2");
    catalog.add_user(3, "dba3", true);
    catalog.add_user(4, "owner4");
    catalog.add_user(0, "sys");
    TestTable* t = catalog.add_table("t", {{"a"}, {"b"}, {"c", TYPE_VARCHAR, 20}});
    t->keys_ = {{0}};
    TestTable* u = catalog.add_table("u", {{"a"}, {"d"}, {"e", TYPE_DECIMAL, 10 | (2 << 8)}});
    u->keys_ = {{0}, {1, 2}};
    u->foreign_keys_ = {{t, "", {{1, 0}}}};
    TestTable* w = catalog.add_table("w", {{"x"}, {"y"}, {"z"}});
    w->computed_[2] = catalog.stored("w", "x + y");
    TestTable* k = catalog.add_table("k", {{"id"}, {"ref"}, {"s", TYPE_VARCHAR, 10}}, 4);
    k->keys_ = {{0}};
    k->foreign_keys_ = {{k, "parent", {{1, 0}}}, {t, "", {{0, 0}}}};
    k->check_ = catalog.stored("k", "id > 0");
    k->defaults_[2] = catalog.stored("k", "'x'");
    catalog.add_view("v1", "select a, b from t where a > 0");
    TestTable* v2 = catalog.add_view("v2", "select a, b from v1 where b < 10");
    v2->check_option_ = true;
    catalog.add_view("v3", "select t.a, u.d, count(*) as n from t, u where t.a = u.d group by t.a, u.d", 4);
    catalog.add_view("v4", "select distinct x as p from w", 1, {{"p"}});
    catalog.add_view("v5", "select * from k where exists (select 1 from t where t.a = k.id)", 4);
    // user2: reads t, updates u.d only, reads v1 (not t's other views), reads k's id.
    catalog.grant(2, "t", BIND_PERM_SELECT);
    catalog.grant_column(2, "u", 1, BIND_PERM_UPDATE);
    catalog.grant_column(2, "u", 0, BIND_PERM_SELECT);
    catalog.grant_view(2, "v1", BIND_PERM_SELECT | BIND_PERM_UPDATE | BIND_PERM_DELETE);
    catalog.grant_view(2, "v5", BIND_PERM_SELECT);
    catalog.grant_column(2, "k", 0, BIND_PERM_SELECT);
    // owner4 reads t (its views over t stay readable to those it grants them to).
    catalog.grant(4, "t", BIND_PERM_SELECT);
    // g is owner1's routine (a call of g alone, bound with first word bit 0, names it so).
    catalog.routine_owners_ = {{"g", "owner1"}};
  }
};

constexpr uint32_t kUsers[] = {1, 2, 3, 4};
constexpr uint32_t kOptionFlags[] = {0, OPTION_ANSI_NULL_COMPARISON, POPT_QUOTED_IDENTIFIERS,
                                     OPTION_ANSI_NULL_COMPARISON | POPT_QUOTED_IDENTIFIERS};

// A change the second stage rewrote (its FROM tree reduced, a view replaced by its table)
// prints as a change that binds and finishes again, for a user who may change every table.
void rebind_change(const BindRequest& first, const std::string& printed, uint32_t parse_flags, const std::string& sql) {
  HeapAllocatorObject* heap = conn_new_tree_allocator();
  const uint32_t user = static_cast<TestConnection*>(first.connection)->user_;
  static_cast<TestConnection*>(first.connection)->user_ = 3;
  {
    std::string error;
    StatementRecord* s = bind_test_parse(heap, printed, &error, parse_flags);
    FUZZ_CHECK(s != nullptr, "the printed change [" + fuzz_visible(printed) + "] of [" + fuzz_visible(sql) +
                                 "] does not parse: " + error);
    BindRequest request = first;
    request.statement_allocator = heap;
    request.list_allocator = heap;
    BoundTableList* list = nullptr;
    err_clear();
    ComResult r = sql_bind_statement(request, s, &list);
    if (r == COM_OK) {
      err_clear();
      r = sql_bind_finish(request, s, list);
    }
    const RecordedError e = test_recorded_error();
    FUZZ_CHECK(r == COM_OK, "the printed change [" + fuzz_visible(printed) + "] of [" + fuzz_visible(sql) +
                                "] does not bind again: error " + std::to_string(e.row) + " " + e.text1);
    err_clear();
    bind_statement_release(s);
    bind_table_list_release(heap, list);
  }
  conn_destroy_tree_allocator(heap);
  static_cast<TestConnection*>(first.connection)->user_ = user;
}

void fuzz_one_input(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return;
  static TestFunctions functions{BindTestFunctions_list()};
  g_sql_value_service = &functions;  // the views' definitions call functions too
  static Schema* schema = new Schema();
  const uint8_t choice = data[0], words = data[1];
  const std::string sql(reinterpret_cast<const char*>(data) + 2, size - 2);
  schema->connection.user_ = kUsers[choice & 3];
  const ParseOptions options = test_options(kOptionFlags[(choice >> 2) & 3]);
  HeapAllocatorObject* heap = conn_new_tree_allocator();
  {
    err_clear();
    StatementRecord* s = bind_test_parse(heap, sql, nullptr, (choice & 0x40) != 0 ? POPT_ANY_FUNCTION : 0);
    if (s != nullptr) {
      BindRequest request{};
      request.classifier = test_ascii_classifier();
      request.statement_allocator = heap;
      request.list_allocator = heap;
      request.catalog = &schema->catalog;
      request.connection = &schema->connection;
      request.options = &options;
      request.call_words[BIND_WORD_FIRST] = (words & 1) != 0 ? 1u : 0u;
      request.call_words[BIND_WORD_NO_STORED] = (words & 2) != 0 ? 1u : 0u;
      request.call_words[BIND_WORD_NESTED] = (words & 4) != 0 ? 1u : 0u;
      request.call_words[BIND_WORD_LEAVE_UNKNOWN] = (words & 8) != 0 ? 1u : 0u;
      BoundTableList* list = nullptr;
      err_clear();
      const ComResult bound = sql_bind_statement(request, s, &list);
      RecordedError e = test_recorded_error();
      FUZZ_CHECK((bound == COM_OK) == (e.row == ERR_SUCCESS),
                 "bind answered " + std::to_string(bound) + " with error " + std::to_string(e.row) + ": [" +
                     fuzz_visible(sql) + "]");
      err_clear();
      if (bound == COM_OK) {
        const ComResult finished = sql_bind_finish(request, s, list);
        e = test_recorded_error();
        FUZZ_CHECK((finished == COM_OK) == (e.row == ERR_SUCCESS),
                   "second stage answered " + std::to_string(finished) + " with error " + std::to_string(e.row) +
                       ": [" + fuzz_visible(sql) + "]");
        err_clear();
        if (finished == COM_OK) {
          const TestPrinted printed = test_print(heap, s, SQLGEN_MODE_STATEMENT, 0, 0, 1u << 20);
          FUZZ_CHECK(printed.text != "<failed>" || printed.row == ERR_TEXT_GENERATION,
                     "printing the rewritten tree failed with " + std::to_string(printed.row) + ": [" +
                         fuzz_visible(sql) + "]");
          if ((s->kind == STMT_UPDATE || s->kind == STMT_DELETE) && printed.text != "<failed>") {
            rebind_change(request, printed.text, (choice & 0x40) != 0 ? POPT_ANY_FUNCTION : 0, sql);
          }
        }
      }
      bind_statement_release(s);
      bind_table_list_release(heap, list);
    }
  }
  conn_destroy_tree_allocator(heap);
  // The schema's heap stays (test_free_tree_allocators would end it with the others).
  schema->catalog.auths_.clear();
  err_clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_run_over_engine_heaps(fuzz_one_input, data, size);
  return 0;
}
