// Paged value buffers over a real page cache and a database's temporary file: the
// conversion at capacity + 1 byte with the chain layout checked byte for byte, multi-page
// values read back whole and in pieces across page boundaries (also after the cache had to
// write the pages out and read them back), copies sharing the chain, writers on shared or
// cut values, and the release of every page of a chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../runtime/task_harness.h"
#include "cache_test_support.h"
#include "db_page_ops.h"
#include "cache/database_file.h"
#include "cache/db_header.h"
#include "cache/os_file.h"
#include "cache/page_cache.h"
#include "cache/page_header.h"
#include "runtime/memory.h"
#include "values/collation.h"
#include "cache/paged_value_buffer.h"
#include "values/value_buffer.h"
#include "runtime/engine_heap.h"
#include "runtime/error_state.h"
#include "values/expr_node.h"
#include "values/string_values.h"

void test_vbuf_set_database(uint32_t block_limit, DbFileSet* files);

namespace paged_value_buffer_test {

namespace {

constexpr uint32_t SHIFT = 12;
constexpr uint32_t PAGE = 1u << SHIFT;
constexpr uint32_t PAGE_DATA = PAGE - 16;
constexpr uint8_t DB = 3;
constexpr uint32_t BLOCK_LIMIT = 300;
constexpr uint32_t CAPACITY = BLOCK_LIMIT - uint32_t(VBUF_OVERHEAD);

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Reads a value through its reader window by window (the way value code reads it).
std::vector<uint8_t> read_through_reader(ValueBufferCore* buf, uint32_t offset) {
  std::vector<uint8_t> out;
  ValueBufferReader r{};
  buf->open_reader(&r, offset);
  uint8_t b;
  while (vstream_get_byte(&r, &b)) {
    out.push_back(b);
    size_t n = size_t(r.end - r.current);
    out.insert(out.end(), r.current, r.end);
    r.current += n;
  }
  sbuf_close(&r);
  return out;
}

class PagedValueBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbinfo_init(&info_);
    info_.page_size = PAGE;
    info_.usable_page_size = PAGE - PAGE_HEADER_SIZE;
    info_.stamp = 0x1234;
    info_.format_version = 41;
    vbuf_paged_install();
  }
  void TearDown() override { test_vbuf_set_database(0, nullptr); }

  // Runs body in a task with a database of a header file and a temporary file, its page
  // cache `budget` pages big.
  void with_database(uint32_t budget, const std::function<void()>& body) {
    cache_ = cache_test::start_test_cache(SHIFT, budget);
    cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
      TaskGroup group(1);
      group.spawn([&] {
        set_ = std::make_unique<DbFileSet>();
        dbf_set_init(set_.get(), DB, SHIFT, &info_);
        dbf_set_register(set_.get());
        ASSERT_EQ(dbf_open_database_files(set_.get(), dir_.file("v.db").c_str(),
                                          FILE_OPEN_READ_WRITE | FILE_OPEN_CREATE, nullptr),
                  0);
        test_vbuf_set_database(BLOCK_LIMIT, set_.get());
        body();
        test_vbuf_set_database(0, nullptr);
        cache_->invalidate_database(DB, true);
        dbf_close_all(set_.get(), true);
        dbf_set_unregister(set_.get());
        set_.reset();
      });
      group.wait();
    });
    cache_test::stop_test_cache(&cache_);
  }

  // The pages of a chain in order, each copied out of the cache.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> chain_pages(const PagedValueBuffer* b) {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pages;
    for (uint32_t page = b->chain()->first_page; page != 0;) {
      PageReadGuard f = cache_->fix_read(DB, page);
      pages.emplace_back(page, std::vector<uint8_t>(f.data(), f.data() + PAGE));
      page = le32_get(f.data() + 12);
      if (pages.size() > 10000) break;
    }
    return pages;
  }

  // Free-page entries of the temporary file (indexes), over its three lists.
  std::multiset<uint32_t> free_entries() {
    DatabaseFile* t = set_->files[DBF_FILE_TEMPORARY];
    std::multiset<uint32_t> s;
    for (const FreePageList* l : {&t->list_a, &t->list_b, &t->list_c})
      for (uint32_t i = 0; i < l->count; ++i) s.insert(l->entries[i] & ~DBF_ENTRY_ALT);
    return s;
  }

  ScratchDir dir_;
  DbFileInfo info_{};
  PageCache* cache_ = nullptr;
  std::unique_ptr<DbFileSet> set_;
};

