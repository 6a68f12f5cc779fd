// The registry of the connection's flag word (Connection::flags, server/connection.h): one
// named constant per bit, each with the one who owns its meaning. The connection record
// (server/connection.h) owns the word: where another part of the engine wanted one of the
// record's bits for something else, the record kept its meaning and the other got a free
// bit, written down here. Lower folders read the word through conn_flags_word.
//
// Bit       name                                 owner
//   0x4      CONN_FLAG_BACKUP_ACTIVE              connection record: a backup over the connection runs
//   0x8      CONN_FLAG_NO_KEY_LOCKS               txn/index_entry_locks.h
//   0x100    CONN_FLAG_INTERFACE_QUERY            connection record: reported by an interface query
//   0x200    CONN_FLAG_FAILURE                    statement execution: the statement failed
//   0x400    CONN_FLAG_END_OF_ROWS                statement execution: the cursor reached its end
//   0x800    CONN_FLAG_DISCONNECTING              connection record: its end has begun
//   0x1000   CONN_FLAG_CATALOG_WRITE              catalog/table_row_access_writes.h
//   0x4000   CONN_FLAG_COMPILING                  statement compilation
//   0x8000   CONN_FLAG_EXPLAINING                 optimizer trace
//   0x10000  CONN_FLAG_HEAP_RESIDENT              connection record: the variable (statement) heap
//                                                 is kept resident (the one name of this bit)
//   0x80000  CONN_FLAG_CLIENT_NEWER_2_5           connection record: client protocol newer than 2.5
//   0x200000 CONN_FLAG_CHANNEL_CAPABILITY_4       connection record: client channel capability 4
//                                                 (connection property 157)
//   0x1000000 CONN_FLAG_REPORT_END_AFTER_PREFETCH statement execution (asked for 0x80000)
//   0x2000000 CONN_FLAG_CLIENT_BINDING_MODE      statement execution (asked for 0x200000)
//   0x4000000 CONN_FLAG_RPC_PARAMS               statement requests: parameters came as a
//                                                 remote procedure call (asked for 0x200000)
// Bits 12 to 20 are cleared when a connection is made.
//
// Thread-safety: constants.
#pragma once

#include <cstdint>

inline constexpr uint32_t CONN_FLAG_BACKUP_ACTIVE = 0x4;
inline constexpr uint32_t CONN_FLAG_INTERFACE_QUERY = 0x100;
inline constexpr uint32_t CONN_FLAG_FAILURE = 0x200;           // the statement failed
inline constexpr uint32_t CONN_FLAG_END_OF_ROWS = 0x400;       // the cursor reached its end
inline constexpr uint32_t CONN_FLAG_DISCONNECTING = 0x800;
inline constexpr uint32_t CONN_FLAG_CATALOG_WRITE = 0x1000;    // a table cursor writes catalog rows
inline constexpr uint32_t CONN_FLAG_COMPILING = 0x4000;
inline constexpr uint32_t CONN_FLAG_EXPLAINING = 0x8000;       // optimizer trace; unknown host parameters tolerated
inline constexpr uint32_t CONN_FLAG_HEAP_RESIDENT = 0x10000;   // statement heap in memory
inline constexpr uint32_t CONN_FLAG_CLIENT_NEWER_2_5 = 0x80000;
inline constexpr uint32_t CONN_FLAG_CHANNEL_CAPABILITY_4 = 0x200000;
// Meanings the statement code asked for on bits the record owns (0x80000 and 0x200000)
// moved to free bits:
inline constexpr uint32_t CONN_FLAG_REPORT_END_AFTER_PREFETCH = 0x1000000;
inline constexpr uint32_t CONN_FLAG_CLIENT_BINDING_MODE = 0x2000000;
inline constexpr uint32_t CONN_FLAG_RPC_PARAMS = 0x4000000;
