// TDS data types: the type map between engine data types and TDS data types, the choice of a
// column's TDS type from the client's capabilities and login flags, and the conversion of
// fixed-form values (integers, money, decimals, floating point) in the client's byte order.
//
// The map is one fixed table (g_tds_type_map, tds_types.cpp), documented there: which TDS
// type each engine type uses, the response-capability bit that refuses it, the nullable
// alternative and the fallback taken when the client refuses it.
//
// Date-time: TDS DATETIME is a signed 4-byte count of days from 1900-01-01 and a 4-byte count
// of 1/300 seconds in the day; SMALLDATETIME 2-byte days (unsigned) and 2-byte minutes. The
// engine timestamp (type 13, a Timestamp64) converts both ways, to the nearest 1/300 second
// (halves away from zero, a carry into the next day included); a received value outside
// 0001-01-01 to 9999-12-31, with a time beyond the day, or with a time on or after 7911-01-01
// (where the engine's timestamp holds a date only, so the time would be lost) is
// TDS_PROTO_BAD_DATETIME.
// The engine sends every date and time value (types 6, 13, 14, 17) as its 16-byte DateParts
// area (values/date_types_client.cpp); type 13 also converts from its Timestamp64. A time
// (14) goes out on 1900-01-01; parts out of range are TDS_CONV_BAD_VALUE. Received values
// become the value-slot forms: a DateTime32 day for a date (the time dropped), a Timestamp64
// of the minute of day for a time (the day dropped), a Timestamp64 for 13 and 17. The
// rounding to the connection's timestamp precision waits for the connection's options.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/packed_decimal.h"

// TDS data type bytes.
enum TdsDataType : uint8_t {
  TDS_VOID = 0x1F,
  TDS_IMAGE = 0x22,
  TDS_TEXT = 0x23,
  TDS_JAVA_OBJECT = 0x24,
  TDS_VARBINARY = 0x25,
  TDS_INTN = 0x26,
  TDS_VARCHAR = 0x27,
  TDS_BINARY = 0x2D,
  TDS_CHAR = 0x2F,
  TDS_INT1 = 0x30,
  TDS_BIT = 0x32,
  TDS_INT2 = 0x34,
  TDS_INT4 = 0x38,
  TDS_SMALLDATETIME = 0x3A,
  TDS_REAL = 0x3B,
  TDS_MONEY = 0x3C,
  TDS_DATETIME = 0x3D,
  TDS_FLT8 = 0x3E,
  TDS_UINT2 = 0x41,
  TDS_UINT4 = 0x42,
  TDS_UINT8 = 0x43,
  TDS_UINTN = 0x44,
  TDS_DECIMAL = 0x6A,
  TDS_NUMERIC = 0x6C,
  TDS_FLTN = 0x6D,
  TDS_MONEYN = 0x6E,
  TDS_DATETIMN = 0x6F,
  TDS_SMALLMONEY = 0x7A,
  TDS_LONGCHAR = 0xAF,
  TDS_INT8 = 0xBF,
  TDS_LONGBINARY = 0xE1,
};

// Value kinds of a map entry.
enum TdsValueKind : uint8_t {
  TDS_KIND_INT = 0,
  TDS_KIND_UINT = 1,
  TDS_KIND_MONEY = 3,
  TDS_KIND_DECIMAL = 4,
  TDS_KIND_FLOAT = 5,
  TDS_KIND_DATETIME = 6,
  TDS_KIND_CHAR = 7,
  TDS_KIND_BINARY = 8,
  TDS_KIND_OTHER = 9,
};

// Login flags (the channel's byte-order and type flags).
inline constexpr uint32_t TDS_FLAG_INT2_BIG = 0x01;
inline constexpr uint32_t TDS_FLAG_INT4_BIG = 0x02;
inline constexpr uint32_t TDS_FLAG_INT8_BIG = 0x04;
inline constexpr uint32_t TDS_FLAG_FLT4_BIG = 0x08;
inline constexpr uint32_t TDS_FLAG_FLT8_BIG = 0x10;
inline constexpr uint32_t TDS_FLAG_DATE4_BIG = 0x20;
inline constexpr uint32_t TDS_FLAG_DATE8_BIG = 0x40;
inline constexpr uint32_t TDS_FLAG_NO_SHORT_TYPES = 0x80;

// Protocol errors the type rules raise (numbers of the TDS protocol-error space).
inline constexpr int TDS_PROTO_NO_TYPE = 6547;       // every alternative refused (severity 3)
inline constexpr int TDS_PROTO_BAD_ENGINE_TYPE = 6539;  // engine type without a wire form (5)
inline constexpr int TDS_PROTO_BAD_DATETIME = 7817;  // invalid received date-time (3)
// Conversion answers that are not protocol errors of the Part's rules.
inline constexpr int TDS_CONV_OK = 0;
inline constexpr int TDS_CONV_BAD_VALUE = 1;   // length or bytes do not fit the type
inline constexpr int TDS_CONV_NOT_HERE = 2;    // date and time: converted by the date-time layer

inline constexpr int TDS_NO_ENTRY = -1;
inline constexpr int TDS_CAPABILITY_BYTES = 9;

