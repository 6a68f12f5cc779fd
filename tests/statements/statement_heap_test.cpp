// A connection's statement heap on a real database file: a small heap stays in memory, a
// larger one is written to the temporary file when its last user leaves and read back at
// other addresses with every record, context and node intact (checked field by field
// against a copy taken before, and by a scan of every word of the heap for an address of
// the pages it left); nested entries never write it out; long texts round-trip through
// text pieces; conditions compile as the definitions compile them.
#include "dml_test_support.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalog/heap_page_store.h"
#include "runtime/connection_flags.h"
#include "sql/query_nodes.h"
#include "runtime/engine_heap.h"
#include "runtime/page_source_services.h"
#include "runtime/pageable_heap.h"
#include "statements/definition_support.h"
#include "statements/statement_heap.h"
#include "values/expr_node_relocation.h"

namespace {

using namespace dml_test;

// The connection layer's heap slots: one per connection double.
class HeapSlots final : public StatementHeapServices {
 public:
  StatementHeapSlot* slot(Connection* c) override { return &slots[c]; }
  std::map<Connection*, StatementHeapSlot> slots;
};

// An expression parsed with the connection's parse site; the record is the caller's.
ParseNode* parse_expression(Connection* c, const char* text, StatementRecord** record) {
  *record = stmt_exec_parse_generated(c, text, uint32_t(std::strlen(text)), PARSE_MODE_EXPRESSION);
  if (*record == nullptr) return nullptr;
  auto* node = static_cast<ParseNode*>((*record)->detail);
  if (node != nullptr && node->kind == PN_EXPRESSION_BODY) node = reinterpret_cast<ExpressionBodyNode*>(node)->head;
  return node;
}

// Translates `text` in the builder's context; the node lives where the context builds.
ExprNode* translate(Connection* c, ExprBuilder* b, const char* text) {
  StatementRecord* record = nullptr;
  ParseNode* node = parse_expression(c, text, &record);
  EXPECT_NE(node, nullptr) << text;
  ExprNode* n = node != nullptr ? scope_compile_in_scope(b, nullptr, node) : nullptr;
  EXPECT_NE(n, nullptr) << text << " " << err_current_number();
  if (record != nullptr) stmt_exec_free(record);
  return n;
}

class StatementHeapTest : public DmlFileTest {
 protected:
  void SetUp() override {
    DmlFileTest::SetUp();
    db_install_heap_page_services();
    scope_set_heap_services(&slots_);
  }
  void TearDown() override {
    scope_set_heap_services(nullptr);
    db_remove_heap_page_services();
    DmlFileTest::TearDown();
  }
  StatementHeapSlot* slot(FakeConnection* c) { return &slots_.slots[reinterpret_cast<Connection*>(c)]; }
  static Connection* conn(FakeConnection* c) { return reinterpret_cast<Connection*>(c); }

