// librowan_charconv.so: the engine's loadable character-conversion library, over ICU.
//
// Multi-byte and Unicode sets convert through ICU converters. Single-byte sets convert
// through 256-entry tables taken from ICU once per set and patched where ICU's table
// disagrees with the vendors' published mappings (charconv_sets.inc), so that an
// unassigned byte is refused instead of becoming a C1 control character.
//
// Thread safety: handles belong to one caller at a time; the table cache is guarded by the
// lock routines that the engine hands over (a process mutex until it does).
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/uloc.h>
#include <unicode/umachine.h>
#include <unicode/ustring.h>
#include <unicode/putil.h>
#include <unicode/uclean.h>
#include <unicode/ucol.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <mutex>

#include "runtime/charconv_api.h"

// Converts text between byte character sets and UTF-16 for a host that loads this library and
// calls its exported functions. An open handle takes one of two paths: single-byte sets run
// through a shared 256-entry table, the other sets through an ICU converter owned by the handle.
// Both paths advance the caller's source and target pointers and answer the same result codes, so
// a caller can resume after a full buffer or bad input. The host first hands over memory and lock
// routines, then opens, converts and closes handles, and finally detaches with the cleanup call,
// which frees the shared tables. Case mapping by locale and collation sort keys stand beside the
// converters and use no converter handle.
#define CHARCONV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One correction to a set's ICU table. It can give a byte another character or take its character
// away. The code point has to fit one 16-bit unit, because the reverse table stores units as
// uint16_t.
struct SetPatch {
  int byte;
  int32_t code_point;  // -1: unassigned
};

// One character set. single_byte chooses the table path at open; the patches are read only when
// that table is built, so they have no effect on a set that converts through ICU. patch_count must
// stay within the 40 slots.
struct SetInfo {
  const char* icu_name;
  int single_byte;
  int patch_count;
  SetPatch patches[40];
};

// Converter id = position in this table (the engine's character-set table stores it).
const SetInfo kSets[] = {
#include "charconv_sets.inc"
};
// Serves both as the upper bound for converter ids and as the size of the table cache, so a new
// set in the included list needs no other change here.
constexpr int32_t kSetCount = static_cast<int32_t>(sizeof kSets / sizeof kSets[0]);

void* default_alloc(size_t size) { return std::malloc(size); }
void* default_realloc(void* block, size_t size) { return std::realloc(block, size); }
// Answers null because the free routine's type returns a pointer; the callers here ignore it.
void* default_free(void* block) {
  std::free(block);
  return nullptr;
}

CharconvAllocFn g_alloc = default_alloc;
CharconvReallocFn g_realloc = default_realloc;
CharconvFreeFn g_free = default_free;

// Until the engine hands over its lock routines the cache uses a process mutex.
std::mutex g_fallback_lock;
CharconvLockCreateFn g_lock_create = nullptr;
CharconvLockDestroyFn g_lock_destroy = nullptr;
CharconvLockFn g_lock_enter = nullptr;
CharconvLockFn g_lock_leave = nullptr;
// Non-null exactly while a host lock is attached. cache_lock and cache_unlock test it to choose
// between the host's lock and the process mutex.
void* g_lock = nullptr;
// Counts successful rowan_charconv_set_locks calls that have not yet been matched by a cleanup.
// Opening a handle does not change it.
int g_users = 0;  // guarded by g_fallback_lock

void cache_lock() {
  if (g_lock != nullptr)
    g_lock_enter(g_lock);
  else
    g_fallback_lock.lock();
}
void cache_unlock() {
  if (g_lock != nullptr)
    g_lock_leave(g_lock);
  else
    g_fallback_lock.unlock();
}

// A single-byte set's tables, built once and shared by every handle of the set.
struct ByteTable {
  // Indexed by the byte itself, so decoding is a single array read.
  int32_t decode[256];  // -1: unassigned
  // Only the first count entries of the two encode arrays are filled. They run in parallel:
  // encode_byte[i] is the byte for encode_unit[i], so an insertion has to shift both.
  uint16_t encode_unit[256];  // sorted code units with their byte
  uint8_t encode_byte[256];
  int count;
};
// Filled on first open of a set and indexed by converter id. A null entry means not built yet, or
// that the last attempt failed, in which case the next open tries again.
ByteTable* g_tables[kSetCount];  // guarded by cache_lock

