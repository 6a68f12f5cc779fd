// Packed rows: the record layout (chunks, null bits, link slots, block changes), pack and
// unpack round trips for every type code, row buffers, and the reference counts of
// by-reference values.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "exec/row_store.h"
#include "rows_test_support.h"
#include "runtime/bitsets.h"
#include "runtime/segarray.h"

namespace row_store_test {

using namespace rows_test;

// Gives each test a heap, a record store and a vector of typed nodes that serves as the source of
// a pack and usually as the destination of an unpack too. The usual path is make() for the
// columns, rowstore_new_row() for a record, setters on the nodes, rowstore_pack() to move the
// values into the record and rowstore_unpack() to bring them back.
struct StoreFixture : ::testing::Test {
  // Built before SetUp and destroyed after TearDown, so the services are in place for every heap
  // call of the fixture.
  NoDatabaseInstalled no_database;
  EngineHeap* heap = nullptr;
  RowStore store{};
  NodeVector* columns = nullptr;

  void SetUp() override { heap = heap_create_shared(HEAP_PAGE_CACHE); }
  void TearDown() override {
    // The store goes first: it was initialised with both the vector and the heap that are freed
    // after it.
    rowstore_release(&store);
    // A test may free the vector itself; it then has to set columns to null, as the width loop
    // does.
    if (columns != nullptr) free_nodes(columns);
    heap_destroy(&heap);
    err_clear();
  }
  // Builds n nodes of one type code and sets the store up for them. The old columns pointer is
  // overwritten, so a test that calls this again must free the previous vector first.
  void make(uint32_t n, int code = TYPE_INT) {
    std::vector<ExprNode*> nodes;
    for (uint32_t i = 0; i < n; ++i) nodes.push_back(typed_node(code));
    columns = vector_of(nodes);
    rowstore_clear(&store);
    rowstore_init(&store, heap, columns);
  }
};

// The low five bits of a chunk's first word hold its slot count minus one: 27 slots are stored as
// 26. The mask removes the null bits that share the word.
uint32_t slots_of(const char* chunk) { return (*reinterpret_cast<const uint32_t*>(chunk) & 0x1F) + 1; }
// The pointer follows the last slot: with 27 slots it is at byte 8 + 8 * 27 = 224. Call this only
// for a chunk that has a successor; a record of one slot takes just 16 bytes, header and slot,
// with no room for a pointer.
char* next_chunk(char* chunk) { return *reinterpret_cast<char**>(chunk + 8 + 8 * size_t{slots_of(chunk)}); }

// Null bits and slot count share one 32-bit word, 27 bits and 5 bits, so 30 values need a second
// chunk for the last three.
TEST_F(StoreFixture, ThirtyValuesMakeAChunkOfTwentySevenAndOneOfThree) {
  make(30);
  char* row = rowstore_new_row(&store, false, false, false);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(slots_of(row), 27u);
  char* second = next_chunk(row);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(slots_of(second), 3u);
  // Values 0..29 with every third NULL: null bit of value k of a chunk is bit 31 - k.
  for (uint32_t i = 0; i < 30; ++i) {
    ExprNode* n = *expr_vector_at(columns, i);
    if (i % 3 == 0) {
      set_null(n);
    } else {
      set_int(n, int32_t(i * 1000 + 7));
    }
  }
  rowstore_pack(&store, row, columns, -1);
  const uint32_t w0 = *reinterpret_cast<uint32_t*>(row);
  const uint32_t w1 = *reinterpret_cast<uint32_t*>(second);
  // Value 26, the last of this chunk, uses bit 5, directly above the five count bits.
  for (uint32_t i = 0; i < 27; ++i) EXPECT_EQ((w0 >> (31 - i)) & 1u, i % 3 == 0 ? 1u : 0u) << i;
  // The bits start again at 31 in each chunk: value 27 is NULL and sets bit 31 of the second word,
  // while 28 and 29 leave bits 30 and 29 clear.
  for (uint32_t i = 27; i < 30; ++i) EXPECT_EQ((w1 >> (31 - (i - 27))) & 1u, i % 3 == 0 ? 1u : 0u) << i;
  // Packing left every node NULL; the values it moved are no longer evaluated nor owned.
  for (uint32_t i = 0; i < 30; ++i) {
    const ExprNode* n = *expr_vector_at(columns, i);
    EXPECT_NE(n->flags & EXPR_NULL, 0u);
    // Nodes that were NULL before the pack are left out, because set_null() had marked them as
    // evaluated.
    if (i % 3 != 0) {
      EXPECT_EQ(n->flags & (EXPR_EVALUATED | EXPR_OWNS_VALUE), 0u);
    }
  }
  rowstore_unpack(&store, row, columns);
  for (uint32_t i = 0; i < 30; ++i) {
    const ExprNode* n = *expr_vector_at(columns, i);
    EXPECT_NE(n->flags & EXPR_EVALUATED, 0u);
    if (i % 3 == 0) {
      EXPECT_NE(n->flags & EXPR_NULL, 0u);
    } else {
      ASSERT_EQ(n->flags & EXPR_NULL, 0u);
      EXPECT_EQ(n->value.i32, int32_t(i * 1000 + 7));
      // The flag marks a value that came from a record; the reference test below checks that such
      // a node does not own it.
      EXPECT_NE(n->flags & EXPR_ROW_VALUE, 0u);
    }
  }
}

TEST_F(StoreFixture, LinkSlotsComeFirstAndAreZeroed) {
  struct Case {
    bool l1, l2, l3;
    uint32_t flags, links;
  };
  // A link counts only if the ones before it are asked for as well: {false, true, true} gives none
  // and {true, false, true} gives one. The links add 0x10, 0x08 and 0x04 to the flags, so two of
  // them make 0x18.
  const Case cases[] = {{false, false, false, 0, 0},  {true, false, false, 0x10, 1}, {true, true, false, 0x18, 2},
                        {true, true, true, 0x1C, 3},  {false, true, true, 0, 0},     {true, false, true, 0x10, 1}};
  make(2);
  for (const Case& c : cases) {
    char* row = rowstore_new_row(&store, c.l1, c.l2, c.l3);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row_flags(row), c.flags);
    EXPECT_EQ(rowstore_link_count(row), c.links);
    for (uint32_t i = 0; i < c.links; ++i) EXPECT_EQ(*row_link(row, i), nullptr);
    // Links take ordinary slots, so they are part of the chunk's slot count.
    EXPECT_EQ(slots_of(row), c.links + 2);
    set_int(*expr_vector_at(columns, 0), 11);
    set_int(*expr_vector_at(columns, 1), 22);
    rowstore_pack(&store, row, columns, -1);
    // The first value sits after the links and uses null bit 31.
    EXPECT_EQ(*reinterpret_cast<int32_t*>(row + 8 + 8 * c.links), 11);
    // The shift keeps bits 31 and 30, the null bits of the two values. They stay the same two bits
    // however many links precede the values.
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(row) >> 30, 0u);
    for (uint32_t i = 0; i < c.links; ++i) EXPECT_EQ(*row_link(row, i), nullptr);
  }
  // No columns and no links: no record.
  RowStore empty{};
  NodeVector* none = expr_vector_new(nullptr, 0);
  rowstore_init(&empty, heap, none);
  EXPECT_EQ(rowstore_new_row(&empty, false, false, false), nullptr);
  char* only_links = rowstore_new_row(&empty, true, true, false);
  ASSERT_NE(only_links, nullptr);
  EXPECT_EQ(rowstore_link_count(only_links), 2u);
  RowCursor c;
  // The cursor walks values, not links, so a record made only of links is at its end from the
  // start.
  rowcursor_start(&c, &empty, only_links);
  EXPECT_TRUE(rowcursor_at_end(&c));
  // TearDown does not know this local store, so it is released here, before the vector it was
  // initialised with.
  rowstore_release(&empty);
  expr_vector_free(none);
}

