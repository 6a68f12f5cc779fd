// The server's command line: see command_line_options.h.
#include "host/command_line_options.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "catalog/database_flags.h"
#include "comm/comm_manager.h"
#include "comm/negotiation.h"
#include "platform/console.h"
#include "platform/sysinfo.h"
#include "runtime/command_line.h"
#include "runtime/kvlist.h"
#include "runtime/memory.h"
#include "runtime/message_catalog.h"
#include "runtime/message_format.h"
#include "runtime/message_numbers.h"
#include "server/startup_registry.h"
#include "values/date_text.h"
#include "values/date_time.h"

// Set by prescan_handshake when -hn or -N is given. While it is non-null, the message boxes, the
// usage text and the version text are withheld.
char* g_startup_handshake = nullptr;

namespace {

// Replacement clock for the stop time check, set through test_opts_set_clock; null means date_now.
uint32_t (*g_opts_clock)() = nullptr;

uint32_t opts_now() { return g_opts_clock != nullptr ? g_opts_clock() : date_now(); }

// The copy comes from malloc and is released with std::free. Null is returned both for a null text
// and when memory runs out.
char* dup(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

// The old text is freed before the new one is copied, so `text` must not point into `*slot`. A
// null text just clears the slot, and a failed copy leaves it null.
void replace_text(char** slot, const char* text) {
  std::free(*slot);
  *slot = dup(text);
}

// Overwrites a key text before freeing it.
void free_secret(char** slot) {
  if (*slot == nullptr) return;
  // Through a volatile pointer the stores have to be carried out; otherwise the compiler could
  // drop them because the block is freed right afterwards.
  volatile char* p = *slot;
  while (*p != '\0') *p++ = '\0';
  std::free(*slot);
  *slot = nullptr;
}

enum OptCode : int {
  O_A, O_B, O_C, O_CA, O_CH, O_CL, O_CM, O_CP, O_CS, O_CT, O_CW, O_D, O_D0, O_DF, O_DI, O_E, O_EC, O_EP,
  O_F, O_GA, O_GB, O_GC, O_GD, O_GE, O_GF, O_GK, O_GL, O_GM, O_GN, O_GP, O_GR, O_GS, O_GSB, O_GT, O_GU,
  O_GW, O_GX, O_HD, O_HG, O_HH_UPPER, O_HI_UPPER, O_HJ_UPPER, O_HS_UPPER, O_HV_UPPER, O_HW_UPPER, O_HW,
  O_HB, O_HE, O_HF, O_F_UPPER, O_HH, O_HI, O_HJ, O_HM, O_HP, O_HT, O_T_UPPER, O_JD, O_HN, O_N_UPPER, O_HO,
  O_O_UPPER, O_HQ, O_Q_UPPER, O_HR, O_R_UPPER, O_HS, O_HX, O_HZ, O_I, O_TI, O_IQ, O_M, O_N, O_O, O_OS,
  O_P, O_PC, O_PT, O_Q, O_QP, O_R, O_SB, O_SC, O_T, O_TQ, O_TL, O_TMF, O_TMT, O_U, O_V, O_V2, O_X, O_Y,
  O_Z, O_Z_UPPER, O_ZL, O_ZO, O_ZR, O_ZS,
};

// One row of an option table. The parser reports a row number, which indexes these tables to get
// the code, so tables() has to copy the rows in the same order.
struct OptDesc {
  const char* name;
  int16_t kind;
  OptCode code;
};

constexpr int16_t SW = OPT_KIND_SWITCH, IN = OPT_KIND_INTEGER, TX = OPT_KIND_TEXT;

// Longer names come before the shorter names they begin with: the parser takes the first
// row whose name begins the argument.
constexpr OptDesc kServerOptions[] = {
    {"ca", IN, O_CA}, {"ch", TX, O_CH}, {"cl", TX, O_CL}, {"cm", TX, O_CM}, {"cp", TX, O_CP},
    {"cs", SW, O_CS}, {"ct", SW, O_CT}, {"cw", SW, O_CW}, {"d0", SW, O_D0}, {"df", SW, O_DF},
    {"di", SW, O_DI}, {"ec", TX, O_EC}, {"ep", SW, O_EP}, {"ga", SW, O_GA}, {"gb", TX, O_GB},
    {"gc", IN, O_GC}, {"gd", TX, O_GD}, {"ge", IN, O_GE}, {"gf", SW, O_GF}, {"gk", TX, O_GK},
    {"gl", TX, O_GL}, {"gm", IN, O_GM}, {"gn", IN, O_GN}, {"gp", IN, O_GP}, {"gr", IN, O_GR},
    {"gsb", IN, O_GSB}, {"gs", IN, O_GS}, {"gt", IN, O_GT}, {"gu", TX, O_GU}, {"gw", SW, O_GW},
    {"gx", IN, O_GX}, {"hD", TX, O_HD}, {"hG", IN, O_HG}, {"hH", IN, O_HH_UPPER},
    {"hI", IN, O_HI_UPPER}, {"hJ", IN, O_HJ_UPPER}, {"hS", SW, O_HS_UPPER}, {"hV", SW, O_HV_UPPER},
    {"hW", TX, O_HW_UPPER}, {"hw", TX, O_HW}, {"hb", SW, O_HB}, {"he", TX, O_HE}, {"hf", SW, O_HF},
    {"hh", SW, O_HH}, {"hi", SW, O_HI}, {"hj", TX, O_HJ}, {"hm", SW, O_HM}, {"hp", SW, O_HP},
    {"ht", SW, O_HT}, {"jd", SW, O_JD}, {"hn", TX, O_HN}, {"ho", SW, O_HO}, {"hq", SW, O_HQ},
    {"hr", SW, O_HR}, {"hs", SW, O_HS}, {"hx", SW, O_HX}, {"hz", SW, O_HZ}, {"ti", IN, O_TI},
    {"iq", TX, O_IQ}, {"os", TX, O_OS}, {"pc", SW, O_PC}, {"pt", IN, O_PT}, {"qp", SW, O_QP},
    {"sb", IN, O_SB}, {"sc", SW, O_SC}, {"tq", TX, O_TQ}, {"tl", IN, O_TL}, {"tmf", SW, O_TMF},
    {"tmt", IN, O_TMT}, {"v2", SW, O_V2}, {"zl", SW, O_ZL}, {"zo", TX, O_ZO}, {"zr", TX, O_ZR},
    {"zs", TX, O_ZS},
    // One-letter options last.
    {"a", TX, O_A}, {"b", SW, O_B}, {"c", TX, O_C}, {"d", SW, O_D}, {"e", SW, O_E}, {"f", SW, O_F},
    {"F", SW, O_F_UPPER}, {"T", SW, O_T_UPPER}, {"N", TX, O_N_UPPER}, {"O", SW, O_O_UPPER},
    {"Q", SW, O_Q_UPPER}, {"R", SW, O_R_UPPER}, {"i", IN, O_I}, {"m", SW, O_M}, {"n", TX, O_N},
    {"o", TX, O_O}, {"p", IN, O_P}, {"q", SW, O_Q}, {"r", SW, O_R}, {"t", TX, O_T}, {"u", SW, O_U},
    {"v", SW, O_V}, {"x", TX, O_X}, {"y", SW, O_Y}, {"z", SW, O_Z}, {"Z", SW, O_Z_UPPER},
};
constexpr int kServerOptionCount = sizeof kServerOptions / sizeof kServerOptions[0];

// These values share the `code` column with OptCode and overlap it (D_EKF and O_A are both 0), so
// a code has meaning only together with the table its row came from.
enum DbOptCode : int { D_EKF, D_EKD, D_EK, D_EP, D_M, D_N, D_R, D_CR, D_LT, D_ES };
// -cr, -lt and -es are Rowan's own: make the database file when nothing exists at its path;
// keep the storage provider's row-lock table; keep the estimate cache.
constexpr OptDesc kDatabaseOptions[] = {
    {"ekf", TX, OptCode(D_EKF)}, {"ekd", IN, OptCode(D_EKD)}, {"ek", TX, OptCode(D_EK)}, {"ep", SW, OptCode(D_EP)},
    {"cr", SW, OptCode(D_CR)},   {"m", SW, OptCode(D_M)},     {"n", TX, OptCode(D_N)},   {"r", SW, OptCode(D_R)},
    {"lt", SW, OptCode(D_LT)},   {"es", SW, OptCode(D_ES)},
};
static_assert(DBF_ROW_LOCK_TABLE == DBSTART_ROW_LOCK_TABLE && DBF_ESTIMATE_CACHE == DBSTART_ESTIMATE_CACHE,
              "the start sees the entry's open flags as its start flags");
constexpr int kDatabaseOptionCount = sizeof kDatabaseOptions / sizeof kDatabaseOptions[0];

// The option tables in the parser's own row type, each ended by a row with a null name.
struct OptionTables {
  OptionRow server[kServerOptionCount + 1];
  OptionRow database[kDatabaseOptionCount + 1];
  OptionRow runtime_db[4];
  OptionTables() {
    for (int i = 0; i < kServerOptionCount; ++i) server[i] = {kServerOptions[i].name, kServerOptions[i].kind, nullptr};
    server[kServerOptionCount] = {nullptr, 0, nullptr};
    for (int i = 0; i < kDatabaseOptionCount; ++i)
      database[i] = {kDatabaseOptions[i].name, kDatabaseOptions[i].kind, nullptr};
    database[kDatabaseOptionCount] = {nullptr, 0, nullptr};
    // srv_dbentry_parse_options tests these rows by number (0, 1, 2), so their order is fixed.
    runtime_db[0] = {"m", SW, nullptr};
    runtime_db[1] = {"n", TX, nullptr};
    runtime_db[2] = {"r", SW, nullptr};
    runtime_db[3] = {nullptr, 0, nullptr};
  }
};
const OptionTables& tables() {
  // Built on the first call and kept for the life of the process, so the row pointers handed to
  // the parser stay valid.
  static const OptionTables t;
  return t;
}

// Index of the keyword (case-insensitive) in a null-ended list; -1 when absent.
int keyword_index(const char* const* keywords, const char* text) {
  for (int i = 0; keywords[i] != nullptr; ++i)
    if (strcasecmp(keywords[i], text) == 0) return i;
  return -1;
}

// A rule keyword: the rule, or -2 when refused; an empty text keeps `current`.
int32_t rule_from(const char* const* keywords, const char* text, int32_t current) {
  if (text == nullptr || text[0] == '\0') return current;
  int k = keyword_index(keywords, text);
  // The rule is the keyword's position in its list, so reordering a list would change what the
  // numbers mean.
  return k < 0 ? -2 : k;
}

// Makes room for one more entry without counting it; the caller raises database_count once the
// entry is set up. Pointers into `entries` are stale after a successful call, because realloc may
// move the array.
bool entry_grow(StartupRecord* r) {
  // Entry 0 holds the server-wide defaults and is not in database_count. With a count of 0 the
  // array grows to two entries, and the new one is at index 1.
  const uint32_t n = r->context.database_count + 2;
  auto* grown = static_cast<StartupDatabaseEntry*>(std::realloc(static_cast<void*>(r->entries), sizeof(StartupDatabaseEntry) * n));
  // A failed realloc leaves the old array in place, and the record still owns it.
  if (grown == nullptr) return false;
  r->entries = grown;
  new (&r->entries[n - 1]) StartupDatabaseEntry();
  return true;
}

// Includes entry 0. While the server options are applied it is the only entry, and each database
// entry later starts with a copy of its flags. A bit in both masks ends up set.
void flags_all(StartupRecord* r, uint32_t set, uint32_t clear) {
  for (uint32_t i = 0; i <= r->context.database_count; ++i) {
    r->entries[i].open_flags = (r->entries[i].open_flags & ~clear) | set;
  }
}

char* read_key_descriptor(int fd);

// The key text of a key file: its first line.
char* read_key_file(const char* path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
  // O_CLOEXEC keeps the descriptor from programs started by exec.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  return read_key_descriptor(fd);
}

// The first line read from a descriptor, which is closed afterwards.
char* read_key_descriptor(int fd) {
  char buffer[1024];
  // A single read supplies the key, so at most 1023 bytes count; the last byte is kept for the
  // terminator.
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return nullptr;
  buffer[n] = '\0';
  // Cuts at the first line end of either style. If the first line is empty, the result is null, as
  // for a failed read.
  buffer[std::strcspn(buffer, "\r\n")] = '\0';
  char* key = buffer[0] != '\0' ? dup(buffer) : nullptr;
  // The stack copy is cleared in full once the key is duplicated; volatile keeps these stores
  // although the buffer is not read again.
  volatile char* p = buffer;
  for (size_t i = 0; i < sizeof buffer; ++i) p[i] = 0;
  return key;
}

void show_numbered(MessageNumber number, const char* argument) {
  char text[512];
  msg_format(number, text, sizeof text, argument);
  if (g_startup_handshake == nullptr) plat_message_box(text, "rowan-server");
}

void show_numbered_u(MessageNumber number, uint32_t value) {
  char text[512];
  msg_format(number, text, sizeof text, value);
  if (g_startup_handshake == nullptr) plat_message_box(text, "rowan-server");
}

// The pre-scan for the handshake text.
void prescan_handshake(int count, char** vector) {
  // Runs on the vector as passed in, before cmdl_parse, so that complaints about the other
  // arguments are already withheld. Only the first match counts.
  for (int i = 1; i < count; ++i) {
    const char* a = vector[i];
    if (a == nullptr || (a[0] != '-' && a[0] != '/')) continue;
    const char* rest = nullptr;
    if (a[1] == 'h' && a[2] == 'n') rest = a + 3;
    else if (a[1] == 'N') rest = a + 2;
    if (rest == nullptr) continue;
    // The text may be attached or be the next argument: "-hnabc" and "-hn abc" both give "abc". As
    // the last argument, "-hn" gives an empty text, which still counts as a handshake.
    if (*rest == '\0') rest = i + 1 < count ? vector[i + 1] : "";
    replace_text(&g_startup_handshake, rest);
    return;
  }
}

// The base name of a path without its last extension (a new text).
char* base_name_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* base = slash != nullptr ? slash + 1 : path;
  char* name = dup(base);
  if (name == nullptr) return nullptr;
  // "/data/sales.v2.db" gives "sales.v2". A dot at the very start is kept, since cutting there
  // would leave an empty name.
  if (char* dot = std::strrchr(name, '.'); dot != nullptr && dot != name) *dot = '\0';
  return name;
}

// State of one pass over the server options. The counters notice repeats: a second stop time is
// refused, while a second page size is only reported.
struct Parse {
  StartupRecord* r;
  uint32_t stop_time_given = 0;
  uint32_t page_size_given = 0;
};

// Applies one server option; false when its value is refused.
bool apply_server_option(Parse& ps, OptCode code, const OptionValue& v) {
  StartupRecord* r = ps.r;
  StartupContext& c = r->context;
  ServerOptionSettings& s = r->settings;
  int status = 0;
  // The base for percentage sizes. -cm uses the available virtual memory instead, and -os and -zs
  // pass 0, which makes opts_parse_size refuse a percentage.
  const uint64_t memory = plat_total_physical_memory();
  switch (code) {
    case O_A:
      // Recovery can be asked for once. A second -a, or an -a after -f, finds the flag on entry 0
      // and is refused before the file name is replaced.
      if (r->entries[0].open_flags & DBF_RECOVERY) return false;
      replace_text(&c.recovery_file_name, v.text);
      flags_all(r, DBF_RECOVERY, 0);
      return true;
    case O_B:
      // Switches that change entry flags act only when on; given as off, they leave the flags as
      // they are.
      if (v.on) flags_all(r, DBF_BULK, DBF_WRITE_A | DBF_WRITE_B);
      return true;
    case O_C: c.cache_initial_bytes = opts_parse_size(v.text, &status, memory); return status == 0;
    case O_CA: c.dynamic_cache = v.number != 0; return true;
    case O_CH: c.cache_max_bytes = opts_parse_size(v.text, &status, memory); return status == 0;
    case O_CL: c.cache_min_bytes = opts_parse_size(v.text, &status, memory); return status == 0;
    case O_CM: {
      uint64_t bytes = opts_parse_size(v.text, &status, plat_available_virtual_memory());
      // The cap is a 32-bit field: 4194303k (4294966272 bytes) still fits, while 4g (4294967296)
      // is refused.
      if (status != 0 || bytes > 0xFFFFFFFFull) return false;
      c.address_space_cap = uint32_t(bytes);
      return true;
    }
    case O_CP: replace_text(&c.charset_name, v.text); return true;
    case O_CS: s.cache_resize_report = v.on; return true;
    case O_CT: c.ct_switch = v.on; return true;
    case O_CW: c.large_memory_cache = 1; return true;
    // Clears the bit that -di, -d0 and -df set, so whichever of them is applied last decides it.
    // DBF_D0 is left as it is.
    case O_D:
      if (v.on) flags_all(r, 0, DBF_DIRECT_IO);
      return true;
    case O_D0:
    case O_DF:
      if (v.on) flags_all(r, DBF_DIRECT_IO | DBF_D0, 0);
      return true;
    case O_DI:
      if (v.on) flags_all(r, DBF_DIRECT_IO, 0);
      return true;
    // Each call rebuilds the list of encryption kinds, so of several -e and -ec options the last
    // one applied counts. An empty -ec text is refused.
    case O_E: return srv_set_encryption_kinds(&s, SRV_DEFAULT_ENCRYPTION_KINDS) == 1;
    case O_EC: return srv_set_encryption_kinds(&s, v.text) == 1;
    case O_EP: s.key_prompt = 1; return true;
    case O_F:
      // Checked before the switch value, so -f is refused after -a or an earlier -f even when
      // given as off.
      if (r->entries[0].open_flags & DBF_RECOVERY) return false;
      if (v.on) flags_all(r, DBF_RECOVERY, 0);
      return true;
    case O_GA:
      if (v.on) flags_all(r, DBF_STOP_WITH_LAST, 0);
      return true;
    case O_GB: {
      // An empty text is accepted and keeps the current priority.
      if (v.text == nullptr || v.text[0] == '\0') return true;
      int k = keyword_index(SRV_PRIORITY_KEYWORDS, v.text);
      if (k < 0) return false;
      // The keyword and class arrays are parallel, so an entry has to stand at the same position
      // in both.
      s.priority_class = SRV_PRIORITY_CLASSES[k];
      return true;
    }
    case O_GC: s.builtin_option_2 = v.number; return true;
    // An unknown keyword stores -2 in the setting, but the false result then makes the parser
    // discard the whole record. An empty text passes only if the current rule is not negative.
    case O_GD: return (s.stop_database_rule = rule_from(SRV_RULE_KEYWORDS, v.text, s.stop_database_rule)) >= 0;
    case O_GK: return (s.stop_engine_rule = rule_from(SRV_RULE_KEYWORDS, v.text, s.stop_engine_rule)) >= 0;
    case O_GL: return (s.load_rule = rule_from(SRV_RULE_KEYWORDS, v.text, s.load_rule)) >= 0;
    case O_GU: return (s.utility_rule = rule_from(SRV_UTILITY_RULE_KEYWORDS, v.text, s.utility_rule)) >= 0;
    case O_GE:
      if (v.number == 0) return false;
      c.integer_setting = uint32_t(v.number);
      return true;
    case O_GF:
      if (v.on) flags_all(r, 0, DBF_CHECKSUM_DEFAULT);
      return true;
    case O_GM:
      if (v.number < 1) return false;
      s.connection_limit = v.number;
      return true;
    case O_GN: s.worker_count = v.number; return true;
    case O_GP: {
      const int32_t size = v.number;
      // Only a power of two shares no bit with the number below it: 4096 & 4095 is 0, while 3000 &
      // 2999 is not.
      if (size < 1024 || size > 32768 || (size & (size - 1)) != 0) return false;
      // Counts up to the base-2 logarithm of the size: 4096 gives 12, and the accepted sizes give
      // 10 to 15.
      uint32_t shift = 0;
      while ((1 << shift) < size) ++shift;
      // A repeated page size is reported but not refused, and the later one wins.
      if (ps.page_size_given++ != 0) show_numbered_u(MSG_SRV_PAGE_SIZE_TWICE, uint32_t(size));
      c.page_shift = shift;
      return true;
    }
    case O_GR: s.builtin_option_11 = v.number; return true;
    case O_GS: s.task_stack_setting = v.number; return true;
    // Shares the setting of -gs, which is a quarter of the byte count: 65536 is stored as 16384.
    case O_GSB: s.task_stack_setting = v.number / 4; return true;  // the bytes spelling
    case O_GT:
      if (v.number < 1) return false;
      s.processors_used = uint32_t(v.number);
      return true;
    case O_GW: return true;
    case O_GX:
      // Zero is accepted here, because the parser later raises the count to at least
      // processors_used. Doing that after all options makes the order of -gx and -gt irrelevant.
      if (v.number < 0) return false;
      s.completion_workers = uint32_t(v.number);
      return true;
    case O_HD: replace_text(&r->protocol.comm_log_directory, v.text); return true;
    case O_HG: s.opt_debug_g = v.number; return true;
    case O_HH_UPPER: s.opt_debug_h = v.number; return true;
    case O_HI_UPPER: s.idle_event_interval = v.number; return true;
    case O_HJ_UPPER: s.opt_random_choice = v.number; return true;
    case O_HS_UPPER: c.server_flag = 1; return true;
    case O_HV_UPPER: s.events_discarded = 1; return true;
    // -hW and -hw read the same keyword list; the upper-case form stores 0 for the named settings
    // and the lower-case form stores 1.
    case O_HW_UPPER: opts_parse_test_list(&s, v.text, 0); return true;
    case O_HW: opts_parse_test_list(&s, v.text, 1); return true;
    case O_HB: s.temp_setting_cleared = v.on; return true;
    case O_HE:
      if (v.text == nullptr || std::strlen(v.text) > 259) return false;
      replace_text(&s.opt_log_file, v.text);
      return true;
    case O_HF:
    case O_F_UPPER: s.factory_flag = v.on; return true;
    case O_HH: s.authority_relaxed = 1; return true;
    case O_HI: s.second_start_line = v.on; return true;
    case O_HJ: replace_text(&s.large_memory_file, v.text); return true;
    case O_HM: case O_HP: case O_HT: case O_T_UPPER: case O_JD: return true;
    case O_HN: case O_N_UPPER: return true;  // taken by the pre-scan
    case O_HO: case O_O_UPPER:
      if (v.on) flags_all(r, DBF_O_FLAG, 0);
      return true;
    case O_HQ: case O_Q_UPPER:
      if (v.on) flags_all(r, DBF_HIDDEN | DBF_QUIET, 0);
      return true;
    case O_HR: case O_R_UPPER: s.plan_feature_off = v.on; return true;
    case O_HS: r->protocol.shared_memory_off = v.on; return true;
    case O_HX: s.thread_mode = v.on; return true;
    case O_HZ:
      if (v.on) s.request_log_level = 2;
      return true;
    case O_I: case O_TI:
      // The field has 16 bits, so the range is checked before the narrowing cast.
      if (v.number < 0 || v.number > INT16_MAX) return false;
      r->protocol.idle_timeout = int16_t(v.number);
      return true;
    case O_IQ: replace_text(&s.component_text, v.text); return true;
    case O_M:
      if (v.on) flags_all(r, DBF_TRUNCATE_LOG, 0);
      return true;
    case O_N: {
      // The server name can be given once, and a repeat is refused even with the same text. Path
      // separators are not allowed in it.
      if (s.name_given) return false;
      if (v.text == nullptr || v.text[0] == '\0' || std::strpbrk(v.text, "/\\") != nullptr) return false;
      replace_text(&s.server_name, v.text);
      // A name that is too long is cut and reported, not refused. The pointer is still null if the
      // copy failed; the parser tests that at the end and reports no memory.
      if (s.server_name != nullptr && std::strlen(s.server_name) > SRV_NAME_MAX) {
        s.server_name[SRV_NAME_MAX] = '\0';
        show_numbered_u(MSG_SRV_NAME_CUT, SRV_NAME_MAX);
      }
      s.name_given = 1;
      return true;
    }
    case O_O: replace_text(&c.trace_file_name, v.text); return true;
    case O_OS: s.trace_size_limit = opts_parse_size(v.text, &status, 0); return status == 0;
    case O_P:
      if (v.number < 300 || v.number > 16000) return false;
      r->protocol.packet_size = uint16_t(v.number);
      return true;
    case O_PC: s.compression_allowed = v.on; return true;
    case O_PT:
      if (v.number < 1 || v.number > 16000) return false;
      s.compression_threshold = uint32_t(v.number);
      return true;
    case O_Q:
      if (v.on) flags_all(r, DBF_QUIET, 0);
      return true;
    case O_QP: s.catalog_recording_off = 1; return true;
    case O_R:
      if (v.on) flags_all(r, DBF_READ_ONLY, DBF_WRITE_A | DBF_WRITE_B);
      return true;
    case O_SB:
      if (v.number != 0 && v.number != 1) return false;
      r->protocol.discovery_mode = uint32_t(v.number);
      return true;
    case O_SC:
      // Turning the socket layer off also turns shared memory off and forces named pipes, so this
      // one option changes three settings.
      if (v.on) {
        s.socket_layer_off = 1;
        r->protocol.shared_memory_off = 1;
        r->protocol.forced_named_pipes = 1;
      }
      return true;
    case O_T: case O_TQ: {
      if (ps.stop_time_given++ != 0) return false;
      // 0 stands for an unreadable or absent time, so it cannot be used as a stop time.
      DateTime32 when = v.text != nullptr ? date_parse_default(v.text, nullptr) : 0;
      if (when == 0) {
        show_numbered(MSG_SRV_STOP_TIME_BAD, v.text != nullptr ? v.text : "");
        return false;
      }
      const uint32_t now = opts_now();
      // A time before now is moved on by 1440, once. With now at 10000, 9500 becomes 10940 and
      // passes, while 8000 becomes 9440 and is refused. A time equal to now is accepted as it is.
      if (when < now) when += 1440;
      if (when < now) {
        show_numbered(MSG_SRV_STOP_TIME_PAST, v.text);
        return false;
      }
      c.stop_time = when;
      return true;
    }
    case O_TL:
      if (v.number < 0 || v.number > INT16_MAX) return false;
      r->protocol.liveness_timeout = int16_t(v.number);
      return true;
    case O_TMF: s.coordinator_tolerant = v.on; return true;
    case O_TMT: s.coordinator_timeout = v.number; return true;
    case O_U:
      if (v.on) flags_all(r, DBF_UNCONDITIONAL, 0);
      return true;
    case O_V: case O_V2:
      return true;  // handled before the options are applied
    case O_X: {
      char message[COMM_LINE_SIZE] = {};
      // The links text is checked before it is stored, so an unusable one ends in the usage text
      // naming the option.
      if (v.text == nullptr || v.text[0] == '\0' || !comm_validate_links_text(v.text, message)) return false;
      replace_text(&s.links_text, v.text);
      return true;
    }
    case O_Y: return true;  // a service process of the other family: nothing on Linux
    case O_Z: case O_Z_UPPER:
      // The setting exists in both the server and the protocol settings, and the two are kept
      // equal.
      s.diagnostics = v.on;
      r->protocol.diagnostics = v.on;
      return true;
    case O_ZL: s.statement_capture = 1; return true;
    case O_ZO: replace_text(&c.request_log_name, v.text); return true;
    case O_ZR: {
      if (v.text == nullptr) return false;
      // Writes the same level as -hz, so the one applied last counts. The keyword is compared
      // without regard to case.
      for (const SrvLevelKeyword* k = SRV_REQUEST_LOG_KEYWORDS; k->keyword != nullptr; ++k) {
        if (strcasecmp(k->keyword, v.text) == 0) {
          s.request_log_level = k->level;
          return true;
        }
      }
      return false;
    }
    case O_ZS: {
      uint64_t bytes = opts_parse_size(v.text, &status, 0);
      // The limit is stored in 32 bits, so anything above 4294967295 bytes is refused instead of
      // being cut.
      if (status != 0 || bytes > 0xFFFFFFFFull) return false;
      c.request_log_size_limit = uint32_t(bytes);
      return true;
    }
  }
  return false;
}

// Changes one database's entry, which already carries the server-wide flags. -ek, -ekf and -ekd
// all fill key_text, so the last one applied supplies the key.
bool apply_database_option(StartupDatabaseEntry* e, int code, const OptionValue& v) {
  switch (code) {
    case D_EK:
      if (v.text == nullptr || v.text[0] == '\0') return false;
      // The earlier key is overwritten in memory before it is released, which replace_text would
      // not do.
      free_secret(&e->key_text);
      e->key_text = dup(v.text);
      return true;
    case D_EKF: {
      if (v.text == nullptr) return false;
      char* key = read_key_file(v.text);
      if (key == nullptr) {
        show_numbered(MSG_SRV_KEY_SOURCE_FAILED, v.text);
        return false;
      }
      free_secret(&e->key_text);
      e->key_text = key;
      return true;
    }
    case D_EKD: {
      // A descriptor the launching process passed down (never 0 to 2).
      char* key = v.number > 2 ? read_key_descriptor(v.number) : nullptr;
      if (key == nullptr) {
        char shown[32];
        std::snprintf(shown, sizeof shown, "descriptor %d", v.number);
        show_numbered(MSG_SRV_KEY_SOURCE_FAILED, shown);
        return false;
      }
      free_secret(&e->key_text);
      e->key_text = key;
      return true;
    }
    // The entry starts with the server's -ep setting; the database's own switch overrides it in
    // either direction.
    case D_EP: e->prompt_for_key = v.on; return true;
    case D_M:
      if (v.on) e->open_flags |= DBF_TRUNCATE_LOG;
      return true;
    case D_N:
      if (v.text == nullptr || v.text[0] == '\0') return false;
      replace_text(&e->database_name, v.text);
      return true;
    case D_R:
      // The write bits may have come from entry 0, so they are taken away along with setting
      // read-only.
      if (v.on) e->open_flags = (e->open_flags | DBF_READ_ONLY) & ~(DBF_WRITE_A | DBF_WRITE_B);
      return true;
    case D_CR: e->make_when_absent = v.on; return true;
    case D_LT:
      if (v.on) e->open_flags |= DBF_ROW_LOCK_TABLE;
      return true;
    case D_ES:
      if (v.on) e->open_flags |= DBF_ESTIMATE_CACHE;
      return true;
  }
  return false;
}

// The argument text of given option i, for the usage line ("-name value").
void option_argument_text(const OptDesc& d, const OptionValue& v, char* buffer, size_t size) {
  if (d.kind == OPT_KIND_SWITCH) std::snprintf(buffer, size, "-%s", d.name);
  else if (d.kind == OPT_KIND_INTEGER) std::snprintf(buffer, size, "-%s %d", d.name, v.number);
  else std::snprintf(buffer, size, "-%s %s", d.name, v.text != nullptr ? v.text : "");
}

// Builds a record with every default in place before the first option is applied. It holds
// pointers into itself, such as context.protocol, so it has to stay at its address.
StartupRecord* record_new() {
  auto* r = new (std::nothrow) StartupRecord();
  if (r == nullptr) return nullptr;
  startup_context_set_defaults(&r->context);
  r->context.argument_zero = SRV_ARGUMENT_ZERO;
  comm_protocol_settings_defaults(&r->protocol);
  r->context.protocol = &r->protocol;
  // Taken from malloc because entry_grow resizes the array with realloc. Entry 0 is not a
  // database: it collects the flags that server options set.
  r->entries = static_cast<StartupDatabaseEntry*>(std::malloc(sizeof(StartupDatabaseEntry)));
  if (r->entries == nullptr) {
    // srv_free_startup_context reads entry 0 without a test, so it cannot be used while there is
    // no array.
    delete r;
    return nullptr;
  }
  new (&r->entries[0]) StartupDatabaseEntry();
  r->entries[0].open_flags = DBF_DEFAULTS;
  const int processors = plat_processor_count();
  // A processor count of zero or less counts as one, so the worker numbers derived from it stay
  // positive.
  r->settings.processors_used = processors > 0 ? uint32_t(processors) : 1;
  r->settings.completion_workers = r->settings.processors_used + 1;
  return r;
}

// The common way out for a refused line: stores the status, releases everything and gives null.
// Callers often pass opts_show_usage(...) as the value, and that call runs before the parser is
// destroyed.
StartupRecord* refuse(StartupRecord* r, OptionParser* parser, int* status, int value) {
  *status = value;
  if (parser != nullptr) cmdl_parser_destroy(parser);
  srv_free_startup_context(r);
  return nullptr;
}

}  // namespace

