// Slot numbering, growth and lookup: capacity from the connection limit, chunks of 32, the
// refused allocation when full, generations that keep an old connection id from finding the
// slot's next connection, id walks with and without a database filter, and the client count.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "server/connection_slot.h"
#include "server/server.h"
#include "server_test_support.h"

namespace connection_slot_test {

using server_test::ScopedServer;

struct CapacityCase {
  uint32_t option;
  uint32_t limit;
  uint32_t capacity;
};

TEST(ConnectionSlotTable, CapacityFollowsTheConnectionLimit) {
  const CapacityCase cases[] = {
      {0, 32766, 32767},     // no option: the largest limit
      {3000, 3000, 30000},   // ten slots per connection below 3277
      {3276, 3276, 32760},
      {3277, 3277, 32767},   // from 3277 on the table is as large as it gets
      {1, 1, 10},
      {40000, 32766, 32767},  // an option above the largest limit gives the largest
  };
  for (const auto& c : cases) {
    ScopedServer server(c.option);
    EXPECT_EQ(server.get()->connection_limit, c.limit) << "option " << c.option;
    EXPECT_EQ(server.table()->capacity, c.capacity) << "option " << c.option;
    EXPECT_EQ(server.table()->created.load(), 0u) << "no slot is made before the first allocation";
  }
}

TEST(ConnectionSlotTable, SlotsAreMadeThirtyTwoAtATimeAndRefusedWhenFull) {
  ScopedServer server(7);  // capacity 70: two whole chunks and six slots
  ConnectionSlotTable* table = server.table();
  std::vector<ConnectionSlot*> slots;
  const uint32_t created_after[] = {32, 32, 64, 70};
  const uint32_t taken_before[] = {1, 32, 33, 65};
  for (int step = 0; step < 4; ++step) {
    while (slots.size() < taken_before[step]) {
      ConnectionSlot* s = conn_slot_allocate(table);
      ASSERT_NE(s, nullptr);
      slots.push_back(s);
    }
    EXPECT_EQ(table->created.load(), created_after[step]) << "after " << taken_before[step] << " slots";
  }
  while (slots.size() < 70) slots.push_back(conn_slot_allocate(table));
  std::set<uint32_t> positions;
  for (ConnectionSlot* s : slots) {
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s->flags.load() & SLOT_FLAG_IN_USE, 0u);
    positions.insert(s->number.load() & SLOT_POSITION_MASK);
  }
  EXPECT_EQ(positions.size(), 70u) << "every slot is handed out once";
  EXPECT_EQ(*positions.begin(), 1u);
  EXPECT_EQ(*positions.rbegin(), 70u);
  // No slot and no room: none (message 10287 on the console), and the table stays as it is.
  EXPECT_EQ(conn_slot_allocate(table), nullptr);
  EXPECT_EQ(table->created.load(), 70u);
  // A released slot is found again by the round-robin scan.
  conn_slot_release(slots[40]);
  EXPECT_EQ(conn_slot_allocate(table), slots[40]);
  EXPECT_EQ(conn_slot_allocate(table), nullptr);
}

TEST(ConnectionSlotTable, AnIdOfAReusedSlotFindsNothing) {
  ScopedServer server;
  ConnectionSlot* slot = conn_slot_allocate(server.table());
  ASSERT_NE(slot, nullptr);
  // Allocated without a database: no id finds it yet.
  EXPECT_EQ(conn_slot_lock_by_id(conn_id_of_slot_number(slot->number.load())), nullptr);
  conn_slot_set_database(slot, 3);
  const uint32_t first_id = conn_id_of_slot_number(slot->number.load());
  EXPECT_EQ(slot->number.load() >> SLOT_GENERATION_SHIFT, 1u);
  ConnectionSlot* found = conn_slot_lock_by_id(first_id);
  ASSERT_EQ(found, slot);
  lock_release(&found->lock);
  // The connection ends, the slot is taken by the next one.
  conn_slot_set_database(slot, SLOT_DATABASE_NONE);
  EXPECT_EQ(conn_slot_lock_by_id(first_id), nullptr) << "no database: not found";
  conn_slot_release(slot);
  ConnectionSlot* again = conn_slot_allocate(server.table());
  while (again != slot) again = conn_slot_allocate(server.table());  // round robin comes back to it
  conn_slot_set_database(slot, 3);
  EXPECT_EQ(conn_slot_lock_by_id(first_id), nullptr) << "the old id names the old generation";
  const uint32_t second_id = conn_id_of_slot_number(slot->number.load());
  EXPECT_NE(second_id, first_id);
  found = conn_slot_lock_by_id(second_id);
  EXPECT_EQ(found, slot);
  if (found != nullptr) lock_release(&found->lock);
  // Ids outside the created slots, and id 0, find nothing.
  EXPECT_EQ(conn_slot_lock_by_id(0), nullptr);
  EXPECT_EQ(conn_slot_lock_by_id(conn_id_of_slot_number(server.table()->created.load() + 1)), nullptr);
}

