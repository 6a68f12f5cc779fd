// Small per-database services (see database_file_table.h).
#include "catalog/database_file_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "cache/database_file.h"
#include "catalog/database_object.h"
#include "runtime/database_services.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/message_format.h"
#include "runtime/message_log.h"
#include "runtime/message_numbers.h"
#include "runtime/server_settings.h"
#include "runtime/shared_mutex.h"
#include "values/collation.h"

namespace {

constexpr uint32_t CHECK_PAGE_FILE_MISSING = 102300;

DatabaseFile* file_at(Database* db, uint32_t n) {
  // Both bounds are needed: file_count is what the database uses, DB_FILE_SLOTS the size of the
  // slot table. The result may also be null for a slot within range that holds no file.
  if (db == nullptr || db->files == nullptr || n >= db->file_count || n >= DB_FILE_SLOTS) return nullptr;
  return static_cast<DatabaseFile*>(db->files[n]);
}

// A file record can exist without an open handle, so a non-null pointer from file_at is not enough
// for callers that touch pages.
bool is_open(const DatabaseFile* f) { return f != nullptr && f->os_file != nullptr && f->os_file->handle >= 0; }

// The key sources and the lock that serialises the prompt.
std::mutex g_key_mutex;
std::string g_key_file;       // g_key_mutex
bool g_key_prompt = false;    // g_key_mutex

bool read_key_file(const std::string& path, char* key, size_t size) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  // A key file others may read gives no key.
  if (::fstat(fd, &st) != 0 || (st.st_mode & 077) != 0) {
    ::close(fd);
    // Mode 0640 masked with 077 leaves 040 and ends here; mode 0600 leaves 0 and is read.
    return false;
  }
  // Only the first line counts, without its line end. One byte is kept for the terminator, so a
  // buffer of 9 takes at most 8 characters and the rest is ignored.
  size_t used = 0;
  char c;
  while (used + 1 < size && ::read(fd, &c, 1) == 1 && c != '\n' && c != '\r') key[used++] = c;
  key[used] = 0;
  ::close(fd);
  // An empty first line is reported as no key.
  return used > 0;
}

bool prompt_on_terminal(const char* file, char* key, size_t size) {
  // The controlling terminal is opened directly, so the prompt works even when standard input or
  // output is redirected. A process without one fails here.
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  if (!::isatty(fd)) {
    ::close(fd);
    return false;
  }
  const std::string ask = std::string("Key of database file ") + (file != nullptr ? file : "") + ": ";
  if (::write(fd, ask.data(), ask.size()) < 0) {
    ::close(fd);
    return false;
  }
  termios saved {};
  // The old modes are kept for restoring. If they cannot be read, the terminal is left alone both
  // here and after the input.
  const bool have_modes = ::tcgetattr(fd, &saved) == 0;
  if (have_modes) {
    termios quiet = saved;
    // TCSAFLUSH also discards input typed before the prompt, so stray keystrokes do not become
    // part of the key.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  size_t used = 0;
  char c;
  while (used + 1 < size && ::read(fd, &c, 1) == 1 && c != '\n' && c != '\r') key[used++] = c;
  key[used] = 0;
  if (have_modes) ::tcsetattr(fd, TCSAFLUSH, &saved);
  // With echo off the user's Enter did not move the cursor, so the line is ended here.
  if (::write(fd, "\n", 1) < 0) {
    // Nothing to do: the line end is cosmetic.
  }
  ::close(fd);
  return used > 0;
}

}  // namespace

// ---- File table ------------------------------------------------------------------------------

uint32_t db_file_value_in(Database* db, uint32_t n) {
  const DatabaseFile* f = file_at(db, n);
  // A file that is known but closed still answers its page_base; 0 stands for no file in the slot.
  return f != nullptr ? f->page_base : 0;
}

bool db_page_in_file_in(Database* db, uint32_t page) {
  // The top four bits of a page number select the file: page 0x30000005 belongs to file 3. The
  // remaining bits are compared with that file's page count.
  const DatabaseFile* f = file_at(db, page >> 28);
  if (!is_open(f)) return false;
  const uint32_t index = page & DBF_INDEX_MASK;
  return index < f->page_count();
}

bool db_file_is_open_in(Database* db, uint32_t n) { return is_open(file_at(db, n)); }

bool db_file_is_free_in(Database* db, uint32_t n) {
  // A number beyond the table, or no database at all, counts as free.
  if (db == nullptr || n >= db->file_count) return true;
  const DatabaseFile* f = file_at(db, n);
  return f == nullptr || f->status == 0;
}

int32_t db_file_status_in(Database* db, uint32_t n) {
  // DB_FILE_STATUS_NONE means the number lies outside the table or there is no database; an empty
  // slot within it answers 0, the status db_file_is_free_in takes as free.
  if (db == nullptr || n >= db->file_count) return DB_FILE_STATUS_NONE;
  const DatabaseFile* f = file_at(db, n);
  return f != nullptr ? f->status : 0;
}

DatabaseFile* db_file_of_page_in(Database* db, uint32_t page) {
  DatabaseFile* f = file_at(db, page >> 28);
  // Unlike db_page_in_file_in, which answers false, this treats a page of a closed file as an
  // internal error, so it is for pages already known to belong to an open file. The page index
  // itself is not checked.
  if (!is_open(f)) fatal_internal_error(CHECK_PAGE_FILE_MISSING, "page of a missing or closed database file");
  return f;
}

