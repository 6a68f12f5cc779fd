// Parse-tree record builders, list operations and the node-kind registry.
#include "sql/parse_nodes.h"

#include <cstdio>
#include <cstring>

#include "runtime/component_host.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/message_numbers.h"
#include "sql/bind_services.h"
#include "sql/lexer.h"
#include "sql/parser.h"
#include "sql/sql_component.h"
#include "values/date_units.h"
#include "values/type_codes.h"

// Per kind: name, allocation tag (0 for kinds no builder makes) and node class.
const ParseNodeKindInfo g_parse_node_kinds[PN_KIND_COUNT] = {
    {"", 0, PNC_OTHER},  // 0
    {"binary_1", 53, PNC_BINARY},  // 1
    {"add", 53, PNC_BINARY},  // 2
    {"subtract", 53, PNC_BINARY},  // 3
    {"multiply", 53, PNC_BINARY},  // 4
    {"divide", 53, PNC_BINARY},  // 5
    {"modulo", 53, PNC_BINARY},  // 6
    {"negate", 52, PNC_UNARY},  // 7
    {"and", 53, PNC_BINARY},  // 8
    {"or", 53, PNC_BINARY},  // 9
    {"bit_and", 53, PNC_BINARY},  // 10
    {"bit_or", 53, PNC_BINARY},  // 11
    {"bit_xor", 53, PNC_BINARY},  // 12
    {"bit_not", 52, PNC_UNARY},  // 13
    {"eq", 53, PNC_BINARY},  // 14
    {"ne", 53, PNC_BINARY},  // 15
    {"gt", 53, PNC_BINARY},  // 16
    {"ge", 53, PNC_BINARY},  // 17
    {"le", 53, PNC_BINARY},  // 18
    {"lt", 53, PNC_BINARY},  // 19
    {"old_left_outer", 53, PNC_BINARY},  // 20
    {"old_right_outer", 53, PNC_BINARY},  // 21
    {"paren", 52, PNC_UNARY},  // 22
    {"exists", 52, PNC_UNARY},  // 23
    {"all", 52, PNC_UNARY},  // 24
    {"in_list", 53, PNC_OPERAND_LIST},  // 25
    {"any_list", 53, PNC_OPERAND_LIST},  // 26
    {"like", 54, PNC_TERNARY},  // 27
    {"between", 54, PNC_TERNARY},  // 28
    {"correlation_ref", 52, PNC_UNARY},  // 29
    {"special_constant", 52, PNC_UNARY},  // 30
    {"not", 52, PNC_UNARY},  // 31
    {"some", 52, PNC_UNARY},  // 32
    {"is_null", 52, PNC_UNARY},  // 33
    {"is_true", 52, PNC_UNARY},  // 34
    {"is_false", 52, PNC_UNARY},  // 35
    {"is_unknown", 52, PNC_UNARY},  // 36
    {"concat", 53, PNC_BINARY},  // 37
    {"distinct", 52, PNC_UNARY},  // 38
    {"builtin_call", 59, PNC_CALL},  // 39
    {"function_call", 59, PNC_CALL},  // 40
    {"if_expr", 54, PNC_TERNARY},  // 41
    {"cast", 54, PNC_TERNARY},  // 42
    {"list_function", 52, PNC_UNARY},  // 43
    {"searched_case", 54, PNC_TERNARY},  // 44
    {"simple_case", 53, PNC_BINARY},  // 45
    {"case_when", 54, PNC_TERNARY},  // 46
    {"select_item", 91, PNC_WRAPPER},  // 47
    {"qualified_name", 190, PNC_WRAPPER},  // 48
    {"column_wrapper", 52, PNC_UNARY},  // 49
    {"assign_target", 53, PNC_BINARY},  // 50
    {"insert_body", 154, PNC_QUERY},  // 51
    {"update_body", 155, PNC_QUERY},  // 52
    {"delete_body", 156, PNC_QUERY},  // 53
    {"statement_body5", 147, PNC_QUERY},  // 54
    {"statement_body4", 148, PNC_QUERY},  // 55
    {"statement_body0", 176, PNC_QUERY},  // 56
    {"grouping", 160, PNC_QUERY},  // 57
    {"table_ref", 56, PNC_NAME},  // 58
    {"from_item", 157, PNC_QUERY},  // 59
    {"query_spec", 153, PNC_QUERY},  // 60
    {"set_operation", 159, PNC_QUERY},  // 61
    {"expression_body", 188, PNC_QUERY},  // 62
    {"assignment_body", 189, PNC_QUERY},  // 63
    {"join_64", 158, PNC_JOIN},  // 64
    {"join_65", 158, PNC_JOIN},  // 65
    {"join_66", 158, PNC_JOIN},  // 66
    {"join_67", 158, PNC_JOIN},  // 67
    {"join_68", 158, PNC_JOIN},  // 68
    {"join_69", 158, PNC_JOIN},  // 69
    {"join_70", 158, PNC_JOIN},  // 70
    {"join_71", 158, PNC_JOIN},  // 71
    {"join_72", 158, PNC_JOIN},  // 72
    {"join_73", 158, PNC_JOIN},  // 73
    {"join_74", 158, PNC_JOIN},  // 74
    {"join_75", 158, PNC_JOIN},  // 75
    {"join_76", 158, PNC_JOIN},  // 76
    {"join_77", 158, PNC_JOIN},  // 77
    {"join_78", 158, PNC_JOIN},  // 78
    {"join_79", 158, PNC_JOIN},  // 79
    {"join_80", 158, PNC_JOIN},  // 80
    {"name_text", 22, PNC_TEXT},  // 81
    {"", 0, PNC_OTHER},  // 82
    {"name", 55, PNC_NAME},  // 83
    {"column_ref", 55, PNC_NAME},  // 84
    {"name_bound", 55, PNC_NAME},  // 85
    {"parameter", 97, PNC_LEAF},  // 86
    {"decimal", 182, PNC_LEAF},  // 87
    {"integer", 182, PNC_LEAF},  // 88
    {"hex_text", 22, PNC_TEXT},  // 89
    {"binary_text", 22, PNC_TEXT},  // 90
    {"approx_text", 22, PNC_TEXT},  // 91
    {"string_text", 22, PNC_TEXT},  // 92
    {"text_piece", 22, PNC_TEXT},  // 93
    {"null", 182, PNC_LEAF},  // 94
    {"current_user", 182, PNC_LEAF},  // 95
    {"current_remote_user", 182, PNC_LEAF},  // 96
    {"current_publisher", 182, PNC_LEAF},  // 97
    {"current_database", 182, PNC_LEAF},  // 98
    {"current_date", 182, PNC_LEAF},  // 99
    {"current_time", 182, PNC_LEAF},  // 100
    {"current_timestamp", 182, PNC_LEAF},  // 101
    {"current_utc_timestamp", 182, PNC_LEAF},  // 102
    {"", 0, PNC_OTHER},  // 103
    {"", 0, PNC_OTHER},  // 104
    {"", 0, PNC_OTHER},  // 105
    {"sqlcode", 182, PNC_LEAF},  // 106
    {"sqlstate", 182, PNC_LEAF},  // 107
    {"autoincrement_default", 182, PNC_LEAF},  // 108
    {"global_autoincrement_default", 52, PNC_UNARY},  // 109
    {"default", 182, PNC_LEAF},  // 110
    {"grouping_rollup", 182, PNC_LEAF},  // 111
    {"grouping_cube", 182, PNC_LEAF},  // 112
    {"timestamp_default", 182, PNC_LEAF},  // 113
    {"utc_timestamp_default", 182, PNC_LEAF},  // 114
    {"last_user", 182, PNC_LEAF},  // 115
    {"row_handler_default", 182, PNC_LEAF},  // 116
    {"check", 178, PNC_WRAPPER},  // 117
    {"raw_text", 182, PNC_LEAF},  // 118
};

