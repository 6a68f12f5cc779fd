// The request dispatcher over a scripted channel: a ClientChannel of the test that feeds
// requests and records every reply operation. Tables of request sequences: unknown types,
// the login-only and after-cancel columns of every type, the errors the dispatcher gives
// (417, 436, 460, 194, 284), the request states acted on before the next request, a batch
// that stops at its first error, and a session that ends while it is served. Also the
// client channel's conversion policy and its defaults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "catalog/catalog_services.h"
#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "catalog/option_set.h"
#include "runtime/component_host.h"
#include "runtime/connection_flags.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "runtime/memory.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "runtime/task_harness.h"
#include "runtime/task_wait.h"
#include "server/client_channel.h"
#include "server/client_channel_relay.h"
#include "server/connection.h"
#include "server/connection_slot.h"
#include "server/login.h"
#include "server/request_dispatcher.h"
#include "server/server.h"
#include "server/slot_session_services.h"
#include "server/statement_entry.h"
#include "server_test_support.h"
#include "sql/parse_nodes.h"
#include "txn/lock_services.h"
#include "values/charset_converter.h"

namespace wiring_request_dispatcher_test {

// Feeds requests and records the reply operations as text.
class ScriptedChannel final : public ClientChannel {
 public:
  struct Step {
    uint8_t type;
    std::vector<uint8_t> body;
    int status = 0;  // the read's result
  };
  std::deque<Step> script;
  std::vector<Step> keep;  // bodies stay valid until the next read
  std::vector<std::string> ops;

