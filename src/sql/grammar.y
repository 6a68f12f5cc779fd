/* The statement grammar. Bison builds the LALR(1) tables from it at build time; the
   build fails on any conflict that the precedence declarations below do not settle.
   Terminals are the lexer's own token codes (token_codes.h): characters stand for
   themselves, operators and literal classes are 127..152, keywords 256..690. Each parse
   mode's start token (1..7) selects an entry of the grammar. */

%define api.pure full
%locations
%define api.prefix {sqlg_}
%define api.token.prefix {T_}
%define parse.error simple
%expect 0

%lex-param {ParseContext* ctx}
%parse-param {ParseContext* ctx}

%code requires {
#include <cstdint>
#include "sql/lexer.h"
#include "sql/query_nodes.h"

// Values of a few phrases: a type given by description or by a user type's name; privileges
// with the UPDATE column list; an owner and a name; trigger events; a table element.
struct TypeRef { DataTypeSpec* type; const char* user_type; };
struct PrivilegeSet { uint32_t bits; ListCell* columns; };
struct NamePair { const char* first; const char* second; };
struct EventSet { int32_t code; ListCell* columns; };
struct TableElement { int32_t kind; void* item; const char* name; };  // name: a CHECK's constraint name
}

%code {
#include <cstring>
#include <iterator>

#include "runtime/error_codes.h"
#include "sql/parser.h"
#include "sql/statement_kinds.h"
#include "values/type_codes.h"
#include "runtime/component_host.h"

// The stacks never move: a statement nested deeper than this fails with a syntax error
// instead of growing without bound.
#define YYINITDEPTH 1000
// A rule's conformance level: the grammar's own line names the rule for the test hook.
#define REQUIRE_LEVEL(n) parse_require_level_at(ctx, (n), __LINE__)
#define YYMAXDEPTH 1000

// A phrase starts on the line of its first token; a rule that took no token has none (0),
// so that an empty rule at the front of a phrase does not give it the line of the token
// before. Each action's nodes take their rule's line (ctx->rule_line): the look-ahead
// (token_line) may stand lines after the phrase, and a node placed on its line would move
// the comments beside the phrase when the text is printed and read again.
#define YYLLOC_DEFAULT(Current, Rhs, N)                                            \
  do {                                                                             \
    (Current).first_line = 0;                                                      \
    for (int yyk = 1; yyk <= (N) && (Current).first_line == 0; ++yyk)              \
      (Current).first_line = YYRHSLOC(Rhs, yyk).first_line;                        \
    (Current).last_line = (N) ? YYRHSLOC(Rhs, N).last_line : YYRHSLOC(Rhs, 0).last_line; \
    (Current).first_column = (Current).last_column = 0;                            \
    ctx->rule_line = uint16_t((Current).first_line);                               \
  } while (0)

namespace {

inline constexpr const char NESTING_TOO_DEEP_TEXT[] = "statement nested too deeply";

int sqlg_lex(SQLG_STYPE* value, SQLG_LTYPE* location, ParseContext* ctx);
void sqlg_error(SQLG_LTYPE* location, ParseContext* ctx, const char* message);

ParseNode* node_of_text(const char* text) { return text != nullptr ? &text_node_of(text)->header : nullptr; }
// Index hints: a word's slot and value packed as the hint list carries them.
int32_t hint_word(int slot, int value) { return int32_t(uint32_t(value + 1) << (8 * slot)); }
int32_t merge_index_hint(ParseContext* ctx, int32_t have, int32_t word) {
  // A slot given twice is an error.
  for (int slot = 0; slot < 4; ++slot) {
    if (((uint32_t(have) >> (8 * slot)) & 0xFF) != 0 && ((uint32_t(word) >> (8 * slot)) & 0xFF) != 0)
      parse_syntax_error(ctx, nullptr);
  }
  return int32_t(uint32_t(have) | uint32_t(word));
}
void set_index_hints(ParseContext*, TableRefNode* t, uint32_t packed) {
  for (int slot = 0; slot < 4; ++slot) {
    const uint32_t v = (packed >> (8 * slot)) & 0xFF;
    if (v != 0) t->hints[slot] = uint8_t(v - 1);
  }
}

// The name of a built-in function whose name is a reserved word (the lexer gives reserved
// words no text): the keyword's own text.
const char* keyword_name(ParseContext* ctx, TokenCode t) {
  char buffer[KEYWORD_TEXT_MAX + 1];
  const int length = lex_keyword_text(t, buffer);
  return parse_intern_text(ctx, PN_NAME_TEXT, buffer, length);
}
ParseNode* list_node(ListCell* list) { return reinterpret_cast<ParseNode*>(list); }
// The called name owner.name: a dotted name whose candidate column node is the name
// qualified by the owner (the binder tells a routine's owner from a table).
ParseNode* owner_call_name(ParseContext* ctx, const char* owner, const char* name) {
  return &parse_new_qualified_name(ctx, 0, &parse_new_name(ctx, nullptr, nullptr, owner)->header,
                                   &parse_new_name(ctx, nullptr, nullptr, name)->header)
              ->header;
}

ParseNode* binary(ParseContext* ctx, int32_t kind, ParseNode* a, ParseNode* b) {
  return parse_new_binary(ctx, kind, a, b);
}

// CASE branches are chained through the third operand of each kind-46 node, so that every
// operand of the CASE nodes is a node.
ParseNode* chain_whens(ListCell* whens) {
  for (ListCell* c = whens; c != nullptr && c->next != nullptr; c = c->next) {
    reinterpret_cast<OperatorNode*>(c->element)->operand[2] = static_cast<ParseNode*>(c->next->element);
  }
  return static_cast<ParseNode*>(whens->element);
}

// The target type of a CAST is held in the node's type fields: the code, and the length or
// the precision (low byte) and scale (high byte).
ParseNode* cast_node(ParseContext* ctx, ParseNode* value, const DataTypeSpec* type) {
  ParseNode* n = parse_new_ternary(ctx, PN_CAST, value, nullptr, nullptr);
  n->type_word = type->type_code & 0x3FFF;
  if (type->length >= 0) {
    n->type_param = type->type_code == TYPE_DECIMAL ? uint16_t((type->length & 0xFF) | (type->scale << 8))
                                                     : uint16_t(type->length);
  }
  return n;
}

// A query used inside brackets counts its parentheses in its common part.
ParseNode* parenthesised_query(ParseNode* query) {
  ++reinterpret_cast<QueryCommon*>(query)->paren_count;
  return query;
}

template <typename T>
T* alloc(ParseContext* ctx, uint32_t tag) {
  // A record without a node header: allocated as a node, then cleared entirely.
  void* p = parse_node_alloc(ctx, 0, tag, parse_node_line(ctx), sizeof(T));
  std::memset(p, 0, sizeof(T));
  return static_cast<T*>(p);
}

// The line where a statement (and the statements split from it) begins.
void at_line(StatementRecord* s, int line) {
  if (line == 0) return;
  for (; s != nullptr; s = s->next) s->line = uint16_t(line);
}

StatementRecord* sub(ParseContext* ctx, int32_t kind, void* detail) { return parse_new_sub_statement(ctx, kind, detail); }

StatementDetail* detail(ParseContext* ctx) {
  auto* d = alloc<StatementDetail>(ctx, 69);
  d->number = -1;
  return d;
}

bool text_is(const ParseContext* ctx, const char* text, const char* word) {
  return ctx->classifier != nullptr ? ctx->classifier->compare(text, word) == 0 : std::strcmp(text, word) == 0;
}

// A word that stands where a keyword is read as a plain name (STOP ENGINE): matched in any
// letter case, as keywords are.
bool word_is(const char* text, const char* word) {
  for (; *text != 0 && *word != 0; ++text, ++word) {
    const char a = (*text >= 'A' && *text <= 'Z') ? char(*text - 'A' + 'a') : *text;
    if (a != *word) return false;
  }
  return *text == 0 && *word == 0;
}

// A label written before a compound statement or a loop; the end label must repeat it.
void set_label(ParseContext* ctx, StatementRecord* s, const char* label) {
  s->label = const_cast<char*>(label);
  const char* end_label = nullptr;
  if (s->kind == 35) {
    auto* b = static_cast<CompoundStatement*>(s->detail);
    b->label = label;
    end_label = b->end_label;
  } else {
    auto* l = static_cast<LoopStatement*>(s->detail);
    if (s->kind == 37) l->label = label;
    end_label = l->end_label;
  }
  if (end_label != nullptr && !text_is(ctx, end_label, label)) parse_syntax_error(ctx, end_label);
}

// Statements that take no label must not end with one either.
StatementRecord* check_unlabelled(ParseContext* ctx, StatementRecord* s) {
  const char* end_label = s->kind == 35 ? static_cast<CompoundStatement*>(s->detail)->end_label
                                        : static_cast<LoopStatement*>(s->detail)->end_label;
  if (end_label != nullptr) parse_syntax_error(ctx, end_label);
  return s;
}

// More than one statement make a batch (kind 90) whose detail holds them as its body.
void finish_batch(ParseContext* ctx, ListCell* statements, int32_t marker) {
  if (statements != nullptr && statements->next == nullptr &&
      static_cast<StatementRecord*>(statements->element)->next == nullptr) {
    parse_adopt_root(ctx, static_cast<StatementRecord*>(statements->element));
    ctx->root->marker = marker;
    return;
  }
  ProcedureDefinition* p = parse_new_procedure_head(ctx, nullptr, nullptr, nullptr, 0, parse_link_statements(statements),
                                                    0, nullptr);
  ctx->root->kind = 90;
  ctx->root->detail = p;
  ctx->root->marker = marker;
  if (ctx->context_flags & CTX_CRLF_SEEN) ctx->root->flags |= STMT_FLAG_CRLF;
}

// CREATE [EXISTING] TABLE ... AT 'location' (kind 64): a table kept at a remote server, or
// a proxy of an existing one (whose columns may be left to the remote definition).
StatementRecord* remote_table(ParseContext* ctx, TableDefinition* def, TableRefNode* table, const char* at,
                              const char* location, uint16_t flags) {
  if (!text_is(ctx, at, "at")) parse_syntax_error(ctx, at);
  if (def == nullptr) {
    def = parse_table_def_merge(ctx, nullptr, 0, nullptr);
  }
  def->table = table;
  def->location = location;
  def->flags |= flags;
  parse_table_def_finish(ctx, def);
  return sub(ctx, 64, def);
}

// A connection setting of the second dialect (SET name ON|OFF|number): variant 0 (a named
// setting), flags the value form (1 ON/OFF with number 1/0, 2 a number).
StatementRecord* setting(ParseContext* ctx, const char* name, uint32_t form, int64_t value) {
  StatementDetail* d = detail(ctx);
  d->name = name;
  d->flags = form;
  d->number = value;
  return sub(ctx, STMT_SET_CONNECTION_SETTING, d);
}

AssignmentBodyNode* assignment(ParseContext* ctx, ParseNode* target, ParseNode* value) {
  auto* a = reinterpret_cast<AssignmentBodyNode*>(
      parse_node_alloc(ctx, PN_ASSIGNMENT_BODY, 189, parse_node_line(ctx), sizeof(AssignmentBodyNode)));
  a->target = target;
  a->value = value;
  a->count = 1;
  return a;
}

CallArgument* call_argument(ParseContext* ctx, const char* name, ParseNode* value) {
  auto* a = alloc<CallArgument>(ctx, 70);
  a->name = name;
  a->value = value;
  return a;
}

// MESSAGE ... TYPE: 0 INFO, 1 ACTION, 2 STATUS, 3 WARNING.
constexpr uint32_t OPTION_NAMES_MESSAGE_TYPE = 0x1;
constexpr ParseOptionName kMessageTypes[] = {
    {"info", 0, OPTION_NAMES_MESSAGE_TYPE},
    {"action", 1, OPTION_NAMES_MESSAGE_TYPE},
    {"status", 2, OPTION_NAMES_MESSAGE_TYPE},
    {"warning", 3, OPTION_NAMES_MESSAGE_TYPE},
};
int32_t message_type(ParseContext* ctx, const char* name) {
  return parse_check_option_name(ctx, name, kMessageTypes, std::size(kMessageTypes), OPTION_NAMES_MESSAGE_TYPE);
}

// SIGNAL name (51), RESIGNAL [name] (52), UNLOAD TABLE t TO 'file' (74), REORGANIZE TABLE t
// (151): the first word is a name the keyword table does not hold.
StatementRecord* soft_statement(ParseContext* ctx, const char* word, const char* name, TableRefNode* table,
                                const char* file) {
  StatementDetail* d = nullptr;
  if (table == nullptr && name != nullptr && text_is(ctx, word, "signal")) return sub(ctx, 51, node_of_text(name));
  if (table == nullptr && text_is(ctx, word, "resignal")) return sub(ctx, 52, node_of_text(name));
  if (table != nullptr && file != nullptr && text_is(ctx, word, "unload")) {
    d = detail(ctx);
    d->object = table;
    d->name = file;
    return sub(ctx, 74, d);
  }
  if (table != nullptr && file == nullptr && text_is(ctx, word, "reorganize")) {
    d = detail(ctx);
    d->object = table;
    return sub(ctx, 151, d);
  }
  // The word begins no statement: the error points at it, not at the look-ahead (the rules
  // read at most the word, a name and one token more before this action).
  parse_point_at_token_text(ctx, word, 3);
  parse_syntax_error(ctx, word);
}

ParameterDecl* typed_declaration(ParseContext* ctx, int32_t mode, const char* name, TypeRef type, ParseNode* value,
                                 int32_t param_class) {
  ParameterDecl* d = parse_new_declaration(ctx, mode, name, type.type, value, param_class);
  d->user_type_name = type.user_type;
  return d;
}

// A function's result type; a user type keeps its name in a description of no type code.
DataTypeSpec* type_of(ParseContext* ctx, TypeRef type) {
  if (type.type != nullptr) return type.type;
  auto* type_desc = alloc<DataTypeSpec>(ctx, TAG_PARSE_BUFFER);
  type_desc->length = -1;
  return type_desc;
}

// A column named "*" (a delimited name) would read as the select list's '*' everywhere a
// tree is used (binding expands it, printing gives the wildcard): refused as a syntax error.
const char* column_name(ParseContext* ctx, const char* name) {
  if (name != nullptr && name[0] == '*' && name[1] == '\0') parse_raise_text(ctx, ERR_SYNTAX, name);
  return name;
}

DeclarationItem* declaration(ParseContext* ctx, int32_t form, const char* name, TypeRef type, ParseNode* value,
                             void* record) {
  if (name != nullptr && std::strlen(name) > 128) parse_raise_text(ctx, ERR_NAME_TOO_LONG, name);
  auto* d = alloc<DeclarationItem>(ctx, 72);
  d->form = form;
  d->name = name;
  d->type = type.type;
  d->user_type_name = type.user_type;
  d->value = value;
  d->record = record;
  return d;
}
DeclarationItem* declaration(ParseContext* ctx, int32_t form, const char* name, std::nullptr_t, ParseNode* value,
                             void* record) {
  return declaration(ctx, form, name, TypeRef{nullptr, nullptr}, value, record);
}

ExceptionHandler* handler(ParseContext* ctx, ListCell* conditions, StatementRecord* statements) {
  auto* h = alloc<ExceptionHandler>(ctx, 73);
  h->conditions = conditions;
  h->statements = statements;
  return h;
}

ConditionalBranch* branch(ParseContext* ctx, StatementRecord* condition, StatementRecord* statements) {
  auto* b = alloc<ConditionalBranch>(ctx, 102);
  b->condition = condition;
  b->statements = statements;
  return b;
}

ConditionalStatement* conditional(ParseContext* ctx, StatementRecord* condition, StatementRecord* statements,
                                  ListCell* more, StatementRecord* else_statements) {
  auto* c = alloc<ConditionalStatement>(ctx, 103);
  c->branches = list_prepend(ctx, more, branch(ctx, condition, statements));
  c->else_statements = else_statements;
  return c;
}

// The statements of a body that takes no declarations.
StatementRecord* statements_of(ParseContext* ctx, ListCell* items) {
  for (ListCell* c = items; c != nullptr; c = c->next) {
    if (c->value == 1) parse_syntax_error(ctx, "a declaration outside the head of a compound statement");
  }
  return parse_link_statements(items);
}


EventDefinition* event(ParseContext* ctx, const char* name) {
  auto* e = alloc<EventDefinition>(ctx, 106);
  e->name = name;
  return e;
}

EventSchedule* schedule(ParseContext* ctx, ParseNode* start, ParseNode* end) {
  auto* s = alloc<EventSchedule>(ctx, 105);
  s->start_time = start;
  s->end_time = end;
  return s;
}

int32_t every(ParseContext* ctx, int32_t count, int32_t unit) {
  if (count <= 0 || count > 0x1FFFFFFF) parse_syntax_error(ctx, nullptr);
  return count << 2 | unit;
}

// NULL and NOT NULL of one column contradict each other: a column holding both would print
// as one of them and read back as another column. Either may be repeated.
ColumnItem* column_null_setting(ParseContext* ctx, ColumnItem* column, uint32_t flag) {
  uint32_t other = flag == COLUMN_NULL ? COLUMN_NOT_NULL : COLUMN_NULL;
  if ((column->flags & other) != 0) parse_syntax_error(ctx, nullptr);
  column->flags |= flag;
  return column;
}

KeyItem* key_item(ParseContext* ctx, const char* constraint_name, ListCell* columns, uint32_t flags) {
  auto* k = alloc<KeyItem>(ctx, TAG_KEY_COLUMN_PAIR);
  k->constraint_name = constraint_name;
  k->columns = columns;
  k->flags = flags;
  return k;
}

Alteration* alteration(ParseContext* ctx, int32_t kind, ColumnItem* column, const char* name, const char* name2) {
  auto* a = alloc<Alteration>(ctx, 67);
  a->kind = kind;
  a->column = column;
  a->name = name;
  a->name2 = name2;
  return a;
}

// A special constant: a unary node over its value code.
ParseNode* special_constant(ParseContext* ctx, int32_t code) {
  return parse_new_unary(ctx, PN_SPECIAL_CONSTANT, &parse_new_integer(ctx, code)->header);
}

// The target of a second-dialect select item written as @variable = value, else null.
NameNode* assigned_variable(const ParseNode* item, const ParseNode** value) {
  auto* op = reinterpret_cast<const OperatorNode*>(item);
  if (item->kind == PN_SELECT_ITEM) {
    if (op->operand[1] != nullptr) return nullptr;
    op = reinterpret_cast<const OperatorNode*>(op->operand[0]);
  }
  if (op->header.kind != PN_EQ || op->operand[0]->kind != PN_NAME) return nullptr;
  auto* target = reinterpret_cast<NameNode*>(op->operand[0]);
  if (target->qualifier != nullptr || target->name == nullptr || target->name[0] != '@') return nullptr;
  *value = op->operand[1];
  return target;
}

// In the second dialect, select items written as @variable = value assign the variables:
// without a FROM clause each item becomes a statement of kind 31 (all on the statement's
// line); with one, the query keeps the values as its select list and the variables as its
// INTO list. Assigning and plain items in one select list are a syntax error.
StatementRecord* second_select(ParseContext* ctx, StatementRecord* s) {
  if (s->kind != STMT_SELECT) return s;
  auto* q = static_cast<ParseNode*>(s->detail);
  if (q == nullptr || q->kind != PN_QUERY_SPEC) return s;
  auto* block = reinterpret_cast<QuerySpecNode*>(q);
  int assigning = 0, plain = 0;
  for (ListCell* c = block->select_list; c != nullptr; c = c->next) {
    const ParseNode* value = nullptr;
    if (assigned_variable(static_cast<ParseNode*>(c->element), &value) != nullptr) ++assigning; else ++plain;
  }
  if (assigning == 0) return s;
  if (plain != 0 || block->into_list != nullptr) parse_syntax_error(ctx, "=");
  if (block->common.inner != nullptr || block->common.conditions != nullptr) {
    ListCell* values = nullptr;
    ListCell* targets = nullptr;
    for (ListCell* c = block->select_list; c != nullptr; c = c->next) {
      const ParseNode* value = nullptr;
      NameNode* target = assigned_variable(static_cast<ParseNode*>(c->element), &value);
      values = list_append(ctx, values, const_cast<ParseNode*>(value));
      targets = list_append(ctx, targets, target);
    }
    block->select_list = values;
    block->into_list = targets;
    if (ctx->first_query == s) ctx->first_query = nullptr;
    return s;
  }
  StatementRecord* first = nullptr;
  StatementRecord* last = nullptr;
  for (ListCell* c = block->select_list; c != nullptr; c = c->next) {
    const ParseNode* value = nullptr;
    NameNode* target = assigned_variable(static_cast<ParseNode*>(c->element), &value);
    StatementRecord* a = sub(ctx, STMT_SET_VARIABLE, assignment(ctx, &target->header, const_cast<ParseNode*>(value)));
    a->line = s->line;
    a->marker = 1;
    if (last != nullptr) last->next = a; else first = a;
    last = a;
  }
  if (ctx->first_query == s) ctx->first_query = nullptr;
  return first;
}

void set_statement(ParseContext* ctx, int32_t kind, void* detail) {
  ctx->root->kind = kind;
  ctx->root->detail = detail;
  if (ctx->context_flags & CTX_CRLF_SEEN) ctx->root->flags |= STMT_FLAG_CRLF;
}

}  // namespace
}

/* replication and remote statements */
%code {
namespace {

// CREATE MIRROR: the head's object kind, object and partition value, then the clauses. The
// partition expression of a table or index mirror shares the value field with the
// partition value of a partition mirror, which only the head may give.
StatementDetail* mirror_definition(ParseContext* ctx, StatementDetail* head, ListCell* subsets, ParseNode* partition,
                                   ParseNode* type, ParseNode* concurrency, ListCell* assignments) {
  if (partition != nullptr) {
    if (head->variant == 2) parse_syntax_error(ctx, "partition");
    head->value = partition;
  }
  head->list = subsets;
  head->value2 = type;
  head->record = concurrency;
  head->list2 = assignments;
  return head;
}

// ALTER MIRROR: a partition mirror has no partition expression to change.
StatementDetail* mirror_alterations(ParseContext* ctx, StatementDetail* object, ListCell* alterations) {
  for (ListCell* c = alterations; c != nullptr; c = c->next) {
    if (object->variant == 2 && static_cast<StatementDetail*>(c->element)->variant == 12) parse_syntax_error(ctx, "partition");
  }
  object->list = alterations;
  return object;
}

StatementDetail* subset_alteration(ParseContext* ctx, int32_t kind, StatementDetail* subset) {
  StatementDetail* d = detail(ctx);
  d->variant = kind;
  d->record = subset;
  return d;
}

StatementDetail* remote_alteration(ParseContext* ctx, int32_t variant, const char* name, ParseNode* value,
                                   ParseNode* definer) {
  StatementDetail* d = detail(ctx);
  d->variant = variant;
  d->name = name;
  d->value = value;
  d->value2 = definer;
  return d;
}

// OPTION a = 1, b = 2 in an alteration list: the ',' before b may end the option list or
// continue it, so the assignments after the first join the option alteration before them.
void extend_option_list(ParseContext* ctx, ListCell* alterations, CallArgument* assignment) {
  ListCell* last = alterations;
  while (last->next != nullptr) last = last->next;
  auto* a = static_cast<StatementDetail*>(last->element);
  if (a->variant != 18) parse_syntax_error(ctx, assignment->name);
  list_append(ctx, a->list, assignment);
}

ListCell* list_prepend_declaration(ParseContext* ctx, ListCell* list, void* declaration) {
  ListCell* c = list_prepend(ctx, list, declaration);
  c->value = 1;
  return c;
}

}  // namespace
}

/* object, java and administration statements */
%code {
#include "values/packed_decimal.h"

namespace {

// The bytes of a literal kept as a string text (a secret) or as binary text (statistics
// bytes); the printer writes both back as hexadecimal literals, which cannot be empty.
const char* admin_reintern(ParseContext* ctx, const char* text, int32_t kind) {
  const TextNode* t = text_node_of(text);
  if (t->length == 0) parse_syntax_error(ctx, nullptr);
  return parse_intern_text(ctx, kind, t->text, t->length);
}
const char* admin_string_of(ParseContext* ctx, const char* text) { return admin_reintern(ctx, text, PN_STRING_TEXT); }
const char* admin_bytes_of(ParseContext* ctx, const char* text) { return admin_reintern(ctx, text, PN_BINARY_TEXT); }

// An assignment without a value exists only in the referential trigger text (mode 2), where
// it stands for a set-default column that has no default: the column becomes null. (A
// constant such as 1 there would point the row at an unrelated parent.) Elsewhere the value
// is missing: a syntax error at the token that follows.
ParseNode* admin_omitted_value(ParseContext* ctx) {
  if ((ctx->context_flags & CTX_MODE2) == 0) parse_syntax_error(ctx, nullptr);
  return parse_new_leaf(ctx, PN_NULL);
}

}  // namespace
}

%union {
  ParseNode* node;
  ListCell* list;
  const char* text;
  int32_t number;
  int64_t wide;
  const PackedDecimal* decimal;
  DataTypeSpec* type;
  TableRefNode* table;
  RowLimitNode* limit;
  StatementRecord* stmt;
  ColumnItem* column;
  TableDefinition* tabledef;
  ParameterDecl* decl;
  StatementDetail* detail;
  EventSchedule* schedule;
  Alteration* alteration;
  void* pointer;
  TypeRef typeref;
  PrivilegeSet privs;
  NamePair pair;
  EventSet events;
  TableElement element;
}

%token START_STATEMENTS 1
%token START_MODE2 2
%token START_MODE3 3
%token START_EXPRESSION 4
%token START_DIALECT4 5
%token START_DIALECT5 6
%token START_DIALECT6 7