namespace {

// Gives back zeroed memory, so the builders below set only the fields that differ from zero. The
// clearing step follows the out-of-memory report directly and therefore relies on
// parse_syntax_error not coming back; were it to return, memset would write through a null
// pointer.
void* node_alloc_zeroed(ParseContext* ctx, size_t size, uint32_t tag) {
  void* block = ctx->node_allocator->alloc(size, tag);
  if (block == nullptr) parse_syntax_error(ctx, "out of memory");
  std::memset(block, 0, size);
  return block;
}

uint16_t operand_line(ParseContext* ctx, ParseNode* first) {
  return first != nullptr ? first->line : parse_node_line(ctx);
}

}  // namespace

// Records that a column was named through one of the three names of the current correlation scope.
// Each list keeps a column once, in order of first mention. parse_new_name calls this while names
// are built, so nothing happens unless a scope is set at that moment, and a qualifier that matches
// none of the three names is ignored.
void parse_scope_note_column(ParseContext* ctx, const char* qualifier, const char* column) {
  CorrelationScope* scope = ctx->correlation_scope;
  if (scope == nullptr || qualifier == nullptr || column == nullptr) return;
  for (int i = 0; i < 3; ++i) {
    const char* name = scope->names[i];
    if (name == nullptr) continue;
    // With a classifier the names compare by its rules, and the duplicate test below must use the
    // same ones; strcmp is the byte-exact fallback for a context without a classifier.
    bool same = ctx->classifier != nullptr ? ctx->classifier->compare(name, qualifier) == 0
                                           : std::strcmp(name, qualifier) == 0;
    if (!same) continue;
    for (ListCell* c = scope->columns[i]; c != nullptr; c = c->next) {
      const char* have = static_cast<const char*>(c->element);
      bool dup = ctx->classifier != nullptr ? ctx->classifier->compare(have, column) == 0 : std::strcmp(have, column) == 0;
      // The return leaves the whole function, not just the list walk: the first scope name that
      // matches the qualifier settles the matter, and later slots are not looked at.
      if (dup) return;
    }
    auto* cell = static_cast<ListCell*>(node_alloc_zeroed(ctx, sizeof(ListCell), TAG_CORRELATION_COLUMN));
    // The cell keeps the caller's pointer and copies no text, so the column text must live as long
    // as the list. The const_cast only fits the untyped element field; nothing may write through
    // it.
    cell->element = const_cast<char*>(column);
    scope->columns[i] = list_append_cell(scope->columns[i], cell);
    return;
  }
}

