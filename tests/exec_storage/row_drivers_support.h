// The row drivers (exec/row_insert.h, row_update.h, row_delete.h) over a real database file:
// a catalog table t (k INT NOT NULL, a INT NOT NULL, note VARCHAR(40) nullable) with a
// unique index on k and a duplicate index on a, its instance made by the stored-table
// factory, the connection's transaction with its undo log (rolled back to a statement's
// start as the statement executor does after a failure), a statement whose cursor is a
// list of row ids (any physical order), and the rows read back with the table check run
// over the rows and both indexes.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/btree_entry.h"
#include "access/btree_handle_visitors.h"
#include "access/btree_table_check.h"
#include "access/index_flags.h"
#include "access/table_check.h"
#include "catalog/catalog_store.h"
#include "catalog/column_def.h"
#include "catalog/table_row_access.h"
#include "catalog/table_def.h"
#include "catalog_open_test_support.h"
#include "exec/dml_columns.h"
#include "exec/row_delete.h"
#include "exec/row_insert.h"
#include "exec/row_update.h"
#include "exec/statement_context.h"
#include "exec/table_instance.h"
#include "exec/trigger_context.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "txn/log_records.h"
#include "txn/txn_end.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace row_drivers {

using namespace catalog_open_support;

// The part of a row outside its key, which Rows holds as the map key. A missing note and an empty
// one compare unequal, so tests can tell NULL from an empty string.
struct Row {
  int32_t a = 0;
  std::optional<std::string> note;
  bool operator==(const Row& o) const { return a == o.a && note == o.note; }
};
using Rows = std::map<int32_t, Row>;  // by k

// Lets gtest print rows in failure messages. A NULL note prints as the bare word NULL, for example
// {5,NULL}.
inline std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.a << "," << (r.note ? *r.note : std::string("NULL")) << "}";
}

// The connection state the drivers ask for.
class TestConnections final : public DmlConnectionServices {
 public:
  // The connection argument is ignored, so all connections share one state. It is null until
  // make_table points it at the fixture's conn.
  DmlConnectionState* state(Connection*) override { return current; }
  DmlConnectionState* current = nullptr;
};

// The statement's cursor: a list of row ids of the target instance, stood on in order.
class IdCursor final : public StatementCursor, public DmlRowSource {
 public:
  ExprBuilder* expr_builder() override { return &g_default_expr_builder; }
  // Opening starts again at the first id, so one cursor serves several statements. The id list
  // itself is kept as the test set it.
  int open() override {
    rewind();
    return 1;
  }
  void rewind() override { next_ = 0; }
  int close() override { return 1; }
  void destroy_plan() override {}
  TableInstance* first_table_instance() override { return instance; }
  // Returns 1 with the instance stood on the next id, or 0 once the list is used up. The new id is
  // stored before the row buffer is reset, so the reset happens with the instance already on its
  // new row.
  int fetch_next() override {
    if (next_ >= ids.size()) return 0;
    instance->stored.row = ids[next_++];
    dml_reset_row_buffer(instance);
    return 1;
  }
  TableInstance* instance = nullptr;
  std::vector<BtreeRowId> ids;

 private:
  size_t next_ = 0;
};

// Joins four bytes, lowest first: 2C 01 00 00 gives 44 + 256 = 300, and four FF bytes give -1. Any
// other length gives 0, so a 0 result alone does not prove that a zero was stored.
inline int32_t int_of(ExprNode* n) {
  std::vector<uint8_t> b;
  tcur_stream_bytes(n, &b);
  return b.size() == 4 ? int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24)
                       : 0;
}

// A value without a buffer and a value of length zero both give an empty string. Callers that must
// recognise NULL test EXPR_NULL first, as rows() does.
inline std::string text_of(ExprNode* n) {
  ValueBufferCore* b = val_buffer(n);
  if (b == nullptr) return std::string();
  std::string s(b->length, '\0');
  if (b->length != 0) b->copy_out(s.data(), b->length);
  return s;
}