%token EQ 127 NE 128 GT 129 LT 130 LE 131 GE 132 STAR_EQ 133 EQ_STAR 134 EQ_EQ 135 SHIFT 136
%token <text> IDENT 139 VARIABLE 140 LABEL 141 TEMP_NAME 142
%token <decimal> DECIMAL 143
%token <text> APPROX 144 STRING 145 BRACE 146 PARAM 147 HOST_VAR 148
%token <number> INTEGER 149
%token <text> HEX_INT 150 BINARY_TEXT 151
%token CONCAT 152
%token error 1000
%token <text> KW_ABORT 256
%token <text> KW_ACTION 257
%token <text> KW_ACTIVE 258
%token <text> KW_AUTHORIZATION 259
%token <text> KW_ADMIN 260
%token <text> KW_ALGORITHM 261
%token <text> KW_ALLOW 262
%token <text> KW_HOLD 263
%token <text> KW_APPEND 264
%token <text> KW_APPLY 265
%token <text> KW_COLUMN 266
%token <text> KW_FALSE 267
%token <text> KW_TRUE 268
%token <text> KW_EXCLUSIVE 269
%token <text> KW_READ 270
%token <text> KW_ONLY 271
%token <text> KW_AUTOINCREMENT 272
%token <text> KW_ASCII 273
%token <text> KW_ATTENDED 274
%token <text> KW_AUTO 275
%token <text> KW_FUNCTION 276
%token <text> KW_RESULT 277
%token <text> KW_RESUME 278
%token <text> KW_BEFORE 279
%token <text> KW_AFTER 280
%token <text> KW_REFERENCING 281
%token <text> KW_EACH 282
%token <text> KW_ROW 283
%token <text> KW_STATEMENT 284
%token <text> KW_LOOP 285
%token <text> KW_LEAVE 286
%token <text> KW_OLD 287
%token <text> KW_LAST 288
%token <text> KW_PRIOR 289
%token <text> KW_NEXT 290
%token <text> KW_RELATIVE 291
%token <text> KW_ABSOLUTE 292
%token <text> KW_LEVEL 293
%token <text> KW_ATOMIC 294
%token <text> KW_VALUE 295
%token <text> KW_AUTOMATIC 296
%token <text> KW_BOTTOM 297
%token <text> KW_BUFFER 298
%token <text> KW_OUTPUT 299
%token <text> KW_RETURNS 300
%token <text> KW_BULK 301
%token <text> KW_TRANSACTION 302
%token <text> KW_GLOBAL 303
%token <text> KW_LOCAL 304
%token <text> KW_PRESERVE 305
%token <text> KW_ROWS 306
%token <text> KW_BYTE 307
%token <text> KW_BYTES 308
%token <text> KW_CACHE 309
%token <text> KW_CALIBRATE 310
%token <text> KW_CALIBRATION 311
%token <text> KW_CAPABILITY 312
%token <text> KW_CASCADED 313
%token <text> KW_CATALOG 314
%token <text> KW_CHAINED 315
%token <text> KW_CHAR_LENGTH 316
%token <text> KW_CHECKSUM 317
%token <text> KW_CLASS 318
%token <text> KW_CLEAR 319
%token <text> KW_CLIENT 320
%token <text> KW_TYPE 321
%token <text> KW_CLUSTER 322
%token <text> KW_COLUMNS 323
%token <text> KW_COMMITTED 324
%token <text> KW_COMPARISONS 325
%token <text> KW_COMPRESSED 326
%token <text> KW_CONCURRENCY 327
%token <text> KW_CONFLICT 328
%token <text> KW_CONNECTION 329
%token <text> KW_CONSOLIDATE 330
%token <text> KW_CONSTRAINTS 331
%token <text> KW_CONTENT 332
%token <text> KW_COPY 333
%token <text> KW_DATA 334
%token <text> KW_DATABASE 335
%token <text> KW_DATATYPE 336
%token <text> KW_DAY 337
%token <text> KW_DAYS 338
%token <text> KW_DBA 339
%token <text> KW_DEBUG 340
%token <text> KW_DEFINER 341
%token <text> KW_DELAY 342
%token <text> KW_PUBLISHER 343
%token <text> KW_DENY 344
%token <text> KW_CLUSTERED 345
%token <text> KW_DESCRIPTION 346
%token <text> KW_EXTERNAL 347
%token <text> KW_DETACH 348
%token <text> KW_NAME 349
%token <text> KW_DIRECTORY 350
%token <text> KW_DISCARD 351
%token <text> KW_DOMAIN 352
%token <text> KW_RESOLVE 353
%token <text> KW_DUPLICATE 354
%token <text> KW_EDITPROC 355
%token <text> KW_ELEMENTS 356
%token <text> KW_ENCODING 357
%token <text> KW_ENCRYPTION 358
%token <text> KW_ESCAPES 359
%token <text> KW_ESTIMATE 360
%token <text> KW_EVENT 361
%token <text> KW_EVENTS 362
%token <text> KW_EVERY 363
%token <text> KW_EXCLUDE 364
%token <text> KW_EXISTING 365
%token <text> KW_EXPLICIT 366
%token <text> KW_COLLATION 367
%token <text> KW_IGNORE 368
%token <text> KW_RESPECT 369
%token <text> KW_PAGE 370
%token <text> KW_SIZE 371
%token <text> KW_EXPRESS 372
%token <text> KW_BLANK 373
%token <text> KW_PADDING 374
%token <text> KW_EXTENDED 375
%token <text> KW_FILLFACTOR 376
%token <text> KW_FOLLOWING 377
%token <text> KW_FORCE 378
%token <text> KW_FILE 379
%token <text> KW_FORMAT 380
%token <text> KW_FREEPAGE 381
%token <text> KW_GENERATED 382
%token <text> KW_HANDLER 383
%token <text> KW_HASH 384
%token <text> KW_HEADER 385
%token <text> KW_HEXADECIMAL 386
%token <text> KW_HIDDEN 387
%token <text> KW_HIGHEST 388
%token <text> KW_HISTORY 389
%token <text> KW_HOUR 390
%token <text> KW_HTTP 391
%token <text> KW_IMMEDIATE 392
%token <text> KW_INCREMENT 393
%token <text> KW_INLINE 394
%token <text> KW_INSENSITIVE 395
%token <text> KW_INTEGRATED 396
%token <text> KW_INTERVAL 397
%token <text> KW_INVOKER 398
%token <text> KW_JAVA 399
%token <text> KW_JDK 400
%token <text> KW_JSON 401
%token <text> KW_LANGUAGE 402
%token <text> KW_LDAP 403
%token <text> KW_LENGTH 404
%token <text> KW_LINES 405
%token <text> KW_LOAD 406
%token <text> KW_LOCKED 407
%token <text> KW_LOGGING 408
%token <text> KW_LOGIN 409
%token <text> KW_MANUAL 410
%token <text> KW_MATERIALIZED 411
%token <text> KW_MAX 412
%token <text> KW_MAXVALUE 413
%token <text> KW_MESSAGE 414
%token <text> KW_MESSAGES 415
%token <text> KW_METHOD 416
%token <text> KW_MINUTE 417
%token <text> KW_MINVALUE 418
%token <text> KW_MIRROR 419
%token <text> KW_MIXED 420
%token <text> KW_MODIFIED 421
%token <text> KW_MONITOR 422
%token <text> KW_MONTH 423
%token <text> KW_MONTHS 424
%token <text> KW_NAMES 425
%token <text> KW_NATIONAL 426
%token <text> KW_NATIVE 427
%token <text> KW_NESTED 428
%token <text> KW_NO 429
%token <text> KW_NODES 430
%token <text> KW_COMPUTE 431
%token <text> KW_NOINDEX 432
%token <text> KW_NONCLUSTERED 433
%token <text> KW_NORMAL 434
%token <text> KW_NOWAIT 435
%token <text> KW_NULLS 436
%token <text> KW_OBJECT 437
%token <text> KW_OBJECTS 438
%token <text> KW_ORDINAL 439
%token <text> KW_OWNER 440
%token <text> KW_PACKAGE 441
%token <text> KW_PAGES 442
%token <text> KW_PARALLEL 443
%token <text> KW_SETS 444
%token <text> KW_PARTIAL 445
%token <text> KW_UNCONDITIONALLY 446
%token <text> KW_PARTITION 447
%token <text> KW_PERCENT 448
%token <text> KW_PASSWORD 449
%token <text> KW_PATH 450
%token <text> KW_PCTFREE 451
%token <text> KW_HOURS 452
%token <text> KW_MINUTES 453
%token <text> KW_SECONDS 454
%token <text> KW_PER 455
%token <text> KW_DISABLE 456
%token <text> KW_ENABLE 457
%token <text> KW_PERMISSIONS 458
%token <text> KW_UTC 459
%token <text> KW_PIPE 460
%token <text> KW_PLAN 461
%token <text> KW_POLICY 462
%token <text> KW_PRECEDING 463
%token <text> KW_PREFETCH 464
%token <text> KW_PRIORITY 465
%token <text> KW_PRIVATE 466
%token <text> KW_PROXY 467
%token <text> KW_PUBLIC 468
%token <text> KW_QUERY 469
%token <text> KW_QUIESCE 470
%token <text> KW_QUOTE 471
%token <text> KW_QUOTES 472
%token <text> KW_RANGE 473
%token <text> KW_RAW 474
%token <text> KW_RECURSIVE 475
%token <text> KW_REDIRECT 476
%token <text> KW_REFRESH 477
%token <text> KW_RELOCATE 478
%token <text> KW_REPEATABLE 479
%token <text> KW_REPLICATE 480
%token <text> KW_REQUEST 481
%token <text> KW_REQUIRED 482
%token <text> KW_RESET 483
%token <text> KW_RESOURCE 484
%token <text> KW_DETERMINISTIC 485
%token <text> KW_SELECT 486
%token <text> KW_AND 487
%token <text> KW_OR 488
%token <text> KW_BACKUP 489
%token <text> KW_COMMIT 490
%token <text> KW_BIGINT 491
%token <text> KW_WORK 492
%token <text> KW_INTO 493
%token <text> KW_FROM 494
%token <text> KW_WHERE 495
%token <text> KW_IN 496
%token <text> KW_ANY 497
%token <text> KW_BETWEEN 498
%token <text> KW_IS 499
%token <text> KW_NOT 500
%token <text> KW_NULL 501
%token <text> KW_BINARY 502
%token <text> KW_EXISTS 503
%token <text> KW_SOME 504
%token <text> KW_LIKE 505
%token <text> KW_IF 506
%token <text> KW_THEN 507
%token <text> KW_ELSE 508
%token <text> KW_ELSEIF 509
%token <text> KW_ENDIF 510
%token <text> KW_GROUP 511
%token <text> KW_ROLLUP 512
%token <text> KW_CUBE 513
%token <text> KW_HAVING 514
%token <text> KW_ORDER 515
%token <text> KW_BY 516
%token <text> KW_DELETE 517
%token <text> KW_CURRENT 518
%token <text> KW_ALTER 519
%token <text> KW_TABLE 520
%token <text> KW_RENAME 521
%token <text> KW_OF 522
%token <text> KW_UPDATE 523
%token <text> KW_SET 524
%token <text> KW_BIT 525
%token <text> KW_UNION 526
%token <text> KW_INSERT 527
%token <text> KW_VALUES 528
%token <text> KW_CREATE 529
%token <text> KW_VIEW 530
%token <text> KW_ADD 531
%token <text> KW_MODIFY 532
%token <text> KW_BOTH 533
%token <text> KW_BREAK 534
%token <text> KW_CHAR 535
%token <text> KW_CHECKPOINT 536
%token <text> KW_CLOSE 537
%token <text> KW_COMMENT 538
%token <text> KW_CONNECT 539
%token <text> KW_CONSTRAINT 540
%token <text> KW_CONTAINS 541
%token <text> KW_CONTINUE 542
%token <text> KW_CROSS 543
%token <text> KW_CURSOR 544
%token <text> KW_DATE 545
%token <text> KW_DBSPACE 546
%token <text> KW_DEALLOCATE 547
%token <text> KW_DECIMAL 548
%token <text> KW_USER 549
%token <text> KW_PRIMARY 550
%token <text> KW_FOREIGN 551
%token <text> KW_KEY 552
%token <text> KW_CHECK 553
%token <text> KW_FOR 554
%token <text> KW_UNIQUE 555
%token <text> KW_ON 556
%token <text> KW_ASC 557
%token <text> KW_DESC 558
%token <text> KW_AS 559
%token <text> KW_USING 560
%token <text> KW_DISTINCT 561
%token <text> KW_ALL 562
%token <text> KW_OPTION 563
%token <text> KW_DROP 564
%token <text> KW_INDEX 565
%token <text> KW_GRANT 566
%token <text> KW_DESCRIBE 567
%token <text> KW_TO 568
%token <text> KW_IDENTIFIED 569
%token <text> KW_PRIVILEGES 570
%token <text> KW_DOUBLE 571
%token <text> KW_MEMBERSHIP 572
%token <text> KW_GROUP_MEMBERSHIP 573
%token <text> KW_ENCRYPTED 574
%token <text> KW_SCHEDULE 575
%token <text> KW_WITH 576
%token <text> KW_LOCK 577
%token <text> KW_MODE 578
%token <text> KW_TABLES 579
%token <text> KW_SHARE 580
%token <text> KW_EXCEPT 581
%token <text> KW_REFERENCES 582
%token <text> KW_FETCH 583
%token <text> KW_FLOAT 584
%token <text> KW_CASCADE 585
%token <text> KW_RESTRICT 586
%token <text> KW_DEFAULT 587
%token <text> KW_FORWARD 588
%token <text> KW_FULL 589
%token <text> KW_HOLDLOCK 590
%token <text> KW_TIME 591
%token <text> KW_TIMESTAMP 592
%token <text> KW_IDENTITY 593
%token <text> KW_BEGIN 594
%token <text> KW_END 595
%token <text> KW_INNER 596
%token <text> KW_SAVEPOINT 597
%token <text> KW_INSTALL 598
%token <text> KW_INT 599
%token <text> KW_TEMPORARY 600
%token <text> KW_UNKNOWN 601
%token <text> KW_ESCAPE 602
%token <text> KW_INTERSECT 603
%token <text> KW_JOIN 604
%token <text> KW_FIRST 605
%token <text> KW_TOP 606
%token <text> KW_LEADING 607
%token <text> KW_LEFT 608
%token <text> KW_LONG 609
%token <text> KW_MATCH 610
%token <text> KW_MERGE 611
%token <text> KW_MONEY 612
%token <text> KW_CAST 613
%token <text> KW_VARIABLE 614
%token <text> KW_DECLARE 615
%token <text> KW_PROCEDURE 616
%token <text> KW_TRIGGER 617
%token <text> KW_INSTEAD 618
%token <text> KW_WHEN 619
%token <text> KW_WHILE 620
%token <text> KW_CASE 621
%token <text> KW_CALL 622
%token <text> KW_NEW 623
%token <text> KW_SQLSTATE 624
%token <text> KW_SQLCODE 625
%token <text> KW_NATURAL 626
%token <text> KW_OPEN 627
%token <text> KW_NCHAR 628
%token <text> KW_EXECUTE 629
%token <text> KW_NOHOLDLOCK 630
%token <text> KW_NUMERIC 631
%token <text> KW_DYNAMIC 632
%token <text> KW_NVARCHAR 633
%token <text> KW_OPENSTRING 634
%token <text> KW_OUTER 635
%token <text> KW_ISOLATION 636
%token <text> KW_DO 637
%token <text> KW_OUT 638
%token <text> KW_INOUT 639
%token <text> KW_EXCEPTION 640
%token <text> KW_OTHERS 641
%token <text> KW_PASSTHROUGH 642
%token <text> KW_PRECISION 643
%token <text> KW_PREPARE 644
%token <text> KW_GOTO 645
%token <text> KW_PRINT 646
%token <text> KW_PUBLICATION 647
%token <text> KW_SAVE 648
%token <text> KW_RAISERROR 649
%token <text> KW_READTEXT 650
%token <text> KW_REAL 651
%token <text> KW_REFERENCE 652
%token <text> KW_RELEASE 653
%token <text> KW_REMOVE 654
%token <text> KW_BAD_TOKEN 655
%token <text> KW_CONVERT 656
%token <text> KW_OFF 657
%token <text> KW_RESTORE 658
%token <text> KW_RETURN 659
%token <text> KW_REMOTE 660
%token <text> KW_START 661
%token <text> KW_REVOKE 662
%token <text> KW_RIGHT 663
%token <text> KW_ROLLBACK 664
%token <text> KW_SMALLINT 665
%token <text> KW_STOP 666
%token <text> KW_SUBTRANS 667
%token <text> KW_SUBTRANSACTION 668
%token <text> KW_SYNCHRONIZE 669
%token <text> KW_COALESCE 670
%token <text> KW_TINYINT 671
%token <text> KW_TRAILING 672
%token <text> KW_TRUNCATE 673
%token <text> KW_LOG 674
%token <text> KW_LIMIT 675
%token <text> KW_TSEQUAL 676
%token <text> KW_UNSIGNED 677
%token <text> KW_UNIQUEIDENTIFIER 678
%token <text> KW_XML 679
%token <text> KW_VALIDATE 680
%token <text> KW_VARBINARY 681
%token <text> KW_VARCHAR 682
%token <text> KW_WAITFOR 683
%token <text> KW_WRITETEXT 684
%token <text> KW_INSERTING 685
%token <text> KW_UPDATING 686
%token <text> KW_DELETING 687
%token <text> KW_WITHIN 688
%token <text> KW_OVER 689
%token <text> KW_WINDOW_CALL 690

/* Operator precedence, lowest first. These declarations are the only means by which the
   grammar settles its ambiguities. */
%left KW_OR
%left KW_AND
%precedence KW_NOT
%left '+' '-' '&' '|' '^' CONCAT
%left '*' '/' '%'
%precedence UMINUS '~'

/* The second dialect's IF statement: an ELSE belongs to the nearest IF. */
%precedence LOWER_THAN_ELSE
%precedence KW_ELSE

%type <node> expression operand primary literal column_ref cursor_reference query_expression query_term query_primary
%type <node> query_expression_select query_term_select
%type <node> query_spec where_opt having_opt from_opt from_list from_item table_expression join_condition
%type <node> select_item case_expression else_opt subquery comparison_rhs value_item
%type <stmt> select_statement insert_statement update_statement delete_statement drop_statement
%type <node> assignment when_clause escape_opt
%type <pointer> window_clause
%type <list> select_list expression_list group_opt order_opt order_list order_item_list when_list
%type <list> simple_when_list column_list_opt name_list values_rows value_list assignment_list into_opt
%type <text> name alias_opt correlation_opt name_keyword function_keyword
%type <number> distinct_opt direction_opt all_opt join_kind comparison_op quantifier index_hints index_hint
%type <type> data_type
%type <limit> row_limit_opt
%type <table> table_name proc_name
%type <stmt> statement common_statement labelled_statement procedural_statement soft_keyword_statement
%type <stmt> compound_statement if_statement loop_statement for_statement case_statement
%type <stmt> create_procedure_statement create_trigger_statement create_event_statement
%type <stmt> default_only_statement declare_temp_table_statement create_table_statement create_index_statement create_view_statement
%type <stmt> alter_table_statement grant_statement misc_statement transaction_statement
%type <stmt> second_statement second_procedural second_definition second_select_statement
%type <stmt> statements_only else_statements_opt case_else_opt event_handler_opt
%type <list> batch4_list batch5_list body_items body_list handlers_opt handler_list elseif_list case_when_list
%type <list> call_args_opt call_arg_list parameter_list_opt parameter_list result_opt result_column_list
%type <list> event_schedules_opt event_schedule_list key_column_list column_names_opt alteration_list
%type <list> name_text_list secret_list raiserror_args trigger_values_opt trigger_value_list string_list
%type <list> database_options schema_items second_list second_parameters_opt second_parameter_list second_arg_list
%type <list> body_item
%type <pointer> declare_item handler call_arg second_arg comment_object
%type <node> text_arg set_target default_opt case_value trigger_when_opt event_where_opt default_value option_value comment_value
%type <number> fetch_direction message_type_opt message_to_opt atomic_opt create_or_alter parameter_mode dynamic_opt
%type <number> determinism_opt trigger_timing trigger_event_item order_opt_number granularity_opt schedule_every_opt
%type <number> enable_opt on_commit_opt reference_actions reference_action index_flags check_option_opt
%type <number> install_mode authorities authority grant_option_opt lock_mode option_scope unconditionally_opt
%type <text> end_label_opt unload_to_opt schedule_name_opt event_type_opt constraint_name_opt name_opt
%type <decl> parameter result_column second_parameter
%type <detail> reorganize_part event_alteration
%type <schedule> event_schedule schedule_time
%type <alteration> alteration
%type <column> column_definition column_definition_tail
%type <tabledef> table_elements
%type <typeref> data_type_or_domain
%type <privs> privileges privilege_list privilege
%type <pair> option_name
%type <events> trigger_event trigger_event_list
%type <element> table_element table_constraint
/* remote, file and forwarded statements */
%type <stmt> remote_file_statement remote_file_soft_statement routine_remote_body
%type <detail> remote_type_clause forwarded_alteration
%type <number> alteration_direction
%type <list> forwarded_table_list
%type <node> file_key_opt
/* object, java and administration statements */
%type <stmt> admin_statement admin_default_statement admin_second_statement
%type <detail> object_reference_opt column_statistics_target
%type <text> object_months_opt object_using_opt start_as_opt
%type <number> read_only_opt on_off secret_form_opt partial_opt subtrans_with_opt
%type <node> secret_value byte_string subtrans_value_opt
%type <wide> unsigned_number signed_number
%type <list> subtrans_tables_opt subtrans_table_list subtrans_names_opt

/* replication and remote statements */
%type <stmt> replication_statement replication_default_statement replication_second_statement
%type <detail> monitor_target table_subset publication_alteration mirror_alteration mirror_head mirror_object
%type <detail> table_list_clause
%type <list> table_subset_list publication_alteration_list mirror_alteration_list mirror_assignment_list
%type <list> mirror_subsets_opt mirror_assignments_opt table_name_list second_declaration_list
%type <node> subset_where_opt subset_partition_opt mirror_partition_opt mirror_type_opt mirror_concurrency_opt
%type <node> mirror_value paren_expression_opt remote_definer_opt
%type <pointer> mirror_assignment second_declaration
%type <number> list_data_opt subtransaction_only_opt on_existing_opt
%type <list> list_tables_opt list_names_opt

%%

start
  : START_STATEMENTS top_statement_opt
  | START_DIALECT4 batch4
  | START_DIALECT5 batch5
  | START_DIALECT6 second_statement semicolon_opt   { finish_batch(ctx, list_append(ctx, nullptr, $2), 1); }
  | START_DIALECT6 second_definition       { parse_adopt_root(ctx, $2); }
  | START_DIALECT6 remote_file_soft_statement semicolon_opt   /* remote, file and forwarded statements */
      { $2->marker = 1; finish_batch(ctx, list_append(ctx, nullptr, $2), 1); }
  | START_DIALECT6                                 {}
  | START_EXPRESSION expression            { set_statement(ctx, STMT_EXPRESSION, $2); }
  /* object, java and administration statements: the two engine-side entries */
  | START_MODE2 create_trigger_statement   { parse_adopt_root(ctx, $2); }
  | START_MODE3 expression                 { set_statement(ctx, STMT_EXPRESSION, $2); }
  ;

top_statement_opt
  : %empty
  | statement semicolon_opt                { at_line($1, @1.first_line); parse_adopt_root(ctx, $1); }
  ;

semicolon_opt
  : %empty
  | ';'
  ;

/* Mode 4: statements of the default dialect separated by ';'; more than one make a batch. */
batch4
  : %empty
  | batch4_list semicolon_opt              { finish_batch(ctx, $1, 0); }
  ;

batch4_list
  : statement                              { at_line($1, @1.first_line); $$ = list_append(ctx, nullptr, $1); }
  | batch4_list ';' statement              { at_line($3, @3.first_line); $$ = list_append(ctx, $1, $3); }
  ;

/* Mode 5: the second dialect's batch: statements one after the other. */
batch5
  : %empty
  | batch5_list                            { finish_batch(ctx, $1, 1); }
  | second_definition                      { parse_adopt_root(ctx, $1); }
  ;

batch5_list
  : second_statement                       { at_line($1, @1.first_line); $$ = list_append(ctx, nullptr, $1); }
  | batch5_list second_statement           { at_line($2, @2.first_line); $$ = list_append(ctx, $1, $2); }
  | batch5_list ';'
  ;

/* ---- statements of both dialects ----------------------------------------------------------- */

common_statement
  : insert_statement
  | update_statement
  | delete_statement
  | drop_statement
  | transaction_statement
  | create_table_statement
  | create_index_statement
  | create_view_statement
  | alter_table_statement
  | grant_statement
  | misc_statement
  | replication_statement
  | remote_file_statement   /* remote, file and forwarded statements */
  /* object, java and administration statements */
  | admin_statement
  ;

/* ---- statements of the default dialect ------------------------------------------------------ */

statement
  : select_statement
  | common_statement
  | procedural_statement
  | LABEL ':' labelled_statement          { REQUIRE_LEVEL(3); set_label(ctx, $3, $1); $$ = $3; }
  | create_procedure_statement
  | create_trigger_statement
  | create_event_statement
  | declare_temp_table_statement
  | default_only_statement
  | replication_default_statement
  | remote_file_soft_statement   /* remote, file and forwarded statements */
  /* object, java and administration statements */
  | admin_default_statement
  ;

/* Statements that the second dialect's batches cannot hold: their first word may end the
   statement before them, or their items run on to the end of the text. */
default_only_statement
  : KW_CREATE IDENT table_name column_names_opt
      { REQUIRE_LEVEL(3); if (!text_is(ctx, $2, "statistics")) parse_syntax_error(ctx, $2);
        StatementDetail* d = detail(ctx); d->object = $3; d->list = $4; $$ = sub(ctx, 67, d); }
  | KW_DROP IDENT table_name column_names_opt
      { REQUIRE_LEVEL(3); if (!text_is(ctx, $2, "statistics")) parse_syntax_error(ctx, $2);
        StatementDetail* d = detail(ctx); d->object = $3; d->list = $4; $$ = sub(ctx, 69, d); }
  | KW_LOAD KW_TABLE table_name column_names_opt KW_FROM string_list
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->object = $3; d->list = $4; d->list2 = $6; $$ = sub(ctx, STMT_LOAD_TABLE, d); }
  | KW_CREATE IDENT KW_AUTHORIZATION name schema_items
      { if (!text_is(ctx, $2, "schema")) parse_syntax_error(ctx, $2);
        StatementDetail* d = detail(ctx); d->name = $4; d->record = parse_link_statements($5); $$ = sub(ctx, STMT_CREATE_SCHEMA, d); }
  ;

labelled_statement
  : compound_statement
  | loop_statement
  | for_statement
  ;

procedural_statement
  : compound_statement                     { $$ = check_unlabelled(ctx, $1); }
  | loop_statement                         { $$ = check_unlabelled(ctx, $1); }
  | for_statement
  | if_statement
  | case_statement
  | KW_LEAVE name                          { REQUIRE_LEVEL(3); $$ = sub(ctx, 39, node_of_text($2)); }
  | KW_RETURN                              { REQUIRE_LEVEL(3); $$ = sub(ctx, 56, nullptr); }
  | KW_RETURN expression                   { REQUIRE_LEVEL(3); $$ = sub(ctx, 56, $2); }
  | KW_SET set_target EQ expression
      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_SET_VARIABLE, assignment(ctx, $2, $4)); }
  | KW_CALL proc_name call_args_opt
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->object = $2; d->list = $3; $$ = sub(ctx, STMT_CALL, d); }
  | KW_CALL set_target EQ proc_name call_args_opt
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->object = $4; d->list = $5; d->value = $2; $$ = sub(ctx, STMT_CALL, d); }
  | KW_OPEN name                           { StatementDetail* d = detail(ctx); d->name = $2; $$ = sub(ctx, 43, d); }
  | KW_OPEN name KW_WITH KW_HOLD          { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $2; d->flags = 1; $$ = sub(ctx, 43, d); }
  | KW_CLOSE name                          { $$ = sub(ctx, 45, node_of_text($2)); }
  | KW_DEALLOCATE name                     { REQUIRE_LEVEL(1); $$ = sub(ctx, 46, node_of_text($2)); }
  | KW_FETCH fetch_direction name KW_INTO name_text_list
      { StatementDetail* d = detail(ctx); d->variant = $2; d->name = $3; d->list = $5; $$ = sub(ctx, 44, d); }
  | KW_FETCH name KW_INTO name_text_list
      { StatementDetail* d = detail(ctx); d->variant = 1; d->name = $2; d->list = $4; $$ = sub(ctx, 44, d); }
  | KW_MESSAGE expression_list message_type_opt message_to_opt
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->list = $2; d->variant = $3; d->number = $4; $$ = sub(ctx, 59, d); }
  | KW_EXECUTE KW_IMMEDIATE expression     { REQUIRE_LEVEL(1); StatementDetail* d = detail(ctx); d->value = $3; $$ = sub(ctx, 61, d); }
  | soft_keyword_statement
  ;

fetch_direction
  : KW_NEXT                                { $$ = 1; }
  | KW_PRIOR                               { REQUIRE_LEVEL(1); $$ = 2; }
  | KW_FIRST                               { REQUIRE_LEVEL(1); $$ = 3; }
  | KW_LAST                                { REQUIRE_LEVEL(1); $$ = 4; }
  ;

message_type_opt
  : %empty                                 { $$ = 0; }
  | KW_TYPE name                           { $$ = message_type(ctx, $2); }
  ;

message_to_opt
  : %empty                                 { $$ = 3; }
  | KW_TO KW_CLIENT                        { $$ = 1; }
  ;

/* Statements whose first word is not in the keyword table (SIGNAL, RESIGNAL, UNLOAD,
   REORGANIZE): the word is read as a name and checked by the action. */