// Asks ICU to decode each of the 256 bytes on its own, applies the patches, then derives the
// reverse table from the patched result. The order matters: patches applied after the sort would
// change decoding but not encoding. Returns null when ICU does not know the set or memory runs
// out.
ByteTable* build_table(int32_t id) {
  UErrorCode error = U_ZERO_ERROR;
  UConverter* icu = ucnv_open(kSets[id].icu_name, &error);
  if (U_FAILURE(error)) return nullptr;
  // With the stop callback an undecodable byte raises an error instead of yielding a replacement
  // character, which is how the loop below recognises an unassigned byte.
  ucnv_setToUCallBack(icu, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &error);
  auto* table = static_cast<ByteTable*>(g_alloc(sizeof(ByteTable)));
  if (table == nullptr) {
    ucnv_close(icu);
    return nullptr;
  }
  for (int b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    UChar out[4];
    error = U_ZERO_ERROR;
    // A failed byte must leave nothing behind in the converter that could colour the next one, so
    // each byte starts from the initial state.
    ucnv_resetToUnicode(icu);
    int32_t n = ucnv_toUChars(icu, out, 4, &in, 1, &error);
    // A byte counts as assigned only when it gives exactly one UTF-16 unit; an error, no output or
    // a surrogate pair all become -1.
    table->decode[b] = (U_FAILURE(error) || n != 1) ? -1 : out[0];
  }
  ucnv_close(icu);
  for (int i = 0; i < kSets[id].patch_count; ++i)
    table->decode[kSets[id].patches[i].byte] = kSets[id].patches[i].code_point;
  // Insertion sort by code unit; the first byte of a code unit wins.
  table->count = 0;
  for (int b = 0; b < 256; ++b) {
    int32_t unit = table->decode[b];
    if (unit < 0) continue;
    // Finds the slot by walking back over larger units. With 0x41 and 0x61 stored, inserting 0x50
    // starts at 2, steps to 1, and the moves below shift one element to make room.
    int at = table->count;
    while (at > 0 && table->encode_unit[at - 1] > unit) --at;
    // If bytes 0x20 and 0xA0 both decoded to U+0020, the second would be skipped here: both still
    // decode, but U+0020 encodes to 0x20. Unique units also keep the binary search unambiguous.
    if (at > 0 && table->encode_unit[at - 1] == unit) continue;
    std::memmove(&table->encode_unit[at + 1], &table->encode_unit[at],
                 (table->count - at) * sizeof(uint16_t));
    std::memmove(&table->encode_byte[at + 1], &table->encode_byte[at], table->count - at);
    table->encode_unit[at] = static_cast<uint16_t>(unit);
    table->encode_byte[at] = static_cast<uint8_t>(b);
    ++table->count;
  }
  return table;
}

// Binary search for the first entry not below the unit; returns its byte, or -1 when the set lacks
// the character. With units 0x41, 0x50, 0x61 and a search for 0x50, mid 1 sets high to 1, mid 0
// sets low to 1, and entry 1 matches.
int encode_lookup(const ByteTable* table, uint16_t unit) {
  int low = 0, high = table->count;
  while (low < high) {
    int mid = (low + high) / 2;
    if (table->encode_unit[mid] < unit)
      low = mid + 1;
    else
      high = mid;
  }
  return (low < table->count && table->encode_unit[low] == unit) ? table->encode_byte[low] : -1;
}

// The state behind a handle. In an open handle exactly one of table and icu is non-null, and the
// other functions choose their path by that. ICU keeps the address of this block as callback
// context, so it must not move while the converter is open.
struct Converter {
  int32_t id;
  // Borrowed from the cache: closing a handle must not free it, since other handles of the set may
  // use it.
  const ByteTable* table;  // single-byte sets
  UConverter* icu;         // the others
  char substitute[8];      // single-byte substitution byte(s)
  int substitute_length;
  bool substituted;        // set by the callbacks during one call
};

