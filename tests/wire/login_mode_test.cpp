// The database's login_mode option decides which logins a running rowan-server admits:
// Standard (the default) refuses integrated logins with 355, Integrated refuses standard
// (password) logins with 354, Mixed admits standard ones; an integrated login that the mode
// allows still answers 331 over TCP/IP, where the server cannot tell the client's
// operating-system user. A connection that is already in keeps working when the mode
// changes under it, and sets the mode back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/native_client.h"
#include "common/server_process.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace login_mode_test {

using rowan_client::Answer;
using rowan_client::Bytes;
using rowan_client::NativeClient;

constexpr const char* kLogin = "UID=admin;PWD=rowan;DBN=modes";

// SQL codes of the error rows (row - 1000).
constexpr int32_t kIntegratedFailed = 331 - 1000;
constexpr int32_t kStandardNotPermitted = 354 - 1000;
constexpr int32_t kIntegratedNotPermitted = 355 - 1000;

// A login of either kind on a new connection: the SQL code of its error, 0 when admitted.
int32_t login_code(uint16_t port, bool integrated, std::string* shown) {
  NativeClient client;
  rowan_client::ConnectReply reply;
  if (!client.connect("127.0.0.1", port) || !client.negotiate(rowan_client::ConnectRequest{}, &reply)) {
    *shown = "no connection";
    return 1;
  }
  Bytes items;
  rowan_client::put_item(&items, 16, std::string(kLogin));
  Bytes app(64, 0);
  std::memcpy(app.data(), "login-mode-test", 15);
  // Item 18 in the application record's place asks for an integrated login.
  rowan_client::put_item(&items, integrated ? 18 : 17, app);
  rowan_client::put_item(&items, 133, Bytes{0xFF, 0xFF, 0xFF, 0xFF});
  rowan_client::put_empty(&items, 0);
  const Answer a = client.send_items(items);
  *shown = rowan_client::summary(a);
  if (a.success && !a.error) {
    // Admitted: the connection works.
    const rowan_client::Outcome o = rowan_client::outcome_of(client.execute("select 1"));
    if (!o.ok) *shown += "; then select 1: " + o.text;
    return o.ok ? 0 : 2;
  }
  return a.error ? a.error->sql_code : 3;
}

TEST(LoginMode, EachModeAdmitsItsLoginsAndRefusesTheOthers) {
  rowan_test::ScratchServer server;
  ASSERT_TRUE(server.start(ROWAN_SERVER_PATH, "modes")) << server.log();
  NativeClient admin;
  ASSERT_TRUE(admin.open_session(server.port(), kLogin, "login-mode-test")) << server.log();
  struct Case {
    const char* mode;  // null: the default
    int32_t standard;
    int32_t integrated;
  };
  const Case cases[] = {
      {nullptr, 0, kIntegratedNotPermitted},
      {"Integrated", kStandardNotPermitted, kIntegratedFailed},
      {"Mixed", 0, kIntegratedFailed},
      {"Standard", 0, kIntegratedNotPermitted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode != nullptr ? c.mode : "default");
    if (c.mode != nullptr) {
      const rowan_client::Outcome o =
          rowan_client::outcome_of(admin.execute(std::string("set option public.login_mode = '") + c.mode + "'"));
      ASSERT_TRUE(o.ok) << o.sql_code << " " << o.sqlstate << " " << o.text;
    }
    std::string shown;
    EXPECT_EQ(login_code(server.port(), false, &shown), c.standard) << "standard login: " << shown;
    EXPECT_EQ(login_code(server.port(), true, &shown), c.integrated) << "integrated login: " << shown;
    // The connection that set the mode is still served.
    EXPECT_TRUE(rowan_client::outcome_of(admin.execute("select 1")).ok);
  }
}

}  // namespace login_mode_test