soft_keyword_statement
  : IDENT name                             { REQUIRE_LEVEL(3); $$ = soft_statement(ctx, $1, $2, nullptr, nullptr); }
  | IDENT                                  { REQUIRE_LEVEL(3); $$ = soft_statement(ctx, $1, nullptr, nullptr, nullptr); }
  | IDENT KW_TABLE table_name unload_to_opt
      { REQUIRE_LEVEL(3); $$ = soft_statement(ctx, $1, nullptr, $3, $4); }
  | IDENT KW_TABLE table_name reorganize_part
      { REQUIRE_LEVEL(3); StatementRecord* s = soft_statement(ctx, $1, nullptr, $3, nullptr);
        static_cast<StatementDetail*>(s->detail)->variant = $4->variant;
        static_cast<StatementDetail*>(s->detail)->name = $4->name; $$ = s; }
  | IDENT query_expression_select KW_TO STRING
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->record = $2; d->name = $4;
        if (!text_is(ctx, $1, "unload")) parse_syntax_error(ctx, $1);
        $$ = sub(ctx, 75, d); }
  ;

unload_to_opt
  : %empty                                 { $$ = nullptr; }
  | KW_TO STRING                           { $$ = $2; }
  ;

reorganize_part
  : KW_INDEX name                          { $$ = detail(ctx); $$->variant = 1; $$->name = $2; }
  | KW_FOREIGN KW_KEY name                 { $$ = detail(ctx); $$->variant = 2; $$->name = $3; }
  | KW_PRIMARY KW_KEY                      { $$ = detail(ctx); $$->variant = 3; }
  ;

set_target
  : name                                   { $$ = &parse_new_name(ctx, nullptr, nullptr, $1)->header; }
  | name '.' name                          { $$ = &parse_new_name(ctx, nullptr, $1, $3)->header; }
  ;

proc_name
  : table_name
  ;

call_args_opt
  : %empty                                 { $$ = nullptr; }
  | '(' ')'                                { $$ = nullptr; }
  | '(' call_arg_list ')'                  { $$ = $2; }
  ;

call_arg_list
  : call_arg                               { $$ = list_append(ctx, nullptr, $1); }
  | call_arg_list ',' call_arg             { $$ = list_append(ctx, $1, $3); }
  ;

call_arg
  : expression                             { $$ = call_argument(ctx, nullptr, $1); }
  ;

/* BEGIN [ATOMIC] declarations and statements [EXCEPTION handlers] END */
compound_statement
  : KW_BEGIN atomic_opt body_items handlers_opt KW_END end_label_opt
      { REQUIRE_LEVEL(3); $$ = sub(ctx, 35, parse_new_compound(ctx, nullptr, $3, $4, $2, $6)); }
  ;

atomic_opt
  : %empty                                 { $$ = 0; }
  | KW_ATOMIC                              { $$ = 1; }
  ;

end_label_opt
  : %empty                                 { $$ = nullptr; }
  | name
  ;

/* The items of a body: statements and declarations, each ended by ';' (the last may go
   without). */
body_items
  : body_list                              { $$ = $1; }
  | body_list body_item                    { $$ = list_append_cell($1, $2); }
  ;

body_list
  : %empty                                 { $$ = nullptr; }
  | body_list body_item ';'                { $$ = list_append_cell($1, $2); }
  | body_list ';'
  ;

/* One cell: a statement (cell value 0) or a declaration (cell value 1). */
body_item
  : statement                              { at_line($1, @1.first_line); $$ = list_append(ctx, nullptr, $1); }
  | declare_item                           { $$ = list_append(ctx, nullptr, $1); $$->value = 1; }
  ;

statements_only
  : body_items                             { $$ = statements_of(ctx, $1); }
  ;

declare_item
  : KW_DECLARE name data_type_or_domain default_opt
      { REQUIRE_LEVEL(3); $$ = declaration(ctx, 0, $2, $3, $4, nullptr); }
  | KW_DECLARE name KW_CURSOR KW_FOR query_expression_select order_opt
      { parse_set_query_ordering($5, $6); $$ = declaration(ctx, 1, $2, nullptr, nullptr, $5); }
  | KW_DECLARE name KW_EXCEPTION KW_FOR KW_SQLSTATE STRING
      { REQUIRE_LEVEL(3); $$ = declaration(ctx, 2, $2, nullptr, node_of_text($6), nullptr); }
  | KW_DECLARE name KW_EXCEPTION KW_FOR KW_SQLSTATE KW_VALUE STRING
      { REQUIRE_LEVEL(3); $$ = declaration(ctx, 2, $2, nullptr, node_of_text($7), nullptr); }
  ;

default_opt
  : %empty                                 { $$ = nullptr; }
  | KW_DEFAULT expression                  { $$ = $2; }
  | EQ expression                          { REQUIRE_LEVEL(3); $$ = $2; }
  ;

handlers_opt
  : %empty                                 { $$ = nullptr; }
  | KW_EXCEPTION handler_list              { $$ = $2; }
  ;

handler_list
  : handler                                { $$ = list_append(ctx, nullptr, $1); }
  | handler_list handler                   { $$ = list_append(ctx, $1, $2); }
  ;

handler
  : KW_WHEN name_text_list KW_THEN statements_only   { REQUIRE_LEVEL(3); $$ = handler(ctx, $2, $4); }
  | KW_WHEN KW_OTHERS KW_THEN statements_only        { REQUIRE_LEVEL(3); $$ = handler(ctx, nullptr, $4); }
  ;

if_statement
  : KW_IF expression KW_THEN statements_only elseif_list else_statements_opt if_end
      { REQUIRE_LEVEL(3); $$ = sub(ctx, 36, conditional(ctx, parse_new_expression_statement(ctx, $2), $4, $5, $6)); }
  ;

if_end
  : KW_END KW_IF
  | KW_ENDIF   { REQUIRE_LEVEL(3); }
  ;

elseif_list
  : %empty                                 { $$ = nullptr; }
  | elseif_list KW_ELSEIF expression KW_THEN statements_only
      { $$ = list_append(ctx, $1, branch(ctx, parse_new_expression_statement(ctx, $3), $5)); }
  ;

else_statements_opt
  : %empty                                 { $$ = nullptr; }
  | KW_ELSE statements_only                { $$ = $2 != nullptr ? $2 : sub(ctx, 154, nullptr); }
  ;

loop_statement
  : KW_LOOP statements_only KW_END KW_LOOP end_label_opt
      { REQUIRE_LEVEL(3); $$ = sub(ctx, 37, parse_new_loop(ctx, nullptr, nullptr, $2, $5)); }
  | KW_WHILE expression KW_LOOP statements_only KW_END KW_LOOP end_label_opt
      { REQUIRE_LEVEL(3); $$ = sub(ctx, 37, parse_new_loop(ctx, nullptr, $2, $4, $7)); }
  ;

for_statement
  : KW_FOR name KW_AS name KW_CURSOR KW_FOR query_expression_select order_opt KW_DO statements_only KW_END KW_FOR
      { REQUIRE_LEVEL(3); parse_set_query_ordering($7, $8);
        LoopStatement* l = parse_new_loop(ctx, nullptr, nullptr, $10, nullptr);
        l->cursor_name = $4; l->label = l->label != nullptr ? l->label : $2; l->query = $7;
        $$ = sub(ctx, 50, l); }
  ;

case_statement
  : KW_CASE expression case_when_list case_else_opt KW_END KW_CASE
      { REQUIRE_LEVEL(3); $$ = sub(ctx, 38, parse_new_case(ctx, $2, $3, $4)); }
  | KW_CASE case_when_list case_else_opt KW_END KW_CASE
      { REQUIRE_LEVEL(3); $$ = sub(ctx, 38, parse_new_case(ctx, nullptr, $2, $3)); }
  ;

case_when_list
  : KW_WHEN case_value KW_THEN statements_only
      { $$ = list_append(ctx, nullptr, branch(ctx, reinterpret_cast<StatementRecord*>($2), $4)); }
  | case_when_list KW_WHEN case_value KW_THEN statements_only
      { $$ = list_append(ctx, $1, branch(ctx, reinterpret_cast<StatementRecord*>($3), $5)); }
  ;

/* The branch value (with a selector) or condition; kept as an expression until the CASE
   statement is built. */
case_value
  : expression                             { $$ = $1; }
  ;

case_else_opt
  : %empty                                 { $$ = nullptr; }
  | KW_ELSE statements_only                { $$ = $2; }
  ;

/* ---- procedures, functions, triggers, events ------------------------------------------------ */

create_procedure_statement
  : create_or_alter KW_PROCEDURE table_name '(' parameter_list_opt ')' result_opt dynamic_opt compound_statement
      { REQUIRE_LEVEL(3); $$ = sub(ctx, $1 ? 60 : STMT_CREATE_PROCEDURE,
                 parse_new_procedure_head(ctx, $3, parse_link_declarations($5), parse_link_declarations($7), $8, $9, 0, nullptr)); }
  | create_or_alter KW_PROCEDURE table_name '(' parameter_list_opt ')' result_opt dynamic_opt KW_EXTERNAL KW_NAME STRING
      { REQUIRE_LEVEL(3); $$ = sub(ctx, $1 ? 60 : STMT_CREATE_PROCEDURE,
                 parse_new_procedure_head(ctx, $3, parse_link_declarations($5), parse_link_declarations($7), $8,
                                          sub(ctx, 96, node_of_text($11)), 0, nullptr)); }
  | create_or_alter KW_PROCEDURE table_name '(' parameter_list_opt ')' result_opt dynamic_opt routine_remote_body
      { REQUIRE_LEVEL(3); $$ = sub(ctx, $1 ? 60 : STMT_CREATE_PROCEDURE,
                 parse_new_procedure_head(ctx, $3, parse_link_declarations($5), parse_link_declarations($7), $8, $9, 0, nullptr)); }
  | create_or_alter KW_FUNCTION table_name '(' parameter_list_opt ')' KW_RETURNS data_type_or_domain determinism_opt compound_statement
      { REQUIRE_LEVEL(3); $$ = sub(ctx, $1 ? 60 : STMT_CREATE_PROCEDURE,
                 parse_new_procedure_head(ctx, $3, parse_link_declarations($5), nullptr, 0, $10, uint32_t($9), type_of(ctx, $8))); }
  | create_or_alter KW_FUNCTION table_name '(' parameter_list_opt ')' KW_RETURNS data_type_or_domain determinism_opt KW_RETURN expression
      { REQUIRE_LEVEL(3); $$ = sub(ctx, $1 ? 60 : STMT_CREATE_PROCEDURE,
                 parse_new_procedure_head(ctx, $3, parse_link_declarations($5), nullptr, 0, sub(ctx, 56, $11), uint32_t($9), type_of(ctx, $8))); }
  | create_or_alter KW_FUNCTION table_name '(' parameter_list_opt ')' KW_RETURNS data_type_or_domain determinism_opt routine_remote_body
      { REQUIRE_LEVEL(3); $$ = sub(ctx, $1 ? 60 : STMT_CREATE_PROCEDURE,
                 parse_new_procedure_head(ctx, $3, parse_link_declarations($5), nullptr, 0, $10, uint32_t($9), type_of(ctx, $8))); }
  ;

create_or_alter
  : KW_CREATE                              { $$ = 0; }
  | KW_ALTER                               { $$ = 1; }
  ;

parameter_list_opt
  : %empty                                 { $$ = nullptr; }
  | parameter_list
  ;

parameter_list
  : parameter                              { $$ = list_append(ctx, nullptr, $1); }
  | parameter_list ',' parameter           { $$ = list_append(ctx, $1, $3); }
  ;

parameter
  : parameter_mode name data_type_or_domain default_opt
      { $$ = typed_declaration(ctx, $1, $2, $3, $4, 0); }
  ;

parameter_mode
  : %empty                                 { $$ = 1; }
  | KW_IN                                  { $$ = 1; }
  | KW_OUT                                 { $$ = 2; }
  | KW_INOUT                               { $$ = 3; }
  ;

result_opt
  : %empty                                 { $$ = nullptr; }
  | KW_RESULT '(' result_column_list ')'   { $$ = $3; }
  ;

result_column_list
  : result_column                          { $$ = list_append(ctx, nullptr, $1); }
  | result_column_list ',' result_column   { $$ = list_append(ctx, $1, $3); }
  ;

result_column
  : name data_type_or_domain               { $$ = typed_declaration(ctx, 0, $1, $2, nullptr, 3); }
  ;

dynamic_opt
  : %empty                                 { $$ = 0; }
  | KW_DYNAMIC KW_RESULT KW_SETS INTEGER   { $$ = $4; }
  ;

determinism_opt
  : %empty                                 { $$ = 0; }
  | KW_DETERMINISTIC                       { $$ = 0x4; }
  | KW_NOT KW_DETERMINISTIC                { $$ = 0x8; }
  ;

create_trigger_statement
  : KW_CREATE KW_TRIGGER table_name trigger_timing trigger_event order_opt_number KW_ON table_name
      referencing_opt granularity_opt trigger_when_opt compound_statement
      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_CREATE_TRIGGER, nullptr);
        $$->detail = parse_new_trigger_body(ctx, $$, $3, $4, $5.code, $5.columns, $6, $8, $10, $11, $12); }
  ;

trigger_timing
  : KW_BEFORE                              { $$ = 0; }
  | KW_AFTER                               { $$ = 1; }
  | KW_INSTEAD KW_OF                       { $$ = 2; }
  | KW_RESOLVE                             { $$ = 3; }
  ;

trigger_event
  : trigger_event_list
  | KW_UPDATE KW_OF name_text_list         { $$.code = 8; $$.columns = $3; }
  ;

/* An event written twice is an error: the codes of the list must not overlap. */
trigger_event_list
  : trigger_event_item                     { $$.code = $1; $$.columns = nullptr; }
  | trigger_event_list ',' trigger_event_item
      { if (($1.code & $3) != 0) parse_syntax_error(ctx, nullptr);
        $$.code = $1.code | $3; $$.columns = nullptr; }
  ;

trigger_event_item
  : KW_INSERT                              { $$ = 1; }
  | KW_DELETE                              { $$ = 2; }
  | KW_UPDATE                              { $$ = 4; }
  ;

order_opt_number
  : %empty                                 { $$ = 0; }
  | KW_ORDER INTEGER                       { $$ = $2; }
  ;

referencing_opt
  : %empty
  | KW_REFERENCING correlation_list
  ;

correlation_list
  : correlation_item
  | correlation_list correlation_item
  ;

correlation_item
  : KW_OLD KW_AS name                      { parse_set_correlation_name(ctx, 0, $3); }
  | KW_NEW KW_AS name                      { parse_set_correlation_name(ctx, 1, $3); }
  | KW_REMOTE KW_AS name                   { parse_set_correlation_name(ctx, 2, $3); }
  ;

granularity_opt
  : %empty                                 { $$ = 0; }
  | KW_FOR KW_EACH KW_ROW                  { $$ = 1; }
  | KW_FOR KW_EACH KW_STATEMENT            { $$ = 0; }
  ;

trigger_when_opt
  : %empty                                 { $$ = nullptr; }
  | KW_WHEN '(' expression ')'             { $$ = $3; }
  ;

create_event_statement
  : KW_CREATE KW_EVENT name event_type_opt event_where_opt event_schedules_opt enable_opt event_handler_opt
      { REQUIRE_LEVEL(3); EventDefinition* e = event(ctx, $3); e->type_name = $4; e->condition = $5; e->schedules = $6;
        e->enable = $7; e->handler = $8; $$ = sub(ctx, STMT_CREATE_EVENT, e); }
  | KW_ALTER KW_EVENT name event_alteration
      { REQUIRE_LEVEL(3); $4->name = $3; $$ = sub(ctx, 144, $4); }
  ;

/* ALTER EVENT alterations: variant 0 ADD schedule, 1 MODIFY schedule, 2 DELETE SCHEDULE name,
   3 HANDLER statement, 4 DELETE HANDLER, 5 ENABLE (number 1) / DISABLE (number 2). */
event_alteration
  : KW_ENABLE                              { $$ = detail(ctx); $$->variant = 5; $$->number = 1; }
  | KW_DISABLE                             { $$ = detail(ctx); $$->variant = 5; $$->number = 2; }
  | KW_ADD event_schedule                  { $$ = detail(ctx); $$->variant = 0; $$->record = $2; }
  | KW_MODIFY event_schedule               { $$ = detail(ctx); $$->variant = 1; $$->record = $2; }
  | KW_DELETE KW_SCHEDULE name             { $$ = detail(ctx); $$->variant = 2; $$->name2 = $3; }
  | KW_HANDLER compound_statement          { $$ = detail(ctx); $$->variant = 3; $$->record = $2; }
  | KW_DELETE KW_HANDLER                   { $$ = detail(ctx); $$->variant = 4; }
  ;

event_type_opt
  : %empty                                 { $$ = nullptr; }
  | KW_TYPE name                           { $$ = $2; }
  | KW_TYPE KW_CONNECT                     { $$ = parse_intern_text(ctx, PN_NAME_TEXT, "connect", 7); }
  ;

event_where_opt
  : %empty                                 { $$ = nullptr; }
  | KW_WHERE expression                    { $$ = $2; }
  ;

event_schedules_opt
  : %empty                                 { $$ = nullptr; }
  | event_schedule_list
  ;

event_schedule_list
  : event_schedule                         { $$ = list_append(ctx, nullptr, $1); }
  | event_schedule_list ',' event_schedule { $$ = list_append(ctx, $1, $3); }
  ;

event_schedule
  : KW_SCHEDULE schedule_name_opt schedule_time schedule_every_opt
      { $3->name = $2; $3->every_count = $4 >> 2; $3->every_unit = $4 & 3; $$ = $3; }
  ;

schedule_name_opt
  : %empty                                 { $$ = nullptr; }
  | name
  ;

schedule_time
  : KW_START KW_TIME STRING                { $$ = schedule(ctx, node_of_text($3), nullptr); }
  | KW_BETWEEN STRING KW_AND STRING        { $$ = schedule(ctx, node_of_text($2), node_of_text($4)); }
  ;

/* count * 4 + unit (1 hours, 2 minutes, 3 seconds) */
schedule_every_opt
  : %empty                                 { $$ = 0; }
  | KW_EVERY INTEGER KW_HOURS              { $$ = every(ctx, $2, 1); }
  | KW_EVERY INTEGER KW_MINUTES            { $$ = every(ctx, $2, 2); }
  | KW_EVERY INTEGER KW_SECONDS            { $$ = every(ctx, $2, 3); }
  ;

enable_opt
  : %empty                                 { $$ = 0; }
  | KW_ENABLE                              { $$ = 1; }
  | KW_DISABLE                             { $$ = 2; }
  ;

event_handler_opt
  : %empty                                 { $$ = nullptr; }
  | KW_HANDLER compound_statement          { $$ = $2; }
  ;

/* ---- table definitions ---------------------------------------------------------------------- */

create_table_statement
  : KW_CREATE KW_TABLE table_name '(' table_elements ')'
      { // A table named with # is a temporary table of the connection (kind 65).
        $5->table = $3; parse_table_def_finish(ctx, $5);
        bool temporary = $3->table != nullptr && $3->table[0] == '#';
        if (temporary) REQUIRE_LEVEL(3);
        if (temporary) $5->flags |= TABLEDEF_LOCAL_TEMPORARY;
        $$ = sub(ctx, temporary ? 65 : STMT_CREATE_TABLE, $5); }
  | KW_CREATE KW_TABLE table_name '(' table_elements ')' IDENT STRING
      { REQUIRE_LEVEL(3); $$ = remote_table(ctx, $5, $3, $7, $8, 0); }
  | KW_CREATE KW_EXISTING KW_TABLE table_name '(' table_elements ')' IDENT STRING
      { REQUIRE_LEVEL(3); $$ = remote_table(ctx, $6, $4, $8, $9, TABLEDEF_EXISTING); }
  | KW_CREATE KW_EXISTING KW_TABLE table_name IDENT STRING
      { REQUIRE_LEVEL(3); $$ = remote_table(ctx, nullptr, $4, $5, $6, TABLEDEF_EXISTING); }
  | KW_CREATE KW_GLOBAL KW_TEMPORARY KW_TABLE table_name '(' table_elements ')' on_commit_opt
      { REQUIRE_LEVEL(2); $7->table = $5; $7->flags |= uint16_t(TABLEDEF_GLOBAL_TEMPORARY | $9); parse_table_def_finish(ctx, $7);
        $$ = sub(ctx, STMT_CREATE_TABLE, $7); }
  ;

declare_temp_table_statement
  : KW_DECLARE KW_LOCAL KW_TEMPORARY KW_TABLE table_name '(' table_elements ')' on_commit_opt
      { REQUIRE_LEVEL(2); $7->table = $5; $7->flags |= uint16_t(TABLEDEF_LOCAL_TEMPORARY | $9); parse_table_def_finish(ctx, $7);
        $$ = sub(ctx, STMT_DECLARE_TEMP_TABLE, $7); }
  ;

on_commit_opt
  : %empty                                 { $$ = 0; }
  | KW_ON KW_COMMIT KW_PRESERVE KW_ROWS    { $$ = TABLEDEF_PRESERVE_ROWS; }
  | KW_ON KW_COMMIT KW_DELETE KW_ROWS      { $$ = TABLEDEF_DELETE_ROWS; }
  ;

table_elements
  : table_element
      { $$ = parse_table_def_merge(ctx, nullptr, $1.kind, $1.item);
        if ($1.kind == TABLE_ELEMENT_CHECK) parse_table_def_name_check(ctx, $$, $1.name); }
  | table_elements ',' table_element
      { $$ = parse_table_def_merge(ctx, $1, $3.kind, $3.item);
        if ($3.kind == TABLE_ELEMENT_CHECK) parse_table_def_name_check(ctx, $$, $3.name); }
  ;

table_element
  : column_definition                      { $$.kind = TABLE_ELEMENT_COLUMN; $$.item = $1; }
  | table_constraint
  ;

table_constraint
  : constraint_name_opt KW_PRIMARY KW_KEY '(' key_column_list ')'
      { $$.kind = TABLE_ELEMENT_PRIMARY_KEY; $$.item = key_item(ctx, $1, $5, KEY_PRIMARY); }
  | constraint_name_opt KW_UNIQUE '(' key_column_list ')'
      { $$.kind = TABLE_ELEMENT_UNIQUE; $$.item = key_item(ctx, $1, $4, KEY_UNIQUE); }
  | constraint_name_opt KW_FOREIGN KW_KEY '(' name_text_list ')' KW_REFERENCES table_name column_names_opt reference_actions
      { $$.kind = TABLE_ELEMENT_REFERENCE;
        $$.item = parse_new_reference_item(ctx, $1, $5, $8, $9, $10 & 0xFF, $10 >> 8); }
  | constraint_name_opt KW_CHECK '(' expression ')'
      { $$.kind = TABLE_ELEMENT_CHECK; $$.item = parse_new_check(ctx, $4, nullptr, 0); $$.name = $1; }
  ;

constraint_name_opt
  : %empty                                 { $$ = nullptr; }
  | KW_CONSTRAINT name                     { $$ = $2; }
  ;

key_column_list
  : name direction_opt                     { $$ = list_append(ctx, nullptr, const_cast<char*>($1)); $$->value = uint16_t($2); }
  | key_column_list ',' name direction_opt
      { ListCell* c = list_append(ctx, nullptr, const_cast<char*>($3)); c->value = uint16_t($4); $$ = list_append_cell($1, c); }
  ;

column_names_opt
  : %empty                                 { $$ = nullptr; }
  | '(' name_text_list ')'                 { $$ = $2; }
  ;

/* delete action + 256 * update action */
reference_actions
  : %empty                                 { $$ = REF_NOT_GIVEN | REF_NOT_GIVEN << 8; }
  | reference_actions KW_ON KW_DELETE reference_action   { REQUIRE_LEVEL(1); $$ = ($1 & ~0xFF) | $4; }
  | reference_actions KW_ON KW_UPDATE reference_action   { REQUIRE_LEVEL(2); $$ = ($1 & 0xFF) | $4 << 8; }
  ;

reference_action
  : KW_RESTRICT                            { REQUIRE_LEVEL(2); $$ = REF_RESTRICT; }
  | KW_CASCADE                             { $$ = REF_CASCADE; }
  | KW_SET KW_NULL                         { $$ = REF_SET_NULL; }
  | KW_SET KW_DEFAULT                      { $$ = REF_SET_DEFAULT; }
  ;

column_definition
  : name data_type_or_domain               { $$ = parse_new_column_item(ctx, $1, $2.type, $2.user_type); }
  | column_definition KW_NOT KW_NULL       { $$ = column_null_setting(ctx, $1, COLUMN_NOT_NULL); }
  | column_definition KW_NULL              { REQUIRE_LEVEL(3); $$ = column_null_setting(ctx, $1, COLUMN_NULL); }
  | column_definition KW_DEFAULT default_value   { $1->default_value = $3; $$ = $1; }
  | column_definition KW_IDENTITY          { REQUIRE_LEVEL(3); $1->flags |= COLUMN_IDENTITY; $$ = $1; }
  | column_definition KW_PRIMARY KW_KEY   { $1->flags |= COLUMN_PRIMARY_KEY; $$ = $1; }
  | column_definition KW_UNIQUE           { $1->flags |= COLUMN_UNIQUE; $$ = $1; }
  | column_definition KW_CHECK '(' expression ')'
      { parse_column_check(ctx, $1, $4); $$ = $1; }
  | column_definition KW_REFERENCES table_name column_names_opt reference_actions
      { $1->reference = parse_new_reference_item(ctx, nullptr, list_append(ctx, nullptr, const_cast<char*>($1->name)), $3, $4,
                                                  $5 & 0xFF, $5 >> 8); $$ = $1; }
  | column_definition KW_COMPUTE '(' expression ')'   { REQUIRE_LEVEL(3); $1->compute = $4; $$ = $1; }
  | column_definition KW_GENERATED KW_AS '(' expression ')'
      { REQUIRE_LEVEL(3); parse_column_generated(ctx, $1, $5); $$ = $1; }
  ;

/* A column default is a constant: a literal, a special value, a call or a bracketed
   expression (a bare expression would run into the column's NOT NULL). */
default_value
  : literal
  | KW_TIMESTAMP                           { REQUIRE_LEVEL(3); $$ = parse_new_leaf(ctx, PN_TIMESTAMP_DEFAULT); }
  | KW_UTC KW_TIMESTAMP                    { REQUIRE_LEVEL(3); $$ = parse_new_leaf(ctx, PN_UTC_TIMESTAMP_DEFAULT); }
  | KW_LAST KW_USER                        { REQUIRE_LEVEL(3); $$ = parse_new_leaf(ctx, PN_LAST_USER); }
  | KW_ROW KW_HANDLER                      { REQUIRE_LEVEL(3); $$ = parse_new_leaf(ctx, PN_ROW_HANDLER_DEFAULT); }
  | KW_AUTOINCREMENT                       { REQUIRE_LEVEL(3); $$ = parse_new_leaf(ctx, PN_AUTOINCREMENT_DEFAULT); }
  | KW_GLOBAL KW_AUTOINCREMENT
      { REQUIRE_LEVEL(3); $$ = parse_new_unary(ctx, PN_GLOBAL_AUTOINCREMENT_DEFAULT, parse_new_leaf(ctx, PN_NULL)); }
  | KW_GLOBAL KW_AUTOINCREMENT '(' INTEGER ')'
      { REQUIRE_LEVEL(3); $$ = parse_new_unary(ctx, PN_GLOBAL_AUTOINCREMENT_DEFAULT, &parse_new_integer(ctx, $4)->header); }
  | KW_GLOBAL KW_AUTOINCREMENT '(' DECIMAL ')'
      { REQUIRE_LEVEL(3); $$ = parse_new_unary(ctx, PN_GLOBAL_AUTOINCREMENT_DEFAULT, &parse_new_decimal(ctx, $4)->header); }
  | '-' INTEGER                            { $$ = &parse_new_integer(ctx, -$2)->header; }
  | '-' DECIMAL                            { $$ = parse_new_unary(ctx, PN_NEGATE, &parse_new_decimal(ctx, $2)->header); }
  | '(' expression ')'                     { REQUIRE_LEVEL(3); parse_require_constant(ctx, $2); $$ = parse_new_unary(ctx, PN_PAREN, $2); }
  | name '(' ')'
      { REQUIRE_LEVEL(3); $$ = &parse_new_function_call(ctx, &parse_new_name(ctx, nullptr, nullptr, $1)->header, nullptr, nullptr, true)->header; }
  | name '(' expression_list ')'
      { REQUIRE_LEVEL(3); $$ = &parse_new_function_call(ctx, &parse_new_name(ctx, nullptr, nullptr, $1)->header, $3, nullptr, true)->header; }
  ;

