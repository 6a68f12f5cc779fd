/*
 * Answers lookups of character sets, languages and locales from three static tables, and makes
 * 256-byte maps between single-byte sets on demand. The constructor files row numbers of those
 * tables in chained hash indexes; a lookup hashes its key the same way, walks one chain and
 * returns a pointer into the static table. Maps are built under the registry's lock, first from a
 * data file and then through the conversion library, and stay cached until the registry is
 * destroyed. The free functions near the end mostly work on one process-wide registry and turn a
 * failed lookup into a default row. Row positions carry meaning throughout: they are set numbers,
 * language bits and map keys.
 */
#include "values/charset_registry.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/memory.h"

namespace {
const char kNoName[] = "";  // the shared empty-name marker
}

// Numbers are stored in databases: append rows, never reorder. Converter id = position in
// the conversion library's own table (number - 2 for 2 to 56).
const CharsetEntry g_cset_entries[CSET_COUNT] = {
    {CSET_CONVERTER_NONE, -1, kNoName, 1},  // 0: the default entry
    {CSET_CONVERTER_NEVER, -1, "binary", 1},
    {0, 1252, "windows-1252", 1},
    {1, 28591, "ISO-8859-1", 1},
    {2, 1250, "windows-1250", 1},
    {3, 1251, "windows-1251", 1},
    {4, 1253, "windows-1253", 1},
    {5, 1254, "windows-1254", 1},
    {6, 1255, "windows-1255", 1},
    {7, 1256, "windows-1256", 1},
    {8, 1257, "windows-1257", 1},  // 10
    {9, 1258, "windows-1258", 1},
    {10, 874, "windows-874", 1},
    {11, 437, "IBM437", 1},
    {12, 850, "IBM850", 1},
    {13, 852, "IBM852", 1},
    {14, 855, "IBM855", 1},
    {15, 857, "IBM857", 1},
    {16, 860, "IBM860", 1},
    {17, 861, "IBM861", 1},
    {18, 862, "IBM862", 1},  // 20
    {19, 863, "IBM863", 1},
    {20, 864, "IBM864", 1},
    {21, 865, "IBM865", 1},
    {22, 866, "IBM866", 1},
    {23, 869, "IBM869", 1},
    {24, 737, "IBM737", 1},
    {25, 775, "IBM775", 1},
    {26, 28592, "ISO-8859-2", 1},
    {27, 28593, "ISO-8859-3", 1},
    {28, 28594, "ISO-8859-4", 1},  // 30
    {29, 28595, "ISO-8859-5", 1},
    {30, 28596, "ISO-8859-6", 1},
    {31, 28597, "ISO-8859-7", 1},
    {32, 28598, "ISO-8859-8", 1},
    {33, 28599, "ISO-8859-9", 1},
    {34, -1, "ISO-8859-10", 1},
    {35, 28603, "ISO-8859-13", 1},
    {36, -1, "ISO-8859-14", 1},
    {37, 28605, "ISO-8859-15", 1},
    {38, 20866, "KOI8-R", 1},  // 40
    {39, 21866, "KOI8-U", 1},
    {40, 10000, "macintosh", 1},
    {41, 10007, "x-mac-cyrillic", 1},
    {42, 10006, "x-mac-greek", 1},
    {43, 10081, "x-mac-turkish", 1},
    {44, 10029, "x-mac-centraleurroman", 1},
    {45, -1, "TIS-620", 1},
    {46, -1, "hp-roman8", 1},
    {47, 932, "Shift_JIS", 2},
    {48, 20932, "EUC-JP", 3},  // 50
    {49, 936, "GBK", 2},
    {50, 54936, "GB18030", 4},
    {51, 949, "windows-949", 2},
    {52, 950, "Big5", 2},
    {53, 65001, "UTF-8", 4},
    {54, 1200, "UTF-16LE", 2},
};

