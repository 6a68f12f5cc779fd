// Operations of the character and binary string types.
#include "values/string_types.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/database_services.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/names.h"
#include "runtime/option_services.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "values/client_channel.h"
#include "values/plan_services.h"
#include "values/byte_stream.h"
#include "values/collation.h"
#include "values/expr_node.h"
#include "values/row_frame.h"
#include "values/string_client.h"
#include "values/string_values.h"

namespace {

constexpr uint8_t BLANK = 32;
constexpr uint32_t HOST_TEXT_MAX = 32766;  // most bytes of a NUL-terminated host copy
// Length-prefixed host forms use at most this much of the caller's buffer, and a NUL-terminated
// buffer of this size or more is not filled up with blanks.
constexpr uint32_t HOST_SIZE_CAP = 32767;

// The cast is unchecked, so these helpers may be used only on slots whose pointer is a string
// buffer. A null pointer stays null, and several callers test for that.
ValueBufferCore* buf_of(const ValueSlot* slot) { return static_cast<ValueBufferCore*>(slot->ptr); }
ValueBufferCore* buf_of(const ExprNode* node) { return buf_of(&node->value); }

Connection* current_connection() {
  TaskContext* t = thr_current_task();
  return t != nullptr ? reinterpret_cast<Connection*>(t->connection) : nullptr;
}

// Without a task, a connection or an option set the option counts as off, so callers need no check
// of their own.
bool option_on(int option_number) {
  Connection* c = current_connection();
  OptionSet* o = c != nullptr ? conn_option_set(c) : nullptr;
  return o != nullptr && dbopt_value_word(o, option_number) != 0;
}

// The fallback table for work done without a database. The static initialiser builds it once, on
// the first call; afterwards all callers share the same object, so it must stay unchanged.
const Collation* plain_collation() {
  static const Collation* c = [] {
    static Collation coll;
    cpt_init(&coll);
    cpt_build_case_tables(&coll, nullptr, false, false);
    cpt_finish(&coll, false);
    return &coll;
  }();
  return c;
}

// Maps a difference of any size to the three order codes; memcmp, for instance, promises only the
// sign of its result.
int order_of_difference(int d) { return d > 0 ? TYPE_CMP_GREATER : (d < 0 ? TYPE_CMP_LESS : TYPE_CMP_EQUAL); }

// Gives the bytes that follow a lead byte, so a character takes 1 + trail_count bytes. The class
// bits are ignored for a single-byte collation, which makes every character one byte long there.
uint8_t trail_count(const Collation* c, uint8_t lead) {
  return c->multi_byte ? (c->class_bits[lead] & CPT_TRAIL_COUNT_MASK) : 0;
}

// A character of a multi-byte value compared with the collation: the lead bytes' weights,
// then the lengths (the longer sorts higher), then the trail bytes' raw values.
int compare_mb_chars(const Collation* c, const MbChar& x, const MbChar& y) {
  const uint8_t* w = c->sort_table;
  if (w[x.bytes[0]] != w[y.bytes[0]]) return order_of_difference(int(w[x.bytes[0]]) - int(w[y.bytes[0]]));
  if (x.count != y.count) return order_of_difference(int(x.count) - int(y.count));
  for (int i = 1; i < x.count; ++i)
    if (x.bytes[i] != y.bytes[i]) return order_of_difference(int(x.bytes[i]) - int(y.bytes[i]));
  return TYPE_CMP_EQUAL;
}

// The contiguous bytes of a value when it has them.
const uint8_t* whole(ValueBufferCore* v) {
  // An empty value answers a non-null pointer, so that null means just one thing to the callers:
  // the bytes are not in one piece and must be streamed or copied.
  if (v->length == 0) return reinterpret_cast<const uint8_t*>("");
  return v->contiguous(v->length);
}

// Copies the first n bytes of a value into out (contiguous or not).
uint32_t head_bytes(ValueBufferCore* v, uint8_t* out, uint32_t n) {
  return v->copy_out(out, std::min(n, v->length));
}

uint32_t hash_binary(ValueBufferCore* v, bool pad) {
  uint8_t bytes[STR_SHORT_MAX];
  uint32_t n = head_bytes(v, bytes, STR_SHORT_MAX);
  // Under padding trailing zero bytes do not make a value different, so they must not
  // change its hash either.
  if (pad && v->length <= STR_SHORT_MAX)
    while (n > 0 && bytes[n - 1] == 0) --n;
  return hash_bytes(bytes, n);
}

// Writes a key whose plain byte order matches bin_compare_bytes. Each byte is raised by one so
// that 0 is free to end the key, which puts a shorter value before its extensions: {} gives 0 and
// {0} gives 1, 0. Bytes 254 and 255 have no room to be raised and become the pairs 255, 0 and 255,
// 1. A full buffer ends the key without its closing 0.
uint32_t bin_key_prefix(const uint8_t* p, uint32_t n, bool pad, uint8_t* out, uint32_t length) {
  if (pad)
    while (n > 0 && p[n - 1] == 0) --n;
  uint32_t k = 0;
  for (uint32_t i = 0; i < n && k < length; ++i) {
    uint8_t b = p[i];
    if (b > 253) {
      out[k++] = 255;
      if (k < length) out[k++] = uint8_t(b + 2);
    } else {
      out[k++] = uint8_t(b + 1);
    }
  }
  if (k < length) out[k++] = 0;
  return k;
}

// The next byte of a reader: the window first, the refill only when it is used up.
// Whether every byte from `offset` on is a blank.
bool blanks_from(ValueBufferCore* v, uint32_t offset) {
  // Reads through the stream so that values in several pieces work too. It stops at the first
  // other byte, and a range with nothing in it counts as blank.
  ValueBufferReader r{};
  v->open_reader(&r, offset);
  bool blanks = true;
  uint8_t b;
  while (blanks && vstream_get_byte(&r, &b)) blanks = b == BLANK;
  sbuf_close(&r);
  return blanks;
}

void set_empty_or_null(ExprNode* node) { val_take_buffer(node, vbuf_new_empty(node)); }

// Literal bytes: short ones are copied, longer ones borrowed.
void literal_bytes(ExprNode* node, const uint8_t* bytes, uint32_t n) {
  // A literal declares its own length (hooks size results from declared lengths: SUBSTR's
  // default length, concatenations, LIST), unless its type gave one.
  if (node->type.param == 0) node->type.param = uint16_t(std::min<uint32_t>(n, 32767));
  // The borrowing branch keeps a pointer into the caller's bytes, so a long literal must stay in
  // place as long as a buffer refers to it. A null pointer may come only with n = 0, which takes
  // the copying branch.
  if (n <= STR_SHORT_MAX) {
    val_take_buffer(node, vbuf_new_from_bytes(bytes, n, node));
  } else {
    val_take_buffer(node, BorrowedBytesBuffer::make(bytes, n, node));
  }
}

void put_le16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

// ---- Borrowed bytes --------------------------------------------------------------------------

BorrowedBytesBuffer* BorrowedBytesBuffer::make(const uint8_t* bytes, uint32_t n, void* near) {
  // Only the small header object is allocated; the text itself stays where it is and must outlive
  // the buffer. The result is null when the allocation fails.
  void* block = heap_alloc(near, VBUF_HEAP_TAG, sizeof(BorrowedBytesBuffer));
  if (block == nullptr) return nullptr;
  auto* b = new (block) BorrowedBytesBuffer();
  b->bytes_ = bytes;
  b->length = n;
  return b;
}

// The result is a real copy that no longer depends on the borrowed bytes. A length beyond the end
// is cut to what is there.
ValueBuffer* BorrowedBytesBuffer::truncated_copy(uint32_t n) {
  return vbuf_new_from_bytes(bytes_, std::min(n, length), this);
}
ValueBuffer* BorrowedBytesBuffer::copy_into(void* heap) {
  return vbuf_new_from_bytes(bytes_, length, heap);
}
char* BorrowedBytesBuffer::c_string(uint32_t) { return nullptr; }  // the bytes are not ours
// Walks whole characters, so the answer falls on a character boundary. Without a table only byte
// 32 is a blank; with one, the class bits decide.
uint32_t BorrowedBytesBuffer::leading_blank_bytes(const Collation* table) {
  uint32_t i = 0;
  while (i < length) {
    bool blank = table != nullptr ? (table->class_bits[bytes_[i]] & CPT_CLASS_BLANK) != 0
                                  : bytes_[i] == BLANK;
    if (!blank) break;
    i += 1 + (table != nullptr ? trail_count(table, bytes_[i]) : 0);
  }
  // A blank lead byte at the very end may announce trail bytes that are not there. With length 3,
  // a two-byte blank starting at offset 2 moves i to 4, and the result must still be 3.
  return std::min(i, length);
}
// Scans forwards, because in multi-byte text a byte's role is known only from the lead byte before
// it. last holds the end of the latest non-blank character: for "ab  " it goes 1, 2 and stays at
// 2.
uint32_t BorrowedBytesBuffer::trimmed_length(const Collation* table) {
  uint32_t i = 0, last = 0;
  while (i < length) {
    uint32_t n = 1 + (table != nullptr ? trail_count(table, bytes_[i]) : 0);
    bool blank = table != nullptr ? (table->class_bits[bytes_[i]] & CPT_CLASS_BLANK) != 0
                                  : bytes_[i] == BLANK;
    if (!blank) last = std::min(i + n, length);
    i += n;
  }
  return last;
}
// The const is cast away only to fit the interface. Callers must treat the bytes as read-only,
// since they belong to someone else.
uint8_t* BorrowedBytesBuffer::contiguous(uint32_t) { return const_cast<uint8_t*>(bytes_); }
uint8_t* BorrowedBytesBuffer::data_with_length(uint32_t* count) {
  *count = length;
  return const_cast<uint8_t*>(bytes_);
}
void BorrowedBytesBuffer::open_reader(ValueBufferReader* frame, uint32_t offset) {
  // The whole value is handed over as one window below, so a refill has nothing more to deliver
  // and just clears the frame, which readers see as the end.
  frame->routine = [](StreamFrame* f) { sbuf_clear(f); };
  frame->length = length;
  if (offset >= length) {
    sbuf_clear(frame);
    return;
  }
  frame->current = const_cast<uint8_t*>(bytes_) + offset;
  frame->end = const_cast<uint8_t*>(bytes_) + length;
}
bool BorrowedBytesBuffer::equals_bytes(const void* bytes, uint32_t n) {
  return n == length && std::memcmp(bytes_, bytes, n) == 0;
}
// Returns the number of bytes really copied, which is less than n near the end and 0 from the end
// on. Testing the offset first keeps length - offset from wrapping around.
uint32_t BorrowedBytesBuffer::copy_out_range(uint32_t offset, void* dest, uint32_t n) {
  if (offset >= length) return 0;
  uint32_t k = std::min(n, length - offset);
  std::memcpy(dest, bytes_ + offset, k);
  return k;
}
void BorrowedBytesBuffer::open_writer(ValueBufferWriter* frame) {
  // Borrowed bytes are never written: the writer has no room.
  frame->routine = nullptr;
  frame->buffer = nullptr;
  frame->current = frame->end = nullptr;
  frame->end_position = 0;
  frame->page = nullptr;
}

// ---- Collation, comparison, keys, hashes ---------------------------------------------------

const Collation* str_current_collation() {
  // The answer is never null, so the callers use its tables without a check.
  Database* db = db_current();
  const Collation* c = db != nullptr ? db_collation(db) : nullptr;
  return c != nullptr ? c : plain_collation();
}

bool str_current_padding() {
  Database* db = db_current();
  return db != nullptr && db_blank_padding(db);
}

int str_compare_collated(const Collation* coll, const uint8_t* a, uint32_t la, const uint8_t* b,
                         uint32_t lb, bool pad) {
  const uint8_t* w = coll->sort_table;
  // With padding the loop runs to the longer length and the shorter side supplies blanks, so "ab"
  // equals "ab  ". Without it only the common part is compared, and the lengths decide at the end:
  // "ab" is then less than "ab  ".
  uint32_t n = pad ? std::max(la, lb) : std::min(la, lb);
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t x = i < la ? a[i] : BLANK;
    uint8_t y = i < lb ? b[i] : BLANK;
    if (x == y) continue;
    // Different bytes with the same weight do not end the comparison; this is how letters that the
    // collation treats alike come out equal.
    if (w[x] != w[y]) return order_of_difference(int(w[x]) - int(w[y]));
  }
  if (pad) return TYPE_CMP_EQUAL;
  return la > lb ? TYPE_CMP_GREATER : (la < lb ? TYPE_CMP_LESS : TYPE_CMP_EQUAL);
}

