// Named cursors and statement handles over a scripted request layer: the "not available"
// answers before the server installs its services, the column-name map, generated names,
// and the bracket of enter and leave around the connection's nesting level.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "exec/handle_request_services.h"
#include "exec/java_statement_services.h"
#include "exec/named_cursor.h"
#include "exec/statement_context.h"
#include "exec/statement_handle.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_harness.h"

namespace named_cursor_seam_test {

// Cursor entries by name and nesting level; the connection is a level counter.
class ScriptedCursors final : public HandleRequestServices {
 public:
  struct Entry {
    std::string name;
    uint16_t level;
    bool open = false;
  };
  void* find_cursor(Connection*, const char* name) override {
    if (taken && taken(name)) return &statement;
    for (auto& [id, e] : entries)
      if (e.level == level && e.name == name) return &e;
    return nullptr;
  }
  void* new_cursor(Connection*, const char* name) override {
    if (refuse_new) {
      err_raise(ERR_LIMIT_REACHED);
      return nullptr;
    }
    Entry& e = entries[next_id++];
    e.name = name;
    e.level = level;
    return &e;
  }
  uint16_t nesting_level(Connection*) override { return level; }
  void set_nesting_level(Connection*, uint16_t l) override { level = l; }
  bool disconnecting(Connection*) override { return ending; }
  bool open_cursor(Connection*, void* cursor, void*, uint16_t) override {
    static_cast<Entry*>(cursor)->open = true;
    return true;
  }
  StatementContext* enter_cursor(Connection*, void* cursor) override {
    if (!static_cast<Entry*>(cursor)->open) return nullptr;
    ++enters;
    entered_level = level;
    return &statement;
  }
  void leave_cursor(Connection*, void*) override { ++leaves; }
  int close_cursor(Connection*, void* cursor) override {
    auto* e = static_cast<Entry*>(cursor);
    const int was_open = e->open ? 0 : 1;
    e->open = false;
    return was_open;
  }
  void drop_cursor(Connection*, void* cursor) override {
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (&it->second == cursor) {
        entries.erase(it);
        ++drops;
        return;
      }
  }
  std::function<bool(const std::string&)> taken;
  std::map<int, Entry> entries;
  int next_id = 0;
  uint16_t level = 0;
  uint16_t entered_level = 0;
  bool ending = false;
  bool refuse_new = false;
  int enters = 0, leaves = 0, drops = 0;
  StatementContext statement;
};

// Runs `body` on a task of its own whose connection is a stand-in the scripted services
// never look into (null: no connection).
void ncur_seam_in_task(bool with_connection, const std::function<void()>& body) {
  alignas(16) static unsigned char stand_in[16] = {};
  TaskGroup group(1);
  group.spawn([&] {
    thr_current_task()->connection = with_connection ? reinterpret_cast<Connection*>(stand_in) : nullptr;
    body();
    thr_current_task()->connection = nullptr;
  });
  group.wait("the named-cursor case's task");
}

// Installs the scripted services for its scope; the defaults come back after, also when an
// assertion ends the case early.
class ScriptedInstall {
 public:
  explicit ScriptedInstall(HandleRequestServices* handles, JavaStatementServices* java = nullptr) {
    cur_set_handle_services(handles);
    cur_set_java_statement_services(java);
  }
  ~ScriptedInstall() {
    cur_set_handle_services(nullptr);
    cur_set_java_statement_services(nullptr);
  }
  ScriptedInstall(const ScriptedInstall&) = delete;
  ScriptedInstall& operator=(const ScriptedInstall&) = delete;
};

class ReleasedObjects final : public JavaStatementServices {
 public:
  bool release_object(Connection*, void* object) override {
    released = object;
    return true;
  }
  void* released = nullptr;
};

TEST(NamedCursorSeamTest, BeforeTheRequestLayerIsInstalledNothingIsMadeUp) {
  // Without a connection on the task neither is made.
  ncur_seam_in_task(false, [] {
    EXPECT_EQ(cur_new_named_cursor(nullptr), nullptr);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_FATAL});
    err_clear();
    EXPECT_EQ(cur_new_statement_handle("SELECT 1", 8), nullptr);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_FATAL});
    err_clear();
  });
  // With one, the default services answer "not available".
  ncur_seam_in_task(true, [] {
    EXPECT_EQ(cur_new_statement_handle("SELECT 1", 8), nullptr);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_FATAL});
    err_clear();
    EXPECT_EQ(cur_new_named_cursor("c"), nullptr);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_FATAL});
    err_clear();
    int object = 0;
    EXPECT_FALSE(cur_java_statement_services()->release_object(nullptr, &object));
    EXPECT_EQ(err_current_number(), uint32_t{ERR_FATAL});
    err_clear();
    EXPECT_EQ(cur_java_statement_services()->statement_provider(nullptr), nullptr);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_FATAL});
    err_clear();
  });
}

