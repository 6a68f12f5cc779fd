// The SQL language component's factory, interface, services, and the host objects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/error_state.h"
#include "runtime/component_host.h"
#include "runtime/component_loader.h"
#include "runtime/error_codes.h"
#include "sql/lexer.h"
#include "sql/parser.h"
#include "sql/sql_component.h"
#include "sql_test_support.h"
#include "values/date_time.h"
#include "values/value_buffer.h"

namespace {

// A value service whose lookups fail and whose notes do nothing. It only counts references and
// never deletes itself, so it can live on the stack, and refs shows whether a component let go of
// it.
class TestValueService final : public ValueService {
 public:
  ComResult query_interface(const InterfaceId& id, void** out) override {
    // Answers for its own interface and the base one. The reference is taken before the pointer is
    // handed out, so the caller owes one release.
    if (iid_equal(id, IID_VALUE_SERVICE) || iid_equal(id, IID_COMPONENT_BASE)) {
      add_ref();
      *out = this;
      return COM_OK;
    }
    *out = nullptr;
    return COM_E_NOINTERFACE;
  }
  uint32_t add_ref() override { return uint32_t(++refs); }
  uint32_t release() override { return uint32_t(--refs); }
  int32_t lookup_function(const char*, uint16_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*,
                          int32_t*, int32_t*, int32_t*) override {
    return -1;
  }
  int32_t digest_secret(char*, uint32_t, uint32_t*, const char*, const char*, uint32_t, int32_t) override { return -1; }
  const char* number_to_text(uint32_t, uint32_t) override { return ""; }
  void note_number(int32_t) override {}
  void note_text(const char*) override {}
  void note_done() override {}
  int refs = 0;
};

// Returns a borrowed pointer without taking a reference. It gives null when the factory registered
// nothing, so callers can check for a refused creation.
SqlComponent* registered(ComponentHost& host) {
  return host.sql_component != nullptr ? static_cast<SqlComponent*>(host.sql_component->component) : nullptr;
}

TEST(SqlComponentFactory, RefusesEveryVersionButTheOne) {
  ComponentHost host;
  TestValueService service;
  host.value_service = &service;
  // The versions just below and just above the accepted one are both refused, before the value
  // service is touched: its count is still 0 afterwards.
  EXPECT_EQ(sqlc_create_component(2599, &host, 0), COM_E_NOINTERFACE);
  EXPECT_EQ(sqlc_create_component(2601, &host, 0), COM_E_NOINTERFACE);
  EXPECT_EQ(host.sql_component, nullptr);
  EXPECT_EQ(service.refs, 0);

  ASSERT_EQ(sqlc_create_component(COMPONENT_INTERFACE_VERSION, &host, 0), COM_OK);
  SqlComponent* component = registered(host);
  ASSERT_NE(component, nullptr);
  EXPECT_EQ(component->ref_count(), 1);  // the factory's interface query
  EXPECT_EQ(service.refs, 1);

  // Starts as a non-null value so that the check below proves a failed query writes null.
  void* out = reinterpret_cast<void*>(0x1);
  InterfaceId other = IID_SQL_COMPONENT;
  // One changed word is enough to make it a different interface, so the comparison has to cover
  // this word too.
  other.words[4] = 99;
  EXPECT_EQ(component->query_interface(other, &out), COM_E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(component->query_interface(IID_COMPONENT_BASE, &out), COM_OK);
  EXPECT_EQ(out, component);
  EXPECT_EQ(component->ref_count(), 2);
  // Two references are open here, the factory's and the one from the base query. After the second
  // release the component no longer exists and the pointer must not be used.
  EXPECT_EQ(component->release(), 1u);
  EXPECT_EQ(component->release(), 0u);  // deletes itself and lets the value service go
  EXPECT_EQ(service.refs, 0);
  host.destroy();
}

TEST(SqlComponentFactory, InitialisationWithoutValueServiceFails) {
  ComponentHost host;
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(host.query_value_service(IID_VALUE_SERVICE, &out), COM_E_FAIL);
  // Creation needs the value service. The host's own query fails with COM_E_FAIL, but the factory
  // reports HOST_E_COMPONENT_INIT and registers nothing, so there is no component to release.
  EXPECT_EQ(sqlc_create_component(COMPONENT_INTERFACE_VERSION, &host, 0), HOST_E_COMPONENT_INIT);
  EXPECT_EQ(host.sql_component, nullptr);
}

TEST(SqlComponent, CharacterClassesAndTokenizer) {
  ComponentHost host;
  TestValueService service;
  host.value_service = &service;
  ASSERT_EQ(sqlc_create_component(COMPONENT_INTERFACE_VERSION, &host, 0), COM_OK);
  SqlComponent* component = registered(host);

  CharClassifier* c = test_ascii_classifier();
  EXPECT_FALSE(c->is_letter('_'));
  // The underscore is no letter to is_letter but falls into the letter class, so the two calls
  // cannot replace each other.
  EXPECT_EQ(c->get_class('_'), CHAR_LETTER);
  EXPECT_EQ(c->get_class('a'), CHAR_LETTER);
  EXPECT_EQ(c->get_class('7'), CHAR_DIGIT);
  EXPECT_EQ(c->get_class('`'), CHAR_OTHER);
  EXPECT_EQ(c->get_class('\0'), CHAR_END);
  EXPECT_EQ(c->get_class(';'), CHAR_SINGLE);

  ParseOptions options = test_options();
  HeapAllocatorObject* nodes = conn_new_tree_allocator();
  ValueBuffer* text = test_text_buffer("select 12 from 3.5 widget @v");
  ValueStreamObject source;
  source.attach(text);
  // The stream has to hold its own reference, because the text is read through it after this
  // release.
  vbuf_release(text);
  ParseContext* ctx = nullptr;
  ASSERT_EQ(component->tokenizer_open(&source, c, nodes, nodes, &options, &ctx), COM_OK);
  int32_t length = 0;
  uint32_t offset = 0;
  // The tokens select, 12, from and 3.5 are not names: each gives null with length 0. Null alone
  // therefore does not mean the end of the text; that is marked by length -1, as checked after the
  // last name.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(component->tokenizer_next(ctx, &length, &offset), nullptr);
    EXPECT_EQ(length, 0);
  }
  const char* name = component->tokenizer_next(ctx, &length, &offset);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "widget");
  EXPECT_EQ(length, 6);
  // The name fills positions 19 to 24, and the blank at 25 was read to find its end, which makes
  // 26 characters consumed.
  EXPECT_EQ(offset, 26u);  // through the look-ahead character after the name
  EXPECT_STREQ(component->tokenizer_next(ctx, &length, &offset), "@v");
  EXPECT_EQ(component->tokenizer_next(ctx, &length, &offset), nullptr);
  EXPECT_EQ(length, -1);
  // The context was opened on this allocator, so it is closed before the allocator is destroyed.
  EXPECT_EQ(component->tokenizer_close(ctx), COM_OK);
  conn_destroy_tree_allocator(nodes);

