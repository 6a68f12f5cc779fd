// RowFrame: the row layer's cursor over a row's stored values, declared here for the type
// operations that use it and implemented by the row layer (access/). It is handed to the type
// operations that read, write, skip and compare stored values. The caller advances the
// data pointer by the size the type operation returns. Long string values are reached
// only through the frame's own operations.
//
// Thread-safety: a frame belongs to the task that reads or writes the row.
#pragma once

#include <cstdint>

struct ExprNode;
class ValueBuffer;

class RowFrame {
 public:
  // The value at the cursor.
  uint8_t* data = nullptr;

  virtual ~RowFrame() = default;
  // Reads the long value at the cursor into the node; answers the bytes consumed.
  virtual uint32_t read_long(ExprNode* node) = 0;
  // Compares a buffer with the stored long value at the cursor, the shorter side padded
  // with `pad` (32 or 0): 1 greater, 2 equal, 4 less.
  virtual int compare_long(const ValueBuffer* buffer, uint8_t pad) = 0;
  // Writes the node's long value at the cursor; answers the bytes written.
  virtual uint32_t write_long(ExprNode* node) = 0;
  // Answers the size of the long value at the cursor.
  virtual uint32_t skip_long() = 0;
};

struct Database;

// What the type operations need of the row layer beyond a frame: the stored size of a
// long-value reference. The row layer installs the implementation with row_set_services
// at start-up; until then row_long_reference_size records "service not available"
// (internal error row 291) and answers 0.
class RowServices {
 public:
  virtual ~RowServices() = default;
  // row_long_reference_size; the base implementation is the "not available" answer.
  virtual uint32_t long_reference_size(const Database* db);
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up, before
// tasks run.
void row_set_services(RowServices* services);
// The installed implementation, or the "not available" one; never null.
RowServices* row_services();

// The stored size of a long-value reference in a row of the database.
uint32_t row_long_reference_size(const Database* db);
