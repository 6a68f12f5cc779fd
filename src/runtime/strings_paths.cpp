/*
 * Works out the character set of the process, turns it into a table of case forms and character
 * lengths per byte, and builds text search, bounded copying and path handling on top. The table
 * starts out as UTF-8 and is refilled once the locale's charset name has been mapped to a family.
 * Path routines step by whole characters, so a trail byte is not taken for a separator or a dot.
 * Those that write into a caller's buffer go through shared bounded helpers, which cut at a
 * character boundary and report by their result whether everything fitted.
 */
#include "runtime/strings_paths.h"

#include <langinfo.h>
#include <locale.h>
#include <strings.h>
#include <sys/statvfs.h>

#include <array>
#include <cstring>

#include "runtime/memory.h"

namespace {

// Packs one table entry: lower-case form in the low byte, upper-case form in the next, length
// above. For 'a' these are 0x61, 0x41 and 1.
constexpr uint32_t class_word(unsigned lower, unsigned upper, unsigned length) {
  return (lower & 0xFFu) | ((upper & 0xFFu) << 8) | ((length & 7u) << MBCS_LENGTH_SHIFT);
}

constexpr uint32_t ascii_case_word(unsigned b) {
  if (b >= 'a' && b <= 'z') return class_word(b, b - 32, 1);
  if (b >= 'A' && b <= 'Z') return class_word(b + 32, b, 1);
  return class_word(0, 0, 1);
}

// UTF-8: a lead byte announces the length of its sequence; continuation and invalid
// bytes count as one byte so that a damaged text still walks forward.
constexpr unsigned utf8_length(unsigned b) {
  // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 would pass U+10FFFF, so
  // they count as invalid single bytes.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 1;
}

constexpr MbcsClassTable initial_utf8_table() {
  MbcsClassTable t{};
  for (unsigned b = 0; b < 256; ++b) {
    uint32_t w = ascii_case_word(b);
    w = (w & ~MBCS_LENGTH_MASK) | (utf8_length(b) << MBCS_LENGTH_SHIFT);
    t.cls[b] = w;
  }
  // Left false so that mbcs_build_class_table still replaces this starting table with the one for
  // the process's charset.
  t.built = false;
  t.has_lead_bytes = true;
  return t;
}

enum class CharsetFamily { UTF8, SHIFT_JIS, DOUBLE_BYTE_81_FE, EUC, LATIN1, SINGLE_BYTE, UNKNOWN };

// Compares charset names ignoring case, '-' and '_' ("Shift_JIS" == "SHIFTJIS").
bool charset_is(const char* name, const char* want) {
  auto skip = [](const char*& p) {
    while (*p == '-' || *p == '_') ++p;
  };
  const char* a = name;
  const char* b = want;
  for (;;) {
    skip(a);
    skip(b);
    // Separators are skipped before the end test, so trailing ones do not matter, and names match
    // only when both end together: "UTF-8" equals "utf8", but "UTF" does not.
    if (*a == '\0' || *b == '\0') return *a == *b;
    char ca = (*a >= 'a' && *a <= 'z') ? static_cast<char>(*a - 32) : *a;
    char cb = (*b >= 'a' && *b <= 'z') ? static_cast<char>(*b - 32) : *b;
    if (ca != cb) return false;
    ++a;
    ++b;
  }
}

CharsetFamily charset_family(const char* name) {
  if (name == nullptr || *name == '\0') return CharsetFamily::UTF8;
  for (const char* n : {"UTF-8", "UTF8"})
    if (charset_is(name, n)) return CharsetFamily::UTF8;
  for (const char* n : {"SHIFT_JIS", "SJIS", "CP932", "MS932", "WINDOWS-31J"})
    if (charset_is(name, n)) return CharsetFamily::SHIFT_JIS;
  for (const char* n : {"GBK", "CP936", "GB18030", "BIG5", "BIG5-HKSCS", "CP950", "CP949", "UHC"})
    if (charset_is(name, n)) return CharsetFamily::DOUBLE_BYTE_81_FE;
  for (const char* n : {"EUC-KR", "EUC-CN", "GB2312", "EUC-TW"})
    if (charset_is(name, n)) return CharsetFamily::EUC;
  for (const char* n : {"ISO-8859-1", "ISO-8859-15", "LATIN1", "CP1252", "WINDOWS-1252"})
    if (charset_is(name, n)) return CharsetFamily::LATIN1;
  for (const char* n : {"ANSI_X3.4-1968", "ASCII", "US-ASCII", "POSIX"})
    if (charset_is(name, n)) return CharsetFamily::SINGLE_BYTE;
  // Kept apart from SINGLE_BYTE so that mbcs_build_class_table_for can fill a usable table and
  // still report the name as unrecognised.
  return CharsetFamily::UNKNOWN;
}

unsigned lead_length(CharsetFamily f, unsigned b) {
  switch (f) {
    case CharsetFamily::UTF8:
      return utf8_length(b);
    case CharsetFamily::SHIFT_JIS:
      // The gap from 0xA0 to 0xDF holds the half-width katakana, which are single bytes in
      // Shift_JIS.
      return ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) ? 2 : 1;
    case CharsetFamily::DOUBLE_BYTE_81_FE:
      return (b >= 0x81 && b <= 0xFE) ? 2 : 1;
    case CharsetFamily::EUC:
      return (b >= 0xA1 && b <= 0xFE) ? 2 : 1;
    default:
      return 1;
  }
}

