// Expression printer of the SQL text generator. It adds no parentheses of its own: the
// parser keeps every parenthesised expression as a parenthesis node, so printing those
// nodes reproduces the source's grouping without working out operator precedence.
#include <cstdio>
#include <cstring>

#include "sql/sql_generator_internal.h"
#include "sql/token_codes.h"
#include "values/packed_decimal.h"

namespace {

// Writes an expression tree back as SQL text by sending tokens, names and literals to the print
// context. A central loop looks at the node's kind, recurses for the leading operands and, where
// the last operand ends the text, moves on to it in the same stack frame. Helpers handle lists,
// window clauses and the branches of CASE and IF, and call back into that loop, while queries,
// table names and column references go to other printers of the generator. The context carries the
// dialect, indentation, pending space and line position between calls, so parts must be printed in
// source order.
inline const OperatorNode* expr_op(const ParseNode* n) { return reinterpret_cast<const OperatorNode*>(n); }

// Zero means that the kind is not a binary operator; sqlgen_print_expression relies on that to
// fall through to its switch. A new infix operator needs just a case here, since the operand order
// is common to all of them.
TokenCode binary_token(int32_t kind) {
  switch (kind) {
    case PN_ADD: return '+';
    case PN_SUBTRACT: return '-';
    case PN_MULTIPLY: return '*';
    case PN_DIVIDE: return '/';
    case PN_MODULO: return '%';
    case PN_AND: return KW_AND;
    case PN_OR: return KW_OR;
    case PN_BIT_AND: return '&';
    case PN_BIT_OR: return '|';
    case PN_BIT_XOR: return '^';
    case PN_EQ: return TOK_EQ;
    case PN_NE: return TOK_NE;
    case PN_GT: return TOK_GT;
    case PN_GE: return TOK_GE;
    case PN_LE: return TOK_LE;
    case PN_LT: return TOK_LT;
    case PN_OLD_LEFT_OUTER: return TOK_STAR_EQ;
    case PN_OLD_RIGHT_OUTER: return TOK_EQ_STAR;
    case PN_CONCAT: return TOK_CONCAT + 1;
    case PN_ASSIGNMENT_BODY: return '=';
    default: return 0;
  }
}

// The elements of a list separated by ','.
void print_expression_list(SqlPrintContext* c, const ListCell* list) {
  // A null list prints nothing, and the comma depends on a following cell, so three elements get
  // two commas and no trailing one.
  for (const ListCell* cell = list; cell != nullptr; cell = cell->next) {
    sqlgen_print_expression(c, static_cast<const ParseNode*>(cell->element));
    if (cell->next != nullptr) sqlgen_emit_token(c, ',');
  }
}

// The window clause of an aggregate call: OVER (ORDER BY expression ASC|DESC). One ordering
// expression; a direction other than ascending (1) or descending (2) cannot be written.
void print_window(SqlPrintContext* c, const WindowClause* window) {
  const ListCell* order = window->ordering;
  // Checked before the first token goes out. The lines below read the ordering cell without
  // another test, so they depend on sqlgen_fail not returning.
  if (order == nullptr || (order->value != 1 && order->value != 2)) sqlgen_fail(c);
  sqlgen_emit_token(c, KW_OVER);
  sqlgen_emit_token(c, '(');
  sqlgen_emit_tokens2(c, KW_ORDER, KW_BY);
  sqlgen_print_expression(c, static_cast<const ParseNode*>(order->element));
  sqlgen_emit_token(c, order->value == 1 ? KW_ASC : KW_DESC);
  sqlgen_emit_token(c, ')');
}

// The continuation (else part or further WHEN) of IF and CASE forms.
void print_continuation(SqlPrintContext* c, const ParseNode* result, const ParseNode* next) {
  if (next == nullptr) return;
  const bool lines_differ = result != nullptr && next->line != 0 && result->line != 0 && next->line != result->line;
  if (lines_differ) sqlgen_advance_to_line(c, uint16_t(next->line > result->line + 1 ? next->line - 1 : next->line));
  // A further WHEN node prints its own keyword, so ELSE is written only for other kinds.
  if (next->kind == PN_CASE_WHEN) {
    sqlgen_print_expression(c, next);
  } else {
    sqlgen_emit_token(c, KW_ELSE);
    ++c->indentation;
    sqlgen_print_expression(c, next);
    --c->indentation;
  }
  if (lines_differ) sqlgen_newline(c);
}

// The branches of a CASE: the grammar keeps the chain of WHEN nodes (kind 46, linked
// through their third operand) as the first operand and the ELSE value as the second; a
// node of the other layout (condition, result, continuation) prints as a WHEN.
void print_case_branches(SqlPrintContext* c, const ParseNode* case_node) {
  const OperatorNode* o = expr_op(case_node);
  // CASE and END are left to the callers, because a simple CASE has to put its operand between
  // CASE and the first branch. In this layout the first WHEN prints the rest of the chain itself
  // through print_continuation.
  if (o->operand[0] != nullptr && o->operand[0]->kind == PN_CASE_WHEN) {
    sqlgen_print_expression(c, o->operand[0]);
    if (o->operand[1] != nullptr) {
      sqlgen_emit_token(c, KW_ELSE);
      ++c->indentation;
      sqlgen_print_expression(c, o->operand[1]);
      --c->indentation;
    }
    return;
  }
  sqlgen_emit_token(c, KW_WHEN);
  sqlgen_print_expression(c, o->operand[0]);
  sqlgen_emit_token(c, KW_THEN);
  sqlgen_print_expression(c, o->operand[1]);
  print_continuation(c, o->operand[1], o->operand[2]);
}

}  // namespace

