/*
 * Chooses the TDS type under which an engine column is described to a client, and converts single
 * values between engine form and wire form. tds_choose_type takes a map index, such as
 * tds_entry_for_engine_type gives, and follows the map's links until the client accepts a type.
 * Its result separates the described entry from the concrete wire entry. The value converters take
 * a wire entry through a TdsValueColumn: receiving branches on that entry's kind, sending on the
 * engine type. Decimals and money pass through a packed BCD buffer, dates through a Timestamp64.
 * The map is constant and nothing else is shared, so results depend on the arguments alone.
 */
#include "server/tds_types.h"

#include <algorithm>
#include <cstring>

#include "server/tds_numeric.h"
#include "runtime/date_time.h"

// The type map. Capability bits are the TDS 5.0 response-capability numbers ("no such data
// type"): 4 INT1, 5 INT2, 6 INT4, 7 BIT, 8 CHAR, 9 VARCHAR, 10 BINARY, 11 VARBINARY,
// 12 MONEY, 13 SMALLMONEY, 14 DATETIME, 15 SMALLDATETIME, 16 REAL, 17 FLT8, 18 NUMERIC,
// 19 TEXT, 20 IMAGE, 21 DECIMAL, 22 LONGCHAR, 23 LONGBINARY, 24 INTN, 25 DATETIMN,
// 26 MONEYN, 35 INT8, 36 Java object; the unsigned types use 41 to 44. FLTN has no bit.
// A fallback is the type the column's values are cast to when the client refuses the
// entry: narrow integers widen, exact numbers become NUMERIC, character and binary types
// their variable or long forms; VOID (-1) ends the chain.
const TdsTypeMapEntry g_tds_type_map[TDS_IX_COUNT] = {
    // engine, second, tds type, cap, kind, prefix, fixed, nullable, fallback
    {-1, -1, TDS_VOID, -1, TDS_KIND_OTHER, 0, 0, -1, -1},
    {19, -1, TDS_INT1, 4, TDS_KIND_UINT, 0, 1, TDS_IX_INTN, TDS_IX_INT2},
    {1, -1, TDS_INT2, 5, TDS_KIND_INT, 0, 2, TDS_IX_INTN, TDS_IX_INT4},
    {2, -1, TDS_INT4, 6, TDS_KIND_INT, 0, 4, TDS_IX_INTN, TDS_IX_NUMERIC},
    {20, -1, TDS_INT8, 35, TDS_KIND_INT, 0, 8, TDS_IX_INTN, TDS_IX_NUMERIC},
    {2, -1, TDS_INTN, 24, TDS_KIND_INT, 1, 0, -1, TDS_IX_NUMERIC},
    {22, -1, TDS_UINT2, 41, TDS_KIND_UINT, 0, 2, TDS_IX_UINTN, TDS_IX_INT4},
    {21, -1, TDS_UINT4, 42, TDS_KIND_UINT, 0, 4, TDS_IX_UINTN, TDS_IX_INT8},
    {23, -1, TDS_UINT8, 43, TDS_KIND_UINT, 0, 8, TDS_IX_UINTN, TDS_IX_NUMERIC},
    {21, -1, TDS_UINTN, 44, TDS_KIND_UINT, 1, 0, -1, TDS_IX_NUMERIC},
    {24, -1, TDS_BIT, 7, TDS_KIND_UINT, 0, 1, -1, TDS_IX_INT1},
    {4, -1, TDS_REAL, 16, TDS_KIND_FLOAT, 0, 4, TDS_IX_FLTN, TDS_IX_FLT8},
    {5, -1, TDS_FLT8, 17, TDS_KIND_FLOAT, 0, 8, TDS_IX_FLTN, -1},
    {5, -1, TDS_FLTN, -1, TDS_KIND_FLOAT, 1, 0, -1, -1},
    {3, -1, TDS_MONEY, 12, TDS_KIND_MONEY, 0, 8, TDS_IX_MONEYN, TDS_IX_NUMERIC},
    {3, -1, TDS_SMALLMONEY, 13, TDS_KIND_MONEY, 0, 4, TDS_IX_MONEYN, TDS_IX_MONEY},
    {3, -1, TDS_MONEYN, 26, TDS_KIND_MONEY, 1, 0, -1, TDS_IX_NUMERIC},
    {13, -1, TDS_DATETIME, 14, TDS_KIND_DATETIME, 0, 8, TDS_IX_DATETIMN, -1},
    {13, -1, TDS_SMALLDATETIME, 15, TDS_KIND_DATETIME, 0, 4, TDS_IX_DATETIMN, TDS_IX_DATETIME},
    {13, -1, TDS_DATETIMN, 25, TDS_KIND_DATETIME, 1, 0, -1, -1},
    {3, -1, TDS_NUMERIC, 18, TDS_KIND_DECIMAL, 1, 0, -1, TDS_IX_DECIMAL},
    {3, -1, TDS_DECIMAL, 21, TDS_KIND_DECIMAL, 1, 0, -1, -1},
    {8, -1, TDS_CHAR, 8, TDS_KIND_CHAR, 1, 0, TDS_IX_VARCHAR, TDS_IX_VARCHAR},
    {9, -1, TDS_VARCHAR, 9, TDS_KIND_CHAR, 1, 0, -1, TDS_IX_LONGCHAR},
    {9, -1, TDS_LONGCHAR, 22, TDS_KIND_CHAR, 4, 0, -1, TDS_IX_TEXT},
    {10, -1, TDS_TEXT, 19, TDS_KIND_CHAR, 4, 0, -1, -1},
    {11, -1, TDS_BINARY, 10, TDS_KIND_BINARY, 1, 0, TDS_IX_VARBINARY, TDS_IX_VARBINARY},
    {11, -1, TDS_VARBINARY, 11, TDS_KIND_BINARY, 1, 0, -1, TDS_IX_LONGBINARY},
    {11, -1, TDS_LONGBINARY, 23, TDS_KIND_BINARY, 4, 0, -1, TDS_IX_IMAGE},
    {12, -1, TDS_IMAGE, 20, TDS_KIND_BINARY, 4, 0, -1, -1},
    {25, -1, TDS_JAVA_OBJECT, 36, TDS_KIND_OTHER, 4, 0, -1, TDS_IX_IMAGE},
};

