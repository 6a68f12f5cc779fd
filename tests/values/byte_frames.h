// Row frames and byte streams over plain memory for the tests of the types' stored forms.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "values/byte_stream.h"
#include "values/row_frame.h"

// A row frame over the caller's bytes whose values are all short: the long-value
// operations are never needed and answer 0.
class ShortRowFrame : public RowFrame {
 public:
  explicit ShortRowFrame(uint8_t* bytes = nullptr) { data = bytes; }
  uint32_t read_long(ExprNode*) override { return 0; }
  int compare_long(const ValueBuffer*, uint8_t) override { return 0; }
  uint32_t write_long(ExprNode*) override { return 0; }
  uint32_t skip_long() override { return 0; }
};

// A byte stream over a vector: writes append, reads walk from `position` and fail past the end.
class VectorStream : public ByteStream {
 public:
  std::vector<uint8_t> bytes;
  size_t position = 0;
  int read(void* out, size_t n) override {
    if (position + n > bytes.size()) return 0;
    std::memcpy(out, bytes.data() + position, n);
    position += n;
    return 1;
  }
  void write(const void* in, size_t n) override {
    const uint8_t* p = static_cast<const uint8_t*>(in);
    bytes.insert(bytes.end(), p, p + n);
  }
  void write_counted(const void* in, size_t n) override {
    bytes.push_back(uint8_t(n));
    write(in, n);
  }
};