// Installed for decoding. ICU's substitute routine writes the replacement and clears the error, so
// conversion goes on; the flag is the only trace that a character was lost.
void to_u_callback(const void* context, UConverterToUnicodeArgs* args, const char* units,
                   int32_t length, UConverterCallbackReason reason, UErrorCode* error) {
  if (reason == UCNV_UNASSIGNED) {
    const_cast<Converter*>(static_cast<const Converter*>(context))->substituted = true;
    UCNV_TO_U_CALLBACK_SUBSTITUTE(nullptr, args, units, length, reason, error);
  }
  // Illegal and irregular sequences keep their error: the caller sees INVALID.
}

// The encoding counterpart. An unpaired surrogate arrives with a different reason, so its error
// stays set and the call ends as invalid input.
void from_u_callback(const void* context, UConverterFromUnicodeArgs* args, const UChar* units,
                     int32_t length, UChar32 code_point, UConverterCallbackReason reason,
                     UErrorCode* error) {
  if (reason == UCNV_UNASSIGNED) {
    const_cast<Converter*>(static_cast<const Converter*>(context))->substituted = true;
    UCNV_FROM_U_CALLBACK_SUBSTITUTE(nullptr, args, units, length, code_point, reason, error);
  }
}

// Folds ICU's status and the callback flag into one result code. If a character was replaced and
// the target then ran out, the answer is CHARCONV_SUBSTITUTED_OUTPUT_FULL, so neither fact is
// lost. For invalid input and other failures the flag is dropped.
int32_t icu_result(UErrorCode error, bool substituted) {
  if (error == U_ZERO_ERROR || error == U_STRING_NOT_TERMINATED_WARNING)
    return substituted ? CHARCONV_SUBSTITUTED : CHARCONV_OK;
  if (error == U_BUFFER_OVERFLOW_ERROR)
    return substituted ? CHARCONV_SUBSTITUTED_OUTPUT_FULL : CHARCONV_OUTPUT_FULL;
  if (error == U_ILLEGAL_CHAR_FOUND || error == U_INVALID_CHAR_FOUND ||
      error == U_TRUNCATED_CHAR_FOUND || error == U_ILLEGAL_ESCAPE_SEQUENCE ||
      error == U_UNSUPPORTED_ESCAPE_SEQUENCE)
    return CHARCONV_INVALID;
  return CHARCONV_FAILURE;
}

// Locales the engine may open by id; id = position.
const char* const kLocales[] = {"en_US", "fr_FR", "de_DE", "es_ES", "it_IT", "pt_PT", "nl_NL",
                                "sv_SE", "da_DK", "nb_NO", "fi_FI", "pl_PL", "cs_CZ", "hu_HU",
                                "ru_RU", "el_GR", "tr_TR", "he_IL", "ar_SA", "ja_JP", "ko_KR",
                                "zh_CN", "zh_TW", "th_TH"};
constexpr int32_t kLocaleCount = static_cast<int32_t>(sizeof kLocales / sizeof kLocales[0]);

// Just a copy of the locale name, which ICU's case mapping takes as a string on each call; no ICU
// object is held open.
struct Locale {
  char name[ULOC_FULLNAME_CAPACITY];
};

}  // namespace

CHARCONV_EXPORT int32_t rowan_charconv_version() { return CHARCONV_INTERFACE_VERSION; }

// Replaces all three routines or none. A block is released through whichever free routine is
// current at that moment, so the exchange belongs before the first allocation.
CHARCONV_EXPORT int32_t rowan_charconv_set_memory(CharconvAllocFn alloc, CharconvReallocFn realloc,
                                                  CharconvFreeFn free) {
  if (alloc == nullptr || realloc == nullptr || free == nullptr) return CHARCONV_BAD_ARGUMENT;
  g_alloc = alloc;
  g_realloc = realloc;
  g_free = free;
  // ICU's own allocations stay on the C heap: ICU would keep calling these routines after
  // this library is unloaded, and its caches outlive any one caller.
  return CHARCONV_OK;
}