// A switch is used because the map's engine_type column is not a reverse index: several entries
// carry the same number. For type 3 the first matching entry is MONEY, while the start must be
// NUMERIC; for type 11 it is BINARY, while the start must be VARBINARY. The VOID answer makes
// tds_choose_type return TDS_PROTO_NO_TYPE.
int tds_entry_for_engine_type(int engine_type) {
  switch (engine_type) {
    case 0: case 7: case 9: return TDS_IX_VARCHAR;
    case 1: return TDS_IX_INT2;
    case 2: return TDS_IX_INT4;
    case 3: case 27: return TDS_IX_NUMERIC;
    case 4: return TDS_IX_REAL;
    case 5: return TDS_IX_FLT8;
    case 6: case 13: case 14: case 17: return TDS_IX_DATETIME;
    case 8: return TDS_IX_CHAR;
    case 10: return TDS_IX_TEXT;
    case 11: case 28: return TDS_IX_VARBINARY;
    case 12: case 26: return TDS_IX_IMAGE;
    case 19: return TDS_IX_INT1;
    case 20: return TDS_IX_INT8;
    case 21: return TDS_IX_UINT4;
    case 22: return TDS_IX_UINT2;
    case 23: return TDS_IX_UINT8;
    case 24: return TDS_IX_BIT;
    case 25: return TDS_IX_JAVA;
    default: return TDS_IX_VOID;
  }
}

// The search starts at 1, so the byte TDS_VOID itself answers TDS_NO_ENTRY. The other type bytes
// occur once each in the map, so the order of its entries does not affect the answer.
int tds_entry_for_tds_type(uint8_t tds_type) {
  for (int i = 1; i < TDS_IX_COUNT; ++i) {
    if (g_tds_type_map[i].tds_type == tds_type) return i;
  }
  return TDS_NO_ENTRY;
}

bool tds_capability_refused(const uint8_t* mask, int bit) {
  // The value -1 marks a map entry without a capability bit, so such an entry, FLTN for one,
  // cannot be refused. The upper bound keeps the index inside the mask.
  if (mask == nullptr || bit < 0 || bit >= 8 * TDS_CAPABILITY_BYTES) return false;
  // The mask is stored with its highest bits first. Bit 35 gives 35 / 8 = 4 and 35 % 8 = 3, so it
  // is tested in byte 8 - 4 = 4 with the value 0x08.
  return (mask[TDS_CAPABILITY_BYTES - 1 - bit / 8] >> (bit % 8)) & 1;
}

