// LIKE pattern compilation, matching, searching and key bounds.
#include "values/like_pattern.h"

#include <cstring>
#include <mutex>

#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/memory.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_wait.h"
#include "values/collation.h"
#include "values/expr_node.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/value_buffer.h"

namespace {

// Largest set the matcher may need: the bound byte is at most 255.
constexpr uint32_t kMaxPositions = (255 + 8) & ~7u;

// Fallback for tasks without a database collation. The static table is filled once under
// call_once, so concurrent first callers share one finished table, and the returned pointer stays
// valid for the life of the process.
const Collation* byte_order_collation() {
  static Collation coll;
  static std::once_flag once;
  std::call_once(once, [] {
    cpt_init(&coll);
    cpt_build_case_tables(&coll, nullptr, false, false);
  });
  return &coll;
}

const Collation* pick(const Collation* coll) { return coll != nullptr ? coll : like_collation(); }

// Byte length of the character at p (never past end).
uint32_t pattern_char_length(const Collation* coll, const uint8_t* p, const uint8_t* end) {
  // The low class bits of the lead byte give the number of trail bytes. A character cut off by the
  // end of the buffer is shortened to what is left, so callers can advance by this length without
  // passing end. p must be below end, because *p is read first.
  uint32_t n = 1 + (coll->class_bits[*p] & CPT_TRAIL_COUNT_MASK);
  uint32_t left = uint32_t(end - p);
  return n < left ? n : left;
}

Connection* task_connection() {
  TaskContext* task = thr_current_task();
  return task == nullptr ? nullptr : task->connection;
}

// Writes compiled bytes, testing the room before each one.
struct CompileOutput {
  uint8_t* out;
  uint32_t size;
  uint32_t n = 0;
  uint32_t bound = 1;  // the position after the last item
  bool failed = false;

  // Failure is sticky: the first byte without room raises the error, and later puts do nothing.
  // The compiler can therefore emit whole items unchecked and test `failed` afterwards, with the
  // error raised once.
  void put(uint8_t b) {
    if (failed) return;
    if (n >= size) {
      err_raise(ERR_PATTERN_TOO_LONG);
      failed = true;
      return;
    }
    out[n++] = b;
  }
  void put_bytes(const uint8_t* p, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) put(p[i]);
  }
};

// Emits a run of single class members (whole characters, `count` bytes, at most 255:
// put_class_members cuts longer runs at a character edge).
void put_member_run(CompileOutput* o, const uint8_t* p, uint32_t count) {
  // The count shares a byte with the item code, in its low five bits, so 31 is the largest short
  // form. Low bits of zero mean that the count follows in a byte of its own: 40 bytes become the
  // bare code, 40, then the members. A count of zero must not come here, since it would read as
  // the long form; flush checks for that.
  if (count < 32) {
    o->put(uint8_t(LIKE_ITEM_CLASS + count));
  } else {
    o->put(LIKE_ITEM_CLASS);
    o->put(uint8_t(count));
  }
  o->put_bytes(p, count);
}

// The members between "[" (after a leading "^") and "]".
void put_class_members(CompileOutput* o, const Collation* coll, const uint8_t* p, const uint8_t* end) {
  // `run` and `run_bytes` describe a contiguous stretch of the pattern not yet written. It must be
  // flushed before a range is emitted, because the stretch ends where the range begins.
  const uint8_t* run = p;
  uint32_t run_bytes = 0;
  auto flush = [&] {
    if (run_bytes > 0) put_member_run(o, run, run_bytes);
    run_bytes = 0;
  };
  while (p < end) {
    uint32_t lx = pattern_char_length(coll, p, end);
    const uint8_t* dash = p + lx;
    // A dash makes a range only with a character on both sides. In "a-c" the range a to c is
    // written; in "a-" or "-a" the dash is an ordinary member.
    if (dash < end && *dash == '-' && dash + 1 < end) {
      const uint8_t* y = dash + 1;
      uint32_t ly = pattern_char_length(coll, y, end);
      flush();
      // The low five bits hold the byte length of both ends together. Only the sum is stored;
      // class_matches finds the split by measuring the first character again.
      o->put(uint8_t(LIKE_MEMBER_RANGE + lx + ly));
      o->put_bytes(p, lx);
      o->put_bytes(y, ly);
      p = y + ly;
      run = p;
      continue;
    }
    if (run_bytes + lx > 251) {  // keep every run piece within one length byte
      flush();
      run = p;
    }
    if (run_bytes == 0) run = p;
    run_bytes += lx;
    p += lx;
  }
  flush();
}

