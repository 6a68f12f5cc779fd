// RowStream: the cursor that reads or writes the pieces of one stored record, handed to
// the type operations as their RowFrame. Its position (RowFrame::data) points into the
// fixed piece of its embedded locator; while the page is unfixed it is kept as an offset
// from the piece start. The stream is built in two steps: the base form (layout, database,
// position 0, no piece) and then the piece form (rowpg_stream_attach). Destroying it
// unfixes its page.
//
// Every piece the stream moves to is checked as rowpg_fix_read checks it, and a position
// restored after the page was fixed again must still lie inside its piece: a corrupt or
// changed page is internal error 200604, never a position outside the page.
//
// Thread-safety: a stream belongs to the task that made it, as its page fix does.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "access/row_page.h"
#include "values/row_frame.h"

struct RowLayout;
class TableStorage;

class RowStream final : public RowFrame {
 public:
  explicit RowStream(const RowLayout* layout = nullptr, const RowStoreDb* db = nullptr) : layout(layout), db(db) {}
  ~RowStream() override;
  RowStream(const RowStream&) = delete;
  RowStream& operator=(const RowStream&) = delete;

  // Long values: read as a StoredLongValue over their chain (the stream must name its
  // table's storage); written as the in-row field of a chain the writer stored before
  // (long_page, long_slot); skipped by their fixed size.
  uint32_t read_long(ExprNode* node) override;
  int compare_long(const ValueBuffer* buffer, uint8_t pad) override;
  uint32_t write_long(ExprNode* node) override;
  uint32_t skip_long() override;

  // The piece's payload (after its header word and, when continued, its link).
  uint8_t* payload_start() const;
  uint8_t* piece_end() const;
  bool is_fixed() const { return locator.frame != nullptr; }

  const RowLayout* layout;
  const RowStoreDb* db;
  RowLocator locator;
  uint32_t offset = 0;  // the position from the piece start while the page is unfixed
  TableStorage* storage = nullptr;  // the table whose long values the stream reads
  uint32_t long_page = 0;           // the chain of the long value being written
  uint8_t long_slot = ROW_SLOT_NONE;
  // When set, every long value the stream passes adds its chain's first piece here.
  std::vector<std::pair<uint32_t, uint8_t>>* chains = nullptr;
  // A long value read or compared through the stream met a damaged chain (error 292 is
  // recorded; the node stayed NULL).
  bool damaged = false;
  // Whether a long value's read walks its chain at once (lv_read_field); a reader that
  // holds a page pinned clears it and has the chains walked after letting go.
  bool walk_chains = true;
};

// The piece form: fixes the locator's piece for reading and puts the position at the start
// of its payload.
void rowpg_stream_attach(RowStream* stream, uint32_t page, uint8_t slot);
// Follows the current piece's continuation reference: unfixes its page, fixes the next
// piece for reading and moves the position so that bytes beyond the end of the old piece's
// payload count from the start of the new one's; repeats while the position is still
// beyond the new piece. False (nothing changed) when the piece is not continued.
bool rowpg_next_piece(RowStream* stream);
// Unfixes the stream's page keeping the position as an offset from the piece start.
void rowpg_stream_unfix(RowStream* stream);
// Fixes the page again, for update, when it is unfixed; the offset becomes a position.
// The page is fixed as a link and the piece found again: a page the fix refuses, a slot
// that holds no piece (or a piece of another table) or a position outside the piece's
// payload answers ERR_TEXT_GENERATION with error 292 recorded, nothing fixed; otherwise 0.
uint32_t rowpg_stream_fix(RowStream* stream);
// Turns the stream's read fix into an update fix. When the cache had to fix the page again
// the piece is found anew from the frame's data, with the checks of a fix, and the
// position moved with it.
void rowpg_refix(RowStream* stream);
