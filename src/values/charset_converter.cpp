/*
 * Converts text between two character sets chosen by number. set_charsets picks one of three
 * buffer routines (plain copy, 256-way style byte map, or the external library) and records the
 * choice in mode; callers then run the routine through buffer_routine. The library path goes
 * through UTF-16: bytes gather in a ConversionState, are decoded to units, and encode_units writes
 * them in the target set. Statuses are merged with std::max, so their numeric order is their order
 * of severity. A state has to be set up with conv_state_init before it is fed, and its chunks
 * share the converter's library handles.
 */
#include "values/charset_converter.h"

#include <algorithm>
#include <cstring>

namespace {

int copy_buffer(CharsetConverter*, uint8_t* destination, size_t capacity, size_t* length_out,
                const uint8_t* source, size_t length) {
  size_t n = std::min(capacity, length);
  // memmove lets source and destination overlap, and the test keeps null pointers of an empty text
  // away from it.
  if (n > 0) std::memmove(destination, source, n);
  *length_out = n;
  return n < length ? CONV_STATUS_SHORT : CONV_STATUS_OK;
}

// One byte in gives one byte out, so the output length is the smaller of capacity and length, and
// a short result means the tail of the source was not converted.
int map_buffer(CharsetConverter* converter, uint8_t* destination, size_t capacity,
               size_t* length_out, const uint8_t* source, size_t length) {
  size_t n = std::min(capacity, length);
  const uint8_t* map = converter->map;
  for (size_t i = 0; i < n; ++i) destination[i] = map[source[i]];
  *length_out = n;
  return n < length ? CONV_STATUS_SHORT : CONV_STATUS_OK;
}

// Converts a whole text by feeding it through a local state piece by piece; total adds up the
// bytes each chunk wrote.
int external_buffer(CharsetConverter* converter, uint8_t* destination, size_t capacity,
                    size_t* length_out, const uint8_t* source, size_t length) {
  ConversionState state;
  conv_state_init(&state, converter, destination, capacity);
  size_t done = 0;
  size_t total = 0;
  int worst = CONV_STATUS_OK;
  while (done < length && worst < CONV_STATUS_STOPPED && worst != CONV_STATUS_SHORT) {
    done += conv_state_feed(&state, source + done, length - done);
    size_t count = 0;
    // at_end is true only with the piece that completes the text, so a character split between two
    // pieces is not taken for a broken one.
    worst = std::max(worst, cset_convert_stream_chunk(&state, &count, done == length));
    total += count;
  }
  // The loop does not run for an empty text, yet the closing chunk is still made so that the end
  // of input is handled.
  if (length == 0) {
    size_t count = 0;
    worst = cset_convert_stream_chunk(&state, &count, true);
    total += count;
  }
  *length_out = total;
  return worst;
}

// Maps a library result of either direction to a status; *go_on = false ends the chunk.
int status_of(int32_t result, bool* go_on) {
  *go_on = true;
  switch (result) {
    case CHARCONV_OK:
    // A full output is no error here: the decoding side just makes another round, and encode_units
    // tests for it separately to report CONV_STATUS_SHORT.
    case CHARCONV_OUTPUT_FULL:
    case CHARCONV_INPUT_PENDING:
      return CONV_STATUS_OK;
    case CHARCONV_SUBSTITUTED:
    case CHARCONV_SUBSTITUTED_OUTPUT_FULL:
      return CONV_STATUS_LOSSY;
    case CHARCONV_INVALID:
      return CONV_STATUS_INVALID;
    case CHARCONV_FAILURE:
      *go_on = false;
      return CONV_STATUS_LIBRARY_FAILED;
    default:
      *go_on = false;
      return CONV_STATUS_STOPPED;
  }
}

// Writes units into the state's output: directly as UTF-16LE for set 56, otherwise through
// the library. Units that must wait (a high surrogate at the end) go to the carry.
int encode_units(ConversionState* state, const uint16_t* units, size_t count, bool at_end) {
  CharsetConverter* converter = state->converter;
  if (converter->target == CSET_UTF16) {
    // Only whole units count as room: with 5 bytes free, 2 units are written and the last byte
    // stays unused.
    size_t room = static_cast<size_t>(state->out_end - state->out) / 2;
    size_t n = std::min(room, count);
    for (size_t i = 0; i < n; ++i) {
      // Low byte first whatever the host's byte order: unit 0x20AC is stored as AC 20.
      state->out[2 * i] = static_cast<uint8_t>(units[i]);
      state->out[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
    }
    state->out += 2 * n;
    return n < count ? CONV_STATUS_SHORT : CONV_STATUS_OK;
  }
  auto from_utf16 = extlib_entry<CharconvFromUtf16Fn>(converter->library, CHARCONV_ENTRY_FROM_UTF16);
  const uint16_t* in = units;
  const uint16_t* end = units + count;
  int worst = CONV_STATUS_OK;
  while (in < end) {
    char* out = reinterpret_cast<char*>(state->out);
    // The library moves in and out forward itself, so a further round continues where this one
    // stopped.
    int32_t r = from_utf16(converter->target_handle, &in, end, &out,
                           reinterpret_cast<char*>(state->out_end), at_end ? 1 : 0);
    state->out = reinterpret_cast<uint8_t*>(out);
    bool go_on;
    worst = std::max(worst, status_of(r, &go_on));
    if (!go_on) return worst;
    if (r == CHARCONV_OUTPUT_FULL || r == CHARCONV_SUBSTITUTED_OUTPUT_FULL)
      return std::max(worst, CONV_STATUS_SHORT);
    if (r == CHARCONV_OK || r == CHARCONV_SUBSTITUTED) {
      // Anything left is a high surrogate waiting for its pair.
      size_t left = static_cast<size_t>(end - in);
      if (left > 0 && left <= 2) {
        // The next round of cset_convert_stream_chunk puts these units in front of the newly
        // decoded ones, which joins the pair again.
        std::memcpy(state->carry, in, left * 2);
        state->carry_count = static_cast<int>(left);
      }
      break;
    }
  }
  return worst;
}

}  // namespace

CharsetConverter::CharsetConverter(CharsetRegistry* registry_in, int target_in, int source_in)
    : buffer_routine(copy_buffer),
      registry(registry_in),
      target(0),
      source(0),
      mode(CONV_SAME),
      map(nullptr),
      library(nullptr),
      source_handle(nullptr),
      target_handle(nullptr) {
  // Force a selection on the first call.
  target = -1;
  // With both fields left at 0, a request for sets 0 and 0 would look unchanged and return before
  // the charset entries are checked.
  source = -1;
  set_charsets(target_in, source_in);
}

CharsetConverter::~CharsetConverter() { release_handles(); }

// Handles are closed through the library that opened them, so the library pointer is cleared last.
// The library itself is not closed here, and a second call finds only nulls.
void CharsetConverter::release_handles() {
  if (library != nullptr) {
    auto close = extlib_entry<CharconvCloseFn>(library, CHARCONV_ENTRY_CLOSE);
    if (source_handle != nullptr) close(source_handle);
    if (target_handle != nullptr) close(target_handle);
  }
  source_handle = nullptr;
  target_handle = nullptr;
  library = nullptr;
}

// The answer is 1 on each path; whether a conversion exists is told by mode alone. Under CONV_NONE
// buffer_routine is still copy_buffer, so a caller that ignores mode gets the bytes unchanged.
int CharsetConverter::set_charsets(int target_in, int source_in) {
  // Set 1 is handled as set 0, so a request for 1 and 0 counts as the same set on both sides.
  if (target_in == 1) target_in = 0;
  if (source_in == 1) source_in = 0;
  if (target_in == target && source_in == source) return 1;
  release_handles();
  target = target_in;
  source = source_in;
  map = nullptr;
  buffer_routine = copy_buffer;
  const CharsetEntry* t = cset_entry(target);
  const CharsetEntry* s = cset_entry(source);
  if (t == nullptr || s == nullptr || t->converter_id == CSET_CONVERTER_NEVER ||
      s->converter_id == CSET_CONVERTER_NEVER) {
    mode = CONV_NONE;
    return 1;
  }
  if (target == source) {
    mode = CONV_SAME;
    return 1;
  }
  // Two single-byte sets use the map or nothing: when no map is built, the library is not tried.
  if (t->bytes_per_char < 2 && s->bytes_per_char < 2) {
    ConversionMap* m = registry->conversion_map(target, source, true, true);
    if (m != nullptr && m->built) {
      mode = CONV_MAP;
      map = m->map;
      buffer_routine = map_buffer;
    } else {
      mode = CONV_NONE;
    }
    return 1;
  }
  // Set 56 is copied directly on its side and needs no handle.
  void* from = nullptr;
  void* to = nullptr;
  bool ok = true;
  if (source != CSET_UTF16 && s->converter_id >= 0)
    ok = cset_open_external(registry, source, &from) == CSET_OPEN_OK;
  if (ok && target != CSET_UTF16 && t->converter_id >= 0)
    ok = cset_open_external(registry, target, &to) == CSET_OPEN_OK;
  ExternalLibrary* lib = ok ? registry->conversion_support(true) : nullptr;
  if (!ok || lib == nullptr) {
    // After a failed open lib is still null, but the handle that did open needs the library's
    // close routine.
    if (lib == nullptr) lib = registry->conversion_support(true);
    if (lib != nullptr) {
      auto close = extlib_entry<CharconvCloseFn>(lib, CHARCONV_ENTRY_CLOSE);
      if (from != nullptr) close(from);
      if (to != nullptr) close(to);
    }
    mode = CONV_NONE;
    return 1;
  }
  // From here the converter owns both handles, and release_handles closes them on the next change
  // of sets or on destruction.
  library = lib;
  source_handle = from;
  target_handle = to;
  mode = CONV_EXTERNAL;
  buffer_routine = external_buffer;
  return 1;
}

void conv_state_init(ConversionState* state, CharsetConverter* converter, uint8_t* out,
                     size_t capacity) {
  state->converter = converter;
  state->pending_count = 0;
  state->carry_count = 0;
  state->out = out;
  state->out_end = out + capacity;
  state->status = CONV_STATUS_OK;
  if (converter->library != nullptr) {
    // The handles keep state between calls, so what an earlier text left there must be cleared.
    // For the same reason, starting a second state on this converter disturbs one still in
    // progress.
    auto reset = extlib_entry<CharconvResetFn>(converter->library, CHARCONV_ENTRY_RESET);
    if (converter->source_handle != nullptr) reset(converter->source_handle);
    if (converter->target_handle != nullptr) reset(converter->target_handle);
  }
}

// Takes only what fits and returns that count; the caller offers the rest again after a chunk has
// drained the buffer. With 10 bytes free and 25 offered, it takes 10 and leaves 15.
size_t conv_state_feed(ConversionState* state, const uint8_t* input, size_t length) {
  size_t n = std::min(length, static_cast<size_t>(CONV_PENDING_MAX - state->pending_count));
  std::memcpy(state->pending + state->pending_count, input, n);
  state->pending_count += static_cast<int>(n);
  return n;
}

// Converts the pending bytes in rounds of at most CONV_UNITS_MAX units. used marks how far pending
// is consumed, and count_out receives the bytes written by this call only.
int cset_convert_stream_chunk(ConversionState* state, size_t* count_out, bool at_end) {
  CharsetConverter* converter = state->converter;
  uint8_t* out_start = state->out;
  uint16_t units[CONV_UNITS_MAX];
  int worst = CONV_STATUS_OK;
  int used = 0;
  bool go_on = true;
  while (go_on) {
    int n = 0;
    for (int i = 0; i < state->carry_count; ++i) units[n++] = state->carry[i];
    state->carry_count = 0;
    if (converter->source == CSET_UTF16) {
      // Carried units already occupy n places, so they reduce how many new ones fit.
      int pairs = std::min((state->pending_count - used) / 2, CONV_UNITS_MAX - n);
      for (int i = 0; i < pairs; ++i, used += 2)
        units[n++] = static_cast<uint16_t>(state->pending[used] | (state->pending[used + 1] << 8));
      if (at_end && state->pending_count - used == 1) {
        ++used;  // a lone byte at the end is half a character
        worst = std::max(worst, CONV_STATUS_INVALID);
      }
    } else {
      auto to_utf16 = extlib_entry<CharconvToUtf16Fn>(converter->library, CHARCONV_ENTRY_TO_UTF16);
      const char* in = reinterpret_cast<const char*>(state->pending + used);
      const char* end = reinterpret_cast<const char*>(state->pending + state->pending_count);
      uint16_t* unit_at = units + n;
      int32_t r = to_utf16(converter->source_handle, &in, end, &unit_at, units + CONV_UNITS_MAX,
                           at_end ? 1 : 0);
      used = static_cast<int>(reinterpret_cast<const uint8_t*>(in) - state->pending);
      n = static_cast<int>(unit_at - units);
      worst = std::max(worst, status_of(r, &go_on));
    }
    if (n > 0) {
      // The encoder hears of the end only when no pending byte is left; otherwise a high surrogate
      // closing this round would be treated as unpaired although its partner follows.
      bool last = at_end && used == state->pending_count;
      int s = encode_units(state, units, static_cast<size_t>(n), last);
      worst = std::max(worst, s);
      if (s == CONV_STATUS_SHORT || s >= CONV_STATUS_STOPPED) break;
    }
    int left = state->pending_count - used;
    // A single byte left of a UTF-16 source cannot form a unit, so the loop stops and keeps it for
    // the next piece.
    if (left == 0 || (n == 0 && left > 0 && converter->source == CSET_UTF16)) break;
    if (n == 0 && !go_on) break;
  }
  // Bytes not yet converted (half a UTF-16 unit) move to the front for the next piece.
  int left = state->pending_count - used;
  if (left > 0 && used > 0) std::memmove(state->pending, state->pending + used, left);
  state->pending_count = left > 0 ? left : 0;
  if (at_end && state->carry_count > 0) {
    state->carry_count = 0;  // a high surrogate that never got its pair
    worst = std::max(worst, CONV_STATUS_INVALID);
  }
  // The state keeps the worst status of all its chunks, while the return value covers this chunk
  // alone.
  state->status = std::max(state->status, worst);
  *count_out = static_cast<size_t>(state->out - out_start);
  return worst;
}
