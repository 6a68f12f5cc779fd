// The built-in string functions. Most routines take the operand text as contiguous bytes
// (a small stack scratch, a heap block beyond it) and write the result through a growing
// writer, so that a result of unknown size is never cut.
#include "values/string_functions.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "runtime/database_services.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "runtime/memory.h"
#include "values/client_channel.h"
#include "runtime/connection_services.h"
#include "values/aggregate_functions.h"
#include "values/charset_converter.h"
#include "values/collation.h"
#include "values/expr_node.h"
#include "values/function_support.h"
#include "values/like_pattern.h"
#include "values/operator_environment.h"
#include "values/operator_resolution.h"
#include "values/string_values.h"
#include "values/type_codes.h"

namespace {

// Answers null when no database is current. The helpers below accept that null: each byte then
// counts as one character and comparison is plain byte equality.
const Collation* database_collation() {
  Database* db = db_current();
  const Collation* c = db != nullptr ? db_collation(db) : nullptr;
  return c;
}
bool is_multi_byte(const Collation* c) { return c != nullptr && c->multi_byte != 0; }

ExprNode* str_operand(ExprNode* node, uint32_t i) { return expr_operand(expr_pair(node, i)); }
bool str_is_null(const ExprNode* n) { return (n->flags & EXPR_NULL) != 0; }
int str_type_code_of(const ExprNode* n) { return n->type.descriptor->type_code(); }

// Any NULL among the first `count` operands (fewer when the call has fewer).
bool any_null(ExprNode* node, uint32_t count) {
  // Stopping at operand_count lets a routine with an optional last operand ask for the larger
  // count: bif_locate passes 3 whether it was called with two operands or three.
  for (uint32_t i = 0; i < count && i < node->operand_count; ++i)
    if (str_is_null(str_operand(node, i))) return true;
  return false;
}

// Gives the node a NULL result. The owned value is dropped while the node still holds it, before
// the value word is zeroed. EXPR_EVALUATED is set together with EXPR_NULL, so the NULL counts as a
// computed result.
void str_set_null(ExprNode* node) {
  val_drop_owned(node);
  node->value.u64 = 0;
  node->flags |= EXPR_NULL | EXPR_EVALUATED;
}

// An operand's bytes, contiguous. Small values stay on the stack.
class Text {
 public:
  // Copies the operand's bytes into one run: up to 256 bytes go into inline_, and a longer value
  // gets a heap block. A missing buffer reads as an empty text. Memory failure also leaves an
  // empty text, so a caller tells the two apart by asking failed().
  explicit Text(ExprNode* op) {
    ValueBufferCore* b = val_buffer(op);
    length_ = b != nullptr ? b->length : 0;
    data_ = length_ <= sizeof(inline_) ? inline_ : static_cast<uint8_t*>(mem_alloc(length_));
    if (data_ == nullptr) {
      // The object stays usable after a failed allocation: length 0 skips the copy below, and
      // pointing at inline_ keeps the destructor from freeing anything.
      length_ = 0;
      data_ = inline_;
      failed_ = true;
    }
    if (length_ > 0) b->copy_out(data_, length_);
  }
  ~Text() {
    if (data_ != inline_) mem_free(data_);
  }
  // Copying is ruled out because data_ may point into the object's own inline_, and a copied heap
  // pointer would be freed twice.
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  const uint8_t* data() const { return data_; }
  uint32_t length() const { return length_; }
  bool failed() const { return failed_; }

 private:
  uint8_t inline_[256];
  uint8_t* data_;
  uint32_t length_;
  bool failed_ = false;
};

// Bytes of the character starting at p (a character cut by the end counts what is left).
uint32_t char_bytes(const Collation* c, const uint8_t* p, const uint8_t* end) {
  // The caller must pass p below end, since *p is read to find the trail count. With a lead byte
  // that announces two trail bytes and 2 bytes left, the answer is 2 instead of 3, so a walk lands
  // exactly on end.
  if (!is_multi_byte(c)) return 1;
  uint32_t n = 1u + (c->class_bits[*p] & CPT_TRAIL_COUNT_MASK);
  return std::min<uint32_t>(n, uint32_t(end - p));
}

// Bytes taken by the first n characters of [p, p + length).
uint32_t prefix_bytes(const Collation* c, const uint8_t* p, uint32_t length, uint64_t n) {
  // The count is 64 bits wide so that a large number from the statement can be passed unclipped;
  // the result stays within length. Asking for 9 characters of a 5-byte single-byte text gives 5.
  if (!is_multi_byte(c)) return uint32_t(std::min<uint64_t>(n, length));
  const uint8_t* q = p;
  const uint8_t* end = p + length;
  for (; n > 0 && q < end; --n) q += char_bytes(c, q, end);
  return uint32_t(q - p);
}

// Steps with char_bytes just as prefix_bytes does, so the two agree on where characters begin,
// also for a character cut at the end. An empty text counts 0.
uint32_t char_count(const Collation* c, const uint8_t* p, uint32_t length) {
  if (!is_multi_byte(c)) return length;
  uint32_t count = 0;
  const uint8_t* end = p + length;
  for (const uint8_t* q = p; q < end; q += char_bytes(c, q, end)) ++count;
  return count;
}

// The result writer: a buffer near the node that grows while it is written.
class TextOutput {
 public:
  // The hint sets the starting size alone and is capped at VAL_PREPARE_MAX; a longer result grows
  // the buffer during write(). If no buffer could be made, ok_ is false and the writer stays
  // unopened.
  TextOutput(ExprNode* node, uint64_t size_hint) : node_(node) {
    ValueBuffer* b = vbuf_new(node, uint32_t(std::min<uint64_t>(size_hint, VAL_PREPARE_MAX)));
    ok_ = b != nullptr;
    if (ok_) gw_open(&w_, b, node);
  }
  void write(const void* bytes, uint64_t n) {
    // A failure is sticky: after one refused write the later ones do nothing, so callers may write
    // several pieces and leave the outcome to finish(). Lengths beyond 32 bits are refused because
    // gw_write takes a 32-bit count.
    if (ok_ && n > 0 && (n > UINT32_MAX || !gw_write(&w_, bytes, uint32_t(n)))) ok_ = false;
  }
  bool ok() const { return ok_; }
  // Hands the value to the node; a value that could not be written whole leaves it NULL.
  void finish() {
    // No buffer was ever obtained, so there is no writer to close.
    if (w_.buffer == nullptr && !ok_) {
      str_set_null(node_);
      return;
    }
    // The writer is closed on failure too, because closing it yields the buffer that then has to
    // be released.
    ValueBuffer* b = gw_close(&w_);
    if (!ok_) {
      ref_release(b);
      str_set_null(node_);
      return;
    }
    // The node may still carry the NULL flag from an earlier evaluation, so it is cleared before
    // the new value is handed over.
    node_->flags &= ~EXPR_NULL;
    val_take_buffer(node_, b);
  }