// Other names that databases and clients give to the same sets.
namespace {
// Ties an extra name to a set; number is the position in g_cset_entries, so "latin1" leads to row
// 3, ISO-8859-1.
struct CharsetAlias {
  const char* name;
  int number;
};
// Aliases share the names_ index with the sets' own names. That index has CSET_COUNT + 64 slots,
// and index_add drops names without a message once it is full, so a long extension of this table
// needs a larger capacity there.
const CharsetAlias kAliases[] = {
    {"cp1252", 2},     {"iso_1", 3},       {"latin1", 3},      {"iso8859-1", 3},
    {"cp1250", 4},     {"cp1251", 5},      {"cp1253", 6},      {"cp1254", 7},
    {"cp1255", 8},     {"cp1256", 9},      {"cp1257", 10},     {"cp1258", 11},
    {"cp874", 12},     {"cp437", 13},      {"cp850", 14},      {"cp852", 15},
    {"cp855", 16},     {"cp857", 17},      {"cp860", 18},      {"cp861", 19},
    {"cp862", 20},     {"cp863", 21},      {"cp864", 22},      {"cp865", 23},
    {"cp866", 24},     {"cp869", 25},      {"cp737", 26},      {"cp775", 27},
    {"iso8859-2", 28}, {"iso8859-3", 29},  {"iso8859-4", 30},  {"iso8859-5", 31},
    {"iso8859-6", 32}, {"iso8859-7", 33},  {"iso8859-8", 34},  {"iso8859-9", 35},
    {"iso8859-15", 39}, {"koi8r", 40},     {"mac", 42},        {"roman8", 48},
    {"cp932", 49},     {"sjis", 49},       {"windows-31j", 49}, {"eucjp", 50},
    {"cp936", 51},     {"cp949", 53},      {"cp950", 54},      {"utf8", 55},
    {"ucs2", 56},      {"utf16", 56},
};
}  // namespace

// A row's position is also its bit in LocaleEntry::languages: row 14, Russian, is bit 1u << 14.
// Inserting or moving a row would shift the meaning of every locale after it. The last row must
// stay the default, because the lookups fall back to CSET_LANGUAGE_COUNT - 1. It repeats the names
// of row 0, but the index keeps the first row, so "english" resolves to row 0.
const LanguageEntry g_cset_languages[CSET_LANGUAGE_COUNT] = {
    {0x0409, {"us_english", "english", "en"}},
    {0x040c, {"french", "francais", "fr"}},
    {0x0407, {"german", "deutsch", "de"}},
    {0x0c0a, {"spanish", "espanol", "es"}},
    {0x0410, {"italian", "italiano", "it"}},
    {0x0816, {"portuguese", "portugues", "pt"}},
    {0x0413, {"dutch", "nederlands", "nl"}},
    {0x041d, {"swedish", "svenska", "sv"}},
    {0x0406, {"danish", "dansk", "da"}},
    {0x0414, {"norwegian", "norsk", "no"}},
    {0x040b, {"finnish", "suomi", "fi"}},
    {0x0415, {"polish", "polski", "pl"}},
    {0x0405, {"czech", "cesky", "cs"}},
    {0x040e, {"hungarian", "magyar", "hu"}},
    {0x0419, {"russian", "russkiy", "ru"}},
    {0x0408, {"greek", "ellinika", "el"}},
    {0x041f, {"turkish", "turkce", "tr"}},
    {0x040d, {"hebrew", "ivrit", "he"}},
    {0x0401, {"arabic", "arabiya", "ar"}},
    {0x0411, {"japanese", "nihongo", "ja"}},
    {0x0412, {"korean", "hangul", "ko"}},
    {0x0804, {"simplified_chinese", "chinese", "zh"}},
    {0x0404, {"traditional_chinese", "tchinese", "tw"}},
    {-1, {"us_english", "english", "en"}},  // the default row
};

