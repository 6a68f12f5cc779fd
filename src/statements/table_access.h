// Opening a table with the permission checks of statement execution, for callers below
// statements: TableAccessServices (values/table_access_services.h), which statement
// execution implements.
#pragma once

#include "values/table_access_services.h"
