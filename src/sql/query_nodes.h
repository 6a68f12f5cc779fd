// Query-structure records of the parse tree: the common part every query node starts
// with, the body block of statement bodies and query blocks, and the records of
// query blocks, grouping nodes, FROM items, joins, set operations and the bodies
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
// The binder's second stage settled a join's kind from its written form (a natural, key or
// cross join): such a comma join is not looked through by a later key join.
inline constexpr uint32_t QUERY_FLAG_JOIN_SETTLED = 0x20;

struct QueryCommon {
  ParseNode header;
  uint16_t field16a;
  uint16_t paren_count;   // parentheses enclosing the query
  uint32_t field32;
  uint32_t query_flags;
  ListCell* conditions;   // WHERE (or HAVING when grouped), ON-generated conditions of joins
  void* further[2];       // outer joins after the binder's second stage: their RangeSets (bind_rewrite.h)
  ListCell* ordering;     // ORDER BY items; cell value 1 ascending, 2 descending
  ParseNode* inner;       // FROM item, grouping node, or left operand
  ParseNode* right;       // next operand of a join or set operation
  ParseNode* enclosing;
  void* further2;
  uint16_t field16b;
};

struct BodyBlock {
  uint32_t body_flags;  // bit 0: distinct (query blocks)
  void* value;          // row limit record of kinds 52, 53, 60
  ListCell* tables;     // filled by the binder
  ListCell* subqueries;
};