// The last row must stay the default, since cset_default_locale takes it by position. The order
// within one set matters too: cset_locale_name falls back to the first row listed for the set.
const LocaleEntry g_cset_locales[CSET_LOCALE_COUNT] = {
    {"en.windows-1252", 2, 1u << 0},
    {"fr.windows-1252", 2, 1u << 1},
    {"de.windows-1252", 2, 1u << 2},
    {"es.windows-1252", 2, 1u << 3},
    {"it.windows-1252", 2, 1u << 4},
    {"pt.windows-1252", 2, 1u << 5},
    {"nl.windows-1252", 2, 1u << 6},
    {"sv.windows-1252", 2, 1u << 7},
    {"da.windows-1252", 2, 1u << 8},
    {"no.windows-1252", 2, 1u << 9},
    {"fi.windows-1252", 2, 1u << 10},
    {"en.ISO-8859-1", 3, 1u << 0},
    {"fr.ISO-8859-1", 3, 1u << 1},
    {"de.ISO-8859-1", 3, 1u << 2},
    {"es.ISO-8859-1", 3, 1u << 3},
    {"it.ISO-8859-1", 3, 1u << 4},
    {"pt.ISO-8859-1", 3, 1u << 5},
    {"nl.ISO-8859-1", 3, 1u << 6},
    {"sv.ISO-8859-1", 3, 1u << 7},
    {"da.ISO-8859-1", 3, 1u << 8},
    {"no.ISO-8859-1", 3, 1u << 9},
    {"fi.ISO-8859-1", 3, 1u << 10},
    {"en.ISO-8859-15", 39, 1u << 0},
    {"fr.ISO-8859-15", 39, 1u << 1},
    {"de.ISO-8859-15", 39, 1u << 2},
    {"es.ISO-8859-15", 39, 1u << 3},
    {"it.ISO-8859-15", 39, 1u << 4},
    {"pt.ISO-8859-15", 39, 1u << 5},
    {"nl.ISO-8859-15", 39, 1u << 6},
    {"sv.ISO-8859-15", 39, 1u << 7},
    {"da.ISO-8859-15", 39, 1u << 8},
    {"no.ISO-8859-15", 39, 1u << 9},
    {"fi.ISO-8859-15", 39, 1u << 10},
    {"en.UTF-8", 55, 1u << 0},
    {"fr.UTF-8", 55, 1u << 1},
    {"de.UTF-8", 55, 1u << 2},
    {"es.UTF-8", 55, 1u << 3},
    {"it.UTF-8", 55, 1u << 4},
    {"pt.UTF-8", 55, 1u << 5},
    {"nl.UTF-8", 55, 1u << 6},
    {"sv.UTF-8", 55, 1u << 7},
    {"da.UTF-8", 55, 1u << 8},
    {"no.UTF-8", 55, 1u << 9},
    {"fi.UTF-8", 55, 1u << 10},
    {"pl.UTF-8", 55, 1u << 11},
    {"cs.UTF-8", 55, 1u << 12},
    {"hu.UTF-8", 55, 1u << 13},
    {"ru.UTF-8", 55, 1u << 14},
    {"el.UTF-8", 55, 1u << 15},
    {"tr.UTF-8", 55, 1u << 16},
    {"he.UTF-8", 55, 1u << 17},
    {"ar.UTF-8", 55, 1u << 18},
    {"ja.UTF-8", 55, 1u << 19},
    {"ko.UTF-8", 55, 1u << 20},
    {"zh.UTF-8", 55, 1u << 21},
    {"pl.windows-1250", 4, 1u << 11},
    {"cs.windows-1250", 4, 1u << 12},
    {"hu.windows-1250", 4, 1u << 13},
    {"pl.ISO-8859-2", 28, 1u << 11},
    {"cs.ISO-8859-2", 28, 1u << 12},
    {"hu.ISO-8859-2", 28, 1u << 13},
    {"ru.windows-1251", 5, 1u << 14},
    {"ru.KOI8-R", 40, 1u << 14},
    {"el.windows-1253", 6, 1u << 15},
    {"tr.windows-1254", 7, 1u << 16},
    {"he.windows-1255", 8, 1u << 17},
    {"ar.windows-1256", 9, 1u << 18},
    {"ja.Shift_JIS", 49, 1u << 19},
    {"ko.windows-949", 53, 1u << 20},
    {"zh.GBK", 51, 1u << 21},
    {"default", 2, 1u << 0},
};

