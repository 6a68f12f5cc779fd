// Statement contexts over real connections and engine heaps: binding chunks made, found,
// counted and recycled through the connection's free list; long parameters read through
// the statement API in pieces; the order of the teardown; sctx_optimize's choices; and
// many create / optimize / destroy cycles that leave no block behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../cache/cache_test_services.h"
#include "../runtime/task_harness.h"
#include "catalog/table_row_access.h"
#include "common/scale_test_support.h"
#include "catalog/table_def.h"
#include "exec/exec_registry.h"
#include "exec/statement_connection.h"
#include "exec/statement_context.h"
#include "exec/table_instance.h"
#include "runtime/engine_heap.h"
#include "runtime/task.h"
#include "stored_table_test_support.h"
#include "table_instance_test_support.h"
#include "values/expr_node.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace statement_context_test {

using namespace stored_table_fixture;
using namespace tinst_fixture;

using Calls = std::vector<std::string>;

// A plan builder that records what the context asks of it.
class RecordingBuilder final : public StatementPlanBuilder {
 public:
  RecordingBuilder(Calls* calls, int result, bool done) : calls_(calls), result_(result), done_(done) {}
  ExprBuilder* expr_builder() override { return &g_default_expr_builder; }
  bool optimized() const override { return done_; }
  // Marks the statement done even when result_ is 0, so optimized() answers true after a failed
  // attempt as well.
  int optimize_statement() override {
    calls_->push_back("optimize");
    done_ = true;
    return result_;
  }
  // The builder deletes itself, so it must come from new and nothing may touch it after this call.
  // The Calls vector is borrowed and has to outlive it.
  void destroy() override {
    calls_->push_back("builder destroy");
    delete this;
  }

 private:
  Calls* calls_;
  int result_;
  bool done_;
};

// A plan root whose plan owns a block of the context's heap, as a built plan's nodes do.
class RecordingCursor final : public StatementCursor {
 public:
  // near is a block of the heap to allocate from; the tests pass the statement context itself, so
  // the 200-byte plan block lies beside it and has to be freed before that heap is checked or
  // destroyed.
  RecordingCursor(Calls* calls, void* near, int open_result, int close_result)
      : calls_(calls), open_result_(open_result), close_result_(close_result),
        plan_block_(heap_alloc(near, HEAP_TAG_GENERIC, 200)) {}
  ExprBuilder* expr_builder() override { return &g_default_expr_builder; }
  int open() override {
    calls_->push_back("cursor open");
    return open_result_;
  }
  void rewind() override { calls_->push_back("cursor rewind"); }
  int close() override {
    calls_->push_back("cursor close");
    return close_result_;
  }
  // Frees the plan block first, because plan_block_ can't be read once the object is deleted. The
  // cursor must come from new, and close() has to be called before this, not after.
  void destroy_plan() override {
    calls_->push_back("plan destroy");
    heap_free(plan_block_);
    delete this;
  }
  TableInstance* first_table_instance() override { return nullptr; }

 private:
  Calls* calls_;
  int open_result_;
  int close_result_;
  void* plan_block_;
};

// Like the builder, it is made with new and ends itself in destroy(); the entry it records shows
// where in the teardown that happens.
class RecordingAuxiliary final : public CursorAuxiliary {
 public:
  explicit RecordingAuxiliary(Calls* calls) : calls_(calls) {}
  void destroy() override {
    calls_->push_back("auxiliary destroy");
    delete this;
  }

 private:
  Calls* calls_;
};

// Unlike the other recorders it has no destroy(): the tests keep it on the stack and parts just
// point to it, so it must be declared before the context that uses it and outlive it.
class RecordingProvider final : public StatementProvider {
 public:
  explicit RecordingProvider(Calls* calls) : calls_(calls) {}
  // second_entry is recorded in the text, so a test can tell which of two parts was closed and
  // whether the part's own flag reached the provider.
  void close_part(StatementApi*, bool second_entry) override {
    calls_->push_back(second_entry ? "part close second" : "part close");
  }
  void release_part(StatementApi*) override { calls_->push_back("part release"); }
  void forward(void*, StatementApi*) override { calls_->push_back("part forward"); }

 private:
  Calls* calls_;
};