// A null function restores date_now.
void test_opts_set_clock(uint32_t (*now)()) { g_opts_clock = now; }

// Reads decimal digits and an optional unit into bytes. "64m" gives 67108864. A null or empty text
// gives 0 with a good status; an overflow or an unknown unit gives 0 with SRV_START_USAGE, so
// callers must test the status and not the value.
uint64_t opts_parse_size(const char* text, int* status, uint64_t total) {
  *status = 0;
  if (text == nullptr || text[0] == '\0') return 0;
  uint64_t value = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Tested before the multiplication, with 9 taken off for the largest digit, so value * 10 +
    // digit cannot wrap.
    if (value > (UINT64_MAX - 9) / 10) {
      *status = SRV_START_USAGE;
      return 0;
    }
    value = value * 10 + uint64_t(*p - '0');
  }
  auto scaled = [&](uint64_t unit) -> uint64_t {
    // Dividing the maximum by the unit shows an overflow without causing one.
    if (value > UINT64_MAX / unit) {
      *status = SRV_START_USAGE;
      return 0;
    }
    return value * unit;
  };
  switch (*p) {
    // A bare number below 10000 counts as kilobytes and a larger one as bytes: 9999 gives
    // 10238976, but 10000 gives 10000.
    case '\0': return value < 10000 ? value * 1024 : value;
    case 'k': case 'K': return scaled(1024);
    case 'm': case 'M': return scaled(1048576);
    case 'g': case 'G': return scaled(1073741824);
    case 'p': case 'P': case '%':
      // Whole hundreds and the remainder are scaled apart, so a large total does not overflow. For
      // 50 percent of 1050 this gives 10 * 50 + 50 * 50 / 100 = 525. Above 100 percent, or with a
      // total of 0, the text is refused.
      if (total != 0 && value <= 100) return total / 100 * value + total % 100 * value / 100;
      break;
    default: break;
  }
  *status = SRV_START_USAGE;
  return 0;
}

