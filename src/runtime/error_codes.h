// Engine error numbers: the row numbers of the one error table (see error_table.cpp).
// Every subsystem names its rows here, once; functions of the lower layers return one of
// these numbers, ERR_SUCCESS meaning success. Keep the enumerators sorted by number.
#pragma once

#include <cstdint>

enum ErrorRow : uint16_t {
  ERR_FATAL = 291,        // fatal internal error; the server state after a failed check
  ERR_INTERRUPTED = 293,  // always overrides a pending error
  ERR_SUCCESS = 473,      // success; never overwrites a pending error
};
