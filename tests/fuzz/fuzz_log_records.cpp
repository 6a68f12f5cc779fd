// Fuzz target: transaction log files as recovery reads them. Byte 0 bit 0 chooses the form:
// set, the rest is the whole file (header page, then data pages with their checks); clear,
// the rest is record bytes, written into a fresh log of 512-byte pages by the log writer, so
// that every page passes its check and the fuzzer works on the records themselves. Byte 0
// bits 1-3 choose the chunk size the reader is asked for. The log is then opened and read
// to its end, and replayed in the check-only mode and in full over the model table of the
// transaction tests (connections with real undo logs; row changes applied to the model).
// A bad log must end in an error or an internal check, never in a crash or a hang.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_check.h"
#include "fuzz_engine_heaps.h"
#include "runtime/fatal_error.h"
#include "txn/log_reader.h"
#include "txn/log_writer.h"
#include "txn/txn_test_support.h"

namespace {

char g_directory[256];

// The log's path in a directory of this process, removed at exit: under ROWAN_FUZZ_TMPDIR
// when set (scripts/fuzz.sh sets it and removes what a crashed run leaves), else in memory
// when /dev/shm is there, so that the writer's syncs cost little.
const std::string& file_path() {
  static const std::string path = [] {
    const char* chosen = std::getenv("ROWAN_FUZZ_TMPDIR");
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = chosen != nullptr                 ? chosen
                             : access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                              : (tmp != nullptr ? tmp : "/tmp");
    std::snprintf(g_directory, sizeof g_directory, "%s/rowan-fuzz-log-XXXXXX", base.c_str());
    if (mkdtemp(g_directory) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(g_directory); });
    return std::string(g_directory) + "/db.log";
  }();
  return path;
}

// An internal check met on the way is a finding of the log's own, not of the target: the
// stop hook turns it into an exception the input's frame catches.
struct CheckStop {
  uint32_t number;
};
void on_stop(uint32_t number) { throw CheckStop{number}; }

class NoStatements final : public ReplayStatementServices {
 public:
  void execute(TxnConnection*, const LogName&, const uint8_t*, uint32_t) override {}
  void apply_id_range(TxnConnection*, int64_t, uint8_t, const uint64_t*, const uint64_t*) override {}
  int32_t procedure_parameter_types(int32_t, uint16_t*, uint32_t) override { return -1; }
  void java_class(int32_t) override {}
  void java_install(TxnConnection*, const LogName&, const uint8_t*, uint32_t) override {}
  void java_refresh() override {}
};

bool write_file(const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(file_path().c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

void read_to_end(size_t chunk) {
  LogReader reader;
  if (reader.open(file_path().c_str()) != 0) return;
  uint8_t buffer[64];
  uint64_t total = 0;
  LogPosition last = reader.position();
  while (reader.read_bytes(buffer, chunk)) {
    total += chunk;
    FUZZ_CHECK(reader.offset() <= reader.page_limit(), "reader beyond its page");
    FUZZ_CHECK(reader.position() >= last, "reader position went back");
    last = reader.position();
    FUZZ_CHECK(total < (uint64_t{1} << 32), "reading does not end");
  }
  FUZZ_CHECK(reader.at_end(), "a failed read left the reader before the end");
}

void one_input(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return;
  const uint8_t mode = data[0];
  std::remove(file_path().c_str());
  if (mode & 1) {
    if (!write_file(data + 1, size - 1)) std::abort();
  } else {
    LogWriter w(1, 9);
    if (w.log_open(file_path().c_str(), nullptr, true, 41, 0) != 0) std::abort();
    w.writer_enter();
    w.log_append(data + 1, size - 1);
    w.writer_leave();
    w.log_flush_now();
    w.log_shutdown();
  }
  read_to_end(1 + ((mode >> 1) & 7) * 7);

  static txntest::CountingTxnServices services;
  static txntest::QuietLogServices log_services;
  static NoStatements statements;
  txn_set_services(&services);
  log_set_services(&log_services);
  replay_set_statement_services(&statements);
  {
    LogReader reader;
    if (reader.open(file_path().c_str()) == 0) (void)log_replay(&reader, 0, LogReplayMode::CHECK_ONLY);
  }
  LogReplayResult result;
  bool exact = false;
  (void)txntest::recover_rows(file_path(), &result, &exact);
  txn_set_services(nullptr);
  log_set_services(nullptr);
  replay_set_statement_services(nullptr);
}

void guarded(const uint8_t* data, size_t size) {
  static const bool hooked = [] {
    fatal_set_stop_hook(on_stop);
    return true;
  }();
  (void)hooked;
  try {
    one_input(data, size);
  } catch (const CheckStop&) {
    replay_set_services(nullptr);
    txn_set_services(nullptr);
    log_set_services(nullptr);
    replay_set_statement_services(nullptr);
  }
  // A stop moves the server state once; the next input starts from a running server.
  g_server_state.store(473);
  err_clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_run_over_engine_heaps(guarded, data, size);
  return 0;
}