struct RowLimitNode {  // TOP n [START AT m] / LIMIT n [OFFSET m]
  ParseNode header;  // kind 0
  ParseNode* count;
  ParseNode* start;
  int32_t form;      // 0 none, 1 FIRST (one row), 2 TOP n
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
  void* bind_scope;       // the binder's scope while the block is being bound
  uint32_t bind_flags;    // the binder's block flags (bind_internal.h SCOPE_*)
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

// InsertBodyNode::options: what an inserted row does when a row with its primary key
// exists (ON EXISTING ...; 0: the clause is absent, as ERROR).
inline constexpr uint32_t INSERT_ON_EXISTING_MASK = 0x3;
inline constexpr uint32_t INSERT_ON_EXISTING_ERROR = 0x1;
inline constexpr uint32_t INSERT_ON_EXISTING_UPDATE = 0x2;
inline constexpr uint32_t INSERT_ON_EXISTING_SKIP = 0x3;

struct InsertBodyNode {  // kind 51
  QueryCommon common;
  BodyBlock body;
  TableRefNode* target;
  ListCell* columns;
  ListCell* values;      // VALUES form: list of expressions
  ParseNode* query;      // query form
  uint32_t options;      // INSERT_ON_EXISTING_* (the other bits stay clear)
  void* text_source[2];
  uint32_t trailing_option;
  // VALUES with several rows: the rows after the first (`values`), each element a ListCell
  // list of expressions like `values`; none for one row.
  ListCell* further_rows;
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
  // Columns a positioned UPDATE's cursor lists (filled by the engine, not the grammar): with
  // the cursor-updatability rules (option flag 0x20000) none of them may be assigned.
  ListCell* protected_columns;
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
// A DELETE's row count: stored as 64 bits with flag bit 0 (the count stays -1, the flag
// clear, without one).
inline void parse_set_delete_count(DeleteBodyNode* body, int64_t count) {
  body->count = count;
  body->flags |= 0x1;
}
// Aggregate test over an expression tree.
bool parse_has_aggregate(const ParseNode* node);
// The function that tells the rows a ROLLUP or CUBE marker adds; a grouped query without a
// marker may not call it.
inline constexpr const char PARSE_GROUPING_FUNCTION_NAME[] = "grouping";
// True when the expression calls PARSE_GROUPING_FUNCTION_NAME (nested queries are not
// searched).
bool parse_has_grouping_function(const ParseContext* ctx, const ParseNode* node);
// Completes a query statement: root (nested false) or a new nested statement; answers it.
StatementRecord* parse_finish_query_statement(ParseContext* ctx, ParseNode* query, bool nested);
// Exact numeric literal (kind 87): a copy of the lexer's packed decimal.
DecimalNode* parse_new_decimal(ParseContext* ctx, const PackedDecimal* value);

// ---- statement detail records ------------------------------------------------------------------
// The detail of a StatementRecord whose kind is not a query or data-changing statement.
// statement_kinds.h names, per kind, which record its detail is and the words that begin
// the statement. Names are interned name texts (kind 81), literal texts are interned
// string texts (kind 92); both are NUL-terminated and found back with text_node_of().

// Expression used as a statement (kind 62 body inside a statement of kind 141): conditions of
// IF, WHILE and CASE branches.
struct ExpressionBodyNode {  // kind 62, tag 188
  QueryCommon common;
  BodyBlock body;
  ParseNode* head;  // the expression
};

// Variable assignment (statement kind 31; SET name = value, or SELECT @v = value in the
// second dialect).
struct AssignmentBodyNode {  // kind 63, tag 189
  QueryCommon common;
  BodyBlock body;
  ParseNode* target;  // NameNode (kind 83)
  ParseNode* value;
  int32_t count;      // 1
};

// Column definition: an element of CREATE TABLE and DECLARE LOCAL TEMPORARY TABLE, of the
// ADD and MODIFY alterations of ALTER TABLE, and the detail of CREATE DOMAIN (kind 94, where
// the name is the domain's).
struct ColumnItem {  // tag 61
  const char* name;
  DataTypeSpec* type;          // a named user type: its base type as the catalog resolved it
                               // (null when parsed without a catalog)
  const char* user_type_name;  // the named user type (domain), or null
  ParseNode* default_value;    // DEFAULT value, or null
  ParseNode* check;            // kind-117 check node of the column, or null
  ParseNode* compute;          // COMPUTE (expression), or null
  struct ForeignKeyItem* reference;  // column REFERENCES clause, or null
  uint32_t flags;              // COLUMN_*
  int32_t slot;                // -1 (filled by the definition statement)
};
inline constexpr uint32_t COLUMN_PRIMARY_KEY = 0x1;
inline constexpr uint32_t COLUMN_UNIQUE = 0x2;
inline constexpr uint32_t COLUMN_NOT_NULL = 0x4;
inline constexpr uint32_t COLUMN_NULL = 0x8;
inline constexpr uint32_t COLUMN_IDENTITY = 0x10;      // IDENTITY / DEFAULT AUTOINCREMENT
inline constexpr uint32_t COLUMN_SET_COMPUTE = 0x20;   // ALTER col SET COMPUTE (expr)
inline constexpr uint32_t COLUMN_CHECK_NULL = 0x40;    // MODIFY col ... CHECK NULL
inline constexpr uint32_t COLUMN_DROP_COMPUTE = 0x80;  // ALTER col DROP COMPUTE
inline constexpr uint32_t COLUMN_GENERATED = 0x100;    // GENERATED AS (expr): compute holds it

// UNIQUE (columns) or PRIMARY KEY (columns) of a table.
struct KeyItem {  // tag 62
  const char* constraint_name;  // CONSTRAINT name, or null
  ListCell* columns;            // column name texts; cell value 1 ascending, 2 descending
  uint32_t flags;               // KEY_*
};
inline constexpr uint32_t KEY_PRIMARY = 0x1;
inline constexpr uint32_t KEY_UNIQUE = 0x2;
inline constexpr uint32_t KEY_CLUSTERED = 0x4;

// Referential action codes of ForeignKeyItem.
enum ReferenceAction : uint8_t {
  REF_RESTRICT = 0, REF_CASCADE = 1, REF_SET_NULL = 2, REF_SET_DEFAULT = 3, REF_NOT_GIVEN = 4,
};

// FOREIGN KEY (columns) REFERENCES table (columns) ON DELETE .. ON UPDATE .., or a column's
// REFERENCES clause (columns then holds the column alone).
struct ForeignKeyItem {  // tag 63
  ForeignKeyItem* next;
  const char* constraint_name;   // or null
  TableRefNode* referenced;
  ListCell* columns;             // referencing column name texts
  ListCell* referenced_columns;  // referenced column name texts (null: the primary key)
  uint16_t flags;                // bit 0 NOT NULL written, bit 1 CHECK ON COMMIT
  uint8_t delete_action;         // ReferenceAction
  uint8_t update_action;         // ReferenceAction
};

// CREATE TABLE (kind 2), CREATE GLOBAL TEMPORARY TABLE (kind 2, flag), DECLARE LOCAL TEMPORARY
// TABLE (kind 66). Built element by element by parse_table_def_merge.
struct TableDefinition {  // tag 64
  TableRefNode* table;
  ListCell* columns;     // ColumnItem*
  ListCell* keys;        // KeyItem* of the UNIQUE constraints
  KeyItem* primary_key;  // at most one
  ListCell* references;  // ForeignKeyItem*
  ParseNode* check;      // kind-117 check of the table (table checks, and column checks merged in)
  int16_t value;         // -1 when absent
  uint16_t flags;        // TABLEDEF_*
  const char* location;  // AT 'location' of a remote table or a proxy of an existing one (kind 64)
  // Every check `check` was merged from, in order (kind-117 nodes), and each one's
  // constraint name in the same order (null: unnamed).
  ListCell* check_parts;
  ListCell* check_names;
};
inline constexpr uint16_t TABLEDEF_GLOBAL_TEMPORARY = 0x1;
inline constexpr uint16_t TABLEDEF_LOCAL_TEMPORARY = 0x2;
inline constexpr uint16_t TABLEDEF_PRESERVE_ROWS = 0x4;  // ON COMMIT PRESERVE ROWS
inline constexpr uint16_t TABLEDEF_DELETE_ROWS = 0x8;    // ON COMMIT DELETE ROWS
inline constexpr uint16_t TABLEDEF_NOT_TRANSACTIONAL = 0x10;
inline constexpr uint16_t TABLEDEF_EXISTING = 0x20;  // CREATE EXISTING TABLE: a proxy of a remote table

// CREATE [UNIQUE] [CLUSTERED] INDEX name ON table (columns) (kind 3).
struct IndexDefinition {  // tag 65
  const char* name;
  TableRefNode* table;
  ListCell* columns;  // column name texts; cell value 1 ascending, 2 descending
  uint32_t flags;     // bit 0 unique, bit 1 clustered
};

// CREATE VIEW (kind 4) and ALTER VIEW (kind 5).
struct ViewDefinition {  // tag 66
  TableRefNode* view;
  ListCell* columns;   // column name texts, or null
  ParseNode* query;    // the query expression (its ordering list in its common part)
  uint32_t flags;      // bit 0 WITH CHECK OPTION
};

// One alteration of ALTER TABLE (kind 1). Kinds follow the printer: 0 ADD column, 1 MODIFY
// or ALTER column (column flags 0x20, 0x40, 0x80 tell the forms), 2 DELETE/DROP column,
// 3 DELETE FOREIGN KEY name, 4 DELETE PRIMARY KEY, 5 DELETE CHECK, 7 RENAME table to name,
// 8 RENAME column name TO name2, 11 ADD a table constraint (item: KeyItem, ForeignKeyItem or a
// kind-117 check node; which one by the item's first word: see constraint_kind).
struct Alteration {  // tag 67
  int32_t kind;
  ColumnItem* column;  // kinds 0, 1, 2 (name only)
  const char* name;
  const char* name2;
  void* item;             // kind 11
  int32_t constraint_kind;  // kind 11: 1 unique, 2 primary key, 3 foreign key, 4 check
};
struct AlterTableNode {  // tag 68
  TableRefNode* table;
  ListCell* alterations;  // Alteration*
};

// GRANT (kind 13) and REVOKE (kind 14). Forms: 0 privileges ON table, 1 CONNECT TO users
// [IDENTIFIED BY secrets], 2 authorities (DBA, RESOURCE) TO users, 3 EXECUTE ON procedure,
// 4 MEMBERSHIP IN GROUP name TO users, 5 GROUP TO users.
struct GrantRecord {  // tag 87
  int32_t form;
  uint32_t privileges;  // PRIV_* (form 0), AUTHORITY_* (form 2)
  TableRefNode* object;  // table or procedure (forms 0, 3), group name as table (form 4)
  ListCell* columns;     // UPDATE (columns) of form 0, name texts
  ListCell* grantees;    // user name texts
  ListCell* secrets;     // IDENTIFIED BY string texts (form 1), one per grantee
  uint32_t flags;        // bit 0 WITH GRANT OPTION, bit 1 secrets are digests, bit 3 always set
  int32_t number;        // -1
};
inline constexpr uint32_t SQL_GRANT_PRIV_SELECT = 0x1;
inline constexpr uint32_t SQL_GRANT_PRIV_INSERT = 0x2;
inline constexpr uint32_t SQL_GRANT_PRIV_DELETE = 0x4;
inline constexpr uint32_t SQL_GRANT_PRIV_UPDATE = 0x8;
inline constexpr uint32_t SQL_GRANT_PRIV_ALTER = 0x10;
inline constexpr uint32_t SQL_GRANT_PRIV_REFERENCES = 0x20;
inline constexpr uint32_t SQL_GRANT_PRIV_ALL = 0x3F;
inline constexpr uint32_t AUTHORITY_DBA = 0x1;
inline constexpr uint32_t AUTHORITY_RESOURCE = 0x2;

// The record of the smaller statements: each kind fills the fields its clauses have and
// statement_kinds.h says which. Unused fields are null / 0, number -1 when absent.
struct StatementDetail {  // tag 69
  int32_t variant;
  uint32_t flags;
  TableRefNode* object;  // owner-qualified object name (table, procedure, event, ...)
  const char* name;      // a name (or a text, said per kind)
  const char* name2;
  ParseNode* value;      // an expression
  ParseNode* value2;
  ListCell* list;        // a list (expressions, names or texts, said per kind)
  ListCell* list2;
  int64_t number;
  void* record;          // a nested record (query, statement list, definition)
};

// Argument of CALL: an optional parameter name and the value.
struct CallArgument {  // tag 70
  const char* name;  // or null
  ParseNode* value;
};

// BEGIN [ATOMIC] declarations statements [EXCEPTION handlers] END (kind 35).
struct CompoundStatement {  // tag 71
  const char* label;        // or null
  ListCell* declarations;   // DeclarationItem*
  StatementRecord* statements;  // chained through next
  ListCell* handlers;       // ExceptionHandler*
  uint32_t flags;           // bit 0 ATOMIC
  uint16_t end_line;
  const char* end_label;    // as written after END (checked against the label)
};

// DECLARE inside a compound statement (and the second dialect's DECLARE at batch level).
// Forms: 0 variable (type, default), 1 cursor (record: the query expression), 2 exception
// name FOR SQLSTATE text (value: the text node), 3 local temporary table (record: table
// definition).
struct DeclarationItem {  // tag 72
  int32_t form;
  const char* name;
  DataTypeSpec* type;          // null when the type is a named user type
  const char* user_type_name;
  ParseNode* value;
  void* record;
};

// WHEN name, ... THEN statements / WHEN OTHERS THEN statements (conditions null).
struct ExceptionHandler {  // tag 73
  ListCell* conditions;        // name texts
  StatementRecord* statements;
};

// IF (kind 36) and CASE (kind 38) branches: the condition is a statement of kind 141 whose
// detail is an ExpressionBodyNode.
struct ConditionalBranch {  // tag 102
  StatementRecord* condition;
  StatementRecord* statements;
};
struct ConditionalStatement {  // kind 36 and 38; tag 103
  ParseNode* selector;     // CASE selector (kind 38), else null
  ListCell* branches;      // ConditionalBranch*; for CASE with a selector each condition is
                           // (eq selector value), or (is_null selector) for WHEN NULL
  StatementRecord* else_statements;  // or null
};

// [label:] [WHILE condition] LOOP statements END LOOP [label] (kind 37), and the cursor loop
// FOR name AS cursor CURSOR FOR query DO statements END FOR (kind 50, record the query).
struct LoopStatement {  // tag 104
  const char* label;
  StatementRecord* condition;  // kind 141, or null
  StatementRecord* statements;
  const char* cursor_name;     // kind 50
  ParseNode* query;            // kind 50
  const char* end_label;       // as written after END LOOP (checked against the label)
};

// CREATE PROCEDURE / CREATE FUNCTION (kind 41), ALTER PROCEDURE (60), a second-dialect batch
// (kind 90, name null). A function's result is its first parameter (mode 4, class 2, named
// after the function).
struct ProcedureDefinition {  // tag 100
  TableRefNode* name;
  ParameterDecl* parameters;
  ParameterDecl* result_columns;  // RESULT (...) columns
  StatementRecord* body;          // statement list
  StatementRecord* first_query;   // filled by the parse entry (modes 0, 4, 5)
  struct GeneratedCallRecord* references;  // filled by the parse entry (modes 0, 4, 5)
  uint16_t number;                // DYNAMIC RESULT SETS count, else 0
  uint16_t flags;                 // bits as the procedure head builder gives them
};

// CREATE TRIGGER (kind 47; kind 48 the second dialect's form).
struct TriggerDefinition {  // tag 113
  TableRefNode* name;
  int32_t timing;       // 0 BEFORE, 1 AFTER, 2 INSTEAD OF, 3 RESOLVE
  int32_t event;        // 1 INSERT, 2 DELETE, 3 INSERT,DELETE, 4 UPDATE, 5 INSERT,UPDATE,
                        // 6 DELETE,UPDATE, 7 all three, 8 UPDATE OF columns
  ListCell* columns;    // event 8: column name texts
  int32_t order;        // ORDER n, else 0
  TableRefNode* table;
  const char* correlation[3];  // REFERENCING OLD AS, NEW AS, REMOTE AS
  int32_t granularity;  // 0 FOR EACH STATEMENT, 1 FOR EACH ROW
  // With a WHEN condition (TRIGGER_WHEN) the body is a kind-36 statement of one branch whose
  // condition is an expression statement over the WHEN condition and whose statements are
  // the written body, so that running the body tests the condition; nothing else holds it.
  StatementRecord* body;
  // The REFERENCING names with the columns the body reads through each; in the second
  // dialect, which has no REFERENCING clause, the context's scope (TRIGGER_CONTEXT_SCOPE).
  CorrelationScope* scope;
  uint32_t flags;       // TRIGGER_*
};
inline constexpr uint32_t TRIGGER_CONTEXT_SCOPE = 0x1;
inline constexpr uint32_t TRIGGER_WHEN = 0x2;
// The WHEN condition of a trigger, or null.
const ParseNode* trigger_when_condition(const TriggerDefinition* t);
// The statements written as a trigger's body (inside the WHEN wrapping when there is one).
StatementRecord* trigger_written_body(const TriggerDefinition* t);

// CREATE EVENT (kind 143) and ALTER EVENT (kind 144: the alterations in list).
struct EventSchedule {  // tag 105
  const char* name;     // schedule name or null
  ParseNode* start_time;
  ParseNode* end_time;  // BETWEEN start AND end, else null
  int32_t every_count;  // EVERY n unit, 0 when absent
  int32_t every_unit;   // 1 hours, 2 minutes, 3 seconds
  ListCell* days;       // ON (day names or numbers)
  ParseNode* start_date;  // START DATE value
};
struct EventDefinition {  // tag 106
  const char* name;
  const char* type_name;     // TYPE name
  ParseNode* condition;      // WHERE condition
  ListCell* schedules;       // EventSchedule*
  int32_t enable;            // 0 not given, 1 ENABLE, 2 DISABLE
  StatementRecord* handler;  // HANDLER BEGIN ... END (a compound statement)
};

// ---- statement builders ------------------------------------------------------------------------

// A statement record of the given kind and detail, nested in a compound statement, a body or a
// batch (its own serial); kinds 41, 47, 48 and 60 copy the root's marker.
StatementRecord* parse_new_sub_statement(ParseContext* ctx, int32_t kind, void* detail);
// An expression used as a statement: a kind-62 body inside a statement of kind 141.
StatementRecord* parse_new_expression_statement(ParseContext* ctx, ParseNode* expression);
// Makes a statement the root's: the root (serial 1) takes its kind, detail, marker, label
// and flags.
void parse_adopt_root(ParseContext* ctx, StatementRecord* statement);
// Chains a list of statements through their next fields; answers the first.
StatementRecord* parse_link_statements(ListCell* statements);

// Table definitions. Element kinds: 1 column (ColumnItem), 2 unique key (KeyItem), 3 primary
// key (KeyItem), 4 reference (ForeignKeyItem), 5 check (kind-117 node).
inline constexpr int32_t TABLE_ELEMENT_COLUMN = 1;
inline constexpr int32_t TABLE_ELEMENT_UNIQUE = 2;
inline constexpr int32_t TABLE_ELEMENT_PRIMARY_KEY = 3;
inline constexpr int32_t TABLE_ELEMENT_REFERENCE = 4;
inline constexpr int32_t TABLE_ELEMENT_CHECK = 5;
TableDefinition* parse_table_def_merge(ParseContext* ctx, TableDefinition* def, int32_t element_kind, void* element);
// Gives the check merged last its constraint name (null: unnamed).
void parse_table_def_name_check(ParseContext* ctx, TableDefinition* def, const char* name);
// Settles the columns' null rules once every element is merged (see the column flags).
void parse_table_def_finish(ParseContext* ctx, TableDefinition* def);
// Every name of the list must be a column of the definition (error 404 with the name); the
// columns found are marked not null.
void parse_table_def_add_columns(ParseContext* ctx, TableDefinition* def, ListCell* names, bool mark_not_null);
ColumnItem* parse_new_column_item(ParseContext* ctx, const char* name, DataTypeSpec* type, const char* user_type);
// Adds a column's CHECK condition: tested against the column alone (error 404 for other names).
void parse_column_check(ParseContext* ctx, ColumnItem* column, ParseNode* condition);
// GENERATED AS (expression): needs database format 37 (option flag 0x10000; else error 169
// naming the column); a column that already has a computed or default value is refused
// with message 5112 (row 416).
void parse_column_generated(ParseContext* ctx, ColumnItem* column, ParseNode* expression);
// A nested statement of the kind the statement rule recorded as pending.
StatementRecord* parse_new_sub_statement_pending(ParseContext* ctx, void* detail);
// A statement of kind 154: no detail, the given line.
StatementRecord* parse_new_statement_154(ParseContext* ctx, uint16_t line);
// The statement lists of the compound statements being parsed, innermost first: push (not
// when the same list is on top already), pop, and append to the list on top (answers the
// list; null without one).
void parse_push_statement_list(ParseContext* ctx, ListCell* list);
void parse_pop_statement_list(ParseContext* ctx);
ListCell* parse_append_to_current_list(ParseContext* ctx, void* element);
// A value from 2 to 64 (else a syntax error naming it); answers it with bit 30 set.
int32_t parse_check_range_2_64(ParseContext* ctx, int32_t value);
// Two flag sets that must not overlap (else a syntax error); answers their union.
uint32_t parse_check_disjoint_flags(ParseContext* ctx, uint32_t a, uint32_t b);
// Constructs that need database flag 0x10 of the third flags word (option flag 0x200000).
void parse_require_flag200000(ParseContext* ctx);
// An engine setting must be one of the two names below: otherwise error 413 with the prefix
// and up to 32 characters of the name. Answers PARSE_ENGINE_SETTING_NONE.
inline constexpr const char PARSE_ENGINE_SETTING_1[] = "default";
inline constexpr const char PARSE_ENGINE_SETTING_2[] = "rowan";
inline constexpr const char PARSE_ENGINE_SETTING_PREFIX[] = "engine setting ";
inline constexpr int32_t PARSE_ENGINE_SETTING_NONE = -1;
int32_t parse_check_engine_setting(ParseContext* ctx, const char* name);
// REFERENCING OLD AS / NEW AS / REMOTE AS (which 0, 1, 2): the scope is made on first use and
// held in the context until the trigger takes it; a second name for one pair is a syntax error.
void parse_set_correlation_name(ParseContext* ctx, int32_t which, const char* name);
// A trigger definition (tag 113) for the statement being built. A written AFTER or INSTEAD OF
// (timing 1, 2) with the event pair INSERT, DELETE (event 3) is refused with a syntax error.
// A WHEN condition is wrapped around the body (see TriggerDefinition::body). scope is the
// REFERENCING scope, or null; on a statement of the second dialect (marker 1) without one the
// context's scope is taken. The context's scope is released from the context either way.
TriggerDefinition* parse_new_trigger_body(ParseContext* ctx, StatementRecord* statement, TableRefNode* name,
                                          int32_t timing, int32_t event, ListCell* columns, int32_t order,
                                          TableRefNode* table, int32_t granularity, ParseNode* condition,
                                          StatementRecord* body);

// A name from a fixed list of option names, each with its value and the contexts (mask bits)
// where it may stand. The name is compared by the classifier's name comparison with the
// entries whose mask meets the given mask; answers the first such entry's value, else a
// syntax error naming the name.
struct ParseOptionName {
  const char* name;
  int32_t value;
  uint32_t mask;
};
int32_t parse_check_option_name(ParseContext* ctx, const char* name, const ParseOptionName* names, size_t count,
                                uint32_t mask);

// A record of a construct that only databases of format 34 or later can hold (option flag
// 0x10; else error 318 with message 9064). The in-memory layout is Rowan's own (nothing is
// stored from it): the construct kind the action gives and up to four values in the order the
// action passes them, unused ones null.
struct VersionedRecord {  // tag 336
  int32_t kind;
  int32_t count;  // values given (0..4)
  void* values[4];
};
inline constexpr uint32_t TAG_VERSIONED_RECORD = 336;
VersionedRecord* parse_new_versioned_record(ParseContext* ctx, int32_t kind, void* v0 = nullptr, void* v1 = nullptr,
                                            void* v2 = nullptr, void* v3 = nullptr);

// A DECLARE of the root's statements: a name declared twice is error 434; otherwise the
// name joins the root's declared names. Answers the declaration.
DeclarationItem* parse_add_declared_name(ParseContext* ctx, DeclarationItem* declaration);

// A generated procedure call (tag 98), kept on the context's reference list in order of
// creation; the engine describes a procedure's result from them when the procedure has
// no query of its own.
struct GeneratedCallRecord {
  TableRefNode* procedure;      // one of the two fixed procedures
  ListCell* arguments;          // one string (the text), or none
  void* reserved;
  GeneratedCallRecord* next;
  void* description;            // the engine's description of the result, once found
};
inline constexpr const char PARSE_GENERATED_CALL_OWNER[] = "sys";
inline constexpr const char PARSE_GENERATED_CALL[] = "describe_generated_result";
inline constexpr const char PARSE_GENERATED_CALL_WITH_TEXT[] = "describe_generated_text_result";
// Builds the call (the second procedure when a text is given; a name text is reinterned as
// a string), notes it with the value service (number, done, text) and appends it to the
// reference list.
GeneratedCallRecord* parse_new_generated_call(ParseContext* ctx, int32_t number, const char* text);
// A check condition may name only the given names (texts), variables beginning with @, and
// anything that is not a name; 1, or an error.
int parse_check_walk(ParseContext* ctx, const ParseNode* node, ListCell* names);
ForeignKeyItem* parse_new_reference_item(ParseContext* ctx, const char* constraint_name, ListCell* columns,
                                         TableRefNode* referenced, ListCell* referenced_columns,
                                         int32_t delete_action, int32_t update_action);

// Procedure heads: checks the parameter and result-column names (error 323), puts a function's
// result parameter first, makes class-0 parameters class 1 when a result type or number is
// given; flag byte bits 2 and 3 exclude each other.
ProcedureDefinition* parse_new_procedure_head(ParseContext* ctx, TableRefNode* name, ParameterDecl* parameters,
                                              ParameterDecl* result_columns, int32_t number, StatementRecord* body,
                                              uint32_t flag_byte, DataTypeSpec* result_type);
ParameterDecl* parse_link_declarations(ListCell* declarations);
// Compound statements: an end label must equal the start label; declared names must differ
// (error 323).
CompoundStatement* parse_new_compound(ParseContext* ctx, const char* label, ListCell* items, ListCell* handlers,
                                      uint32_t flags, const char* end_label);
LoopStatement* parse_new_loop(ParseContext* ctx, const char* label, ParseNode* condition, StatementRecord* body,
                              const char* end_label);
// CASE statement: with a selector each branch value becomes (eq selector value), a null
// value (is_null selector); each condition is wrapped as an expression statement.
ConditionalStatement* parse_new_case(ParseContext* ctx, ParseNode* selector, ListCell* whens,
                                     StatementRecord* else_statements);
// Privilege record: checks the secret texts against the minimum length (error 140) and
// replaces them by their digests when the value service gives one.
GrantRecord* parse_privilege_record(ParseContext* ctx, int32_t form, uint32_t privileges, TableRefNode* object,
                                    ListCell* columns, ListCell* grantees, ListCell* secrets, uint32_t flags);
// A query used as a single value must have exactly one select item (error 396).
void parse_require_single_column(ParseContext* ctx, ParseNode* query);
// A syntax error when the expression refers to data (columns, subqueries, aggregates).
void parse_require_constant(ParseContext* ctx, ParseNode* expression);
