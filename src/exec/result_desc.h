// Result-column description: what a client is told about the columns of a result before it
// fetches (name, optionally qualified as owner.table.column with quoting; type; length or
// precision; scale; nullability; flags), the same descriptions for derived tables and views
// (desc_query_for_component) and for the system-table rows that describe result columns,
// and the nullability analysis of expressions.
//
// Descriptions go to the client through CursorClientServices::describe_column (a qualified
// name follows as a text written to the client: write_text).
//
// Thread-safety: runs on the task of the statement's connection.
#pragma once

#include <cstdint>

class Connection;
class StatementContext;
class TableDef;
struct ExprNode;
struct ListCell;
struct NodeVector;
struct ParseNode;
struct ResultColumn;
struct StatementRecord;
struct TypeRef;

// One column's description (desc_result_column_info).
struct ResultColumnDesc {
  uint16_t type = 0;
  uint32_t nullable = 0;
  uint16_t length = 0;  // length, or precision for decimals
  uint16_t scale = 0;
  int16_t user_type = 0;
};

// Flags sent with a described column.
inline constexpr uint16_t DESC_FLAG_NULLABLE = 0x1;
inline constexpr uint16_t DESC_FLAG_EXPR_CONVERSION = 0x400;  // the expression asked for a conversion
inline constexpr uint16_t DESC_FLAG_EXPR_CONVERSION_2 = 0x600;
inline constexpr uint16_t DESC_FLAG_AUTONUMBER = 0x800;       // the column is auto-numbered
inline constexpr uint16_t DESC_FLAG_VALUE_LIST = 0x1000;      // an item of a plain value list
inline constexpr uint16_t DESC_FLAG_TABLE_COLUMN = 0x2000;    // read from a table

// Name qualification mode bits.
inline constexpr uint16_t DESC_MODE_COLUMN = 0x1;
inline constexpr uint16_t DESC_MODE_TABLE = 0x2;
inline constexpr uint16_t DESC_MODE_OWNER = 0x4;
inline constexpr uint16_t DESC_MODE_READ_ONLY = 0x20;    // compile read-only when describing without a context
inline constexpr uint16_t DESC_MODE_FOLLOW_CALLS = 0x40; // names follow the first operand of calls

// Type of a described value: its wire code, length (or precision) and scale.
void desc_type_of_typeref(Connection* connection, ResultColumnDesc* d, const TypeRef* type, bool for_client);
// The display precision of a type (its scale through *out_scale): decimals without a
// precision take the connection's defaults; long strings without a length 32767; other
// types their length, at least 1.
uint32_t desc_type_precision(Connection* connection, int type_code, int32_t length, int32_t scale, int32_t* out_scale);
// The type code and parameter a value of this type is sent with, matching what
// desc_type_of_typeref and desc_type_precision told the client: a decimal without a
// precision takes the connection's defaults, the internal decimal goes as a decimal.
void desc_send_type(Connection* connection, const TypeRef* type, int16_t* code, int32_t* param);
// Client wire codes 0 and 18 become type 7; others stay.
int desc_engine_type_of_wire(int wire_code);

// Nullability: 1 when the node may be NULL.
int desc_expr_nullable(ExprNode* node, StatementContext* context);
int desc_expr_nullable_deep(ExprNode* node, StatementContext* context);

// The description of one result column of a plan.
void desc_result_column_info(Connection* connection, const ResultColumn* entry, ResultColumnDesc* d,
                             StatementContext* context, bool for_client);

// Sends one description item; a qualified name (mode bits 1, 2) is written after it. 1 on
// success.
int desc_column(Connection* connection, uint32_t number, int type, uint32_t length, bool nullable, int precision,
                int scale, int16_t user_type, const char* name, uint32_t name_length, uint16_t flags,
                const TableDef* table, uint16_t mode);

// The name of a select item (see result_desc.cpp), or null.
const char* desc_name_of_select_item(const ResultColumn* entry, const ParseNode* item, uint16_t mode);
// That name (calls followed only without a default), else the default.
const char* desc_column_name(const ResultColumn* entry, const ParseNode* item, const char* default_name);

// The select list of a query statement's first query block (set operations: of their first
// operand), or null.
const ListCell* desc_select_list(const StatementRecord* statement);

// Describes every result column of the statement's query, numbered from `first`; answers
// the next free number. A query with an INTO target describes nothing. The context holds
// the compiled plan (its result columns are described).
uint32_t desc_result_columns(StatementRecord* statement, uint32_t first, StatementContext* context, uint16_t mode);

// A named value of a plain list.
struct DescNamedValue {
  const char* name;
  ExprNode* value;
};
// Describes each item of a plain list (flags 0x1000, no table); answers the count.
uint32_t desc_columns_from_list(Connection* connection, const DescNamedValue* items, uint32_t count, uint16_t mode);

// What a derived table or view asks of the description (the SQL component's callbacks).
struct DescComponentCallbacks {
  void* (*make_name)(void* component_context, StatementRecord* statement, const char* name, uint32_t length);
  void* (*make_type)(void* component_context, int type, uint32_t length, int precision, int scale, bool new_format);
  void* (*make_column)(void* component_context, void* name, void* type);
  void (*append)(void* component_context, void* column);
};
// Describes the result columns of a compiled query through the callbacks: the context (a
// compiled query's, or null when compiling failed: then one column of the default name and
// type SMALLINT, length 2). Answers the number of columns built.
uint32_t desc_query_for_component(StatementRecord* statement, StatementContext* context,
                                  const DescComponentCallbacks& callbacks, void* component_context,
                                  bool new_format);

// Writes a description into the type columns of a system-table row vector (3 type, 5
// length, 6 scale; for result columns also 4 the nullable text and the user type at 12, or
// 13 when `wide_layout`).
void desc_catalog_column_row(Connection* connection, const ResultColumn* entry, NodeVector* row,
                             StatementContext* context, bool wide_layout);
void desc_catalog_type_row(Connection* connection, NodeVector* row, const TypeRef* type);