  HeapSlots slots_;
};

// ---- What the test keeps in a heap and reads back ---------------------------------------------

// Heap records the test hangs on the scope's variables word (as the variables will be): a
// chain of text pieces of known content.
void add_pieces(StatementScope* scope, uint32_t count, uint32_t size) {
  auto** tail = reinterpret_cast<TextPiece**>(&scope->variables);
  while (*tail != nullptr) tail = &(*tail)->next;
  for (uint32_t i = 0; i < count; ++i) {
    auto* p = static_cast<TextPiece*>(heap_alloc(scope, HEAP_TAG_TEXT_PIECE, offsetof(TextPiece, text) + size + 1));
    ASSERT_NE(p, nullptr);
    std::memset(static_cast<void*>(p), 0, offsetof(TextPiece, text));
    p->header.kind = PN_TEXT_PIECE;
    p->length = uint16_t(size);
    static uint32_t serial = 0;
    std::memset(p->text, 'a' + int(serial++ % 26), size);
    p->text[size] = '\0';
    *tail = p;
    tail = &p->next;
  }
}

void grow_to(StatementScope* scope, uint32_t pages) {
  while (heap_page_count(scope) < pages) add_pieces(scope, 1, 600);
}

std::string value_text(ExprNode* n) {
  if (n == nullptr) return "<none>";
  if ((n->flags & EXPR_NULL) != 0) return "NULL";
  const int code = n->type.descriptor != nullptr ? n->type.descriptor->type_code() : -1;
  if (type_code_holds_pointer(uint32_t(code)) != 0) {
    auto* v = static_cast<ValueBufferCore*>(n->value.ptr);
    std::string s(v->length, '\0');
    v->copy_out_range(0, s.data(), v->length);
    return std::to_string(code) + ":" + s;
  }
  return std::to_string(code) + ":" + std::to_string(n->value.i64);
}

// A node list of a translation scope as the values and flags of its nodes, in order.
std::vector<std::string> list_of(ExprNode* first) {
  std::vector<std::string> out;
  for (ExprNode* n = first; n != nullptr; n = n->next) {
    if ((n->flags & EXPR_EVALUATED) == 0) scope_eval_expr(n);
    out.push_back(value_text(n) + "/" + std::to_string(n->flags) + "/" + std::to_string(n->operand_count));
  }
  return out;
}

struct ContextCopy {
  bool present = false;
  uint32_t scope_flags = 0;
  uint32_t constant_count = 0;
  std::vector<std::string> nodes, constants, statement_nodes;
  uintptr_t owner_data = 0;
  bool operator==(const ContextCopy&) const = default;
};

// Everything found through the scope, as values (no address): compared before and after.
struct HeapCopy {
  uint16_t positional_count = 0, drop_start = 0, high_mark = 0;
  uint32_t drop_pending = 0;
  std::vector<std::string> pieces;
  ContextCopy own, procedure;
  uint32_t pages = 0;
  bool operator==(const HeapCopy&) const = default;
};

// The links of a context, checked where they are: every record of it in the scope's heap,
// each pointing at the others.
ContextCopy copy_context(StatementScope* scope, StatementContext* sctx) {
  ContextCopy c;
  if (sctx == nullptr) return c;
  EngineHeap* heap = heap_of(scope);
  ExprBuilder* b = sctx->expr_builder;
  StatementExprContext* x = scope_context_of(b);
  EXPECT_NE(x, nullptr);
  if (x == nullptr) return c;
  EXPECT_EQ(heap_of(sctx), heap);
  EXPECT_EQ(heap_of(b), heap);
  EXPECT_EQ(heap_of(x), heap);
  EXPECT_EQ(heap_block_tag(x), HEAP_TAG_STATEMENT_EXPR_CONTEXT);
  EXPECT_EQ(heap_block_tag(b), HEAP_TAG_PLAN_EXPR_BUILDER);
  EXPECT_EQ(x->heap(), scope);
  EXPECT_EQ(x->heap_builder(), b);
  EXPECT_EQ(x->builder()->context(), x) << "the embedded builder's context";
  EXPECT_EQ(x->statement(), static_cast<void*>(x->statement_context()));
  EXPECT_EQ(x->statement_context()->expr_builder, b);
  EXPECT_EQ(x->statement_context()->api.context, x->statement_context());
  EXPECT_EQ(heap_of(x->statement_context()), heap);
  XlateScope* xs = x->scope();
  EXPECT_EQ(heap_of(xs), heap);
  EXPECT_EQ(heap_block_tag(xs), HEAP_TAG_XLATE_SCOPE);
  EXPECT_EQ(xs->owner, static_cast<const void*>(scope));
  c.present = true;
  c.scope_flags = xs->flags;
  c.constant_count = xs->constant_count;
  c.nodes = list_of(xs->nodes);
  c.constants = list_of(xs->constants);
  c.statement_nodes = list_of(xs->statement_nodes);
  c.owner_data = reinterpret_cast<uintptr_t>(x->owner_data());
  return c;
}

HeapCopy copy_heap(StatementScope* scope) {
  HeapCopy h;
  h.positional_count = scope->positional_count;
  h.drop_start = scope->positional_drop_start;
  h.high_mark = scope->positional_high_mark;
  h.drop_pending = scope->drop_pending;
  for (auto* p = static_cast<TextPiece*>(scope->variables); p != nullptr; p = p->next) {
    EXPECT_EQ(heap_of(p), heap_of(scope));
    h.pieces.emplace_back(p->text, p->length);
  }
  EXPECT_NE(scope->scope_context, nullptr);
  h.own = copy_context(scope, scope->scope_context);
  h.procedure = copy_context(scope, scope->procedure_context);
  h.pages = heap_page_count(scope);
  return h;
}

std::set<uintptr_t> pages_of(void* block) {
  std::set<uintptr_t> pages;
  heap_walk(block, [](void* b, void* arg) {
    static_cast<std::set<uintptr_t>*>(arg)->insert(reinterpret_cast<uintptr_t>(b) & g_heap_page_mask);
    return 1;
  }, &pages);
  return pages;
}

// Words that are not fields, whatever stale bytes they hold: a value buffer's data area
// and the padding after the API record's one-byte flag (allocations are not zeroed, so such
// bytes may still hold a free-list link of the heap's past).
bool not_a_field(uint16_t tag, uint32_t offset) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  if (tag == HEAP_TAG_VALUE_BUFFER) return offset >= offsetof(ValueBuffer, capacity);
  if (tag == HEAP_TAG_STATEMENT_CONTEXT) {
    return offset == offsetof(StatementContext, api) + offsetof(StatementApi, second_entry);
  }
#pragma GCC diagnostic pop
  return false;
}

