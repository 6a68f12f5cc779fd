// File-error reports of the database layer used by the storage code. Declared here until
// the database module lands.
#pragma once

// Records error-table row 439 with the formatted text of the error (an errno value or a
// storage result code) and the file name.
void db_report_file_error(int error, const char* file_name);