// Common start of the node builders: size is that of the concrete record, not of ParseNode. The
// builders cast the result to their own record type, which works only while the ParseNode header
// is the first member of that record.
ParseNode* parse_node_alloc(ParseContext* ctx, int32_t kind, uint32_t tag, uint16_t line, size_t size) {
  auto* node = static_cast<ParseNode*>(node_alloc_zeroed(ctx, size, tag));
  node->kind = kind;
  node->line = line;
  return node;
}

WindowClause* parse_new_window_clause(ParseContext* ctx, ParseNode* ordering, int32_t direction) {
  // The record is only a list head: allocated with the list cells' tag.
  auto* w = static_cast<WindowClause*>(node_alloc_zeroed(ctx, sizeof(WindowClause), TAG_LIST_CELL));
  // The ordering expression must not be LIST_NOTHING: list_append would then give back the null
  // list, and the direction below would be stored through a null pointer.
  w->ordering = list_append(ctx, nullptr, ordering);
  // The direction travels in the list cell, not in the expression node, so each further ordering
  // cell can carry its own. The cast keeps its low 16 bits.
  w->ordering->value = uint16_t(direction);
  return w;
}

// Serves kinds that need no more than the header. Kinds with a payload, such as integers and
// parameters, have builders of their own because this allocation has no room for one.
ParseNode* parse_new_leaf(ParseContext* ctx, int32_t kind) {
  return parse_node_alloc(ctx, kind, TAG_LEAF_NODE, parse_node_line(ctx), sizeof(ParseNode));
}

// The block ends after the first operand slot. Code that handles an OperatorNode must look at the
// kind before touching operand[1] or operand[2], since for a unary node those lie beyond the
// allocation.
ParseNode* parse_new_unary(ParseContext* ctx, int32_t kind, ParseNode* first) {
  auto* n = reinterpret_cast<OperatorNode*>(parse_node_alloc(
      ctx, kind, TAG_UNARY_NODE, operand_line(ctx, first), offsetof(OperatorNode, operand) + sizeof(ParseNode*)));
  n->operand[0] = first;
  return &n->header;
}

// Allocates two operand slots only; operand[2] is outside the block. Either operand may be null,
// in which case the line falls back to that of the rule if it is the first one that is missing.
ParseNode* parse_new_binary(ParseContext* ctx, int32_t kind, ParseNode* first, ParseNode* second) {
  auto* n = reinterpret_cast<OperatorNode*>(parse_node_alloc(
      ctx, kind, TAG_BINARY_NODE, operand_line(ctx, first), offsetof(OperatorNode, operand) + 2 * sizeof(ParseNode*)));
  n->operand[0] = first;
  n->operand[1] = second;
  return &n->header;
}

// The one operator builder that allocates the full OperatorNode, so all three slots can be read
// even when an operand is null.
ParseNode* parse_new_ternary(ParseContext* ctx, int32_t kind, ParseNode* first, ParseNode* second, ParseNode* third) {
  auto* n = reinterpret_cast<OperatorNode*>(
      parse_node_alloc(ctx, kind, TAG_TERNARY_NODE, operand_line(ctx, first), sizeof(OperatorNode)));
  n->operand[0] = first;
  n->operand[1] = second;
  n->operand[2] = third;
  return &n->header;
}

// The three texts are stored as pointers and not copied; they have to outlive the node, as
// interned texts of the statement do. Owner and qualifier are null when the name was written
// without them.
NameNode* parse_new_name(ParseContext* ctx, const char* owner, const char* qualifier, const char* name) {
  auto* n = reinterpret_cast<NameNode*>(parse_node_alloc(ctx, PN_NAME, TAG_NAME_NODE, parse_node_line(ctx), sizeof(NameNode)));
  n->owner = owner;
  n->qualifier = qualifier;
  n->name = name;
  n->name_flags = 0x18;
  n->range_number = 0;
  // This is how qualified column references reach the correlation scope. Because
  // parse_new_qualified_name builds its equivalent through this function, dotted names in the
  // source are noted as well.
  if (qualifier != nullptr && ctx->correlation_scope != nullptr) parse_scope_note_column(ctx, qualifier, name);
  return n;
}

