// Fuzz target: row pages as read from a database file. Byte 0 picks the page size (1 KB to
// 32 KB); the rest is the page from its start (zero-filled to the page size). The page check
// must refuse every page whose slot table, data start or piece lengths do not fit; on a page
// it accepts, every slot's piece (and its next link when continued) lies inside the page,
// and the pieces' bytes can be read from their payload offset to their end.
#include <cstdint>
#include <cstring>
#include <vector>

#include "access/row_page.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t page_size = 1024u << (data[0] % 6);
  if (size - 1 > page_size) return 0;
  RowStoreDb db;
  rowpg_storage_sizes(&db, page_size);
  std::vector<uint8_t> page(page_size, 0);
  std::memcpy(page.data(), data + 1, size - 1);

  if (!rowpg_page_is_sound(page.data(), &db)) return 0;
  const uint8_t* end = page.data() + page_size;
  const uint32_t slots = rowpg_slot_count(page.data());
  FUZZ_CHECK(PAGE_HEADER_SIZE + 2u * slots <= PAGE_HEADER_SIZE + rowpg_data_start(page.data()),
             "slot table runs into the pieces");
  uint32_t used = 0;
  uint64_t sum = 0;
  for (uint32_t s = 0; s < slots; ++s) {
    if (rowpg_slot_offset(page.data(), s) == 0) continue;
    ++used;
    const uint8_t* p = rowpg_piece_at(page.data(), s);
    FUZZ_CHECK(p >= page.data() + PAGE_HEADER_SIZE + rowpg_data_start(page.data()) && p + ROW_STUB_LENGTH <= end,
               "piece outside the data area");
    const uint32_t length = piece_length(p);
    FUZZ_CHECK(length >= ROW_STUB_LENGTH && p + length <= end, "piece runs past the page");
    const uint32_t payload = piece_payload_offset(p);
    FUZZ_CHECK(payload <= length, "payload starts past the piece");
    if (piece_has(p, PIECE_CONTINUED)) sum += piece_next_page(p) + piece_next_slot(p);
    (void)piece_is_stub(p);
    for (uint32_t i = payload; i < length; ++i) sum += p[i];
  }
  FUZZ_CHECK(used == rowpg_used_slots(page.data()), "used slots disagree");
  FUZZ_CHECK(rowpg_free_space(page.data()) <= db.usable, "free space beyond the page");
  (void)rowpg_has_room(page.data(), ROW_STUB_LENGTH);
  // A sound page takes a removal of each piece in turn and stays sound.
  std::vector<uint8_t> copy = page;
  for (uint32_t s = 0; s < slots; ++s) {
    if (rowpg_slot_offset(copy.data(), s) == 0) continue;
    uint32_t next_page = 0;
    uint8_t next_slot = 0;
    (void)rowpg_remove_piece(copy.data(), static_cast<uint8_t>(s), &next_page, &next_slot);
    FUZZ_CHECK(rowpg_page_is_sound(copy.data(), &db), "a removal left an unsound page");
  }
  int32_t owner = 0;
  uint32_t kind = 0, bytes = 0;
  rowpg_page_usage(page.data(), page_size, &owner, &kind, &bytes);
  return sum == 1 ? 1 : 0;
}
