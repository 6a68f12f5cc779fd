// Replication and remote statement printers of the SQL text generator: publications and
// their table subsets, mirrors, the replicate and passthrough statements with their table
// lists, ALTER REMOTE, SUBTRANSACTION, SET REMOTE OPTION, MONITOR, REFRESH PROXY and the
// second dialect's declaration block. Each writes the form the grammar reads back to the
// same record; a variant the grammar does not build fails the print (error 292).
#include "sql/query_nodes.h"
#include "sql/sql_generator_internal.h"
#include "sql/statement_kinds.h"
#include "sql/token_codes.h"

namespace {

// Bridges the untyped element pointer of a list callback to the typed subset printer. The lists of
// a created publication and of a mirror both come through here, so their elements must be
// StatementDetail records; a null element is rejected by the subset printer itself.
void put_subset_element(SqlPrintContext* c, const void* element) {
  sqlgen_print_table_subset(c, static_cast<const StatementDetail*>(element));
}

// List callback over CallArgument elements, used for the option list of a new mirror and for
// alteration variant 18.
void put_assignment_element(SqlPrintContext* c, const void* element) {
  sqlgen_print_column_assignment(c, static_cast<const CallArgument*>(element));
}

// The data type record takes precedence; the user type name is read only when there is no such
// record.
void print_item_type(SqlPrintContext* c, const DeclarationItem* d) {
  if (d->type != nullptr) {
    sqlgen_print_data_type(c, d->type);
  } else {
    sqlgen_put_name(c, d->user_type_name);
  }
}

// A variable declaration of a declaration block: name and type (no default: the second
// dialect's DECLARE takes none).
void print_declared_variable(SqlPrintContext* c, const void* element) {
  const auto* d = static_cast<const DeclarationItem*>(element);
  // A form other than 0 or a default value has no text here, so it fails instead of being dropped
  // in silence. As elsewhere in these printers, the lines after the check rely on sqlgen_fail not
  // returning.
  if (d == nullptr || d->form != 0 || d->value != nullptr || d->name == nullptr) sqlgen_fail(c);
  sqlgen_put_name(c, d->name);
  print_item_type(c, d);
}

// Kind 57: the second dialect writes the declarations as one DECLARE; the default dialect
// has no bare declarations and writes them as a block.
void print_declaration_block(SqlPrintContext* c, const CompoundStatement* b) {
  // The record type can also carry statements, handlers, a label and flags. None of these would be
  // printed below, so a block is accepted only when it holds declarations and nothing else.
  if (b == nullptr || b->declarations == nullptr || b->statements != nullptr || b->handlers != nullptr ||
      b->label != nullptr || b->flags != 0) {
    sqlgen_fail(c);
  }
  // Two variables a and b print here as DECLARE a type, b type. In the default dialect below they
  // become BEGIN, DECLARE a type; DECLARE b type; and END.
  if (c->dialect != 0) {
    sqlgen_emit_token(c, KW_DECLARE);
    sqlgen_print_comma_list(c, b->declarations, print_declared_variable, 0);
    return;
  }
  sqlgen_emit_token(c, KW_BEGIN);
  sqlgen_end_line(c);
  ++c->indentation;
  for (const ListCell* cell = b->declarations; cell != nullptr; cell = cell->next) {
    sqlgen_break_line(c);
    sqlgen_emit_token(c, KW_DECLARE);
    print_declared_variable(c, cell->element);
    sqlgen_emit_token(c, ';');
  }
  // Undoes the increment before END is written, so that END does not take the depth of the
  // declarations.
  --c->indentation;
  sqlgen_end_line(c);
  sqlgen_emit_token(c, KW_END);
}

// The detail is optional: a null record prints no clause and is not a failure.
void print_monitor(SqlPrintContext* c, const StatementDetail* x) {
  if (x == nullptr) return;
  switch (x->variant) {
    case 1: sqlgen_emit_tokens2(c, KW_QUERY, KW_CACHE); break;
    case 2:
      // The table, not the variant, selects between the two forms: QUERY TEMPORARY TABLES without
      // one, QUERY TABLES name with one.
      if (x->object == nullptr) {
        sqlgen_emit_tokens3(c, KW_QUERY, KW_TEMPORARY, KW_TABLES);
      } else {
        sqlgen_emit_tokens2(c, KW_QUERY, KW_TABLES);
        sqlgen_print_table_name(c, x->object);
      }
      break;
    case 4: sqlgen_emit_tokens2(c, KW_RESET, KW_ALL); break;
    default: break;
  }
}

// The object of a mirror statement: 0 table, 1 index, 2 partition.
void print_mirror_object_keyword(SqlPrintContext* c, int32_t variant) {
  switch (variant) {
    case 0: sqlgen_emit_token(c, KW_TABLE); break;
    case 1: sqlgen_emit_token(c, KW_INDEX); break;
    case 2: sqlgen_emit_token(c, KW_PARTITION); break;
    default: sqlgen_fail(c);
  }
}

// The subset is a nested StatementDetail held in the record field, not the fields of the
// alteration itself. A null record fails in sqlgen_print_table_subset, after the keyword has been
// emitted.
void print_subset_alteration(SqlPrintContext* c, TokenCode keyword, const StatementDetail* a) {
  sqlgen_emit_token(c, keyword);
  sqlgen_print_table_subset(c, static_cast<const StatementDetail*>(a->record));
}

// Works in two stages. Variants 1, 2, 7, 8 and 11 are common to both statement kinds and return
// from the first switch; what is left goes on to the second switch for kind 80 only. The
// object_kind argument is the variant of the whole statement and matters only to alteration 12.
void print_replication_alteration(SqlPrintContext* c, int32_t kind, int32_t object_kind, const StatementDetail* a) {
  if (a == nullptr) sqlgen_fail(c);
  switch (a->variant) {
    case 1: print_subset_alteration(c, KW_MODIFY, a); return;
    case 2: print_subset_alteration(c, KW_DELETE, a); return;
    // Variant 7 carries one name and prints RENAME name; variant 8 needs two and prints RENAME
    // name TO name2.
    case 7:
      if (a->name == nullptr) sqlgen_fail(c);
      sqlgen_emit_token_name(c, KW_RENAME, a->name);
      return;
    case 8:
      if (a->name == nullptr || a->name2 == nullptr) sqlgen_fail(c);
      sqlgen_emit_token_name(c, KW_RENAME, a->name);
      sqlgen_emit_token_name(c, KW_TO, a->name2);
      return;
    case 11: print_subset_alteration(c, KW_ADD, a); return;
    default: break;
  }
  // Stops a kind 77 statement from printing a mirror clause: its alteration with variant 12, for
  // instance, fails here.
  if (kind != 80) sqlgen_fail(c);
  switch (a->variant) {
    case 12:
      // a partition mirror has no partition expression to change
      if (object_kind == 2 || a->value == nullptr) sqlgen_fail(c);
      sqlgen_emit_token_expression(c, KW_PARTITION, a->value);
      return;
    case 13:
      if (a->value == nullptr) sqlgen_fail(c);
      sqlgen_emit_token_expression(c, KW_TYPE, a->value);
      return;
    case 14:
      if (a->value == nullptr) sqlgen_fail(c);
      sqlgen_emit_token_expression(c, KW_CONCURRENCY, a->value);
      return;
    // Both variants carry one assignment in the record field and differ only in the first word:
    // variant 15 with name a and value 1 prints ADD OPTION a = 1, variant 16 prints MODIFY OPTION
    // a = 1.
    case 15: case 16:
      sqlgen_emit_tokens2(c, a->variant == 15 ? TokenCode(KW_ADD) : TokenCode(KW_MODIFY), KW_OPTION);
      sqlgen_print_column_assignment(c, static_cast<const CallArgument*>(a->record));
      return;
    case 17:
      sqlgen_emit_token(c, KW_DELETE);
      // A missing name is a form of its own here, DELETE ALL, unlike in variants 7 and 8 where it
      // fails.
      if (a->name == nullptr) {
        sqlgen_emit_token(c, KW_ALL);
      } else {
        sqlgen_emit_token_name(c, KW_OPTION, a->name);
      }
      return;
    case 18:
      // One OPTION keyword covers the whole list, as in OPTION a = 1, b = 2, so an empty list
      // would leave the keyword with nothing after it.
      if (a->list == nullptr) sqlgen_fail(c);
      sqlgen_emit_token(c, KW_OPTION);
      sqlgen_print_comma_list(c, a->list, put_assignment_element, 0);
      return;
    default:
      sqlgen_fail(c);
  }
}

// Kinds 77 and 80: the object, then the alterations, each on a line of its own.
void print_alterations(SqlPrintContext* c, int32_t kind, const StatementDetail* x) {
  if (kind == 77) {
    // Kind 77 prints no object keyword, so its variant would leave no trace in the text; any value
    // but 4 is refused.
    if (x->variant != 4) sqlgen_fail(c);
  } else {
    print_mirror_object_keyword(c, x->variant);
  }
  if (x->object == nullptr || x->list == nullptr) sqlgen_fail(c);
  sqlgen_print_table_name(c, x->object);
  for (const ListCell* cell = x->list; cell != nullptr; cell = cell->next) {
    // The comma is written before the line break, so it closes the previous alteration and does
    // not open the next line.
    if (cell != x->list) sqlgen_emit_token(c, ',');
    sqlgen_break_line(c);
    // The statement's variant goes along as the object kind so that alteration 12 can refuse a
    // partition mirror. For kind 77 it is 4 and is not looked at, because the kind check comes
    // first.
    print_replication_alteration(c, kind, x->variant, static_cast<const StatementDetail*>(cell->element));
  }
}

// The role of value depends on the variant. For a partition mirror it is required and stands
// before the table, as in PARTITION 3 USING t; for a table or index mirror it is an optional
// PARTITION clause after the subset list. The remaining clauses follow in the fixed order TYPE,
// CONCURRENCY, OPTION.
void print_mirror(SqlPrintContext* c, const StatementDetail* x) {
  if (x->object == nullptr) sqlgen_fail(c);
  if (x->variant == 2) {
    // the partition value stands before a bracket: a literal or a bracketed expression
    if (x->value == nullptr) sqlgen_fail(c);
    sqlgen_emit_token_expression(c, KW_PARTITION, x->value);
    sqlgen_emit_token(c, KW_USING);
    sqlgen_print_table_name(c, x->object);
  } else {
    print_mirror_object_keyword(c, x->variant);
    sqlgen_print_table_name(c, x->object);
  }
  if (x->list != nullptr) {
    sqlgen_break_line(c);
    sqlgen_print_paren_list(c, x->list, put_subset_element);
  }
  // A partition mirror has already printed its value at the top; without the variant test it would
  // appear twice.
  if (x->variant != 2 && x->value != nullptr) sqlgen_emit_token_expression(c, KW_PARTITION, x->value);
  if (x->value2 != nullptr) sqlgen_emit_token_expression(c, KW_TYPE, x->value2);
  // The record field holds an expression here, not a nested detail as in the subset alterations.
  if (x->record != nullptr) sqlgen_emit_token_expression(c, KW_CONCURRENCY, static_cast<const ParseNode*>(x->record));
  if (x->list2 != nullptr) {
    sqlgen_emit_token(c, KW_OPTION);
    sqlgen_print_comma_list(c, x->list2, put_assignment_element, 0);
  }
}

void print_remote_alteration(SqlPrintContext* c, const StatementDetail* x) {
  switch (x->variant) {
    // The two variants differ only in the keyword. Name, value and the DEFINER expression are each
    // optional and print in that order.
    case 0: case 1:
      sqlgen_emit_token(c, x->variant == 0 ? TokenCode(KW_CONFLICT) : TokenCode(KW_CONNECTION));
      if (x->name != nullptr) sqlgen_put_name(c, x->name);
      if (x->value != nullptr) sqlgen_print_expression(c, x->value);
      if (x->value2 != nullptr) sqlgen_emit_token_expression(c, KW_DEFINER, x->value2);
      return;
    case 2:
      sqlgen_emit_token_name(c, KW_DATA, x->name);
      if (x->value != nullptr) sqlgen_print_expression(c, x->value);
      return;
    case 3: sqlgen_emit_token_name(c, KW_DATABASE, x->name); return;
    case 4: sqlgen_emit_token_name(c, KW_CONSOLIDATE, x->name); return;
    case 5: case 6: sqlgen_emit_token_name(c, KW_CONSTRAINTS, x->name); return;
    default: return;
  }
}

void print_subtransaction(SqlPrintContext* c, const StatementDetail* x) {
  // A null detail is a valid form, printed as ROLLBACK alone.
  if (x == nullptr) {
    sqlgen_emit_token(c, KW_ROLLBACK);
    return;
  }
  // Tested before the variant because ONLY can precede either form below.
  if ((x->flags & 0x2) != 0) sqlgen_emit_token(c, KW_ONLY);
  // Variant 0 reads tables from list, and its single bracketed expression follows the whole list,
  // as in FOR CLIENT TO a, b (value). Any other variant reads plain names from list2, as in FOR a,
  // b.
  if (x->variant == 0) {
    if (x->list == nullptr) sqlgen_fail(c);
    sqlgen_emit_tokens3(c, KW_FOR, KW_CLIENT, KW_TO);
    sqlgen_print_comma_list(c, x->list, sqlgen_put_table_element, 0);
    if (x->value != nullptr) {
      sqlgen_emit_token(c, '(');
      sqlgen_print_expression(c, x->value);
      sqlgen_emit_token(c, ')');
    }
  } else {
    if (x->list2 == nullptr) sqlgen_fail(c);
    sqlgen_emit_token(c, KW_FOR);
    sqlgen_print_comma_list(c, x->list2, sqlgen_put_name_element, 0);
  }
}

// With name r, table t and text v in name2 this prints r OPTION t = v; without a name it starts at
// OPTION. The value goes through the text printer, not the name printer.
void print_remote_option(SqlPrintContext* c, const StatementDetail* x) {
  if (x->object == nullptr) sqlgen_fail(c);
  if (x->name != nullptr) sqlgen_put_name(c, x->name);
  sqlgen_emit_token(c, KW_OPTION);
  sqlgen_print_table_name(c, x->object);
  sqlgen_emit_token(c, TOK_EQ);
  sqlgen_put_text(c, x->name2);
}

}  // namespace

