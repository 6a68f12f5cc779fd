// Procedural statement printers of the SQL text generator: compound statements with their
// declarations and exception handlers, conditionals, loops, CASE statements, jumps, calls,
// cursor statements, procedures, functions, triggers and events, in both dialects.
#include <cstring>

#include "sql/keywords.h"
#include "sql/query_nodes.h"
#include "sql/statement_kinds.h"
#include "sql/sql_generator_internal.h"
#include "sql/token_codes.h"

namespace {

// Fits sqlgen_put_name to the element-printer signature of the list printers, for lists whose
// cells hold plain name texts: handler conditions, trigger columns and FETCH targets.
void put_name_element(SqlPrintContext* c, const void* element) { sqlgen_put_name(c, static_cast<const char*>(element)); }

// Shared by declarations, parameters, result columns, RETURNS and CREATE VARIABLE. One of the two
// descriptions must be present; with neither the print fails, as a name without a type would not
// read back.
void print_declared_type(SqlPrintContext* c, const DataTypeSpec* type, const char* user_type_name) {
  // A user type prints by its name also once the catalog resolved its base type.
  if (user_type_name != nullptr) {
    sqlgen_put_name(c, user_type_name);
  } else if (type != nullptr) {
    sqlgen_print_data_type(c, type);
  } else {
    sqlgen_fail(c);
  }
}

// The condition of a branch or loop: a statement of kind 141 over an expression body.
const ParseNode* condition_of(SqlPrintContext* c, const StatementRecord* s) {
  // No condition is a valid answer: print_loop takes it for an endless loop.
  if (s == nullptr) return nullptr;
  // Another statement kind or a missing body means the tree is not what the printers expect, and
  // the cast below would misread it.
  if (s->kind != STMT_EXPRESSION || s->detail == nullptr) sqlgen_fail(c);
  const auto* body = static_cast<const ParseNode*>(s->detail);
  if (body->kind == PN_EXPRESSION_BODY) return reinterpret_cast<const ExpressionBodyNode*>(body)->head;
  return body;
}

// Statements one step deeper.
void print_deeper(SqlPrintContext* c, StatementRecord* statements, int style) {
  // Used for the branches and loop bodies of the non-zero dialect, where no closing keyword
  // follows. The depth is raised around the line break and the list, then restored, so callers
  // find the indentation they left.
  ++c->indentation;
  sqlgen_break_line(c);
  sqlgen_print_statement_list(c, statements, style);
  --c->indentation;
}

// In the default dialect every statement of a body ends with ';'.
void print_body(SqlPrintContext* c, StatementRecord* statements) {
  ++c->indentation;
  for (StatementRecord* s = statements; s != nullptr;) {
    sqlgen_break_line(c);
    // The walk continues with the record the statement printer answers and not with s->next,
    // because that printer decides which statement follows the one it wrote.
    StatementRecord* next = sqlgen_print_statement(c, s);
    if (c->dialect == 0) sqlgen_emit_token(c, ';');
    s = next;
  }
  --c->indentation;
}

// Prints one DECLARE on a line of its own. The terminating ';' is left to print_compound.
void print_declaration(SqlPrintContext* c, const DeclarationItem* d) {
  sqlgen_break_line(c);
  sqlgen_emit_token(c, KW_DECLARE);
  switch (d->form) {
    // A variable: DECLARE name type, with DEFAULT and its expression only when an initial value is
    // stored.
    case 0:
      sqlgen_put_name(c, d->name);
      print_declared_type(c, d->type, d->user_type_name);
      if (d->value != nullptr) {
        sqlgen_emit_token(c, KW_DEFAULT);
        sqlgen_print_expression(c, d->value);
      }
      return;
    // A cursor: the record field holds the query after CURSOR FOR.
    case 1:
      sqlgen_put_name(c, d->name);
      sqlgen_emit_tokens2(c, KW_CURSOR, KW_FOR);
      sqlgen_print_query(c, static_cast<const ParseNode*>(d->record));
      return;
    // A named exception: the value field holds the SQLSTATE after EXCEPTION FOR SQLSTATE.
    case 2:
      sqlgen_put_name(c, d->name);
      sqlgen_emit_tokens3(c, KW_EXCEPTION, KW_FOR, KW_SQLSTATE);
      sqlgen_print_expression(c, d->value);
      return;
    default:
      sqlgen_fail(c);
  }
}

// Writes BEGIN, the declarations, the statements, the exception handlers and END in that order. It
// leaves out any ';' after END, which print_body adds when the block is itself a statement of a
// body.
void print_compound(SqlPrintContext* c, const CompoundStatement* b) {
  if (b == nullptr) sqlgen_fail(c);
  sqlgen_emit_token(c, KW_BEGIN);
  if ((b->flags & 0x1) != 0) {
    int opened = sqlgen_batch_open(c);
    sqlgen_emit_token(c, KW_ATOMIC);
    sqlgen_batch_close(c, opened);
  }
  if (c->dialect == 0) {
    // the declarations are in scope for the variable-name rule while the block prints
    ListCell scope{c->declaration_scopes, b->declarations, 0};
    // The scope is a cell on this stack frame put in front of the enclosing ones, so a nested
    // block sees its own declarations first and then those of the outer blocks.
    c->declaration_scopes = &scope;
    ++c->indentation;
    for (const ListCell* cell = b->declarations; cell != nullptr; cell = cell->next) {
      print_declaration(c, static_cast<const DeclarationItem*>(cell->element));
      sqlgen_emit_token(c, ';');
    }
    --c->indentation;
    print_body(c, b->statements);
    // Must be undone before this function returns, since the cell dies with the frame and the
    // context would keep a dangling pointer.
    c->declaration_scopes = scope.next;
  } else {
    // This dialect's block has no declaration section here, so a tree that holds one fails instead
    // of losing its declarations silently.
    if (b->declarations != nullptr) sqlgen_fail(c);
    print_body(c, b->statements);
  }
  if (b->handlers != nullptr) {
    int opened = sqlgen_batch_open(c);
    sqlgen_break_line(c);
    sqlgen_emit_token(c, KW_EXCEPTION);
    ++c->indentation;
    for (const ListCell* cell = b->handlers; cell != nullptr; cell = cell->next) {
      const auto* h = static_cast<const ExceptionHandler*>(cell->element);
      sqlgen_break_line(c);
      sqlgen_emit_token(c, KW_WHEN);
      // A handler without conditions is the catch-all and prints as WHEN OTHERS; otherwise its
      // exception names are listed with commas.
      if (h->conditions == nullptr) {
        sqlgen_emit_token(c, KW_OTHERS);
      } else {
        sqlgen_print_comma_list(c, h->conditions, put_name_element, 0);
      }
      sqlgen_emit_token(c, KW_THEN);
      print_body(c, h->statements);
    }
    --c->indentation;
    sqlgen_batch_close(c, opened);
  }
  // Brings the output up to the source line stored for the end of the block before END is written.
  sqlgen_advance_to_line(c, b->end_line);
  sqlgen_break_line(c);
  sqlgen_emit_token(c, KW_END);
}

// Prints an IF chain from its first condition on. Dialect 0 gives IF a THEN x; ELSEIF b THEN y;
// ELSE z; END IF, while the other dialect gives IF a x ELSE IF b y ELSE z, with neither THEN nor
// END IF.
void print_if(SqlPrintContext* c, const ConditionalStatement* x) {
  if (x == nullptr || x->branches == nullptr) sqlgen_fail(c);
  // The leading IF is the kind's keyword; ELSEIF, ELSE and END IF stand at its depth.
  --c->indentation;
  bool first = true;
  for (const ListCell* cell = x->branches; cell != nullptr; cell = cell->next) {
    const auto* b = static_cast<const ConditionalBranch*>(cell->element);
    // The first branch continues the IF already written, so only later branches start a line with
    // their own keyword.
    if (!first) {
      sqlgen_break_line(c);
      if (c->dialect == 0) {
        sqlgen_emit_token(c, KW_ELSEIF);
      } else {
        sqlgen_emit_tokens2(c, KW_ELSE, KW_IF);
      }
    }
    first = false;
    sqlgen_print_expression(c, condition_of(c, b->condition));
    if (c->dialect == 0) {
      sqlgen_emit_token(c, KW_THEN);
      print_body(c, b->statements);
    } else {
      print_deeper(c, b->statements, 2);
    }
  }
  if (x->else_statements != nullptr) {
    sqlgen_break_line(c);
    sqlgen_emit_token(c, KW_ELSE);
    if (c->dialect == 0) {
      // A lone statement of kind 154 stands for an empty ELSE: the keyword is kept but the body
      // prints nothing. When more statements follow it, the whole list is printed.
      print_body(c, x->else_statements->kind == 154 && x->else_statements->next == nullptr ? nullptr
                                                                                            : x->else_statements);
    } else {
      print_deeper(c, x->else_statements, 2);
    }
  }
  if (c->dialect == 0) {
    sqlgen_break_line(c);
    sqlgen_emit_tokens2(c, KW_END, KW_IF);
  }
  // Gives back the step taken off at the top, so that the caller's own indentation count still
  // balances.
  ++c->indentation;
}

// CASE as a statement exists only in dialect 0; the other dialect fails. Both forms come through
// here: with a selector, where branches hold values, and without one, where they hold full
// conditions.
void print_case(SqlPrintContext* c, const ConditionalStatement* x) {
  if (x == nullptr || c->dialect != 0) sqlgen_fail(c);
  sqlgen_emit_token(c, KW_CASE);
  sqlgen_print_expression(c, x->selector);
  for (const ListCell* cell = x->branches; cell != nullptr; cell = cell->next) {
    const auto* b = static_cast<const ConditionalBranch*>(cell->element);
    const ParseNode* condition = condition_of(c, b->condition);
    sqlgen_break_line(c);
    sqlgen_emit_token(c, KW_WHEN);
    // CASE x WHEN 3 is stored with the branch condition x = 3, so only the right operand, 3, is
    // written back. WHEN NULL is stored as x IS NULL and prints as the keyword. Printing the whole
    // condition would compare the selector with a truth value.
    if (x->selector != nullptr) {
      // the branch value was folded into a test of the selector
      if (condition->kind == PN_IS_NULL) {
        sqlgen_emit_token(c, KW_NULL);
      } else if (condition->kind == PN_EQ) {
        sqlgen_print_expression(c, reinterpret_cast<const OperatorNode*>(condition)->operand[1]);
      } else {
        // No other test can come from a selector branch, so there is no value to recover from it.
        sqlgen_fail(c);
      }
    } else {
      sqlgen_print_expression(c, condition);
    }
    sqlgen_emit_token(c, KW_THEN);
    print_body(c, b->statements);
  }
  if (x->else_statements != nullptr) {
    sqlgen_break_line(c);
    sqlgen_emit_token(c, KW_ELSE);
    print_body(c, x->else_statements);
  }
  sqlgen_break_line(c);
  sqlgen_emit_tokens2(c, KW_END, KW_CASE);
}

// Dialect 0 prints [WHILE condition] LOOP, the body and END LOOP, and an endless loop simply omits
// WHILE. The other dialect has only WHILE with a condition and no closing keywords.
void print_loop(SqlPrintContext* c, const LoopStatement* l) {
  if (l == nullptr) sqlgen_fail(c);
  const ParseNode* condition = condition_of(c, l->condition);
  if (c->dialect == 0) {
    if (condition != nullptr) {
      sqlgen_emit_token(c, KW_WHILE);
      sqlgen_print_expression(c, condition);
    }
    sqlgen_emit_token(c, KW_LOOP);
    print_body(c, l->statements);
    sqlgen_break_line(c);
    sqlgen_emit_tokens2(c, KW_END, KW_LOOP);
    return;
  }
  sqlgen_emit_token(c, KW_WHILE);
  if (condition != nullptr) {
    sqlgen_print_expression(c, condition);
  } else {
    // an endless loop: a condition that always holds
    sqlgen_space_if_pending(c);
    sqlgen_put_raw(c, SQLGEN_RAW_TEXT);
    // Raw text bypasses the token printers, so the space is settled by hand on both sides;
    // otherwise 1=1 could run into the first word of the body.
    c->flags |= SQLGEN_SPACE_PENDING;
  }
  print_deeper(c, l->statements, 2);
}

// FOR label AS cursor CURSOR FOR query DO, the body and END FOR; dialect 0 only.
void print_cursor_loop(SqlPrintContext* c, const StatementRecord* s, const LoopStatement* l) {
  if (l == nullptr || c->dialect != 0) sqlgen_fail(c);
  // The loop's own label comes first, and the label of the statement record is the fallback.
  const char* label = l->label != nullptr ? l->label : static_cast<const char*>(s->label);
  sqlgen_emit_token_name(c, KW_FOR, label);
  sqlgen_emit_token_name(c, KW_AS, l->cursor_name);
  sqlgen_emit_tokens2(c, KW_CURSOR, KW_FOR);
  sqlgen_print_query(c, l->query);
  sqlgen_emit_token(c, KW_DO);
  print_body(c, l->statements);
  sqlgen_break_line(c);
  sqlgen_emit_tokens2(c, KW_END, KW_FOR);
}

// Dialect 0 writes CALL p(1, 2), or CALL v = p(1, 2) when the returned value is assigned. The
// other dialect writes EXECUTE p 1, 2 without parentheses and may name its arguments.
void print_call(SqlPrintContext* c, const StatementDetail* d) {
  if (d == nullptr) sqlgen_fail(c);
  if (c->dialect == 0) {
    sqlgen_emit_token(c, KW_CALL);
    if (d->value != nullptr) {
      sqlgen_print_expression(c, d->value);
      sqlgen_emit_token(c, TOK_EQ);
    }
    sqlgen_print_table_name(c, d->object);
    sqlgen_emit_token(c, '(');
    for (const ListCell* cell = d->list; cell != nullptr; cell = cell->next) {
      const auto* a = static_cast<const CallArgument*>(cell->element);
      if (a->name != nullptr) sqlgen_fail(c);  // no named arguments in this dialect's CALL
      sqlgen_print_expression(c, a->value);
      if (cell->next != nullptr) sqlgen_emit_token(c, ',');
    }
    sqlgen_emit_token(c, ')');
    return;
  }
  // The EXECUTE form written here has no place for the assigned return value, so a tree that
  // carries one fails rather than dropping the assignment.
  if (d->value != nullptr) sqlgen_fail(c);
  sqlgen_emit_token(c, KW_EXECUTE);
  sqlgen_print_table_name(c, d->object);
  for (const ListCell* cell = d->list; cell != nullptr; cell = cell->next) {
    const auto* a = static_cast<const CallArgument*>(cell->element);
    // A named argument prints as name = value; arguments without a name stay positional, and both
    // keep the order of the list.
    if (a->name != nullptr) {
      sqlgen_put_name(c, a->name);
      sqlgen_emit_token(c, TOK_EQ);
    }
    sqlgen_print_expression(c, a->value);
    if (cell->next != nullptr) sqlgen_emit_token(c, ',');
  }
}

// The dialects put the parameter mode in different places: dialect 0 writes OUT or INOUT before
// the name, the other writes OUTPUT last, after any default. The default follows DEFAULT in
// dialect 0 and '=' in the other.
void print_parameters(SqlPrintContext* c, const ParameterDecl* first) {
  sqlgen_emit_token(c, '(');
  for (const ParameterDecl* p = first; p != nullptr; p = p->next) {
    if (c->dialect == 0) {
      switch (p->mode) {
        case 1: break;  // IN is the default
        case 2: sqlgen_emit_token(c, KW_OUT); break;
        case 3: sqlgen_emit_token(c, KW_INOUT); break;
        // Mode 4, a function's result, also ends here; print_procedure takes it off the list
        // first.
        default: sqlgen_fail(c);
      }
    }
    sqlgen_put_name(c, p->name);
    print_declared_type(c, p->type, p->user_type_name);
    if (p->default_value != nullptr) {
      sqlgen_emit_token(c, c->dialect == 0 ? TokenCode(KW_DEFAULT) : TokenCode(TOK_EQ));
      sqlgen_print_expression(c, p->default_value);
    }
    // Modes 2 and 3 share one word, so OUT and INOUT parameters look the same in this dialect.
    if (c->dialect != 0 && (p->mode == 2 || p->mode == 3)) sqlgen_emit_token(c, KW_OUTPUT);
    if (p->next != nullptr) sqlgen_emit_token(c, ',');
  }
  sqlgen_emit_token(c, ')');
}

// Serves both CREATE and ALTER. A function is stored as a procedure whose first parameter has mode
// 4, and that entry alone decides between the keywords FUNCTION and PROCEDURE.
void print_procedure(SqlPrintContext* c, const ProcedureDefinition* p) {
  if (p == nullptr) sqlgen_fail(c);
  // Cleared before the name and body print and not set again here.
  c->flags &= ~SQLGEN_DIALECT_SWITCHING;
  const ParameterDecl* parameters = p->parameters;
  const ParameterDecl* result = nullptr;
  // The result entry is taken off the front, so it appears in RETURNS and not between the
  // parentheses.
  if (parameters != nullptr && parameters->mode == 4) {
    result = parameters;
    parameters = parameters->next;
  }
  // Set before the body prints, so that statements inside it can be printed with the parameters
  // known; the function's result entry is not part of it.
  c->parameter_list = const_cast<ParameterDecl*>(parameters);
  sqlgen_emit_token(c, result != nullptr ? TokenCode(KW_FUNCTION) : TokenCode(KW_PROCEDURE));
  sqlgen_print_table_name(c, p->name);
  if (c->dialect == 0) {
    print_parameters(c, parameters);
    if (p->result_columns != nullptr) {
      sqlgen_break_line(c);
      sqlgen_emit_token(c, KW_RESULT);
      sqlgen_emit_token(c, '(');
      for (const ParameterDecl* r = p->result_columns; r != nullptr; r = r->next) {
        sqlgen_put_name(c, r->name);
        print_declared_type(c, r->type, r->user_type_name);
        if (r->next != nullptr) sqlgen_emit_token(c, ',');
      }
      sqlgen_emit_token(c, ')');
    }
    // Zero means the clause was not given and is left out.
    if (p->number != 0) {
      sqlgen_emit_tokens3(c, KW_DYNAMIC, KW_RESULT, KW_SETS);
      sqlgen_put_number(c, p->number);
    }
    if (result != nullptr) {
      sqlgen_break_line(c);
      sqlgen_emit_token(c, KW_RETURNS);
      print_declared_type(c, result->type, result->user_type_name);
      // the procedure head stores the flag byte's bits 2 and 3 swapped
      if ((p->flags & 0x4) != 0) {
        // This bit is tested first and so wins if both are set; with neither bit the text says
        // nothing about determinism.
        sqlgen_emit_tokens2(c, KW_NOT, KW_DETERMINISTIC);
      } else if ((p->flags & 0x8) != 0) {
        sqlgen_emit_token(c, KW_DETERMINISTIC);
      }
    }
    StatementRecord* body = p->body;
    // Three body shapes are accepted, each a single statement: kinds 96 to 99, kind 56 for a
    // function only, and kind 35. A list of two statements therefore fails in this dialect, even
    // if its first one is of an accepted kind.
    if (body != nullptr && body->kind >= 96 && body->kind <= 99 && body->next == nullptr) {
      sqlgen_break_line(c);
      sqlgen_print_statement(c, body);
    } else if (body != nullptr && body->kind == 56 && body->next == nullptr && result != nullptr) {
      sqlgen_break_line(c);
      sqlgen_print_statement(c, body);
    } else {
      if (body == nullptr || body->kind != 35 || body->next != nullptr) sqlgen_fail(c);
      sqlgen_break_line(c);
      sqlgen_print_statement(c, body);
    }
    return;
  }
  // This dialect's form has neither a function result nor a RESULT clause, so such a definition
  // fails.
  if (result != nullptr || p->result_columns != nullptr) sqlgen_fail(c);
  // Without parameters the parentheses are left out altogether, whereas dialect 0 writes an empty
  // pair.
  if (parameters != nullptr) print_parameters(c, parameters);
  sqlgen_emit_token(c, KW_AS);
  // The body here is a plain statement list after AS and needs no enclosing block.
  print_body(c, p->body);
}

// Prints both trigger kinds. They share the name and the event list but order the clauses
// differently, and kind 48 has only the table, the events and the body.
void print_trigger(SqlPrintContext* c, const TriggerDefinition* t, int32_t kind) {
  if (t == nullptr) sqlgen_fail(c);
  c->flags &= ~SQLGEN_DIALECT_SWITCHING;
  sqlgen_print_table_name(c, t->name);
  // Kept as one local function because kind 48 writes the events after ON table FOR, and the other
  // kind before ON.
  auto print_event = [&]() {
    // Codes 1 to 7 are sums of insert 1, delete 2 and update 4: code 5 is 1 + 4 and prints INSERT,
    // UPDATE. Code 8 stands apart as UPDATE OF with a column list.
    switch (t->event) {
      case 1: sqlgen_emit_token(c, KW_INSERT); break;
      case 2: sqlgen_emit_token(c, KW_DELETE); break;
      case 3: sqlgen_emit_tokens3(c, KW_INSERT, ',', KW_DELETE); break;
      case 4: sqlgen_emit_token(c, KW_UPDATE); break;
      case 5: sqlgen_emit_tokens3(c, KW_INSERT, ',', KW_UPDATE); break;
      case 6: sqlgen_emit_tokens3(c, KW_DELETE, ',', KW_UPDATE); break;
      // Five tokens are split over two calls because the widest emitter takes three.
      case 7: sqlgen_emit_tokens3(c, KW_INSERT, ',', KW_DELETE); sqlgen_emit_tokens2(c, ',', KW_UPDATE); break;
      case 8:
        sqlgen_emit_tokens2(c, KW_UPDATE, KW_OF);
        sqlgen_print_comma_list(c, t->columns, put_name_element, 0);
        break;
      default: sqlgen_fail(c);
    }
  };
  if (kind == 48) {
    sqlgen_emit_token_table_name(c, KW_ON, t->table);
    sqlgen_emit_token(c, KW_FOR);
    print_event();
    sqlgen_emit_token(c, KW_AS);
    // Any statement list will do here, while the other trigger kind insists on a single kind at
    // the end of this function.
    print_body(c, trigger_written_body(t));
    return;
  }
  switch (t->timing) {
    case 0: sqlgen_emit_token(c, KW_BEFORE); break;
    case 1: sqlgen_emit_token(c, KW_AFTER); break;
    case 2: sqlgen_emit_tokens2(c, KW_INSTEAD, KW_OF); break;
    case 3: sqlgen_emit_token(c, KW_RESOLVE); break;
    default: sqlgen_fail(c);
  }
  print_event();
  // An order of 0 counts as not given.
  if (t->order != 0) sqlgen_emit_token_number(c, KW_ORDER, t->order);
  sqlgen_emit_token_table_name(c, KW_ON, t->table);
  // REFERENCING is written once, and only if at least one of the three names exists; the keyword
  // alone would not be a complete clause.
  if (t->correlation[0] != nullptr || t->correlation[1] != nullptr || t->correlation[2] != nullptr) {
    sqlgen_break_line(c);
    sqlgen_emit_token(c, KW_REFERENCING);
    static const TokenCode kWhich[3] = {KW_OLD, KW_NEW, KW_REMOTE};
    // The index ties each correlation name to its keyword in kWhich, so the two arrays must keep
    // the same order: old, new, remote.
    for (int i = 0; i < 3; ++i) {
      if (t->correlation[i] == nullptr) continue;
      sqlgen_emit_tokens2(c, kWhich[i], KW_AS);
      sqlgen_put_name(c, t->correlation[i]);
    }
  }
  sqlgen_emit_tokens3(c, KW_FOR, KW_EACH, t->granularity == 0 ? TokenCode(KW_STATEMENT) : TokenCode(KW_ROW));
  if (const ParseNode* when = trigger_when_condition(t); when != nullptr) {
    sqlgen_emit_tokens2(c, KW_WHEN, '(');
    sqlgen_print_expression(c, when);
    sqlgen_emit_token(c, ')');
  } else if ((t->flags & TRIGGER_WHEN) != 0) {
    // The flags say that the trigger has a WHEN condition but none was found. Printing on would
    // turn it into a trigger that fires without the condition.
    sqlgen_fail(c);
  }
  StatementRecord* body = trigger_written_body(t);
  if (body == nullptr || body->kind != 35) sqlgen_fail(c);
  sqlgen_break_line(c);
  sqlgen_print_statement(c, body);
}

// One schedule of an event, used for CREATE EVENT and for the ADD and MODIFY forms of ALTER EVENT.
void print_schedule(SqlPrintContext* c, const EventSchedule* e) {
  sqlgen_emit_token(c, KW_SCHEDULE);
  sqlgen_put_name(c, e->name);
  // An end time selects the form BETWEEN start AND end; without it only START TIME is written.
  if (e->end_time != nullptr) {
    sqlgen_emit_token(c, KW_BETWEEN);
    sqlgen_print_expression(c, e->start_time);
    sqlgen_emit_token(c, KW_AND);
    sqlgen_print_expression(c, e->end_time);
  } else {
    sqlgen_emit_tokens2(c, KW_START, KW_TIME);
    sqlgen_print_expression(c, e->start_time);
  }
  // A count of 0 means no repetition. Otherwise count 15 with unit 2 prints EVERY 15 MINUTES.
  if (e->every_count != 0) {
    sqlgen_emit_token_number(c, KW_EVERY, e->every_count);
    switch (e->every_unit) {
      case 1: sqlgen_emit_token(c, KW_HOURS); break;
      case 2: sqlgen_emit_token(c, KW_MINUTES); break;
      case 3: sqlgen_emit_token(c, KW_SECONDS); break;
      default: sqlgen_fail(c);
    }
  }
  // days and start date have no form in this grammar
  if (e->days != nullptr || e->start_date != nullptr) sqlgen_fail(c);
}

// Writes the clauses in a fixed order: name, type, WHERE condition, schedules, state and handler.
// Each clause after the name appears only if the tree holds it.
void print_event(SqlPrintContext* c, const EventDefinition* e) {
  if (e == nullptr) sqlgen_fail(c);
  sqlgen_put_name(c, e->name);
  if (e->type_name != nullptr) {
    sqlgen_emit_token(c, KW_TYPE);
    // an event type that is a keyword (CONNECT) is read by its own rule, unquoted
    const TokenCode keyword = lex_keyword_lookup(e->type_name, std::strlen(e->type_name), nullptr);
    // TOK_IDENT means the lookup found no keyword, so the type is an ordinary name and may be
    // quoted if it needs to be.
    if (keyword != TOK_IDENT) {
      sqlgen_emit_token(c, keyword);
    } else {
      sqlgen_put_name(c, e->type_name);
    }
  }
  if (e->condition != nullptr) {
    sqlgen_emit_token(c, KW_WHERE);
    sqlgen_print_expression(c, e->condition);
  }
  for (const ListCell* cell = e->schedules; cell != nullptr; cell = cell->next) {
    sqlgen_break_line(c);
    print_schedule(c, static_cast<const EventSchedule*>(cell->element));
    if (cell->next != nullptr) sqlgen_emit_token(c, ',');
  }
  // Values other than 1 and 2 leave the state unsaid, so neither keyword is written.
  if (e->enable == 1) sqlgen_emit_token(c, KW_ENABLE);
  if (e->enable == 2) sqlgen_emit_token(c, KW_DISABLE);
  if (e->handler != nullptr) {
    sqlgen_break_line(c);
    sqlgen_emit_token(c, KW_HANDLER);
    sqlgen_print_statement(c, e->handler);
  }
}

// Each ALTER EVENT changes one thing, chosen by variant. The record field holds a schedule for
// variants 0 and 1 but a statement for variant 3, so the casts depend on the variant being right.
void print_event_alteration(SqlPrintContext* c, const StatementDetail* d) {
  sqlgen_put_name(c, d->name);
  switch (d->variant) {
    case 0: sqlgen_emit_token(c, KW_ADD); print_schedule(c, static_cast<const EventSchedule*>(d->record)); return;
    case 1: sqlgen_emit_token(c, KW_MODIFY); print_schedule(c, static_cast<const EventSchedule*>(d->record)); return;
    // name is the event and name2 the schedule to remove from it.
    case 2: sqlgen_emit_tokens2(c, KW_DELETE, KW_SCHEDULE); sqlgen_put_name(c, d->name2); return;
    case 3:
      sqlgen_emit_token(c, KW_HANDLER);
      sqlgen_print_statement(c, static_cast<StatementRecord*>(d->record));
      return;
    case 4: sqlgen_emit_tokens2(c, KW_DELETE, KW_HANDLER); return;
    // Only 2 disables; any other number prints ENABLE, unlike print_event, which then writes
    // nothing.
    case 5: sqlgen_emit_token(c, d->number == 2 ? TokenCode(KW_DISABLE) : TokenCode(KW_ENABLE)); return;
    default: sqlgen_fail(c);
  }
}

// Guards the kinds whose detail is a StatementDetail. The larger records are handed over
// unchecked, and their printers test for null themselves.
const StatementDetail* detail_of(SqlPrintContext* c, const StatementRecord* s) {
  if (s->detail == nullptr) sqlgen_fail(c);
  return static_cast<const StatementDetail*>(s->detail);
}

}  // namespace