  int read_request(ClientRequest* r) override {
    if (script.empty()) {
      ops.push_back("read: nothing");
      return 3;
    }
    keep.push_back(script.front());
    script.pop_front();
    const Step& s = keep.back();
    *r = ClientRequest{s.body.empty() ? nullptr : s.body.data(), static_cast<uint16_t>(s.body.size()), s.type};
    return s.status;
  }
  bool input_exhausted() override { return script.empty(); }
  int send_error(TaskContext*) override {
    ops.push_back("error " + std::to_string(err_current_number()));
    return 1;
  }
  int end_of_request(Connection*, int, int report) override {
    ops.push_back("end " + std::to_string(err_current_number()) + (report != 0 ? " txn" : ""));
    return 1;
  }
  int completion(uint8_t kind, int32_t, int32_t) override {
    ops.push_back("completion " + std::to_string(kind));
    return 1;
  }
  int put_info(uint8_t kind, uint32_t value) override {
    ops.push_back("info " + std::to_string(kind) + "=" + std::to_string(value));
    return 1;
  }
  int statement_handle(uint32_t h) override {
    ops.push_back("statement " + std::to_string(h));
    return 1;
  }
  int cursor_handle(uint32_t h) override {
    ops.push_back("cursor " + std::to_string(h));
    return 1;
  }
  int connection_handle(uint32_t h) override {
    ops.push_back("connection " + std::to_string(h));
    return 1;
  }
  int own_answer() override {
    ops.push_back("own");
    return 1;
  }
  int error_pending(int) override {
    ops.push_back("discard");
    announced.push_back(err_current_number());
    return 1;
  }
  std::vector<uint32_t> announced;  // the errors pending at the batch's end
  int flush() override {
    ops.push_back("flush");
    return 1;
  }
  int end_of_batch() override {
    ops.push_back("batch end");
    return 1;
  }
  std::string joined() const {
    std::string s;
    for (const std::string& o : ops) s += (s.empty() ? "" : " | ") + o;
    return s;
  }
};

// The session seam answers the scripted channel for the slot's (dummy) session.
class ScriptedSessions final : public SlotSessionServices {
 public:
  ClientChannel* session_channel(SessionStream*) override { return channel; }
  void release_session(SessionStream*) override {}
  void close_session(SessionStream*, uint32_t) override {}
  ClientChannel* channel = nullptr;
};

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    cat_install_services();
    lk_set_database_services(cat_lock_database_services());
    conn_install_services();
    conn_set_session_services(&sessions_);
    req_install_dispatcher();
  }
  void TearDown() override {
    req_remove_dispatcher();
    conn_set_session_services(nullptr);
    conn_set_services(nullptr);
    lk_set_database_services(nullptr);
    db_set_services(nullptr);
    dbopt_set_services(nullptr);
  }

  // Runs one request event of `code` on a slot with the scripted channel, on an engine
  // task with a number; with_connection makes a connection of a running database first.
  struct Outcome {
    std::string ops;
    uint32_t request_state = 0;
    bool connection_left = false;
    size_t unread = 0;
    std::vector<uint32_t> announced;
  };
  Outcome run(std::vector<ScriptedChannel::Step> steps, bool with_connection, uint32_t state = 0,
              uint32_t code = SLOT_EVENT_REQUEST, bool database_closed = false) {
    Outcome out;
    run_in_package(TaskMode::Thread, [&] {
      TaskGroup group(1);
      group.spawn([&] {
        sched_task_register();
        ScriptedChannel channel;
        for (auto& s : steps) channel.script.push_back(s);
        sessions_.channel = &channel;
        ConnectionSlot* slot = conn_slot_allocate_for_session(0);
        ASSERT_NE(slot, nullptr);
        slot->session = reinterpret_cast<SessionStream*>(slot);  // any non-null session
        TaskContext* task = thr_current_task();
        Database* db = nullptr;
        if (with_connection) {
          DatabaseStartArgs args;
          args.header.page_size = 4096;
          args.header.format_version = 41;
          args.page_shift = 12;
          args.no_file = true;
          args.name = "scripted";
          args.file_path = "scripted";
          db = db_create_started(args);
          while (task->exclusive_nesting != 0) sched_leave_engine(task);
          if (task->database != db) {
            ASSERT_EQ(sched_set_database(task, db), 1);
          }
          if (db->options == nullptr) {
            ASSERT_TRUE(dbopt_set_create(&db->options, db, nullptr, false));
          }
          ConnectionCreateArgs a;
          a.slot = slot;
          Connection* c = conn_create(a);
          ASSERT_NE(c, nullptr);
          db_add_ref(db);  // the use a login takes for its connection; the disconnect drops it
          c->client_channel = &channel;
          c->request_state.store(state);
          sched_clear_database(task);
          QueueLockGuard g(&slot->lock);
          slot->connection = c;
        }
        err_clear();
        if (database_closed) db->state.store(DBSTATE_CLOSED);
        conn_slot_handle_request_event(slot, code);
        if (database_closed) db->state.store(DBSTATE_RUNNING);
        out.ops = channel.joined();
        out.announced = channel.announced;
        out.unread = channel.script.size();
        Connection* left = slot->connection;
        out.connection_left = left != nullptr;
        if (left != nullptr) {
          out.request_state = left->request_state.load();
          if (sched_set_database(task, db) == 1) {
            conn_disconnect(left, false);
            sched_clear_database(task);
          }
          db_release(db);
        }
        slot->session = nullptr;
        {
          QueueLockGuard g(&slot->lock);
          slot->connection = nullptr;
        }
        conn_slot_release(slot);
        err_clear();
        if (db != nullptr) db_release(db);
        sched_task_unregister();
      });
      group.wait("the scripted event");
    });
    return out;
  }

  server_test::ScopedServer server_;
  ScriptedSessions sessions_;
};

TEST_F(Dispatcher, TheTableHasEveryTypeOnceAndItsColumns) {
  uint32_t count = 0;
  const RequestTypeRow* rows = req_type_table(&count);
  ASSERT_EQ(count, 46u);
  std::set<uint8_t> seen;
  std::set<uint8_t> before_login;
  std::set<uint8_t> after_cancel;
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_TRUE(seen.insert(rows[i].type).second) << int{rows[i].type};
    if (rows[i].before_login) before_login.insert(rows[i].type);
    if (rows[i].after_cancel) after_cancel.insert(rows[i].type);
    EXPECT_EQ(req_type_row(rows[i].type), &rows[i]);
  }
  // 8 and 9 (stopping) need a logged-in connection.
  EXPECT_EQ(before_login, (std::set<uint8_t>{1, 7, 16, 18, 19}));
  EXPECT_EQ(after_cancel, (std::set<uint8_t>{3, 19, 23, 37, 48, 69}));
  for (int t = 0; t < 256; ++t) {
    if (seen.count(static_cast<uint8_t>(t)) == 0) {
      EXPECT_EQ(req_type_row(static_cast<uint8_t>(t)), nullptr) << t;
    }
  }
}