namespace {

constexpr const char* kDefaultNames[] = {"default", "os", "platform"};

// Letters are folded to lower case so that names equal under strcasecmp land in the same bucket.
// Example with 71 buckets: "utf8" has length 4, middle 'f' (102), last '8' (56) and first 'u'
// (117), giving 102 * 256 + 56 + 117 + 4 = 26289, and 26289 % 71 = 19. The name must not be empty,
// as name[n - 1] would then lie before the string; the lookups turn empty names away first.
uint32_t name_hash(const char* name, uint32_t buckets) {
  size_t n = std::strlen(name);
  auto fold = [](char c) { return static_cast<uint32_t>(std::tolower(static_cast<unsigned char>(c))); };
  uint32_t h = fold(name[n / 2]) * 256 + fold(name[n - 1]) + fold(name[0]) + static_cast<uint32_t>(n);
  return (h & 0xFFFF) % buckets;
}

// The sum is taken in 64 bits so that an id near the int32_t limit cannot overflow. A negative
// remainder is moved back into range: id -200 with 17 buckets gives -100 % 17 = -15, then bucket
// 2.
uint32_t id_hash(int32_t id, uint32_t buckets) {
  int64_t v = (static_cast<int64_t>(id) + 100) % buckets;
  return static_cast<uint32_t>(v < 0 ? v + buckets : v);
}

// The arrays have no initial values, so this must run before the first index_add. Clearing the
// heads is enough: next and row of a slot are written before any chain leads to it.
template <int B, int C>
void index_clear(CsetHashIndex<B, C>* index) {
  for (auto& h : index->head) h = -1;
  index->count = 0;
}

// Adds row under bucket unless equal(row of an entry) says the key is there already.
template <int B, int C, typename Equal>
void index_add(CsetHashIndex<B, C>* index, uint32_t bucket, int row, Equal equal) {
  // link points at the place that holds the next slot number, first the bucket head and then the
  // next field of each slot passed. When the loop ends it is the end of the chain, so storing the
  // new slot there appends it. Chains therefore keep the order of insertion.
  int16_t* link = &index->head[bucket];
  while (*link >= 0) {
    if (equal(index->row[*link])) return;  // a duplicate key keeps the first row
    link = &index->next[*link];
  }
  // A full index ignores the row, and later lookups of its key simply find nothing.
  if (index->count == C) return;
  int slot = index->count++;
  index->row[slot] = static_cast<int16_t>(row);
  index->next[slot] = -1;
  *link = static_cast<int16_t>(slot);
}

// Returns the table row stored in the slot, not the slot itself, or -1. Because chains keep
// insertion order, the row added first wins when several satisfy equal.
template <int B, int C, typename Equal>
int index_find(const CsetHashIndex<B, C>& index, uint32_t bucket, Equal equal) {
  for (int slot = index.head[bucket]; slot >= 0; slot = index.next[slot])
    if (equal(index.row[slot])) return index.row[slot];
  return -1;
}

// Names-table rows: 0..56 are the sets' own names, 100+i the aliases.
const char* name_of_row(int row) {
  // Both kinds of name fit in one index because the sets' rows stay below 100; CSET_COUNT must not
  // grow past that. Row 102 is kAliases[2], "latin1".
  return row >= 100 ? kAliases[row - 100].name : g_cset_entries[row].name;
}
// Brings an index row back to a set number: 102 becomes 3, while a row below 100 is the number
// already.
int number_of_row(int row) { return row >= 100 ? kAliases[row - 100].number : row; }

// The language index numbers names, three to a language: 5 is language row 5 / 3 = 1, name 5 % 3 =
// 2, which is "fr".
const char* language_name_of(int slot_row) {
  return g_cset_languages[slot_row / 3].names[slot_row % 3];
}

// With CSET_LOCALE_EXACT in the probe the two words must be equal apart from that flag; without
// it, stored needs to contain all bits of the probe. A stored 0x8 matches the probes 0x8 and
// 0x400008. A probe of 0 matches any stored word.
bool locale_matches(uint32_t stored, uint32_t probe) {
  if (probe & CSET_LOCALE_EXACT) return (stored | CSET_LOCALE_EXACT) == probe;
  return (stored & probe) == probe;
}

}  // namespace

// Fills all indexes once; afterwards the lookups read them without a lock, so nothing may be added
// later. The predicates passed to index_add compare full keys, since different keys can share a
// bucket.
CharsetRegistry::CharsetRegistry() : maps_{}, library_tried_(false), data_file_{} {
  index_clear(&names_);
  index_clear(&converter_ids_);
  index_clear(&code_pages_);
  index_clear(&language_names_);
  index_clear(&language_ids_);
  index_clear(&locales_);
  index_clear(&locale_names_);
  extlib_init(&library_);

  auto add_name = [this](int row) {
    const char* name = name_of_row(row);
    if (name[0] == '\0') return;
    index_add(&names_, name_hash(name, 71), row,
              [name](int other) { return strcasecmp(name_of_row(other), name) == 0; });
  };
  // The sets' own names go in before the aliases, so an alias that repeats a set's name cannot
  // take it over.
  for (int i = 0; i < CSET_COUNT; ++i) add_name(i);
  for (size_t i = 0; i < sizeof kAliases / sizeof kAliases[0]; ++i) add_name(100 + static_cast<int>(i));

  for (int i = 0; i < CSET_COUNT; ++i) {
    // The negative ids are indexed as well, so find_converter_id(-1) returns entry 0 rather than
    // nullptr.
    int32_t id = g_cset_entries[i].converter_id;
    index_add(&converter_ids_, id_hash(id, 89), i,
              [id](int other) { return g_cset_entries[other].converter_id == id; });
    int32_t page = g_cset_entries[i].code_page;
    // Several sets have no code page. Indexing their shared -1 would make the first of them answer
    // for all.
    if (page == -1) continue;
    index_add(&code_pages_, id_hash(page, 17), i,
              [page](int other) { return g_cset_entries[other].code_page == page; });
  }
  for (int i = 0; i < CSET_LANGUAGE_COUNT; ++i) {
    for (int k = 0; k < 3; ++k) {
      const char* name = g_cset_languages[i].names[k];
      if (name == nullptr || name[0] == '\0') continue;
      // Stores i * 3 + k, the numbering that language_name_of takes apart and find_alias divides
      // by 3.
      index_add(&language_names_, name_hash(name, 23), i * 3 + k,
                [name](int other) { return strcasecmp(language_name_of(other), name) == 0; });
    }
    int32_t id = g_cset_languages[i].language_id;
    if (id == -1) continue;
    index_add(&language_ids_, id_hash(id, 23), i,
              [id](int other) { return g_cset_languages[other].language_id == id; });
  }
  // Locales are walked from the last row, the default.
  for (int i = CSET_LOCALE_COUNT - 1; i >= 0; --i) {
    const LocaleEntry& row = g_cset_locales[i];
    // The key is the set together with its language word. The default row (set 2, bit 0) comes
    // first in this walk, so "en.windows-1252", with the same pair, counts as a duplicate and
    // find_locale(2, 1) returns the default row.
    index_add(&locales_, static_cast<uint32_t>(row.charset + 10) % 57, i, [&row](int other) {
      return g_cset_locales[other].charset == row.charset &&
             g_cset_locales[other].languages == row.languages;
    });
    // Names are indexed separately, so a row left out of locales_ as a duplicate can still be
    // found by its name.
    index_add(&locale_names_, name_hash(row.name, 47), i,
              [&row](int other) { return strcasecmp(g_cset_locales[other].name, row.name) == 0; });
  }
}

