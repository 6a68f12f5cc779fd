// Test doubles and fixtures of the communication layer's tests: the engine callbacks
// (allocation with a failure switch, recorded lines), a recording session owner, a start-up
// worker that hands out recording owners, a link and a connection fed bytes by the test,
// and a reversible packet obfuscation standing in for the real one.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "comm/comm_callbacks.h"
#include "comm/comm_codes.h"
#include "comm/comm_manager.h"
#include "comm/link.h"
#include "comm/packet_pool.h"
#include "comm/session_stream.h"
#include "runtime/message_format.h"

namespace commtest {

using Bytes = std::vector<uint8_t>;

// ---- Callbacks -------------------------------------------------------------------------
struct Line {
  CommOwnerWord owner;
  std::string text;  // without the line-end suffix
  bool console;
};

// Lines written through the callbacks, allocation failures, the diagnostics switch.
struct CallbackLog {
  std::mutex lock;
  std::vector<Line> lines;
  std::atomic<bool> diagnostics{false};
  std::atomic<int64_t> fail_after{-1};  // allocations that still succeed; -1: no failure
  std::atomic<int64_t> live_blocks{0};
  std::atomic<int64_t> refused{0};  // allocations refused by fail_after
};
CallbackLog& callback_log();
const CommCallbacks* test_callbacks();
// The recorded lines, and clears them.
std::vector<Line> take_lines();
// A message's expected line, formatted with the same arguments.
template <class... Args>
std::string message_text(MessageNumber number, Args... args) {
  char buffer[COMM_LINE_SIZE];
  msg_format(number, buffer, sizeof buffer, args...);
  return buffer;
}
// Whether a recorded line equals the message.
bool has_line(const std::vector<Line>& lines, const std::string& text);

// ---- Owner and worker ------------------------------------------------------------------
class RecordingOwner : public SessionOwner {
 public:
  void session_gone() override { gone = true; }
  bool wait(int reason) override;
  void deliver_event(int32_t code) override;
  void set_session(SessionStream* s) override { session = s; }
  bool request_running() override { return running; }
  std::vector<int32_t> events();

  SessionStream* session = nullptr;
  std::atomic<bool> gone{false};
  bool running = false;
  // Called for each wait; the default refuses it (no more data will come).
  std::function<bool(int)> on_wait;
  // Called for each event after it is recorded (to call back into the session).
  std::function<void(int32_t)> on_event;
  std::atomic<int> waits{0};

 private:
  std::mutex lock_;
  std::vector<int32_t> events_;
};

class TestWorker : public CommStartupWorker {
 public:
  ~TestWorker() override;
  SessionOwner* owner_for_session(CommOwnerWord owner) override;
  void wake() override { ++wakes; }
  std::vector<RecordingOwner*> owners;  // owned
  bool refuse = false;
  std::atomic<int> wakes{0};
};

// ---- Link and connection ---------------------------------------------------------------
class TestConnection : public LinkConnection {
 public:
  void start_receiving() override { ++receives_started; }
  void attach_session(SessionStream* s) override { session = s; }
  void use_pool(BufferPool* p) override { pool = p; }
  int32_t send_packet(PacketBuffer* packet) override;
  bool finished() override { return is_finished; }
  void close() override { closed = true; }
  void progress_write() override {}
  bool trim() override { return false; }

  // Delivers one packet (copied into a buffer of the session's pool) to the session.
  bool deliver(const Bytes& packet);
  // Completes the oldest posted write; false when none is posted.
  bool complete_write();
  // The packets written so far (a copy, taken under the lock).
  std::vector<Bytes> sent_packets();

  SessionStream* session = nullptr;
  BufferPool* pool = nullptr;
  int receives_started = 0;
  bool closed = false;
  bool is_finished = true;
  int32_t send_answer = LINK_DONE;  // LINK_DONE, LINK_POSTED or a failure
  std::mutex lock;                  // sent and posted, for tests that write from one task
  std::vector<Bytes> sent;          // every packet written, in order
  std::vector<PacketBuffer*> posted;
  std::atomic<int>* deleted = nullptr;  // counts destructions when set
  ~TestConnection() override {
    if (deleted != nullptr) ++*deleted;
  }
};

class TestLink : public CommLink {
 public:
  explicit TestLink(int32_t type) : type_(type) {}
  int32_t start(BufferPool*, CommOwnerWord) override { return start_answer; }
  int32_t link_type() const override { return type_; }
  bool release_memory() override { return false; }
  void stop() override { stopped = true; }
  void stop_accepting() override { accepting = false; }
  void set_answer_mode(uint32_t mode) override { answer_mode = mode; }
  bool tds_allowed() const override { return tds; }
  bool next_connection(LinkConnection** connection) override;
  void rearm_accept() override { ++rearms; }
  uint16_t framing_reserve() const override { return reserve; }
  bool probes_peer() const override { return probes; }

  std::vector<LinkConnection*> queue;
  int32_t start_answer = LINK_DONE;
  bool stopped = false;
  bool accepting = true;
  uint32_t answer_mode = 0;
  bool tds = true;
  bool probes = true;
  uint16_t reserve = 0;
  int rearms = 0;

 private:
  int32_t type_;
};

// Installs a test link constructor for `type` whose links are recorded; cleared by the
// fixture's tear-down.
struct LinkFactoryDouble {
  static std::vector<TestLink*>& made();
  static uint32_t construct_status;  // LINK_CONSTRUCT_PENDING: construct; else fail with it
  static int32_t start_answer;
  static void install(int32_t type);
  static void clear();
};

// ---- Obfuscation double ----------------------------------------------------------------
// XORs every body byte with a value derived from the type and status bytes.
const PacketScrambler* test_scrambler();

// ---- Packets ---------------------------------------------------------------------------
Bytes packet(uint8_t type, uint8_t status, const Bytes& body);
// A scrambled copy (through the test scrambler), status bit set.
Bytes scrambled(uint8_t type, uint8_t status, const Bytes& body);
// A type-24 packet whose body is the items.
Bytes data_packet(uint8_t status, const Bytes& items);
// One item: length byte, code, data.
Bytes item(uint8_t code, const Bytes& data);

// ---- Fixture ---------------------------------------------------------------------------
// A manager over the test callbacks and worker, with the settings given and the test
// scrambler installed. Every use happens inside a task of the package (CommLock needs a
// ThreadRecord): run bodies with in_task.
struct CommHarness {
  explicit CommHarness(uint16_t packet_size = 0, const ProtocolSettings* settings = nullptr);
  ~CommHarness();
  // A session over a new test connection of `link` (accepted through the core).
  SessionStream* accept(TestLink* link, TestConnection** connection = nullptr, RecordingOwner** owner = nullptr);

  // A link owned by the harness (it outlives the manager's sessions).
  TestLink* link(int32_t type = LINK_TYPE_TCPIP);

  CommManager* manager = nullptr;
  TestWorker* worker = nullptr;
  std::vector<TestLink*> links;
  bool release_sessions = true;  // the destructor releases the sessions before the drain
};

// Runs the body in one task of the package.
void in_task(const std::function<void()>& body);

}  // namespace commtest
