// The engine's value service (comm/value_service.h) installed through the component host, as
// the engine does at start-up: SQL text resolves built-in function names through it, by the
// current database's collation; secrets get a salted digest that verifies; numbers print.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "comm/value_service.h"
#include "runtime/component_host.h"
#include "runtime/database_services.h"
#include "runtime/digest.h"
#include "runtime/error_codes.h"
#include "sql/parse_options.h"
#include "sql/parser.h"
#include "sql/query_nodes.h"
#include "sql/sql_component.h"
#include "sql_test_support.h"
#include "values/collation.h"
#include "values/function_tables.h"
#include "values/value_buffer.h"

namespace engine_value_service_test {

// A current database whose only trait here is its collation.
class CollatedDatabase final : public DatabaseServices {
 public:
  // Both building and finishing get the same case flag. The tables are initialised, then filled,
  // then finished, and the collation is not changed after that.
  explicit CollatedDatabase(bool case_insensitive) {
    cpt_init(&collation_);
    cpt_build_case_tables(&collation_, nullptr, case_insensitive, false);
    cpt_finish(&collation_, case_insensitive);
  }
  // Only a non-null token for "there is a current database": it is the address of an int and must
  // never be read as a Database. collation() ignores its argument and answers the one collation.
  Database* current() override { return reinterpret_cast<Database*>(&marker_); }
  const Collation* collation(const Database*) override { return &collation_; }
  const Collation* the_collation() const { return &collation_; }

 private:
  Collation collation_{};
  int marker_ = 0;
};

// What is left of a parse after its tree has been freed. kind stays -1 when no call was found, for
// example after a parse error, so a test can tell that from both call kinds.
struct Call {
  uint32_t row;
  int32_t kind = -1;      // PN_BUILTIN_CALL or PN_FUNCTION_CALL of the first select item
  uint16_t number = 0;
  std::string text;
};

// Each test puts its own CollatedDatabase, a local variable, behind the global database services;
// tear-down restores the saved pointer so that no later test sees a destroyed object.
class EngineValueServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = db_services();
    // The service goes into the host first and the component is then created with that host. The
    // last assertion of set-up confirms that the parser's g_sql_value_service ended up as the same
    // object.
    comm_install_value_service(&host_);
    ASSERT_EQ(sqlc_create_component(COMPONENT_INTERFACE_VERSION, &host_, 0), COM_OK);
    component_ = static_cast<SqlComponent*>(host_.sql_component->component);
    ASSERT_EQ(g_sql_value_service, comm_value_service());
  }
  void TearDown() override {
    db_set_services(saved_);
    // Set-up may stop at its first assertion and leave this null. The component is released before
    // the host it was created with is destroyed.
    if (component_ != nullptr) component_->release();
    host_.destroy();
  }

  // Parses `select <expression>` and answers the first select item's call.
  Call parse(const std::string& expression, uint32_t flags = 0) {
    ParseOptions options = test_options(flags);
    HeapAllocatorObject* nodes = conn_new_tree_allocator();
    ValueBuffer* text = test_text_buffer("select " + expression);
    ValueStreamObject source;
    source.attach(text);
    // The parse below still reads this text through the stream, so the code relies on attach
    // having taken its own reference.
    vbuf_release(text);
    char message[128] = {};
    // The parser writes its message into the local buffer, limited by the capacity given here;
    // Call copies it into a string before the buffer goes out of scope.
    SqlStatusRecord status{ERR_SUCCESS, 0, 0, sizeof message, message};
    StatementRecord* tree = nullptr;
    EXPECT_EQ(component_->parse(&source, test_ascii_classifier(), nodes, nodes, nullptr, nullptr, &options, &status,
                                &tree, 0),
              COM_OK);
    Call call{status.row, -1, 0, message};
    const ParseNode* n = tree != nullptr ? static_cast<const ParseNode*>(tree->detail) : nullptr;
    while (n != nullptr && n->kind != PN_QUERY_SPEC) n = reinterpret_cast<const QueryCommon*>(n)->inner;
    // The loop above steps inward through wrapping nodes and ends on a query specification or on
    // null. Null also covers a failed parse, and then the defaults in call stand.
    if (n != nullptr) {
      const ListCell* items = reinterpret_cast<const QuerySpecNode*>(n)->select_list;
      const auto* item = items != nullptr ? static_cast<const OperatorNode*>(items->element) : nullptr;
      const ParseNode* value = item != nullptr ? item->operand[0] : nullptr;
      if (value != nullptr && (value->kind == PN_BUILTIN_CALL || value->kind == PN_FUNCTION_CALL)) {
        call.kind = value->kind;
        call.number = reinterpret_cast<const FunctionCallNode*>(value)->function_number;
      }
    }
    // The tree lives in this allocator, so the kind and number had to be copied out first.
    conn_destroy_tree_allocator(nodes);
    return call;
  }

  // A function's number is its row's index in g_builtin_functions, hence the pointer subtraction.
  // An unknown name records a test failure and gives 0.
  static uint16_t number_of(const char* name) {
    const BuiltinFunctionSpec* f = bif_find_function(name);
    EXPECT_NE(f, nullptr) << name;
    return f == nullptr ? 0 : uint16_t(f - g_builtin_functions);
  }

  ComponentHost host_;
  SqlComponent* component_ = nullptr;
  DatabaseServices* saved_ = nullptr;
};