// Procedural kinds; answers false for a kind it does not print.
bool sqlgen_print_procedural(SqlPrintContext* c, StatementRecord* s) {
  // A kind that is not listed returns false before anything is written, so the caller can offer
  // the statement to another printer.
  switch (s->kind) {
    case STMT_CREATE_VARIABLE: {
      const auto* d = static_cast<const DeclarationItem*>(s->detail);
      // CREATE VARIABLE reuses the declaration record, but only its plain variable form; a cursor
      // or exception declaration fails.
      if (d == nullptr || d->form != 0) sqlgen_fail(c);
      if (c->dialect == 0) {
        sqlgen_emit_tokens2(c, KW_CREATE, KW_VARIABLE);
      } else {
        sqlgen_emit_token(c, KW_DECLARE);
      }
      sqlgen_put_name(c, d->name);
      print_declared_type(c, d->type, d->user_type_name);
      return true;
    }
    case STMT_COMPOUND: print_compound(c, static_cast<const CompoundStatement*>(s->detail)); return true;
    case STMT_IF: print_if(c, static_cast<const ConditionalStatement*>(s->detail)); return true;
    case STMT_LOOP: print_loop(c, static_cast<const LoopStatement*>(s->detail)); return true;
    case STMT_CASE: print_case(c, static_cast<const ConditionalStatement*>(s->detail)); return true;
    case STMT_LEAVE:
      // The same target label serves both dialects: LEAVE in dialect 0, GOTO in the other.
      sqlgen_emit_token(c, c->dialect == 0 ? TokenCode(KW_LEAVE) : TokenCode(KW_GOTO));
      sqlgen_put_name(c, reinterpret_cast<const TextNode*>(s->detail)->text);
      return true;
    case STMT_CALL: print_call(c, detail_of(c, s)); return true;
    case STMT_CREATE_PROCEDURE: case STMT_ALTER_PROCEDURE: print_procedure(c, static_cast<const ProcedureDefinition*>(s->detail)); return true;
    case STMT_OPEN: {
      const StatementDetail* d = detail_of(c, s);
      sqlgen_put_name(c, d->name);
      if ((d->flags & 0x1) != 0) sqlgen_emit_tokens2(c, KW_WITH, KW_HOLD);
      return true;
    }
    case STMT_FETCH: {
      const StatementDetail* d = detail_of(c, s);
      // Slot 0 is only a filler so that variants 1 to 4 index the table directly; the range test
      // below must come before the lookup.
      static const TokenCode kDirection[5] = {0, KW_NEXT, KW_PRIOR, KW_FIRST, KW_LAST};
      if (d->variant < 1 || d->variant > 4) sqlgen_fail(c);
      sqlgen_emit_token(c, kDirection[d->variant]);
      sqlgen_put_name(c, d->name);
      sqlgen_emit_token(c, KW_INTO);
      sqlgen_print_comma_list(c, d->list, put_name_element, 0);
      return true;
    }
    // The kind is passed along because one definition record serves both trigger forms.
    case STMT_CREATE_TRIGGER: case STMT_CREATE_TRIGGER_SECOND: print_trigger(c, static_cast<const TriggerDefinition*>(s->detail), s->kind); return true;
    case STMT_FOR_CURSOR: print_cursor_loop(c, s, static_cast<const LoopStatement*>(s->detail)); return true;
    case STMT_LABEL:
      sqlgen_put_label(c, reinterpret_cast<const TextNode*>(s->detail)->text);
      return true;
    case STMT_RETURN: {
      const auto* value = static_cast<const ParseNode*>(s->detail);
      // The non-zero dialect brackets a returned expression: x + 1 prints as (x + 1). An integer
      // stays bare, and a value that already is a parenthesis node would otherwise gain another
      // pair on every print and parse.
      if (c->dialect != 0 && value != nullptr && value->kind != PN_PAREN && value->kind != PN_INTEGER) {
        sqlgen_emit_token(c, '(');
        sqlgen_print_expression(c, value);
        sqlgen_emit_token(c, ')');
      } else {
        sqlgen_print_expression(c, value);
      }
      return true;
    }
    case STMT_MESSAGE: {
      const StatementDetail* d = detail_of(c, s);
      sqlgen_print_comma_list(c, d->list, sqlgen_print_expression_element, 0);
      // message types by variant; 0 (info) is the default and needs no word
      static const char* const kTypes[] = {nullptr, "action", "status", "warning"};
      // Checked before kTypes is indexed, as its four entries cover variants 0 to 3 only.
      if (d->variant < 0 || d->variant > 3) sqlgen_fail(c);
      if (d->variant != 0) {
        sqlgen_emit_token(c, KW_TYPE);
        sqlgen_put_word(c, kTypes[d->variant]);
      }
      if (d->number == 1) sqlgen_emit_tokens2(c, KW_TO, KW_CLIENT);
      return true;
    }
    case STMT_EXECUTE_IMMEDIATE: sqlgen_print_expression(c, detail_of(c, s)->value); return true;
    case STMT_CREATE_EVENT: print_event(c, static_cast<const EventDefinition*>(s->detail)); return true;
    case STMT_ALTER_EVENT: print_event_alteration(c, detail_of(c, s)); return true;
    default: return false;
  }
}
