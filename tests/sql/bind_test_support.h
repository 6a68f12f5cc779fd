// Test doubles of the binder's catalog and connection seams and a fixture that parses a
// statement, binds it against them and prints the bound tree back as SQL.
//
// Tables are declared with their owner and columns; views with their owner and their
// definition as SQL text (parsed once into the double's own heap, as the catalog keeps a
// view's stored tree). Users hold table and column grants and may be DBAs.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/component_host.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "sql/binder.h"
#include "sql/parse_options.h"
#include "sql/parser.h"
#include "sql/query_nodes.h"
#include "sql/sql_component.h"
#include "sql/sql_generator.h"
#include "sql/statement_kinds.h"
#include "sql_test_support.h"
#include "values/type_codes.h"
#include "values/value_buffer.h"

// Functions the parser knows in these tests: "f" (1 or 2 arguments) and the aggregates
// "count", "max" and "sum" (0 or 1 argument).
inline std::vector<TestFunction> BindTestFunctions_list() { return {{"f", 7, 1, 2, false}, {"count", 9, 0, 1, true}, {"max", 9, 0, 1, true}, {"sum", 9, 0, 1, true}, {"tabfn", 11, 1, 2, false, true}}; }

// The tree is parsed into the heap the caller passes, belongs to it and goes with it, so nothing
// is released here. On failure the result is null and, when error is given, it holds the status
// row, a space and the parser's message; passing null for error drops the message.
inline StatementRecord* bind_test_parse(HeapAllocatorObject* heap, const std::string& sql, std::string* error,
                                        uint32_t parse_flags = 0) {
  ParseOptions options = test_options(parse_flags);
  ValueBuffer* text = test_text_buffer(sql);
  ValueStreamObject source;
  source.attach(text);
  vbuf_release(text);
  char message[128] = {};
  // The status writes its message into the local array, which is why the text is copied into
  // *error before the function returns.
  SqlStatusRecord status{ERR_SUCCESS, 0, 0, sizeof message, message};
  StatementRecord* tree = nullptr;
  parse_statement(&source, test_ascii_classifier(), heap, heap, nullptr, nullptr, &options, &status, &tree,
                  PARSE_MODE_STATEMENTS);
  // The outcome is read from the status row; the return value of parse_statement is not consulted,
  // and the tree pointer is handed out only when the row says success.
  if (status.row != ERR_SUCCESS) {
    if (error != nullptr) *error = std::to_string(status.row) + " " + message;
    return nullptr;
  }
  return tree;
}

// Only the name has to be given: {"a"} is a TYPE_INT column with parameter 0, while {"c",
// TYPE_VARCHAR, 20} sets all three. The parameter can pack two values into one word, as in 10 | (2
// << 8), which is 522, with 10 in the low byte and 2 in the high byte.
struct TestColumn {
  std::string name;
  uint16_t type_code = TYPE_INT;
  uint16_t type_param = 0;
};