// Builds a left-nested node for a dotted name and, when the parts are plain names and there are
// two or three of them, also a flat NameNode in equivalent. In qflags, 0x1 says that equivalent is
// set and 0x2 that separator_flag was non-zero. For a.b.c the left side is the node for a.b, and
// equivalent gets owner a, qualifier b and name c.
QualifiedNameNode* parse_new_qualified_name(ParseContext* ctx, uint32_t separator_flag, ParseNode* left,
                                            ParseNode* right) {
  auto* q = reinterpret_cast<QualifiedNameNode*>(parse_node_alloc(
      ctx, PN_QUALIFIED_NAME, TAG_QUALIFIED_NAME, operand_line(ctx, left), sizeof(QualifiedNameNode)));
  q->left = left;
  q->right = right;
  q->qflags = separator_flag != 0 ? 0x2 : 0;
  // A left side that is itself dotted counts only if it already has an equivalent. Once a prefix
  // has failed to flatten, longer names built on it stay unflattened too.
  bool plain = left != nullptr &&
               (left->kind == PN_NAME ||
                (left->kind == PN_QUALIFIED_NAME && (reinterpret_cast<QualifiedNameNode*>(left)->qflags & 1) != 0));
  // The node is still returned with both sides set, only without an equivalent, so users must test
  // qflags bit 0x1 before reading that field.
  if (!plain || right == nullptr || right->kind != PN_NAME) return q;
  // Collect the dotted parts (at most three: owner, qualifier, name).
  const char* parts[4];
  int count = 0;
  ParseNode* walk = left;
  const char* reversed[4];
  int depth = 0;
  // The nesting is on the left, so the walk meets the parts from last to first: a.b.c fills
  // reversed with c, b, a.
  reversed[depth++] = reinterpret_cast<NameNode*>(right)->name;
  // The bound lets a fourth part in, which is why the arrays have four slots. A depth of 4 is what
  // tells a name of too many parts from one that fits.
  while (walk != nullptr && depth <= 3) {
    if (walk->kind == PN_NAME) {
      reversed[depth++] = reinterpret_cast<NameNode*>(walk)->name;
      walk = nullptr;
    } else if (walk->kind == PN_QUALIFIED_NAME) {
      auto* inner = reinterpret_cast<QualifiedNameNode*>(walk);
      if (inner->right == nullptr || inner->right->kind != PN_NAME) return q;
      reversed[depth++] = reinterpret_cast<NameNode*>(inner->right)->name;
      walk = inner->left;
    } else {
      return q;
    }
  }
  // Four or more parts have no place in owner, qualifier and name, so such a name keeps only its
  // tree form.
  if (walk != nullptr || depth > 3) return q;
  // Turns the parts back into source order: c, b, a with depth 3 becomes a, b, c with count 3.
  for (int i = depth - 1; i >= 0; --i) parts[count++] = reversed[i];
  q->qflags |= 1;
  if (count == 2) {
    q->equivalent = parse_new_name(ctx, nullptr, parts[0], parts[1]);
  } else {
    q->equivalent = parse_new_name(ctx, parts[0], parts[1], parts[2]);
  }
  return q;
}

// Makes a new parameter node and appends it to the root statement's list. Numbers count from 0 for
// plain markers; a marker with an explicit number keeps that number. Without a root the node is
// made but listed nowhere.
ParameterNode* parse_new_parameter(ParseContext* ctx, const char* key) {
  auto* p = reinterpret_cast<ParameterNode*>(
      parse_node_alloc(ctx, PN_PARAMETER, TAG_PARAMETER, parse_node_line(ctx), sizeof(ParameterNode)));
  p->key = key;
  int32_t number = ctx->parameter_number;
  // ?(n) takes six digits; a number the node cannot hold is refused, not cut short.
  if (number > INT16_MAX) parse_syntax_error(ctx, "?");
  // A plain marker takes the number of parameters already listed: with two in the list it becomes
  // 2. The count must therefore be made before this node is appended.
  if (number < 0) {
    number = 0;
    for (ListCell* c = ctx->root != nullptr ? ctx->root->parameters : nullptr; c != nullptr; c = c->next) ++number;
  }
  p->number = int16_t(number);
  if (ctx->root != nullptr) ctx->root->parameters = list_append(ctx, ctx->root->parameters, p);
  return p;
}

// Gives repeated uses of one host variable the same node, so it fills one place in the parameter
// list. The search is linear over the root's parameters and compares keys by bytes, with no
// classifier involved.
ParameterNode* parse_find_or_add_parameter(ParseContext* ctx, const char* key) {
  for (ListCell* c = ctx->root != nullptr ? ctx->root->parameters : nullptr; c != nullptr; c = c->next) {
    auto* p = static_cast<ParameterNode*>(c->element);
    // Interned keys usually match by pointer; strcmp covers equal texts held at different
    // addresses. A null key matches only a parameter whose key is null as well.
    if (p->key == key || (p->key != nullptr && key != nullptr && std::strcmp(p->key, key) == 0)) return p;
  }
  // A host variable is numbered by its place: the lexer keeps the number of the last marker
  // ?(n), which a host variable after it would otherwise take.
  const int32_t marker_number = ctx->parameter_number;
  // The value -1 makes parse_new_parameter number by list position. If the last marker was ?(7)
  // and three parameters are listed, the host variable gets 3 instead of 7, and the 7 is put back
  // afterwards.
  ctx->parameter_number = -1;
  ParameterNode* p = parse_new_parameter(ctx, key);
  ctx->parameter_number = marker_number;
  return p;
}

