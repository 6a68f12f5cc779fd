// Statement detail printers of the SQL text generator: for every statement kind that is
// not procedural, the clauses written after the kind's leading keywords, read from the
// detail record the grammar builds for that kind. A kind whose detail this generator
// cannot read back fails with error 292 (no partial text is ever handed out).
#include <cstring>

#include "sql/query_nodes.h"
#include "sql/statement_kinds.h"
#include "sql/sql_generator_internal.h"
#include "sql/token_codes.h"

namespace {

inline const ParseNode* node_of(const void* detail) { return static_cast<const ParseNode*>(detail); }

// The text of a detail or field that holds a name: a text node, or a plain name node.
const char* name_of(SqlPrintContext* c, const void* field) {
  if (field == nullptr) return nullptr;
  const ParseNode* n = node_of(field);
  switch (n->kind) {
    case PN_NAME_TEXT: case PN_STRING_TEXT:
      return reinterpret_cast<const TextNode*>(n)->text;
    case PN_NAME: {
      const auto* name = reinterpret_cast<const NameNode*>(n);
      if (name->qualifier != nullptr || name->owner != nullptr) sqlgen_fail(c);
      return name->name;
    }
    default:
      sqlgen_fail(c);
  }
}

void put_detail_name(SqlPrintContext* c, const void* detail) { sqlgen_put_name(c, name_of(c, detail)); }

// A detail that names a table: the table-name record, or a FROM item over one.
const TableRefNode* table_of(SqlPrintContext* c, const void* detail) {
  const ParseNode* n = node_of(detail);
  if (n == nullptr) sqlgen_fail(c);
  if (n->kind == PN_TABLE_REF) return reinterpret_cast<const TableRefNode*>(n);
  if (n->kind == PN_FROM_ITEM) return reinterpret_cast<const FromItemNode*>(n)->table;
  sqlgen_fail(c);
}

// DELETE and UPDATE targets: a FROM item (or a query) through the query printer.
void print_target(SqlPrintContext* c, const ParseNode* target) {
  if (target == nullptr) sqlgen_fail(c);
  if (target->kind == PN_TABLE_REF) {
    sqlgen_print_table_name(c, reinterpret_cast<const TableRefNode*>(target));
  } else {
    sqlgen_print_query(c, target);
  }
}

// Assignment of an UPDATE: target '=' value.
void print_set_item(SqlPrintContext* c, const void* element) {
  const ParseNode* n = node_of(element);
  if (n == nullptr) sqlgen_fail(c);
  if (n->kind != PN_ASSIGN_TARGET && n->kind != PN_ASSIGNMENT_BODY) sqlgen_fail(c);
  const auto* o = reinterpret_cast<const OperatorNode*>(n);
  sqlgen_print_expression(c, o->operand[0]);
  sqlgen_emit_token(c, TOK_EQ);
  sqlgen_print_expression(c, o->operand[1]);
}

// The FROM list of a change as it prints. As parsed, the list as written. Bound, the body's
// FROM tree is what the change runs over: the target alone (no list), the list joined with
// the target (the list as written says it), the list itself with the target merged into
// it; when a rewrite of the second stage changed that tree (a subquery flattened into a
// join, a table dropped), the tree itself, the target's table among its items, so that it
// binds again to the same change.
const ParseNode* change_from_list(const QueryCommon* common, const ParseNode* target, const ParseNode* from_list) {
  const ParseNode* tree = common->inner;
  if (tree == nullptr || tree == target || tree == from_list) return from_list;
  const TableRefNode* ref =
      target != nullptr && target->kind == PN_FROM_ITEM ? reinterpret_cast<const FromItemNode*>(target)->table : nullptr;
  auto target_item = [ref](const ParseNode* n) {
    return n != nullptr && n->kind == PN_FROM_ITEM && ref != nullptr &&
           reinterpret_cast<const FromItemNode*>(n)->table == ref;
  };
  if (target_item(tree)) return from_list != nullptr && target_item(from_list) ? from_list : nullptr;
  if (tree->kind == JOIN_COMMA && from_list != nullptr) {
    const ParseNode* left = reinterpret_cast<const QueryCommon*>(tree)->inner;
    const ParseNode* right = left != nullptr ? reinterpret_cast<const QueryCommon*>(left)->right : nullptr;
    if (left == from_list && target_item(right)) return from_list;
  }
  return tree;
}

void print_delete(SqlPrintContext* c, const DeleteBodyNode* d) {
  sqlgen_print_row_limit(c, d->body.value);
  sqlgen_emit_token(c, KW_FROM);
  print_target(c, d->target);
  if (const ParseNode* from = change_from_list(&d->common, d->target, d->from_list); from != nullptr) {
    sqlgen_emit_token(c, KW_FROM);
    sqlgen_print_query(c, from);
  }
  if ((d->flags & 0x1) != 0) sqlgen_print_limit_clause(c, int32_t(d->count));
  if (d->cursor != nullptr) {
    sqlgen_emit_tokens3(c, KW_WHERE, KW_CURRENT, KW_OF);
    sqlgen_print_expression(c, node_of(d->cursor));
  } else {
    sqlgen_print_search_conditions(c, KW_WHERE, &d->common.header);
  }
}

void print_update(SqlPrintContext* c, const UpdateBodyNode* u) {
  sqlgen_print_row_limit(c, u->body.value);
  print_target(c, u->target);
  sqlgen_emit_token(c, KW_SET);
  sqlgen_print_comma_list(c, u->assignments, print_set_item, 0);
  // The clause record of the merge form has no reading in this grammar.
  if (u->clause != nullptr) sqlgen_fail(c);
  if (u->column_names != nullptr) {
    sqlgen_emit_token(c, KW_DOMAIN);
    sqlgen_print_paren_list(c, u->column_names, sqlgen_print_name_element);
  }
  if (u->expressions != nullptr) {
    sqlgen_emit_token(c, KW_VALUES);
    sqlgen_print_paren_list(c, u->expressions, sqlgen_print_expression_element);
  }
  if (const ParseNode* from = change_from_list(&u->common, u->target, u->from_list); from != nullptr) {
    sqlgen_emit_token(c, KW_FROM);
    sqlgen_print_query(c, from);
  }
  if (u->cursor != nullptr) {
    sqlgen_emit_tokens3(c, KW_WHERE, KW_CURRENT, KW_OF);
    sqlgen_print_expression(c, node_of(u->cursor));
  } else {
    sqlgen_print_search_conditions(c, KW_WHERE, &u->common.header);
  }
  sqlgen_print_ordering(c, u->common.ordering);
}

void print_insert(SqlPrintContext* c, const InsertBodyNode* b) {
  sqlgen_print_table_name(c, b->target);
  if (b->columns != nullptr) sqlgen_print_paren_list(c, b->columns, sqlgen_print_name_element);
  // The text form carries records this grammar does not build.
  if ((b->options & ~INSERT_ON_EXISTING_MASK) != 0 || b->text_source[0] != nullptr || b->text_source[1] != nullptr) {
    sqlgen_fail(c);
  }
  switch (b->options & INSERT_ON_EXISTING_MASK) {
    case INSERT_ON_EXISTING_ERROR:
      sqlgen_emit_tokens2(c, KW_ON, KW_EXISTING);
      sqlgen_put_word(c, "error");
      break;
    case INSERT_ON_EXISTING_UPDATE: sqlgen_emit_tokens3(c, KW_ON, KW_EXISTING, KW_UPDATE); break;
    case INSERT_ON_EXISTING_SKIP:
      sqlgen_emit_tokens2(c, KW_ON, KW_EXISTING);
      sqlgen_put_word(c, "skip");
      break;
    default: break;
  }
  if (b->values != nullptr) {
    sqlgen_emit_token(c, KW_VALUES);
    sqlgen_print_paren_list(c, b->values, sqlgen_print_expression_element);
    for (ListCell* row = b->further_rows; row != nullptr; row = row->next) {
      sqlgen_emit_token(c, ',');
      sqlgen_print_paren_list(c, static_cast<ListCell*>(row->element), sqlgen_print_expression_element);
    }
  } else {
    sqlgen_print_query(c, b->query);
  }
  if (b->trailing_option != 0) sqlgen_emit_tokens2(c, KW_WITH, KW_UPDATE);
}

// SELECT ... INTO #table: the grammar moved the INTO target into an insert body.
void print_select_into_temp(SqlPrintContext* c, const InsertBodyNode* b) {
  if (b == nullptr || b->common.header.kind != PN_INSERT_BODY || b->query == nullptr) sqlgen_fail(c);
  c->into_temp = b->target;
  sqlgen_print_query(c, b->query);
  if (c->into_temp != nullptr) sqlgen_fail(c);  // no query block took the target
}

// The second dialect reads SELECT target = value as an assignment only when the target is
// written as an unqualified @variable; any other target reads back as a comparison in a
// select list, so it is assigned with SET.
bool assigns_by_select(const ParseNode* target) {
  if (target == nullptr || target->kind != PN_NAME) return false;
  const auto* n = reinterpret_cast<const NameNode*>(target);
  return n->owner == nullptr && n->qualifier == nullptr && n->name != nullptr && n->name[0] == '@';
}

// A select-list item @target = value reads back as the assignment only when the value
// binds tighter than the '=' between them: a comparison, a predicate or a logical operator
// as the value would join that '=' (or be refused), so such an assignment is printed with SET.
bool value_binds_tighter_than_eq(const ParseNode* value) {
  if (value == nullptr) return false;
  switch (value->kind) {
    case PN_AND: case PN_OR: case PN_NOT:
    case PN_EQ: case PN_NE: case PN_GT: case PN_GE: case PN_LE: case PN_LT:
    case PN_OLD_LEFT_OUTER: case PN_OLD_RIGHT_OUTER: case PN_ALL: case PN_SOME:
    case PN_IN_LIST: case PN_ANY_LIST: case PN_LIKE: case PN_BETWEEN:
    case PN_IS_NULL: case PN_IS_TRUE: case PN_IS_FALSE: case PN_IS_UNKNOWN:
      return false;
    default:
      return true;
  }
}

bool assignment_by_select(const AssignmentBodyNode* a) {
  return assigns_by_select(a->target) && value_binds_tighter_than_eq(a->value);
}

// Variable assignment: SET target = value; in the second dialect SELECT @target = value,
// and every following assignment to an @variable that began on the same source line joins
// it (the grammar splits SELECT @a = 1, @b = 2 into one statement per item on one line).
StatementRecord* print_assignments(SqlPrintContext* c, StatementRecord* s) {
  const auto* a = static_cast<const AssignmentBodyNode*>(s->detail);
  if (a == nullptr) sqlgen_fail(c);
  const bool by_select = c->dialect == 1 && assignment_by_select(a);
  sqlgen_emit_token(c, by_select ? TokenCode(KW_SELECT) : TokenCode(KW_SET));
  ++c->indentation;
  sqlgen_print_expression(c, a->target);
  if (a->value != nullptr) sqlgen_advance_to_line(c, a->value->line);
  sqlgen_emit_token(c, TOK_EQ);
  sqlgen_print_expression(c, a->value);
  StatementRecord* next = s->next;
  while (by_select && next != nullptr && next->kind == STMT_SET_VARIABLE && next->line == s->line &&
         next->label == nullptr && next->detail != nullptr &&
         assignment_by_select(static_cast<const AssignmentBodyNode*>(next->detail))) {
    const auto* b = static_cast<const AssignmentBodyNode*>(next->detail);
    sqlgen_emit_token(c, ',');
    sqlgen_print_expression(c, b->target);
    sqlgen_emit_token(c, TOK_EQ);
    sqlgen_print_expression(c, b->value);
    next = next->next;
  }
  --c->indentation;
  return next;
}

}  // namespace

