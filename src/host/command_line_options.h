// The server's command line: server options, then database files, each followed by its own
// options. opts_parse_command_line turns an argument vector into a StartupRecord (the
// runtime's StartupContext header, one StartupDatabaseEntry per database after the defaults'
// entry 0, the client-protocol settings and the process-wide settings the options chose);
// opts_apply_settings then hands the settings to the layers that read them. The option
// names and keywords are in server/startup_registry.h, the usage text in host/README.md.
//
// Nothing here starts anything: parsing is a pure step (apart from the handshake text the
// pre-scan keeps, reading a key file named by -ekf, and the usage or version text on
// standard output), so tests compare the record field by field.
//
// A database key never stays in the argument vector: the host's main scrubs -ek values
// from the process's own argv before the engine sees its copy, and the key is never printed.
//
// Thread-safety: called once at start-up, before other threads run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "comm/protocol_settings.h"
#include "runtime/lists.h"
#include "runtime/startup_context.h"

struct Database;

// Start statuses of the server process.
enum SrvStartStatus : int {
  SRV_START_OK = 0,
  SRV_START_REFUSED_LINE = 1,     // the command line was refused, or too many databases
  SRV_START_DATABASE_FAILED = 2,  // a database or the SQL language component failed
  SRV_START_NO_MEMORY = 4,        // out of memory, or no page cache
  SRV_START_COMM_FAILED = 6,
  SRV_START_KEY_WRONG = 12,       // a database key missing or wrong
  SRV_START_QUIET_STOP = 253,     // a database asked to stop quietly (0 to the host)
  SRV_START_USAGE = 255,          // usage, version, or a refused start
};

inline constexpr uint32_t SRV_MAX_DATABASES = 254;
// Open flags of a database entry (the database start gives them their effect).
inline constexpr uint32_t DBF_UNCONDITIONAL = 0x2;     // -u
inline constexpr uint32_t DBF_RECOVERY = 0x4;          // -a, -f
inline constexpr uint32_t DBF_READ_ONLY = 0x8;         // -r
inline constexpr uint32_t DBF_BULK = 0x10;             // -b
inline constexpr uint32_t DBF_TRUNCATE_LOG = 0x20;     // -m
inline constexpr uint32_t DBF_WRITE_A = 0x40;          // cleared by -r and -b
inline constexpr uint32_t DBF_WRITE_B = 0x80;
inline constexpr uint32_t DBF_DIRECT_IO = 0x100;       // cleared by -d, set by -di, -d0, -df
inline constexpr uint32_t DBF_QUIET = 0x200;           // -q, -Q, -hq
inline constexpr uint32_t DBF_HIDDEN = 0x10000;        // -hq, -Q
inline constexpr uint32_t DBF_O_FLAG = 0x40000;        // -ho, -O
inline constexpr uint32_t DBF_CHECKSUM_DEFAULT = 0x80000;  // cleared by -gf
inline constexpr uint32_t DBF_STOP_WITH_LAST = 0x200000;   // -ga
inline constexpr uint32_t DBF_D0 = 0x1000000;          // -d0, -df
inline constexpr uint32_t DBF_DEFAULTS = 0x801C0;
inline constexpr uint32_t DBF_ROW_LOCK_TABLE = 0x2000000;   // -lt (Rowan's own; DBSTART_ROW_LOCK_TABLE)
inline constexpr uint32_t DBF_ESTIMATE_CACHE = 0x4000000;   // -es (Rowan's own; DBSTART_ESTIMATE_CACHE)

// One database to start (entry 0: the defaults every later entry copies).
struct StartupDatabaseEntry {
  char* file_name = nullptr;      // trimmed copy of the argument
  char* database_name = nullptr;  // null: derived from the file name
  uint32_t open_flags = 0;
  uint32_t open_mode = 0;
  uint32_t page_shift = 0;        // from the file header (the start fills it)
  char text_a[260] = {};
  char text_b[260] = {};
  void* file = nullptr;           // the open file (the start's)
  int32_t start_result = 0;
  uint8_t error_record[260] = {};
  char* key_text = nullptr;       // the database key (-ek, -ekf); never printed
  uint32_t prompt_for_key = 0;    // -ep: ask on the terminal when the key is missing
  uint32_t make_when_absent = 0;  // -cr: make the file when nothing exists at its path
  Database* database = nullptr;
};

