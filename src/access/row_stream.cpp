// The row stream's moves between pieces and fixes. A position restored from an offset is
// checked against its piece again: between an unfix and the next fix, or across a refix
// that fixed the page anew, other tasks may have changed the page.
#include "access/row_stream.h"

#include <cstring>

#include "access/long_value.h"
#include "access/row_fix_internal.h"
#include "access/table_storage.h"
#include "runtime/fatal_error.h"
#include "runtime/service_unavailable.h"
#include "values/expr_node.h"
#include "values/string_types.h"
#include "values/string_values.h"
#include "values/type_descriptor.h"

namespace {

[[noreturn]] void stream_corrupt(const char* what) { fatal_internal_error(CHECK_ROWPG_CORRUPT_PAGE, what); }

// Puts the position back at `offset` from the start of the (fixed) piece.
void restore_position(RowStream* s) {
  if (s->offset > piece_length(s->locator.piece)) stream_corrupt("stream position beyond its piece");
  s->data = s->locator.piece + s->offset;
}

}  // namespace

RowStream::~RowStream() { rowpg_unfix(&locator); }

uint32_t RowStream::read_long(ExprNode* node) {
  if (storage == nullptr || layout == nullptr) {
    service_unavailable("row long value read");
    return ROW_LONG_REFERENCE_SIZE;
  }
  if (!lv_read_field(data, storage, layout, node, walk_chains)) damaged = true;
  return ROW_LONG_REFERENCE_SIZE;
}

int RowStream::compare_long(const ValueBuffer* buffer, uint8_t pad) {
  if (storage == nullptr || layout == nullptr) {
    service_unavailable("row long value compare");
    return TYPE_CMP_LESS;
  }
  ExprNode temp;
  std::memset(static_cast<void*>(&temp), 0, sizeof temp);
  temp.flags = EXPR_NULL;
  // The value goes to the task's heap. A damaged chain compares as no value, with the
  // damage recorded for the caller.
  if (!lv_read_field(data, storage, layout, &temp)) damaged = true;
  ValueBufferCore* stored = (temp.flags & EXPR_NULL) ? nullptr : val_buffer(&temp);
  int r = TYPE_CMP_GREATER;
  if (stored != nullptr) {
    auto* b = const_cast<ValueBuffer*>(buffer);
    r = pad == 0 ? bin_compare_streams(b, stored, true)
                 : str_compare_collated_streams(str_current_collation(), b, stored, true);
  }
  val_drop_owned(&temp);
  return r;
}

uint32_t RowStream::write_long(ExprNode* node) {
  if (long_slot == ROW_SLOT_NONE || (node->flags & EXPR_NULL)) {
    fatal_internal_error(CHECK_LV_BROKEN, "long value written without its chain");
  }
  lv_write_field(data, val_buffer(node), long_page, long_slot);
  return ROW_LONG_REFERENCE_SIZE;
}
uint32_t RowStream::skip_long() {
  if (chains != nullptr) chains->emplace_back(le32_get(data + 262), data[266]);
  return ROW_LONG_REFERENCE_SIZE;
}

uint8_t* RowStream::payload_start() const { return locator.piece + piece_payload_offset(locator.piece); }
uint8_t* RowStream::piece_end() const { return locator.piece + piece_length(locator.piece); }

void rowpg_stream_attach(RowStream* stream, uint32_t page, uint8_t slot) {
  rowpg_unfix(&stream->locator);
  stream->locator.page = page;
  stream->locator.slot = slot;
  rowpg_fix_read(&stream->locator, stream->db);
  stream->data = stream->payload_start();
  stream->offset = static_cast<uint32_t>(stream->data - stream->locator.piece);
}

bool rowpg_next_piece(RowStream* stream) {
  if (!stream->is_fixed()) fatal_internal_error(CHECK_ROWPG_BAD_LOCATOR, "stream without a fixed piece");
  if (!piece_has(stream->locator.piece, PIECE_CONTINUED)) return false;
  if (stream->data < stream->payload_start()) stream_corrupt("stream position before its payload");
  // Bytes of the position past the old piece's payload.
  uint64_t beyond =
      stream->data > stream->piece_end() ? static_cast<uint64_t>(stream->data - stream->piece_end()) : 0;
  for (;;) {
    uint8_t* p = stream->locator.piece;
    uint32_t next_page = piece_next_page(p);
    uint8_t next_slot = piece_next_slot(p);
    rowpg_unfix(&stream->locator);
    if (next_page == 0 || next_slot == ROW_SLOT_NONE) stream_corrupt("broken piece chain");
    stream->locator.page = next_page;
    stream->locator.slot = next_slot;
    rowpg_fix_read(&stream->locator, stream->db);
    if (!piece_has(stream->locator.piece, PIECE_CONTINUATION)) stream_corrupt("piece out of its row");
    const uint32_t payload = static_cast<uint32_t>(stream->piece_end() - stream->payload_start());
    if (beyond <= payload) {
      stream->data = stream->payload_start() + beyond;
      break;
    }
    // Every piece a row continues into holds at least one value: an empty one (a cycle of
    // them would never end the walk) is corrupt.
    if (payload == 0 || !piece_has(stream->locator.piece, PIECE_CONTINUED)) stream_corrupt("row ends inside a skip");
    beyond -= payload;
  }
  stream->offset = static_cast<uint32_t>(stream->data - stream->locator.piece);
  return true;
}

void rowpg_stream_unfix(RowStream* stream) {
  if (!stream->is_fixed()) return;
  stream->offset = static_cast<uint32_t>(stream->data - stream->locator.piece);
  rowpg_unfix(&stream->locator);
  stream->data = nullptr;
}

uint32_t rowpg_stream_fix(RowStream* stream) {
  if (stream->is_fixed()) return 0;
  // The page may have left the cache since the unfix and come back from the file: it is
  // fixed as a link, and the piece and the position are found on it again before use.
  RowLocator* l = &stream->locator;
  PageWriteGuard g = rowfix_update_linked(stream->db, l->page);
  if (!g || l->slot >= rowpg_slot_count(g.data()) || rowpg_slot_offset(g.data(), l->slot) == 0 ||
      (stream->layout != nullptr && page_owner(g.data()) != page_owner_encode(stream->layout->table_id))) {
    g.release();
    return rowfix_report_damaged(stream->db, stream->layout, l->page);
  }
  uint8_t* piece = rowfix_piece_at(g.data(), l->slot);
  if (stream->offset > piece_length(piece) || stream->offset < piece_payload_offset(piece)) {
    g.release();
    return rowfix_report_damaged(stream->db, stream->layout, l->page);
  }
  l->piece = piece;
  l->frame = g.detach();
  stream->data = piece + stream->offset;
  return 0;
}

void rowpg_refix(RowStream* stream) {
  RowLocator* l = &stream->locator;
  if (l->frame == nullptr) fatal_internal_error(CHECK_ROWPG_BAD_LOCATOR, "refix without a fixed piece");
  stream->offset = static_cast<uint32_t>(stream->data - l->piece);
  bool in_place = true;
  CacheFrame* f = page_cache()->upgrade_fix_frame(l->frame, &in_place);
  l->frame = f;
  if (in_place) return;
  // Fixed anew: the page may have changed meanwhile.
  l->piece = nullptr;
  stream->data = nullptr;
  rowpg_check_page(f->data, stream->db);
  l->piece = rowfix_piece_at(f->data, l->slot);
  restore_position(stream);
}
