// The built-in descriptors (static objects built before the engine starts) and their
// registration under their type codes.
#include "runtime/fatal_error.h"
#include "values/date_types.h"
#include "values/decimal_types.h"
#include "values/java_object_type.h"
#include "values/numeric_types.h"
#include "values/string_types.h"
#include "values/type_descriptor.h"

namespace {

// Arguments: name, type code, base code, promoted-to code, class flags, value item code,
// describe item code, describe layout, describe payload size.
constinit NoneType s_none("none", TYPE_NONE, 0, 0, 0x00, 134, 73, 0, 0);
// The promoted-to codes link the types into chains that type_promotion_steps follows: smallint
// goes to 2 (integer), then 20 (bigint), then 3 (decimal), which names itself and so ends the
// chain. The code of a new entry has to lead to such an end.
constinit SmallIntType s_smallint("smallint", TYPE_SMALLINT, 1, 2, 0x15, 117, 87, 1, 2);
constinit IntType s_int("integer", TYPE_INT, 2, 20, 0x15, 112, 82, 1, 2);
// Describe layout and payload size go together in this table: 0 with 0, 1 with 2, 2 with 6 and 3
// with 4.
constinit DecimalType s_decimal("decimal", TYPE_DECIMAL, 3, 3, 0x14, 115, 85, 3, 4);
constinit RealType s_real("real", TYPE_REAL, 4, 5, 0x15, 116, 86, 1, 2);
constinit DoubleType s_double("double", TYPE_DOUBLE, 5, 5, 0x15, 111, 81, 1, 2);
constinit DateType s_date("date", TYPE_DATE, 6, 13, 0x01, 109, 79, 2, 6);
constinit StringType s_string("char", TYPE_STRING, 7, 10, 0x02, 107, 78, 2, 6);
constinit FixCharType s_fixchar("fixed char", TYPE_FIXCHAR, 7, 7, 0x02, 107, 78, 2, 6);
constinit VarCharType s_varchar("varchar", TYPE_VARCHAR, 7, 7, 0x02, 125, 95, 2, 6);
// 0x0A combines the bits 0x02 and 0x08; has_class succeeds on any shared bit, so this type answers
// to either mask.
constinit LongVarCharType s_long_varchar("long varchar", TYPE_LONG_VARCHAR, 7, 10, 0x0A, 114, 84,
                                         2, 6);
constinit BinaryType s_binary("binary", TYPE_BINARY, 11, 12, 0x02, 105, 76, 2, 6);
constinit LongBinaryType s_long_binary("long binary", TYPE_LONG_BINARY, 11, 12, 0x0A, 113, 83, 2,
                                       6);
constinit TimestampType s_timestamp("timestamp", TYPE_TIMESTAMP, 13, 13, 0x01, 119, 89, 2, 6);
constinit TimeType s_time("time", TYPE_TIME, 14, 13, 0x01, 118, 88, 2, 6);
constinit InternalDecimalType s_decimal_internal("internal decimal", TYPE_DECIMAL_INTERNAL, 3, 3,
                                                 0x14, 101, 73, 0, 0);
constinit TimestampFixedType s_timestamp_fixed("fixed timestamp", TYPE_TIMESTAMP_FIXED, 13, 13,
                                               0x01, 120, 90, 1, 2);
// Reuses the SmallIntType class under a separate type code. With class flags 0x00, has_class is
// false for every mask.
constinit SmallIntType s_internal_int16("internal smallint", TYPE_INTERNAL_INT16, 18, 18, 0x00,
                                        126, 73, 0, 0);
constinit TinyIntType s_tinyint("tinyint", TYPE_TINYINT, 19, 22, 0x05, 121, 91, 1, 2);
constinit BigIntType s_bigint("bigint", TYPE_BIGINT, 20, 3, 0x15, 104, 75, 1, 2);
constinit UIntType s_uint("unsigned int", TYPE_UNSIGNED_INT, 21, 23, 0x05, 122, 92, 1, 2);
constinit USmallIntType s_usmallint("unsigned smallint", TYPE_UNSIGNED_SMALLINT, 22, 21, 0x05,
                                    124, 94, 1, 2);
constinit UBigIntType s_ubigint("unsigned bigint", TYPE_UNSIGNED_BIGINT, 23, 3, 0x05, 123, 93, 1,
                                2);
constinit BitType s_bit("bit", TYPE_BIT, 24, 19, 0x05, 106, 77, 1, 2);
constinit JavaObjectType s_java_object("java object", TYPE_JAVA_OBJECT, 25, 25, 0x08, 101, 83, 2,
                                       6);
constinit LongBinaryAltType s_long_binary_alt("serialized binary", TYPE_LONG_BINARY_ALT, 26, 11,
                                              0x0A, 107, 83, 2, 6);
constinit DecimalBaseType s_decimal_alt("numeric", TYPE_DECIMAL_ALT, 3, 27, 0x14, 110, 80, 3, 4);
constinit BinaryAltType s_binary_alt("varbinary", TYPE_BINARY_ALT, 11, 12, 0x02, 105, 76, 2, 6);
constinit RowIdType s_row_id("row id", TYPE_ROW_ID, 29, 29, 0x01, 101, 73, 0, 0);
constinit UIntAltType s_uint_alt("unsigned int alt", TYPE_UNSIGNED_INT_ALT, 21, 23, 0x05, 127,
                                 96, 1, 2);

// The order carries no meaning, because registration files each descriptor under its own
// type_code(). A descriptor missing from this list would stay unregistered.
const TypeDescriptor* const k_builtins[] = {
    &s_none,         &s_smallint,      &s_int,           &s_decimal,         &s_real,
    &s_double,       &s_date,          &s_string,        &s_fixchar,         &s_varchar,
    &s_long_varchar, &s_binary,        &s_long_binary,   &s_timestamp,       &s_time,
    &s_decimal_internal, &s_timestamp_fixed, &s_internal_int16, &s_tinyint,  &s_bigint,
    &s_uint,         &s_usmallint,     &s_ubigint,       &s_bit,             &s_java_object,
    &s_long_binary_alt, &s_decimal_alt, &s_binary_alt,   &s_row_id,          &s_uint_alt,
};
// One descriptor per code, less the unused one. This checks the number alone; a duplicate code is
// caught in type_register_builtins.
static_assert(sizeof(k_builtins) / sizeof(k_builtins[0]) == TYPE_CODE_COUNT - 1);

}  // namespace