 private:
  ExprNode* node_;
  GrowingWriter w_{};
  bool ok_;
};

// Copies the bytes into a buffer of the node's own, so the caller may free or reuse its storage
// afterwards. Zero bytes give an empty value, not NULL.
void set_bytes_result(ExprNode* node, const void* bytes, uint64_t n) {
  TextOutput out(node, n);
  out.write(bytes, n);
  out.finish();
}

// Weight-wise equality of the bytes under the collation (bytes of multi-byte characters
// compare as they stand).
bool same_under(const Collation* c, const uint8_t* a, const uint8_t* b, uint32_t n) {
  // Without a collation the comparison is byte for byte. Both a and b must have n readable bytes.
  if (c == nullptr) return std::memcmp(a, b, n) == 0;
  if (!is_multi_byte(c)) {
    for (uint32_t i = 0; i < n; ++i)
      if (c->sort_table[a[i]] != c->sort_table[b[i]]) return false;
    return true;
  }
  // Character boundaries are taken from a alone. Single bytes compare by sort weight, so letters
  // of equal weight match; a longer character must have identical bytes in b.
  const uint8_t* end = a + n;
  for (uint32_t i = 0; i < n;) {
    uint32_t k = char_bytes(c, a + i, end);
    if (k == 1) {
      if (c->sort_table[a[i]] != c->sort_table[b[i]]) return false;
    } else if (std::memcmp(a + i, b + i, k) != 0) {
      return false;
    }
    i += k;
  }
  return true;
}

// First match of needle in hay at or after character `start_chars` (0-based): the byte
// offset of the match, or -1. Candidates begin only on character boundaries, and a match
// must end on one, so that a trail byte is never taken for a lead byte.
int64_t find_bytes(const Collation* c, const uint8_t* hay, uint32_t hay_length, uint32_t from_byte,
                   const uint8_t* needle, uint32_t needle_length) {
  // from_byte must lie on a character boundary, since the walk steps on from there. An empty
  // needle would match at once at from_byte, so locate and bif_replace deal with that case before
  // calling.
  const uint8_t* end = hay + hay_length;
  for (uint32_t i = from_byte; i + needle_length <= hay_length; i += char_bytes(c, hay + i, end)) {
    if (!same_under(c, hay + i, needle, needle_length)) continue;
    // The needle's character count, walked through the hay, must cover exactly the needle's bytes.
    // If the needle is a lone lead byte and the hay has the full two-byte character there, the
    // needle counts 1 character but that character takes 2 bytes in the hay, so 2 != 1 and the
    // candidate is dropped.
    if (is_multi_byte(c) && prefix_bytes(c, hay + i, hay_length - i, char_count(c, needle, needle_length)) !=
                                needle_length)
      continue;
    return i;
  }
  return -1;
}

// Shared body of the three trim functions, which differ just in the routine passed. A null buffer
// from that routine turns the result into NULL.
void trim_with(ExprNode* node, ValueBuffer* (*trim)(ValueBufferCore*, const Collation*)) {
  ExprNode* s = str_operand(node, 0);
  if (str_is_null(s)) return str_set_null(node);
  ValueBuffer* out = trim(val_buffer(s), database_collation());
  if (out == nullptr) return str_set_null(node);
  node->flags &= ~EXPR_NULL;
  val_take_buffer(node, out);
}

// Maps the text character by character through a 256-byte chunk, so the writer is called once per
// chunk and not once per byte. Characters of more than one byte are copied unchanged, which keeps
// the result as long as the input.
void map_case(ExprNode* node, bool upper) {
  ExprNode* s = str_operand(node, 0);
  if (str_is_null(s)) return str_set_null(node);
  const Collation* c = database_collation();
  Text t(s);
  if (t.failed()) return str_set_null(node);
  TextOutput out(node, t.length());
  const uint8_t* p = t.data();
  const uint8_t* end = p + t.length();
  uint8_t chunk[256];
  uint32_t used = 0;
  while (p < end) {
    uint32_t k = char_bytes(c, p, end);
    // The chunk is flushed before a character that no longer fits, so a multi-byte character is
    // not split between two copies.
    if (used + k > sizeof chunk) {
      out.write(chunk, used);
      used = 0;
    }
    if (k == 1 && c != nullptr) {
      chunk[used++] = upper ? c->upper_map[*p] : c->lower_map[*p];
    } else if (k == 1) {
      // With no collation at hand just the ASCII letters change, by the fixed distance of 32: 'a'
      // is 97 and becomes 65, 'A'.
      chunk[used++] = uint8_t(upper ? (*p >= 'a' && *p <= 'z' ? *p - 32 : *p)
                                    : (*p >= 'A' && *p <= 'Z' ? *p + 32 : *p));
    } else {
      std::memcpy(chunk + used, p, k);
      used += k;
    }
    p += k;
  }
  // Writes what is left in the last, partly filled chunk; for an empty text that is zero bytes,
  // which write() ignores.
  out.write(chunk, used);
  out.finish();
}

// Locate: 1-based character position of needle in hay from character `start` (0-based),
// 0 when absent.
int64_t locate(const Collation* c, const Text& hay, const Text& needle, int64_t start) {
  // An empty needle is found at position 1 whatever the start, even in an empty hay.
  if (needle.length() == 0) return 1;
  // A negative start counts as 0. prefix_bytes stops at the end of the text, so from is at most
  // hay.length() and the subtraction in the next test cannot wrap.
  uint32_t from = prefix_bytes(c, hay.data(), hay.length(), uint64_t(std::max<int64_t>(start, 0)));
  if (needle.length() > hay.length() - from) return 0;
  int64_t at = find_bytes(c, hay.data(), hay.length(), from, needle.data(), needle.length());
  if (at < 0) return 0;
  // Turns the byte offset into a character position. With one two-byte character before the match,
  // at is 2, one character is counted, and the answer is 2.
  return int64_t(char_count(c, hay.data(), uint32_t(at))) + 1;
}

}  // namespace