uint32_t latin1_case_word(unsigned b) {
  if (b < 0x80) return ascii_case_word(b);
  // Upper and lower case lie 32 apart, as 0xC0 and 0xE0 do. 0xD7 and 0xF7 are the multiplication
  // and division signs, which sit inside the letter ranges but have no case.
  if (b >= 0xC0 && b <= 0xDE && b != 0xD7) return class_word(b + 32, b, 1);
  if (b >= 0xE0 && b <= 0xFE && b != 0xF7) return class_word(b, b - 32, 1);
  if (b == 0xDF || b == 0xFF) return class_word(b, 0, 1);  // no single-byte upper form
  return class_word(0, 0, 1);
}

void fill_table(MbcsClassTable* table, CharsetFamily family) {
  bool leads = false;
  for (unsigned b = 0; b < 256; ++b) {
    unsigned len = lead_length(family, b);
    if (len > 1) leads = true;
    uint32_t w = family == CharsetFamily::LATIN1 ? latin1_case_word(b) : ascii_case_word(b);
    // The case words carry length 1, so the length has to be replaced with the family's own.
    w = (w & ~MBCS_LENGTH_MASK) | (len << MBCS_LENGTH_SHIFT);
    // Bits outside MBCS_OWN_BITS survive a rebuild; only the case forms and the length are
    // replaced.
    table->cls[b] = (table->cls[b] & ~MBCS_OWN_BITS) | w;
  }
  table->has_lead_bytes = leads;
  table->built = true;
}

bool has_sep(unsigned char c, int /*kind*/) { return c == PATH_SEPARATOR; }

// Copies at most `count` bytes of `src` into buffer (capacity > 0), cutting at a
// character boundary when it does not fit. Returns true when everything fitted.
bool copy_bounded(char* buffer, size_t capacity, const char* src, size_t count) {
  if (buffer == nullptr || capacity == 0) return false;
  size_t avail = strnlen(src, count);
  size_t n = 0;
  while (n < avail) {
    size_t next = static_cast<size_t>(mbcs_next(src + n) - src);
    if (next > avail) next = avail;  // a character cut by `count` itself
    // One byte stays reserved for the terminator. With capacity 4 and UTF-8 text of a 1-byte, a
    // 2-byte and a 3-byte character, the first two fill 3 bytes and the third is left out whole.
    if (next + 1 > capacity) break;
    n = next;
  }
  std::memmove(buffer, src, n);
  buffer[n] = '\0';
  return n == avail;
}

bool set_empty(char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return false;
  buffer[0] = '\0';
  return true;
}

// Appends `src` to the NUL-terminated text in buffer.
bool append_bounded(char* buffer, size_t capacity, const char* src) {
  size_t used = std::strlen(buffer);
  // Without this test, capacity - used could wrap round to a huge size when the text is already
  // longer than the capacity.
  if (used >= capacity) return false;
  return copy_bounded(buffer + used, capacity - used, src, std::strlen(src));
}

// Adds the dot when the extension lacks one, so "txt" and ".txt" give the same name. Null adds
// nothing, while an empty extension adds a lone dot. When the text does not fit, the part already
// appended stays in the buffer.
bool append_extension(char* name, size_t capacity, const char* extension) {
  if (extension == nullptr) return true;
  if (extension[0] != '.') {
    size_t used = std::strlen(name);
    if (used + 2 > capacity) return false;
    name[used] = '.';
    name[used + 1] = '\0';
  }
  return append_bounded(name, capacity, extension);
}

}  // namespace

MbcsClassTable g_mbcs_class_table = initial_utf8_table();

namespace {
struct CharsetName {
  char text[64];
};

CharsetName read_process_charset() {
  CharsetName name{};
  // A separate locale object reads the environment's setting without changing the locale the rest
  // of the process uses.
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  const char* set = nullptr;
  if (loc != static_cast<locale_t>(nullptr)) set = nl_langinfo_l(CODESET, loc);
  // The C/POSIX locale names plain ASCII: our default is UTF-8, of which it is a subset.
  if (set == nullptr || *set == '\0' || charset_is(set, "ANSI_X3.4-1968") || charset_is(set, "ASCII"))
    set = "UTF-8";
  // The name is copied before freelocale because the string may belong to the locale object. The
  // zeroed array keeps its last byte, so a name cut at 63 characters is still terminated.
  std::strncpy(name.text, set, sizeof name.text - 1);
  if (loc != static_cast<locale_t>(nullptr)) freelocale(loc);
  return name;
}
}  // namespace