// Capacity keeps the in-memory form; one more byte converts it, and the first page carries
// the moved tail of the block and then the new byte, behind the documented header fields.
TEST_F(PagedValueBufferTest, CapacityPlusOneConvertsWithTheDocumentedChainLayout) {
  with_database(64, [&] {
    ValueBuffer* b = vbuf_new(nullptr, 100000);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->capacity, CAPACITY);
    std::vector<uint8_t> value = random_bytes(CAPACITY + 1, 7);
    ASSERT_EQ(b->append_bytes(value.data(), CAPACITY), CAPACITY);
    EXPECT_FALSE(vbuf_is_paged(b));
    EXPECT_EQ(b->length, CAPACITY);
    ASSERT_EQ(b->append_bytes(value.data() + CAPACITY, 1), 1u);
    ASSERT_TRUE(vbuf_is_paged(b));
    auto* p = static_cast<PagedValueBuffer*>(static_cast<ValueBufferCore*>(b));
    const size_t shift = vbuf_paged_shift();
    EXPECT_EQ(shift, PagedValueBuffer::inline_offset() - 20);  // the in-memory data begins at 20
    EXPECT_EQ(p->length, CAPACITY + 1);
    EXPECT_EQ(p->ref_count, 1);
    EXPECT_EQ(p->inline_count(), CAPACITY - shift);
    EXPECT_EQ(p->chain()->ref_count, 1);
    EXPECT_EQ(0, std::memcmp(p->data(), value.data(), CAPACITY - shift));
    EXPECT_EQ(p->remembered_position(), 0u);

    auto pages = chain_pages(p);
    ASSERT_EQ(pages.size(), 1u);
    uint32_t number = pages[0].first;
    EXPECT_EQ(number >> 28, DBF_FILE_TEMPORARY);
    const std::vector<uint8_t>& page = pages[0].second;
    // Bytes 0-15: own number, the provider's fresh header (type word 0x40, count 0, area =
    // usable size), then a next-page field of 0.
    const uint32_t usable = PAGE - PAGE_HEADER_SIZE;
    const uint8_t header[16] = {uint8_t(number), uint8_t(number >> 8), uint8_t(number >> 16), uint8_t(number >> 24),
                                0x40, 0x00, 0x00, 0x00, uint8_t(usable), uint8_t(usable >> 8), 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(page.data(), header, 16));
    // Then the last `shift` bytes of the old block and the new byte.
    EXPECT_EQ(0, std::memcmp(page.data() + 16, value.data() + CAPACITY - shift, shift + 1));

    EXPECT_EQ(read_through_reader(p, 0), value);
    std::vector<uint8_t> back(value.size() + 5);
    EXPECT_EQ(p->copy_out(back.data(), uint32_t(back.size())), value.size());
    back.resize(value.size());
    EXPECT_EQ(back, value);
    EXPECT_TRUE(p->equals_bytes(value.data(), uint32_t(value.size())));
    value.back() ^= 1;
    EXPECT_FALSE(p->equals_bytes(value.data(), uint32_t(value.size())));
    EXPECT_FALSE(p->equals_bytes(value.data(), uint32_t(value.size() - 1)));
    EXPECT_EQ(p->first_byte(), value[0]);
    ref_release(p);
  });
}

