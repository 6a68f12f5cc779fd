// Small text routines of the utility library and the path routines every file-handling
// module uses.
//
// Texts are in the process character set: UTF-8 unless the process locale (LC_ALL /
// LC_CTYPE / LANG) names another one, which may be a double-byte set such as Shift_JIS
// or GBK. A byte that looks like '/', '.', '%' or a quote may then be the second byte of
// a two-byte character, so every routine here walks a text character by character with
// g_mbcs_class_table and only compares single-byte characters with such marks.
//
// Paths are Linux paths: '/' is the only directory separator. Colons and backslashes
// are ordinary file-name characters (a Windows-style "C:\dir" is one file name here).
// The separator kind arguments are kept so that callers read the same everywhere; every
// kind means '/'.
//
// Routines that write into a caller buffer take its capacity and never write past it;
// they answer false (with the buffer holding a truncated, NUL-terminated text cut at a
// character boundary) when the result did not fit.
//
// Thread-safety: g_mbcs_class_table is built once, before worker threads start, and only
// read afterwards; every other routine works on its arguments only.
#pragma once

#include <cstddef>
#include <cstdint>

// Character-class word layout.
constexpr uint32_t MBCS_LOWER_MASK = 0x000000FFu;  // lower-case form, 0 when no letter
constexpr uint32_t MBCS_UPPER_MASK = 0x0000FF00u;  // upper-case form, 0 when no letter
constexpr uint32_t MBCS_LENGTH_MASK = 0x00070000u;  // byte length of a character starting here
constexpr int MBCS_LENGTH_SHIFT = 16;
constexpr uint32_t MBCS_OWN_BITS = MBCS_LOWER_MASK | MBCS_UPPER_MASK | MBCS_LENGTH_MASK;

struct MbcsClassTable {
  uint32_t cls[256];
  bool built;            // built from the process character set
  bool has_lead_bytes;   // some byte starts a character of more than one byte
};

// The process-wide table. Before mbcs_build_class_table runs it holds the UTF-8 classes
// with ASCII case forms, so the routines work from the first instruction on.
extern MbcsClassTable g_mbcs_class_table;

// Builds `table` from the process character set, once (a built table is left alone).
// Bits above bit 18 of every word are kept as they were.
void mbcs_build_class_table(MbcsClassTable* table);
// Rebuilds `table` for the named character set ("UTF-8", "SHIFT_JIS", "CP932", "GBK",
// "BIG5", "EUC-KR", "ISO-8859-1", ...), whatever its state. Unknown names build a
// single-byte table with ASCII case forms. Answers false for an unknown name.
bool mbcs_build_class_table_for(MbcsClassTable* table, const char* charset);
// The name of the process character set as mbcs_build_class_table sees it.
const char* mbcs_process_charset();

inline int mbcs_char_length(unsigned char byte) {
  int n = static_cast<int>((g_mbcs_class_table.cls[byte] & MBCS_LENGTH_MASK) >> MBCS_LENGTH_SHIFT);
  return n == 0 ? 1 : n;
}
// The next character of a NUL-terminated text; never steps over the terminator, even
// when a text ends inside a multi-byte character.
inline const char* mbcs_next(const char* p) {
  int n = mbcs_char_length(static_cast<unsigned char>(*p));
  for (int i = 1; i < n; ++i)
    if (p[i] == '\0') return p + i;
  return p + n;
}
inline char* mbcs_next(char* p) { return const_cast<char*>(mbcs_next(static_cast<const char*>(p))); }
// Case forms of a single-byte character (the byte itself when it is no letter).
inline unsigned char mbcs_to_lower(unsigned char b) {
  uint32_t l = g_mbcs_class_table.cls[b] & MBCS_LOWER_MASK;
  return l != 0 ? static_cast<unsigned char>(l) : b;
}
inline unsigned char mbcs_to_upper(unsigned char b) {
  uint32_t u = (g_mbcs_class_table.cls[b] & MBCS_UPPER_MASK) >> 8;
  return u != 0 ? static_cast<unsigned char>(u) : b;
}

// ---- Texts -----------------------------------------------------------------------

// Heap copy (mem_alloc); nullptr for nullptr.
char* str_dup(const char* text);
// First position where `pattern` occurs, compared without regard to case over the
// pattern's length; nullptr when absent or when either is nullptr. An empty pattern
// matches at the start.
const char* str_find(const char* text, const char* pattern);
inline char* str_find(char* text, const char* pattern) {
  return const_cast<char*>(str_find(static_cast<const char*>(text), pattern));
}
// True when no byte has its top bit set (true for nullptr).
bool str_is_ascii(const void* bytes, size_t length);
// Number of 16-bit units before the terminating 0 (0 for nullptr).
size_t str_wide_length(const char16_t* text);
// Appends `value` in lower-case hexadecimal to the NUL-terminated `text`.
bool str_append_hex(char* text, size_t capacity, uint64_t value);

// ---- Paths -----------------------------------------------------------------------

enum PathSeparatorKind : int { PATH_SEP_ANY = 0, PATH_SEP_NATIVE = 1, PATH_SEP_ALL = 2 };
constexpr char PATH_SEPARATOR = '/';

const char* path_last_separator(const char* path, int kind);
const char* path_first_separator(const char* path, int kind);
// The first backslash (a literal '\\', for texts such as "domain\user").
const char* path_first_backslash(const char* path);
// The part after the last separator; the whole path when it has none.
const char* path_file_name(const char* path);
// The last dot of the file-name part; nullptr when the file name has none.
const char* path_extension(const char* path);

inline char* path_last_separator(char* p, int kind) {
  return const_cast<char*>(path_last_separator(static_cast<const char*>(p), kind));
}
inline char* path_first_separator(char* p, int kind) {
  return const_cast<char*>(path_first_separator(static_cast<const char*>(p), kind));
}
inline char* path_first_backslash(char* p) {
  return const_cast<char*>(path_first_backslash(static_cast<const char*>(p)));
}
inline char* path_file_name(char* p) {
  return const_cast<char*>(path_file_name(static_cast<const char*>(p)));
}
inline char* path_extension(char* p) {
  return const_cast<char*>(path_extension(static_cast<const char*>(p)));
}

// Appends '/' unless `directory` is empty (the current directory) or already ends with
// one. Answers the position after the text (where a file name goes), or nullptr when
// the separator did not fit.
char* path_append_separator(char* directory, size_t capacity);
// Copies the file-name part.
bool path_copy_file_name(const char* path, char* buffer, size_t capacity);
// Copies the file-name part without its last extension ("a.b.c" -> "a.b").
bool path_base_name(const char* path, char* buffer, size_t capacity);
// Cuts the path after its last separator, in place (empty when it has none).
void path_strip_file_name(char* path);
// When the file-name part has no dot, appends a dot (unless `extension` begins with
// one) and the extension.
bool path_default_extension(char* name, size_t capacity, const char* extension);
// Removes the file-name part's last extension and appends `extension` (none: nothing)
// the same way as path_default_extension.
bool path_replace_extension(char* name, size_t capacity, const char* extension);
// 1 with the bytes available to the caller and the total bytes of the file system
// holding the path's directory; 0 on failure. Either output may be nullptr.
int path_disk_free_space(const char* path, uint64_t* free_bytes, uint64_t* total_bytes);
// `directory` text as given, the file-name part of `path`, then a dot (unless the
// extension begins with one) and `extension` (none: nothing).
bool path_make_name(const char* directory, const char* path, char* buffer, size_t capacity,
                    const char* extension);
