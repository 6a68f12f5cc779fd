// The database file header: the 360-byte header in the first page of every file of a
// database (main file, further files, transaction log, temporary and overlay files). It
// names the format and version, the page size, the database the file belongs to (stamp),
// the log position that ties the files together, the option and feature words, the cipher
// kind with a value that proves a key right, and the database's names. This module reads,
// validates and writes it field by field (little-endian, byte-exact) and decodes it into
// DbFileInfo, the form the rest of the engine reads.
//
// Every field offset read here lies inside the 360 bytes; lengths and shifts read from a
// header (page-size shift, name texts) are checked before use.
//
// Thread-safety: none needed; a header buffer and a DbFileInfo belong to one caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/page_cipher.h"

struct OsFile;

constexpr uint32_t HDR_SIZE = 360;
constexpr uint32_t HDR_MAGIC = 0xDA7ABA5E;
constexpr uint32_t HDR_MAGIC_ALTERNATE = 0xDA7ABD55;  // the magic plus 759
constexpr uint16_t HDR_VERSION_MIN = 10;
constexpr uint16_t HDR_VERSION_CURRENT = 41;
constexpr uint16_t HDR_VERSION_STORED_OTHER = 50;  // a stored 50 reads as 1000
constexpr uint16_t HDR_VERSION_OTHER_FORMAT = 1000;
constexpr uint16_t HDR_VERSION_COMPRESSED = 0x8000;
constexpr uint32_t HDR_MIN_PAGE_SHIFT = 10;
constexpr uint32_t HDR_MAX_PAGE_SHIFT = 15;

// Page tags: the page-number base of the file a header belongs to.
constexpr uint32_t HDR_TAG_MAIN = 0x00000000;
constexpr uint32_t HDR_TAG_LOG = 0xD0000000;
constexpr uint32_t HDR_TAG_OVERLAY = 0xE0000000;
constexpr uint32_t HDR_TAG_TEMPORARY = 0xF0000000;

// Field offsets from the start of the page.
constexpr uint32_t HDR_OFF_TAG = 0;
constexpr uint32_t HDR_OFF_PAGE_TYPE = 4;
constexpr uint32_t HDR_OFF_ENTRY_COUNT = 6;
constexpr uint32_t HDR_OFF_USABLE_SIZE = 8;
constexpr uint32_t HDR_OFF_CHAIN_1 = 10;
constexpr uint32_t HDR_OFF_CHAIN_2 = 14;
constexpr uint32_t HDR_OFF_OWNER_TABLE = 18;
constexpr uint32_t HDR_OFF_MAGIC = 20;
constexpr uint32_t HDR_OFF_VERSION = 24;
constexpr uint32_t HDR_OFF_PAGE_SHIFT = 26;
constexpr uint32_t HDR_OFF_PAGE_COUNT = 28;
constexpr uint32_t HDR_OFF_VALUE_K = 32;
constexpr uint32_t HDR_OFF_VALUE_L = 36;
constexpr uint32_t HDR_OFF_OLD_LOG_POSITION = 38;
constexpr uint32_t HDR_OFF_STAMP = 42;
constexpr uint32_t HDR_OFF_NAME = 46;
constexpr uint32_t HDR_NAME_BYTES = 40;
constexpr uint32_t HDR_OFF_FILE_WORDS = 86;
constexpr uint32_t HDR_OFF_CHECKPOINT_STAMP = 150;
constexpr uint32_t HDR_OFF_FEATURES = 154;
constexpr uint32_t HDR_OFF_DATABASE_VALUE = 158;
// The database value holds the database's collation id (signed 16 bits; 0 the default
// collation). Files made before the id was kept carry 0 there: they open with the default.
constexpr uint32_t HDR_OFF_COLLATION_ID = HDR_OFF_DATABASE_VALUE;
constexpr uint32_t HDR_OFF_VALUE_A = 172;
constexpr uint32_t HDR_OFF_VALUE_B = 176;
constexpr uint32_t HDR_OFF_VALUE_C = 180;
constexpr uint32_t HDR_OFF_LOG_POSITION = 182;
constexpr uint32_t HDR_OFF_VALUE_D = 190;
constexpr uint32_t HDR_OFF_VALUE_E = 194;
constexpr uint32_t HDR_OFF_SECOND_PAGE_COUNT = 198;
constexpr uint32_t HDR_OFF_VALUE_F = 204;
constexpr uint32_t HDR_OFF_VALUE_G = 212;
constexpr uint32_t HDR_OFF_EXT_OPTIONS = 220;
constexpr uint32_t HDR_OFF_CIPHER_KIND = 236;
constexpr uint32_t HDR_OFF_VALUE_H = 240;
constexpr uint32_t HDR_OFF_BITMAP_ROOTS = 248;
constexpr uint32_t HDR_OFF_KEY_CHECK = 312;
constexpr uint32_t HDR_OFF_VALUE_M = 328;
constexpr uint32_t HDR_OFF_VALUE_I = 336;
constexpr uint32_t HDR_OFF_VALUE_J = 344;
constexpr uint32_t HDR_OFF_TAIL_WORDS = 336;