// Attaches one user. Only the first attachment creates a lock; later callers are counted but their
// routines are not used. Each success needs one rowan_charconv_cleanup.
CHARCONV_EXPORT int32_t rowan_charconv_set_locks(CharconvLockCreateFn create,
                                                 CharconvLockDestroyFn destroy,
                                                 CharconvLockFn enter, CharconvLockFn leave) {
  if (create == nullptr || destroy == nullptr || enter == nullptr || leave == nullptr)
    return CHARCONV_BAD_ARGUMENT;
  std::lock_guard<std::mutex> guard(g_fallback_lock);
  // Every engine user of the library (one per registry) attaches here and detaches with
  // rowan_charconv_cleanup; shared state is freed when the last one leaves.
  if (g_lock == nullptr) {
    void* lock = create();
    // Leaves before the count goes up, so a failed attach must not be paired with a cleanup.
    if (lock == nullptr) return CHARCONV_FAILURE;
    g_lock_create = create;
    g_lock_destroy = destroy;
    g_lock_enter = enter;
    g_lock_leave = leave;
    g_lock = lock;
  }
  ++g_users;
  return CHARCONV_OK;
}

// Accepts absolute paths only and does not check that the directory exists. ICU expects the
// directory to be set before it first loads data.
CHARCONV_EXPORT int32_t rowan_charconv_set_data_directory(const char* directory) {
  if (directory == nullptr || directory[0] != '/') return CHARCONV_BAD_ARGUMENT;
  u_setDataDirectory(directory);
  return CHARCONV_OK;
}

// Hands back a handle that the caller releases with rowan_charconv_close. The output is null on
// failure whenever the output pointer itself is given.
CHARCONV_EXPORT int32_t rowan_charconv_open(int32_t converter_id, void** handle_out) {
  if (handle_out == nullptr) return CHARCONV_BAD_ARGUMENT;
  *handle_out = nullptr;
  if (converter_id < 0 || converter_id >= kSetCount) return CHARCONV_BAD_ARGUMENT;
  auto* converter = static_cast<Converter*>(g_alloc(sizeof(Converter)));
  if (converter == nullptr) return CHARCONV_FAILURE;
  // Zeroing matters beyond tidiness: table and icu both start as null, and later calls tell the
  // two kinds of handle apart by which one got set.
  std::memset(converter, 0, sizeof *converter);
  converter->id = converter_id;
  // Default replacement byte for the table path. ICU converters ignore it and use their own
  // substitution bytes.
  converter->substitute[0] = 0x1A;
  converter->substitute_length = 1;
  if (kSets[converter_id].single_byte) {
    // The lock is held across the whole build, so two simultaneous first opens of a set cannot
    // both build its table and leak one.
    cache_lock();
    if (g_tables[converter_id] == nullptr) g_tables[converter_id] = build_table(converter_id);
    converter->table = g_tables[converter_id];
    cache_unlock();
    if (converter->table == nullptr) {
      g_free(converter);
      return CHARCONV_FAILURE;
    }
  } else {
    UErrorCode error = U_ZERO_ERROR;
    converter->icu = ucnv_open(kSets[converter_id].icu_name, &error);
    if (U_FAILURE(error)) {
      g_free(converter);
      return CHARCONV_FAILURE;
    }
    // The handle itself is the context, which lets the callbacks set its substituted flag.
    ucnv_setToUCallBack(converter->icu, to_u_callback, converter, nullptr, nullptr, &error);
    ucnv_setFromUCallBack(converter->icu, from_u_callback, converter, nullptr, nullptr, &error);
    if (U_FAILURE(error)) {
      ucnv_close(converter->icu);
      g_free(converter);
      return CHARCONV_FAILURE;
    }
  }
  *handle_out = converter;
  return CHARCONV_OK;
}

CHARCONV_EXPORT void rowan_charconv_close(void* handle) {
  auto* converter = static_cast<Converter*>(handle);
  if (converter == nullptr) return;
  if (converter->icu != nullptr) ucnv_close(converter->icu);
  g_free(converter);
}

