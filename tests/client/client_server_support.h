// An in-process Rowan server for the client tests: a server object of its own, the
// communication manager with the slots' start-up worker and its service thread, the real
// TCP/IP link listening on 127.0.0.1 (an ephemeral port), the native channel factory, the
// request dispatcher and the login, and engine worker tasks that drain the slots.
//
// The database is a running database object without a file; its users and their
// passwords are the test's (TestLogin, installed through the login's LoginServices seam;
// the user directory's own verification is tested with the statements).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "catalog/catalog_services.h"
#include "runtime/task_harness.h"
#include "server/login.h"

struct CatalogUser;
struct CommManager;
class SlotStartupWorker;
struct Server;
struct TcpLink;

namespace client_test {

// The users of the test database (name -> password), each with a CatalogUser record.
class TestUsers final : public CatalogDatabaseServices {
 public:
  TestUsers();
  ~TestUsers() override;
  CatalogUser* user_by_id(uint32_t id) override;
  CatalogUser* user_by_name(const char* name) override;
  const char* user_name(const CatalogUser* user) override;
  uint32_t user_id_of(const CatalogUser* user) override;
  void user_release(CatalogUser* user) override;
  int32_t refs(const char* name);

  struct Entry {
    std::string password;
    CatalogUser* record = nullptr;
  };
  std::map<std::string, Entry> users;
};

class TestLogin final : public LoginServices {
 public:
  CatalogUser* verify_user(Database* database, const char* user, const char* password) override;
  void release_user(CatalogUser* user) override;
  Database* find_database(const char* name, const char* file) override;
  void release_database(Database* database) override;

  TestUsers* users = nullptr;
  Database* database = nullptr;
  std::atomic<int> verified{0};
  std::atomic<int> refused{0};
  std::atomic<int> database_uses{0};
};

struct ServerHarness {
  explicit ServerHarness(uint32_t connection_limit = 0);
  ~ServerHarness();
  ServerHarness(const ServerHarness&) = delete;
  ServerHarness& operator=(const ServerHarness&) = delete;

  uint16_t port = 0;
  Server* previous = nullptr;
  Server* server = nullptr;
  SlotStartupWorker* worker = nullptr;
  CommManager* manager = nullptr;
  TcpLink* link = nullptr;
  Database* database = nullptr;
  TestUsers users;
  TestLogin login;
  // Live client connections (slots with a connection).
  uint32_t live_connections();
  // The server's count of client connections (read under the server mutex).
  uint32_t client_connections();
};

// Engine worker tasks drain the slots while `body` runs (in its own test task).
void with_server_tasks(TaskMode mode, int workers, const std::function<void()>& body);

}  // namespace client_test