// Compares character by character through readers, which suits multi-byte collations and values
// that are not in one piece. Every way out of the loop is a break, so that both readers are closed
// below.
int str_compare_collated_streams(const Collation* coll, ValueBufferCore* a, ValueBufferCore* b,
                                 bool pad) {
  ValueBufferReader ra{}, rb{};
  a->open_reader(&ra, 0);
  b->open_reader(&rb, 0);
  MbChar x{}, y{};
  MbChar blank{};
  blank.bytes[0] = BLANK;
  blank.count = 1;
  blank.class_bits = coll->class_bits[BLANK];
  int result = TYPE_CMP_EQUAL;
  for (;;) {
    uint32_t nx = sbuf_get_mbchar(&ra, &x, coll);
    uint32_t ny = sbuf_get_mbchar(&rb, &y, coll);
    if (nx == 0 && ny == 0) break;
    if (nx == 0 || ny == 0) {
      if (!pad) {
        result = nx == 0 ? TYPE_CMP_LESS : TYPE_CMP_GREATER;
        break;
      }
      // The exhausted side stands in as a blank for this round only. Its reader keeps returning 0,
      // so the substitution repeats until the other side ends or a difference shows up.
      if (nx == 0) x = blank;
      if (ny == 0) y = blank;
    }
    int c = compare_mb_chars(coll, x, y);
    if (c != TYPE_CMP_EQUAL) {
      result = c;
      break;
    }
  }
  sbuf_close(&ra);
  sbuf_close(&rb);
  return result;
}

