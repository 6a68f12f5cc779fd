// Database properties by number and small option accessors (see
// database_properties_access.h).
#include "catalog/database_properties_access.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "cache/database_file.h"
#include "cache/os_file.h"
#include "catalog/database_list.h"
#include "catalog/database_object.h"
#include "catalog/database_open.h"
#include "catalog/database_scheduler.h"
#include "catalog/database_storage.h"
#include "runtime/counters.h"
#include "runtime/option_services.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "txn/database_log.h"
#include "txn/log_writer.h"
#include "values/collation.h"

namespace {

// Answers a numbered database property as text. db_property_answer picks the source by number and
// ends each branch in one of the small writers: put, put_number and put_yes_no fill the buffer and
// return true, while none empties it and returns false. Texts longer than size - 1 bytes are cut,
// and a size of 0 writes nothing but still tells whether the property has an answer.
// db_property_text_in_list wraps it with a lookup by number, holding the server mutex for both and
// a reference that it drops afterwards.
bool put(char* buffer, size_t size, const char* text) {
  if (size == 0) return true;
  std::snprintf(buffer, size, "%s", text != nullptr ? text : "");
  return true;
}

bool put_number(char* buffer, size_t size, uint64_t value) {
  // The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminator.
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIu64, value);
  return put(buffer, size, text);
}

bool put_yes_no(char* buffer, size_t size, bool yes) { return put(buffer, size, yes ? DB_PROPERTY_YES : DB_PROPERTY_NO); }

bool none(char* buffer, size_t size) {
  if (size > 0) buffer[0] = 0;
  return false;
}

// The extents the file system reports for an open file (0 when it cannot say).
uint64_t extents_of(int fd) {
  struct fiemap map {};
  map.fm_start = 0;
  map.fm_length = FIEMAP_MAX_OFFSET;
  map.fm_extent_count = 0;  // count only
  // A failed request and a file without extents both give 0, so callers can add the result without
  // checking it.
  if (::ioctl(fd, FS_IOC_FIEMAP, &map) != 0) return 0;
  return map.fm_mapped_extents;
}

bool has_log(const Database* db) { return (db->start_flags & DBSTART_HAS_LOG) != 0; }

const char* collation_label(const Database* db) {
  const Collation* c = db->collation;
  return c != nullptr && c->texts[0] != nullptr && c->texts[0][0] != 0 ? c->texts[0] : DB_PROPERTY_DEFAULT_LABEL;
}

// Capability bits answered yes/no by properties 200 to 210.
constexpr uint32_t kCapabilityProperties[] = {0x4,    0x80,    0x100,   0x200,   0x800,  0x1000,
                                              0x2000, 0x10000, 0x20000, 0x40000, 0x80000};

}  // namespace

