// Starting and stopping databases (see database_start.h).
#include "catalog/database_start.h"
#include "catalog/database_storage.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "cache/db_header.h"
#include "cache/dbfile_result.h"
#include "catalog/database_list.h"
#include "catalog/database_object.h"
#include "catalog/database_open.h"
#include "catalog/database_file_table.h"
#include "platform/file_io.h"
#include "runtime/cache_page_size.h"
#include "runtime/console_services.h"
#include "runtime/digest.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/ini_file.h"
#include "runtime/memory.h"
#include "runtime/server_services.h"
#include "runtime/server_settings.h"
#include "runtime/settings.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"

namespace {

constexpr uint32_t CHECK_START_NOT_PLACEHOLDER = 102002;
constexpr uint32_t CHECK_RUNTIME_START_NOT_PLACEHOLDER = 102003;

std::atomic<DbNewCatalogRoutine> g_new_catalog_routine{nullptr};

void wipe(char* text) {
  if (text == nullptr) return;
  volatile char* p = text;
  while (*p != 0) *p++ = 0;
}

void console_line(const std::string& text) {
  if (!console_services_installed() || (g_server_option_flags & SERVER_OPTION_QUIET) != 0) return;
  gui_console_write_line(text.c_str());
}

// The engine row of a start result.
uint32_t row_of_result(int32_t code) {
  switch (code) {
    case DBFILE_OPEN_FAILED: return DBSTART_ROW_CANNOT_OPEN;
    case DBFILE_SHARING_VIOLATION: return DBSTART_ROW_FILE_IN_USE;
    case DBFILE_WRONG_KEY:
    case DBFILE_NO_KEY: return DBSTART_ROW_KEY;
    case DBFILE_ALREADY_OPEN: return DBSTART_ROW_NAME_IN_USE;
    case DBOPEN_PAGE_TOO_LARGE: return DBSTART_ROW_PAGE_TOO_LARGE;
    case DBOPEN_SERVER_STOPPING: return DBSTART_ROW_SERVER_STOPPING;
    default: return DBSTART_ROW_FAILED;
  }
}

// The main header of a file: 0 and its decoded values, or a result code (an operating
// system error to open or read the file counts as -29999, cannot open).
// `changed`: the main file was changed after its last checkpoint (the last run did not end
// cleanly), so its open restores checkpoint copies and the log is replayed.
int32_t read_header(const char* path, const char* key_text, DbFileInfo* info, bool* changed = nullptr) {
  const int fd = plat_file_open_regular(path, O_RDONLY);
  if (fd < 0) return DBFILE_OPEN_FAILED;
  uint8_t header[HDR_SIZE];
  const int64_t n = plat_file_read_at(fd, header, sizeof header, 0);
  plat_file_close(fd);
  if (n != static_cast<int64_t>(sizeof header)) return DBFILE_NOT_DATABASE;
  const int32_t r = hdr_check_and_decode(info, header, key_text);
  if (r == 0 && changed != nullptr) *changed = (hdr_file_word(header, 0) & HDR_FILE_WORD_CHANGED) != 0;
  return r;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class SettingsFile final : public IniFile {
 public:
  explicit SettingsFile(const char* name) : IniFile(name, false) {}
  void lock() override { mutex_.lock(); }
  void unlock() override { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

std::string settings_path_of(const char* given) {
  if (given != nullptr && given[0] != 0) return given;
  char found[4096];
  if (path_find_file(DB_BUILTIN_SETTINGS_FILE, found, sizeof found) == 0) return {};
  return found;
}

// The list the server keeps its databases in (none before the server installs it).
DatabaseList* server_list() { return srv_services_installed() ? srv_database_list() : nullptr; }

// The end of every start on the task: the section the initialisation entered left and the
// task's database cleared.
void leave_database(Database* db) {
  TaskContext* task = thr_current_task();
  if (task == nullptr || task->database != db) return;
  while (task->exclusive_nesting != 0) sched_leave_engine(task);
  sched_clear_database(task);
}

// A failed start of a listed database: closed without a checkpoint (abandoned), removed
// from the list; the creator's reference dropped unless the object is the caller's.
uint32_t fail_listed(DatabaseStartEntry* entry, Database* db, int32_t code, bool owned) {
  if (g_server_state.load() != ERR_SUCCESS) {
    entry->result = code;
    leave_database(db);
    if (owned) db_release(db);
    return row_of_result(code);
  }
  db_close(db, true, true);
  leave_database(db);
  if (owned) db_release(db);
  entry->result = code;
  return row_of_result(code);
}

}  // namespace

bool db_is_builtin_name(const char* name) { return name != nullptr && strcasecmp(name, DB_BUILTIN_NAME) == 0; }

void db_set_new_catalog_routine(DbNewCatalogRoutine routine) {
  g_new_catalog_routine.store(routine, std::memory_order_release);
}

// ---- The built-in database's password digest -----------------------------------------------

bool db_builtin_store_password(const char* settings_path, char* password) {
  uint8_t digest[DIGEST_SIZE];
  const bool made = password != nullptr && password[0] != 0 &&
                    digest_make_salted(digest, DB_BUILTIN_USER, std::strlen(DB_BUILTIN_USER), password,
                                       std::strlen(password), false);
  wipe(password);
  if (!made || settings_path == nullptr) return false;
  // The file is the server user's alone before any value is in it.
  const int fd = ::open(settings_path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool owned = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!owned) return false;
  char text[2 * DIGEST_SIZE + 1];
  for (size_t i = 0; i < DIGEST_SIZE; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  SettingsFile file(settings_path);
  if (!file.open_update()) return false;
  IniSection* section = ini_section_create(DB_BUILTIN_NAME);
  bool written = section != nullptr && ini_section_add(section, DB_BUILTIN_DIGEST_KEY, text) &&
                 file.write_section(section);
  if (section != nullptr) ini_section_destroy(section);
  file.close();
  // The rewrite goes through a new file: it is made the server user's alone again.
  if (written) written = ::chmod(settings_path, 0600) == 0;
  return written;
}

int32_t db_builtin_read_digest(const char* settings_path, uint8_t digest[36]) {
  const std::string path = settings_path_of(settings_path);
  if (path.empty()) {
    console_line(std::string("The ") + DB_BUILTIN_NAME + " database has no settings file " + DB_BUILTIN_SETTINGS_FILE);
    return DBOPEN_GENERAL_FAILURE;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    console_line("The settings file " + path + " cannot be read");
    return DBOPEN_GENERAL_FAILURE;
  }
  if ((st.st_mode & 077) != 0) {
    console_line("The settings file " + path + " is open to other users; its mode must be 0600");
    return DBOPEN_GENERAL_FAILURE;
  }
  SettingsFile file(path.c_str());
  if (!file.open_read()) return DBOPEN_GENERAL_FAILURE;
  IniSection* section = file.read_section(DB_BUILTIN_NAME);
  file.close();
  const char* value = section != nullptr ? ini_section_value(section, DB_BUILTIN_DIGEST_KEY) : nullptr;
  bool ok = value != nullptr && std::strlen(value) == 2 * DIGEST_SIZE;
  for (size_t i = 0; ok && i < DIGEST_SIZE; ++i) {
    const int hi = hex_value(value[2 * i]);
    const int lo = hex_value(value[2 * i + 1]);
    if (hi < 0 || lo < 0) ok = false;
    else digest[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (section != nullptr) ini_section_destroy(section);
  if (!ok) {
    console_line(std::string("The settings file ") + path + " holds no password digest for " + DB_BUILTIN_NAME);
    return DBOPEN_GENERAL_FAILURE;
  }
  return 0;
}

// ---- Start -----------------------------------------------------------------------------------

uint32_t db_start_database(DatabaseStartEntry* entry, const char* apply_log_name) {
  Database* existing = entry->existing;
  if (entry->database_name == nullptr || entry->database_name[0] == 0) {
    entry->result = DBOPEN_GENERAL_FAILURE;
    wipe(entry->key_text);
    wipe(entry->builtin_password);
    return DBSTART_ROW_FAILED;
  }
  const bool builtin = db_is_builtin_name(entry->database_name);
  DatabaseStartArgs args;
  args.start_flags = entry->open_flags;
  args.open_mode = entry->open_mode;
  args.file_path = builtin ? entry->database_name : entry->file_name;
  args.name = entry->database_name;
  uint8_t digest[DIGEST_SIZE];
  // A key the operator typed (or a key file gave) lasts until the initialisation decoded
  // the header with it, and is wiped on every way out.
  char prompted[DB_KEY_MAX + 1] = {};
  struct WipeOnExit {
    char* text;
    ~WipeOnExit() { wipe(text); }
  } wipe_prompted{prompted};
  args.key_text = entry->key_text;
  if (!builtin) {
    DbFileInfo info;
    dbinfo_init(&info);
    bool changed = false;
    int32_t r =
        entry->file_name != nullptr ? read_header(entry->file_name, entry->key_text, &info, &changed) : DBFILE_OPEN_FAILED;
    if (r == DBFILE_NO_KEY && entry->key_text == nullptr) {
      // The operator may type it once (a terminal, not a daemon), or a key file gives it.
      if (db_prompt_key(entry->file_name, prompted, sizeof prompted)) {
        dbinfo_release(&info);
        dbinfo_init(&info);
        r = read_header(entry->file_name, prompted, &info);
        args.key_text = prompted;
      }
    }
    if (r == DBFILE_COMPRESSED && (entry->open_mode == 1 || (entry->open_flags & DBSTART_READ_ONLY) != 0)) {
      entry->open_flags |= DBSTART_READ_ONLY;
      args.start_flags |= DBSTART_READ_ONLY;
      r = 0;
    }
    // A read-only start never restores or replays: a file that needs it is refused (its
    // restore would write to a file opened read-only).
    if (r == 0 && changed && (entry->open_flags & DBSTART_READ_ONLY) != 0) {
      dbinfo_release(&info);
      db_report_result(DBOPEN_RECOVERY_READ_ONLY, entry->file_name);
      wipe(entry->key_text);
      entry->result = DBOPEN_GENERAL_FAILURE;
      return DBSTART_ROW_FAILED;
    }
    if (r != 0) {
      dbinfo_release(&info);
      entry->result = r;
      db_report_result(r, entry->file_name);
      wipe(entry->key_text);
      if (existing != nullptr) {
        if (DatabaseList* list = server_list(); list != nullptr && !existing->uninitialised()) db_list_remove(list, existing);
      }
      return row_of_result(r);
    }
    args.header.page_size = info.page_size;
    args.header.format_version = info.format_version;
    args.header.encryption_kind = info.cipher_kind;
    args.header.collation_id = static_cast<int16_t>(info.database_value);  // the collation id
    // The capture tables' capability, which SET OPTION PUBLIC.capture_tables wrote into the
    // header's capability words (the other bits of word 0 are the file layer's own).
    args.header.capabilities[0] |= info.ext_options[0] & DBCAP_CAPTURE;
    args.page_shift = db_page_shift_of(info.page_size);
    dbinfo_release(&info);
  } else {
    // No file: the cache's page size, and the password digest (start option or settings).
    const uint32_t page = g_cache_page_size.load() != 0 ? g_cache_page_size.load() : 4096;
    args.header.page_size = page;
    args.header.format_version = 41;
    args.page_shift = db_page_shift_of(page);
    args.no_file = true;
    int32_t r = 0;
    if (entry->builtin_password != nullptr && entry->builtin_password[0] != 0) {
      if (!digest_make_salted(digest, DB_BUILTIN_USER, std::strlen(DB_BUILTIN_USER), entry->builtin_password,
                              std::strlen(entry->builtin_password), false))
        r = DBOPEN_GENERAL_FAILURE;
    } else {
      r = db_builtin_read_digest(entry->settings_path, digest);
    }
    wipe(entry->builtin_password);
    if (r != 0) {
      entry->result = r;
      return DBSTART_ROW_FAILED;
    }
    args.start_extra = digest;
  }
  // The cache's pages must hold the database's.
  const uint32_t cache_page = g_cache_page_size.load();
  if (cache_page != 0 && args.header.page_size > cache_page) {
    entry->result = DBOPEN_PAGE_TOO_LARGE;
    db_report_result(DBOPEN_PAGE_TOO_LARGE, entry->file_name);
    wipe(entry->key_text);
    return DBSTART_ROW_PAGE_TOO_LARGE;
  }
  // The object: the caller's placeholder initialised, or a new one added to the list.
  Database* db = existing;
  const bool owned = existing == nullptr;
  DatabaseList* list = server_list();
  if (!owned) {
    if (!existing->uninitialised()) fatal_internal_error(CHECK_START_NOT_PLACEHOLDER, "database started twice");
    existing->initialise(args);
  } else {
    db = db_create_started(args);
  }
  wipe(prompted);
  if (owned) {
    if (db == nullptr) {
      entry->result = DBOPEN_GENERAL_FAILURE;
      wipe(entry->key_text);
      return DBSTART_ROW_FAILED;
    }
    const int added = list != nullptr ? db_list_add(list, db, true) : DB_LIST_ADDED;
    if (added != DB_LIST_ADDED) {
      leave_database(db);
      db_release(db);
      wipe(entry->key_text);
      entry->result = added == DB_LIST_DUPLICATE_NAME ? DBFILE_ALREADY_OPEN
                      : added == DB_LIST_STOPPING     ? DBOPEN_SERVER_STOPPING
                                                      : DBOPEN_GENERAL_FAILURE;
      return row_of_result(entry->result);
    }
  }
  entry->number = db->number;
  if (builtin) db->run_flags.fetch_or(DBRUN_UTILITY, std::memory_order_relaxed);
  console_line(std::string("Starting database ") + db->name + " (" + (builtin ? db->name : entry->file_name) + ")");
  // The open, inside an internal connection when the server makes one.
  DatabaseOpenArgs open;
  open.log_name = entry->log_name;
  open.mirror_name = entry->mirror_name;
  open.apply_log_name = apply_log_name;
  open.key_text = entry->key_text;
  open.create_catalog = entry->create_catalog;
  open.open_mode = entry->open_mode;
  open.log_name_out = entry->log_name_out;
  open.log_name_out_size = sizeof entry->log_name_out;
  bool stopped = false;
  int32_t r = db_open_in_internal_connection(db, open, &stopped, g_new_catalog_routine.load(std::memory_order_acquire));
  wipe(entry->key_text);
  if (r != 0) {
    if (r != DBOPEN_STOPPED_AFTER_RECOVERY && g_server_state.load() == ERR_SUCCESS) {
      char text[512];
      err_format_text(err_current_state(), text, sizeof text);
      console_line(std::string("Database ") + db->name + " not started: " + text);
    }
    return fail_listed(entry, db, r, owned);
  }
  if ((r = db_start_run(db)) != 0) return fail_listed(entry, db, r, owned);
  // A server that began to stop meanwhile: closed cleanly.
  if (list != nullptr && list->stopping != 0) {
    db_close(db, true, false);
    leave_database(db);
    if (owned) db_release(db);
    entry->result = DBOPEN_SERVER_STOPPING;
    return DBSTART_ROW_SERVER_STOPPING;
  }
  console_line(std::string("Database ") + db->name + " started");
  db_life_hooks()->fire_startup_events(db);
  // Advice about the database's shape.
  if (db->has_file() && cache_page != 0) {
    const uint32_t page = db->header.page_size;
    if (page != cache_page) db_advise(db, DB_ADVICE_PAGE_SIZE, std::to_string(page).c_str(), std::to_string(cache_page).c_str(), nullptr);
  }
  leave_database(db);
  // The list holds its own reference; the creator's goes.
  if (owned) db_release(db);
  if (list != nullptr) {
    sched_server_mutex_acquire();
    cond_broadcast_if_waiting(&list->change_cond);
    sched_server_mutex_release();
  }
  entry->result = 0;
  return DBSTART_ROW_STARTED;
}

uint32_t db_start(DatabaseStartEntry* entry, const char* autostop_keyword) {
  if (entry->existing != nullptr && !entry->existing->uninitialised())
    fatal_internal_error(CHECK_RUNTIME_START_NOT_PLACEHOLDER, "database started twice");
  if (entry->open_mode == 4) entry->open_flags |= DBSTART_RECOVER_ONLY;
  std::string derived;
  if (entry->database_name == nullptr || entry->database_name[0] == 0) {
    char* name = nullptr;
    if (!db_name_from_file(entry->file_name, &name) || name == nullptr || name[0] == 0) {
      if (name != nullptr) mem_free(name);
      wipe(entry->key_text);
      err_raise1(DBSTART_ROW_NO_NAME, "no database name was given and none can be derived from the file name");
      return DBSTART_ROW_NO_NAME;
    }
    derived = name;
    mem_free(name);
    entry->database_name = derived.c_str();
  }
  if (db_is_builtin_name(entry->database_name) &&
      (entry->open_mode == 1 || (entry->file_name != nullptr && !db_is_builtin_name(entry->file_name)))) {
    wipe(entry->key_text);
    err_raise(DBSTART_ROW_BUILTIN_REFUSED);
    return DBSTART_ROW_BUILTIN_REFUSED;
  }
  if (autostop_keyword != nullptr) {
    if (strcasecmp(autostop_keyword, DB_AUTOSTOP_KEYWORD) == 0) entry->open_flags |= DBSTART_AUTOSTOP;
    else entry->open_flags &= ~DBSTART_AUTOSTOP;
  } else {
    // No keyword: the server's own start switch decides (-ga stops a database with its
    // last connection, one a login started among them).
    entry->open_flags = (entry->open_flags & ~DBSTART_AUTOSTOP) | (g_server_option_flags & DBSTART_AUTOSTOP);
  }
  if (entry->open_mode == 1) entry->open_flags &= ~uint32_t{0x10 | 0x40};
  uint32_t row = db_start_database(entry, nullptr);
  if (entry->open_mode == 4 && entry->result == DBOPEN_STOPPED_AFTER_RECOVERY) {
    err_clear();
    row = DBSTART_ROW_STARTED;
  }
  if (row == DBSTART_ROW_FAILED) {
    const std::string text = std::string(entry->file_name != nullptr ? entry->file_name : entry->database_name) + " " +
                             (db_result_text(entry->result)[0] != 0 ? db_result_text(entry->result) : "could not be started") +
                             " (" + std::to_string(entry->result) + ")";
    err_clear();
    err_raise1(DBSTART_ROW_FAILED, text.c_str());
  } else if (row != DBSTART_ROW_STARTED && !err_pending()) {
    err_raise(row);
  }
  if (!derived.empty()) entry->database_name = nullptr;
  return row;
}

// ---- Stop ------------------------------------------------------------------------------------

uint32_t db_stop(const char* name, bool unconditional, bool caller_is_client) {
  DatabaseList* list = server_list();
  Database* db = list != nullptr && name != nullptr ? db_list_find_by_name(list, name) : nullptr;
  if (db == nullptr) return DBSTART_ROW_CANNOT_OPEN;
  TaskContext* task = thr_current_task();
  Database* previous = task != nullptr ? task->database : nullptr;
  if (task != nullptr && previous != db && !sched_set_database(task, db)) {
    db_release(db);
    if (previous != nullptr) sched_set_database(task, previous);
    return DBSTART_ROW_CANNOT_OPEN;
  }
  if (task != nullptr) sched_enter_engine_once(task);
  if (!unconditional) {
    const uint32_t clients = db_life_hooks()->client_connection_count(db);
    if (clients > (caller_is_client ? 1u : 0u)) {
      if (task != nullptr) {
        while (task->exclusive_nesting != 0) sched_leave_engine(task);
        if (previous != db) {
          sched_clear_database(task);
          if (previous != nullptr) sched_set_database(task, previous);
        }
      }
      db_release(db);
      return DBSTOP_ROW_IN_USE;
    }
  }
  // Another stop got there first: no such running database any more.
  const uint32_t state = db->state.load(std::memory_order_acquire);
  const bool closing = state != DBSTATE_OPENING && state != DBSTATE_RUNNING;
  db_close(db, false, false);
  db_release(db);
  if (task != nullptr && previous != nullptr && previous != db) sched_set_database(task, previous);
  return closing ? DBSTART_ROW_CANNOT_OPEN : DBSTART_ROW_STARTED;
}

uint32_t db_stop_all() {
  DatabaseList* list = server_list();
  if (list == nullptr) return 0;
  uint32_t stopped = 0;
  for (;;) {
    const uint32_t number = db_list_next_number(list, 0);
    if (number == DB_LIST_NONE) break;
    Database* db = db_list_get_locked(list, number);
    if (db == nullptr) break;
    db_close(db, false, false);
    db_release(db);
    ++stopped;
  }
  return stopped;
}
