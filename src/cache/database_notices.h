// What the database files need of the database object for their notices: a file that opens
// in more than one fragment on disk is noted with the database (the notices the database
// keeps and shows, not an error), as the open of the file layer finds it. The database
// object lives in a higher folder; it installs this service at start-up with
// dbf_notice_install. Until it does, a notice is not kept: the caller's task records
// "service not available" and the open goes on.
//
// Thread-safety: install before the first database opens and remove after the last; the
// notice is recorded from the opening task with no lock of this folder held.
#pragma once

#include <cstdint>

// Notice kinds of a database.
constexpr uint32_t DB_NOTICE_FILE_FRAGMENTS = 6;  // texts: the file's name, its fragment count

class DbNoticeService {
 public:
  virtual ~DbNoticeService() = default;
  // Records a notice of `kind` with its two texts for the database with the cache number
  // `database`; false when it was not recorded.
  virtual bool record_notice(uint8_t database, uint32_t kind, const char* first, const char* second) = 0;
};

// Installs (or, with nullptr, removes) the database's service.
void dbf_notice_install(DbNoticeService* service);
DbNoticeService* dbf_notice_service();

// Records a notice through the installed service; without one: "service not available" and
// false.
bool dbf_record_notice(uint8_t database, uint32_t kind, const char* first, const char* second);