TEST_F(StoreFixture, ANewBlockStartsWhenOneSlotIsLeftAndTwoAreNeeded) {
  make(1);
  // The newest block has room for exactly one slot (16 bytes left).
  alignas(8) char fake[64];
  // Setting the fields by hand makes the array look like the tail of a block. The block count
  // stays 0, so a count of 1 afterwards shows that a new block was taken.
  store.free_pointer = fake;
  store.free_bytes = 16;
  // Two slots need 8 + 2 * 8 = 24 bytes, more than the 16 that are left.
  char* row = rowstore_new_row(&store, true, false, false);  // link + value: two slots
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(store.block_count, 1u);
  EXPECT_TRUE(row < fake || row >= fake + sizeof fake);
  EXPECT_EQ(slots_of(row), 2u);
  // One slot needed and one left: it fits there.
  RowStore one{};
  rowstore_init(&one, heap, columns);
  one.free_pointer = fake;
  one.free_bytes = 16;
  EXPECT_EQ(rowstore_new_row(&one, false, false, false), fake);
  EXPECT_EQ(one.block_count, 0u);
  // The header's 8 bytes and the slot's 8 use up the 16 exactly.
  EXPECT_EQ(one.free_bytes, 0u);
}

TEST_F(StoreFixture, WideRowsAcrossManyBlocksKeepTheirValues) {
  std::mt19937 rng(7);
  // The widths lie around multiples of 27, the slots of a full chunk: 27 and 54 are exact fits, 28
  // and 55 have one value more. The varying link count also shifts where the values start.
  for (uint32_t width : {1u, 26u, 27u, 28u, 53u, 54u, 55u, 200u}) {
    SCOPED_TRACE(width);
    make(width);
    std::vector<char*> rows;
    // The model is 64 bits wide so that its NULL marker cannot equal a 32-bit column value.
    std::vector<std::vector<int64_t>> model;  // INT64_MIN = NULL
    for (int r = 0; r < 300; ++r) {
      const uint32_t links = r % 4;
      char* row = rowstore_new_row(&store, links > 0, links > 1, links > 2);
      ASSERT_NE(row, nullptr);
      std::vector<int64_t> values;
      for (uint32_t i = 0; i < width; ++i) {
        ExprNode* n = *expr_vector_at(columns, i);
        if (rng() % 5 == 0) {
          set_null(n);
          values.push_back(INT64_MIN);
        } else {
          const int32_t v = static_cast<int32_t>(rng());
          set_int(n, v);
          values.push_back(v);
        }
      }
      rowstore_pack(&store, row, columns, -1);
      rows.push_back(row);
      model.push_back(values);
    }
    // Reading starts only after all 300 rows are packed, so a record that overlapped an earlier
    // one would show up here.
    for (size_t r = 0; r < rows.size(); ++r) {
      rowstore_unpack(&store, rows[r], columns);
      for (uint32_t i = 0; i < width; ++i) {
        const ExprNode* n = *expr_vector_at(columns, i);
        if (model[r][i] == INT64_MIN) {
          ASSERT_NE(n->flags & EXPR_NULL, 0u) << r << " " << i;
        } else {
          ASSERT_EQ(n->flags & EXPR_NULL, 0u) << r << " " << i;
          ASSERT_EQ(n->value.i32, model[r][i]) << r << " " << i;
        }
      }
    }
    // At 28 columns the values alone take 300 * 28 * 8 = 67200 bytes, which must spread over more
    // than one block. Narrower rows only have to use one.
    EXPECT_GT(store.block_count, width >= 28 ? 1u : 0u);
    rowstore_release(&store);
    free_nodes(columns);
    // Without this, TearDown would free the last vector a second time.
    columns = nullptr;
  }
}

