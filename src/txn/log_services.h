// What the transaction log needs of the folders above it, installed by them at start-up:
// the event handlers' file-growth event (after the log file grew), the catalog's advice line
// for a logged table without a usable row key, and the Java support's list of classes waiting
// to be logged. Until a service is installed its use records "service not available" and
// answers its failure value (nothing taken, nothing reported).
//
// The SQL front end's part (whether a name needs quotes, the SQL text of a stored expression)
// reaches the log through its callers: `LogName::quoted` and the expression values they pass.
//
// Thread-safety: installed once at start-up and read without a lock; the operations are
// called from engine tasks inside the log's writer-busy section.
#pragma once

#include <cstdint>

struct LogTable;
struct LogValue;

class LogServices {
 public:
  virtual ~LogServices() = default;
  // The log file of `database` now holds `bytes`; the event fires per 128 KB of growth.
  virtual void log_file_grew(uint8_t database, uint64_t bytes) = 0;
  // Advice kind 1: changes of `table` are logged with whole rows for want of a row key.
  virtual void advise_no_row_key(uint8_t database, const LogTable* table) = 0;
  // Takes (and empties, under the Java state's mutex) up to `capacity` Java classes waiting
  // to be logged, clearing their waiting flags: their ids and data; answers how many.
  virtual uint32_t take_pending_java_classes(uint8_t database, uint32_t* class_ids, LogValue* data,
                                             uint32_t capacity) = 0;
};

void log_set_services(LogServices* services);
LogServices* log_services();