// Frees every cached map, so pointers obtained from conversion_map must not be used after this.
// Entries of the static tables stay valid.
CharsetRegistry::~CharsetRegistry() {
  for (auto& list : maps_) {
    while (list != nullptr) {
      // The link is read before the node that holds it is freed.
      ConversionMap* next = list->next;
      mem_free(list);
      list = next;
    }
  }
  extlib_release(&library_);
}

const CharsetEntry* CharsetRegistry::find_charset(const char* name) const {
  if (name == nullptr || name[0] == '\0') return &g_cset_entries[0];
  int row = index_find(names_, name_hash(name, 71),
                       [name](int other) { return strcasecmp(name_of_row(other), name) == 0; });
  // The row found may belong to an alias, hence the step through number_of_row before the table is
  // indexed.
  return &g_cset_entries[row < 0 ? 0 : number_of_row(row)];
}

const LanguageEntry* CharsetRegistry::find_alias(const char* name) const {
  const LanguageEntry* fallback = &g_cset_languages[CSET_LANGUAGE_COUNT - 1];
  if (name == nullptr || name[0] == '\0') return fallback;
  int slot = index_find(language_names_, name_hash(name, 23),
                        [name](int other) { return strcasecmp(language_name_of(other), name) == 0; });
  // Any of a language's three names leads to the same row: "francais" is slot 1 * 3 + 1 = 4, and 4
  // / 3 = 1.
  return slot < 0 ? fallback : &g_cset_languages[slot / 3];
}

const CharsetEntry* CharsetRegistry::find_converter_id(int32_t converter_id) const {
  int row = index_find(converter_ids_, id_hash(converter_id, 89), [converter_id](int other) {
    return g_cset_entries[other].converter_id == converter_id;
  });
  return row < 0 ? nullptr : &g_cset_entries[row];
}

const CharsetEntry* CharsetRegistry::find_code_page(int32_t code_page) const {
  if (code_page == -1) return nullptr;
  int row = index_find(code_pages_, id_hash(code_page, 17), [code_page](int other) {
    return g_cset_entries[other].code_page == code_page;
  });
  return row < 0 ? nullptr : &g_cset_entries[row];
}

const LanguageEntry* CharsetRegistry::find_language_id(int32_t language_id) const {
  if (language_id == -1) return nullptr;
  int row = index_find(language_ids_, id_hash(language_id, 23), [language_id](int other) {
    return g_cset_languages[other].language_id == language_id;
  });
  return row < 0 ? nullptr : &g_cset_languages[row];
}

const LocaleEntry* CharsetRegistry::find_locale(int32_t charset, uint32_t language_word) const {
  if (charset < 0) return nullptr;
  // The bucket depends on the set alone, so all rows of a set share a chain and a probe can match
  // on part of the language word. The bucket formula must stay the same as in the constructor.
  int row = index_find(locales_, static_cast<uint32_t>(charset + 10) % 57, [&](int other) {
    return g_cset_locales[other].charset == charset &&
           locale_matches(g_cset_locales[other].languages, language_word);
  });
  return row < 0 ? nullptr : &g_cset_locales[row];
}

const LocaleEntry* CharsetRegistry::find_locale_name(const char* name) const {
  if (name == nullptr || name[0] == '\0') return nullptr;
  int row = index_find(locale_names_, name_hash(name, 47),
                       [name](int other) { return strcasecmp(g_cset_locales[other].name, name) == 0; });
  return row < 0 ? nullptr : &g_cset_locales[row];
}