  char buffer[32];
  // The result is the text length without the closing zero, so the buffer needs one character
  // more.
  EXPECT_EQ(component->keyword_text(KW_FROM, buffer), 4);
  EXPECT_STREQ(buffer, "from");
  EXPECT_EQ(component->release(), 0u);
  host.destroy();
}

TEST(SqlComponent, ParseGivesATreeOrAPositionedSyntaxError) {
  ComponentHost host;
  TestValueService service;
  host.value_service = &service;
  ASSERT_EQ(sqlc_create_component(COMPONENT_INTERFACE_VERSION, &host, 0), COM_OK);
  SqlComponent* component = registered(host);
  ParseOptions options = test_options();
  // Parses with a fresh allocator each time and returns only the kind, or -1 for no tree. The tree
  // itself cannot be returned, because its nodes go with the allocator, so the kind is read before
  // that.
  auto run = [&](const char* sql, SqlStatusRecord* status, char* message) {
    HeapAllocatorObject* nodes = conn_new_tree_allocator();
    ValueBuffer* text = test_text_buffer(sql);
    ValueStreamObject source;
    source.attach(text);
    vbuf_release(text);
    *status = SqlStatusRecord{ERR_SUCCESS, 0, 0, 100, message};
    // A non-null start value means that -1 can only come from parse clearing the pointer.
    StatementRecord* tree = reinterpret_cast<StatementRecord*>(0x1);
    // The call returns COM_OK even for a syntax error. The outcome has to be read from status and
    // from whether there is a tree.
    EXPECT_EQ(component->parse(&source, test_ascii_classifier(), nodes, nodes, nullptr, nullptr, &options, status,
                               &tree, 0),
              COM_OK);
    int32_t kind = tree != nullptr ? tree->kind : -1;
    conn_destroy_tree_allocator(nodes);
    return kind;
  };
  // Declared outside the lambda because the status record points to it and its text is read after
  // the lambda has returned. The size matches the 100 given in the record.
  char message[100];
  SqlStatusRecord status{};
  EXPECT_EQ(run("select 1", &status, message), 17);
  EXPECT_EQ(status.row, uint32_t(ERR_SUCCESS));
  EXPECT_EQ(run("select 1\n from where", &status, message), -1);
  EXPECT_EQ(status.row, uint32_t(ERR_SYNTAX));
  EXPECT_STREQ(status.text, "where");
  EXPECT_EQ(status.line, 2);
  component->release();
  host.destroy();
}