int str_compare_values(ValueBufferCore* a, ValueBufferCore* b) {
  const Collation* coll = str_current_collation();
  bool pad = str_current_padding();
  // The byte loop is valid only when each byte is a character and both values are in one piece.
  // Anything else goes to the stream version, which must give the same order.
  if (!coll->multi_byte) {
    const uint8_t* pa = whole(a);
    const uint8_t* pb = whole(b);
    if (pa != nullptr && pb != nullptr) return str_compare_collated(coll, pa, a->length, pb, b->length, pad);
  }
  return str_compare_collated_streams(coll, a, b, pad);
}

// memcmp settles the common part and the length matters only after that. With padding {1} equals
// {1, 0} but is less than {1, 2}; without it {1} is less than both.
int bin_compare_bytes(const uint8_t* a, uint32_t la, const uint8_t* b, uint32_t lb, bool pad) {
  uint32_t n = std::min(la, lb);
  int c = n > 0 ? std::memcmp(a, b, n) : 0;
  if (c != 0) return order_of_difference(c);
  if (la == lb) return TYPE_CMP_EQUAL;
  if (!pad) return la < lb ? TYPE_CMP_LESS : TYPE_CMP_GREATER;
  // The exhausted side supplies zero bytes: the longer one is greater exactly when its
  // rest holds a non-zero byte.
  const uint8_t* rest = la > lb ? a + n : b + n;
  uint32_t k = (la > lb ? la : lb) - n;
  for (uint32_t i = 0; i < k; ++i)
    if (rest[i] != 0) return la > lb ? TYPE_CMP_GREATER : TYPE_CMP_LESS;
  return TYPE_CMP_EQUAL;
}

int bin_compare_streams(ValueBufferCore* a, ValueBufferCore* b, bool pad) {
  ValueBufferReader ra{}, rb{};
  a->open_reader(&ra, 0);
  b->open_reader(&rb, 0);
  int result = TYPE_CMP_EQUAL;
  for (;;) {
    // Both bytes start at 0 in each round, so a side that has ended takes part as zero bytes when
    // padding is on, as in bin_compare_bytes.
    uint8_t x = 0, y = 0;
    bool hx = vstream_get_byte(&ra, &x);
    bool hy = vstream_get_byte(&rb, &y);
    if (!hx && !hy) break;
    if ((!hx || !hy) && !pad) {
      result = hx ? TYPE_CMP_GREATER : TYPE_CMP_LESS;
      break;
    }
    if (x != y) {
      result = x > y ? TYPE_CMP_GREATER : TYPE_CMP_LESS;
      break;
    }
  }
  sbuf_close(&ra);
  sbuf_close(&rb);
  return result;
}

int bin_compare_values(ValueBufferCore* a, ValueBufferCore* b, bool pad) {
  const uint8_t* pa = whole(a);
  const uint8_t* pb = whole(b);
  if (pa != nullptr && pb != nullptr) return bin_compare_bytes(pa, a->length, pb, b->length, pad);
  return bin_compare_streams(a, b, pad);
}

