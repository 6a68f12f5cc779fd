// Detail printers of the remote, database-file and forwarded statements: the remote
// procedure bodies, remote types and subtransactions, pass-through precision, the
// statements on derived database files, database installation, and the statements that
// are forwarded to another server (cursor loops, index statements, alterations). Every
// printer writes the form the grammar reads back to the same record; a record the
// grammar cannot make fails the print with error 292.
#include <cstdint>

#include "sql/query_nodes.h"
#include "sql/sql_generator_internal.h"
#include "sql/statement_kinds.h"
#include "sql/token_codes.h"

namespace {

// A text held as a string node (kind 92).
void put_text_node(SqlPrintContext* c, const ParseNode* node) {
  if (node == nullptr || node->kind != PN_STRING_TEXT) sqlgen_fail(c);
  sqlgen_put_text(c, reinterpret_cast<const TextNode*>(node)->text);
}

void print_database_options(SqlPrintContext* c, const ListCell* options) {
  sqlgen_print_list(c, options, sqlgen_print_database_option, 0, 0);
}

void print_table_element(SqlPrintContext* c, const void* element) {
  const auto* n = static_cast<const ParseNode*>(element);
  if (n == nullptr || n->kind != PN_TABLE_REF) sqlgen_fail(c);
  sqlgen_print_table_name(c, reinterpret_cast<const TableRefNode*>(n));
}

const TableRefNode* second_table(SqlPrintContext* c, const StatementDetail* x) {
  const auto* n = static_cast<const ParseNode*>(x->record);
  if (n == nullptr || n->kind != PN_TABLE_REF) sqlgen_fail(c);
  return reinterpret_cast<const TableRefNode*>(n);
}

// A body kept outside the database: its text through the expression printer.
void print_body_text(SqlPrintContext* c, const void* detail) {
  if (detail == nullptr) sqlgen_fail(c);
  sqlgen_print_expression(c, static_cast<const ParseNode*>(detail));
}

// TYPE name [CONCURRENCY expression] (kinds 103 to 105).
void print_remote_type(SqlPrintContext* c, const StatementDetail* x) {
  if (x->name == nullptr) sqlgen_fail(c);
  sqlgen_emit_token_name(c, KW_TYPE, x->name);
  if (x->value != nullptr) sqlgen_emit_token_expression(c, KW_CONCURRENCY, x->value);
}

// INTERVAL | INVOKER INTO table, then the form of the alteration by its variant.
void print_forwarded_alteration(SqlPrintContext* c, const StatementDetail* x) {
  switch (x->flags) {
    case 0: sqlgen_emit_token(c, KW_INTERVAL); break;
    case 1: sqlgen_emit_token(c, KW_INVOKER); break;
    default: sqlgen_fail(c);
  }
  if (x->object == nullptr) sqlgen_fail(c);
  sqlgen_emit_token_table_name(c, KW_INTO, x->object);
  switch (x->variant) {
    case 1: sqlgen_emit_tokens2(c, KW_INDEX, KW_SIZE); break;
    case 2: sqlgen_emit_tokens2(c, KW_TABLE, KW_SIZE); break;
    case 3: sqlgen_emit_tokens2(c, KW_HOLDLOCK, KW_INDEX); break;
    case 4:
      if (x->value == nullptr) sqlgen_fail(c);
      sqlgen_emit_tokens2(c, KW_JAVA, KW_ASCII);
      sqlgen_print_expression(c, x->value);
      break;
    case 5:
      // a negative number would read back as an expression (form 4)
      if (x->number < 0 || x->number > INT32_MAX) sqlgen_fail(c);
      sqlgen_emit_tokens2_number(c, KW_JAVA, KW_ASCII, int32_t(x->number));
      break;
    case 6:
      if (x->value == nullptr) sqlgen_fail(c);
      sqlgen_emit_token_expression(c, KW_JDK, x->value);
      sqlgen_emit_token_table_name(c, KW_USING, second_table(c, x));
      break;
    case 7: sqlgen_emit_tokens2(c, KW_DENY, KW_SIZE); break;
    case 8: sqlgen_emit_tokens2(c, KW_GROUP, KW_SIZE); break;
    case 9: sqlgen_emit_tokens2(c, KW_CHECK, KW_DENY); break;
    case 10: sqlgen_emit_tokens2(c, KW_DENY, KW_ASCII); break;
    case 11:
      if (x->value == nullptr) sqlgen_fail(c);
      sqlgen_emit_tokens2(c, KW_START, KW_JSON);
      sqlgen_print_expression(c, x->value);
      break;
    case 12: sqlgen_emit_tokens2(c, KW_ROLLBACK, KW_JSON); break;
    case 13:
      sqlgen_emit_tokens2(c, KW_TABLE, KW_LEVEL);
      sqlgen_print_table_name(c, second_table(c, x));
      break;
    case 14:
      if (x->number < INT32_MIN || x->number > INT32_MAX) sqlgen_fail(c);
      sqlgen_emit_tokens2_number(c, KW_TRANSACTION, KW_HANDLER, int32_t(x->number));
      break;
    default:
      sqlgen_fail(c);
  }
}

}  // namespace