// Blocks a task heap keeps back for its owner count as free.
int count_blocks(void* block, void* count) {
  // Cached blocks are left out because they stay in the heap after being freed; counting them
  // would make a balanced cycle look like growth.
  if (heap_block_tag(block) != HEAP_TAG_OWNER_CACHED) ++*static_cast<int*>(count);
  return 1;
}
int used_blocks(EngineHeap* heap) {
  int n = 0;
  heap_walk(heap, count_blocks, &n);
  return n;
}

class StatementContextTest : public StoredIntTableTest {
 protected:
  // The base fixture is set up first and the statement services go on top of it; TearDown undoes
  // the two in the opposite order.
  void SetUp() override {
    StoredIntTableTest::SetUp();
    conn_install_statement_services();
  }
  void TearDown() override {
    sctx_set_connection_services(nullptr);
    StoredIntTableTest::TearDown();
  }
};

// The chunk size follows from the checks: entry 40 lands in slot 8 of the second chunk, so a chunk
// holds 32 entries, and entry n is slot n % 32 of chunk n / 32.
TEST_F(StatementContextTest, BindingEntry40MakesTwoChunksThatTheNextContextReusesZeroed) {
  start_cache(256);
  RealLocks locks(1);
  in_task([&] {
    // Makes this connection the one that contexts created in the task belong to; sctx_create takes
    // no connection argument, and a->connection is checked against it below.
    serve(locks.conn(0));
    Connection* conn = locks.conn(0);
    StatementContext* a = sctx_create(nullptr, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->connection, conn);
    EXPECT_EQ(a->flags, SCTX_OWN_STORAGE_ONLY);
    BindingEntry* e = sctx_set_entry(a, TYPE_INT, 4, 40, SCTX_REQUEST_BINDINGS);
    ASSERT_NE(e, nullptr);
    BindingChunk* first = a->bindings[1];
    ASSERT_NE(first, nullptr);
    BindingChunk* second = first->next;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->next, nullptr);
    EXPECT_EQ(e, &second->entries[8]);
    EXPECT_EQ(sctx_count_entries(a, SCTX_REQUEST_BINDINGS), 1u);
    EXPECT_EQ(sctx_count_entries(a, SCTX_RESULT_BINDINGS), 0u);
    EXPECT_EQ(sctx_find_entry(a, 40, SCTX_REQUEST_BINDINGS), e);
    // Entry 8 has the same slot number as 40 but in the first chunk, which exists with that slot
    // unset. The lookup must therefore pick the right chunk and answer null for a slot nobody
    // filled.
    EXPECT_EQ(sctx_find_entry(a, 8, SCTX_REQUEST_BINDINGS), nullptr);
    EXPECT_EQ(sctx_find_entry(a, 72, SCTX_REQUEST_BINDINGS), nullptr);  // past the chunks
    // The request and result lists are separate, so the same number set in one is not found in the
    // other.
    EXPECT_EQ(sctx_find_entry(a, 40, SCTX_RESULT_BINDINGS), nullptr);
    EXPECT_EQ(e->type_code, TYPE_INT);
    EXPECT_EQ(e->param, 4);
    // Clearing empties the slot, and the count drops from 1 to 0 because it counts entries in use,
    // not chunks or slots.
    sctx_clear_entry(a, 40, SCTX_REQUEST_BINDINGS);
    EXPECT_EQ(sctx_count_entries(a, SCTX_REQUEST_BINDINGS), 0u);
    // Entry 40 again and 3 of the result list, which takes a third chunk.
    ASSERT_NE(sctx_set_entry(a, TYPE_INT, 4, 40, SCTX_REQUEST_BINDINGS), nullptr);
    ASSERT_NE(sctx_set_entry(a, TYPE_SMALLINT, 2, 3, SCTX_RESULT_BINDINGS), nullptr);
    // Read before the destroy, since the context and its list heads are gone afterwards; the
    // pointer is then compared as an address among the kept chunks.
    BindingChunk* third = a->bindings[0];
    sctx_destroy(a);
    // The three chunks wait on the connection.
    std::vector<BindingChunk*> kept;
    // The free list is linked through the same next field as a context's binding list, so a chunk
    // can be on one of them at a time.
    for (BindingChunk* c = conn->free_binding_chunks; c != nullptr; c = c->next) kept.push_back(c);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_NE(std::find(kept.begin(), kept.end(), first), kept.end());
    EXPECT_NE(std::find(kept.begin(), kept.end(), second), kept.end());
    EXPECT_NE(std::find(kept.begin(), kept.end(), third), kept.end());

    StatementContext* b = sctx_create(nullptr, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->flags, SCTX_OWN_STORAGE_ONLY | SCTX_CREATOR_FLAG);
    // Entry 70 is 2 * 32 + 6, slot 6 of the third chunk, so this one call needs exactly the three
    // chunks the connection kept.
    ASSERT_NE(sctx_set_entry(b, TYPE_BIGINT, 8, 70, SCTX_RESULT_BINDINGS), nullptr);
    std::vector<BindingChunk*> taken;
    for (BindingChunk* c = b->bindings[0]; c != nullptr; c = c->next) taken.push_back(c);
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(conn->free_binding_chunks, nullptr) << "new chunks were made while the connection kept some";
    for (BindingChunk* c : taken) {
      EXPECT_NE(std::find(kept.begin(), kept.end(), c), kept.end());
      for (uint32_t i = 0; i < SCTX_CHUNK_ENTRIES; ++i) {
        // Skips the slot just set, 70 % 32 = 6 in the third chunk. Every other slot must be zero,
        // including those where the first context had entries 40 and 3.
        if (c == taken[2] && i == 70 % SCTX_CHUNK_ENTRIES) continue;
        const BindingEntry& x = c->entries[i];
        EXPECT_TRUE(x.type_code == 0 && x.param == 0 && x.flags == 0) << "entry " << i << " kept an old binding";
      }
    }
    EXPECT_EQ(sctx_count_entries(b, SCTX_RESULT_BINDINGS), 1u);
    // An entry number beyond the limit is refused before any chunk is made.
    EXPECT_EQ(sctx_set_entry(b, TYPE_INT, 4, SCTX_MAX_BINDING_ENTRY + 1, SCTX_REQUEST_BINDINGS), nullptr);
    EXPECT_EQ(err_current_number(), uint32_t(ERR_VALUE_OUT_OF_RANGE));
    // The request list is still empty, which shows that the range check comes before any chunk is
    // taken or linked.
    EXPECT_EQ(b->bindings[1], nullptr);
    // The refused call leaves its error number set, so it is cleared before the next calls.
    err_clear();
    // The limit is inclusive: SCTX_MAX_BINDING_ENTRY itself is accepted and one more is refused.
    ASSERT_NE(sctx_set_entry(b, TYPE_INT, 4, SCTX_MAX_BINDING_ENTRY, SCTX_REQUEST_BINDINGS), nullptr);
    EXPECT_EQ(sctx_count_entries(b, SCTX_REQUEST_BINDINGS), 1u);
    sctx_destroy(b);
  });
}

