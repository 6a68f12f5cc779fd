// LIKE patterns: compilation of a pattern ("%" any run, "_" any one character, "[...]"
// classes with ranges and "^" negation, an optional escape character) into a compact
// compiled pattern, matching by simulating every pattern position at once (no
// backtracking: each value character is read once), searching for the first match, and
// the index key bounds that a literal prefix gives.
//
// Compiled pattern: one bound byte (how many positions the matcher may hold at once), then
// one item per pattern element:
//   0x01..0x04 n bytes    a literal character of n bytes
//   0x20                  "_"
//   0x40                  "%" (a run of "%" and "_" gives one 0x20 per "_", then one 0x40)
//   0x60 / 0x80 ... 0xC0  class / negated class; members are runs of single characters
//                         (0x60 + n and n bytes for n < 32, else 0x60, n and n bytes) and
//                         ranges (0xA0 + bytes of both ends, then both ends), 0xC0 ends it
// Characters are compared through a collation: the sort weights of their first bytes, then
// their other bytes unsigned, then the longer one is greater. Routines without a collation
// argument use the current database's collation (byte order when there is none).
//
// Thread-safety: compiled patterns are plain bytes; matching reads the value through a
// reader frame that belongs to the calling task. Nothing is shared.
#pragma once

#include <cstddef>
#include <cstdint>

struct Collation;
struct ExprNode;
struct StreamFrame;
class ValueBufferCore;

inline constexpr uint8_t LIKE_ITEM_ANY_ONE = 0x20;
inline constexpr uint8_t LIKE_ITEM_ANY_RUN = 0x40;
inline constexpr uint8_t LIKE_ITEM_CLASS = 0x60;
inline constexpr uint8_t LIKE_ITEM_NOT_CLASS = 0x80;
inline constexpr uint8_t LIKE_MEMBER_RANGE = 0xA0;
inline constexpr uint8_t LIKE_CLASS_END = 0xC0;
// Characters read between two yield points while matching, and tries while searching.
inline constexpr uint32_t LIKE_YIELD_INTERVAL = 50;
// Largest key bound built from a prefix.
inline constexpr uint32_t LIKE_MAX_BOUND = 255;

// The collation the routines below use when none is given: the current database's, or a
// single-byte byte-order collation when the task has no database.
const Collation* like_collation();

// Compiles a pattern; 1 on success (with *out_length set), 0 on failure: an unterminated
// class (no error), a bad escape (error 248) or a buffer too small (error 272).
int like_compile(const uint8_t* pattern, uint32_t length, uint8_t escape, uint8_t* out, uint32_t size,
                 bool strip_prefix, uint32_t* out_length, const Collation* coll = nullptr);
// Bytes of the pattern's literal prefix (up to the first "%", "_", "[" or escape).
uint32_t like_literal_prefix_length(const uint8_t* pattern, uint32_t length, uint8_t escape,
                                    const Collation* coll = nullptr);

// 1 when the characters still to be read from the reader match the compiled pattern.
int like_run_pattern(StreamFrame* reader, const uint8_t* compiled, uint32_t compiled_length,
                     const Collation* coll = nullptr);
// The value node's text against the compiled pattern held by `pattern_node`.
int like_match_value(ExprNode* value, ExprNode* pattern_node);
// The same over bytes in memory (a value held outside a node).
int like_match_bytes(const uint8_t* text, uint32_t length, const uint8_t* compiled, uint32_t compiled_length,
                     const Collation* coll = nullptr);
// First match of a pattern in a value: 1 and *out_position = characters before it, or 0.
// `compiled` is the pattern compiled with the prefix stripped.
int like_search_value(ValueBufferCore* value, const uint8_t* compiled, uint32_t compiled_length,
                      const uint8_t* pattern, uint32_t pattern_length, uint8_t escape, uint32_t* out_position,
                      const Collation* coll = nullptr);

// Compares two characters (a and b hold whole characters of a_length and b_length bytes):
// negative, 0 or positive.
int like_compare_chars(const Collation* coll, const uint8_t* a, uint32_t a_length, const uint8_t* b,
                       uint32_t b_length);
struct LikeCharKey {
  uint8_t count;
  uint8_t bytes[4];
};
int like_compare_char_keys(const Collation* coll, const LikeCharKey& a, const LikeCharKey& b);

// Neighbours by weight among the bytes 1..255: the byte of the largest weight below the
// given one's (not below the lowest), or of the smallest weight above it (not above the
// highest). False when there is none.
bool collation_prev_char(const Collation* coll, uint8_t byte, uint8_t* out);
bool collation_next_char(const Collation* coll, uint8_t byte, uint8_t* out);

// Key bounds of a literal prefix, written to out (size at least min(prefix + 16, 255)).
// Upper: the smallest key above every value that begins with the prefix; lower: the prefix,
// or with `widen` a key just below every such value. Answer the key length, or 0 when
// there is no such bound.
uint32_t like_upper_bound(const Collation* coll, const uint8_t* prefix, uint32_t length, uint8_t* out,
                          uint32_t size);
uint32_t like_lower_bound(const Collation* coll, const uint8_t* prefix, uint32_t length, bool widen,
                          uint8_t* out, uint32_t size);

// ---- evaluation routines ----
// The compiled pattern (operand 1 pattern, operand 2 optional one-byte escape text).
void bif_eval_like_pattern_code(ExprNode* node);
void bif_eval_like_pattern_code_stripped(ExprNode* node);
// The predicate: operand 1 the value, operand 2 the compiled pattern node.
void bif_eval_like(ExprNode* node);
// Key bounds: operand 1 the pattern, operand 2 the optional escape text.
void bif_eval_like_lower_bound(ExprNode* node);
void bif_eval_like_upper_bound(ExprNode* node);
// Result hook of the compiled-pattern node.
ExprNode* bif_like_pattern_code_type(void* statement, ExprNode* node);
