/*
 * Loads message texts from numbered catalog files and fetches them by number, first in the primary
 * language, then in the default one. Opening settles the language, loads the low files and counts
 * references; the high files, for numbers from MSG_HIGH_CATALOG_BASE up, follow on the first fetch
 * that needs them. The state sits in g_message_catalog, where the default language borrows the
 * primary's files when both codes are equal, so freeing must tell borrowed from owned. A host
 * callback, once installed, supplies the primary texts instead of a file. When opening fails,
 * built-in texts describe the status.
 */
#include "runtime/message_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <atomic>
#include <mutex>

#include "runtime/memory.h"
#include "runtime/message_catalog_internal.h"
#include "runtime/message_format.h"
#include "runtime/message_numbers.h"
#include "runtime/parameter_string.h"
#include "runtime/settings.h"
#include "runtime/strings_paths.h"

// A loaded catalog file: its text (NUL-separated in place) and an index sorted by number.
struct MessageFile {
  // One heap block holds the whole file and the entries refer to it by offset, so a text handed
  // out stays valid until msg_file_free.
  char* text = nullptr;
  struct Entry {
    uint32_t number;
    uint32_t offset;
  }* entries = nullptr;
  int count = 0;
};

namespace {

// The high files are loaded on demand while other threads fetch: their pointers are
// published with release and read with acquire.
MessageFile* load_high(const CatalogLanguage& lang) {
  // std::atomic_ref wants a non-const object even for a load, hence the cast. A reader that sees
  // the pointer also sees the fields filled in before it was published.
  return std::atomic_ref<MessageFile*>(const_cast<MessageFile*&>(lang.high_library))
      .load(std::memory_order_acquire);
}
void publish_high(CatalogLanguage& lang, MessageFile* file) {
  std::atomic_ref<MessageFile*>(lang.high_library).store(file, std::memory_order_release);
}

// File-name templates: the two characters "xx" are replaced by the language code.
constexpr const char* kLowTemplate = "rowan-msg-xx";
constexpr const char* kHighTemplate = "rowan-msg-xx-high";
// Length of "rowan-msg-", which both templates start with.
constexpr size_t kCodeOffset = 10;
constexpr uint32_t kCatalogMinVersion = 100;
// 16 MiB, which keeps text offsets within uint32_t and the line count within int.
constexpr size_t kMaxFileBytes = 16u << 20;
constexpr size_t kMaxTextBytes = 255;
constexpr const char* kFallbackSeparator = ": ";  // after the asked language's code

MessageCatalog g_message_catalog;
std::mutex g_high_open_lock;  // the on-demand open of the high files

// Remembered library paths: the last lookup per kind and the code it was made for.
struct RememberedPath {
  char code[8] = {};
  char path[260] = {};
  // 0 while nothing is remembered; otherwise the length of path without its terminator.
  int length = 0;
};
RememberedPath g_remembered[2];  // [0] low, [1] high

// Frees a language's files but leaves alone one that the default language only borrows. Borrowing
// is recognised by comparing with the primary's pointer, which works only while the primary still
// holds it: free the default first, or just clear its pointer.
void free_language_files(CatalogLanguage& lang, bool high_too) {
  if (lang.library != nullptr) {
    bool shared = &lang == &g_message_catalog.default_language &&
                  lang.library == g_message_catalog.primary_language.library;
    if (!shared) msg_file_free(lang.library);
    lang.library = nullptr;
  }
  if (high_too && lang.high_library != nullptr) {
    bool shared = &lang == &g_message_catalog.default_language &&
                  lang.high_library == g_message_catalog.primary_language.high_library;
    if (!shared) msg_file_free(lang.high_library);
    lang.high_library = nullptr;
  }
}

// Ascending by number, the order that the duplicate check and the binary search in msg_file_text
// depend on.
int compare_entries(const void* a, const void* b) {
  uint32_t x = static_cast<const MessageFile::Entry*>(a)->number;
  uint32_t y = static_cast<const MessageFile::Entry*>(b)->number;
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool read_catalog_file(const char* path, char*& data, size_t& length) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Directories, devices and oversized files are refused before memory is requested for them.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<size_t>(st.st_size) > kMaxFileBytes) {
    close(fd);
    return false;
  }
  length = static_cast<size_t>(st.st_size);
  // The extra byte takes the terminator and keeps the request above zero for an empty file. The
  // result needs no check because mem_alloc ends the process on exhaustion.
  data = static_cast<char*>(mem_alloc(length + 1));
  size_t got = 0;
  // read may deliver less than asked, so the loop goes on until the size from fstat is reached. A
  // file that shrank meanwhile ends the loop early and is refused below.
  while (got < length) {
    ssize_t n = read(fd, data + got, length - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != length) {
    mem_free(data);
    return false;
  }
  data[length] = 0;
  return true;
}

bool same_code(const char* a, const char* b) { return std::strncmp(a, b, 2) == 0; }

// Loads `lang`'s low file for `code` and checks its version; a status.
MsgCatalogStatus load_language(CatalogLanguage& lang, const char* code) {
  char path[260];
  int n = msg_library_path(path, sizeof path, code, false);
  if (n == 0 || n >= static_cast<int>(sizeof path)) return MSGCAT_NOT_FOUND;
  MessageFile* file = msg_file_load(path);
  if (file == nullptr) return MSGCAT_NO_LIBRARY;
  const char* version = msg_file_text(file, MSG_CATALOG_VERSION);
  // A version text that does not start with a number converts to 0 and is refused like an old one:
  // "99" fails, "100" passes.
  if (version == nullptr || std::strtoul(version, nullptr, 10) < kCatalogMinVersion) {
    msg_file_free(file);
    return MSGCAT_WRONG_VERSION;
  }
  // The language is changed only after all checks, so a failed load leaves its code, file and
  // count as they were.
  std::snprintf(lang.code, sizeof lang.code, "%.2s", code);
  lang.library = file;
  lang.ref_count = 1;
  return MSGCAT_OPEN;
}

// Step 5 of opening: the default language's file, shared when the codes are equal.
MsgCatalogStatus open_default_language() {
  MessageCatalog& c = g_message_catalog;
  if (same_code(c.primary_language.code, MSG_DEFAULT_LANGUAGE)) {
    std::snprintf(c.default_language.code, sizeof c.default_language.code, "%s",
                  MSG_DEFAULT_LANGUAGE);
    c.default_language.library = c.primary_language.library;
    // The zero count marks the file as borrowed: msg_catalog_close then only clears the pointer
    // instead of freeing the file a second time.
    c.default_language.ref_count = 0;  // no reference of its own
    return MSGCAT_OPEN;
  }
  if (c.default_language.library != nullptr) return MSGCAT_OPEN;
  MsgCatalogStatus st = load_language(c.default_language, MSG_DEFAULT_LANGUAGE);
  if (st != MSGCAT_OPEN) {
    // With the default code on the primary language, msg_catalog_fetch stops after the primary
    // file and does not turn to a default language that has no file.
    std::snprintf(c.primary_language.code, sizeof c.primary_language.code, "%s",
                  MSG_DEFAULT_LANGUAGE);
  }
  return st;
}

MsgCatalogStatus open_high_for(CatalogLanguage& lang, const char* code) {
  char path[260];
  int n = msg_library_path(path, sizeof path, code, true);
  if (n == 0 || n >= static_cast<int>(sizeof path)) return MSGCAT_HIGH_NOT_FOUND;
  MessageFile* file = msg_file_load(path);
  if (file == nullptr) return MSGCAT_HIGH_NO_LIBRARY;
  const char* version = msg_file_text(file, MSG_HIGH_CATALOG_VERSION);
  if (version == nullptr || std::strtoul(version, nullptr, 10) < kCatalogMinVersion) {
    msg_file_free(file);
    return MSGCAT_HIGH_NO_LIBRARY;
  }
  // Published last, after the version check, because fetching threads may use the file as soon as
  // the pointer is visible.
  publish_high(lang, file);
  return MSGCAT_OPEN;
}

uint32_t fetch_from(const CatalogLanguage& lang, uint32_t number, char* buffer, int size) {
  // The number alone decides which file is searched; a missing file is treated like a missing
  // text.
  const MessageFile* file = number < MSG_HIGH_CATALOG_BASE ? lang.library : load_high(lang);
  const char* text = file != nullptr ? msg_file_text(file, number) : nullptr;
  if (text == nullptr) {
    buffer[0] = 0;
    return 0;
  }
  // A text longer than the buffer is cut and still terminated; the answer counts the bytes
  // actually stored.
  std::snprintf(buffer, static_cast<size_t>(size), "%s", text);
  return static_cast<uint32_t>(std::strlen(buffer));
}

}  // namespace