// Drops partial characters and shift state in both directions. Table handles carry no state
// between calls, so nothing happens for them.
CHARCONV_EXPORT void rowan_charconv_reset(void* handle) {
  auto* converter = static_cast<Converter*>(handle);
  if (converter != nullptr && converter->icu != nullptr) ucnv_reset(converter->icu);
}

// Decodes bytes until the source ends, the target fills or a byte is refused, and leaves both
// pointers where it stopped. With three assigned bytes and room for two units, it writes two,
// leaves the source on the third and answers CHARCONV_OUTPUT_FULL.
CHARCONV_EXPORT int32_t rowan_charconv_to_utf16(void* handle, const char** source,
                                                const char* source_end, uint16_t** target,
                                                uint16_t* target_end, int32_t flush) {
  auto* converter = static_cast<Converter*>(handle);
  if (converter == nullptr || source == nullptr || target == nullptr) return CHARCONV_BAD_ARGUMENT;
  if (converter->table != nullptr) {
    const auto* in = reinterpret_cast<const uint8_t*>(*source);
    const auto* end = reinterpret_cast<const uint8_t*>(source_end);
    uint16_t* out = *target;
    int32_t result = CHARCONV_OK;
    while (in < end) {
      int32_t unit = converter->table->decode[*in];
      // Tested before the room in the target, so an unassigned byte is reported as invalid even
      // when the buffer is already full.
      if (unit < 0) {
        ++in;  // consumed, like ICU, so that the caller can go on after it
        result = CHARCONV_INVALID;
        break;
      }
      // Reached only with a byte still to convert, so input that fills the target exactly ends as
      // CHARCONV_OK.
      if (out == target_end) {
        result = CHARCONV_OUTPUT_FULL;
        break;
      }
      *out++ = static_cast<uint16_t>(unit);
      ++in;
    }
    *source = reinterpret_cast<const char*>(in);
    *target = out;
    return result;
  }
  // Cleared per call, so the result speaks only of replacements made in this call.
  converter->substituted = false;
  UErrorCode error = U_ZERO_ERROR;
  UChar* out = reinterpret_cast<UChar*>(*target);
  // Without flush, ICU takes in an incomplete trailing sequence and finishes it on the next call.
  // With flush the same bytes count as truncated, which becomes CHARCONV_INVALID.
  ucnv_toUnicode(converter->icu, &out, reinterpret_cast<UChar*>(target_end), source, source_end,
                 nullptr, flush != 0, &error);
  *target = reinterpret_cast<uint16_t*>(out);
  int32_t result = icu_result(error, converter->substituted);
  // Clears what the bad sequence left in the converter so the next call starts afresh. Only the
  // decoding direction is reset.
  if (result == CHARCONV_INVALID) ucnv_resetToUnicode(converter->icu);
  return result;
}