IntegerNode* parse_new_integer(ParseContext* ctx, int32_t value) {
  auto* n = reinterpret_cast<IntegerNode*>(
      parse_node_alloc(ctx, PN_INTEGER, TAG_LEAF_NODE, parse_node_line(ctx), sizeof(IntegerNode)));
  n->value = value;
  return n;
}

TableRefNode* parse_new_table_ref(ParseContext* ctx, const char* owner, const char* second, const char* name,
                                  const char* value) {
  // The limit is 128 bytes, so a name of exactly 128 passes. Only the table name is measured here,
  // not the owner or the other parts.
  if (name != nullptr && std::strlen(name) > 128) parse_raise_text(ctx, ERR_NAME_TOO_LONG, name);
  auto* t = reinterpret_cast<TableRefNode*>(
      parse_node_alloc(ctx, PN_TABLE_REF, TAG_TABLE_REF, parse_node_line(ctx), sizeof(TableRefNode)));
  t->owner = owner;
  t->part2 = second;
  t->table = name;
  t->part1 = value;
  // Slot 0 is what the zeroed block would give, so the mark for no slot has to be written
  // explicitly. The same holds for hints, where each byte is set to 255 instead of 0.
  t->table_slot = -1;
  std::memset(t->hints, 255, sizeof t->hints);
  return t;
}

ParameterDecl* parse_new_declaration(ParseContext* ctx, int32_t mode, const char* name, DataTypeSpec* type,
                                     ParseNode* default_value, int32_t param_class) {
  // The length is tested only in a context that has a token buffer; one without it can build
  // declarations with longer names.
  if (name != nullptr && ctx->token_text != nullptr && std::strlen(name) > 128) {
    parse_raise_text(ctx, ERR_NAME_TOO_LONG, name);
  }
  auto* d = static_cast<ParameterDecl*>(node_alloc_zeroed(ctx, sizeof(ParameterDecl), TAG_PARAMETER_DECL));
  d->name = name;
  d->type = type;
  d->default_value = default_value;
  d->mode = mode;
  d->param_class = param_class;
  return d;
}

// Serials rise by one per statement made in this context and start at 1. Zero is skipped both for
// a freshly zeroed context and when the 32-bit counter wraps, so it can stand for no statement.
StatementRecord* parse_new_statement(ParseContext* ctx, int32_t kind) {
  auto* s = static_cast<StatementRecord*>(node_alloc_zeroed(ctx, sizeof(StatementRecord), TAG_STATEMENT));
  if (ctx->next_serial == 0) ctx->next_serial = 1;
  s->serial = ctx->next_serial++;
  s->kind = kind;
  s->line = parse_node_line(ctx);
  return s;
}

// Looks a type name up in the catalog and returns a fresh type built from its base type, with the
// user type's id kept beside it. A null result means that there was no catalog or no name; an
// unknown name does not return null but raises a syntax error.
DataTypeSpec* parse_resolve_user_type(ParseContext* ctx, const char* name) {
  auto* catalog = static_cast<BindCatalog*>(ctx->catalog);
  if (catalog == nullptr || name == nullptr) return nullptr;
  char text[129];
  // The buffer holds 128 characters and the terminator. A longer name is refused here, since the
  // copy below would cut it and might then find a different type.
  if (std::strlen(name) >= sizeof text) parse_syntax_error(ctx, name);
  std::snprintf(text, sizeof text, "%s", name);
  BindUserType user{};
  if (!catalog->user_type_by_name(text, &user)) {
    err_clear();  // the catalog's own report gives way to the syntax error naming the type
    parse_syntax_error(ctx, name);
  }
  auto* type_spec = static_cast<DataTypeSpec*>(node_alloc_zeroed(ctx, sizeof(DataTypeSpec), TAG_PARSE_BUFFER));
  const BindColumnType& base = user.base;
  type_spec->type_code = base.type_code;
  bool decimal = base.type_code == TYPE_DECIMAL || base.type_code == TYPE_DECIMAL_ALT;
  // For decimals the catalog packs precision in the low byte and scale above it: 0x020A gives
  // length 10 and scale 2. Other types use the whole value as their length and have no scale.
  type_spec->length = decimal ? int32_t(base.type_param & 0xFF) : int32_t(base.type_param);
  type_spec->scale = decimal ? uint16_t(base.type_param >> 8) : 0;
  type_spec->user_type = user.id;
  return type_spec;
}

