// The binder's working state and the routines its modules share: the per-call
// BindContext, the statement's table list, the scope of the query block being bound, the
// error convention (the first error of a statement wins; a routine that fails has
// recorded why in the task's error state) and the node services of the tree copy.
//
// Thread-safety: a context lives on the stack of one bind call and belongs to its task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "sql/bind_services.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"

class HeapAllocatorObject;
struct CharClassifier;

// Tables a statement opened, in slot order; a TableRefNode's table_slot indexes it.
struct BoundTableList {
  int32_t capacity;
  int32_t count;
  BindTable** entries;
};
inline constexpr int32_t BIND_TABLE_LIST_GROWTH = 10;

// Below this much stack the recursive walks stop with "statement too complex" instead of
// running off the stack.
inline constexpr size_t BIND_STACK_RESERVE = 0x4000;

// How slot i of the table list was named, kept with the statement so that later executions
// re-open the same tables without binding again.
struct TableRefDescriptor {
  const char* part1;
  const char* part2;
  const char* owner;  // as written, else the table owner's name; none for internal tables
  const char* table;
  BindTable* cached;  // one reference held while the statement lives; none for kinds 3 and 4
};
// The list is stamped with the catalog version it was made under, plus one once the tables
// were opened again by name: only a list so stamped under an unchanged catalog reuses its
// cached interfaces.
struct TableRefDescriptorList {
  int32_t capacity;
  int32_t count;
  uint32_t stamp;
  TableRefDescriptor* entries;
};

// Per-call option words a caller may set (the bind request copies them).
enum BindCallWord : int32_t {
  BIND_WORD_FIRST = 1,            // bit 0: names may stay unresolved as routines' qualifiers
  BIND_WORD_REOPEN_ONLY = 2,
  BIND_WORD_NO_EXPAND = 3,        // all-columns items and qualifiers are left as written
  BIND_WORD_NO_CURSOR_MARKS = 4,
  BIND_WORD_NO_STORED = 5,
  BIND_WORD_STOP_AFTER_JOINS = 6,  // the second stage ends after the join checks: no rewrites
  BIND_WORD_NESTED = 7,           // nested bind: no permission checks
  BIND_WORD_LEAVE_UNKNOWN = 8,    // unknown variables stay unresolved
  BIND_WORD_COUNT = 9,
};

// Flags of a scope.
inline constexpr uint32_t SCOPE_SPLIT = 0x1;
inline constexpr uint32_t SCOPE_AGGREGATES = 0x4;        // aggregates of its own
inline constexpr uint32_t SCOPE_OUTER_AGGREGATES = 0x8;  // aggregates of an enclosing block
inline constexpr uint32_t SCOPE_SYSTEM_MADE = 0x10;
inline constexpr uint32_t SCOPE_CORRELATED = 0x20;       // names were looked up beyond it
inline constexpr uint32_t SCOPE_UPDATABLE = 0x40;

// The block being bound: a query block (SELECT ... FROM ...) or a statement body. Scopes live on the
// stack of the routine binding the block; the block's tables are written back into its
// BodyBlock when the block is done.
struct BindScope {
  ParseNode* node;          // kind 60 or a statement body (51, 52, 53, 62, 63)
  BindScope* outer;
  TableRefNode* first_table;
  TableRefNode* last_table;
  ListCell* subqueries;
  ParseNode* binding_item;  // the select item being bound (its own alias is not in scope)
  uint32_t flags;
};

struct BindContext {
  const CharClassifier* classifier;
  HeapAllocatorObject* statement_allocator;
  HeapAllocatorObject* list_allocator;
  BindCatalog* catalog;
  BindConnection* connection;
  BindHostVariables* host_variables;  // the outer statement's, or null
  uint32_t option_flags;  // ParseOptions::option_flags
  uint32_t call_words[BIND_WORD_COUNT];
  StatementRecord* statement;
  BindScope* current;
  BoundTableList* tables;
  TableRefDescriptorList* descriptors;
  TableRefNode* view_expansion;
  TableRefNode* single_table_scope;  // the table whose stored expressions are being bound
  NameNode* default_target;          // the column a stored default is bound for ('@' names it)
  int32_t view_nesting;
  int32_t select_item_marker;
  int32_t range_counter;
  uint32_t flags;  // BIND_CTX_*
  ListCell* copy_filter;  // while copying as references: the TableRefNodes whose columns become them
};
inline constexpr uint32_t BIND_CTX_FIRST_WORD = 0x1;
inline constexpr uint32_t BIND_CTX_COPY_REFERENCES = 0x4;  // copying columns as select-item references
inline constexpr uint32_t BIND_CTX_COPY_ALL_TABLES = 0x8;  // ... of every table, not only the filter's
inline constexpr uint32_t BIND_CTX_CURSOR_MARKING = 0x2;  // permission checks of cursor marking: not audited

