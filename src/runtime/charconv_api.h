// The interface between the engine and the loadable character-conversion library
// (librowan_charconv.so, built from src/values/icu_conv/): its entry-point names in lookup
// order, their signatures and the library's result codes. Both sides include this header;
// it holds no engine types so that the library links nothing of the engine.
//
// Thread safety: converter and locale handles belong to one caller at a time; the library
// guards its own shared state with the lock routines the engine hands it.
#pragma once

#include <cstddef>
#include <cstdint>

// Result codes of the conversion entries. OUTPUT_FULL and INPUT_PENDING are the partial
// conversions (call again with more room or more input); the two SUBSTITUTED codes mean
// that characters without a mapping were replaced; INVALID stops at malformed input.
enum CharconvResult : int32_t {
  CHARCONV_OK = 0,
  CHARCONV_OUTPUT_FULL = 1,
  CHARCONV_INPUT_PENDING = 2,
  CHARCONV_SUBSTITUTED = 3,
  CHARCONV_SUBSTITUTED_OUTPUT_FULL = 4,
  CHARCONV_INVALID = 5,
  CHARCONV_FAILURE = 6,
  CHARCONV_BAD_ARGUMENT = 7,
};

// Locale ids of the library beyond its own table.
constexpr int32_t CHARCONV_LOCALE_DEFAULT = -2;

// Transform kinds of charconv_transform.
constexpr int32_t CHARCONV_TRANSFORM_UPPER = 1;
constexpr int32_t CHARCONV_TRANSFORM_LOWER = 2;

extern "C" {
typedef void* (*CharconvAllocFn)(size_t size);
typedef void* (*CharconvReallocFn)(void* block, size_t size);
typedef void* (*CharconvFreeFn)(void* block);
typedef void* (*CharconvLockCreateFn)();
typedef void (*CharconvLockDestroyFn)(void* lock);
typedef int (*CharconvLockFn)(void* lock);

typedef int32_t (*CharconvVersionFn)();
typedef int32_t (*CharconvSetMemoryFn)(CharconvAllocFn, CharconvReallocFn, CharconvFreeFn);
typedef int32_t (*CharconvSetLocksFn)(CharconvLockCreateFn, CharconvLockDestroyFn, CharconvLockFn,
                                      CharconvLockFn);
typedef int32_t (*CharconvSetDataDirectoryFn)(const char* directory);
typedef int32_t (*CharconvOpenFn)(int32_t converter_id, void** handle_out);
typedef void (*CharconvCloseFn)(void* handle);
typedef void (*CharconvResetFn)(void* handle);
// Converts from *source up to source_end into *target up to target_end, advancing both.
// flush = 1 when no more input follows (an incomplete sequence is then INVALID).
typedef int32_t (*CharconvToUtf16Fn)(void* handle, const char** source, const char* source_end,
                                     uint16_t** target, uint16_t* target_end, int32_t flush);
typedef int32_t (*CharconvFromUtf16Fn)(void* handle, const uint16_t** source,
                                       const uint16_t* source_end, char** target,
                                       char* target_end, int32_t flush);
typedef int32_t (*CharconvCharSizeFn)(void* handle);
typedef const char* (*CharconvNameFn)(void* handle);
typedef int32_t (*CharconvCountFn)();
typedef int32_t (*CharconvLocaleOpenFn)(int32_t locale_id, const char* name, void** locale_out);
typedef void (*CharconvLocaleCloseFn)(void* locale);
typedef int32_t (*CharconvTransformFn)(void* locale, int32_t kind, int32_t option,
                                       const uint16_t* source, int32_t length, uint16_t* target,
                                       int32_t capacity);
typedef const char* (*CharconvResultTextFn)(int32_t result);
typedef int32_t (*CharconvSetSubstitutionFn)(void* handle, const char* bytes, int32_t length);
typedef void (*CharconvCleanupFn)();
// The collation sort key of UTF-8 text (at most CHARCONV_SORT_KEY_MAX_INPUT bytes; malformed
// bytes count as U+FFFD) under the collation of that name ("root" or a locale name such as
// "de" or "sv_SE"). Writes at most capacity bytes of the key, without ICU's closing zero, and
// returns the whole key's length; a negative CharconvSortKeyResult when it cannot.
typedef int32_t (*CharconvSortKeyFn)(const char* collation, const char* utf8, int32_t length,
                                     uint8_t* key, int32_t capacity);
}

constexpr int32_t CHARCONV_SORT_KEY_MAX_INPUT = 1024;
enum CharconvSortKeyResult : int32_t {
  CHARCONV_SORT_KEY_UNKNOWN_COLLATION = -1,  // no collation of that name
  CHARCONV_SORT_KEY_FAILED = -2,             // bad argument or out of memory
};

// Entry points in lookup order; the engine refuses a library that lacks any of them.
enum CharconvEntry : int {
  CHARCONV_ENTRY_VERSION,
  CHARCONV_ENTRY_SET_MEMORY,
  CHARCONV_ENTRY_SET_LOCKS,
  CHARCONV_ENTRY_SET_DATA_DIRECTORY,
  CHARCONV_ENTRY_OPEN,
  CHARCONV_ENTRY_CLOSE,
  CHARCONV_ENTRY_RESET,
  CHARCONV_ENTRY_TO_UTF16,
  CHARCONV_ENTRY_FROM_UTF16,
  CHARCONV_ENTRY_MAX_CHAR_SIZE,
  CHARCONV_ENTRY_MIN_CHAR_SIZE,
  CHARCONV_ENTRY_CONVERTER_NAME,
  CHARCONV_ENTRY_CONVERTER_COUNT,
  CHARCONV_ENTRY_LOCALE_OPEN,
  CHARCONV_ENTRY_LOCALE_CLOSE,
  CHARCONV_ENTRY_TRANSFORM,
  CHARCONV_ENTRY_RESULT_TEXT,
  CHARCONV_ENTRY_SET_SUBSTITUTION,
  CHARCONV_ENTRY_CLEANUP,
  CHARCONV_ENTRY_SORT_KEY,
  CHARCONV_ENTRY_COUNT  // 20
};

inline constexpr const char* CHARCONV_ENTRY_NAMES[CHARCONV_ENTRY_COUNT] = {
    "rowan_charconv_version",          "rowan_charconv_set_memory",
    "rowan_charconv_set_locks",        "rowan_charconv_set_data_directory",
    "rowan_charconv_open",             "rowan_charconv_close",
    "rowan_charconv_reset",            "rowan_charconv_to_utf16",
    "rowan_charconv_from_utf16",       "rowan_charconv_max_char_size",
    "rowan_charconv_min_char_size",    "rowan_charconv_converter_name",
    "rowan_charconv_converter_count",  "rowan_charconv_locale_open",
    "rowan_charconv_locale_close",     "rowan_charconv_transform",
    "rowan_charconv_result_text",      "rowan_charconv_set_substitution",
    "rowan_charconv_cleanup",          "rowan_charconv_sort_key",
};

// File name of the library, looked for in the trusted library directories only.
inline constexpr const char* CHARCONV_LIBRARY_FILE = "librowan_charconv.so";
inline constexpr int32_t CHARCONV_INTERFACE_VERSION = 2;  // 2: sort keys
