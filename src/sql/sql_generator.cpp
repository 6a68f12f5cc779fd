// The SQL text generator's entry, output discipline and the small printers of modes 2 to 5.
#include "sql/sql_generator.h"

#include <cstdio>
#include <cstring>

#include "runtime/error_codes.h"
#include "runtime/task.h"
#include "sql/keywords.h"
#include "sql/lexer.h"
#include "sql/parse_options.h"
#include "sql/sql_component.h"
#include "sql/sql_generator_internal.h"

namespace {

// Turns a parsed SQL tree back into text and writes it byte by byte to an output stream. The entry
// function fills a print context, picks a printer by mode and runs it under a guard, so a failure
// at any depth comes back as an error row in the status record. Printers call the token, word,
// name and literal primitives, which share the context: the last byte written, a pending-space
// flag, the column, the indentation and the current source line. Spacing is lazy: a word only
// notes that a blank is due, and the next primitive writes or drops it. Line moves also print the
// source comments that have come due.
constexpr size_t STACK_RESERVE = 16384;

// The one byte sink: every character of the output goes through here.
inline void emit_byte(SqlPrintContext* c, char ch) {
  // A nonzero result from the stream fails the whole print; bytes already handed over are not
  // taken back here.
  if (c->out->put_char(ch) != 0) sqlgen_fail(c);
  c->last_char = ch;
}

// Two tokens written together must not read back as one: a '-' straight after another would
// start a line comment ("a - -b"), and a name '$' straight before a sign, a dot or a digit
// reads as the start of a money amount that drops the '$' ("$ - b" would become "-b"). A name
// merely ending in '$' takes the blank too, which changes nothing.
inline void separate_minus(SqlPrintContext* c, char next) {
  const bool money_start =
      c->last_char == '$' && (next == '-' || next == '+' || next == '.' || (next >= '0' && next <= '9'));
  if ((next == '-' && c->last_char == '-') || money_start) {
    emit_byte(c, ' ');
    ++c->column;
  }
}

// One indentation level is two blanks but counts as one column, so the column is no character
// position. At indentation 1 a fresh line gets two blanks and column 1, and the first real
// character makes it 2. Tests of the form column > indentation therefore mean that the line
// already holds text.
inline void fill_indentation(SqlPrintContext* c) {
  while (c->column < c->indentation) {
    emit_byte(c, ' ');
    emit_byte(c, ' ');
    ++c->column;
  }
}

inline void put_filled(SqlPrintContext* c, char ch) {
  fill_indentation(c);
  emit_byte(c, ch);
  ++c->column;
}

// Resets the column but leaves the line counter alone, so a caller that follows source lines has
// to count the line itself.
void write_line_end(SqlPrintContext* c) {
  if ((c->flags & SQLGEN_CRLF) != 0) emit_byte(c, '\r');
  emit_byte(c, '\n');
  c->column = 0;
}

// Returns null for a code that is not one of these operators, which sends sqlgen_emit_token on to
// the keyword lookup.
const char* operator_text(TokenCode code) {
  switch (code) {
    case TOK_EQ: return "=";
    case TOK_NE: return "<>";
    case TOK_GT: return ">";
    case TOK_LT: return "<";
    case TOK_LE: return "<=";
    case TOK_GE: return ">=";
    case TOK_STAR_EQ: return "*=";
    case TOK_EQ_STAR: return "=*";
    case TOK_EQ_EQ: return "==";
    case TOK_SHIFT: return ">>";
    case TOK_CONCAT: case TOK_CONCAT + 1: return "||";
    default: return nullptr;
  }
}

// Source lines a comment covers beyond its first.
uint16_t comment_end_line(const SqlCommentNode* comment) {
  uint16_t line = comment->line;
  for (uint16_t i = 0; i < comment->length; ++i)
    if (comment->text[i] == '\n') ++line;
  return line;
}

// Line feeds go through write_line_end, so the column restarts and the following comment line is
// indented like code. A '\r' directly before a '\n' is dropped, while a lone one is written as it
// stands.
void write_block_text(SqlPrintContext* c, const SqlCommentNode* piece) {
  for (uint16_t i = 0; i < piece->length; ++i) {
    char ch = piece->text[i];
    if (ch == '\n') {
      write_line_end(c);
      ++c->line;
    } else if (ch == '\r' && i + 1 < piece->length && piece->text[i + 1] == '\n') {
      // the line end is written in the output's own style
    } else {
      put_filled(c, ch);
    }
  }
}

// The comment levels a block comment's text opens and leaves open: "/*" and "*/" pairs read
// from left to right the way the lexer reads them, across the pieces of a long comment.
struct BlockNesting {
  int open = 0;
  char pending = 0;  // the last character, when it can still start a pair
  void scan(const SqlCommentNode* piece) {
    for (uint16_t i = 0; i < piece->length; ++i) {
      const char ch = piece->text[i];
      if (pending == '*' && ch == '/') {
        --open;
        pending = 0;
      } else if (pending == '/' && ch == '*') {
        ++open;
        pending = 0;
      } else {
        pending = ch;
      }
    }
  }
};

// Prints the comments that start at or before the current line.
void print_due_comments(SqlPrintContext* c) {
  // The list is circular and last_comment marks its end; next_comment becomes null once that node
  // is printed, which stops the loop from starting over at the first comment.
  while (c->next_comment != nullptr && c->next_comment->line <= c->line) {
    SqlCommentNode* comment = c->next_comment;
    if (c->column > c->indentation) emit_byte(c, ' '), ++c->column;
    int style = comment->style;
    // Unknown styles, and styles 1 and 2 under a nonzero dialect, fall back to the default line
    // comment prefix.
    if (style > 5 || (c->dialect != 0 && (style == 1 || style == 2))) style = 0;
    if (style <= 2) {
      sqlgen_put_raw(c, style == 2 ? SQLGEN_LINE_COMMENT_PREFIX2 : SQLGEN_LINE_COMMENT_PREFIX);
      write_block_text(c, comment);
      // The counter is set to the source line where the comment ends, replacing whatever
      // write_block_text counted, so later line moves are measured from the source position.
      c->line = comment_end_line(comment);
    } else {
      sqlgen_put_raw(c, "/*");
      BlockNesting nesting;
      write_block_text(c, comment);
      nesting.scan(comment);
      // A long block comment is stored as several nodes: style 4 means that more may follow, and
      // style 5 closes the run. The pieces go out between a single pair of delimiters. The test
      // against last_comment keeps the walk from wrapping round to the head of the list.
      while (comment->style == 4 && comment != c->last_comment &&
             (comment->next->style == 4 || comment->next->style == 5)) {
        comment = comment->next;
        write_block_text(c, comment);
        nesting.scan(comment);
      }
      // A comment left open at the end of the text (the lexer accepts it) is closed at
      // every level it opened, so that it ends where it did and reads back the same way.
      if (nesting.pending == '/') put_filled(c, ' ');  // "/" and "*/" would open another level
      for (int level = 0; level < nesting.open; ++level) sqlgen_put_raw(c, "*/");
      sqlgen_put_raw(c, "*/");
      c->line = comment_end_line(comment);
    }
    c->next_comment = comment == c->last_comment ? nullptr : comment->next;
  }
}

// Runs inside the guarded call, so the printers it starts may fail at any point. The flags are
// cleared before the dialect choice adds to them, and the printer may add more, as
// print_statement_tree does for the line end style.
void run_printer(void* argument) {
  SqlPrintContext* c = static_cast<SqlPrintContext*>(argument);
  c->column = 0;
  c->indentation = 0;
  c->batch_nesting = 0;
  c->next_comment = nullptr;
  c->last_comment = nullptr;
  c->parameter_list = nullptr;
  c->parameters = nullptr;
  c->declaration_scopes = nullptr;
  c->flags = 0;
  uint16_t selector = c->options->print_dialect;
  // Selector 2 is no dialect of its own: it prints as dialect 0 with the switching flag set. Any
  // other value is taken as the dialect directly.
  if (selector == 2) {
    c->dialect = 0;
    c->flags |= SQLGEN_DIALECT_SWITCHING;
  } else {
    c->dialect = selector;
  }
  c->escapes = (c->options->option_flags & POPT_BACKSLASH_ESCAPES) != 0;
  c->line = 1;
  c->printer(c, c->tree);
}

// ---- printers of the modes ----

void print_statement_tree(SqlPrintContext* c, void* tree) {
  auto* root = static_cast<StatementRecord*>(tree);
  c->parameters = root->parameters;
  if (root->comments != nullptr) {
    // The tree points at the last comment of the circular list, so the first one is its successor.
    // With a single comment both pointers name the same node.
    c->last_comment = root->comments;
    c->next_comment = root->comments->next;
  }
  // Has to be set before anything is printed, since write_line_end reads the flag at each line
  // end.
  if ((root->flags & STMT_FLAG_CRLF) != 0) c->flags |= SQLGEN_CRLF;
  sqlgen_print_statement(c, root);
  if (root->trailing_clause != nullptr) {
    sqlgen_emit_tokens3(c, KW_WITH, KW_QUOTE, KW_FROM);
    if ((root->flags & STMT_FLAG_QUERY_FLAG) != 0) sqlgen_emit_token(c, KW_MINUTE);
    sqlgen_print_expression(c, static_cast<const ParseNode*>(root->trailing_clause));
  }
  // The comments after the last node, ending on the last one's line: a line end after it
  // would move the end of the text, and with it the line the parser gives the last node,
  // so the text read back would print its comments elsewhere.
  if (c->last_comment != nullptr && c->next_comment != nullptr) {
    // The advance prints comments only while the current line is below the target, so those due on
    // the target line itself need the call that follows.
    sqlgen_advance_to_line(c, c->last_comment->line);
    print_due_comments(c);
  }
}

void print_expression_mode(SqlPrintContext* c, void* tree) {
  sqlgen_print_expression(c, static_cast<const ParseNode*>(tree));
}

void print_condition_mode(SqlPrintContext* c, void* tree) {
  sqlgen_print_condition(c, static_cast<const ParseNode*>(tree));
}

void print_check_mode(SqlPrintContext* c, void* tree) {
  auto* check = static_cast<const ParseNode*>(tree);
  const OperatorNode* node = reinterpret_cast<const OperatorNode*>(check);
  sqlgen_sync_line(c, check->line);
  sqlgen_emit_token(c, KW_CHECK);
  sqlgen_emit_token(c, '(');
  // Accepts either a check node or a bare condition. One outer pair of parentheses is peeled off
  // because this printer writes its own; otherwise a stored (a > 0) would come out with two pairs.
  const ParseNode* condition = check->kind == PN_CHECK ? node->operand[0] : check;
  if (condition != nullptr && condition->kind == PN_PAREN)
    condition = reinterpret_cast<const OperatorNode*>(condition)->operand[0];
  sqlgen_print_condition(c, condition);
  sqlgen_emit_token(c, ')');
  if ((check->flags & 0x1) != 0) sqlgen_emit_token(c, KW_LOAD);
}

void print_option_setting(SqlPrintContext* c, void* tree) {
  auto* setting = static_cast<const SqlOptionSetting*>(tree);
  sqlgen_emit_tokens2(c, KW_SET, KW_OPTION);
  if (setting->owner != nullptr) {
    sqlgen_put_name(c, setting->owner);
    sqlgen_put_dot(c);
  }
  sqlgen_put_name(c, setting->name);
  sqlgen_emit_token(c, TOK_EQ);
  // sqlgen_put_string measures its argument with strlen, so a null value must be replaced first.
  const char* value = setting->value != nullptr ? setting->value : "";
  sqlgen_put_string(c, value);
}

void put_owner_table(SqlPrintContext* c, const char* owner, const char* table) {
  if (owner != nullptr) {
    sqlgen_put_name(c, owner);
    sqlgen_put_dot(c);
  }
  sqlgen_put_name(c, table);
}

void put_correlated(SqlPrintContext* c, const char* correlation, const char* column) {
  sqlgen_put_name(c, correlation);
  sqlgen_put_dot(c);
  sqlgen_put_name(c, column);
}

// Writes a trigger that carries out a referential action on the dependent table. Action 0 copies
// the new key values on update and deletes the matching rows on delete; action 1 sets the columns
// to null; on update any other action, and on delete action 2, sets them to their default texts.
void print_referential_trigger(SqlPrintContext* c, void* tree) {
  auto* a = static_cast<const SqlReferentialAction*>(tree);
  const bool update = a->event == 'U';
  sqlgen_emit_tokens2(c, KW_CREATE, KW_TRIGGER);
  sqlgen_put_name(c, SQLGEN_REFERENTIAL_TRIGGER_NAME);
  sqlgen_emit_token(c, a->timing == 2 ? KW_AFTER : KW_BEFORE);
  if (update) {
    sqlgen_emit_tokens2(c, KW_UPDATE, KW_OF);
    for (ListCell* cell = a->columns; cell != nullptr; cell = cell->next) {
      sqlgen_put_name(c, static_cast<const char*>(cell->element));
      if (cell->next != nullptr) sqlgen_emit_token(c, ',');
    }
  } else {
    sqlgen_emit_token(c, KW_DELETE);
  }
  sqlgen_emit_token(c, KW_ON);
  put_owner_table(c, a->referenced_owner, a->referenced_table);
  sqlgen_newline(c);
  sqlgen_emit_tokens3(c, KW_REFERENCING, KW_OLD, KW_AS);
  sqlgen_put_name(c, SQLGEN_OLD_CORRELATION);
  // The new row is named only where it is used: the SET list refers to it for action 0 alone, and
  // a delete has no new row.
  if (update && a->action == 0) {
    sqlgen_emit_tokens2(c, KW_NEW, KW_AS);
    sqlgen_put_name(c, SQLGEN_NEW_CORRELATION);
  }
  sqlgen_newline(c);
  sqlgen_emit_tokens3(c, KW_FOR, KW_EACH, KW_ROW);
  sqlgen_newline(c);
  sqlgen_emit_token(c, KW_BEGIN);
  sqlgen_newline(c);
  ++c->indentation;
  if (update || a->action == 1 || a->action == 2) {
    sqlgen_emit_token(c, KW_UPDATE);
    put_owner_table(c, a->owner, a->table);
    sqlgen_emit_token(c, KW_SET);
    // The columns, the referenced columns and the default texts are parallel lists walked in step.
    // For columns a, b and referenced columns x, y, action 0 pairs a with the new x and b with the
    // new y. The column list sets the length; a shorter partner list yields null, which
    // sqlgen_put_name skips.
    ListCell* ref = a->referenced_columns;
    ListCell* def = a->default_texts;
    for (ListCell* cell = a->columns; cell != nullptr; cell = cell->next) {
      sqlgen_put_name(c, static_cast<const char*>(cell->element));
      sqlgen_emit_token(c, TOK_EQ);
      if (a->action == 0) {
        put_correlated(c, SQLGEN_NEW_CORRELATION, ref != nullptr ? static_cast<const char*>(ref->element) : nullptr);
      } else if (a->action == 1) {
        sqlgen_emit_token(c, KW_NULL);
      } else {
        sqlgen_put_raw(c, def != nullptr && def->element != nullptr ? static_cast<const char*>(def->element) : "");
        // Raw output does not touch the pending space, so it is requested by hand to keep a
        // following word off the default text. A following comma drops it again.
        c->flags |= SQLGEN_SPACE_PENDING;
      }
      if (ref != nullptr) ref = ref->next;
      if (def != nullptr) def = def->next;
      if (cell->next != nullptr) sqlgen_emit_token(c, ',');
    }
  } else {
    sqlgen_emit_tokens2(c, KW_DELETE, KW_FROM);
    put_owner_table(c, a->owner, a->table);
  }
  sqlgen_newline(c);
  sqlgen_emit_token(c, KW_WHERE);
  // The SET loop has used up its cursor, so the referenced columns are walked again from the start
  // to match rows by their old key values.
  ListCell* ref = a->referenced_columns;
  for (ListCell* cell = a->columns; cell != nullptr; cell = cell->next) {
    sqlgen_put_name(c, static_cast<const char*>(cell->element));
    sqlgen_emit_token(c, TOK_EQ);
    put_correlated(c, SQLGEN_OLD_CORRELATION, ref != nullptr ? static_cast<const char*>(ref->element) : nullptr);
    if (ref != nullptr) ref = ref->next;
    if (cell->next != nullptr) sqlgen_emit_token(c, KW_AND);
  }
  if (a->action == 0 && a->change_test) {
    sqlgen_emit_token(c, KW_AND);
    sqlgen_emit_token(c, '(');
    ref = a->referenced_columns;
    for (ListCell* cell = a->columns; cell != nullptr; cell = cell->next) {
      sqlgen_put_name(c, static_cast<const char*>(cell->element));
      sqlgen_emit_token(c, TOK_NE);
      put_correlated(c, SQLGEN_OLD_CORRELATION, ref != nullptr ? static_cast<const char*>(ref->element) : nullptr);
      if (ref != nullptr) ref = ref->next;
      if (cell->next != nullptr) sqlgen_emit_token(c, KW_OR);
    }
    sqlgen_emit_token(c, ')');
  }
  // Lowered before END is written, so that it lines up with BEGIN.
  --c->indentation;
  sqlgen_newline(c);
  sqlgen_emit_token(c, KW_END);
}

// Indexed directly by mode, so the order of the entries is part of the interface. Modes 0 and 6
// share the statement printer.
const SqlPrinter kPrinters[SQLGEN_MODE_COUNT] = {
    print_statement_tree, print_expression_mode, print_referential_trigger, print_condition_mode,
    print_check_mode,     print_option_setting,  print_statement_tree,
};

}  // namespace