// ---- Substrings and lengths ----------------------------------------------------------------

void bif_substr_chars(ExprNode* node) { val_substr_chars(node, database_collation()); }

// Passes no collation where bif_substr_chars passes the database's; that is the whole difference
// between the two.
void bif_substr_bytes(ExprNode* node) { val_substr_chars(node, nullptr); }

void bif_char_length(ExprNode* node) {
  ExprNode* s = str_operand(node, 0);
  if (str_is_null(s)) return str_set_null(node);
  val_set_int_result(node, vbuf_char_count(val_buffer(s), database_collation()));
}

// Reads the length from the buffer directly, so no copy of the text is made and no collation is
// consulted.
void bif_byte_length(ExprNode* node) {
  ExprNode* s = str_operand(node, 0);
  if (str_is_null(s)) return str_set_null(node);
  val_set_int_result(node, val_buffer(s)->length);
}

// Counts over a contiguous copy with cpt_char_count, whereas bif_char_length hands the value
// buffer itself to vbuf_char_count. Without a collation the answer is the byte length.
void bif_char_count_collated(ExprNode* node) {
  ExprNode* s = str_operand(node, 0);
  if (str_is_null(s)) return str_set_null(node);
  const Collation* c = database_collation();
  Text t(s);
  val_set_int_result(node, c != nullptr ? int64_t(cpt_char_count(c, t.data(), t.length())) : t.length());
}

// ---- Single characters -----------------------------------------------------------------------

void bif_ascii(ExprNode* node) {
  ExprNode* s = str_operand(node, 0);
  // NULL and the empty string both answer 0 here, unlike most functions in this group, which turn
  // a NULL operand into NULL.
  if (str_is_null(s) || val_buffer(s)->length == 0) return val_set_int_result(node, 0);
  uint8_t first = val_buffer(s)->first_byte();
  const Collation* c = database_collation();
  // A lead byte of a multi-byte character has no single-byte code of its own, so the answer is
  // NULL.
  if (is_multi_byte(c) && (c->class_bits[first] & CPT_TRAIL_COUNT_MASK) != 0) return str_set_null(node);
  val_set_int_result(node, first);
}

void bif_char(ExprNode* node) {
  ExprNode* n = str_operand(node, 0);
  if (str_is_null(n)) return str_set_null(node);
  int64_t code = val_int_of(n);
  // Only 0 to 255 fit in the one byte of the result; other codes give NULL and are not wrapped, so
  // 256 does not become 0. Code 0 is accepted and yields a string of one zero byte.
  if (code < 0 || code > 255) return str_set_null(node);
  uint8_t byte = uint8_t(code);
  set_bytes_result(node, &byte, 1);
}

// ---- Pieces ---------------------------------------------------------------------------------

void bif_insert_string(ExprNode* node) {
  // The operands are position, text, inserted text. Position is the number of characters that stay
  // in front: 2 with "abcd" and "XY" gives head = 2 and "abXYcd". A negative position inserts at
  // the start, and one past the end appends, because prefix_bytes stops at the text's length.
  if (any_null(node, 3)) return str_set_null(node);
  int64_t position = std::max<int64_t>(0, val_int_of(str_operand(node, 0)));
  Text s(str_operand(node, 1));
  Text ins(str_operand(node, 2));
  if (s.failed() || ins.failed()) return str_set_null(node);
  uint32_t head = prefix_bytes(database_collation(), s.data(), s.length(), uint64_t(position));
  TextOutput out(node, uint64_t(s.length()) + ins.length());
  out.write(s.data(), head);
  out.write(ins.data(), ins.length());
  out.write(s.data() + head, s.length() - head);
  out.finish();
}