data_type_or_domain
  : data_type                              { $$.type = $1; $$.user_type = nullptr; }
  | name                                   { REQUIRE_LEVEL(1); $$.type = parse_resolve_user_type(ctx, $1); $$.user_type = $1; }
  ;

create_index_statement
  : KW_CREATE index_flags KW_INDEX name KW_ON table_name '(' key_column_list ')'
      { REQUIRE_LEVEL(3); IndexDefinition* d = alloc<IndexDefinition>(ctx, 65); d->name = $4; d->table = $6; d->columns = $8; d->flags = $2;
        $$ = sub(ctx, 3, d); }
  ;

index_flags
  : %empty                                 { $$ = 0; }
  | KW_UNIQUE                              { $$ = 1; }
  | KW_CLUSTERED                           { REQUIRE_LEVEL(3); $$ = 2; }
  | KW_UNIQUE KW_CLUSTERED                 { REQUIRE_LEVEL(3); $$ = 3; }
  ;

create_view_statement
  : create_or_alter KW_VIEW table_name column_names_opt KW_AS query_expression order_opt check_option_opt
      { if ($1 != 0) REQUIRE_LEVEL(3);        /* ALTER VIEW */
        if ($7 != nullptr) REQUIRE_LEVEL(3);  /* an ordered view */
        parse_set_query_ordering($6, $7);
        ViewDefinition* v = alloc<ViewDefinition>(ctx, 66); v->view = $3; v->columns = $4; v->query = $6; v->flags = $8;
        $$ = sub(ctx, $1 ? 5 : STMT_CREATE_VIEW, v); }
  ;

check_option_opt
  : %empty                                 { $$ = 0; }
  | KW_WITH KW_CHECK KW_OPTION             { $$ = 1; }
  ;

alter_table_statement
  : KW_ALTER KW_TABLE table_name alteration_list
      { REQUIRE_LEVEL(1); AlterTableNode* a = alloc<AlterTableNode>(ctx, 68); a->table = $3; a->alterations = $4; $$ = sub(ctx, STMT_ALTER_TABLE, a); }
  ;

alteration_list
  : alteration                             { $$ = list_append(ctx, nullptr, $1); }
  | alteration_list ',' alteration         { $$ = list_append(ctx, $1, $3); }
  ;

alteration
  : KW_ADD column_definition               { $$ = alteration(ctx, 0, $2, nullptr, nullptr); }
  | KW_ADD table_constraint
      { Alteration* a = alteration(ctx, 11, nullptr, nullptr, nullptr); a->item = $2.item;
        a->constraint_kind = $2.kind - 1; $$ = a; }
  | KW_MODIFY column_definition            { REQUIRE_LEVEL(3); $$ = alteration(ctx, 1, $2, nullptr, nullptr); }
  | KW_MODIFY column_definition KW_CHECK KW_NULL
      { REQUIRE_LEVEL(3); $2->flags |= COLUMN_CHECK_NULL; $$ = alteration(ctx, 1, $2, nullptr, nullptr); }
  | KW_ALTER name KW_SET KW_COMPUTE '(' expression ')'
      { REQUIRE_LEVEL(3); ColumnItem* c = parse_new_column_item(ctx, $2, nullptr, nullptr); c->compute = $6; c->flags |= COLUMN_SET_COMPUTE;
        $$ = alteration(ctx, 1, c, nullptr, nullptr); }
  | KW_ALTER name KW_DROP KW_COMPUTE
      { REQUIRE_LEVEL(3); ColumnItem* c = parse_new_column_item(ctx, $2, nullptr, nullptr); c->flags |= COLUMN_DROP_COMPUTE;
        $$ = alteration(ctx, 1, c, nullptr, nullptr); }
  | drop_word name                         { $$ = alteration(ctx, 2, parse_new_column_item(ctx, $2, nullptr, nullptr), nullptr, nullptr); }
  | drop_word KW_FOREIGN KW_KEY name       { REQUIRE_LEVEL(3); $$ = alteration(ctx, 3, nullptr, $4, nullptr); }
  | drop_word KW_PRIMARY KW_KEY            { REQUIRE_LEVEL(3); $$ = alteration(ctx, 4, nullptr, nullptr, nullptr); }
  | drop_word KW_CHECK                     { REQUIRE_LEVEL(3); $$ = alteration(ctx, 5, nullptr, nullptr, nullptr); }
  | KW_RENAME name                         { REQUIRE_LEVEL(3); $$ = alteration(ctx, 7, nullptr, $2, nullptr); }
  | KW_RENAME name KW_TO name              { REQUIRE_LEVEL(3); $$ = alteration(ctx, 8, nullptr, $2, $4); }
  ;

drop_word
  : KW_DELETE   { REQUIRE_LEVEL(3); }
  | KW_DROP
  ;

/* ---- privileges ----------------------------------------------------------------------------- */

grant_statement
  : KW_GRANT privileges KW_ON table_name KW_TO name_text_list grant_option_opt
      { $$ = sub(ctx, STMT_GRANT, parse_privilege_record(ctx, 0, $2.bits, $4, $2.columns, $6, nullptr, $7)); }
  | KW_GRANT KW_CONNECT KW_TO name_text_list
      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_GRANT, parse_privilege_record(ctx, 1, 0, nullptr, nullptr, $4, nullptr, 0)); }
  | KW_GRANT KW_CONNECT KW_TO name_text_list KW_IDENTIFIED KW_BY secret_list
      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_GRANT, parse_privilege_record(ctx, 1, 0, nullptr, nullptr, $4, $7, 0)); }
  | KW_GRANT authorities KW_TO name_text_list
      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_GRANT, parse_privilege_record(ctx, 2, $2, nullptr, nullptr, $4, nullptr, 0)); }
  | KW_GRANT KW_EXECUTE KW_ON table_name KW_TO name_text_list
      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_GRANT, parse_privilege_record(ctx, 3, 0, $4, nullptr, $6, nullptr, 0)); }
  | KW_GRANT KW_MEMBERSHIP KW_IN KW_GROUP table_name KW_TO name_text_list
      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_GRANT, parse_privilege_record(ctx, 4, 0, $5, nullptr, $7, nullptr, 0)); }
  | KW_GRANT KW_GROUP KW_TO name_text_list
      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_GRANT, parse_privilege_record(ctx, 5, 0, nullptr, nullptr, $4, nullptr, 0)); }
  | KW_REVOKE privileges KW_ON table_name KW_FROM name_text_list
      { REQUIRE_LEVEL(1); $$ = sub(ctx, STMT_REVOKE, parse_privilege_record(ctx, 0, $2.bits, $4, $2.columns, $6, nullptr, 0)); }
  | KW_REVOKE KW_CONNECT KW_FROM name_text_list
      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_REVOKE, parse_privilege_record(ctx, 1, 0, nullptr, nullptr, $4, nullptr, 0)); }
  | KW_REVOKE authorities KW_FROM name_text_list
      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_REVOKE, parse_privilege_record(ctx, 2, $2, nullptr, nullptr, $4, nullptr, 0)); }
  | KW_REVOKE KW_EXECUTE KW_ON table_name KW_FROM name_text_list
      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_REVOKE, parse_privilege_record(ctx, 3, 0, $4, nullptr, $6, nullptr, 0)); }
  | KW_REVOKE KW_MEMBERSHIP KW_IN KW_GROUP table_name KW_FROM name_text_list
      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_REVOKE, parse_privilege_record(ctx, 4, 0, $5, nullptr, $7, nullptr, 0)); }
  | KW_REVOKE KW_GROUP KW_FROM name_text_list
      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_REVOKE, parse_privilege_record(ctx, 5, 0, nullptr, nullptr, $4, nullptr, 0)); }
  ;

privileges
  : KW_ALL                                 { REQUIRE_LEVEL(3); $$.bits = SQL_GRANT_PRIV_ALL; $$.columns = nullptr; }
  | KW_ALL KW_PRIVILEGES                   { $$.bits = SQL_GRANT_PRIV_ALL; $$.columns = nullptr; }
  | privilege_list
  ;

/* A privilege written twice is an error: the bits of the list must not overlap. */
privilege_list
  : privilege
  | privilege_list ',' privilege
      { if (($1.bits & $3.bits) != 0) parse_syntax_error(ctx, nullptr);
        $$.bits = $1.bits | $3.bits; $$.columns = $1.columns != nullptr ? $1.columns : $3.columns; }
  ;

privilege
  : KW_SELECT                              { $$.bits = SQL_GRANT_PRIV_SELECT; $$.columns = nullptr; }
  | KW_INSERT                              { $$.bits = SQL_GRANT_PRIV_INSERT; $$.columns = nullptr; }
  | KW_DELETE                              { $$.bits = SQL_GRANT_PRIV_DELETE; $$.columns = nullptr; }
  | KW_UPDATE                              { $$.bits = SQL_GRANT_PRIV_UPDATE; $$.columns = nullptr; }
  | KW_UPDATE '(' name_text_list ')'       { $$.bits = SQL_GRANT_PRIV_UPDATE; $$.columns = $3; }
  | KW_ALTER                               { REQUIRE_LEVEL(3); $$.bits = SQL_GRANT_PRIV_ALTER; $$.columns = nullptr; }
  | KW_REFERENCES                          { $$.bits = SQL_GRANT_PRIV_REFERENCES; $$.columns = nullptr; }
  ;

authorities
  : authority
  | authorities ',' authority              { $$ = $1 | $3; }
  ;

authority
  : KW_DBA                                 { $$ = AUTHORITY_DBA; }
  | KW_RESOURCE                            { $$ = AUTHORITY_RESOURCE; }
  ;

grant_option_opt
  : %empty                                 { $$ = 0; }
  | KW_WITH KW_GRANT KW_OPTION             { $$ = 1; }
  ;

secret_list
  : STRING                                 { $$ = list_append(ctx, nullptr, const_cast<char*>($1)); }
  | secret_list ',' STRING                 { $$ = list_append(ctx, $1, const_cast<char*>($3)); }
  ;

name_text_list
  : name                                   { $$ = list_append(ctx, nullptr, const_cast<char*>($1)); }
  | name_text_list ',' name                { $$ = list_append(ctx, $1, const_cast<char*>($3)); }
  ;

/* ---- other statements ----------------------------------------------------------------------- */

misc_statement
  : KW_LOCK KW_TABLE table_name KW_IN lock_mode KW_MODE
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->variant = 1; d->object = $3; d->flags = uint32_t($5); $$ = sub(ctx, STMT_LOCK_TABLE, d); }
  | KW_LOCK KW_TABLE table_name KW_WITH KW_HOLD KW_IN lock_mode KW_MODE
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->variant = 1; d->object = $3; d->flags = uint32_t($7) | 4; $$ = sub(ctx, STMT_LOCK_TABLE, d); }
  | KW_SET option_scope KW_OPTION option_name EQ option_value
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->flags = uint32_t($2); d->name = $4.first; d->name2 = $4.second; d->value = $6;
        $$ = sub(ctx, STMT_SET_OPTION, d); }
  | KW_SET KW_USER                         { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_SET_USER, detail(ctx)); }
  | KW_SET KW_USER name                    { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $3; $$ = sub(ctx, STMT_SET_USER, d); }
  | KW_SET KW_USER KW_WITH KW_OPTION name  { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $5; d->flags = 1; $$ = sub(ctx, STMT_SET_USER, d); }
  | KW_SET KW_TRANSACTION KW_ISOLATION KW_LEVEL INTEGER
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->variant = 3; d->flags = 2; d->number = $5; $$ = sub(ctx, STMT_SET_CONNECTION_SETTING, d); }
  | KW_CREATE KW_VARIABLE name data_type_or_domain
      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_CREATE_VARIABLE, declaration(ctx, 0, $3, $4, nullptr, nullptr)); }
  | KW_DROP KW_VARIABLE name               { REQUIRE_LEVEL(3); $$ = sub(ctx, 32, node_of_text($3)); }
  | KW_PREPARE KW_TO KW_COMMIT             { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_PREPARE_TO_COMMIT, nullptr); }
  | KW_RELEASE KW_SAVEPOINT name_opt       { REQUIRE_LEVEL(3); $$ = sub(ctx, 23, node_of_text($3)); }
  | KW_COMMENT KW_ON comment_object KW_IS comment_value
      { REQUIRE_LEVEL(3); StatementDetail* d = static_cast<StatementDetail*>($3); d->value = $5; $$ = sub(ctx, 21, d); }
  | KW_CREATE KW_DOMAIN name as_opt column_definition_tail
      { REQUIRE_LEVEL(1); $5->name = $3; $$ = sub(ctx, 94, $5); }
  | KW_CREATE KW_DATATYPE name as_opt column_definition_tail
      { REQUIRE_LEVEL(3); $5->name = $3; $$ = sub(ctx, 94, $5); }
  | KW_CREATE KW_DBSPACE name KW_AS STRING
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $3; d->name2 = $5; $$ = sub(ctx, 0, d); }
  | KW_ALTER KW_DBSPACE name KW_ADD INTEGER
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $3; d->variant = 1; d->number = $5; $$ = sub(ctx, 34, d); }
  | KW_ALTER KW_DBSPACE name KW_RENAME STRING
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $3; d->variant = 2; d->name2 = $5; $$ = sub(ctx, 34, d); }
  | KW_CREATE KW_MESSAGE INTEGER KW_AS STRING
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->number = $3; d->name2 = $5; $$ = sub(ctx, 91, d); }
  | KW_TRIGGER KW_EVENT name trigger_values_opt
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $3; d->list = $4; $$ = sub(ctx, 146, d); }
  | KW_TRUNCATE KW_TABLE table_name        { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->object = $3; $$ = sub(ctx, 93, d); }
  | KW_VALIDATE KW_TABLE table_name        { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->object = $3; $$ = sub(ctx, 26, d); }
  | KW_VALIDATE KW_INDEX name '.' name
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->variant = 1; d->name = $3; d->name2 = $5; $$ = sub(ctx, 26, d); }
  | KW_VALIDATE KW_INDEX name
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->variant = 1; d->name2 = $3; $$ = sub(ctx, 26, d); }
  | KW_BACKUP KW_DATABASE KW_DIRECTORY STRING
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $4; $$ = sub(ctx, 136, d); }
  | KW_RESTORE KW_DATABASE STRING KW_FROM STRING
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $3; d->name2 = $5; $$ = sub(ctx, 137, d); }
  | KW_CREATE KW_DATABASE STRING database_options
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $3; d->list = $4; $$ = sub(ctx, STMT_CREATE_DATABASE, d); }
  | KW_ALTER KW_DATABASE STRING KW_MODIFY database_options
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $3; d->list = $5; $$ = sub(ctx, 118, d); }
  | KW_DROP KW_DATABASE STRING               { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $3; $$ = sub(ctx, 119, d); }
  | KW_STOP KW_DATABASE name unconditionally_opt
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $3; d->flags = $4; $$ = sub(ctx, STMT_STOP_DATABASE, d); }
  | KW_STOP IDENT unconditionally_opt
      { REQUIRE_LEVEL(3); if (!word_is($2, "engine")) parse_syntax_error(ctx, $2);
        StatementDetail* d = detail(ctx); d->flags = $3; $$ = sub(ctx, STMT_STOP_ENGINE, d); }
  | KW_READTEXT name '.' name text_arg text_arg text_arg
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->object = parse_new_table_ref(ctx, nullptr, nullptr, $2, nullptr); d->name = $4;
        d->list = list_append(ctx, list_append(ctx, list_append(ctx, nullptr, $5), $6), $7); $$ = sub(ctx, 101, d); }
  | KW_WRITETEXT name '.' name text_arg text_arg
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->object = parse_new_table_ref(ctx, nullptr, nullptr, $2, nullptr); d->name = $4;
        d->value = $5; d->value2 = $6; $$ = sub(ctx, 100, d); }
  | KW_WRITETEXT name '.' name text_arg KW_WITH KW_LOG text_arg
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->object = parse_new_table_ref(ctx, nullptr, nullptr, $2, nullptr); d->name = $4;
        d->value = $5; d->value2 = $8; d->flags = 1; $$ = sub(ctx, 100, d); }
  /* The column named with its owner: parsed so that the statement can refuse the owner part
     with its own error rather than a syntax error. */
  | KW_READTEXT name '.' name '.' name text_arg text_arg text_arg
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->object = parse_new_table_ref(ctx, $2, nullptr, $4, nullptr); d->name = $6;
        d->list = list_append(ctx, list_append(ctx, list_append(ctx, nullptr, $7), $8), $9); $$ = sub(ctx, 101, d); }
  | KW_WRITETEXT name '.' name '.' name text_arg text_arg
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->object = parse_new_table_ref(ctx, $2, nullptr, $4, nullptr); d->name = $6;
        d->value = $7; d->value2 = $8; $$ = sub(ctx, 100, d); }
  | KW_WRITETEXT name '.' name '.' name text_arg KW_WITH KW_LOG text_arg
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->object = parse_new_table_ref(ctx, $2, nullptr, $4, nullptr); d->name = $6;
        d->value = $7; d->value2 = $10; d->flags = 1; $$ = sub(ctx, 100, d); }
  | KW_INSTALL KW_JAVA install_mode KW_FROM KW_FILE STRING
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->flags = uint32_t($3); d->value = node_of_text($6); $$ = sub(ctx, 126, d); }
  | KW_REMOVE KW_JAVA KW_CLASS name_text_list
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->variant = 0; d->list = $4; $$ = sub(ctx, 127, d); }
  | KW_REMOVE KW_JAVA KW_PACKAGE name_text_list
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->variant = 1; d->list = $4; $$ = sub(ctx, 127, d); }
  | KW_WAITFOR KW_DELAY expression         { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->value = $3; $$ = sub(ctx, 150, d); }
  | KW_WAITFOR KW_TIME expression          { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->value = $3; d->flags = 1; $$ = sub(ctx, 150, d); }
  | KW_PRINT expression                    { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->value = $2; $$ = sub(ctx, 62, d); }
  | KW_PRINT expression ',' expression_list
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->value = $2; d->list = $4; $$ = sub(ctx, 62, d); }
  | KW_RAISERROR operand raiserror_args
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->value = $2; d->list = $3; $$ = sub(ctx, 63, d); }
  ;

/* A value of READTEXT and WRITETEXT: no expression, so that the values can follow each
   other without separators. */
text_arg
  : literal
  | '-' INTEGER                            { $$ = &parse_new_integer(ctx, -$2)->header; }
  | name                                   { $$ = &parse_new_name(ctx, nullptr, nullptr, $1)->header; }
  ;

install_mode
  : KW_NEW                                 { $$ = 0; }
  | KW_UPDATE                              { $$ = 1; }
  ;

raiserror_args
  : %empty                                 { $$ = nullptr; }
  | ',' expression_list                    { $$ = $2; }
  ;

lock_mode
  : KW_SHARE                               { $$ = 1; }
  | KW_EXCLUSIVE                           { $$ = 2; }
  ;

option_scope
  : %empty                                 { $$ = 0; }
  | KW_TEMPORARY                           { $$ = 1; }
  ;

option_name
  : name                                   { $$.first = nullptr; $$.second = $1; }
  | name '.' name                          { $$.first = $1; $$.second = $3; }
  ;

option_value
  : %empty                                 { $$ = parse_new_leaf(ctx, PN_NULL); }
  | expression
  | KW_ON                                  { $$ = node_of_text(parse_intern_text(ctx, PN_STRING_TEXT, "On", 2)); }
  | KW_OFF                                 { $$ = node_of_text(parse_intern_text(ctx, PN_STRING_TEXT, "Off", 3)); }
  ;

name_opt
  : %empty                                 { $$ = nullptr; }
  | name
  ;

as_opt
  : %empty
  | KW_AS
  ;

comment_object
  : KW_TABLE table_name                    { StatementDetail* d = detail(ctx); d->variant = 1; d->object = $2; $$ = d; }
  | KW_VIEW table_name                     { StatementDetail* d = detail(ctx); d->variant = 4; d->object = $2; $$ = d; }
  | KW_COLUMN name '.' name
      { StatementDetail* d = detail(ctx); d->variant = 2; d->object = parse_new_table_ref(ctx, nullptr, nullptr, $2, nullptr);
        d->name = $4; $$ = d; }
  | KW_COLUMN name '.' name '.' name
      { StatementDetail* d = detail(ctx); d->variant = 2; d->object = parse_new_table_ref(ctx, $2, nullptr, $4, nullptr);
        d->name = $6; $$ = d; }
  | KW_USER name                           { StatementDetail* d = detail(ctx); d->variant = 3; d->name = $2; $$ = d; }
  | KW_INDEX table_name                    { StatementDetail* d = detail(ctx); d->variant = 5; d->object = $2; $$ = d; }
  | KW_PROCEDURE table_name                { StatementDetail* d = detail(ctx); d->variant = 7; d->object = $2; $$ = d; }
  | KW_TRIGGER table_name                  { StatementDetail* d = detail(ctx); d->variant = 8; d->object = $2; $$ = d; }
  ;

comment_value
  : STRING                                 { $$ = node_of_text($1); }
  | KW_NULL                                { $$ = nullptr; }
  ;

/* The attributes of a domain: the data type and the column attributes that follow it. */
column_definition_tail
  : data_type_or_domain                    { $$ = parse_new_column_item(ctx, nullptr, $1.type, $1.user_type); }
  | column_definition_tail KW_NOT KW_NULL  { REQUIRE_LEVEL(3); $$ = column_null_setting(ctx, $1, COLUMN_NOT_NULL); }
  | column_definition_tail KW_NULL         { REQUIRE_LEVEL(3); $$ = column_null_setting(ctx, $1, COLUMN_NULL); }
  | column_definition_tail KW_DEFAULT default_value   { $1->default_value = $3; $$ = $1; }
  | column_definition_tail KW_CHECK '(' expression ')' { $1->check = parse_new_check(ctx, $4, nullptr, 0); $$ = $1; }
  ;

trigger_values_opt
  : %empty                                 { $$ = nullptr; }
  | '(' trigger_value_list ')'             { $$ = $2; }
  ;

trigger_value_list
  : name EQ expression                     { $$ = list_append(ctx, nullptr, call_argument(ctx, $1, $3)); }
  | trigger_value_list ',' name EQ expression   { $$ = list_append(ctx, $1, call_argument(ctx, $3, $5)); }
  ;

string_list
  : STRING                                 { $$ = list_append(ctx, nullptr, const_cast<char*>($1)); }
  | string_list ',' STRING                 { $$ = list_append(ctx, $1, const_cast<char*>($3)); }
  ;

database_options
  : %empty                                 { $$ = nullptr; }
  | database_options KW_PAGE KW_SIZE INTEGER
      { StatementDetail* o = detail(ctx); o->variant = 1; o->number = $4; $$ = list_append(ctx, $1, o); }
  | database_options KW_COLLATION STRING
      { StatementDetail* o = detail(ctx); o->variant = 2; o->name = $3; $$ = list_append(ctx, $1, o); }
  ;

unconditionally_opt
  : %empty                                 { $$ = 0; }
  | KW_UNCONDITIONALLY                     { $$ = 1; }
  ;

schema_items
  : %empty                                 { $$ = nullptr; }
  | schema_items create_table_statement    { $$ = list_append(ctx, $1, $2); }
  | schema_items create_view_statement     { $$ = list_append(ctx, $1, $2); }
  | schema_items grant_statement           { $$ = list_append(ctx, $1, $2); }
  ;

second_select_statement
  : query_expression_select order_opt
      { parse_set_query_ordering($1, $2); $$ = parse_finish_query_statement(ctx, $1, true); }
  ;

/* ---- the second dialect ----------------------------------------------------------------------- */

second_statement
  : second_select_statement                { $$ = second_select(ctx, $1); $$->marker = 1; }
  | common_statement                       { $$ = $1; $$->marker = 1; }
  | second_procedural                      { $$ = $1; $$->marker = 1; }
  | LABEL ':'                              { REQUIRE_LEVEL(3); $$ = sub(ctx, 53, node_of_text($1)); $$->marker = 1; }
  | replication_second_statement           { $$ = $1; $$->marker = 1; }
  /* object, java and administration statements */
  | admin_second_statement                 { $$ = $1; $$->marker = 1; }
  ;

second_procedural
  : KW_DECLARE name data_type_or_domain
      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_CREATE_VARIABLE, parse_add_declared_name(ctx, declaration(ctx, 0, $2, $3, nullptr, nullptr))); }
  | KW_IF expression second_statement %prec LOWER_THAN_ELSE
      { REQUIRE_LEVEL(3); $$ = sub(ctx, 36, conditional(ctx, parse_new_expression_statement(ctx, $2), $3, nullptr, nullptr)); }
  | KW_IF expression second_statement KW_ELSE second_statement
      { REQUIRE_LEVEL(3); $$ = sub(ctx, 36, conditional(ctx, parse_new_expression_statement(ctx, $2), $3, nullptr, $5)); }
  | KW_WHILE expression second_statement
      { REQUIRE_LEVEL(3); $$ = sub(ctx, 37, parse_new_loop(ctx, nullptr, $2, $3, nullptr)); }
  | KW_BEGIN second_list KW_END
      { REQUIRE_LEVEL(3); $$ = sub(ctx, 35, parse_new_compound(ctx, nullptr, $2, nullptr, 0, nullptr)); }
  | KW_GOTO name                           { REQUIRE_LEVEL(3); $$ = sub(ctx, 39, node_of_text($2)); }
  | KW_SET set_target EQ expression        { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_SET_VARIABLE, assignment(ctx, $2, $4)); }
  | KW_SET name KW_ON                      { REQUIRE_LEVEL(3); $$ = setting(ctx, $2, 1, 1); }
  | KW_SET name KW_OFF                     { REQUIRE_LEVEL(3); $$ = setting(ctx, $2, 1, 0); }
  | KW_SET name INTEGER                    { REQUIRE_LEVEL(3); $$ = setting(ctx, $2, 2, $3); }
  | KW_RETURN                              { REQUIRE_LEVEL(3); $$ = sub(ctx, 56, nullptr); }
  | KW_RETURN '(' expression ')'           { REQUIRE_LEVEL(3); $$ = sub(ctx, 56, parse_new_unary(ctx, PN_PAREN, $3)); }
  | KW_RETURN INTEGER                      { REQUIRE_LEVEL(3); $$ = sub(ctx, 56, &parse_new_integer(ctx, $2)->header); }
  | KW_EXECUTE table_name                  { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->object = $2; $$ = sub(ctx, STMT_CALL, d); }
  | KW_EXECUTE table_name second_arg_list  { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->object = $2; d->list = $3; $$ = sub(ctx, STMT_CALL, d); }
  ;

/* A procedure or trigger of the second dialect takes the rest of its batch as its body. */
second_definition
  : KW_CREATE KW_PROCEDURE table_name second_parameters_opt KW_AS second_list
      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_CREATE_PROCEDURE,
                 parse_new_procedure_head(ctx, $3, parse_link_declarations($4), nullptr, 0, parse_link_statements($6), 0, nullptr));
        $$->marker = 1; }
  | KW_CREATE KW_TRIGGER table_name KW_ON table_name KW_FOR trigger_event KW_AS second_list
      { REQUIRE_LEVEL(3); $$ = sub(ctx, 48, nullptr); $$->marker = 1;
        $$->detail = parse_new_trigger_body(ctx, $$, $3, 1, $7.code, $7.columns, 0, $5, 1, nullptr, parse_link_statements($9)); }
  ;

second_list
  : %empty                                 { $$ = nullptr; }
  | second_list second_statement           { at_line($2, @2.first_line); $$ = list_append(ctx, $1, $2); }
  | second_list ';'
  ;

second_parameters_opt
  : %empty                                 { $$ = nullptr; }
  | second_parameter_list
  | '(' second_parameter_list ')'          { $$ = $2; }
  ;

