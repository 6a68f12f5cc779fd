// Converting text between two character sets of the registry by the cheapest means that
// works: a plain copy, a 256-byte map between two single-byte sets, or the conversion
// library through UTF-16.
//
// Statuses (the worst seen is returned): 0 converted; 2 the destination was too small (the
// part that fits is converted); 4 characters without a mapping were replaced (lossy; the
// caller decides whether that is acceptable); 5 malformed or incomplete input (skipped,
// never passed through as bytes of the other set); 6 the conversion could not go on;
// 10 the library failed.
//
// Thread safety: a converter belongs to one connection or task at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/charset_registry.h"

enum ConvMode : int32_t {
  CONV_NONE = 0,
  CONV_MAP = 1,
  CONV_EXTERNAL = 2,
  CONV_SAME = 3,
};

constexpr int CONV_STATUS_OK = 0;
constexpr int CONV_STATUS_SHORT = 2;
constexpr int CONV_STATUS_LOSSY = 4;
constexpr int CONV_STATUS_INVALID = 5;
constexpr int CONV_STATUS_STOPPED = 6;
constexpr int CONV_STATUS_LIBRARY_FAILED = 10;

constexpr int CONV_PENDING_MAX = 511;
constexpr int CONV_UNITS_MAX = 512;

class CharsetConverter;

typedef int (*ConvBufferRoutine)(CharsetConverter* converter, uint8_t* destination,
                                 size_t capacity, size_t* length_out, const uint8_t* source,
                                 size_t length);

class CharsetConverter {
 public:
  CharsetConverter(CharsetRegistry* registry, int target, int source);
  ~CharsetConverter();
  CharsetConverter(const CharsetConverter&) = delete;
  CharsetConverter& operator=(const CharsetConverter&) = delete;

  // Reselects the means of conversion when the pair changed; returns 1.
  int set_charsets(int target, int source);

  int convert(uint8_t* destination, size_t capacity, size_t* length_out, const uint8_t* source,
              size_t length) {
    return buffer_routine(this, destination, capacity, length_out, source, length);
  }

  ConvBufferRoutine buffer_routine;
  CharsetRegistry* registry;
  int32_t target;  // 0 when 0 or 1 was given
  int32_t source;
  int32_t mode;
  const uint8_t* map;       // CONV_MAP
  ExternalLibrary* library;  // CONV_EXTERNAL
  void* source_handle;       // CONV_EXTERNAL: decodes the source set
  void* target_handle;       // CONV_EXTERNAL: encodes the target set

 private:
  void release_handles();
};

// Client to database and database to client.
struct ConverterPair {
  CharsetConverter to_database;
  CharsetConverter to_client;
};

// The streaming form of an external conversion: input arrives in pieces; bytes that do
// not yet form a character wait in pending. The output is a window of bytes.
struct ConversionState {
  CharsetConverter* converter;
  uint8_t pending[CONV_PENDING_MAX];
  int pending_count;
  uint16_t carry[2];  // a high surrogate waiting for its low half
  int carry_count;
  uint8_t* out;
  uint8_t* out_end;
  int status;
};

void conv_state_init(ConversionState* state, CharsetConverter* converter, uint8_t* out,
                     size_t capacity);
// Appends input to the pending bytes; returns how many bytes were taken (the rest does not
// fit until the pending bytes are converted).
size_t conv_state_feed(ConversionState* state, const uint8_t* input, size_t length);
// Converts the pending bytes (all of them when at_end); *count_out = bytes written.
int cset_convert_stream_chunk(ConversionState* state, size_t* count_out, bool at_end);
