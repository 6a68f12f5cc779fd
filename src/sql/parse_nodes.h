// Parse-tree records: the common node header, list cells, the statement record, literal
// and text nodes, expression nodes by shape, names, parameter markers, data type
// descriptions, table references and the query-structure nodes. The parser's reduce
// actions build them; the binder, the SQL text generator and the engine's translation read
// them. Every record comes from the parse's node allocator with its own allocation tag and
// dies with the allocator's heap; nothing is freed one by one.
//
// This header also holds the one registry of parse-node kinds: the kind numbers (PN_*), and
// per kind its allocation tag and node class (g_parse_node_kinds).
//
// Thread-safety: a tree belongs to the task that parses, binds or prints it.
#pragma once

#include <cstddef>
#include <cstdint>

struct ParseContext;
struct ExprNode;

// ---- allocation tags of parse-tree records -------------------------------------------------
enum ParseTag : uint32_t {
  TAG_PARSE_BUFFER = 1,        // stacks, buffers, DataTypeSpec
  TAG_TEXT_NODE = 22,          // TextNode, TextPiece, SqlCommentNode
  TAG_RANGE_SET = 28,          // the binder's RangeSet of an outer join (bind_rewrite.h)
  TAG_LIST_CELL = 50,
  TAG_UNARY_NODE = 52,
  TAG_BINARY_NODE = 53,
  TAG_TERNARY_NODE = 54,
  TAG_NAME_NODE = 55,
  TAG_TABLE_REF = 56,
  TAG_FUNCTION_CALL = 59,
  TAG_STATEMENT = 60,
  TAG_COLUMN_ITEM = 61,
  TAG_KEY_COLUMN_PAIR = 62,
  TAG_FOREIGN_KEY = 63,
  TAG_TABLE_DEFINITION = 64,
  TAG_SELECT_ITEM = 91,
  TAG_PARAMETER = 97,
  TAG_GENERATED_CALL = 98,
  TAG_PROCEDURE_DEFINITION = 100,
  TAG_PARAMETER_DECL = 101,
  TAG_CORRELATION_SCOPE = 114,
  TAG_CORRELATION_COLUMN = 122,
  TAG_SET_OPERATION_BODY = 159,
  TAG_QUERY_SPEC = 153,
  TAG_INSERT_BODY = 154,
  TAG_UPDATE_BODY = 155,
  TAG_DELETE_BODY = 156,
  TAG_FROM_ITEM = 157,
  TAG_JOIN = 158,
  TAG_GROUPING = 160,
  TAG_CHECK_NODE = 178,
  TAG_LEAF_NODE = 182,         // leaves, IntegerNode, DecimalNode
  TAG_QUALIFIED_NAME = 190,
};

