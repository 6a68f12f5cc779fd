// The communication layer over the engine's real connection slots: a server of its own, the
// layer's slot owner and start-up worker, the layer's session seam installed, and a
// recording double of the request service's SlotServices (the request dispatcher is not
// part of this layer). Engine worker tasks drain the slots.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "comm/client_params.h"
#include "comm/comm_manager.h"
#include "comm/slot_owner.h"
#include "comm/comm_test_support.h"
#include "runtime/task_harness.h"
#include "server/connection_slot.h"
#include "server/server.h"

namespace slottest {

// What the slots asked of the request service.
class RecordingSlotServices final : public SlotServices {
 public:
  void dispatch_requests(RequestJob* job) override;
  void error_without_connection(ClientChannel*, uint32_t) override { ++errors; }
  void acknowledge_cancel(ClientChannel*) override { ++cancels; }
  void request_stop_again(Server*) override {}

  std::vector<uint32_t> requests();  // the request codes (1, 2, 3, ...) in order
  size_t count(uint32_t code);
  // Runs inside a request event on the draining task (to read from the session).
  std::function<void(ConnectionSlot*, uint32_t)> on_request;
  std::atomic<int> errors{0};
  std::atomic<int> cancels{0};

 private:
  std::mutex lock_;
  std::vector<uint32_t> requests_;
};

// A server, a manager over the slot worker, the seams installed. Built and destroyed
// inside a task of the package (CommLock needs a thread record).
struct SlotHarness {
  explicit SlotHarness(uint16_t packet_size = 1460, bool service_thread = false, uint32_t connection_limit = 0);
  ~SlotHarness();
  SlotHarness(const SlotHarness&) = delete;
  SlotHarness& operator=(const SlotHarness&) = delete;

  // A session over a new test connection of the harness's test link.
  SessionStream* accept(commtest::TestConnection** connection);
  // Runs passes until the condition holds (false with a failure after the wait limit).
  bool pump_until(const char* what, const std::function<bool()>& condition);
  // The slots of the harness's server that are in use.
  uint32_t slots_in_use();

  Server* previous = nullptr;
  Server* server = nullptr;
  SlotStartupWorker* worker = nullptr;
  CommManager* manager = nullptr;
  commtest::TestLink* link = nullptr;
  RecordingSlotServices services;
};

// Engine worker tasks that drain slots while `body` runs, in the mode given.
void with_workers(TaskMode mode, int workers, const std::function<void()>& body);

// The connection-request packet (type 25, scrambled by the real obfuscation).
commtest::Bytes connect_packet(const ConnectRecord& record);
// A valid request record of level 6 (charset "utf8").
ConnectRecord connect_request();
// Unscrambles a reply packet in place (real obfuscation) and decodes its record; false when
// it is no connection reply.
bool decode_reply(commtest::Bytes packet, ConnectRecord* reply);

}  // namespace slottest
