// The server's command-line parser: every option code against the start-up record, the
// protocol settings and the database entries, the refusals (each ends with the usage and
// status 255), sizes, repeated options, the database options and the usage text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "catalog/database_flags.h"
#include "comm/negotiation.h"
#include "host/command_line_options.h"
#include "platform/sysinfo.h"
#include "runtime/message_catalog.h"
#include "server/startup_registry.h"
#include "values/date_time.h"

namespace command_line_options_test {

// Parses the words (element 0 added) and answers the record (null on refusal) and status.
struct Parsed {
  // Parsed owns the record and frees it when it goes out of scope, also after a failed ASSERT.
  // Copying a Parsed would free the record twice.
  StartupRecord* record = nullptr;
  // Starts at -1, a value no test expects, so a parser that leaves the status unset fails the
  // comparison with 0, 1 or 255.
  int status = -1;
  ~Parsed() { srv_free_startup_context(record); }
};

// The argument words die when this function returns, yet the tests read the record's texts
// afterwards, so those texts must not point into the words.
void parse(const std::vector<std::string>& words, Parsed* out) {
  std::vector<std::string> copy(words);
  std::vector<char*> vector;
  vector.push_back(const_cast<char*>(SRV_ARGUMENT_ZERO));
  // The pointers are taken once copy is complete; adding a word to copy after this could move the
  // strings and leave the pointers dangling.
  for (auto& w : copy) vector.push_back(w.data());
  vector.push_back(nullptr);
  // The closing null is not counted: the words -n and s give four elements and an argument count
  // of 3.
  out->record = opts_parse_command_line(int(vector.size() - 1), vector.data(), &out->status);
}

class OptionsTest : public ::testing::Test {
 protected:
  // The message catalog is opened once for the tests that use this fixture. The plain TEST cases
  // for sizes and run-time options do not go through it.
  static void SetUpTestSuite() { msg_catalog_open(nullptr, nullptr, nullptr); }
  static void TearDownTestSuite() { msg_catalog_close(); }
  // The handshake text and the clock hook are globals that would otherwise carry over into the
  // next test. Setting the pointer to null keeps a later free harmless.
  void TearDown() override {
    std::free(g_startup_handshake);
    g_startup_handshake = nullptr;
    test_opts_set_clock(nullptr);
  }
};

// One row of the table of accepted options: the words without element 0, and a check that runs
// only once a record exists.
struct AcceptCase {
  const char* name;
  std::vector<std::string> words;
  std::function<void(const StartupRecord&)> check;
};

// Each row is parsed into a fresh record, so options of one row cannot influence another. Within a
// row the order of the words counts, because a later option can replace or undo an earlier one.
TEST_F(OptionsTest, EveryAcceptedOptionSetsItsField) {
  // The 25p row is compared with this amount divided by 4 in whole numbers, so the parser has to
  // round its percentage down in the same way.
  const uint64_t memory = plat_total_physical_memory();
  const std::vector<AcceptCase> cases = {
      {"cache sizes", {"-n", "s", "-c", "8000", "-ch", "20000", "-cl", "8m", "-ca", "0"},
       [](const StartupRecord& r) {
         // A bare number below 10000 counts kilobytes, a larger one bytes: 8000 becomes 8192000,
         // while 20000 on the next line stays 20000.
         EXPECT_EQ(r.context.cache_initial_bytes, 8000u * 1024);
         EXPECT_EQ(r.context.cache_max_bytes, 20000u);
         EXPECT_EQ(r.context.cache_min_bytes, 8388608u);
         EXPECT_EQ(r.context.dynamic_cache, 0u);
       }},
      {"cache percent", {"-n", "s", "-c", "25p"},
       [memory](const StartupRecord& r) { EXPECT_EQ(r.context.cache_initial_bytes, memory / 4); }},
      {"address cap and large memory", {"-n", "s", "-cm", "1g", "-cw"},
       [](const StartupRecord& r) {
         EXPECT_EQ(r.context.address_space_cap, 1073741824u);
         EXPECT_EQ(r.context.large_memory_cache, 1u);
       }},
      {"charset, ct off, trace", {"-n", "s", "-cp", "utf8", "-ct-", "-o", "/tmp/t.log", "-os", "64k"},
       [](const StartupRecord& r) {
         EXPECT_STREQ(r.context.charset_name, "utf8");
         // The trailing minus of -ct- switches the setting off; without the option it is 1, as the
         // defaults row shows.
         EXPECT_EQ(r.context.ct_switch, 0u);
         EXPECT_STREQ(r.context.trace_file_name, "/tmp/t.log");
         EXPECT_EQ(r.settings.trace_size_limit, 65536u);
       }},
      {"defaults", {"-n", "s"},
       [](const StartupRecord& r) {
         // Entry 0 is no database but the template whose flags the database entries start from.
         // The databases themselves begin at entry 1.
         EXPECT_EQ(r.entries[0].open_flags, DBF_DEFAULTS);
         EXPECT_EQ(r.context.ct_switch, 1u);
         EXPECT_EQ(r.context.dynamic_cache, 1u);
         EXPECT_EQ(r.context.integer_setting, 0x4000u);
         EXPECT_EQ(r.protocol.idle_timeout, 240);
         // -1 stays when -tl is absent. It cannot be confused with a given 0, and a negative value
         // such as -5 is refused on the command line.
         EXPECT_EQ(r.protocol.liveness_timeout, -1);
         EXPECT_EQ(r.protocol.discovery_mode, 255u);
         EXPECT_EQ(r.settings.stop_engine_rule, 0);
         EXPECT_EQ(r.settings.encryption_kinds, 1u | 2u);  // the default list
         // The number of completion workers is raised to the number of processors when it is
         // lower: -gt 4 with -gx 1 gives 4, while -gt 2 with -gx 6 keeps 6.
         EXPECT_GE(r.settings.completion_workers, r.settings.processors_used);
       }},
      {"flags b d gf u m", {"-n", "s", "-b", "-d", "-gf", "-u", "-m"},
       [](const StartupRecord& r) {
         // Three bits are added and up to four default bits removed. The mask is applied last, so
         // the removed bits must be absent even if DBF_DEFAULTS holds them.
         EXPECT_EQ(r.entries[0].open_flags, (DBF_DEFAULTS | DBF_BULK | DBF_UNCONDITIONAL | DBF_TRUNCATE_LOG) &
                                                ~(DBF_WRITE_A | DBF_WRITE_B | DBF_DIRECT_IO | DBF_CHECKSUM_DEFAULT));
       }},
      {"flags di d0 ga ho", {"-n", "s", "-d", "-di", "-d0", "-ga", "-ho"},
       [](const StartupRecord& r) {
         // DBF_DEFAULTS comes out whole although -d is among the words, so -di after -d must leave
         // no default bit cleared.
         EXPECT_EQ(r.entries[0].open_flags, DBF_DEFAULTS | DBF_D0 | DBF_STOP_WITH_LAST | DBF_O_FLAG);
       }},
      {"quiet hidden read-only", {"-n", "s", "-Q", "-r"},
       [](const StartupRecord& r) {
         // -Q sets both the quiet and the hidden bit, where -q in the next row sets quiet alone.
         // -r adds the read-only bit and also takes away both write bits.
         EXPECT_EQ(r.entries[0].open_flags,
                   (DBF_DEFAULTS | DBF_QUIET | DBF_HIDDEN | DBF_READ_ONLY) & ~(DBF_WRITE_A | DBF_WRITE_B));
       }},
      {"q only quiet", {"-n", "s", "-q"},
       [](const StartupRecord& r) { EXPECT_EQ(r.entries[0].open_flags, DBF_DEFAULTS | DBF_QUIET); }},
      {"rules", {"-n", "s", "-gd", "all", "-gk", "NONE", "-gl", "dba", "-gu", "owner", "-gb", "idle"},
       [](const StartupRecord& r) {
         // The rule words become numbers: all is 2, none 1, dba 0 and owner 3. The upper-case NONE
         // shows that a rule word need not be in lower case.
         EXPECT_EQ(r.settings.stop_database_rule, 2);
         EXPECT_EQ(r.settings.stop_engine_rule, 1);
         EXPECT_EQ(r.settings.load_rule, 0);
         EXPECT_EQ(r.settings.utility_rule, 3);
         EXPECT_EQ(r.settings.priority_class, 0x40u);
       }},
      {"empty rule keeps the default", {"-n", "s", "-gk", "", "-gb", ""},
       [](const StartupRecord& r) {
         // An empty value is accepted here and changes nothing. That is not a general rule: the
         // refusal table has an empty -ec value ending with 255.
         EXPECT_EQ(r.settings.stop_engine_rule, 0);
         EXPECT_EQ(r.settings.priority_class, 0u);
       }},
      {"integers", {"-n", "s", "-gc", "7", "-ge", "5", "-gm", "3", "-gn", "9", "-gr", "4", "-gs", "100", "-gt", "2",
                    "-gx", "6"},
       [](const StartupRecord& r) {
         EXPECT_EQ(r.settings.builtin_option_2, 7);
         EXPECT_EQ(r.context.integer_setting, 5u);
         EXPECT_EQ(r.settings.connection_limit, 3);
         EXPECT_EQ(r.settings.worker_count, 9);
         EXPECT_EQ(r.settings.builtin_option_11, 4);
         // -gs stores its number as given, while -gsb takes bytes and stores a quarter of them:
         // the next row turns 4000 into 1000.
         EXPECT_EQ(r.settings.task_stack_setting, 100);
         EXPECT_EQ(r.settings.processors_used, 2u);
         // Six is above the two processors set by -gt, so the value is kept and not raised.
         EXPECT_EQ(r.settings.completion_workers, 6u);
       }},
      {"stack in bytes", {"-n", "s", "-gsb", "4000"},
       [](const StartupRecord& r) { EXPECT_EQ(r.settings.task_stack_setting, 1000); }},
      {"completion workers at least the processors", {"-n", "s", "-gt", "4", "-gx", "1"},
       [](const StartupRecord& r) { EXPECT_EQ(r.settings.completion_workers, 4u); }},
      {"page size, the later wins", {"-n", "s", "-gp", "2048", "-gp", "4096"},
       [](const StartupRecord& r) { EXPECT_EQ(r.context.page_shift, 12u); }},
      {"protocol", {"-n", "s", "-p", "300", "-ti", "0", "-tl", "60", "-sb", "1", "-hs", "-hD", "/tmp/cap", "-z"},
       [](const StartupRecord& r) {
         // 300 is the smallest packet size accepted; 299 is among the refused values.
         EXPECT_EQ(r.protocol.packet_size, 300u);
         // Zero is a value of its own and must replace the default of 240, not be taken for a
         // missing setting.
         EXPECT_EQ(r.protocol.idle_timeout, 0);
         EXPECT_EQ(r.protocol.liveness_timeout, 60);
         EXPECT_EQ(r.protocol.discovery_mode, 1u);
         EXPECT_EQ(r.protocol.shared_memory_off, 1u);
         EXPECT_STREQ(r.protocol.comm_log_directory, "/tmp/cap");
         // One -z sets two fields, the protocol's and the server's, so code that changes one has
         // to keep the other in step.
         EXPECT_EQ(r.protocol.diagnostics, 1u);
         EXPECT_EQ(r.settings.diagnostics, 1u);
       }},
      {"packet size upper limit, idle", {"-n", "s", "-p", "16000", "-i", "30"},
       [](const StartupRecord& r) {
         // 16000 is the largest packet size accepted; 16001 is refused.
         EXPECT_EQ(r.protocol.packet_size, 16000u);
         // -i writes the same field as -ti in the row before.
         EXPECT_EQ(r.protocol.idle_timeout, 30);
       }},
      {"socket layer off", {"-n", "s", "-sc"},
       [](const StartupRecord& r) {
         // The single option -sc sets all three fields: with the socket layer off, shared memory
         // is off and named pipes are forced.
         EXPECT_EQ(r.settings.socket_layer_off, 1u);
         EXPECT_EQ(r.protocol.shared_memory_off, 1u);
         EXPECT_EQ(r.protocol.forced_named_pipes, 1u);
       }},
      {"compression", {"-n", "s", "-pc", "-pt", "16000"},
       [](const StartupRecord& r) {
         EXPECT_EQ(r.settings.compression_allowed, 1u);
         EXPECT_EQ(r.settings.compression_threshold, 16000u);
       }},
      {"request log", {"-n", "s", "-zo", "/tmp/r.log", "-zs", "1m", "-zr", "SQL", "-zl"},
       [](const StartupRecord& r) {
         EXPECT_STREQ(r.context.request_log_name, "/tmp/r.log");
         EXPECT_EQ(r.context.request_log_size_limit, 1048576u);
         // The level word SQL gives 1, and the -hz row gives 2. An unknown word such as loud is
         // refused.
         EXPECT_EQ(r.settings.request_log_level, 1);
         EXPECT_EQ(r.settings.statement_capture, 1u);
       }},
      {"hz gives the full level", {"-n", "s", "-hz"},
       [](const StartupRecord& r) { EXPECT_EQ(r.settings.request_log_level, 2); }},
      {"engine switches", {"-n", "s", "-hx", "-hV", "-hh", "-qp", "-hr", "-hb", "-F", "-hi-", "-hS", "-ep", "-gw"},
       [](const StartupRecord& r) {
         // None of these options takes a value. If one did swallow the following word, that option
         // would be lost and its field would fail here. -qp must also be matched whole and not as
         // -q.
         EXPECT_EQ(r.settings.thread_mode, 1u);
         EXPECT_EQ(r.settings.events_discarded, 1u);
         EXPECT_EQ(r.settings.authority_relaxed, 1u);
         EXPECT_EQ(r.settings.catalog_recording_off, 1u);
         EXPECT_EQ(r.settings.plan_feature_off, 1u);
         EXPECT_EQ(r.settings.temp_setting_cleared, 1u);
         EXPECT_EQ(r.settings.factory_flag, 1u);
         EXPECT_EQ(r.settings.second_start_line, 0u);
         EXPECT_EQ(r.context.server_flag, 1u);
         EXPECT_EQ(r.settings.key_prompt, 1u);
       }},
      {"optimizer settings", {"-n", "s", "-hG", "3", "-hH", "4", "-hI", "5", "-hJ", "6", "-he", "/tmp/o.log", "-hj",
                              "/tmp/lm", "-iq", "x=1"},
       [](const StartupRecord& r) {
         EXPECT_EQ(r.settings.opt_debug_g, 3);
         EXPECT_EQ(r.settings.opt_debug_h, 4);
         EXPECT_EQ(r.settings.idle_event_interval, 5);
         EXPECT_EQ(r.settings.opt_random_choice, 6);
         EXPECT_STREQ(r.settings.opt_log_file, "/tmp/o.log");
         EXPECT_STREQ(r.settings.large_memory_file, "/tmp/lm");
         // The text after -iq is kept as it stands; its equals sign is not interpreted.
         EXPECT_STREQ(r.settings.component_text, "x=1");
       }},
      {"test lists", {"-n", "s", "-hw", "testflag,altpath,7", "-hW", "altpath"},
       [](const StartupRecord& r) {
         // -hW takes back only the name it lists: the test flag set by -hw survives, while the
         // period reads 1 and not the 7 given earlier.
         EXPECT_EQ(r.settings.test_flag, 1u);
         EXPECT_EQ(r.settings.alt_path_enabled, 0u);  // the later -hW turned it off again
         EXPECT_EQ(r.settings.alt_path_period, 1u);
       }},
      {"test list period", {"-n", "s", "-hw", "altpath,12,testflag"},
       [](const StartupRecord& r) {
         EXPECT_EQ(r.settings.alt_path_enabled, 1u);
         // A number after altpath is its period, and the list goes on behind it, so testflag after
         // the 12 still counts.
         EXPECT_EQ(r.settings.alt_path_period, 12u);
         EXPECT_EQ(r.settings.test_flag, 1u);
       }},
      {"coordinator", {"-n", "s", "-tmf", "-tmt", "30"},
       [](const StartupRecord& r) {
         EXPECT_EQ(r.settings.coordinator_tolerant, 1u);
         EXPECT_EQ(r.settings.coordinator_timeout, 30);
       }},
      {"encryption kinds", {"-n", "s", "-ec", "simple,tls(cert=a;key=b)"},
       [](const StartupRecord& r) {
         // Each list entry contributes the bit 1 << kind: simple is kind 1 and gives 2, tls is
         // kind 2 and gives 4. The word all gives 7, and the next row shows that bogus after it is
         // not refused.
         EXPECT_EQ(r.settings.encryption_kinds, 2u | 4u);
         // encryption_list is the list head, so next is the entry for simple and next->next the
         // one for tls. The cast goes from the link to the entry that contains it.
         auto* second = static_cast<CommEncryptionEntry*>(r.settings.encryption_list.next->next);
         EXPECT_EQ(second->kind, 2u);
         // The outer parentheses are dropped, and the semicolon inside them stays part of the
         // text.
         EXPECT_STREQ(second->parameters, "cert=a;key=b");
       }},
      {"encryption all", {"-n", "s", "-ec", "all,bogus"},
       [](const StartupRecord& r) { EXPECT_EQ(r.settings.encryption_kinds, 7u); }},
      {"links, the later replaces", {"-n", "s", "-x", "shmem", "-x", "tcpip(port=2638)"},
       [](const StartupRecord& r) { EXPECT_STREQ(r.settings.links_text, "tcpip(port=2638)"); }},
      {"name cut to 40", {"-n", std::string(41, 'a')},
       [](const StartupRecord& r) { EXPECT_EQ(std::strlen(r.settings.server_name), SRV_NAME_MAX); }},
      {"recovery with one database", {"-a", "/tmp/x.log", "/tmp/one.db"},
       [](const StartupRecord& r) {
         EXPECT_STREQ(r.context.recovery_file_name, "/tmp/x.log");
         // Comparing the masked flags with the constant itself demands each bit of DBF_RECOVERY,
         // which a plain non-zero test would not if it had several.
         EXPECT_EQ(r.entries[1].open_flags & DBF_RECOVERY, DBF_RECOVERY);
       }},
      {"handshake is not an option error", {"-n", "s", "-hn", "1,2:3"},
       [](const StartupRecord&) { EXPECT_STREQ(g_startup_handshake, "1,2:3"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p;
    parse(c.words, &p);
    // The check dereferences the record, so a refusal must stop here. ASSERT leaves the whole
    // test, and the rows after a refused one are then not tried.
    ASSERT_NE(p.record, nullptr);
    EXPECT_EQ(p.status, 0);
    c.check(*p.record);
    // TearDown runs only after the last row, so a handshake text left by this row is freed here
    // before the next parse can replace the pointer.
    std::free(g_startup_handshake);
    g_startup_handshake = nullptr;
  }
}

// Many rows sit just outside an accepted range or differ in one word from an accepted line, such
// as -p 299 or -cm 5g, which is 5368709120 bytes and more than 32 bits hold. -bogus shows that the
// valid option -b is not matched as a mere prefix.
TEST_F(OptionsTest, RefusedValuesEndWithTheUsageStatus) {
  const struct {
    std::vector<std::string> words;
    int status;
  } cases[] = {
      {{"-n", "s", "-p", "299"}, 255},        {{"-n", "s", "-p", "16001"}, 255},
      {{"-n", "s", "-gp", "3000"}, 255},      {{"-n", "s", "-gp", "65536"}, 255},
      {{"-n", "s", "-c", "120p"}, 255},       {{"-n", "s", "-c", "12x"}, 255},
      {{"-n", "s", "-cm", "5g"}, 255},        {{"-n", "s", "-ge", "0"}, 255},
      {{"-n", "s", "-gm", "0"}, 255},         {{"-n", "s", "-gk", "someone"}, 255},
      {{"-n", "s", "-gb", "fast"}, 255},      {{"-n", "s", "-zr", "loud"}, 255},
      {{"-n", "s", "-sb", "2"}, 255},         {{"-n", "s", "-i", "-1"}, 255},
      {{"-n", "s", "-tl", "-5"}, 255},        {{"-n", "s", "-pt", "0"}, 255},
      {{"-n", "s", "-ec", "rot13"}, 255},     {{"-n", "s", "-ec", ""}, 255},
      {{"-n", "s", "-x", "tcp{port=1"}, 255}, {{"-n", "s", "-x", "carrierpigeon"}, 255},
      {{"-n", "a", "-n", "b"}, 255},          {{"-n", "a/b"}, 255},
      {{"-n", "s", "-t", "not a time"}, 255}, {{"-n", "s", "-a", "x", "-f"}, 255},
      {{"-n", "s", "-bogus"}, 255},           {{"-n", "s", "-gn", "lots"}, 255},
      {{"-n"}, 255},                          {{"-v"}, 255},
      {{"-?"}, 255},                          {{"-n", "s", "/tmp/a.db", "-n", ""}, 255},
      {{"-f", "/tmp/a.db", "/tmp/b.db"}, 255},  // recovery needs exactly one database
      {{"-q"}, 255},                            // no name, no database
      {{"-n", "s", "-ca", "1", "-ca"}, 255},    // value missing
      {{"-n", "s", "/tmp/a.db", "-ekd", "1"}, 255},   // never a standard descriptor
      {{"-n", "s", "/tmp/a.db", "-ekf", "/nonexistent/key"}, 255},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the words themselves are joined to identify a failing row.
    std::string shown;
    for (const auto& w : c.words) shown += w + " ";
    SCOPED_TRACE(shown);
    Parsed p;
    parse(c.words, &p);
    // A refusal hands out no record at all, not a partly filled one, so a caller has nothing to
    // read or free.
    EXPECT_EQ(p.record, nullptr);
    EXPECT_EQ(p.status, c.status);
  }
}

// Options before the first file change the template, so -r reaches all four databases. Options
// after a file belong to that file alone. The keys come in three ways: as a word, from a file and
// from an open descriptor.
TEST_F(OptionsTest, DatabaseEntriesCopyTheDefaultsAndTakeTheirOwnOptions) {
  // A writable array is needed because mkstemp replaces the six X characters in place.
  char key_path[] = "/tmp/rowan-key-XXXXXX";
  int fd = mkstemp(key_path);
  ASSERT_GE(fd, 0);
  // 11 bytes are 6 for the key, 1 for the line end and 4 for the rest. Only the first line may
  // become the key.
  ASSERT_EQ(write(fd, "s3cret\nrest", 11), 11);
  close(fd);
  Parsed p;
  int key_pipe[2];
  ASSERT_EQ(pipe(key_pipe), 0);
  ASSERT_EQ(write(key_pipe[1], "piped-key\n", 10), 10);
  // The write end is closed before parsing; with it open, a reader that waits for the end of the
  // data would block for ever.
  close(key_pipe[1]);
  parse({"-r", " /data/first.db ", "-n", "alpha", "-ek", "k1", "/data/second.db", "-m", "-ekf", key_path,
         "/data/third.db", "-ep", "-cr", "/data/fourth.db", "-ekd", std::to_string(key_pipe[0])},
        &p);
  // The key file can go at once because the key has to be in the record when parsing ends.
  unlink(key_path);
  ASSERT_NE(p.record, nullptr);
  const StartupRecord& r = *p.record;
  ASSERT_EQ(r.context.database_count, 4u);
  EXPECT_STREQ(r.entries[4].key_text, "piped-key");
  EXPECT_EQ(fcntl(key_pipe[0], F_GETFD), -1);  // the descriptor was closed after reading
  // The flags that each entry inherits from the leading -r: the read-only bit added and both write
  // bits removed.
  const uint32_t read_only = (DBF_DEFAULTS | DBF_READ_ONLY) & ~(DBF_WRITE_A | DBF_WRITE_B);
  EXPECT_STREQ(r.entries[1].file_name, "/data/first.db");  // trimmed
  EXPECT_STREQ(r.entries[1].database_name, "alpha");
  EXPECT_STREQ(r.entries[1].key_text, "k1");
  EXPECT_EQ(r.entries[1].open_flags, read_only);
  // -n after the first file names that database only, so the second one has no name.
  EXPECT_EQ(r.entries[2].database_name, nullptr);
  EXPECT_STREQ(r.entries[2].key_text, "s3cret");
  // The -m after the second file adds its bit here and leaves the first entry's flags as
  // inherited.
  EXPECT_EQ(r.entries[2].open_flags, read_only | DBF_TRUNCATE_LOG);
  // After a file name, -ep marks that entry to prompt for its key; before any file, as in the
  // engine switches row, it sets the server's key_prompt.
  EXPECT_EQ(r.entries[3].prompt_for_key, 1u);
  EXPECT_EQ(r.entries[3].key_text, nullptr);
  // Only the entry that names -cr may have its file made.
  EXPECT_EQ(r.entries[3].make_when_absent, 1u);
  for (uint32_t i : {1u, 2u, 4u}) EXPECT_EQ(r.entries[i].make_when_absent, 0u) << i;
  // The server is named after the first database.
  EXPECT_STREQ(r.settings.server_name, "alpha");
}

// -lt and -es belong to the entry that names them; the start sees them as its start flags.
TEST_F(OptionsTest, RowLockTableAndEstimateCacheOptionsMarkTheirEntry) {
  Parsed p;
  parse({"/data/a.db", "-lt", "/data/b.db", "-es", "/data/c.db", "-es", "-lt", "/data/d.db"}, &p);
  ASSERT_NE(p.record, nullptr);
  const StartupRecord& r = *p.record;
  ASSERT_EQ(r.context.database_count, 4u);
  const uint32_t both = DBF_ROW_LOCK_TABLE | DBF_ESTIMATE_CACHE;
  // One value per file in command-line order. The last file has neither option, which shows that
  // the ones before it do not carry over.
  const uint32_t expected[] = {DBF_ROW_LOCK_TABLE, DBF_ESTIMATE_CACHE, both, 0};
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.entries[i + 1].open_flags & both, expected[i]) << i;
    // No other bit may differ from the defaults, so an option that also touched a neighbouring
    // flag would fail here.
    EXPECT_EQ(r.entries[i + 1].open_flags & ~both, DBF_DEFAULTS) << i;
  }
  EXPECT_EQ(DBF_ROW_LOCK_TABLE, DBSTART_ROW_LOCK_TABLE);
  EXPECT_EQ(DBF_ESTIMATE_CACHE, DBSTART_ESTIMATE_CACHE);
}

TEST_F(OptionsTest, ServerNameComesFromTheFirstFileWithoutItsExtension) {
  Parsed p;
  parse({"/var/lib/rowan/sales.2024.db"}, &p);
  ASSERT_NE(p.record, nullptr);
  // The directory and the last extension go, but the earlier dot stays: sales.2024.db becomes
  // sales.2024.
  EXPECT_STREQ(p.record->settings.server_name, "sales.2024");
}

// 254 databases are accepted and one more is refused. The first record is freed at the end of its
// block, before the second line is parsed.
TEST_F(OptionsTest, DatabaseCountLimit) {
  std::vector<std::string> words = {"-n", "s"};
  for (int i = 0; i < 254; ++i) words.push_back("/tmp/d" + std::to_string(i) + ".db");
  {
    Parsed p;
    parse(words, &p);
    ASSERT_NE(p.record, nullptr);
    EXPECT_EQ(p.record->context.database_count, 254u);
  }
  words.push_back("/tmp/one-too-many.db");
  Parsed p;
  parse(words, &p);
  EXPECT_EQ(p.record, nullptr);
  // Too many databases end with status 1, unlike the refused option values, which end with 255.
  EXPECT_EQ(p.status, 1);
}

// Time values count minutes, so noon is the day's value plus 720. With the clock fixed here the
// results do not depend on when the test runs.
uint32_t fixed_now() { return date_from_year_month_day(2026, 6, 15) + 12 * 60; }  // 12:00

TEST_F(OptionsTest, StopTimeEarlierTodayMovesToTomorrow) {
  test_opts_set_clock(fixed_now);
  {
    Parsed p;
    parse({"-n", "s", "-t", "2026-06-15 08:30"}, &p);
    ASSERT_NE(p.record, nullptr);
    // 08:30 lies before noon of the same day, so the stop moves on by one day: 16 June plus 510
    // minutes.
    EXPECT_EQ(p.record->context.stop_time, date_from_year_month_day(2026, 6, 16) + 8 * 60 + 30);
  }
  {
    Parsed p;
    parse({"-n", "s", "-t", "2026-06-15 18:00"}, &p);
    ASSERT_NE(p.record, nullptr);
    // 18:00 is still ahead at noon, so the day stays as given and 1080 minutes are added.
    EXPECT_EQ(p.record->context.stop_time, date_from_year_month_day(2026, 6, 15) + 18 * 60);
  }
  {
    Parsed p;  // still in the past a day later
    // Only one day is ever added: 13 June 18:00 becomes 14 June 18:00, still before noon on 15
    // June, so it is refused.
    parse({"-n", "s", "-t", "2026-06-13 18:00"}, &p);
    EXPECT_EQ(p.record, nullptr);
    EXPECT_EQ(p.status, 255);
  }
  {
    Parsed p;  // a second stop time
    // -tq sets a stop time as -t does, so the two together count as a repeat although their names
    // differ.
    parse({"-n", "s", "-t", "2026-06-15 18:00", "-tq", "2026-06-15 19:00"}, &p);
    EXPECT_EQ(p.record, nullptr);
  }
}

// Calls the size parser directly. 9999 counts kilobytes and 10000 bytes. A percentage needs a
// total that is not zero and may not exceed 100. A unit without digits gives 0 and is accepted,
// while 99999999999g is refused, as its bytes do not fit in 64 bits.
TEST(OptionsSize, TableOfSizes) {
  const uint64_t total = 1000;
  const struct {
    const char* text;
    uint64_t total;
    uint64_t bytes;
    int status;
  } cases[] = {
      {"", 0, 0, 0},          {"8000", 0, 8000 * 1024ull, 0},  {"9999", 0, 9999 * 1024ull, 0},
      {"10000", 0, 10000, 0}, {"20000", 0, 20000, 0},          {"8m", 0, 8388608, 0},
      {"8M", 0, 8388608, 0},  {"3k", 0, 3072, 0},              {"2g", 0, 2147483648ull, 0},
      {"25p", total, 250, 0}, {"25%", total, 250, 0},          {"100P", total, 1000, 0},
      {"101p", total, 0, 255}, {"25p", 0, 0, 255},             {"12q", 0, 0, 255},
      {"k", 0, 0, 0},         {"99999999999999999999", 0, 0, 255}, {"99999999999g", 0, 0, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from -1 shows that the parser writes the status on success too, not only on a
    // refusal.
    int status = -1;
    EXPECT_EQ(opts_parse_size(c.text, &status, c.total), c.bytes);
    EXPECT_EQ(status, c.status);
  }
}

TEST_F(OptionsTest, UsageTextNamesTheRefusedOptionFirstAndListsTheOptions) {
  char text[8192];
  size_t n = opts_usage_text("-p 299", text, sizeof text);
  ASSERT_GT(n, 0u);
  std::string usage(text);
  // Position 0 means that the text begins with the refusal, ahead of the usage lines.
  EXPECT_EQ(usage.find("The option \"-p 299\" is not valid"), 0u);
  EXPECT_NE(usage.find("Usage: rowan-server"), std::string::npos);
  EXPECT_NE(usage.find("-ekf file"), std::string::npos);
  EXPECT_NE(usage.find("not written yet"), std::string::npos);  // the request log's lines
  // A small buffer keeps whole rows only.
  char small[100];
  // With no refused option the text holds the usage alone. The result stays below the buffer size,
  // and the last character must end a row, so a row that does not fit is left out whole.
  size_t m = opts_usage_text(nullptr, small, sizeof small);
  EXPECT_LT(m, sizeof small);
  EXPECT_EQ(small[m - 1], '\n');
}

TEST(OptionsDatabaseEntry, RunTimeOptions) {
  // Options given as one text for a single database, where 1 means accepted. -q is refused here
  // although the command line takes it, and so is a word that is no option. The two long rows
  // differ by one -m, which marks the limit on the number of words.
  const struct {
    const char* text;
    int result;
    uint32_t flags;
    const char* name;
  } cases[] = {
      {nullptr, 1, DBF_DEFAULTS, nullptr},
      {"-m", 1, DBF_DEFAULTS | DBF_TRUNCATE_LOG, nullptr},
      {"-r -n sales", 1, (DBF_DEFAULTS | DBF_READ_ONLY) & ~(DBF_WRITE_A | DBF_WRITE_B), "sales"},
      {"-q", 0, DBF_DEFAULTS, nullptr},
      {"stray", 0, DBF_DEFAULTS, nullptr},
      {"-m -m -m -m -m -m -m -m -m -m -m -m -m -m -m -m -m -m -m", 1, DBF_DEFAULTS | DBF_TRUNCATE_LOG, nullptr},
      {"-m -m -m -m -m -m -m -m -m -m -m -m -m -m -m -m -m -m -m -m", 0, DBF_DEFAULTS, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(none)");
    StartupDatabaseEntry e;
    srv_dbentry_init(&e, "/tmp/x.db", DBF_DEFAULTS);
    EXPECT_EQ(srv_dbentry_parse_options(c.text, &e), c.result);
    // After a refusal the flags and the name are not compared, so the flags column of those rows
    // has no effect.
    if (c.result == 1) {
      EXPECT_EQ(e.open_flags, c.flags);
      if (c.name != nullptr) {
        EXPECT_STREQ(e.database_name, c.name);
      }
    }
    // The entry lives on the stack and only what it holds is released, after a refusal as well as
    // after success.
    srv_dbentry_free(&e);
  }
}

}  // namespace command_line_options_test
