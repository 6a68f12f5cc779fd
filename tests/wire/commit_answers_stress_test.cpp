// Many connections of a real rowan-server run short transactions back to back, each as one
// message of two requests: the prepared statement's execution and the commit, answered in
// one message once the commit's log record is synced (the benchmark's transaction). Every
// answer must come within a deadline: one read off its socket and never run, or run and
// never sent, leaves its client waiting, and the failure names the connection and the
// transaction. The acknowledged inserts and balance changes must all be in the tables.
// The server is a process of its own: the in-process turns of requests run under
// ThreadSanitizer in the client tests (RequestTurnsStress).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/native_client.h"
#include "common/scale_test_support.h"
#include "common/server_process.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace commit_answers_stress_test {

using rowan_client::Answer;
using rowan_client::Bytes;
using rowan_client::NativeClient;

using rowan_client::answered_ok;
using rowan_client::summary;

// How long one transaction may wait for its answer: far beyond a commit's sync.
constexpr int kAnswerDeadlineMs = 10000;
constexpr int kAccounts = 200;

bool open_session(NativeClient* client, uint16_t port) {
  return rowan_client::open_test_session(client, port, "cas", "commit-answers-stress-test", kAnswerDeadlineMs);
}

void put_int(Bytes* items, int32_t value) {
  rowan_client::put_item(items, 112, NativeClient::le32(static_cast<uint32_t>(value)));
}

// The first integer value of an answer's rows (item 112, 4 bytes, or 104, 8 bytes).
std::optional<int64_t> first_integer(const Answer& a) {
  for (const auto& it : a.items) {
    if (it.code == 101) break;
    if ((it.code == 112 && it.data.size() == 4) || (it.code == 104 && it.data.size() == 8)) {
      uint64_t v = 0;
      for (size_t i = 0; i < it.data.size(); ++i) v |= static_cast<uint64_t>(it.data[i]) << (8 * i);
      return it.data.size() == 4 ? static_cast<int64_t>(static_cast<int32_t>(v)) : static_cast<int64_t>(v);
    }
  }
  return std::nullopt;
}

// The statement's execution (24, the handle and flags 1) with its values closed by item 0,
// then the commit (58): one message, one answer with a request end (66) for each.
Bytes execute_and_commit(uint32_t handle, const Bytes& values) {
  Bytes body = NativeClient::le32(handle);
  body.push_back(1);
  body.push_back(0);
  Bytes items;
  rowan_client::put_item(&items, 24, body);
  items.insert(items.end(), values.begin(), values.end());
  rowan_client::put_empty(&items, 0);
  rowan_client::put_empty(&items, 58);
  return items;
}

int request_ends(const Answer& a) {
  int n = 0;
  for (const auto& it : a.items) n += it.code == 66 ? 1 : 0;
  return n;
}

struct Load {
  int connections;
  int transactions;  // per connection
};

class CommitAnswersUnderLoad : public testing::TestWithParam<Load> {};

TEST_P(CommitAnswersUnderLoad, EveryTransactionIsAnsweredWithinItsDeadline) {
  const Load load = GetParam();
  // A seeded fraction under the sanitizers; every connection still runs both kinds.
  const int transactions = static_cast<int>(rowan_test::scaled(static_cast<uint64_t>(load.transactions), 20)) & ~1;
  rowan_test::ScratchServer server;
  // As the benchmark runs it: every connection's request may run at once.
  ASSERT_TRUE(server.start(ROWAN_SERVER_PATH, "cas", "64m", {"-gn", "100"})) << server.log();
  {
    NativeClient setup;
    ASSERT_TRUE(open_session(&setup, server.port())) << server.log();
    ASSERT_TRUE(answered_ok(setup.execute("create table accounts (id int not null primary key, balance int not null)")));
    ASSERT_TRUE(answered_ok(setup.execute("create table history (account_id int not null, delta int not null)")));
    std::string values;
    for (int k = 1; k <= kAccounts; ++k) values += (k > 1 ? ", (" : "(") + std::to_string(k) + ", 0)";
    ASSERT_TRUE(answered_ok(setup.execute("insert into accounts values " + values)));
    ASSERT_TRUE(answered_ok(setup.commit()));
  }
  std::atomic<int64_t> inserts{0};
  std::atomic<int64_t> delta_sum{0};
  std::mutex failures_lock;
  std::vector<std::string> failures;
  auto failed = [&](int c, int t, const std::string& what) {
    std::lock_guard<std::mutex> g(failures_lock);
    failures.push_back("connection " + std::to_string(c) + ", transaction " + std::to_string(t) + ": " + what);
  };
  std::vector<std::thread> threads;
  for (int c = 0; c < load.connections; ++c) {
    threads.emplace_back([&, c] {
      NativeClient client;
      if (!open_session(&client, server.port())) {
        failed(c, -1, "no session");
        return;
      }
      const Answer pi = client.prepare("insert into history (account_id, delta) values (?, ?)");
      const Answer pu = client.prepare("update accounts set balance = balance + ? where id = ?");
      if (!answered_ok(pi) || !pi.statement_handle || !answered_ok(pu) || !pu.statement_handle) {
        failed(c, -1, "prepare: " + summary(pi) + " / " + summary(pu));
        return;
      }
      for (int t = 0; t < transactions; ++t) {
        const int account = 1 + (c * 31 + t * 7) % kAccounts;
        const int delta = (c + t) % 19 - 9;
        const bool insert = (c + t) % 2 == 0;
        Bytes values;
        if (insert) {
          put_int(&values, account);
          put_int(&values, delta);
        } else {
          put_int(&values, delta);
          put_int(&values, account);
        }
        const Answer a = client.send_items(execute_and_commit(insert ? *pi.statement_handle : *pu.statement_handle, values));
        if (a.failure != Answer::Failure::none || !a.well_formed || a.error || request_ends(a) != 2) {
          failed(c, t, std::string(insert ? "insert" : "update") + ": " + summary(a) + " (" +
                           std::to_string(request_ends(a)) + " of 2 request ends)");
          return;
        }
        if (insert) {
          inserts.fetch_add(1, std::memory_order_relaxed);
        } else {
          delta_sum.fetch_add(delta, std::memory_order_relaxed);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& f : failures) ADD_FAILURE() << f;
  ASSERT_TRUE(failures.empty()) << server.log();
  // Every acknowledged change is in the tables.
  NativeClient check;
  ASSERT_TRUE(open_session(&check, server.port())) << server.log();
  const Answer rows = check.execute("select count(*) from history");
  ASSERT_TRUE(answered_ok(rows)) << summary(rows);
  EXPECT_EQ(first_integer(rows), inserts.load());
  const Answer sum = check.execute("select sum(balance) from accounts");
  ASSERT_TRUE(answered_ok(sum)) << summary(sum);
  EXPECT_EQ(first_integer(sum).value_or(0), delta_sum.load());
  EXPECT_EQ(inserts.load() * 2, int64_t{load.connections} * transactions);
}

INSTANTIATE_TEST_SUITE_P(Loads, CommitAnswersUnderLoad, testing::Values(Load{64, 200}, Load{128, 60}, Load{8, 300}),
                         [](const testing::TestParamInfo<Load>& info) {
                           return std::to_string(info.param.connections) + "Connections";
                         });

}  // namespace commit_answers_stress_test
