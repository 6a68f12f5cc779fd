// Construct printers of the SQL text generator: the pieces statements and expressions
// share — names of every shape, lists, data types, parameters, orderings, option words,
// referential actions and statement lists. Each writes a fixed sequence of tokens through
// the output primitives; optional parts only when their field is set.
#include <cstring>

#include "sql/parse_options.h"
#include "sql/query_nodes.h"
#include "sql/sql_generator_internal.h"
#include "sql/token_codes.h"
#include "values/type_codes.h"

namespace {

// A null name on either side is never a match, not even against another null, so unnamed items
// cannot pass for variables. With a classifier the names are equal when its compare answers 0;
// without one they are compared byte for byte.
bool equal_names(SqlPrintContext* c, const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  return c->classifier != nullptr ? c->classifier->compare(a, b) == 0 : std::strcmp(a, b) == 0;
}

// A name the procedure being printed declares: one of its parameters, or a variable of an
// enclosing compound statement (each scope cell holds a list of DeclarationItems).
bool is_declared_variable(SqlPrintContext* c, const char* name) {
  for (const ParameterDecl* p = c->parameter_list; p != nullptr; p = p->next)
    if (equal_names(c, p->name, name)) return true;
  for (const ListCell* scope = c->declaration_scopes; scope != nullptr; scope = scope->next)
    for (const auto* cell = static_cast<const ListCell*>(scope->element); cell != nullptr; cell = cell->next) {
      const auto* d = static_cast<const DeclarationItem*>(cell->element);
      // Only items of form 0 count as variables; an item of another form with the same name does
      // not make the search succeed, and empty cells are passed over.
      if (d != nullptr && d->form == 0 && equal_names(c, d->name, name)) return true;
    }
  return false;
}

// Length word of a type: decimal precision and scale, or a character length.
void put_paren_number(SqlPrintContext* c, int32_t value) {
  sqlgen_emit_token(c, '(');
  sqlgen_put_number(c, value);
  sqlgen_emit_token(c, ')');
}

// A length of zero or below means none was given and the type word stands alone: 30 prints as
// (30), 0 and -1 print nothing.
void put_length_if_given(SqlPrintContext* c, int32_t length) {
  if (length >= 1) put_paren_number(c, length);
}

// The scale is written only after a precision and only when it is not zero: length 10 with scale 2
// gives (10,2), length 10 with scale 0 gives (10), and without a length the scale is left out as
// well.
void put_precision_scale(SqlPrintContext* c, const DataTypeSpec* t) {
  if (t->length < 1) return;
  sqlgen_emit_token(c, '(');
  sqlgen_put_number(c, t->length);
  if (t->scale != 0) {
    sqlgen_emit_token(c, ',');
    sqlgen_put_number(c, t->scale);
  }
  sqlgen_emit_token(c, ')');
}

}  // namespace

// ---- names ----

void sqlgen_print_table_name(SqlPrintContext* c, const TableRefNode* t) {
  // The check relies on sqlgen_fail not coming back, since t is read on the next line.
  if (t == nullptr) sqlgen_fail(c);
  sqlgen_sync_line(c, t->header.line);
  if (t->part1 != nullptr) {
    sqlgen_put_name(c, t->part1);
    sqlgen_put_dot(c);
  }
  sqlgen_put_name(c, t->part2);
  // A missing owner still needs its place once an earlier part is printed, or the reader would
  // take the table name for the owner. Parts a and b with table t and no owner give a.b..t, with
  // owner o they give a.b.o.t, and a bare table gets no dots at all.
  const bool prefix = t->part1 != nullptr || t->part2 != nullptr;
  if (prefix) sqlgen_put_dot(c);
  if (t->owner != nullptr) {
    sqlgen_put_name(c, t->owner);
    sqlgen_put_dot(c);
  } else if (prefix) {
    sqlgen_put_dot(c);
  }
  // The name goes out as a plain word only when nothing stands before it and the lexer would take
  // it unquoted. A '#' name that is qualified or needs quotes takes the ordinary path below.
  if (!prefix && t->owner == nullptr && t->table != nullptr && t->table[0] == '#' &&
      lex_name_needs_quotes(t->table, c->classifier) == 0) {
    sqlgen_put_word(c, t->table);  // a temporary table's name, as the grammar takes it
  } else {
    sqlgen_put_name(c, t->table);
  }
  // The correlation name is part of the output here, so a caller that goes on with a dot or other
  // text after the table name must pass a node without one.
  if (t->correlation != nullptr) sqlgen_emit_token_name(c, KW_AS, t->correlation);
}

