// The database's notices as the lower folders record them (cache/database_notices.h): each
// is printed as its console line (kind 6, a file in more than one fragment on disk: message
// 5149 with the file's name and its fragment count), unless the server is quiet. Installed
// with the storage services (db_storage_install_services).
//
// Thread-safety: stateless; any task may record a notice.
#pragma once

#include "cache/database_notices.h"

class DatabaseNoticeLines final : public DbNoticeService {
 public:
  // False for a kind that has no line (nothing printed).
  bool record_notice(uint8_t database, uint32_t kind, const char* first, const char* second) override;
};

// The process's notice service.
DbNoticeService* db_notice_service();
