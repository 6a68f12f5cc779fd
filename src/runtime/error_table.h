// The error table: every error the engine can report is one row of this static table;
// the row number (runtime/error_codes.h) is the engine's internal error number. A row
// carries the external SQL code and the SQLSTATE that clients receive, the severity the
// client protocols report, and the number of the message whose text (with the recorded
// arguments as %1 to %3) describes the error.
//
// Beside the SQLSTATE a row carries two further five-character codes, which the native
// protocol's error record sends after it (doc/native-protocol.md, item 65):
//   - the legacy state: the code of the older (ODBC 2) convention for the same condition:
//     class HY becomes S1 (HY000 -> S1000, HYT00 -> S1T00), the catalog states 42Sxx become
//     S00xx (42S02 -> S0002), and 07009 becomes S1093; every other code is its SQLSTATE;
//   - the class state: the general condition of the SQLSTATE's class, the class followed by
//     "000" (42W01 -> 42000, 00000 for success).
// Both are filled for every row when the table is built and packed like the SQLSTATE.
//
// Rows are sorted ascending by SQL code: rows below 473 are errors (negative codes), row
// 473 is success (code 0, SQLSTATE 00000), rows above are warnings and no-data (positive).
//
// Thread-safety: the table is read-only static data.
#pragma once

#include <array>
#include <cstdint>

#include "runtime/error_codes.h"

inline constexpr int ERROR_TABLE_ROWS = 501;

struct ErrorTableRow {
  int32_t sql_code;        // 0 success, positive a warning, negative an error
  uint32_t severity;       // severity reported by the client protocols
  uint32_t sqlstate;       // packed: five 6-bit characters, the first in bits 24 to 29
  uint32_t legacy_state;   // the older convention's code (above), packed the same way
  uint32_t class_state;    // the class's general code (above), packed the same way
  uint32_t message;        // message number of the row's text
  char sqlstate_text[6];   // the same SQLSTATE as text, NUL-terminated
  bool provisional;        // reserved for a subsystem not built yet: no text of its own
};

extern const std::array<ErrorTableRow, ERROR_TABLE_ROWS> g_error_table;

// Packs a five-character SQLSTATE: each character minus '0' in 6 bits, first one highest.
constexpr uint32_t err_pack_sqlstate(const char* s) {
  uint32_t packed = 0;
  for (int i = 0; i < 5; ++i) packed = (packed << 6) | (static_cast<uint32_t>(s[i] - '0') & 0x3F);
  return packed;
}

// The legacy state of a five-character SQLSTATE (the rule above), as five characters.
struct StateText {
  char c[6];
};
constexpr StateText err_legacy_state_text(const char* s) {
  StateText t{{s[0], s[1], s[2], s[3], s[4], 0}};
  if (s[0] == 'H' && s[1] == 'Y') {
    t.c[0] = 'S';
    t.c[1] = '1';
  } else if (s[0] == '4' && s[1] == '2' && s[2] == 'S') {
    t.c[0] = 'S';
    t.c[1] = '0';
    t.c[2] = '0';
  } else if (s[0] == '0' && s[1] == '7' && s[2] == '0' && s[3] == '0' && s[4] == '9') {
    t = StateText{{'S', '1', '0', '9', '3', 0}};
  }
  return t;
}
// The class state of a packed SQLSTATE: its first two characters, then "000".
constexpr uint32_t err_class_state(uint32_t packed) { return packed & (0xFFFu << 18); }

// The packing of 02000 (no data): rows at or below it are not real errors.
inline constexpr uint32_t ERR_SQLSTATE_NO_DATA = 0x80000;
static_assert(err_pack_sqlstate("02000") == ERR_SQLSTATE_NO_DATA);

// True when the row is a real error (not success, a warning or no data).
inline bool err_row_is_error(const ErrorTableRow* row) {
  return row->sqlstate > ERR_SQLSTATE_NO_DATA;
}

inline const ErrorTableRow* err_row(uint32_t n) { return &g_error_table[n]; }
inline uint32_t err_row_number(const ErrorTableRow* row) {
  return static_cast<uint32_t>(row - g_error_table.data());
}

// A row with the given SQL code (binary search), or nullptr.
const ErrorTableRow* err_row_by_code(int32_t code);
// The first row with the given packed SQLSTATE, or nullptr.
const ErrorTableRow* err_row_by_sqlstate(uint32_t packed);