void sqlgen_emit_token_table_name(SqlPrintContext* c, TokenCode code, const TableRefNode* table) {
  sqlgen_emit_token(c, code);
  sqlgen_print_table_name(c, table);
}

// The table must carry no correlation name, because its AS part would land between the table and
// the dot.
void sqlgen_print_member_name(SqlPrintContext* c, const TableRefNode* table, const char* member) {
  sqlgen_print_table_name(c, table);
  sqlgen_put_dot(c);
  sqlgen_put_name(c, member);
}

void sqlgen_print_variable_name(SqlPrintContext* c, const char* name) {
  if (name == nullptr) return;
  // Only dialect 1 marks variables. A name that already starts with '@' or '#' is left alone,
  // which keeps the prefix from being doubled, and any other must be found among the declared
  // names: a declared total prints as @total, an undeclared one as an ordinary name.
  if (c->dialect == 1 && name[0] != '@' && name[0] != '#' && is_declared_variable(c, name)) {
    if ((c->options->option_flags & POPT_QUOTED_IDENTIFIERS) != 0 && lex_name_needs_quotes(name, c->classifier) != 0) {
      sqlgen_space_if_pending(c);
      sqlgen_put_raw(c, SQLGEN_QUOTED_VARIABLE_PREFIX);
      // The prefix constant has to bring the opening quote, since only the body and the closing
      // quote are written here. The body gets '"' as its delimiter to match.
      sqlgen_put_text_body(c, name, '"', std::strlen(name));
      sqlgen_put_char(c, '"');
    } else {
      sqlgen_space_if_pending(c);
      sqlgen_put_char(c, '@');
      sqlgen_put_raw(c, name);
    }
    // The name was put together from raw pieces, so the pending space is set by hand; without it
    // the next word could run into the name.
    c->flags |= SQLGEN_SPACE_PENDING;
    return;
  }
  sqlgen_put_name(c, name);
}

void sqlgen_print_column_reference(SqlPrintContext* c, const NameNode* n) {
  sqlgen_sync_line(c, n->header.line);
  if (n->owner != nullptr) {
    sqlgen_put_name(c, n->owner);
    sqlgen_put_dot(c);
  }
  if (n->qualifier != nullptr) {
    sqlgen_put_name(c, n->qualifier);
    sqlgen_put_dot(c);
  }
  // A null name is printed just like "*", so a reference without a name comes out as all columns,
  // with its qualifier if it has one.
  if (n->name == nullptr || std::strcmp(n->name, "*") == 0) {
    // '*' is a word of its own after a keyword ("select *"), a token after a dot
    if (n->qualifier == nullptr && n->owner == nullptr) sqlgen_space_if_pending(c);
    sqlgen_put_char(c, '*');
    c->flags |= SQLGEN_SPACE_PENDING;
  } else if (n->qualifier == nullptr && n->owner == nullptr) {
    // Only a name without owner and qualifier can be a declared variable. A qualified one goes
    // straight to sqlgen_put_name, so that t.total never becomes t.@total even when total is
    // declared.
    sqlgen_print_variable_name(c, n->name);
  } else {
    sqlgen_put_name(c, n->name);
  }
}

void sqlgen_print_owner_name(SqlPrintContext* c, const char* owner, const char* name) {
  if (owner != nullptr) {
    sqlgen_put_name(c, owner);
    sqlgen_put_dot(c);
  }
  sqlgen_put_name(c, name);
}

void sqlgen_print_label(SqlPrintContext* c, const char* label) {
  // Opening and closing the batch comes before the null test, so it takes place even when there is
  // no label to print.
  int opened = sqlgen_batch_open(c);
  sqlgen_batch_close(c, opened);
  if (label == nullptr) return;
  sqlgen_put_label(c, label);
  c->flags |= SQLGEN_SPACE_PENDING;
}

