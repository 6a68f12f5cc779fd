// The SQL lexer.
#include "sql/lexer.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/component_host.h"
#include "sql/parse_options.h"
#include "sql/parser.h"

namespace {

// The cast to unsigned char matters: where plain char is signed, a byte above 127 would otherwise
// reach the classifier as a negative value.
inline uint8_t char_class(const ParseContext* ctx, char c) {
  return ctx->classifier->get_class(static_cast<unsigned char>(c));
}

// Gives how many further bytes belong to the character that starts with c. The single-byte flag,
// set by lex_init when the classifier reports no flags, skips the classifier call.
inline int trail_bytes(const ParseContext* ctx, char c) {
  if ((ctx->context_flags & CTX_SINGLE_BYTE) != 0) return 0;
  return ctx->classifier->trail_bytes(static_cast<unsigned char>(c));
}

// A zero look-ahead alone is not the end, because the source text may itself contain a NUL. Only
// lex_advance sets the flag, when it has nothing more to hand out.
inline bool at_end(const ParseContext* ctx) {
  return ctx->lookahead == '\0' && (ctx->context_flags & CTX_END_OF_INPUT) != 0;
}

void* ctx_alloc(ParseContext* ctx, size_t size, uint32_t tag) {
  void* block = ctx->node_allocator->alloc(size, tag);
  if (block == nullptr) parse_syntax_error(ctx, "out of memory");
  return block;
}

// Appends a character to the token text; the callers bound every text well below the
// buffer, this only keeps a runaway text from writing past it.
inline void put(ParseContext* ctx, char c) {
  // One byte stays reserved for terminate. With a 256-byte buffer the last character lands at
  // index 254 and the NUL at index 255.
  if (ctx->token_length + 1 < ctx->token_buffer_size) ctx->token_text[ctx->token_length++] = c;
}

inline void terminate(ParseContext* ctx) { ctx->token_text[ctx->token_length] = '\0'; }

// Takes the look-ahead into the token text with its trailing bytes.
void take_with_trail(ParseContext* ctx) {
  // Only the first byte tells how many bytes follow, so it is taken before the count is asked for.
  // The end test stops a character that is cut off by the end of the input. Callers test their
  // length limit before the call, not between the bytes.
  char c = lex_advance(ctx);
  put(ctx, c);
  for (int n = trail_bytes(ctx, c); n > 0 && !at_end(ctx); --n) put(ctx, lex_advance(ctx));
}

// Line end whose first character was just taken: CR LF counts as one.
void count_line_end(ParseContext* ctx, char c) {
  // The LF of a CR LF pair is swallowed here, so the pair raises the line number once and the LF
  // never shows up as a line end of its own.
  if (c == '\r' && ctx->lookahead == '\n') {
    lex_advance(ctx);
    ctx->context_flags |= CTX_CRLF_SEEN;
  }
  ++ctx->current_line;
}

void skip_blanks_and_line_ends(ParseContext* ctx) {
  for (;;) {
    char c = ctx->lookahead;
    if (c == ' ' || c == '\t') {
      lex_advance(ctx);
    } else if ((c == '\n' || c == '\r') && !at_end(ctx)) {
      lex_advance(ctx);
      count_line_end(ctx, c);
    } else {
      return;
    }
  }
}

// Makes the text for a bad token: at most ten characters of what was read, then the ellipsis.
// Callers that set token_length to 0 first get the ellipsis alone. It consumes no input, so the
// caller must already have skipped the rest of the bad token.
TokenCode bad_overlong(ParseContext* ctx) {
  if (ctx->token_length > 10) ctx->token_length = 10;
  for (const char* e = LEX_ELLIPSIS; *e != '\0'; ++e) put(ctx, *e);
  terminate(ctx);
  ctx->token_value = 0;
  return TOK_BAD;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that passed is_hex_digit. Digits sort below letters, and setting bit 0x20
// folds upper case to lower: 'B' becomes 'b', which gives 11.
int hex_value(char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Entered with the comment's opening characters already taken. The token buffer serves as scratch
// space, which is harmless because lex_next_token starts a fresh token afterwards.
void line_comment(ParseContext* ctx, uint16_t style) {
  uint16_t line = ctx->current_line;
  ctx->token_length = 0;
  while (!at_end(ctx) && ctx->lookahead != '\n' && ctx->lookahead != '\r') {
    char c = lex_advance(ctx);
    // Text past the limit is read but dropped; a line comment is cut short, while a block comment
    // is split into pieces.
    if (ctx->token_length < ctx->comment_piece_limit) ctx->token_text[ctx->token_length++] = c;
  }
  lex_record_comment(ctx, style, line, ctx->token_text, ctx->token_length);
  if (!at_end(ctx)) {
    // The line end is consumed and counted here, so the main loop does not see it and the line
    // number goes up once.
    char c = lex_advance(ctx);
    count_line_end(ctx, c);
  }
  ctx->token_length = 0;
}

void block_comment(ParseContext* ctx) {
  int depth = 1;
  bool pieces = false;
  uint16_t piece_line = ctx->current_line;
  ctx->token_length = 0;
  auto store = [&](char c) {
    // The full buffer is flushed only when another character arrives, so once a comment has been
    // split its final piece holds at least one character.
    if (ctx->token_length >= ctx->comment_piece_limit) {
      lex_record_comment(ctx, 4, piece_line, ctx->token_text, ctx->token_length);
      pieces = true;
      piece_line = ctx->current_line;
      ctx->token_length = 0;
    }
    ctx->token_text[ctx->token_length++] = c;
  };
  while (!at_end(ctx)) {
    char c = lex_advance(ctx);
    if (c == '*' && ctx->lookahead == '/') {
      lex_advance(ctx);
      if (--depth == 0) break;
      store('*');
      store('/');
    } else if (c == '/' && ctx->lookahead == '*') {
      lex_advance(ctx);
      ++depth;
      store('/');
      store('*');
    } else if (c == '\n' || c == '\r') {
      // Each kind of line end is stored as a single LF, and the blanks that indent the following
      // line are dropped.
      count_line_end(ctx, c);
      store('\n');
      while (ctx->lookahead == ' ' || ctx->lookahead == '\t') lex_advance(ctx);
    } else {
      store(c);
    }
  }
  // The style tells a reader how to join the records: 3 is a comment in one record, 4 a piece with
  // more to follow, 5 the last piece of a split comment.
  lex_record_comment(ctx, pieces ? 5 : 3, piece_line, ctx->token_text, ctx->token_length);
  ctx->token_length = 0;
}

// A literal's precision and scale as written: its digits (leading zeros of the integer part
// left out) and those after the point; 0 when it has an exponent.
uint16_t written_precision(const char* text, size_t length) {
  // The result packs precision into the low byte and scale into the next. For 0012.50 the two
  // leading zeros are skipped, leaving precision 4 and scale 2, so the result is 4 | 2 << 8 = 516.
  int precision = 0;
  int scale = 0;
  bool point = false;
  bool leading = true;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == 'e' || c == 'E') return 0;
    if (c == '.') {
      point = true;
    } else if (c >= '0' && c <= '9') {
      // Zeros after the point count even when no other digit came before them: .05 has precision 2
      // and scale 2, while 0.5 has precision 1 and scale 1.
      if (c != '0' || !leading || point) {
        ++precision;
        leading = false;
      }
      if (point) ++scale;
    }
  }
  // A literal made only of integer zeros still has one digit.
  if (precision == 0) precision = 1;
  // Each value must fit its byte; a larger one gives 0, the same answer as for a literal with an
  // exponent.
  if (precision > 255 || scale > 255) return 0;
  return uint16_t(precision | (scale << 8));
}

// Converts a decimal literal into the free packed-decimal area and classifies it.
TokenCode classify_number(ParseContext* ctx, bool point_or_exponent) {
  terminate(ctx);
  const char* text = ctx->token_text;
  // The two areas are used in turn, because token_value points straight into one of them. The
  // previous number therefore stays intact while this one is scanned, and is overwritten by the
  // number after this one.
  ctx->context_flags ^= CTX_DECIMAL_AREA;
  const int area_index = (ctx->context_flags & CTX_DECIMAL_AREA) != 0 ? 1 : 0;
  PackedDecimal* area = ctx->decimal_areas[area_index];
  ctx->decimal_written[area_index] = written_precision(text, ctx->token_length);
  int precision = ctx->max_numeric_precision > 0 ? ctx->max_numeric_precision : LEX_DEFAULT_PRECISION;
  // strtod sets errno on a range error but does not clear it on success, so an old value would be
  // mistaken for a failure.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(text, &end);
  bool range_error = errno == ERANGE;
  size_t consumed = 0;
  // The packed form counts only if the whole text was used; a valid number followed by leftover
  // characters is not accepted.
  bool converted = dec_parse(text, ctx->token_length, area, precision, &consumed) &&
                   consumed == ctx->token_length && !dec_is_invalid(area);
  if (!converted) {
    // With no packed value, the literal survives as an approximate number unless it overflows a
    // double or strtod stops early. Underflow also reports ERANGE but does not give infinity, so
    // it is not rejected here.
    if ((range_error && std::isinf(d)) || end == nullptr || *end != '\0') {
      ctx->token_value = 0;
      return TOK_BAD;
    }
    // The text is interned because the token buffer is overwritten by the next token; the
    // approximate value is handed on as text, not as the double.
    ctx->token_value = reinterpret_cast<uintptr_t>(parse_intern_text(ctx, PN_APPROX_TEXT, text, -1));
    return TOK_APPROX;
  }
  ctx->token_value = reinterpret_cast<uintptr_t>(area);
  // Without a point or exponent the literal is an integer if it fits 32 bits, and otherwise a
  // decimal. In both cases token_value still points to the packed form.
  if (!point_or_exponent) {
    if (dec_fits_int32(area)) {
      ctx->token_int = dec_to_int32(area);
      return TOK_INTEGER;
    }
    return TOK_DECIMAL;
  }
  // A packed zero is accepted only if the literal really is zero: 0.0 has d equal to 0 and stays a
  // decimal.
  if (dec_count(area) == 0 && end != nullptr && *end == '\0' && d != 0.0) {
    // Below the packed range but within the double range.
    ctx->token_value = reinterpret_cast<uintptr_t>(parse_intern_text(ctx, PN_APPROX_TEXT, text, -1));
    return TOK_APPROX;
  }
  return TOK_DECIMAL;
}

TokenCode scan_number(ParseContext* ctx) {
  // The first character is in the token text.
  bool point = ctx->token_text[0] == '.';
  bool exponent = false;
  // Returns false without consuming anything once the text has reached the limit, so the loops
  // below stop on the first refusal.
  auto take = [&]() -> bool {
    if (ctx->token_length >= ctx->name_limit) return false;
    put(ctx, lex_advance(ctx));
    return true;
  };
  bool overlong = false;
  while (!overlong && ctx->lookahead >= '0' && ctx->lookahead <= '9') overlong = !take();
  // Only one point is accepted. In 1.2.3 the scan ends after 1.2, and the next token starts at .3.
  if (!overlong && !point && ctx->lookahead == '.') {
    point = true;
    overlong = !take();
    while (!overlong && ctx->lookahead >= '0' && ctx->lookahead <= '9') overlong = !take();
  }
  // The exponent letter is taken before it is known whether digits follow, so a text such as 1e
  // reaches classify_number, which decides whether it is valid.
  if (!overlong && (ctx->lookahead == 'e' || ctx->lookahead == 'E')) {
    exponent = true;
    overlong = !take();
    if (!overlong && (ctx->lookahead == '+' || ctx->lookahead == '-')) overlong = !take();
    while (!overlong && ctx->lookahead >= '0' && ctx->lookahead <= '9') overlong = !take();
  }
  // The remaining digits and points are skipped so that the tail of an overlong literal is not
  // read as another number.
  if (overlong) {
    while ((ctx->lookahead >= '0' && ctx->lookahead <= '9') || ctx->lookahead == '.') lex_advance(ctx);
    return bad_overlong(ctx);
  }
  return classify_number(ctx, point || exponent);
}

// Packs two digits into each byte as they arrive. The result depends on the options and the
// length: binary, an integer for up to four bytes, or a string.
TokenCode scan_hex(ParseContext* ctx) {
  lex_advance(ctx);  // the x; the 0 is dropped with it
  ctx->token_length = 0;
  TextPiece* pieces = nullptr;
  size_t digits = 0;
  int pending = -1;
  // An odd number of digits shows only at the end, when the bytes are already paired wrongly.
  // Keeping the first digits allows up to seven to be packed again with a 0 in front.
  int first_digits[8];
  while (is_hex_digit(ctx->lookahead)) {
    int v = hex_value(lex_advance(ctx));
    if (digits < 8) first_digits[digits] = v;
    ++digits;
    if (pending < 0) {
      pending = v;
      continue;
    }
    // A full buffer moves to the piece list, so a long hex literal is not limited by the buffer
    // size.
    if (ctx->token_length >= ctx->name_limit) {
      pieces = parse_append_text_piece(ctx, pieces, ctx->token_text, ctx->token_length);
      ctx->token_length = 0;
    }
    ctx->token_text[ctx->token_length++] = char(pending << 4 | v);
    pending = -1;
  }
  // A 0x with no digit after it is a bad token.
  if (digits == 0) return bad_overlong(ctx);
  if (pending >= 0) {
    if (digits > 7 || pieces != nullptr) {
      ctx->token_length = 0;
      return bad_overlong(ctx);
    }
    // Odd count: a 0 digit in front.
    ctx->token_length = 0;
    // For 0x1A2 the first pass left 2 unpaired. Here digit 1 pairs with the implied 0 to give 01,
    // then A is held and pairs with 2 to give A2, so the bytes are 01 A2.
    int hi = 0;
    for (size_t i = 0; i < digits; ++i) {
      bool low = (i % 2) == 0;  // with the leading 0, digit i is a low nibble when i is even
      if (low) {
        ctx->token_text[ctx->token_length++] = char(hi << 4 | first_digits[i]);
      } else {
        hi = first_digits[i];
      }
    }
  }
  terminate(ctx);
  if (pieces != nullptr) {
    pieces = parse_append_text_piece(ctx, pieces, ctx->token_text, ctx->token_length);
    // The value points to the text of the first piece; the later pieces hang on that piece's
    // links.
    ctx->token_value = reinterpret_cast<uintptr_t>(pieces->text);
    return (ctx->option_flags & OPT_HEX_IS_BINARY) != 0 ? TOK_BINARY : TOK_STRING;
  }
  int32_t length = int32_t(ctx->token_length);
  if ((ctx->option_flags & OPT_HEX_IS_BINARY) != 0) {
    ctx->token_value = reinterpret_cast<uintptr_t>(parse_intern_text(ctx, PN_BINARY_TEXT, ctx->token_text, length));
    return TOK_BINARY;
  }
  if (length <= 4) {
    uint32_t v = 0;
    // The first byte is the most significant: 01 A2 gives 418. The uint8_t cast keeps bytes of
    // 0x80 and above from being sign-extended into the higher bits. Eight digits can set the sign
    // bit, so 0xFFFFFFFF becomes -1.
    for (int32_t i = 0; i < length; ++i) v = v << 8 | uint8_t(ctx->token_text[i]);
    ctx->token_int = int32_t(v);
    // The raw bytes are kept along with the integer, so both readings of the literal are
    // available.
    ctx->token_value = reinterpret_cast<uintptr_t>(parse_intern_text(ctx, PN_HEX_TEXT, ctx->token_text, length));
    return TOK_HEX_INT;
  }
  ctx->token_value = reinterpret_cast<uintptr_t>(parse_intern_text(ctx, PN_STRING_TEXT, ctx->token_text, length));
  return TOK_STRING;
}

// X'hex digits': the standard form of a binary string; always binary, an even count of
// digits. A bad digit or an odd count is a bad token.
TokenCode scan_binary_string(ParseContext* ctx) {
  lex_advance(ctx);  // the opening quote; the X went with it
  ctx->token_length = 0;
  int pending = -1;
  bool bad = false;
  // After a bad digit the loop still runs on to the closing quote, so the whole literal becomes
  // one bad token and its tail is not scanned as SQL. Text over the limit is bad too; there are no
  // pieces here as there are for 0x.
  while (!at_end(ctx) && ctx->lookahead != '\'') {
    const char c = lex_advance(ctx);
    if (!is_hex_digit(c) || ctx->token_length >= ctx->name_limit) {
      bad = true;
      continue;
    }
    if (pending < 0) {
      pending = hex_value(c);
    } else {
      ctx->token_text[ctx->token_length++] = char(pending << 4 | hex_value(c));
      pending = -1;
    }
  }
  // A pending digit means an odd count. X'' passes this test and gives a binary string of length
  // 0.
  if (at_end(ctx) || bad || pending >= 0) {
    if (!at_end(ctx)) lex_advance(ctx);
    ctx->token_length = 0;
    return bad_overlong(ctx);
  }
  lex_advance(ctx);  // the closing quote
  terminate(ctx);
  ctx->token_value = reinterpret_cast<uintptr_t>(
      parse_intern_text(ctx, PN_BINARY_TEXT, ctx->token_text, int32_t(ctx->token_length)));
  return TOK_BINARY;
}

// Handles four forms by their opening character: ' and " with doubling and optional escapes, and [
// and { with a different closing character and neither of those. A double quote opens a name or a
// string depending on the option.
TokenCode scan_quoted(ParseContext* ctx, char open) {
  ctx->token_length = 0;  // the opening character is not part of the text
  const char close = open == '[' ? ']' : open == '{' ? '}' : open;
  const bool identifier = open == '[' || (open == '"' && (ctx->option_flags & OPT_QUOTED_IDENTIFIERS) != 0);
  const bool doubling = open == '\'' || open == '"';
  const bool escapes = doubling && (ctx->option_flags & OPT_BACKSLASH_ESCAPES) != 0;
  TextPiece* pieces = nullptr;
  bool overlong = false;
  for (;;) {
    // By now the rest of the input has been read in search of the closing character, so the call
    // after this one returns the end token.
    if (at_end(ctx)) {
      // Unterminated: the opening character is the token.
      ctx->token_text[0] = open;
      ctx->token_length = 1;
      terminate(ctx);
      ctx->token_value = 0;
      return TokenCode(static_cast<unsigned char>(open));
    }
    // Tested once per round, before anything is added. A string moves its full buffer to the piece
    // list and goes on; a name has to fit in one buffer, so it is marked overlong and read to its
    // end without being stored.
    if (ctx->token_length >= ctx->name_limit) {
      if (identifier) {
        overlong = true;
      } else {
        pieces = parse_append_text_piece(ctx, pieces, ctx->token_text, ctx->token_length);
        ctx->token_length = 0;
      }
    }
    char c = ctx->lookahead;
    if (c == close) {
      lex_advance(ctx);
      // A doubled closing quote stands for one such character, so 'it''s' yields it's. For
      // brackets and braces the first closing character ends the text.
      if (doubling && ctx->lookahead == close) {
        lex_advance(ctx);
        if (!overlong) put(ctx, close);
        continue;
      }
      break;
    }
    // Line ends inside the quotes belong to the text, including both characters of a CR LF. That
    // is why count_line_end is not used: it would drop the LF.
    if (c == '\n' || c == '\r') {
      lex_advance(ctx);
      if (!overlong) put(ctx, c);
      if (c == '\r' && ctx->lookahead == '\n') {
        lex_advance(ctx);
        if (!overlong) put(ctx, '\n');
        ctx->context_flags |= CTX_CRLF_SEEN;
      }
      ++ctx->current_line;
      continue;
    }
    if (escapes && c == '\\') {
      lex_advance(ctx);
      char e = ctx->lookahead;
      if (e == 'n') {
        lex_advance(ctx);
        if (!overlong) put(ctx, '\n');
      } else if (e == '\\') {
        lex_advance(ctx);
        if (!overlong) put(ctx, '\\');
      } else if (e == 'x') {
        // Two hex digits make one byte: \x41 gives 4 << 4 | 1 = 65. With fewer digits the
        // characters go into the text as they were written.
        lex_advance(ctx);
        char digits[2];
        int n = 0;
        while (n < 2 && is_hex_digit(ctx->lookahead)) digits[n++] = lex_advance(ctx);
        // The digits are already consumed at this point; an overlong name just does not store
        // them.
        if (overlong) continue;
        if (n == 2) {
          put(ctx, char(hex_value(digits[0]) << 4 | hex_value(digits[1])));
        } else {
          put(ctx, '\\');
          put(ctx, 'x');
          for (int i = 0; i < n; ++i) put(ctx, digits[i]);
        }
      } else if (!overlong) {
        // The backslash does not shield the next character. In 'a\' the quote after the backslash
        // still closes the string, unless it is doubled.
        put(ctx, '\\');  // kept; the next character is read normally
      }
      continue;
    }
    if (overlong) {
      lex_advance(ctx);
    } else {
      take_with_trail(ctx);
    }
  }
  if (overlong) return bad_overlong(ctx);
  terminate(ctx);
  if (identifier) {
    ctx->token_value = reinterpret_cast<uintptr_t>(parse_intern_text(ctx, PN_NAME_TEXT, ctx->token_text,
                                                                     int32_t(ctx->token_length)));
    return TOK_IDENT;
  }
  // Once there are pieces, the buffer holds only the tail and must be appended as well. The value
  // then points to the first piece's text instead of an interned copy.
  if (pieces != nullptr) {
    pieces = parse_append_text_piece(ctx, pieces, ctx->token_text, ctx->token_length);
    ctx->token_value = reinterpret_cast<uintptr_t>(pieces->text);
  } else {
    ctx->token_value = reinterpret_cast<uintptr_t>(parse_intern_text(ctx, PN_STRING_TEXT, ctx->token_text,
                                                                     int32_t(ctx->token_length)));
  }
  return open == '{' ? TOK_BRACE : TOK_STRING;
}

bool is_name_char(const ParseContext* ctx, char c) {
  uint8_t cls = char_class(ctx, c);
  // Depends on the numeric order of the class values, since the whole range from letter to name
  // prefix is accepted. The dollar sign has a class of its own and is added by hand.
  return (cls >= CHAR_LETTER && cls <= CHAR_NAME_PREFIX) || c == '$' || trail_bytes(ctx, c) > 0;
}

// The first byte is already in the token text. Besides collecting the name, this tracks the
// highest character class seen, which later decides whether the text can be a keyword.
TokenCode scan_name(ParseContext* ctx, char first) {
  bool global = first == '@' && ctx->lookahead == '@' && (ctx->option_flags & OPT_GLOBAL_NAMES) != 0 &&
                (ctx->context_flags & CTX_NO_GLOBAL_NAMES) == 0;
  uint8_t highest = first == '$' ? uint8_t(CHAR_NAME_PREFIX) : char_class(ctx, first);
  for (int n = trail_bytes(ctx, first); n > 0 && !at_end(ctx); --n) {
    put(ctx, lex_advance(ctx));
    highest = CHAR_NAME_PREFIX;  // a multi-byte character is never part of a keyword
  }
  while (!at_end(ctx) && is_name_char(ctx, ctx->lookahead)) {
    // The rest of the name is consumed before the bad token is returned, so it does not come back
    // as a second name.
    if (ctx->token_length >= ctx->name_limit) {
      while (!at_end(ctx) && is_name_char(ctx, ctx->lookahead)) lex_advance(ctx);
      return bad_overlong(ctx);
    }
    char c = ctx->lookahead;
    uint8_t cls = c == '$' ? uint8_t(CHAR_NAME_PREFIX) : char_class(ctx, c);
    if (trail_bytes(ctx, c) > 0) cls = CHAR_NAME_PREFIX;
    if (cls > highest) highest = cls;
    take_with_trail(ctx);
  }
  terminate(ctx);
  if (global) {
    // What follows decides the meaning of a name with two @ signs. Before an equals sign it is a
    // variable and keeps both; elsewhere it is a host variable and loses the first, so @@rowcount
    // becomes @rowcount. The blanks skipped to find out are consumed in either case.
    skip_blanks_and_line_ends(ctx);
    if (ctx->lookahead == '=') {
      ctx->token_value = reinterpret_cast<uintptr_t>(parse_intern_text(ctx, PN_NAME_TEXT, ctx->token_text,
                                                                       int32_t(ctx->token_length)));
      return TOK_VARIABLE;
    }
    // Moving token_length bytes from one position further on brings the terminating NUL along, so
    // no new terminate is needed.
    std::memmove(ctx->token_text, ctx->token_text + 1, ctx->token_length);
    --ctx->token_length;
    ctx->token_value = reinterpret_cast<uintptr_t>(parse_intern_text(ctx, PN_NAME_TEXT, ctx->token_text,
                                                                     int32_t(ctx->token_length)));
    return TOK_HOST_VAR;
  }
  // Tested before the keyword lookup, so a keyword directly followed by a colon is a label. A
  // blank before the colon prevents it.
  if (ctx->lookahead == ':') {
    // A look-ahead test: the colon stays for the grammar's label rule.
    ctx->token_value = reinterpret_cast<uintptr_t>(parse_intern_text(ctx, PN_NAME_TEXT, ctx->token_text,
                                                                     int32_t(ctx->token_length)));
    return TOK_LABEL;
  }
  // Only a text made entirely of letter-class characters is looked up; a digit, prefix character,
  // $ or multi-byte character raises the class and makes it a plain name.
  if (highest == CHAR_LETTER) {
    TokenCode code = lex_keyword_lookup(ctx->token_text, ctx->token_length, ctx->keyword_bitmap);
    if (code != TOK_IDENT && ctx->reserved_dialect != 0) {
      const uint8_t reserved = lex_keyword_reserved_dialects(code);
      // A word reserved only in other dialects falls back to an identifier. A word with no dialect
      // bits stays a keyword.
      if (reserved != 0 && (reserved & ctx->reserved_dialect) == 0) code = TOK_IDENT;  // the other dialect's word
    }
    if (code != TOK_IDENT) {
      ctx->token_value = uintptr_t(code);
      // The flag tells the next lex_next_token call to save this keyword's text, so token_text
      // must stay untouched until then.
      ctx->context_flags |= CTX_LAST_WAS_KEYWORD;
      // WITH and a following parenthesis become one token, with blanks and line ends allowed
      // between them. The parenthesis is consumed, and token_value still holds the code of WITH.
      if (code == KW_WITH) {
        skip_blanks_and_line_ends(ctx);
        if (ctx->lookahead == '(') {
          lex_advance(ctx);
          return TOK_KEYWORD_CALL;
        }
      }
      return code;
    }
  }
  ctx->token_value = reinterpret_cast<uintptr_t>(parse_intern_text(ctx, PN_NAME_TEXT, ctx->token_text,
                                                                   int32_t(ctx->token_length)));
  if (first == '@') return TOK_VARIABLE;
  if (first == '#') return TOK_TEMP_NAME;
  return TOK_IDENT;
}

TokenCode scan_marker(ParseContext* ctx) {
  // -1 means a marker without a number; ?(3) sets 3, and ?() sets 0.
  ctx->parameter_number = -1;
  if (ctx->lookahead == '(') {
    lex_advance(ctx);
    int32_t number = 0;
    int n = 0;
    // At most six digits are taken, so the number stays at or below 999999 and cannot overflow.
    while (n < 6 && ctx->lookahead >= '0' && ctx->lookahead <= '9') {
      number = number * 10 + (lex_advance(ctx) - '0');
      ++n;
    }
    ctx->parameter_number = number;
    if (ctx->lookahead == ')') lex_advance(ctx);
  }
  // The text is reset to a bare question mark, so ?, :? and ?(3) all carry the same text and the
  // same interned value.
  ctx->token_text[0] = '?';
  ctx->token_length = 1;
  terminate(ctx);
  ctx->token_value = reinterpret_cast<uintptr_t>(parse_intern_text(ctx, PN_NAME_TEXT, "?", 1));
  return TOK_PARAM;
}

}  // namespace