// Shared by the publication, mirror and alteration printers. Only the table is required; a full
// subset prints as TABLE t (a, b) WHERE condition PARTITION BY expression, and the clauses must
// keep this order.
void sqlgen_print_table_subset(SqlPrintContext* c, const StatementDetail* subset) {
  if (subset == nullptr || subset->object == nullptr) sqlgen_fail(c);
  sqlgen_emit_token_table_name(c, KW_TABLE, subset->object);
  if (subset->list != nullptr) sqlgen_print_paren_list(c, subset->list, sqlgen_put_name_element);
  if (subset->value != nullptr) sqlgen_emit_token_expression(c, KW_WHERE, subset->value);
  if (subset->value2 != nullptr) {
    sqlgen_emit_tokens2(c, KW_PARTITION, KW_BY);
    sqlgen_print_expression(c, subset->value2);
  }
}

// Each part is optional and tested separately, so a record with nothing set prints nothing. The
// alternate flag changes just the keyword before list2, USER in place of FOR.
void sqlgen_print_table_list(SqlPrintContext* c, const StatementDetail* record, bool alternate) {
  if (record == nullptr) sqlgen_fail(c);
  if (record->list != nullptr) {
    sqlgen_emit_token(c, KW_TO);
    sqlgen_print_comma_list(c, record->list, sqlgen_put_table_element, 0);
  }
  if (record->value != nullptr) {
    sqlgen_emit_token(c, '(');
    sqlgen_print_expression(c, record->value);
    sqlgen_emit_token(c, ')');
  }
  if (record->list2 != nullptr) {
    sqlgen_emit_token(c, alternate ? TokenCode(KW_USER) : TokenCode(KW_FOR));
    sqlgen_print_comma_list(c, record->list2, sqlgen_put_name_element, 0);
  }
  if ((record->flags & 0x1) != 0) sqlgen_emit_tokens2(c, KW_WITH, KW_DATATYPE);
}