void sqlgen_print_name_element(SqlPrintContext* c, const void* element) {
  if (element == nullptr) return;
  const auto* node = static_cast<const ParseNode*>(element);
  // The kind decides which node type the element is cast to, so it must be right for the record
  // behind it. Names and texts are printed as identifiers, and all other kinds go through the
  // expression printer.
  switch (node->kind) {
    case PN_NAME:
      sqlgen_print_column_reference(c, reinterpret_cast<const NameNode*>(node));
      return;
    case PN_NAME_TEXT: case PN_STRING_TEXT:
      sqlgen_put_name(c, reinterpret_cast<const TextNode*>(node)->text);
      return;
    default:
      sqlgen_print_expression(c, node);
      return;
  }
}

void sqlgen_print_name_list(SqlPrintContext* c, const ListCell* list) {
  sqlgen_print_comma_list(c, list, sqlgen_print_name_element, 0);
}

// ---- lists ----

void sqlgen_print_list(SqlPrintContext* c, const ListCell* list, SqlElementPrinter print, TokenCode separator,
                       TokenCode terminator) {
  for (const ListCell* cell = list; cell != nullptr; cell = cell->next) {
    // The separator goes before each element but the first, so none trails the list. The cell's
    // value is the line to advance to, and it is applied after the separator, which therefore
    // stays with the element before it.
    if (cell != list) {
      sqlgen_emit_token(c, separator);
      sqlgen_advance_to_line(c, cell->value);
    }
    print(c, cell->element);
  }
  // The terminator is emitted for an empty list too. Callers that want none pass 0, as
  // sqlgen_print_paren_list does before it writes its own ')'.
  sqlgen_emit_token(c, terminator);
}

void sqlgen_print_list_synced(SqlPrintContext* c, const ListCell* list, SqlElementPrinter print, TokenCode separator,
                              TokenCode terminator) {
  sqlgen_print_list(c, list, print, separator, terminator);
  // The first cell's value is not used by sqlgen_print_list, which reads values from the second
  // cell on. Here it gives the line to advance to once the whole list and its terminator are out.
  if (list != nullptr) sqlgen_advance_to_line(c, list->value);
}

void sqlgen_print_comma_list(SqlPrintContext* c, const ListCell* list, SqlElementPrinter print, TokenCode terminator) {
  sqlgen_print_list(c, list, print, ',', terminator);
}

// The parentheses do not depend on the list, so an empty one prints as ().
void sqlgen_print_paren_list(SqlPrintContext* c, const ListCell* list, SqlElementPrinter print) {
  sqlgen_emit_token(c, '(');
  sqlgen_print_list(c, list, print, ',', 0);
  sqlgen_emit_token(c, ')');
}

void sqlgen_print_expression_element(SqlPrintContext* c, const void* element) {
  sqlgen_print_expression(c, static_cast<const ParseNode*>(element));
}

void sqlgen_print_expression_list(SqlPrintContext* c, const ParseNode* first, const ParseNode* second,
                                  const ListCell* more) {
  sqlgen_print_expression(c, first);
  sqlgen_print_expression(c, second);
  for (const ListCell* cell = more; cell != nullptr; cell = cell->next) {
    sqlgen_emit_token(c, ',');
    sqlgen_print_expression(c, static_cast<const ParseNode*>(cell->element));
  }
}

void sqlgen_emit_token_expression(SqlPrintContext* c, TokenCode code, const ParseNode* expression) {
  // The advance comes before the token so that the keyword and its expression start on the same
  // line. A null expression has no line to give and skips only this step.
  if (expression != nullptr) sqlgen_advance_to_line(c, expression->line);
  sqlgen_emit_token(c, code);
  sqlgen_print_expression(c, expression);
}

// ---- data types ----