// Fills the buffer with the refused option, if any, and then the usage rows. Returns the length
// without the terminator, which is in place after every row.
size_t opts_usage_text(const char* option_text, char* buffer, size_t size) {
  size_t used = 0;
  auto append = [&](const char* line) {
    size_t n = std::strlen(line);
    // The 2 covers the line end and the terminator. A shorter row after a skipped one may still be
    // added.
    if (used + n + 2 > size) return;  // a row that no longer fits is left out
    std::memcpy(buffer + used, line, n);
    used += n;
    buffer[used++] = '\n';
    buffer[used] = '\0';
  };
  if (size == 0) return 0;
  buffer[0] = '\0';
  char line[512];
  if (option_text != nullptr) {
    msg_format(MSG_SRV_OPTION_REFUSED, line, sizeof line, option_text);
    append(line);
  }
  for (MessageNumber n = MSG_SRV_USAGE_FIRST; n <= MSG_SRV_USAGE_LAST; ++n) {
    if (msg_get_text(n, line, sizeof line) <= 0) break;
    // A row that does not begin with a space starts a new group and gets an empty line before it,
    // except the first row of all.
    if (n != MSG_SRV_USAGE_FIRST && line[0] != ' ') append("");
    append(line);
  }
  return used;
}

// Returns SRV_START_USAGE whether or not it prints, so callers can pass the result straight on as
// the status.
int opts_show_usage(const char* option_text) {
  if (g_startup_handshake != nullptr) return SRV_START_USAGE;
  // One buffer shared by all calls, so two tasks must not be in here at once.
  static char text[8192];
  opts_usage_text(option_text, text, sizeof text);
  std::fputs(text, stdout);
  std::fflush(stdout);
  return SRV_START_USAGE;
}