// Encodes UTF-16. On the table path each unit is looked up, and surrogate pairs are recognised
// first because no single byte can stand for one. Characters the set lacks are replaced, while
// unpaired surrogates stop the call with the offending unit consumed.
CHARCONV_EXPORT int32_t rowan_charconv_from_utf16(void* handle, const uint16_t** source,
                                                  const uint16_t* source_end, char** target,
                                                  char* target_end, int32_t flush) {
  auto* converter = static_cast<Converter*>(handle);
  if (converter == nullptr || source == nullptr || target == nullptr) return CHARCONV_BAD_ARGUMENT;
  if (converter->table != nullptr) {
    const uint16_t* in = *source;
    char* out = *target;
    bool substituted = false;
    int32_t result = CHARCONV_OK;
    while (in < source_end) {
      uint16_t unit = *in;
      size_t used = 1;
      int byte;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (in + 1 == source_end) {
          // The low half may come with the next call.
          if (!flush) break;
          ++in;
          result = CHARCONV_INVALID;
          break;
        }
        if (in[1] < 0xDC00 || in[1] > 0xDFFF) {
          ++in;
          result = CHARCONV_INVALID;
          break;
        }
        // A valid pair is one character and gets one replacement: D83D DE00 consumes two units and
        // writes a single substitute.
        used = 2;
        byte = -1;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        ++in;
        result = CHARCONV_INVALID;
        break;
      } else {
        byte = encode_lookup(converter->table, unit);
      }
      // Room is checked before anything is written or consumed, so after a full buffer the same
      // character is tried again in the next call.
      int need = byte >= 0 ? 1 : converter->substitute_length;
      if (target_end - out < need) {
        result = CHARCONV_OUTPUT_FULL;
        break;
      }
      if (byte >= 0) {
        *out++ = static_cast<char>(byte);
      } else {
        std::memcpy(out, converter->substitute, need);
        out += need;
        substituted = true;
      }
      in += used;
    }
    *source = in;
    *target = out;
    // Invalid input takes precedence: a call that replaced characters and then met a lone
    // surrogate answers plain CHARCONV_INVALID.
    if (substituted) {
      if (result == CHARCONV_OK) return CHARCONV_SUBSTITUTED;
      if (result == CHARCONV_OUTPUT_FULL) return CHARCONV_SUBSTITUTED_OUTPUT_FULL;
    }
    return result;
  }
  converter->substituted = false;
  UErrorCode error = U_ZERO_ERROR;
  const UChar* in = reinterpret_cast<const UChar*>(*source);
  ucnv_fromUnicode(converter->icu, target, target_end, &in,
                   reinterpret_cast<const UChar*>(source_end), nullptr, flush != 0, &error);
  *source = reinterpret_cast<const uint16_t*>(in);
  int32_t result = icu_result(error, converter->substituted);
  if (result == CHARCONV_INVALID) ucnv_resetFromUnicode(converter->icu);
  return result;
}

// Bytes per character at most, for sizing output buffers; 0 for a null handle. The constant 1 for
// table sets holds because their substitute is limited to one byte.
CHARCONV_EXPORT int32_t rowan_charconv_max_char_size(void* handle) {
  auto* converter = static_cast<Converter*>(handle);
  if (converter == nullptr) return 0;
  return converter->table != nullptr ? 1 : ucnv_getMaxCharSize(converter->icu);
}

CHARCONV_EXPORT int32_t rowan_charconv_min_char_size(void* handle) {
  auto* converter = static_cast<Converter*>(handle);
  if (converter == nullptr) return 0;
  return converter->table != nullptr ? 1 : ucnv_getMinCharSize(converter->icu);
}

CHARCONV_EXPORT const char* rowan_charconv_converter_name(void* handle) {
  auto* converter = static_cast<Converter*>(handle);
  return converter == nullptr ? "" : kSets[converter->id].icu_name;
}

CHARCONV_EXPORT int32_t rowan_charconv_converter_count() { return kSetCount; }

// Opens a locale by its position in the list or, for CHARCONV_LOCALE_DEFAULT, copies ICU's default
// name at this moment; a later change of the default does not reach it.
CHARCONV_EXPORT int32_t rowan_charconv_locale_open(int32_t locale_id, const char* name,
                                                   void** locale_out) {
  if (locale_out == nullptr) return CHARCONV_BAD_ARGUMENT;
  *locale_out = nullptr;
  const char* icu_name;
  if (locale_id >= 0 && locale_id < kLocaleCount)
    icu_name = kLocales[locale_id];
  else if (locale_id == CHARCONV_LOCALE_DEFAULT)
    icu_name = uloc_getDefault();
  else
    return CHARCONV_BAD_ARGUMENT;
  (void)name;  // the id decides; the name is the engine's own label
  auto* locale = static_cast<Locale*>(g_alloc(sizeof(Locale)));
  if (locale == nullptr) return CHARCONV_FAILURE;
  std::strncpy(locale->name, icu_name, sizeof locale->name - 1);
  // strncpy writes no terminator when the name fills the space, so it is set explicitly.
  locale->name[sizeof locale->name - 1] = '\0';
  *locale_out = locale;
  return CHARCONV_OK;
}

CHARCONV_EXPORT void rowan_charconv_locale_close(void* locale) {
  if (locale != nullptr) g_free(locale);
}