// An INT constant the test changes between statements.
inline ExprNode* int_node(int32_t v) {
  ExprNode* n = g_default_expr_builder.new_null(TYPE_INT);
  n->type.descriptor->set_int(n, v);
  // The node was created as NULL, so storing the integer is not enough: the NULL flag has to go
  // and the evaluated flag has to be set for the value to count.
  n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED | EXPR_CONSTANT;
  return n;
}
// Changes the node in place and also turns a NULL node into a value. EXPR_CONSTANT is left as it
// was.
inline void set_int(ExprNode* n, int32_t v) {
  n->type.descriptor->set_int(n, v);
  n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

// k + delta over a column node (delta read at each evaluation).
inline int32_t& plus_delta() {
  // One variable for the whole process, not one per test. A test that changes the delta should put
  // back 1, or later tests compute with its value.
  static int32_t d = 1;
  return d;
}
// Reads the operand's stored value without evaluating it, so the column node must already hold the
// current row. With a column value of 7 and a delta of 1 the result is 8; a NULL operand gives
// NULL.
inline void eval_plus_delta(ExprNode* n) {
  ExprNode* op = expr_operand(expr_pair(n, 0));
  if ((op->flags & EXPR_NULL) != 0) {
    n->flags |= EXPR_NULL | EXPR_EVALUATED;
    return;
  }
  n->value.i32 = op->value.i32 + plus_delta();
  // The same node is evaluated for row after row, so a NULL flag left by an earlier row must be
  // cleared here.
  n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}
inline ExprNode* plus_node(ExprNode* column) {
  ExprNode* n = g_default_expr_builder.new_node(1);
  n->type = column->type;
  n->routine = eval_plus_delta;
  // With either flag set the node would pass for a finished value, and the routine might not be
  // run for each row.
  n->flags &= ~(EXPR_EVALUATED | EXPR_CONSTANT);
  // The node points at the column node itself, not a copy. That is how it sees each new row, and
  // the column must outlive it.
  expr_pair(n, 0)->operand = column;
  return n;
}

// A test calls make_table inside an open database, runs statements through insert or through
// assign and the cursor, compares rows(), and calls drop_table while that database is still open.
class RowDriversTest : public CatalogFileTest {
 protected:
  void SetUp() override {
    CatalogFileTest::SetUp();
    dml_set_connection_services(&connections_);
    tinst_install_services();
  }
  // The installed services are process-wide pointers, some of them to members of this fixture, so
  // they are cleared before the fixture goes away. Trigger services are cleared too, for tests
  // that install their own.
  void TearDown() override {
    dml_set_connection_services(nullptr);
    trg_set_services(nullptr);
    tinst_set_storage_factory(nullptr);
    CatalogFileTest::TearDown();
  }

  // Creates t with its two indexes in the open database and the target instance.
  void make_table(OpenDb* o) {
    // The steps build on each other: catalog rows, loaded definition, binding, indexes, directory
    // entry, factory, instance. A failed ASSERT leaves just this function, so the caller has to
    // check for a fatal failure before going on.
    o_ = o;
    thr_current_task()->database = o->db;
    thr_current_task()->dml_flags = 0;
    DbDictionary* d = o->dict();
    CatalogRow row = new_table_row(d, "t", 1);
    uint32_t id = 0;
    ASSERT_EQ(cat_create_table_row(o->db, &row, false, &id), uint32_t{ERR_SUCCESS});
    CatalogRowId at;
    ASSERT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_COLUMNS, column_row(d, id, 1, "k", TYPE_INT, 4, false, true), true), 1);
    ASSERT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_COLUMNS, column_row(d, id, 2, "a", TYPE_INT, 4, false, false), true), 1);
    ASSERT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_COLUMNS, column_row(d, id, 3, "note", TYPE_VARCHAR, 40, true, false), true), 1);
    // Unloading first makes the load below build the definition from the catalog rows, including
    // the three columns just inserted.
    cat_unload_table_by_id(o->db, id);
    uint32_t status = 0;
    table = cat_table_load(o->db, id, &status);
    ASSERT_NE(table, nullptr) << status;
    ASSERT_EQ(table->column_count, 3u);
    ASSERT_TRUE(cat_bind_stored_table(table, &binding_));
    // Must exist before open_index, which stores this pointer in each index. It refers to the
    // layout inside binding_, so binding_ has to outlive it.
    source_ = std::make_unique<StabRowSource>(table->storage, &binding_.layout);
    // The column argument is a position counted from 0, while the catalog rows above number
    // columns from 1: k is column 1 there and position 0 here.
    open_index(&by_k_, 1, 0, true);
    open_index(&by_a_, 2, 1, false);
    indexes_[0] = &by_k_;
    indexes_[1] = &by_a_;
    binding_.ref.indexes = indexes_;
    binding_.ref.index_count = 2;
    o->directory.add(&binding_.ref);
    factory_ = std::make_unique<StoredTableInstanceFactory>(&o->directory);
    tinst_set_storage_factory(factory_.get());
    inst = sctx_new_table_instance(nullptr, table);
    ASSERT_NE(inst, nullptr) << err_current_number();
    inst->table = table;
    inst->table_name = "t";
    inst->flags |= TINST_VALUES_ASSIGNED;
    cursor.instance = inst;
    statement.cursor = &cursor;
    conn.txn = &o->a->txn;
    connections_.current = &conn;
    // Kept in definition order, k, a, note, because assign pairs its arguments with columns by
    // position.
    for (ColumnDef* c = table->columns; c != nullptr; c = c->next) columns.push_back(c);
    ASSERT_EQ(columns.size(), 3u);
  }
  void open_index(BtreeIndex* index, uint16_t id, uint32_t column, bool unique) {
    // The wide layout is used when the narrow one does not fit the test page size.
    const bool wide = !btree_layout_fits(false, store_test::PAGE);
    index->database = store_test::DB;
    index->page_size = store_test::PAGE;
    index->table_id = table->id();
    index->index_id = id;
    index->wide = wide;
    index->key_columns = index->prefix_columns = 1;
    index->columns[0] = BtreeKeyColumn{type_descriptor_for(TYPE_INT), 0, true, 4, static_cast<uint16_t>(column)};
    index->whole_key = true;
    // Computed from the index description, so the key columns and layout fields above must be
    // filled in first.
    index->key_width = btree_max_key_size(index);
    index->unique = unique;
    index->index_flags = unique ? IDX_UNIQUE : IDX_DUPLICATES;
    index->name = unique ? "t_k" : "t_a";
    index->root = btree_create_root(store_test::DB, store_test::PAGE, wide, 0, table->id());
    index->rows = source_.get();
    index->handles = btree_cache_handle_notifier();
    ASSERT_NE(index->root, 0u);
  }
  void drop_table() {
    // The instance goes first, while its table is still held. The directory entry is removed by
    // table id, so that must precede the release.
    if (inst != nullptr) tinst_destroy(inst);
    inst = nullptr;
    o_->directory.remove(static_cast<int32_t>(table->id()));
    table->release();
    thr_current_task()->database = nullptr;
    thr_current_task()->dml_flags = 0;
  }

  // The live rows (with their ids); the table check over rows and both indexes finds nothing.
  Rows rows(std::map<int32_t, BtreeRowId>* ids = nullptr) {
    Rows out;
    TableRowAccess c(&binding_.ref, nullptr);
    while (c.fetch_next() == 1) {
      Row r;
      r.a = int_of(c.value(1));
      if ((c.value(2)->flags & EXPR_NULL) == 0) r.note = text_of(c.value(2));
      const int32_t k = int_of(c.value(0));
      // A second live row with the same k fails the expectation instead of silently replacing the
      // first.
      EXPECT_TRUE(out.emplace(k, r).second);
      if (ids != nullptr) (*ids)[k] = c.row_id();
    }
    TableCheckIndex list[] = {{&by_k_, "t_k", IDX_UNIQUE_CONSTRAINT}, {&by_a_, "t_a", 0}};
    EXPECT_EQ(tchk_check_table(table->storage, &binding_.layout, list, 2, TCHK_MODE_ROWS_AND_INDEXES, "t"), TCHK_OK);
    EXPECT_FALSE(err_pending()) << err_current_number();
    // Clears an error already reported above, so that it does not fail later checks as well.
    err_clear();
    return out;
  }
  // Ids come back in the order of the keys asked for, so {3, 1} makes a cursor visit row 3 before
  // row 1. A key with no live row throws from at(). Each call also runs the full table check.
  std::vector<BtreeRowId> ids_of(const std::vector<int32_t>& keys) {
    std::map<int32_t, BtreeRowId> by_key;
    rows(&by_key);
    std::vector<BtreeRowId> out;
    for (int32_t k : keys) out.push_back(by_key.at(k));
    return out;
  }

  // Assigns values to the instance's columns (null pointer: not assigned).
  void assign(ExprNode* k, ExprNode* a, ExprNode* note) {
    // Drops what the previous statement assigned; otherwise a column passed as null here would
    // keep its old value.
    if (inst->assigned != nullptr)
      for (uint32_t i = 0; i < inst->assigned->count; ++i) *expr_vector_at(inst->assigned, i) = nullptr;
    ExprNode* v[3] = {k, a, note};
    for (uint32_t i = 0; i < 3; ++i)
      if (v[i] != nullptr) {
        ASSERT_TRUE(tinst_assign_value(inst, columns[i], v[i])) << err_current_number();
      }
    // With three null arguments the loop assigns nothing, so the vectors may still be missing and
    // are made here with one empty slot per column.
    if (inst->assigned == nullptr) {
      inst->assigned = expr_vector_new(nullptr, 3);
      inst->assigned_second = expr_vector_new(nullptr, 3);
    }
    inst->flags |= TINST_VALUES_ASSIGNED;
  }
  // One row through dml_insert_row.
  uint32_t insert(int32_t k, int32_t a, const char* note) {
    ExprNode* kn = int_node(k);
    ExprNode* an = int_node(a);
    // A null note leaves the column unassigned rather than assigning it an explicit NULL.
    ExprNode* nn = note != nullptr ? g_default_expr_builder.new_string_literal(note) : nullptr;
    assign(kn, an, nn);
    return dml_insert_row(&statement, inst);
  }

  // Usable after make_table, which sets o_. This log belongs to the same open database as the
  // transaction given to conn.
  UndoLog& undo() { return o_->a->undo; }
  BtreeIndex* index_k() { return &by_k_; }
  BtreeIndex* index_a() { return &by_a_; }

  TableDef* table = nullptr;
  TableInstance* inst = nullptr;
  std::vector<ColumnDef*> columns;
  StatementContext statement;
  IdCursor cursor;
  DmlConnectionState conn;
  TestConnections connections_;

 private:
  OpenDb* o_ = nullptr;
  StoredTableBinding binding_;
  std::unique_ptr<StabRowSource> source_;
  BtreeIndex by_k_;
  BtreeIndex by_a_;
  BtreeIndex* indexes_[2] = {};
  std::unique_ptr<StoredTableInstanceFactory> factory_;
};

}  // namespace row_drivers