uint32_t prefix_length(const uint8_t* pattern, uint32_t length, uint8_t escape, const Collation* coll) {
  const uint8_t* p = pattern;
  const uint8_t* end = pattern + length;
  while (p < end) {
    uint8_t c = *p;
    // Only character starts are tested, because p moves by whole characters. A trail byte that
    // happens to equal a wildcard does not end the prefix. With escape '!', "ab!%c" has a prefix
    // of 2: the escape stops the scan even though it introduces a literal.
    if (c == '%' || c == '_' || c == '[' || (escape != 0 && c == escape)) break;
    p += pattern_char_length(coll, p, end);
  }
  return uint32_t(p - pattern);
}

// Adds a position to a set unless it is there already.
inline void add_position(uint16_t* set, uint32_t* count, uint32_t pos) {
  // Two paths that reach the same offset have the same future, so one entry is enough. Without
  // this check, patterns with several "%" would multiply entries and overrun the size promised by
  // the bound byte.
  for (uint32_t i = 0; i < *count; ++i)
    if (set[i] == pos) return;
  if (*count < kMaxPositions) set[(*count)++] = uint16_t(pos);
}

// Whether the character matches the class item at p (its first byte); *after is set to
// the position after the class's end byte.
bool class_matches(const Collation* coll, const uint8_t* cp, uint32_t len, uint32_t p, const uint8_t* ch,
                   uint32_t ch_len, uint32_t* after) {
  bool matched = false;
  uint32_t q = p + 1;
  // The walk goes on after a match, because the caller needs the offset behind the end byte. The
  // end code is looked for only where a member header is due, so a member byte with the same value
  // does not close the class.
  while (q < len && cp[q] != LIKE_CLASS_END) {
    uint8_t b = cp[q];
    if ((b & 0xE0) == LIKE_ITEM_CLASS) {
      uint32_t n = b & 0x1F;
      ++q;
      if (n == 0 && q < len) n = cp[q++];
      // Lengths read from the code are cut at len, so a truncated item cannot lead to reads behind
      // the compiled bytes.
      uint32_t stop = q + n > len ? len : q + n;
      for (uint32_t r = q; r < stop;) {
        uint32_t cl = pattern_char_length(coll, cp + r, cp + stop);
        if (!matched && like_compare_chars(coll, cp + r, cl, ch, ch_len) == 0) matched = true;
        r += cl;
      }
      q = stop;
    } else {
      uint32_t k = b & 0x1F;
      uint32_t x = q + 1;
      uint32_t stop = q + 1 + k > len ? len : q + 1 + k;
      uint32_t lx = pattern_char_length(coll, cp + x, cp + stop);
      uint32_t y = x + lx;
      // Both ends are inclusive and compared in collation order, not byte order. For "a-c", a
      // character matches when a <= ch and ch <= c by weight.
      if (!matched && y < stop && like_compare_chars(coll, cp + x, lx, ch, ch_len) <= 0 &&
          like_compare_chars(coll, ch, ch_len, cp + y, stop - y) <= 0)
        matched = true;
      q = stop;
    }
  }
  *after = q + 1;
  return matched;
}

// The frame points straight at the caller's bytes without copying them, so the text must stay in
// place until matching is done.
void open_memory_frame(StreamFrame* f, const uint8_t* text, uint32_t length) {
  f->routine = nullptr;
  f->owner = task_connection();
  if (length == 0 || text == nullptr) {
    sbuf_clear(f);
  } else {
    f->current = const_cast<uint8_t*>(text);
    f->end = f->current + length;
  }
}

ValueBufferCore* node_buffer(const ExprNode* node) { return static_cast<ValueBufferCore*>(node->value.ptr); }

void like_set_null(ExprNode* node) {
  node->value.u64 = 0;
  node->flags |= EXPR_NULL | EXPR_EVALUATED;
}

void release_owned(ExprNode* node) {
  val_drop_owned(node);
  node->flags &= ~EXPR_OWNS_VALUE;
}

