// The server's run state as the lower folders read it: see server_services.h.
#include <cstring>

#include "server/process_times.h"
#include "server/server_services.h"
#include "server/startup_worker.h"

namespace {

class ServerState final : public ServerStateServices {
 public:
  // No worker yet is a server that has not started: no text, and no error either.
  int start_time_text(const char* picture, char* text, size_t size) override {
    StartupWorker* worker = g_startup_worker;
    if (worker == nullptr) return -1;
    return int(worker->start_time_text(picture, text, size));
  }
  int stop_time_text(const char* picture, char* text, size_t size) override {
    StartupWorker* worker = g_startup_worker;
    if (worker == nullptr) return -1;
    return int(worker->stop_time_text(picture, text, size));
  }
  bool login_refusal(bool* on) override {
    *on = srv_login_refusal();
    return true;
  }
  bool statement_text_retention(bool* on) override {
    *on = srv_statement_text_retention();
    return true;
  }
  int process_times_text(int kind, char* text, size_t size) override {
    return srv_process_times_text(kind, text, size);
  }
};

ServerState g_state_services;

}  // namespace

void srv_install_state_services() { srv_state_set_services(&g_state_services); }