bool sqlgen_print_remote_file(SqlPrintContext* c, StatementRecord* s) {
  switch (s->kind) {
    case STMT_EXTERNAL_PARALLEL_BODY:
      sqlgen_emit_tokens2(c, KW_EXTERNAL, KW_NAME);
      print_body_text(c, s->detail);
      sqlgen_emit_tokens2(c, KW_PARALLEL, KW_MODIFIED);
      return true;
    case STMT_REMOTE_BODY:
      sqlgen_emit_token(c, KW_CONTENT);
      print_body_text(c, s->detail);
      return true;
    case STMT_CREATE_REMOTE_TYPE: case STMT_DROP_REMOTE_TYPE: case STMT_ALTER_SUBTRANS:
      print_remote_type(c, sqlgen_detail_of(c, s->detail));
      return true;
    case STMT_PASSTHROUGH_ONLY: {
      if (s->detail == nullptr) return true;
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      // the grammar reads the values separated by ','; a second value printed straight
      // after the first could not be read back
      if (x->value == nullptr || x->value2 != nullptr) sqlgen_fail(c);
      sqlgen_emit_tokens2(c, KW_WITH, KW_PRECISION);
      sqlgen_print_expression_list(c, x->value, nullptr, x->list);
      return true;
    }
    case STMT_CREATE_FILE: case STMT_ALTER_FILE: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      sqlgen_put_text(c, x->name);
      if (s->kind == STMT_CREATE_FILE) {
        sqlgen_emit_tokens2(c, KW_FOR, KW_DENY);
      } else {
        sqlgen_emit_token(c, KW_REFERENCES);
      }
      sqlgen_put_text(c, x->name2);
      print_database_options(c, x->list);
      return true;
    }
    case STMT_BACKUP_FILE: case STMT_RESTORE_FILE: case STMT_DROP_FILE: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      sqlgen_emit_token(c, s->kind == STMT_RESTORE_FILE ? TokenCode(KW_MINUTE) : TokenCode(KW_DENY));
      sqlgen_put_text(c, x->name);
      sqlgen_emit_token(c, KW_FROM);
      sqlgen_put_text(c, x->name2);
      if (x->value != nullptr) {
        if (s->kind == STMT_DROP_FILE) sqlgen_fail(c);
        sqlgen_emit_token(c, KW_KEY);
        put_text_node(c, x->value);
      }
      return true;
    }
    case STMT_INSTALL_DATABASE:
      sqlgen_emit_token(c, KW_NONCLUSTERED);
      print_database_options(c, sqlgen_detail_of(c, s->detail)->list);
      return true;
    case STMT_FORWARD_CURSOR: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      if (x->name == nullptr || x->record == nullptr) sqlgen_fail(c);
      sqlgen_emit_token_name(c, KW_INDEX, x->name);
      sqlgen_emit_token(c, KW_FOR);
      sqlgen_print_query(c, static_cast<const ParseNode*>(x->record));
      return true;
    }
    case STMT_FORWARD_INDEX: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      if (x->object == nullptr) sqlgen_fail(c);
      sqlgen_emit_token_table_name(c, KW_INDEX, x->object);
      return true;
    }
    case STMT_FORWARD_INDEX_LIST: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      if (x->list == nullptr) sqlgen_fail(c);
      sqlgen_emit_token(c, KW_INDEX);
      sqlgen_print_comma_list(c, x->list, print_table_element, 0);
      return true;
    }
    case STMT_FORWARD_ALTERATION:
      print_forwarded_alteration(c, sqlgen_detail_of(c, s->detail));
      return true;
    default:
      return false;
  }
}