// The object doubles as its own catalog record: its address is what table_record returns, and
// grants and audit entries are keyed or matched by that address. It must therefore not move, which
// the catalog ensures by holding it through a unique_ptr. Column handles are zero-based indexes
// into columns_.
class TestTable final : public BindTable {
 public:
  TestTable(std::string name, uint32_t owner, BindTableKind kind) : name_(std::move(name)), owner_(owner), kind_(kind) {}
  void add_ref() override { ++refs_; }
  // Releasing lowers the count without deleting, since the catalog owns the table until it is
  // destroyed. A test can compare refs_ with 0 to see whether lookups and releases balanced.
  void release() override { --refs_; }
  BindTableKind kind() override { return kind_; }
  uint32_t owner_id() override { return owner_; }
  const void* table_record() override { return this; }
  int32_t column_count() override { return int32_t(columns_.size()); }
  const char* column_name(int32_t h) override {
    return h >= 0 && h < column_count() ? columns_[size_t(h)].name.c_str() : nullptr;
  }
  bool column_type(int32_t h, BindColumnType* out) override {
    if (h < 0 || h >= column_count()) return false;
    *out = BindColumnType{columns_[size_t(h)].type_code, columns_[size_t(h)].type_param, true};
    return true;
  }
  const ParseNode* view_definition() override { return definition_; }
  // An absent map entry means the column is not computed, which is reported as null;
  // default_expression works the same way. The nodes are borrowed, not copied, so the heap they
  // were parsed into must outlive the table's use.
  const ParseNode* computed_expression(int32_t h) override {
    auto it = computed_.find(h);
    return it != computed_.end() ? it->second : nullptr;
  }
  const ParseNode* check_condition() override { return check_; }
  const ParseNode* default_expression(int32_t h) override {
    auto it = defaults_.find(h);
    return it != defaults_.end() ? it->second : nullptr;
  }
  bool view_check_option() override { return check_option_; }
  bool revalidate() override {
    ++revalidations_;
    return valid_;
  }
  bool foreign_key(int32_t index, ForeignKey* key, int32_t* columns, int32_t* referenced_columns,
                   int32_t capacity) override {
    if (index < 0 || size_t(index) >= foreign_keys_.size()) return false;
    const TestForeignKey& f = foreign_keys_[size_t(index)];
    *key = ForeignKey{f.referenced, f.role.empty() ? nullptr : f.role.c_str(), int32_t(f.pairs.size())};
    // Writes at most capacity pairs, although the key already carries the full pair count. With
    // three pairs and a capacity of 2, the count says 3 and two pairs are written, which lets the
    // caller notice that its arrays were too short.
    for (size_t i = 0; i < f.pairs.size() && int32_t(i) < capacity; ++i) {
      columns[i] = f.pairs[i].first;
      referenced_columns[i] = f.pairs[i].second;
    }
    return true;
  }
  // Follows the same protocol as foreign_key: false past the last index, the full size in *count
  // and no more than capacity handles in columns.
  bool unique_key(int32_t index, int32_t* columns, int32_t capacity, int32_t* count) override {
    if (index < 0 || size_t(index) >= keys_.size()) return false;
    const std::vector<int32_t>& key = keys_[size_t(index)];
    *count = int32_t(key.size());
    for (size_t i = 0; i < key.size() && int32_t(i) < capacity; ++i) columns[i] = key[i];
    return true;
  }

  std::string name_;
  uint32_t owner_;
  BindTableKind kind_;
  std::vector<TestColumn> columns_;  // a view's declared column names (empty: its select list's)
  const ParseNode* definition_ = nullptr;
  std::map<int32_t, const ParseNode*> computed_;
  const ParseNode* check_ = nullptr;
  std::map<int32_t, const ParseNode*> defaults_;
  bool check_option_ = false;
  bool valid_ = true;
  int revalidations_ = 0;
  std::vector<std::vector<int32_t>> keys_;  // keys whose columns never hold NULL, by handle
  struct TestForeignKey {
    const void* referenced;
    std::string role;
    std::vector<std::pair<int32_t, int32_t>> pairs;  // (this table's handle, the referenced one's)
  };
  std::vector<TestForeignKey> foreign_keys_;
  int refs_ = 0;
};

class TestCatalog;

// Holds a user id and reads the catalog's maps at the time of the question, so a grant added after
// the object was created still counts. It must not outlive the catalog, which owns the ones made
// by authorization_of.
class TestAuthorization final : public BindAuthorization {
 public:
  TestAuthorization(TestCatalog* catalog, uint32_t user) : catalog_(catalog), user_(user) {}
  void release() override { ++releases_; }
  uint32_t user_id() override { return user_; }
  bool has_dba_authority() override;
  bool table_permission(const void* table, uint8_t bits, uint8_t grant_bits) override;
  bool column_permission(const void* table, int32_t column, uint8_t bits, uint8_t grant_bits) override;
  bool view_permission(const void* view, uint8_t bits, uint8_t grant_bits) override;

  TestCatalog* catalog_;
  uint32_t user_;
  int releases_ = 0;
};

class TestCatalog final : public BindCatalog {
 public:
  TestCatalog() : heap_(conn_new_tree_allocator()) {}
  ~TestCatalog() { conn_destroy_tree_allocator(heap_); }