// Affects only maps built later: a pair that conversion_map has already cached keeps its result,
// so the path should be set before the first conversions.
void CharsetRegistry::set_conversion_data_file(const char* path) {
  std::lock_guard<std::mutex> guard(lock_);
  // Cleared before the checks, so a rejected path leaves no data file instead of the previous one.
  // A path is accepted when it starts with '/' and has at most 255 characters, which leaves room
  // for the terminator.
  data_file_[0] = '\0';
  if (path == nullptr || path[0] != '/' || std::strlen(path) >= sizeof data_file_) return;
  std::strcpy(data_file_, path);
}

// lock_ is not recursive, so passing true while holding it would block the thread on itself. The
// pointer returned refers to a member and is valid only as long as the registry.
ExternalLibrary* CharsetRegistry::conversion_support(bool lock) {
  if (lock) lock_.lock();
  library_tried_ = true;
  bool usable = extlib_ensure_loaded(&library_);
  if (lock) lock_.unlock();
  return usable ? &library_ : nullptr;
}

// Only the upper half is read, into map + 128; the lower half keeps the identity values that
// conversion_map has put there.
bool CharsetRegistry::build_map_from_file(int target, int source, uint8_t* map) {
  if (data_file_[0] == '\0') return false;
  return cset_read_map_file(data_file_, target, source, map + 128);
}

// Runs with lock_ already held by conversion_map. Each byte from 128 to 255 goes from the source
// set to UTF-16 and from there to the target set. Returning true means that both converters
// opened, even if some bytes found no counterpart.
bool CharsetRegistry::build_map_from_library(int target, int source, uint8_t* map) {
  ExternalLibrary* library = conversion_support(false);
  if (library == nullptr) return false;
  auto open = extlib_entry<CharconvOpenFn>(library, CHARCONV_ENTRY_OPEN);
  auto close = extlib_entry<CharconvCloseFn>(library, CHARCONV_ENTRY_CLOSE);
  auto to_utf16 = extlib_entry<CharconvToUtf16Fn>(library, CHARCONV_ENTRY_TO_UTF16);
  auto from_utf16 = extlib_entry<CharconvFromUtf16Fn>(library, CHARCONV_ENTRY_FROM_UTF16);
  void* from = nullptr;
  void* to = nullptr;
  if (open(g_cset_entries[source].converter_id, &from) != CHARCONV_OK) return false;
  if (open(g_cset_entries[target].converter_id, &to) != CHARCONV_OK) {
    // The source converter is already open at this point and would leak without this call.
    close(from);
    return false;
  }
  // One byte at a time, so that a byte without a mapping costs only itself.
  for (int b = 128; b < 256; ++b) {
    char in = static_cast<char>(b);
    const char* in_at = &in;
    // There is room for two units, so that a byte yielding two can be recognised and turned down
    // below.
    uint16_t unit[2];
    uint16_t* unit_at = unit;
    int32_t r = to_utf16(from, &in_at, &in + 1, &unit_at, unit + 2, 1);
    char out[8];
    char* out_at = out;
    // Only a byte that gives exactly one UTF-16 unit goes on. Otherwise out_at stays at out and
    // the test below stores the replacement.
    if (r == CHARCONV_OK && unit_at == unit + 1) {
      const uint16_t* unit_in = unit;
      r = from_utf16(to, &unit_in, unit_at, &out_at, out + sizeof out, 1);
    }
    // The slot takes the result only if it is exactly one byte long, as a 256-byte map has no room
    // for more; everything else becomes 0x1A.
    map[b] = (r == CHARCONV_OK && out_at == out + 1) ? static_cast<uint8_t>(out[0]) : 0x1A;
  }
  close(from);
  close(to);
  return true;
}

// Returns nullptr when the pair cannot have a byte map or memory runs out. Otherwise the result
// may still have built == false, which callers must check before using the map. Such an entry is
// cached like the others, so the two flags count only on the first request for a pair.
ConversionMap* CharsetRegistry::conversion_map(int target, int source, bool use_data_file,
                                               bool use_library) {
  const CharsetEntry* t = cset_entry(target);
  const CharsetEntry* s = cset_entry(source);
  if (t == nullptr || s == nullptr || target == source || t->bytes_per_char != 1 ||
      s->bytes_per_char != 1 || t->converter_id == CSET_CONVERTER_NEVER ||
      s->converter_id == CSET_CONVERTER_NEVER)
    return nullptr;
  // Unique because target is below CSET_COUNT: target 3 and source 2 give 3 + 2 * 57 = 117. The
  // largest key, 56 + 56 * 57 = 3248, fits in int16_t.
  int16_t key = static_cast<int16_t>(target + source * CSET_COUNT);
  // Held through the search and the build, so two threads asking for the same pair cannot both add
  // an entry.
  std::lock_guard<std::mutex> guard(lock_);
  for (ConversionMap* m = maps_[source]; m != nullptr; m = m->next)
    if (m->key == key) return m;
  // No constructor runs on this memory, so a field added to ConversionMap must also be set here.
  auto* m = static_cast<ConversionMap*>(mem_alloc(sizeof(ConversionMap)));
  if (m == nullptr) return nullptr;
  m->key = key;
  for (int b = 0; b < 256; ++b) m->map[b] = static_cast<uint8_t>(b);
  // The library is tried only if the file was not allowed or did not deliver the map.
  m->built = (use_data_file && build_map_from_file(target, source, m->map)) ||
             (use_library && build_map_from_library(target, source, m->map));
  // The finished entry goes to the front of the source set's list. Entries are never moved or
  // removed before the destructor, so callers may keep the pointer without the lock.
  m->next = maps_[source];
  maps_[source] = m;
  return m;
}