void bif_left(ExprNode* node) {
  if (any_null(node, 2)) return str_set_null(node);
  // A negative count is taken as 0 and gives an empty string, not NULL.
  int64_t n = std::max<int64_t>(0, val_int_of(str_operand(node, 1)));
  Text s(str_operand(node, 0));
  if (s.failed()) return str_set_null(node);
  set_bytes_result(node, s.data(), prefix_bytes(database_collation(), s.data(), s.length(), uint64_t(n)));
}

void bif_right(ExprNode* node) {
  if (any_null(node, 2)) return str_set_null(node);
  int64_t n = std::max<int64_t>(0, val_int_of(str_operand(node, 1)));
  Text s(str_operand(node, 0));
  if (s.failed()) return str_set_null(node);
  const Collation* c = database_collation();
  // Works from the front, since characters can be walked forwards only from their lead bytes:
  // "abcde" with n = 2 counts 5, skips 3 characters and leaves "de". Testing n >= total first
  // keeps total - n from wrapping and returns the whole text.
  uint32_t total = char_count(c, s.data(), s.length());
  uint32_t skip = n >= total ? 0 : prefix_bytes(c, s.data(), s.length(), total - uint64_t(n));
  set_bytes_result(node, s.data() + skip, s.length() - skip);
}

void bif_ltrim(ExprNode* node) { trim_with(node, vbuf_ltrim); }
void bif_rtrim(ExprNode* node) { trim_with(node, vbuf_rtrim); }
void bif_trim(ExprNode* node) { trim_with(node, vbuf_trim); }

void bif_repeat(ExprNode* node) {
  if (any_null(node, 2)) return str_set_null(node);
  int64_t n = std::max<int64_t>(0, val_int_of(str_operand(node, 1)));
  Text s(str_operand(node, 0));
  if (s.failed()) return str_set_null(node);
  uint64_t total = uint64_t(s.length()) * uint64_t(n);
  // Writing an empty text does nothing and leaves ok() true, so without this a huge count would
  // spin through the loop for no output.
  if (s.length() == 0) n = 0;
  TextOutput out(node, total);
  for (int64_t i = 0; i < n && out.ok(); ++i) out.write(s.data(), s.length());
  out.finish();
  // With both operands constant the result length is known, so the node's type can declare it:
  // 'ab' repeated 3 times becomes a VARCHAR of 6. A NULL result or a total of 32767 and more
  // leaves the type as it was.
  if ((node->flags & EXPR_NULL) == 0 && (str_operand(node, 0)->flags & EXPR_CONSTANT) != 0 &&
      (str_operand(node, 1)->flags & EXPR_CONSTANT) != 0 && total < 32767) {
    node->type.descriptor = type_descriptor_for(TYPE_VARCHAR);
    node->type.param = uint16_t(total);
  }
}

void bif_space(ExprNode* node) {
  ExprNode* count = str_operand(node, 0);
  if (str_is_null(count)) return str_set_null(node);
  int64_t n = std::max<int64_t>(0, val_int_of(count));
  uint8_t blanks[256];
  std::memset(blanks, ' ', sizeof blanks);
  TextOutput out(node, uint64_t(n));
  // Writes blanks in blocks of 256. For n = 600 left runs 600, 344, 88 and then -168, which ends
  // the loop; the pieces written are 256, 256 and 88.
  for (int64_t left = n; left > 0 && out.ok(); left -= int64_t(sizeof blanks))
    out.write(blanks, uint64_t(std::min<int64_t>(left, sizeof blanks)));
  out.finish();
  // A constant count makes the length known beforehand, so it is declared as the type's length.
  // Larger counts, and a result that failed, leave the declaration alone.
  if ((count->flags & EXPR_CONSTANT) != 0 && n <= 32767 && (node->flags & EXPR_NULL) == 0)
    node->type.param = uint16_t(n);
}

void bif_upper(ExprNode* node) { map_case(node, true); }
void bif_lower(ExprNode* node) { map_case(node, false); }

// ---- Searching ---------------------------------------------------------------------------------

void bif_locate(ExprNode* node) {
  if (any_null(node, 3)) return str_set_null(node);
  int64_t start = node->operand_count > 2 ? val_int_of(str_operand(node, 2)) : 0;
  // The start operand is 1-based and locate() wants it 0-based, so 3 becomes 2. Start 0 stays 0
  // and thus means the same as 1: search from the beginning.
  if (start > 0) start -= 1;
  Text hay(str_operand(node, 0));
  Text needle(str_operand(node, 1));
  if (hay.failed() || needle.failed()) return str_set_null(node);
  val_set_int_result(node, locate(database_collation(), hay, needle, start));
}

// Takes the needle first and the hay second, the reverse of bif_locate, and has no start operand.
void bif_position(ExprNode* node) {
  if (any_null(node, 2)) return str_set_null(node);
  Text needle(str_operand(node, 0));
  Text hay(str_operand(node, 1));
  if (hay.failed() || needle.failed()) return str_set_null(node);
  val_set_int_result(node, locate(database_collation(), hay, needle, 0));
}