// ---- node kinds (one code space for every record with a ParseNode header) ---------------------
enum ParseNodeKind : int32_t {
  PN_ADD = 2, PN_SUBTRACT = 3, PN_MULTIPLY = 4, PN_DIVIDE = 5, PN_MODULO = 6,
  PN_NEGATE = 7, PN_AND = 8, PN_OR = 9, PN_BIT_AND = 10, PN_BIT_OR = 11, PN_BIT_XOR = 12,
  PN_BIT_NOT = 13, PN_EQ = 14, PN_NE = 15, PN_GT = 16, PN_GE = 17, PN_LE = 18, PN_LT = 19,
  PN_OLD_LEFT_OUTER = 20, PN_OLD_RIGHT_OUTER = 21, PN_PAREN = 22, PN_EXISTS = 23, PN_ALL = 24,
  PN_IN_LIST = 25, PN_ANY_LIST = 26, PN_LIKE = 27, PN_BETWEEN = 28, PN_CORRELATION_REF = 29,
  PN_SPECIAL_CONSTANT = 30, PN_NOT = 31, PN_SOME = 32, PN_IS_NULL = 33, PN_IS_TRUE = 34,
  PN_IS_FALSE = 35, PN_IS_UNKNOWN = 36, PN_CONCAT = 37, PN_DISTINCT = 38,
  PN_BUILTIN_CALL = 39, PN_FUNCTION_CALL = 40, PN_IF_EXPR = 41, PN_CAST = 42, PN_LIST_FUNCTION = 43,
  PN_SEARCHED_CASE = 44, PN_SIMPLE_CASE = 45, PN_CASE_WHEN = 46, PN_SELECT_ITEM = 47,
  PN_QUALIFIED_NAME = 48, PN_COLUMN_WRAPPER = 49, PN_ASSIGN_TARGET = 50,
  PN_INSERT_BODY = 51, PN_UPDATE_BODY = 52, PN_DELETE_BODY = 53, PN_STATEMENT_BODY5 = 54,
  PN_STATEMENT_BODY4 = 55, PN_STATEMENT_BODY0 = 56, PN_GROUPING = 57, PN_TABLE_REF = 58,
  PN_FROM_ITEM = 59, PN_QUERY_SPEC = 60, PN_SET_OPERATION = 61, PN_EXPRESSION_BODY = 62,
  PN_ASSIGNMENT_BODY = 63, PN_JOIN_COMMA = 64, PN_JOIN_UNCONDITIONED = 65, PN_JOIN_FIRST = 66,
  PN_JOIN_LAST = 80, PN_NAME_TEXT = 81, PN_NAME = 83, PN_COLUMN_REF = 84, PN_NAME_BOUND = 85,
  PN_PARAMETER = 86, PN_DECIMAL = 87, PN_INTEGER = 88, PN_HEX_TEXT = 89, PN_BINARY_TEXT = 90,
  PN_APPROX_TEXT = 91, PN_STRING_TEXT = 92, PN_TEXT_PIECE = 93, PN_NULL = 94,
  PN_CURRENT_USER = 95, PN_CURRENT_REMOTE_USER = 96, PN_CURRENT_PUBLISHER = 97,
  PN_CURRENT_DATABASE = 98, PN_CURRENT_DATE = 99, PN_CURRENT_TIME = 100,
  PN_CURRENT_TIMESTAMP = 101, PN_CURRENT_UTC_TIMESTAMP = 102, PN_SQLCODE = 106, PN_SQLSTATE = 107,
  // the column defaults that number new rows: plain, and partitioned by database over a
  // partition size (the operand; a null literal when none is given)
  PN_AUTOINCREMENT_DEFAULT = 108, PN_GLOBAL_AUTOINCREMENT_DEFAULT = 109,
  PN_DEFAULT = 110, PN_GROUPING_ROLLUP = 111, PN_GROUPING_CUBE = 112, PN_TIMESTAMP_DEFAULT = 113, PN_UTC_TIMESTAMP_DEFAULT = 114, PN_LAST_USER = 115,
  // the sixth of the fixed column-default keywords (column default kind 0x800): ROW HANDLER
  PN_ROW_HANDLER_DEFAULT = 116, PN_CHECK = 117, PN_RAW_TEXT = 118,
};
inline constexpr int32_t PN_KIND_COUNT = 119;

// Value codes of a special constant (kind 30, a unary node over an integer node): the trigger
// event tests, true while the trigger runs for that event (the connection's trigger
// operation equals the code).
inline constexpr int32_t SPECIAL_INSERTING = 51;
inline constexpr int32_t SPECIAL_UPDATING = 52;
inline constexpr int32_t SPECIAL_DELETING = 53;

// Node classes: how the tree copy, the text generator and later stages treat a kind.
enum ParseNodeClass : uint8_t {
  PNC_NAME = 0,          // name kinds 83-85 and other records without operands
  PNC_UNARY = 1,
  PNC_BINARY = 2,
  PNC_TERNARY = 3,
  PNC_CALL = 4,
  PNC_QUERY = 5,         // query and statement-body kinds
  PNC_JOIN = 6,
  PNC_OPERAND_LIST = 7,  // an operand and a list (kinds 25, 26)
  PNC_LEAF = 8,
  PNC_TEXT = 9,
  PNC_WRAPPER = 10,      // select item, qualified name, check
  PNC_OTHER = 11,
};

struct ParseNodeKindInfo {
  const char* name;
  uint16_t tag;    // 0 for kinds the grammar never builds
  uint8_t node_class;
};
// Indexed by kind, 0..PN_KIND_COUNT-1.
extern const ParseNodeKindInfo g_parse_node_kinds[PN_KIND_COUNT];
inline ParseNodeClass parse_node_class(int32_t kind) {
  return kind >= 0 && kind < PN_KIND_COUNT ? ParseNodeClass(g_parse_node_kinds[kind].node_class) : PNC_OTHER;
}

// ---- records ----------------------------------------------------------------------------------

struct ParseNode {
  int32_t kind;
  uint16_t line;
  uint16_t type_word;   // type code in the low 14 bits; 0 from the parser
  uint16_t type_param;  // length, or precision (low byte) and scale (high byte)
  uint32_t flags;       // bit 0 cleared at creation
  ParseNode* link;
};

