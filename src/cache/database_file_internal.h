// Helpers shared by the database-file sources: page-sized working buffers that go back to
// the C run-time heap also when a fatal failure unwinds the task, aligned for direct I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Aligned to 4096 bytes (files may be open for direct I/O).
uint8_t* dbf_buffer_alloc(size_t bytes);
void dbf_buffer_free(uint8_t* buffer);

struct DbfBufferFree {
  void operator()(uint8_t* p) const { dbf_buffer_free(p); }
};
using DbfBuffer = std::unique_ptr<uint8_t, DbfBufferFree>;

inline DbfBuffer dbf_buffer(size_t bytes) { return DbfBuffer(dbf_buffer_alloc(bytes)); }

class DatabaseFile;

// Marks a page created or rewritten whole by the store as changed since the checkpoint, so
// that the hook takes no copy of it. A file read through an overlay file is left alone: its
// touched bit means "moved to the overlay since the checkpoint", set by the move itself.
void dbf_touch_created(DatabaseFile* file, uint32_t index);

// A failed transfer ended outside any task (an asynchronous completion): the failure's
// status is stored in the file and the database is stopped with the number a task would
// have stopped with (291 short read, 289 short write, 288 disk full, 437 for the log file,
// else 287), without unwinding.
void dbf_transfer_failed_stop(DatabaseFile* file, int32_t error, bool writing);