struct TdsTypeMapEntry {
  int8_t engine_type;     // engine type this entry is used for, -1 none
  int8_t second_code;     // engine code for choosing between related types, -1 none
  uint8_t tds_type;
  int8_t capability_bit;  // response-capability bit refusing this type, -1 none
  uint8_t kind;           // TdsValueKind
  uint8_t prefix_size;    // length prefix bytes (0: fixed length)
  uint8_t fixed_length;
  int8_t nullable;        // index of the nullable alternative, -1 none
  int8_t fallback;        // index of the entry taken when refused, -1 none (VOID)
};

// Indexes into g_tds_type_map.
enum TdsTypeIndex : int8_t {
  TDS_IX_VOID, TDS_IX_INT1, TDS_IX_INT2, TDS_IX_INT4, TDS_IX_INT8, TDS_IX_INTN,
  TDS_IX_UINT2, TDS_IX_UINT4, TDS_IX_UINT8, TDS_IX_UINTN, TDS_IX_BIT,
  TDS_IX_REAL, TDS_IX_FLT8, TDS_IX_FLTN, TDS_IX_MONEY, TDS_IX_SMALLMONEY, TDS_IX_MONEYN,
  TDS_IX_DATETIME, TDS_IX_SMALLDATETIME, TDS_IX_DATETIMN, TDS_IX_NUMERIC, TDS_IX_DECIMAL,
  TDS_IX_CHAR, TDS_IX_VARCHAR, TDS_IX_LONGCHAR, TDS_IX_TEXT,
  TDS_IX_BINARY, TDS_IX_VARBINARY, TDS_IX_LONGBINARY, TDS_IX_IMAGE, TDS_IX_JAVA,
  TDS_IX_COUNT
};

extern const TdsTypeMapEntry g_tds_type_map[TDS_IX_COUNT];

// The map entry an engine type starts from (TDS_IX_VOID for types without a wire form).
int tds_entry_for_engine_type(int engine_type);
// The entry of a TDS type byte, TDS_NO_ENTRY when the map has none.
int tds_entry_for_tds_type(uint8_t tds_type);
// True when bit n of the 9-byte response-capability mask is set (bit n lies in byte
// 8 - n / 8, bit n mod 8).
bool tds_capability_refused(const uint8_t* mask, int bit);

// A column's TDS type as chosen.
struct TdsColumnType {
  int entry = TDS_IX_VOID;  // the type the column is described with
  int wire = TDS_IX_VOID;   // the concrete type its values use
  uint8_t precision = 0;
  uint8_t scale = 0;
};

// What the choice depends on.
struct TdsClientTypes {
  uint32_t login_flags = 0;
  const uint8_t* response_mask = nullptr;  // 9 bytes, nullptr = nothing refused
};

// Chooses the TDS type of a column (list_kind 2: returned parameters). Answers 0, or
// TDS_PROTO_NO_TYPE with out->entry VOID when every alternative is refused.
int tds_choose_type(int engine_entry, bool nullable, uint32_t length, int precision, int scale,
                    const TdsClientTypes& client, int list_kind, TdsColumnType* out);
// The concrete entry of a variable-length type for a value length.
int tds_resolve_n_type(int entry, uint32_t length);

struct Timestamp64;
// TDS DATETIME (length 8) or SMALLDATETIME (length 4) bytes, big-endian when `big`, to an
// engine timestamp. 0 or TDS_PROTO_BAD_DATETIME.
int tds_datetime_to_timestamp(const uint8_t* data, size_t length, bool big, Timestamp64* out);
// An engine timestamp as 8 or 4 bytes of TDS date-time. 0, or TDS_CONV_BAD_VALUE when the
// value lies outside what the short form holds (or outside 0001..9999).
int tds_datetime_from_timestamp(const Timestamp64& t, size_t length, bool big, uint8_t* out);

struct DateParts;
// The engine timestamp of a DateParts area of engine type 6, 13, 14 or 17 (a time: on
// 1900-01-01). False when a field is out of range or a time falls in the engine's date-only
// years.
bool tds_timestamp_from_parts(const DateParts& parts, int engine_type, Timestamp64* out);

// A column as the conversions see it.
struct TdsValueColumn {
  int engine_type = 0;
  int wire = TDS_IX_VOID;  // concrete TDS entry
  uint8_t precision = 0;
  uint8_t scale = 0;
  uint32_t login_flags = 0;
};

// Converts a received TDS value (`length` bytes) to the engine's form in `out` (room for
// out_size bytes): integers and floating point in host order, money and decimals as a
// PackedDecimal, other kinds as the bytes. *out_length gets the bytes written.
int tds_value_to_engine(const TdsValueColumn& column, const uint8_t* data, size_t length,
                        uint8_t* out, size_t out_size, size_t* out_length);
// The reverse for sending: `value` is the engine's form of column.engine_type (host-order
// integers and floats, a PackedDecimal for decimals). Answers TDS_PROTO_BAD_ENGINE_TYPE for
// a type without a wire form.
int tds_value_from_engine(const TdsValueColumn& column, const uint8_t* value, size_t length,
                          uint8_t* out, size_t out_size, size_t* out_length);
