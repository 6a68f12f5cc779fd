// The database's notice service to the database files.
#include "cache/database_notices.h"

#include <atomic>

#include "runtime/service_unavailable.h"

namespace {
std::atomic<DbNoticeService*> g_notices{nullptr};
}  // namespace

// The release store pairs with the acquire load in dbf_notice_service: a task that sees the
// pointer also sees what was written to the service before it was installed.
void dbf_notice_install(DbNoticeService* service) { g_notices.store(service, std::memory_order_release); }

DbNoticeService* dbf_notice_service() { return g_notices.load(std::memory_order_acquire); }

bool dbf_record_notice(uint8_t database, uint32_t kind, const char* first, const char* second) {
  // One load serves both the null test and the call.
  DbNoticeService* s = dbf_notice_service();
  if (s == nullptr) {
    service_unavailable("dbf_record_notice");
    return false;
  }
  return s->record_notice(database, kind, first, second);
}