// Fills exactly length bytes with a key for byte-wise comparison and returns how many value bytes
// went into it. With padding, key length 6 and weights equal to the byte values, "ab  " gives 97,
// 98 and four times 32, the same key as "ab", and returns 2.
uint32_t str_sort_key(const Collation* coll, bool pad, uint16_t format_version,
                      ValueBufferCore* value, uint8_t* out, uint32_t length) {
  const uint8_t* w = coll->sort_table;
  uint8_t fill = pad ? w[BLANK] : 0;
  // The sum is formed in 64 bits so that the largest possible length does not wrap to 0. Reading
  // no more than this keeps the cost tied to the key size, not to the size of a long value.
  uint32_t consider = uint32_t(std::min<uint64_t>(value->length, uint64_t{length} + 1));
  uint8_t local[512];
  uint8_t* bytes = consider <= sizeof local ? local : static_cast<uint8_t*>(heap_alloc(nullptr, 1, consider));
  // Without memory for the copy the key is still fully written, as fill bytes only, and the count
  // 0 is returned.
  if (bytes == nullptr) {
    std::memset(out, fill, length);
    return 0;
  }
  consider = value->copy_out(bytes, consider);
  // With padding, trailing characters that sort as the blank do not count.
  uint32_t used = consider;
  if (pad) {
    uint32_t i = 0, last = 0;
    while (i < consider) {
      uint32_t n = 1 + trail_count(coll, bytes[i]);
      // Only a single-byte character can be a blank here. The test is on the weight, not on byte
      // 32, so other characters that sort like the blank are dropped as well.
      if (!(n == 1 && w[bytes[i]] == fill)) last = std::min(i + n, consider);
      i += n;
    }
    used = last;
  }
  bool old_format = format_version >= 33 && format_version <= 35;
  uint32_t k = 0, i = 0;
  while (i < used && k < length) {
    uint8_t lead = bytes[i];
    out[k++] = w[lead];
    uint32_t trail = 0;
    if (coll->multi_byte) {
      // Databases of formats 33 to 35 took the count from the byte after the lead byte.
      uint8_t cls_byte = old_format ? (i + 1 < used ? bytes[i + 1] : 0) : lead;
      trail = trail_count(coll, cls_byte);
    }
    ++i;
    // Trail bytes go in unweighted, matching compare_mb_chars. A character may be cut in the
    // middle when the key is full.
    for (uint32_t t = 0; t < trail && i < used && k < length; ++t) out[k++] = bytes[i++];
  }
  uint32_t consumed = i;
  if (k < length) std::memset(out + k, fill, length - k);
  if (bytes != local) heap_free(bytes);
  return consumed;
}

// Builds a key of variable length whose byte order follows the collated comparison, and returns
// its length. Unlike str_sort_key it ends with a marker of its own instead of fill bytes, so the
// codes have to be shifted to make room for that marker.
uint32_t str_key_bytes(const Collation* coll, bool pad, const uint8_t* value, uint32_t n,
                       uint8_t* out, uint32_t length) {
  const uint8_t* w = coll->sort_table;
  uint32_t k = 0;
  // Bytes beyond the buffer are dropped silently, so the code below can put whole pairs and
  // markers without counting. A full key therefore may lack its end marker.
  auto put = [&](uint8_t b) {
    if (k < length) out[k++] = b;
  };
  uint32_t i = 0;
  if (!pad) {
    while (i < n && k < length) {
      uint8_t lead = value[i++];
      uint8_t wt = w[lead];
      // Weights 0 to 253 become 1 to 254, which leaves 0 for the end. Weights 254 and 255 become
      // the pairs 255, 0 and 255, 1, so they still sort last and in the right order.
      if (wt > 253) {
        put(255);
        put(uint8_t(wt + 2));
      } else {
        put(uint8_t(wt + 1));
      }
      for (uint32_t t = trail_count(coll, lead); t > 0 && i < n; --t) put(value[i++]);
    }
    put(0);
    return k;
  }
  // With padding the end of a value must sort like a blank. The codes around the blank weight are
  // therefore: lower weights unchanged, fill for blanks before something lower, fill + 1 for the
  // end, fill + 2 for blanks before something higher, and fill + 3 upwards for higher weights.
  const uint8_t fill = w[BLANK];
  auto blank_at = [&](uint32_t at) { return trail_count(coll, value[at]) == 0 && w[value[at]] == fill; };
  while (i < n && k < length) {
    if (blank_at(i)) {
      uint32_t run = 0;
      while (i + run < n && blank_at(i + run)) ++run;
      i += run;
      if (i >= n) break;  // trailing blanks never change a key
      uint8_t next = w[value[i]];
      // What follows the run decides whether the value sorts before or after one that ends here.
      // With weights equal to the byte values, "a" gives 99, 33 and "a b" gives 99, 34, 100, 33,
      // so "a" comes first. Before a tab the blank becomes 32, which puts that value ahead of "a".
      uint8_t code = next < fill ? fill : uint8_t(fill + 2);
      for (uint32_t r = 0; r < run; ++r) put(code);
      continue;
    }
    uint8_t lead = value[i++];
    uint8_t wt = w[lead];
    if (wt > fill) {
      // Weight 252 becomes 254, the last single code. From 253 on the weight needs a pair: 253
      // gives 255, 0 and 255 gives 255, 2.
      if (wt > 252) {
        put(255);
        put(uint8_t(wt + 3));
      } else {
        put(uint8_t(wt + 2));
      }
    } else {
      put(wt);
    }
    for (uint32_t t = trail_count(coll, lead); t > 0 && i < n; --t) put(value[i++]);
  }
  put(uint8_t(fill + 1));
  return k;
}

uint32_t str_hash(const Collation* coll, bool pad, ValueBufferCore* value) {
  uint8_t bytes[STR_SHORT_MAX];
  uint32_t n = head_bytes(value, bytes, STR_SHORT_MAX);
  const uint8_t* w = coll->sort_table;
  // Hashing weights instead of bytes gives the same hash to texts that the collation finds equal.
  // Differences beyond the first STR_SHORT_MAX bytes are not seen, so equal hashes still need a
  // comparison.
  for (uint32_t i = 0; i < n; ++i) bytes[i] = w[bytes[i]];
  if (pad) {
    // Filling up to the fixed size makes "a" and "a  " hash alike, as padded comparison calls them
    // equal.
    std::memset(bytes + n, w[BLANK], STR_SHORT_MAX - n);
    n = STR_SHORT_MAX;
  }
  return hash_bytes(bytes, n);
}

