// The character-set registry: the engine's 57 character sets by number, name, code page
// and converter id, its languages and locales, the 256-byte conversion maps between
// single-byte sets, and the lazily loaded character-conversion library.
//
// The numbers of the character-set table are stored in databases and sent to clients:
// never renumber a row. Number 55 is UTF-8 and 56 two-byte Unicode (UTF-16LE).
//
// Thread safety: the lookup tables are filled by the constructor and only read afterwards,
// without locking. Conversion maps and the library are built and loaded under lock_.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "runtime/dynamic_library.h"

constexpr int CSET_COUNT = 57;
constexpr int CSET_LANGUAGE_COUNT = 24;
constexpr int CSET_LOCALE_COUNT = 71;
constexpr int CSET_UTF8 = 55;
constexpr int CSET_UTF16 = 56;

constexpr int32_t CSET_CONVERTER_NONE = -1;
constexpr int32_t CSET_CONVERTER_NEVER = -3;  // the set cannot be converted
constexpr uint32_t CSET_LOCALE_EXACT = 0x400000;  // locale probe: language word must match

struct CharsetEntry {
  int32_t converter_id;  // the conversion library's id; -1 none, -3 never converted
  int32_t code_page;     // Windows code page; -1 none
  const char* name;      // the empty-name marker when the set has none
  uint8_t bytes_per_char;
};

struct LanguageEntry {
  int32_t language_id;   // Windows language identifier; -1 none
  const char* names[3];  // long name, second name, two-letter code
};

struct LocaleEntry {
  const char* name;
  int32_t charset;     // character-set number
  uint32_t languages;  // bits 0 to 21 select language rows
};

extern const CharsetEntry g_cset_entries[CSET_COUNT];
extern const LanguageEntry g_cset_languages[CSET_LANGUAGE_COUNT];
extern const LocaleEntry g_cset_locales[CSET_LOCALE_COUNT];

// A byte map from one single-byte set to another; bytes below 128 map to themselves.
struct ConversionMap {
  ConversionMap* next;  // in the source set's list
  int16_t key;          // target + source * CSET_COUNT
  bool built;           // false: no map could be built, conversions fall back
  uint8_t map[256];
};

// A chained hash index over one of the static tables; the hash of each table is fixed
// (names: middle, last and first character and length; ids: offset modulo a prime).
template <int Buckets, int Capacity>
struct CsetHashIndex {
  int16_t head[Buckets];
  int16_t next[Capacity];
  int16_t row[Capacity];
  int count;
};

class CharsetRegistry {
 public:
  CharsetRegistry();
  ~CharsetRegistry();
  CharsetRegistry(const CharsetRegistry&) = delete;
  CharsetRegistry& operator=(const CharsetRegistry&) = delete;

  // Entry of that name (case-insensitive); entry 0 when the name is not listed.
  const CharsetEntry* find_charset(const char* name) const;
  // Language row of a language name; the default (last) row when not listed.
  const LanguageEntry* find_alias(const char* name) const;
  const CharsetEntry* find_converter_id(int32_t converter_id) const;  // nullptr: none
  const CharsetEntry* find_code_page(int32_t code_page) const;        // nullptr: none
  const LanguageEntry* find_language_id(int32_t language_id) const;   // nullptr: none
  // Locale of a character set whose language word contains the probe's bits (or equals
  // them when the probe carries CSET_LOCALE_EXACT); nullptr when none.
  const LocaleEntry* find_locale(int32_t charset, uint32_t language_word) const;
  const LocaleEntry* find_locale_name(const char* name) const;  // nullptr: none

  // The conversion library, loaded on first use; nullptr when unavailable. lock = false
  // when the caller already holds the registry's lock.
  ExternalLibrary* conversion_support(bool lock);
  // An absolute path of the conversion data file (configuration); empty: none.
  void set_conversion_data_file(const char* path);

  ConversionMap* conversion_map(int target, int source, bool use_data_file, bool use_library);

 private:
  bool build_map_from_file(int target, int source, uint8_t* map);
  bool build_map_from_library(int target, int source, uint8_t* map);

  CsetHashIndex<71, CSET_COUNT + 64> names_;
  CsetHashIndex<89, CSET_COUNT> converter_ids_;
  CsetHashIndex<17, CSET_COUNT> code_pages_;
  CsetHashIndex<23, CSET_LANGUAGE_COUNT * 3> language_names_;
  CsetHashIndex<23, CSET_LANGUAGE_COUNT> language_ids_;
  CsetHashIndex<57, CSET_LOCALE_COUNT> locales_;
  CsetHashIndex<47, CSET_LOCALE_COUNT> locale_names_;

  std::mutex lock_;                      // guards maps_, library_tried_, data_file_
  ConversionMap* maps_[CSET_COUNT];      // guarded by lock_; one list per source set
  ExternalLibrary library_;              // loaded under its own lock
  bool library_tried_;                   // guarded by lock_
  char data_file_[256];                  // guarded by lock_
};

// Entry of numbers 2 to 56; nullptr for 0, 1 and 57 and above.
const CharsetEntry* cset_entry(int number);
int cset_number(const CharsetEntry* entry);
// The process's registry, built on first use (lookups that need no server).
CharsetRegistry* cset_process_registry();
const LanguageEntry* cset_find_language_by_id(int32_t language_id);
const char* cset_charset_name_of_code_page(int32_t code_page);
const char* cset_locale_name(const char* charset_name, const char* language_name);
const char* cset_locale_charset_name(const char* locale_name);
const LocaleEntry* cset_find_locale(const char* locale_name);
int cset_locale_languages_text(char* buffer, size_t size, const char* separator,
                               const char* locale_name);
bool cset_name_means_default(const char* name);
const LocaleEntry* cset_default_locale();
ConversionMap* cset_conversion_map(CharsetRegistry* registry, int target, int source,
                                   bool use_data_file, bool use_library);
// Results of cset_open_external.
enum CsetOpenResult : int {
  CSET_OPEN_OK = 0,
  CSET_OPEN_REFUSED = 9,      // the library refused the set
  CSET_OPEN_NO_LIBRARY = 11,  // no conversion library
};
// Opens the library's converter for a set; with CSET_OPEN_OK *handle_out is the converter.
[[nodiscard]] CsetOpenResult cset_open_external(CharsetRegistry* registry, int charset, void** handle_out);

// Reads the map of a pair from a conversion data file (4-byte word, header length byte,
// header with the marker and the cell count, then the square matrix of cells).
bool cset_read_map_file(const char* path, int target, int source, uint8_t* map128);
inline constexpr const char* CSET_MAP_FILE_MARKER = "MAPCELLS=";  // 9 characters, then the count
