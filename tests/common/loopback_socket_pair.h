// A connected loopback pair for the platform and runtime tests: `server` is non-blocking (the
// watched end), `client` blocking. Nothing listens beyond 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/socket_io.h"

namespace rowan_test {

struct LoopbackSocketPair {
  int server = -1;
  int client = -1;
  LoopbackSocketPair() {
    sockaddr_storage address{};
    socklen_t length = 0;
    EXPECT_TRUE(plat_parse_address("127.0.0.1:0", &address, &length));
    int listener = -1;
    uint16_t port = 0;
    EXPECT_EQ(plat_tcp_listen(&address, length, &listener, &port), 0);
    plat_address_set_port(&address, port);
    EXPECT_EQ(plat_tcp_connect(&address, length, &client, false), 0);
    sockaddr_storage peer{};
    sockaddr_storage local{};
    EXPECT_TRUE(plat_socket_wait(listener, false, 5000));
    EXPECT_EQ(plat_tcp_accept(listener, &server, &peer, &local), 0);
    plat_socket_close(listener);
  }
  ~LoopbackSocketPair() {
    plat_socket_close(server);
    plat_socket_close(client);
  }
  LoopbackSocketPair(const LoopbackSocketPair&) = delete;
  LoopbackSocketPair& operator=(const LoopbackSocketPair&) = delete;
};

}  // namespace rowan_test