// Copies a string node's bytes (all of them) into `local` when they fit, else into a new
// C run-time block the caller frees with mem_free.
const uint8_t* node_bytes(const ExprNode* node, uint8_t* local, uint32_t local_size, uint32_t* length,
                          uint8_t** heap_copy) {
  *heap_copy = nullptr;
  ValueBufferCore* b = node_buffer(node);
  uint32_t n = b == nullptr ? 0 : b->length;
  *length = n;
  // An empty string returns the non-null local array with length 0, which keeps it distinct from
  // the null pointer that callers turn into NULL.
  if (n == 0) return local;
  uint8_t* out = local;
  if (n > local_size) {
    *heap_copy = static_cast<uint8_t*>(mem_alloc(n));
    out = *heap_copy;
  }
  *length = b->copy_out(out, n);
  return out;
}

// The one-byte escape of operand 2, 0 without one; false after error 249.
bool read_escape(ExprNode* node, uint8_t* escape, bool* is_null) {
  *escape = 0;
  *is_null = false;
  // A missing escape operand leaves escape 0, which the scanners read as "no escape". A NULL
  // escape is reported through is_null instead, and callers then make the whole result NULL.
  if (node->operand_count < 2) return true;
  ExprNode* e = expr_pair(node, 1)->operand;
  if (e == nullptr) return true;
  if ((e->flags & EXPR_NULL) != 0) {
    *is_null = true;
    return true;
  }
  ValueBufferCore* b = node_buffer(e);
  uint32_t n = b == nullptr ? 0 : b->length;
  // Exactly one byte is accepted. An empty or longer escape raises the error with up to 63 bytes
  // of the text, leaving room for the terminator.
  if (n != 1) {
    char text[64];
    uint32_t got = n == 0 ? 0 : b->copy_out(text, n < sizeof text - 1 ? n : uint32_t(sizeof text - 1));
    text[got] = '\0';
    err_raise1(ERR_INVALID_ESCAPE_CHARACTER, text);
    return false;
  }
  b->copy_out(escape, 1);
  return true;
}

void eval_pattern_code(ExprNode* node, bool strip) {
  // The node may still own the result of an earlier evaluation. It is dropped first, so each exit
  // below starts from a node that owns nothing.
  release_owned(node);
  ExprNode* pattern = expr_pair(node, 0)->operand;
  if ((pattern->flags & EXPR_NULL) != 0) return like_set_null(node);
  uint8_t escape;
  bool escape_null;
  if (!read_escape(node, &escape, &escape_null) || escape_null) return like_set_null(node);
  uint8_t local[256];
  uint8_t* heap_copy;
  uint32_t length;
  const uint8_t* text = node_bytes(pattern, local, sizeof local, &length, &heap_copy);
  if (text == nullptr) return like_set_null(node);
  // Without a declared size, room is made for the worst growth: a one-byte literal takes a length
  // byte and itself, plus one bound byte for the whole code. "abc" gives 2 * 3 + 1 = 7 bytes,
  // exactly what it compiles to.
  uint32_t size = node->type.param != 0 ? node->type.param : 2 * length + 1;
  ValueBuffer* out = vbuf_new(nullptr, size);
  if (out == nullptr) {
    mem_free(heap_copy);
    return like_set_null(node);
  }
  if (out->capacity < size) size = out->capacity;
  uint32_t compiled_length = 0;
  int ok = like_compile(text, length, escape, out->data(), size, strip, &compiled_length);
  mem_free(heap_copy);
  if (!ok) {
    // On failure the buffer is released here; on success it is handed to the node below and must
    // not be released again.
    ref_release(out);
    return like_set_null(node);
  }
  out->length = compiled_length;
  val_take_buffer(node, out);
}

void eval_bound(ExprNode* node, bool upper) {
  release_owned(node);
  ExprNode* pattern = expr_pair(node, 0)->operand;
  if ((pattern->flags & EXPR_NULL) != 0) return like_set_null(node);
  uint8_t escape;
  bool escape_null;
  if (!read_escape(node, &escape, &escape_null) || escape_null) return like_set_null(node);
  uint8_t local[256];
  uint8_t* heap_copy;
  uint32_t length;
  const uint8_t* text = node_bytes(pattern, local, sizeof local, &length, &heap_copy);
  if (text == nullptr) return like_set_null(node);
  const Collation* coll = like_collation();
  uint32_t prefix = prefix_length(text, length, escape, coll);
  if (prefix > LIKE_MAX_BOUND) prefix = LIKE_MAX_BOUND;
  // The spare 16 bytes are for the widened lower bound, which pads with the highest character. A
  // prefix of 3 gets 19 bytes unless LIKE_MAX_BOUND is smaller. The upper bound is never longer
  // than the prefix.
  uint32_t size = prefix + 16 < LIKE_MAX_BOUND ? prefix + 16 : LIKE_MAX_BOUND;
  uint8_t key[LIKE_MAX_BOUND];
  Database* db = db_current();
  uint32_t n = upper ? like_upper_bound(coll, text, prefix, key, size)
                     : like_lower_bound(coll, text, prefix, db != nullptr && db_like_widen_lower_bound(db), key,
                                        size);
  mem_free(heap_copy);
  if (n == 0) {
    // No bound: the node stays NULL and is not current, so every evaluation asks again.
    node->flags = (node->flags | EXPR_NULL) & ~EXPR_EVALUATED;
    return;
  }
  node->type.param = uint16_t(n);
  val_set_bytes(node, key, n);
}

}  // namespace