// Prepares the context and loads the first look-ahead; returns false if the token buffer cannot be
// allocated. Fields such as root, consumed and capture_buffer are read later but not set here, and
// the flags are only added to, so the context must come in already cleared.
bool lex_init(ParseContext* ctx, HeapAllocatorObject* node_allocator, HeapAllocatorObject* second_allocator,
              ValueStreamObject* source, const CharClassifier* classifier, const ParseOptions* options,
              TokenCode pending_start_token) {
  ctx->node_allocator = node_allocator;
  ctx->second_allocator = second_allocator;
  ctx->buffer_allocator = node_allocator;
  ctx->source = source;
  ctx->classifier = classifier;
  ctx->option_flags = options->option_flags;
  uint32_t size = options->token_buffer_size;
  // The buffer size is held in 16-bit fields, which the upper bound respects. The lower bound
  // keeps the two limits derived below well above zero: a size of 256 gives 240 and 220.
  if (size < 256) size = 256;
  if (size > 0xFFF0) size = 0xFFF0;
  ctx->token_buffer_size = uint16_t(size);
  ctx->options_word2_low = uint16_t(options->process_value);
  ctx->message_capacity = uint16_t(size);
  ctx->comment_piece_limit = uint16_t(size - 16);
  // The scanners test this limit before taking a character, so the 36 spare bytes have to hold
  // whatever one step adds: trailing bytes, a CR LF pair or a failed escape, plus the terminator.
  ctx->name_limit = uint16_t(size - 36);
  ctx->rule_line = 0;
  ctx->secret_min_length = options->option_128;
  ctx->max_numeric_precision = options->max_precision;
  ctx->keyword_bitmap = options->keyword_bitmap;
  ctx->pending_start_token = pending_start_token;
  ctx->parameter_number = -1;
  ctx->current_line = 1;
  ctx->context_flags |= CTX_INITIALISED;
  if (classifier->flags() == 0) ctx->context_flags |= CTX_SINGLE_BYTE;
  ctx->token_text = static_cast<char*>(ctx->buffer_allocator->alloc(size, TAG_PARSE_BUFFER));
  if (ctx->token_text == nullptr) return false;
  ctx->token_text[0] = '\0';
  ctx->read_size = LEX_READ_BLOCK;
  // Starting at the end of the block makes the first lex_advance read from the source.
  ctx->read_pos = LEX_READ_BLOCK;
  ctx->source_left = source->length();
  lex_advance(ctx);  // the first look-ahead
  return true;
}