void bif_replace(ExprNode* node) {
  if (any_null(node, 3)) return str_set_null(node);
  Text s(str_operand(node, 0));
  Text search(str_operand(node, 1));
  Text repl(str_operand(node, 2));
  if (s.failed() || search.failed() || repl.failed()) return str_set_null(node);
  const Collation* c = database_collation();
  TextOutput out(node, s.length());
  uint32_t from = 0;
  // An empty search text would match at from without moving it, and the loop would not end. It is
  // skipped, so the text comes out unchanged.
  if (search.length() > 0) {
    for (;;) {
      int64_t at = find_bytes(c, s.data(), s.length(), from, search.data(), search.length());
      if (at < 0) break;
      out.write(s.data() + from, uint32_t(at) - from);
      out.write(repl.data(), repl.length());
      // The search resumes behind the match in the source text, so replacements are not searched
      // again and matches do not overlap. Replacing "aa" by "b" in "aaa" matches at 0, moves from
      // to 2 and then copies the last "a", giving "ba".
      from = uint32_t(at) + search.length();
    }
  }
  // Copies the text after the last match, or the whole of it when nothing matched.
  out.write(s.data() + from, s.length() - from);
  out.finish();
}

// ---- Collated comparison and similarity -----------------------------------------------------

void bif_similarity(ExprNode* node) {
  if (any_null(node, 2)) return str_set_null(node);
  Text a(str_operand(node, 0));
  Text b(str_operand(node, 1));
  if (a.failed() || b.failed()) return str_set_null(node);
  val_set_int_result(node, coll_similarity(a.data(), a.data() + a.length(), b.data(), b.data() + b.length(),
                                           database_collation()));
}

void bif_soundex(ExprNode* node) {
  if (any_null(node, 1)) return str_set_null(node);
  Text a(str_operand(node, 0));
  if (a.failed()) return str_set_null(node);
  val_set_int_result(node, coll_soundex(a.data(), a.length(), database_collation()));
}

void bif_soundex_difference(ExprNode* node) {
  if (any_null(node, 2)) return str_set_null(node);
  Text a(str_operand(node, 0));
  Text b(str_operand(node, 1));
  if (a.failed() || b.failed()) return str_set_null(node);
  const Collation* c = database_collation();
  // Both texts are reduced to their soundex codes under the same collation, and the answer comes
  // from comparing those codes, not the texts.
  val_set_int_result(node, coll_soundex_difference(coll_soundex(a.data(), a.length(), c),
                                                   coll_soundex(b.data(), b.length(), c)));
}

void bif_compare_collated(ExprNode* node) {
  if (any_null(node, 2)) return str_set_null(node);
  Text a(str_operand(node, 0));
  Text b(str_operand(node, 1));
  if (a.failed() || b.failed()) return str_set_null(node);
  const int c = coll_compare_sorted(a.data(), a.length(), b.data(), b.length(), database_collation());
  // Just the sign of the comparison is passed on, so callers see exactly -1, 0 or 1 whatever
  // magnitude came back.
  val_set_int_result(node, c < 0 ? -1 : (c > 0 ? 1 : 0));
}

// ---- Pattern index ------------------------------------------------------------------------------

void bif_pattern_index(ExprNode* node) {
  // A missing or NULL operand answers 0, the same as a pattern that is not found, and not NULL.
  if (node->operand_count < 2 || any_null(node, 2)) return val_set_int_result(node, 0);
  Text pattern(str_operand(node, 0));
  if (pattern.failed()) return str_set_null(node);
  const Collation* c = like_collation();
  // The compiled form of any pattern fits in twice its length plus the bound byte.
  const uint32_t size = 2 * pattern.length() + 16;
  uint8_t local[256];
  // Patterns of up to 120 bytes compile on the stack, since 2 * 120 + 16 is 256; longer ones take
  // a heap block.
  uint8_t* compiled = size <= sizeof local ? local : static_cast<uint8_t*>(mem_alloc(size));
  if (compiled == nullptr) return str_set_null(node);
  uint32_t compiled_length = 0;
  uint32_t position = 0;
  int found = 0;
  // The search runs only after a nonzero result from like_compile. Otherwise found stays 0, and
  // the pending-error test below separates a raised error from a plain miss.
  if (like_compile(pattern.data(), pattern.length(), 0, compiled, size, true, &compiled_length, c) != 0)
    found = like_search_value(val_buffer(str_operand(node, 1)), compiled, compiled_length, pattern.data(),
                              pattern.length(), 0, &position, c);
  // Freed before either return below, so both ways out leave no heap block behind.
  if (compiled != local) mem_free(compiled);
  // A pattern that cannot be compiled (an unterminated class) matches nowhere; one that
  // raised an error (a bad escape) leaves the result NULL.
  if (found == 0 && err_pending()) return str_set_null(node);
  // position is a 0-based offset, so a match at the very start answers 1 and leaves 0 free to mean
  // absent.
  val_set_int_result(node, found != 0 ? int64_t(position) + 1 : 0);
}

// ---- Error texts ----------------------------------------------------------------------------------

namespace {
// Formats the state's message into a 512-byte stack buffer, then copies it into the node. A
// negative result from the formatter gives NULL. The length is taken with strlen, so the value
// ends at the first NUL.
void set_error_text(ExprNode* node, const ErrorState* state) {
  char text[512];
  int n = err_format_text(state, text, sizeof text);
  if (n < 0) return str_set_null(node);
  set_bytes_result(node, text, std::strlen(text));
}

// A five-character SQLSTATE packed as the error table packs it: each byte's code minus
// that of "0" (a byte below 10 taken at its own value), 6 bits each, first one highest.
uint32_t pack_sqlstate(const uint8_t* s) {
  // For "42000" the values are 4, 2, 0, 0, 0. The first ends up 24 bits high and the second 18, so
  // the result is 4 * 16777216 + 2 * 262144 = 67633152.
  uint32_t packed = 0;
  for (int i = 0; i < 5; ++i) {
    const uint32_t v = s[i] < 10 ? s[i] : uint32_t(s[i] - '0');
    packed = (packed << 6) | (v & 0x3F);
  }
  return packed;
}
}  // namespace