StatementRecord* sqlgen_print_statement_detail(SqlPrintContext* c, StatementRecord* s) {
  const void* d = s->detail;
  switch (s->kind) {
    case STMT_DELETE:
      if (d == nullptr || node_of(d)->kind != PN_DELETE_BODY) sqlgen_fail(c);
      print_delete(c, static_cast<const DeleteBodyNode*>(d));
      break;
    case STMT_DROP_TABLE: case STMT_TRUNCATE_SECOND: case STMT_DROP_VIEW: case STMT_DROP_PROCEDURE:
    case STMT_DROP_PUBLICATION:
      sqlgen_print_table_name(c, table_of(c, d));
      break;
    case STMT_DROP_INDEX: case STMT_DROP_TRIGGER:
      // the grammar keeps table '.' member as owner and name of one table-name record
      sqlgen_print_table_name(c, table_of(c, d));
      break;
    case STMT_DROP_CONNECTION:
      if (d == nullptr || node_of(d)->kind != PN_INTEGER) sqlgen_fail(c);
      sqlgen_put_number(c, reinterpret_cast<const IntegerNode*>(d)->value);
      break;
    case STMT_INSERT:
      if (d == nullptr || node_of(d)->kind != PN_INSERT_BODY) sqlgen_fail(c);
      print_insert(c, static_cast<const InsertBodyNode*>(d));
      break;
    case STMT_SELECT:
      sqlgen_print_query(c, node_of(d));
      break;
    case STMT_UPDATE:
      if (d == nullptr || node_of(d)->kind != PN_UPDATE_BODY) sqlgen_fail(c);
      print_update(c, static_cast<const UpdateBodyNode*>(d));
      break;
    case STMT_ROLLBACK: case STMT_COMMIT:
      // a named transaction has only the TRANSACTION form
      sqlgen_emit_token(c, c->dialect == 0 && d == nullptr ? KW_WORK : KW_TRANSACTION);
      if (d != nullptr) put_detail_name(c, d);
      break;
    case STMT_SAVEPOINT:
      if (c->dialect == 0 || d == nullptr) {
        sqlgen_emit_token(c, KW_SAVEPOINT);
      } else {
        sqlgen_emit_tokens2(c, KW_SAVE, KW_TRANSACTION);
      }
      if (d != nullptr) put_detail_name(c, d);
      break;
    case STMT_RELEASE_SAVEPOINT: case STMT_DROP_VARIABLE: case STMT_BEGIN_TRANSACTION: case STMT_CONNECT:
      if (d != nullptr) put_detail_name(c, d);
      break;
    case STMT_SIGNAL: case STMT_RESIGNAL:
      sqlgen_put_word(c, s->kind == 51 ? "signal" : "resignal");
      if (d != nullptr) put_detail_name(c, d);
      break;
    case STMT_SET_VARIABLE:
      return print_assignments(c, s);
    case STMT_UNLOAD_TABLE: case STMT_UNLOAD_QUERY: {
      const auto* x = static_cast<const StatementDetail*>(d);
      if (x == nullptr) sqlgen_fail(c);
      sqlgen_put_word(c, "unload");
      if (s->kind == 74) {
        sqlgen_emit_token_table_name(c, KW_TABLE, x->object);
      } else {
        sqlgen_print_query(c, static_cast<const ParseNode*>(x->record));
      }
      if (x->name != nullptr) {
        sqlgen_emit_token(c, KW_TO);
        sqlgen_put_quoted(c, x->name, '\'', text_node_of(x->name)->length);
      }
      break;
    }
    case STMT_REORGANIZE_TABLE: {
      const auto* x = static_cast<const StatementDetail*>(d);
      if (x == nullptr) sqlgen_fail(c);
      sqlgen_put_word(c, "reorganize");
      sqlgen_emit_token_table_name(c, KW_TABLE, x->object);
      switch (x->variant) {
        case 0: break;
        case 1: sqlgen_emit_token_name(c, KW_INDEX, x->name); break;
        case 2: sqlgen_emit_tokens2_name(c, KW_FOREIGN, KW_KEY, x->name); break;
        case 3: sqlgen_emit_tokens2(c, KW_PRIMARY, KW_KEY); break;
        default: sqlgen_fail(c);
      }
      break;
    }
    case STMT_BATCH: {
      const auto* p = static_cast<const ProcedureDefinition*>(d);
      if (p == nullptr) sqlgen_fail(c);
      sqlgen_print_statement_list(c, p->body, 0);
      break;
    }
    case STMT_ROLLBACK_TO_SAVEPOINT:
      // ROLLBACK TRANSACTION name is a rollback of a named transaction (kind 19) in the
      // grammar, so both dialects write TO SAVEPOINT
      sqlgen_emit_tokens2(c, KW_TO, KW_SAVEPOINT);
      if (d != nullptr) put_detail_name(c, d);
      break;
    case STMT_CHECKPOINT: case STMT_SYNCHRONIZE: case STMT_QUIESCE: case STMT_START_JAVA:
    case STMT_STOP_JAVA: case STMT_EMPTY:
      break;
    case STMT_PREPARE_TO_COMMIT:
      if (c->dialect == 0) {
        sqlgen_emit_tokens2(c, KW_TO, KW_COMMIT);
      } else {
        sqlgen_emit_token(c, KW_TRANSACTION);
      }
      break;
    case STMT_CLOSE: case STMT_DEALLOCATE: case STMT_RESUME: case STMT_EXECUTE_STATEMENT:
    case STMT_DROP_DOMAIN: case STMT_DROP_DATATYPE: case STMT_DROP_POLICY:
    case STMT_DETACH_DATABASE: case STMT_DROP_OBJECT:
      put_detail_name(c, d);
      break;
    case STMT_SELECT_INTO_TEMP:
      print_select_into_temp(c, static_cast<const InsertBodyNode*>(d));
      break;
    case STMT_ALTER_CACHE:
      sqlgen_emit_tokens2(c, KW_UNIQUEIDENTIFIER, KW_MODIFIED);
      break;
    case STMT_ALTER_CONSOLIDATE: case STMT_ALTER_ARCHIVE:
      if (s->kind == STMT_ALTER_ARCHIVE) sqlgen_put_word(c, "archive");
      sqlgen_emit_token(c, KW_DELETE);
      break;
    default:
      if (sqlgen_print_procedural(c, s) || sqlgen_print_definition(c, s)) break;
      if (sqlgen_print_replication(c, s)) break;
      if (sqlgen_print_remote_file(c, s)) break;
      if (sqlgen_print_admin(c, s)) break;
      // Kinds whose detail records the grammar does not build yet, kind 141 (an
      // expression, never a statement) and unknown kinds.
      sqlgen_fail(c);
  }
  return s->next;
}