// ---- output primitives ----

void sqlgen_emit_token(SqlPrintContext* c, TokenCode code) {
  // Code 0 prints nothing. Codes below 127 are the character itself and drop the pending space, so
  // a name and a comma stay together; only ')' asks for a blank afterwards, as in ") AND".
  // Operators take no blanks either: a, <>, b gives "a<>b". Everything else must be a keyword, or
  // the print fails.
  if (code == 0) return;
  if (code < 127) {
    separate_minus(c, char(code));
    put_filled(c, char(code));
    c->flags &= ~SQLGEN_SPACE_PENDING;
    if (code == ')') c->flags |= SQLGEN_SPACE_PENDING;
    return;
  }
  if (const char* op = operator_text(code)) {
    for (; *op != '\0'; ++op) put_filled(c, *op);
    c->flags &= ~SQLGEN_SPACE_PENDING;
    return;
  }
  char buffer[KEYWORD_TEXT_MAX + 1];
  if (lex_keyword_text(code, buffer) <= 0) sqlgen_fail(c);
  sqlgen_put_word(c, buffer);
}

void sqlgen_emit_tokens2(SqlPrintContext* c, TokenCode a, TokenCode b) {
  sqlgen_emit_token(c, a);
  sqlgen_emit_token(c, b);
}