// Maps case under the locale's rules and returns the number of units written, or -1. The result
// can be longer than the source: upper-casing "straße" turns 6 units into the 7 of "STRASSE", so a
// capacity equal to the source length may fail.
CHARCONV_EXPORT int32_t rowan_charconv_transform(void* locale, int32_t kind, int32_t option,
                                                 const uint16_t* source, int32_t length,
                                                 uint16_t* target, int32_t capacity) {
  (void)option;
  auto* loc = static_cast<Locale*>(locale);
  if (loc == nullptr || source == nullptr || target == nullptr || length < 0 || capacity < 0)
    return -1;
  UErrorCode error = U_ZERO_ERROR;
  int32_t n;
  auto* out = reinterpret_cast<UChar*>(target);
  auto* in = reinterpret_cast<const UChar*>(source);
  if (kind == CHARCONV_TRANSFORM_UPPER)
    n = u_strToUpper(out, capacity, in, length, loc->name, &error);
  else if (kind == CHARCONV_TRANSFORM_LOWER)
    n = u_strToLower(out, capacity, in, length, loc->name, &error);
  else
    return -1;
  // A result that fills the target exactly is accepted: ICU only warns about the missing
  // terminator, and the caller works with the returned length.
  if (U_FAILURE(error) || n > capacity) return -1;
  return n;
}

CHARCONV_EXPORT const char* rowan_charconv_result_text(int32_t result) {
  switch (result) {
    case CHARCONV_OK: return "converted";
    case CHARCONV_OUTPUT_FULL: return "output buffer full";
    case CHARCONV_INPUT_PENDING: return "more input needed";
    case CHARCONV_SUBSTITUTED: return "characters without a mapping were replaced";
    case CHARCONV_SUBSTITUTED_OUTPUT_FULL: return "characters replaced; output buffer full";
    case CHARCONV_INVALID: return "malformed input";
    case CHARCONV_FAILURE: return "conversion failed";
    // Covers CHARCONV_BAD_ARGUMENT and any number that is not a known result.
    default: return "bad argument";
  }
}

// Changes the replacement for characters the set lacks. ICU decides whether the bytes suit a
// multi-byte set; a table set takes exactly one byte. The upper limit of 8 also keeps the
// narrowing to int8_t exact.
CHARCONV_EXPORT int32_t rowan_charconv_set_substitution(void* handle, const char* bytes,
                                                        int32_t length) {
  auto* converter = static_cast<Converter*>(handle);
  if (converter == nullptr || bytes == nullptr || length < 1 ||
      length > static_cast<int32_t>(sizeof converter->substitute))
    return CHARCONV_BAD_ARGUMENT;
  if (converter->icu != nullptr) {
    UErrorCode error = U_ZERO_ERROR;
    ucnv_setSubstChars(converter->icu, bytes, static_cast<int8_t>(length), &error);
    return U_FAILURE(error) ? CHARCONV_BAD_ARGUMENT : CHARCONV_OK;
  }
  if (length != 1) return CHARCONV_BAD_ARGUMENT;
  converter->substitute[0] = bytes[0];
  converter->substitute_length = 1;
  return CHARCONV_OK;
}

// Detaches one user. With two attached, the first call only lowers the count to 1; the second
// frees everything.
CHARCONV_EXPORT void rowan_charconv_cleanup() {
  std::lock_guard<std::mutex> guard(g_fallback_lock);
  // A call with nobody attached returns here, before the lock routines, which would still be null,
  // are used.
  if (g_users == 0 || --g_users > 0) return;
  // The last user left: no handle is open any more.
  for (auto& table : g_tables) {
    if (table != nullptr) g_free(table);
    table = nullptr;
  }
  // ICU is loaded only through this library, so its caches go with it.
  u_cleanup();
  g_lock_destroy(g_lock);
  // From here the cache falls back to the process mutex, and the next attach creates a new lock.
  g_lock = nullptr;
}

namespace {

// Collation names reach ICU only in the shape of a locale id; anything else is refused
// before ICU gets to guess at it.
bool plausible_collation_name(const char* name) {
  size_t n = 0;
  for (; name[n] != '\0'; ++n) {
    const char c = name[n];
    if (n >= 64) return false;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '_' || c == '-' || c == '@' || c == '=' || c == ';'))
      return false;
  }
  return n > 0;
}

}  // namespace