const TypeDescriptor* g_type_descriptors[TYPE_CODE_COUNT] = {};

void type_register_builtins() {
  for (const TypeDescriptor* d : k_builtins) {
    const int code = d->type_code();
    // The range tests come first because they guard the array index. Comparing with d lets a
    // repeated call pass without effect, while a different descriptor under a taken code is fatal.
    if (code < 0 || code > TYPE_MAX_CODE || code == TYPE_CODE_UNUSED ||
        (g_type_descriptors[code] != nullptr && g_type_descriptors[code] != d)) {
      fatal_internal_error(TYPE_CHECK_BAD_REGISTRATION, d->name());
    }
    g_type_descriptors[code] = d;
  }
}

const TypeDescriptor* type_descriptor_for(int type_code) {
  // TYPE_MAX_CODE is itself a valid index. Until type_register_builtins has run, every lookup
  // gives null.
  if (type_code < 0 || type_code > TYPE_MAX_CODE) return nullptr;
  return g_type_descriptors[type_code];
}

int type_promotion_steps(int from, int to) {
  int code = from;
  // The bound ends the walk if promoted codes ever formed a loop; a chain without one cannot have
  // more steps than there are codes.
  for (int steps = 0; steps <= TYPE_CODE_COUNT; ++steps) {
    // Equality is tested before the lookup, so equal codes give 0 even where no descriptor exists.
    // From smallint to decimal the codes run 1, 2, 20, 3, which gives 3 steps; the reverse gives
    // -1, as decimal promotes to itself.
    if (code == to) return steps;
    const TypeDescriptor* d = type_descriptor_for(code);
    if (d == nullptr || d->promoted_code() == code) return -1;
    code = d->promoted_code();
  }
  return -1;
}