void bif_error_text(ExprNode* node) {
  ExprNode* code = str_operand(node, 0);
  if (str_is_null(code)) return str_set_null(node);
  const int64_t v = val_int_of(code);
  // The range is checked before narrowing; otherwise a code beyond 32 bits would wrap and find the
  // text of some unrelated error.
  if (v < INT32_MIN || v > INT32_MAX) return str_set_null(node);
  const ErrorTableRow* row = err_row_by_code(int32_t(v));
  if (row == nullptr) return str_set_null(node);
  // The state is a local carrier for the table row, so the text is formatted without raising an
  // error.
  ErrorState state;
  state.row = row;
  set_error_text(node, &state);
}

void bif_error_text_by_state(ExprNode* node) {
  // Without an operand the answer is the text of the connection's last error, or NULL when there
  // is no connection or no such error.
  if (node->operand_count == 0) {
    Connection* connection = op_current_connection();
    const ErrorState* last = connection != nullptr ? conn_last_error(connection) : nullptr;
    if (last == nullptr) return str_set_null(node);
    return set_error_text(node, last);
  }
  ExprNode* s = str_operand(node, 0);
  // A state must be exactly five bytes. This also ensures that the copy into state_text fills the
  // array completely before it is packed.
  if (str_is_null(s) || val_buffer(s) == nullptr || val_buffer(s)->length != 5) return str_set_null(node);
  uint8_t state_text[5];
  val_buffer(s)->copy_out(state_text, 5);
  const ErrorTableRow* row = err_row_by_sqlstate(pack_sqlstate(state_text));
  if (row == nullptr) return str_set_null(node);
  ErrorState state;
  state.row = row;
  set_error_text(node, &state);
}

// ---- Character-set conversion -------------------------------------------------------------------

namespace {
// Bytes of an error argument taken from a converted text.
constexpr uint32_t kShownTextBytes = 64;

// The character set a name stands for: the two fixed names, else a registered name; 0 with
// error 14 raised when the name is not registered.
int charset_of_name(ExprNode* name_node, CharsetRegistry* registry) {
  // The name is copied into a terminated C string because strcasecmp and the registry lookup need
  // one. One byte is kept for the terminator, so names of up to 79 bytes can be looked up.
  char name[80];
  ValueBufferCore* b = val_buffer(name_node);
  const uint32_t length = b != nullptr ? b->length : 0;
  const uint32_t n = std::min<uint32_t>(length, sizeof name - 1);
  if (n > 0) b->copy_out(name, n);
  name[n] = '\0';
  // A name cut to fit the buffer, or one with a NUL inside, names no character set.
  if (n == length && std::strlen(name) == n) {
    // The two fixed names are compared without regard to case and come before the registry, so a
    // registered set of the same name would not be reached through here.
    if (strcasecmp(name, STR_CHARSET_NAME_SERVER) == 0) return srv_charset();
    if (strcasecmp(name, STR_CHARSET_NAME_DATABASE) == 0) {
      Database* db = db_current();
      return db != nullptr ? db_charset(db) : srv_charset();
    }
    const int number = cset_number(registry->find_charset(name));
    if (number != 0) return number;
  }
  // Raised for a name that was cut, contains a NUL or is unknown. The message shows the buffer's
  // content, which for a long name is its first 79 bytes.
  err_raise1(ERR_CHARSET_NOT_SUPPORTED, name);
  return 0;
}
}  // namespace

// Operands are the text, the target set and optionally the source set. The target is resolved
// first, and a failure there returns before the source name is looked at. Without a source operand
// the text is taken to be in the database's set, or the server's when no database is current.
void bif_charset_convert(ExprNode* node) {
  if (any_null(node, 3)) return str_set_null(node);
  CharsetRegistry* registry = srv_charset_registry();
  if (registry == nullptr) return str_set_null(node);
  const int target = charset_of_name(str_operand(node, 1), registry);
  if (target == 0) return str_set_null(node);
  int source;
  if (node->operand_count > 2) {
    source = charset_of_name(str_operand(node, 2), registry);
    if (source == 0) return str_set_null(node);
  } else {
    Database* db = db_current();
    source = db != nullptr ? db_charset(db) : srv_charset();
  }
  Text text(str_operand(node, 0));
  if (text.failed()) return str_set_null(node);
  const CharsetEntry* target_entry = cset_entry(target);
  // Sizes the output for the worst case, in which each input byte becomes a character of the
  // target's full width: 100 bytes at 4 bytes per character need 401. A target without an entry is
  // assumed to need 4, an entry stating 0 counts as 1, and the extra byte keeps the request above
  // zero for an empty text.
  const uint64_t per_char = target_entry != nullptr ? target_entry->bytes_per_char : 4;
  const uint64_t room = uint64_t(text.length()) * std::max<uint64_t>(per_char, 1) + 1;
  // A size beyond 32 bits is treated like failed memory: the result is NULL.
  uint8_t* out = room <= UINT32_MAX ? static_cast<uint8_t*>(mem_alloc(size_t(room))) : nullptr;
  if (out == nullptr) return str_set_null(node);
  CharsetConverter converter(registry, target, source);
  size_t written = 0;
  const int status = converter.convert(out, size_t(room), &written, text.data(), text.length());
  // Characters without a mapping in the target come out as its replacement character, as
  // every conversion of the server does; anything else that went wrong is an error rather
  // than a cut or garbled result.
  if (status != CONV_STATUS_OK && status != CONV_STATUS_LOSSY) {
    mem_free(out);
    // The error shows at most the first 64 bytes of the unconverted text. They are copied and
    // terminated here because Text holds no terminator.
    char shown[kShownTextBytes + 1];
    const uint32_t n = std::min<uint32_t>(text.length(), kShownTextBytes);
    std::memcpy(shown, text.data(), n);
    shown[n] = '\0';
    const char* target_name = target_entry != nullptr ? target_entry->name : "";
    err_raise2(ERR_CHARSET_CONVERSION, shown, target_name);
    return str_set_null(node);
  }
  // The converted bytes are copied into the node's buffer first; the working block can then be
  // freed.
  set_bytes_result(node, out, written);
  mem_free(out);
}