const Collation* like_collation() {
  Database* db = db_current();
  const Collation* coll = db != nullptr ? db_collation(db) : nullptr;
  return coll != nullptr ? coll : byte_order_collation();
}

// Orders two single characters: lead bytes by collation weight, trail bytes by plain value, then
// the shorter first. Lead bytes of equal weight count as equal, which is how case can be ignored,
// while trail bytes must be identical for a result of 0. An empty character sorts before a
// non-empty one.
int like_compare_chars(const Collation* coll, const uint8_t* a, uint32_t a_length, const uint8_t* b,
                       uint32_t b_length) {
  if (a_length == 0 || b_length == 0) return int(a_length) - int(b_length);
  const uint8_t* w = coll->sort_table;
  if (w[a[0]] != w[b[0]]) return int(w[a[0]]) - int(w[b[0]]);
  uint32_t n = a_length < b_length ? a_length : b_length;
  for (uint32_t i = 1; i < n; ++i)
    if (a[i] != b[i]) return int(a[i]) - int(b[i]);
  return int(a_length) - int(b_length);
}

int like_compare_char_keys(const Collation* coll, const LikeCharKey& a, const LikeCharKey& b) {
  return like_compare_chars(coll, a.bytes, a.count, b.bytes, b.count);
}

uint32_t like_literal_prefix_length(const uint8_t* pattern, uint32_t length, uint8_t escape,
                                    const Collation* coll) {
  return prefix_length(pattern, length, escape, pick(coll));
}