TEST_F(Dispatcher, RequestsWithoutAConnection) {
  struct Case {
    const char* what;
    std::vector<ScriptedChannel::Step> steps;
    const char* ops;
  };
  const Case cases[] = {
      {"unknown type", {{200, {}}}, "error 417 | completion 0 | discard | flush | batch end"},
      {"protocol level", {{1, {}}}, "error 473 | info 15=153 | completion 0 | flush | batch end"},
      {"a statement needs a connection", {{25, {'x'}}}, "error 436 | completion 0 | discard | flush | batch end"},
      {"stopping the server needs one", {{8, {}}}, "error 436 | discard | flush | batch end"},
      {"stopping a database needs one", {{9, {}}}, "error 436 | completion 0 | discard | flush | batch end"},
      {"no request", {{57, {}}}, "flush | batch end"},
      {"a lost connection ends the event silently", {{1, {}, 6}}, ""},
      {"a failed read ends it without an answer", {{1, {}, 3}}, ""},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.steps, false);
    EXPECT_EQ(o.ops, c.ops) << c.what;
    EXPECT_FALSE(o.connection_left) << c.what;
  }
}

TEST_F(Dispatcher, RequestsOnAConnection) {
  struct Case {
    const char* what;
    std::vector<ScriptedChannel::Step> steps;
    uint32_t state;
    const char* ops;
    uint32_t state_after;
    size_t unread;
  };
  const Case cases[] = {
      {"a statement: not available", {{25, {'x'}}}, 0,
       "completion 2 | cursor 0 | end 291 txn | completion 2 | discard | flush | batch end", 0, 0},
      {"a second login on the session", {{16, {}}}, 0, "end 460 txn | completion 2 | discard | flush | batch end", 0, 0},
      {"a short time-zone body", {{3, {1, 2}}}, 0, "end 460 txn | discard | flush | batch end", 0, 0},
      {"a batch stops at its first error",
       {{3, {0, 0, 0, 0}}, {200, {}}, {3, {0, 0, 0, 0}}}, 0,
       "end 473 txn | end 417 | completion 2 | discard | flush | batch end", 0, 1},
      {"interrupted: a prepare is answered as cancelled", {{22, {'x'}}}, REQUEST_STATE_INTERRUPTED,
       "statement 0 | end 194 txn | completion 2 | discard | flush | batch end", 0, 0},
      // It runs: its handler ends the request, which reports the pending 194.
      {"interrupted: a drop-statement request runs", {{23, {}}}, REQUEST_STATE_INTERRUPTED,
       "end 194 txn | discard | flush | batch end", 0, 0},
      {"interrupted: a block fetch leaves the state interrupted", {{36, {}}}, REQUEST_STATE_INTERRUPTED,
       "completion 2 | end 194 txn | completion 2 | discard | flush | batch end",
       REQUEST_STATE_INTERRUPTED, 0},
      // The two rollback states are acted on (the rollback done) and the request then runs.
      {"a savepoint's rollback pending: the request runs", {{3, {0, 0, 0, 0}}}, REQUEST_STATE_ROLLBACK_SAVEPOINT,
       "end 473 txn | flush | batch end", 0, 0},
      {"a statement's rollback pending: the request runs", {{3, {0, 0, 0, 0}}}, REQUEST_STATE_ROLLBACK_STATEMENT,
       "end 473 txn | flush | batch end", 0, 0},
      {"being dropped: 284", {{3, {0, 0, 0, 0}}}, REQUEST_STATE_DROPPING,
       "error 436 | discard | flush | batch end", REQUEST_STATE_DROPPING, 0},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.steps, true, c.state);
    EXPECT_EQ(o.ops, c.ops) << c.what;
    EXPECT_TRUE(o.connection_left) << c.what;
    EXPECT_EQ(o.request_state, c.state_after) << c.what;
    EXPECT_EQ(o.unread, c.unread) << c.what;
  }
}