// Lengths outside those tested fall to the widest type of the family, so a length of 0 or 3 for
// INTN gives INT8. Entries that are not one of these five come back unchanged, which lets callers
// pass an entry without testing it first.
int tds_resolve_n_type(int entry, uint32_t length) {
  switch (entry) {
    case TDS_IX_INTN:
      return length == 1 ? TDS_IX_INT1 : length == 2 ? TDS_IX_INT2 : length == 4 ? TDS_IX_INT4 : TDS_IX_INT8;
    case TDS_IX_UINTN:
      // A one-byte unsigned value uses INT1, because the map lists INT1 as an unsigned kind and
      // has no separate one-byte unsigned entry.
      return length == 1 ? TDS_IX_INT1 : length == 2 ? TDS_IX_UINT2 : length == 4 ? TDS_IX_UINT4 : TDS_IX_UINT8;
    case TDS_IX_FLTN: return length == 4 ? TDS_IX_REAL : TDS_IX_FLT8;
    case TDS_IX_DATETIMN: return length == 4 ? TDS_IX_SMALLDATETIME : TDS_IX_DATETIME;
    case TDS_IX_MONEYN: return length == 4 ? TDS_IX_SMALLMONEY : TDS_IX_MONEY;
    default: return entry;
  }
}

static constexpr int TDS_CAP_NO_INT8 = 35;

// Works in a fixed order: length, login flags, nullability, then the client's refusals. The
// fallback walk comes last, so it starts from the entry that would really be sent, and a fallback
// is not swapped for its nullable alternative again. A nullable INT4 becomes INTN, and if INTN is
// refused it goes straight to NUMERIC.
int tds_choose_type(int engine_entry, bool nullable, uint32_t length, int precision, int scale,
                    const TdsClientTypes& client, int list_kind, TdsColumnType* out) {
  *out = TdsColumnType{};
  // The result was reset just above, so a bad index leaves both entry and wire at VOID.
  if (engine_entry <= TDS_IX_VOID || engine_entry >= TDS_IX_COUNT) return TDS_PROTO_NO_TYPE;
  int e = engine_entry;
  const TdsTypeMapEntry* m = &g_tds_type_map[e];
  // The short character and binary entries have a one-byte length prefix, which cannot express
  // more than 255. Longer columns move to an entry with a four-byte prefix. Both kind tests read
  // m, which still points to the starting entry, so changing e in the first does not affect the
  // second.
  if (length > 255 && m->tds_type != TDS_JAVA_OBJECT) {
    if (m->kind == TDS_KIND_BINARY) e = list_kind == 2 ? TDS_IX_IMAGE : TDS_IX_LONGBINARY;
    if (m->kind == TDS_KIND_CHAR) e = list_kind == 2 ? TDS_IX_TEXT : TDS_IX_LONGCHAR;
  }
  if (client.login_flags & TDS_FLAG_NO_SHORT_TYPES) {
    if (e == TDS_IX_SMALLMONEY) e = TDS_IX_MONEY;
    if (e == TDS_IX_SMALLDATETIME) e = TDS_IX_DATETIME;
    if (e == TDS_IX_REAL) e = TDS_IX_FLT8;
  }
  // An index of -1 keeps the entry as it is; VARCHAR, for example, already has a length prefix and
  // needs no other form.
  if (nullable && g_tds_type_map[e].nullable >= 0) e = g_tds_type_map[e].nullable;
  // Every step moves along a fallback chain of the fixed map; the bound guards a cycle.
  for (int steps = 0;; ++steps) {
    const TdsTypeMapEntry& cur = g_tds_type_map[e];
    // An INTN of length 8 carries an INT8 value, so a client that accepts INTN but refuses INT8
    // must still be moved on, here to NUMERIC.
    const bool refused = tds_capability_refused(client.response_mask, cur.capability_bit) ||
                         (e == TDS_IX_INTN && length == 8 &&
                          tds_capability_refused(client.response_mask, TDS_CAP_NO_INT8));
    if (!refused) break;
    // A refused INT1 tries INT2, INT4, NUMERIC and DECIMAL in turn. DECIMAL has fallback -1, so a
    // client refusing all five gets TDS_PROTO_NO_TYPE.
    if (cur.fallback <= TDS_IX_VOID || steps >= TDS_IX_COUNT) {
      out->entry = out->wire = TDS_IX_VOID;
      return TDS_PROTO_NO_TYPE;
    }
    e = cur.fallback;
  }
  out->entry = e;
  if (g_tds_type_map[e].kind == TDS_KIND_DECIMAL) {
    // The digit counts are those of the largest unsigned values: 255 has 3, 65535 has 5,
    // 4294967295 has 10 and 18446744073709551615 has 20.
    if (precision <= 0) {
      // An integer column falling back to NUMERIC: the digits of its width.
      precision = length <= 1 ? 3 : length == 2 ? 5 : length <= 4 ? 10 : 20;
      scale = 0;
    }
    out->precision = uint8_t(std::clamp(precision, 1, TDS_MAX_PRECISION));
    // Scale is limited by the precision already clamped above, not by the argument. This keeps
    // scale <= precision, which tds_value_from_engine demands before it converts a decimal.
    out->scale = uint8_t(std::clamp(scale, 0, int(out->precision)));
  } else if (g_tds_type_map[e].kind == TDS_KIND_MONEY) {
    // If this precision is carried into a TdsValueColumn, tds_value_from_engine uses it to pick
    // the money width: below 19 it writes 4 bytes, otherwise 8. The default of 19 therefore
    // selects the long form.
    out->precision = uint8_t(precision > 0 ? precision : 19);
    out->scale = 4;
  }
  // The described entry stays variable while the wire entry becomes concrete: a nullable two-byte
  // integer has entry INTN and wire INT2. After a fallback from UINT2 to INT4 both are INT4, and
  // tds_value_from_engine widens the value to match.
  out->wire = tds_resolve_n_type(e, length);
  return 0;
}