// Turns a pattern into a bound byte followed by items, and returns 1 on success or 0 when there is
// no usable code. For "a%b" the output is 5, 1, 'a', the any-run code, 1, 'b'. With strip_prefix
// the literal prefix is left out, or else one leading "%"; like_search_value handles the removed
// part itself and needs code compiled this way.
int like_compile(const uint8_t* pattern, uint32_t length, uint8_t escape, uint8_t* out, uint32_t size,
                 bool strip_prefix, uint32_t* out_length, const Collation* coll) {
  coll = pick(coll);
  CompileOutput o{out, size};
  o.put(0);  // the bound, written at the end
  const uint8_t* p = pattern;
  const uint8_t* end = pattern + length;
  if (strip_prefix) {
    p += prefix_length(pattern, length, escape, coll);
    // Only a "%" at the very start is dropped. In "abc%d" the "%" behind the prefix stays in the
    // code, since the rest of the value may still hold characters before the d.
    if (p == pattern && p < end && *p == '%') ++p;
  }
  while (p < end && !o.failed) {
    uint8_t c = *p;
    if (c == '%' || c == '_') {
      uint32_t any_one = 0;
      bool any_run = false;
      // A mixed run of wildcards is reordered to its "_" items first and a single "%" last, which
      // accepts the same strings: "%_%_" becomes two any-one items and one any-run. A run at the
      // pattern's end then finishes with "%", which lets the matcher stop early.
      while (p < end && (*p == '%' || *p == '_')) {
        if (*p == '_') ++any_one;
        else any_run = true;
        ++p;
      }
      for (uint32_t i = 0; i < any_one; ++i) o.put(LIKE_ITEM_ANY_ONE);
      o.bound += any_one;
      if (any_run) {
        o.put(LIKE_ITEM_ANY_RUN);
        // An any-run counts twice because it can put two positions into the next set: its own, and
        // the one reached by passing over it.
        o.bound += 2;
      }
      continue;
    }
    if (c == '[') {
      const uint8_t* first = p + 1;
      const uint8_t* close = first;
      while (close < end && *close != ']') close += pattern_char_length(coll, close, end);
      if (close >= end) return 0;  // unterminated: no error, the pattern is NULL
      if (close == first) {        // empty class: matches nothing
        *out_length = 0;
        return 1;
      }
      // "[%]" compiles to the literal '%', and "[^]" to the literal '^', because this test comes
      // before the one for negation. The escape character has no special meaning between brackets.
      if (first + pattern_char_length(coll, first, close) == close) {  // one character: a literal
        uint32_t n = uint32_t(close - first);
        o.put(uint8_t(n));
        o.put_bytes(first, n);
      } else {
        bool negated = *first == '^';
        o.put(negated ? LIKE_ITEM_NOT_CLASS : LIKE_ITEM_CLASS);
        put_class_members(&o, coll, negated ? first + 1 : first, close);
        o.put(LIKE_CLASS_END);
      }
      o.bound += 1;
      p = close + 1;
      continue;
    }
    if (escape != 0 && c == escape) {
      // An escape may precede only '%', '_', '[' or itself. With escape '!', "5!%" gives the
      // literals 5 and %, while "5!x" or a final "!" raises an error that quotes the pattern from
      // the escape on, up to 255 bytes.
      if (p + 1 >= end || (p[1] != '%' && p[1] != '_' && p[1] != '[' && p[1] != escape)) {
        char text[256];
        uint32_t n = uint32_t(end - p) < sizeof text - 1 ? uint32_t(end - p) : uint32_t(sizeof text - 1);
        std::memcpy(text, p, n);
        text[n] = '\0';
        err_raise1(ERR_INVALID_ESCAPE_SEQUENCE, text);
        return 0;
      }
      o.put(1);
      o.put(p[1]);
      o.bound += 1;
      p += 2;
      continue;
    }
    uint32_t n = pattern_char_length(coll, p, end);
    o.put(uint8_t(n));
    o.put_bytes(p, n);
    o.bound += 1;
    p += n;
  }
  if (o.failed) return 0;
  // The bound starts at 1, so 254 one-character literals reach 255 and pass, while one more is
  // refused even when the output has room.
  if (o.bound > 255) {  // more positions than the bound byte can promise
    err_raise(ERR_PATTERN_TOO_LONG);
    return 0;
  }
  out[0] = uint8_t(o.bound);
  *out_length = o.n;
  return 1;
}

// Follows all possible positions at once instead of backtracking. A set holds byte offsets into
// the code, starting at 1 behind the bound byte, and each character read turns the current set
// into the next. For "a%b" (offsets 1, 3, 4, end 6) and the text "axb" the sets are {1}, {3}, {3},
// {3, 6}; at the end of the text offset 6 is present, so it matches.
int like_run_pattern(StreamFrame* reader, const uint8_t* cp, uint32_t len, const Collation* coll) {
  if (len == 0) return 0;
  coll = pick(coll);
  // Rounds up to a multiple of 8 strictly above the bound: 5 gives 8, and 255 gives 256, which is
  // kMaxPositions. Code from like_compile has at most one position per item plus the end, so it
  // stays within this.
  uint32_t capacity = (uint32_t(cp[0]) + 8) & ~7u;
  if (capacity > kMaxPositions) capacity = kMaxPositions;
  uint16_t sets[2][kMaxPositions];
  uint16_t* current = sets[0];
  uint16_t* next = sets[1];
  uint32_t current_count = 1;
  current[0] = 1;
  uint32_t characters = 0;
  for (;;) {
    MbChar ch;
    bool have = sbuf_get_mbchar(reader, &ch, coll) > 0;
    uint32_t next_count = 0;
    for (uint32_t i = 0; i < current_count; ++i) {
      uint32_t p = current[i];
      for (;;) {
        // The code is used up. That is a match only if the text has ended too; with a character
        // still in hand this path dies.
        if (p >= len) {
          if (!have) return 1;
          break;
        }
        uint8_t item = cp[p];
        if (item == LIKE_ITEM_ANY_RUN) {
          if (p + 1 >= len) return 1;  // a final "%" takes whatever is left
          // The any-run stays in the next set to absorb this character, and the loop also moves on
          // to the item behind it with the same character. That second step is what lets "%" match
          // nothing.
          if (have) add_position(next, &next_count, p);
          ++p;
          continue;
        }
        // At the end of the text only any-runs can be passed over; an item that needs a character
        // ends this path.
        if (!have) break;
        if (item == LIKE_ITEM_ANY_ONE) {
          add_position(next, &next_count, p + 1);
        } else if (item >= 1 && item <= 4) {
          uint32_t n = p + 1 + item > len ? len - p - 1 : item;
          if (like_compare_chars(coll, cp + p + 1, n, ch.bytes, ch.count) == 0)
            add_position(next, &next_count, p + 1 + item);
        } else if (item == LIKE_ITEM_CLASS || item == LIKE_ITEM_NOT_CLASS) {
          uint32_t after;
          bool m = class_matches(coll, cp, len, p, ch.bytes, ch.count, &after);
          // The comparison acts as an exclusive or: a plain class goes on when the character
          // matched, a negated one when it did not.
          if (m != (item == LIKE_ITEM_NOT_CLASS)) add_position(next, &next_count, after);
        }
        break;
      }
    }
    if (!have || next_count == 0) return 0;
    if (next_count > capacity) next_count = capacity;
    uint16_t* t = current;
    current = next;
    next = t;
    current_count = next_count;
    // Long texts give up the processor at intervals. A nonzero result from sched_yield ends the
    // match with 0, which the caller cannot tell from a mismatch.
    if (++characters % LIKE_YIELD_INTERVAL == 0 && sched_yield(1) != 0) return 0;
  }
}