second_parameter_list
  : second_parameter                       { $$ = list_append(ctx, nullptr, $1); }
  | second_parameter_list ',' second_parameter   { $$ = list_append(ctx, $1, $3); }
  ;

second_parameter
  : name data_type_or_domain               { $$ = typed_declaration(ctx, 1, $1, $2, nullptr, 0); }
  | name data_type_or_domain EQ literal    { $$ = typed_declaration(ctx, 1, $1, $2, $4, 0); }
  | name data_type_or_domain KW_OUTPUT     { $$ = typed_declaration(ctx, 3, $1, $2, nullptr, 0); }
  ;

second_arg_list
  : second_arg                             { $$ = list_append(ctx, nullptr, $1); }
  | second_arg_list ',' second_arg         { $$ = list_append(ctx, $1, $3); }
  ;

second_arg
  : literal                                { $$ = call_argument(ctx, nullptr, $1); }
  | '-' INTEGER                            { $$ = call_argument(ctx, nullptr, &parse_new_integer(ctx, -$2)->header); }
  | name                                   { $$ = call_argument(ctx, nullptr, &parse_new_name(ctx, nullptr, nullptr, $1)->header); }
  | name EQ literal                        { $$ = call_argument(ctx, $1, $3); }
  | name EQ name                           { $$ = call_argument(ctx, $1, &parse_new_name(ctx, nullptr, nullptr, $3)->header); }
  ;

/* ---- replication and remote statements ------------------------------------------------- */

/* Statements of both dialects. */
replication_statement
  : KW_TRUNCATE table_name                 { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_TRUNCATE_SECOND, $2); }
  | KW_SYNCHRONIZE                         { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_SYNCHRONIZE, nullptr); }
  | KW_CONNECT name_opt                    { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_CONNECT, node_of_text($2)); }
  | KW_CREATE KW_PUBLICATION table_name '(' table_subset_list ')'
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->object = $3; d->list = $5; $$ = sub(ctx, STMT_CREATE_PUBLICATION, d); }
  | KW_ALTER KW_PUBLICATION table_name publication_alteration_list
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->variant = 4; d->object = $3; d->list = $4; $$ = sub(ctx, STMT_ALTER_PUBLICATION, d); }
  | KW_DROP KW_PUBLICATION table_name      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_DROP_PUBLICATION, $3); }
  | KW_CREATE KW_MIRROR mirror_head mirror_subsets_opt mirror_partition_opt mirror_type_opt mirror_concurrency_opt
    mirror_assignments_opt
      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_CREATE_MIRROR, mirror_definition(ctx, $3, $4, $5, $6, $7, $8)); }
  | KW_ALTER KW_MIRROR mirror_object mirror_alteration_list
      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_ALTER_MIRROR, mirror_alterations(ctx, $3, $4)); }
  | KW_DROP KW_MIRROR mirror_object        { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_DROP_MIRROR, $3); }
  | KW_SET KW_REMOTE name_opt KW_OPTION table_name EQ STRING
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $3; d->object = $5; d->name2 = $7; $$ = sub(ctx, STMT_SET_REMOTE_OPTION, d); }
  ;

/* Statements of the default dialect only: their first word is not reserved, or they end in
   optional parts that a following statement of a batch without separators could begin. */
replication_default_statement
  : KW_RESUME name                         { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_RESUME, node_of_text($2)); }
  | KW_EXECUTE KW_STATEMENT name           { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_EXECUTE_STATEMENT, node_of_text($3)); }
  | KW_REFRESH KW_PROXY                    { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_REFRESH_PROXY, nullptr); }
  | KW_MONITOR monitor_target              { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_MONITOR, $2); }
  | KW_START KW_REPLICATE table_list_clause     { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_START_REPLICATE, $3); }
  | KW_STOP KW_REPLICATE table_list_clause      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_STOP_REPLICATE, $3); }
  | KW_REPLICATE table_list_clause              { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_REPLICATE, $2); }
  | KW_PASSTHROUGH table_list_clause            { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_PASSTHROUGH, $2); }
  | KW_PASSTHROUGH KW_STOP table_list_clause    { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_PASSTHROUGH_STOP, $3); }
  | KW_ALTER KW_REMOTE KW_CONFLICT name expression
      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_ALTER_REMOTE, remote_alteration(ctx, 0, $4, $5, nullptr)); }
  | KW_ALTER KW_REMOTE KW_CONNECTION name expression remote_definer_opt
      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_ALTER_REMOTE, remote_alteration(ctx, 1, $4, $5, $6)); }
  | KW_ALTER KW_REMOTE KW_DATA name         { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_ALTER_REMOTE, remote_alteration(ctx, 2, $4, nullptr, nullptr)); }
  | KW_ALTER KW_REMOTE KW_DATA name expression
      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_ALTER_REMOTE, remote_alteration(ctx, 2, $4, $5, nullptr)); }
  | KW_ALTER KW_REMOTE KW_DATABASE name     { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_ALTER_REMOTE, remote_alteration(ctx, 3, $4, nullptr, nullptr)); }
  | KW_ALTER KW_REMOTE KW_CONSOLIDATE name  { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_ALTER_REMOTE, remote_alteration(ctx, 4, $4, nullptr, nullptr)); }
  | KW_ALTER KW_REMOTE KW_CONSTRAINTS name  { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_ALTER_REMOTE, remote_alteration(ctx, 5, $4, nullptr, nullptr)); }
  | KW_SUBTRANSACTION KW_ROLLBACK          { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_SUBTRANSACTION, nullptr); }
  | KW_SUBTRANSACTION subtransaction_only_opt KW_FOR KW_CLIENT KW_TO table_name_list paren_expression_opt
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->flags = uint32_t($2); d->list = $6; d->value = $7; $$ = sub(ctx, STMT_SUBTRANSACTION, d); }
  | KW_SUBTRANSACTION subtransaction_only_opt KW_FOR name_text_list
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->variant = 1; d->flags = uint32_t($2); d->list2 = $4; $$ = sub(ctx, STMT_SUBTRANSACTION, d); }
  ;

/* The second dialect's DECLARE of several variables at once: a declaration block. */
replication_second_statement
  : KW_DECLARE second_declaration ',' second_declaration_list
      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_DECLARATION_BLOCK, parse_new_compound(ctx, nullptr, list_prepend_declaration(ctx, $4, $2), nullptr, 0, nullptr)); }
  ;

second_declaration
  : name data_type_or_domain               { $$ = declaration(ctx, 0, $1, $2, nullptr, nullptr); }
  ;

second_declaration_list
  : second_declaration                     { $$ = list_append(ctx, nullptr, $1); $$->value = 1; }
  | second_declaration_list ',' second_declaration
      { ListCell* c = list_append(ctx, nullptr, $3); c->value = 1; $$ = list_append_cell($1, c); }
  ;

monitor_target
  : %empty                                 { $$ = detail(ctx); }
  | KW_QUERY KW_CACHE                      { $$ = detail(ctx); $$->variant = 1; }
  | KW_QUERY KW_TEMPORARY KW_TABLES        { $$ = detail(ctx); $$->variant = 2; }
  | KW_QUERY KW_TABLES table_name          { $$ = detail(ctx); $$->variant = 2; $$->object = $3; }
  | KW_RESET KW_ALL                        { $$ = detail(ctx); $$->variant = 4; }
  ;

/* TABLE t [(columns)] [WHERE condition] [PARTITION BY expression] */
table_subset
  : KW_TABLE table_name column_names_opt subset_where_opt subset_partition_opt
      { $$ = detail(ctx); $$->object = $2; $$->list = $3; $$->value = $4; $$->value2 = $5; }
  ;

subset_where_opt
  : %empty                                 { $$ = nullptr; }
  | KW_WHERE expression                    { $$ = $2; }
  ;

subset_partition_opt
  : %empty                                 { $$ = nullptr; }
  | KW_PARTITION KW_BY expression          { $$ = $3; }
  ;

table_subset_list
  : table_subset                           { $$ = list_append(ctx, nullptr, $1); }
  | table_subset_list ',' table_subset     { $$ = list_append(ctx, $1, $3); }
  ;

/* Alterations: the variant is the alteration's kind. */
publication_alteration
  : KW_ADD table_subset                    { $$ = subset_alteration(ctx, 11, $2); }
  | KW_MODIFY table_subset                 { $$ = subset_alteration(ctx, 1, $2); }
  | KW_DELETE table_subset                 { $$ = subset_alteration(ctx, 2, $2); }
  | KW_RENAME name                         { $$ = detail(ctx); $$->variant = 7; $$->name = $2; }
  | KW_RENAME name KW_TO name              { $$ = detail(ctx); $$->variant = 8; $$->name = $2; $$->name2 = $4; }
  ;

publication_alteration_list
  : publication_alteration                 { $$ = list_append(ctx, nullptr, $1); }
  | publication_alteration_list ',' publication_alteration   { $$ = list_append(ctx, $1, $3); }
  ;

/* The object of a mirror: the variant is its kind (0 table, 1 index, 2 partition). */
mirror_object
  : KW_TABLE table_name                    { $$ = detail(ctx); $$->object = $2; }
  | KW_INDEX table_name                    { $$ = detail(ctx); $$->variant = 1; $$->object = $2; }
  | KW_PARTITION table_name                { $$ = detail(ctx); $$->variant = 2; $$->object = $2; }
  ;

mirror_head
  : KW_TABLE table_name                    { $$ = detail(ctx); $$->object = $2; }
  | KW_INDEX table_name                    { $$ = detail(ctx); $$->variant = 1; $$->object = $2; }
  | KW_PARTITION mirror_value KW_USING table_name
      { $$ = detail(ctx); $$->variant = 2; $$->value = $2; $$->object = $4; }
  ;

/* A value before a bracketed part: a literal or a bracketed expression, so that the bracket
   after it cannot be read as a call. */
mirror_value
  : literal
  | '(' expression ')'                     { $$ = parse_new_unary(ctx, PN_PAREN, $2); }
  ;

mirror_subsets_opt
  : %empty                                 { $$ = nullptr; }
  | '(' table_subset_list ')'              { $$ = $2; }
  ;

mirror_partition_opt
  : %empty                                 { $$ = nullptr; }
  | KW_PARTITION expression                { $$ = $2; }
  ;

mirror_type_opt
  : %empty                                 { $$ = nullptr; }
  | KW_TYPE expression                     { $$ = $2; }
  ;

mirror_concurrency_opt
  : %empty                                 { $$ = nullptr; }
  | KW_CONCURRENCY expression              { $$ = $2; }
  ;

mirror_assignments_opt
  : %empty                                 { $$ = nullptr; }
  | KW_OPTION mirror_assignment_list       { $$ = $2; }
  ;

mirror_assignment
  : name EQ expression                     { $$ = call_argument(ctx, $1, $3); }
  ;

mirror_assignment_list
  : mirror_assignment                      { $$ = list_append(ctx, nullptr, $1); }
  | mirror_assignment_list ',' mirror_assignment   { $$ = list_append(ctx, $1, $3); }
  ;

mirror_alteration
  : publication_alteration
  | KW_PARTITION expression                { $$ = detail(ctx); $$->variant = 12; $$->value = $2; }
  | KW_TYPE expression                     { $$ = detail(ctx); $$->variant = 13; $$->value = $2; }
  | KW_CONCURRENCY expression              { $$ = detail(ctx); $$->variant = 14; $$->value = $2; }
  | KW_ADD KW_OPTION mirror_assignment     { $$ = detail(ctx); $$->variant = 15; $$->record = $3; }
  | KW_MODIFY KW_OPTION mirror_assignment  { $$ = detail(ctx); $$->variant = 16; $$->record = $3; }
  | KW_DELETE KW_ALL                       { $$ = detail(ctx); $$->variant = 17; }
  | KW_DELETE KW_OPTION name               { $$ = detail(ctx); $$->variant = 17; $$->name = $3; }
  | KW_OPTION mirror_assignment            { $$ = detail(ctx); $$->variant = 18; $$->list = list_append(ctx, nullptr, $2); }
  ;

mirror_alteration_list
  : mirror_alteration                      { $$ = list_append(ctx, nullptr, $1); }
  | mirror_alteration_list ',' mirror_alteration   { $$ = list_append(ctx, $1, $3); }
  | mirror_alteration_list ',' mirror_assignment   { $$ = $1; extend_option_list(ctx, $1, static_cast<CallArgument*>($3)); }
  ;

/* [TO tables] [(expression)] [FOR names] [WITH DATATYPE] */
table_list_clause
  : list_tables_opt paren_expression_opt list_names_opt list_data_opt
      { $$ = detail(ctx); $$->list = $1; $$->value = $2; $$->list2 = $3; $$->flags = uint32_t($4); }
  ;

list_tables_opt
  : %empty                                 { $$ = nullptr; }
  | KW_TO table_name_list                  { $$ = $2; }
  ;

list_names_opt
  : %empty                                 { $$ = nullptr; }
  | KW_FOR name_text_list                  { $$ = $2; }
  ;

list_data_opt
  : %empty                                 { $$ = 0; }
  | KW_WITH KW_DATATYPE                    { $$ = 1; }
  ;

paren_expression_opt
  : %empty                                 { $$ = nullptr; }
  | '(' expression ')'                     { $$ = $2; }
  ;

table_name_list
  : table_name                             { $$ = list_append(ctx, nullptr, $1); }
  | table_name_list ',' table_name         { $$ = list_append(ctx, $1, $3); }
  ;

remote_definer_opt
  : %empty                                 { $$ = nullptr; }
  | KW_DEFINER expression                  { $$ = $2; }
  ;

subtransaction_only_opt
  : %empty                                 { $$ = 0; }
  | KW_ONLY                                { $$ = 2; }
  ;

/* ---- object, java and administration statements ---------------------------------------------- */

/* Statements of both dialects. */
admin_statement
  : KW_ALTER KW_CACHE KW_UNIQUEIDENTIFIER KW_MODIFIED
      { REQUIRE_LEVEL(3); $$ = sub(ctx, 128, nullptr); }
  | KW_CREATE KW_OBJECT name object_reference_opt object_months_opt object_using_opt
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $3; d->record = $4; d->name2 = $5; d->value = node_of_text($6);
        $$ = sub(ctx, 129, d); }
  | KW_ALTER KW_OBJECT name KW_MONTHS STRING KW_USING STRING read_only_opt
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $3; d->name2 = $5; d->value = node_of_text($7); d->flags = uint32_t($8);
        $$ = sub(ctx, 130, d); }
  | KW_DROP KW_OBJECT name                 { REQUIRE_LEVEL(3); $$ = sub(ctx, 131, node_of_text($3)); }
  | KW_GRANT KW_OBJECT name KW_TO name
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $3; d->name2 = $5; $$ = sub(ctx, 132, d); }
  | KW_GRANT KW_OBJECT name KW_TO name KW_REMOTE KW_GROUP_MEMBERSHIP name
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $3; d->name2 = $5; d->record = node_of_text($8); $$ = sub(ctx, 132, d); }
  | KW_GRANT KW_OBJECT name KW_TO name KW_REMOTE KW_GROUP_MEMBERSHIP name KW_IDENTIFIED KW_BY secret_form_opt secret_value
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $3; d->name2 = $5; d->record = node_of_text($8);
        d->flags = uint32_t($11); d->value = $12; $$ = sub(ctx, 132, d); }
  | KW_REVOKE KW_OBJECT name KW_TO name
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $3; d->name2 = $5; $$ = sub(ctx, 133, d); }
  | KW_START KW_JAVA                       { REQUIRE_LEVEL(3); $$ = sub(ctx, 134, nullptr); }
  | KW_STOP KW_JAVA                        { REQUIRE_LEVEL(3); $$ = sub(ctx, 135, nullptr); }
  | KW_START KW_DATABASE STRING start_as_opt partial_opt
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $3; d->name2 = $4; d->flags = uint32_t($5); $$ = sub(ctx, 138, d); }
  | KW_ALTER KW_CONNECTION KW_SET KW_SIZE unsigned_number
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->number = $5; $$ = sub(ctx, 142, d); }
  | KW_ALTER KW_CONSOLIDATE KW_DELETE      { REQUIRE_LEVEL(3); $$ = sub(ctx, 147, nullptr); }
  | KW_ALTER IDENT KW_DELETE
      { if (!text_is(ctx, $2, "archive")) parse_syntax_error(ctx, $2);
        REQUIRE_LEVEL(3); $$ = sub(ctx, 148, nullptr); }
  | KW_SET KW_PATH name_text_list
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->list = $3; $$ = sub(ctx, 149, d); }
  | KW_STOP KW_SUBTRANS subtrans_tables_opt subtrans_value_opt subtrans_names_opt subtrans_with_opt unconditionally_opt
      { REQUIRE_LEVEL(3); // UNCONDITIONALLY belongs to the form without a value: it could not be written back otherwise
        if ($4 != nullptr && $7 != 0) parse_syntax_error(ctx, nullptr);
        StatementDetail* d = detail(ctx); d->list = $3; d->value = $4; d->list2 = $5;
        d->flags = uint32_t($6) | ($7 != 0 ? 4u : 0u); $$ = sub(ctx, 153, d); }
  | KW_ALTER KW_COLUMN column_statistics_target signed_number ',' expression ',' signed_number ',' signed_number ','
      byte_string ',' byte_string
      { REQUIRE_LEVEL(3); if ($4 < -32768 || $4 > 32767) parse_syntax_error(ctx, nullptr);
        StatementDetail* d = $3; d->number = $4; d->value = $6;
        d->list = list_append(ctx, list_append(ctx, nullptr, parse_new_integer(ctx, $8)), parse_new_integer(ctx, $10));
        d->list2 = list_append(ctx, list_append(ctx, nullptr, $12), $14);
        $$ = sub(ctx, 155, d); }
  ;

/* The logged block of the default dialect: statements ended by ';'. */
admin_default_statement
  : KW_BEGIN KW_LOG statements_only KW_END KW_FORCE KW_LOG
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->record = $3; $$ = sub(ctx, 152, d); }
  ;

/* The logged block of the second dialect: statements one after the other. */
admin_second_statement
  : KW_BEGIN KW_LOG second_list KW_END KW_FORCE KW_LOG
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->record = parse_link_statements($3); $$ = sub(ctx, 152, d); }
  ;

/* REFERENCE 'text' ON|OFF: a record of the text (name) and the switch (flags bit 0). */
object_reference_opt
  : %empty                                 { $$ = nullptr; }
  | KW_REFERENCE STRING on_off
      { StatementDetail* r = detail(ctx); r->name = $2; r->flags = uint32_t($3); $$ = r; }
  ;

object_months_opt
  : %empty                                 { $$ = nullptr; }
  | KW_MONTHS STRING                       { $$ = $2; }
  ;

object_using_opt
  : %empty                                 { $$ = nullptr; }
  | KW_USING STRING                        { $$ = $2; }
  ;

read_only_opt
  : %empty                                 { $$ = 0; }
  | KW_READ KW_ONLY                        { $$ = 1; }
  ;

on_off
  : KW_ON                                  { $$ = 1; }
  | KW_OFF                                 { $$ = 0; }
  ;

secret_form_opt
  : %empty                                 { $$ = 0; }
  | KW_SMALLINT                            { $$ = 1; }
  ;

/* A secret is written back as a hexadecimal literal: the bytes of any literal form are kept
   as one string. */
secret_value
  : STRING                                 { $$ = node_of_text(admin_string_of(ctx, $1)); }
  | HEX_INT                                { $$ = node_of_text(admin_string_of(ctx, $1)); }
  | BINARY_TEXT                            { $$ = node_of_text(admin_string_of(ctx, $1)); }
  | PARAM                                  { $$ = &parse_new_parameter(ctx, nullptr)->header; }
  | HOST_VAR                               { $$ = &parse_find_or_add_parameter(ctx, $1)->header; }
  ;

start_as_opt
  : %empty                                 { $$ = nullptr; }
  | KW_AS name                             { $$ = $2; }
  ;

partial_opt
  : %empty                                 { $$ = 0; }
  | KW_PARTIAL on_off                      { $$ = $2; }
  ;

/* A size written back as an unsigned decimal: an integer, or an exact literal up to 2^32 - 1. */
unsigned_number
  : INTEGER
      { if ($1 < 0) parse_syntax_error(ctx, nullptr);
        $$ = $1; }
  | DECIMAL
      { if (!dec_fits_uint32($1)) parse_syntax_error(ctx, nullptr);
        $$ = dec_to_int64($1); }
  ;

signed_number
  : INTEGER                                { $$ = $1; }
  | '-' INTEGER                            { $$ = -int64_t($2); }
  | '-' DECIMAL
      { // the one negative integer whose magnitude is no integer literal
        if (!dec_fits_int64($2) || dec_to_int64($2) != 2147483648LL) parse_syntax_error(ctx, nullptr);
        $$ = -2147483648LL; }
  ;

subtrans_tables_opt
  : %empty                                 { $$ = nullptr; }
  | KW_CLIENT KW_TO subtrans_table_list    { $$ = $3; }
  ;

subtrans_table_list
  : table_name                             { $$ = list_append(ctx, nullptr, $1); }
  | subtrans_table_list ',' table_name     { $$ = list_append(ctx, $1, $3); }
  ;

subtrans_value_opt
  : %empty                                 { $$ = nullptr; }
  | '(' expression ')'                     { $$ = $2; }
  ;

/* Written with FOR after a table list and with USER without one; either reads back. */
subtrans_names_opt
  : %empty                                 { $$ = nullptr; }
  | KW_FOR name_text_list                  { $$ = $2; }
  | KW_USER name_text_list                 { $$ = $2; }
  ;

subtrans_with_opt
  : %empty                                 { $$ = 0; }
  | KW_WITH KW_DATATYPE                    { $$ = 1; }
  ;

/* [owner.]table.column: the table in the object field, the column as the name. */
column_statistics_target
  : name '.' name
      { $$ = detail(ctx); $$->object = parse_new_table_ref(ctx, nullptr, nullptr, $1, nullptr); $$->name = $3; }
  | name '.' name '.' name
      { $$ = detail(ctx); $$->object = parse_new_table_ref(ctx, $1, nullptr, $3, nullptr); $$->name = $5; }
  ;

byte_string
  : STRING                                 { $$ = node_of_text(admin_bytes_of(ctx, $1)); }
  | HEX_INT                                { $$ = node_of_text(admin_bytes_of(ctx, $1)); }
  | BINARY_TEXT                            { $$ = node_of_text(admin_bytes_of(ctx, $1)); }
  ;

/* ---- queries ---------------------------------------------------------------------------- */

select_statement
  : query_expression order_opt
      { parse_set_query_ordering($1, $2); $$ = parse_finish_query_statement(ctx, $1, true); }
  ;

query_expression
  : query_term
  | query_expression KW_UNION all_opt query_term
      { $$ = &parse_new_set_operation(ctx, SETOP_UNION, $3 != 0, $1, $4)->common.header; }
  | query_expression KW_EXCEPT all_opt query_term
      { REQUIRE_LEVEL(1); $$ = &parse_new_set_operation(ctx, SETOP_EXCEPT, $3 != 0, $1, $4)->common.header; }
  ;

query_term
  : query_primary
  | query_term KW_INTERSECT all_opt query_primary
      { REQUIRE_LEVEL(1); $$ = &parse_new_set_operation(ctx, SETOP_INTERSECT, $3 != 0, $1, $4)->common.header; }
  ;

query_primary
  : query_spec
  | '(' query_expression ')'                { $$ = parenthesised_query($2); }
  ;

/* A query expression that starts with SELECT. Subqueries, derived tables and the query
   form of INSERT take this form: a bracket there opens a bracketed expression, a nested
   table expression or the column list, so "((q))" reads as a bracketed subquery. */
query_expression_select
  : query_term_select
  | query_expression_select KW_UNION all_opt query_term
      { $$ = &parse_new_set_operation(ctx, SETOP_UNION, $3 != 0, $1, $4)->common.header; }
  | query_expression_select KW_EXCEPT all_opt query_term
      { REQUIRE_LEVEL(1); $$ = &parse_new_set_operation(ctx, SETOP_EXCEPT, $3 != 0, $1, $4)->common.header; }
  ;

query_term_select
  : query_spec
  | query_term_select KW_INTERSECT all_opt query_primary
      { REQUIRE_LEVEL(1); $$ = &parse_new_set_operation(ctx, SETOP_INTERSECT, $3 != 0, $1, $4)->common.header; }
  ;

all_opt
  : %empty                                 { $$ = 0; }
  | KW_ALL                                 { $$ = 1; }
  | KW_DISTINCT                            { REQUIRE_LEVEL(2); $$ = 0; }
  ;

query_spec
  : KW_SELECT distinct_opt row_limit_opt select_list into_opt from_opt where_opt group_opt having_opt
      { $$ = &parse_new_query_spec(ctx, $2, $3, $4, $5, $6, $7, $8, $9, parse_node_line(ctx))->common.header; }
  ;

distinct_opt
  : %empty                                 { $$ = 0; }
  | KW_ALL                                 { $$ = 1; }
  | KW_DISTINCT                            { $$ = 2; }
  ;

row_limit_opt
  : %empty                                 { $$ = nullptr; }
  | KW_TOP INTEGER
      { REQUIRE_LEVEL(3);
        if ($2 < 1 || $2 > 32767) parse_raise_text(ctx, ERR_ROW_LIMIT_RANGE, nullptr);
        $$ = parse_new_row_limit(ctx, &parse_new_integer(ctx, $2)->header, nullptr); $$->form = 2; }
  | KW_FIRST                               { REQUIRE_LEVEL(3); $$ = parse_new_row_limit(ctx, &parse_new_integer(ctx, 1)->header, nullptr); $$->form = 1; }
  ;

select_list
  : select_item                            { $$ = list_append(ctx, nullptr, $1); }
  | select_list ',' select_item            { $$ = list_append(ctx, $1, $3); }
  ;

select_item
  : '*'                                    { $$ = &parse_new_name(ctx, nullptr, nullptr, "*")->header; }
  | name '.' '*'                           { $$ = &parse_new_name(ctx, nullptr, $1, "*")->header; }
  | expression alias_opt                   { $$ = parse_new_select_item(ctx, $1, node_of_text($2)); }
  ;

alias_opt
  : %empty                                 { $$ = nullptr; }
  | name
  | KW_AS name                             { $$ = $2; }
  | KW_AS STRING                           { REQUIRE_LEVEL(3); $$ = $2; }
  ;

into_opt
  : %empty                                 { $$ = nullptr; }
  | KW_INTO name_list                      { $$ = $2; }
  | KW_INTO TEMP_NAME                      { REQUIRE_LEVEL(3); $$ = list_append(ctx, nullptr, parse_new_name(ctx, nullptr, nullptr, $2)); }
  ;

from_opt
  : %empty                                 { $$ = nullptr; }
  | KW_FROM from_list                      { $$ = $2; }
  ;

from_list
  : table_expression
  | from_list ',' table_expression         { $$ = &parse_new_join(ctx, JOIN_COMMA, $1, $3, nullptr)->common.header; }
  ;

table_expression
  : from_item
  | table_expression join_kind KW_JOIN from_item join_condition
      { REQUIRE_LEVEL(1); $$ = &parse_new_join(ctx, $2, $1, $4, $5)->common.header; }
  | table_expression KW_NATURAL join_kind KW_JOIN from_item
      { REQUIRE_LEVEL(2); $$ = &parse_new_join(ctx, $3 + 1, $1, $5, nullptr)->common.header; }
  | table_expression KW_KEY join_kind KW_JOIN from_item
      { REQUIRE_LEVEL(3); $$ = &parse_new_join(ctx, $3 + 2, $1, $5, nullptr)->common.header; }
  | table_expression KW_CROSS KW_JOIN from_item
      { REQUIRE_LEVEL(2); $$ = &parse_new_join(ctx, JOIN_CROSS, $1, $4, nullptr)->common.header; }
  ;

