// Test doubles and fixtures of the communication layer's tests: see comm_test_support.h.
#include "comm/comm_test_support.h"

#include <cstdlib>
#include <cstring>

#include "runtime/message_catalog.h"
#include "runtime/task_harness.h"

namespace commtest {

namespace {

// A negative fail_after means no limit; a value of n lets n more allocations through and refuses
// the rest. With 2, the count goes 2, 1, 0 and the third call gets null. A failed exchange reloads
// the count and the loop tests it again, so threads racing for the last allocation cannot take it
// below 0.
void* test_allocate(size_t size) {
  CallbackLog& log = callback_log();
  int64_t left = log.fail_after.load();
  while (left >= 0) {
    if (left == 0) {
      ++log.refused;
      return nullptr;
    }
    if (log.fail_after.compare_exchange_weak(left, left - 1)) break;
  }
  void* block = std::malloc(size);
  if (block != nullptr) ++log.live_blocks;
  return block;
}

void test_free(void* block) {
  // Returns before the count, or freeing null would make live_blocks drop without a block being
  // given back.
  if (block == nullptr) return;
  --callback_log().live_blocks;
  std::free(block);
}

// A resize uses up nothing of fail_after and leaves live_blocks as it is, since one block stays
// one block.
void* test_reallocate(void* block, size_t size) { return std::realloc(block, size); }

// Checks the form of every line the layer writes: shorter than the line size and ended by a
// newline. The newline is taken off so that tests can compare with the catalog's text directly.
void record(CommOwnerWord owner, const char* line, bool console) {
  std::string text(line);
  EXPECT_TRUE(text.size() < COMM_LINE_SIZE) << "a line longer than the line size";
  EXPECT_EQ(text.back(), '\n') << "a line without its suffix: " << text;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  CallbackLog& log = callback_log();
  std::lock_guard<std::mutex> guard(log.lock);
  log.lines.push_back({owner, text, console});
}

void test_message(CommOwnerWord owner, const char* line) { record(owner, line, false); }
void test_console(CommOwnerWord user, const char* line) { record(user, line, true); }
int test_diagnostics(CommOwnerWord) { return callback_log().diagnostics.load() ? 1 : 0; }

const CommCallbacks kCallbacks = {test_allocate, test_free,        test_reallocate, test_message,
                                  test_message,  test_diagnostics, test_console,    0};

// The message catalog, so that lines can be compared with their messages.
struct CatalogEnvironment : testing::Environment {
  // Runs once, before the first test of the program.
  void SetUp() override { msg_catalog_open(nullptr, nullptr, nullptr); }
};
// Registered while the program's globals are initialised, which is before the tests run.
// GoogleTest takes ownership of the object; the variable exists for the sake of its initialiser.
[[maybe_unused]] testing::Environment* const g_catalog_environment =
    testing::AddGlobalTestEnvironment(new CatalogEnvironment);

// Built from the type and status bytes alone, which stay readable in a scrambled packet, so the
// receiver gets the same key. Type 1 with status 1 gives 0x5A ^ 0x01 ^ 0x02 = 0x59.
uint8_t scramble_key(const uint8_t* packet) { return static_cast<uint8_t>(0x5A ^ packet[0] ^ (packet[1] << 1)); }

// Applying it twice restores the body, so one function serves both directions. The length comes
// from bytes 2 and 3, which must be filled in beforehand, and the header is left as it is.
uint8_t xor_body(uint8_t* packet) {
  const int header = packet_header_size(packet[0]);
  const uint16_t length = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
  const uint8_t key = scramble_key(packet);
  for (int i = header; i < length; ++i) packet[i] ^= static_cast<uint8_t>(key + i);
  return packet[1];
}

const PacketScrambler kScrambler = {xor_body, xor_body};

}  // namespace

// A local static is built on first use, so the log is ready even for calls made while other
// globals are being initialised.
CallbackLog& callback_log() {
  static CallbackLog log;
  return log;
}

const CommCallbacks* test_callbacks() { return &kCallbacks; }

// The swap empties the log, so a line is handed out once; a test with several checks has to keep
// the vector.
std::vector<Line> take_lines() {
  CallbackLog& log = callback_log();
  std::lock_guard<std::mutex> guard(log.lock);
  std::vector<Line> lines;
  lines.swap(log.lines);
  return lines;
}

// Compares whole lines, not parts of them.
bool has_line(const std::vector<Line>& lines, const std::string& text) {
  for (const Line& line : lines) {
    if (line.text == text) return true;
  }
  return false;
}

const PacketScrambler* test_scrambler() { return &kScrambler; }

// ---- Owner and worker --------------------------------------------------------------------

bool RecordingOwner::wait(int reason) {
  // Without a hook the wait does not block and answers false at once.
  ++waits;
  return on_wait ? on_wait(reason) : false;
}

void RecordingOwner::deliver_event(int32_t code) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back(code);
  }
  // Called after the lock is released: a hook that asks for events() would otherwise block on a
  // mutex its own thread holds.
  if (on_event) on_event(code);
}