// Writes no terminator: the rest of the buffer becomes blanks. The full value length is returned,
// so a result larger than size tells the caller that the text was cut.
uint32_t str_fixchar_host_copy(ValueBufferCore* value, uint8_t* buffer, uint32_t size) {
  uint32_t n = std::min(value->length, size);
  if (size > n) std::memset(buffer + n, BLANK, size - n);
  value->copy_out(buffer, n);
  return value->length;
}

// ---- StringType operations -----------------------------------------------------------------

void StringType::set_params(ExprNode* node, int first, int) const {
  node->type.param = uint16_t(first);
}

uint32_t StringType::read_row(ExprNode* node, RowFrame* frame) const {
  uint8_t n = frame->data[0];
  if (n == STR_LONG_MARK) return frame->read_long(node);
  uint32_t keep = n;
  // A stored value longer than the node's declared length keeps its first bytes; long
  // types and nodes without a declared length keep everything.
  if (!is_long() && node->type.param != 0 && keep > node->type.param) keep = node->type.param;
  val_take_buffer(node, vbuf_new_from_bytes(frame->data + 1, keep, node));
  // The count covers the bytes stored, not those kept, because the caller uses it to reach the
  // next field. A stored length of 10 read into a declared length of 4 keeps 4 bytes and returns
  // 11.
  return uint32_t(n) + 1;
}

// The short form is a length byte and the text; longer values are left to the frame. NULL writes
// the same single 0 byte as an empty string, so these bytes alone cannot tell the two apart.
uint32_t StringType::write_row(ExprNode* node, RowFrame* frame) const {
  ValueBufferCore* v = (node->flags & EXPR_NULL) ? nullptr : buf_of(node);
  uint32_t n = v != nullptr ? v->length : 0;
  if (n > STR_SHORT_MAX) return frame->write_long(node);
  frame->data[0] = uint8_t(n);
  if (n > 0) v->copy_out(frame->data + 1, n);
  return n + 1;
}

uint32_t StringType::skip_row(RowFrame* frame, uint16_t) const {
  uint8_t n = frame->data[0];
  if (n == STR_LONG_MARK) return frame->skip_long();
  return uint32_t(n) + 1;
}

// Must choose between the short and the long form at the same limit as write_row, or the size
// reserved would not fit what is written.
uint32_t StringType::stored_size(ExprNode* node) const {
  ValueBufferCore* v = (node->flags & EXPR_NULL) ? nullptr : buf_of(node);
  uint32_t n = v != nullptr ? v->length : 0;
  if (n <= STR_SHORT_MAX) return n + 1;
  return row_long_reference_size(db_current());
}

// Reads a length byte and the text or, after STR_LONG_MARK, a four-byte little-endian length and
// the text. It returns 0 when the stream ends early or memory runs out.
int StringType::read_stream(ExprNode* node, ByteStream* stream) const {
  uint8_t n = 0;
  if (!stream->read(&n, 1)) return 0;
  node->flags &= ~EXPR_NULL;
  if (n != STR_LONG_MARK) {
    ValueBuffer* b = vbuf_new(node, n);
    if (b == nullptr) {
      val_take_buffer(node, nullptr);
      return 0;
    }
    int ok = 1;
    if (n > 0) {
      uint8_t bytes[STR_SHORT_MAX];
      ok = stream->read(bytes, n);
      if (ok) b->append_bytes(bytes, n);
    }
    val_take_buffer(node, b);
    return ok;
  }
  uint8_t len_bytes[4];
  if (!stream->read(len_bytes, 4)) {
    // The stream ended inside the length: an empty value, and a failed read.
    set_empty_or_null(node);
    return 0;
  }
  uint32_t length = uint32_t(len_bytes[0]) | uint32_t(len_bytes[1]) << 8 |
                    uint32_t(len_bytes[2]) << 16 | uint32_t(len_bytes[3]) << 24;
  ValueBuffer* b = vbuf_new(node, length);
  if (b == nullptr) {
    val_take_buffer(node, nullptr);
    return 0;
  }
  GrowingWriter w;
  gw_open(&w, b, node);
  bool complete = true;
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t byte;
    if (!stream->read(&byte, 1) || !gw_write(&w, &byte, 1)) {
      complete = false;
      break;
    }
  }
  // The writer may have replaced the buffer while growing, so the node takes the one gw_close
  // returns, not b. After a broken read it holds the part that arrived, and the result 0 tells the
  // caller so.
  val_take_buffer(node, gw_close(&w));
  return complete ? 1 : 0;
}

int StringType::write_stream(ExprNode* node, ByteStream* stream) const {
  ValueBufferCore* v = (node->flags & EXPR_NULL) ? nullptr : buf_of(node);
  uint32_t n = v != nullptr ? v->length : 0;
  if (n <= STR_SHORT_MAX) {
    uint8_t bytes[STR_SHORT_MAX];
    if (n > 0) v->copy_out(bytes, n);
    stream->write_counted(bytes, n);
    return 1;
  }
  // A value of 300 bytes starts with the mark and 44, 1, 0, 0, then the text follows in chunks.
  // That makes 305 bytes, the figure stream_size must give.
  uint8_t header[5] = {STR_LONG_MARK, 0, 0, 0, 0};
  store_le32(header + 1, n);
  stream->write(header, 5);
  ValueBufferReader r{};
  v->open_reader(&r, 0);
  uint8_t chunk[512];
  for (size_t k; (k = sbuf_read(&r, chunk, sizeof chunk)) > 0;) stream->write(chunk, k);
  sbuf_close(&r);
  return 1;
}

uint32_t StringType::stream_size(ExprNode* node) const {
  ValueBufferCore* v = (node->flags & EXPR_NULL) ? nullptr : buf_of(node);
  uint32_t n = v != nullptr ? v->length : 0;
  return n <= STR_SHORT_MAX ? n + 1 : n + 5;
}