const char* mbcs_process_charset() {
  // The locale of the environment does not change while the process runs.
  static const CharsetName name = read_process_charset();
  return name.text;
}

void mbcs_build_class_table(MbcsClassTable* table) {
  // A table already built is left alone; mbcs_build_class_table_for has no such test and refills
  // it each time.
  if (table == nullptr || table->built) return;
  mbcs_build_class_table_for(table, mbcs_process_charset());
}

bool mbcs_build_class_table_for(MbcsClassTable* table, const char* charset) {
  CharsetFamily f = charset_family(charset);
  fill_table(table, f == CharsetFamily::UNKNOWN ? CharsetFamily::SINGLE_BYTE : f);
  return f != CharsetFamily::UNKNOWN;
}

// ---- Texts -----------------------------------------------------------------------

char* str_dup(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text) + 1;
  // The copy belongs to the caller, who releases it with mem_free as path_disk_free_space does.
  char* p = static_cast<char*>(mem_alloc(n));
  std::memcpy(p, text, n);
  return p;
}

// Tries a match at each character start of the text. Single-byte pattern characters compare
// without regard to case, multi-byte ones byte for byte. An empty pattern matches at the start,
// even in an empty text.
const char* str_find(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  for (const char* start = text;; start = mbcs_next(start)) {
    const char* t = start;
    const char* p = pattern;
    while (*p != '\0' && *t != '\0') {
      int n = mbcs_char_length(static_cast<unsigned char>(*p));
      if (n == 1) {
        if (mbcs_to_lower(static_cast<unsigned char>(*t)) != mbcs_to_lower(static_cast<unsigned char>(*p)))
          break;
        ++t;
        ++p;
      } else {
        const char* pn = mbcs_next(p);
        size_t len = static_cast<size_t>(pn - p);
        // strncmp stops at the text's terminator, so a text that ends inside the character is a
        // mismatch and t does not run past the end.
        if (std::strncmp(t, p, len) != 0) break;
        t += len;
        p = pn;
      }
    }
    if (*p == '\0') return start;
    // Tested only after the comparison, and before the loop steps on, so mbcs_next is not applied
    // to the terminator.
    if (*start == '\0') return nullptr;
  }
}

bool str_is_ascii(const void* bytes, size_t length) {
  if (bytes == nullptr) return true;
  const auto* b = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < length; ++i)
    if (b[i] & 0x80) return false;
  return true;
}

// Counts 16-bit units, not characters: a surrogate pair counts as two.
size_t str_wide_length(const char16_t* text) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

bool str_append_hex(char* text, size_t capacity, uint64_t value) {
  // Room for the 16 digits of a 64-bit value and the terminator. Digits are stored from the end
  // backwards: 0x1F stores 'f', then '1', giving "1f". The loop body runs at least once, so 0
  // gives "0".
  char digits[17];
  int i = 16;
  digits[i] = '\0';
  do {
    digits[--i] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0);
  return append_bounded(text, capacity, digits + i);
}

// ---- Paths -----------------------------------------------------------------------

const char* path_last_separator(const char* path, int kind) {
  if (path == nullptr) return nullptr;
  const char* last = nullptr;
  for (const char* p = path; *p != '\0'; p = mbcs_next(p))
    if (mbcs_char_length(static_cast<unsigned char>(*p)) == 1 && has_sep(static_cast<unsigned char>(*p), kind))
      last = p;
  return last;
}

const char* path_first_separator(const char* path, int kind) {
  if (path == nullptr) return nullptr;
  for (const char* p = path; *p != '\0'; p = mbcs_next(p))
    if (mbcs_char_length(static_cast<unsigned char>(*p)) == 1 && has_sep(static_cast<unsigned char>(*p), kind))
      return p;
  return nullptr;
}

const char* path_first_backslash(const char* path) {
  if (path == nullptr) return nullptr;
  // In Shift_JIS the byte 0x5C can also be the second half of a character, so a plain byte search
  // could stop inside one.
  for (const char* p = path; *p != '\0'; p = mbcs_next(p))
    if (*p == '\\' && mbcs_char_length(static_cast<unsigned char>(*p)) == 1) return p;
  return nullptr;
}

const char* path_file_name(const char* path) {
  if (path == nullptr) return nullptr;
  const char* sep = path_last_separator(path, PATH_SEP_ANY);
  // A path that ends in a separator gives an empty name, a pointer to its terminator. The result
  // points into the path and lives only as long as it does.
  return sep != nullptr ? sep + 1 : path;
}

