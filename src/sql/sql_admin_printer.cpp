// Printers of the object-manager definitions, the Java and database start statements and
// the smaller administration statements (connection size, search path, logged blocks,
// subtransaction stop, column statistics). Each writes the clauses after the statement's
// leading keywords in the form the grammar reads back to the same StatementDetail; a
// record the grammar could not have built fails the print with error 292.
#include <cstring>

#include "sql/query_nodes.h"
#include "sql/sql_generator_internal.h"
#include "sql/statement_kinds.h"
#include "sql/token_codes.h"

namespace {

// A field that holds a text as its node (a string or name text).
const char* text_field(SqlPrintContext* c, const void* field) {
  if (field == nullptr) return nullptr;
  const auto* n = static_cast<const ParseNode*>(field);
  if (n->kind != PN_STRING_TEXT && n->kind != PN_NAME_TEXT) sqlgen_fail(c);
  return reinterpret_cast<const TextNode*>(n)->text;
}

// Bytes written as a hexadecimal literal. The lexer reads no empty literal of that form, so
// an empty byte string has no text that reads back.
void put_bytes(SqlPrintContext* c, const void* element) {
  const auto* n = static_cast<const ParseNode*>(element);
  if (n == nullptr) sqlgen_fail(c);
  switch (n->kind) {
    case PN_STRING_TEXT: case PN_BINARY_TEXT: case PN_HEX_TEXT: {
      const auto* t = reinterpret_cast<const TextNode*>(n);
      if (t->length == 0) sqlgen_fail(c);
      sqlgen_put_hex_word(c, t->text, t->length);
      return;
    }
    default:
      sqlgen_fail(c);
  }
}

// The secret of GRANT OBJECT: a string is written in hexadecimal (never empty, see above);
// a parameter marker goes to the expression printer.
void print_secret(SqlPrintContext* c, const ParseNode* value) {
  if (value->kind == PN_STRING_TEXT) {
    if (reinterpret_cast<const TextNode*>(value)->length == 0) sqlgen_fail(c);
  } else if (value->kind != PN_PARAMETER) {
    sqlgen_fail(c);
  }
  sqlgen_print_binary_value(c, value);
}

// A signed number held as an integer node.
void put_integer_element(SqlPrintContext* c, const void* element) {
  const auto* n = static_cast<const ParseNode*>(element);
  if (n == nullptr || n->kind != PN_INTEGER) sqlgen_fail(c);
  sqlgen_put_number(c, reinterpret_cast<const IntegerNode*>(n)->value);
}

// Exactly two elements, each followed by ',' unless it is the last of the statement.
void print_pair(SqlPrintContext* c, const ListCell* list, SqlElementPrinter print, bool more_follow) {
  if (list == nullptr || list->next == nullptr || list->next->next != nullptr) sqlgen_fail(c);
  print(c, list->element);
  sqlgen_emit_token(c, ',');
  print(c, list->next->element);
  if (more_follow) sqlgen_emit_token(c, ',');
}

void put_unsigned(SqlPrintContext* c, int64_t value) {
  if (value < 0 || value > int64_t(UINT32_MAX)) sqlgen_fail(c);
  char digits[16];
  int n = 0;
  uint32_t v = uint32_t(value);
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  char word[16];
  for (int i = 0; i < n; ++i) word[i] = digits[n - 1 - i];
  word[n] = '\0';
  sqlgen_put_word(c, word);
}

// CREATE OBJECT name [REFERENCE 'text' ON|OFF] [MONTHS 'text'] [USING 'text']
void print_create_object(SqlPrintContext* c, const StatementDetail* d) {
  sqlgen_put_name_element(c, d->name);
  if (d->record != nullptr) {
    const auto* r = static_cast<const StatementDetail*>(d->record);
    sqlgen_emit_token(c, KW_REFERENCE);
    sqlgen_put_text(c, r->name);
    sqlgen_print_onoff_option(c, 0, 0, (r->flags & 1) != 0);
  }
  if (d->name2 != nullptr) {
    sqlgen_emit_token(c, KW_MONTHS);
    sqlgen_put_text(c, d->name2);
  }
  if (const char* using_text = text_field(c, d->value); using_text != nullptr) {
    sqlgen_emit_token(c, KW_USING);
    sqlgen_put_text(c, using_text);
  }
}

// ALTER OBJECT name MONTHS 'text' USING 'text' [READ ONLY]
void print_alter_object(SqlPrintContext* c, const StatementDetail* d) {
  sqlgen_put_name_element(c, d->name);
  sqlgen_emit_token(c, KW_MONTHS);
  sqlgen_put_text(c, d->name2);
  sqlgen_emit_token(c, KW_USING);
  sqlgen_put_text(c, text_field(c, d->value));
  if ((d->flags & 1) != 0) sqlgen_emit_tokens2(c, KW_READ, KW_ONLY);
}

// GRANT OBJECT name TO name [REMOTE GROUP_MEMBERSHIP name [IDENTIFIED BY [SMALLINT] secret]]
void print_grant_object(SqlPrintContext* c, const StatementDetail* d) {
  sqlgen_put_name_element(c, d->name);
  sqlgen_emit_token(c, KW_TO);
  sqlgen_put_name_element(c, d->name2);
  const char* member = text_field(c, d->record);
  if (member == nullptr) {
    // the secret and its form belong to the remote member
    if (d->value != nullptr || d->flags != 0) sqlgen_fail(c);
    return;
  }
  sqlgen_emit_tokens2(c, KW_REMOTE, KW_GROUP_MEMBERSHIP);
  sqlgen_put_name(c, member);
  if (d->value == nullptr) {
    if (d->flags != 0) sqlgen_fail(c);
    return;
  }
  sqlgen_emit_tokens2(c, KW_IDENTIFIED, KW_BY);
  if ((d->flags & 1) != 0) sqlgen_emit_token(c, KW_SMALLINT);
  print_secret(c, d->value);
}

// START DATABASE 'file' [AS name] PARTIAL ON|OFF
void print_start_database(SqlPrintContext* c, const StatementDetail* d) {
  sqlgen_put_text(c, d->name);
  if (d->name2 != nullptr) sqlgen_emit_token_name(c, KW_AS, d->name2);
  sqlgen_print_onoff_option(c, KW_PARTIAL, 0, (d->flags & 1) != 0);
}

// STOP SUBTRANS [CLIENT TO tables] [(value)] [FOR | USER names] [WITH DATATYPE] [UNCONDITIONALLY]
void print_stop_subtrans(SqlPrintContext* c, const StatementDetail* d) {
  if (d->list != nullptr) sqlgen_emit_token(c, KW_CLIENT);
  sqlgen_print_table_list(c, d, d->list == nullptr);
  if (d->value == nullptr && (d->flags & 4) != 0) sqlgen_emit_token(c, KW_UNCONDITIONALLY);
}

// ALTER COLUMN [owner.]table.column n, expression, n, n, bytes, bytes
void print_column_statistics(SqlPrintContext* c, const StatementDetail* d) {
  if (d->object == nullptr || d->value == nullptr) sqlgen_fail(c);
  if (d->number < -32768 || d->number > 32767) sqlgen_fail(c);
  sqlgen_print_member_name(c, d->object, d->name);
  sqlgen_put_number(c, int32_t(d->number));
  sqlgen_emit_token(c, ',');
  sqlgen_print_expression(c, d->value);
  sqlgen_emit_token(c, ',');
  print_pair(c, d->list, put_integer_element, true);
  print_pair(c, d->list2, put_bytes, false);
}

}  // namespace