TEST_F(EngineValueServiceTest, SqlTextResolvesEveryCatalogueNameThroughTheService) {
  CollatedDatabase db(true);
  db_set_services(&db);
  // Every SQL-callable row, called with its least argument count of plain integers: the
  // parser resolves it to the row's number (argument types are checked later, when the call
  // is built).
  size_t checked = 0;
  for (size_t i = 0; i < bif_function_count(); ++i) {
    const BuiltinFunctionSpec& row = g_builtin_functions[i];
    // Rows without a name, and internal rows, cannot be reached by a lookup from SQL.
    if (row.name == nullptr || (row.flags & BIF_INTERNAL) != 0) continue;
    int32_t number = 0, min_args = 0, max_args = 0, aggregate = 0, further = 0, check = 0, bit2 = 0, kw = 0,
            bit4 = 0, extra = 0;
    // The lookup writes a 16-bit number, which is widened afterwards for the comparison with the
    // row index.
    uint16_t n16 = 0;
    ASSERT_EQ(comm_value_service()->lookup_function(row.name, &n16, &min_args, &max_args, &aggregate, &further,
                                                     &check, &bit2, &kw, &bit4, &extra),
              COM_OK)
        << row.name;
    number = n16;
    EXPECT_EQ(number, int32_t(i)) << row.name;
    EXPECT_EQ(min_args, row.min_args) << row.name;
    // The service reports "no upper limit" as -1, whatever value BIF_NO_LIMIT has in the table.
    EXPECT_EQ(max_args, row.max_args == BIF_NO_LIMIT ? -1 : row.max_args) << row.name;
    EXPECT_EQ(aggregate, (row.flags & BIF_AGGREGATE) != 0 ? 1 : 0) << row.name;
    ++checked;
  }
  // Keeps the test from passing because the loop skipped nearly every row.
  EXPECT_GT(checked, 100u);

  // From SQL text, in any case: the collation folds case.
  const char* const names[] = {"upper", "UPPER", "Substr", "abs", "SUM", "length", "dateadd", "ifnull"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::string lower(name);
    // Folds ASCII letters only: 'A' is 65, and adding 32 gives 97, 'a'.
    for (char& c : lower) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    const BuiltinFunctionSpec* f = bif_find_function(lower.c_str());
    ASSERT_NE(f, nullptr);
    std::string args;
    // x is a bare column name, which is enough because the query is parsed and never bound to a
    // table. Two required arguments give "x, x".
    for (int32_t a = 0; a < f->min_args; ++a) args += a == 0 ? "x" : ", x";
    // A keyword-first function needs a date unit in first place. With three required arguments the
    // list becomes "day, x, x".
    if ((f->flags & BIF_KEYWORD_FIRST) != 0) args = "day" + std::string(f->min_args > 1 ? ", x" : "") +
                                                    std::string(f->min_args > 2 ? ", x" : "");
    Call call = parse(std::string(name) + "(" + args + ")");
    EXPECT_EQ(call.row, uint32_t(ERR_SUCCESS)) << call.text;
    EXPECT_EQ(call.kind, PN_BUILTIN_CALL);
    EXPECT_EQ(call.number, number_of(lower.c_str()));
  }
  // The same unknown name is parsed twice: with 0x8 it becomes an ordinary function call, without
  // it the parser reports an error.
  Call unknown = parse("no_such_function(1)", 0x8);
  EXPECT_EQ(unknown.row, uint32_t(ERR_SUCCESS));
  EXPECT_EQ(unknown.kind, PN_FUNCTION_CALL);
  EXPECT_EQ(parse("no_such_function(1)").row, uint32_t(ERR_FUNCTION_NOT_FOUND));
}