// Every aligned word of every used block that still holds an address on one of the pages
// the heap left: a pointer relocation missed.
std::vector<std::string> stale_words(void* block, const std::set<uintptr_t>& old_pages) {
  struct Walk {
    const std::set<uintptr_t>* old;
    std::vector<std::string> found;
  } walk{&old_pages, {}};
  heap_walk(block, [](void* b, void* arg) {
    auto* w = static_cast<Walk*>(arg);
    const uint32_t bytes = heap_block_size(b) - 4u;
    // Blocks start 4 bytes past an 8-byte boundary's header: their words are 8-aligned.
    for (uint32_t off = 0; off + sizeof(uintptr_t) <= bytes; off += sizeof(uintptr_t)) {
      uintptr_t word;
      std::memcpy(&word, static_cast<char*>(b) + off, sizeof word);
      if (word != 0 && w->old->count(word & g_heap_page_mask) != 0 && !not_a_field(heap_block_tag(b), off)) {
        w->found.push_back("tag " + std::to_string(heap_block_tag(b)) + " offset " + std::to_string(off));
      }
    }
    return 1;
  }, &walk);
  return walk.found;
}

// Holds page buffers so that a heap read back meanwhile lands on other frames.
struct HeldBuffers {
  explicit HeldBuffers(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      int32_t physical = -1;
      void* b = page_source_take_buffer(&physical);
      if (b == nullptr) break;
      held.emplace_back(b, physical);
    }
  }
  ~HeldBuffers() {
    for (auto& [b, physical] : held) page_source_return_buffer(b, physical);
  }
  std::vector<std::pair<void*, int32_t>> held;
};

// Puts records of every kind the heap keeps into it: the scope's own words, text pieces,
// nodes in the heap's own context (evaluated: their dependents lists threaded) and in the
// cached procedure context (transient nodes).
void fill(Connection* c, StatementScope* scope) {
  scope->positional_count = 3;
  scope->positional_drop_start = 1;
  scope->positional_high_mark = 7;
  scope->drop_pending = 1;
  add_pieces(scope, 3, 100);
  ExprBuilder* own = scope->scope_context->expr_builder;
  // A long string constant keeps its value in a value buffer of the heap.
  const std::string long_text = "'heap " + std::string(300, 'q') + "' || 'tail'";
  ExprNode* last = nullptr;
  for (const std::string& text : {std::string("6 * 7 + 1"), long_text}) {
    last = translate(c, own, text.c_str());
    scope_eval_expr(last);
  }
  // Nodes over operands, evaluated: each pair is threaded into its operand's dependents list
  // (link words that hold addresses inside other nodes).
  ASSERT_NE(last, nullptr);
  StatementExprContext* x = scope_context_of(own);
  for (int i = 0; i < 3; ++i) {
    ExprNode* copy = own->new_value_copy(last);
    ASSERT_NE(copy, nullptr);
    xlate_register_node(x->scope(), copy);
    scope_eval_expr(copy);
    last = copy;
  }
  ExprBuilder* proc = scope_compile_context_open(scope, reinterpret_cast<void*>(uintptr_t(0x5150)));
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(scope_compile_context_open(scope, nullptr), proc) << "cached";
  translate(c, proc, "abs(-100) + 9");
  translate(c, proc, "(7 - 10) * 2");
}

}  // namespace