// Frees the two working buffers only; nodes and interned text remain with their allocator.
// Clearing the pointers makes a second call do nothing.
void lex_free(ParseContext* ctx) {
  if (ctx->token_text != nullptr) ctx->buffer_allocator->free(ctx->token_text);
  ctx->token_text = nullptr;
  if (ctx->capture_buffer != nullptr) ctx->buffer_allocator->free(ctx->capture_buffer);
  ctx->capture_buffer = nullptr;
}

// Returns the old look-ahead and loads the next character. The scanners take their input through
// this one function, which keeps the position count, the end flag and the text capture in step.
char lex_advance(ParseContext* ctx) {
  char current = ctx->lookahead;
  if (ctx->read_pos >= LEX_READ_BLOCK) {
    uint32_t n = ctx->source_left < LEX_READ_BLOCK ? ctx->source_left : uint32_t(LEX_READ_BLOCK);
    ctx->read_pos = 0;
    // A failed read is treated like the end of the source. With read_size at 0, each later call
    // comes to the same end again.
    if (n == 0 || ctx->source->read(ctx->read_buffer, n) < 0) {
      ctx->read_size = 0;
      ctx->source_left = 0;
    } else {
      ctx->source_left -= n;
      // A short last block ends at its own length. If the source length is an exact multiple of
      // the block size, the last block is full and the end is found on the next refill, when n is
      // 0.
      ctx->read_size = ctx->source_left == 0 && n < LEX_READ_BLOCK ? n : uint32_t(LEX_READ_BLOCK);
    }
  }
  if (ctx->read_pos >= ctx->read_size) {
    ctx->lookahead = '\0';
    ctx->context_flags |= CTX_END_OF_INPUT;
  } else {
    ctx->lookahead = ctx->read_buffer[ctx->read_pos++];
    // Counts the look-ahead as soon as it is loaded, so consumed is one ahead of the characters
    // the scanners have taken.
    ++ctx->consumed;
  }
  // Captures the character being taken, not the one just loaded, so a capture begins with the
  // look-ahead at the moment it is switched on. Comments and blanks are captured as well, since
  // they pass through here too.
  if ((ctx->context_flags & CTX_CAPTURE) != 0 && current != '\0' && ctx->capture_buffer != nullptr) {
    if (ctx->capture_count >= LEX_CAPTURE_BLOCK) {
      ctx->capture_pieces = parse_append_text_piece(ctx, ctx->capture_pieces, ctx->capture_buffer, ctx->capture_count);
      ctx->capture_count = 0;
    }
    ctx->capture_buffer[ctx->capture_count++] = current;
  }
  return current;
}