static uint32_t tds_load4(const uint8_t* p, bool big);
static void tds_store4(uint8_t* p, uint32_t v, bool big);

// --- date and time -----------------------------------------------------------------------------

static constexpr int64_t TDS_TICKS_PER_DAY = 300LL * 86400;
static constexpr int64_t TDS_MICROS_PER_DAY = 86400LL * 1000000;

int tds_datetime_to_timestamp(const uint8_t* data, size_t length, bool big, Timestamp64* out) {
  int64_t days, micros;
  if (length == 8) {
    // The day count is signed, so the cast is needed for dates before 1900: 0xFFFFFFFF is -1,
    // which is 1899-12-31.
    days = int32_t(tds_load4(data, big));
    const int64_t ticks = tds_load4(data + 4, big);
    if (ticks >= TDS_TICKS_PER_DAY) return TDS_PROTO_BAD_DATETIME;
    // One tick gives 10001 / 3 = 3333 and two give 20001 / 3 = 6667. The last tick of a day,
    // 25919999, gives 86399996667, still below a full day, so no carry into the next day is
    // needed.
    micros = (ticks * 10000 + 1) / 3;  // ticks x 10^6 / 300, to the nearest (never a half)
  } else if (length == 4) {
    // Days and minutes are two separate 16-bit fields. The byte order applies inside each field
    // and does not swap the fields.
    const uint32_t d = big ? (uint32_t(data[0]) << 8) | data[1] : (uint32_t(data[1]) << 8) | data[0];
    const uint32_t m = big ? (uint32_t(data[2]) << 8) | data[3] : (uint32_t(data[3]) << 8) | data[2];
    if (m >= DATE_MINUTES_PER_DAY) return TDS_PROTO_BAD_DATETIME;
    days = d;
    micros = int64_t(m) * DATE_MICROS_PER_MINUTE;
  } else {
    return TDS_PROTO_BAD_DATETIME;
  }
  // The sum is made in 64 bits so that an extreme 32-bit day count cannot wrap into the accepted
  // range.
  const int64_t day_number = int64_t(DATE_DAY_1900_01_01) + days;
  if (day_number < DATE_FIRST_DAY || day_number > DATE_LAST_DAY) return TDS_PROTO_BAD_DATETIME;
  // From 7911-01-01 on the engine's timestamp holds a date only: a time there would be lost.
  if (day_number >= DATE_FIRST_DATE_ONLY_DAY && micros != 0) return TDS_PROTO_BAD_DATETIME;
  // Day and minute of day are combined in minutes, while the seconds go into microseconds:
  // 12:00:30 is stored as minute 720 of its day and 30000000 microseconds.
  out->minutes = date_from_day_minute(uint32_t(day_number), uint32_t(micros / DATE_MICROS_PER_MINUTE));
  out->microseconds = uint32_t(micros % DATE_MICROS_PER_MINUTE);
  return 0;
}