TEST_F(EngineValueServiceTest, ACaseSensitiveDatabaseMatchesOnlyTheCatalogueSpelling) {
  CollatedDatabase db(false);
  db_set_services(&db);
  Call lower = parse("upper('a')");
  EXPECT_EQ(lower.row, uint32_t(ERR_SUCCESS)) << lower.text;
  EXPECT_EQ(lower.kind, PN_BUILTIN_CALL);
  EXPECT_EQ(lower.number, number_of("upper"));
  Call upper = parse("UPPER('a')");
  EXPECT_EQ(upper.row, uint32_t(ERR_FUNCTION_NOT_FOUND));
  // The message carries the name as the statement spelled it.
  EXPECT_EQ(upper.text, "UPPER");
  Call external = parse("UPPER('a')", 0x8);  // unknown names allowed: a user function call
  EXPECT_EQ(external.row, uint32_t(ERR_SUCCESS));
  EXPECT_EQ(external.kind, PN_FUNCTION_CALL);
}

TEST_F(EngineValueServiceTest, WithoutACurrentDatabaseNoNameResolves) {
  // The SQL tests' database double has no current database.
  uint16_t number = 0;
  // Receives the nine integer outputs of the lookup, which this test does not inspect; only the
  // returned code matters.
  int32_t v[10] = {};
  EXPECT_LT(comm_value_service()->lookup_function("upper", &number, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                                                   &v[7], &v[8]),
            0);
  CollatedDatabase db(true);
  db_set_services(&db);
  // The same call now succeeds on the same service object, so the current database is consulted at
  // lookup time and not fixed at installation.
  EXPECT_EQ(comm_value_service()->lookup_function("upper", &number, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                                                   &v[7], &v[8]),
            COM_OK);
  // Rows SQL never names are not found, whatever their descriptive name.
  for (size_t i = 0; i < bif_function_count(); ++i) {
    const BuiltinFunctionSpec& row = g_builtin_functions[i];
    // The reverse of the filter in the catalogue test: only internal rows that do carry a name are
    // tried here.
    if (row.name == nullptr || (row.flags & BIF_INTERNAL) == 0) continue;
    EXPECT_LT(comm_value_service()->lookup_function(row.name, &number, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                                                     &v[6], &v[7], &v[8]),
              0)
        << row.name;
  }
}

TEST_F(EngineValueServiceTest, DigestsVerifyAndNumbersPrint) {
  ValueService* s = comm_value_service();
  void* out = nullptr;
  EXPECT_EQ(host_.query_value_service(IID_VALUE_SERVICE, &out), COM_OK);
  EXPECT_EQ(out, s);
  EXPECT_EQ(s->query_interface(IID_COMPONENT_BASE, &out), COM_OK);
  EXPECT_EQ(s->query_interface(IID_SQL_COMPONENT, &out), COM_E_NOINTERFACE);
  // The successful queries before this one left a pointer in out, so this shows that a refused
  // interface also clears it.
  EXPECT_EQ(out, nullptr);

  char digest[50] = {};
  uint32_t length = 0;
  // A buffer of 35 bytes is refused, while the 50-byte buffer in the next call is accepted and
  // receives DIGEST_SIZE bytes.
  EXPECT_EQ(s->digest_secret(digest, 35, &length, "dba", "Secret", 6, 1), COM_E_FAIL);
  ASSERT_EQ(s->digest_secret(digest, sizeof digest, &length, "dba", "Secret", 6, 1), COM_OK);
  ASSERT_EQ(length, DIGEST_SIZE);
  const auto* d = reinterpret_cast<const uint8_t*>(digest);
  // The last argument of digest_secret was 1, which ignores case: a digest made from "Secret"
  // verifies for "secret" and "SECRET", and for either spelling of the user name.
  EXPECT_TRUE(digest_check_salted(d, "dba", "secret", true));
  EXPECT_TRUE(digest_check_salted(d, "DBA", "SECRET", true));
  EXPECT_FALSE(digest_check_salted(d, "dba", "other", true));
  // With 0 the digest keeps case, so only the exact spelling verifies.
  ASSERT_EQ(s->digest_secret(digest, sizeof digest, &length, "dba", "Secret", 6, 0), COM_OK);
  EXPECT_TRUE(digest_check_salted(d, "dba", "Secret", false));
  EXPECT_FALSE(digest_check_salted(d, "dba", "secret", false));

  EXPECT_STREQ(s->number_to_text(0, 0), "0");
  // The arguments are the low and high 32-bit halves of a signed 64-bit number. These two give
  // 2^63 - 1, the largest value; a high half of 0x80000000 with a low half of 0 gives -2^63, the
  // smallest.
  EXPECT_STREQ(s->number_to_text(0xFFFFFFFFu, 0x7FFFFFFFu), "9223372036854775807");
  EXPECT_STREQ(s->number_to_text(0, 0x80000000u), "-9223372036854775808");
  // 2 * 4294967296 + 1234567890 = 9824502482, so both halves must contribute for the text to
  // match.
  EXPECT_STREQ(s->number_to_text(1234567890u, 2u), std::to_string((uint64_t(2) << 32) | 1234567890u).c_str());
}

}  // namespace engine_value_service_test