// Builds the type for a declaration from its code, length and scale. A length of -1 means that
// none was written. Option bit 0x8000 being clear selects the older format rules, under which some
// codes are refused and others replaced; the range checks then apply to the replaced code.
DataTypeSpec* parse_make_type(ParseContext* ctx, uint16_t type_code, int32_t length, uint16_t scale) {
  if ((ctx->option_flags & 0x8000) == 0) {
    switch (type_code) {
      // These cases have no break: they depend on parse_raise_message leaving the function, as
      // otherwise control would run on into the cases below.
      case 20: case 23: parse_raise_message(ctx, MSG_NEEDS_NEWER_FORMAT_BIGINT, ERR_NEEDS_NEWER_FORMAT);
      case 21: parse_raise_message(ctx, MSG_NEEDS_NEWER_FORMAT_UNSIGNED_INT, ERR_NEEDS_NEWER_FORMAT);
      case 22: parse_raise_message(ctx, MSG_NEEDS_NEWER_FORMAT_UNSIGNED_SMALLINT, ERR_NEEDS_NEWER_FORMAT);
      case 24: {
        // Formats before 37 have no bit type of their own: it is the user type of that name.
        DataTypeSpec* bit = parse_resolve_user_type(ctx, PARSE_BIT_USER_TYPE);
        if (bit == nullptr) parse_syntax_error(ctx, PARSE_BIT_USER_TYPE);
        if (bit->type_code == TYPE_BIT) bit->length = -1;  // a bit has no width to write back
        return bit;
      }
      // Codes 27 and 28 have a counterpart in the older format, so they are mapped without an
      // error, and the statement goes on with types 3 and 11.
      case 27: type_code = 3; break;
      case 28: type_code = 11; break;
      default: break;
    }
  }
  char number[16];
  // A scale equal to the precision is accepted: 5 and 5 pass, 5 and 6 fail. The test is skipped
  // for a length of -1, which would otherwise be smaller than any scale.
  if (length >= 0 && length < int32_t(scale)) parse_syntax_error(ctx, "scale larger than precision");
  if (type_code == 3 || type_code == 27) {
    if (length != -1 && (length < 1 || length > 128)) {
      std::snprintf(number, sizeof number, "%d", length);
      parse_syntax_error(ctx, number);
    }
  } else if (type_code == 4) {
    // The length picks between the two codes: 24 stays type 4 and 25 becomes type 5. Without a
    // length, option bit 0x200 decides. That bit belongs to option_flags and is unrelated to the
    // context flag of equal value.
    if ((length == -1 && (ctx->option_flags & 0x200) != 0) || length > 24) type_code = 5;
  } else if (type_code == 8 || type_code == 9 || type_code == 11 || type_code == 28) {
    if (length != -1 && (length < 1 || length > 32767)) {
      std::snprintf(number, sizeof number, "%d", length);
      parse_syntax_error(ctx, number);
    }
  }
  auto* type_spec = static_cast<DataTypeSpec*>(node_alloc_zeroed(ctx, sizeof(DataTypeSpec), TAG_PARSE_BUFFER));
  type_spec->type_code = type_code;
  type_spec->length = length;
  type_spec->scale = scale;
  return type_spec;
}

// Has the two-slot layout of a binary node but its own allocation tag. The alias may be null; the
// line is that of the expression.
ParseNode* parse_new_select_item(ParseContext* ctx, ParseNode* expression, ParseNode* alias) {
  auto* n = reinterpret_cast<OperatorNode*>(parse_node_alloc(
      ctx, PN_SELECT_ITEM, TAG_SELECT_ITEM, operand_line(ctx, expression), offsetof(OperatorNode, operand) + 2 * sizeof(ParseNode*)));
  n->operand[0] = expression;
  n->operand[1] = alias;
  return &n->header;
}

// Joins up to two conditions into one check node. With both given they are combined by AND; with
// one, that one is used as it is; with none, the node has a null condition.
ParseNode* parse_new_check(ParseContext* ctx, ParseNode* first, ParseNode* second, uint32_t flag) {
  ParseNode* condition = first;
  if (first != nullptr && second != nullptr) {
    auto wrap = [&](ParseNode* c) {
      // Parentheses keep the grouping explicit: the conditions a or b and c become (a or b) and
      // (c), where the bare sequence would read as a or (b and c). An AND needs none because
      // joining it to another AND does not change its meaning.
      return c->kind == PN_AND || c->kind == PN_PAREN ? c : parse_new_unary(ctx, PN_PAREN, c);
    };
    condition = parse_new_binary(ctx, PN_AND, wrap(first), wrap(second));
  } else if (condition == nullptr) {
    condition = second;
  }
  auto* n = reinterpret_cast<OperatorNode*>(parse_node_alloc(ctx, PN_CHECK, TAG_CHECK_NODE, operand_line(ctx, condition),
                                                             offsetof(OperatorNode, operand) + 2 * sizeof(ParseNode*)));
  // Only the first of the two allocated slots is filled; the second stays null from the zeroed
  // block.
  n->operand[0] = condition;
  n->header.flags = flag & 1;
  return &n->header;
}