// The length argument is ignored here: the literal ends at its first zero byte, and a null pointer
// means an empty text.
void StringType::set_literal(ExprNode* node, const uint8_t* bytes, uint32_t) const {
  uint32_t n = bytes != nullptr ? uint32_t(std::strlen(reinterpret_cast<const char*>(bytes))) : 0;
  literal_bytes(node, bytes, n);
}

// Takes the length from the caller, so the literal may contain zero bytes.
void FixCharType::set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const {
  literal_bytes(node, bytes, bytes != nullptr ? length : 0);
}

namespace {
// The literal carries its own length in two bytes, low byte first: 3, 0, 'a', 'b', 'c' is the text
// "abc". The prefix is believed as it stands, so it must match the bytes behind it.
void prefixed16(ExprNode* node, const uint8_t* bytes) {
  if (bytes == nullptr) {
    literal_bytes(node, nullptr, 0);
    return;
  }
  uint32_t n = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8;
  literal_bytes(node, bytes + 2, n);
}
void prefixed32(ExprNode* node, const uint8_t* bytes) {
  if (bytes == nullptr) {
    literal_bytes(node, nullptr, 0);
    return;
  }
  uint32_t n = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
               uint32_t(bytes[3]) << 24;
  literal_bytes(node, bytes + 4, n);
}
}  // namespace

void VarCharType::set_literal(ExprNode* node, const uint8_t* bytes, uint32_t) const {
  prefixed16(node, bytes);
}
void BinaryType::set_literal(ExprNode* node, const uint8_t* bytes, uint32_t) const {
  prefixed16(node, bytes);
}
void BinaryAltType::set_literal(ExprNode* node, const uint8_t* bytes, uint32_t) const {
  prefixed16(node, bytes);
}
void LongVarCharType::set_literal(ExprNode* node, const uint8_t* bytes, uint32_t) const {
  prefixed32(node, bytes);
}
void LongBinaryType::set_literal(ExprNode* node, const uint8_t* bytes, uint32_t) const {
  prefixed32(node, bytes);
}
void LongBinaryAltType::set_literal(ExprNode* node, const uint8_t* bytes, uint32_t) const {
  prefixed32(node, bytes);
}

void StringType::set_bytes(ExprNode* node, const uint8_t* bytes, uint32_t length) const {
  val_set_bytes(node, bytes, length);
}

// No buffer size is passed, so out must have room for the whole value.
void StringType::get_bytes(ExprNode* node, uint8_t* out, uint32_t* out_length) const {
  ValueBufferCore* v = buf_of(node);
  *out_length = v != nullptr ? v->copy_out(out, v->length) : 0;
}

// Returns the size the value needs in the requested form, not the bytes written. The caller
// detects a cut by comparing the result with size, and may pass a size of 0 just to ask.
int StringType::get_host(ExprNode* node, void* buffer, uint32_t size, int host_type) const {
  ValueBufferCore* v = buf_of(node);
  uint32_t len = v != nullptr ? v->length : 0;
  auto* out = static_cast<uint8_t*>(buffer);
  switch (host_type) {
    case TYPE_STRING: {
      Connection* c = current_connection();
      bool pad_flag = c != nullptr && conn_client_blank_padding(c);
      uint32_t needed = len + 1;
      if (type_code_ == TYPE_FIXCHAR && pad_flag) needed = uint32_t(node->type.param) + 1;
      if (size == 0) return int(needed);
      bool option32 = option_on(STR_OPTION_HOST_PAD_RESULT);
      uint32_t copy = std::min(len, HOST_TEXT_MAX);
      if (copy <= size - 1) {
        if (v != nullptr) v->copy_out(out, copy);
        uint32_t end = copy;
        // With client padding a 3-byte text in a 10-byte buffer gets six blanks and the terminator
        // in the last byte.
        if (pad_flag && size < HOST_SIZE_CAP) {
          std::memset(out + copy, BLANK, size - 1 - copy);
          end = size - 1;
        }
        out[end] = 0;
        // The text fitted and only padding is missing, so no cut is reported. For a fixed-length
        // type declared 20, a 3-byte value and size 10, needed is 21 but 10 is returned; with the
        // option on it would be 21.
        if (pad_flag && !option32 && size < needed) return int(size);
        return int(needed);
      }
      if (v != nullptr) v->copy_out(out, size - 1);
      out[size - 1] = 0;
      if (pad_flag && !option32 && v != nullptr) {
        // A cut-off part made only of blanks is no truncation.
        if (blanks_from(v, size - 1)) return int(size);
      }
      return int(needed);
    }
    case TYPE_FIXCHAR:
      if (size == 0 || v == nullptr) return int(len);
      return int(str_fixchar_host_copy(v, out, size));
    case TYPE_VARCHAR:
    case TYPE_BINARY:
    case TYPE_BINARY_ALT: {
      if (size < 2) return int(len + 2);
      size = std::min(size, HOST_SIZE_CAP);
      // The prefix holds the bytes copied, while the result tells the full need. A 5-byte value in
      // a buffer of 6 stores prefix 4 and four bytes and returns 7. The closing zero is a
      // courtesy, written only if a byte is left.
      uint32_t n = std::min(len, size - 2);
      put_le16(out, n);
      if (v != nullptr) v->copy_out(out + 2, n);
      if (2 + n < size) out[2 + n] = 0;
      return int(len + 2);
    }
    case TYPE_LONG_VARCHAR:
    case TYPE_LONG_BINARY:
    case TYPE_LONG_BINARY_ALT: {
      if (size < 4) return int(len + 4);
      uint32_t n = std::min(len, size - 4);
      store_le32(out, n);
      if (v != nullptr) v->copy_out(out + 4, n);
      if (4 + n < size) out[4 + n] = 0;
      return int(len + 4);
    }
    default: {
      char detail[64];
      std::snprintf(detail, sizeof detail, "string host form %d", host_type);
      fatal_internal_error(STR_CHECK_HOST_TYPE, detail);
    }
  }
}