// A null node prints nothing, which lets callers pass optional operands without a test. Operators
// get no brackets of their own: a multiplication whose right operand is a bare addition prints as
// a * b + c, so code that rearranges a tree must add the PN_PAREN node itself.
void sqlgen_print_expression(SqlPrintContext* c, const ParseNode* node) {
  while (node != nullptr) {
    // Left operands, brackets and WHEN chains recurse once per level, so a deeply nested tree is
    // checked against the stack before it goes further down.
    sqlgen_check_stack(c);
    sqlgen_advance_to_line(c, node->line);
    // This is just a view of the node. Its operands may be read only in the cases whose kind has
    // the operator layout; names, literals and calls are cast to their own types below.
    const OperatorNode* o = expr_op(node);
    if (TokenCode t = binary_token(node->kind); t != 0) {
      // Dialect 1 writes a comparison with NULL as a null test: a tree for a <> NULL comes out as
      // a IS NOT NULL. The literal is recognised on the right side only, and other dialects keep
      // the comparison operator.
      if (c->dialect == 1 && (node->kind == PN_EQ || node->kind == PN_NE) && o->operand[1] != nullptr &&
          o->operand[1]->kind == PN_NULL) {
        sqlgen_print_expression(c, o->operand[0]);
        sqlgen_emit_token(c, KW_IS);
        if (node->kind == PN_NE) sqlgen_emit_token(c, KW_NOT);
        sqlgen_emit_token(c, KW_NULL);
        return;
      }
      sqlgen_print_expression(c, o->operand[0]);
      sqlgen_emit_token(c, t);
      // The right operand continues in the loop instead of recursing, so a chain that leans to the
      // right needs no extra stack.
      node = o->operand[1];
      continue;
    }
    switch (node->kind) {
      // The pair brings its own brackets, so it needs no parenthesis node around it.
      case 1:
        sqlgen_emit_token(c, '(');
        sqlgen_print_expression(c, o->operand[0]);
        sqlgen_emit_token(c, ',');
        sqlgen_print_expression(c, o->operand[1]);
        sqlgen_emit_token(c, ')');
        return;
      case PN_NEGATE: sqlgen_emit_token(c, '-'); node = o->operand[0]; continue;
      case PN_BIT_NOT: sqlgen_emit_token(c, '~'); node = o->operand[0]; continue;
      case PN_PAREN:
        sqlgen_emit_token(c, '(');
        sqlgen_print_expression(c, o->operand[0]);
        sqlgen_emit_token(c, ')');
        return;
      case PN_EXISTS: sqlgen_emit_token(c, KW_EXISTS); node = o->operand[0]; continue;
      case PN_ALL: sqlgen_emit_token(c, KW_ALL); node = o->operand[0]; continue;
      case PN_SOME: sqlgen_emit_token(c, KW_SOME); node = o->operand[0]; continue;
      case PN_DISTINCT: sqlgen_emit_token(c, KW_DISTINCT); node = o->operand[0]; continue;
      // The wrapper adds no text here; just the condition inside it is printed.
      case PN_CHECK: node = o->operand[0]; continue;
      case PN_IS_NULL: case PN_IS_TRUE: case PN_IS_FALSE: case PN_IS_UNKNOWN: {
        // The grammar reads a truth test over a value only: a condition a rewrite put there
        // (NOT x IS TRUE would read as NOT (x IS TRUE)) is bracketed.
        const ParseNode* tested = o->operand[0];
        int32_t k = tested != nullptr ? tested->kind : 0;
        // The two range tests depend on the numbering of the node kinds: the comparisons must stay
        // together from PN_EQ to PN_OLD_RIGHT_OUTER, and the truth tests from PN_IS_NULL to
        // PN_IS_UNKNOWN. A kind inserted between them would be bracketed as well.
        bool condition = k == PN_AND || k == PN_OR || k == PN_NOT || (k >= PN_EQ && k <= PN_OLD_RIGHT_OUTER) ||
                         k == PN_EXISTS || k == PN_IN_LIST || k == PN_ANY_LIST || k == PN_LIKE || k == PN_BETWEEN ||
                         (k >= PN_IS_NULL && k <= PN_IS_UNKNOWN);
        if (condition) sqlgen_emit_token(c, '(');
        sqlgen_print_expression(c, tested);
        if (condition) sqlgen_emit_token(c, ')');
        // Indexed by the distance from PN_IS_NULL, so the entries must stay in the order of the
        // four node kinds.
        static const TokenCode kLast[] = {KW_NULL, KW_TRUE, KW_FALSE, 601};
        sqlgen_emit_tokens2(c, KW_IS, kLast[node->kind - PN_IS_NULL]);
        return;
      }
      case PN_IN_LIST: case PN_ANY_LIST:
        sqlgen_print_expression(c, o->operand[0]);
        sqlgen_emit_token(c, node->kind == PN_IN_LIST ? KW_IN : KW_ANY);
        sqlgen_emit_token(c, '(');
        // For these kinds the second operand slot holds a chain of list cells, not a node, hence
        // the cast; printing it as an expression would misread it.
        print_expression_list(c, reinterpret_cast<const ListCell*>(o->operand[1]));
        sqlgen_emit_token(c, ')');
        return;
      case PN_LIKE:
        sqlgen_print_expression(c, o->operand[0]);
        sqlgen_emit_token(c, KW_LIKE);
        sqlgen_print_expression(c, o->operand[1]);
        if (o->operand[2] != nullptr) {
          sqlgen_emit_token(c, KW_ESCAPE);
          sqlgen_print_expression(c, o->operand[2]);
        }
        return;
      case PN_BETWEEN:
        sqlgen_print_expression(c, o->operand[0]);
        // Each bound is written together with its keyword, so a missing bound takes its keyword
        // with it.
        if (o->operand[1] != nullptr) {
          sqlgen_emit_token(c, KW_BETWEEN);
          sqlgen_print_expression(c, o->operand[1]);
        }
        if (o->operand[2] != nullptr) {
          sqlgen_emit_token(c, KW_AND);
          sqlgen_print_expression(c, o->operand[2]);
        }
        return;
      // Moves the NOT into the predicate where SQL has such a form: NOT over x IN (1, 2) prints as
      // x NOT IN (1, 2). This applies when the predicate is the direct operand. With a parenthesis
      // node between them the default branch runs and gives NOT (x IN (1, 2)).
      case PN_NOT: {
        const ParseNode* inner = o->operand[0];
        const OperatorNode* i = expr_op(inner);
        // A missing operand is given kind 0 and so reaches the default branch, which writes NOT
        // and then ends the loop on the null node.
        switch (inner == nullptr ? 0 : inner->kind) {
          case PN_IN_LIST: case PN_ANY_LIST:
            sqlgen_print_expression(c, i->operand[0]);
            sqlgen_emit_tokens2(c, KW_NOT, inner->kind == PN_IN_LIST ? KW_IN : KW_ANY);
            sqlgen_emit_token(c, '(');
            print_expression_list(c, reinterpret_cast<const ListCell*>(i->operand[1]));
            sqlgen_emit_token(c, ')');
            return;
          case PN_LIKE:
            sqlgen_print_expression(c, i->operand[0]);
            sqlgen_emit_tokens2(c, KW_NOT, KW_LIKE);
            sqlgen_print_expression(c, i->operand[1]);
            if (i->operand[2] != nullptr) {
              sqlgen_emit_token(c, KW_ESCAPE);
              sqlgen_print_expression(c, i->operand[2]);
            }
            return;
          case PN_BETWEEN:
            sqlgen_print_expression(c, i->operand[0]);
            sqlgen_emit_token(c, KW_NOT);
            if (i->operand[1] != nullptr) {
              sqlgen_emit_token(c, KW_BETWEEN);
              sqlgen_print_expression(c, i->operand[1]);
            }
            if (i->operand[2] != nullptr) {
              sqlgen_emit_token(c, KW_AND);
              sqlgen_print_expression(c, i->operand[2]);
            }
            return;
          // Of the IS tests only the null test takes the NOT inside; the truth tests go through
          // the default branch with NOT in front.
          case PN_IS_NULL:
            sqlgen_print_expression(c, i->operand[0]);
            sqlgen_emit_tokens3(c, KW_IS, KW_NOT, KW_NULL);
            return;
          default:
            sqlgen_emit_token(c, KW_NOT);
            node = inner;
            continue;
        }
      }
      case PN_BUILTIN_CALL: case PN_FUNCTION_CALL: {
        const auto* call = reinterpret_cast<const FunctionCallNode*>(node);
        if ((node->flags & 0x8) != 0) sqlgen_emit_token(c, KW_NEW);
        sqlgen_print_expression(c, call->function_name);
        sqlgen_emit_token(c, '(');
        // A call without an argument list is written with a star, as in COUNT(*), so f with no
        // arguments prints as f(*) and not as f().
        if (call->arguments == nullptr) {
          sqlgen_emit_token(c, '*');
        } else {
          print_expression_list(c, call->arguments);
        }
        sqlgen_emit_token(c, ')');
        // The window clause follows the closing bracket of the arguments, so it has to be printed
        // last.
        if (call->extra_form != nullptr) print_window(c, static_cast<const WindowClause*>(call->extra_form));
        return;
      }
      case PN_IF_EXPR:
        // Bracketed: the grammar reads an IF expression only so, since a bare IF may begin
        // the next statement of a second-dialect batch.
        sqlgen_emit_token(c, '(');
        sqlgen_emit_token(c, KW_IF);
        sqlgen_print_expression(c, o->operand[0]);
        sqlgen_emit_token(c, KW_THEN);
        ++c->indentation;
        sqlgen_print_expression(c, o->operand[1]);
        --c->indentation;
        // The third operand is the ELSE value, or null when the IF has none. ENDIF is written in
        // both cases because it closes the form.
        print_continuation(c, o->operand[1], o->operand[2]);
        sqlgen_emit_token(c, KW_ENDIF);
        sqlgen_emit_token(c, ')');
        return;
      case PN_SEARCHED_CASE:
        sqlgen_emit_token(c, KW_CASE);
        print_case_branches(c, node);
        sqlgen_emit_token(c, KW_END);
        return;
      case PN_CASE_WHEN:
        sqlgen_emit_token(c, KW_WHEN);
        sqlgen_print_expression(c, o->operand[0]);
        sqlgen_emit_token(c, KW_THEN);
        sqlgen_print_expression(c, o->operand[1]);
        // The next branch hangs off this node's third operand, so one call prints the remaining
        // WHENs and a final ELSE, one recursion level per branch.
        print_continuation(c, o->operand[1], o->operand[2]);
        return;
      case PN_SIMPLE_CASE:
        sqlgen_emit_token(c, KW_CASE);
        sqlgen_print_expression(c, o->operand[0]);
        // The branches may be wrapped in a searched CASE node. Printing that node as an expression
        // would write a second CASE and END, so just its branches are taken.
        if (o->operand[1] != nullptr && o->operand[1]->kind == PN_SEARCHED_CASE) {
          print_case_branches(c, o->operand[1]);
        } else {
          sqlgen_print_expression(c, o->operand[1]);
        }
        sqlgen_emit_token(c, KW_END);
        return;
      case PN_SPECIAL_CONSTANT: {
        const auto* value = reinterpret_cast<const IntegerNode*>(o->operand[0]);
        int32_t code = value != nullptr ? value->value : 0;
        // the trigger event tests, by their value codes
        static constexpr TokenCode kSpecialConstantKeywords[] = {KW_INSERTING, KW_UPDATING, KW_DELETING};
        // The range test guards the table lookup. The table must keep the order of the codes from
        // SPECIAL_INSERTING to SPECIAL_DELETING, since the difference from the first code is the
        // index.
        if (code >= SPECIAL_INSERTING && code <= SPECIAL_DELETING)
          sqlgen_emit_token(c, kSpecialConstantKeywords[code - SPECIAL_INSERTING]);
        return;
      }
      case PN_LIST_FUNCTION: {
        // The operand is the call of the function the keyword names; its arguments are the list.
        const auto* call = reinterpret_cast<const FunctionCallNode*>(o->operand[0]);
        // The kind is checked before the node is read as a call, because the argument field exists
        // only in that layout. The function's own name is not printed; the keyword takes its
        // place.
        const bool is_call = call != nullptr && (call->header.kind == PN_BUILTIN_CALL ||
                                                 call->header.kind == PN_FUNCTION_CALL);
        if (!is_call) sqlgen_fail(c);
        sqlgen_emit_token(c, KW_COALESCE);
        sqlgen_emit_token(c, '(');
        print_expression_list(c, call->arguments);
        sqlgen_emit_token(c, ')');
        return;
      }
      case PN_SELECT_ITEM: {
        const ParseNode* alias = o->operand[1];
        // Only a name or a string can be written after AS. With any other second operand, or an
        // alias without text, the item prints as its bare expression.
        const bool named = alias != nullptr && (alias->kind == PN_NAME_TEXT || alias->kind == PN_STRING_TEXT);
        const char* alias_text = named ? reinterpret_cast<const TextNode*>(alias)->text : nullptr;
        if (alias_text == nullptr) {
          node = o->operand[0];
          continue;
        }
        // Both dialects write "expression AS name": the grammar reads "name = expression"
        // as a comparison, and one whose expression is itself a comparison not at all.
        sqlgen_print_expression(c, o->operand[0]);
        sqlgen_emit_token(c, KW_AS);
        if (alias->kind == PN_STRING_TEXT) {
          // an alias written as a string stays a string
          const auto* t = reinterpret_cast<const TextNode*>(alias);
          sqlgen_put_quoted(c, t->text, '\'', t->length);
        } else {
          sqlgen_put_name(c, alias_text);
        }
        return;
      }
      case PN_QUALIFIED_NAME: {
        const auto* q = reinterpret_cast<const QualifiedNameNode*>(node);
        if (q->left != nullptr) {
          sqlgen_print_expression(c, q->left);
          // Flag 0x2 on the node selects the token between the two parts; without it they are
          // joined by a dot. A null left part writes no separator, so an unqualified name prints
          // alone.
          if ((node->flags & 0x2) != 0) {
            sqlgen_emit_token(c, TOK_SHIFT);
          } else {
            sqlgen_put_dot(c);
          }
        }
        node = q->right;
        continue;
      }
      case PN_NAME: case PN_COLUMN_REF:
        sqlgen_print_column_reference(c, reinterpret_cast<const NameNode*>(node));
        return;
      case PN_TABLE_REF:
        sqlgen_print_table_name(c, reinterpret_cast<const TableRefNode*>(node));
        return;
      // Hands subqueries to the query printer, which gets the same context, so line and
      // indentation carry on from here.
      case PN_FROM_ITEM: case PN_QUERY_SPEC: case PN_SET_OPERATION:
        sqlgen_print_query(c, node);
        return;
      case PN_CAST:
        // CAST has no place for a third argument, so a conversion with a second operand is written
        // as CONVERT(type, value, second) even in dialect 0. If that operand is a NULL node,
        // CONVERT is still used but the argument is dropped.
        if (c->dialect == 0 && o->operand[1] == nullptr) {
          sqlgen_emit_tokens2(c, KW_CAST, '(');
          sqlgen_print_expression(c, o->operand[0]);
          sqlgen_emit_token(c, KW_AS);
          sqlgen_print_node_type(c, node);
          sqlgen_emit_token(c, ')');
        } else {
          sqlgen_emit_tokens2(c, KW_CONVERT, '(');
          sqlgen_print_node_type(c, node);
          if (o->operand[0] != nullptr) {
            sqlgen_emit_token(c, ',');
            sqlgen_print_expression(c, o->operand[0]);
          }
          if (o->operand[1] != nullptr && o->operand[1]->kind != PN_NULL) {
            sqlgen_emit_token(c, ',');
            sqlgen_print_expression(c, o->operand[1]);
          }
          sqlgen_emit_token(c, ')');
        }
        return;
      case PN_NAME_TEXT:
        sqlgen_put_name(c, reinterpret_cast<const TextNode*>(node)->text);
        return;
      case PN_PARAMETER: {
        const auto* p = reinterpret_cast<const ParameterNode*>(node);
        if (p->key == nullptr) {
          // Characters put out one by one bypass the token writer, so this code has to write the
          // pending space first and set the flag for the next word afterwards. Other literals
          // built this way below follow the same pattern.
          sqlgen_space_if_pending(c);
          sqlgen_put_char(c, '?');
          // A bare marker reads back numbered by its place among the statement's parameters.
          int32_t place = 0;
          const ListCell* cell = c->parameters;
          for (; cell != nullptr && cell->element != p; cell = cell->next) ++place;
          // Places count from 0. The second marker of the list has place 1: with number 1 it
          // prints as a plain ?, with number 0 as ?(0), since its position alone would give it the
          // wrong number. A marker that is not in the list is left plain.
          if (cell != nullptr && place != p->number) {
            char number[16];
            std::snprintf(number, sizeof number, "(%d)", int(p->number));
            for (const char* d = number; *d != '\0'; ++d) sqlgen_put_char(c, *d);
          }
          c->flags |= SQLGEN_SPACE_PENDING;
        } else {
          sqlgen_put_host_variable(c, p->key);
        }
        return;
      }
      case PN_DECIMAL: {
        const auto* d = reinterpret_cast<const DecimalNode*>(node);
        const auto* value = reinterpret_cast<const PackedDecimal*>(d->bytes);
        // Room for every digit any packed decimal holds (255 base-100 digits and an exponent
        // of at most 64 base-100 places): a shorter text would cut the value's last digits.
        char buffer[2 * DEC_MAX_DIGITS + 4 * DEC_EXPONENT_BIAS + 16];
        // The four bytes held back leave room for the ".0" that may be appended below and for the
        // terminator.
        size_t n = dec_to_text(value, buffer, sizeof buffer - 4);
        if (n == 0) sqlgen_fail(c);
        buffer[n] = '\0';
        // Keeps a whole decimal apart from an integer literal: the decimal 5 prints as 5.0, while
        // a PN_INTEGER node with the same value prints as 5. Values beyond the 32-bit range get no
        // suffix.
        if (dec_fits_int32(value) && std::strchr(buffer, '.') == nullptr) std::strcat(buffer, ".0");
        sqlgen_put_word(c, buffer);
        return;
      }
      case PN_INTEGER:
        sqlgen_put_number(c, reinterpret_cast<const IntegerNode*>(node)->value);
        return;
      case PN_HEX_TEXT: case PN_BINARY_TEXT: {
        const auto* t = reinterpret_cast<const TextNode*>(node);
        sqlgen_put_hex_word(c, t->text, t->length);
        return;
      }
      case PN_APPROX_TEXT: {
        const auto* t = reinterpret_cast<const TextNode*>(node);
        sqlgen_space_if_pending(c);
        // The text goes out without quotes around it, unlike the string literal in the next case.
        sqlgen_put_text_body(c, t->text, '\'', t->length);
        c->flags |= SQLGEN_SPACE_PENDING;
        return;
      }
      case PN_STRING_TEXT: {
        const auto* t = reinterpret_cast<const TextNode*>(node);
        sqlgen_put_quoted(c, t->text, '\'', t->length);
        return;
      }
      case PN_TEXT_PIECE: {
        sqlgen_space_if_pending(c);
        // A long literal is held as a chain of pieces. One pair of quotes encloses the whole
        // chain, so the pieces ab and cd give 'abcd' and not two literals side by side.
        sqlgen_put_char(c, '\'');
        for (const auto* p = reinterpret_cast<const TextPiece*>(node); p != nullptr; p = p->next)
          sqlgen_put_text_body(c, p->text, '\'', p->length);
        sqlgen_put_char(c, '\'');
        c->flags |= SQLGEN_SPACE_PENDING;
        return;
      }
      case PN_NULL: sqlgen_emit_token(c, KW_NULL); return;
      case PN_CURRENT_USER: sqlgen_emit_tokens2(c, KW_CURRENT, KW_USER); return;
      case PN_CURRENT_REMOTE_USER: sqlgen_emit_tokens3(c, KW_CURRENT, KW_REMOTE, KW_USER); return;
      case PN_CURRENT_PUBLISHER: sqlgen_emit_tokens2(c, KW_CURRENT, KW_PUBLISHER); return;
      case PN_CURRENT_DATABASE: sqlgen_emit_tokens2(c, KW_CURRENT, KW_DENY); return;
      case PN_CURRENT_DATE: sqlgen_emit_tokens2(c, KW_CURRENT, KW_DATE); return;
      case PN_CURRENT_TIME: sqlgen_emit_tokens2(c, KW_CURRENT, KW_TIME); return;
      case PN_CURRENT_TIMESTAMP: sqlgen_emit_tokens2(c, KW_CURRENT, KW_TIMESTAMP); return;
      case PN_CURRENT_UTC_TIMESTAMP: sqlgen_emit_tokens3(c, KW_CURRENT, KW_UTC, KW_TIMESTAMP); return;
      case PN_SQLCODE: sqlgen_emit_token(c, KW_SQLCODE); return;
      case PN_SQLSTATE: sqlgen_emit_token(c, KW_SQLSTATE); return;
      case PN_AUTOINCREMENT_DEFAULT: sqlgen_emit_token(c, KW_AUTOINCREMENT); return;
      case PN_GLOBAL_AUTOINCREMENT_DEFAULT:
        sqlgen_emit_tokens2(c, KW_GLOBAL, KW_AUTOINCREMENT);
        // The bracketed value is optional, and a NULL node counts as absent, just like a null
        // pointer.
        if (o->operand[0] != nullptr && o->operand[0]->kind != PN_NULL) {
          sqlgen_emit_token(c, '(');
          sqlgen_print_expression(c, o->operand[0]);
          sqlgen_emit_token(c, ')');
        }
        return;
      case PN_DEFAULT: sqlgen_emit_token(c, KW_DEFAULT); return;
      case PN_TIMESTAMP_DEFAULT: sqlgen_emit_token(c, KW_TIMESTAMP); return;
      case 114: sqlgen_emit_tokens2(c, KW_UTC, KW_TIMESTAMP); return;
      case PN_LAST_USER: sqlgen_emit_tokens2(c, KW_LAST, KW_USER); return;
      case PN_ROW_HANDLER_DEFAULT: sqlgen_emit_tokens2(c, KW_ROW, KW_HANDLER); return;
      case PN_RAW_TEXT: {
        // An escape clause is written back as it was read, braces included, as one word.
        // A long one was read as a chain of pieces (same layout as a text node).
        const ParseNode* text = o->operand[0];
        sqlgen_space_if_pending(c);
        sqlgen_put_char(c, '{');
        // The characters are copied as they are, with no quoting or escaping, because the clause
        // was kept in its source form. Both layouts are read by length, not up to a terminator.
        if (text != nullptr && text->kind == PN_TEXT_PIECE) {
          for (const auto* p = reinterpret_cast<const TextPiece*>(text); p != nullptr; p = p->next)
            for (uint16_t i = 0; i < p->length; ++i) sqlgen_put_char(c, p->text[i]);
        } else if (text != nullptr) {
          const auto* t = reinterpret_cast<const TextNode*>(text);
          for (uint16_t i = 0; i < t->length; ++i) sqlgen_put_char(c, t->text[i]);
        }
        sqlgen_put_char(c, '}');
        c->flags |= SQLGEN_SPACE_PENDING;
        return;
      }
      default:
        // Joins are recognised by range, so their kinds must stay numbered together from
        // PN_JOIN_COMMA to PN_JOIN_LAST.
        if (node->kind >= PN_JOIN_COMMA && node->kind <= PN_JOIN_LAST) {
          sqlgen_print_query(c, node);
          return;
        }
        // a kind the parser never builds as an expression
        sqlgen_fail(c);
    }
  }
}

// Prints a condition with its top-level ANDs laid out on their source lines. The left side
// recurses and the right side continues the loop; anything other than AND or a bracket goes to
// sqlgen_print_expression, including an OR with the ANDs below it.
void sqlgen_print_condition(SqlPrintContext* c, const ParseNode* node) {
  while (node != nullptr) {
    const OperatorNode* o = expr_op(node);
    if (node->kind == PN_AND) {
      sqlgen_sync_line(c, node->line);
      sqlgen_print_condition(c, o->operand[0]);
      if (o->operand[1] != nullptr) sqlgen_sync_line(c, o->operand[1]->line);
      sqlgen_emit_token(c, KW_AND);
      node = o->operand[1];
      continue;
    }
    // Brackets are handled here and not by the expression printer, so that ANDs inside them get
    // the same line layout.
    if (node->kind == PN_PAREN) {
      sqlgen_emit_token(c, '(');
      sqlgen_print_condition(c, o->operand[0]);
      sqlgen_emit_token(c, ')');
      return;
    }
    sqlgen_print_expression(c, node);
    return;
  }
}