int32_t db_file_sync_in(Database* db, uint32_t n) {
  DatabaseFile* f = file_at(db, n);
  if (!is_open(f)) return DB_FILE_STATUS_NONE;
  // A failure stops the database inside flush (fatal 437): never reported as done.
  f->flush();
  return 0;
}

bool db_file_name_in_use_in(Database* db, const char* name) {
  if (db == nullptr || name == nullptr) return false;
  for (uint32_t n = 0; n < db->file_count; ++n) {
    const DatabaseFile* f = file_at(db, n);
    // Names are compared byte for byte, so two spellings of one path count as different. Closed
    // files do not hold their names.
    if (is_open(f) && f->name != nullptr && std::strcmp(f->name, name) == 0) return true;
  }
  return false;
}

// These forms use the current task's database. Without one they pass null on, and the answers are
// those for a missing file: 0, false, free, or DB_FILE_STATUS_NONE.
uint32_t db_file_value(uint32_t n) { return db_file_value_in(db_current(), n); }
bool db_page_in_file(uint32_t page) { return db_page_in_file_in(db_current(), page); }
bool db_file_is_open(uint32_t n) { return db_file_is_open_in(db_current(), n); }
bool db_file_is_free(uint32_t n) { return db_file_is_free_in(db_current(), n); }
int32_t db_file_status(uint32_t n) { return db_file_status_in(db_current(), n); }
int32_t db_file_sync(uint32_t n) { return db_file_sync_in(db_current(), n); }
bool db_file_name_in_use(const char* name) { return db_file_name_in_use_in(db_current(), name); }

Database* db_note_pending_file(uint32_t n) {
  Database* db = db_current();
  // File number and flag share one word. Noting a file replaces the previous number and sets the
  // flag in the same step.
  if (db != nullptr) db->pending_file = (n & ~DB_PENDING_FILE_FLAG) | DB_PENDING_FILE_FLAG;
  return db;
}
void db_clear_pending_flag() {
  // Only the flag goes; the file number stays, so db_set_pending_flag can mark the same file
  // again.
  if (Database* db = db_current()) db->pending_file &= ~DB_PENDING_FILE_FLAG;
}
void db_set_pending_flag() {
  if (Database* db = db_current()) db->pending_file |= DB_PENDING_FILE_FLAG;
}

// ---- Advice ----------------------------------------------------------------------------------

bool db_advise(Database*, uint32_t kind, const char* text1, const char* text2, const char* text3) {
  uint32_t message = 0;
  switch (kind) {
    case DB_ADVICE_PAGE_SIZE: message = MSG_ADVICE_PAGE_SIZE; break;
    case DB_ADVICE_CACHE_SMALL: message = MSG_ADVICE_CACHE_SMALL; break;
    case DB_ADVICE_SMALL_PAGES: message = MSG_ADVICE_SMALL_PAGES; break;
    case DB_ADVICE_OLD_CAPABILITIES: message = MSG_ADVICE_OLD_CAPABILITIES; break;
    // An unknown kind prints nothing and answers false, the same as advice that is switched off.
    default: return false;
  }
  // Either option alone silences the advice.
  if ((g_server_option_flags & (SERVER_OPTION_QUIET | SERVER_OPTION_NO_ADVICE)) != 0) return false;
  char line[512];
  msg_format(message, line, sizeof line, text1 != nullptr ? text1 : "", text2 != nullptr ? text2 : "",
             text3 != nullptr ? text3 : "");
  msg_print_line(line);
  return true;
}

// ---- Key -------------------------------------------------------------------------------------

void db_set_key_sources(const char* key_file, bool prompt_allowed) {
  std::lock_guard<std::mutex> hold(g_key_mutex);
  // A null path removes the key file, which leaves the prompt as the only source, if it is
  // allowed.
  g_key_file = key_file != nullptr ? key_file : "";
  g_key_prompt = prompt_allowed;
}

bool db_prompt_key(const char* file, char* key, size_t size) {
  if (key == nullptr || size == 0) return false;
  // Cleared first, so a caller that gets false because no source is available finds an empty key.
  key[0] = 0;
  // Held while waiting for the user, so two prompts cannot mix on the terminal; db_set_key_sources
  // waits for the same time.
  std::lock_guard<std::mutex> hold(g_key_mutex);
  // A configured key file is the sole source: if it gives no key, the terminal is not asked
  // instead.
  if (!g_key_file.empty()) return read_key_file(g_key_file, key, size);
  // Unattended (a daemon, no terminal, not allowed): the prompt counts as cancelled.
  if (!g_key_prompt) return false;
  return prompt_on_terminal(file, key, size);
}

// ---- System procedures' entries --------------------------------------------------------------

void db_free_sysproc_entries(Database* db) {
  mtx_lock(&db->sysproc_entries_lock);
  auto* entry = static_cast<SysprocEntry*>(db->sysproc_entries);
  while (entry != nullptr) {
    // Read before the entry is freed, since the link lives inside it.
    SysprocEntry* next = entry->next;
    for (void* block : entry->blocks) {
      if (block != nullptr) mem_free(block);
    }
    mem_free(entry);
    entry = next;
  }
  // Reset under the same lock as the walk, so a later call finds an empty list and frees nothing
  // twice.
  db->sysproc_entries = nullptr;
  db->sysproc_entry_count = 0;
  mtx_unlock(&db->sysproc_entries_lock);
}