void sqlgen_emit_tokens3(SqlPrintContext* c, TokenCode a, TokenCode b, TokenCode d) {
  sqlgen_emit_token(c, a);
  sqlgen_emit_token(c, b);
  sqlgen_emit_token(c, d);
}

void sqlgen_emit_token_comma(SqlPrintContext* c, TokenCode code) {
  sqlgen_emit_token(c, code);
  sqlgen_emit_token(c, ',');
}

void sqlgen_put_char(SqlPrintContext* c, char ch) { put_filled(c, ch); }

// Clears the request either way, so at most one blank is written however many primitives asked for
// it.
void sqlgen_space_if_pending(SqlPrintContext* c) {
  if ((c->flags & SQLGEN_SPACE_PENDING) != 0) put_filled(c, ' ');
  c->flags &= ~SQLGEN_SPACE_PENDING;
}

void sqlgen_put_word(SqlPrintContext* c, const char* text) {
  // The blank goes first because it changes the last byte. After a '-' token no blank is pending,
  // so a word "-5" is then split off by separate_minus and gives "- -5"; after an ordinary word
  // the pending blank already separates the two.
  sqlgen_space_if_pending(c);
  separate_minus(c, text[0]);
  for (; *text != '\0'; ++text) put_filled(c, *text);
  c->flags |= SQLGEN_SPACE_PENDING;
}