// One value per type code that has a type; Java objects need a Java VM and are left out.
void give_value(ExprNode* n, uint32_t seed) {
  // The value depends only on the type code and the seed, so a second call on a fresh node gives
  // the value to compare with.
  const int code = n->type.descriptor->type_code();
  if (code == TYPE_DECIMAL || code == TYPE_DECIMAL_ALT || code == TYPE_DECIMAL_INTERNAL) {
    set_decimal_int(n, int64_t(seed) * 1000003 - 77);
  } else if (type_code_holds_pointer(static_cast<uint32_t>(code)) != 0) {
    // The length grows with the seed: seed 40 gives "value 40" and 40 more characters, 48 bytes in
    // all.
    set_text(n, "value " + std::to_string(seed) + std::string(seed % 300, 'x'));
  } else {
    // Only one byte is copied below, so the rest of the value has to be cleared first.
    n->value.u64 = 0;
    std::memcpy(&n->value, &seed, 1);  // a small value valid for every inline type
    n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED;
  }
}

TEST_F(StoreFixture, EveryTypeCodeRoundTripsAndItsReferencesComeBack) {
  std::vector<ExprNode*> nodes, readers;
  for (int code = 1; code <= TYPE_MAX_CODE; ++code) {
    if (type_descriptor_for(code) == nullptr || code == TYPE_JAVA_OBJECT) continue;
    nodes.push_back(typed_node(code));
    readers.push_back(typed_node(code));
  }
  columns = vector_of(nodes);
  NodeVector* out = vector_of(readers);
  rowstore_clear(&store);
  rowstore_init(&store, heap, columns);
  // The map has one bit per column, set where the type code is held by pointer.
  ASSERT_TRUE(rowstore_build_reference_map(&store));
  for (uint32_t i = 0; i < columns->count; ++i) {
    const int code = (*expr_vector_at(columns, i))->type.descriptor->type_code();
    EXPECT_EQ(segbits_test(store.reference_map, i), type_code_holds_pointer(uint32_t(code)) != 0) << code;
  }
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    for (uint32_t i = 0; i < columns->count; ++i) give_value(*expr_vector_at(columns, i), seed + i);
    // The readers get values of their own first, so the unpack has to replace live values and not
    // just NULLs.
    for (uint32_t i = 0; i < out->count; ++i) give_value(*expr_vector_at(out, i), seed + i);
    // Every by-reference value gets an extra reference held by the test: its count must be
    // back to 1 at the end.
    std::vector<RefObject*> buffers;
    std::vector<uint32_t*> decimals;
    for (uint32_t i = 0; i < columns->count; ++i) {
      ExprNode* n = *expr_vector_at(columns, i);
      const int code = n->type.descriptor->type_code();
      if (code == TYPE_DECIMAL || code == TYPE_DECIMAL_ALT || code == TYPE_DECIMAL_INTERNAL) {
        // A decimal's reference count is the 32-bit word just before the address the node points
        // to.
        uint32_t* count = static_cast<uint32_t*>(n->value.ptr) - 1;
        ++*count;
        decimals.push_back(count);
      } else if (type_code_holds_pointer(uint32_t(code)) != 0) {
        RefObject* b = static_cast<RefObject*>(val_buffer(n));
        ref_add(b);
        buffers.push_back(b);
      }
    }
    char* row = rowstore_new_row(&store, seed % 2 == 0, seed % 4 == 0, false);
    rowstore_pack(&store, row, columns, -1);
    // Still 2, the test's reference and the one the node had: packing hands the node's reference
    // to the record and adds none.
    for (RefObject* b : buffers) EXPECT_EQ(b->ref_count, 2);
    rowstore_unpack(&store, row, out);
    for (uint32_t i = 0; i < out->count; ++i) {
      ExprNode* n = *expr_vector_at(out, i);
      ASSERT_EQ(n->flags & EXPR_NULL, 0u);
      // The reader only borrows the value; the reference stays with the record.
      EXPECT_EQ(n->flags & EXPR_OWNS_VALUE, 0u);
      // Compare with a fresh node of the same value.
      ExprNode* expected = typed_node(n->type.descriptor->type_code());
      give_value(expected, seed + i);
      EXPECT_EQ(n->type.descriptor->compare(&n->value, &expected->value), TYPE_CMP_EQUAL)
          << n->type.descriptor->name();
      expected->type.descriptor->release_value(expected);
      heap_free(expected);
    }
    // Resetting the readers never touches the row's values.
    expr_vector_release_values(out, false);
    for (RefObject* b : buffers) EXPECT_EQ(b->ref_count, 2);
    rowstore_release_row_values(&store, row);
    rowstore_release_row_values(&store, row);  // a second release does nothing
    // The record gave up its reference exactly once, which leaves the test's own.
    for (RefObject* b : buffers) EXPECT_EQ(b->ref_count, 1);
    for (uint32_t* count : decimals) EXPECT_EQ(*count, 1u);
    for (RefObject* b : buffers) ref_release(b);
    for (uint32_t* count : decimals) {
      // The heap block starts at the count, so the block is freed through that pointer and not
      // through the value.
      if (--*count == 0) heap_free(count);
    }
  }
  free_nodes(out);
}