void sqlgen_print_data_type(SqlPrintContext* c, const DataTypeSpec* t) {
  if (t == nullptr) sqlgen_fail(c);
  // A user type prints by the name the catalog gives; without a catalog to ask, a text
  // without the type would not read back, so the print fails instead.
  // The one exception is a bit column of an old format, which is the user type "bit" and
  // reads back as such (it alone carries no width).
  if (t->user_type != 0 && !(t->type_code == TYPE_BIT && t->length == -1)) sqlgen_fail(c);
  switch (t->type_code) {
    case TYPE_SMALLINT: sqlgen_emit_token(c, KW_SMALLINT); return;
    case TYPE_INT: sqlgen_emit_token(c, KW_INT); return;
    case TYPE_DECIMAL: sqlgen_emit_token(c, KW_DECIMAL); put_precision_scale(c, t); return;
    case TYPE_DECIMAL_ALT: sqlgen_emit_token(c, KW_NUMERIC); put_precision_scale(c, t); return;
    case TYPE_REAL: case TYPE_DOUBLE:
      // With a length both codes print as FLOAT, so 53 gives FLOAT(53) for either; the REAL and
      // DOUBLE words are used only when no length is set.
      if (t->length <= 0) {
        sqlgen_emit_token(c, t->type_code == TYPE_REAL ? KW_REAL : KW_DOUBLE);
      } else {
        sqlgen_emit_token(c, KW_FLOAT);
        put_paren_number(c, t->length);
      }
      return;
    case TYPE_DATE: sqlgen_emit_token(c, KW_DATE); return;
    case TYPE_STRING: case TYPE_VARCHAR: sqlgen_emit_token(c, KW_VARCHAR); put_length_if_given(c, t->length); return;
    case TYPE_FIXCHAR: sqlgen_emit_token(c, KW_CHAR); put_length_if_given(c, t->length); return;
    case TYPE_LONG_VARCHAR: sqlgen_emit_tokens2(c, KW_LONG, KW_VARCHAR); return;
    case TYPE_BINARY: sqlgen_emit_token(c, KW_BINARY); put_length_if_given(c, t->length); return;
    case TYPE_LONG_BINARY: sqlgen_emit_tokens2(c, KW_LONG, KW_BINARY); return;
    case TYPE_TIMESTAMP: sqlgen_emit_token(c, KW_TIMESTAMP); return;
    case TYPE_TIME: sqlgen_emit_token(c, KW_TIME); return;
    case TYPE_TINYINT: sqlgen_emit_token(c, KW_TINYINT); return;
    case TYPE_BIGINT: sqlgen_emit_token(c, KW_BIGINT); return;
    case TYPE_UNSIGNED_INT: sqlgen_emit_tokens2(c, KW_UNSIGNED, KW_INT); return;
    case TYPE_UNSIGNED_SMALLINT: sqlgen_emit_tokens2(c, KW_UNSIGNED, KW_SMALLINT); return;
    case TYPE_UNSIGNED_BIGINT: sqlgen_emit_tokens2(c, KW_UNSIGNED, KW_BIGINT); return;
    case TYPE_BIT: sqlgen_emit_token(c, KW_BIT); return;
    case TYPE_BINARY_ALT: sqlgen_emit_token(c, KW_VARBINARY); put_length_if_given(c, t->length); return;
    // An unknown type code ends the print, as there is no word for it that could be read back.
    default: sqlgen_fail(c);
  }
}

void sqlgen_print_node_type(SqlPrintContext* c, const ParseNode* node) {
  DataTypeSpec t{};
  // The two top bits of the type word are not part of the type code and are masked off. The user
  // type stays 0 from the initialiser, so the user type check in sqlgen_print_data_type does not
  // fail.
  t.type_code = uint16_t(node->type_word & 0x3FFF);
  if (t.type_code == TYPE_DECIMAL || t.type_code == TYPE_DECIMAL_ALT) {
    // Decimals pack both numbers into one parameter, precision in the low byte and scale above it:
    // 0x020A gives length 10 and scale 2, printed as (10,2). For other types the whole value is
    // the length.
    t.length = node->type_param & 0xFF;
    t.scale = uint16_t(node->type_param >> 8);
  } else {
    t.length = node->type_param;
  }
  sqlgen_print_data_type(c, &t);
}

// ---- parameters, orderings, options ----

