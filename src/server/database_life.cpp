// The server's side of the database life cycle: the start-up's DatabaseStartServices over
// the catalog's start and stop, and the server's list of open databases (ServerServices).
// See database_start_services.h (srv_install_database_life).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cache/db_header.h"
#include "cache/dbfile_result.h"
#include "catalog/catalog_services.h"
#include "catalog/database_list.h"
#include "catalog/database_object.h"
#include "catalog/database_open.h"
#include "catalog/database_start.h"
#include "catalog/database_storage.h"
#include "catalog/new_database.h"
#include "optimizer/column_stats.h"
#include "platform/file_io.h"
#include "runtime/cache_page_size.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/message_log.h"
#include "runtime/message_numbers.h"
#include "runtime/message_format.h"
#include "runtime/queue_lock.h"
#include "runtime/server_services.h"
#include "server/database_start_services.h"
#include "server/startup_registry.h"

namespace {

// The server's list of open databases; made once, lives as long as the process.
DatabaseList g_database_list;
std::atomic<bool> g_list_ready{false};
// One new database file made at a time. A queue lock, not an operating-system mutex: the
// making waits for page writes and syncs, and a fiber that waits gives its worker thread
// to other tasks; a second start blocked in an operating-system mutex would hold a worker
// thread the first one may need to go on (with two workers, both were taken and the
// server never started).
QueueLock g_create_lock;

class ServerListServices final : public ServerServices {
 public:
  DatabaseList* database_list() override { return g_list_ready.load() ? &g_database_list : nullptr; }
  // The server has no character-set registry yet: values go to clients in the database's
  // own bytes (both ends UTF-8 as the connection request names), never converted.
  bool converts_characters() override { return false; }
};
ServerListServices g_server_services;

bool file_absent(const char* file_name) {
  return file_name != nullptr && plat_path_lstat(file_name) == ENOENT;
}

// Whether an absent file may be made: only when the entry asks for it (-cr); not for a read-only start, a start that applies a
// recovery log, or a database given a key (the new-database routine writes plain pages only;
// a database asked for enciphered is never made in clear).
bool may_create(const DatabaseStartDesc& desc) {
  return desc.make_when_absent != 0 && (desc.open_flags & DBSTART_READ_ONLY) == 0 && desc.recovery_file_name == nullptr &&
         (desc.key_text == nullptr || desc.key_text[0] == '\0') && desc.prompt_for_key == 0;
}

// Wipes a buffer that held a secret; the volatile stores are never left out.
void wipe(char* bytes, size_t size) {
  volatile char* p = bytes;
  for (size_t i = 0; i < size; ++i) p[i] = 0;
}

// Reads the password file into `out` (size SRV_ADMIN_TEXT_MAX + 2): a regular file its
// group and others cannot read, one trailing newline (or CR LF) stripped. 0 or an errno.
int32_t read_password_file(const char* path, char* out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno != 0 ? errno : EIO;
  struct stat st;
  int32_t status = 0;
  if (::fstat(fd, &st) != 0) status = errno != 0 ? errno : EIO;
  else if (!S_ISREG(st.st_mode)) status = EINVAL;
  else if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) status = EACCES;
  size_t length = 0;
  while (status == 0) {
    const ssize_t n = ::read(fd, out + length, SRV_ADMIN_TEXT_MAX + 1 - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) status = errno != 0 ? errno : EIO;
    if (n <= 0) break;
    length += size_t(n);
    if (length > SRV_ADMIN_TEXT_MAX) status = EINVAL;  // one byte more than the limit: too long
  }
  ::close(fd);
  if (status == 0) {
    if (length > 0 && out[length - 1] == '\n') --length;
    if (length > 0 && out[length - 1] == '\r') --length;
    out[length] = '\0';
    if (std::strlen(out) != length) status = EINVAL;  // a NUL inside the text
  }
  return status;
}

// The administrator's password from its setting (srv startup_registry.h) into `out`:
// 0 or an errno (an unreadable or group-readable file, an empty or too long text).
int32_t read_admin_password(char* out) {
  const char* given = std::getenv(SRV_ADMIN_PASSWORD_SETTING);
  const char* file = std::getenv(SRV_ADMIN_PASSWORD_FILE_SETTING);
  int32_t status = 0;
  if (given != nullptr) {
    if (std::strlen(given) > SRV_ADMIN_TEXT_MAX) return EINVAL;
    std::strcpy(out, given);
  } else if (file != nullptr && file[0] != '\0') {
    status = read_password_file(file, out);
  } else {
    std::strcpy(out, SRV_ADMIN_PASSWORD_DEFAULT);
  }
  if (status == 0 && out[0] == '\0') status = EINVAL;
  return status;
}