// Replaces the whole list. The old entries go first, so a null or empty text is the way to clear
// it, with a result of 0. Otherwise 1 means that every item was understood.
int srv_set_encryption_kinds(ServerOptionSettings* s, const char* text) {
  while (!list_is_empty(&s->encryption_list)) {
    auto* e = static_cast<CommEncryptionEntry*>(s->encryption_list.next);
    list_node_unlink(e);
    std::free(e->parameters);
    delete e;
  }
  s->encryption_kinds = 0;
  if (text == nullptr || text[0] == '\0') return 0;
  ListNode items;
  if (kvlist_parse(text, &items) != KVLIST_OK) return 0;
  bool ok = true;
  auto add = [&](uint32_t kind, uint32_t bit, const char* parameters) {
    auto* e = new (std::nothrow) CommEncryptionEntry();
    if (e == nullptr) {
      ok = false;
      return;
    }
    e->kind = kind;
    e->parameters = dup(parameters);  // the C heap: parsing runs before the manager exists
    list_insert_before(&s->encryption_list, e);
    s->encryption_kinds |= bit;
  };
  for (ListNode* n = items.next; ok && n != &items; n = n->next) {
    auto* item = static_cast<KeyValueItem*>(n);
    if (strcasecmp(item->name, SRV_ENCRYPTION_ALL_KEYWORD) == 0) {
      // The keyword for all kinds adds every row of the table without parameters and ends the
      // loop, so items after it are not looked at.
      for (const SrvEncryptionKeyword* k = SRV_ENCRYPTION_KEYWORDS; k->keyword != nullptr; ++k)
        add(k->kind, k->bit, nullptr);
      break;
    }
    const SrvEncryptionKeyword* found = nullptr;
    for (const SrvEncryptionKeyword* k = SRV_ENCRYPTION_KEYWORDS; k->keyword != nullptr; ++k)
      if (strcasecmp(k->keyword, item->name) == 0) found = k;
    if (found == nullptr) {
      ok = false;
      break;
    }
    // Only an entry of kind 2 keeps the arguments written with its item; the other kinds get null.
    add(found->kind, found->bit, found->kind == 2 ? item->arguments : nullptr);
  }
  kvlist_clear(&items);
  if (!ok) {
    // Clears what was added before the failing item, so a failure leaves no kinds instead of half
    // a list. The inner call returns right after clearing, because its text is null.
    srv_set_encryption_kinds(s, nullptr);
    return 0;
  }
  return 1;
}