TokenCode lex_next_token(ParseContext* ctx) {
  // The previous keyword is saved on entry, the last moment its text is still in the token buffer.
  // lex_start_capture uses it later to rebuild the start of the statement. A keyword that is too
  // long is saved as an empty text.
  if ((ctx->context_flags & CTX_LAST_WAS_KEYWORD) != 0) {
    ctx->context_flags &= ~CTX_LAST_WAS_KEYWORD;
    if (ctx->token_length <= KEYWORD_TEXT_MAX) {
      std::memcpy(ctx->saved_keyword, ctx->token_text, ctx->token_length);
      ctx->saved_keyword_length = ctx->token_length;
    } else {
      ctx->saved_keyword_length = 0;
    }
    ctx->saved_keyword[ctx->saved_keyword_length] = '\0';
  }
  ctx->token_line = ctx->current_line;
  ctx->token_length = 0;
  // The start token is handed out once, with an empty text and before anything else is taken from
  // the source.
  if (ctx->pending_start_token != 0) {
    TokenCode t = ctx->pending_start_token;
    ctx->pending_start_token = 0;
    terminate(ctx);
    return t;
  }
  for (;;) {
    // Set again on each round, so that blanks, line ends and comments before a token do not count
    // towards its line or start.
    ctx->token_line = ctx->current_line;
    ctx->token_length = 0;
    if (at_end(ctx)) {
      ctx->token_start = ctx->consumed;
      terminate(ctx);
      ctx->token_value = 0;
      return TOK_END;
    }
    // The character about to be taken is the look-ahead, already counted in consumed.
    ctx->token_start = ctx->consumed > 0 ? ctx->consumed - 1 : 0;
    char c = lex_advance(ctx);
    put(ctx, c);
    uint8_t cls = char_class(ctx, c);
    switch (cls) {
      case CHAR_BLANK:
        continue;
      case CHAR_NEWLINE:
        count_line_end(ctx, c);
        continue;
      case CHAR_END:
        // A NUL inside the text ends it like the end of input.
        ctx->token_length = 0;
        terminate(ctx);
        ctx->token_value = 0;
        return TOK_END;
      case CHAR_COMMENT_START:
        // Two equal comment-start characters open a line comment, with style 0 for dashes and 2
        // for the other. A single one is returned as an operator.
        if (ctx->lookahead == c) {
          lex_advance(ctx);
          line_comment(ctx, c == '-' ? 0 : 2);
          continue;
        }
        if (c == '/' && ctx->lookahead == '*') {
          lex_advance(ctx);
          block_comment(ctx);
          continue;
        }
        terminate(ctx);
        return TokenCode(c);
      case CHAR_PERCENT:
        if ((ctx->option_flags & OPT_PERCENT_COMMENTS) != 0) {
          line_comment(ctx, 1);
          continue;
        }
        terminate(ctx);
        return TokenCode('%');
      case CHAR_DOLLAR:
        // The loop goes round again, so $12.50 arrives as the plain number 12.50, starting after
        // the dollar sign. For $-5 the minus comes out as a token of its own, followed by 5.
        if ((ctx->lookahead >= '0' && ctx->lookahead <= '9') || ctx->lookahead == '.' || ctx->lookahead == '-' ||
            ctx->lookahead == '+') {
          continue;  // a money amount: the $ is dropped
        }
        return scan_name(ctx, c);
      case CHAR_LETTER:
        // Only an x with the quote directly after it opens a binary string; with a blank between
        // them the x is an ordinary name.
        if ((c == 'x' || c == 'X') && ctx->lookahead == '\'') return scan_binary_string(ctx);
        return scan_name(ctx, c);
      case CHAR_NAME_PREFIX:
        return scan_name(ctx, c);
      case CHAR_DIGIT:
        if (c == '0' && (ctx->lookahead == 'x' || ctx->lookahead == 'X')) return scan_hex(ctx);
        return scan_number(ctx);
      case CHAR_DOT:
        if (ctx->lookahead >= '0' && ctx->lookahead <= '9') return scan_number(ctx);
        terminate(ctx);
        return TokenCode('.');
      case CHAR_QUOTE:
        return scan_quoted(ctx, c);
      case CHAR_EQUALS:
        if (ctx->lookahead == '=') { put(ctx, lex_advance(ctx)); terminate(ctx); return TOK_EQ_EQ; }
        if (ctx->lookahead == '*') { put(ctx, lex_advance(ctx)); terminate(ctx); return TOK_EQ_STAR; }
        terminate(ctx);
        return TOK_EQ;
      case CHAR_LESS:
        if (ctx->lookahead == '=') { put(ctx, lex_advance(ctx)); terminate(ctx); return TOK_LE; }
        if (ctx->lookahead == '>') { put(ctx, lex_advance(ctx)); terminate(ctx); return TOK_NE; }
        terminate(ctx);
        return TOK_LT;
      case CHAR_GREATER:
        if (ctx->lookahead == '=') { put(ctx, lex_advance(ctx)); terminate(ctx); return TOK_GE; }
        if (ctx->lookahead == '>') { put(ctx, lex_advance(ctx)); terminate(ctx); return TOK_SHIFT; }
        terminate(ctx);
        return TOK_GT;
      case CHAR_BANG:
      case CHAR_TILDE:
        if (ctx->lookahead == '=') { put(ctx, lex_advance(ctx)); terminate(ctx); return TOK_NE; }
        // Not less means greater or equal, and not greater means less or equal, so these spellings
        // share the codes of >= and <=.
        if (ctx->lookahead == '<') { put(ctx, lex_advance(ctx)); terminate(ctx); return TOK_GE; }
        if (ctx->lookahead == '>') { put(ctx, lex_advance(ctx)); terminate(ctx); return TOK_LE; }
        terminate(ctx);
        return TokenCode(c);
      case CHAR_STAR:
        if (ctx->lookahead == '=') { put(ctx, lex_advance(ctx)); terminate(ctx); return TOK_STAR_EQ; }
        terminate(ctx);
        return TokenCode('*');
      case CHAR_BAR:
        if (ctx->lookahead == '|') { put(ctx, lex_advance(ctx)); terminate(ctx); return TOK_CONCAT; }
        terminate(ctx);
        return TokenCode('|');
      case CHAR_AMPERSAND:
      case CHAR_CARET:
      case CHAR_SINGLE:
        terminate(ctx);
        return TokenCode(static_cast<unsigned char>(c));
      case CHAR_QUESTION:
        return scan_marker(ctx);
      case CHAR_COLON:
        if (ctx->lookahead == '?') {
          lex_advance(ctx);
          return scan_marker(ctx);
        }
        if (char_class(ctx, ctx->lookahead) == CHAR_LETTER) {
          // Drops the colon, so the host variable's text is the bare name. The name must start
          // with a letter and takes only letters, digits and multi-byte characters, a narrower set
          // than scan_name accepts.
          ctx->token_length = 0;
          while (!at_end(ctx) && (char_class(ctx, ctx->lookahead) == CHAR_LETTER ||
                                  char_class(ctx, ctx->lookahead) == CHAR_DIGIT || trail_bytes(ctx, ctx->lookahead) > 0)) {
            if (ctx->token_length >= ctx->name_limit) {
              while (!at_end(ctx) && is_name_char(ctx, ctx->lookahead)) lex_advance(ctx);
              return bad_overlong(ctx);
            }
            take_with_trail(ctx);
          }
          terminate(ctx);
          ctx->token_value = reinterpret_cast<uintptr_t>(parse_intern_text(ctx, PN_NAME_TEXT, ctx->token_text,
                                                                           int32_t(ctx->token_length)));
          return TOK_HOST_VAR;
        }
        terminate(ctx);
        return TokenCode(':');
      default:
        terminate(ctx);
        ctx->token_value = 0;
        return TOK_BAD;
    }
  }
}