void sqlgen_print_parameter(SqlPrintContext* c, const ParameterDecl* p) {
  if (p == nullptr) return;
  switch (p->param_class) {
    case 0:
      // The dialects place the mode differently: dialect 0 writes it before the name, dialect 1
      // writes OUTPUT after the type and default. A mode 3 parameter p of type INT with default 5
      // reads INOUT p INT DEFAULT 5 in the first and @p INT = 5 OUTPUT in the second.
      if (c->dialect == 0) {
        switch (p->mode) {
          case 1: sqlgen_emit_token(c, KW_IN); break;
          case 2: sqlgen_emit_token(c, KW_OUT); break;
          case 3: sqlgen_emit_token(c, KW_INOUT); break;
          default: break;
        }
      }
      // In dialect 1 the '@' appears only if the name is found in the context's declarations, so
      // the parameter list must be set in the context before its parameters are printed.
      sqlgen_print_variable_name(c, p->name);
      sqlgen_print_data_type(c, p->type);
      if (p->default_value != nullptr) {
        sqlgen_emit_token(c, c->dialect == 0 ? TokenCode(KW_DEFAULT) : TokenCode('='));
        sqlgen_print_expression(c, p->default_value);
      }
      if (c->dialect == 1 && (p->mode == 2 || p->mode == 3)) sqlgen_emit_token(c, KW_OUTPUT);
      return;
    case 1:
      // A name of this class never gets the variable prefix, whatever the dialect, and has neither
      // mode nor default.
      sqlgen_put_name(c, p->name);
      sqlgen_print_data_type(c, p->type);
      return;
    case 2: sqlgen_emit_token(c, KW_SQLSTATE); return;
    case 3: sqlgen_emit_token(c, KW_SQLCODE); return;
    default: return;
  }
}

void sqlgen_print_order_item(SqlPrintContext* c, const ListCell* item) {
  sqlgen_print_expression(c, static_cast<const ParseNode*>(item->element));
  // In an ordering cell the value is the direction and not a line number as in sqlgen_print_list.
  // Both directions are spelled out, and any other value fails the print.
  switch (item->value) {
    case 1: sqlgen_emit_token(c, KW_ASC); break;
    case 2: sqlgen_emit_token(c, KW_DESC); break;
    default: sqlgen_fail(c);
  }
}

void sqlgen_print_onoff_option(SqlPrintContext* c, TokenCode a, TokenCode b, bool on) {
  sqlgen_emit_tokens3(c, a, b, on ? KW_ON : KW_OFF);
}

void sqlgen_print_limit_clause(SqlPrintContext* c, int32_t limit) { sqlgen_emit_token_number(c, KW_LIMIT, limit); }

void sqlgen_print_referential_action(SqlPrintContext* c, TokenCode event, int32_t action) {
  // Action 4 prints nothing, so it must be caught before ON and the event go out. Action 1 on a
  // DELETE event, for instance, gives ON DELETE SET NULL.
  if (action == 4) return;
  sqlgen_emit_tokens2(c, KW_ON, event);
  switch (action) {
    case 0: sqlgen_emit_token(c, KW_CASCADE); break;
    case 1: sqlgen_emit_tokens2(c, KW_SET, KW_NULL); break;
    case 2: sqlgen_emit_tokens2(c, KW_SET, KW_DEFAULT); break;
    case 3: sqlgen_emit_token(c, KW_RESTRICT); break;
    default: sqlgen_fail(c);
  }
}

void sqlgen_print_clustering(SqlPrintContext* c, uint32_t flags, char character) {
  // The low byte is the encoding size, the higher bits choose the form, and 0x2000 wins over
  // 0x4000. WITH is written once, by whichever branch applies: 0x2000 gives WITH ESCAPES, 0x0010
  // gives WITH ENCODING SIZE 16, and 0x4010 gives WITH ENCRYPTION, the character as a string, then
  // ENCODING SIZE 16.
  const uint32_t low = flags & 0xFF;
  if ((flags & 0x2000) != 0) {
    sqlgen_emit_tokens2(c, KW_WITH, KW_ESCAPES);
  } else if ((flags & 0x4000) != 0) {
    sqlgen_emit_tokens2(c, KW_WITH, KW_ENCRYPTION);
    if (low != 0) {
      const char text[2] = {character, '\0'};
      sqlgen_put_string(c, text);
    }
  } else if (low != 0) {
    sqlgen_emit_token(c, KW_WITH);
  }
  if (low != 0) sqlgen_emit_tokens2_number(c, KW_ENCODING, KW_SIZE, int32_t(low));
}