join_kind
  : %empty                                 { $$ = JOIN_INNER; }
  | KW_INNER                               { $$ = JOIN_INNER; }
  | KW_LEFT                                { $$ = JOIN_LEFT; }
  | KW_LEFT KW_OUTER                       { $$ = JOIN_LEFT; }
  | KW_RIGHT                               { $$ = JOIN_RIGHT; }
  | KW_RIGHT KW_OUTER                      { $$ = JOIN_RIGHT; }
  | KW_FULL                                { REQUIRE_LEVEL(2); $$ = JOIN_FULL; }
  | KW_FULL KW_OUTER                       { REQUIRE_LEVEL(2); $$ = JOIN_FULL; }
  ;

join_condition
  : %empty                                 { REQUIRE_LEVEL(3); $$ = nullptr; }
  | KW_ON expression                       { $$ = $2; }
  ;

from_item
  : table_name correlation_opt             { $1->correlation = $2; $$ = &parse_new_from_item(ctx, $1)->common.header; }
  | table_name correlation_opt KW_WINDOW_CALL index_hints ')'
      { REQUIRE_LEVEL(3); $1->correlation = $2; set_index_hints(ctx, $1, uint32_t($4));
        $$ = &parse_new_from_item(ctx, $1)->common.header; }
  | '(' query_expression_select ')' correlation_opt
      { TableRefNode* t = parse_new_table_ref(ctx, nullptr, nullptr, nullptr, nullptr);
        t->derived_query = parenthesised_query($2); t->correlation = $4; t->ref_flags |= 0x100;
        $$ = &parse_new_from_item(ctx, t)->common.header; }
  | '(' from_list ')'                      { REQUIRE_LEVEL(3); $$ = $2; ++reinterpret_cast<QueryCommon*>($2)->paren_count; }
  ;

table_name
  : name                                   { $$ = parse_new_table_ref(ctx, nullptr, nullptr, $1, nullptr); }
  | name '.' name                          { $$ = parse_new_table_ref(ctx, $1, nullptr, $3, nullptr); }
  | TEMP_NAME                              { REQUIRE_LEVEL(3); $$ = parse_new_table_ref(ctx, nullptr, nullptr, $1, nullptr); }
  ;

/* Index hints WITH ( ... ): one word for each of four slots, packed one byte a slot
   (the slot's value + 1; 0 where the slot is not given). */
index_hints
  : index_hint
  | index_hints index_hint                 { $$ = merge_index_hint(ctx, $1, $2); }
  ;

index_hint
  : KW_RELOCATE                            { $$ = hint_word(0, 0); }
  | KW_RANGE                               { $$ = hint_word(0, 1); }
  | KW_REPLICATE                           { $$ = hint_word(0, 2); }
  | KW_REDIRECT                            { $$ = hint_word(1, 0); }
  | KW_RAW                                 { $$ = hint_word(1, 1); }
  | KW_REFRESH                             { $$ = hint_word(1, 2); }
  | KW_SUBTRANSACTION                      { $$ = hint_word(1, 3); }
  | KW_REQUIRED                            { $$ = hint_word(2, 1); }
  | KW_RESET                               { $$ = hint_word(2, 2); }
  | KW_RECURSIVE                           { $$ = hint_word(3, 1); }
  ;

correlation_opt
  : %empty                                 { $$ = nullptr; }
  | name
  | KW_AS name                             { $$ = $2; }
  ;

where_opt
  : %empty                                 { $$ = nullptr; }
  | KW_WHERE expression                    { $$ = $2; }
  ;

group_opt
  : %empty                                 { $$ = nullptr; }
  | KW_GROUP KW_BY expression_list         { $$ = $3; }
  /* the grouping marker leads the list; the query block that receives it takes it out */
  | KW_GROUP KW_BY KW_ROLLUP expression_list
      { REQUIRE_LEVEL(2); $$ = list_prepend(ctx, $4, parse_new_leaf(ctx, PN_GROUPING_ROLLUP)); }
  | KW_GROUP KW_BY KW_CUBE expression_list
      { REQUIRE_LEVEL(2); $$ = list_prepend(ctx, $4, parse_new_leaf(ctx, PN_GROUPING_CUBE)); }
  ;

having_opt
  : %empty                                 { $$ = nullptr; }
  | KW_HAVING expression                   { $$ = $2; }
  ;

order_opt
  : %empty                                 { $$ = nullptr; }
  | KW_ORDER KW_BY order_item_list         { $$ = $3; }
  ;

order_item_list
  : order_list
  ;

order_list
  : expression direction_opt
      { $$ = list_append(ctx, nullptr, $1); $$->value = uint16_t($2); }
  | order_list ',' expression direction_opt
      { ListCell* c = list_append(ctx, nullptr, $3); c->value = uint16_t($4); $$ = list_append_cell($1, c); }
  ;

direction_opt
  : %empty                                 { $$ = 1; }
  | KW_ASC                                 { $$ = 1; }
  | KW_DESC                                { $$ = 2; }
  ;

/* ---- expressions -------------------------------------------------------------------------- */

expression
  : operand
  | expression KW_OR expression            { $$ = binary(ctx, PN_OR, $1, $3); }
  | expression KW_AND expression           { $$ = binary(ctx, PN_AND, $1, $3); }
  | KW_NOT expression                      { $$ = parse_new_unary(ctx, PN_NOT, $2); }
  | operand comparison_op comparison_rhs   { $$ = binary(ctx, $2, $1, $3); }
  | operand KW_IS KW_NULL                  { $$ = parse_new_unary(ctx, PN_IS_NULL, $1); }
  | operand KW_IS KW_NOT KW_NULL           { $$ = parse_new_unary(ctx, PN_NOT, parse_new_unary(ctx, PN_IS_NULL, $1)); }
  | operand KW_IS KW_TRUE                  { REQUIRE_LEVEL(2); $$ = parse_new_unary(ctx, PN_IS_TRUE, $1); }
  | operand KW_IS KW_FALSE                 { REQUIRE_LEVEL(2); $$ = parse_new_unary(ctx, PN_IS_FALSE, $1); }
  | operand KW_IS KW_UNKNOWN               { REQUIRE_LEVEL(2); $$ = parse_new_unary(ctx, PN_IS_UNKNOWN, $1); }
  | operand KW_IS KW_NOT KW_TRUE           { REQUIRE_LEVEL(2); $$ = parse_new_unary(ctx, PN_NOT, parse_new_unary(ctx, PN_IS_TRUE, $1)); }
  | operand KW_IS KW_NOT KW_FALSE          { REQUIRE_LEVEL(2); $$ = parse_new_unary(ctx, PN_NOT, parse_new_unary(ctx, PN_IS_FALSE, $1)); }
  | operand KW_IS KW_NOT KW_UNKNOWN        { REQUIRE_LEVEL(2); $$ = parse_new_unary(ctx, PN_NOT, parse_new_unary(ctx, PN_IS_UNKNOWN, $1)); }
  | operand KW_BETWEEN operand KW_AND operand
      { $$ = parse_new_ternary(ctx, PN_BETWEEN, $1, $3, $5); }
  | operand KW_NOT KW_BETWEEN operand KW_AND operand
      { $$ = parse_new_unary(ctx, PN_NOT, parse_new_ternary(ctx, PN_BETWEEN, $1, $4, $6)); }
  | operand KW_LIKE operand escape_opt     { $$ = parse_new_ternary(ctx, PN_LIKE, $1, $3, $4); }
  | operand KW_NOT KW_LIKE operand escape_opt
      { $$ = parse_new_unary(ctx, PN_NOT, parse_new_ternary(ctx, PN_LIKE, $1, $4, $5)); }
  | operand KW_IN '(' expression_list ')'  { $$ = binary(ctx, PN_IN_LIST, $1, list_node($4)); }
  | operand KW_NOT KW_IN '(' expression_list ')'
      { $$ = parse_new_unary(ctx, PN_NOT, binary(ctx, PN_IN_LIST, $1, list_node($5))); }
  | operand KW_IN subquery
      { parse_require_single_column(ctx, $3); $$ = binary(ctx, PN_EQ, $1, parse_new_unary(ctx, PN_SOME, $3)); }
  | operand KW_NOT KW_IN subquery
      { parse_require_single_column(ctx, $4);
        $$ = parse_new_unary(ctx, PN_NOT, binary(ctx, PN_EQ, $1, parse_new_unary(ctx, PN_SOME, $4))); }
  | KW_EXISTS subquery                     { $$ = parse_new_unary(ctx, PN_EXISTS, $2); }
  /* the trigger event tests: special constants */
  | KW_INSERTING                           { REQUIRE_LEVEL(3); $$ = special_constant(ctx, SPECIAL_INSERTING); }
  | KW_UPDATING                            { REQUIRE_LEVEL(3); $$ = special_constant(ctx, SPECIAL_UPDATING); }
  | KW_DELETING                            { REQUIRE_LEVEL(3); $$ = special_constant(ctx, SPECIAL_DELETING); }
  | operand STAR_EQ operand                { REQUIRE_LEVEL(3); $$ = binary(ctx, PN_OLD_LEFT_OUTER, $1, $3); }
  | operand EQ_STAR operand                { REQUIRE_LEVEL(3); $$ = binary(ctx, PN_OLD_RIGHT_OUTER, $1, $3); }
  ;

comparison_rhs
  : operand
  | quantifier subquery                    { parse_require_single_column(ctx, $2); $$ = parse_new_unary(ctx, $1, $2); }
  ;

quantifier
  : KW_ALL                                 { $$ = PN_ALL; }
  | KW_ANY                                 { $$ = PN_SOME; }
  | KW_SOME                                { $$ = PN_SOME; }
  ;

comparison_op
  : EQ                                     { $$ = PN_EQ; }
  | EQ_EQ                                  { REQUIRE_LEVEL(3); $$ = PN_EQ; }
  | NE                                     { $$ = PN_NE; }
  | GT                                     { $$ = PN_GT; }
  | GE                                     { $$ = PN_GE; }
  | LT                                     { $$ = PN_LT; }
  | LE                                     { $$ = PN_LE; }
  ;

escape_opt
  : %empty                                 { $$ = nullptr; }
  | KW_ESCAPE operand                      { $$ = $2; }
  ;

subquery
  : '(' query_expression_select ')'               { $$ = parenthesised_query($2); }
  ;

operand
  : primary
  | operand '+' operand                    { $$ = binary(ctx, PN_ADD, $1, $3); }
  | operand '-' operand                    { $$ = binary(ctx, PN_SUBTRACT, $1, $3); }
  | operand '*' operand                    { $$ = binary(ctx, PN_MULTIPLY, $1, $3); }
  | operand '/' operand                    { $$ = binary(ctx, PN_DIVIDE, $1, $3); }
  | operand '%' operand                    { REQUIRE_LEVEL(3); $$ = binary(ctx, PN_MODULO, $1, $3); }
  | operand '&' operand                    { REQUIRE_LEVEL(3); $$ = binary(ctx, PN_BIT_AND, $1, $3); }
  | operand '|' operand                    { REQUIRE_LEVEL(3); $$ = binary(ctx, PN_BIT_OR, $1, $3); }
  | operand '^' operand                    { REQUIRE_LEVEL(3); $$ = binary(ctx, PN_BIT_XOR, $1, $3); }
  | operand CONCAT operand                 { REQUIRE_LEVEL(1); $$ = binary(ctx, PN_CONCAT, $1, $3); }
  | '-' operand %prec UMINUS               { $$ = parse_new_unary(ctx, PN_NEGATE, $2); }
  | '+' operand %prec UMINUS               { $$ = $2; }
  | '~' operand                            { REQUIRE_LEVEL(3); $$ = parse_new_unary(ctx, PN_BIT_NOT, $2); }
  ;

primary
  : literal
  | column_ref
  | '(' expression ')'                     { $$ = parse_new_unary(ctx, PN_PAREN, $2); }
  /* the IF expression, always bracketed: a bare IF would begin the next statement of a
     second-dialect batch after an assignment without a value */
  | '(' KW_IF expression KW_THEN expression KW_ENDIF ')'
      { REQUIRE_LEVEL(3); $$ = parse_new_ternary(ctx, PN_IF_EXPR, $3, $5, nullptr); }
  | '(' KW_IF expression KW_THEN expression KW_ELSE expression KW_ENDIF ')'
      { REQUIRE_LEVEL(3); $$ = parse_new_ternary(ctx, PN_IF_EXPR, $3, $5, $7); }
  | subquery                               { parse_require_single_column(ctx, $1); $$ = $1; }
  | case_expression
  | KW_CAST '(' expression KW_AS data_type ')'
      { REQUIRE_LEVEL(1); $$ = cast_node(ctx, $3, $5); }
  /* the second dialect's form of CAST, with an optional style */
  | KW_CONVERT '(' data_type ',' expression ')'
      { REQUIRE_LEVEL(3); $$ = cast_node(ctx, $5, $3); }
  | KW_CONVERT '(' data_type ',' expression ',' expression ')'
      { REQUIRE_LEVEL(3); $$ = cast_node(ctx, $5, $3); reinterpret_cast<OperatorNode*>($$)->operand[1] = $7; }
  | name '(' ')'
      { $$ = &parse_new_function_call(ctx, &parse_new_name(ctx, nullptr, nullptr, $1)->header, nullptr, nullptr, true)->header; }
  | name '(' expression_list ')'
      { $$ = &parse_new_function_call(ctx, &parse_new_name(ctx, nullptr, nullptr, $1)->header, $3, nullptr, true)->header; }
  /* a routine named with its owner: owner.name(...), a dotted call name the binder resolves */
  | name '.' name '(' ')'
      { $$ = &parse_new_function_call(ctx, owner_call_name(ctx, $1, $3), nullptr, nullptr, true)->header; }
  | name '.' name '(' expression_list ')'
      { $$ = &parse_new_function_call(ctx, owner_call_name(ctx, $1, $3), $5, nullptr, true)->header; }
  | name '.' name '(' '*' ')'
      { $$ = &parse_new_function_call(ctx, owner_call_name(ctx, $1, $3), nullptr, nullptr, true)->header; }
  | name '(' '*' ')'
      { $$ = &parse_new_function_call(ctx, &parse_new_name(ctx, nullptr, nullptr, $1)->header, nullptr, nullptr, true)->header; }
  /* an aggregate over an ordering: the window clause is the call's auxiliary record */
  | name '(' ')' window_clause
      { REQUIRE_LEVEL(2); $$ = &parse_new_function_call(ctx, &parse_new_name(ctx, nullptr, nullptr, $1)->header, nullptr, $4, true)->header; }
  | name '(' expression_list ')' window_clause
      { REQUIRE_LEVEL(2); $$ = &parse_new_function_call(ctx, &parse_new_name(ctx, nullptr, nullptr, $1)->header, $3, $5, true)->header; }
  | name '(' '*' ')' window_clause
      { REQUIRE_LEVEL(2); $$ = &parse_new_function_call(ctx, &parse_new_name(ctx, nullptr, nullptr, $1)->header, nullptr, $5, true)->header; }
  /* COALESCE: a list function (kind 43) over the call of the function the keyword names */
  | KW_COALESCE '(' expression_list ')'
      { REQUIRE_LEVEL(1);
        $$ = parse_new_unary(ctx, PN_LIST_FUNCTION, &parse_new_function_call(
                 ctx, &parse_new_name(ctx, nullptr, nullptr, keyword_name(ctx, KW_COALESCE))->header, $3, nullptr, true)->header); }
  | name '(' KW_ALL expression ')'
      { $$ = &parse_new_function_call(ctx, &parse_new_name(ctx, nullptr, nullptr, $1)->header,
                                      list_append(ctx, nullptr, $4), nullptr, true)->header; }
  | name '(' KW_DISTINCT expression ')'
      { $$ = &parse_new_function_call(ctx, &parse_new_name(ctx, nullptr, nullptr, $1)->header,
                                      list_append(ctx, nullptr, parse_new_unary(ctx, PN_DISTINCT, $4)), nullptr, true)->header; }
  | function_keyword '(' expression_list ')'
      { $$ = &parse_new_function_call(ctx, &parse_new_name(ctx, nullptr, nullptr, $1)->header, $3, nullptr, true)->header; }
  ;

window_clause
  : KW_OVER '(' KW_ORDER KW_BY expression direction_opt ')'   { $$ = parse_new_window_clause(ctx, $5, $6); }
  ;

/* Built-in functions whose names are reserved words: the word followed by '(' is a call. */
function_keyword
  : KW_LEFT                                { REQUIRE_LEVEL(3); $$ = keyword_name(ctx, KW_LEFT); }
  | KW_RIGHT                               { REQUIRE_LEVEL(3); $$ = keyword_name(ctx, KW_RIGHT); }
  | KW_CHAR                                { REQUIRE_LEVEL(3); $$ = keyword_name(ctx, KW_CHAR); }
  | KW_LOG                                 { REQUIRE_LEVEL(3); $$ = keyword_name(ctx, KW_LOG); }
  | KW_DATE                                { REQUIRE_LEVEL(3); $$ = keyword_name(ctx, KW_DATE); }
  ;

column_ref
  : name                                   { $$ = &parse_new_name(ctx, nullptr, nullptr, column_name(ctx, $1))->header; }
  | name '.' name                          { $$ = &parse_new_name(ctx, nullptr, $1, column_name(ctx, $3))->header; }
  | name '.' name '.' name                 { $$ = &parse_new_name(ctx, $1, $3, column_name(ctx, $5))->header; }
  ;

literal
  : INTEGER                                { $$ = &parse_new_integer(ctx, $1)->header; }
  | DECIMAL                                { $$ = &parse_new_decimal(ctx, $1)->header; }
  | APPROX                                 { $$ = node_of_text($1); }
  | STRING                                 { $$ = node_of_text($1); }
  | HEX_INT                                { REQUIRE_LEVEL(3); $$ = node_of_text($1); }
  | BINARY_TEXT                            { $$ = node_of_text($1); }
  | KW_NULL                                { $$ = parse_new_leaf(ctx, PN_NULL); }
  | KW_TRUE                                { REQUIRE_LEVEL(2); $$ = &parse_new_integer(ctx, 1)->header; }
  | KW_FALSE                               { REQUIRE_LEVEL(2); $$ = &parse_new_integer(ctx, 0)->header; }
  | PARAM                                  { $$ = &parse_new_parameter(ctx, nullptr)->header; }
  | HOST_VAR                               { $$ = &parse_find_or_add_parameter(ctx, $1)->header; }
  | KW_CURRENT KW_DATE                     { REQUIRE_LEVEL(1); $$ = parse_new_leaf(ctx, PN_CURRENT_DATE); }
  | KW_CURRENT KW_TIME                     { REQUIRE_LEVEL(1); $$ = parse_new_leaf(ctx, PN_CURRENT_TIME); }
  | KW_CURRENT KW_TIMESTAMP                { REQUIRE_LEVEL(1); $$ = parse_new_leaf(ctx, PN_CURRENT_TIMESTAMP); }
  | KW_CURRENT KW_USER                     { REQUIRE_LEVEL(1); $$ = parse_new_leaf(ctx, PN_CURRENT_USER); }
  | KW_CURRENT KW_PUBLISHER                { REQUIRE_LEVEL(3); $$ = parse_new_leaf(ctx, PN_CURRENT_PUBLISHER); }
  | KW_CURRENT KW_DENY                     { REQUIRE_LEVEL(3); $$ = parse_new_leaf(ctx, PN_CURRENT_DATABASE); }
  | KW_CURRENT KW_REMOTE KW_USER           { REQUIRE_LEVEL(3); $$ = parse_new_leaf(ctx, PN_CURRENT_REMOTE_USER); }
  | KW_CURRENT KW_UTC KW_TIMESTAMP         { REQUIRE_LEVEL(3); $$ = parse_new_leaf(ctx, PN_CURRENT_UTC_TIMESTAMP); }
  | KW_SQLCODE                             { REQUIRE_LEVEL(3); $$ = parse_new_leaf(ctx, PN_SQLCODE); }
  | KW_SQLSTATE                            { REQUIRE_LEVEL(3); $$ = parse_new_leaf(ctx, PN_SQLSTATE); }
  | KW_USER                                { $$ = parse_new_leaf(ctx, PN_CURRENT_USER); }
  | BRACE                                  { REQUIRE_LEVEL(3); $$ = parse_new_unary(ctx, PN_RAW_TEXT, node_of_text($1)); }
  ;

case_expression
  : KW_CASE when_list else_opt KW_END
      { REQUIRE_LEVEL(1); $$ = parse_new_ternary(ctx, PN_SEARCHED_CASE, chain_whens($2), $3, nullptr); }
  | KW_CASE operand simple_when_list else_opt KW_END
      { REQUIRE_LEVEL(1);
        $$ = binary(ctx, PN_SIMPLE_CASE, $2, parse_new_ternary(ctx, PN_SEARCHED_CASE, chain_whens($3), $4, nullptr)); }
  ;

when_list
  : when_clause                            { $$ = list_append(ctx, nullptr, $1); }
  | when_list when_clause                  { $$ = list_append(ctx, $1, $2); }
  ;

when_clause
  : KW_WHEN expression KW_THEN expression  { $$ = parse_new_ternary(ctx, PN_CASE_WHEN, $2, $4, nullptr); }
  ;

simple_when_list
  : KW_WHEN operand KW_THEN expression
      { $$ = list_append(ctx, nullptr, parse_new_ternary(ctx, PN_CASE_WHEN, $2, $4, nullptr)); }
  | simple_when_list KW_WHEN operand KW_THEN expression
      { $$ = list_append(ctx, $1, parse_new_ternary(ctx, PN_CASE_WHEN, $3, $5, nullptr)); }
  ;

else_opt
  : %empty                                 { $$ = nullptr; }
  | KW_ELSE expression                     { $$ = $2; }
  ;

data_type
  : KW_INT                                 { $$ = parse_make_type(ctx, TYPE_INT, -1, 0); }
  | KW_SMALLINT                            { $$ = parse_make_type(ctx, TYPE_SMALLINT, -1, 0); }
  | KW_TINYINT                             { REQUIRE_LEVEL(3); $$ = parse_make_type(ctx, TYPE_TINYINT, -1, 0); }
  | KW_BIGINT                              { REQUIRE_LEVEL(3); $$ = parse_make_type(ctx, TYPE_BIGINT, -1, 0); }
  | KW_REAL                                { $$ = parse_make_type(ctx, TYPE_REAL, -1, 0); }
  | KW_FLOAT                               { $$ = parse_make_type(ctx, TYPE_DOUBLE, -1, 0); }
  | KW_DOUBLE                              { $$ = parse_make_type(ctx, TYPE_DOUBLE, -1, 0); }
  | KW_DOUBLE KW_PRECISION                 { $$ = parse_make_type(ctx, TYPE_DOUBLE, -1, 0); }
  | KW_DATE                                { REQUIRE_LEVEL(1); $$ = parse_make_type(ctx, TYPE_DATE, -1, 0); }
  | KW_TIME                                { REQUIRE_LEVEL(1); $$ = parse_make_type(ctx, TYPE_TIME, -1, 0); }
  | KW_TIMESTAMP                           { REQUIRE_LEVEL(1); $$ = parse_make_type(ctx, TYPE_TIMESTAMP, -1, 0); }
  | KW_CHAR                                { $$ = parse_make_type(ctx, TYPE_FIXCHAR, 1, 0); }
  | KW_CHAR '(' INTEGER ')'                { $$ = parse_make_type(ctx, TYPE_FIXCHAR, $3, 0); }
  | KW_VARCHAR '(' INTEGER ')'             { $$ = parse_make_type(ctx, TYPE_VARCHAR, $3, 0); }
  | KW_BINARY '(' INTEGER ')'              { REQUIRE_LEVEL(3); $$ = parse_make_type(ctx, TYPE_BINARY, $3, 0); }
  | KW_VARBINARY '(' INTEGER ')'           { REQUIRE_LEVEL(3); $$ = parse_make_type(ctx, TYPE_BINARY, $3, 0); }
  | KW_DECIMAL                             { $$ = parse_make_type(ctx, TYPE_DECIMAL, -1, 0); }
  | KW_DECIMAL '(' INTEGER ')'             { $$ = parse_make_type(ctx, TYPE_DECIMAL, $3, 0); }
  | KW_DECIMAL '(' INTEGER ',' INTEGER ')' { $$ = parse_make_type(ctx, TYPE_DECIMAL, $3, uint16_t($5)); }
  | KW_NUMERIC                             { $$ = parse_make_type(ctx, TYPE_DECIMAL, -1, 0); }
  | KW_NUMERIC '(' INTEGER ')'             { $$ = parse_make_type(ctx, TYPE_DECIMAL, $3, 0); }
  | KW_NUMERIC '(' INTEGER ',' INTEGER ')' { $$ = parse_make_type(ctx, TYPE_DECIMAL, $3, uint16_t($5)); }
  | KW_MONEY                               { REQUIRE_LEVEL(3); $$ = parse_make_type(ctx, TYPE_DECIMAL, 19, 4); }
  | KW_VARCHAR                             { REQUIRE_LEVEL(3); $$ = parse_make_type(ctx, TYPE_VARCHAR, -1, 0); }
  | KW_BINARY                              { REQUIRE_LEVEL(3); $$ = parse_make_type(ctx, TYPE_BINARY, -1, 0); }
  | KW_VARBINARY                           { REQUIRE_LEVEL(3); $$ = parse_make_type(ctx, TYPE_BINARY, -1, 0); }
  | KW_NCHAR                               { REQUIRE_LEVEL(1); $$ = parse_make_type(ctx, TYPE_FIXCHAR, 1, 0); }
  | KW_NCHAR '(' INTEGER ')'               { REQUIRE_LEVEL(1); $$ = parse_make_type(ctx, TYPE_FIXCHAR, $3, 0); }
  | KW_NVARCHAR '(' INTEGER ')'            { REQUIRE_LEVEL(3); $$ = parse_make_type(ctx, TYPE_VARCHAR, $3, 0); }
  | KW_LONG KW_VARCHAR                     { REQUIRE_LEVEL(3); $$ = parse_make_type(ctx, TYPE_LONG_VARCHAR, -1, 0); }
  | KW_LONG KW_BINARY                      { REQUIRE_LEVEL(3); $$ = parse_make_type(ctx, TYPE_LONG_BINARY, -1, 0); }
  | KW_BIT                                 { REQUIRE_LEVEL(1); $$ = parse_make_type(ctx, TYPE_BIT, -1, 0); }
  | KW_FLOAT '(' INTEGER ')'               { $$ = parse_make_type(ctx, TYPE_REAL, $3, 0); }
  | KW_UNSIGNED KW_INT                     { REQUIRE_LEVEL(3); $$ = parse_make_type(ctx, TYPE_UNSIGNED_INT, -1, 0); }
  | KW_UNSIGNED KW_SMALLINT                { REQUIRE_LEVEL(3); $$ = parse_make_type(ctx, TYPE_UNSIGNED_SMALLINT, -1, 0); }
  | KW_UNSIGNED KW_BIGINT                  { REQUIRE_LEVEL(3); $$ = parse_make_type(ctx, TYPE_UNSIGNED_BIGINT, -1, 0); }
  ;

expression_list
  : expression                             { $$ = list_append(ctx, nullptr, $1); }
  | expression_list ',' expression         { $$ = list_append(ctx, $1, $3); }
  ;

name_list
  : name                                   { $$ = list_append(ctx, nullptr, parse_new_name(ctx, nullptr, nullptr, $1)); }
  | name_list ',' name                     { $$ = list_append(ctx, $1, parse_new_name(ctx, nullptr, nullptr, $3)); }
  ;

/* A keyword of codes 256..485 stands as a name wherever the grammar expects one. */
name
  : IDENT
  | VARIABLE
  | name_keyword
  ;

/* ---- data-changing statements ------------------------------------------------------------- */

insert_statement
  : KW_INSERT into_kw table_name column_list_opt on_existing_opt KW_VALUES values_rows
      { InsertBodyNode* b = parse_new_insert_body(ctx, $3, $4, static_cast<ListCell*>($7->element), nullptr);
        b->further_rows = $7->next;
        b->options = static_cast<uint32_t>($5);
        $$ = sub(ctx, STMT_INSERT, b); }
  | KW_INSERT into_kw table_name column_list_opt on_existing_opt query_expression_select order_opt
      { if ($7 != nullptr) REQUIRE_LEVEL(3);  /* an ordered source */
        parse_set_query_ordering($6, $7);
        InsertBodyNode* b = parse_new_insert_body(ctx, $3, $4, nullptr, $6);
        b->options = static_cast<uint32_t>($5);
        $$ = sub(ctx, STMT_INSERT, b); }
  ;