int like_match_bytes(const uint8_t* text, uint32_t length, const uint8_t* compiled, uint32_t compiled_length,
                     const Collation* coll) {
  StreamFrame f{};
  open_memory_frame(&f, text, length);
  return like_run_pattern(&f, compiled, compiled_length, coll);
}

int like_match_value(ExprNode* value, ExprNode* pattern_node) {
  ValueBufferCore* pattern = node_buffer(pattern_node);
  if (pattern == nullptr || pattern->length == 0) return 0;
  // The matcher indexes the code directly, so the pattern is needed in one piece, whereas the
  // value is read as a stream and may be of greater length.
  const uint8_t* compiled = pattern->contiguous(pattern->length);
  if (compiled == nullptr) return 0;
  ValueBufferCore* buffer = node_buffer(value);
  // A value without a buffer is matched as empty text, so "%" still accepts it.
  if (buffer == nullptr) return like_match_bytes(nullptr, 0, compiled, pattern->length);
  ValueBufferReader reader{};
  buffer->open_reader(&reader, 0);
  reader.owner = task_connection();
  int result = like_run_pattern(&reader, compiled, pattern->length);
  sbuf_close(&reader);
  return result;
}

// Finds where a value matches, given the original pattern and its code compiled with strip_prefix.
// Without a leading "%" the match is anchored: the literal prefix is compared here and the code
// runs on the rest, with position 0. With one, the code is tried at each character. For "%b" and
// "aab" the starts 0 and 1 fail and 2 succeeds, so *out_position is 2, counted in characters from
// 0.
int like_search_value(ValueBufferCore* value, const uint8_t* compiled, uint32_t compiled_length,
                      const uint8_t* pattern, uint32_t pattern_length, uint8_t escape, uint32_t* out_position,
                      const Collation* coll) {
  coll = pick(coll);
  *out_position = 0;
  uint32_t value_length = value == nullptr ? 0 : value->length;
  if (pattern_length == 0 || pattern[0] != '%') {
    uint32_t prefix = prefix_length(pattern, pattern_length, escape, coll);
    ValueBufferReader reader{};
    StreamFrame empty{};
    StreamFrame* r = &empty;
    if (value != nullptr) {
      value->open_reader(&reader, 0);
      reader.owner = task_connection();
      r = &reader;
    }
    const uint8_t* p = pattern;
    const uint8_t* end = pattern + prefix;
    int result = 1;
    while (p < end) {
      LikeCharKey a{};
      a.count = uint8_t(pattern_char_length(coll, p, end));
      std::memcpy(a.bytes, p, a.count);
      p += a.count;
      MbChar ch;
      LikeCharKey b{};
      b.count = uint8_t(sbuf_get_mbchar(r, &ch, coll));
      std::memcpy(b.bytes, ch.bytes, b.count);
      // A count of 0 means the value ended inside the prefix, which is a mismatch.
      if (b.count == 0 || like_compare_char_keys(coll, a, b) != 0) {
        result = 0;
        break;
      }
    }
    // The same reader is passed on, so the code starts at the character right behind the prefix.
    if (result != 0) result = like_run_pattern(r, compiled, compiled_length, coll);
    if (value != nullptr) sbuf_close(&reader);
    return result;
  }
  // A leading "%": try every starting character in turn.
  uint32_t offset = 0;
  for (uint32_t tries = 0;; ++tries) {
    int matched;
    if (value != nullptr) {
      // Each attempt needs a new reader, because the failed one before it has consumed characters.
      ValueBufferReader reader{};
      value->open_reader(&reader, 0);
      reader.owner = task_connection();
      sbuf_skip(&reader, offset);
      matched = like_run_pattern(&reader, compiled, compiled_length, coll);
      sbuf_close(&reader);
    } else {
      matched = like_match_bytes(nullptr, 0, compiled, compiled_length, coll);
    }
    if (matched) {
      *out_position = tries;
      return 1;
    }
    // Tested after the attempt so that the empty tail is tried as well: a lone "%" is stripped to
    // an empty pattern, which matches only there. It also returns for a null value before the
    // reader below would use it.
    if (offset >= value_length) return 0;
    // Step over one character of the value.
    ValueBufferReader reader{};
    value->open_reader(&reader, offset);
    MbChar ch;
    // `offset` advances in bytes while `tries` counts characters; the two differ once the value
    // holds multibyte characters.
    offset += sbuf_get_mbchar(&reader, &ch, coll);
    sbuf_close(&reader);
    if ((tries + 1) % LIKE_YIELD_INTERVAL == 0 && sched_yield(1) != 0) return 0;
  }
}