// ---- Result hooks ---------------------------------------------------------------------------------

ExprNode* hook_varchar_of_first(void*, ExprNode* node) {
  // Walks down through pass-through nodes to the operand they wrap and takes its type, so a
  // wrapper does not hide the declared length. A fixed-length character type becomes VARCHAR with
  // the same length parameter. If the walk ends on null, the node keeps its type.
  ExprNode* first = expr_pair(node, 0)->operand;
  while (first != nullptr && first->operand_count > 0 &&
         (first->routine == bif_eval_pass_through || first->routine == bif_eval_pass_through_alt))
    first = expr_pair(first, 0)->operand;
  if (first == nullptr) return node;
  node->type = first->type;
  if (str_type_code_of(first) == TYPE_FIXCHAR) node->type.descriptor = type_descriptor_for(TYPE_VARCHAR);
  return node;
}

ExprNode* hook_char_result(void*, ExprNode* node) {
  // Declares a result length of one.
  node->type.param = 1;
  node->flags |= EXPR_KEEP_NULL;
  return node;
}

ExprNode* hook_null_tolerant(void*, ExprNode* node) {
  node->flags |= EXPR_NULL_TOLERANT;
  return node;
}

ExprNode* hook_keep_null_only(void*, ExprNode* node) {
  node->flags |= EXPR_KEEP_NULL;
  return node;
}

namespace {
// A constant shows itself in either of two ways, by flag or by marker, and the length hooks below
// accept both.
bool is_constant(const ExprNode* n) {
  return (n->flags & EXPR_CONSTANT) != 0 || expr_is_constant_marker(n);
}
bool is_binary_code(int code) {
  return code == TYPE_BINARY || code == TYPE_LONG_BINARY || code == TYPE_BINARY_ALT ||
         code == TYPE_LONG_BINARY_ALT;
}
bool is_long_code(int code) {
  return code == TYPE_LONG_VARCHAR || code == TYPE_LONG_BINARY || code == TYPE_LONG_BINARY_ALT;
}
}  // namespace

ExprNode* hook_type_of_first_through(void*, ExprNode* node) {
  // The same walk as in hook_varchar_of_first, but the type is taken over as it stands, so a
  // fixed-length character type stays fixed.
  ExprNode* first = expr_pair(node, 0)->operand;
  while (first != nullptr && first->operand_count > 0 &&
         (first->routine == bif_eval_pass_through || first->routine == bif_eval_pass_through_alt))
    first = expr_pair(first, 0)->operand;
  if (first != nullptr) node->type = first->type;
  return node;
}

ExprNode* hook_substr_constant_length(void*, ExprNode* node) {
  // With a multi-byte collation a length in characters does not bound the bytes, so the declared
  // type is left alone. The same holds in hook_left_constant_length.
  if (node->operand_count < 3 || is_multi_byte(database_collation())) return node;
  const ExprNode* length = expr_pair(node, 2)->operand;
  if (length == nullptr || !is_constant(length) || str_is_null(length)) return node;
  int64_t n = val_int_of(length);
  // The length may be negative, and its size is what bounds the result. Negating in unsigned
  // arithmetic is defined even for the smallest 64-bit value, where plain negation would overflow.
  uint64_t magnitude = n < 0 ? 0 - uint64_t(n) : uint64_t(n);
  // A long type declares no length (0): the constant length alone bounds the part.
  const bool long_value = is_long_code(str_type_code_of(node));
  if (long_value && magnitude > 32767) return node;
  // The smaller of declared and constant length wins: declared 100 with length -20 gives 20,
  // declared 10 with length 50 gives 10. A long type starts from 32767, so length 500 gives 500.
  uint16_t declared = long_value ? uint16_t(32767) : node->type.param;
  // Whether the type is binary is read from the old descriptor before it is replaced, so binary
  // values stay binary. Long types become their short counterparts here, which the 32767 limit
  // above permits.
  node->type.descriptor = type_descriptor_for(is_binary_code(str_type_code_of(node)) ? TYPE_BINARY : TYPE_VARCHAR);
  node->type.param = uint16_t(std::min<uint64_t>(declared, magnitude));
  return node;
}

ExprNode* hook_left_constant_length(void*, ExprNode* node) {
  if (node->operand_count < 2 || is_multi_byte(database_collation())) return node;
  const ExprNode* count = expr_pair(node, 1)->operand;
  if (count == nullptr || !is_constant(count) || str_is_null(count)) return node;
  int64_t n = val_int_of(count);
  // Constants outside 1 to 32767 do not change the declared length.
  if (n >= 1 && n <= 32767) node->type.param = uint16_t(n);
  return node;
}