/* What an inserted row does when a row with its primary key exists: ON EXISTING ERROR (the
   insert's duplicate-key error, as without the clause), UPDATE (the existing row takes the
   inserted values) or SKIP (the row is left out). */
on_existing_opt
  : %empty                                 { $$ = 0; }
  | KW_ON KW_EXISTING KW_UPDATE            { REQUIRE_LEVEL(3); $$ = INSERT_ON_EXISTING_UPDATE; }
  | KW_ON KW_EXISTING IDENT
      { REQUIRE_LEVEL(3);
        if (word_is($3, "error")) $$ = INSERT_ON_EXISTING_ERROR;
        else if (word_is($3, "skip")) $$ = INSERT_ON_EXISTING_SKIP;
        else parse_syntax_error(ctx, $3); }
  ;

into_kw
  : %empty   { REQUIRE_LEVEL(3); }
  | KW_INTO
  ;

column_list_opt
  : %empty                                 { $$ = nullptr; }
  | '(' name_list ')'                      { $$ = $2; }
  ;

/* The rows of VALUES: a list whose elements are the rows' value lists. */
values_rows
  : '(' value_list ')'                     { $$ = list_append(ctx, nullptr, $2); }
  | values_rows ',' '(' value_list ')'     { $$ = list_append(ctx, $1, $4); }
  ;

/* VALUES items: an expression, or DEFAULT for the column's default. */
value_list
  : value_item                             { $$ = list_append(ctx, nullptr, $1); }
  | value_list ',' value_item              { $$ = list_append(ctx, $1, $3); }
  ;

value_item
  : expression
  | KW_DEFAULT                             { REQUIRE_LEVEL(2); $$ = parse_new_leaf(ctx, PN_DEFAULT); }
  ;

update_statement
  : KW_UPDATE from_item KW_SET assignment_list from_opt where_opt order_opt
      { if ($5 != nullptr || $7 != nullptr) REQUIRE_LEVEL(3);
        $$ = sub(ctx, STMT_UPDATE, parse_new_update_body(ctx, $2, $4, $5, $6, $7)); }
  /* the positioned form: the row a cursor stands on */
  | KW_UPDATE from_item KW_SET assignment_list from_opt KW_WHERE KW_CURRENT KW_OF cursor_reference
      { if ($5 != nullptr) REQUIRE_LEVEL(3);
        UpdateBodyNode* b = parse_new_update_body(ctx, $2, $4, $5, nullptr, nullptr);
        b->cursor = $9;
        $$ = sub(ctx, STMT_UPDATE, b); }
  ;

/* WHERE CURRENT OF: a cursor's name, or a host variable (the client's own cursor). */
cursor_reference
  : name                                   { $$ = &parse_new_name(ctx, nullptr, nullptr, column_name(ctx, $1))->header; }
  | PARAM                                  { $$ = &parse_new_parameter(ctx, nullptr)->header; }
  | HOST_VAR                               { $$ = &parse_find_or_add_parameter(ctx, $1)->header; }
  ;

assignment_list
  : assignment                             { $$ = list_append(ctx, nullptr, $1); }
  | assignment_list ',' assignment         { $$ = list_append(ctx, $1, $3); }
  ;

assignment
  : column_ref EQ expression               { $$ = binary(ctx, PN_ASSIGN_TARGET, $1, $3); }
  /* object, java and administration statements: the referential trigger text (mode 2) writes
     an empty value for a set-default column that has no default */
  | column_ref EQ                          { $$ = binary(ctx, PN_ASSIGN_TARGET, $1, admin_omitted_value(ctx)); }
  ;

delete_statement
  : KW_DELETE from_kw from_item from_opt where_opt
      { if ($4 != nullptr) REQUIRE_LEVEL(3);
        $$ = sub(ctx, STMT_DELETE, parse_new_delete_body(ctx, $3, $4, $5)); }
  /* a row count: at most that many rows are deleted */
  | KW_DELETE from_kw from_item from_opt KW_LIMIT INTEGER where_opt
      { REQUIRE_LEVEL(3);
        DeleteBodyNode* b = parse_new_delete_body(ctx, $3, $4, $7);
        parse_set_delete_count(b, $6);
        $$ = sub(ctx, STMT_DELETE, b); }
  | KW_DELETE from_kw from_item from_opt KW_WHERE KW_CURRENT KW_OF cursor_reference
      { if ($4 != nullptr) REQUIRE_LEVEL(3);
        DeleteBodyNode* b = parse_new_delete_body(ctx, $3, $4, nullptr);
        b->cursor = $8;
        $$ = sub(ctx, STMT_DELETE, b); }
  ;

from_kw
  : %empty   { REQUIRE_LEVEL(3); }
  | KW_FROM
  ;

/* ---- transactions ------------------------------------------------------------------------- */

transaction_statement
  : KW_COMMIT                              { $$ = sub(ctx, STMT_COMMIT, nullptr); }
  | KW_COMMIT KW_WORK                      { $$ = sub(ctx, STMT_COMMIT, nullptr); }
  | KW_COMMIT KW_TRANSACTION name_opt      { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_COMMIT, node_of_text($3)); }
  | KW_ROLLBACK                            { $$ = sub(ctx, STMT_ROLLBACK, nullptr); }
  | KW_ROLLBACK KW_WORK                    { $$ = sub(ctx, STMT_ROLLBACK, nullptr); }
  | KW_ROLLBACK KW_TRANSACTION name_opt    { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_ROLLBACK, node_of_text($3)); }
  | KW_ROLLBACK KW_TO KW_SAVEPOINT name_opt   { REQUIRE_LEVEL(3); $$ = sub(ctx, 24, node_of_text($4)); }
  | KW_SAVEPOINT name_opt                  { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_SAVEPOINT, node_of_text($2)); }
  | KW_SAVE KW_TRANSACTION name            { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_SAVEPOINT, node_of_text($3)); }
  | KW_BEGIN KW_TRANSACTION name_opt       { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_BEGIN_TRANSACTION, node_of_text($3)); }
  | KW_CHECKPOINT                          { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_CHECKPOINT, nullptr); }
  ;

/* ---- definitions ---------------------------------------------------------------------------- */

drop_statement
  : KW_DROP KW_TABLE table_name            { REQUIRE_LEVEL(1); $$ = sub(ctx, STMT_DROP_TABLE, $3); }
  | KW_DROP KW_VIEW table_name             { REQUIRE_LEVEL(1); $$ = sub(ctx, STMT_DROP_VIEW, $3); }
  | KW_DROP KW_INDEX table_name            { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_DROP_INDEX, $3); }
  | KW_DROP KW_PROCEDURE table_name        { REQUIRE_LEVEL(3); $$ = sub(ctx, 42, $3); }
  | KW_DROP KW_FUNCTION table_name         { REQUIRE_LEVEL(3); $$ = sub(ctx, 42, $3); }
  | KW_DROP KW_TRIGGER table_name          { REQUIRE_LEVEL(3); $$ = sub(ctx, 49, $3); }
  | KW_DROP KW_CONNECTION INTEGER          { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_DROP_CONNECTION, &parse_new_integer(ctx, $3)->header); }
  | KW_DROP KW_EVENT name                  { REQUIRE_LEVEL(3); $$ = sub(ctx, 145, node_of_text($3)); }
  | KW_DROP KW_MESSAGE INTEGER             { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->number = $3; $$ = sub(ctx, 92, d); }
  | KW_DROP KW_DBSPACE name                { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $3; $$ = sub(ctx, 9, d); }
  | KW_DROP KW_DOMAIN name                 { REQUIRE_LEVEL(1); $$ = sub(ctx, 95, node_of_text($3)); }
  ;

name_keyword
  : KW_ABORT
  | KW_ACTION
  | KW_ACTIVE
  | KW_AUTHORIZATION
  | KW_ADMIN
  | KW_ALGORITHM
  | KW_ALLOW
  | KW_HOLD
  | KW_APPEND
  | KW_APPLY
  | KW_COLUMN
  | KW_EXCLUSIVE
  | KW_READ
  | KW_ONLY
  | KW_AUTOINCREMENT
  | KW_ASCII
  | KW_ATTENDED
  | KW_AUTO
  | KW_FUNCTION
  | KW_RESULT
  | KW_RESUME
  | KW_BEFORE
  | KW_AFTER
  | KW_REFERENCING
  | KW_EACH
  | KW_ROW
  | KW_STATEMENT
  | KW_LOOP
  | KW_LEAVE
  | KW_OLD
  | KW_LAST
  | KW_PRIOR
  | KW_NEXT
  | KW_RELATIVE
  | KW_ABSOLUTE
  | KW_LEVEL
  | KW_ATOMIC
  | KW_VALUE
  | KW_AUTOMATIC
  | KW_BOTTOM
  | KW_BUFFER
  | KW_OUTPUT
  | KW_RETURNS
  | KW_BULK
  | KW_TRANSACTION
  | KW_LOCAL
  | KW_GLOBAL
  | KW_PRESERVE
  | KW_ROWS
  | KW_BYTE
  | KW_BYTES
  | KW_CACHE
  | KW_CALIBRATE
  | KW_CALIBRATION
  | KW_CAPABILITY
  | KW_CASCADED
  | KW_CATALOG
  | KW_CHAINED
  | KW_CHAR_LENGTH
  | KW_CHECKSUM
  | KW_CLASS
  | KW_CLEAR
  | KW_CLIENT
  | KW_TYPE
  | KW_CLUSTER
  | KW_COLUMNS
  | KW_COMMITTED
  | KW_COMPARISONS
  | KW_COMPRESSED
  | KW_CONCURRENCY
  | KW_CONFLICT
  | KW_CONNECTION
  | KW_CONSOLIDATE
  | KW_CONSTRAINTS
  | KW_CONTENT
  | KW_COPY
  | KW_DATA
  | KW_DATABASE
  | KW_DATATYPE
  | KW_DAY
  | KW_DAYS
  | KW_DBA
  | KW_DEBUG
  | KW_DEFINER
  | KW_DELAY
  | KW_PUBLISHER
  | KW_DENY
  | KW_CLUSTERED
  | KW_DESCRIPTION
  | KW_EXTERNAL
  | KW_DETACH
  | KW_NAME
  | KW_DIRECTORY
  | KW_DISCARD
  | KW_DOMAIN
  | KW_RESOLVE
  | KW_DUPLICATE
  | KW_EDITPROC
  | KW_ELEMENTS
  | KW_ENCODING
  | KW_ENCRYPTION
  | KW_ESCAPES
  | KW_ESTIMATE
  | KW_EVENT
  | KW_EVENTS
  | KW_EVERY
  | KW_EXCLUDE
  | KW_EXISTING
  | KW_EXPLICIT
  | KW_COLLATION
  | KW_IGNORE
  | KW_RESPECT
  | KW_PAGE
  | KW_SIZE
  | KW_EXPRESS
  | KW_BLANK
  | KW_PADDING
  | KW_EXTENDED
  | KW_FILLFACTOR
  | KW_FOLLOWING
  | KW_FORCE
  | KW_FILE
  | KW_FORMAT
  | KW_FREEPAGE
  | KW_GENERATED
  | KW_HANDLER
  | KW_HASH
  | KW_HEADER
  | KW_HEXADECIMAL
  | KW_HIDDEN
  | KW_HIGHEST
  | KW_HISTORY
  | KW_HOUR
  | KW_HTTP
  | KW_IMMEDIATE
  | KW_INCREMENT
  | KW_INLINE
  | KW_INSENSITIVE
  | KW_INTEGRATED
  | KW_INTERVAL
  | KW_INVOKER
  | KW_JAVA
  | KW_JDK
  | KW_JSON
  | KW_LANGUAGE
  | KW_LDAP
  | KW_LENGTH
  | KW_LINES
  | KW_LOAD
  | KW_LOCKED
  | KW_LOGGING
  | KW_LOGIN
  | KW_MANUAL
  | KW_MATERIALIZED
  | KW_MAX
  | KW_MAXVALUE
  | KW_MESSAGE
  | KW_MESSAGES
  | KW_METHOD
  | KW_MINUTE
  | KW_MINVALUE
  | KW_MIRROR
  | KW_MIXED
  | KW_MODIFIED
  | KW_MONITOR
  | KW_MONTH
  | KW_MONTHS
  | KW_NAMES
  | KW_NATIONAL
  | KW_NATIVE
  | KW_NESTED
  | KW_NO
  | KW_NODES
  | KW_COMPUTE
  | KW_NOINDEX
  | KW_NONCLUSTERED
  | KW_NORMAL
  | KW_NOWAIT
  | KW_NULLS
  | KW_OBJECT
  | KW_OBJECTS
  | KW_ORDINAL
  | KW_OWNER
  | KW_PACKAGE
  | KW_PAGES
  | KW_PARALLEL
  | KW_SETS
  | KW_PARTIAL
  | KW_UNCONDITIONALLY
  | KW_PARTITION
  | KW_PERCENT
  | KW_PASSWORD
  | KW_PATH
  | KW_PCTFREE
  | KW_HOURS
  | KW_MINUTES
  | KW_SECONDS
  | KW_PER
  | KW_DISABLE
  | KW_ENABLE
  | KW_PERMISSIONS
  | KW_UTC
  | KW_PIPE
  | KW_PLAN
  | KW_POLICY
  | KW_PRECEDING
  | KW_PREFETCH
  | KW_PRIORITY
  | KW_PRIVATE
  | KW_PROXY
  | KW_PUBLIC
  | KW_QUERY
  | KW_QUIESCE
  | KW_QUOTE
  | KW_QUOTES
  | KW_RANGE
  | KW_RAW
  | KW_RECURSIVE
  | KW_REDIRECT
  | KW_REFRESH
  | KW_RELOCATE
  | KW_REPEATABLE
  | KW_REPLICATE
  | KW_REQUEST
  | KW_REQUIRED
  | KW_RESET
  | KW_RESOURCE
  | KW_DETERMINISTIC
  ;


/* ---- remote, file and forwarded statements ---------------------------------------------------- */

remote_file_statement
  : KW_CREATE KW_REMOTE remote_type_clause     { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_CREATE_REMOTE_TYPE, $3); }
  | KW_DROP KW_REMOTE remote_type_clause       { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_DROP_REMOTE_TYPE, $3); }
  | KW_ALTER KW_SUBTRANS remote_type_clause    { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_ALTER_SUBTRANS, $3); }
  | KW_DROP KW_DATATYPE name                   { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_DROP_DATATYPE, node_of_text($3)); }
  | KW_DROP KW_POLICY name                     { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_DROP_POLICY, node_of_text($3)); }
  | KW_PASSTHROUGH KW_ONLY                     { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_PASSTHROUGH_ONLY, nullptr); }
  | KW_PASSTHROUGH KW_ONLY KW_WITH KW_PRECISION expression_list
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->value = static_cast<ParseNode*>($5->element); d->list = $5->next;
        $$ = sub(ctx, STMT_PASSTHROUGH_ONLY, d); }
  | KW_CREATE KW_FILE STRING KW_FOR KW_DENY STRING database_options
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $3; d->name2 = $6; d->list = $7; $$ = sub(ctx, STMT_CREATE_FILE, d); }
  | KW_ALTER KW_FILE STRING KW_REFERENCES STRING database_options
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $3; d->name2 = $5; d->list = $6; $$ = sub(ctx, STMT_ALTER_FILE, d); }
  | KW_BACKUP KW_FILE KW_DENY STRING KW_FROM STRING file_key_opt
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $4; d->name2 = $6; d->value = $7; $$ = sub(ctx, STMT_BACKUP_FILE, d); }
  | KW_RESTORE KW_FILE KW_MINUTE STRING KW_FROM STRING file_key_opt
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $4; d->name2 = $6; d->value = $7; $$ = sub(ctx, STMT_RESTORE_FILE, d); }
  | KW_DROP KW_FILE KW_DENY STRING KW_FROM STRING
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->name = $4; d->name2 = $6; $$ = sub(ctx, STMT_DROP_FILE, d); }
  | KW_INSTALL KW_DATABASE KW_NONCLUSTERED database_options
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->list = $4; $$ = sub(ctx, STMT_INSTALL_DATABASE, d); }
  | KW_REMOVE KW_INDEX KW_INDEX forwarded_table_list
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->list = $4; $$ = sub(ctx, STMT_FORWARD_INDEX_LIST, d); }
  | KW_ALTER KW_EXTERNAL alteration_direction KW_INTO table_name forwarded_alteration
      { REQUIRE_LEVEL(3); $6->flags = uint32_t($3); $6->object = $5; $$ = sub(ctx, STMT_FORWARD_ALTERATION, $6); }
  ;

/* Statements that begin with a word that may also stand as a name: a batch of the second
   dialect, whose statements follow each other without separators, cannot hold them (the
   word would end the statement before them), so they stand alone there (mode 6). */
remote_file_soft_statement
  : KW_QUIESCE                                 { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_QUIESCE, nullptr); }
  | KW_DETACH KW_DATABASE name                 { REQUIRE_LEVEL(3); $$ = sub(ctx, STMT_DETACH_DATABASE, node_of_text($3)); }
  | KW_ALLOW KW_INDEX name KW_FOR query_expression_select order_opt
      { REQUIRE_LEVEL(3); parse_set_query_ordering($5, $6);
        StatementDetail* d = detail(ctx); d->name = $3; d->record = $5; $$ = sub(ctx, STMT_FORWARD_CURSOR, d); }
  | KW_ALLOW KW_INDEX KW_INDEX table_name
      { REQUIRE_LEVEL(3); StatementDetail* d = detail(ctx); d->object = $4; $$ = sub(ctx, STMT_FORWARD_INDEX, d); }
  ;

/* Bodies of a procedure or function kept outside the database. */
routine_remote_body
  : KW_EXTERNAL KW_NAME STRING KW_PARALLEL KW_MODIFIED   { $$ = sub(ctx, STMT_EXTERNAL_PARALLEL_BODY, node_of_text($3)); }
  | KW_DETACH KW_NAME STRING                   { $$ = sub(ctx, STMT_DETACH_BODY, node_of_text($3)); }
  | KW_CONTENT STRING                          { $$ = sub(ctx, STMT_REMOTE_BODY, node_of_text($2)); }
  ;

remote_type_clause
  : KW_TYPE name                               { $$ = detail(ctx); $$->name = $2; }
  | KW_TYPE name KW_CONCURRENCY expression     { $$ = detail(ctx); $$->name = $2; $$->value = $4; }
  ;

file_key_opt
  : %empty                                     { $$ = nullptr; }
  | KW_KEY STRING                              { $$ = node_of_text($2); }
  ;

forwarded_table_list
  : table_name                                 { $$ = list_append(ctx, nullptr, $1); }
  | forwarded_table_list ',' table_name        { $$ = list_append(ctx, $1, $3); }
  ;

alteration_direction
  : KW_INTERVAL                                { $$ = 0; }
  | KW_INVOKER                                 { $$ = 1; }
  ;

/* The forms of a forwarded alteration (the variant). A plain non-negative integer after
   JAVA ASCII is the number form (5), so that printing it as a number reads back the same. */
forwarded_alteration
  : KW_INDEX KW_SIZE                           { $$ = detail(ctx); $$->variant = 1; }
  | KW_TABLE KW_SIZE                           { $$ = detail(ctx); $$->variant = 2; }
  | KW_HOLDLOCK KW_INDEX                       { $$ = detail(ctx); $$->variant = 3; }
  | KW_JAVA KW_ASCII expression
      { $$ = detail(ctx);
        if ($3->kind == PN_INTEGER && reinterpret_cast<IntegerNode*>($3)->value >= 0) {
          $$->variant = 5; $$->number = reinterpret_cast<IntegerNode*>($3)->value;
        } else {
          $$->variant = 4; $$->value = $3;
        } }
  | KW_JDK expression KW_USING table_name      { $$ = detail(ctx); $$->variant = 6; $$->value = $2; $$->record = $4; }
  | KW_DENY KW_SIZE                            { $$ = detail(ctx); $$->variant = 7; }
  | KW_GROUP KW_SIZE                           { $$ = detail(ctx); $$->variant = 8; }
  | KW_CHECK KW_DENY                           { $$ = detail(ctx); $$->variant = 9; }
  | KW_DENY KW_ASCII                           { $$ = detail(ctx); $$->variant = 10; }
  | KW_START KW_JSON expression                { $$ = detail(ctx); $$->variant = 11; $$->value = $3; }
  | KW_ROLLBACK KW_JSON                        { $$ = detail(ctx); $$->variant = 12; }
  | KW_TABLE KW_LEVEL table_name               { $$ = detail(ctx); $$->variant = 13; $$->record = $3; }
  | KW_TRANSACTION KW_HANDLER INTEGER          { $$ = detail(ctx); $$->variant = 14; $$->number = $3; }
  | KW_TRANSACTION KW_HANDLER '-' INTEGER      { $$ = detail(ctx); $$->variant = 14; $$->number = -int64_t($4); }
  ;

%%

namespace {

int sqlg_lex(SQLG_STYPE* value, SQLG_LTYPE* location, ParseContext* ctx) {
  TokenCode t = lex_next_token(ctx);
  // Only the line where each token starts is tracked: statements record where they begin.
  location->first_line = location->last_line = ctx->token_line;
  location->first_column = location->last_column = 0;
  value->text = nullptr;
  if (t == TOK_INTEGER) {
    value->number = ctx->token_int;
  } else if (t == TOK_DECIMAL) {
    value->decimal = lex_token_decimal(ctx);
  } else if (tok_is_name_keyword(t)) {
    // The keyword may stand as a name: keep its text as written.
    value->text = parse_intern_text(ctx, PN_NAME_TEXT, ctx->token_text, int32_t(ctx->token_length));
  } else if (t >= TOK_IDENT && t <= TOK_BINARY) {
    value->text = lex_token_text_value(ctx);
  }
  if (value->text != nullptr) {
    const uint32_t i = ctx->recent_next++ % ParseContext::kRecentTokens;
    ctx->recent_texts[i] = value->text;
    ctx->recent_starts[i] = ctx->token_start;
  }
  return t;
}

void sqlg_error(SQLG_LTYPE*, ParseContext* ctx, const char* message) {
  // The generated parser reports a full stack as "memory exhausted".
  if (std::strcmp(message, "memory exhausted") == 0) parse_syntax_error(ctx, NESTING_TOO_DEEP_TEXT);
  parse_syntax_error(ctx, nullptr);
}

}  // namespace