// The settings the options chose for the layers that read them (opts_apply_settings).
struct ServerOptionSettings {
  int32_t stop_engine_rule = 0;
  int32_t stop_database_rule = 0;
  int32_t load_rule = 0;
  int32_t utility_rule = 0;
  uint32_t priority_class = 0;         // 0: not given
  int32_t builtin_option_2 = -1;       // -gc; -1: not given
  int32_t builtin_option_11 = -1;      // -gr
  int32_t worker_count = -1;           // -gn: built-in option 15
  int32_t task_stack_setting = -1;     // -gs: built-in option 16 (4-byte units)
  int32_t connection_limit = 0;        // -gm; 0: not given
  uint32_t processors_used = 0;        // -gt; then the machine's
  uint32_t completion_workers = 0;     // -gx; then processors + 1
  int32_t idle_event_interval = -1;    // -hI
  int32_t opt_random_choice = 0;       // -hJ
  int32_t opt_debug_g = -1, opt_debug_h = -1;  // -hG, -hH
  char* opt_log_file = nullptr;        // -he
  char* large_memory_file = nullptr;   // -hj
  char* component_text = nullptr;      // -iq
  char* links_text = nullptr;          // -x
  char* server_name = nullptr;         // -n, else derived
  uint32_t name_given = 0;
  uint32_t thread_mode = 0;            // -hx
  uint32_t diagnostics = 0;            // -z
  int32_t request_log_level = -1;      // -zr, -hz; -1: not given
  uint32_t statement_capture = 0;      // -zl
  uint64_t trace_size_limit = 0;       // -os
  uint32_t cache_resize_report = 0;    // -cs
  uint32_t compression_allowed = 0;    // -pc
  uint32_t compression_threshold = 0;  // -pt
  uint32_t key_prompt = 0;             // -ep
  uint32_t events_discarded = 0;       // -hV
  uint32_t authority_relaxed = 0;      // -hh
  uint32_t catalog_recording_off = 0;  // -qp
  uint32_t plan_feature_off = 0;       // -hr, -R
  uint32_t temp_setting_cleared = 0;   // -hb
  uint32_t factory_flag = 0;           // -hf, -F
  uint32_t second_start_line = 1;      // -hi
  uint32_t socket_layer_off = 0;       // -sc
  uint32_t coordinator_tolerant = 0;   // -tmf
  int32_t coordinator_timeout = -1;    // -tmt
  uint32_t test_flag = 0;              // -hW/-hw first keyword
  uint32_t alt_path_enabled = 0;       // second keyword
  uint32_t alt_path_period = 0;
  uint32_t encryption_kinds = 0;       // bits: kind 0 -> 1, kind 1 -> 2, kind 2 -> 4
  ListNode encryption_list;            // CommEncryptionEntry, in the order named
};

// The start-up record: the header the lower layers read, then the entries.
struct StartupRecord {
  StartupContext context{};
  StartupDatabaseEntry* entries = nullptr;  // database_count + 1
  ProtocolSettings protocol{};            // context.protocol points here
  ServerOptionSettings settings;
};

// The start-up handshake text of -hn/-N (null: none); kept by the pre-scan.
extern char* g_startup_handshake;

// Parses the vector (count arguments, vector[0] the program) into a new record; null with
// *status when the server may not start (the usage or the refusal has been shown).
StartupRecord* opts_parse_command_line(int count, char** vector, int* status);
// Bytes of a size text (n, nK, nM, nG; nP or n% of `total` when total is not 0; a plain n
// below 10000 is kilobytes, else bytes). *status 0, or 255 for a refused text.
uint64_t opts_parse_size(const char* text, int* status, uint64_t total);
// Writes the usage text (with the refusal of `option_text` first, when given) to standard
// output unless a handshake text is set; answers 255.
int opts_show_usage(const char* option_text);
// The usage text itself (for the usage and for tests).
size_t opts_usage_text(const char* option_text, char* buffer, size_t size);
// Fills the record's encryption list and kind bits from a list text; 1, or 0 for an empty
// or refused text (the list is then empty).
int srv_set_encryption_kinds(ServerOptionSettings* settings, const char* text);
// The test list of -hW/-hw.
void opts_parse_test_list(ServerOptionSettings* settings, const char* text, uint32_t value);
void srv_dbentry_init(StartupDatabaseEntry* entry, const char* file_name, uint32_t flags);
void srv_dbentry_free(StartupDatabaseEntry* entry);
// The options of a database started at run time (at most 19 words): -m, -n, -r. 1, or 0.
int srv_dbentry_parse_options(const char* text, StartupDatabaseEntry* entry);
void srv_free_startup_context(StartupRecord* record);

// Test hook: the clock the stop-time option reads (null: date_now).
void test_opts_set_clock(uint32_t (*now)());