void sqlgen_put_name(SqlPrintContext* c, const char* name) {
  // Lets callers pass optional names unchecked; a null prints nothing and leaves the pending space
  // as it was.
  if (name == nullptr) return;
  // Bare, a name beginning with '#' reads as a temporary table's name, which only a table
  // reference takes (sqlgen_print_table_name writes those bare).
  if (name[0] == '#' || lex_name_needs_quotes(name, c->classifier) != 0) {
    sqlgen_put_quoted_name(c, name);
  } else {
    sqlgen_put_word(c, name);
  }
}

// Double quotes make a name only under quoted identifiers; without them they make a string,
// so the name goes in brackets, which always make a name (and take every byte but ']' as it
// stands).
void sqlgen_put_quoted_name(SqlPrintContext* c, const char* name) {
  const size_t length = std::strlen(name);
  if ((c->options->option_flags & POPT_QUOTED_IDENTIFIERS) != 0 || std::memchr(name, ']', length) != nullptr) {
    sqlgen_put_quoted(c, name, '"', length);
    return;
  }
  sqlgen_space_if_pending(c);
  put_filled(c, '[');
  for (size_t i = 0; i < length; ++i) put_filled(c, name[i]);
  put_filled(c, ']');
  c->flags |= SQLGEN_SPACE_PENDING;
}