  TestTable* add_table(const std::string& name, std::vector<TestColumn> columns, uint32_t owner = 1) {
    tables_.push_back(std::make_unique<TestTable>(name, owner, BIND_TABLE_BASE));
    tables_.back()->columns_ = std::move(columns);
    return tables_.back().get();
  }
  // definition: "select ..." (the query a CREATE VIEW would store)
  TestTable* add_view(const std::string& name, const std::string& definition, uint32_t owner = 1,
                      std::vector<TestColumn> columns = {}) {
    tables_.push_back(std::make_unique<TestTable>(name, owner, BIND_TABLE_VIEW));
    std::string error;
    StatementRecord* s = bind_test_parse(heap_, definition, &error);
    // EXPECT is used because the fatal ASSERT macros need a function returning void. After a
    // failed parse the view is still added, with a null definition, and the test is marked failed.
    EXPECT_NE(s, nullptr) << definition << ": " << error;
    tables_.back()->definition_ = s != nullptr ? static_cast<const ParseNode*>(s->detail) : nullptr;
    tables_.back()->columns_ = std::move(columns);
    return tables_.back().get();
  }
  // A stored expression as the catalog keeps it: the condition or value of
  // "select 1 from <table> where <text>", parsed into the double's heap.
  const ParseNode* stored(const std::string& table, const std::string& text) {
    std::string error;
    StatementRecord* s = bind_test_parse(heap_, "select 1 from " + table + " where " + text, &error);
    EXPECT_NE(s, nullptr) << text << ": " << error;
    if (s == nullptr) return nullptr;
    auto* q = static_cast<QuerySpecNode*>(s->detail);
    // The condition is the element of the first cell in the query's condition list; for "a > 0" on
    // t the parsed text is "select 1 from t where a > 0" and the returned node is that comparison.
    return static_cast<const ParseNode*>(q->common.conditions->element);
  }
  void add_user(uint32_t id, const std::string& name, bool dba = false) {
    users_[id] = name;
    if (dba) dbas_.insert(id);
  }
  // Bits accumulate: granting 1 and then 4 leaves 5. The table must have been added first, because
  // the key is the address find returns for its name, not the name itself.
  void grant(uint32_t user, const std::string& table, uint8_t bits) { grants_[{user, find(table)}] |= bits; }
  void grant_view(uint32_t user, const std::string& view, uint8_t bits) { view_grants_[{user, find(view)}] |= bits; }
  void grant_column(uint32_t user, const std::string& table, int32_t column, uint8_t bits) {
    column_grants_[{user, find(table), column}] |= bits;
  }
  // Matches on the name alone and stops at the first hit, so names have to be unique across
  // owners.
  TestTable* find(const std::string& name) {
    for (auto& t : tables_) {
      if (t->name_ == name) return t.get();
    }
    return nullptr;
  }

  BindTable* find_table(const char*, const char*, const char* owner, const char* name) override {
    ++lookups_;
    TestTable* t = name != nullptr ? find(name) : nullptr;
    // An owner is checked only when the caller gives one and the table's owner id is a registered
    // user. With t owned by user 1, "owner1", asking for t of "user2" fails like a missing table,
    // whereas a null owner finds it.
    if (t == nullptr || (owner != nullptr && users_.count(t->owner_) != 0 && users_[t->owner_] != owner)) {
      err_raise1(ERR_TABLE_NOT_FOUND, name != nullptr ? name : "?");
      return nullptr;
    }
    // The reference taken here is the caller's to release; the failure path above takes none.
    t->add_ref();
    return t;
  }
  const char* user_name(uint32_t id) override { return users_.count(id) != 0 ? users_[id].c_str() : nullptr; }
  BindAuthorization* authorization_of(uint32_t id) override {
    if (users_.count(id) == 0) return nullptr;
    // A fresh object per call, kept in auths_ until the catalog goes, so releases_ can be checked
    // for each one handed out.
    auths_.push_back(std::make_unique<TestAuthorization>(this, id));
    return auths_.back().get();
  }
  bool variable_by_name(const char* name, BindColumnType* out) override {
    if (std::strcmp(name, "db_variable") != 0) return false;
    *out = BindColumnType{TYPE_INT, 0, true};
    return true;
  }
  int32_t routine_class(const char* name) override {
    auto it = routine_classes_.find(name);
    return it != routine_classes_.end() ? it->second : 0;
  }
  bool user_type_by_name(const char* name, BindUserType* out) override {
    auto it = user_types_.find(name);
    if (it == user_types_.end()) {
      err_raise1(ERR_SYNTAX, name);
      return false;
    }
    *out = it->second;
    return true;
  }

  bool user_by_name(const char* name) override {
    ++user_lookups_;
    for (const auto& [id, user] : users_) {
      if (user == name) return true;
    }
    return false;
  }
  const char* routine_by_name(const char* name) override {
    auto it = routine_owners_.find(name);
    return it != routine_owners_.end() ? it->second.c_str() : nullptr;
  }

  HeapAllocatorObject* heap_;
  std::vector<std::unique_ptr<TestTable>> tables_;
  std::map<uint32_t, std::string> users_;
  std::set<uint32_t> dbas_;
  // Keyed by user id and table address. Table, view and column grants live in separate maps, and
  // none of the permission checks falls back to another map.
  std::map<std::pair<uint32_t, const void*>, uint8_t> grants_;
  std::map<std::pair<uint32_t, const void*>, uint8_t> view_grants_;
  std::map<std::tuple<uint32_t, const void*, int32_t>, uint8_t> column_grants_;
  std::vector<std::unique_ptr<TestAuthorization>> auths_;
  std::map<std::string, int32_t> routine_classes_;
  std::map<std::string, BindUserType> user_types_;
  std::map<std::string, std::string> routine_owners_;  // routine name -> its owner's name
  int lookups_ = 0;
  int user_lookups_ = 0;
};