// The node is marked as evaluated and not NULL before any text exists, so the caller must fill the
// bytes itself and stay within the declared length, at most 255.
void* StringType::writable_value(ExprNode* node) const {
  uint32_t n = std::min<uint32_t>(node->type.param, 255);
  ValueBuffer* b = val_prepare_buffer(node, n);
  if (b == nullptr) return nullptr;
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
  return b->data();
}

void StringType::release_value(ExprNode* node) const {
  val_drop_owned(node);
  node->flags = (node->flags | EXPR_NULL) & ~EXPR_EVALUATED;
}

void StringType::reset_value(ExprNode* node, int) const {
  if ((node->flags & EXPR_REUSABLE_BUFFER) && (node->flags & EXPR_OWNS_VALUE)) {
    auto* own = dynamic_cast<ValueBuffer*>(buf_of(node));
    // The buffer may be emptied in place only while this node is its sole holder. convert shares
    // buffers between nodes, and clearing a shared one would wipe the other node's value.
    if (own != nullptr && own->ref_count == 1) {
      own->length = 0;
      node->flags = (node->flags | EXPR_NULL) & ~EXPR_EVALUATED;
      return;
    }
  }
  release_value(node);
}

int StringType::compare(const ValueSlot* a, const ValueSlot* b) const {
  if (is_binary()) return bin_compare_values(buf_of(a), buf_of(b), str_current_padding());
  return str_compare_values(buf_of(a), buf_of(b));
}

// Compares raw bytes without collation or padding, so texts that compare treats as equal may
// differ here.
int StringType::compare_exact(const ValueSlot* a, const ValueSlot* b) const {
  return bin_compare_values(buf_of(a), buf_of(b), false);
}

// Compares against the field inside the row without building a node for it. The calls for short
// fields always pad, whatever the database setting is.
int StringType::compare_stored(const ValueSlot* a, RowFrame* frame) const {
  uint8_t pad_byte = is_binary() ? 0 : BLANK;
  uint8_t n = frame->data[0];
  if (n == STR_LONG_MARK) {
    // The frame compares in-memory buffers; a borrowed value is copied first.
    ValueBufferCore* v = buf_of(a);
    if (auto* b = dynamic_cast<ValueBuffer*>(v)) return frame->compare_long(b, pad_byte);
    ValueBuffer* copy = v->copy_into(nullptr);
    if (copy == nullptr) return TYPE_CMP_EQUAL;
    int r = frame->compare_long(copy, pad_byte);
    ref_release(copy);
    return r;
  }
  ValueBufferCore* v = buf_of(a);
  if (is_binary()) {
    const uint8_t* p = whole(v);
    if (p != nullptr) return bin_compare_bytes(p, v->length, frame->data + 1, n, true);
  }
  const Collation* coll = str_current_collation();
  const uint8_t* p = whole(v);
  if (!coll->multi_byte && p != nullptr)
    return str_compare_collated(coll, p, v->length, frame->data + 1, n, true);
  // Reached when the value is in pieces or the collation is multi-byte. The row bytes are wrapped,
  // not copied, so the wrapper must be released before the frame's data changes.
  BorrowedBytesBuffer* s = BorrowedBytesBuffer::make(frame->data + 1, n, nullptr);
  if (s == nullptr) return TYPE_CMP_EQUAL;
  int r = is_binary() ? bin_compare_streams(v, s, true) : str_compare_collated_streams(coll, v, s, true);
  ref_release(s);
  return r;
}

void StringType::convert(ExprNode* node, ExprNode* operand) const {
  if (operand->flags & EXPR_NULL) {
    val_drop_owned(node);
    node->flags |= EXPR_NULL | EXPR_EVALUATED;
    return;
  }
  ValueBufferCore* src = buf_of(operand);
  uint32_t declared = node->type.param;
  // A declared length of 0 means no limit. With the option on, "abcd" into length 3 raises the
  // error, but "abc  " does not, since only blanks are lost.
  if (!is_long() && declared != 0 && src->length > declared) {
    if (option_on(STR_OPTION_TRUNCATION_ERROR) && !blanks_from(src, declared))
      err_raise(ERR_STRING_TRUNCATED);
    val_take_buffer(node, src->truncated_copy(declared));
    return;
  }
  // The text is shared, not copied. The extra reference is the one the node takes over; without
  // it, releasing either node would free the buffer under the other.
  ref_add(src);
  val_take_buffer(node, src);
}

void StringType::assign(ExprNode* node, ExprNode* source) const {
  if (source->flags & EXPR_NULL) {
    val_drop_owned(node);
    node->flags |= EXPR_NULL | EXPR_EVALUATED;
    return;
  }
  // Unlike convert this makes a separate copy near the target node, so the value does not depend
  // on how long the source lives.
  val_take_buffer(node, buf_of(source)->copy_into(node));
}

// The node must hold a value, since its buffer is used unchecked. A binary key is filled up with
// zeros, and length + 1 is returned when the value did not fit.
uint32_t StringType::key_encode(uint8_t* buffer, uint32_t length, ExprNode* node) const {
  ValueBufferCore* v = buf_of(node);
  if (is_binary()) {
    uint32_t n = v->copy_out(buffer, std::min(v->length, length));
    if (n < length) std::memset(buffer + n, 0, length - n);
    return v->length > length ? length + 1 : n;
  }
  Database* db = db_current();
  return str_sort_key(str_current_collation(), str_current_padding(),
                      db != nullptr ? db_format_version(db) : 0, v, buffer, length);
}

uint32_t StringType::key_prefix(uint8_t* buffer, uint32_t length, ExprNode* node) const {
  ValueBufferCore* v = buf_of(node);
  const uint8_t* p = whole(v);
  ValueBuffer* copy = nullptr;
  // The key builders need the bytes in one piece, so a scattered value is copied for the duration
  // of the call. If that fails, the key has length 0.
  if (p == nullptr) {
    copy = vbuf_copy_near(v, nullptr);
    if (copy == nullptr) return 0;
    p = copy->data();
  }
  uint32_t k = is_binary() ? bin_key_prefix(p, v->length, str_current_padding(), buffer, length)
                           : str_key_bytes(str_current_collation(), str_current_padding(), p,
                                           v->length, buffer, length);
  if (copy != nullptr) ref_release(copy);
  return k;
}