// Makes the absent database file: create-only (O_EXCL inside the routine), never over an
// existing file, with the administrator of the setting. 0 or the routine's status.
int32_t create_absent_database(const char* file_name) {
  QueueLockGuard guard(&g_create_lock);
  if (!file_absent(file_name)) return 0;  // another start made it meanwhile
  const char* user = std::getenv(SRV_ADMIN_USER_SETTING);
  if (user == nullptr || user[0] == '\0') user = SRV_ADMIN_USER_DEFAULT;
  if (std::strlen(user) > SRV_ADMIN_TEXT_MAX) return EINVAL;
  std::array<char, SRV_ADMIN_TEXT_MAX + 2> password{};
  const int32_t read_status = read_admin_password(password.data());
  if (read_status != 0) {
    wipe(password.data(), password.size());
      return read_status;
  }
  NewDatabaseDesc desc;
  desc.admin.name = user;
  desc.admin.password = password.data();
  desc.file = file_name;
  desc.collation = std::getenv(SRV_NEW_DATABASE_COLLATION_SETTING);
  const uint32_t cache_page = g_cache_page_size.load();
  desc.page_size = cache_page != 0 && cache_page < SRV_NEW_DATABASE_PAGE_SIZE ? cache_page : SRV_NEW_DATABASE_PAGE_SIZE;
  desc.cache_number = SRV_NEW_DATABASE_CACHE_NUMBER;
  const int32_t status = cat_create_new_database(desc);
  wipe(password.data(), password.size());
  return status;
}

void abandon_after_failure();

class ServerDatabaseStart final : public DatabaseStartServices {
 public:
  int32_t start_database(const DatabaseStartDesc& desc, Database** database) override {
    *database = nullptr;
      // A file that could not be made is reported as one that cannot be opened.
    if (file_absent(desc.file_name) && may_create(desc) && create_absent_database(desc.file_name) != 0)
      return DBFILE_OPEN_FAILED;
    // The catalog wipes the key it was handed: it gets a copy, wiped here as well.
    std::array<char, 512> key{};
    DatabaseStartEntry entry;
    entry.file_name = desc.file_name;
    entry.database_name = desc.database_name;
    entry.open_flags = desc.open_flags;
    if (desc.key_text != nullptr) {
      std::strncpy(key.data(), desc.key_text, key.size() - 1);
      entry.key_text = key.data();
    }
    const uint32_t row = db_start_database(&entry, desc.recovery_file_name);
    std::memset(key.data(), 0, key.size());
    if (row == DBSTART_ROW_STARTED) {
      DatabaseList* list = g_server_services.database_list();
      *database = list != nullptr && entry.number != 255 ? db_list_get_held(list, entry.number, false) : nullptr;
      // Not a held reference: the list keeps the database until its stop; start-up only notes it.
      if (*database != nullptr) db_release(*database);
      return DB_START_OK;
    }
    return entry.result < 0 ? entry.result : DBOPEN_GENERAL_FAILURE;
  }

  // After a fatal error the tasks that held a database's exclusive section may have been
  // unwound while holding it, and the cache may not serve the final checkpoint: the close
  // would wait for ever. The databases are then left as after a crash (every commit is in
  // the log; the next start recovers them), marked closed so that nothing reaches them
  // while the server stops.
  void close_all_databases() override {
    if (g_server_state.load(std::memory_order_acquire) != ERR_SUCCESS) {
      abandon_after_failure();
      return;
    }
    db_stop_all();
  }

  uint32_t file_page_shift(const char* file_name) override {
    // A file the start will make gets the new-database page size.
    if (file_absent(file_name)) return db_page_shift_of(SRV_NEW_DATABASE_PAGE_SIZE);
    const int fd = file_name != nullptr ? plat_file_open_regular(file_name, O_RDONLY) : -1;
    if (fd < 0) return 0;
    uint8_t header[HDR_SIZE];
    const int64_t n = plat_file_read_at(fd, header, sizeof header, 0);
    plat_file_close(fd);
    if (n != static_cast<int64_t>(sizeof header)) return 0;
    DbFileInfo info;
    dbinfo_init(&info);
    const int32_t r = hdr_check_and_decode(&info, header, nullptr);
    const uint32_t page = info.page_size;
    dbinfo_release(&info);
    return r == 0 && page != 0 ? db_page_shift_of(page) : 0;
  }
};
ServerDatabaseStart g_database_start;

void abandon_after_failure() {
  DatabaseList* list = g_server_services.database_list();
  if (list == nullptr) return;
  for (uint32_t n = db_list_next_number(list, 0); n != DB_LIST_NONE; n = db_list_next_number(list, n + 1)) {
    Database* db = db_list_get_held(list, n, true);
    if (db == nullptr) continue;
    db->state.store(DBSTATE_CLOSED, std::memory_order_release);
    char line[512];
    msg_format(MSG_SRV_DATABASE_ABANDONED, line, sizeof line, db->name != nullptr ? db->name : "");
    msg_print_line(line);
    db_release(db);
    if (n + 1 >= DB_LIST_NONE) break;
  }
}

}  // namespace

void srv_install_database_life() {
  if (!g_list_ready.load()) {
    if (!db_list_init(&g_database_list, DB_LIST_CAPACITY)) return;
    g_list_ready.store(true);
  }
  srv_set_services(&g_server_services);
  // The database object's services and the optimizer's column statistics, before any task
  // enters a database.
  cat_install_services();
  optcol_install_column_stats();
  srv_set_database_start_services(&g_database_start);
}

void srv_remove_database_life() {
  srv_set_database_start_services(nullptr);
}
