// Query-structure records of the parse tree: the common part every query node starts
// with, the body block of statement bodies and query specifications, and the records of
// query specifications, grouping nodes, FROM items, joins, set operations and the bodies
// of INSERT, UPDATE and DELETE. The grammar's reduce actions build them through the
// builders below; the binder and the SQL text generator read them.
//
// Thread-safety: a tree belongs to the task that parses, binds or prints it.
#pragma once

#include <cstdint>

#include "sql/parse_nodes.h"
#include "values/packed_decimal.h"

struct ParseContext;

inline constexpr uint32_t QUERY_FLAG_MODE8 = 0x1;

struct QueryCommon {
  ParseNode header;
  uint16_t field16a;
  uint16_t paren_count;   // parentheses enclosing the query
  uint32_t field32;
  uint32_t query_flags;
  ListCell* conditions;   // WHERE (or HAVING when grouped), ON-generated conditions of joins
  void* further[2];
  ListCell* ordering;     // ORDER BY items; cell value 1 ascending, 2 descending
  ParseNode* inner;       // FROM item, grouping node, or left operand
  ParseNode* right;       // next operand of a join or set operation
  ParseNode* enclosing;
  void* further2;
  uint16_t field16b;
};

struct BodyBlock {
  uint32_t body_flags;  // bit 0: distinct (query specifications)
  void* value;          // row limit record of kinds 52, 53, 60
  ListCell* tables;     // filled by the binder
  ListCell* subqueries;
};

struct RowLimitNode {  // TOP n [START AT m] / LIMIT n [OFFSET m]
  ParseNode header;  // kind 0
  ParseNode* count;
  ParseNode* start;
};

struct QuerySpecNode {  // kind 60
  QueryCommon common;
  BodyBlock body;
  ListCell* select_list;
  ListCell* into_list;
  void* unused;
  StatementRecord* owner;
  uint32_t serial;
  uint32_t second_flags;  // bit 0 grouped, bit 1 aggregates in the select list
  uint32_t further;
};
inline constexpr uint32_t QSPEC_GROUPED = 0x1;
inline constexpr uint32_t QSPEC_AGGREGATES = 0x2;

struct GroupingNode {  // kind 57
  QueryCommon common;
  ListCell* group_by;
  void* pointer;
  uint32_t grouping_flags;
};

struct FromItemNode {  // kind 59
  QueryCommon common;
  TableRefNode* table;
};

struct SetOperationNode {  // kind 61
  QueryCommon common;
  void* pointer;
  uint32_t flags;  // bit 0: without ALL
  uint32_t serial;
  void* pointer2;
  int32_t operation;  // SETOP_*
};
enum SetOperationType : int32_t { SETOP_UNION = 1, SETOP_EXCEPT = 2, SETOP_INTERSECT = 3 };

struct JoinNode {  // kinds 64..80
  QueryCommon common;
  ListCell* on_list;
  uint32_t zero[2];
};
// Written join types: groups of three (as written, NATURAL, KEY).
enum JoinKind : int32_t {
  JOIN_COMMA = 64, JOIN_CROSS = 65,
  JOIN_INNER = 66, JOIN_NATURAL_INNER = 67, JOIN_KEY_INNER = 68,
  JOIN_LEFT = 69, JOIN_NATURAL_LEFT = 70, JOIN_KEY_LEFT = 71,
  JOIN_RIGHT = 72, JOIN_NATURAL_RIGHT = 73, JOIN_KEY_RIGHT = 74,
  JOIN_FULL = 78, JOIN_NATURAL_FULL = 79, JOIN_KEY_FULL = 80,
};

struct InsertBodyNode {  // kind 51
  QueryCommon common;
  BodyBlock body;
  TableRefNode* target;
  ListCell* columns;
  ListCell* values;      // VALUES form: list of expressions
  ParseNode* query;      // query form
  uint32_t options;
  void* text_source[2];
  uint32_t trailing_option;
};

struct UpdateBodyNode {  // kind 52
  QueryCommon common;
  BodyBlock body;
  ParseNode* target;     // kind-59 item
  ParseNode* from_list;
  ListCell* assignments; // kind-50 nodes: target name, value
  void* clause;
  ListCell* column_names;
  ListCell* expressions;
  void* cursor;
};

struct DeleteBodyNode {  // kind 53
  QueryCommon common;
  BodyBlock body;
  ParseNode* target;     // kind-59 item
  ParseNode* from_list;
  void* cursor;
  int64_t count;         // -1 when not given
  uint32_t flags;
};

// ---- builders ---------------------------------------------------------------------------------

FromItemNode* parse_new_from_item(ParseContext* ctx, TableRefNode* table);
// FROM list, WHERE, GROUP BY list, HAVING may be null.
QuerySpecNode* parse_new_query_spec(ParseContext* ctx, int32_t choice, RowLimitNode* limit, ListCell* select_list,
                                    ListCell* into_list, ParseNode* from, ParseNode* where, ListCell* group_by,
                                    ParseNode* having, uint16_t line);
JoinNode* parse_new_join(ParseContext* ctx, int32_t kind, ParseNode* left, ParseNode* right, ParseNode* on);
SetOperationNode* parse_new_set_operation(ParseContext* ctx, int32_t operation, bool all, ParseNode* left,
                                          ParseNode* right);
RowLimitNode* parse_new_row_limit(ParseContext* ctx, ParseNode* count, ParseNode* start);
void parse_set_query_ordering(ParseNode* query, ListCell* ordering);
InsertBodyNode* parse_new_insert_body(ParseContext* ctx, TableRefNode* target, ListCell* columns, ListCell* values,
                                      ParseNode* query);
UpdateBodyNode* parse_new_update_body(ParseContext* ctx, ParseNode* target, ListCell* assignments,
                                      ParseNode* from_list, ParseNode* where, ListCell* ordering);
DeleteBodyNode* parse_new_delete_body(ParseContext* ctx, ParseNode* target, ParseNode* from_list, ParseNode* where);
// Aggregate test over an expression tree.
bool parse_has_aggregate(const ParseNode* node);
// Completes a query statement: root (nested false) or a new nested statement; answers it.
StatementRecord* parse_finish_query_statement(ParseContext* ctx, ParseNode* query, bool nested);
// Exact numeric literal (kind 87): a copy of the lexer's packed decimal.
DecimalNode* parse_new_decimal(ParseContext* ctx, const PackedDecimal* value);