// ---- interning, pieces, comments, capture ------------------------------------------------

const char* parse_intern_text(ParseContext* ctx, int32_t kind, const char* text, int32_t length) {
  // Keeps one copy of each text per kind, so asking again for the same kind and text returns the
  // same pointer. The copies hang in a binary tree on the root statement. A negative length means
  // the text is NUL-terminated.
  if (text == nullptr) return nullptr;
  size_t n = length < 0 ? std::strlen(text) : size_t(length);
  // The node stores its length in 16 bits, so longer text is cut to 65535 bytes.
  if (n > 0xFFFF) n = 0xFFFF;
  if (ctx->root == nullptr) ctx->root = parse_new_statement(ctx, 0);
  // link is the address of the pointer that led to the current node. When the search runs out, it
  // is the very place where the new node has to be hung.
  TextNode** link = &ctx->root->text_tree;
  while (*link != nullptr) {
    TextNode* node = *link;
    // Ordered by length, then kind, then bytes. With length first, memcmp runs only on texts of
    // equal size, and texts containing NUL bytes compare correctly.
    int cmp = n < node->length ? -1 : n > node->length ? 1 : 0;
    if (cmp == 0) cmp = kind < node->header.kind ? -1 : kind > node->header.kind ? 1 : 0;
    if (cmp == 0) cmp = std::memcmp(text, node->text, n);
    if (cmp == 0) return node->text;
    link = cmp < 0 ? &node->left : &node->right;
  }
  auto* node = static_cast<TextNode*>(ctx_alloc(ctx, offsetof(TextNode, text) + n + 1, TAG_TEXT_NODE));
  // Clears the fixed part only, which leaves both child links null; the text behind it is filled
  // in below.
  std::memset(node, 0, offsetof(TextNode, text));
  node->header.kind = kind;
  node->header.line = ctx->token_line;
  node->length = uint16_t(n);
  std::memcpy(node->text, text, n);
  node->text[n] = '\0';
  *link = node;
  return node->text;
}