void sqlgen_put_hex_word(SqlPrintContext* c, const char* bytes, size_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  sqlgen_space_if_pending(c);
  if (length == 0) {
    // The prefix alone is a bad token; the empty binary string has the standard form only.
    sqlgen_put_raw(c, "X''");
    c->flags |= SQLGEN_SPACE_PENDING;
    return;
  }
  sqlgen_put_raw(c, SQLGEN_HEX_PREFIX);
  for (size_t i = 0; i < length; ++i) {
    // The unsigned cast matters: where char is signed, a byte from 0x80 up would be negative and
    // index outside the digit table. 0xA7 is written as A7, high half first.
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    sqlgen_put_char(c, kHex[b >> 4]);
    sqlgen_put_char(c, kHex[b & 0xF]);
  }
  c->flags |= SQLGEN_SPACE_PENDING;
}

void sqlgen_print_binary_value(SqlPrintContext* c, const ParseNode* value) {
  if (value == nullptr) return;
  sqlgen_advance_to_line(c, value->line);
  // A string node is written as the hex of its bytes, using the stored length, so zero bytes
  // inside it are kept: "ab" gives the digits 6162. Other kinds print as ordinary expressions.
  if (value->kind == PN_STRING_TEXT) {
    const auto* t = reinterpret_cast<const TextNode*>(value);
    sqlgen_put_hex_word(c, t->text, t->length);
    return;
  }
  sqlgen_print_expression(c, value);
}

// ---- statement lists ----

void sqlgen_print_statement_list(SqlPrintContext* c, StatementRecord* first, int style) {
  bool wrap = false;
  if (c->dialect == 1) {
    // Style bit 0x2 counts only in dialect 1 and wraps only when there are at least two
    // statements. Bit 0x1 counts in the other dialect and wraps even a single statement, unless
    // the first is of kind 35 or 57. An empty list is never wrapped.
    wrap = (style & 0x2) != 0 && first != nullptr && first->next != nullptr;
  } else {
    wrap = (style & 0x1) != 0 && first != nullptr && first->kind != 35 && first->kind != 57;
  }
  if (wrap) {
    sqlgen_break_line(c);
    sqlgen_emit_token(c, KW_BEGIN);
    ++c->indentation;
    sqlgen_end_line(c);
  }
  for (StatementRecord* s = first; s != nullptr;) {
    // The step to the next statement is the printer's answer and not s->next, so
    // sqlgen_print_statement decides where the list goes on or ends.
    StatementRecord* next = sqlgen_print_statement(c, s);
    // Separator and newline go only between statements; the last one is left open for the caller
    // or the END below. Dialect 1 separates by newline alone.
    if (next != nullptr) {
      if (c->dialect == 0) sqlgen_emit_token(c, ';');
      sqlgen_newline(c);
    }
    s = next;
  }
  if (wrap) {
    sqlgen_break_line(c);
    // The depth lives in the shared context, so it must be lowered exactly when it was raised;
    // doing it before END puts that word back at the level of BEGIN.
    --c->indentation;
    sqlgen_emit_token(c, KW_END);
    sqlgen_end_line(c);
  }
}

void sqlgen_put_text(SqlPrintContext* c, const char* text) {
  if (text == nullptr) sqlgen_fail(c);
  // The length is read from the text node that holds these characters, so text must be the text of
  // such a node; any other C string would lead to a length read from unrelated memory.
  sqlgen_put_quoted(c, text, '\'', text_node_of(text)->length);
}

// The element here is the character string itself, not a parse node as in
// sqlgen_print_name_element, so the two printers cannot be exchanged for the same list.
void sqlgen_put_name_element(SqlPrintContext* c, const void* element) {
  if (element == nullptr) sqlgen_fail(c);
  sqlgen_put_name(c, static_cast<const char*>(element));
}

void sqlgen_put_table_element(SqlPrintContext* c, const void* element) {
  const auto* n = static_cast<const ParseNode*>(element);
  // The kind is checked before the cast, so a list holding anything but table references fails the
  // print instead of being misread.
  if (n == nullptr || n->kind != PN_TABLE_REF) sqlgen_fail(c);
  sqlgen_print_table_name(c, reinterpret_cast<const TableRefNode*>(n));
}

// Only null is caught. The cast is unchecked, so the caller must know from the statement that the
// pointer really is a StatementDetail.
const StatementDetail* sqlgen_detail_of(SqlPrintContext* c, const void* detail) {
  if (detail == nullptr) sqlgen_fail(c);
  return static_cast<const StatementDetail*>(detail);
}