std::vector<int32_t> RecordingOwner::events() {
  std::lock_guard<std::mutex> guard(lock_);
  return events_;
}

// Owners live as long as the worker, so tests can look at one after its session is freed.
TestWorker::~TestWorker() {
  for (RecordingOwner* owner : owners) delete owner;
}

SessionOwner* TestWorker::owner_for_session(CommOwnerWord) {
  if (refuse) return nullptr;
  owners.push_back(new RecordingOwner);
  return owners.back();
}

// ---- Link and connection -------------------------------------------------------------------

int32_t TestConnection::send_packet(PacketBuffer* packet) {
  std::lock_guard<std::mutex> guard(lock);
  const uint8_t* bytes = packet->packet();
  // The bytes are copied, so tests can compare them after the buffer has gone back to its pool. A
  // posted packet is also remembered by pointer until complete_write reports it.
  sent.emplace_back(bytes, bytes + packet->used_length());
  if (send_answer == LINK_POSTED) posted.push_back(packet);
  return send_answer;
}

// Plays the part of the network: the bytes go into a buffer from the connection's pool and the
// session takes it from there. They must fit the buffer's packet room.
bool TestConnection::deliver(const Bytes& bytes) {
  PacketBuffer* buffer = pool_take_buffer(pool, true);
  EXPECT_NE(buffer, nullptr);
  if (buffer == nullptr) return false;
  EXPECT_LE(bytes.size(), buffer->packet_room());
  buffer->set_start_offset(0);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(buffer->packet(), bytes.data(), bytes.size());
  buffer->set_used_length(static_cast<uint16_t>(bytes.size()));
  return session_receive_packet(session, buffer);
}

bool TestConnection::complete_write() {
  PacketBuffer* packet = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (posted.empty()) return false;
    packet = posted.front();
    posted.erase(posted.begin());
  }
  // Reports the oldest posted packet first, and outside the lock, so that a send started from here
  // can take it again.
  session_write_finished(session, packet);
  return true;
}

std::vector<Bytes> TestConnection::sent_packets() {
  std::lock_guard<std::mutex> guard(lock);
  return sent;
}

bool TestLink::next_connection(LinkConnection** connection) {
  if (queue.empty()) return false;
  *connection = queue.front();
  queue.erase(queue.begin());
  return true;
}

// Plain pointers for the tests to look at; clear() empties the list without deleting the links.
std::vector<TestLink*>& LinkFactoryDouble::made() {
  static std::vector<TestLink*> links;
  return links;
}
uint32_t LinkFactoryDouble::construct_status = LINK_CONSTRUCT_PENDING;
int32_t LinkFactoryDouble::start_answer = LINK_DONE;

namespace {

// The constructor's signature carries no link type, so the type is compiled in and each one gets
// its own function. On success status is left untouched.
template <int32_t Type>
CommLink* construct_test_link(CommStartupWorker*, CommManager*, const char*, const char*, CommOwnerWord,
                              uint32_t* status) {
  if (LinkFactoryDouble::construct_status != LINK_CONSTRUCT_PENDING) {
    *status = LinkFactoryDouble::construct_status;
    return nullptr;
  }
  auto* link = new TestLink(Type);
  link->start_answer = LinkFactoryDouble::start_answer;
  LinkFactoryDouble::made().push_back(link);
  return link;
}

}  // namespace

void LinkFactoryDouble::install(int32_t type) {
  // A switch is needed because a template argument must be known at compile time; types not listed
  // are ignored.
  switch (type) {
    case LINK_TYPE_SHARED_MEMORY: comm_set_link_constructor(type, construct_test_link<LINK_TYPE_SHARED_MEMORY>); break;
    case LINK_TYPE_NAMED_PIPES: comm_set_link_constructor(type, construct_test_link<LINK_TYPE_NAMED_PIPES>); break;
    case LINK_TYPE_SPX: comm_set_link_constructor(type, construct_test_link<LINK_TYPE_SPX>); break;
    case LINK_TYPE_TCPIP: comm_set_link_constructor(type, construct_test_link<LINK_TYPE_TCPIP>); break;
    default: break;
  }
}