TEST(SqlComponent, KeywordListParse) {
  ComponentHost host;
  TestValueService service;
  host.value_service = &service;
  ASSERT_EQ(sqlc_create_component(COMPONENT_INTERFACE_VERSION, &host, 0), COM_OK);
  SqlComponent* component = registered(host);
  ParseOptions options = test_options();
  // The bitmap belongs to the caller, so it can still be tested after the allocator used for
  // parsing is gone.
  auto run = [&](const char* text, KeywordBitmap* out) {
    HeapAllocatorObject* nodes = conn_new_tree_allocator();
    ValueBuffer* buffer = test_text_buffer(text);
    ValueStreamObject source;
    source.attach(buffer);
    vbuf_release(buffer);
    ComResult r = component->parse_keyword_list(&source, test_ascii_classifier(), nodes, nodes, &options, out);
    conn_destroy_tree_allocator(nodes);
    return r;
  };
  KeywordBitmap map;
  ASSERT_EQ(run("select, from,keywords_tds125", &map), COM_OK);
  EXPECT_TRUE(kw_bitmap_test(&map, KW_SELECT));
  EXPECT_TRUE(kw_bitmap_test(&map, KW_FROM));
  // This keyword is not named in the list, so its bit comes from the group name keywords_tds125. A
  // list may mix groups and single keywords.
  EXPECT_TRUE(kw_bitmap_test(&map, KW_HOLDLOCK));
  EXPECT_FALSE(kw_bitmap_test(&map, KW_WHERE));
  EXPECT_EQ(run("set", &map), COM_E_FAIL);     // keyword 524 cannot be switched off
  EXPECT_EQ(run("option", &map), COM_E_FAIL);  // nor 563
  // An unknown name fails the call instead of being skipped.
  EXPECT_EQ(run("nosuchgroup", &map), COM_E_FAIL);
  // A valid first keyword does not help: the number after it makes the whole list fail.
  EXPECT_EQ(run("select 12", &map), COM_E_FAIL);
  component->release();
  host.destroy();
}