bool db_property_answer(Database* db, int property, char* buffer, size_t size) {
  if (db == nullptr) return none(buffer, size);
  const uint32_t caps = db->header.capabilities[0];
  // Counter numbers index the array directly and are tested first, so a case of the switch below
  // DB_COUNTER_COUNT would never be reached.
  if (property >= 0 && property < DB_COUNTER_COUNT) {
    if (db->counters == nullptr) return none(buffer, size);
    return put_number(buffer, size, db->counters[property]);
  }
  // The table is indexed by property - 200: property 203 takes entry 3 and tests 0x200. Its 11
  // entries match 200 to 210, so the range and the table must change together.
  if (property >= 200 && property <= 210) return put_yes_no(buffer, size, (caps & kCapabilityProperties[property - 200]) != 0);
  switch (property) {
    case 116:
    case 117:
      return put(buffer, size, db->name);
    case 118:
      if (!db->has_file() || db->file_path == nullptr) return none(buffer, size);
      return put(buffer, size, db->file_path);
    case 119:
      return put_number(buffer, size, db->header.page_size);
    case 120:
    case 121:
    case 122: {
      const char* text = property == 120 ? db->log_file_name : property == 121 ? db->log_mirror_name : db->extra_file_name;
      if (text == nullptr || text[0] == 0) return none(buffer, size);
      return put(buffer, size, text);
    }
    case 123:
      return put_number(buffer, size, db_life_hooks()->client_connection_count(db));
    case 138:
      return put_number(buffer, size, db->header.format_version);
    case 139:
      return put_number(buffer, size, db_scheduler_hooks()->percent_elapsed(db));
    case 140:
      return put_number(buffer, size, db_scheduler_hooks()->percent_recovery(db));
    case 146: {
      // Reads the flag of the database the calling task is on, which need not be db; without a
      // task or a database the answer is No.
      TaskContext* task = thr_current_task();
      const Database* current = task != nullptr ? task->database : nullptr;
      return put_yes_no(buffer, size, current != nullptr && (current->header.header_flags & 0x100) != 0);
    }
    case 160:
      return put_yes_no(buffer, size, db->collation != nullptr && db->collation->multi_byte != 0);
    case 161:
      // The temporary string lives until the end of the full expression, so the pointer stays
      // valid while put copies it.
      return put(buffer, size, (std::string(collation_label(db)) + " collation").c_str());
    case 162:
      return put(buffer, size, collation_label(db));
    case 163:
      return put_yes_no(buffer, size, (db->start_flags & DBSTART_READ_ONLY) != 0);
    case 165:
    case 166:
    case 167:
      if (!has_log(db)) return put_number(buffer, size, db->header.no_log_value);
      // Properties 165 to 167 read log_values 0 to 2, so 166 gives log_values[1]. Without a log
      // all three give the same no_log_value.
      return put_number(buffer, size, db->header.log_values[property - 165]);
    case 168:
      return put_number(buffer, size, db->option_146_value);
    case 169: {
      if (!has_log(db)) return put_number(buffer, size, db->header.no_log_value);
      const DatabaseStorage* s = db_storage_of(db);
      const LogWriter* w = s != nullptr ? s->log.writer : nullptr;
      return put_number(buffer, size, w != nullptr ? w->log_end_position() : 0);
    }
    case 170:
      return put_number(buffer, size, db->header.no_log_value);
    case 171:
      return put_yes_no(buffer, size, (db->run_flags.load(std::memory_order_relaxed) & DBRUN_PROPERTY_171) != 0);
    case 182:
      return put_yes_no(buffer, size, db->header.property_182 != 0);
    case 194: {
      const uint32_t kind = db->header.encryption_kind;
      if (kind == 0 && (caps & 0x40) == 0) return put(buffer, size, DB_PROPERTY_NOT_ENCRYPTED);
      // Both signs missing has returned above, so exactly one is missing here: kind 1 with bit
      // 0x40 clear answers Simple, not AES.
      if ((caps & 0x40) == 0 || kind == 0) return put(buffer, size, DB_PROPERTY_SCRAMBLED);
      if (kind == 1) return put(buffer, size, DB_PROPERTY_AES);
      if (kind == 2) return put(buffer, size, DB_PROPERTY_LIBRARY_CIPHER);
      return put(buffer, size, DB_PROPERTY_NOT_ENCRYPTED);
    }
    case 197: {
      // Four words of eight digits need 32 bytes and a terminator.
      char text[40];
      size_t at = 0;
      bool leading = true;
      for (int w = 3; w >= 0; --w) {
        char word[9];
        std::snprintf(word, sizeof word, "%08x", db->header.capabilities[w]);
        for (int i = 0; i < 8; ++i) {
          // The flag carries over from word to word, so only zeros before the first other digit
          // are dropped. Words 3 to 0 of 0, 0, 1 and 0x20 give 100000020: the zeros at the head of
          // the last word stay.
          if (leading && word[i] == '0') continue;
          leading = false;
          text[at++] = word[i];
        }
      }
      text[at] = 0;
      return put(buffer, size, text);
    }
    case 198:
    case 199:
      return put_yes_no(buffer, size, (caps & (0x2 | 0x8)) != 0);
    case 212: {
      uint64_t fragments = 0;
      // Looks at slots 0 to 12 at most, and at fewer when file_count is smaller.
      for (uint32_t n = 0; n <= 12 && n < db->file_count; ++n) {
        const auto* f = db->files != nullptr ? static_cast<const DatabaseFile*>(db->files[n]) : nullptr;
        // Empty slots and files that are not open add nothing. The handle still belongs to the
        // file object, so it is not closed here.
        if (f != nullptr && f->os_file != nullptr && f->os_file->handle >= 0) fragments += extents_of(f->os_file->handle);
      }
      return put_number(buffer, size, fragments);
    }
    case 213: {
      uint64_t fragments = 0;
      DatabaseStorage* s = db_storage_of(db);
      char path[DB_LOG_PATH_BYTES];
      if (has_log(db) && s != nullptr && s->log.keeps_log && dblog_path(&s->log, s->log.log_name, path, sizeof path)) {
        // The log is opened by its path with a descriptor of its own, which is closed after
        // counting. If that fails, the answer is 0 and not none.
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
          fragments = extents_of(fd);
          ::close(fd);
        }
      }
      return put_number(buffer, size, fragments);
    }
    case 222:
      return put(buffer, size, DB_PROPERTY_NO);
    default:
      return none(buffer, size);
  }
}

bool db_property_text_in_list(DatabaseList* list, int number, int property, char* buffer, size_t size) {
  // The range is checked before the cast below, which would turn a negative number into a large
  // unsigned one.
  if (list == nullptr || number < 0 || number >= static_cast<int>(DB_LIST_CAPACITY)) return none(buffer, size);
  sched_server_mutex_acquire();
  Database* db = db_list_get_held(list, static_cast<uint32_t>(number), false);
  bool answered = false;
  if (db != nullptr) {
    // The answer is copied into the caller's buffer while the mutex is held, so nothing points
    // into the database once the reference is dropped.
    answered = db_property_answer(db, property, buffer, size);
  } else {
    none(buffer, size);
  }
  sched_server_mutex_release();
  // Outside the mutex: a close may have removed the database meanwhile, and the last
  // reference's destruction takes the mutex itself.
  if (db != nullptr) db_release(db);
  return answered;
}

uint32_t dbopt_value_word_indirect(OptionSet* const* set_ref, int option_number) {
  if (set_ref == nullptr || *set_ref == nullptr) return 0;
  return dbopt_value_word(*set_ref, option_number);
}

bool db_java_version_equal(const uint8_t a[3], const uint8_t b[3]) { return std::memcmp(a, b, 3) == 0; }