const KeywordArgument g_keyword_arguments[] = {
    {"year", "yy", 1, DPU_YEAR},
    {"quarter", "qq", 2, DPU_QUARTER},
    {"month", "mm", 3, DPU_MONTH},
    {"week", "wk", 4, DPU_WEEK},
    {"day", "dd", 5, DPU_DAY},
    {"dayofyear", "dy", 6, DPU_DAYOFYEAR},
    {"weekday", "dw", 7, DPU_WEEKDAY},
    {"hour", "hh", 8, DPU_HOUR},
    {"minute", "mi", 9, DPU_MINUTE},
    {"second", "ss", 10, DPU_SECOND},
    {"millisecond", "ms", 11, DPU_MILLISECOND},
    {"microsecond", "mcs", 12, 0},  // the date functions have no microsecond unit
    {"calyearofweek", "cyr", 13, DPU_ISO_YEAR},
    {"calweekofyear", "cwk", 14, DPU_ISO_WEEK},
    {"caldayofweek", "cdw", 15, DPU_ISO_WEEKDAY},
    {nullptr, nullptr, 0, 0},
};

// Translates the code that parse_new_function_call leaves in a keyword argument into the unit of
// the date functions. Zero is returned for an unknown code and also for code 12, so a caller
// cannot tell the two apart by the result.
int32_t keyword_argument_date_unit(uint16_t code) {
  for (const KeywordArgument* k = g_keyword_arguments; k->spelling1 != nullptr; ++k)
    if (k->code == code) return k->date_unit;
  return 0;
}

namespace {

// Gives the last part of a possibly dotted function name for lookups and messages. The kind must
// already be known to be a name or a qualified name, because anything else is cast as the latter.
// An empty text stands for a last part that is not a plain name.
const char* call_name_text(ParseNode* name) {
  if (name->kind == PN_NAME) return reinterpret_cast<NameNode*>(name)->name;
  auto* q = reinterpret_cast<QualifiedNameNode*>(name);
  if (q->right != nullptr && q->right->kind == PN_NAME) return reinterpret_cast<NameNode*>(q->right)->name;
  return "";
}

}  // namespace

// Decides whether a call is a builtin and checks its form. Finding the function sets the node
// kind, number and property flags; strict adds the checks for existence and argument count. The
// arguments list is taken over as it is, not copied.
FunctionCallNode* parse_new_function_call(ParseContext* ctx, ParseNode* function_name, ListCell* arguments,
                                          void* extra_form, bool strict) {
  if (function_name == nullptr || (function_name->kind != PN_NAME && function_name->kind != PN_QUALIFIED_NAME)) {
    parse_syntax_error(ctx, nullptr);
  }
  const char* text = call_name_text(function_name);
  uint16_t number = 0;
  int32_t min_args = 0, max_args = 0, aggregate = 0, further = 0, check = 0, bit2 = 0, keyword_first = 0, bit4 = 0,
          requires_extra = 0;
  bool found = false;
  // Only an unqualified name is looked up, so a call written with an owner is treated as not
  // builtin even if its last part is the name of one.
  if (function_name->kind == PN_NAME && g_sql_value_service != nullptr) {
    found = g_sql_value_service->lookup_function(text, &number, &min_args, &max_args, &aggregate, &further, &check,
                                                 &bit2, &keyword_first, &bit4, &requires_extra) >= 0;
  }
  int32_t count = 0;
  for (ListCell* c = arguments; c != nullptr; c = c->next) ++count;
  if (strict) {
    // In strict mode an unresolved name is an error unless option bit 0x8 allows it; then it goes
    // on as a plain function call.
    if (!found && (ctx->option_flags & 0x8) == 0) parse_raise_text(ctx, ERR_FUNCTION_NOT_FOUND, text);
    // A negative max_args means no upper limit. With a minimum of 1 and a maximum of -1, five
    // arguments pass and none fails.
    if (found && (count < min_args || (max_args >= 0 && count > max_args))) parse_raise_text(ctx, ERR_WRONG_ARGUMENT_COUNT, text);
    // Per-function check routines (check != 0) come with the grammar module's check table.
  }
  uint16_t line = arguments != nullptr && arguments->element != nullptr
                      ? static_cast<ParseNode*>(arguments->element)->line
                      : parse_node_line(ctx);
  auto* call = reinterpret_cast<FunctionCallNode*>(parse_node_alloc(
      ctx, found ? PN_BUILTIN_CALL : PN_FUNCTION_CALL, TAG_FUNCTION_CALL, line, sizeof(FunctionCallNode)));
  call->function_name = function_name;
  call->arguments = arguments;
  call->extra_form = extra_form;
  // The keyword and extra-form checks below need the looked-up properties, so a function that was
  // not found leaves here without them.
  if (!found) return call;
  call->function_number = number;
  call->count = 1;
  call->call_flags = (aggregate != 0 ? CALL_AGGREGATE_EXTRA : 0) | (keyword_first != 0 ? CALL_KEYWORD_FIRST_ARG : 0) |
                     (bit2 != 0 ? CALL_PROPERTY_2 : 0) | (bit4 != 0 ? CALL_PROPERTY_4 : 0) |
                     (requires_extra != 0 ? CALL_REQUIRES_EXTRA : 0);
  if (keyword_first != 0) {
    auto* first = arguments != nullptr ? static_cast<ParseNode*>(arguments->element) : nullptr;
    auto* arg = first != nullptr && first->kind == PN_NAME ? reinterpret_cast<NameNode*>(first) : nullptr;
    const KeywordArgument* match = nullptr;
    // A keyword argument arrives from the parser as an ordinary name. It has to stand alone, since
    // a dotted name is a column reference and not a unit.
    if (arg != nullptr && arg->qualifier == nullptr && arg->owner == nullptr && arg->name != nullptr) {
      for (const KeywordArgument* k = g_keyword_arguments; k->spelling1 != nullptr && match == nullptr; ++k) {
        auto same = [&](const char* spelling) {
          return ctx->classifier != nullptr ? ctx->classifier->compare(arg->name, spelling) == 0
                                            : std::strcmp(arg->name, spelling) == 0;
        };
        if (same(k->spelling1) || same(k->spelling2)) match = k;
      }
    }
    if (match == nullptr) parse_syntax_error(ctx, text);
    // The code replaces the column handle of the argument's name node: both month and mm store 3.
    // Later stages must treat this first argument as a keyword when CALL_KEYWORD_FIRST_ARG is set
    // and not resolve it as a column.
    arg->column_handle = match->code;
  }
  // Two mismatches are refused: a function that needs the extra form but has none, and an extra
  // form given to a function that is not an aggregate.
  if ((requires_extra != 0 && extra_form == nullptr) || (aggregate == 0 && extra_form != nullptr)) {
    parse_syntax_error(ctx, nullptr);
  }
  return call;
}