// ---- catalog files ------------------------------------------------------------------------

MessageFile* msg_file_load(const char* path) {
  char* data = nullptr;
  size_t length = 0;
  if (!read_catalog_file(path, data, length)) return nullptr;
  // One more than the newlines, since the last line may lack one. Blank and comment lines count
  // too, so this is an upper bound for the entries.
  int lines = 1;
  for (size_t i = 0; i < length; ++i) lines += data[i] == '\n';
  auto* entries = static_cast<MessageFile::Entry*>(mem_alloc(sizeof(MessageFile::Entry) *
                                                             static_cast<size_t>(lines)));
  int count = 0;
  bool ok = true;
  char* p = data;
  char* const end = data + length;
  while (p < end && ok) {
    char* eol = static_cast<char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    // For a last line without a newline, end is the extra byte behind the data, so the terminator
    // written next stays inside the block.
    if (eol == nullptr) eol = end;
    *eol = 0;
    // Accepts files with CR LF line ends.
    if (eol > p && eol[-1] == '\r') eol[-1] = 0;
    if (p[0] != 0 && p[0] != '#') {
      char* tab = std::strchr(p, '\t');
      char* num_end = nullptr;
      // strtoul alone would also take leading blanks and signs, so the first character must be a
      // digit. Otherwise num_end stays nullptr and the line fails the next check.
      unsigned long number = std::isdigit(static_cast<unsigned char>(p[0]))
                                 ? std::strtoul(p, &num_end, 10)
                                 : 0;
      // The number must run right up to the tab. "105\tHello" at the start of the file gives
      // number 105 and offset 4; "105 \tHello" is refused. An empty text after the tab is
      // accepted.
      if (tab == nullptr || num_end != tab || number > 0xFFFFFFu ||
          std::strlen(tab + 1) > kMaxTextBytes) {
        ok = false;  // a damaged file is refused whole rather than read in part
      } else {
        entries[count].number = static_cast<uint32_t>(number);
        entries[count].offset = static_cast<uint32_t>(tab + 1 - data);
        ++count;
      }
    }
    p = eol + 1;
  }
  if (ok) {
    std::qsort(entries, static_cast<size_t>(count), sizeof *entries, compare_entries);
    // Sorting has put equal numbers side by side. A duplicate makes the whole file invalid,
    // because the binary search could return either text.
    for (int i = 1; i < count && ok; ++i) ok = entries[i - 1].number != entries[i].number;
  }
  if (!ok) {
    mem_free(entries);
    mem_free(data);
    return nullptr;
  }
  // The file object takes over both blocks; msg_file_free gives them back together.
  auto* file = static_cast<MessageFile*>(mem_alloc(sizeof(MessageFile)));
  file->text = data;
  file->entries = entries;
  file->count = count;
  return file;
}