// The grammar's terminals are the lexer's token codes.
static_assert(int(T_IDENT) == int(TOK_IDENT) && int(T_INTEGER) == int(TOK_INTEGER) && int(T_CONCAT) == int(TOK_CONCAT));
static_assert(int(T_EQ) == int(TOK_EQ) && int(T_SHIFT) == int(TOK_SHIFT) && int(T_BINARY_TEXT) == int(TOK_BINARY));
static_assert(int(T_START_DIALECT6) == int(TOK_START_DIALECT6) && int(T_START_EXPRESSION) == int(TOK_START_EXPRESSION));
static_assert(int(T_KW_ABORT) == int(KW_ABORT));
static_assert(int(T_KW_ACTION) == int(KW_ACTION));
static_assert(int(T_KW_ACTIVE) == int(KW_ACTIVE));
static_assert(int(T_KW_AUTHORIZATION) == int(KW_AUTHORIZATION));
static_assert(int(T_KW_ADMIN) == int(KW_ADMIN));
static_assert(int(T_KW_ALGORITHM) == int(KW_ALGORITHM));
static_assert(int(T_KW_ALLOW) == int(KW_ALLOW));
static_assert(int(T_KW_HOLD) == int(KW_HOLD));
static_assert(int(T_KW_APPEND) == int(KW_APPEND));
static_assert(int(T_KW_APPLY) == int(KW_APPLY));
static_assert(int(T_KW_COLUMN) == int(KW_COLUMN));
static_assert(int(T_KW_FALSE) == int(KW_FALSE));
static_assert(int(T_KW_TRUE) == int(KW_TRUE));
static_assert(int(T_KW_EXCLUSIVE) == int(KW_EXCLUSIVE));
static_assert(int(T_KW_READ) == int(KW_READ));
static_assert(int(T_KW_ONLY) == int(KW_ONLY));
static_assert(int(T_KW_AUTOINCREMENT) == int(KW_AUTOINCREMENT));
static_assert(int(T_KW_ASCII) == int(KW_ASCII));
static_assert(int(T_KW_ATTENDED) == int(KW_ATTENDED));
static_assert(int(T_KW_AUTO) == int(KW_AUTO));
static_assert(int(T_KW_FUNCTION) == int(KW_FUNCTION));
static_assert(int(T_KW_RESULT) == int(KW_RESULT));
static_assert(int(T_KW_RESUME) == int(KW_RESUME));
static_assert(int(T_KW_BEFORE) == int(KW_BEFORE));
static_assert(int(T_KW_AFTER) == int(KW_AFTER));
static_assert(int(T_KW_REFERENCING) == int(KW_REFERENCING));
static_assert(int(T_KW_EACH) == int(KW_EACH));
static_assert(int(T_KW_ROW) == int(KW_ROW));
static_assert(int(T_KW_STATEMENT) == int(KW_STATEMENT));
static_assert(int(T_KW_LOOP) == int(KW_LOOP));
static_assert(int(T_KW_LEAVE) == int(KW_LEAVE));
static_assert(int(T_KW_OLD) == int(KW_OLD));
static_assert(int(T_KW_LAST) == int(KW_LAST));
static_assert(int(T_KW_PRIOR) == int(KW_PRIOR));
static_assert(int(T_KW_NEXT) == int(KW_NEXT));
static_assert(int(T_KW_RELATIVE) == int(KW_RELATIVE));
static_assert(int(T_KW_ABSOLUTE) == int(KW_ABSOLUTE));
static_assert(int(T_KW_LEVEL) == int(KW_LEVEL));
static_assert(int(T_KW_ATOMIC) == int(KW_ATOMIC));
static_assert(int(T_KW_VALUE) == int(KW_VALUE));
static_assert(int(T_KW_AUTOMATIC) == int(KW_AUTOMATIC));
static_assert(int(T_KW_BOTTOM) == int(KW_BOTTOM));
static_assert(int(T_KW_BUFFER) == int(KW_BUFFER));
static_assert(int(T_KW_OUTPUT) == int(KW_OUTPUT));
static_assert(int(T_KW_RETURNS) == int(KW_RETURNS));
static_assert(int(T_KW_BULK) == int(KW_BULK));
static_assert(int(T_KW_TRANSACTION) == int(KW_TRANSACTION));
static_assert(int(T_KW_LOCAL) == int(KW_LOCAL));
static_assert(int(T_KW_GLOBAL) == int(KW_GLOBAL));
static_assert(int(T_KW_PRESERVE) == int(KW_PRESERVE));
static_assert(int(T_KW_ROWS) == int(KW_ROWS));
static_assert(int(T_KW_BYTE) == int(KW_BYTE));
static_assert(int(T_KW_BYTES) == int(KW_BYTES));
static_assert(int(T_KW_CACHE) == int(KW_CACHE));
static_assert(int(T_KW_CALIBRATE) == int(KW_CALIBRATE));
static_assert(int(T_KW_CALIBRATION) == int(KW_CALIBRATION));
static_assert(int(T_KW_CAPABILITY) == int(KW_CAPABILITY));
static_assert(int(T_KW_CASCADED) == int(KW_CASCADED));
static_assert(int(T_KW_CATALOG) == int(KW_CATALOG));
static_assert(int(T_KW_CHAINED) == int(KW_CHAINED));
static_assert(int(T_KW_CHAR_LENGTH) == int(KW_CHAR_LENGTH));
static_assert(int(T_KW_CHECKSUM) == int(KW_CHECKSUM));
static_assert(int(T_KW_CLASS) == int(KW_CLASS));
static_assert(int(T_KW_CLEAR) == int(KW_CLEAR));
static_assert(int(T_KW_CLIENT) == int(KW_CLIENT));
static_assert(int(T_KW_TYPE) == int(KW_TYPE));
static_assert(int(T_KW_CLUSTER) == int(KW_CLUSTER));
static_assert(int(T_KW_COLUMNS) == int(KW_COLUMNS));
static_assert(int(T_KW_COMMITTED) == int(KW_COMMITTED));
static_assert(int(T_KW_COMPARISONS) == int(KW_COMPARISONS));
static_assert(int(T_KW_COMPRESSED) == int(KW_COMPRESSED));
static_assert(int(T_KW_CONCURRENCY) == int(KW_CONCURRENCY));
static_assert(int(T_KW_CONFLICT) == int(KW_CONFLICT));
static_assert(int(T_KW_CONNECTION) == int(KW_CONNECTION));
static_assert(int(T_KW_CONSOLIDATE) == int(KW_CONSOLIDATE));
static_assert(int(T_KW_CONSTRAINTS) == int(KW_CONSTRAINTS));
static_assert(int(T_KW_CONTENT) == int(KW_CONTENT));
static_assert(int(T_KW_COPY) == int(KW_COPY));
static_assert(int(T_KW_DATA) == int(KW_DATA));
static_assert(int(T_KW_DATABASE) == int(KW_DATABASE));
static_assert(int(T_KW_DATATYPE) == int(KW_DATATYPE));
static_assert(int(T_KW_DAY) == int(KW_DAY));
static_assert(int(T_KW_DAYS) == int(KW_DAYS));
static_assert(int(T_KW_DBA) == int(KW_DBA));
static_assert(int(T_KW_DEBUG) == int(KW_DEBUG));
static_assert(int(T_KW_DEFINER) == int(KW_DEFINER));
static_assert(int(T_KW_DELAY) == int(KW_DELAY));
static_assert(int(T_KW_PUBLISHER) == int(KW_PUBLISHER));
static_assert(int(T_KW_DENY) == int(KW_DENY));
static_assert(int(T_KW_CLUSTERED) == int(KW_CLUSTERED));
static_assert(int(T_KW_DESCRIPTION) == int(KW_DESCRIPTION));
static_assert(int(T_KW_EXTERNAL) == int(KW_EXTERNAL));
static_assert(int(T_KW_DETACH) == int(KW_DETACH));
static_assert(int(T_KW_NAME) == int(KW_NAME));
static_assert(int(T_KW_DIRECTORY) == int(KW_DIRECTORY));
static_assert(int(T_KW_DISCARD) == int(KW_DISCARD));
static_assert(int(T_KW_DOMAIN) == int(KW_DOMAIN));
static_assert(int(T_KW_RESOLVE) == int(KW_RESOLVE));
static_assert(int(T_KW_DUPLICATE) == int(KW_DUPLICATE));
static_assert(int(T_KW_EDITPROC) == int(KW_EDITPROC));
static_assert(int(T_KW_ELEMENTS) == int(KW_ELEMENTS));
static_assert(int(T_KW_ENCODING) == int(KW_ENCODING));
static_assert(int(T_KW_ENCRYPTION) == int(KW_ENCRYPTION));
static_assert(int(T_KW_ESCAPES) == int(KW_ESCAPES));
static_assert(int(T_KW_ESTIMATE) == int(KW_ESTIMATE));
static_assert(int(T_KW_EVENT) == int(KW_EVENT));
static_assert(int(T_KW_EVENTS) == int(KW_EVENTS));
static_assert(int(T_KW_EVERY) == int(KW_EVERY));
static_assert(int(T_KW_EXCLUDE) == int(KW_EXCLUDE));
static_assert(int(T_KW_EXISTING) == int(KW_EXISTING));
static_assert(int(T_KW_EXPLICIT) == int(KW_EXPLICIT));
static_assert(int(T_KW_COLLATION) == int(KW_COLLATION));
static_assert(int(T_KW_IGNORE) == int(KW_IGNORE));
static_assert(int(T_KW_RESPECT) == int(KW_RESPECT));
static_assert(int(T_KW_PAGE) == int(KW_PAGE));
static_assert(int(T_KW_SIZE) == int(KW_SIZE));
static_assert(int(T_KW_EXPRESS) == int(KW_EXPRESS));
static_assert(int(T_KW_BLANK) == int(KW_BLANK));
static_assert(int(T_KW_PADDING) == int(KW_PADDING));
static_assert(int(T_KW_EXTENDED) == int(KW_EXTENDED));
static_assert(int(T_KW_FILLFACTOR) == int(KW_FILLFACTOR));
static_assert(int(T_KW_FOLLOWING) == int(KW_FOLLOWING));
static_assert(int(T_KW_FORCE) == int(KW_FORCE));
static_assert(int(T_KW_FILE) == int(KW_FILE));
static_assert(int(T_KW_FORMAT) == int(KW_FORMAT));
static_assert(int(T_KW_FREEPAGE) == int(KW_FREEPAGE));
static_assert(int(T_KW_GENERATED) == int(KW_GENERATED));
static_assert(int(T_KW_HANDLER) == int(KW_HANDLER));
static_assert(int(T_KW_HASH) == int(KW_HASH));
static_assert(int(T_KW_HEADER) == int(KW_HEADER));
static_assert(int(T_KW_HEXADECIMAL) == int(KW_HEXADECIMAL));
static_assert(int(T_KW_HIDDEN) == int(KW_HIDDEN));
static_assert(int(T_KW_HIGHEST) == int(KW_HIGHEST));
static_assert(int(T_KW_HISTORY) == int(KW_HISTORY));
static_assert(int(T_KW_HOUR) == int(KW_HOUR));
static_assert(int(T_KW_HTTP) == int(KW_HTTP));
static_assert(int(T_KW_IMMEDIATE) == int(KW_IMMEDIATE));
static_assert(int(T_KW_INCREMENT) == int(KW_INCREMENT));
static_assert(int(T_KW_INLINE) == int(KW_INLINE));
static_assert(int(T_KW_INSENSITIVE) == int(KW_INSENSITIVE));
static_assert(int(T_KW_INTEGRATED) == int(KW_INTEGRATED));
static_assert(int(T_KW_INTERVAL) == int(KW_INTERVAL));
static_assert(int(T_KW_INVOKER) == int(KW_INVOKER));
static_assert(int(T_KW_JAVA) == int(KW_JAVA));
static_assert(int(T_KW_JDK) == int(KW_JDK));
static_assert(int(T_KW_JSON) == int(KW_JSON));
static_assert(int(T_KW_LANGUAGE) == int(KW_LANGUAGE));
static_assert(int(T_KW_LDAP) == int(KW_LDAP));
static_assert(int(T_KW_LENGTH) == int(KW_LENGTH));
static_assert(int(T_KW_LINES) == int(KW_LINES));
static_assert(int(T_KW_LOAD) == int(KW_LOAD));
static_assert(int(T_KW_LOCKED) == int(KW_LOCKED));
static_assert(int(T_KW_LOGGING) == int(KW_LOGGING));
static_assert(int(T_KW_LOGIN) == int(KW_LOGIN));
static_assert(int(T_KW_MANUAL) == int(KW_MANUAL));
static_assert(int(T_KW_MATERIALIZED) == int(KW_MATERIALIZED));
static_assert(int(T_KW_MAX) == int(KW_MAX));
static_assert(int(T_KW_MAXVALUE) == int(KW_MAXVALUE));
static_assert(int(T_KW_MESSAGE) == int(KW_MESSAGE));
static_assert(int(T_KW_MESSAGES) == int(KW_MESSAGES));
static_assert(int(T_KW_METHOD) == int(KW_METHOD));
static_assert(int(T_KW_MINUTE) == int(KW_MINUTE));
static_assert(int(T_KW_MINVALUE) == int(KW_MINVALUE));
static_assert(int(T_KW_MIRROR) == int(KW_MIRROR));
static_assert(int(T_KW_MIXED) == int(KW_MIXED));
static_assert(int(T_KW_MODIFIED) == int(KW_MODIFIED));
static_assert(int(T_KW_MONITOR) == int(KW_MONITOR));
static_assert(int(T_KW_MONTH) == int(KW_MONTH));
static_assert(int(T_KW_MONTHS) == int(KW_MONTHS));
static_assert(int(T_KW_NAMES) == int(KW_NAMES));
static_assert(int(T_KW_NATIONAL) == int(KW_NATIONAL));
static_assert(int(T_KW_NATIVE) == int(KW_NATIVE));
static_assert(int(T_KW_NESTED) == int(KW_NESTED));
static_assert(int(T_KW_NO) == int(KW_NO));
static_assert(int(T_KW_NODES) == int(KW_NODES));
static_assert(int(T_KW_COMPUTE) == int(KW_COMPUTE));
static_assert(int(T_KW_NOINDEX) == int(KW_NOINDEX));
static_assert(int(T_KW_NONCLUSTERED) == int(KW_NONCLUSTERED));
static_assert(int(T_KW_NORMAL) == int(KW_NORMAL));
static_assert(int(T_KW_NOWAIT) == int(KW_NOWAIT));
static_assert(int(T_KW_NULLS) == int(KW_NULLS));
static_assert(int(T_KW_OBJECT) == int(KW_OBJECT));
static_assert(int(T_KW_OBJECTS) == int(KW_OBJECTS));
static_assert(int(T_KW_ORDINAL) == int(KW_ORDINAL));
static_assert(int(T_KW_OWNER) == int(KW_OWNER));
static_assert(int(T_KW_PACKAGE) == int(KW_PACKAGE));
static_assert(int(T_KW_PAGES) == int(KW_PAGES));
static_assert(int(T_KW_PARALLEL) == int(KW_PARALLEL));
static_assert(int(T_KW_SETS) == int(KW_SETS));
static_assert(int(T_KW_PARTIAL) == int(KW_PARTIAL));
static_assert(int(T_KW_UNCONDITIONALLY) == int(KW_UNCONDITIONALLY));
static_assert(int(T_KW_PARTITION) == int(KW_PARTITION));
static_assert(int(T_KW_PERCENT) == int(KW_PERCENT));
static_assert(int(T_KW_PASSWORD) == int(KW_PASSWORD));
static_assert(int(T_KW_PATH) == int(KW_PATH));
static_assert(int(T_KW_PCTFREE) == int(KW_PCTFREE));
static_assert(int(T_KW_HOURS) == int(KW_HOURS));
static_assert(int(T_KW_MINUTES) == int(KW_MINUTES));
static_assert(int(T_KW_SECONDS) == int(KW_SECONDS));
static_assert(int(T_KW_PER) == int(KW_PER));
static_assert(int(T_KW_DISABLE) == int(KW_DISABLE));
static_assert(int(T_KW_ENABLE) == int(KW_ENABLE));
static_assert(int(T_KW_PERMISSIONS) == int(KW_PERMISSIONS));
static_assert(int(T_KW_UTC) == int(KW_UTC));
static_assert(int(T_KW_PIPE) == int(KW_PIPE));
static_assert(int(T_KW_PLAN) == int(KW_PLAN));
static_assert(int(T_KW_POLICY) == int(KW_POLICY));
static_assert(int(T_KW_PRECEDING) == int(KW_PRECEDING));
static_assert(int(T_KW_PREFETCH) == int(KW_PREFETCH));
static_assert(int(T_KW_PRIORITY) == int(KW_PRIORITY));
static_assert(int(T_KW_PRIVATE) == int(KW_PRIVATE));
static_assert(int(T_KW_PROXY) == int(KW_PROXY));
static_assert(int(T_KW_PUBLIC) == int(KW_PUBLIC));
static_assert(int(T_KW_QUERY) == int(KW_QUERY));
static_assert(int(T_KW_QUIESCE) == int(KW_QUIESCE));
static_assert(int(T_KW_QUOTE) == int(KW_QUOTE));
static_assert(int(T_KW_QUOTES) == int(KW_QUOTES));
static_assert(int(T_KW_RANGE) == int(KW_RANGE));
static_assert(int(T_KW_RAW) == int(KW_RAW));
static_assert(int(T_KW_RECURSIVE) == int(KW_RECURSIVE));
static_assert(int(T_KW_REDIRECT) == int(KW_REDIRECT));
static_assert(int(T_KW_REFRESH) == int(KW_REFRESH));
static_assert(int(T_KW_RELOCATE) == int(KW_RELOCATE));
static_assert(int(T_KW_REPEATABLE) == int(KW_REPEATABLE));
static_assert(int(T_KW_REPLICATE) == int(KW_REPLICATE));
static_assert(int(T_KW_REQUEST) == int(KW_REQUEST));
static_assert(int(T_KW_REQUIRED) == int(KW_REQUIRED));
static_assert(int(T_KW_RESET) == int(KW_RESET));
static_assert(int(T_KW_RESOURCE) == int(KW_RESOURCE));
static_assert(int(T_KW_DETERMINISTIC) == int(KW_DETERMINISTIC));
static_assert(int(T_KW_SELECT) == int(KW_SELECT));
static_assert(int(T_KW_AND) == int(KW_AND));
static_assert(int(T_KW_OR) == int(KW_OR));
static_assert(int(T_KW_BACKUP) == int(KW_BACKUP));
static_assert(int(T_KW_COMMIT) == int(KW_COMMIT));
static_assert(int(T_KW_BIGINT) == int(KW_BIGINT));
static_assert(int(T_KW_WORK) == int(KW_WORK));
static_assert(int(T_KW_INTO) == int(KW_INTO));
static_assert(int(T_KW_FROM) == int(KW_FROM));
static_assert(int(T_KW_WHERE) == int(KW_WHERE));
static_assert(int(T_KW_IN) == int(KW_IN));
static_assert(int(T_KW_ANY) == int(KW_ANY));
static_assert(int(T_KW_BETWEEN) == int(KW_BETWEEN));
static_assert(int(T_KW_IS) == int(KW_IS));
static_assert(int(T_KW_NOT) == int(KW_NOT));
static_assert(int(T_KW_NULL) == int(KW_NULL));
static_assert(int(T_KW_BINARY) == int(KW_BINARY));
static_assert(int(T_KW_EXISTS) == int(KW_EXISTS));
static_assert(int(T_KW_SOME) == int(KW_SOME));
static_assert(int(T_KW_LIKE) == int(KW_LIKE));
static_assert(int(T_KW_IF) == int(KW_IF));
static_assert(int(T_KW_THEN) == int(KW_THEN));
static_assert(int(T_KW_ELSE) == int(KW_ELSE));
static_assert(int(T_KW_ELSEIF) == int(KW_ELSEIF));
static_assert(int(T_KW_ENDIF) == int(KW_ENDIF));
static_assert(int(T_KW_GROUP) == int(KW_GROUP));
static_assert(int(T_KW_ROLLUP) == int(KW_ROLLUP));
static_assert(int(T_KW_CUBE) == int(KW_CUBE));
static_assert(int(T_KW_HAVING) == int(KW_HAVING));
static_assert(int(T_KW_ORDER) == int(KW_ORDER));
static_assert(int(T_KW_BY) == int(KW_BY));
static_assert(int(T_KW_DELETE) == int(KW_DELETE));
static_assert(int(T_KW_CURRENT) == int(KW_CURRENT));
static_assert(int(T_KW_ALTER) == int(KW_ALTER));
static_assert(int(T_KW_TABLE) == int(KW_TABLE));
static_assert(int(T_KW_RENAME) == int(KW_RENAME));
static_assert(int(T_KW_OF) == int(KW_OF));
static_assert(int(T_KW_UPDATE) == int(KW_UPDATE));
static_assert(int(T_KW_SET) == int(KW_SET));
static_assert(int(T_KW_BIT) == int(KW_BIT));
static_assert(int(T_KW_UNION) == int(KW_UNION));
static_assert(int(T_KW_INSERT) == int(KW_INSERT));
static_assert(int(T_KW_VALUES) == int(KW_VALUES));
static_assert(int(T_KW_CREATE) == int(KW_CREATE));
static_assert(int(T_KW_VIEW) == int(KW_VIEW));
static_assert(int(T_KW_ADD) == int(KW_ADD));
static_assert(int(T_KW_MODIFY) == int(KW_MODIFY));
static_assert(int(T_KW_BOTH) == int(KW_BOTH));
static_assert(int(T_KW_BREAK) == int(KW_BREAK));
static_assert(int(T_KW_CHAR) == int(KW_CHAR));
static_assert(int(T_KW_CHECKPOINT) == int(KW_CHECKPOINT));
static_assert(int(T_KW_CLOSE) == int(KW_CLOSE));
static_assert(int(T_KW_COMMENT) == int(KW_COMMENT));
static_assert(int(T_KW_CONNECT) == int(KW_CONNECT));
static_assert(int(T_KW_CONSTRAINT) == int(KW_CONSTRAINT));
static_assert(int(T_KW_CONTAINS) == int(KW_CONTAINS));
static_assert(int(T_KW_CONTINUE) == int(KW_CONTINUE));
static_assert(int(T_KW_CROSS) == int(KW_CROSS));
static_assert(int(T_KW_CURSOR) == int(KW_CURSOR));
static_assert(int(T_KW_DATE) == int(KW_DATE));
static_assert(int(T_KW_DBSPACE) == int(KW_DBSPACE));
static_assert(int(T_KW_DEALLOCATE) == int(KW_DEALLOCATE));
static_assert(int(T_KW_DECIMAL) == int(KW_DECIMAL));
static_assert(int(T_KW_USER) == int(KW_USER));
static_assert(int(T_KW_PRIMARY) == int(KW_PRIMARY));
static_assert(int(T_KW_FOREIGN) == int(KW_FOREIGN));
static_assert(int(T_KW_KEY) == int(KW_KEY));
static_assert(int(T_KW_CHECK) == int(KW_CHECK));
static_assert(int(T_KW_FOR) == int(KW_FOR));
static_assert(int(T_KW_UNIQUE) == int(KW_UNIQUE));
static_assert(int(T_KW_ON) == int(KW_ON));
static_assert(int(T_KW_ASC) == int(KW_ASC));
static_assert(int(T_KW_DESC) == int(KW_DESC));
static_assert(int(T_KW_AS) == int(KW_AS));
static_assert(int(T_KW_USING) == int(KW_USING));
static_assert(int(T_KW_DISTINCT) == int(KW_DISTINCT));
static_assert(int(T_KW_ALL) == int(KW_ALL));
static_assert(int(T_KW_OPTION) == int(KW_OPTION));
static_assert(int(T_KW_DROP) == int(KW_DROP));
static_assert(int(T_KW_INDEX) == int(KW_INDEX));
static_assert(int(T_KW_GRANT) == int(KW_GRANT));
static_assert(int(T_KW_DESCRIBE) == int(KW_DESCRIBE));
static_assert(int(T_KW_TO) == int(KW_TO));
static_assert(int(T_KW_IDENTIFIED) == int(KW_IDENTIFIED));
static_assert(int(T_KW_PRIVILEGES) == int(KW_PRIVILEGES));
static_assert(int(T_KW_DOUBLE) == int(KW_DOUBLE));
static_assert(int(T_KW_MEMBERSHIP) == int(KW_MEMBERSHIP));
static_assert(int(T_KW_GROUP_MEMBERSHIP) == int(KW_GROUP_MEMBERSHIP));
static_assert(int(T_KW_ENCRYPTED) == int(KW_ENCRYPTED));
static_assert(int(T_KW_SCHEDULE) == int(KW_SCHEDULE));
static_assert(int(T_KW_WITH) == int(KW_WITH));
static_assert(int(T_KW_LOCK) == int(KW_LOCK));
static_assert(int(T_KW_MODE) == int(KW_MODE));
static_assert(int(T_KW_TABLES) == int(KW_TABLES));
static_assert(int(T_KW_SHARE) == int(KW_SHARE));
static_assert(int(T_KW_EXCEPT) == int(KW_EXCEPT));
static_assert(int(T_KW_REFERENCES) == int(KW_REFERENCES));
static_assert(int(T_KW_FETCH) == int(KW_FETCH));
static_assert(int(T_KW_FLOAT) == int(KW_FLOAT));
static_assert(int(T_KW_CASCADE) == int(KW_CASCADE));
static_assert(int(T_KW_RESTRICT) == int(KW_RESTRICT));
static_assert(int(T_KW_DEFAULT) == int(KW_DEFAULT));
static_assert(int(T_KW_FORWARD) == int(KW_FORWARD));
static_assert(int(T_KW_FULL) == int(KW_FULL));
static_assert(int(T_KW_HOLDLOCK) == int(KW_HOLDLOCK));
static_assert(int(T_KW_TIME) == int(KW_TIME));
static_assert(int(T_KW_TIMESTAMP) == int(KW_TIMESTAMP));
static_assert(int(T_KW_IDENTITY) == int(KW_IDENTITY));
static_assert(int(T_KW_BEGIN) == int(KW_BEGIN));
static_assert(int(T_KW_END) == int(KW_END));
static_assert(int(T_KW_INNER) == int(KW_INNER));
static_assert(int(T_KW_SAVEPOINT) == int(KW_SAVEPOINT));
static_assert(int(T_KW_INSTALL) == int(KW_INSTALL));
static_assert(int(T_KW_INT) == int(KW_INT));
static_assert(int(T_KW_TEMPORARY) == int(KW_TEMPORARY));
static_assert(int(T_KW_UNKNOWN) == int(KW_UNKNOWN));
static_assert(int(T_KW_ESCAPE) == int(KW_ESCAPE));
static_assert(int(T_KW_INTERSECT) == int(KW_INTERSECT));
static_assert(int(T_KW_JOIN) == int(KW_JOIN));
static_assert(int(T_KW_FIRST) == int(KW_FIRST));
static_assert(int(T_KW_TOP) == int(KW_TOP));
static_assert(int(T_KW_LEADING) == int(KW_LEADING));
static_assert(int(T_KW_LEFT) == int(KW_LEFT));
static_assert(int(T_KW_LONG) == int(KW_LONG));
static_assert(int(T_KW_MATCH) == int(KW_MATCH));
static_assert(int(T_KW_MERGE) == int(KW_MERGE));
static_assert(int(T_KW_MONEY) == int(KW_MONEY));
static_assert(int(T_KW_CAST) == int(KW_CAST));
static_assert(int(T_KW_VARIABLE) == int(KW_VARIABLE));
static_assert(int(T_KW_DECLARE) == int(KW_DECLARE));
static_assert(int(T_KW_PROCEDURE) == int(KW_PROCEDURE));
static_assert(int(T_KW_TRIGGER) == int(KW_TRIGGER));
static_assert(int(T_KW_INSTEAD) == int(KW_INSTEAD));
static_assert(int(T_KW_WHEN) == int(KW_WHEN));
static_assert(int(T_KW_WHILE) == int(KW_WHILE));
static_assert(int(T_KW_CASE) == int(KW_CASE));
static_assert(int(T_KW_CALL) == int(KW_CALL));
static_assert(int(T_KW_NEW) == int(KW_NEW));
static_assert(int(T_KW_SQLSTATE) == int(KW_SQLSTATE));
static_assert(int(T_KW_SQLCODE) == int(KW_SQLCODE));
static_assert(int(T_KW_NATURAL) == int(KW_NATURAL));
static_assert(int(T_KW_OPEN) == int(KW_OPEN));
static_assert(int(T_KW_NCHAR) == int(KW_NCHAR));
static_assert(int(T_KW_EXECUTE) == int(KW_EXECUTE));
static_assert(int(T_KW_NOHOLDLOCK) == int(KW_NOHOLDLOCK));
static_assert(int(T_KW_NUMERIC) == int(KW_NUMERIC));
static_assert(int(T_KW_DYNAMIC) == int(KW_DYNAMIC));
static_assert(int(T_KW_NVARCHAR) == int(KW_NVARCHAR));
static_assert(int(T_KW_OPENSTRING) == int(KW_OPENSTRING));
static_assert(int(T_KW_OUTER) == int(KW_OUTER));
static_assert(int(T_KW_ISOLATION) == int(KW_ISOLATION));
static_assert(int(T_KW_DO) == int(KW_DO));
static_assert(int(T_KW_OUT) == int(KW_OUT));
static_assert(int(T_KW_INOUT) == int(KW_INOUT));
static_assert(int(T_KW_EXCEPTION) == int(KW_EXCEPTION));
static_assert(int(T_KW_OTHERS) == int(KW_OTHERS));
static_assert(int(T_KW_PASSTHROUGH) == int(KW_PASSTHROUGH));
static_assert(int(T_KW_PRECISION) == int(KW_PRECISION));
static_assert(int(T_KW_PREPARE) == int(KW_PREPARE));
static_assert(int(T_KW_GOTO) == int(KW_GOTO));
static_assert(int(T_KW_PRINT) == int(KW_PRINT));
static_assert(int(T_KW_PUBLICATION) == int(KW_PUBLICATION));
static_assert(int(T_KW_SAVE) == int(KW_SAVE));
static_assert(int(T_KW_RAISERROR) == int(KW_RAISERROR));
static_assert(int(T_KW_READTEXT) == int(KW_READTEXT));
static_assert(int(T_KW_REAL) == int(KW_REAL));
static_assert(int(T_KW_REFERENCE) == int(KW_REFERENCE));
static_assert(int(T_KW_RELEASE) == int(KW_RELEASE));
static_assert(int(T_KW_REMOVE) == int(KW_REMOVE));
static_assert(int(T_KW_BAD_TOKEN) == int(KW_BAD_TOKEN));
static_assert(int(T_KW_CONVERT) == int(KW_CONVERT));
static_assert(int(T_KW_OFF) == int(KW_OFF));
static_assert(int(T_KW_RESTORE) == int(KW_RESTORE));
static_assert(int(T_KW_RETURN) == int(KW_RETURN));
static_assert(int(T_KW_REMOTE) == int(KW_REMOTE));
static_assert(int(T_KW_START) == int(KW_START));
static_assert(int(T_KW_REVOKE) == int(KW_REVOKE));
static_assert(int(T_KW_RIGHT) == int(KW_RIGHT));
static_assert(int(T_KW_ROLLBACK) == int(KW_ROLLBACK));
static_assert(int(T_KW_SMALLINT) == int(KW_SMALLINT));
static_assert(int(T_KW_STOP) == int(KW_STOP));
static_assert(int(T_KW_SUBTRANS) == int(KW_SUBTRANS));
static_assert(int(T_KW_SUBTRANSACTION) == int(KW_SUBTRANSACTION));
static_assert(int(T_KW_SYNCHRONIZE) == int(KW_SYNCHRONIZE));
static_assert(int(T_KW_COALESCE) == int(KW_COALESCE));
static_assert(int(T_KW_TINYINT) == int(KW_TINYINT));
static_assert(int(T_KW_TRAILING) == int(KW_TRAILING));
static_assert(int(T_KW_TRUNCATE) == int(KW_TRUNCATE));
static_assert(int(T_KW_LOG) == int(KW_LOG));
static_assert(int(T_KW_LIMIT) == int(KW_LIMIT));
static_assert(int(T_KW_TSEQUAL) == int(KW_TSEQUAL));
static_assert(int(T_KW_UNSIGNED) == int(KW_UNSIGNED));
static_assert(int(T_KW_UNIQUEIDENTIFIER) == int(KW_UNIQUEIDENTIFIER));
static_assert(int(T_KW_XML) == int(KW_XML));
static_assert(int(T_KW_VALIDATE) == int(KW_VALIDATE));
static_assert(int(T_KW_VARBINARY) == int(KW_VARBINARY));
static_assert(int(T_KW_VARCHAR) == int(KW_VARCHAR));
static_assert(int(T_KW_WAITFOR) == int(KW_WAITFOR));
static_assert(int(T_KW_WRITETEXT) == int(KW_WRITETEXT));
static_assert(int(T_KW_INSERTING) == int(KW_INSERTING));
static_assert(int(T_KW_UPDATING) == int(KW_UPDATING));
static_assert(int(T_KW_DELETING) == int(KW_DELETING));
static_assert(int(T_KW_WITHIN) == int(KW_WITHIN));
static_assert(int(T_KW_OVER) == int(KW_OVER));
static_assert(int(T_KW_WINDOW_CALL) == int(KW_WINDOW_CALL));

int parse_run(ParseContext* ctx) { return sqlg_parse(ctx) == 0 ? 0 : 1; }