// Values of several pages, written in uneven pieces, read back whole and from every
// offset that matters; the chain holds full pages but the last; a cache smaller than the
// value makes the pages go to disk and come back.
TEST_F(PagedValueBufferTest, MultiPageValuesReadBackWholeAndAcrossPageBoundaries) {
  for (uint32_t budget : {64u, 12u}) {
    with_database(budget, [&] {
      const uint32_t n = CAPACITY - uint32_t(vbuf_paged_shift()) + 5 * PAGE_DATA + 777;
      std::vector<uint8_t> value = random_bytes(n, budget);
      ValueBuffer* b = vbuf_new(nullptr, n);
      std::mt19937 rng(99);
      for (uint32_t done = 0; done < n;) {
        uint32_t k = std::min<uint32_t>(n - done, 1 + rng() % 3000);
        ASSERT_EQ(b->append_bytes(value.data() + done, k), k);
        done += k;
      }
      ASSERT_TRUE(vbuf_is_paged(b));
      auto* p = static_cast<PagedValueBuffer*>(static_cast<ValueBufferCore*>(b));
      ASSERT_EQ(p->length, n);
      const uint32_t inl = p->inline_count();
      EXPECT_EQ(0, std::memcmp(p->data(), value.data(), inl));

      // Chain layout: inline bytes then each page's bytes 16..end; all pages but the last full.
      auto pages = chain_pages(p);
      ASSERT_EQ(pages.size(), 6u);
      std::vector<uint8_t> joined(value.begin(), value.begin() + inl);
      for (size_t i = 0; i < pages.size(); ++i) {
        const auto& [number, bytes] = pages[i];
        EXPECT_EQ(le32_get(bytes.data()), number);
        EXPECT_EQ(le32_get(bytes.data() + 12), i + 1 < pages.size() ? pages[i + 1].first : 0u);
        size_t take = std::min<size_t>(PAGE_DATA, n - joined.size());
        if (i + 1 < pages.size()) {
          EXPECT_EQ(take, PAGE_DATA);
        }
        joined.insert(joined.end(), bytes.begin() + 16, bytes.begin() + 16 + long(take));
      }
      EXPECT_EQ(joined, value);
      EXPECT_EQ(read_through_reader(p, 0), value);

      // Offsets at the inline end and around every page boundary, visited out of order so
      // that walks start both from the remembered page and from the first page.
      std::vector<uint32_t> offsets = {0, 1, inl - 1, inl, inl + 1, n - 1, n};
      for (uint32_t k = 1; k <= 5; ++k)
        for (int d : {-1, 0, 1}) offsets.push_back(inl + k * PAGE_DATA + uint32_t(d));
      std::shuffle(offsets.begin(), offsets.end(), rng);
      for (uint32_t off : offsets) {
        std::vector<uint8_t> want(value.begin() + off, value.end());
        EXPECT_EQ(read_through_reader(p, off), want) << off;
        for (uint32_t len : {1u, 2u, 17u, PAGE_DATA + 3}) {
          std::vector<uint8_t> got(len, 0xEE);
          uint32_t expect = std::min(len, n - off);
          EXPECT_EQ(p->copy_out_range(off, got.data(), len), expect) << off << "+" << len;
          EXPECT_EQ(0, std::memcmp(got.data(), value.data() + off, expect)) << off << "+" << len;
          ValueBufferCore* sub = vbuf_substring(p, off, off + len);
          ASSERT_NE(sub, nullptr);
          EXPECT_EQ(sub->length, expect);
          EXPECT_TRUE(sub->equals_bytes(value.data() + off, expect)) << off << "+" << len;
          ref_release(sub);
        }
      }
      // The whole range is the same buffer with one more reference.
      ValueBufferCore* whole = vbuf_substring(p, 0, n);
      EXPECT_EQ(whole, p);
      EXPECT_EQ(p->ref_count, 2);
      ref_release(whole);

      // An in-memory copy of a paged value converts again and holds the same bytes.
      ValueBuffer* copy = vbuf_copy_near(p, nullptr);
      EXPECT_TRUE(copy->equals_bytes(value.data(), n));
      ref_release(copy);
      ref_release(p);
    });
  }
}

// Every page of a chain is freed by the last holder: copies share the chain, the chain
// outlives the first copy released, and the pages come back to the temporary file's free
// lists (and get reused) once the last one goes.
TEST_F(PagedValueBufferTest, ReleaseFreesEveryPageOnceTheLastCopyGoes) {
  with_database(64, [&] {
    const uint32_t n = 4 * PAGE_DATA + CAPACITY;  // five pages
    std::vector<uint8_t> value = random_bytes(n, 3);
    ValueBuffer* b = vbuf_new_from_bytes(value.data(), n, nullptr);
    ASSERT_TRUE(vbuf_is_paged(b));
    auto* p = static_cast<PagedValueBuffer*>(static_cast<ValueBufferCore*>(b));
    auto pages = chain_pages(p);
    ASSERT_EQ(pages.size(), 5u);
    std::multiset<uint32_t> before = free_entries();
    for (const auto& pg : pages) EXPECT_EQ(before.count(pg.first & DBF_INDEX_MASK), 0u);

    ValueBuffer* copy = p->copy_into(nullptr);
    ValueBuffer* cut = p->truncated_copy(100);
    EXPECT_EQ(p->chain()->ref_count, 3);
    EXPECT_EQ(cut->length, 100u);
    EXPECT_TRUE(cut->equals_bytes(value.data(), 100));
    ref_release(p);
    EXPECT_EQ(free_entries(), before);
    EXPECT_TRUE(copy->equals_bytes(value.data(), n));
    ref_release(copy);
    EXPECT_EQ(free_entries(), before);
    ref_release(cut);

    std::multiset<uint32_t> after = free_entries();
    for (const auto& pg : pages) EXPECT_EQ(after.count(pg.first & DBF_INDEX_MASK), 1u) << pg.first;
    EXPECT_EQ(after.size(), before.size() + pages.size());

    // release_contents drops the chain at once and leaves a bare base with the length.
    ValueBuffer* c = vbuf_new_from_bytes(value.data(), n, nullptr);
    ASSERT_TRUE(vbuf_is_paged(c));
    std::multiset<uint32_t> held = free_entries();
    ref_add(c);
    EXPECT_FALSE(c->release_contents());  // shared: unchanged
    ref_release(c);
    EXPECT_TRUE(c->release_contents());
    EXPECT_EQ(c->length, n);
    EXPECT_EQ(free_entries().size(), held.size() + 5);
    ref_release(c);
  });
}

