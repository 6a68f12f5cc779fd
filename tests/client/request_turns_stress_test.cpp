// Many connections, each sending short requests back to back, against the in-process server
// whose idle workers read the sockets themselves: every request gets its answer within a
// deadline. A request that is read off its socket and then never run (or whose answer is
// never sent) leaves its client waiting: the client's read gives up after the deadline and
// the failure names the connection and the request that waited.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client_server_support.h"
#include "client/native_client.h"
#include "common/scale_test_support.h"

namespace request_turns_stress_test {

using namespace rowan_client;
using client_test::ServerHarness;
using client_test::with_server_tasks;

// How long one request may wait for its answer: far beyond any request's work here.
constexpr int kAnswerDeadlineMs = 10000;

struct Load {
  int connections;
  int request_tasks;  // engine tasks that drain the slots
  int messages;       // per connection, full size
};

std::string load_name(const testing::TestParamInfo<Load>& info) {
  return std::to_string(info.param.connections) + "Connections" + std::to_string(info.param.request_tasks) + "Tasks";
}

// The time-zone request (3): the offset, 4 bytes little-endian; answered with one end item.
Bytes zone_item(int32_t minutes) {
  Bytes body(4);
  std::memcpy(body.data(), &minutes, 4);
  Bytes items;
  put_item(&items, 3, body);
  return items;
}

int ends_in(const Answer& a) {
  int n = 0;
  for (const Item& i : a.items) n += i.code == 66 ? 1 : 0;
  return n;
}

class RequestTurnsStress : public testing::TestWithParam<Load> {};

// Each message carries one or two requests (the second as a transaction's commit follows
// its statement): the server serves the requests of a message in order and answers them
// in one message, and the client sends its next message as soon as that answer is in.
TEST_P(RequestTurnsStress, EveryRequestIsAnsweredWithinItsDeadline) {
  const Load load = GetParam();
  with_server_tasks(TaskMode::Fiber, load.request_tasks, [&] {
    ServerHarness h;
    const int messages = static_cast<int>(rowan_test::scaled(static_cast<uint64_t>(load.messages), 20));
    std::atomic<int> answered{0};
    std::mutex failures_lock;
    std::vector<std::string> failures;
    auto failed = [&](int c, int m, const std::string& what) {
      std::lock_guard<std::mutex> g(failures_lock);
      failures.push_back("connection " + std::to_string(c) + ", message " + std::to_string(m) + ": " + what);
    };
    std::vector<std::thread> clients;
    for (int c = 0; c < load.connections; ++c) {
      clients.emplace_back([&, c] {
        NativeClient client;
        ConnectReply reply;
        if (!client.connect("127.0.0.1", h.port, kAnswerDeadlineMs) || !client.negotiate(ConnectRequest{}, &reply) ||
            reply.refusal != 0) {
          failed(c, -1, "no connection");
          return;
        }
        const Answer login = client.login("UID=dba;PWD=sql");
        if (!login.success) {
          failed(c, -1, "login: " + summary(login));
          return;
        }
        client.set_receive_timeout(kAnswerDeadlineMs);
        for (int m = 0; m < messages; ++m) {
          const int requests = (m + c) % 2 == 0 ? 1 : 2;
          Bytes items = zone_item((m * 7 + c) % 1440);
          if (requests == 2) {
            const Bytes second = zone_item(-((m + c * 3) % 1440));
            items.insert(items.end(), second.begin(), second.end());
          }
          const Answer a = client.send_items(items);
          if (a.failure != Answer::Failure::none || !a.well_formed || a.error || ends_in(a) != requests) {
            failed(c, m, summary(a) + " (" + std::to_string(ends_in(a)) + " of " + std::to_string(requests) +
                             " request ends)");
            return;
          }
          answered.fetch_add(1, std::memory_order_relaxed);
        }
        client.disconnect();
      });
    }
    for (auto& t : clients) t.join();
    for (const std::string& f : failures) ADD_FAILURE() << f;
    EXPECT_EQ(answered.load(), load.connections * messages);
  });
}

INSTANTIATE_TEST_SUITE_P(Loads, RequestTurnsStress,
                         testing::Values(Load{64, 8, 400}, Load{128, 16, 200}, Load{64, 2, 200}), load_name);

}  // namespace request_turns_stress_test
