// Keyword table and keyword recognition of the SQL lexer: the 443 keyword texts (eight
// further spellings, then one text per token code 256..690), the two-level hash that
// finds a candidate in one bucket and one slot, keyword bitmaps that turn keywords back
// into names, and the named keyword groups of keyword lists.
//
// Thread-safety: lex_build_keyword_hash and lex_prepare_keyword_groups run once, at
// component initialisation, before any lookup; afterwards the tables are read-only and
// every function here may run on any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sql/token_codes.h"

struct CharClassifier;

inline constexpr int KEYWORD_COUNT = 443;
inline constexpr int KEYWORD_ALIAS_COUNT = 8;       // entries 0..7
inline constexpr int KEYWORD_CODE_OFFSET = 248;     // code = index + 248 for entries 8..442
inline constexpr int KEYWORD_BUCKETS = 449;         // first number from 445 on that is prime
inline constexpr int KEYWORD_SLOTS_MAX = 885;
inline constexpr int KEYWORD_TEXT_MAX = 20;         // the saved-keyword area of the lexer
inline constexpr int KEYWORD_BITMAP_BYTES = 55;     // bit (t mod 8) of byte (t - 256) / 8

struct KeywordEntry {
  const char* text;      // lower case, letters and _ only
  TokenCode code;        // the entry's token code (an alias names the code it stands for)
  const char* evidence;  // which construct writes or reads the code
};

// 55 bytes of bits plus the two bytes that the list parser also clears.
struct KeywordBitmap {
  uint8_t bits[KEYWORD_BITMAP_BYTES + 2];
};

inline bool kw_bitmap_test(const KeywordBitmap* map, TokenCode t) {
  return map != nullptr && t >= TOK_KEYWORD_FIRST && t <= TOK_KEYWORD_LAST &&
         (map->bits[(t - 256) / 8] & (1u << (t % 8))) != 0;
}
inline void kw_bitmap_set(KeywordBitmap* map, TokenCode t) {
  map->bits[(t - 256) / 8] = uint8_t(map->bits[(t - 256) / 8] | (1u << (t % 8)));
}

extern const KeywordEntry g_keyword_table[KEYWORD_COUNT];

struct KeywordHashKey {
  uint32_t bucket;
  uint32_t slot_key;
};

// Hash over the length, at most the first five bytes and the last byte (case-folded by
// OR 0x20). length must be at least 1.
KeywordHashKey lex_keyword_hash(const char* text, size_t length);

// Builds the bucket and slot tables. A slot table that would exceed KEYWORD_SLOTS_MAX is
// reported as a component assertion (never happens with the fixed table; tested).
void lex_build_keyword_hash();
// Builds the bitmaps of the keyword groups named in keyword lists.
void lex_prepare_keyword_groups();
// Slots used by the built hash (for tests and diagnostics).
int lex_keyword_slots_used();

// The dialects in which a reserved keyword (codes 486..690) is reserved: the default
// dialect (parse modes 0 and 4) and the second dialect (modes 5 and 6). A keyword that no
// rule of a dialect's statements reads is not reserved there, so its word is a name in that
// dialect; the codes themselves never change (keyword lists, name quoting and the text
// generator keep treating every code from 486 on as reserved, which reads back in both
// dialects). Codes 256..485 answer 0: they are names wherever no rule expects them.
inline constexpr uint8_t KEYWORD_RESERVED_DIALECT0 = 0x1;
inline constexpr uint8_t KEYWORD_RESERVED_DIALECT1 = 0x2;
inline constexpr uint8_t KEYWORD_RESERVED_BOTH = KEYWORD_RESERVED_DIALECT0 | KEYWORD_RESERVED_DIALECT1;
uint8_t lex_keyword_reserved_dialects(TokenCode t);

// Token code of a keyword text (case-insensitive), or TOK_IDENT when the text is not a
// keyword or the keyword's bit is set in the bitmap.
TokenCode lex_keyword_lookup(const char* text, size_t length, const KeywordBitmap* bitmap);

// Copies the keyword text of token t (NUL-terminated) into buffer, which must hold
// KEYWORD_TEXT_MAX + 1 bytes; answers its length, 0 for a code that is no keyword.
int lex_keyword_text(TokenCode t, char* buffer);

// Comma-separated texts of the keywords whose bit is set; stops early (after the keyword
// just written) when fewer than 21 bytes would remain. Always 0.
int lex_keyword_list_text(const KeywordBitmap* bitmap, char* buffer, size_t capacity);

// Keyword groups: an identifier of the form <prefix><selector><name> in a keyword list.
inline constexpr const char KEYWORD_GROUP_PREFIX[] = "keywords_";  // 9 characters
inline constexpr const char KEYWORD_GROUP_SQL[] = "sql";           // standard SQL levels
inline constexpr const char KEYWORD_GROUP_TDS[] = "tds";           // second dialect levels
// ORs the group named by text (length n) into result; 0 on success, -1 when it names none.
int lex_keyword_group_apply(const char* text, size_t n, KeywordBitmap* result);

// 1 when the name must be quoted to read back as the same name (empty, starts with a
// digit or with $ and a digit, holds a character other than a letter, digit, #, $, @ or _,
// is a reserved keyword, or is longer than 128 bytes).
int lex_name_needs_quotes(const char* name, const CharClassifier* classifier);
