// Integrated logins take the peer's identity from a local socket only.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "runtime/dynamic_library.h"

namespace {

// Both ends of a socketpair belong to this process, so the expected peer is the test's own
// effective user.
TEST(SecurityPackage, LocalPeerGivesItsUserName) {
  SecurityPackage package;
  ASSERT_EQ(sspi_load(&package), 1);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SecurityContext login;
  sspi_context_create(&login, fds[0]);
  uint8_t token[64];
  // Goes in as the buffer's capacity and comes back as the length of the name, which is why the
  // token is compared by length and not as a C string.
  uint32_t length = sizeof token;
  bool done = false;
  ASSERT_EQ(sspi_accept(&login, nullptr, 0, token, &length, &done), 1);
  EXPECT_TRUE(done);
  passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(token), length), me->pw_name);
  EXPECT_EQ(login.peer_uid, geteuid());
  EXPECT_EQ(sspi_impersonate(&login), 1);
  sspi_revert(&login);
  sspi_context_release(&login);
  // A released context no longer carries an identity to take on.
  EXPECT_EQ(sspi_impersonate(&login), 0);
  close(fds[0]);
  close(fds[1]);
}

TEST(SecurityPackage, TcpPeerIsRefused) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t size = sizeof address;
  // The bind left the port at 0, so the kernel picked a free one; connect needs the address read
  // back.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  // The listen backlog completes the connection before accept is called, so one thread can play
  // both sides.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  SecurityContext login;
  sspi_context_create(&login, server);
  uint8_t token[64];
  uint32_t length = sizeof token;
  // Starts as true so that the check below proves the refusal wrote false.
  bool done = true;
  EXPECT_EQ(sspi_accept(&login, nullptr, 0, token, &length, &done), 0);
  EXPECT_FALSE(done);
  close(server);
  close(client);
  close(listener);
}

// With the configured directories cleared, a full path is refused just as a bare name is, and a
// search reports length 0.
TEST(DynamicLibrary, LoadsNothingOutsideTheTrustedDirectories) {
  test_dlib_clear_directories();
  EXPECT_EQ(dlib_load("libz.so.1"), nullptr);
  EXPECT_EQ(dlib_load("/usr/lib/x86_64-linux-gnu/libz.so.1"), nullptr);
  char path[4096];
  EXPECT_EQ(dlib_find_library("libz.so.1", path, sizeof path), 0u);
  EXPECT_GT(dlib_install_directory(path, sizeof path), 0u);
  EXPECT_EQ(path[0], '/');
  ExternalLibrary library;
  extlib_init(&library);
  // Not in the test program's directory and none configured: never found, never retried.
  EXPECT_FALSE(extlib_ensure_loaded(&library));
  EXPECT_TRUE(library.failed);
  extlib_release(&library);
}

}  // namespace