TEST(ConnectionSlotTable, GenerationsWrapWithinFifteenBits) {
  ScopedServer server;
  ConnectionSlot* slot = conn_slot_allocate(server.table());
  ASSERT_NE(slot, nullptr);
  const uint32_t position = slot->number.load() & SLOT_POSITION_MASK;
  slot->number.store(position | (SLOT_GENERATION_MASK << SLOT_GENERATION_SHIFT));
  conn_slot_set_database(slot, 1);
  EXPECT_EQ(slot->number.load(), position) << "generation 0x7fff + 1 wraps to 0, bit 31 stays clear";
  conn_slot_set_database(slot, 1);
  EXPECT_EQ(slot->number.load(), position | (1u << SLOT_GENERATION_SHIFT));
}

TEST(ConnectionSlotTable, IdsDecodeWithTheInverseFactor) {
  const uint32_t numbers[] = {1, 2, 32767, 0x10001, 0x7fff7fff};
  for (uint32_t n : numbers) {
    const uint32_t id = conn_id_of_slot_number(n);
    EXPECT_LT(id, 0x80000000u);
    EXPECT_EQ(conn_slot_number_of_id(id), n) << n;
  }
  EXPECT_EQ(conn_id_of_slot_number(1), CONN_ID_FACTOR & 0x7fffffffu);
}

TEST(ConnectionSlotTable, NextIdWalksWithAndWithoutADatabaseFilter) {
  ScopedServer server;
  std::vector<ConnectionSlot*> slots;
  for (int i = 0; i < 6; ++i) slots.push_back(conn_slot_allocate(server.table()));
  // Positions 1..6 hold databases 1, -, 2, 1, -, 2 (- none).
  const uint8_t databases[] = {1, SLOT_DATABASE_NONE, 2, 1, SLOT_DATABASE_NONE, 2};
  for (int i = 0; i < 6; ++i) {
    ConnectionSlot* s = conn_slot_at(server.table(), static_cast<uint32_t>(i + 1));
    if (databases[i] != SLOT_DATABASE_NONE) conn_slot_set_database(s, databases[i]);
  }
  struct WalkCase {
    uint8_t filter;
    std::vector<uint32_t> positions;
  };
  const WalkCase walks[] = {
      {SLOT_DATABASE_NONE, {1, 3, 4, 6}},
      {1, {1, 4}},
      {2, {3, 6}},
      {7, {}},
  };
  for (const auto& w : walks) {
    std::vector<uint32_t> seen;
    uint32_t id = 0;
    while (conn_next_id(w.filter, &id) == 1) {
      seen.push_back(conn_slot_number_of_id(id) & SLOT_POSITION_MASK);
      ASSERT_LE(seen.size(), 6u);
    }
    EXPECT_EQ(seen, w.positions) << "filter " << int{w.filter};
  }
  // Clients: slots with a session and a database.
  int session_marker = 0;
  auto* session = reinterpret_cast<SessionStream*>(&session_marker);
  slots[0]->session = session;
  slots[1]->session = session;  // no database: not a client
  slots[3]->session = session;
  EXPECT_EQ(conn_count_clients(), 2u);
  for (ConnectionSlot* s : slots) s->session = nullptr;
}

}  // namespace connection_slot_test
