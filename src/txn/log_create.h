// The transaction log writer of an open database by the names the database open and close
// use: log_create makes the database's LogWriter (closed; log_open opens it), log_destroy
// ends it. The LogWriter class keeps all the logic.
//
// Thread-safety: called by the one task that opens or closes the database.
#pragma once

#include <cstdint>

#include "txn/log_writer.h"

// The writer of database `database` (its cache number) whose pages are 2^page_shift bytes.
LogWriter* log_create(uint8_t database, uint32_t page_shift);
void log_destroy(LogWriter* writer);