bool tds_timestamp_from_parts(const DateParts& p, int engine_type, Timestamp64* out) {
  if (p.hour > 23 || p.minute > 59 || p.second > 59 || p.microseconds > 999999) return false;
  uint32_t day_number;
  // For a time the year, month and day fields are not looked at, so their contents cannot make it
  // fail.
  if (engine_type == 14) {
    day_number = DATE_DAY_1900_01_01;  // a time goes out on the first day of TDS dates
  } else {
    // Months count from 0 here, so December is 11. The month is tested before date_month_length is
    // called with it, and 1 is added for date_day_number_of, which is given months from 1.
    if (p.year == 0 || p.year > 9999 || p.month > 11 || p.day < 1 ||
        p.day > date_month_length(p.year, p.month)) {
      return false;
    }
    day_number = date_day_number_of(p.year, uint32_t(p.month) + 1, p.day);
  }
  const uint32_t minute = uint32_t(p.hour) * 60 + p.minute;
  // The largest result is 59999999, just under one minute, as tds_datetime_from_timestamp requires
  // of the microseconds field.
  const uint32_t micros = uint32_t(p.second) * 1000000u + p.microseconds;
  // From 7911-01-01 on the engine keeps dates only: a time there cannot be sent truthfully.
  if (day_number >= DATE_FIRST_DATE_ONLY_DAY && (minute != 0 || micros != 0)) return false;
  out->minutes = date_from_day_minute(day_number, minute);
  out->microseconds = micros;
  return true;
}

// Rounds first and checks the range of the result afterwards, because rounding up can move the
// value into the next day.
int tds_datetime_from_timestamp(const Timestamp64& t, size_t length, bool big, uint8_t* out) {
  int64_t day_number = date_day_number(t.minutes);
  if (day_number < DATE_FIRST_DAY || day_number > DATE_LAST_DAY ||
      t.microseconds >= DATE_MICROS_PER_MINUTE) {
    return TDS_CONV_BAD_VALUE;
  }
  const int64_t micros = int64_t(date_minute_of_day(t.minutes)) * DATE_MICROS_PER_MINUTE + t.microseconds;
  int64_t days = day_number - DATE_DAY_1900_01_01;
  if (length == 8) {
    // 1666 microseconds give 9998 / 10000 = 0 ticks and 1667 give 10001 / 10000 = 1. An exact
    // half, 5000 microseconds or 1.5 ticks, gives 2.
    int64_t ticks = (micros * 3 + 5000) / 10000;  // halves away from zero (micros >= 0)
    // 23:59:59.999 rounds to 25920000 ticks, a whole day, and must become tick 0 of the following
    // day; a receiver using tds_datetime_to_timestamp would refuse that tick count.
    if (ticks >= TDS_TICKS_PER_DAY) {
      ticks -= TDS_TICKS_PER_DAY;
      ++days;
    }
    // The day is checked again because the carry can push the last moments of 9999-12-31 past the
    // last day.
    if (days + int64_t(DATE_DAY_1900_01_01) > int64_t(DATE_LAST_DAY)) return TDS_CONV_BAD_VALUE;
    // A carry leaves ticks at 0, so 7910-12-31 23:59:59.999 passes and goes out as 7911-01-01 at
    // midnight.
    if (days + int64_t(DATE_DAY_1900_01_01) >= int64_t(DATE_FIRST_DATE_ONLY_DAY) && ticks != 0) {
      return TDS_CONV_BAD_VALUE;  // rounded into the engine's date-only years
    }
    tds_store4(out, uint32_t(int32_t(days)), big);
    tds_store4(out + 4, uint32_t(ticks), big);
    return 0;
  }
  if (length != 4) return TDS_CONV_BAD_VALUE;
  // 12:00:29.999999 stays at 12:00, while 12:00:30 becomes 12:01.
  int64_t minutes = (micros + 30000000) / DATE_MICROS_PER_MINUTE;  // to the nearest minute
  if (minutes >= DATE_MINUTES_PER_DAY) {
    minutes -= DATE_MINUTES_PER_DAY;
    ++days;
  }
  // Tested after the carry: 1899-12-31 23:59:30 starts at day -1, rounds up to day 0 and is
  // accepted, while the same time on day 65535 becomes 65536 and is refused.
  if (days < 0 || days > 0xFFFF) return TDS_CONV_BAD_VALUE;
  const uint8_t d[2] = {uint8_t(days), uint8_t(days >> 8)}, m[2] = {uint8_t(minutes), uint8_t(minutes >> 8)};
  out[0] = big ? d[1] : d[0];
  out[1] = big ? d[0] : d[1];
  out[2] = big ? m[1] : m[0];
  out[3] = big ? m[0] : m[1];
  return 0;
}

// --- values -----------------------------------------------------------------------------------