void msg_file_free(MessageFile* file) {
  if (file == nullptr) return;
  mem_free(file->entries);
  mem_free(file->text);
  mem_free(file);
}

// Binary search; the result points into the file's own text block. With the numbers 1, 5, 9 a
// search for 9 looks at 5, moves lo to 2 and finds it. A file without entries starts with hi at -1
// and answers nullptr. The file itself must not be nullptr.
const char* msg_file_text(const MessageFile* file, uint32_t number) {
  int lo = 0, hi = file->count - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    uint32_t n = file->entries[mid].number;
    if (n == number) return file->text + file->entries[mid].offset;
    if (n < number) lo = mid + 1; else hi = mid - 1;
  }
  return nullptr;
}

// ---- language and file names --------------------------------------------------------------

int msg_language_code(char* code, int size) {
  // Answers 2 with a code stored, 0 when the buffer is too small or no name is left, and -1 for a
  // name that is no known language. Callers treat 0 and -1 differently, so keep them apart.
  if (code == nullptr || size <= 2) return 0;
  // The catalog's own setting wins over the locale of the process.
  char name[64] = {};
  if (cfg_get_env_or_ini(CFG_LANGUAGE, name, sizeof name) == nullptr) {
    const char* locale = nullptr;
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      // A variable that is set but empty is passed over, so LANG can still decide when LC_ALL is
      // "".
      const char* v = std::getenv(var);
      if (v != nullptr && v[0] != 0) {
        locale = v;
        break;
      }
    }
    // "C" is neither an alias nor two letters long, so it ends in -1 and the callers use the
    // default language.
    std::snprintf(name, sizeof name, "%s", locale != nullptr ? locale : "C");
  }
  // A locale name "ll_CC.charset@modifier" names the language ll.
  name[std::strcspn(name, "_.@")] = 0;
  if (name[0] == 0) return 0;
  static constexpr struct {
    const char* alias;
    const char* code;
  } kAliases[] = {{"english", "en"}, {"german", "de"}, {"deutsch", "de"}, {"french", "fr"},
                  {"francais", "fr"}, {"japanese", "ja"}, {"chinese", "zh"}, {"spanish", "es"},
                  {"italian", "it"}, {"polish", "pl"}, {"russian", "ru"}};
  // Full names are compared without regard to case and before the two-letter test, so "German"
  // gives "de".
  for (const auto& a : kAliases) {
    if (strcasecmp(name, a.alias) == 0) {
      std::snprintf(code, static_cast<size_t>(size), "%s", a.code);
      return 2;
    }
  }
  if (std::strlen(name) == 2 && std::isalpha(static_cast<unsigned char>(name[0])) &&
      std::isalpha(static_cast<unsigned char>(name[1]))) {
    // Lower case, because the code goes into the file name unchanged.
    code[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    code[1] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[1])));
    code[2] = 0;
    return 2;
  }
  return -1;
}