// The Part's edge cases as a table: heaps of 1 to 5 pages stay in memory at the last leave
// (no write, no reload at the next entry); from 6 pages they are written out and read back
// at other addresses, everything found through the scope equal to the copy taken before
// and no word of the heap still aimed at a page it left. Ending the connection frees the
// heap from either state, a written-out heap's temporary pages included.
TEST_F(StatementHeapTest, ResidencyByPageCountAndRelocationAsATable) {
  with_users([&](OpenDb*) {
    struct Case {
      uint32_t pages;
      bool filled;         // records of every kind put in (else the bare heap)
      bool written_out;
      bool end_while_out;  // end the connection with the heap written out
    } cases[] = {{1, false, false, false}, {4, true, false, false}, {5, true, false, false},
                 {6, true, true, false},   {6, false, true, false}, {9, true, true, false},
                 {7, true, true, true}};
    for (const Case& k : cases) {
      TASK_TRACE(k.pages);
      FakeConnection fc;
      fc.parse_site = main_.parse_site;
      as(USER_ID_SYSTEM, &fc);
      StatementHeapSlot* sl = slot(&fc);
      StatementScope* scope = scope_statement_heap();
      ASSERT_NE(scope, nullptr) << err_current_number();
      EXPECT_EQ(sl->nesting, 1);
      EXPECT_EQ(heap_block_tag(scope), HEAP_TAG_STATEMENT_SCOPE);
      if (k.filled) fill(conn(&fc), scope);
      ASSERT_FALSE(err_pending()) << err_current_number();
      grow_to(scope, k.pages);
      ASSERT_EQ(heap_page_count(scope), k.pages);
      const HeapCopy before = copy_heap(scope);
      const std::set<uintptr_t> old_pages = pages_of(scope);
      const uintptr_t old_scope = reinterpret_cast<uintptr_t>(scope);
      scope = nullptr;
      scope_statement_heap_leave(conn(&fc));
      EXPECT_EQ(sl->nesting, 0);
      EXPECT_EQ(sl->ref.paged_out != 0, k.written_out);
      EXPECT_EQ((fc.flags.load() & CONN_FLAG_HEAP_RESIDENT) != 0, !k.written_out);
      if (k.end_while_out) {
        scope_destroy_statement_heap(conn(&fc));
        EXPECT_EQ(sl->ref.heap, 0u);
        EXPECT_EQ(sl->nesting, 0);
        EXPECT_EQ(fc.flags.load() & CONN_FLAG_HEAP_RESIDENT, 0u);
        EXPECT_FALSE(err_pending());
        continue;
      }
      // Frames held meanwhile: a heap read back cannot land where it was.
      HeldBuffers held(k.written_out ? k.pages + 8 : 0);
      scope = scope_statement_heap();
      ASSERT_NE(scope, nullptr);
      EXPECT_EQ(sl->nesting, 1);
      if (k.written_out) {
        EXPECT_NE(reinterpret_cast<uintptr_t>(scope), old_scope);
        std::set<uintptr_t> now = pages_of(scope);
        for (uintptr_t p : now) ASSERT_EQ(old_pages.count(p), 0u) << "a page came back to its old frame";
        const std::vector<std::string> stale = stale_words(scope, old_pages);
        EXPECT_TRUE(stale.empty()) << stale.size() << " stale words, first: " << stale.front();
      } else {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(scope), old_scope) << "a resident heap is not reloaded";
      }
      EXPECT_EQ(copy_heap(scope), before);
      // The reloaded heap keeps serving: more records, a new context, then the end.
      add_pieces(scope, 2, 50);
      ExprBuilder* t = scope_open_transient_context(scope, nullptr);
      ASSERT_NE(t, nullptr);
      ExprNode* n = translate(conn(&fc), t, "2 + 2");
      scope_eval_expr(n);
      EXPECT_EQ(value_text(n).substr(value_text(n).find(':')), ":4");
      scope_close_transient_context(t);
      scope_statement_heap_leave(conn(&fc));
      scope_destroy_statement_heap(conn(&fc));
      EXPECT_EQ(sl->ref.heap, 0u);
      EXPECT_EQ(fc.flags.load() & CONN_FLAG_HEAP_RESIDENT, 0u);
      EXPECT_FALSE(err_pending()) << err_current_number();
    }
    as(USER_ID_SYSTEM);
  });
}