TextPiece* parse_append_text_piece(ParseContext* ctx, TextPiece* list, const char* text, size_t length) {
  if (length > 0xFFFF) length = 0xFFFF;
  auto* piece = static_cast<TextPiece*>(ctx_alloc(ctx, offsetof(TextPiece, text) + length + 1, TAG_TEXT_NODE));
  std::memset(piece, 0, offsetof(TextPiece, text));
  piece->header.kind = PN_TEXT_PIECE;
  piece->header.line = ctx->token_line;
  piece->length = uint16_t(length);
  std::memcpy(piece->text, text, length);
  piece->text[length] = '\0';
  // The first piece is the list's handle, and only its last pointer is kept up to date. Appending
  // therefore needs no walk, but callers must pass and keep the head.
  if (list == nullptr) {
    piece->last = piece;
    return piece;
  }
  list->last->next = piece;
  list->last = piece;
  return list;
}

void lex_record_comment(ParseContext* ctx, uint16_t style, uint16_t start_line, const char* text, size_t length) {
  if (ctx->root == nullptr) ctx->root = parse_new_statement(ctx, 0);
  if (length > 0xFFFF) length = 0xFFFF;
  auto* node = static_cast<SqlCommentNode*>(ctx_alloc(ctx, offsetof(SqlCommentNode, text) + length + 1, TAG_TEXT_NODE));
  node->style = style;
  node->line = start_line;
  node->length = uint16_t(length);
  std::memcpy(node->text, text, length);
  node->text[length] = '\0';
  // The list is a ring and the root points to its newest entry, whose next is the oldest. After A,
  // B and C the root holds C and C links to A, so adding at the end and reading from the start
  // both need no search.
  SqlCommentNode* last = ctx->root->comments;
  if (last == nullptr) {
    node->next = node;
  } else {
    node->next = last->next;
    last->next = node;
  }
  ctx->root->comments = node;
}