// A select-item reference made by a copy keeps the name it was written with; bound again,
// it is resolved by that name in the scope it then stands in.
inline constexpr uint32_t NAME_BY_NAME = 0x40;

// ---- errors (bind_statement.cpp) -----------------------------------------------------------
void bind_error(BindContext* c, uint32_t row);
void bind_error_text(BindContext* c, uint32_t row, const char* text);
void bind_error_text2(BindContext* c, uint32_t row, const char* a, const char* b);
bool bind_error_pending();
bool bind_names_equal(const BindContext* c, const char* a, const char* b);

// Node visits of the binder's recursive walks on this thread (both stages). The walks
// visit each node a bounded number of times; tests bound a pass's work by this count.
extern thread_local uint64_t g_bind_walk_visits;
inline void bind_count_visit() { ++g_bind_walk_visits; }
// Answers the count and starts it again from zero.
uint64_t bind_walk_visits_reset();

// Whether a query is on a block's subquery list. A pass that treats the block's subqueries
// and then the derived tables and views of its FROM (which are on that list too) treats
// each such query once, from the list: twice would be twice per level of a nest.
inline bool bind_in_subquery_list(const ListCell* subqueries, const void* query) {
  for (const ListCell* l = subqueries; l != nullptr; l = l->next) {
    if (l->element == query) return true;
  }
  return false;
}

// The ordering of an aggregate's window, OVER (ORDER BY ...), or null. A walk that looks at
// a call's arguments looks at it too: it names columns and may hold subqueries.
inline ListCell* bind_call_window_ordering(const FunctionCallNode* call) {
  return call->extra_form != nullptr ? static_cast<const WindowClause*>(call->extra_form)->ordering : nullptr;
}

// ---- operands of an expression node ---------------------------------------------------------

// Calls visit on each operand of an operator node (class unary, binary, ternary or operand
// and list) in order until one answers false; *all tells whether none did. Answers whether
// the node is such an operator node: for any other node nothing is visited. Node is
// ParseNode or const ParseNode; the operands are passed as the same.
template <class Node, class Visit>
bool bind_visit_operands(Node* n, Visit&& visit, bool* all) {
  using Operand = std::conditional_t<std::is_const_v<Node>, const ParseNode, ParseNode>;
  auto* o = reinterpret_cast<const OperatorNode*>(n);
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY:
      *all = visit(static_cast<Operand*>(o->operand[0]));
      return true;
    case PNC_BINARY:
      *all = visit(static_cast<Operand*>(o->operand[0])) && visit(static_cast<Operand*>(o->operand[1]));
      return true;
    case PNC_TERNARY:
      *all = visit(static_cast<Operand*>(o->operand[0])) && visit(static_cast<Operand*>(o->operand[1])) &&
             visit(static_cast<Operand*>(o->operand[2]));
      return true;
    case PNC_OPERAND_LIST:
      *all = visit(static_cast<Operand*>(o->operand[0]));
      for (auto* l = reinterpret_cast<const ListCell*>(o->operand[1]); *all && l != nullptr; l = l->next) {
        *all = visit(static_cast<Operand*>(l->element));
      }
      return true;
    default:
      *all = true;
      return false;
  }
}

// The tail of the walks that ask whether all of an expression is of some sort: an
// operator node is when visit answers true for each of its operands; a leaf, text, a
// parameter or a variable is; any other construct is not, as the walk cannot see into it.
template <class Visit>
bool bind_all_operands(const ParseNode* n, Visit&& visit) {
  bool all = true;
  if (bind_visit_operands(n, visit, &all)) return all;
  switch (parse_node_class(n->kind)) {
    case PNC_LEAF:
    case PNC_TEXT:
      return true;
    case PNC_NAME:
      return n->kind == PN_PARAMETER || (n->kind >= PN_NULL && n->kind <= PN_LAST_USER);
    default:
      return false;
  }
}

// ---- tree copy and node services (bind_tree.cpp) -------------------------------------------
void* bind_alloc(BindContext* c, size_t size, uint32_t tag);
const char* bind_copy_text(BindContext* c, const char* text);
ListCell* bind_list_append(BindContext* c, ListCell* list, void* element);
// Unlinks the first cell holding `element`; the cell stays in the heap it came from.
ListCell* bind_list_remove(ListCell* list, const void* element);
ParseNode* bind_clone_node(BindContext* c, const ParseNode* node);
// A deep copy in which every column of a table of `filter` (a list of TableRefNodes; of any
// table with `all_tables`) becomes a by-name select-item reference to the column node it
// copies, so that the copy reads the values the original computes.
ParseNode* bind_copy_expression(BindContext* c, const ParseNode* node, bool all_tables, ListCell* filter);
// A new select-item reference (kind 84) to `target` (a select item or the node it stands
// for), written as `name` qualified by `qualifier`.
NameNode* bind_make_select_item_reference(BindContext* c, ParseNode* target, const char* qualifier, const char* name,
                                          bool by_name);