// A procedure calling a procedure enters the heap again: the inner leave never writes it
// out, however large it grew; the outermost leave does.
TEST_F(StatementHeapTest, NestedEntriesNeverWriteTheHeapOutBeforeTheOutermostLeave) {
  with_users([&](OpenDb*) {
    StatementHeapSlot* sl = slot(&main_);
    StatementScope* outer = scope_statement_heap();
    ASSERT_NE(outer, nullptr);
    for (int depth = 2; depth <= 4; ++depth) {
      StatementScope* inner = scope_statement_heap();
      ASSERT_EQ(inner, outer);
      EXPECT_EQ(sl->nesting, depth);
    }
    grow_to(outer, 8);
    const HeapCopy before = copy_heap(outer);
    for (int depth = 4; depth > 1; --depth) {
      scope_statement_heap_leave(connection());
      EXPECT_EQ(sl->ref.paged_out, 0u) << "written out at depth " << depth;
      EXPECT_EQ(reinterpret_cast<StatementScope*>(sl->ref.heap), outer);
      // Still usable where it is.
      EXPECT_EQ(copy_heap(outer), before);
    }
    scope_statement_heap_leave(connection());
    EXPECT_EQ(sl->nesting, 0);
    EXPECT_EQ(sl->ref.paged_out, 1u);
    scope_destroy_statement_heap(connection());
    EXPECT_EQ(sl->ref.heap, 0u);
  });
}

// The contexts' life: the cached procedure context keeps its nodes until closed, its close
// recycles them and keeps it cached; a marked finish sets the builder's bit meanwhile and
// clears it after; resetting the heap's own context gives a fresh one; a record of a tag
// nobody named keeps the heap in memory rather than write it out.
TEST_F(StatementHeapTest, ContextsRecycleResetAndUnknownRecordsKeepTheHeapInMemory) {
  with_users([&](OpenDb*) {
    StatementHeapSlot* sl = slot(&main_);
    StatementScope* scope = scope_statement_heap();
    ASSERT_NE(scope, nullptr);
    ExprBuilder* proc = scope_compile_context_open(scope, nullptr);
    StatementExprContext* pc = scope_context_of(proc);
    ASSERT_NE(pc, nullptr);
    EXPECT_NE(pc->scope()->flags & XLATE_TRANSIENT, 0u);
    EXPECT_EQ(scope_context_of(scope->scope_context->expr_builder)->scope()->flags & XLATE_TRANSIENT, 0u);
    ExprNode* base = translate(connection(), proc, "abs(-4) + 1");
    ASSERT_NE(base, nullptr);
    xlate_register_node(pc->scope(), proc->new_value_copy(base));
    EXPECT_NE(pc->scope()->statement_nodes, nullptr);
    scope_compile_context_close(proc);
    EXPECT_EQ(pc->scope()->statement_nodes, nullptr);
    EXPECT_EQ(scope_compile_context_open(scope, nullptr), proc) << "the context stays cached";

    // Marked finish: the builder's bit 0 only for the call (nodes made meanwhile carry the
    // mark); a null node gives the context's failed-build result.
    ExprNode* failed = scope_finish_marked_node(proc, nullptr);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->type.descriptor, nullptr) << "the untyped NULL of a failed build";
    EXPECT_NE(failed->flags & EXPR_NULL, 0u);
    EXPECT_EQ(proc->flags() & 1u, 0u);
    proc->set_flags(1);
    ExprNode* marked = proc->new_node(0);
    ASSERT_NE(marked, nullptr);
    EXPECT_NE(marked->flags & EXPR_BUILDER_MARK, 0u);
    proc->set_flags(0);
    marked->flags |= EXPR_NULL | EXPR_EVALUATED | EXPR_CONSTANT;
    EXPECT_NE(scope_finish_marked_node(proc, marked), nullptr);
    EXPECT_EQ(proc->flags() & 1u, 0u);

    scope_close_procedure_context(scope);
    EXPECT_EQ(scope->procedure_context, nullptr);

    StatementContext* old_context = scope->scope_context;
    scope_reset_statement_context(scope);
    ASSERT_NE(scope->scope_context, nullptr);
    EXPECT_NE(scope_context_of(scope->scope_context->expr_builder), nullptr);
    (void)old_context;

    // A block of a tag with unknown pointers.
    void* unknown = heap_alloc(scope, HEAP_TAG_GENERIC, 64);
    grow_to(scope, 7);
    EXPECT_FALSE(scope_heap_is_relocatable(scope));
    scope_statement_heap_leave(connection());
    EXPECT_EQ(sl->ref.paged_out, 0u);
    EXPECT_NE(main_.flags.load() & CONN_FLAG_HEAP_RESIDENT, 0u);
    scope = scope_statement_heap();
    heap_free(unknown);
    EXPECT_TRUE(scope_heap_is_relocatable(scope));
    scope_statement_heap_leave(connection());
    EXPECT_EQ(sl->ref.paged_out, 1u);
    scope_destroy_statement_heap(connection());
  });
}