namespace {

constexpr char kCaptureKeyword[] = "create";
constexpr char kCapturePrefix[] = "create ";
constexpr char kCaptureSeparator[] = " ";

void capture_put(ParseContext* ctx, const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Flushes a full block the same way lex_advance does, so inserted text and source text share
    // one sequence of pieces. The capture buffer must already exist.
    if (ctx->capture_count >= LEX_CAPTURE_BLOCK) {
      ctx->capture_pieces = parse_append_text_piece(ctx, ctx->capture_pieces, ctx->capture_buffer, ctx->capture_count);
      ctx->capture_count = 0;
    }
    ctx->capture_buffer[ctx->capture_count++] = text[i];
  }
}

}  // namespace

// Called when the start of the statement has already been scanned. It switches on capture for what
// follows and writes the part already passed from the saved keyword and the current token.
void lex_start_capture(ParseContext* ctx) {
  if ((ctx->option_flags & OPT_TEXT_CAPTURE) == 0) return;
  ctx->context_flags |= CTX_CAPTURE;
  if (ctx->capture_buffer == nullptr) {
    ctx->capture_buffer = static_cast<char*>(ctx->buffer_allocator->alloc(LEX_CAPTURE_BLOCK, TAG_PARSE_BUFFER));
    if (ctx->capture_buffer == nullptr) parse_syntax_error(ctx, "out of memory");
  }
  // If text has already been captured, a repeated call only makes sure the flag is on and does not
  // write the beginning twice.
  if (ctx->capture_count != 0 || ctx->capture_pieces != nullptr) return;
  // With view saved and v1 as the current token, the text begins as create view v1. The blank
  // after the name is not added here; it is still the look-ahead and is captured when taken.
  if (std::strcmp(ctx->saved_keyword, kCaptureKeyword) != 0) {
    capture_put(ctx, kCapturePrefix, sizeof kCapturePrefix - 1);
    capture_put(ctx, ctx->saved_keyword, ctx->saved_keyword_length);
    capture_put(ctx, kCaptureSeparator, sizeof kCaptureSeparator - 1);
  }
  terminate(ctx);
  // The name scanner dropped any quotes around the name, so they are put back where the name needs
  // them.
  bool quote = lex_name_needs_quotes(ctx->token_text, ctx->classifier) != 0;
  if (quote) capture_put(ctx, "\"", 1);
  capture_put(ctx, ctx->token_text, ctx->token_length);
  if (quote) capture_put(ctx, "\"", 1);
}

