// The seams through which the runtime reaches higher folders: an uninstalled service answers
// its documented failure value and records "service not available" (row 291) naming the
// routine; an installed one answers; removing it restores the "not available" answer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "runtime/comm_link_services.h"
#include "runtime/connection_services.h"
#include "runtime/console_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/page_source_services.h"
#include "runtime/request_log_services.h"
#include "runtime/server_services.h"
#include "runtime/service_control_services.h"
#include "test_double_tasks.h"

namespace {

// The text recorded with the current error (its first argument).
std::string recorded_text() {
  ErrorState* s = err_current_state();
  return s == nullptr || s->arg_used == 0 ? std::string() : std::string(s->args);
}

// Removes an installed service for the life of the object and puts it back afterwards.
template <class Service>
class WithoutService {
 public:
  WithoutService(void (*set)(Service*), Service* (*get)(), bool (*installed)())
      : set_(set), previous_(installed() ? get() : nullptr) {
    set_(nullptr);
  }
  ~WithoutService() { set_(previous_); }

 private:
  void (*set_)(Service*);
  Service* previous_;
};

TEST(ServiceSeams, UninstalledServicesAnswerTheirFailureValueAndNameTheRoutine) {
  struct Case {
    const char* routine;
    std::function<bool()> call;  // true when the documented failure value came back
  };
  int32_t physical = 7;
  char text[16] = "unchanged";
  const Case cases[] = {
      {"conn_user_id", [] { return conn_user_id(nullptr) == 0; }},
      {"conn_find_locked", [] { return conn_find_locked(5) == nullptr; }},
      {"conn_database_number", [] { return conn_database_number(nullptr) == -1; }},
      {"conn_user_has_dba", [] { return !conn_user_has_dba(nullptr); }},
      {"comm_session_peer_address_text",
       [&] { comm_session_peer_address_text(nullptr, text, sizeof text); return text[0] == 0; }},
      {"srv_database_list", [] { return srv_database_list() == nullptr; }},
      {"srv_charset", [] { return srv_charset() == -1; }},
      {"rlog_request_name", [] { return rlog_request_name(3) == nullptr; }},
      {"svc_is_service", [] { return svc_is_service() == 0; }},
      {"page_source_take_buffer",
       [&] { return page_source_take_buffer(&physical) == nullptr && physical == -1; }},
  };
  auto run = [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.routine);
      test_reset_error_state();
      EXPECT_TRUE(c.call());
      EXPECT_EQ(err_current_number(), static_cast<uint32_t>(ERR_FATAL));
      EXPECT_EQ(recorded_text(), std::string(c.routine) + ": service not available");
    }
  };
  WithoutService<ConnectionServices> no_connections(conn_set_services, conn_services, conn_services_installed);
  WithoutService<CommLinkServices> no_links(comm_set_services, comm_services, comm_services_installed);
  WithoutService<ServerServices> no_server(srv_set_services, srv_services, srv_services_installed);
  WithoutService<RequestLogServices> no_log(rlog_set_services, rlog_services, rlog_services_installed);
  WithoutService<PageSourceServices> no_pages(page_source_set_services, page_source_services,
                                              page_source_services_installed);
  test_run_in_task(run);
  test_run_in_task([] { test_reset_error_state(); });
}

// A double installed through the seam answers for the routine callers call; removing it
// brings the "not available" answer back.
TEST(ServiceSeams, AnInstalledDoubleAnswersUntilItIsRemoved) {
  class Console : public ConsoleServices {
   public:
    void write_line(const char* text) override { lines += text; }
    std::string lines;
  } console;
  ASSERT_FALSE(console_services_installed());
  console_set_services(&console);
  EXPECT_TRUE(console_services_installed());
  gui_console_write_line("first");
  EXPECT_EQ(console.lines, "first");
  console_set_services(nullptr);
  EXPECT_FALSE(console_services_installed());
  test_run_in_task([] {
    test_reset_error_state();
    gui_console_write_line("second");
    EXPECT_EQ(recorded_text(), "gui_console_write_line: service not available");
    test_reset_error_state();
  });
  EXPECT_EQ(console.lines, "first");
}

}  // namespace