// Expression nodes of the leaf, unary, binary and ternary shapes (sized for their operands).
struct OperatorNode {
  ParseNode header;
  ParseNode* operand[3];
};

struct ListCell {
  ListCell* next;
  void* element;
  uint16_t value;  // line, ordering direction (1, 2) or 0
};

// Element value that list_append ignores.
inline void* const LIST_NOTHING = reinterpret_cast<void*>(uintptr_t(1));

struct TextNode {
  ParseNode header;  // kind 81, 89, 90, 91 or 92
  TextNode* left;
  TextNode* right;
  uint16_t length;
  char text[1];  // NUL-terminated; the node is sized for its text
};
inline TextNode* text_node_of(const char* text) {
  return reinterpret_cast<TextNode*>(const_cast<char*>(text) - offsetof(TextNode, text));
}

struct TextPiece {
  ParseNode header;  // kind 93
  TextPiece* next;
  TextPiece* last;   // held in the first piece
  uint16_t length;
  char text[1];
};
inline TextPiece* text_piece_of(const char* text) {
  return reinterpret_cast<TextPiece*>(const_cast<char*>(text) - offsetof(TextPiece, text));
}

// A comment kept with its statement; the statement's comment list is circular and points
// at the newest.
struct SqlCommentNode {
  SqlCommentNode* next;
  uint16_t style;  // 0 --, 1 %, 2 //, 3 whole block, 4 block piece, 5 last block piece
  uint16_t line;   // line where the comment (or piece) starts
  uint16_t length;
  char text[1];
};

inline constexpr uint32_t STMT_FLAG_QUERY_FLAG = 0x1;
inline constexpr uint32_t STMT_FLAG_CRLF = 0x2;
inline constexpr uint32_t STMT_FLAG_SIMPLE_EXPRESSION = 0x10;
inline constexpr uint32_t STMT_FLAG_REFUSE_LATER = 0x20;
inline constexpr uint32_t STMT_FLAG_BOUND = 0x4;        // set by the binder
inline constexpr uint32_t STMT_FLAG_FINISHED = 0x8;     // the second stage ran (engine-side bind calls)
inline constexpr uint32_t STMT_FLAG_SIMPLE_CHANGE = 0x40;  // binder: a change of one plain table, no subquery
// Set by whoever runs a query whose plan it keeps: its markers become value-holding nodes
// (opt_bind_parameter_values) instead of constants folded from the run's values.
inline constexpr uint32_t STMT_FLAG_PARAMETER_NODES = 0x40000000;
// StatementRecord::bound[0] holds the binder's TableRefDescriptorList; bound[1] the query
// the binder made for statements on a whole table (ALTER TABLE, LOAD TABLE).

struct StatementRecord {
  StatementRecord* next;  // following statement of the same list (first header word)
  uint32_t zero_word;
  uint32_t serial;
  int32_t kind;           // statement kind
  int32_t marker;
  void* detail;
  ListCell* parameters;   // ParameterNodes in order of appearance
  TextNode* text_tree;
  SqlCommentNode* comments;  // circular; points at the last
  TextPiece* captured_text;
  void* label;            // first of the three binder fields; the printer's label
  void* bound[2];
  uint16_t line;
  void* trailing_clause;
  uint32_t flags;
  // The values of the host parameters (`?`, by number) for the execution under way: set by
  // whoever runs the statement with a client's values and cleared after; none otherwise.
  ExprNode* const* parameter_values;
  uint32_t parameter_value_count;
};

struct IntegerNode {
  ParseNode header;  // kind 88
  int32_t value;
};

struct DecimalNode {
  ParseNode header;  // kind 87
  uint16_t digits_and_sign;  // 257 x digit count + the decimal's second byte
  uint16_t written;          // precision | scale << 8 as the text wrote it; 0: from the digits
  uint8_t bytes[2];          // the PackedDecimal; sized for its digits
};

struct NameNode {
  ParseNode header;  // kind 83
  const char* qualifier;
  const char* name;
  const char* owner;
  void* bound_table;
  void* further[2];
  void* target;
  int32_t range_number;
  int32_t column_handle;
  uint32_t name_flags;  // 0x18 at creation; binder bits 0 outer, 1 assigned, 2 unresolved
};

struct QualifiedNameNode {
  ParseNode header;  // kind 48
  ParseNode* left;
  ParseNode* right;
  NameNode* equivalent;
  uint32_t qflags;  // bit 0 plain dotted name, bit 1 separator flag, bit 3 (binder) owner.routine
};
// A called dotted name the binder found to be owner.routine (the owner is a user).
inline constexpr uint32_t QNAME_OWNER_ROUTINE = 0x8;