bool sqlgen_print_admin(SqlPrintContext* c, StatementRecord* s) {
  switch (s->kind) {
    case STMT_CREATE_OBJECT:
      print_create_object(c, sqlgen_detail_of(c, s->detail));
      return true;
    case STMT_ALTER_OBJECT:
      print_alter_object(c, sqlgen_detail_of(c, s->detail));
      return true;
    case STMT_GRANT_OBJECT:
      print_grant_object(c, sqlgen_detail_of(c, s->detail));
      return true;
    case STMT_REVOKE_OBJECT: {
      const StatementDetail* d = sqlgen_detail_of(c, s->detail);
      sqlgen_put_name_element(c, d->name);
      sqlgen_emit_token(c, KW_TO);
      sqlgen_put_name_element(c, d->name2);
      return true;
    }
    case STMT_START_DATABASE:
      print_start_database(c, sqlgen_detail_of(c, s->detail));
      return true;
    case STMT_ALTER_CONNECTION_SIZE:
      sqlgen_emit_tokens2(c, KW_SET, KW_SIZE);
      put_unsigned(c, sqlgen_detail_of(c, s->detail)->number);
      return true;
    case STMT_SET_PATH: {
      const StatementDetail* d = sqlgen_detail_of(c, s->detail);
      if (d->list == nullptr) sqlgen_fail(c);
      sqlgen_emit_token(c, KW_PATH);
      sqlgen_print_comma_list(c, d->list, sqlgen_put_name_element, 0);
      return true;
    }
    case STMT_LOGGED_BLOCK: {
      const StatementDetail* d = sqlgen_detail_of(c, s->detail);
      sqlgen_emit_token(c, KW_LOG);
      sqlgen_print_statement_list(c, static_cast<StatementRecord*>(d->record), 0);
      sqlgen_emit_tokens3(c, KW_END, KW_FORCE, KW_LOG);
      return true;
    }
    case STMT_STOP_SUBTRANS:
      print_stop_subtrans(c, sqlgen_detail_of(c, s->detail));
      return true;
    case STMT_COLUMN_STATISTICS:
      print_column_statistics(c, sqlgen_detail_of(c, s->detail));
      return true;
    default:
      return false;
  }
}