void opts_parse_test_list(ServerOptionSettings* s, const char* text, uint32_t value) {
  if (text == nullptr) return;
  // strtok_r writes into its input, so it works on a copy. The items point into that copy, which
  // is why it is freed only at the end.
  char* copy = dup(text);
  if (copy == nullptr) return;
  char* items[64];
  int n = 0;
  char* save = nullptr;
  // At most 64 items are taken and the rest are ignored. strtok_r skips empty items between
  // commas.
  for (char* item = strtok_r(copy, ",", &save); item != nullptr && n < 64; item = strtok_r(nullptr, ",", &save)) {
    while (*item == ' ') ++item;
    items[n++] = item;
  }
  for (int i = 0; i < n; ++i) {
    // The position in the keyword list selects the setting, so its first two keywords have a fixed
    // order. Items that match nothing are passed over.
    int k = keyword_index(SRV_TEST_LIST_KEYWORDS, items[i]);
    if (k == 0) {
      s->test_flag = value;
    } else if (k == 1) {
      s->alt_path_enabled = value;
      // The period is 1 unless a number follows: the second keyword followed by ",5" gives 5, and
      // that item is then skipped.
      s->alt_path_period = 1;
      // A following element that begins with a digit 1 to 9 is the period.
      if (i + 1 < n && items[i + 1][0] >= '1' && items[i + 1][0] <= '9') {
        s->alt_path_period = uint32_t(std::strtoul(items[i + 1], nullptr, 10));
        ++i;
      }
    }
  }
  std::free(copy);
}