struct ParameterNode {
  ParseNode header;  // kind 86
  int16_t number;
  const char* key;
  uint32_t zero;
};

struct FunctionCallNode {
  ParseNode header;  // kind 39 or 40
  ParseNode* function_name;
  uint16_t function_number;
  uint32_t count;
  uint32_t call_flags;
  ListCell* arguments;
  void* extra_form;
};

// The window clause of an aggregate call, OVER (ORDER BY expression [ASC | DESC]): the call's
// auxiliary record (FunctionCallNode::extra_form). The list holds the one ordering expression,
// its cell value the direction (1 ascending, 2 descending).
struct WindowClause {
  ListCell* ordering;
};

struct DataTypeSpec {
  uint16_t type_code;
  int32_t length;  // -1 = not given
  uint16_t scale;
  uint16_t user_type;
};

// What the binder records on a table reference (zero from the parser).
struct TableRefBinding {
  struct TableRefNode* next_in_block;  // the block's references, in FROM order
  struct TableRefNode* ring;           // references sharing one exposed name and table
  ListCell* columns;                   // NameNodes resolved to this reference
  const char** column_names;           // views and derived tables: their result columns
  int32_t column_count;
  int32_t range_number;
  ParseNode* view_query;               // a view's bound copy of its definition
  struct TableRefNode* view_parent;    // the view reference this one was found in
  uint32_t marks;                      // TREF_MARK_*
  ListCell* computed;                  // kind-50 pairs: column node, its bound computed expression
  ParseNode* check;                    // the table's bound check condition (and its views' check options)
  ListCell* defaults;                  // kind-50 pairs: column node, its bound stored default
};
inline constexpr uint32_t TREF_MARK_OPENED = 0x2;
inline constexpr uint32_t TREF_MARK_CHANGE_TARGET = 0x4;
inline constexpr uint32_t TREF_MARK_BY_QUERY = 0x100;  // a view or derived table: its columns are its query's
inline constexpr uint32_t TREF_MARK_REFERENCED = 0x200;
inline constexpr uint32_t TREF_MARK_CHECK_OPTION = 0x1000;  // a view defined WITH CHECK OPTION
inline constexpr uint32_t TREF_MARK_CHECK_UNCARRIED = 0x2000;  // its check option reaches no base table
inline constexpr uint32_t TREF_MARK_MERGED = 0x4000;  // came into its block from a merged view or derived table
inline constexpr uint32_t TREF_DERIVED = 0x100;  // ref_flags: a view or derived table represented by its query

struct TableRefNode {
  ParseNode header;  // kind 58
  const char* part1;
  const char* part2;
  const char* table;
  const char* owner;
  const char* correlation;
  void* derived_query;
  void* derived_columns;
  void* binder[4];
  int32_t table_slot;  // -1 until bound
  uint8_t hints[4];    // 255 when absent
  uint32_t ref_flags;  // bit 0 generated single-row table, bit 8 derived query
  TableRefBinding bound;  // zero until the binder opens the reference
};

struct ParameterDecl {
  ParameterDecl* next;
  const char* name;
  DataTypeSpec* type;
  ParseNode* default_value;
  int32_t mode;
  int32_t param_class;
  const char* user_type_name;  // a type named by a user type (domain); type is then null
};

// Correlation scope (tag 114): held in the context while a trigger-like definition is
// parsed; each qualified name whose qualifier equals one of the three correlation names adds
// its column name to that name's list (no duplicates).
struct CorrelationScope {
  const char* names[3];
  ListCell* columns[3];  // cells of tag 122 whose element is the column name
};
void parse_scope_note_column(ParseContext* ctx, const char* qualifier, const char* column);

// ---- builders (allocate from the context's node allocator) -------------------------------------

// Zeroed record of `size` bytes with the header set (kind, line); raises a syntax error
// through the context when memory is exhausted.
ParseNode* parse_node_alloc(ParseContext* ctx, int32_t kind, uint32_t tag, uint16_t line, size_t size);
// A window clause over one ordering expression (direction 1 ascending, 2 descending).
WindowClause* parse_new_window_clause(ParseContext* ctx, ParseNode* ordering, int32_t direction);
ParseNode* parse_new_leaf(ParseContext* ctx, int32_t kind);
ParseNode* parse_new_unary(ParseContext* ctx, int32_t kind, ParseNode* first);
ParseNode* parse_new_binary(ParseContext* ctx, int32_t kind, ParseNode* first, ParseNode* second);
ParseNode* parse_new_ternary(ParseContext* ctx, int32_t kind, ParseNode* first, ParseNode* second,
                             ParseNode* third);
