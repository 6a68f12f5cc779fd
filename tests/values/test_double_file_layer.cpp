// Test doubles for what the file layer needs from modules that have not landed yet (path
// routines of the server process, database file-error reports, the dated-log-name switch).
// The value tests link the file layer because server property 223 reads its temporary
// directory setting. Delete each one when its real module is merged.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "values_test_services.h"
#include "catalog/database_errors.h"
#include "host/server_options.h"
#include "runtime/paths.h"


void ValuesTestDatabase::report_file_error(int, const char*) {}