// Finds the byte with the nearest lower weight; false when the byte already has the lowest. Among
// bytes of equal weight the smallest wins, because only a strictly better one replaces `best`.
// Byte 0 is never returned. A weight exactly one below ends the scan, since nothing can be nearer.
bool collation_prev_char(const Collation* coll, uint8_t byte, uint8_t* out) {
  const uint8_t* w = coll->sort_table;
  uint8_t weight = w[byte];
  if (weight <= w[coll->lowest_byte]) return false;
  int best = -1;
  for (int b = 1; b < 256; ++b) {
    if (w[b] < weight && (best < 0 || w[b] > w[best])) {
      best = b;
      if (w[b] == weight - 1) break;
    }
  }
  if (best < 0) return false;
  *out = uint8_t(best);
  return true;
}

// Mirror of collation_prev_char: the nearest higher weight, again the smallest byte among equals.
// Where each byte weighs its own value, 97 gives 98.
bool collation_next_char(const Collation* coll, uint8_t byte, uint8_t* out) {
  const uint8_t* w = coll->sort_table;
  uint8_t weight = w[byte];
  if (weight >= w[coll->highest_byte]) return false;
  int best = -1;
  for (int b = 1; b < 256; ++b) {
    if (w[b] > weight && (best < 0 || w[b] < w[best])) {
      best = b;
      if (w[b] == weight + 1) break;
    }
  }
  if (best < 0) return false;
  *out = uint8_t(best);
  return true;
}

namespace {

// Start offsets of the prefix's characters; the count.
uint32_t char_starts(const Collation* coll, const uint8_t* prefix, uint32_t length, uint16_t* starts) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < length && n < LIKE_MAX_BOUND;) {
    starts[n++] = uint16_t(i);
    i += pattern_char_length(coll, prefix + i, prefix + length);
  }
  return n;
}

}  // namespace

// Builds a key that sorts above the prefix by raising its last character that can be raised and
// cutting off what follows. With byte-value weights "abc" gives "abd"; if c were the highest
// character, b would be raised and the result would be "ac". Returns 0 when no character can be
// raised or the prefix is empty, which means no bound.
uint32_t like_upper_bound(const Collation* coll, const uint8_t* prefix, uint32_t length, uint8_t* out,
                          uint32_t size) {
  coll = pick(coll);
  if (length > size) length = size;
  uint16_t starts[LIKE_MAX_BOUND];
  uint32_t count = char_starts(coll, prefix, length, starts);
  std::memcpy(out, prefix, length);
  for (uint32_t k = count; k-- > 0;) {
    uint32_t s = starts[k];
    uint32_t e = k + 1 < count ? starts[k + 1] : length;
    uint8_t next;
    if (collation_next_char(coll, out[s], &next)) {
      out[s] = next;
      // The lead byte has already moved up, so the trail bytes restart at 1, the smallest value
      // the bounds use.
      for (uint32_t t = s + 1; t < e; ++t) out[t] = 1;
      return e;
    }
    bool can_grow = false;
    for (uint32_t t = s + 1; t < e; ++t) can_grow |= out[t] != 255;
    if (can_grow) {
      // The lead byte cannot rise, so the trail bytes are counted up like digits: 5, 255 becomes
      // 6, 1. can_grow guarantees a trail byte below 255, which stops the carry before it reaches
      // the lead byte.
      uint32_t t = e - 1;
      while (out[t] == 255) out[t--] = 1;
      ++out[t];
      return e;
    }
  }
  return 0;
}