// Long texts: a value cut into pieces of a chunk size and joined again is the value; a
// text of kind 92 takes its first piece alone; other kinds sum every piece in order.
TEST_F(StatementHeapTest, LongValuesRoundTripThroughChunks) {
  with_users([&](OpenDb*) {
    StatementScope* scope = scope_statement_heap();
    ASSERT_NE(scope, nullptr);
    struct Case {
      uint32_t length;
      uint32_t chunk;
      uint32_t pieces;
    } cases[] = {{0, 10, 0}, {1, 10, 1}, {10, 10, 1}, {11, 10, 2}, {1000, 7, 143}, {3000, 1000, 3}, {5, 0, 0}};
    for (const Case& k : cases) {
      TASK_TRACE(k.length);
      std::string bytes(k.length, '\0');
      for (uint32_t i = 0; i < k.length; ++i) bytes[i] = char('A' + (i * 7 + i / 13) % 58);
      ValueBuffer* value = vbuf_new_from_bytes(bytes.data(), k.length, nullptr);
      ASSERT_NE(value, nullptr);
      TextPiece* first = scope_chunks_from_value(scope, value, k.chunk);
      vbuf_release(value);
      uint32_t count = 0;
      TextPiece* last = nullptr;
      for (TextPiece* p = first; p != nullptr; p = p->next) {
        EXPECT_LE(p->length, k.chunk);
        EXPECT_EQ(heap_block_tag(p), HEAP_TAG_TEXT_PIECE);
        EXPECT_EQ(p->header.kind, PN_TEXT_PIECE);
        ++count;
        last = p;
      }
      EXPECT_EQ(count, k.pieces);
      if (first == nullptr) continue;
      EXPECT_EQ(first->last, last);
      ValueBuffer* back = scope_long_value_from_chunks(scope, first, PN_TEXT_PIECE);
      ASSERT_NE(back, nullptr);
      std::string got(back->length, '\0');
      back->copy_out_range(0, got.data(), back->length);
      EXPECT_EQ(got, bytes);
      vbuf_release(back);
      ValueBuffer* only = scope_long_value_from_chunks(scope, first, PN_STRING_TEXT);
      ASSERT_NE(only, nullptr);
      EXPECT_EQ(only->length, first->length);
      vbuf_release(only);
      scope_free_chunks(first);
    }
    // Three pieces written by hand, of other lengths.
    TextPiece* a = nullptr;
    TextPiece* prev = nullptr;
    for (const char* t : {"first ", "second-", "3"}) {
      const uint32_t n = uint32_t(std::strlen(t));
      auto* p = static_cast<TextPiece*>(heap_alloc(scope, HEAP_TAG_TEXT_PIECE, offsetof(TextPiece, text) + n + 1));
      std::memset(static_cast<void*>(p), 0, offsetof(TextPiece, text));
      p->length = uint16_t(n);
      std::memcpy(p->text, t, n + 1);
      if (prev != nullptr) {
        prev->next = p;
      } else {
        a = p;
      }
      prev = p;
    }
    ValueBuffer* joined = scope_long_value_from_chunks(nullptr, a, PN_TEXT_PIECE);
    std::string j(joined->length, '\0');
    joined->copy_out_range(0, j.data(), joined->length);
    EXPECT_EQ(j, "first second-3");
    vbuf_release(joined);
    scope_free_chunks(a);
    scope_statement_heap_leave(connection());
    scope_destroy_statement_heap(connection());
  });
}