ParseNode* bind_strip_wrappers(ParseNode* node);
bool bind_expressions_equal(BindContext* c, const ParseNode* a, const ParseNode* b, bool strict);
ParseNode* bind_make_binary(BindContext* c, int32_t kind, ParseNode* left, ParseNode* right);
ParseNode* bind_make_unary(BindContext* c, int32_t kind, ParseNode* operand);
IntegerNode* bind_make_int_literal(BindContext* c, int32_t value);
NameNode* bind_make_name(BindContext* c, const char* qualifier, const char* name);
ParseNode* bind_and_conditions(BindContext* c, ParseNode* a, ParseNode* b);

// ---- name resolution (bind_names.cpp) ------------------------------------------------------
ParseNode* bind_name(BindContext* c, NameNode* node);
ParseNode* bind_find_column(BindContext* c, NameNode* node);
// A function argument given by name: it names a table of the current or an enclosing block
// (error 405 otherwise) and becomes a reference to that table's first column, or, written
// table.column, to that column.
ParseNode* bind_table_column_name(BindContext* c, NameNode* node);
bool bind_table_matches(BindContext* c, TableRefNode* ref, const char* qualifier, const NameNode* node);
void bind_attach_column(BindContext* c, NameNode* node, int32_t handle, TableRefNode* ref);
TableRefNode* bind_add_table_reference(BindContext* c, BindTable* table, TableRefNode* ref);
const char* bind_exposed_name(const TableRefNode* ref);
// Dotted-name texts are written into buffers of this size (a name of several identifiers
// that does not fit is error 326, never cut).
inline constexpr size_t BIND_DOTTED_TEXT_SIZE = 1024;
// Writes the dotted text of a qualified name into [buffer, buffer + size); false (and an
// empty text) when it does not fit.
bool bind_dotted_text(char* buffer, size_t size, const ParseNode* node);
const char* bind_node_name(BindContext* c, const ParseNode* node);
ParseNode* bind_dotted_name(BindContext* c, QualifiedNameNode* node);
BindTable* bind_table_of(BindContext* c, const TableRefNode* ref);

// ---- expressions (bind_expression.cpp) -----------------------------------------------------
ParseNode* bind_expression(BindContext* c, ParseNode* node);
bool bind_expression_list(BindContext* c, ListCell* list);
ParseNode* bind_column_list(BindContext* c, ListCell* list);
void bind_apply_column_type(BindContext* c, NameNode* node);
void bind_set_type(ParseNode* node, uint16_t code, uint16_t param);

// ---- query blocks (bind_query.cpp) ---------------------------------------------------------
bool bind_query_expression(BindContext* c, int32_t context_kind, ParseNode* query);
bool bind_from_item(BindContext* c, ParseNode* item);
TableRefNode* bind_table_reference(BindContext* c, TableRefNode* ref);
bool bind_link_subquery(BindContext* c, int32_t context_kind, ParseNode* query);
int32_t bind_select_list_width(const ParseNode* query);
void bind_scope_enter(BindContext* c, BindScope* scope, ParseNode* node);
void bind_scope_leave(BindContext* c, BindScope* scope);
int32_t bind_table_list_add(BindContext* c, BindTable* table, const TableRefNode* ref);

// ---- stored definitions (sql_bind_calls.cpp) -----------------------------------------------
// Whether a tree calls a routine of class 3 (one that may not stand in a stored
// definition): its name goes to *name when given, else error 1 is raised with it.
bool bind_find_restricted_call(BindContext* c, const ParseNode* tree, const char** name);

// ---- permissions (bind_permissions.cpp) ----------------------------------------------------
bool bind_check_permissions(BindContext* c, BindScope* scope, uint8_t bits);
bool bind_check_table_permission(BindContext* c, BindAuthorization* auth, TableRefNode* ref, uint8_t bits,
                                 uint8_t grant_bits);
void bind_report_permission_error(BindContext* c, const char* table_name, uint8_t bits);
// Cursor marking of an updatable query: select items whose column may be updated get
// SELECT_ITEM_CURSOR_UPDATABLE; tables get the insert and delete marks (through views, the
// tables under them).
inline constexpr uint32_t SELECT_ITEM_CURSOR_UPDATABLE = 0x80;
void bind_mark_cursor_columns(BindContext* c, QuerySpecNode* query);
void bind_mark_cursor_tables(BindContext* c, QuerySpecNode* query);