// Without `widen` the prefix itself is the bound. With it, the key is moved just below the prefix:
// the last character that can be lowered is lowered, and the rest is filled with the highest
// character. With byte-value weights and size 19, "abc" becomes "abb" followed by 16 highest
// characters, if those are single bytes. An empty prefix, or one whose characters are all at their
// lowest, gives 0.
uint32_t like_lower_bound(const Collation* coll, const uint8_t* prefix, uint32_t length, bool widen,
                          uint8_t* out, uint32_t size) {
  coll = pick(coll);
  if (length > size) length = size;
  if (length == 0) return 0;
  std::memcpy(out, prefix, length);
  if (!widen) return length;
  uint16_t starts[LIKE_MAX_BOUND];
  uint32_t count = char_starts(coll, prefix, length, starts);
  for (uint32_t k = count; k-- > 0;) {
    uint32_t s = starts[k];
    uint32_t e = k + 1 < count ? starts[k + 1] : length;
    uint8_t prev;
    bool lowered = false;
    if (collation_prev_char(coll, out[s], &prev)) {
      out[s] = prev;
      for (uint32_t t = s + 1; t < e; ++t) out[t] = 255;
      lowered = true;
    } else {
      bool can_shrink = false;
      for (uint32_t t = s + 1; t < e; ++t) can_shrink |= out[t] > 1;
      if (can_shrink) {
        // Counts the trail bytes down with a borrow: 6, 1 becomes 5, 255. can_shrink guarantees a
        // trail byte above 1 where the borrow stops.
        uint32_t t = e - 1;
        while (out[t] <= 1) out[t--] = 255;
        --out[t];
        lowered = true;
      }
    }
    if (!lowered) continue;
    // Fill the rest with the highest character (its trail bytes 255), whole characters only.
    uint8_t high = coll->highest_byte;
    uint32_t high_length = 1 + (coll->class_bits[high] & CPT_TRAIL_COUNT_MASK);
    // Filling starts right behind the lowered character and overwrites later ones that could not
    // be lowered. The result may be a little shorter than size when a multibyte character no
    // longer fits.
    uint32_t n = e;
    while (n + high_length <= size) {
      out[n] = high;
      for (uint32_t t = 1; t < high_length; ++t) out[n + t] = 255;
      n += high_length;
    }
    return n;
  }
  return 0;
}

// ---- evaluation routines ----

void bif_eval_like_pattern_code(ExprNode* node) { eval_pattern_code(node, false); }
void bif_eval_like_pattern_code_stripped(ExprNode* node) { eval_pattern_code(node, true); }

void bif_eval_like(ExprNode* node) {
  int result = like_match_value(expr_pair(node, 0)->operand, expr_pair(node, 1)->operand);
  // The whole 64-bit slot is cleared before the 32-bit result is stored, so no old upper bytes
  // remain. The result is 0 or 1 and never NULL.
  node->value.u64 = 0;
  node->value.i32 = result;
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

void bif_eval_like_lower_bound(ExprNode* node) { eval_bound(node, false); }
void bif_eval_like_upper_bound(ExprNode* node) { eval_bound(node, true); }

ExprNode* bif_like_pattern_code_type(void*, ExprNode* node) {
  node->flags |= EXPR_NULL_TOLERANT | EXPR_KEEP_NULL;
  uint32_t declared = node->operand_count > 0 && expr_pair(node, 0)->operand != nullptr
                          ? expr_pair(node, 0)->operand->type.param
                          : 127;
  // Declares the size that eval_pattern_code later uses as its output limit. A pattern of 10 gives
  // 21 and one of 126 gives 253; from 127 on the doubled size would pass 254, so it is capped
  // there. An absent operand counts as 127.
  node->type.param = uint16_t(declared >= 127 ? 254 : 2 * declared + 1);
  return node;
}