constexpr uint16_t HDR_PAGE_TYPE_NEW_HEADER = 0x41;  // header page type 1 with the new flag
constexpr uint32_t DB_STAMP_ENCRYPTED = 0x1;

// Feature word.
constexpr uint32_t HDR_FEATURE_FORMAT25 = 0x20;
constexpr uint32_t HDR_FEATURE_NAMES_PAGE = 0x40;
constexpr uint32_t HDR_FEATURE_SECOND_PAGE_COUNT = 0x80;
constexpr uint32_t HDR_FEATURE_COMPONENTS = 0x100;
constexpr uint32_t HDR_FEATURE_EXTENDED_OPTIONS = 0x400;

// Extended option word 0.
constexpr uint32_t HDR_EXT0_SIZED_FREE_LIST = 0x1;
constexpr uint32_t HDR_EXT0_CIPHERS = 0x40;
constexpr uint32_t HDR_EXT0_TABLE_PAGE_COUNT = 0x80;
constexpr uint32_t HDR_EXT0_PAGE_BITMAPS = 0x100;
constexpr uint32_t HDR_EXT0_JOURNAL = 0x200;
// 0x400 is the database's capture-tables capability (catalog/database_flags.h DBCAP_CAPTURE),
// kept in this word by the catalog; the file layer leaves it alone.
constexpr uint32_t HDR_EXT0_VALUE_M = 0x8000;
constexpr uint32_t HDR_EXT0_TAIL_WORDS = 0x10000;

// File words of the main header.
constexpr uint32_t HDR_FILE_WORD_CHANGED = 0x80000000;

// The decoded header.
struct DbFileInfo {
  uint32_t stamp;                  // +42
  uint32_t page_size;
  uint32_t usable_page_size;       // page size - 20
  uint16_t format_version;         // 50 read as 1000
  uint32_t features;               // format 25 reports 0x20 in addition
  uint16_t database_value;         // +158
  uint16_t value_c;                // +180; 0 before format 32
  uint32_t value_a;                // +172; -1 before format 32
  uint32_t value_b;                // +176
  uint32_t value_d;                // +190
  uint32_t value_e;                // +194
  uint64_t log_position;           // +182
  uint64_t expected_log_position;  // set by the database before log headers are checked
  uint32_t compressed;             // 1 when bit 15 of +24 is set
  uint64_t value_f;                // +204; -1 before format 38
  uint64_t value_g;                // +212; -1 before format 41
  uint32_t ext_options[4];         // +220
  uint32_t cipher_kind;            // +236
  uint32_t cipher_block_size;      // 16 for AES and libraries, 0 for the scrambler
  PageCipher* cipher;              // owned; nullptr when the database is not enciphered
  uint32_t tail_words[6];          // +336; -1 each without HDR_EXT0_TAIL_WORDS
};

void dbinfo_init(DbFileInfo* info);
// Destroys the cipher.
void dbinfo_release(DbFileInfo* info);
// Releases a file information record when the scope ends.
struct DbFileInfoRelease {
  DbFileInfo* info;
  ~DbFileInfoRelease() { dbinfo_release(info); }
};

// Validates a header in the caller's copy (rewriting a stored version 50 as 1000 and, for
// format 20 and below, widening +38 into +182). 0 or a DbFileResult.
int32_t hdr_check(DbFileInfo* info, uint8_t* header, uint32_t tag1, uint32_t tag2,
                  bool alternate_magic);
// Fills every field of info and creates its cipher when the database is enciphered and
// info has none yet. key_text may be nullptr. The caller wipes its key text after use.
// A refused header leaves info partly filled, without a cipher created by this call.
int32_t hdr_decode(DbFileInfo* info, const uint8_t* header, const char* key_text);
// Reads the first 360 bytes of file, hdr_check, puts the file's date-time word at +20
// (except for overlay headers) and checks the stamp against info's.
int32_t hdr_read_and_check(DbFileInfo* info, uint8_t* header, OsFile* file, uint32_t tag1,
                           uint32_t tag2, bool alternate_magic);
int32_t hdr_open_main(OsFile* file, DbFileInfo* info, uint8_t* header, bool alternate_magic,
                      bool compressed_allowed, const char* key_text);
// hdr_check without info and without the alternate magic, then hdr_decode.
int32_t hdr_check_and_decode(DbFileInfo* info, uint8_t* header, const char* key_text);
// The four extended option words a header decodes to (no cipher involved).
void hdr_decode_ext_options(const uint8_t* header, uint32_t words_out[4]);