void sqlgen_print_column_assignment(SqlPrintContext* c, const CallArgument* assignment) {
  // All three are needed, since a missing name or value would leave half an assignment around the
  // equals sign.
  if (assignment == nullptr || assignment->name == nullptr || assignment->value == nullptr) sqlgen_fail(c);
  sqlgen_put_name(c, assignment->name);
  sqlgen_emit_token(c, TOK_EQ);
  sqlgen_print_expression(c, assignment->value);
}

// Returns true once the kind is handled and false for a kind that belongs elsewhere. The caller
// then offers the same statement to the next printer, so the false path must not emit anything.
bool sqlgen_print_replication(SqlPrintContext* c, StatementRecord* s) {
  const void* d = s->detail;
  switch (s->kind) {
    case STMT_DECLARATION_BLOCK: print_declaration_block(c, static_cast<const CompoundStatement*>(d)); return true;
    case STMT_REFRESH_PROXY: sqlgen_emit_token(c, KW_PROXY); return true;
    // The detail is cast directly, as for STMT_SUBTRANSACTION below, because the printer gives a
    // null record a meaning of its own.
    case STMT_MONITOR: print_monitor(c, static_cast<const StatementDetail*>(d)); return true;
    case STMT_CREATE_PUBLICATION: {
      const StatementDetail* x = sqlgen_detail_of(c, d);
      if (x->object == nullptr || x->list == nullptr) sqlgen_fail(c);
      sqlgen_print_table_name(c, x->object);
      sqlgen_print_paren_list(c, x->list, put_subset_element);
      return true;
    }
    case STMT_ALTER_PUBLICATION: case STMT_ALTER_MIRROR: print_alterations(c, s->kind, sqlgen_detail_of(c, d)); return true;
    case STMT_CREATE_MIRROR: print_mirror(c, sqlgen_detail_of(c, d)); return true;
    // A partition mirror is dropped as PARTITION t, without the partition value that its creation
    // requires.
    case STMT_DROP_MIRROR: {
      const StatementDetail* x = sqlgen_detail_of(c, d);
      if (x->object == nullptr) sqlgen_fail(c);
      print_mirror_object_keyword(c, x->variant);
      sqlgen_print_table_name(c, x->object);
      return true;
    }
    // These kinds share one layout after their leading keywords, and all of them take FOR before
    // the name list.
    case STMT_START_REPLICATE: case STMT_STOP_REPLICATE: case STMT_REPLICATE: case STMT_PASSTHROUGH: case STMT_PASSTHROUGH_STOP: sqlgen_print_table_list(c, sqlgen_detail_of(c, d), false); return true;
    case STMT_ALTER_REMOTE: print_remote_alteration(c, sqlgen_detail_of(c, d)); return true;
    case STMT_SUBTRANSACTION: print_subtransaction(c, static_cast<const StatementDetail*>(d)); return true;
    case STMT_SET_REMOTE_OPTION: print_remote_option(c, sqlgen_detail_of(c, d)); return true;
    default: return false;
  }
}