// Reads a 1000-byte value by byte offset: offset 0 gives 510 bytes with more to come, offset 510
// gives the remaining 490, and offset 1000 gives none.
TEST_F(StatementContextTest, LongParameterReadsIn510BytePiecesThenNoData) {
  start_cache(256);
  RealLocks locks(1);
  in_task([&] {
    serve(locks.conn(0));
    StatementContext* c = sctx_create(nullptr, 0);
    ASSERT_NE(c, nullptr);
    std::string bytes(1000, '\0');
    // The pattern makes a wrong offset visible: byte 0 is 3, while byte 510 is (510 * 7 + 3) % 256
    // = 245, so a second piece that started again at the beginning would fail the comparison.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + 3);
    RowColumn long_column{};
    long_column.type = type_descriptor_for(TYPE_LONG_BINARY);
    ExprNode* value = tcur_new_node(long_column);
    value->type.descriptor->set_bytes(value, reinterpret_cast<const uint8_t*>(bytes.data()), 1000);
    // Clears the null mark and sets the evaluated one in a single assignment, leaving the node's
    // other flags as they were.
    value->flags = (value->flags & ~EXPR_NULL) | EXPR_EVALUATED;
    RowColumn int_column{};
    int_column.type = type_descriptor_for(TYPE_INT);
    ExprNode* short_value = tcur_new_node(int_column);
    short_value->type.descriptor->set_int(short_value, 5);
    short_value->flags = (short_value->flags & ~EXPR_NULL) | EXPR_EVALUATED;
    // The order number given here is the parameter number the API calls below use: 1 is the long
    // value, 2 the integer.
    ASSERT_EQ(nodelist_put_ordered(&c->parameters, value, 1), NODELIST_OK);
    ASSERT_EQ(nodelist_put_ordered(&c->parameters, short_value, 2), NODELIST_OK);

    StatementApi* api = &c->api;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    uint8_t flags = 0;
    ASSERT_EQ(api->read_parameter_piece(1, 0, &data, &length, &flags), 1);
    EXPECT_EQ(length, 510u);
    EXPECT_EQ(flags, SAPI_PIECE_MORE);
    EXPECT_EQ(std::memcmp(data, bytes.data(), 510), 0);
    // The caller passes on the offset itself, the sum of the lengths read so far. Flags of 0 mean
    // that this piece is the last, as 510 + 490 = 1000.
    ASSERT_EQ(api->read_parameter_piece(1, 510, &data, &length, &flags), 1);
    EXPECT_EQ(length, 490u);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(std::memcmp(data, bytes.data() + 510, 490), 0);
    // An offset equal to the length is still a successful call, answering 1; the end is told by
    // the flag, a zero length and a null pointer.
    ASSERT_EQ(api->read_parameter_piece(1, 1000, &data, &length, &flags), 1);
    EXPECT_EQ(flags, SAPI_PIECE_NO_DATA);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(data, nullptr);
    // A value of another type gives no data; a missing parameter answers 0.
    ASSERT_EQ(api->read_parameter_piece(2, 0, &data, &length, &flags), 1);
    EXPECT_EQ(flags, SAPI_PIECE_NO_DATA);
    EXPECT_EQ(api->read_parameter_piece(3, 0, &data, &length, &flags), 0);
    EXPECT_EQ(flags, SAPI_PIECE_NO_DATA);
    int16_t type = 0;
    int32_t param = 0;
    ASSERT_EQ(api->describe_parameter(2, &type, &param), 1);
    EXPECT_EQ(type, TYPE_INT);
    EXPECT_EQ(api->parameter_count(), 2u);
    EXPECT_EQ(api->statement_context(), c);

    // Interface queries: only the statement API's id, which adds a use.
    void* out = reinterpret_cast<void*>(1);
    // out starts as a non-null value, so the next check proves that a refused query writes null
    // and does not just leave the pointer alone.
    EXPECT_EQ(api->query_interface(IID_COMPONENT_BASE, &out), COM_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(api->query_interface(IID_STATEMENT_API, &out), COM_OK);
    EXPECT_EQ(out, static_cast<void*>(api));
    // The answer 2 shows that the successful query had counted one use and the refused one none.
    EXPECT_EQ(api->add_ref(), 2u);
    EXPECT_EQ(api->release(), 1u);
    EXPECT_EQ(api->release(), 0u);
    // The API object is a member of the context, so a count of 0 does not end it: it is used again
    // below, and a surplus release stays at 0.
    EXPECT_EQ(api->release(), 0u) << "the count went below zero";
    api->set_user_data(77);
    EXPECT_EQ(api->user_data(), 77u);

    // The context goes first because its parameter list still refers to the two nodes. The list
    // does not own them, so the test frees them itself afterwards.
    sctx_destroy(c);
    tcur_free_node(value);
    tcur_free_node(short_value);
  });
}

// Each case runs sctx_optimize on a fresh context and compares its answer, the exact calls made
// and whether the builder is still attached.
TEST_F(StatementContextTest, OptimizeFollowsTheBuilderTheFlagAndTheCursor) {
  struct Case {
    const char* name;
    bool builder;
    bool done;
    int optimize_result;
    uint32_t flags;
    bool cursor;
    int open_result;
    int expected;
    Calls calls;
    // Whether plan_builder is still set after the call. In the cases below that happens just with
    // SCTX_OPTIMIZE_ONLY; otherwise the builder is destroyed before the cursor is opened, even
    // when the optimisation fails.
    bool builder_kept;
  };
  // The expected answer is the optimisation's result if that is 0, otherwise the cursor's open
  // result. With SCTX_OPTIMIZE_ONLY the cursor is left unopened although there is one, and with
  // neither builder nor cursor the answer is 0 without any call.
  const Case cases[] = {
      {"optimised and opened", true, false, 1, 0, true, 1, 1, {"optimize", "builder destroy", "cursor open"}, false},
      {"optimisation fails", true, false, 0, 0, true, 1, 0, {"optimize", "builder destroy"}, false},
      {"done already", true, true, 1, 0, true, 1, 1, {"builder destroy", "cursor open"}, false},
      {"optimise only", true, false, 1, SCTX_OPTIMIZE_ONLY, true, 1, 1, {"optimize"}, true},
      {"open fails", true, false, 1, 0, true, 0, 0, {"optimize", "builder destroy", "cursor open"}, false},
      {"plan without builder", false, false, 1, 0, true, 1, 1, {"cursor open"}, false},
      {"neither", false, false, 1, 0, false, 1, 0, {}, false},
  };
  start_cache(256);
  RealLocks locks(1);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    in_task([&] {
      serve(locks.conn(0));
      Calls calls;
      StatementContext* c = sctx_create(nullptr, 0);
      ASSERT_NE(c, nullptr);
      c->flags |= k.flags;
      // The context takes over the builder: sctx_optimize or, in the optimise-only case,
      // sctx_destroy ends it.
      if (k.builder) sctx_attach_plan_builder(c, new RecordingBuilder(&calls, k.optimize_result, k.done));
      if (k.cursor) sctx_set_plan_root(c, new RecordingCursor(&calls, c, k.open_result, 1));
      // The condition reads as (builder or cursor): either one gives the context its expression
      // builder, and without both it stays null.
      EXPECT_EQ(c->expr_builder, k.builder || k.cursor ? &g_default_expr_builder : nullptr);
      EXPECT_EQ(sctx_optimize(c), k.expected);
      // Compared before sctx_destroy, which adds the close and destroy entries of whatever is
      // still attached to the same vector.
      EXPECT_EQ(calls, k.calls);
      EXPECT_EQ(c->plan_builder != nullptr, k.builder_kept);
      err_clear();
      sctx_destroy(c);
    });
  }
}