// Builds a new header page (page_size bytes of info) for a file with the given tag.
// For a log-file header info's expected log position becomes its log position.
void hdr_build(uint8_t* page, DbFileInfo* info, uint16_t database_format_version, uint32_t tag);
// Writes the engine values K and L and the database values kept in info into a header.
void hdr_store_values(const DbFileInfo* info, uint8_t* header, uint32_t value_k, uint16_t value_l);
// Marks a header page (page 0 of the main file, fixed for update by the caller) as the
// current format: the magic and version 41, keeping the compressed bit.
void hdr_stamp_current_format_page(uint8_t* page);

// Recognisers of the file-kind detection. false for fewer bytes than the fields they read;
// fewer than 4 bytes is internal error 200800.
bool hdr_is_builtin_format(const uint8_t* first, size_t length, uint32_t* page_shift_out,
                           uint32_t* components_out);
bool hdr_is_other_format(const uint8_t* first, size_t length, uint32_t* page_shift_out,
                         uint32_t* components_out);

// Names. Inline form: the first name at +46 (at most 39 characters).
int32_t hdr_names_get_inline(const uint8_t* header, const char** first_out, const char** second_out);
int32_t hdr_names_set_inline(uint8_t* header, const char* first_name);
// Names page (page type 7): two NUL-terminated texts after the 20-byte page header, within
// the usable size. get points into the page.
int32_t hdr_names_page_get(const uint8_t* page, uint32_t usable_size, const char** first_out,
                           const char** second_out);
int32_t hdr_names_page_set(uint8_t* page, uint32_t usable_size, const char* first_name,
                           const char* second_name);
int32_t hdr_names_replace(uint8_t* page, const char* new_text, uint32_t usable_size, int which);
// The same on two texts at the start of any bounded area.
int32_t hdr_text_replace(uint8_t* area, uint32_t size, const char* new_text, int which);

// Field accessors offered through the provider.
uint16_t hdr_get_version(const uint8_t* header);
uint16_t hdr_set_version(uint8_t* header, uint16_t version);  // answers the old word
int16_t hdr_get_collation_id(const uint8_t* header);
void hdr_set_collation_id(uint8_t* header, int16_t collation_id);
bool hdr_feature_test(const uint8_t* header, uint32_t mask);
void hdr_feature_set(uint8_t* header, uint32_t mask);
void hdr_feature_clear(uint8_t* header, uint32_t mask);
void hdr_set_ext_options(uint8_t* header, const uint32_t words[4]);
uint32_t hdr_file_word(const uint8_t* header, uint32_t n);
void hdr_set_file_word(uint8_t* header, uint32_t n, uint32_t value);
bool hdr_file_word_flag(const uint8_t* header, uint32_t n, uint32_t flag);
void hdr_file_word_set_flag(uint8_t* header, uint32_t n, uint32_t flag, bool on);
uint64_t hdr_get_log_position(const uint8_t* header);
void hdr_set_log_position(uint8_t* header, uint64_t position);
uint64_t hdr_get_value_f(const uint8_t* header);
void hdr_set_value_f(uint8_t* header, uint64_t value);
uint64_t hdr_get_value_h(const uint8_t* header);
void hdr_set_value_h(uint8_t* header, uint64_t value);
uint64_t hdr_get_value_i(const uint8_t* header);
void hdr_set_value_i(uint8_t* header, uint64_t value);
uint64_t hdr_get_value_j(const uint8_t* header);
void hdr_set_value_j(uint8_t* header, uint64_t value);
void hdr_set_second_page_count(uint8_t* header, uint32_t count);

// The header fields a change keeps across the restore of the checkpoint's page images: the
// format version word, the feature bits below, the extended option words, the collation id
// and, with extended option 0x8000, value M. Only changed by their writers (a newer format,
// a capability added, the collation set), synced before the change is reported done, and
// never undone by a rollback, so the
// restore after a crash puts them back as the file holds them now instead of as the
// checkpoint had them (a table replayed from the log may need them).
inline constexpr uint32_t HDR_FEATURES_KEPT_BY_RESTORE = HDR_FEATURE_FORMAT25 | HDR_FEATURE_EXTENDED_OPTIONS;
// Copies those fields of `current` (the main header as its file holds it) into `image` (the
// checkpoint's image of the same header page about to be put back).
void hdr_keep_changed_fields(uint8_t* image, const uint8_t* current);
// 0 only when the feature is set and the stored count equals count.
int hdr_second_page_count_differs(const uint8_t* header, uint32_t count);

// Internal-error numbers of this module.
constexpr uint32_t CHECK_HDR_SHORT_RECOGNISE = 200800;
constexpr uint32_t CHECK_HDR_FILE_WORD = 200801;
