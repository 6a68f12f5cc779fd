// The trace: every message line the engine prints goes to an optional trace file (with a
// size limit and one backup generation, "<name>.old") and to an in-memory ring of the
// last lines, from which the console and a system function read recent output. File lines
// begin with a three-character kind marker and a 16-character time stamp. Also the system
// event log (syslog) for start-up failures and fatal errors.
//
// Thread-safety: every ring and file access runs between the lock and unlock routines
// given to trc_open, so one line is written whole before another writer's line begins.
// trc_set_size_limit may be called at any time.
#pragma once

#include <cstdint>

enum TraceKind : int {
  TRC_INFO = 0,      // console and log lines
  TRC_KIND_ONE = 1,  // warnings
  TRC_ERROR = 2,     // errors, fatal errors, error boxes
};

using TraceLockRoutine = void (*)();

// Opens the file (when a name is given) and creates the ring of `capacity` lines.
void trc_open(const char* file_name, int capacity, TraceLockRoutine lock, TraceLockRoutine unlock);
// Writes text as complete lines (CR, LF or CR LF end a line).
void trc_write(int kind, const char* text);
// As trc_write, but a last piece without a line end stays the current line.
void trc_write_partial(int kind, const char* text);
void trc_write_text(int kind, const char* text, bool end_last_line);
void trc_set_size_limit(uint64_t bytes);  // 0 = no limit
int trc_ring_line_count();                // the number of the current line
// The text of line n while the ring holds it, else nullptr. The pointer stays valid only
// until the line leaves the ring; trc_ring_line_copy copies it under the lock.
const char* trc_ring_line(int n);
int trc_ring_line_copy(int n, char* buffer, int size);  // length, or -1 when not held
// Closes the trace file and frees the ring (the message log's close).
void trc_close();

// Reports one text to the system log under `source` (event type 1 error, 4 information).
void msg_report_event_log(const char* text, int event_type, const char* source);
// A fatal report: through the service's event reporting in service mode, else as above.
void msg_report_fatal_event(const char* text, const char* source);
