// Long values sent to a client in chunks: a 1 MB LONG BINARY value (in pages of the
// temporary file) fetched chunk by chunk is byte-identical to the stored value; chunk
// requests of the wrong type, for a missing column or without a result set are refused.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "catalog_open_test_support.h"
#include "exec/cursor_fetch.h"
#include "exec/cursor_test_support.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "sqlrun/capture_channel.h"
#include "values/expr_node.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "common/task_trace.h"

namespace cursor_long_value_chunks_test {

using namespace catalog_open_support;
using namespace cursor_test;
using capture::CaptureChannel;

class CursorLongValueChunksTest : public CatalogFileTest {};

TEST_F(CursorLongValueChunksTest, ALongValueTravelsInChunksByteForByte) {
  in_new_catalog([&](OpenDb* o) {
  thr_current_task()->database = o->db;
  CaptureChannel channel;
  CaptureChannel::Installed installed(&channel);
  err_clear();
  Cursor cursor(1, false);
  std::string stored(1 << 20, '\0');
  std::mt19937 rng(270);
  for (char& c : stored) c = static_cast<char>(rng());
  ExprNode* big = expr_new_null_detached(nullptr, TYPE_LONG_BINARY);
  val_set_bytes(big, stored.data(), static_cast<uint32_t>(stored.size()));
  big->flags = (big->flags & ~EXPR_NULL) | EXPR_EVALUATED;
  cursor.input->long_column = big;
  ASSERT_TRUE(cursor.plan->add_result_column(big, nullptr));
  ASSERT_EQ(cur_fetch_one(cursor.context, 1, 0, false, false), CURSOR_ROW) << err_current_number();
  ASSERT_EQ(val_buffer(big)->length, stored.size());

  std::string got;
  const uint32_t chunk = 65536;
  while (got.size() < stored.size()) {
    channel.clear();
    channel.piece_request.offset = static_cast<uint32_t>(got.size());
    sctx_set_entry(cursor.context, TYPE_LONG_BINARY, static_cast<int32_t>(chunk - 1), 0, SCTX_REQUEST_BINDINGS);
    ASSERT_EQ(cur_get_column_piece(cursor.context, 2), 1) << err_current_number();
    ASSERT_EQ(channel.events.size(), 2u);
    ASSERT_EQ(channel.events[1].kind, Event::COLUMN);
    ASSERT_EQ(channel.events[1].column, 0u);
    ASSERT_FALSE(channel.events[1].bytes.empty());
    got += channel.events[1].bytes;
    EXPECT_EQ(channel.statement_count, static_cast<int32_t>(stored.size()));  // the full length
    EXPECT_EQ(cursor.context->bindings[SCTX_REQUEST_BINDINGS], nullptr);   // recycled
  }
  EXPECT_TRUE(got == stored);
  EXPECT_EQ(channel.pieces_ended, static_cast<int>((stored.size() + chunk - 1) / chunk));

  // Refusals: a chunk type other than binary with a 16-byte length field (270), a column
  // number out of range (388), no chunk request or no result set (460).
  struct Refusal {
    int type;
    uint32_t length_field;
    uint32_t column;
    bool request;
    bool refuse;
    uint32_t error;
  };
  for (const Refusal r : {Refusal{TYPE_STRING, 16, 2, true, false, 270}, Refusal{TYPE_BINARY, 8, 2, true, false, 270},
                          Refusal{TYPE_BINARY_ALT, 16, 3, true, false, 388}, Refusal{TYPE_BINARY, 16, 0, true, false, 388},
                          Refusal{TYPE_BINARY, 16, 2, false, false, 460}, Refusal{TYPE_BINARY, 16, 2, true, true, 460}}) {
    TASK_TRACE(r.error);
    err_clear();
    channel.piece_type_code = r.type;
    channel.piece_length_field = r.length_field;
    channel.have_piece_request = r.request;
    channel.refuse_result_sets = r.refuse;
    EXPECT_EQ(cur_get_column_piece(cursor.context, r.column), 0);
    EXPECT_EQ(err_current_number(), r.error);
  }
  err_clear();
  channel.piece_type_code = TYPE_BINARY;
  channel.piece_length_field = 16;
  channel.have_piece_request = true;
  channel.refuse_result_sets = false;
  });
}

}  // namespace cursor_long_value_chunks_test
