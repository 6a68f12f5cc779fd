// The catalog's table cursors (the one way catalog code reads system tables). The value
// layer reaches them through TableCursorServices (values/table_cursor_services.h), which
// the catalog's cursor module implements.
//
// Thread-safety: a cursor belongs to the task that opened it.
#pragma once

#include "values/table_cursor_services.h"