// Conditions as the definitions compile them, through a transient context of the heap.
TEST_F(StatementHeapTest, ConditionsCompileAsATable) {
  with_users([&](OpenDb* o) {
    StatementScope* scope = scope_statement_heap();
    ASSERT_NE(scope, nullptr);
    ExprBuilder* b = scope_open_transient_context(scope, nullptr);
    ASSERT_NE(b, nullptr);
    const std::string too_long = "1 = 1" + std::string(o->db->max_block_size, ' ');
    struct Case {
      const char* text;
      uint32_t flags;
      int32_t kind;
      const char* domain;
      uint32_t error;     // ERR_SUCCESS: compiled
      const char* value;  // of the compiled node: 0 only when false
    } cases[] = {
        {"1 > 0", 0, TABLE_STORE_ORDINARY, nullptr, ERR_SUCCESS, "1"},
        {"1 < 0", 0, TABLE_STORE_ORDINARY, nullptr, ERR_SUCCESS, "0"},
        {"NULL > 1", 0, TABLE_STORE_ORDINARY, nullptr, ERR_SUCCESS, "1"},
        {"1 > 0", DDL_CONDITION_EXTENSION_FORM, TABLE_STORE_ORDINARY, nullptr, ERR_SYNTAX, nullptr},
        {"1 > 0", DDL_CONDITION_EXTENSION_FORM, TABLE_STORE_EXTENSION, nullptr, ERR_SUCCESS, "1"},
        {too_long.c_str(), 0, TABLE_STORE_ORDINARY, nullptr, ERR_SYNTAX, nullptr},
        {"1 >", 0, TABLE_STORE_ORDINARY, nullptr, ERR_SYNTAX, nullptr},
        {nullptr, 0, TABLE_STORE_ORDINARY, "x > 0", ERR_SUCCESS, "x > 0"},
        {nullptr, 0, TABLE_STORE_ORDINARY, nullptr, ERR_SUCCESS, nullptr},
    };
    for (const Case& k : cases) {
      TASK_TRACE(k.text != nullptr ? std::string(k.text).substr(0, 20) : std::string("(none)"));
      err_clear();
      ExprNode* n = ddl_compile_condition(o->db, connection(), k.kind, k.text, k.flags, k.domain, b);
      if (k.error != ERR_SUCCESS) {
        EXPECT_EQ(n, nullptr);
        EXPECT_TRUE(err_pending());
        if (k.flags != 0 || k.text == too_long.c_str()) {
          EXPECT_EQ(err_current_number(), k.error);
        }
        continue;
      }
      EXPECT_FALSE(err_pending()) << err_current_number();
      if (k.value == nullptr) {
        EXPECT_EQ(n, nullptr);
        continue;
      }
      ASSERT_NE(n, nullptr);
      scope_eval_expr(n);
      const std::string v = value_text(n);
      EXPECT_EQ(v.substr(v.find(':') + 1), k.value);
    }
    err_clear();
    scope_close_transient_context(b);
    scope_statement_heap_leave(connection());
    scope_destroy_statement_heap(connection());
  });
}


namespace {

// A text compiled as a procedure statement's expression (its names bound for the
// connection first) and evaluated: the value, or "error N" with the error cleared.
std::string compile_value(Connection* c, ExprBuilder* b, const std::string& text) {
  err_clear();
  StatementRecord* record = nullptr;
  ParseNode* node = parse_expression(c, text.c_str(), &record);
  if (node == nullptr) {
    stmt_exec_free(record);
    return "no parse " + std::to_string(err_current_number());
  }
  ExprNode* n = scope_compile_in_scope(b, record, node);
  if (n != nullptr && !err_pending()) scope_eval_expr(n);
  stmt_exec_free(record);
  std::string out = n != nullptr && !err_pending() ? value_text(n) : "error " + std::to_string(err_current_number());
  if (err_current_number() != ERR_SUCCESS && n != nullptr && !err_pending()) {
    out += " with row " + std::to_string(err_current_number());
  }
  err_clear();
  return out;
}

}  // namespace

