// The registry of the connection's flag word (Connection::flags, server/connection.h): one
// row per bit, with its meaning. Where two parts of the engine want one bit for different
// things, the connection record's owner keeps its meaning and the other gets a free bit,
// written down here. Lower folders read the word through conn_flags_word.
//
// Bits the connection record itself gives meanings (kept):
//   0x4      a backup over the connection is active
//   0x100    reported by an interface query
//   0x800    disconnecting
//   0x10000  the statement (variable) heap is kept in memory
//   0x80000  the client's protocol is newer than 2.5
//   0x200000 the client channel has capability 4 (connection property 157)
// Bits other folders define next to their use:
//   0x8      no key-range locks and no immediate foreign-key checks (txn/index_entry_locks.h)
//
// Thread-safety: constants.
#pragma once

#include <cstdint>

inline constexpr uint32_t CONN_FLAG_BACKUP_ACTIVE = 0x4;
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