const char* path_extension(const char* path) {
  const char* name = path_file_name(path);
  if (name == nullptr) return nullptr;
  const char* dot = nullptr;
  // Searching only the file name keeps a dot in a directory out: "a.b/c" has no extension. A
  // leading dot counts, so for ".profile" the whole name is the extension.
  for (const char* p = name; *p != '\0'; p = mbcs_next(p))
    if (*p == '.') dot = p;  // p is always at a character start
  return dot;
}

// Returns the position of the terminator, where a file name can be appended, or null when the
// separator does not fit. "dir" needs a capacity of 5.
char* path_append_separator(char* directory, size_t capacity) {
  if (directory == nullptr) return nullptr;
  size_t n = std::strlen(directory);
  // An empty directory stays empty; a separator here would turn a relative path into one from the
  // root.
  if (n == 0) return directory;
  // Only a single-byte final character can be a separator.
  const char* last = directory;
  for (const char* p = directory; *p != '\0'; p = mbcs_next(p)) last = p;
  if (*last == PATH_SEPARATOR && mbcs_next(last) == directory + n) return directory + n;
  if (n + 2 > capacity) return nullptr;
  directory[n] = PATH_SEPARATOR;
  directory[n + 1] = '\0';
  return directory + n + 1;
}

bool path_copy_file_name(const char* path, char* buffer, size_t capacity) {
  if (path == nullptr) return set_empty(buffer, capacity);
  const char* name = path_file_name(path);
  return copy_bounded(buffer, capacity, name, std::strlen(name));
}

bool path_base_name(const char* path, char* buffer, size_t capacity) {
  if (path == nullptr) return set_empty(buffer, capacity);
  const char* name = path_file_name(path);
  const char* dot = path_extension(path);
  // Both pointers lie in the same path, so their distance is the length before the last dot:
  // "a/b.tar.gz" gives "b.tar".
  size_t len = dot != nullptr ? static_cast<size_t>(dot - name) : std::strlen(name);
  return copy_bounded(buffer, capacity, name, len);
}

void path_strip_file_name(char* path) {
  if (path == nullptr) return;
  // The separator itself is kept, so "/usr/lib" becomes "/usr/"; a path without one becomes empty.
  char* sep = path_last_separator(path, PATH_SEP_ANY);
  if (sep != nullptr)
    sep[1] = '\0';
  else
    path[0] = '\0';
}

bool path_default_extension(char* name, size_t capacity, const char* extension) {
  if (name == nullptr) return false;
  // A name ending in a bare dot already counts as having an extension and is left as it is.
  if (path_extension(name) != nullptr) return true;
  return append_extension(name, capacity, extension);
}

bool path_replace_extension(char* name, size_t capacity, const char* extension) {
  if (name == nullptr) return false;
  char* dot = path_extension(name);
  // The old extension is cut before the new one is tried, so it is gone even when the result is
  // false. A null extension just removes it.
  if (dot != nullptr) *dot = '\0';
  return append_extension(name, capacity, extension);
}

int path_disk_free_space(const char* path, uint64_t* free_bytes, uint64_t* total_bytes) {
  if (path == nullptr) return 0;
  char* dir = str_dup(path);
  path_strip_file_name(dir);
  struct statvfs st {};
  // Only the directory part is asked about, so the file need not exist; a bare file name means the
  // current directory.
  int rc = statvfs(dir[0] != '\0' ? dir : ".", &st);
  mem_free(dir);
  if (rc != 0) return 0;
  // The block counts are in units of f_frsize; f_bsize serves only where the file system reports 0
  // there.
  uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  // f_bavail leaves out blocks reserved for privileged users, so free space can be smaller than
  // total minus used.
  if (free_bytes != nullptr) *free_bytes = static_cast<uint64_t>(st.f_bavail) * unit;
  if (total_bytes != nullptr) *total_bytes = static_cast<uint64_t>(st.f_blocks) * unit;
  return 1;
}

// Joins the directory, the file name of path without its own directories, and the extension:
// "/tmp/", "a/b" and "log" give "/tmp/b.log". No separator is inserted, so the directory must
// already end in one. An extension already in path stays, so "b.txt" with "log" gives "b.txt.log".
bool path_make_name(const char* directory, const char* path, char* buffer, size_t capacity,
                    const char* extension) {
  if (buffer == nullptr || capacity == 0) return false;
  // Clearing the buffer first gives the appends an empty text to start from, so directory and path
  // must not point into it.
  buffer[0] = '\0';
  if (directory != nullptr && !append_bounded(buffer, capacity, directory)) return false;
  if (path != nullptr && !append_bounded(buffer, capacity, path_file_name(path))) return false;
  return append_extension(buffer, capacity, extension);
}