// Sub-queries in a compilation context run at once on a plan of their own: a value takes
// the first column of the only row (NULL for none, 375 for a second row), EXISTS answers
// whether a row came back, and neither leaves a trace in the error state; the tables a
// compiled text names are bound for the connection (a missing one fails with 58 before
// anything runs). The values stay intact when the heap is written out and read back.
TEST_F(StatementHeapTest, SubqueriesRunAtOnceAndTheirTablesBindInScope) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel channel;
    capture::CaptureChannel::Installed installed(&channel);
    start(o);
    ASSERT_EQ(run("CREATE TABLE sq (k INT PRIMARY KEY, v VARCHAR(20))"), ERR_SUCCESS) << last_error;
    bind_table("sq");
    ASSERT_EQ(run("INSERT INTO sq VALUES (1, 'one')"), ERR_SUCCESS) << last_error;
    ASSERT_EQ(run("INSERT INTO sq VALUES (2, 'two')"), ERR_SUCCESS) << last_error;
    ASSERT_EQ(run("INSERT INTO sq VALUES (3, 'three')"), ERR_SUCCESS) << last_error;
    ASSERT_EQ(run("COMMIT"), ERR_SUCCESS) << last_error;
    StatementScope* scope = scope_statement_heap();
    ASSERT_NE(scope, nullptr);
    ExprBuilder* proc = scope_compile_context_open(scope, nullptr);
    ASSERT_NE(proc, nullptr);
    const std::string varchar = std::to_string(TYPE_VARCHAR) + ":";
    const std::string integer = std::to_string(TYPE_INT) + ":";
    const std::string literal = std::to_string(TYPE_FIXCHAR) + ":";
    struct Case {
      const char* text;
      std::string expected;
    } cases[] = {
        {"(SELECT v FROM sq WHERE k = 2)", varchar + "two"},
        {"(SELECT k * 10 FROM sq WHERE v = 'three')", integer + "30"},
        {"(SELECT v FROM sq WHERE k = 9)", "NULL"},
        {"(SELECT v FROM sq)", "error 375"},
        {"(SELECT k FROM sq WHERE k > 1)", "error 375"},
        {"(SELECT k FROM sq WHERE k = 1) + (SELECT k FROM sq WHERE k = 2)", integer + "3"},
        {"CASE WHEN EXISTS (SELECT * FROM sq WHERE k = 3) THEN 'yes' ELSE 'no' END", literal + "yes"},
        {"CASE WHEN EXISTS (SELECT * FROM sq WHERE k = 4) THEN 'yes' ELSE 'no' END", literal + "no"},
        {"CASE WHEN NOT EXISTS (SELECT * FROM sq) THEN 'yes' ELSE 'no' END", literal + "no"},
        {"(SELECT v FROM no_such_table)", "error 58"},
        {"(SELECT no_such_column FROM sq)", "error 58"},
    };
    const int32_t reported = channel.rows_reported;
    const size_t seen = channel.events.size();
    for (const Case& k : cases) {
      SCOPED_TRACE(k.text);
      EXPECT_EQ(compile_value(connection(), proc, k.text), k.expected);
      scope_compile_context_close(proc);
      EXPECT_EQ(channel.rows_reported, reported) << "the connection's row count stays";
      EXPECT_EQ(channel.events.size(), seen) << "nothing goes to the client";
    }

    // Values compiled into the heap's own context outlive a write-out and read-back.
    ExprBuilder* own = scope->scope_context->expr_builder;
    StatementRecord* record = nullptr;
    ParseNode* node = parse_expression(connection(), "(SELECT v FROM sq WHERE k = 3)", &record);
    ASSERT_NE(node, nullptr);
    ExprNode* kept = scope_compile_in_scope(own, record, node);
    stmt_exec_free(record);
    ASSERT_NE(kept, nullptr) << err_current_number();
    EXPECT_EQ(value_text(kept), varchar + "three");
    scope_statement_heap_leave(connection());
    StatementHeapSlot* sl = slot(&main_);
    scope = scope_statement_heap();
    grow_to(scope, 7);
    const ContextCopy before = copy_context(scope, scope->scope_context);
    bool held = false;
    for (const auto* list : {&before.nodes, &before.constants, &before.statement_nodes}) {
      for (const std::string& v : *list) held = held || v.rfind(varchar + "three/", 0) == 0;
    }
    EXPECT_TRUE(held) << "the sub-query's value is a node of the heap's own context";
    scope_statement_heap_leave(connection());
    ASSERT_EQ(sl->ref.paged_out, 1u);
    scope = scope_statement_heap();
    EXPECT_EQ(copy_context(scope, scope->scope_context), before);
    scope_statement_heap_leave(connection());
    scope_destroy_statement_heap(connection());
    stop();
  });
}