TEST(NamedCursorSeamTest, ColumnNameMapHashesReplacesAndTellsLengthsApart) {
  // (first byte + length + last byte) mod 11.
  EXPECT_EQ(ColumnNameMap::hash("K", 1), (uint32_t{'K'} + 1 + 'K') % 11);
  EXPECT_EQ(ColumnNameMap::hash("TOTAL", 5), (uint32_t{'T'} + 5 + 'L') % 11);
  ColumnNameMap map;
  map.put("A", 1, 0);
  map.put("AA", 2, 1);
  map.put("A", 1, 7);  // replaces
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.find("A", 1), 7);
  EXPECT_EQ(map.find("AA", 2), 1);
  EXPECT_EQ(map.find("AAA", 3), -1);
  EXPECT_EQ(map.find("AA", 1), 7) << "only the given length counts";
  map.clear();
  EXPECT_EQ(map.find("A", 1), -1);
}

TEST(NamedCursorSeamTest, EnterAndLeaveBracketTheCursorsNestingLevel) {
  ncur_seam_in_task(true, [&] {
    ScriptedCursors scripted;
    ReleasedObjects java;
    ScriptedInstall install(&scripted, &java);
    scripted.level = 2;
    NamedCursor* cursor = cur_new_named_cursor("outer");
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(cur_new_named_cursor("outer"), nullptr) << "the name is taken at this level";
    EXPECT_FALSE(err_pending());
    // Not open: the enter is refused with 379, the level and the count restored.
    scripted.level = 5;
    EXPECT_FALSE(ncur_move_absolute(cursor, 1));
    EXPECT_EQ(err_current_number(), ERR_CURSOR_CANNOT_ENTER);
    err_clear();
    EXPECT_EQ(scripted.level, 5);
    EXPECT_EQ(cursor->enter_count(), 0);
    // Open at its own level; entered from level 5 it runs at level 2 and comes back.
    EXPECT_TRUE(ncur_open(cursor, 0));
    ASSERT_TRUE(ncur_enter(cursor));
    EXPECT_EQ(scripted.entered_level, 2);
    EXPECT_EQ(scripted.level, 2);
    ASSERT_TRUE(ncur_enter(cursor));
    EXPECT_EQ(scripted.enters, 1) << "only the first enter opens the record";
    ncur_leave(cursor);
    EXPECT_EQ(scripted.leaves, 0);
    ncur_leave(cursor);
    EXPECT_EQ(scripted.leaves, 1);
    EXPECT_EQ(scripted.level, 5);
    // At the cursor limit no cursor is made (193 pending).
    scripted.refuse_new = true;
    EXPECT_EQ(cur_new_named_cursor(nullptr), nullptr);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_LIMIT_REACHED});
    err_clear();
    scripted.refuse_new = false;
    // Destruction drops the entry at the cursor's level and releases its Java object.
    cursor->set_java_object(&scripted);
    delete cursor;
    EXPECT_EQ(scripted.drops, 1);
    EXPECT_EQ(java.released, &scripted);
    EXPECT_EQ(scripted.level, 5);
    // A connection that is ending keeps its entries for its own close.
    scripted.level = 0;
    NamedCursor* last = cur_new_named_cursor(nullptr);
    ASSERT_NE(last, nullptr);
    scripted.ending = true;
    delete last;
    EXPECT_EQ(scripted.drops, 1);
  });
}

TEST(NamedCursorSeamTest, GeneratedNamesSkipNamesInUse) {
  ncur_seam_in_task(true, [&] {
    ScriptedCursors scripted;
    ScriptedInstall install(&scripted);
    // Every name ending in 0 or 1 is taken: the counter goes on to 2.
    scripted.taken = [](const std::string& n) { return n.back() == '0' || n.back() == '1'; };
    NamedCursor* a = cur_new_named_cursor(nullptr);
    ASSERT_NE(a, nullptr);
    char expected[64];
    std::snprintf(expected, sizeof expected, "J%" PRIxPTR "2", reinterpret_cast<uintptr_t>(a));
    EXPECT_STREQ(a->name(), expected);
    scripted.taken = nullptr;
    NamedCursor* b = cur_new_named_cursor(nullptr);
    ASSERT_NE(b, nullptr);
    std::snprintf(expected, sizeof expected, "J%" PRIxPTR "0", reinterpret_cast<uintptr_t>(b));
    EXPECT_STREQ(b->name(), expected);
    EXPECT_EQ(scripted.entries.size(), 2u);
    delete a;
    delete b;
    EXPECT_TRUE(scripted.entries.empty());
  });
}

}  // namespace named_cursor_seam_test