void sqlgen_put_label(SqlPrintContext* c, const char* label) {
  sqlgen_put_word(c, label);
  sqlgen_emit_token(c, ':');
}

void sqlgen_put_quoted(SqlPrintContext* c, const char* text, char quote, size_t length) {
  sqlgen_space_if_pending(c);
  put_filled(c, quote);
  sqlgen_put_text_body(c, text, quote, length);
  put_filled(c, quote);
  c->flags |= SQLGEN_SPACE_PENDING;
}

// Writes the inside of a literal and doubles the quote character: it's becomes it''s between
// single quotes. Once the opening quote is out, the column is past the indentation, so no
// indentation blanks can slip into the text, even after a line feed in it.
void sqlgen_put_text_body(SqlPrintContext* c, const char* text, char quote, size_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t i = 0;
  while (i < length) {
    // Steps by whole characters, not bytes, so that a trail byte which happens to look like a
    // backslash is judged together with its lead byte.
    size_t width = 1 + size_t(c->classifier->trail_bytes(static_cast<unsigned char>(text[i])));
    bool escape = false;
    // The text ends in the middle of a character. The width is cut to what is left, which keeps
    // the reads within length, and the leftover bytes are marked for hex.
    if (width > length - i) {
      width = length - i;
      escape = true;
    } else {
      for (size_t k = 0; k < width; ++k) {
        unsigned char b = static_cast<unsigned char>(text[i + k]);
        // One special byte marks the whole character. With escapes on, the two-byte character 0x81
        // 0x5C becomes \x81 followed by a doubled backslash, so no bare lead byte stands before a
        // backslash.
        if (b == '\\' || b == '\'' || b < 0x20) escape = true;
      }
    }
    for (size_t k = 0; k < width; ++k) {
      char b = text[i + k];
      // The order of the tests matters. The active quote is doubled whether or not escapes are on;
      // without escapes every other byte goes out unchanged. With them a backslash is doubled, and
      // a marked byte becomes hex: a line feed gives \x0A, and a single quote inside double quotes
      // gives \x27.
      if (b == quote) {
        put_filled(c, b);
        put_filled(c, b);
      } else if (!c->escapes) {
        put_filled(c, b);
      } else if (b == '\\') {
        put_filled(c, '\\');
        put_filled(c, '\\');
      } else if (escape) {
        unsigned char u = static_cast<unsigned char>(b);
        put_filled(c, '\\');
        put_filled(c, 'x');
        put_filled(c, kHex[u >> 4]);
        put_filled(c, kHex[u & 0xF]);
      } else {
        put_filled(c, b);
      }
    }
    i += width;
  }
}

