// The database's log writer made and ended (log_create.h).
#include "txn/log_create.h"

LogWriter* log_create(uint8_t database, uint32_t page_shift) { return new LogWriter(database, page_shift); }

void log_destroy(LogWriter* writer) { delete writer; }