// Writers on paged values: appending continues the chain; a writer on a copy whose chain
// is shared leaves the other copy's bytes alone; a cut private value is appended at its
// new length, reusing its pages, and reads back as the cut plus the new bytes.
TEST_F(PagedValueBufferTest, WritersOnSharedOrCutPagedValuesKeepEveryHolderIntact) {
  with_database(64, [&] {
    const uint32_t n = 2 * PAGE_DATA + 50;
    std::vector<uint8_t> value = random_bytes(n, 11);
    std::vector<uint8_t> more = random_bytes(PAGE_DATA + 9, 12);
    ValueBuffer* a = vbuf_new_from_bytes(value.data(), n, nullptr);
    ASSERT_TRUE(vbuf_is_paged(a));
    ValueBuffer* b = a->copy_into(nullptr);
    ASSERT_EQ(b->append_bytes(more.data(), uint32_t(more.size())), more.size());
    std::vector<uint8_t> joined = value;
    joined.insert(joined.end(), more.begin(), more.end());
    EXPECT_TRUE(b->equals_bytes(joined.data(), uint32_t(joined.size())));
    EXPECT_TRUE(a->equals_bytes(value.data(), n));
    EXPECT_EQ(static_cast<PagedValueBuffer*>(static_cast<ValueBufferCore*>(a))->chain()->ref_count, 1);

    // Appending to the private value extends its own chain.
    ASSERT_EQ(a->append_bytes(more.data(), 10), 10u);
    std::vector<uint8_t> a_value = value;
    a_value.insert(a_value.end(), more.begin(), more.begin() + 10);
    EXPECT_TRUE(a->equals_bytes(a_value.data(), uint32_t(a_value.size())));

    // Cut in place (count 1), then appended: once inside the pages, once inside the inline part.
    for (uint32_t cut_at : {PAGE_DATA + 7, 5u}) {
      ValueBufferCore* ref = a;
      vbuf_truncate(&ref, cut_at);
      ASSERT_EQ(ref, a);
      EXPECT_EQ(a->length, cut_at);
      ASSERT_EQ(a->append_bytes(more.data(), uint32_t(more.size())), more.size());
      a_value.resize(cut_at);
      a_value.insert(a_value.end(), more.begin(), more.end());
      EXPECT_EQ(read_through_reader(a, 0), a_value) << cut_at;
    }
    // Truncating a shared paged value leaves the other holder's value unchanged.
    ValueBufferCore* ref = b;
    ref_add(b);
    vbuf_truncate(&ref, 3);
    EXPECT_NE(ref, b);
    EXPECT_EQ(ref->length, 3u);
    EXPECT_TRUE(b->equals_bytes(joined.data(), uint32_t(joined.size())));
    ref_release(ref);
    ref_release(b);
    ref_release(a);
  });
}

// The contiguous forms: only inline bytes are handed out; copy on write makes the first n
// bytes contiguous in a private buffer; c_string terminates in the spare byte.
TEST_F(PagedValueBufferTest, ContiguousAccessAndCopyOnWrite) {
  with_database(64, [&] {
    const uint32_t n = PAGE_DATA + 300;
    std::vector<uint8_t> value = random_bytes(n, 21);
    for (auto& c : value) c = uint8_t('a' + c % 26);
    ValueBuffer* b = vbuf_new_from_bytes(value.data(), n, nullptr);
    auto* p = static_cast<PagedValueBuffer*>(static_cast<ValueBufferCore*>(b));
    const uint32_t inl = p->inline_count();
    EXPECT_EQ(p->contiguous(inl), p->data());
    EXPECT_EQ(p->contiguous(inl + 1), nullptr);
    EXPECT_EQ(p->writable(inl + 1), nullptr);
    uint32_t count = 0;
    EXPECT_EQ(p->data_with_length(&count), p->data());
    EXPECT_EQ(count, inl);
    EXPECT_EQ(p->c_string(n), nullptr);
    char* text = p->c_string(inl);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), std::string(value.begin(), value.begin() + inl));

    // Copy on write of more than the inline part.
    ValueBufferCore* ref = p;
    ref_add(p);
    uint8_t* w = vbuf_writable_data(&ref, 200);
    ASSERT_NE(w, nullptr);
    EXPECT_NE(ref, static_cast<ValueBufferCore*>(p));
    w[0] = 'Z';
    EXPECT_EQ(p->first_byte(), value[0]);
    std::vector<uint8_t> changed = value;
    changed[0] = 'Z';
    EXPECT_TRUE(ref->equals_bytes(changed.data(), n));
    ref_release(ref);
    char* crt = vbuf_to_crt_string(p);
    EXPECT_EQ(std::string(crt), std::string(value.begin(), value.end()));
    mem_free(crt);
    ref_release(p);
  });
}

