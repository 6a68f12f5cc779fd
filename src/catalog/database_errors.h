// File-error reports of the database layer used by the storage code: db_report_file_error,
// part of DatabaseServices (runtime/database_services.h), which the catalog implements.
#pragma once

#include "runtime/database_services.h"
