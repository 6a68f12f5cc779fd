// ByteStream: the stream of log and undo records that the type operations read values
// from and write values to.
//
// Thread-safety: a stream belongs to the task writing or reading its records.
#pragma once

#include <cstddef>
#include <cstdint>

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Answers nonzero when n bytes were read.
  virtual int read(void* bytes, size_t n) = 0;
  virtual void write(const void* bytes, size_t n) = 0;
  // Writes the length byte n (below 255) and then the n bytes.
  virtual void write_counted(const void* bytes, size_t n) = 0;
};