// Blank handling through the reader: leading and trailing blank runs that cross the inline
// part and page boundaries, and a multi-byte character whose trail byte is a blank code.
TEST_F(PagedValueBufferTest, BlankMeasuresCrossPageBoundaries) {
  with_database(64, [&] {
    auto table = std::make_unique<Collation>();
    table->multi_byte = 1;
    table->class_bits[' '] = CPT_CLASS_BLANK;
    table->class_bits[0x81] = 1;  // lead byte of two-byte characters
    const uint32_t inl = CAPACITY - uint32_t(vbuf_paged_shift());
    struct Case {
      uint32_t lead_blanks, body, trail_blanks;
      bool multibyte_end;
    } cases[] = {{inl + 3, 10, PAGE_DATA + 5, false},
                 {inl - 1, PAGE_DATA, 2, false},
                 {0, inl + PAGE_DATA - 1, 1, true},
                 {2 * PAGE_DATA, 0, 0, false}};
    for (const Case& c : cases) {
      std::string v(c.lead_blanks, ' ');
      v += std::string(c.body, 'x');
      if (c.multibyte_end) v += "\x81 ";
      v += std::string(c.trail_blanks, ' ');
      ValueBuffer* b = vbuf_new_from_bytes(v.data(), uint32_t(v.size()), nullptr);
      ASSERT_TRUE(vbuf_is_paged(b));
      uint32_t all_blank = (c.body == 0 && !c.multibyte_end);
      EXPECT_EQ(b->leading_blank_bytes(table.get()), all_blank ? v.size() : c.lead_blanks);
      EXPECT_EQ(b->trimmed_length(table.get()),
                all_blank ? 0u : c.lead_blanks + c.body + (c.multibyte_end ? 2 : 0));
      EXPECT_EQ(b->trimmed_length(nullptr), all_blank ? 0u : c.lead_blanks + c.body + (c.multibyte_end ? 1 : 0));
      ref_release(b);
    }
  });
}

// Without a current database the writer stops at the block's capacity and says so.
// A node's value set from bytes past the block goes on in pages and reads back whole at
// 4 KB + 1, 64 KB and 1 MB (the node stays as the engine's do, in a heap block).
TEST_F(PagedValueBufferTest, NodeValuesPastTheBlockAreKeptWhole) {
  with_database(32, [&] {
    auto* node = static_cast<ExprNode*>(heap_alloc(nullptr, EXPR_NODE_HEAP_TAG, sizeof(ExprNode)));
    std::memset(static_cast<void*>(node), 0, sizeof(ExprNode));
    // (No SCOPED_TRACE here: the task may resume on another thread.)
    for (uint32_t n : {4097u, 65536u, 1u << 20}) {
      std::vector<uint8_t> value = random_bytes(n, n);
      err_clear();
      val_set_bytes(node, value.data(), n);
      EXPECT_FALSE(err_pending()) << n;
      ASSERT_FALSE(node->flags & EXPR_NULL) << n;
      ValueBufferCore* b = val_buffer(node);
      EXPECT_TRUE(vbuf_is_paged(b)) << n;
      ASSERT_EQ(b->length, n);
      EXPECT_TRUE(read_through_reader(b, 0) == value) << n;
    }
    val_drop_owned(node);
    heap_free(node);
  });
}

TEST_F(PagedValueBufferTest, WithoutADatabaseAFullBlockTakesNoMoreBytes) {
  with_database(16, [&] {
    test_vbuf_set_database(0, nullptr);
    std::vector<uint8_t> value = random_bytes(5000, 5);
    ValueBuffer* b = vbuf_new(nullptr, 5000);
    uint32_t took = b->append_bytes(value.data(), 5000);
    EXPECT_LT(took, 5000u);
    EXPECT_FALSE(vbuf_is_paged(b));
    EXPECT_TRUE(b->equals_bytes(value.data(), took));
    ref_release(b);
    test_vbuf_set_database(BLOCK_LIMIT, set_.get());
  });
}

}  // namespace

}  // namespace paged_value_buffer_test
