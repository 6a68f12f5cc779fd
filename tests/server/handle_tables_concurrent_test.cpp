// The database's overflow handle tables shared by several connections at once: each
// connection's handles find its own statements only, while the others register and free
// theirs on other threads; every entry is gone when they are done.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "catalog/catalog_services.h"
#include "catalog/database_object.h"
#include "catalog/database_ref.h"
#include "catalog/option_set.h"
#include "runtime/error_state.h"
#include "server/connection.h"
#include "server/connection_lists.h"
#include "server/handle_tables.h"
#include "server_test_support.h"
#include "txn/lock_services.h"

namespace handle_tables_concurrent_test {

constexpr int kConnections = 4;
constexpr int kStatements = 28;  // 20 in the connection, 8 in the database's table
constexpr int kRounds = 300;

TEST(HandleTablesConcurrent, OverflowHandlesOfManyConnectionsNeverCross) {
  server_test::ScopedServer server;
  server_test::PlaceholderDatabase placeholder("handles", 6);
  ASSERT_TRUE(placeholder.usable());
  Database* database = placeholder.get();
  std::vector<Connection*> connections;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(placeholder.connect(server));
    ASSERT_NE(connections.back(), nullptr);
  }
  // The overflow handles each connection holds now, for the others to try.
  std::vector<std::atomic<uint32_t>> published(kConnections * kStatements);
  std::atomic<int> crossed{0}, lost{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kConnections; ++t) {
    threads.emplace_back([&, t] {
      Connection* c = connections[t];
      std::vector<std::unique_ptr<PreparedRecord>> records;
      for (int i = 0; i < kStatements; ++i) records.push_back(std::make_unique<PreparedRecord>());
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kStatements; ++i) {
          const uint32_t h = conn_register_statement(c, records[i].get());
          published[t * kStatements + i].store(h, std::memory_order_release);
        }
        for (int i = 0; i < kStatements; ++i) {
          if (conn_find_statement(c, records[i]->client_handle, false) != records[i].get()) ++lost;
        }
        // Another connection's handles name nothing here.
        for (int other = 0; other < kConnections; ++other) {
          if (other == t) continue;
          for (int i = 20; i < kStatements; ++i) {
            const uint32_t h = published[other * kStatements + i].load(std::memory_order_acquire);
            PreparedRecord* found = conn_find_statement(c, h, false);
            if (found != nullptr) {
              bool own = false;
              for (auto& r : records) own |= r.get() == found;
              if (!own) ++crossed;
            }
          }
        }
        for (int i = kStatements - 1; i >= 0; --i) conn_unregister_statement(c, records[i].get());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(lost.load(), 0) << "a registered statement was not found by its handle";
  EXPECT_EQ(crossed.load(), 0) << "a handle named another connection's statement";
  EXPECT_EQ(handle_overflow_in_use(database), 0u);
  for (Connection* c : connections) delete c;
}

}  // namespace handle_tables_concurrent_test