TEST(HostObjects, RegisterProviderRefusals) {
  ComponentHost host;
  TestValueService provider;  // any COM object serves as a provider here
  // Kind 3 is out of range and is refused before a record is made, so the component list stays
  // empty.
  EXPECT_EQ(host.register_provider(&provider, 7, nullptr, 3), HOST_E_KIND_RANGE);
  EXPECT_EQ(host.components, nullptr);
  // Registering does not add a reference. The count can end at zero only because the caller
  // supplies the one that destroy gives back.
  EXPECT_EQ(host.register_provider(&provider, 7, nullptr, 1), COM_OK);
  // A kind holds one provider, so even the same object with the same value is refused the second
  // time.
  EXPECT_EQ(host.register_provider(&provider, 7, nullptr, 1), HOST_E_ALREADY_REGISTERED);
  ASSERT_NE(host.components, nullptr);
  EXPECT_EQ(host.components->provider_value, 7u);
  provider.add_ref();  // the record's reference, released by destroy
  host.destroy();
  EXPECT_EQ(provider.refs, 0);
  EXPECT_EQ(host.alive_word, 0u);
}

TEST(HostObjects, TimestampsAndNumbers) {
  ComponentHost host;
  DateTime32 d = date_from_year_month_day(2026, 12, 14);
  // The value counts minutes: 5 * 60 + 7 is 307 minutes after midnight, which prints as 05:07.
  d = date_add_minutes(d, 5 * 60 + 7);
  char text[32];
  // The first argument holds the microseconds within the minute: 12345678 prints as 12.345678. The
  // result is the length without the closing zero, 10 for the date, 1 blank and 15 for the time.
  EXPECT_EQ(host.format_timestamp(12 * 1000000u + 345678u, d, text), 26);
  EXPECT_STREQ(text, "2026-12-14 05:07:12.345678");
  uint64_t now = host.now();
  // The upper half of now is the date in minutes and the lower half the microseconds within the
  // minute, hence the limit of 60000000. The bound lies ten years of 366 days before d, so the
  // test tolerates a clock that is well behind.
  EXPECT_GT(uint32_t(now >> 32), d - 10 * 24 * 60 * 366);
  EXPECT_LT(uint32_t(now), 60000000u);
  uint64_t v = 0;
  // The high half comes first: 1 and 2 give 4294967298.
  host.make_uint64(1, 2, &v);
  EXPECT_EQ(v, (uint64_t(1) << 32) + 2);
  host.destroy();
}