// Stores the full path of the low or high file and answers its length, or 0 when there is none or
// it does not fit with its terminator. A nullptr code means the language of the settings or the
// locale.
int msg_library_path(char* path, int size, const char* code, bool high) {
  char own[8];
  if (code == nullptr) {
    int r = msg_language_code(own, sizeof own);
    if (r == 0) return 0;
    if (r < 0) std::snprintf(own, sizeof own, "%s", MSG_DEFAULT_LANGUAGE);
    code = own;
  }
  RememberedPath& remembered = g_remembered[high ? 1 : 0];
  // A repeated lookup for the same code skips the directory search. Low and high paths are
  // remembered separately, so one does not displace the other.
  if (remembered.length > 0 && std::strcmp(remembered.code, code) == 0) {
    if (remembered.length >= size) return 0;
    std::memcpy(path, remembered.path, static_cast<size_t>(remembered.length) + 1);
    return remembered.length;
  }
  // The template has room for exactly two characters, and only letters may become part of the file
  // name.
  if (std::strlen(code) != 2 || !std::isalpha(static_cast<unsigned char>(code[0])) ||
      !std::isalpha(static_cast<unsigned char>(code[1]))) {
    return 0;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%s", high ? kHighTemplate : kLowTemplate);
  // Code "de" turns the high template into "rowan-msg-de-high".
  name[kCodeOffset] = code[0];
  name[kCodeOffset + 1] = code[1];
  std::snprintf(remembered.code, sizeof remembered.code, "%s", code);
  char found[260];
  int n = path_find_file(name, found, sizeof found);
  if (n == 0 || n >= static_cast<int>(sizeof found)) {
    // A failed search is not remembered: length 0 makes the next call search again, although the
    // code is already stored.
    remembered.length = 0;
    return 0;
  }
  std::memcpy(remembered.path, found, static_cast<size_t>(n) + 1);
  remembered.length = n;
  // The path is remembered before this test, so a later call with a larger buffer gets it without
  // a search.
  if (n >= size) return 0;
  std::memcpy(path, found, static_cast<size_t>(n) + 1);
  return n;
}

// Answers the number of the message that holds the version, not the version itself.
uint32_t msg_catalog_version_number() { return MSG_CATALOG_VERSION; }
uint32_t msg_catalog_min_version() { return kCatalogMinVersion; }

// ---- opening and closing ------------------------------------------------------------------

MsgCatalogStatus msg_catalog_open(MsgHostCallback callback, void* user_data,
                                  const void* host_module) {
  // With a callback this installs the host as the source of the primary texts; without one it
  // opens the files or adds a reference to those already open.
  MessageCatalog& c = g_message_catalog;
  mbcs_build_class_table(&g_mbcs_class_table);  // once; the texts are walked with it
  if (host_module != nullptr) c.host_module = host_module;
  if (callback != nullptr) {
    if (c.host_callback != nullptr) return MSGCAT_NO_LIBRARY;  // already installed: 0
    // The callback replaces the primary file, so one reference is given up here. When it was the
    // last, the default's file is freed too if it has its own count, and only forgotten if it was
    // borrowed.
    if (c.primary_language.ref_count > 0 && --c.primary_language.ref_count == 0) {
      free_language_files(c.primary_language, false);
      if (c.default_language.ref_count > 0) {
        free_language_files(c.default_language, false);
        c.default_language.ref_count = 0;
      } else {
        c.default_language.library = nullptr;
      }
    }
    c.host_callback = callback;
    c.user_data = user_data;
    char code[8];
    // Unlike the path without a callback, a language that cannot be determined is no failure here:
    // both 0 and -1 select the default code.
    int r = msg_language_code(code, sizeof code);
    std::snprintf(c.primary_language.code, sizeof c.primary_language.code, "%s",
                  r == 2 ? code : MSG_DEFAULT_LANGUAGE);
    return open_default_language();
  }
  if (c.host_callback != nullptr) return MSGCAT_OPEN;
  // Further opens only count; the files go when msg_catalog_close has been called as often.
  if (c.primary_language.ref_count > 0) {
    ++c.primary_language.ref_count;
    return MSGCAT_OPEN;
  }
  char code[8];
  int r = msg_language_code(code, sizeof code);
  if (r == 0) return MSGCAT_NO_LANGUAGE;
  if (r < 0) std::snprintf(code, sizeof code, "%s", MSG_DEFAULT_LANGUAGE);
  MsgCatalogStatus st = load_language(c.primary_language, code);
  // A language whose file is missing, damaged or too old is replaced by the default language,
  // which then becomes the primary one and shares its file with the default slot.
  if (st != MSGCAT_OPEN && !same_code(code, MSG_DEFAULT_LANGUAGE)) {
    MsgCatalogStatus fallback = load_language(c.primary_language, MSG_DEFAULT_LANGUAGE);
    if (fallback != MSGCAT_OPEN) {
      // When both loads fail, the first status and the asked code are kept, so that
      // msg_catalog_failure_text names the file that was wanted first.
      std::snprintf(c.primary_language.code, sizeof c.primary_language.code, "%s", code);
      return st;
    }
    st = fallback;
  }
  if (st != MSGCAT_OPEN) {
    std::snprintf(c.primary_language.code, sizeof c.primary_language.code, "%s", code);
    return st;
  }
  return open_default_language();
}

MsgCatalogStatus msg_catalog_open_high() {
  MessageCatalog& c = g_message_catalog;
  // Serialises the on-demand opens. Threads that waited here find the pointers set and load
  // nothing again; publish_high is called only under this lock.
  std::lock_guard<std::mutex> guard(g_high_open_lock);
  if (c.primary_language.high_library == nullptr) {
    MsgCatalogStatus st = open_high_for(c.primary_language, c.primary_language.code);
    if (st != MSGCAT_OPEN) return st;
  }
  if (same_code(c.primary_language.code, MSG_DEFAULT_LANGUAGE)) {
    // Equal codes share one file here as well; free_language_files recognises it by the equal
    // pointers.
    publish_high(c.default_language, c.primary_language.high_library);
  } else if (c.default_language.high_library == nullptr) {
    return open_high_for(c.default_language, MSG_DEFAULT_LANGUAGE);
  }
  return MSGCAT_OPEN;
}

MsgHostCallback msg_catalog_close() {
  MessageCatalog& c = g_message_catalog;
  // An installed host is not closed: the callback is answered and references and files stay
  // untouched.
  if (c.host_callback != nullptr) return c.host_callback;
  if (c.primary_language.ref_count > 0 && --c.primary_language.ref_count == 0) {
    // The primary's pointer is cleared first, after which free_language_files could no longer
    // recognise a borrowed file. The default's count therefore decides what happens to it below.
    free_language_files(c.primary_language, false);
    if (c.default_language.ref_count > 0) {
      free_language_files(c.default_language, false);
      c.default_language.ref_count = 0;
    } else {
      c.default_language.library = nullptr;  // it shared the primary file
    }
    mem_free(c.search_directory);
    c.search_directory = nullptr;
  }
  return nullptr;
}

// Stores the text for number and answers a length, or 0 with an empty buffer when there is no
// text. The files are opened on first use. Only the primary language is served by a host callback;
// a request for the default language still reads the files.
uint32_t msg_catalog_fetch(MessageCatalog* catalog, CatalogLanguage* language, uint32_t number,
                           char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = 0;
  if (catalog->host_callback != nullptr && language == &catalog->primary_language) {
    int n = catalog->host_callback(number, buffer, size, catalog->user_data);
    // A negative answer of the host counts as no text.
    return static_cast<uint32_t>(n < 0 ? 0 : n);
  }
  if (language->library == nullptr) {
    // The second test is needed because an open succeeds without loading anything while a host
    // callback is installed.
    if (msg_catalog_open(nullptr, nullptr, nullptr) != MSGCAT_OPEN || language->library == nullptr) {
      buffer[0] = 0;
      return 0;
    }
  }
  // msg_catalog_open_high also reports failure when just the other language's file is missing, so
  // the pointer is looked at again before giving up.
  if (number >= MSG_HIGH_CATALOG_BASE && load_high(*language) == nullptr &&
      msg_catalog_open_high() != MSGCAT_OPEN && load_high(*language) == nullptr) {
    buffer[0] = 0;
    return 0;
  }
  uint32_t n = fetch_from(*language, number, buffer, size);
  // An empty text counts as missing too. The version is not taken from the default language, since
  // the marker would stand before its number. A buffer of 4 bytes or less has no room for the
  // marker, and the default language has nothing further to fall back to, which also ends the
  // recursion below.
  if (n != 0 || number == MSG_CATALOG_VERSION || size <= 4 ||
      same_code(language->code, MSG_DEFAULT_LANGUAGE)) {
    return n;
  }
  // Missing in the asked language: the default language's text, marked with the code.
  char head[5];
  // Two letters and ": " make exactly 4 bytes, the offset at which the default text is stored: a
  // text "Disk full" missing in German reads "de: Disk full".
  std::snprintf(head, sizeof head, "%.2s%s", language->code, kFallbackSeparator);
  uint32_t m = msg_catalog_fetch(catalog, &catalog->default_language, number, buffer + 4,
                                 size - 4);
  if (m == 0) {
    buffer[0] = 0;
    return 0;
  }
  // Copies the marker without its terminator, which would overwrite the first byte of the text.
  std::memcpy(buffer, head, 4);
  return m;
}

int msg_get_text(uint32_t number, char* buffer, int size) {
  return static_cast<int>(msg_catalog_fetch(&g_message_catalog, &g_message_catalog.primary_language,
                                            number, buffer, size) & 0xFFFF);
}

int16_t msg_load_text(uint32_t number, char* buffer, int size) {
  return static_cast<int16_t>(msg_get_text(number, buffer, size));
}

// nullptr while no primary file is loaded, as before the first open or after the last close.
const MessageFile* msg_catalog_module() { return g_message_catalog.primary_language.library; }

MessageCatalog* msg_catalog_state() { return &g_message_catalog; }

// Parses the catalog's character-set message and stores its first entry, the name. Any failure
// leaves an empty buffer and answers 0.
int msg_catalog_charset_name(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = 0;
  char text[257];
  if (msg_get_text(MSG_CATALOG_CHARSET, text, 256) == 0) return 0;
  StringVector v;
  if (param_parse_typed(text, &v, PARAM_TABLE_CATALOG_CHARSET) != PARAM_OK) {
    // The vector is freed after a failed parse as well.
    strvec_free(&v);
    return 0;
  }
  const char* name = v.entries[0];
  int n = 0;
  // A name that does not fit is left out altogether, since a shortened name could denote something
  // else.
  if (name != nullptr && static_cast<int>(std::strlen(name)) < size) {
    std::snprintf(buffer, static_cast<size_t>(size), "%s", name);
    n = static_cast<int>(std::strlen(name));
  }
  strvec_free(&v);
  return n;
}

// ---- built-in failure texts ---------------------------------------------------------------

namespace {

// "$$" stands for the primary language code; %1 is the catalog file's name.
constexpr const char* kEnglishFailureTexts[7] = {
    "The message catalog file %1 could not be loaded.",
    "The message catalog file %1 is of an older version than this server needs.",
    "The message catalog is open.",
    "The message catalog file %1 was not found in the installation directories.",
    "No language could be determined for the message catalog ($$).",
    "The message catalog file %1 was not found in the installation directories.",
    "The message catalog file %1 could not be loaded.",
};

// texts is indexed by the status just like the English table, so both need their seven entries in
// the same order.
struct FailureTextRow {
  const char* code;
  const char* texts[7];
};

// The texts are written in plain ASCII. A language without a row gets the English texts alone.
constexpr FailureTextRow kFailureTextRows[] = {
    {"de",
     {"Die Meldungsdatei %1 konnte nicht geladen werden.",
      "Die Meldungsdatei %1 ist zu alt fuer diesen Server.", "Der Meldungskatalog ist offen.",
      "Die Meldungsdatei %1 wurde in den Installationsverzeichnissen nicht gefunden.",
      "Fuer den Meldungskatalog wurde keine Sprache ermittelt ($$).",
      "Die Meldungsdatei %1 wurde in den Installationsverzeichnissen nicht gefunden.",
      "Die Meldungsdatei %1 konnte nicht geladen werden."}},
};

constexpr const char* kFailureSeparator = "\n";
constexpr const char* kTwoNamesFormat = "%1 (%2)";

// Works without looking for the file, so a failure text can name one that does not exist. With a
// code shorter than two characters the "xx" stays.
void file_name_for(const char* code, bool high, char* out, size_t size) {
  std::snprintf(out, size, "%s", high ? kHighTemplate : kLowTemplate);
  if (std::strlen(code) >= 2) {
    out[kCodeOffset] = code[0];
    out[kCodeOffset + 1] = code[1];
  }
}

}  // namespace

// The result lies in a static buffer that the next call overwrites; copy it to keep it, and do not
// call this from several threads at once.
const char* msg_catalog_failure_text(int status) {
  static char result[512];
  // Keeps the index within the seven texts; an unknown status reads as a file that could not be
  // loaded.
  if (status < 0 || status > 6) status = MSGCAT_NO_LIBRARY;
  const char* code = g_message_catalog.primary_language.code[0] != 0
                         ? g_message_catalog.primary_language.code
                         : MSG_DEFAULT_LANGUAGE;
  const char* const* texts = kEnglishFailureTexts;
  for (const FailureTextRow& row : kFailureTextRows) {
    if (same_code(row.code, code)) texts = row.texts;
  }
  bool other_language = !same_code(code, MSG_DEFAULT_LANGUAGE);
  bool high = status == MSGCAT_HIGH_NOT_FOUND || status == MSGCAT_HIGH_NO_LIBRARY;
  char argument[128] = {};
  // The texts for these two statuses have no %1, so no file name is prepared.
  if (status != MSGCAT_OPEN && status != MSGCAT_NO_LANGUAGE) {
    char own[40];
    file_name_for(code, high, own, sizeof own);
    // Opening also tried the default language's file, so that name follows in parentheses.
    if (other_language) {
      char fallback[40];
      file_name_for(MSG_DEFAULT_LANGUAGE, high, fallback, sizeof fallback);
      msg_format_text(argument, sizeof argument, kTwoNamesFormat, own, fallback);
    } else {
      std::snprintf(argument, sizeof argument, "%s", own);
    }
  }
  int n = msg_format_text(result, sizeof result, texts[status], argument);
  // A translated text is followed by the English one on a new line. For a language without a row,
  // texts already is the English table and nothing is added.
  if (other_language && texts != kEnglishFailureTexts) {
    n += std::snprintf(result + n, sizeof result - static_cast<size_t>(n), "%s",
                       kFailureSeparator);
    if (n < static_cast<int>(sizeof result)) {
      msg_format_text(result + n, static_cast<int>(sizeof result) - n,
                      kEnglishFailureTexts[status], argument);
    }
  }
  // Replacing two characters by two leaves the length unchanged, so this can be done in place on
  // the finished text, in both languages at once.
  for (char* p = std::strstr(result, "$$"); p != nullptr; p = std::strstr(p + 2, "$$")) {
    p[0] = code[0];
    p[1] = code[1];
  }
  return result;
}

void test_msg_catalog_reset() {
  MessageCatalog& c = g_message_catalog;
  // The default language goes first, while the primary still holds a shared file and the
  // comparison of pointers can recognise it; the other way round that file would be freed twice.
  free_language_files(c.default_language, true);
  free_language_files(c.primary_language, true);
  mem_free(c.search_directory);
  c = MessageCatalog{};
  // Forgetting the paths makes the next open search the directories again.
  g_remembered[0] = RememberedPath{};
  g_remembered[1] = RememberedPath{};
}