TEST_F(StoreFixture, AValueTheNodeDidNotOwnIsReferencedByTheRecord) {
  make(2, TYPE_VARCHAR);
  std::vector<ExprNode*> second_nodes = {typed_node(TYPE_VARCHAR), typed_node(TYPE_VARCHAR)};
  NodeVector* second = vector_of(second_nodes);
  set_text(*expr_vector_at(columns, 0), "first value");
  set_text(*expr_vector_at(columns, 1), std::string(1500, 'q'));
  char* a = rowstore_new_row(&store, false, false, false);
  rowstore_pack(&store, a, columns, -1);
  // Lent to the nodes, then packed into a second record: that one takes its own reference.
  rowstore_unpack(&store, a, second);
  RefObject* b0 = static_cast<RefObject*>(val_buffer(*expr_vector_at(second, 0)));
  char* b = rowstore_new_row(&store, false, false, false);
  rowstore_pack(&store, b, second, -1);
  // Record a drops its references here. If b had only copied the lent pointers, the unpack below
  // would read released buffers.
  rowstore_release_row_values(&store, a);
  rowstore_unpack(&store, b, columns);
  EXPECT_EQ(text_of(*expr_vector_at(columns, 0)), "first value");
  EXPECT_EQ(text_of(*expr_vector_at(columns, 1)), std::string(1500, 'q'));
  (void)b0;
  rowstore_release_row_values(&store, b);
  free_nodes(second);
}