uint32_t StringType::key_prefix_stored(uint8_t* buffer, uint32_t length, RowFrame* frame) const {
  uint8_t n = frame->data[0];
  if (n == STR_LONG_MARK) {
    // A long field is first loaded into a temporary node on the stack. release_value has to run
    // even when no key was built, because the node may own a buffer from read_long.
    ExprNode temp;
    std::memset(&temp, 0, sizeof temp);
    temp.type.descriptor = this;
    frame->read_long(&temp);
    uint32_t k = (temp.flags & EXPR_NULL) || temp.value.ptr == nullptr ? 0 : key_prefix(buffer, length, &temp);
    release_value(&temp);
    return k;
  }
  if (is_binary()) return bin_key_prefix(frame->data + 1, n, str_current_padding(), buffer, length);
  return str_key_bytes(str_current_collation(), str_current_padding(), frame->data + 1, n, buffer,
                       length);
}

// Covers the first STR_SHORT_MAX raw bytes. Unlike hash it ignores collation and padding, so texts
// that compare equal can have different digests.
uint32_t StringType::digest(ExprNode* node) const {
  uint8_t bytes[STR_SHORT_MAX];
  return hash_bytes(bytes, head_bytes(buf_of(node), bytes, STR_SHORT_MAX));
}

uint32_t StringType::hash(ExprNode* node) const {
  if (is_binary()) return hash_binary(buf_of(node), str_current_padding());
  return str_hash(str_current_collation(), str_current_padding(), buf_of(node));
}

double StringType::as_double(ExprNode* node) const {
  ValueBufferCore* v = buf_of(node);
  uint8_t bytes[7];
  uint32_t n = v != nullptr ? head_bytes(v, bytes, 7) : 0;
  if (n == 0) return 0;
  const uint8_t* w = str_current_collation()->sort_table;
  double x = 0;
  // Treats the weights of the first seven bytes as digits of one number. It always uses seven
  // digits, with 0 for missing ones, so that values line up at the front: "ab" becomes w['a'] *
  // base^6 + w['b'] * base^5. Texts that differ only later get the same number.
  for (uint32_t i = 0; i < 7; ++i) x = x * STR_DOUBLE_BASE + (i < n ? w[bytes[i]] : 0);
  return x;
}

double StringType::granularity(int) const { return 1.0; }

char* StringType::jni_signature(const TypeRef*, char* buffer, size_t size) const {
  if (buffer == nullptr || size == 0) return nullptr;
  const char* text = is_binary() ? "[B" : "Ljava/lang/String;";
  // The terminator must fit as well: the binary signature needs 3 bytes and the character one 19.
  // A smaller buffer is left untouched and null is returned.
  if (std::strlen(text) + 1 > size) return nullptr;
  std::snprintf(buffer, size, "%s", text);
  return buffer;
}

// Despite its type, value_address points to a HostValueRecord. The result is 1 when the node
// received a value and 0 for an unsupported host type or a failure.
int StringType::bind_host(ExprNode* node, void** value_address) const {
  const auto* host = reinterpret_cast<const HostValueRecord*>(value_address);
  int t = host->host_type;
  bool characters = t == TYPE_FIXCHAR || t == TYPE_VARCHAR || t == TYPE_LONG_VARCHAR;
  bool bytes = t == TYPE_BINARY || t == TYPE_LONG_BINARY || t == TYPE_JAVA_OBJECT ||
               t == TYPE_BINARY_ALT;
  if (!characters && !bytes) return 0;
  if (host->length == 0) {
    set_empty_or_null(node);
    return (node->flags & EXPR_NULL) ? 0 : 1;
  }
  Connection* c = current_connection();
  // Only character data is converted from the client's character set; binary data must arrive byte
  // for byte.
  CharsetConverter* converter = characters ? vbuf_client_read_converter(c) : nullptr;
  ClientChannel* channel = c != nullptr ? conn_client_channel(c) : nullptr;
  ValueBuffer* b = vbuf_from_client_bytes(static_cast<const uint8_t*>(host->data), host->length,
                                          node, converter, channel);
  val_take_buffer(node, b);
  return b != nullptr ? 1 : 0;
}

int StringType::send_value(Connection* connection, ExprNode* node, uint32_t count,
                           int host_type) const {
  switch (host_type) {
    case TYPE_STRING:
    case TYPE_FIXCHAR:
    case TYPE_VARCHAR:
    case TYPE_LONG_VARCHAR:
    case TYPE_BINARY:
    case TYPE_LONG_BINARY:
    case TYPE_LONG_BINARY_ALT:
    case TYPE_BINARY_ALT:
      break;
    default:
      return 0;
  }
  ValueBufferCore* v = buf_of(node);
  if (v == nullptr) return 0;
  uint32_t limit = count;
  // This form ignores a smaller count and always allows the whole value to go out.
  if (host_type == TYPE_LONG_BINARY_ALT) limit = std::max(limit, v->length);
  // Long values read straight from a column also pass on their row position. The record lives on
  // this stack frame and is valid only during the call below; for other values extra stays null.
  ValueRowPosition position{};
  const ValueRowPosition* extra = nullptr;
  if ((host_type == TYPE_LONG_VARCHAR || host_type == TYPE_LONG_BINARY ||
       host_type == TYPE_LONG_BINARY_ALT) &&
      (node->flags & EXPR_COLUMN_REF) && exec_column_row_position(node, &position)) {
    position.locator = !exec_column_table_excludes_locators(node);
    extra = &position;
  }
  return vbuf_write_to_client(connection, &node->type, v, host_type, limit, extra);
}
