// User-supplied plans (see user_plan.h).
#include "optimizer/user_plan.h"

#include <cstring>
#include <new>
#include <strings.h>

#include "optimizer/join_table.h"
#include "optimizer/optimizer.h"
#include "optimizer/planner.h"
#include "optimizer/strategy_constants.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/memory.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"

namespace {

bool up_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The reader's end flag (the end of the input, or a text cut at 127 characters) is a failure.
bool up_check(TokenReader* r) {
  if (r->tags.at_end) r->failed = true;
  return !r->failed;
}

// An integer written as an optional sign and digits, blanks around it allowed.
bool up_parse_int(const char* text, int32_t* out) {
  const char* p = text;
  while (up_blank(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    // Checked after each digit, so the 64-bit value stays below 21,474,836,480 and cannot
    // overflow. The limit is on the magnitude, so -2147483647 is the lowest number accepted and
    // -2147483648 fails.
    if (v > INT32_MAX) return false;
  }
  while (up_blank(static_cast<unsigned char>(*p))) ++p;
  // Anything after the digits except blanks is refused, so "12 " gives 12 while "12x" and "1 2"
  // fail.
  if (*p != '\0') return false;
  *out = int32_t(negative ? -v : v);
  return true;
}

}  // namespace

void tok_init(TokenReader* r, const char* text, uint32_t n) {
  r->frame = StreamFrame{};
  r->frame.routine = nullptr;
  // The window lies directly over the caller's bytes; nothing is copied here.
  r->frame.current = reinterpret_cast<uint8_t*>(const_cast<char*>(text));
  r->frame.end = r->frame.current + n;
  r->frame.owner = nullptr;
  tag_reader_init(&r->tags, &r->frame);
  r->failed = false;
}

void tok_skip_blanks(TokenReader* r) {
  int c;
  do c = tag_reader_next_char(&r->tags);
  while (c != 0 && up_blank(c));
  // The first character that is not blank was already consumed, so it is pushed back for the next
  // read; 0 means the end and is not pushed.
  if (c != 0) r->tags.pushed = c;
}

int tok_expect_open(TokenReader* r, const char* name) {
  // A failure is sticky: once set, later expectations answer 0 without consuming more text.
  if (r->failed) return 0;
  if (tok_expect_open_tag(&r->tags, name) == 0) r->failed = true;
  return up_check(r) ? 1 : 0;
}

int tok_expect_close(TokenReader* r, const char* name) {
  if (r->failed) return 0;
  if (tok_expect_close_tag(&r->tags, name) == 0) r->failed = true;
  return up_check(r) ? 1 : 0;
}

bool tok_read_int_element(TokenReader* r, const char* name, int32_t* out) {
  if (!tok_expect_open(r, name)) return false;
  const char* text = tag_reader_read_text(&r->tags);
  if (!up_check(r) || !up_parse_int(text, out)) {
    r->failed = true;
    return false;
  }
  return tok_expect_close(r, name) != 0;
}

bool tok_read_text_element(TokenReader* r, const char* name, char* out, uint32_t room) {
  if (!tok_expect_open(r, name)) return false;
  const char* text = tag_reader_read_text(&r->tags);
  if (!up_check(r)) return false;
  const size_t n = std::strlen(text);
  // The terminator needs a place too, so a room of 128 takes 127 characters; a longer text fails
  // instead of being cut.
  if (room == 0 || n >= room) {
    r->failed = true;
    return false;
  }
  std::memcpy(out, text, n + 1);
  return tok_expect_close(r, name) != 0;
}

bool opt_open_user_plan(QueryOptimizer* o, const char* text, uint32_t n) {
  // Closing an earlier plan frees the copy it owns, so `text` must not point into that copy.
  opt_close_user_plan(o);
  void* block = mem_alloc(sizeof(TokenReader));
  if (block == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  auto* r = new (block) TokenReader;
  tok_init(r, text, n);
  // Attached before the root tag is checked: a malformed plan leaves a failed reader on the
  // optimizer, which opt_close_user_plan frees and whose later steps all answer 0.
  o->plan_reader = r;
  if (!tok_expect_open(r, OPT_USER_PLAN_TAG)) {
    err_set(ERR_PRED_ALREADY_IN_JUNCTION);  // row 151: a malformed plan
    return false;
  }
  return true;
}

// Answers true when no plan is open. The reader is freed whether or not the close tag matches, and
// after an earlier failure the tag is not looked for.
bool opt_close_user_plan(QueryOptimizer* o) {
  TokenReader* r = o->plan_reader;
  if (r == nullptr) return true;
  const bool ok = !r->failed && tok_expect_close(r, OPT_USER_PLAN_TAG) != 0;
  // Freed only after the close tag was read, because the reader's window lies over this copy.
  if (r->owned != nullptr) mem_free(r->owned);
  r->~TokenReader();
  mem_free(r);
  o->plan_reader = nullptr;
  return ok;
}

bool opt_open_user_plan_node(QueryOptimizer* o, ExprNode* text) {
  if (text == nullptr || text->type.descriptor == nullptr || (text->flags & EXPR_NULL) != 0) {
    err_set(ERR_PRED_ALREADY_IN_JUNCTION);
    return false;
  }
  auto* copy = static_cast<char*>(mem_alloc(OPT_PLAN_FILE_MAX_BYTES));
  if (copy == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  uint32_t length = OPT_PLAN_FILE_MAX_BYTES;
  text->type.descriptor->get_bytes(text, reinterpret_cast<uint8_t*>(copy), &length);
  if (length > OPT_PLAN_FILE_MAX_BYTES) length = OPT_PLAN_FILE_MAX_BYTES;
  const bool ok = opt_open_user_plan(o, copy, length);
  // The reader exists even when the root tag was wrong, and then takes over the copy. Only when
  // its allocation failed must the copy be freed here.
  if (o->plan_reader != nullptr) {
    o->plan_reader->owned = copy;
  } else {
    mem_free(copy);
  }
  return ok;
}

TokenReader* opt_user_plan_reader(const QueryOptimizer* o) { return o != nullptr ? o->plan_reader : nullptr; }

// Any number but -1 decides alone and the name is ignored. With 3 tables, 0 to 2 are tables, 103
// is the first nested group, and 3 to 102 match nothing. A member that exists but is not among the
// candidates also gives -1.
int32_t opt_find_plan_member(JoinGroup* g, int32_t number, const char* name, JoinMember** candidates, uint32_t count) {
  JoinMember* wanted = nullptr;
  if (number != -1) {
    const int32_t tables = int32_t(optlist_count(g->owner->tables));
    if (number >= 0 && number < tables) {
      wanted = static_cast<JoinMember*>(static_cast<JoinTable*>(optlist_get(g->owner->tables, uint32_t(number))));
    } else if (number >= tables + SEARCH_GROUP_NUMBER_OFFSET) {
      const int32_t i = number - tables - SEARCH_GROUP_NUMBER_OFFSET;
      if (i < int32_t(optlist_count(g->nested))) wanted = static_cast<JoinGroup*>(optlist_get(g->nested, uint32_t(i)));
    }
    if (wanted == nullptr) return -1;
    for (uint32_t i = 0; i < count; ++i) {
      if (candidates[i] == wanted) return int32_t(i);
    }
    return -1;
  }
  if (name == nullptr) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    // The kind test must come before the cast, since a nested group is not a JoinTable. The first
    // candidate with a matching name wins.
    if (candidates[i]->node_kind() != JOIN_MEMBER_KIND_TABLE) continue;
    const char* correlation = static_cast<JoinTable*>(candidates[i])->correlation;
    if (correlation != nullptr && strcasecmp(correlation, name) == 0) return int32_t(i);
  }
  return -1;
}

// Reads one whole level, its elements in fixed order, so the name must be there even when the
// number decides. The step is reset first, and a null reader counts as success with no plan.
int opt_read_plan_step(TokenReader* r, JoinGroup* g, JoinMember** candidates, uint32_t count, PlanStep* step) {
  *step = PlanStep{};
  if (r == nullptr) return 1;
  if (r->failed) return 0;
  int32_t number = -1;
  char name[TAG_READER_TEXT] = {};
  if (!tok_expect_open(r, USER_PLAN_LEVEL_TAG) || !tok_read_int_element(r, USER_PLAN_MEMBER_TAG, &number) ||
      !tok_read_text_element(r, USER_PLAN_NAME_TAG, name, sizeof name)) {
    return 0;
  }
  step->position = opt_find_plan_member(g, number, name, candidates, count);
  // The reader is not marked failed here, so the caller must go by the return value.
  if (step->position < 0) return 0;
  if (!tok_read_int_element(r, USER_PLAN_METHOD_TAG, &step->method) ||
      !tok_read_text_element(r, USER_PLAN_INDEX_TAG, step->index, sizeof step->index)) {
    return 0;
  }
  tok_skip_blanks(r);
  tok_skip_blanks(r);
  if (!tok_expect_close(r, USER_PLAN_LEVEL_TAG)) return 0;
  // Set last, so a step that failed midway keeps `present` false although its position or method
  // may be filled.
  step->present = true;
  return r->failed ? 0 : 1;
}