NameNode* parse_new_name(ParseContext* ctx, const char* owner, const char* qualifier, const char* name);
QualifiedNameNode* parse_new_qualified_name(ParseContext* ctx, uint32_t separator_flag, ParseNode* left,
                                            ParseNode* right);
ParameterNode* parse_new_parameter(ParseContext* ctx, const char* key);
ParameterNode* parse_find_or_add_parameter(ParseContext* ctx, const char* key);
IntegerNode* parse_new_integer(ParseContext* ctx, int32_t value);
TableRefNode* parse_new_table_ref(ParseContext* ctx, const char* owner, const char* second, const char* name,
                                  const char* value);
ParameterDecl* parse_new_declaration(ParseContext* ctx, int32_t mode, const char* name, DataTypeSpec* type,
                                     ParseNode* default_value, int32_t param_class);
StatementRecord* parse_new_statement(ParseContext* ctx, int32_t kind);
// Checks a type description (format-dependent types, precision, length, scale) and
// builds it; length -1 means not given. User types named through the catalog come with
// the grammar module.
// A data type named by a user type (domain), resolved through the database's catalog
// (the parse call's catalog interface is the binder's BindCatalog): its base type, length,
// scale and user type id. An unknown name is a syntax error naming it; without a catalog
// (texts parsed for printing only) the answer is null and the name stands alone.
DataTypeSpec* parse_resolve_user_type(ParseContext* ctx, const char* name);
// The user type a bit column is on database formats before 37.
inline constexpr const char* PARSE_BIT_USER_TYPE = "bit";
DataTypeSpec* parse_make_type(ParseContext* ctx, uint16_t type_code, int32_t length, uint16_t scale);

// Select item (kind 47): expression and alias.
ParseNode* parse_new_select_item(ParseContext* ctx, ParseNode* expression, ParseNode* alias);
// Check node (kind 117): one condition, or two joined by a kind-8 node with each wrapped in
// parentheses (kind 22) unless it already is a conjunction or parenthesis; flag bit 0 given.
ParseNode* parse_new_check(ParseContext* ctx, ParseNode* first, ParseNode* second, uint32_t flag);

// Call flags of FunctionCallNode.
inline constexpr uint32_t CALL_AGGREGATE_EXTRA = 0x1;
inline constexpr uint32_t CALL_KEYWORD_FIRST_ARG = 0x2;
inline constexpr uint32_t CALL_PROPERTY_2 = 0x4;
inline constexpr uint32_t CALL_MARKED = 0x8;
inline constexpr uint32_t CALL_PROPERTY_4 = 0x10;
inline constexpr uint32_t CALL_IN_ASSIGNMENT = 0x40;
inline constexpr uint32_t CALL_REQUIRES_EXTRA = 0x80;

// Function calls: a plain name is looked up in the value service's function table; an
// owner-qualified name counts as not found. With the strict flag an unknown function is
// error 399 (unless option flag 0x8 allows any function: kind 40), a wrong argument count
// error 393.
FunctionCallNode* parse_new_function_call(ParseContext* ctx, ParseNode* function_name, ListCell* arguments,
                                          void* extra_form, bool strict);
FunctionCallNode* parse_new_marked_call(ParseContext* ctx, ParseNode* function_name, ListCell* arguments);

// Keyword arguments of built-in functions whose first argument is a keyword name: two
// spellings and a nonzero code, searched in order (the code goes to the argument's
// column-handle field).
struct KeywordArgument {
  const char* spelling1;
  const char* spelling2;
  uint16_t code;
  int32_t date_unit;  // the DatePartUnit the date functions take for it; 0 for none
};
// The DatePartUnit of a keyword argument's code, or 0.
int32_t keyword_argument_date_unit(uint16_t code);
extern const KeywordArgument g_keyword_arguments[];

// ---- ListCell operations -----------------------------------------------------------------------

ListCell* list_append(ParseContext* ctx, ListCell* list, void* element);
ListCell* list_prepend(ParseContext* ctx, ListCell* list, void* element);
ListCell* list_concat(ListCell* a, ListCell* b);
ListCell* list_append_cell(ListCell* list, ListCell* cell);
// Removes cell from list; *predecessor receives the cell before it (nullptr at the head).
ListCell* list_remove_cell(ListCell* list, ListCell* cell, ListCell** predecessor);
ListCell* list_reverse(ListCell* list);
