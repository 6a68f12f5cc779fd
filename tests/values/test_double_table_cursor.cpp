// Test double of the catalog's table cursors (catalog/table_row_access.h) until the cursor
// module is merged: system table 25 holds the rows a test adds; a cursor keyed on column
// 0 fetches the row with that id. Column values are nodes of int and varchar types.
#include <map>
#include <string>
#include <vector>

#include "values_test_services.h"
#include "values/expr_node.h"
#include "values/table_cursor_services.h"
#include "values/value_buffer.h"

namespace {

struct TestRow {
  std::vector<int32_t> ints;  // columns 0, 1, 2, 4, 5
  std::vector<std::string> texts;  // columns 3, 6, 7, 8 ("\\N" = NULL)
};

std::map<int32_t, TestRow> g_user_type_rows;

// Rows of the Java-classes table (32): columns 0 to 4 and 7 ints (column 4 NULL when the
// type id is -1), 5 the class name, 6 the mark, 10 the class bytes (NULL when empty).
struct JavaClassRow {
  int32_t ints[5];  // columns 0, 1, 2, 3, 7
  int32_t type_id;  // column 4
  std::string name, mark, bytes;
};
std::map<int32_t, JavaClassRow> g_java_class_rows;

void set_int(ExprNode& n, int32_t v) {
  val_init_type(&n.type, TYPE_INT, 0);
  n.value.i32 = v;
  n.flags = EXPR_EVALUATED;
}

void set_text(ExprNode& n, const std::string& t, bool null_when_empty) {
  val_init_type(&n.type, TYPE_VARCHAR, 0);
  if (null_when_empty && t.empty()) {
    n.flags = EXPR_EVALUATED | EXPR_NULL;
    return;
  }
  n.value.ptr = vbuf_new_from_bytes(t.data(), static_cast<uint32_t>(t.size()), nullptr);
  n.flags = EXPR_EVALUATED | EXPR_OWNS_VALUE;
}

}  // namespace

namespace {

// The double's cursor, handed out as the engine's opaque TableCursor (a class of its own name,
// so that it never stands in for the catalog's real cursor class at link time).
class TestCursor {
 public:
  int table = 0;
  int32_t key = 0;
  bool fetched = false;
  ExprNode columns[11] = {};
  ~TestCursor() {
    for (ExprNode& n : columns)
      if ((n.flags & EXPR_OWNS_VALUE) != 0) ref_release(static_cast<ValueBufferCore*>(n.value.ptr));
  }
};

TestCursor* as_test(TableCursor* opaque) { return reinterpret_cast<TestCursor*>(opaque); }

}  // namespace

void test_user_type_row(int32_t id, int32_t creator, int32_t base, const char* nullable,
                        int32_t width, int32_t scale, const char* name, const char* dflt,
                        const char* check) {
  g_user_type_rows[id] = TestRow{{id, creator, base, width, scale},
                                 {nullable, name, dflt ? dflt : "\\N", check ? check : "\\N"}};
}

void test_user_type_rows_clear() { g_user_type_rows.clear(); }

void test_java_class_row(int32_t class_id, int32_t flags, int32_t creator, int32_t id3,
                         int32_t type_id, const char* name, const char* mark, int32_t id7,
                         const char* bytes) {
  g_java_class_rows[class_id] =
      JavaClassRow{{class_id, flags, creator, id3, id7}, type_id, name, mark, bytes ? bytes : ""};
}

void test_java_class_rows_clear() { g_java_class_rows.clear(); }

TableCursor* ValuesTestCursors::open_system_table(void*, int table, void*, int) {
  if (table != SYSTAB_USER_TYPES && table != SYSTAB_JAVA_CLASSES) return nullptr;
  auto* c = new TestCursor();
  c->table = table;
  return reinterpret_cast<TableCursor*>(c);
}

void ValuesTestCursors::key_int(TableCursor* opaque, int column, int32_t value) {
  TestCursor* cursor = as_test(opaque);
  if (column == 0) cursor->key = value;
}

int ValuesTestCursors::fetch(TableCursor* opaque, int) {
  TestCursor* cursor = as_test(opaque);
  if (cursor->table == SYSTAB_JAVA_CLASSES) {
    auto jt = g_java_class_rows.find(cursor->key);
    if (cursor->fetched || jt == g_java_class_rows.end()) return 0;
    cursor->fetched = true;
    const JavaClassRow& r = jt->second;
    const int int_columns[] = {0, 1, 2, 3, 7};
    for (int i = 0; i < 5; ++i) set_int(cursor->columns[int_columns[i]], r.ints[i]);
    set_int(cursor->columns[4], r.type_id);
    if (r.type_id == -1) cursor->columns[4].flags |= EXPR_NULL;
    set_text(cursor->columns[5], r.name, false);
    set_text(cursor->columns[6], r.mark, false);
    set_text(cursor->columns[10], r.bytes, true);
    val_init_type(&cursor->columns[8].type, TYPE_INT, 0);
    cursor->columns[8].flags = cursor->columns[9].flags = EXPR_EVALUATED | EXPR_NULL;
    return 1;
  }
  auto it = g_user_type_rows.find(cursor->key);
  if (cursor->fetched || it == g_user_type_rows.end()) return 0;
  cursor->fetched = true;
  const int int_columns[] = {0, 1, 2, 4, 5};
  for (int i = 0; i < 5; ++i) {
    ExprNode& n = cursor->columns[int_columns[i]];
    val_init_type(&n.type, TYPE_INT, 0);
    n.value.i32 = it->second.ints[i];
    n.flags = EXPR_EVALUATED;
  }
  const int text_columns[] = {3, 6, 7, 8};
  for (int i = 0; i < 4; ++i) {
    ExprNode& n = cursor->columns[text_columns[i]];
    val_init_type(&n.type, TYPE_VARCHAR, 0);
    const std::string& t = it->second.texts[i];
    if (t == "\\N") {
      n.flags = EXPR_EVALUATED | EXPR_NULL;
      continue;
    }
    n.value.ptr = vbuf_new_from_bytes(t.data(), static_cast<uint32_t>(t.size()), nullptr);
    n.flags = EXPR_EVALUATED | EXPR_OWNS_VALUE;
  }
  return 1;
}

ExprNode* ValuesTestCursors::column_node(TableCursor* opaque, int column) {
  TestCursor* cursor = as_test(opaque);
  if (!cursor->fetched || column < 0 || column > 10) return nullptr;
  return &cursor->columns[column];
}

void ValuesTestCursors::release(TableCursor* opaque) { delete as_test(opaque); }
