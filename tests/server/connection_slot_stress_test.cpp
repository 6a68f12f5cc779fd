// Slot events under load: 16 tasks deliver random event codes to 64 slots while engine
// worker tasks drain them, in fiber and in thread mode. A model checks that every request,
// connect, cancel, drop and distributed-transaction event is followed by a handling that
// started after it (none lost), that no kind is handled more often than it was delivered
// (none handled twice), that every slot's session end is handled exactly once and its
// session released once after it, and that no two tasks ever drain one slot at a time.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include "common/scale_test_support.h"
#include "runtime/task_harness.h"
#include "runtime/task_registry.h"
#include "runtime/work.h"
#include "server/connection_slot.h"
#include "server/server.h"
#include "server_test_support.h"

namespace connection_slot_stress_test {

constexpr int SLOTS = 64;
constexpr int DELIVERERS = 16;
constexpr int WORKERS = 4;
constexpr int CODES = 16;

// Per slot and code: deliveries counted and the sequence of the last one; handlings
// counted and the sequence at the start of the last one.
struct SlotModel {
  std::array<std::atomic<uint64_t>, CODES> delivered{};
  std::array<std::atomic<uint64_t>, CODES> last_delivery{};
  std::array<std::atomic<uint64_t>, CODES> handled{};
  std::array<std::atomic<uint64_t>, CODES> last_handling{};
  std::atomic<int> draining{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> releases{0};
  std::atomic<int> released_before_end{0};
  std::atomic<int> wrong_task{0};
};

std::atomic<uint64_t> g_sequence{1};
SlotModel* g_models = nullptr;
ConnectionSlot* g_slots[SLOTS] = {};

int slot_index(ConnectionSlot* slot) {
  for (int i = 0; i < SLOTS; ++i) {
    if (g_slots[i] == slot) return i;
  }
  return -1;
}
int session_index(SessionStream* session) {
  return static_cast<int>(reinterpret_cast<uintptr_t>(session) >> 4) - 1;
}
SessionStream* session_of(int index) {
  return reinterpret_cast<SessionStream*>(static_cast<uintptr_t>(index + 1) << 4);
}

// One handling of `code` on slot `index`: checks that it is the only one draining the slot.
void handle(int index, uint32_t code) {
  if (index < 0) return;
  SlotModel& m = g_models[index];
  if (m.draining.fetch_add(1) != 0) m.overlaps.fetch_add(1);
  if (g_slots[index]->serving_task != thr_current_task()) m.wrong_task.fetch_add(1);
  m.last_handling[code].store(g_sequence.fetch_add(1));
  m.handled[code].fetch_add(1);
  for (int i = 0; i < 3; ++i) thr_yield();  // give other drains a chance to overlap
  m.draining.fetch_sub(1);
}

class ModelSlotServices final : public SlotServices {
 public:
  void dispatch_requests(RequestJob* job) override { handle(slot_index(job->slot), *job->code); }
  void negotiate(ConnectionSlot* slot) override { handle(slot_index(slot), SLOT_EVENT_CONNECT); }
  void error_without_connection(ClientChannel*, uint32_t) override {}
  void acknowledge_cancel(ClientChannel*) override {
    handle(slot_index(thr_current_task()->connection_slot), SLOT_EVENT_CANCEL);
  }
  void close_session(SessionStream* session, uint32_t) override { handle(session_index(session), SLOT_EVENT_DROP); }
  void release_session(SessionStream* session) override {
    const int index = session_index(session);
    SlotModel& m = g_models[index];
    if (m.handled[SLOT_EVENT_SESSION_END].load() == 0) m.released_before_end.fetch_add(1);
    m.releases.fetch_add(1);
  }
  void wake_session(SessionStream*) override {}
  ClientChannel* session_channel(SessionStream*) override { return nullptr; }
  void request_stop_again(Server*) override {}
};

// Ends one worker task's loop.
class StopItem final : public WorkItem {
 public:
  int run(TaskContext*) override { return 0; }
};

void deliver(int index, uint32_t code) {
  SlotModel& m = g_models[index];
  m.delivered[code].fetch_add(1);
  m.last_delivery[code].store(g_sequence.fetch_add(1));
  g_slots[index]->on_session_event(code);
}

class SlotEventsStress : public ::testing::TestWithParam<TaskMode> {
 protected:
  void SetUp() override { conn_set_slot_services(&services_); }
  void TearDown() override { conn_set_slot_services(nullptr); }
  ModelSlotServices services_;
};

INSTANTIATE_TEST_SUITE_P(Modes, SlotEventsStress, ::testing::Values(TaskMode::Fiber, TaskMode::Thread), task_mode_name);

TEST_P(SlotEventsStress, EveryEventHandledOnceAndNoSlotDrainedTwice) {
  server_test::ScopedServer server;
  auto models = std::make_unique<SlotModel[]>(SLOTS);
  g_models = models.get();
  for (int i = 0; i < SLOTS; ++i) {
    g_slots[i] = conn_slot_allocate(server.table());
    ASSERT_NE(g_slots[i], nullptr);
    g_slots[i]->set_session(session_of(i));
  }
  const int per_deliverer = rowan_test::scaled(4000, 400);
  run_in_package(GetParam(), [&] {
    TaskGroup workers(WORKERS);
    for (int w = 0; w < WORKERS; ++w) {
      workers.spawn([] {
        sched_task_register();
        thr_work_loop();
        sched_task_unregister();
      });
    }
    // Phase 1: random events; phase 2: each deliverer ends the sessions of its share of the
    // slots, twice (the second end finds the slot closed).
    static constexpr uint32_t RANDOM_CODES[] = {1, 2, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15};
    TaskGroup deliverers(DELIVERERS);
    for (int d = 0; d < DELIVERERS; ++d) {
      deliverers.spawn([d, per_deliverer] {
        std::mt19937 random(static_cast<uint32_t>(d * 7919 + 1));
        for (int i = 0; i < per_deliverer; ++i) {
          const int index = static_cast<int>(random() % SLOTS);
          deliver(index, RANDOM_CODES[random() % (sizeof(RANDOM_CODES) / sizeof(RANDOM_CODES[0]))]);
          if (i % 64 == 0) thr_yield();
        }
      });
    }
    deliverers.wait("the random deliveries");
    TaskGroup enders(DELIVERERS);
    for (int d = 0; d < DELIVERERS; ++d) {
      enders.spawn([d] {
        for (int index = d; index < SLOTS; index += DELIVERERS) {
          deliver(index, SLOT_EVENT_SESSION_END);
          deliver(index, SLOT_EVENT_SESSION_END);
        }
      });
    }
    enders.wait("the session ends");
    wait_for("every session released", [] {
      for (int i = 0; i < SLOTS; ++i) {
        if (g_models[i].releases.load() == 0) return false;
      }
      return true;
    });
    wait_for("every slot idle", [] {
      for (int i = 0; i < SLOTS; ++i) {
        QueueLockGuard g(&g_slots[i]->lock);
        if (g_slots[i]->serving_task != nullptr) return false;
      }
      return true;
    });
    std::vector<StopItem> stops(WORKERS);
    for (auto& s : stops) thr_post_work(&s);
    workers.wait("the worker tasks to stop");
  });
  static constexpr uint32_t CHECKED[] = {1, 2, 6, 7, 8, 10, 11, 12};
  for (int i = 0; i < SLOTS; ++i) {
    SlotModel& m = g_models[i];
    EXPECT_EQ(m.overlaps.load(), 0) << "slot " << i << " drained by two tasks at once";
    EXPECT_EQ(m.wrong_task.load(), 0) << "slot " << i;
    for (uint32_t code : CHECKED) {
      const uint64_t delivered = m.delivered[code].load();
      if (delivered == 0) continue;
      EXPECT_GE(m.handled[code].load(), 1u) << "slot " << i << " code " << code;
      EXPECT_LE(m.handled[code].load(), delivered) << "slot " << i << " code " << code << " handled twice";
      EXPECT_GT(m.last_handling[code].load(), m.last_delivery[code].load())
          << "slot " << i << " code " << code << ": the last event was lost";
    }
    EXPECT_EQ(m.handled[SLOT_EVENT_SESSION_END].load(), 1u) << "slot " << i;
    EXPECT_EQ(m.releases.load(), 1) << "slot " << i;
    EXPECT_EQ(m.released_before_end.load(), 0) << "slot " << i;
    EXPECT_EQ(g_slots[i]->session, nullptr);
    EXPECT_NE(g_slots[i]->flags.load() & SLOT_FLAG_CLOSED, 0u);
  }
  EXPECT_EQ(server.get()->pending_slot_events.load(), 0);
  EXPECT_EQ(server.get()->slot_events_in_progress.load(), 0);
  for (auto*& s : g_slots) {
    conn_slot_release(s);
    s = nullptr;
  }
  g_models = nullptr;
}

}  // namespace connection_slot_stress_test