const CharsetEntry* cset_entry(int number) {
  // Numbers 0 and 1 are refused here, which keeps the default entry and "binary" out of
  // conversion_map and cset_open_external.
  if (number < 2 || number >= CSET_COUNT) return nullptr;
  return &g_cset_entries[number];
}

// The reverse of indexing the table. A pointer from outside it gives 0, the same as the default
// entry, so 0 also stands for an unknown set; cset_locale_name relies on that.
int cset_number(const CharsetEntry* entry) {
  if (entry < g_cset_entries || entry >= g_cset_entries + CSET_COUNT) return 0;
  return static_cast<int>(entry - g_cset_entries);
}

CharsetRegistry* cset_process_registry() {
  // The language runs this initialisation once even when several threads arrive together.
  static CharsetRegistry* registry = new CharsetRegistry();  // lives as long as the process
  return registry;
}

const LanguageEntry* cset_find_language_by_id(int32_t language_id) {
  const LanguageEntry* row = cset_process_registry()->find_language_id(language_id);
  return row != nullptr ? row : &g_cset_languages[CSET_LANGUAGE_COUNT - 1];
}

const char* cset_charset_name_of_code_page(int32_t code_page) {
  const CharsetEntry* entry = cset_process_registry()->find_code_page(code_page);
  return entry != nullptr ? entry->name : g_cset_entries[0].name;
}

// Depends on the default row being the last of g_cset_locales.
const LocaleEntry* cset_default_locale() { return &g_cset_locales[CSET_LOCALE_COUNT - 1]; }

// Looks for the locale of exactly this set and language, then for any locale of the set, then
// takes the default. "utf8" and "french" give set 55 and language row 1, so the probe 1u << 1
// finds "fr.UTF-8". "koi8r" with an unknown language ends at "ru.KOI8-R", the first row of set 40.
const char* cset_locale_name(const char* charset_name, const char* language_name) {
  CharsetRegistry* registry = cset_process_registry();
  int charset = cset_number(registry->find_charset(charset_name));
  if (charset == 0) return cset_default_locale()->name;
  const LanguageEntry* language = registry->find_alias(language_name);
  int language_row = static_cast<int>(language - g_cset_languages);
  // Rows 22 and 23 have no language bit. Shifting by 22 would produce CSET_LOCALE_EXACT, which
  // find_locale reads as a flag and not as a language.
  if (language_row < 22) {
    const LocaleEntry* exact = registry->find_locale(charset, 1u << language_row);
    if (exact != nullptr) return exact->name;
  }
  for (const LocaleEntry& row : g_cset_locales)
    if (row.charset == charset) return row.name;
  return cset_default_locale()->name;
}

const LocaleEntry* cset_find_locale(const char* locale_name) {
  const LocaleEntry* row = cset_process_registry()->find_locale_name(locale_name);
  return row != nullptr ? row : cset_default_locale();
}

const char* cset_locale_charset_name(const char* locale_name) {
  // Indexes without a check, so each locale row must carry a valid set number.
  return g_cset_entries[cset_find_locale(locale_name)->charset].name;
}