// Builds a binary key whose byte order follows the collation. Returns the full key length even
// when the key was cut to the capacity, so a caller detects truncation by comparing the two and
// can ask for the length alone with capacity 0.
CHARCONV_EXPORT int32_t rowan_charconv_sort_key(const char* collation, const char* utf8,
                                                int32_t length, uint8_t* key, int32_t capacity) {
  if (collation == nullptr || (utf8 == nullptr && length != 0) || length < 0 ||
      length > CHARCONV_SORT_KEY_MAX_INPUT || capacity < 0 || (key == nullptr && capacity != 0))
    return CHARCONV_SORT_KEY_FAILED;
  if (!plausible_collation_name(collation)) return CHARCONV_SORT_KEY_UNKNOWN_COLLATION;
  // The root collation asked for by name skips the check below, which would otherwise refuse it as
  // an unknown locale.
  const bool root = strcasecmp(collation, "root") == 0;
  UErrorCode error = U_ZERO_ERROR;
  UCollator* collator = ucol_open(root ? "" : collation, &error);
  // ICU answers an unknown locale with the root collation; a name that is not one of ICU's
  // locales must not quietly sort as root. (A known locale without rules of its own, such as
  // "en", also sorts as root, but its valid locale is its own.)
  bool unknown = false;
  if (U_SUCCESS(error) && !root) {
    UErrorCode valid_error = U_ZERO_ERROR;
    const char* valid = ucol_getLocaleByType(collator, ULOC_VALID_LOCALE, &valid_error);
    unknown = U_FAILURE(valid_error) || valid == nullptr || valid[0] == '\0' ||
              std::strcmp(valid, "root") == 0;
  }
  // An illegal argument or missing data file is blamed on the name; other ICU errors, such as lack
  // of memory, are reported as a general failure.
  if (U_FAILURE(error) || unknown) {
    if (collator != nullptr) ucol_close(collator);
    return U_FAILURE(error) && error != U_ILLEGAL_ARGUMENT_ERROR && error != U_FILE_ACCESS_ERROR
               ? CHARCONV_SORT_KEY_FAILED
               : CHARCONV_SORT_KEY_UNKNOWN_COLLATION;
  }
  UChar text[CHARCONV_SORT_KEY_MAX_INPUT];  // UTF-8 never needs more units than bytes
  int32_t units = 0;
  error = U_ZERO_ERROR;
  // Malformed UTF-8 does not fail the call: it is replaced by U+FFFD and sorts as that character.
  u_strFromUTF8WithSub(text, CHARCONV_SORT_KEY_MAX_INPUT, &units, length == 0 ? "" : utf8, length,
                       0xFFFD, nullptr, &error);
  if (U_FAILURE(error)) {
    ucol_close(collator);
    return CHARCONV_SORT_KEY_FAILED;
  }
  uint8_t local[2048];
  uint8_t* buffer = local;
  // ICU returns the size it needs even when the buffer is too small. Up to 2048 bytes one call is
  // enough; a longer key is built again in a heap block of exactly that size.
  int32_t needed = ucol_getSortKey(collator, text, units, buffer, sizeof local);
  if (needed > static_cast<int32_t>(sizeof local)) {
    buffer = static_cast<uint8_t*>(g_alloc(static_cast<size_t>(needed)));
    if (buffer == nullptr) {
      ucol_close(collator);
      return CHARCONV_SORT_KEY_FAILED;
    }
    needed = ucol_getSortKey(collator, text, units, buffer, needed);
  }
  ucol_close(collator);
  int32_t result = CHARCONV_SORT_KEY_FAILED;
  if (needed > 0) {
    result = needed - 1;  // ICU closes the key with a zero byte
    // If ICU needs 13 bytes, the key is 12 long; with capacity 8 the first 8 are copied and 12 is
    // returned.
    if (capacity > 0) std::memcpy(key, buffer, static_cast<size_t>(result < capacity ? result : capacity));
  }
  if (buffer != local) g_free(buffer);
  return result;
}
