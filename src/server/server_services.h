// What the system functions need of the server beyond connections: name lookups through
// the server. Declared here until the server module lands; that module implements them.
//
// Thread-safety: the server takes its own locks.
#pragma once

#include <cstddef>

// A name lookup through the server for a database number: `text` holds the caller's text
// on entry and the name on return (cut to size - 1 bytes and terminated). False when the
// lookup fails.
bool srv_db_name_by_number(int database_number, char* text, size_t size);

// The text of one of the server's two character-set records (0 or 1), cut to size - 1
// bytes and terminated. False when the server has no such record.
bool srv_charset_record_text(int record, char* text, size_t size);
