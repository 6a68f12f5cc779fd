// The one registry of the open database's state values and flag words: its states
// (Database::state), run flags (Database::run_flags), start flags (Database::start_flags,
// from the start entry) and the bits of the first word of its capability set
// (Database::header.capabilities[0]).
//
// The dictionary record (catalog/database_dictionary.h) keeps copies of some of these
// words under older names (DB_CAP_*, DB_RUN_*, DB_START_*); where a bit means the same
// thing both names have the same value (checked in database_object.cpp). The dictionary's
// runtime word is a word of its own: its bits are listed there.
#pragma once

#include <cstdint>

// ---- States ----------------------------------------------------------------------------
// Lookups hand out databases in states 0..2 (0..3 when the caller asks for closed ones).
enum DatabaseState : uint32_t {
  DBSTATE_OPENING = 0,   // constructed and being opened, or opened and not yet started
  DBSTATE_RUNNING = 1,   // started
  DBSTATE_CLOSING = 2,   // close in progress
  DBSTATE_CLOSED = 3,    // closed
  DBSTATE_DROPPING = 4,  // set by the drop-database statement before it closes the database
};

// ---- Run flags -------------------------------------------------------------------------
inline constexpr uint32_t DBRUN_UNINITIALISED = 0x1;    // constructed, not initialised
inline constexpr uint32_t DBRUN_READONLY_MODE = 0x2;    // started in open mode 2
inline constexpr uint32_t DBRUN_MODE3 = 0x4;            // started in open mode 3
inline constexpr uint32_t DBRUN_FILL_NEXT_IDS_A = 0x10; // with 0x20: next ids of tables 19, 27, 49, 47
inline constexpr uint32_t DBRUN_FILL_NEXT_IDS_B = 0x20; // (also: option feature test)
inline constexpr uint32_t DBRUN_LOGGED_IDS = 0x80;      // next ids of tables 15 and 17 filled
inline constexpr uint32_t DBRUN_TASK_OPTION_40 = 0x100; // cleared at construction; read with task option bits
inline constexpr uint32_t DBRUN_SERVER_FLAG_80000 = 0x200;  // copy of server option flag 0x80000
inline constexpr uint32_t DBRUN_FILE_MISSING = 0x400;   // a file of system table 7 failed to attach
inline constexpr uint32_t DBRUN_NO_FILE = 0x800;        // no file (the built-in database)
inline constexpr uint32_t DBRUN_AUDIT = 0x1000;         // auditing is on
inline constexpr uint32_t DBRUN_EVENTS = 0x2000;        // event scheduler started after start-up events
inline constexpr uint32_t DBRUN_CLEARED_4000 = 0x4000;  // cleared at construction
inline constexpr uint32_t DBRUN_TABLE38_ROWS = 0x8000;  // system table 38 has more than 6 rows
inline constexpr uint32_t DBRUN_PROPERTY_171 = 0x10000; // shown by property 171
// The utility database: the built-in database, set by its start. Only the statements of a
// utility database compile on it (server/statement_entry.h req_utility_admits). Other
// databases without a file (test stand-ins) are not utility databases.
inline constexpr uint32_t DBRUN_UTILITY = 0x20000;

// ---- Start flags (default DBSTART_DEFAULT) ---------------------------------------------
inline constexpr uint32_t DBSTART_RECOVER_ONLY = 0x4;       // stop after recovery (-29967)
inline constexpr uint32_t DBSTART_READ_ONLY = 0x8;          // property 163
inline constexpr uint32_t DBSTART_LOG_CLOSE_NOTICE = 0x20;  // with 0x80: log told of the closing connection
inline constexpr uint32_t DBSTART_HAS_LOG = 0x80;           // the database has a transaction log
inline constexpr uint32_t DBSTART_LOG_POSITION = 0x400;     // cleared while the start-up connection runs
inline constexpr uint32_t DBSTART_PROVIDER_RECOVERS = 0x40000;  // log reader not prepared
inline constexpr uint32_t DBSTART_DEFAULT = 0x801C0;
// Rowan's own start flags (bits no other start word uses; the command line's database
// options -lt and -es set them, src/host/command_line_options.h):
// - the storage provider's row-lock table is made at open and records every row lock of the
//   database until it stops (what the provider's row-lock operations answer from);
inline constexpr uint32_t DBSTART_ROW_LOCK_TABLE = 0x2000000;
// - the estimate cache is kept: loaded from the main header at open (made when absent) and
//   saved there at the stop; never for a read-only start.
inline constexpr uint32_t DBSTART_ESTIMATE_CACHE = 0x4000000;
// Open mode 2 replaces these bits by DBSTART_MODE2_SET.
inline constexpr uint32_t DBSTART_MODE2_CLEAR = 0x30;
inline constexpr uint32_t DBSTART_MODE2_SET = 0xC0;

// ---- Capabilities (first word of the 128-bit set) ---------------------------------------
inline constexpr uint32_t DBCAP_WIDE_IDS = 0x2;           // 32-bit catalog ids (also DBCAP_WIDE_IDS_B)
inline constexpr uint32_t DBCAP_OPTION_148 = 0x4;         // option number 148 read at open
inline constexpr uint32_t DBCAP_WIDE_IDS_B = 0x8;
inline constexpr uint32_t DBCAP_ENCRYPTED = 0x40;
inline constexpr uint32_t DBCAP_CAPTURE_SINK = 0x200;
inline constexpr uint32_t DBCAP_CAPTURE = 0x400;          // optimizer capture tables present
inline constexpr uint32_t DBCAP_HISTOGRAMS_SAVED = 0x800;
inline constexpr uint32_t DBCAP_LOG_POSITION = 0x10000;
inline constexpr uint32_t DBCAP_ENVIRONMENT_REFUSED = 0x20000;
inline constexpr uint32_t DBCAP_FIRST_UNKNOWN_BIT = 21;   // bits 21..127: unknown, the open fails

inline bool dbcap_wide_ids(uint32_t first_word) { return (first_word & (DBCAP_WIDE_IDS | DBCAP_WIDE_IDS_B)) != 0; }