void LinkFactoryDouble::clear() {
  for (int32_t type : {LINK_TYPE_SHARED_MEMORY, LINK_TYPE_NAMED_PIPES, LINK_TYPE_SPX, LINK_TYPE_TCPIP}) {
    comm_set_link_constructor(type, nullptr);
  }
  made().clear();
  construct_status = LINK_CONSTRUCT_PENDING;
  start_answer = LINK_DONE;
}

// ---- Packets -------------------------------------------------------------------------------

Bytes packet(uint8_t type, uint8_t status, const Bytes& body) {
  const int header = packet_header_size(type);
  Bytes bytes(static_cast<size_t>(header), 0);
  bytes[0] = type;
  bytes[1] = status;
  // The length covers header and body and is stored high byte first: a body of 15996 bytes makes
  // 16000, stored as 0x3E and 0x80.
  const size_t length = bytes.size() + body.size();
  bytes[2] = static_cast<uint8_t>(length >> 8);
  bytes[3] = static_cast<uint8_t>(length);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

Bytes scrambled(uint8_t type, uint8_t status, const Bytes& body) {
  // The flag has to be in the status byte before the body is scrambled, because the key is derived
  // from that byte.
  Bytes bytes = packet(type, static_cast<uint8_t>(status | PACKET_STATUS_SCRAMBLED), body);
  xor_body(bytes.data());
  return bytes;
}

Bytes data_packet(uint8_t status, const Bytes& items) { return packet(PACKET_TYPE_DATA, status, items); }

// The size byte counts the code byte, so data is limited to 254 bytes and an item without data has
// size 1.
Bytes item(uint8_t code, const Bytes& data) {
  Bytes bytes{static_cast<uint8_t>(data.size() + 1), code};
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

// ---- Fixture -------------------------------------------------------------------------------

CommHarness::CommHarness(uint16_t packet_size, const ProtocolSettings* settings) {
  // The callback log is shared by the whole process; lines and switches left by an earlier test
  // are cleared before the manager is created.
  take_lines();
  callback_log().diagnostics = false;
  callback_log().fail_after = -1;
  worker = new TestWorker;
  EXPECT_EQ(comm_manager_create(&manager, worker, packet_size, test_callbacks(), 1), 0);
  ProtocolSettings defaults;
  comm_protocol_settings_defaults(&defaults);
  // The settings replace the manager's own in any case; a null argument means the plain defaults.
  comm_set_protocol_settings(manager, settings != nullptr ? settings : &defaults);
  comm_set_packet_scrambler(test_scrambler());
}

CommHarness::~CommHarness() {
  // A test may have left allocations failing, and tearing down must not run under that limit.
  callback_log().fail_after = -1;
  if (manager != nullptr && release_sessions) {
    // As the owners do when they end their connections: the drain then has nothing to wait for.
    for (;;) {
      SessionStream* session = nullptr;
      {
        // The lock covers just the look at the list and is let go before the release. The loop
        // starts from the head each time and ends because a released session leaves the active
        // list.
        CommLockGuard guard(&manager->core.lock);
        if (list_is_empty(&manager->core.active_sessions)) break;
        session = static_cast<SessionStream*>(manager->core.active_sessions.next);
      }
      comm_session_release(session);
    }
  }
  // The manager goes before the links, since its sessions' connections were accepted on them. What
  // follows resets process-wide state for the next test.
  if (manager != nullptr) comm_manager_destroy(manager, true);
  for (TestLink* l : links) delete l;
  comm_set_packet_scrambler(nullptr);
  LinkFactoryDouble::clear();
  g_comm_encryption_kinds = 0;
}

SessionStream* CommHarness::accept(TestLink* link, TestConnection** connection, RecordingOwner** owner) {
  auto* made = new TestConnection;
  const size_t before = worker->owners.size();
  // A refused connection still belongs to the caller, so it is deleted here and the output
  // pointers stay unset.
  if (!comm_accept_connection(&manager->core, made, link, 0)) {
    delete made;
    return nullptr;
  }
  if (connection != nullptr) *connection = made;
  // The count from before the call tells whether the worker made an owner for this session;
  // otherwise back() would return an older session's owner.
  if (owner != nullptr) *owner = worker->owners.size() > before ? worker->owners.back() : nullptr;
  return made->session;
}

// The link stays with the harness and is deleted in its destructor.
TestLink* CommHarness::link(int32_t type) {
  links.push_back(new TestLink(type));
  return links.back();
}

// Bodies capture locals by reference and tests read them right afterwards, so this must not return
// before the body has ended.
void in_task(const std::function<void()>& body) { run_in_one_task(TaskMode::Fiber, body); }

}  // namespace commtest
