/*
 * Checks the statistics counters kept for a database, a connection and the server, then the
 * numbered properties that return a connection's values as text. One numbering serves the counter
 * levels, each with its own range: the connection array begins at number 36 and the published
 * server block at 83, hence the subtractions in the indexes. Server counts outlive a single test,
 * so the tests take a reading first and compare against it. Connection properties reuse counter
 * numbers, so property 60 yields connection counter 60 as text. The property tests register test
 * connections or set a current database before looking anything up, and clear that state
 * afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/counters.h"
#include "runtime/properties.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "test_double_connection.h"
#include "test_double_tasks.h"
#include "test_doubles.h"

namespace {

// The number alone decides which levels ctr_add reaches: 10 lies below the connection range, 80
// lies above the database range, which ends at 75, and 40 lies in both. Each array element is
// checked directly, so an addition landing at a wrong index shows up.
TEST(Counters, LevelsAndRanges) {
  TestDatabase db;
  TestConnection conn;
  Database* d = test_database(&db);
  Connection* c = test_connection(&conn);
  uint32_t before = 0;
  ASSERT_TRUE(ctr_get_server(88, &before));

  ctr_add(d, c, 40, 3);  // both levels
  EXPECT_EQ(3u, db.counters[40]);
  EXPECT_EQ(3u, conn.counters[40 - 36]);
  ctr_add(d, c, 10, 2);  // database only
  EXPECT_EQ(2u, db.counters[10]);
  ctr_add(d, c, 80, 5);  // connection only
  EXPECT_EQ(5u, conn.counters[80 - 36]);
  ctr_add_connection(c, 80, 1);
  EXPECT_EQ(6u, conn.counters[80 - 36]);
  // A null database or connection must be tolerated. These two calls have no expectation of their
  // own; the test only needs them to return.
  ctr_add_connection(nullptr, 80, 1);
  ctr_add(nullptr, nullptr, 40, 1);
  ctr_add_connection_server(c, 88, 7);
  EXPECT_EQ(7u, conn.counters[88 - 36]);
  uint32_t after = 0;
  ASSERT_TRUE(ctr_get_server(88, &after));
  EXPECT_EQ(before + 7, after);
  ctr_add_connection_server(nullptr, 100, 1);  // server only

  // Each range is probed on both sides of its limits: connection numbers run from 36 to 90,
  // database numbers stop at 75, and server numbers stop at 115. A getter returns false outside
  // its range.
  uint32_t v;
  EXPECT_FALSE(ctr_get_connection(c, 35, &v));
  EXPECT_FALSE(ctr_get_connection(c, 91, &v));
  EXPECT_TRUE(ctr_get_connection(c, 36, &v));
  EXPECT_TRUE(ctr_get_connection(c, 90, &v));
  EXPECT_FALSE(ctr_get_database(d, -1, &v));
  EXPECT_FALSE(ctr_get_database(d, 76, &v));
  ASSERT_TRUE(ctr_get_database(d, 75, &v));
  EXPECT_FALSE(ctr_get_server(82, &v));
  EXPECT_FALSE(ctr_get_server(116, &v));
  EXPECT_TRUE(ctr_get_server(115, &v));
  EXPECT_FALSE(ctr_get_connection(nullptr, 40, &v));

  // Counters wrap modulo 2^32.
  db.counters[5] = 0xFFFFFFFFu;
  // 0xFFFFFFFF + 2 leaves 1 after the wrap. The null connection keeps this to the database level,
  // although 5 is below the connection range anyway.
  ctr_add(d, nullptr, 5, 2);
  EXPECT_EQ(1u, db.counters[5]);
}

// Eight threads share one database and four connections, so every counter touched here has at
// least two writers and a lost update makes a sum fall short.
TEST(ConcurrentCounters, AddUpAcrossThreads) {
  TestDatabase db;
  TestConnection conns[4];
  uint32_t server_before = 0;
  ASSERT_TRUE(ctr_get_server(CTR_SHARED_HEAP_BYTES, &server_before));
  constexpr int kAdds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Threads t and t + 4 get the same connection, which is why each connection ends with 2 *
      // kAdds = 40000 in counter 50.
      Connection* c = test_connection(&conns[t % 4]);
      for (int i = 0; i < kAdds; ++i) {
        ctr_add(test_database(&db), c, 50, 1);
        ctr_add_connection_server(c, 86, 2);
        ctr_add_server(CTR_SHARED_HEAP_BYTES, 3);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  uint32_t v;
  ASSERT_TRUE(ctr_get_database(test_database(&db), 50, &v));
  EXPECT_EQ(uint32_t(8 * kAdds), v);
  uint64_t per_conn = 0;
  for (TestConnection& c : conns) {
    ASSERT_TRUE(ctr_get_connection(test_connection(&c), 50, &v));
    EXPECT_EQ(uint32_t(2 * kAdds), v);
    per_conn += c.counters[86 - 36];
  }
  // Counter 86 grows by 2 per pass, so the four connections together hold 8 * 20000 * 2 = 320000.
  // The server counter below grows by 3 per pass, 480000 in total.
  EXPECT_EQ(uint64_t(8) * kAdds * 2, per_conn);
  ASSERT_TRUE(ctr_get_server(CTR_SHARED_HEAP_BYTES, &v));
  EXPECT_EQ(server_before + uint32_t(8 * kAdds * 3), v);
}

// The striped server counters (the page cache's request and hit counts): threads beyond the
// owned stripes share theirs and add atomically, every stripe folds into the block each few
// hundred counts, and a reader sums block and stripes. Every addition must be seen exactly
// once, while the threads add and after they end, whatever the fold boundaries they cross.
TEST(ConcurrentCounters, StripedAdditionsSumExactlyAcrossFoldsAndSharedStripes) {
  uint32_t hits_before = 0, requests_before = 0, single_before = 0;
  ASSERT_TRUE(ctr_get_server(CTR_SERVER_CACHE_HITS, &hits_before));
  ASSERT_TRUE(ctr_get_server(CTR_SERVER_CACHE_REQUESTS, &requests_before));
  ASSERT_TRUE(ctr_get_server(110, &single_before));
  constexpr int kThreads = 200;  // well beyond the owned stripes: the shared ones get several each
  constexpr int kPairs = 5001;  // crosses many folds, ends off a fold boundary
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Threads spin on `go` until all of them exist; otherwise the early ones could finish before
    // the later ones start, and stripes would see little sharing.
    threads.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int i = 0; i < kPairs; ++i) {
        ctr_add_server_striped_pair(CTR_SERVER_CACHE_REQUESTS, CTR_SERVER_CACHE_HITS);
        // Uneven deltas, some above the fold on their own.
        if (i % 7 == 0) ctr_add_server_striped(110, static_cast<uint32_t>(1 + (t * 37 + i) % 300));
      }
      ctr_add_server_striped(CTR_SERVER_CACHE_REQUESTS, 1);  // one more request than hits
    });
  }
  go.store(true, std::memory_order_release);
  // Reads while the threads add never run ahead of the additions made.
  uint32_t seen = hits_before;
  for (int k = 0; k < 200; ++k) {
    uint32_t now = 0;
    ASSERT_TRUE(ctr_get_server(CTR_SERVER_CACHE_HITS, &now));
    // Unsigned distances from the first reading are compared, not raw values, so both checks hold
    // even if the counter wraps during the test. The upper bound is 200 * 5001 = 1000200 hits.
    ASSERT_LE(now - hits_before, uint32_t(kThreads * kPairs)) << "read " << k;
    ASSERT_GE(now - hits_before, seen - hits_before) << "read " << k << " went back";
    seen = now;
  }
  for (std::thread& t : threads) t.join();
  uint64_t single = 0;
  // Repeats the deltas the threads used, visiting only multiples of 7: 715 additions per thread.
  // For t = 1 and i = 7 the delta is 1 + (37 + 7) % 300 = 45.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPairs; i += 7) single += static_cast<uint64_t>(1 + (t * 37 + i) % 300);
  }
  uint32_t v = 0;
  ASSERT_TRUE(ctr_get_server(CTR_SERVER_CACHE_HITS, &v));
  EXPECT_EQ(hits_before + uint32_t(kThreads * kPairs), v);
  ASSERT_TRUE(ctr_get_server(CTR_SERVER_CACHE_REQUESTS, &v));
  // Each thread adds one request beyond its pairs, giving 200 * 5002 = 1000400. A mix-up of the
  // two counters of a pair would therefore not go unnoticed.
  EXPECT_EQ(requests_before + uint32_t(kThreads * (kPairs + 1)), v);
  ASSERT_TRUE(ctr_get_server(110, &v));
  EXPECT_EQ(single_before + static_cast<uint32_t>(single), v);
}

// The process id in the name keeps test processes running at the same time from sharing a block.
TEST(Counters, PublishedBlockIsOwnerOnlyAndLive) {
  std::string name = "/rowan-test-counters-" + std::to_string(getpid());
  ctr_add_server(110, 5);
  uint32_t before;
  ASSERT_TRUE(ctr_get_server(110, &before));
  ASSERT_TRUE(ctr_publish_server_block(name.c_str())) << strerror(errno);
  // Opens the block by name and maps it read-only, as a separate monitoring process would. Closing
  // the descriptor does not end the mapping.
  int fd = shm_open(name.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(0, fstat(fd, &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  void* p = mmap(nullptr, sizeof(uint32_t) * SERVER_COUNTER_COUNT, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(MAP_FAILED, p);
  const uint32_t* seen = static_cast<const uint32_t*>(p);
  EXPECT_EQ(before, seen[110 - 83]) << "values carry over into the block";
  ctr_add_server(110, 4);
  EXPECT_EQ(before + 4, seen[110 - 83]) << "a reader of the block sees updates";
  munmap(p, sizeof(uint32_t) * SERVER_COUNTER_COUNT);
  // Counting goes on after unpublishing with the values kept. The name still exists at this point:
  // the shm_open below has no O_CREAT and must succeed, and shm_unlink at the end removes it.
  ctr_unpublish_server_block();
  uint32_t after;
  ASSERT_TRUE(ctr_get_server(110, &after));
  EXPECT_EQ(before + 4, after);

  // A block that others may read is refused.
  fd = shm_open(name.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  fchmod(fd, 0644);
  close(fd);
  EXPECT_FALSE(ctr_publish_server_block(name.c_str()));
  shm_unlink(name.c_str());
}

// Connection 7 has distinct values in its fields so that a property reading the wrong field is
// caught; connection 8 exists for its slot value. `link_` stays unattached until a test sets it,
// so the first lookups see a connection without a link.
class ConnectionProperties : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_.id = 7;
    conn_.name = "worker";
    conn_.user = "DBA";
    conn_.language = "english";
    conn_.database_number = 2;
    conn_.last_request = 3;
    conn_.slot_value = 1;
    conn_.stat0 = 11;
    conn_.stat1 = 12;
    conn_.undo_size = 4096;
    conn_.parameters = "ENG=demo";
    conn_.held_text = "held";
    conn_.object = "t1";
    conn_.counters[60 - 36] = 99;
    other_.id = 8;
    other_.slot_value = 0x80000000u;
    test_register_connection(&conn_);
    test_register_connection(&other_);
  }
  void TearDown() override { test_register_connection(nullptr); }

  // Returns the property text, or "<false>" when the lookup fails. The '#' fill keeps a call that
  // succeeds without writing from passing as an empty value. `size` is the limit passed to the
  // lookup and must not exceed the 256 bytes of `buf`.
  std::string value(uint32_t id, int n, size_t size = 256) {
    char buf[256];
    std::memset(buf, '#', sizeof buf);
    if (!prop_connection_value(id, n, buf, size)) return "<false>";
    EXPECT_FALSE(conn_.locked) << "the slot lock is released";
    return buf;
  }

  TestConnection conn_, other_;
  TestLink link_;
};

TEST_F(ConnectionProperties, TableOfValues) {
  struct Case {
    int n;
    const char* text;
  } cases[] = {
      {116, "worker"}, {124, "2"}, {125, "DBA"}, {126, "english"}, {127, "EXEC"},
      {128, PROP_NO_LINK_TEXT}, {194, PROP_NO_LINK_TEXT}, {129, ""},
      {130, "569851433"}, {131, "11"}, {132, "12"},
      {133, PROP_EMPTY_VALUE_TEXT}, {134, PROP_EMPTY_VALUE_TEXT}, {135, "4096"},
      {157, PROP_FLAG_CLEAR_TEXT}, {158, "native"}, {159, ""}, {172, ""}, {173, "t1"},
      {182, PROP_NO_TEXT}, {211, PROP_NO_TEXT}, {193, "ENG=demo"}, {215, "held"},
      {60, "99"},          // a connection counter
      {36, "0"},
      {226, "On"},         // built-in option 0
      {322, "<false>"},    // a database option without a value
      {35, "<false>"},     // a database-only counter is no connection property
      {117, "<false>"},    // a number of the connection range without a source
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, value(7, c.n)) << c.n;

  EXPECT_EQ("0", value(8, 130)) << "0x80000000 x 0x21F73E29 is 0 modulo 2^31";
  EXPECT_EQ(569851433u, prop_slot_hash(1));
  EXPECT_EQ(0x21F73E29u, prop_slot_hash(1));

  // Attaching a link and setting the remaining fields changes answers seen above: 128 turns from
  // the no-link text to "TCPIP", and 172 from empty to "5". The task value 1 << 40 does not fit in
  // 32 bits, so property 134 must print it from a 64-bit number.
  conn_.link = &link_;
  conn_.flags = CONN_FLAG_CHANNEL_CAPABILITY_4;
  conn_.related = 8;
  conn_.task_value = 1ull << 40;
  conn_.option176 = 5;
  conn_.test = true;
  struct Case2 {
    int n;
    const char* text;
  } linked[] = {{128, "TCPIP"}, {194, "TCPIP link"}, {129, "127.0.0.1:2638"}, {156, "60"}, {220, "120"},
                {214, "2638"}, {182, PROP_YES_TEXT}, {211, PROP_YES_TEXT}, {157, PROP_FLAG_SET_TEXT},
                {133, "0"}, {134, "1099511627776"}, {172, "5"}};
  for (const Case2& c : linked) EXPECT_EQ(c.text, value(7, c.n)) << c.n;
}

TEST_F(ConnectionProperties, UnknownConnectionAndCutText) {
  char buf[8] = "keep";
  EXPECT_FALSE(prop_connection_value(99, 116, buf, sizeof buf));
  EXPECT_STREQ("keep", buf) << "nothing is written for an unknown connection";
  // The size includes the terminator: with 5 bytes, "worker" is cut to "work" and "569851433" to
  // "5698", and the call still succeeds.
  EXPECT_EQ("work", value(7, 116, 5));
  EXPECT_EQ("5698", value(7, 130, 5));
}

TEST(Properties, NamesAndNumbers) {
  const PropertyRow* rows = prop_builtin_table();
  for (int i = 0; i < PROP_BUILTIN_COUNT; ++i) {
    ASSERT_NE(nullptr, rows[i].name);
    // If two rows shared a name, the lookup could return only one number for it, so the other row
    // would fail here.
    EXPECT_EQ(i, prop_number_by_name(rows[i].name)) << rows[i].name << ": names are unique";
    EXPECT_STREQ(rows[i].name, prop_name_by_number(i));
    EXPECT_STREQ(rows[i].second_text, prop_second_text_by_number(i));
  }
  EXPECT_EQ(116, prop_number_by_name("name"));
  EXPECT_EQ(226, prop_number_by_name("BLOCKING"));
  EXPECT_EQ(322, prop_number_by_name("site_option"));
  EXPECT_EQ(-1, prop_number_by_name("no such property"));
  EXPECT_STREQ("Blocking", prop_name_by_number(226));
  EXPECT_EQ(nullptr, prop_name_by_number(-1));
  EXPECT_EQ(nullptr, prop_name_by_number(400));
}

TEST(Properties, NamesCompareByTheCurrentDatabase) {
  Database* exact = test_db_create(4000, false);
  Database* folding = test_db_create(4000, true);
  test_db_set_current(exact);
  EXPECT_EQ(116, prop_number_by_name("Name"));
  EXPECT_EQ(-1, prop_number_by_name("NAME")) << "a case-sensitive database tells case apart";
  test_db_set_current(folding);
  EXPECT_EQ(116, prop_number_by_name("NAME"));
  // The current database is cleared before either one is destroyed, so no later name comparison
  // consults a destroyed database.
  test_db_set_current(nullptr);
  test_db_destroy(exact);
  test_db_destroy(folding);
}

TEST(Properties, CapabilityBitRecordsError318) {
  test_reset_error_state();
  TestDatabase db;
  db.flags = DB_FLAG_CAPABILITY;
  EXPECT_TRUE(db_check_capability_of(test_database(&db)));
  EXPECT_EQ(uint32_t(ERR_SUCCESS), err_current_number());
  // 0x7F sets the seven lowest flag bits and the check must still fail, so other flags do not
  // stand in for the capability.
  db.flags = 0x7F;
  EXPECT_FALSE(db_check_capability_of(test_database(&db)));
  EXPECT_EQ(uint32_t(ERR_NEEDS_NEWER_FORMAT), err_current_number());
  // Without this reset, the number left by the previous failure would satisfy the next expectation
  // even if db_check_capability_bit recorded nothing.
  test_reset_error_state();
  EXPECT_FALSE(db_check_capability_bit()) << "no current database";
  EXPECT_EQ(uint32_t(ERR_NEEDS_NEWER_FORMAT), err_current_number());
  test_reset_error_state();
}

}  // namespace