TEST(HostObjects, AllocatorsStreamsAndUserTexts) {
  ComponentHost host;
  void* out = nullptr;
  ASSERT_EQ(host.query_allocator(IID_HEAP_ALLOCATOR, &out), COM_OK);
  auto* shared = static_cast<HeapAllocatorObject*>(out);
  // Compared as a difference, because other blocks may already be in use on this heap.
  long before = test_heap_used_blocks();
  void* block = shared->alloc(32, 1);
  EXPECT_EQ(test_heap_used_blocks(), before + 1);
  shared->free(block);
  EXPECT_EQ(test_heap_used_blocks(), before);
  EXPECT_EQ(shared->release(), 0u);  // owned by the host: not freed
  EXPECT_EQ(host.query_allocator(IID_CHAR_CLASSIFIER, &out), COM_E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // A new allocator starts with a count of zero, so the creator has to take the first reference
  // itself.
  HeapAllocatorObject* own = heap_allocator_create(nullptr, 1);
  own->add_ref();
  EXPECT_EQ(own->release(), 0u);  // frees itself (checked by the sanitizer builds)

  ValueStreamObject stream;
  char c;
  // A stream without content refuses to read but still answers a length of 0.
  EXPECT_EQ(stream.get_char(&c), COM_E_FAIL);
  EXPECT_EQ(stream.length(), 0u);
  ASSERT_EQ(stream.begin_write(8, nullptr), COM_OK);
  EXPECT_EQ(stream.write("abc", 3), COM_OK);
  EXPECT_EQ(stream.put_char('d'), COM_OK);
  // Opening for reading ends the writing phase: the next write is refused and the length stays at
  // the 4 characters of "abc" and 'd'.
  ASSERT_EQ(stream.open_read(), COM_OK);
  EXPECT_EQ(stream.write("x", 1), COM_E_FAIL);
  EXPECT_EQ(stream.length(), 4u);
  EXPECT_EQ(stream.get_char(&c), COM_OK);
  EXPECT_EQ(c, 'a');
  // Zero-filled so that the bytes of the short read below form a terminated string.
  char rest[8] = {};
  EXPECT_EQ(stream.read(rest, 5), COM_E_FAIL);  // only three remain: consumed, then refused
  EXPECT_STREQ(rest, "bcd");
  // The failed read has used up the remaining characters, so a caller cannot retry it with a
  // smaller size.
  EXPECT_EQ(stream.get_char(&c), COM_E_FAIL);
  EXPECT_EQ(stream.end_read(), COM_OK);
  // Each open_read pairs with one end_read; a second one is refused.
  EXPECT_EQ(stream.end_read(), COM_E_FAIL);

  run_as_task([] {
    UserAuthObject user(nullptr, nullptr, nullptr);
    user.set_text_once("first", 5);
    user.set_text_once("second", 6);
    // The first text wins and the second call changes nothing. Only clear_text removes it.
    EXPECT_STREQ(user.text(), "first");
    EXPECT_EQ(user.add_use(), 1);
    EXPECT_EQ(user.drop_use(), 0);
    EXPECT_EQ(user.has_privilege(nullptr, -1, 1, 0), COM_OK);
    EXPECT_EQ(user.has_privilege(nullptr, -1, 2, 0), COM_E_FAIL);
    user.clear_text();
    EXPECT_EQ(user.text(), nullptr);
  });
  host.destroy();
}

TEST(SqlComponentPrint, PrintSlotRunsTheTextGenerator) {
  ComponentHost host;
  TestValueService service;
  host.value_service = &service;
  ASSERT_EQ(sqlc_create_component(COMPONENT_INTERFACE_VERSION, &host, 0), COM_OK);
  SqlComponentInterface* component = registered(host);
  ASSERT_NE(component, nullptr);
  HeapAllocatorObject* nodes = conn_new_tree_allocator();
  // The context is filled by hand with what the two helper calls below need, since no parse runs
  // here. Both allocators are the same object, so destroying it frees the nodes and the text
  // together.
  ParseContext ctx{};
  int marker = 0;
  ctx.node_allocator = nodes;
  ctx.buffer_allocator = nodes;
  ctx.unwind_point = &marker;
  ctx.root = parse_new_statement(&ctx, 0);
  // The returned pointer addresses the characters inside a text node; text_node_of gets back from
  // it to the node, whose header is what print receives.
  const char* text = parse_intern_text(&ctx, PN_STRING_TEXT, "o'k", 3);
  ParseOptions options = test_options(POPT_BACKSLASH_ESCAPES);
  char message[100] = {};
  SqlStatusRecord status{ERR_SUCCESS, 0, 0, sizeof message, message};
  ValueStreamObject out;
  ASSERT_EQ(out.begin_write(16, nullptr), COM_OK);
  EXPECT_EQ(component->print(&out, test_ascii_classifier(), nodes, nullptr, nullptr, &options, &status,
                             reinterpret_cast<StatementRecord*>(&text_node_of(text)->header), 1),
            0);
  ASSERT_EQ(out.open_read(), COM_OK);
  std::string printed(out.length(), '\0');
  out.read(printed.data(), printed.size());
  // The three characters become six: the inner quote is doubled and quotes are put around the
  // whole. The quote is doubled even though the options allow backslash escapes.
  EXPECT_EQ(printed, "'o''k'");
  // a mode beyond the last fails at once and leaves the status alone
  EXPECT_EQ(component->print(&out, test_ascii_classifier(), nodes, nullptr, nullptr, &options, &status, nullptr, 7),
            COM_E_FAIL);
  // Since status still says success, a caller has to check the return value as well.
  EXPECT_EQ(status.row, uint32_t(ERR_SUCCESS));
  conn_destroy_tree_allocator(nodes);
  EXPECT_EQ(component->release(), 0u);
  host.destroy();
}

}  // namespace