// Overwrites the entry without freeing what it held, so it is meant for a new or already released
// entry. The file name is a trimmed copy that the entry owns.
void srv_dbentry_init(StartupDatabaseEntry* e, const char* file_name, uint32_t flags) {
  *e = StartupDatabaseEntry();
  e->file_name = str_trim_dup(file_name);
  e->open_flags = flags;
}

void srv_dbentry_free(StartupDatabaseEntry* e) {
  if (e == nullptr) return;
  // The file name comes from str_trim_dup and goes back through mem_free, while the database name
  // is a malloc copy. The two releases must not be swapped.
  mem_free(e->file_name);
  e->file_name = nullptr;
  std::free(e->database_name);
  e->database_name = nullptr;
  free_secret(&e->key_text);
  e->file = nullptr;  // the database start closes what it opened
}

// Applies option text for one database, with only -m, -n and -r known. Returns 1 when accepted,
// including for a null text, and 0 when refused or out of memory.
int srv_dbentry_parse_options(const char* text, StartupDatabaseEntry* e) {
  if (text == nullptr) return 1;
  char** words = nullptr;
  int count = 0;
  if (cmdl_split_words(text, &words, &count) == 0) return 0;
  int result = 0;
  if (count <= 19) {
    // The parser reads from element 1: put a program name in front.
    char** vector = static_cast<char**>(std::malloc(sizeof(char*) * size_t(count + 2)));
    if (vector != nullptr) {
      vector[0] = const_cast<char*>(SRV_ARGUMENT_ZERO);
      // Only the pointers are copied, so the words still belong to `words` and have to outlive the
      // use of the option values below.
      for (int i = 0; i < count; ++i) vector[i + 1] = words[i];
      vector[count + 1] = nullptr;
      OptionParser* parser = cmdl_parser_create();
      // Without words there is nothing to parse, and the text counts as accepted.
      int at = count == 0 ? 0 : cmdl_parse(parser, count + 1, vector, tables().runtime_db, nullptr);
      // A word that is not an option is refused, because the entry already has its file name. The
      // entry is changed only after the whole text has parsed.
      result = at == 0 && cmdl_positional_count(parser) == 0 ? 1 : 0;
      for (int i = 0; result == 1 && i < cmdl_given_count(parser); ++i) {
        int row = 0, db = 0;
        const OptionValue* v = nullptr;
        cmdl_given_at(parser, i, &row, &db, &v);
        if (row == 0 && v->on) e->open_flags |= DBF_TRUNCATE_LOG;
        if (row == 1) replace_text(&e->database_name, v->text);
        if (row == 2 && v->on) e->open_flags = (e->open_flags | DBF_READ_ONLY) & ~(DBF_WRITE_A | DBF_WRITE_B);
      }
      cmdl_parser_destroy(parser);
      std::free(static_cast<void*>(vector));
    }
  }
  cmdl_free_arguments(words, &count);
  return result;
}

