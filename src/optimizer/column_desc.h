// Column descriptors and value binding for the plan builders.
//
// When a plan writes rows (INSERT, UPDATE) or delivers the columns of a table, the plan
// builders need, for one table, a list of column descriptors and, per column, the
// expression node through which the column's value enters the plan. This module gives the
// descriptor list of a table, the value nodes that iterators fill from outside, the
// mapping of an INSERT's values onto the target columns, and the comparison service of
// these builders.
//
// Thread-safety: as expr_translate.h.
#pragma once

#include <cstdint>

#include "optimizer/expr_translate.h"
#include "optimizer/opt_list.h"

class ColumnDef;
class TableDef;
struct ListCell;
class OptPtrList;

inline constexpr uint32_t COLUMN_DESC_HEAP_TAG = 308;
inline constexpr uint32_t VALUE_LINK_HEAP_TAG = 38;

// Descriptor flags.
inline constexpr uint32_t COLDESC_NULLABLE = 0x1;   // from the column's own answer
inline constexpr uint32_t COLDESC_KEY = 0x2;        // a key column of the best unique index
inline constexpr uint32_t COLDESC_ROW_ID = 0x4;     // the row identifier entry (first)

// Column flags bits 12 and 13: how an INSERT may assign the column twice.
inline constexpr uint32_t COLDESC_ASSIGNMENT_SHIFT = 12;
inline constexpr uint32_t COLDESC_ASSIGNMENT_MASK = 0x3000;

class ColumnDescriptor final : public OptNode {
 public:
  TypeRef type{};
  uint32_t flags = 0;
  ColumnDef* column = nullptr;     // null for the row identifier
  int32_t column_number = -1;      // -1 for the row identifier
  ExprNode* bound = nullptr;       // the value node bound to it
};

// A value node's link to the descriptor it stands for.
struct ValueLink {
  ValueLink* next;
  const void* owner;
  ColumnDescriptor* descriptor;
};

// The descriptor list of a table: the row identifier, then one entry per column in column
// order. `key_columns` (may be null) marks the key columns of the best unique index by
// column number, `key_count` entries. Null when memory ran out.
OptPtrList* opt_column_descriptor_set(const void* owner, const TableDef* table, const uint32_t* key_columns,
                                      uint32_t key_count);
void opt_column_descriptor_set_delete(OptPtrList* list);
// The descriptor of a column number, or null.
ColumnDescriptor* opt_find_descriptor(const OptPtrList* list, int32_t column_number);
// A value node for a descriptor (written by an iterator): registered with the context,
// linked through a value link pushed onto *links.
ExprNode* opt_new_value_node(XlateContext* context, ColumnDescriptor* descriptor, ValueLink** links, ExprNode* node);
// The values of one INSERT: target column numbers in order, the VALUES list (parse
// nodes; DEFAULT gives no value), and whether equal key assignments add checks.
struct InsertMapping {
  const int32_t* positions;
  uint32_t position_count;
  ListCell* values;
  bool checks;
  PredicateNode* check_predicates;  // out: the AND of the checks added, or null
};
// 1 with *vector (one slot per descriptor, heap blocks of the context's scope); 0 with
// error 404 (a column the list lacks), 241 (a column assigned twice that may not be) or
// 353 (values and columns do not match).
int opt_map_insert_values(XlateContext* context, InsertMapping* mapping, const OptPtrList* descriptors,
                          ExprNode*** vector);
// left <kind> right through a temporary condition translator.
PredicateNode* opt_new_comparison(XlateContext* context, ExprNode* left, ExprNode* right, int kind);