static void tds_copy_ordered(uint8_t* out, const uint8_t* in, size_t n, bool reverse) {
  // The callers pass the client's big-endian flag as reverse, so a plain copy stands for
  // little-endian and host order is taken to be little-endian. The two buffers must not overlap,
  // since the reversing loop would read bytes it had already overwritten.
  if (!reverse) {
    std::memcpy(out, in, n);
    return;
  }
  for (size_t i = 0; i < n; ++i) out[i] = in[n - 1 - i];
}

static uint32_t tds_load4(const uint8_t* p, bool big) {
  return big ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]
             : (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

static void tds_store4(uint8_t* p, uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) p[big ? 3 - i : i] = uint8_t(v >> (8 * i));
}

// A packed BCD (precision, scale, digits) as the engine's PackedDecimal in out.
static int tds_bcd_to_engine(const uint8_t* packed, uint8_t* out, size_t out_size,
                             size_t* out_length) {
  DecBuffer dec;
  const int precision = packed[0];
  if (!dec_from_bcd(packed + 2, precision, packed[1], dec.get(), precision)) {
    return TDS_CONV_BAD_VALUE;
  }
  // The size of the engine form is known only once the number is built, so it is made in a local
  // buffer and out is touched only when it fits.
  const size_t size = dec_size(dec.get());
  if (size > out_size) return TDS_CONV_BAD_VALUE;
  std::memcpy(out, dec.get(), size);
  *out_length = size;
  return TDS_CONV_OK;
}

int tds_value_to_engine(const TdsValueColumn& column, const uint8_t* data, size_t length,
                        uint8_t* out, size_t out_size, size_t* out_length) {
  *out_length = 0;
  // An empty value succeeds with *out_length 0 before the wire entry is looked at. The caller has
  // to tell a null from an empty value itself.
  if (length == 0) return TDS_CONV_OK;
  if (column.wire <= TDS_IX_VOID || column.wire >= TDS_IX_COUNT) return TDS_CONV_BAD_VALUE;
  const TdsTypeMapEntry& e = g_tds_type_map[column.wire];
  const uint32_t flags = column.login_flags;
  // Only entries without a length prefix have a length to compare here. Variable ones such as INTN
  // pass this point and have their length checked in the branch for their kind.
  const bool fixed = e.prefix_size == 0 && e.fixed_length != 0;
  if (fixed && length != e.fixed_length) return TDS_CONV_BAD_VALUE;
  switch (e.kind) {
    case TDS_KIND_INT:
    case TDS_KIND_UINT: {
      bool reverse;
      // The flag follows the received length rather than the entry, so one branch serves the fixed
      // integers, INTN, UINTN and BIT.
      switch (length) {
        case 1: reverse = false; break;
        case 2: reverse = flags & TDS_FLAG_INT2_BIG; break;
        case 4: reverse = flags & TDS_FLAG_INT4_BIG; break;
        case 8: reverse = flags & TDS_FLAG_INT8_BIG; break;
        default: return TDS_CONV_BAD_VALUE;
      }
      if (length > out_size) return TDS_CONV_BAD_VALUE;
      tds_copy_ordered(out, data, length, reverse);
      *out_length = length;
      return TDS_CONV_OK;
    }
    case TDS_KIND_MONEY: {
      const bool big = flags & TDS_FLAG_INT4_BIG;
      int64_t count;
      if (length == 8) {
        // The high half comes first in either byte order; the flag orders only the bytes within
        // each half. A count of 10000 is therefore a zero half followed by a half holding 10000,
        // and reading all 8 bytes as one little-endian integer would swap the halves.
        count = int64_t((uint64_t(tds_load4(data, big)) << 32) | tds_load4(data + 4, big));
      } else if (length == 4) {
        count = int32_t(tds_load4(data, big));
      } else {
        return TDS_CONV_BAD_VALUE;
      }
      uint8_t packed[TDS_MAX_PRECISION / 2 + 3];
      size_t packed_length;
      if (int_to_decimal(count, int(length), packed, &packed_length) != 0) return TDS_CONV_BAD_VALUE;
      return tds_bcd_to_engine(packed, out, out_size, out_length);
    }
    case TDS_KIND_DECIMAL: {
      // Two bytes hold precision and scale, leaving TDS_MAX_PRECISION / 2 + 1 for the packed
      // digits.
      uint8_t packed[TDS_MAX_PRECISION / 2 + 3];
      size_t packed_length;
      if (tds_numeric_to_decimal(data, length, column.precision, column.scale, packed,
                                 &packed_length) != 0) {
        return TDS_CONV_BAD_VALUE;
      }
      return tds_bcd_to_engine(packed, out, out_size, out_length);
    }
    case TDS_KIND_FLOAT: {
      if ((length != 4 && length != 8) || length > out_size) return TDS_CONV_BAD_VALUE;
      const bool reverse = length == 8 ? (flags & TDS_FLAG_FLT8_BIG) : (flags & TDS_FLAG_FLT4_BIG);
      tds_copy_ordered(out, data, length, reverse);
      *out_length = length;
      return TDS_CONV_OK;
    }
    case TDS_KIND_DATETIME: {
      const int type = column.engine_type;
      // The engine type decides which form is stored, so a date-time arriving for any other engine
      // type is left to the caller with TDS_CONV_NOT_HERE.
      if (type != 6 && type != 13 && type != 14 && type != 17) return TDS_CONV_NOT_HERE;
      const bool big = length == 8 ? (flags & TDS_FLAG_DATE8_BIG) : (flags & TDS_FLAG_DATE4_BIG);
      Timestamp64 t;
      const int r = tds_datetime_to_timestamp(data, length, big, &t);
      // The protocol error is passed on unchanged, so callers can see TDS_PROTO_BAD_DATETIME here
      // besides the TDS_CONV answers.
      if (r != 0) return r;
      if (type == 6) {  // a date: the day, its time dropped
        const DateTime32 d = date_truncate(t.minutes);
        if (out_size < sizeof d) return TDS_CONV_BAD_VALUE;
        std::memcpy(out, &d, sizeof d);
        *out_length = sizeof d;
        return TDS_CONV_OK;
      }
      // Only minutes is reduced; the microseconds field already lies within the minute and stays.
      // 1900-01-01 12:00:30 becomes minute 720 with 30000000 microseconds.
      if (type == 14) t.minutes = date_minute_of_day(t.minutes);  // a time: the day dropped
      if (out_size < sizeof t) return TDS_CONV_BAD_VALUE;
      std::memcpy(out, &t, sizeof t);
      *out_length = sizeof t;
      return TDS_CONV_OK;
    }
    case TDS_KIND_CHAR:
    case TDS_KIND_BINARY:
    case TDS_KIND_OTHER:
      // These bytes are copied as received, with no character conversion, padding or terminator.
      if (length > out_size) return TDS_CONV_BAD_VALUE;
      std::memcpy(out, data, length);
      *out_length = length;
      return TDS_CONV_OK;
    default:
      return TDS_CONV_BAD_VALUE;
  }
}

