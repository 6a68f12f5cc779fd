// Execution's answers to the predicates and its scan observations to the statistics
// manager (see scan_statistics.h).
#include "exec/scan_statistics.h"

#include "access/btree_page.h"
#include "catalog/column_def.h"
#include "catalog/table_def.h"
#include "exec/dml_columns.h"
#include "exec/table_instance.h"
#include "exec/table_scan_iterator.h"
#include "optimizer/predicate.h"
#include "optimizer/predicate_services.h"
#include "optimizer/statistics_manager.h"
#include "values/expr_node.h"

namespace {

// The owner arrives as an untyped pointer and is cast without a check, so callers must pass a
// TableInstance or null.
class ExecPredicateTables final : public PredicateTableServices {
 public:
  bool table_accepts_search_arguments(const void* owner) override {
    const auto* inst = static_cast<const TableInstance*>(owner);
    if (inst == nullptr) return false;
    // An instance without a table definition has no kind to test, so having storage of its own
    // decides the answer.
    if (inst->table == nullptr) return inst->stored.storage != nullptr;
    return inst->table->kind != TABLE_KIND_PROVIDER;
  }
  ColumnDef* column_of(const ExprNode* node) override {
    // Only the column-reference nodes of table instances carry a column link.
    if (node == nullptr || node->routine != dml_eval_column || (node->flags & EXPR_HAS_SOURCE) == 0 ||
        node->source == nullptr) {
      return nullptr;
    }
    // This cast relies on the routine test above: source is untyped, and only for dml_eval_column
    // nodes is it taken to be a TinstColumnLink.
    return static_cast<const TinstColumnLink*>(node->source)->column;
  }
};

// The table's column that key column `key_column` of the index reads, or null.
ColumnDef* key_column_of(TableDef* table, const BtreeIndex* index, uint32_t key_column) {
  // Key columns count from 0, so an index with key_columns 2 accepts 0 and 1, and 2 gives null
  // before the columns array is read.
  if (table == nullptr || index == nullptr || key_column >= index->key_columns) return nullptr;
  const uint32_t at = index->columns[key_column].row_column;
  // With the marker BTREE_ROW_COLUMN_AT_KEY the key column's own number is the table position: key
  // column 1 then reads position 1, whereas a row_column of 4 reads position 4.
  const uint32_t position = at == BTREE_ROW_COLUMN_AT_KEY ? key_column : at;
  for (ColumnDef* c = table->columns; c != nullptr; c = c->next) {
    if (c->position == position) return c;
  }
  return nullptr;
}

// An observation read through an index: its prior is the index's own figure.
const SelEstimate kIndexPrior{-1.0, EST_SOURCE_INDEX, 0, 0, 0};

// Each method first maps the index's key column to a table column and silently drops the
// observation when there is none. The ScanObservation argument is ignored.
class ExecScanFeedback final : public ScanFeedbackServices {
 public:
  void record_equality(TableDef* table, const BtreeIndex* index, uint32_t key_column, ExprNode* value,
                       double fraction, bool complete, ScanObservation*) override {
    ColumnDef* c = key_column_of(table, index, key_column);
    // A null pointer means there is no value expression and nothing is recorded; an SQL NULL is a
    // present node with EXPR_NULL set and is still recorded.
    if (c == nullptr || value == nullptr) return;
    stats_note_equality_result(c, CMP_KIND_EQ, value, (value->flags & EXPR_NULL) != 0, fraction, complete,
                               &kIndexPrior);
  }
  void record_range(TableDef* table, const BtreeIndex* index, uint32_t key_column, ExprNode* low, bool low_exclusive,
                    ExprNode* high, bool high_exclusive, double fraction, bool complete, ScanObservation*) override {
    ColumnDef* c = key_column_of(table, index, key_column);
    if (c == nullptr) return;
    // Unlike the single-value methods, this one passes low and high on untested, so either may be
    // a null pointer.
    stats_note_range_result(c, low, low_exclusive, high, high_exclusive, fraction, complete, &kIndexPrior);
  }
  void record_one_sided(TableDef* table, const BtreeIndex* index, uint32_t key_column, ExprNode* value, int mask,
                        double fraction, bool complete, ScanObservation*) override {
    ColumnDef* c = key_column_of(table, index, key_column);
    if (c == nullptr || value == nullptr) return;
    // The masks 1, 3, 4 and 6 are the comparison kinds of the same numbers.
    stats_note_equality_result(c, mask, value, (value->flags & EXPR_NULL) != 0, fraction, complete, &kIndexPrior);
  }
};

ExecPredicateTables g_predicate_tables;
ExecScanFeedback g_scan_feedback;

}  // namespace

// The caller gets the address of a static object and must not delete it.
PredicateTableServices* exec_predicate_table_services() { return &g_predicate_tables; }
ScanFeedbackServices* exec_scan_feedback_services() { return &g_scan_feedback; }