// Goes through the strict checks with no extra form, so a builtin that requires one is a syntax
// error here. The mark is set for builtin and other calls alike.
FunctionCallNode* parse_new_marked_call(ParseContext* ctx, ParseNode* function_name, ListCell* arguments) {
  FunctionCallNode* call = parse_new_function_call(ctx, function_name, arguments, nullptr, true);
  call->call_flags |= CALL_MARKED;
  return call;
}

// ---- lists -------------------------------------------------------------------------------

ListCell* list_append(ParseContext* ctx, ListCell* list, void* element) {
  // LIST_NOTHING is the way for a grammar action to add no element. It differs from a null
  // element, which does get a cell of its own. The caller must store the result, as the head
  // changes when the list was empty.
  if (element == LIST_NOTHING) return list;
  auto* cell = static_cast<ListCell*>(node_alloc_zeroed(ctx, sizeof(ListCell), TAG_LIST_CELL));
  cell->element = element;
  return list_append_cell(list, cell);
}

// Runs in constant time, while appending walks to the end; a long list can be built by prepending
// and then turned round with list_reverse.
ListCell* list_prepend(ParseContext* ctx, ListCell* list, void* element) {
  if (element == LIST_NOTHING) return list;
  auto* cell = static_cast<ListCell*>(node_alloc_zeroed(ctx, sizeof(ListCell), TAG_LIST_CELL));
  cell->element = element;
  cell->next = list;
  return cell;
}

// Links b behind a in place without copying, so both names share cells afterwards. The lists must
// not already share a cell: joining a list to itself would make a ring, and later walks would not
// end.
ListCell* list_concat(ListCell* a, ListCell* b) {
  if (a == nullptr) return b;
  ListCell* tail = a;
  while (tail->next != nullptr) tail = tail->next;
  tail->next = b;
  return a;
}

ListCell* list_append_cell(ListCell* list, ListCell* cell) {
  // Cuts the cell from whatever followed it before; otherwise its old successors would be pulled
  // into this list.
  cell->next = nullptr;
  return list_concat(list, cell);
}

// Unlinks one cell, found by address and not by element, and returns the head, which changes when
// the first cell goes. The predecessor is null if the removed cell was first. If the cell is not
// in the list, the list is unchanged and predecessor receives the last cell.
ListCell* list_remove_cell(ListCell* list, ListCell* cell, ListCell** predecessor) {
  ListCell* before = nullptr;
  for (ListCell* c = list; c != nullptr; before = c, c = c->next) {
    if (c != cell) continue;
    if (before == nullptr) {
      list = c->next;
    } else {
      before->next = c->next;
    }
    // The removed cell is left detached, so it can be put into another list without dragging the
    // rest along.
    c->next = nullptr;
    break;
  }
  if (predecessor != nullptr) *predecessor = before;
  return list;
}

// Turns the links round in place; the old head becomes the tail, so a caller's earlier pointer to
// it then sees a list of one cell. An empty list gives null.
ListCell* list_reverse(ListCell* list) {
  ListCell* out = nullptr;
  while (list != nullptr) {
    ListCell* next = list->next;
    list->next = out;
    out = list;
    list = next;
  }
  return out;
}