int tds_value_from_engine(const TdsValueColumn& column, const uint8_t* value, size_t length,
                          uint8_t* out, size_t out_size, size_t* out_length) {
  *out_length = 0;
  const uint32_t flags = column.login_flags;
  auto ordered = [&](size_t n, bool reverse) {
    // The engine value must have exactly the width of its type. The tests precede the copy, so a
    // failure leaves out untouched and *out_length at 0.
    if (length != n || out_size < n) return TDS_CONV_BAD_VALUE;
    tds_copy_ordered(out, value, n, reverse);
    *out_length = n;
    return TDS_CONV_OK;
  };
  // The value is in engine form, so the engine type leads. The wire entry matters only for widened
  // unsigned integers, money and the short date-time.
  switch (column.engine_type) {
    case 22: case 21: {
      // An unsigned integer whose column is described wider (its values do not fit the
      // signed type of its own width) goes out zero-extended to the described width.
      const size_t own = column.engine_type == 22 ? 2 : 4;
      const size_t wide = column.wire > TDS_IX_VOID && column.wire < TDS_IX_COUNT
                              ? g_tds_type_map[column.wire].fixed_length : own;
      // A prefixed wire entry has fixed_length 0, so the comparison fails and the value goes out
      // at its own width.
      if (wide > own && wide <= 8) {
        if (length != own || out_size < wide) return TDS_CONV_BAD_VALUE;
        uint8_t widened[8] = {};
        // The value fills the low bytes and the zeros above extend it. For type 22 sent as INT4,
        // 0x1234 becomes 34 12 00 00, and a big-endian client gets 00 00 12 34 after the reversal
        // of all four bytes.
        std::memcpy(widened, value, own);
        tds_copy_ordered(out, widened, wide, wide == 8 ? (flags & TDS_FLAG_INT8_BIG) : (flags & TDS_FLAG_INT4_BIG));
        *out_length = wide;
        return TDS_CONV_OK;
      }
      return own == 2 ? ordered(2, flags & TDS_FLAG_INT2_BIG) : ordered(4, flags & TDS_FLAG_INT4_BIG);
    }
    case 1: return ordered(2, flags & TDS_FLAG_INT2_BIG);
    case 2: return ordered(4, flags & TDS_FLAG_INT4_BIG);
    case 20: case 23: return ordered(8, flags & TDS_FLAG_INT8_BIG);
    case 4: return ordered(4, flags & TDS_FLAG_FLT4_BIG);
    case 5: return ordered(8, flags & TDS_FLAG_FLT8_BIG);
    case 3: case 27: {
      // dec_size reads the value itself to find its size, so the minimum length is tested first.
      // Extra bytes after the number are accepted.
      if (length < 2 || length < dec_size(value)) return TDS_CONV_BAD_VALUE;
      const bool money = column.wire > TDS_IX_VOID && column.wire < TDS_IX_COUNT &&
                         g_tds_type_map[column.wire].kind == TDS_KIND_MONEY;
      uint8_t packed[TDS_MAX_PRECISION / 2 + 3] = {};
      if (money) {
        // A count of ten-thousandths; 20 digits hold every 64-bit count.
        packed[0] = 20;
        packed[1] = 4;
        int64_t count;
        if (!dec_to_bcd(value, packed + 2, 20, 4) || decimal_to_int64(packed, &count) != 0) {
          return TDS_CONV_BAD_VALUE;
        }
        const bool big = flags & TDS_FLAG_INT4_BIG;
        if (column.precision < 19) {
          // In ten-thousandths the short form ends at 214748.3647: a count of 2147483647 fits, and
          // 2147483648 is refused rather than cut to 32 bits.
          if (count < INT32_MIN || count > INT32_MAX || out_size < 4) return TDS_CONV_BAD_VALUE;
          tds_store4(out, uint32_t(count), big);
          *out_length = 4;
        } else {
          if (out_size < 8) return TDS_CONV_BAD_VALUE;
          // High half first, mirroring how tds_value_to_engine reads money.
          tds_store4(out, uint32_t(uint64_t(count) >> 32), big);
          tds_store4(out + 4, uint32_t(count), big);
          *out_length = 8;
        }
        return TDS_CONV_OK;
      }
      const int precision = column.precision, scale = column.scale;
      if (precision < 1 || precision > TDS_MAX_PRECISION || scale > precision) {
        return TDS_CONV_BAD_VALUE;
      }
      packed[0] = uint8_t(precision);
      packed[1] = uint8_t(scale);
      // The byte count depends on the column's precision and not on the value, so all values of a
      // column have the same length.
      const size_t n = size_t(tds_numeric_bytes(precision));
      // The order of the tests matters: decimal_to_tds_numeric writes into out, so the room for n
      // bytes must be established before it is called.
      if (!dec_to_bcd(value, packed + 2, precision, scale) || out_size < n ||
          decimal_to_tds_numeric(packed, out) != 0) {
        return TDS_CONV_BAD_VALUE;
      }
      *out_length = n;
      return TDS_CONV_OK;
    }
    case 6: case 13: case 14: case 17: {
      const bool short_form = column.wire == TDS_IX_SMALLDATETIME;
      const size_t n = short_form ? 4 : 8;
      const bool big = short_form ? (flags & TDS_FLAG_DATE4_BIG) : (flags & TDS_FLAG_DATE8_BIG);
      Timestamp64 t;
      if (out_size < n) return TDS_CONV_BAD_VALUE;
      // The length alone tells the two engine forms apart, so DateParts and Timestamp64 must keep
      // different sizes. The copies into locals avoid reading a structure through a possibly
      // unaligned pointer.
      if (length == sizeof(DateParts)) {
        DateParts parts;
        std::memcpy(&parts, value, sizeof parts);
        if (!tds_timestamp_from_parts(parts, column.engine_type, &t)) return TDS_CONV_BAD_VALUE;
      } else if (column.engine_type == 13 && length == sizeof t) {
        std::memcpy(&t, value, sizeof t);
      } else {
        return TDS_CONV_BAD_VALUE;
      }
      if (tds_datetime_from_timestamp(t, n, big, out) != 0) return TDS_CONV_BAD_VALUE;
      *out_length = n;
      return TDS_CONV_OK;
    }
    case 0: case 7: case 8: case 9: case 10: case 11: case 12: case 19: case 24: case 25:
    case 26: case 28:
      if (length > out_size) return TDS_CONV_BAD_VALUE;
      // memcpy may not be given a null pointer even for zero bytes, so this test lets an empty
      // value come with a null pointer.
      if (length > 0) std::memcpy(out, value, length);
      *out_length = length;
      return TDS_CONV_OK;
    default:
      return TDS_PROTO_BAD_ENGINE_TYPE;
  }
}