// Every type of the table without a connection: the login-only column decides whether it
// is served or answered 436 (a connection is needed) without running. And every type after
// a cancel: those the after-cancel column leaves out are answered as cancelled (194) and
// leave the connection ready for the next request, the block fetch and the channel's own
// answer keeping the interrupted state for the fetch that follows.
TEST_F(Dispatcher, EveryTypeFollowsItsLoginAndCancelColumns) {
  uint32_t count = 0;
  const RequestTypeRow* rows = req_type_table(&count);
  for (uint32_t i = 0; i < count; ++i) {
    const RequestTypeRow& row = rows[i];
    const Outcome before = run({{row.type, {}}}, false);
    const bool refused = before.ops.rfind("error 436", 0) == 0;
    // Type 57 says that no request was read: it is accepted and ignored.
    EXPECT_EQ(refused, !row.before_login && row.type != CLIENT_REQUEST_NONE) << int{row.type} << ": " << before.ops;
    EXPECT_FALSE(before.connection_left) << int{row.type};
    if (row.after_cancel) continue;
    const Outcome after = run({{row.type, {0, 0, 0, 0}}}, true, REQUEST_STATE_INTERRUPTED);
    if (row.type == CLIENT_REQUEST_NONE) continue;
    // The channel's own answer to a cancelled request is its own, the 194 discarded with it.
    const char* cancelled = row.type == REQ_TYPE_CHANNEL_ANSWER ? "own | discard" : " 194";
    EXPECT_NE(after.ops.find(cancelled), std::string::npos) << int{row.type} << ": " << after.ops;
    if (row.type == 19) continue;
    EXPECT_TRUE(after.connection_left) << int{row.type};
    const bool keeps = row.type == REQ_TYPE_FETCH_BLOCK || row.type == REQ_TYPE_CHANNEL_ANSWER;
    EXPECT_EQ(after.request_state, keeps ? REQUEST_STATE_INTERRUPTED : 0u) << int{row.type} << ": " << after.ops;
  }
}

// A connection whose database has closed under it: a request that needs the connection is answered
// 462 (the database is not available) without running; one served before login still is.
TEST_F(Dispatcher, ADatabaseThatIsClosedAnswers462) {
  Outcome o = run({{3, {0, 0, 0, 0}}}, true, 0, SLOT_EVENT_REQUEST, true);
  EXPECT_EQ(o.ops, "error 462 | discard | flush | batch end");
  EXPECT_TRUE(o.connection_left);
  o = run({{1, {}}}, true, 0, SLOT_EVENT_REQUEST, true);
  EXPECT_EQ(o.ops.find("462"), std::string::npos) << o.ops;
  EXPECT_NE(o.ops.find("info 15=153"), std::string::npos) << o.ops;
}

TEST_F(Dispatcher, DisconnectAndSessionEndEndTheConnection) {
  Outcome o = run({{19, {}}}, true);
  EXPECT_FALSE(o.connection_left) << o.ops;
  EXPECT_EQ(server_.get()->client_connections, 0u);
  // The session ends while the connection exists: the read reports the connection lost.
  o = run({{25, {'x'}, 6}}, true, 0, SLOT_EVENT_SESSION_END);
  EXPECT_FALSE(o.connection_left) << o.ops;
  EXPECT_EQ(o.ops, "");
  EXPECT_EQ(server_.get()->client_connections, 0u);
}

// ---- Nested executions -------------------------------------------------------------------------

// Statement execution as the entry sees it: a text's first letter names its kind; the
// executor of kind 16 leaves a result state of its own (as a data change does), a text
// starting with "n" runs a nested text from inside its executor (as a component's call
// does), "f" fails, and "?" does not compile.
class NestingServices final : public StatementEntryServices {
 public:
  StatementRecord* parse(Connection*, const char* text, uint32_t length, int32_t) override {
    if (length == 0 || text[0] == '?') {
      err_raise(ERR_CLIENT_READ);
      return nullptr;
    }
    auto* st = new StatementRecord{};
    switch (text[0]) {
      case 'i': st->kind = 16; break;
      case 'q': st->kind = 17; break;
      case 'c': st->kind = 2; break;
      case 'p': st->kind = 40; break;
      case 'n': st->kind = 18; break;
      case 'f': st->kind = 7; break;
      case 'd': st->kind = 20; break;
      default: st->kind = 26; break;
    }
    return st;
  }
  void free_statement(StatementRecord* statement) override { delete statement; }
  uint32_t execute(Connection* c, StatementRecord* statement, int32_t kind, uint32_t, int) override {
    classes.push_back(c->component_statement_class);
    if (kind == 7) {
      err_raise(ERR_CLIENT_READ);
      return ERR_CLIENT_READ;
    }
    if (kind == 20) {
      // Another task drops the connection while its statement runs.
      c->request_state.store(REQUEST_STATE_DROPPING);
      return ERR_SUCCESS;
    }
    if (kind == 18) {
      // The outer statement's own count, then a nested run that leaves its own.
      c->row_count_to_report = 4;
      nested_result = req_execute_text(c, "i", 1, 0);
      return ERR_SUCCESS;
    }
    c->row_count_reported = 7;
    c->row_count_to_report = 7;
    c->flags |= CONN_FLAG_END_OF_ROWS | CONN_FLAG_FAILURE;
    c->result_column_count = 3;
    c->cursor_number = 5;
    c->running_statement = statement;
    return ERR_SUCCESS;
  }
  std::vector<uint32_t> classes;
  uint32_t nested_result = 0;
};