void sqlgen_put_string(SqlPrintContext* c, const char* text) {
  sqlgen_put_quoted(c, text, '\'', std::strlen(text));
}

void sqlgen_emit_token_string(SqlPrintContext* c, TokenCode code, const char* text) {
  sqlgen_emit_token(c, code);
  sqlgen_put_string(c, text);
}

void sqlgen_put_number(SqlPrintContext* c, int32_t value) {
  // The longest value, -2147483648, takes 11 characters and the terminator, so 16 bytes are
  // enough.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%d", value);
  sqlgen_put_word(c, buffer);
}

void sqlgen_emit_token_number(SqlPrintContext* c, TokenCode code, int32_t value) {
  sqlgen_emit_token(c, code);
  sqlgen_put_number(c, value);
}

void sqlgen_emit_tokens2_number(SqlPrintContext* c, TokenCode a, TokenCode b, int32_t value) {
  sqlgen_emit_tokens2(c, a, b);
  sqlgen_put_number(c, value);
}

void sqlgen_put_host_variable(SqlPrintContext* c, const char* name) {
  sqlgen_space_if_pending(c);
  put_filled(c, ':');
  // The name is written bare, without the quoting check of sqlgen_put_name; a null name leaves
  // just the colon.
  for (; name != nullptr && *name != '\0'; ++name) put_filled(c, *name);
  c->flags |= SQLGEN_SPACE_PENDING;
}

void sqlgen_emit_token_name(SqlPrintContext* c, TokenCode code, const char* name) {
  sqlgen_emit_token(c, code);
  sqlgen_put_name(c, name);
}

