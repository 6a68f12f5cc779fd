// Statement printer of the SQL text generator: the driver that every statement, nested
// or not, goes through (source lines, per-statement dialect switching, labels, batch
// wrapping, leading keywords, indentation). The per-kind printing of statement details
// is added kind by kind; a kind without a printer fails the print with error 292, so a
// caller never stores a partial text.
#include "runtime/task.h"
#include "sql/sql_generator_internal.h"

namespace {

// Statement kinds that mode 6 wraps in a batch in the second dialect (kind 1 only with
// alterations, decided by its printer).
bool in_batch_list(int32_t kind) {
  switch (kind) {
    case 0: case 9: case 15: case 21: case 23: case 26: case 27: case 28: case 29: case 32: case 34:
    case 46: case 50: case 51: case 52: case 53: case 54: case 67: case 68: case 69: case 70: case 71:
    case 73: case 74: case 75: case 91: case 92: case 94: case 95: case 112: case 113: case 114:
    case 115: case 116: case 117: case 118: case 119: case 121: case 129: case 130: case 131:
    case 132: case 133: case 142: case 155:
      return true;
    default:
      return false;
  }
}

// Kinds whose detail starts at the statement's own depth.
bool unindented(int32_t kind) {
  switch (kind) {
    case 17: case 22: case 30: case 31: case 35: case 37: case 38: case 39: case 40: case 41:
    case 47: case 48: case 50: case 57: case 60: case 108:
      return true;
    default:
      return false;
  }
}

void print_detail(SqlPrintContext* c, StatementRecord* s) {
  switch (s->kind) {
    default:
      sqlgen_fail(c);
  }
}

}  // namespace

int sqlgen_batch_open(SqlPrintContext* c) {
  if (c->dialect == 0 || c->mode != SQLGEN_MODE_BATCH) return 0;
  if (c->batch_nesting == 0) {
    sqlgen_end_line(c);
    sqlgen_put_raw(c, SQLGEN_BATCH_OPEN);
    sqlgen_end_line(c);
  }
  ++c->batch_nesting;
  return 1;
}

void sqlgen_batch_close(SqlPrintContext* c, int opened) {
  if (opened == 0) return;
  if (--c->batch_nesting == 0) {
    sqlgen_end_line(c);
    sqlgen_put_raw(c, SQLGEN_BATCH_CLOSE);
  }
}

StatementRecord* sqlgen_print_statement(SqlPrintContext* c, StatementRecord* s) {
  sqlgen_check_stack(c);
  if (s->kind < 0 || s->kind > 155 || s->kind == 141) sqlgen_fail(c);
  sqlgen_sync_line(c, s->line);
  const int32_t saved_dialect = c->dialect;
  const int32_t saved_indentation = c->indentation;
  if ((c->flags & SQLGEN_DIALECT_SWITCHING) != 0 && s->marker == 1) c->dialect = 1;
  if (s->label != nullptr) {
    sqlgen_put_name(c, static_cast<const char*>(s->label));
    sqlgen_emit_token(c, ':');
    c->flags |= SQLGEN_SPACE_PENDING;
  }
  int opened = in_batch_list(s->kind) ? sqlgen_batch_open(c) : 0;
  sqlgen_emit_tokens2(c, g_sqlgen_leading_keywords[s->kind][0], g_sqlgen_leading_keywords[s->kind][1]);
  ++c->indentation;
  if (unindented(s->kind)) --c->indentation;
  print_detail(c, s);
  c->indentation = saved_indentation;
  sqlgen_batch_close(c, opened);
  c->dialect = saved_dialect;
  return s->next;
}

// Rows are filled kind by kind together with each kind's detail printer: the keywords must
// be those with which the grammar begins the statement, so that the text reads back to
// the same statement. A zero row writes nothing.
const TokenCode g_sqlgen_leading_keywords[SQLGEN_STATEMENT_KINDS][2] = {};