class NestedExecution : public Dispatcher {
 protected:
  void SetUp() override {
    Dispatcher::SetUp();
    req_set_statement_services(&services_);
  }
  void TearDown() override {
    req_set_statement_services(nullptr);
    Dispatcher::TearDown();
  }
  NestingServices services_;
};

// A client's statement whose executor runs a nested text reports its own count, never the
// nested statement's.
TEST_F(NestedExecution, TheClientsAnswerCarriesTheOuterCount) {
  const Outcome o = run({{25, {'n'}}}, true);
  EXPECT_EQ(o.ops, "completion 2 | cursor 0 | end 473 txn | info 2=4 | completion 2 | flush | batch end");
  EXPECT_EQ(services_.classes, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(services_.nested_result, uint32_t{ERR_SUCCESS});
}

// A connection dropped while its request runs: 284 is announced at the batch's end
// (whatever the statement answered), the state stays "being dropped" for the drop to finish.
TEST_F(NestedExecution, ARequestEndsWith284WhenItsConnectionIsDroppedMeanwhile) {
  const Outcome o = run({{25, {'d'}}}, true);
  EXPECT_EQ(o.announced, (std::vector<uint32_t>{ERR_REQUEST_DROPPED})) << o.ops;
  EXPECT_EQ(ERR_REQUEST_DROPPED, 284u);
  EXPECT_EQ(o.request_state, uint32_t{REQUEST_STATE_DROPPING}) << o.ops;
}

// A component's texts: the class admits kinds, is the connection's while the statement runs
// and is put back after; every run, failing or not, leaves the result state as it found it.
TEST_F(NestedExecution, ComponentRunsRestoreTheResultStateAndTheClass) {
  struct Case {
    const char* what;
    const char* text;
    int how;  // 0 a text of a class, 1 compile a query then run it, 2 req_execute_text
    uint32_t component_class;
    int32_t result;
    uint32_t error;
    std::vector<uint32_t> classes;  // as the executor saw them
  };
  const Case cases[] = {
      {"a change of class 2", "i", 0, COMPONENT_CLASS_CHANGE, COM_OK, ERR_SUCCESS, {2}},
      {"a definition of class 3", "c", 0, COMPONENT_CLASS_DEFINE, COM_OK, ERR_SUCCESS, {3}},
      {"a call of class 0", "p", 0, COMPONENT_CLASS_CALL, COM_OK, ERR_SUCCESS, {0}},
      {"a query is no class-2 text", "q", 0, COMPONENT_CLASS_CHANGE, COM_E_FAIL, ERR_ROW_WRONG_STATEMENT, {}},
      {"a change is no class-3 text", "i", 0, COMPONENT_CLASS_DEFINE, COM_E_FAIL, ERR_ROW_WRONG_STATEMENT, {}},
      {"class 1 admits nothing", "i", 0, 1, COM_E_FAIL, ERR_ROW_WRONG_STATEMENT, {}},
      {"a failing statement", "f", 0, COMPONENT_CLASS_CHANGE, COM_E_FAIL, ERR_CLIENT_READ, {2}},
      {"a text that does not compile", "?", 0, COMPONENT_CLASS_CHANGE, COM_E_FAIL, ERR_CLIENT_READ, {}},
      {"a compiled query run", "q", 1, 0, COM_OK, ERR_SUCCESS, {9}},
      {"a compiled change refused", "i", 1, 0, COM_E_FAIL, ERR_ROW_WRONG_STATEMENT, {}},
      {"an engine text", "i", 2, 0, COM_OK, ERR_SUCCESS, {9}},
      {"an engine text that fails", "f", 2, 0, COM_E_FAIL, ERR_CLIENT_READ, {9}},
  };
  run_in_one_task(TaskMode::Thread, [&] {
    conn_install_services();
    auto* c = new Connection(3, nullptr);
    StatementRecord outer{};
    for (const Case& k : cases) {
      services_.classes.clear();
      err_clear();
      c->row_count_reported = 11;
      c->row_count_to_report = 12;
      c->flags = (c->flags & ~(CONN_FLAG_END_OF_ROWS | CONN_FLAG_FAILURE)) | CONN_FLAG_END_OF_ROWS;
      c->result_column_count = 2;
      c->cursor_number = 1;
      c->running_statement = &outer;
      c->component_statement_class = 9;
      int32_t result = COM_OK;
      if (k.how == 0) {
        result = req_component_execute_text(c, k.text, 1, k.component_class);
      } else if (k.how == 1) {
        StatementRecord* st = nullptr;
        result = req_component_compile_query(c, k.text, 1, &st);
        if (result == COM_OK) result = req_component_execute_statement(c, st);
        req_component_free_statement(st);
      } else {
        result = req_execute_text(c, k.text, 1, 0) == ERR_SUCCESS && !err_pending() ? COM_OK : COM_E_FAIL;
      }
      EXPECT_EQ(result, k.result) << k.what;
      EXPECT_EQ(err_current_number(), k.error) << k.what;
      EXPECT_EQ(services_.classes, k.classes) << k.what;
      EXPECT_EQ(c->row_count_reported, 11) << k.what;
      EXPECT_EQ(c->row_count_to_report, 12) << k.what;
      EXPECT_EQ(c->flags & (CONN_FLAG_END_OF_ROWS | CONN_FLAG_FAILURE), CONN_FLAG_END_OF_ROWS) << k.what;
      EXPECT_EQ(c->result_column_count, 2u) << k.what;
      EXPECT_EQ(c->cursor_number, 1) << k.what;
      EXPECT_EQ(c->running_statement, &outer) << k.what;
      EXPECT_EQ(c->component_statement_class, 9u) << k.what;
    }
    err_clear();
    c->running_statement = nullptr;
    conn_delete(c);
  });
}

// ---- The channel's own operations ---------------------------------------------------------------

TEST(ClientChannelPolicy, TextsSetThePositions) {
  struct Case {
    const char* start;
    const char* text;
    const char* policy;
  };
  const Case cases[] = {
      {nullptr, nullptr, "iiii"}, {nullptr, "WARN", "wwww"}, {nullptr, "Error", "eeee"},
      {nullptr, "ignore", "iiii"}, {nullptr, "ew", "ewii"}, {nullptr, "xE", "ieii"},
      {"eeee", "xE", "eeii"},     {"wwww", "iwewz", "iwew"}, {"eeee", "", "iiii"},
  };
  for (const Case& c : cases) {
    ClientChannel channel;
    if (c.start != nullptr) channel.set_conversion_policy(c.start);
    channel.set_conversion_policy(c.text);
    EXPECT_EQ(std::string(channel.conversion_policy()), c.policy) << (c.text != nullptr ? c.text : "(none)");
  }
}

TEST(ClientChannelPolicy, LossyOutcomesBecomeWarningsOrErrors) {
  struct Case {
    const char* policy;
    int direction;
    int outcome;
    uint32_t error;
  };
  const Case cases[] = {
      {"iiii", CHANNEL_RECEIVED, CONV_STATUS_INVALID, ERR_SUCCESS},
      {"eiii", CHANNEL_RECEIVED, CONV_STATUS_INVALID, 6},
      {"ieii", CHANNEL_SENT, CONV_STATUS_INVALID, 5},
      {"iiei", CHANNEL_RECEIVED, CONV_STATUS_LOSSY, 4},
      {"iiie", CHANNEL_SENT, CONV_STATUS_LOSSY, 3},
      {"wiii", CHANNEL_RECEIVED, CONV_STATUS_INVALID, 496},
      {"iwii", CHANNEL_SENT, CONV_STATUS_INVALID, 497},
      {"iiwi", CHANNEL_RECEIVED, CONV_STATUS_LOSSY, 498},
      {"iiiw", CHANNEL_SENT, CONV_STATUS_LOSSY, 499},
      {"eeee", CHANNEL_SENT, CONV_STATUS_OK, ERR_SUCCESS},
      {"eiii", CHANNEL_SENT, CONV_STATUS_INVALID, ERR_SUCCESS},  // position 2 decides sent data
  };
  run_in_one_task(TaskMode::Thread, [&] {
    for (const Case& c : cases) {
      err_clear();
      ClientChannel channel;
      channel.set_conversion_policy(c.policy);
      EXPECT_EQ(channel.report_conversion(c.direction, c.outcome), 1) << c.policy;
      EXPECT_EQ(err_current_number(), c.error) << c.policy << " " << c.direction << " " << c.outcome;
    }
    err_clear();
    ClientChannel channel;
    EXPECT_EQ(channel.report_conversion(CHANNEL_RECEIVED, CONV_STATUS_STOPPED), 0);
    EXPECT_EQ(channel.report_conversion(CHANNEL_RECEIVED, CONV_STATUS_SHORT), 1);
    // The default channel: no request, every reply a success.
    ClientRequest r;
    EXPECT_EQ(channel.read_request(&r), 0);
    EXPECT_EQ(r.type, CLIENT_REQUEST_NONE);
    EXPECT_EQ(channel.send_error(nullptr), 1);
    EXPECT_EQ(channel.completion(2, 0, -1), 1);
    EXPECT_TRUE(channel.input_exhausted());
    // A message number the catalog lacks reaches the client as its number.
    char text[64];
    channel.message_text(65000, text, sizeof text, "", 0);
    EXPECT_NE(std::string(text).find("65000"), std::string::npos) << text;
    err_clear();
  });
}

TEST(StatementEntry, KindsAndClasses) {
  for (int32_t kind : {29, 35, 39, 43, 46, 50, 57, 59, 61, 63, 96, 99, 109, 110, 141, 150, 156, -1}) {
    EXPECT_FALSE(req_kind_has_executor(kind)) << kind;
  }
  for (int32_t kind : {0, 2, 6, 16, 17, 18, 72, 107, 111, 155}) EXPECT_TRUE(req_kind_has_executor(kind)) << kind;
  EXPECT_EQ(req_statement_class(16), STMT_CLASS_DATA_CHANGE);
  EXPECT_EQ(req_statement_class(2), STMT_CLASS_AUDITED_CHANGE);
  EXPECT_EQ(req_statement_class(90), STMT_CLASS_CALL_CHECK);
  EXPECT_EQ(req_statement_class(126), STMT_CLASS_AUDITED_ALWAYS);
  EXPECT_EQ(req_statement_class(17), STMT_CLASS_OTHER);
  EXPECT_TRUE(req_class_changes(STMT_CLASS_CHANGE));
  EXPECT_FALSE(req_class_changes(STMT_CLASS_DATA_CHANGE));
}

// A request text in the long form, as a prepare or a statement sends it: the announced length
// is the client's word, so the text is read into a buffer that grows with the bytes that
// arrive; a length larger than what is sent (or than the limit) fails the read with 460.
class LongTextChannel final : public ClientChannel {
 public:
  LongTextChannel(uint32_t announced, uint32_t sent) : announced_(announced), left_(sent) {}
  int read_long_first_length(uint32_t* length) override {
    *length = announced_;
    return 1;
  }
  int read_bytes(void* out, uint32_t room, uint32_t* count) override {
    largest_room = std::max(largest_room, room);
    const uint32_t n = std::min({room, left_, uint32_t{7000}});
    std::memset(out, 'x', n);
    left_ -= n;
    delivered += n;
    *count = n;
    return 1;
  }
  int end_long_value() override { return 1; }
  uint32_t largest_room = 0;
  uint32_t delivered = 0;

 private:
  uint32_t announced_;
  uint32_t left_;
};

TEST(StatementEntry, LongRequestTextsAreReadAsTheyArrive) {
  const ClientRequest long_form{nullptr, CLIENT_REQUEST_LONG_FORM, 22};
  struct Case {
    uint32_t announced, sent, limit;
    bool read;
  } cases[] = {
      {0, 0, 100, true},
      {300000, 300000, UINT32_MAX - 1, true},
      {UINT32_MAX - 1, 100000, UINT32_MAX - 1, false},  // a lying length: fails once the bytes stop
      {70000, 70000, 65535, false},                      // over the caller's limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced);
    LongTextChannel channel(c.announced, c.sent);
    char* owned = nullptr;
    const char* text = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(req_read_request_text(&channel, long_form, c.limit, &owned, &text, &length), c.read);
    if (c.read) {
      EXPECT_EQ(length, c.announced);
      EXPECT_EQ(std::string(text, length), std::string(c.announced, 'x'));
      EXPECT_EQ(text[length], '\0');
    } else {
      EXPECT_EQ(err_current_number(), uint32_t{ERR_CLIENT_READ});
      EXPECT_EQ(owned, nullptr);
    }
    // The buffer never ran far ahead of what the client really sent.
    EXPECT_LE(channel.largest_room, 2 * channel.delivered + 64 * 1024);
    mem_free(owned);
    err_clear();
  }
}

// The relay: messages of a worker task reach the target in order, delivered on the owner
// task; after the owner's wait is cancelled later messages are dropped and the worker's
// task is cancelled; stopping ends the owner loop either way.
class RecordingTarget final : public ClientChannel {
 public:
  int send_message(uint8_t kind, int32_t value, const char* text) override {
    lines.push_back(std::to_string(kind) + ":" + std::to_string(value) + ":" + text);
    owner_tasks.insert(thr_current_task());
    return 1;
  }
  std::vector<std::string> lines;  // written by the owner task only
  std::set<TaskContext*> owner_tasks;
};

TEST(RelayChannelConcurrent, MessagesArriveInOrderOnTheOwnerTask) {
  for (TaskMode mode : {TaskMode::Fiber, TaskMode::Thread}) {
    RecordingTarget target;
    TaskContext* owner_task = nullptr;
    bool owner_result = false;
    int delivered = 0;
    run_in_package(mode, [&] {
      RelayChannel relay(&target);
      TaskGroup group(2);
      group.spawn([&] {
        owner_task = thr_current_task();
        owner_result = relay.run_owner();
      });
      group.spawn([&] {
        for (int i = 0; i < 200; ++i) delivered += relay.send_message(1, i, "m");
        relay.stop();
        EXPECT_EQ(relay.send_message(1, -1, "after"), 0);
      });
      group.wait("the relay's tasks");
    });
    EXPECT_TRUE(owner_result);
    EXPECT_EQ(delivered, 200);
    ASSERT_EQ(target.lines.size(), 200u);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(target.lines[static_cast<size_t>(i)], "1:" + std::to_string(i) + ":m");
    EXPECT_EQ(target.owner_tasks, (std::set<TaskContext*>{owner_task}));
  }
}

TEST(RelayChannelConcurrent, ACancelledOwnerDropsLaterMessages) {
  RecordingTarget target;
  bool owner_result = true;
  int after_cancel = -1;
  bool worker_cancelled = false;
  run_in_package(TaskMode::Thread, [&] {
    RelayChannel relay(&target);
    std::atomic<TaskContext*> owner{nullptr};
    TaskGroup group(2);
    group.spawn([&] {
      owner.store(thr_current_task());
      owner_result = relay.run_owner();
      sched_clear_cancel(thr_current_task());
    });
    group.spawn([&] {
      EXPECT_EQ(relay.send_message(2, 1, "first"), 1);
      wait_for("the owner task", [&] { return owner.load() != nullptr; });
      sched_cancel_task(owner.load());
      wait_for("the owner to see the cancel", [&] {
        after_cancel = relay.send_message(2, 2, "second");
        return after_cancel == 0;
      });
      {
        TaskContext* self = thr_current_task();
        QueueLockGuard g(&self->wait_state_lock);
        worker_cancelled = (self->pending_task_reasons & TASK_CANCEL) != 0;
      }
      sched_clear_cancel(thr_current_task());
      relay.stop();
    });
    group.wait("the relay's tasks");
  });
  EXPECT_FALSE(owner_result);
  EXPECT_EQ(after_cancel, 0);
  EXPECT_TRUE(worker_cancelled);
  ASSERT_FALSE(target.lines.empty());
  EXPECT_EQ(target.lines[0], "2:1:first");
}

}  // namespace wiring_request_dispatcher_test