// Gives one context every kind of attachment, then checks the order in which a single sctx_destroy
// takes them down.
TEST_F(StatementContextTest, DestroyTearsDownInOrderAndCloseAnswersTheCursorsResult) {
  start_cache(256);
  RealLocks locks(1);
  in_task([&] {
    serve(locks.conn(0));
    Calls calls;
    RecordingProvider provider(&calls);
    StatementContext* c = sctx_create(nullptr, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(sctx_close_cursor(c), 1) << "close without a cursor";
    // Keeps the builder attached past the sctx_optimize call below, so that its destruction falls
    // to sctx_destroy and shows up in the expected order.
    c->flags |= SCTX_OPTIMIZE_ONLY;
    sctx_attach_plan_builder(c, new RecordingBuilder(&calls, 1, false));
    sctx_set_plan_root(c, new RecordingCursor(&calls, c, 1, 7));
    c->cursor_auxiliary = new RecordingAuxiliary(&calls);
    // This block records nothing, so the expected list has no entry for it.
    c->capture_writer = heap_alloc(c, HEAP_TAG_GENERIC, 64);
    c->provider_parts = sctx_parts_init(c, 2);
    ASSERT_NE(c->provider_parts, nullptr);
    c->provider_parts->parts[0]->bind_provider(&provider, 11);
    c->provider_parts->parts[0]->flags |= SAPI_OPEN_IN_PROVIDER;
    c->provider_parts->parts[1]->bind_provider(&provider, 12);
    c->provider_parts->parts[1]->flags |= SAPI_OPEN_IN_PROVIDER;
    // Set on the second part alone, which is why the expected list has "part close" for the first
    // and "part close second" for the other.
    c->provider_parts->parts[1]->second_entry = true;
    EXPECT_EQ(c->provider_parts->parts[1]->provider_handle(), 12u);
    sctx_parts_forward(c->provider_parts, nullptr);
    ASSERT_EQ(sctx_optimize(c), 1);
    // Takes one chunk, so there is something for the teardown to hand back to the connection's
    // free list.
    ASSERT_NE(sctx_set_entry(c, TYPE_INT, 4, 5, SCTX_RESULT_BINDINGS), nullptr);
    // Answers null for the name "bad" to make the translation fail; the add must then return 0 and
    // leave no entry of that name behind.
    auto translate = [](ExprBuilder* builder, const char* name, void*) -> ExprNode* {
      return std::strcmp(name, "bad") == 0 ? nullptr : builder->new_literal_int(1, TYPE_INT, 0);
    };
    EXPECT_EQ(sctx_add_named_expression(c, "v", &calls, translate, nullptr), 1);
    EXPECT_EQ(sctx_add_named_expression(c, "bad", nullptr, translate, nullptr), 0);
    ASSERT_NE(sctx_find_named_entry(c, "v"), nullptr);
    EXPECT_EQ(sctx_find_named_entry(c, "v")->object, &calls);
    EXPECT_EQ(sctx_find_named_entry(c, "bad"), nullptr);
    // Fetched while the entry still exists. Destroying the context drops the entry but not its
    // expression, which the test has to free.
    ExprNode* named = sctx_find_named_entry(c, "v")->expression;
    // Drops the forward and optimize entries recorded so far, leaving just what the teardown does.
    calls.clear();
    sctx_destroy(c);
    expr_free(named);
    // The cursor is closed before its plan is destroyed, and the provider's parts go last, each
    // closed and released before the next one is touched.
    const Calls expected{"builder destroy", "auxiliary destroy", "cursor close", "plan destroy",
                         "part close",      "part release",      "part close second", "part release"};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(locks.conn(0)->free_binding_chunks != nullptr, true);

    // The close answers the cursor's own result.
    Calls again;
    StatementContext* d = sctx_create(nullptr, 0);
    sctx_set_plan_root(d, new RecordingCursor(&again, d, 1, 7));
    // 7 differs from the 1 that a close without a cursor gives, so the answer can only have come
    // from the cursor.
    EXPECT_EQ(sctx_close_cursor(d), 7);
    EXPECT_EQ(d->cursor, nullptr);
    // The expression builder came from the cursor, which has deleted itself by now; keeping the
    // pointer would tie the context to a plan that is gone.
    EXPECT_EQ(d->expr_builder, nullptr);
    sctx_destroy(d);
  });
}

// Covers three sources of the level: an explicit 2 is taken as given, -1 takes the connection's 3,
// and -1 on a connection that also has -1 gives 0 with an error set.
TEST_F(StatementContextTest, IsolationTakesTheConnectionsSettingAndWithoutItReportsNotAvailable) {
  start_cache(256);
  RealLocks locks(1);
  in_task([&] {
    serve(locks.conn(0));
    StatementContext* c = sctx_create(nullptr, 0);
    sctx_set_isolation(c, 2, true, false);
    EXPECT_EQ(c->isolation, 2);
    EXPECT_EQ(c->flags & (SCTX_READ_ONLY | SCTX_FORWARD_ONLY), SCTX_READ_ONLY);
    locks.conn(0)->isolation = 3;
    sctx_set_isolation(c, -1, false, true);
    EXPECT_EQ(c->isolation, 3);
    // The read-only flag from the first call is gone: each call replaces both flags and does not
    // add to them.
    EXPECT_EQ(c->flags & (SCTX_READ_ONLY | SCTX_FORWARD_ONLY), SCTX_FORWARD_ONLY);
    locks.conn(0)->isolation = -1;
    sctx_set_isolation(c, -1, false, false);
    EXPECT_EQ(c->isolation, 0);
    EXPECT_EQ(err_current_number(), uint32_t(ERR_FATAL));
    err_clear();
    sctx_destroy(c);
  });
}

// Many statements on one connection: every block the contexts, their parts, plans, binding
// chunks and named entries took goes back (the context's heap ends empty; the task heap and
// the connection's free list do not grow).
TEST_F(StatementContextTest, ManyCyclesLeaveNoBlockBehind) {
  start_cache(512);
  RealLocks locks(1);
  // The run needs at least 100 cycles, since the task heap's baseline is taken at i = 99; with
  // fewer, task_blocks would stay -1 and the comparison at the end would fail.
  const int cycles = rowan_test::scaled(10000, 200);
  in_task([&] {
    serve(locks.conn(0));
    Calls calls;
    RecordingProvider provider(&calls);
    // The contexts get a heap of their own, so that their blocks can be counted apart from the
    // task's.
    EngineHeap* heap = heap_create_shared(HEAP_PAGE_COUNTED);
    ASSERT_NE(heap, nullptr);
    std::string bytes(700, 'x');
    RowColumn long_column{};
    long_column.type = type_descriptor_for(TYPE_LONG_VARCHAR);
    ExprNode* value = tcur_new_node(long_column);
    value->type.descriptor->set_bytes(value, reinterpret_cast<const uint8_t*>(bytes.data()), 700);
    value->flags = (value->flags & ~EXPR_NULL) | EXPR_EVALUATED;
    // Taken after the shared value is made, so that a difference at the end can come just from the
    // cycles.
    const int heap_blocks = used_blocks(heap);
    int task_blocks = -1;
    // Hands back the node passed as the last argument, so all cycles share one expression. A
    // context that freed it would break the next cycle.
    auto translate = [](ExprBuilder*, const char*, void* node) -> ExprNode* { return static_cast<ExprNode*>(node); };
    for (int i = 0; i < cycles; ++i) {
      StatementContext* c = sctx_create(heap, 0);
      ASSERT_NE(c, nullptr);
      ASSERT_EQ(nodelist_put_ordered(&c->parameters, value, 1), NODELIST_OK);
      sctx_attach_plan_builder(c, new RecordingBuilder(&calls, 1, false));
      sctx_set_plan_root(c, new RecordingCursor(&calls, c, 1, 1));
      c->cursor_auxiliary = new RecordingAuxiliary(&calls);
      // Runs through 1, 2 and 3 parts in turn, so that the teardown is tried with different
      // counts.
      c->provider_parts = sctx_parts_init(c, uint16_t(1 + i % 3));
      ASSERT_NE(c->provider_parts, nullptr);
      for (uint16_t p = 0; p < c->provider_parts->count; ++p) {
        StatementApi* part = c->provider_parts->parts[p];
        part->bind_provider(&provider, p);
        part->flags |= SAPI_OPEN_IN_PROVIDER;
        const uint8_t* data;
        uint32_t length;
        uint8_t flags;
        // A part reads the parameters of the context it belongs to. The value has 700 bytes, more
        // than one piece holds, so the length must be the full 510.
        ASSERT_EQ(part->read_parameter_piece(1, 0, &data, &length, &flags), 1);
        ASSERT_EQ(length, 510u);
      }
      // Entry numbers run from 0 to 99 and the list alternates with i. Entry 99 is 3 * 32 + 3, so
      // the largest need of a single context is four chunks.
      ASSERT_NE(sctx_set_entry(c, TYPE_INT, 4, uint32_t(i % 100), i % 2), nullptr);
      ASSERT_EQ(sctx_add_named_expression(c, "n", nullptr, translate, value), 1);
      ASSERT_EQ(sctx_optimize(c), 1);
      sctx_destroy(c);
      // Emptied after the destroy, which records entries too, so that the vector does not grow
      // with the number of cycles.
      calls.clear();
      // By cycle 99 the connection keeps the four chunks entry 99 needs (from the global
      // heap, which may be the task's).
      if (i == 99) task_blocks = used_blocks(heap_current());
    }
    EXPECT_EQ(used_blocks(heap), heap_blocks) << "the contexts' heap kept blocks";
    EXPECT_EQ(used_blocks(heap_current()), task_blocks) << "the task heap grew";
    int kept = 0;
    for (BindingChunk* b = locks.conn(0)->free_binding_chunks; b != nullptr; b = b->next) ++kept;
    // One context uses one list per cycle and at most four chunks, so a longer free list would
    // mean that kept chunks were passed over.
    EXPECT_LE(kept, 4) << "chunks were made though the connection kept some";
    // Freed once, after the last context, because every cycle used this node both as a parameter
    // and as a named expression.
    tcur_free_node(value);
    heap_destroy(&heap);
  });
}

}  // namespace statement_context_test