// Writes the two-letter codes of a locale's languages, highest bit first, and returns 1 when all
// of them fit. A result of 0 has two meanings: the locale is unknown and buffer holds the default
// locale's name, or space ran out and buffer holds the codes that fitted. Without a usable buffer
// nothing is written.
int cset_locale_languages_text(char* buffer, size_t size, const char* separator,
                               const char* locale_name) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  const LocaleEntry* row = cset_process_registry()->find_locale_name(locale_name);
  if (row == nullptr) {
    std::snprintf(buffer, size, "%s", cset_default_locale()->name);
    return 0;
  }
  size_t used = 0;
  size_t separator_length = separator == nullptr ? 0 : std::strlen(separator);
  for (int bit = 21; bit >= 0; --bit) {
    if ((row->languages & (1u << bit)) == 0) continue;
    const char* code = g_cset_languages[bit].names[2];
    // n covers the code and, from the second code on, the separator before it. With ", " the first
    // code needs 2 + 1 = 3 bytes of buffer and two codes need 2 + 4 + 1 = 7.
    size_t n = std::strlen(code) + (used > 0 ? separator_length : 0);
    if (used + n + 1 > size) return 0;
    if (used > 0 && separator_length > 0) std::memcpy(buffer + used, separator, separator_length);
    // The copy brings the terminator along, so buffer is a complete string after each round,
    // including when the next code does not fit.
    std::strcpy(buffer + used + (used > 0 ? separator_length : 0), code);
    used += n;
  }
  return 1;
}

// A null name counts as the default; other names are compared with the fixed list without regard
// to case.
bool cset_name_means_default(const char* name) {
  if (name == nullptr) return true;
  for (const char* fixed : kDefaultNames)
    if (strcasecmp(name, fixed) == 0) return true;
  return false;
}

ConversionMap* cset_conversion_map(CharsetRegistry* registry, int target, int source,
                                   bool use_data_file, bool use_library) {
  return registry->conversion_map(target, source, use_data_file, use_library);
}

CsetOpenResult cset_open_external(CharsetRegistry* registry, int charset, void** handle_out) {
  *handle_out = nullptr;
  // Takes the registry's lock, so the caller must not hold it. The library is asked for before the
  // number is checked, so a missing library is reported even for a number that would be refused.
  ExternalLibrary* library = registry->conversion_support(true);
  if (library == nullptr) return CSET_OPEN_NO_LIBRARY;
  const CharsetEntry* entry = cset_entry(charset);
  // Stops numbers without a table entry and sets with a negative id before they reach the library.
  if (entry == nullptr || entry->converter_id < 0) return CSET_OPEN_REFUSED;
  auto open = extlib_entry<CharconvOpenFn>(library, CHARCONV_ENTRY_OPEN);
  return open(entry->converter_id, handle_out) == CHARCONV_OK ? CSET_OPEN_OK : CSET_OPEN_REFUSED;
}

// Finds the pair's cell in the file's square matrix and follows it to 128 bytes, the images of the
// source bytes 128 to 255. Any short read or failed check gives false. map128 may be partly
// overwritten by then, so its contents count only when the result is true.
bool cset_read_map_file(const char* path, int target, int source, uint8_t* map128) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = false;
  // Five fixed bytes, the longest header that one length byte can state, and a terminator so that
  // strstr stops inside the array.
  uint8_t head[5 + 255 + 1];
  ssize_t n = ::pread(fd, head, 5, 0);
  if (n == 5) {
    size_t header_length = head[4];
    if (::pread(fd, head + 5, header_length, 5) == static_cast<ssize_t>(header_length)) {
      head[5 + header_length] = '\0';
      const char* marker = std::strstr(reinterpret_cast<const char*>(head + 5), CSET_MAP_FILE_MARKER);
      // The 9 skips the marker's own characters and must change along with CSET_MAP_FILE_MARKER. A
      // missing marker gives 0 cells, which the check below rejects.
      long cells = marker == nullptr ? 0 : std::strtol(marker + 9, nullptr, 10);
      long side = 0;
      while ((side + 1) * (side + 1) <= cells) ++side;
      // The count must be a perfect square and both numbers must lie inside it: 3249 cells give
      // side 57, while 3250 would be rejected. The side comes from the file, so it may differ from
      // CSET_COUNT.
      if (cells > 0 && side * side == cells && target < side && source < side) {
        // The offset counts from the start of the file. With side 57, target 3 and source 2 the
        // cell number is 3 + 2 * 57 = 117, so the word is read at byte 468.
        off_t cell = static_cast<off_t>(target + source * side) * 4;
        uint8_t word[4];
        if (::pread(fd, word, 4, cell) == 4) {
          // Put together byte by byte, lowest first, so the result does not depend on the
          // machine's byte order.
          uint32_t value = word[0] | (word[1] << 8) | (word[2] << 16) | (static_cast<uint32_t>(word[3]) << 24);
          // Without this bit the cell offers no map and the result stays false. The low 30 bits
          // are the map's position in the file: 0x40001000 leads to offset 0x1000.
          if (value & 0x40000000u)
            ok = ::pread(fd, map128, 128, value & 0x3FFFFFFFu) == 128;
        }
      }
    }
  }
  ::close(fd);
  return ok;
}