TEST_F(StoreFixture, PackingACountPacksThatManyAndNegativeMeansAll) {
  make(4);
  for (uint32_t i = 0; i < 4; ++i) set_int(*expr_vector_at(columns, i), int32_t(i + 1));
  char* row = rowstore_new_row(&store, false, false, false);
  rowstore_pack(&store, row, columns, 2);
  EXPECT_NE((*expr_vector_at(columns, 0))->flags & EXPR_NULL, 0u);
  // Nodes past the count keep their values, which lets the second pack pick them up.
  EXPECT_EQ((*expr_vector_at(columns, 2))->flags & EXPR_NULL, 0u);  // not packed
  EXPECT_EQ((*expr_vector_at(columns, 3))->value.i32, 4);
  rowstore_pack(&store, row, columns, -1);
  EXPECT_NE((*expr_vector_at(columns, 3))->flags & EXPR_NULL, 0u);
  rowstore_unpack(&store, row, columns);
  EXPECT_EQ((*expr_vector_at(columns, 3))->value.i32, 4);
  // The first two were NULL at the second pack: all their null bits are set.
  EXPECT_NE((*expr_vector_at(columns, 0))->flags & EXPR_NULL, 0u);
  // 0xC is binary 1100: bits 31 and 30 are set for the first two values, bits 29 and 28 are clear
  // for the others.
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(row) >> 28, 0xCu);
}

TEST_F(StoreFixture, RowBuffersHoldPointerSizedEntries) {
  make(1);
  const uint32_t capacity = 5000;
  RowBuffer* buffer = rowbuf_create(heap, capacity);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(heap_block_tag(buffer), HEAP_TAG_ROW_BUFFER);
  // The buffer comes with a store of its own, which still has to be told its heap and columns.
  rowstore_init(buffer->store, heap, columns);
  std::vector<char*> made;
  for (uint32_t i = 0; i < capacity; ++i) {
    set_int(*expr_vector_at(columns, 0), int32_t(i));
    char* row = rowstore_new_row(buffer->store, false, false, false);
    rowstore_pack(buffer->store, row, columns, -1);
    *rowbuf_at(buffer, i) = row;
    made.push_back(row);
  }
  // Entries are checked after all have been written, so an entry that spilled into its neighbour
  // would be found.
  for (uint32_t i = 0; i < capacity; ++i) {
    ASSERT_EQ(*rowbuf_at(buffer, i), made[i]);
    rowstore_unpack(buffer->store, *rowbuf_at(buffer, i), columns);
    ASSERT_EQ((*expr_vector_at(columns, 0))->value.i32, int32_t(i));
  }
  EXPECT_GE(rowbuf_max_capacity(heap), capacity);
  rowbuf_destroy(buffer);
}

}  // namespace row_store_test