// ---- Hooks that add or convert operands ---------------------------------------------------------

namespace {
// Falls back to the default builder when no resolution has set one, so the hooks below need no
// null test.
ExprBuilder* resolving_builder() {
  return op_resolving_builder() != nullptr ? op_resolving_builder() : &g_default_expr_builder;
}
// A builder reports failure either as null or as its own error node, so both must be ruled out
// before a new node is linked in.
bool built(ExprBuilder* b, const ExprNode* n) { return n != nullptr && n != b->error_result(); }

// The node with `extra` as a further last operand. A block has room for two pairs, so a
// node of two or more operands moves to a new block (the hooks run before the node is
// finished and before its pairs are threaded, so nothing points at the old block yet).
ExprNode* with_extra_operand(ExprBuilder* b, ExprNode* node, ExprNode* extra) {
  // Callers must continue with the returned node, since the one passed in may have been freed.
  // Null means the wider block could not be made; the old node is then still intact.
  const uint32_t count = node->operand_count;
  if (count < 2) {
    *expr_pair(node, count) = ExprOperandPair{EXPR_NO_VALUE_LINK, extra};
    node->operand_count = count + 1;
    return node;
  }
  ExprNode* wider = b->new_node(count + 1);
  if (wider == nullptr) return nullptr;
  // The fields and operand pairs are carried over before the old block is freed. heap_free
  // releases just that block, and the operands live on under the new node.
  wider->type = node->type;
  wider->value = node->value;
  wider->flags = node->flags;
  wider->source = node->source;
  wider->value_origin = node->value_origin;
  wider->plan_object = node->plan_object;
  wider->next = node->next;
  wider->routine = node->routine;
  for (uint32_t i = 0; i < count; ++i) *expr_pair(wider, i) = *expr_pair(node, i);
  *expr_pair(wider, count) = ExprOperandPair{EXPR_NO_VALUE_LINK, extra};
  heap_free(node);
  return wider;
}


// Operand 1 converted to long binary; false when the conversion could not be built.
bool first_to_long_binary(ExprBuilder* b, ExprNode* node) {
  ExprOperandPair* pair = expr_pair(node, 0);
  // Nothing to convert counts as success, so false is left to mean a failed build.
  if (pair->operand == nullptr || op_type_code(pair->operand) == TYPE_LONG_BINARY) return true;
  ExprNode* converted = b->convert_to_type(pair->operand, TYPE_LONG_BINARY, true, 0);
  if (!built(b, converted)) return false;
  // The converted node replaces the operand within its pair, so the calling node itself stays in
  // place.
  pair->operand = converted;
  return true;
}
}  // namespace

ExprNode* hook_substr_default_length(void*, ExprNode* node) {
  ExprBuilder* b = resolving_builder();
  // Adds the missing length operand, so that evaluation finds three. For a first operand declared
  // with length 30 the added literal is 30. A call that already has three operands goes straight
  // to the typing step.
  if (node->operand_count == 2) {
    const ExprNode* first = expr_pair(node, 0)->operand;
    int64_t length = first->type.param;
    // A long type declares no length: the rest of the value, however long. A long value
    // known already (a constant) gives its real length.
    if (is_long_code(str_type_code_of(first))) {
      length = INT32_MAX;
      // The masked test demands that EVALUATED is set and NULL is clear, so the buffer is read
      // only for a value that exists already.
      if ((first->flags & (EXPR_EVALUATED | EXPR_NULL)) == EXPR_EVALUATED && val_buffer(first) != nullptr)
        length = val_buffer(first)->length;
    }
    // The clip matters for a known long value, whose 32-bit unsigned length could exceed what the
    // signed literal holds.
    ExprNode* n = b->new_literal_int(int32_t(std::min<int64_t>(length, INT32_MAX)), TYPE_INT, 0);
    if (!built(b, n)) return nullptr;
    node = with_extra_operand(b, node, n);
    if (node == nullptr) return nullptr;
  }
  // The type is set last, on the node that with_extra_operand returned, because the original may
  // have been replaced by then.
  return hook_varchar_of_first(nullptr, node);
}

ExprNode* hook_substr_binary(void* statement, ExprNode* node) {
  // The conversion must come first: the default length is derived from the first operand's type,
  // and as long binary that operand is treated as having no declared length.
  if (!first_to_long_binary(resolving_builder(), node)) return nullptr;
  return hook_substr_default_length(statement, node);
}

ExprNode* hook_to_long_binary(void*, ExprNode* node) {
  if (!first_to_long_binary(resolving_builder(), node)) return nullptr;
  return node;
}

ExprNode* hook_locate_operands(void*, ExprNode* node) {
  const ExprNode* first = expr_pair(node, 0)->operand;
  // The flag is set before an operand is added; should the node move to a wider block, its flags
  // are copied along.
  if (first != nullptr && (first->type.param > 254 || is_long_code(str_type_code_of(first))))
    node->flags |= EXPR_KEEP_NULL;
  // Completes a two-operand call with the literal start 0, which bif_locate reads as a search from
  // the first character.
  if (node->operand_count == 2) {
    ExprBuilder* b = resolving_builder();
    ExprNode* zero = b->new_literal_int(0, TYPE_INT, 0);
    if (!built(b, zero)) return nullptr;
    node = with_extra_operand(b, node, zero);
  }
  return node;
}