void sqlgen_emit_tokens2_name(SqlPrintContext* c, TokenCode a, TokenCode b, const char* name) {
  sqlgen_emit_tokens2(c, a, b);
  sqlgen_put_name(c, name);
}

void sqlgen_put_dot(SqlPrintContext* c) {
  separate_minus(c, '.');  // "$.x" would read back as a money amount
  put_filled(c, '.');
  // Dropping the pending space on both sides keeps owner.table in one piece: the blank due after
  // the owner is never written, and none is due before the next name.
  c->flags &= ~SQLGEN_SPACE_PENDING;
}

// Neither writes nor clears a pending space and does not keep minus signs apart, so the caller
// must take care of separation.
void sqlgen_put_raw(SqlPrintContext* c, const char* text) {
  for (; *text != '\0'; ++text) put_filled(c, *text);
}

// ---- lines and comments ----

// The pending space is dropped only when the output moved to a new line: a node on the
// current line still needs the space that separates it from the word before.
void sqlgen_advance_to_line(SqlPrintContext* c, uint16_t target) {
  if (c->line >= target) return;
  while (c->line < target) {
    print_due_comments(c);
    if (c->column > 0) write_line_end(c);
    ++c->line;
  }
  c->flags &= ~SQLGEN_SPACE_PENDING;
}

void sqlgen_newline(SqlPrintContext* c) { sqlgen_advance_to_line(c, uint16_t(c->line + 1)); }

void sqlgen_sync_line(SqlPrintContext* c, uint16_t line) {
  if (line == 0) return;
  sqlgen_advance_to_line(c, line);
  // Also moves the counter back when the node's line lies before the current one. Nothing is
  // written then, but later comments are judged due from the node's line.
  c->line = line;
}

void sqlgen_break_line(SqlPrintContext* c) {
  if (c->column > c->indentation) sqlgen_newline(c);
}

// Unlike sqlgen_newline, this neither prints due comments nor advances the line counter.
void sqlgen_end_line(SqlPrintContext* c) {
  if (c->column > 0) write_line_end(c);
  c->column = 0;
  c->flags &= ~SQLGEN_SPACE_PENDING;
}

// ---- failure ----

void sqlgen_fail(SqlPrintContext* c) {
  SqlStatusRecord* status = c->status;
  if (status->text != nullptr && status->capacity > 0) {
    std::strncpy(status->text, SQLGEN_FAIL_TEXT, status->capacity - 1);
    // strncpy adds no terminator when the message fills the space, so one is always set.
    status->text[status->capacity - 1] = '\0';
  }
  // This row is how the failure reaches the caller: sqlgen_print derives its result from it after
  // the guarded call returns.
  status->row = ERR_TEXT_GENERATION;
  sqlc_throw(ERR_TEXT_GENERATION, &c->unwind);
}

// Takes the ordinary failure path while STACK_RESERVE bytes are still left, so a deeply nested
// tree ends in an error row instead of an exhausted stack.
void sqlgen_check_stack(SqlPrintContext* c) {
  if (thr_stack_remaining() < STACK_RESERVE) sqlgen_fail(c);
}

// ---- entry ----

ComResult sqlgen_print(ValueStreamObject* out, const CharClassifier* classifier, HeapAllocatorObject* allocator,
                       void* catalog, void* connection, const ParseOptions* options, SqlStatusRecord* status,
                       void* tree, int32_t mode) {
  // Checked before the printer table is indexed. The status record stays untouched here, while a
  // null tree below does set its row.
  if (mode < 0 || mode >= SQLGEN_MODE_COUNT) return COM_E_FAIL;
  // Value initialization matters for members that run_printer does not set, such as last_char,
  // which separate_minus reads before the first byte is written.
  SqlPrintContext context{};
  context.out = out;
  context.classifier = classifier;
  context.allocator = allocator;
  context.catalog = catalog;
  context.connection = connection;
  context.options = options;
  context.status = status;
  context.printer = kPrinters[mode];
  context.tree = tree;
  context.mode = mode;
  if (tree == nullptr) {
    status->row = ERR_TEXT_GENERATION;
    return COM_E_FAIL;
  }
  sqlc_call_guarded(run_printer, &context, &context.unwind);
  // Success is judged by the row alone and nothing here resets it, so the caller must pass a
  // status record whose row is already ERR_SUCCESS.
  return status->row == ERR_SUCCESS ? 0 : COM_E_FAIL;
}