// Defined after TestCatalog because these bodies need its complete type; inline keeps the
// definitions legal when several sources include the header.
inline bool TestAuthorization::has_dba_authority() { return catalog_->dbas_.count(user_) != 0; }
inline bool TestAuthorization::table_permission(const void* table, uint8_t bits, uint8_t) {
  auto it = catalog_->grants_.find({user_, table});
  // All requested bits must be held. A user holding 3 who is asked for 5 is refused, since 3 & 5
  // is 1; without an entry the answer is no even for 0 bits.
  return it != catalog_->grants_.end() && (it->second & bits) == bits;
}
inline bool TestAuthorization::column_permission(const void* table, int32_t column, uint8_t bits, uint8_t) {
  auto it = catalog_->column_grants_.find({user_, table, column});
  return it != catalog_->column_grants_.end() && (it->second & bits) == bits;
}
inline bool TestAuthorization::view_permission(const void* view, uint8_t bits, uint8_t) {
  auto it = catalog_->view_grants_.find({user_, view});
  return it != catalog_->view_grants_.end() && (it->second & bits) == bits;
}

// Answers from public fields that a test may change between binds, for example user_ to bind as
// someone else. Permissions go through the catalog, so both doubles see the same grants.
class TestConnection final : public BindConnection {
 public:
  explicit TestConnection(TestCatalog* catalog) : catalog_(catalog) {}
  bool resolve_variable(const char* name, const char* qualifier, BindColumnType* out) override {
    // The one variable this connection knows, and just without a qualifier. It differs in type
    // from the catalog's db_variable, SMALLINT against INT, so a test can tell which source
    // answered.
    if (qualifier == nullptr && std::strcmp(name, "v_local") == 0) {
      *out = BindColumnType{TYPE_SMALLINT, 0, true};
      return true;
    }
    return false;
  }
  BindPermissionContext permission_context() override { return context_; }
  BindAuthorization* authorization() override { return catalog_->authorization_of(user_); }
  uint32_t catalog_version() override { return version_; }
  bool allows_external_names() override { return external_names_; }
  bool resolve_external_name(const char* text) override { return external_names_ && accepted_.count(text) != 0; }
  bool cursor_protected_column(const char* cursor, int32_t index, const void** table, int32_t* handle) override {
    auto it = cursors_.find(cursor);
    if (it == cursors_.end() || index < 0 || size_t(index) >= it->second.size()) return false;
    *table = it->second[size_t(index)].first;
    *handle = it->second[size_t(index)].second;
    return true;
  }

  bool audit_enabled() override { return audit_; }
  void audit_owner_access(const void* table) override { audits_.push_back("owner " + table_name(table)); }
  void audit_table_permission(const void* table, uint8_t bits, bool granted) override {
    // Bits are written as a decimal number, so a granted check of bits 1 on t is recorded as
    // "table t 1 yes".
    audits_.push_back("table " + table_name(table) + " " + std::to_string(bits) + (granted ? " yes" : " no"));
  }
  void audit_column_permission(const void* table, int32_t column, uint8_t bit, bool granted) override {
    audits_.push_back("column " + table_name(table) + "." + std::to_string(column) + " " + std::to_string(bit) +
                      (granted ? " yes" : " no"));
  }
  std::string table_name(const void* record) {
    for (auto& t : catalog_->tables_) {
      if (t.get() == record) return t->name_;
    }
    return "?";
  }

  TestCatalog* catalog_;
  bool audit_ = false;
  std::vector<std::string> audits_;  // what auditing recorded, in order
  uint32_t version_ = 7;
  bool external_names_ = false;
  std::set<std::string> accepted_;
  // The connection's cursors: the (table record, column handle) pairs each protects.
  std::map<std::string, std::vector<std::pair<const void*, int32_t>>> cursors_;
  uint32_t user_ = 1;
  BindPermissionContext context_{false, true, true};
};

// What a bind answered: the error row (473 on success) with its texts, and the bound
// statement printed back.
struct BindOutcome {
  uint32_t row;
  std::string text1;
  std::string text2;
  std::string printed;
  StatementRecord* statement;
};

class BindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A global pointer to a member of this fixture, set before the first parse; TearDown clears it
    // so that it does not dangle once functions_ is destroyed.
    g_sql_value_service = &functions_;
    heap_ = conn_new_tree_allocator();
    catalog_.add_user(1, "owner1");
    catalog_.add_user(2, "user2");
    catalog_.add_user(3, "dba3", true);
    catalog_.add_user(0, "sys");
    catalog_.add_table("t", {{"a"}, {"b"}, {"c", TYPE_VARCHAR, 20}});
    catalog_.add_table("u", {{"a"}, {"d"}, {"e", TYPE_DECIMAL, 10 | (2 << 8)}});
    catalog_.add_table("w", {{"x"}, {"y"}});
  }
  void TearDown() override {
    // Lists go first because their memory comes from heap_, which the next line destroys.
    for (BoundTableList* l : lists_) bind_table_list_release(heap_, l);
    conn_destroy_tree_allocator(heap_);
    g_sql_value_service = nullptr;
    err_clear();
  }

  BindOutcome bind(const std::string& sql, uint32_t nested = 0) {
    err_clear();
    std::string error;
    StatementRecord* s = bind_test_parse(heap_, sql, &error, parse_flags_);
    EXPECT_NE(s, nullptr) << sql << ": " << error;
    // The parser's row and message arrive together in text1, and row is ERR_SYNTAX whatever the
    // parser's own number was.
    if (s == nullptr) return BindOutcome{ERR_SYNTAX, error, "", "", nullptr};
    BindRequest request = bind_request();
    request.call_words[BIND_WORD_NESTED] = nested;
    request.options = bind_options_;
    BoundTableList* list = nullptr;
    ComResult r = sql_bind_statement(request, s, &list);
    if (list != nullptr) lists_.push_back(list);
    // The error has to be read before err_clear wipes it, and both happen before printing so that
    // the printer starts from a clear state.
    RecordedError e = test_recorded_error();
    err_clear();
    EXPECT_EQ(r == COM_OK, e.row == ERR_SUCCESS) << sql;
    std::string printed = r == COM_OK ? test_print(heap_, s, SQLGEN_MODE_STATEMENT, 0).text : "";
    return BindOutcome{e.row, e.text1, e.text2, printed, s};
  }

  // The request bind() makes: ASCII names, the fixture's heap for the list and (unless
  // given) for the statement, its catalog and connection; no options, no call words.
  BindRequest bind_request(HeapAllocatorObject* statement_heap = nullptr) {
    BindRequest request{};
    request.classifier = test_ascii_classifier();
    request.statement_allocator = statement_heap != nullptr ? statement_heap : heap_;
    request.list_allocator = heap_;
    request.catalog = &catalog_;
    request.connection = &connection_;
    return request;
  }

  // Binds a statement the test parsed (and perhaps altered) itself, from a clear error
  // state; what the bind recorded stays for the caller to read. The list it hands back
  // goes to *list and is kept for TearDown, also on failure.
  ComResult bind_parsed(const BindRequest& request, StatementRecord* s, BoundTableList** list) {
    *list = nullptr;
    err_clear();
    ComResult r = sql_bind_statement(request, s, list);
    // Added whatever the result and without the null check bind makes, so the entry may be null
    // and finish_bound may then pass null on.
    lists_.push_back(*list);
    return r;
  }

  // The second stage over a statement bind() bound, given the list that bind handed back
  // and the fixture's options; the error it recorded is taken off the task into *error.
  ComResult finish_bound(StatementRecord* s, RecordedError* error, uint32_t nested = 0) {
    BindRequest request = bind_request();
    request.options = bind_options_;
    request.call_words[BIND_WORD_NESTED] = nested;
    // Uses the most recent list, so call this straight after binding s; a later bind of another
    // statement would pair s with the wrong list.
    ComResult r = sql_bind_finish(request, s, lists_.empty() ? nullptr : lists_.back());
    *error = test_recorded_error();
    err_clear();
    return r;
  }

  // Prints a bound query expression (a view's expansion or a derived table's query).
  std::string print_query(ParseNode* query) {
    StatementRecord s{};
    s.kind = STMT_SELECT;
    s.detail = query;
    return test_print(heap_, &s, SQLGEN_MODE_STATEMENT, 0).text;
  }

  TestFunctions functions_{BindTestFunctions_list()};
  HeapAllocatorObject* heap_ = nullptr;
  TestCatalog catalog_;
  TestConnection connection_{&catalog_};
  std::vector<BoundTableList*> lists_;
  const ParseOptions* bind_options_ = nullptr;
  uint32_t parse_flags_ = 0;  // test_options flags of the parse (POPT_ANY_FUNCTION: any routine name)
};