void lex_finish_capture(ParseContext* ctx, int32_t statement_kind, const char* owner, const char* object_name) {
  // Kinds 4 and 5 get a view header, 47 and 48 a trigger header, 143 and 144 an event header, and
  // 41 and 60 a procedure header. Any other kind returns with the capture state unchanged.
  switch (statement_kind) {
    case 4: case 5: case 41: case 47: case 48: case 60: case 143: case 144: break;
    default: return;
  }
  bool captured = ctx->capture_count != 0 || ctx->capture_pieces != nullptr;
  ctx->context_flags &= ~CTX_CAPTURE;
  if (!captured || ctx->root == nullptr) return;
  bool has_brace = false;
  for (TextPiece* p = ctx->capture_pieces; p != nullptr && !has_brace; p = p->next) {
    has_brace = std::memchr(p->text, '}', p->length) != nullptr;
  }
  // The last part of the text is still in the buffer and not in a piece, so it has to be searched
  // separately before a closing brace is added.
  if (!has_brace && std::memchr(ctx->capture_buffer, '}', ctx->capture_count) == nullptr) capture_put(ctx, "}", 1);
  ctx->capture_pieces = parse_append_text_piece(ctx, ctx->capture_pieces, ctx->capture_buffer, ctx->capture_count);
  ctx->capture_count = 0;
  // Header: an opening text, the owner, a separator, the object's name and a closing text.
  const char* opening = statement_kind <= 5 ? "{view " : statement_kind <= 60 && statement_kind >= 47 && statement_kind <= 48
                                                             ? "{trigger "
                                                             : statement_kind >= 143 ? "{event " : "{procedure ";
  // Counts 1 for the dot and 2 for the closing brace and line end; the allocation adds 1 for the
  // NUL. For owner dbo and view v1 that is 6 + 3 + 1 + 2 + 2 = 14, which is the length of the
  // header built below.
  size_t header_size = std::strlen(opening) + (owner ? std::strlen(owner) : 0) + 1 +
                       (object_name ? std::strlen(object_name) : 0) + 2;
  char* header = static_cast<char*>(ctx->buffer_allocator->alloc(header_size + 1, TAG_PARSE_BUFFER));
  if (header == nullptr) parse_syntax_error(ctx, "out of memory");
  std::strcpy(header, opening);
  if (owner != nullptr) std::strcat(header, owner);
  std::strcat(header, ".");
  if (object_name != nullptr) std::strcat(header, object_name);
  std::strcat(header, "}\n");
  // The piece holds its own copy of the header, so the working buffer can be freed straight away.
  TextPiece* head = parse_append_text_piece(ctx, nullptr, header, std::strlen(header));
  ctx->buffer_allocator->free(header);
  head->next = ctx->capture_pieces;
  // The header becomes the new head, so it must take over the last pointer that later appends rely
  // on. The old list cannot be empty, as the buffer was appended to it above.
  head->last = ctx->capture_pieces->last;
  ctx->root->captured_text = head;
  // The pieces now belong to the root. With the count also at 0, the next lex_start_capture begins
  // a new text.
  ctx->capture_pieces = nullptr;
}