// Releases the record and everything it owns; null is accepted. argument_zero is left alone
// because it points to a constant text.
void srv_free_startup_context(StartupRecord* r) {
  if (r == nullptr) return;
  StartupContext& c = r->context;
  std::free(c.recovery_file_name);
  std::free(c.trace_file_name);
  std::free(c.charset_name);
  std::free(c.request_log_name);
  std::free(r->protocol.comm_log_directory);
  // Runs from 0 to database_count inclusive, because entry 0 exists in addition to the counted
  // databases.
  for (uint32_t i = 0; i <= c.database_count; ++i) srv_dbentry_free(&r->entries[i]);
  std::free(static_cast<void*>(r->entries));
  ServerOptionSettings& s = r->settings;
  std::free(s.opt_log_file);
  std::free(s.large_memory_file);
  std::free(s.component_text);
  std::free(s.links_text);
  std::free(s.server_name);
  srv_set_encryption_kinds(&s, nullptr);
  delete r;
}

// Returns a record that the caller releases with srv_free_startup_context, or null with the reason
// in `*status`. Server options are applied first, then the databases with their own options, then
// checks and defaults that depend on the whole line.
StartupRecord* opts_parse_command_line(int count, char** vector, int* status) {
  *status = SRV_START_OK;
  prescan_handshake(count, vector);

  // Exactly one argument "?" (or -? or /?): the usage.
  if (count == 2 && vector[1] != nullptr &&
      (std::strcmp(vector[1], "?") == 0 || std::strcmp(vector[1], "-?") == 0 || std::strcmp(vector[1], "/?") == 0)) {
    *status = opts_show_usage(nullptr);
    return nullptr;
  }
  StartupRecord* r = record_new();
  if (r == nullptr) {
    *status = SRV_START_NO_MEMORY;
    return nullptr;
  }
  OptionParser* parser = cmdl_parser_create();
  int at = cmdl_parse(parser, count, vector, tables().server, tables().database);
  // -1 points to no argument, so the usage is shown without a refused option.
  if (at == -1) return refuse(r, parser, status, opts_show_usage(nullptr));
  if (at > 0) {
    const CmdlError* why = cmdl_parse_error(parser);
    if (why->kind != CMDL_ERR_NONE) {
      char reason[300];
      cmdl_error_text(why, reason, sizeof reason);
      show_numbered(MSG_SRV_ARGUMENTS_REFUSED, reason);
    }
    // The argument concerned: from the expanded list when it exists there.
    const char* argument = at < count ? vector[at] : nullptr;
    return refuse(r, parser, status, opts_show_usage(argument != nullptr ? argument : ""));
  }

  // -v: the version text, then the end.
  Parse ps{r};
  const int given = cmdl_given_count(parser);
  for (int i = 0; i < given; ++i) {
    int row = 0, db = 0;
    const OptionValue* v = nullptr;
    cmdl_given_at(parser, i, &row, &db, &v);
    // A row number means a server option only when db is negative; for a database option the same
    // number would index the other table. This pass comes before any option is applied, so -v
    // works even beside a value that would be refused.
    if (db < 0 && (kServerOptions[row].code == O_V || kServerOptions[row].code == O_V2) && v->on) {
      if (g_startup_handshake == nullptr) {
        std::puts(SRV_VERSION_TEXT);
        std::fflush(stdout);
      }
      // Showing the version ends the start in the same way as showing the usage.
      return refuse(r, parser, status, SRV_START_USAGE);
    }
  }

  // Databases: one entry per positional argument, flags from entry 0 as it stands once the
  // server options are applied; so server options go first.
  const int databases = cmdl_positional_count(parser);
  for (int i = 0; i < given; ++i) {
    int row = 0, db = 0;
    const OptionValue* v = nullptr;
    cmdl_given_at(parser, i, &row, &db, &v);
    if (db >= 0) continue;
    if (!apply_server_option(ps, kServerOptions[row].code, *v)) {
      char text[300];
      option_argument_text(kServerOptions[row], *v, text, sizeof text);
      return refuse(r, parser, status, opts_show_usage(text));
    }
  }
  for (int d = 0; d < databases; ++d) {
    if (r->context.database_count + 1 > SRV_MAX_DATABASES) {
      show_numbered_u(MSG_SRV_TOO_MANY_DATABASES, SRV_MAX_DATABASES);
      return refuse(r, parser, status, SRV_START_REFUSED_LINE);
    }
    // The new entry's address is taken only after this call, since the array may have moved.
    if (!entry_grow(r)) return refuse(r, parser, status, SRV_START_NO_MEMORY);
    StartupDatabaseEntry* e = &r->entries[r->context.database_count + 1];
    // The flags are copied, so the database's own options below change this entry alone.
    srv_dbentry_init(e, cmdl_positional(parser, d), r->entries[0].open_flags);
    e->prompt_for_key = r->settings.key_prompt;
    // Counted before its options are applied, so that a refusal below also releases this entry's
    // file name and key.
    ++r->context.database_count;
    for (int i = 0; i < given; ++i) {
      int row = 0, db = 0;
      const OptionValue* v = nullptr;
      cmdl_given_at(parser, i, &row, &db, &v);
      if (db != d) continue;
      if (!apply_database_option(e, kDatabaseOptions[row].code, *v)) {
        char text[300];
        // A key never reaches the usage text.
        if (int(kDatabaseOptions[row].code) == D_EK) std::snprintf(text, sizeof text, "-ek");
        else option_argument_text(kDatabaseOptions[row], *v, text, sizeof text);
        return refuse(r, parser, status, opts_show_usage(text));
      }
    }
  }
  // The texts needed later were copied into the record, so the parser can go. From here on refuse
  // gets null for it.
  cmdl_parser_destroy(parser);
  parser = nullptr;

  // Entry 0 shows whether -a or -f was given. Recovery needs exactly one database, so none is
  // refused as well as two.
  if ((r->entries[0].open_flags & DBF_RECOVERY) != 0 && r->context.database_count != 1) {
    show_numbered(MSG_SRV_RECOVERY_ONE_DATABASE, "");
    return refuse(r, nullptr, status, SRV_START_USAGE);
  }
  // Without -e or -ec the default kinds apply. This has to wait until all options are read, since
  // it would otherwise replace a list that was given.
  if (r->settings.encryption_kinds == 0) srv_set_encryption_kinds(&r->settings, SRV_DEFAULT_ENCRYPTION_KINDS);
  // Points into the same record, so the list lives exactly as long as the protocol settings that
  // use it.
  r->protocol.encryption_kinds = &r->settings.encryption_list;
  ServerOptionSettings& s = r->settings;
  if (s.completion_workers < 1) s.completion_workers = 1;
  if (s.completion_workers < s.processors_used) s.completion_workers = s.processors_used;

  // Without -n the server is named after the first database: its own -n name if given, otherwise
  // its file name without directory and extension. With no database there is nothing to derive a
  // name from, and the line is refused.
  if (!s.name_given) {
    if (r->context.database_count == 0) {
      show_numbered(MSG_SRV_NO_NAME, "");
      return refuse(r, nullptr, status, SRV_START_USAGE);
    }
    const StartupDatabaseEntry& first = r->entries[1];
    s.server_name = first.database_name != nullptr ? dup(first.database_name) : base_name_of(first.file_name);
    // A derived name is cut to the same limit as a given one, but without a message.
    if (s.server_name != nullptr && std::strlen(s.server_name) > SRV_NAME_MAX) s.server_name[SRV_NAME_MAX] = '\0';
  }
  // Covers a failed copy of a given name as well as of a derived one.
  if (s.server_name == nullptr) return refuse(r, nullptr, status, SRV_START_NO_MEMORY);
  return r;
}
