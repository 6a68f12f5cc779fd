/*
 * Reads, checks, decodes and builds the 360-byte header at the start of a database file, working
 * on raw bytes in a caller's buffer. On opening, the bytes pass through hdr_check, which may
 * rewrite old forms in place, and then through hdr_decode, which fills a DbFileInfo and, for an
 * enciphered database, proves the key before it keeps a cipher. hdr_build goes the other way, from
 * a DbFileInfo to a new page, and has to write the key proof and feature bits that hdr_decode
 * later looks for. The remaining functions change single fields or the name texts of a header
 * already in memory. Nothing is shared between calls: all state lies in the buffer and the
 * DbFileInfo passed in.
 */
#include "cache/db_header.h"

#include <cstring>

#include "cache/dbfile_result.h"
#include "cache/os_file.h"
#include "runtime/fatal_error.h"

namespace {

// Names pages start their texts after this many bytes, and the usable page size is the page size
// less this.
constexpr uint32_t PAGE_HEADER_BYTES = 20;

// Fields are put together byte by byte because some, such as the stamp at +42, are not aligned to
// their size; it also keeps the file format independent of the machine's byte order.
inline uint16_t get16(const uint8_t* p, uint32_t off) {
  return static_cast<uint16_t>(p[off] | p[off + 1] << 8);
}
inline uint32_t get32(const uint8_t* p, uint32_t off) {
  // Each byte is widened before its shift; a byte of 0x80 or more shifted left by 24 as a plain
  // int would reach the sign bit.
  return static_cast<uint32_t>(p[off]) | static_cast<uint32_t>(p[off + 1]) << 8 |
         static_cast<uint32_t>(p[off + 2]) << 16 | static_cast<uint32_t>(p[off + 3]) << 24;
}
inline uint64_t get64(const uint8_t* p, uint32_t off) {
  return static_cast<uint64_t>(get32(p, off)) | static_cast<uint64_t>(get32(p, off + 4)) << 32;
}
inline void put16(uint8_t* p, uint32_t off, uint16_t v) {
  p[off] = static_cast<uint8_t>(v);
  p[off + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(uint8_t* p, uint32_t off, uint64_t v) {
  put32(p, off, static_cast<uint32_t>(v));
  put32(p, off + 4, static_cast<uint32_t>(v >> 32));
}

// Bits 0-14 of a version word, a stored 50 read as 1000.
inline uint16_t version_of(uint16_t word) {
  uint16_t v = word & 0x7FFF;
  return v == HDR_VERSION_STORED_OTHER ? HDR_VERSION_OTHER_FORMAT : v;
}

inline bool page_shift_valid(uint32_t shift) {
  return shift >= HDR_MIN_PAGE_SHIFT && shift <= HDR_MAX_PAGE_SHIFT;
}

const void* find_nul(const uint8_t* from, const uint8_t* end) {
  // An empty range answers nullptr, as a missing terminator does, so callers need only one test
  // and a negative difference never becomes a huge size.
  return from < end ? std::memchr(from, 0, static_cast<size_t>(end - from)) : nullptr;
}

}  // namespace

// Overwrites the cipher pointer without destroying what it points to, so a record that already
// owns a cipher must go through dbinfo_release first.
void dbinfo_init(DbFileInfo* info) {
  std::memset(static_cast<void*>(info), 0, sizeof *info);
  info->cipher = nullptr;
}

void dbinfo_release(DbFileInfo* info) { info->cipher = cipher_destroy(info->cipher); }

// The tests run from identity to detail: tag, magic, version, page size, and last the log
// position. The caller's buffer can already be changed when an error is answered, since a stored
// version 50 is rewritten before the first test.
int32_t hdr_check(DbFileInfo* info, uint8_t* header, uint32_t tag1, uint32_t tag2,
                  bool alternate_magic) {
  uint16_t word = get16(header, HDR_OFF_VERSION);
  uint16_t version = word & 0x7FFF;
  if (version == HDR_VERSION_STORED_OTHER) {
    version = HDR_VERSION_OTHER_FORMAT;
    // Only the low 15 bits are replaced, so a compressed file stays marked: 0x8032 (50 with bit
    // 15) becomes 0x83E8 (1000 with bit 15).
    put16(header, HDR_OFF_VERSION, static_cast<uint16_t>((word & HDR_VERSION_COMPRESSED) | version));
  }
  uint32_t tag = get32(header, HDR_OFF_TAG);
  if (tag != tag1 && tag != tag2) return DBFILE_NOT_DATABASE;
  // Overlay headers are known by their tag alone; their magic is not looked at.
  if (tag != HDR_TAG_OVERLAY &&
      get32(header, HDR_OFF_MAGIC) != (alternate_magic ? HDR_MAGIC_ALTERNATE : HDR_MAGIC))
    return DBFILE_NOT_DATABASE;
  // The upper bound is 41, so a header of the other format, 1000 and up, is refused here,
  // including one just rewritten from 50.
  if (version < HDR_VERSION_MIN || version > HDR_VERSION_CURRENT) return DBFILE_BAD_VERSION;
  // The page size is a shift: anything outside 1 KB to 32 KB is no header of ours.
  if (!page_shift_valid(get16(header, HDR_OFF_PAGE_SHIFT))) return DBFILE_NOT_DATABASE;
  // Old formats hold a 32-bit log position at +38. It is widened into the 64-bit field before the
  // comparison below, which reads only that field.
  if (version <= 20) {
    put32(header, HDR_OFF_LOG_POSITION, get32(header, HDR_OFF_OLD_LOG_POSITION));
    put32(header, HDR_OFF_LOG_POSITION + 4, 0);
  }
  // A log file must stand at the position info already has or at the expected one. With 100 and
  // 200, a header at 100 or 200 passes, 50 is older, 250 is newer and 150 lies between.
  if (info != nullptr && tag == HDR_TAG_LOG) {
    uint64_t p = get64(header, HDR_OFF_LOG_POSITION);
    uint64_t a = info->log_position;
    uint64_t b = info->expected_log_position;
    if (p == a || p == b) {
      // Accepting the expected position moves info on to it, so a log header checked later with
      // the old position counts as older: after 200 is taken, 100 is refused.
      info->log_position = p;
    } else if (p < a) {
      return DBFILE_LOG_OLDER;
    } else if (p > b) {
      return DBFILE_LOG_NEWER;
    } else {
      return DBFILE_LOG_BETWEEN;
    }
  }
  return DBFILE_OK;
}

// Expects a header that hdr_check has passed, as both callers here ensure; only the page shift is
// tested again, since it sets the page size. Plain fields are filled first because the cipher part
// needs the stamp, the option words and the cipher kind from them.
int32_t hdr_decode(DbFileInfo* info, const uint8_t* header, const char* key_text) {
  uint32_t shift = get16(header, HDR_OFF_PAGE_SHIFT) & 0xFF;
  if (!page_shift_valid(shift)) return DBFILE_NOT_DATABASE;
  uint16_t word = get16(header, HDR_OFF_VERSION);
  uint16_t version = version_of(word);
  info->stamp = get32(header, HDR_OFF_STAMP);
  // A shift of 12 gives pages of 4096 bytes, of which 4076 are usable.
  info->page_size = 1u << shift;
  info->usable_page_size = info->page_size - PAGE_HEADER_BYTES;
  info->format_version = version;
  info->compressed = (word & HDR_VERSION_COMPRESSED) != 0 ? 1 : 0;
  info->log_position = get64(header, HDR_OFF_LOG_POSITION);
  info->database_value = get16(header, HDR_OFF_DATABASE_VALUE);
  // Formats before 32 do not have these five fields, so their bytes are not read and fixed values
  // stand in.
  if (version >= 32) {
    info->value_c = get16(header, HDR_OFF_VALUE_C);
    info->value_a = get32(header, HDR_OFF_VALUE_A);
    info->value_b = get32(header, HDR_OFF_VALUE_B);
    info->value_d = get32(header, HDR_OFF_VALUE_D);
    info->value_e = get32(header, HDR_OFF_VALUE_E);
  } else {
    info->value_c = 0;
    info->value_a = info->value_b = info->value_d = info->value_e = 0xFFFFFFFFu;
  }
  bool other = version >= HDR_VERSION_OTHER_FORMAT;
  // The two format families number their versions separately, so each has its own threshold: 41
  // and 1007 read the field, while 40 and 1006 get all ones.
  info->value_g = (other ? version >= 1007 : version >= 41) ? get64(header, HDR_OFF_VALUE_G) : ~0ull;
  info->features = get32(header, HDR_OFF_FEATURES);
  // The bit is added to the decoded word only; the header's own feature word stays as it was.
  if (version == 25) info->features |= HDR_FEATURE_FORMAT25;
  info->value_f = (other ? version >= 1001 : version >= 38) ? get64(header, HDR_OFF_VALUE_F) : ~0ull;
  hdr_decode_ext_options(header, info->ext_options);
  info->cipher_kind = get32(header, HDR_OFF_CIPHER_KIND);

  // A cipher already in info is kept and the key is not checked again, so a record can be decoded
  // repeatedly without a key text.
  if ((info->stamp & DB_STAMP_ENCRYPTED) != 0 && info->cipher == nullptr) {
    // Without the cipher option bit the kind field is not consulted, and the scrambler, which
    // needs only the stamp, is used.
    if ((info->ext_options[0] & HDR_EXT0_CIPHERS) != 0 && info->cipher_kind != CIPHER_KIND_SCRAMBLER) {
      if (info->cipher_kind > CIPHER_KIND_LIBRARY) return DBFILE_UNKNOWN_CIPHER;
      // An empty key is no key: never a key of zeros.
      if (key_text == nullptr || key_text[0] == '\0') return DBFILE_NO_KEY;
      uint32_t key_length = static_cast<uint32_t>(std::strlen(key_text));
      PageCipher* cipher = info->cipher_kind == CIPHER_KIND_AES
                               ? cipher_create_aes(key_text, key_length)
                               : cipher_create_library(key_text, key_length);
      // Until the key is proved the cipher belongs to this call, so each refusal below has to
      // destroy it.
      if (cipher->init() == 0) {
        cipher_destroy(cipher);
        return DBFILE_CIPHER_NOT_READY;
      }
      // The key is proved by enciphering a fixed text under the stamp and comparing the 16 bytes
      // with those at +312, which hdr_build made the same way. A wrong key is thus found before
      // any page is deciphered with it.
      uint8_t check[16];
      std::memcpy(check, CIPHER_KEY_CHECK_TEXT, sizeof check);
      cipher->encrypt(check, sizeof check, info->stamp);
      bool right = std::memcmp(check, header + HDR_OFF_KEY_CHECK, sizeof check) == 0;
      aes_wipe(check, sizeof check);
      if (!right) {
        cipher_destroy(cipher);
        return DBFILE_WRONG_KEY;
      }
      // Ownership passes to info only here, after the proof.
      info->cipher = cipher;
      info->cipher_block_size = 16;
    } else {
      info->cipher = cipher_create_scrambler(info->stamp);
      info->cipher_block_size = 0;
    }
  }
  for (int i = 0; i < 6; ++i)
    info->tail_words[i] = (info->ext_options[0] & HDR_EXT0_TAIL_WORDS) != 0
                              ? get32(header, HDR_OFF_TAIL_WORDS + 4 * i)
                              : 0xFFFFFFFFu;
  return DBFILE_OK;
}

// Words stored without the feature bit are ignored. The result is then all zeros, except that the
// other format gets 2 in word 0.
void hdr_decode_ext_options(const uint8_t* header, uint32_t words_out[4]) {
  if ((get32(header, HDR_OFF_FEATURES) & HDR_FEATURE_EXTENDED_OPTIONS) != 0) {
    for (int i = 0; i < 4; ++i) words_out[i] = get32(header, HDR_OFF_EXT_OPTIONS + 4 * i);
  } else {
    for (int i = 0; i < 4; ++i) words_out[i] = 0;
    if (version_of(get16(header, HDR_OFF_VERSION)) >= HDR_VERSION_OTHER_FORMAT) words_out[0] = 2;
  }
}

int32_t hdr_read_and_check(DbFileInfo* info, uint8_t* header, OsFile* file, uint32_t tag1,
                           uint32_t tag2, bool alternate_magic) {
  if (file_read_at(file, header, HDR_SIZE, 0, 1) == 0) return DBFILE_NOT_DATABASE;
  int32_t rc = hdr_check(info, header, tag1, tag2, alternate_magic);
  // A caller holding a log-file header sees the file's last-write stamp in place of the magic.
  if (get32(header, HDR_OFF_TAG) != HDR_TAG_OVERLAY) put32(header, HDR_OFF_MAGIC, file_dos_datetime(file));
  // The stamp is compared only when the header itself passed, so an earlier error is not replaced
  // by this one.
  if (rc == DBFILE_OK && info != nullptr && get32(header, HDR_OFF_STAMP) != info->stamp)
    rc = DBFILE_OTHER_DATABASE;
  return rc;
}

int32_t hdr_open_main(OsFile* file, DbFileInfo* info, uint8_t* header, bool alternate_magic,
                      bool compressed_allowed, const char* key_text) {
  // A failed read returns before the header is examined, because the buffer then holds nothing to
  // rely on.
  if (file_read_at(file, header, HDR_SIZE, 0, 1) == 0) return DBFILE_NOT_DATABASE;
  int32_t rc = hdr_check(info, header, HDR_TAG_MAIN, HDR_TAG_OVERLAY, alternate_magic);
  if (get32(header, HDR_OFF_TAG) != HDR_TAG_OVERLAY) put32(header, HDR_OFF_MAGIC, file_dos_datetime(file));
  if (rc != DBFILE_OK) return rc;
  // Remembered because hdr_decode may create a cipher. If the file is then refused as compressed,
  // only a cipher made by this call is destroyed; one the caller brought stays in info.
  bool had_cipher = info->cipher != nullptr;
  rc = hdr_decode(info, header, key_text);
  if (rc == DBFILE_OK && info->compressed != 0 && !compressed_allowed) {
    if (!had_cipher) info->cipher = cipher_destroy(info->cipher);
    rc = DBFILE_COMPRESSED;
  }
  return rc;
}

int32_t hdr_check_and_decode(DbFileInfo* info, uint8_t* header, const char* key_text) {
  // hdr_check may rewrite the header in place, and hdr_decode must see that rewritten form, for
  // example the widened log position of an old format.
  int32_t rc = hdr_check(nullptr, header, HDR_TAG_MAIN, HDR_TAG_OVERLAY, false);
  return rc != DBFILE_OK ? rc : hdr_decode(info, header, key_text);
}

// The page buffer must hold info's page_size bytes, since all of them are cleared, not just the
// header.
void hdr_build(uint8_t* page, DbFileInfo* info, uint16_t database_format_version, uint32_t tag) {
  std::memset(page, 0, info->page_size);
  // The loop finds the shift for the page size: 8192 stops at 13.
  uint32_t shift = 0;
  while ((1u << shift) < info->page_size) ++shift;
  put32(page, HDR_OFF_TAG, tag);
  put16(page, HDR_OFF_PAGE_TYPE, HDR_PAGE_TYPE_NEW_HEADER);
  put16(page, HDR_OFF_USABLE_SIZE, static_cast<uint16_t>(info->page_size - PAGE_HEADER_BYTES));
  put32(page, HDR_OFF_MAGIC, HDR_MAGIC);
  put16(page, HDR_OFF_PAGE_SHIFT, static_cast<uint16_t>(shift));
  put64(page, HDR_OFF_VALUE_F, 0);
  put32(page, HDR_OFF_PAGE_COUNT, 1);
  put32(page, HDR_OFF_STAMP, info->stamp);
  // Only log headers carry a log position from here, written in both the 64-bit and the old 32-bit
  // field, and only they keep the caller's format version; other files get the current one.
  if (tag == HDR_TAG_LOG) {
    info->log_position = info->expected_log_position;
    put64(page, HDR_OFF_LOG_POSITION, info->log_position);
    put32(page, HDR_OFF_OLD_LOG_POSITION, static_cast<uint32_t>(info->log_position));
    put16(page, HDR_OFF_VERSION, database_format_version & 0x7FFF);
  } else {
    put16(page, HDR_OFF_VERSION, HDR_VERSION_CURRENT);
  }
  // The extended option words are read back only under their feature bit: a header that
  // carries any of them says so, or the database would reopen without them (a journal
  // database without its journal).
  uint32_t features = info->features;
  for (uint32_t w : info->ext_options)
    if (w != 0) features |= HDR_FEATURE_EXTENDED_OPTIONS;
  put32(page, HDR_OFF_FEATURES, features);
  put32(page, HDR_OFF_CIPHER_KIND, info->cipher_kind);
  put64(page, HDR_OFF_VALUE_I, ~0ull);
  put64(page, HDR_OFF_VALUE_J, ~0ull);
  // This must mirror the check in hdr_decode, with the same text, length and stamp; otherwise the
  // right key would be refused when the file is reopened.
  if (info->cipher != nullptr) {
    std::memcpy(page + HDR_OFF_KEY_CHECK, CIPHER_KEY_CHECK_TEXT, 16);
    info->cipher->encrypt(page + HDR_OFF_KEY_CHECK, 16, info->stamp);
  }
  hdr_set_ext_options(page, info->ext_options);
  // The feature word is written again from the local copy, which already holds the
  // extended-options bit, so both bits survive. The second count starts at 1 like the page count
  // above.
  if (database_format_version >= 33) {
    put32(page, HDR_OFF_FEATURES, features | HDR_FEATURE_SECOND_PAGE_COUNT);
    put32(page, HDR_OFF_SECOND_PAGE_COUNT, 1);
  }
}

void hdr_store_values(const DbFileInfo* info, uint8_t* header, uint32_t value_k, uint16_t value_l) {
  put32(header, HDR_OFF_VALUE_K, value_k);
  put16(header, HDR_OFF_VALUE_L, value_l);
  put64(header, HDR_OFF_LOG_POSITION, info->log_position);
  put32(header, HDR_OFF_OLD_LOG_POSITION, static_cast<uint32_t>(info->log_position));
  put32(header, HDR_OFF_VALUE_A, info->value_a);
  put32(header, HDR_OFF_VALUE_B, info->value_b);
  put16(header, HDR_OFF_VALUE_C, info->value_c);
  put32(header, HDR_OFF_VALUE_D, info->value_d);
  put32(header, HDR_OFF_VALUE_E, info->value_e);
  put64(header, HDR_OFF_VALUE_G, info->value_g);
  put32(header, HDR_OFF_TAIL_WORDS + 16, info->tail_words[4]);
  put32(header, HDR_OFF_TAIL_WORDS + 20, info->tail_words[5]);
}

void hdr_stamp_current_format_page(uint8_t* page) {
  put32(page, HDR_OFF_MAGIC, HDR_MAGIC);
  // Only the version bits change: a word of 0x8026 (38, compressed) becomes 0x8029 (41,
  // compressed).
  hdr_set_version(page, HDR_VERSION_CURRENT);
}

// The outputs are set as soon as the length suffices, even when the answer is false, and the shift
// is passed on without a range check. Under 158 bytes they are left untouched.
bool hdr_is_builtin_format(const uint8_t* first, size_t length, uint32_t* page_shift_out,
                           uint32_t* components_out) {
  if (length < 4) fatal_internal_error(CHECK_HDR_SHORT_RECOGNISE);
  if (length < HDR_OFF_FEATURES + 4) return false;
  *page_shift_out = get16(first, HDR_OFF_PAGE_SHIFT);
  *components_out = (get32(first, HDR_OFF_FEATURES) & HDR_FEATURE_COMPONENTS) != 0 ? 1 : 0;
  uint32_t magic = get32(first, HDR_OFF_MAGIC);
  bool ours = magic == HDR_MAGIC || magic == HDR_MAGIC_ALTERNATE ||
              get32(first, HDR_OFF_TAG) == HDR_TAG_OVERLAY;
  return ours && version_of(get16(first, HDR_OFF_VERSION)) < HDR_VERSION_OTHER_FORMAT;
}

// This looks for the same fields at later places: magic, version and page shift 4 bytes on, the
// feature word 6 bytes on. The last byte read is therefore at 163, which is why 164 bytes are
// required.
bool hdr_is_other_format(const uint8_t* first, size_t length, uint32_t* page_shift_out,
                         uint32_t* components_out) {
  if (length < 4) fatal_internal_error(CHECK_HDR_SHORT_RECOGNISE);
  if (length < HDR_OFF_FEATURES + 4 + 4 + 2) return false;
  *page_shift_out = get16(first, HDR_OFF_PAGE_SHIFT + 4);
  *components_out = (get32(first, HDR_OFF_FEATURES + 6) & HDR_FEATURE_COMPONENTS) != 0 ? 1 : 0;
  uint32_t magic = get32(first, HDR_OFF_MAGIC + 4);
  return (magic == HDR_MAGIC || magic == HDR_MAGIC_ALTERNATE) &&
         version_of(get16(first, HDR_OFF_VERSION + 4)) >= HDR_VERSION_OTHER_FORMAT;
}

int32_t hdr_names_get_inline(const uint8_t* header, const char** first_out, const char** second_out) {
  const uint8_t* name = header + HDR_OFF_NAME;
  // The text must end within its 40 bytes, or a reader of the returned pointer would run on into
  // the file words. The pointer leads into the header, so it lasts only as long as that buffer.
  if (find_nul(name, name + HDR_NAME_BYTES) == nullptr) return DBFILE_BAD_NAMES_PAGE;
  *first_out = reinterpret_cast<const char*>(name);
  *second_out = nullptr;
  return DBFILE_OK;
}

int32_t hdr_names_set_inline(uint8_t* header, const char* first_name) {
  if (first_name == nullptr) return DBFILE_OK;
  size_t n = std::strlen(first_name);
  // The terminator counts: 39 characters fit, 40 do not. The refusal comes before the old name is
  // cleared.
  if (n + 1 > HDR_NAME_BYTES) return DBFILE_NAME_TOO_LONG;
  std::memset(header + HDR_OFF_NAME, 0, HDR_NAME_BYTES);
  std::memcpy(header + HDR_OFF_NAME, first_name, n);
  return DBFILE_OK;
}

int32_t hdr_names_page_get(const uint8_t* page, uint32_t usable_size, const char** first_out,
                           const char** second_out) {
  const uint8_t* area = page + PAGE_HEADER_BYTES;
  const uint8_t* end = area + usable_size;
  auto* first_end = static_cast<const uint8_t*>(find_nul(area, end));
  // A first terminator on the last usable byte leaves no room for a second text, so the page is
  // refused. A zeroed area passes, as two empty texts.
  if (first_end == nullptr || first_end + 1 >= end) return DBFILE_BAD_NAMES_PAGE;
  if (find_nul(first_end + 1, end) == nullptr) return DBFILE_BAD_NAMES_PAGE;
  *first_out = reinterpret_cast<const char*>(area);
  *second_out = reinterpret_cast<const char*>(first_end + 1);
  return DBFILE_OK;
}

// A null name leaves that text as it is. The two are replaced one after the other, so when the
// second does not fit, the first has already changed.
int32_t hdr_names_page_set(uint8_t* page, uint32_t usable_size, const char* first_name,
                           const char* second_name) {
  if (first_name != nullptr) {
    int32_t rc = hdr_names_replace(page, first_name, usable_size, 0);
    if (rc != DBFILE_OK) return rc;
  }
  if (second_name != nullptr) return hdr_names_replace(page, second_name, usable_size, 1);
  return DBFILE_OK;
}

int32_t hdr_names_replace(uint8_t* page, const char* new_text, uint32_t usable_size, int which) {
  return hdr_text_replace(page + PAGE_HEADER_BYTES, usable_size, new_text, which);
}

// Replaces one of two adjoining texts and shifts what follows, so that they stay adjoining. Any
// `which` other than 0 means the second. new_text must lie outside the area, because bytes are
// moved before it is copied.
int32_t hdr_text_replace(uint8_t* area, uint32_t size, const char* new_text, int which) {
  uint8_t* end = area + size;
  auto* first_end = static_cast<uint8_t*>(const_cast<void*>(find_nul(area, end)));
  if (first_end == nullptr || first_end + 1 >= end) return DBFILE_BAD_NAMES_PAGE;
  auto* second_end = static_cast<uint8_t*>(const_cast<void*>(find_nul(first_end + 1, end)));
  if (second_end == nullptr) return DBFILE_BAD_NAMES_PAGE;
  uint8_t* old_start = which == 0 ? area : first_end + 1;
  uint8_t* old_end = which == 0 ? first_end : second_end;  // at the old terminator
  size_t old_length = static_cast<size_t>(old_end - old_start);
  size_t new_length = std::strlen(new_text);
  uint8_t* data_end = second_end + 1;  // one past the second terminator
  // What has to move is the second text with its terminator when the first is replaced, and
  // nothing when the second is.
  size_t rest = static_cast<size_t>(data_end - (old_end + 1));
  if (new_length < old_length) {
    size_t shrink = old_length - new_length;
    // Putting "x" for "ab" before "cd" moves the 3 bytes of "cd" from offset 3 to 2, then clears
    // offset 5, so no stale byte remains after the texts.
    std::memmove(old_end + 1 - shrink, old_end + 1, rest);
    std::memset(data_end - shrink, 0, shrink);
  } else if (new_length > old_length) {
    size_t growth = new_length - old_length;
    // Room is checked before any byte moves, so a refusal leaves both texts whole. Putting "xyz"
    // for "ab" needs 1 spare byte after the second terminator.
    if (static_cast<size_t>(end - data_end) < growth) return DBFILE_NAME_TOO_LONG;
    std::memmove(old_end + 1 + growth, old_end + 1, rest);
  }
  // The terminator is copied too, which closes the text at its new length.
  std::memcpy(old_start, new_text, new_length + 1);
  return DBFILE_OK;
}

uint16_t hdr_get_version(const uint8_t* header) { return version_of(get16(header, HDR_OFF_VERSION)); }

uint16_t hdr_set_version(uint8_t* header, uint16_t version) {
  uint16_t old = get16(header, HDR_OFF_VERSION);
  put16(header, HDR_OFF_VERSION,
        static_cast<uint16_t>((old & HDR_VERSION_COMPRESSED) | (version & 0x7FFF)));
  // The old word is answered raw: bit 15 is included and a stored 50 is not turned into 1000,
  // unlike in hdr_get_version.
  return old;
}

int16_t hdr_get_collation_id(const uint8_t* header) {
  return static_cast<int16_t>(get16(header, HDR_OFF_COLLATION_ID));
}
void hdr_set_collation_id(uint8_t* header, int16_t collation_id) {
  put16(header, HDR_OFF_COLLATION_ID, static_cast<uint16_t>(collation_id));
}

// One shared bit is enough: a mask of several features answers true when at least one is set.
bool hdr_feature_test(const uint8_t* header, uint32_t mask) {
  return (get32(header, HDR_OFF_FEATURES) & mask) != 0;
}
void hdr_feature_set(uint8_t* header, uint32_t mask) {
  put32(header, HDR_OFF_FEATURES, get32(header, HDR_OFF_FEATURES) | mask);
}
void hdr_feature_clear(uint8_t* header, uint32_t mask) {
  put32(header, HDR_OFF_FEATURES, get32(header, HDR_OFF_FEATURES) & ~mask);
}

void hdr_keep_changed_fields(uint8_t* image, const uint8_t* current) {
  put16(image, HDR_OFF_VERSION, get16(current, HDR_OFF_VERSION));
  const uint32_t kept = get32(current, HDR_OFF_FEATURES) & HDR_FEATURES_KEPT_BY_RESTORE;
  // Only the kept bits come from the current header; the others stay as the image has them. An
  // image word of 0x140 and a current word of 0x420 give 0x560.
  put32(image, HDR_OFF_FEATURES, (get32(image, HDR_OFF_FEATURES) & ~HDR_FEATURES_KEPT_BY_RESTORE) | kept);
  for (int i = 0; i < 4; ++i) put32(image, HDR_OFF_EXT_OPTIONS + 4 * i, get32(current, HDR_OFF_EXT_OPTIONS + 4 * i));
  // The current header's option word decides, not the image's, since the image may be from before
  // value M came into use.
  if ((get32(current, HDR_OFF_EXT_OPTIONS) & HDR_EXT0_VALUE_M) != 0)
    put32(image, HDR_OFF_VALUE_M, get32(current, HDR_OFF_VALUE_M));
  put16(image, HDR_OFF_COLLATION_ID, get16(current, HDR_OFF_COLLATION_ID));
}

// Writes the words only. Unless the extended-options feature bit is also set,
// hdr_decode_ext_options will not read them back.
void hdr_set_ext_options(uint8_t* header, const uint32_t words[4]) {
  for (int i = 0; i < 4; ++i) put32(header, HDR_OFF_EXT_OPTIONS + 4 * i, words[i]);
}

uint32_t hdr_file_word(const uint8_t* header, uint32_t n) {
  // There are 16 words, at +86 to +149; a word numbered 16 would fall on the checkpoint stamp at
  // +150.
  if (n >= 16) fatal_internal_error(CHECK_HDR_FILE_WORD);
  return get32(header, HDR_OFF_FILE_WORDS + 4 * n);
}
void hdr_set_file_word(uint8_t* header, uint32_t n, uint32_t value) {
  if (n >= 16) fatal_internal_error(CHECK_HDR_FILE_WORD);
  put32(header, HDR_OFF_FILE_WORDS + 4 * n, value);
}
bool hdr_file_word_flag(const uint8_t* header, uint32_t n, uint32_t flag) {
  return (hdr_file_word(header, n) & flag) != 0;
}
void hdr_file_word_set_flag(uint8_t* header, uint32_t n, uint32_t flag, bool on) {
  uint32_t w = hdr_file_word(header, n);
  hdr_set_file_word(header, n, on ? (w | flag) : (w & ~flag));
}

uint64_t hdr_get_log_position(const uint8_t* header) { return get64(header, HDR_OFF_LOG_POSITION); }
// Both fields are kept in step: the old one at +38 takes the low 32 bits, and hdr_check reads that
// one for formats up to 20.
void hdr_set_log_position(uint8_t* header, uint64_t position) {
  put64(header, HDR_OFF_LOG_POSITION, position);
  put32(header, HDR_OFF_OLD_LOG_POSITION, static_cast<uint32_t>(position));
}
uint64_t hdr_get_value_f(const uint8_t* header) { return get64(header, HDR_OFF_VALUE_F); }
void hdr_set_value_f(uint8_t* header, uint64_t value) { put64(header, HDR_OFF_VALUE_F, value); }
uint64_t hdr_get_value_h(const uint8_t* header) { return get64(header, HDR_OFF_VALUE_H); }
void hdr_set_value_h(uint8_t* header, uint64_t value) { put64(header, HDR_OFF_VALUE_H, value); }
uint64_t hdr_get_value_i(const uint8_t* header) { return get64(header, HDR_OFF_VALUE_I); }
void hdr_set_value_i(uint8_t* header, uint64_t value) { put64(header, HDR_OFF_VALUE_I, value); }
uint64_t hdr_get_value_j(const uint8_t* header) { return get64(header, HDR_OFF_VALUE_J); }
void hdr_set_value_j(uint8_t* header, uint64_t value) { put64(header, HDR_OFF_VALUE_J, value); }

// The count is valid only together with its feature bit, so both are set here.
void hdr_set_second_page_count(uint8_t* header, uint32_t count) {
  put32(header, HDR_OFF_SECOND_PAGE_COUNT, count);
  hdr_feature_set(header, HDR_FEATURE_SECOND_PAGE_COUNT);
}

// Without the feature bit the answer is 1 whatever the stored bytes say, so a header that never
// kept a second count is treated as differing.
int hdr_second_page_count_differs(const uint8_t* header, uint32_t count) {
  return hdr_feature_test(header, HDR_FEATURE_SECOND_PAGE_COUNT) &&
                 get32(header, HDR_OFF_SECOND_PAGE_COUNT) == count
             ? 0
             : 1;
}
