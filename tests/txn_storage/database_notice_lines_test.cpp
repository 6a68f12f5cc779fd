// The product notice service of the database open: a fragmented file is told as its console
// line, nothing is printed while the server is quiet, and a kind without a line is refused.
#include <gtest/gtest.h>

#include "catalog/database_notice_lines.h"
#include "runtime/message_log.h"
#include "runtime/server_settings.h"
#include "runtime/trace.h"

namespace database_notice_lines_test {

TEST(DatabaseNoticeLines, FragmentNoticeIsALineUnlessQuiet) {
  msg_log_open(nullptr);  // the trace ring holds the lines printed
  const uint32_t flags = g_server_option_flags;
  DbNoticeService* service = db_notice_service();
  EXPECT_TRUE(service->record_notice(3, DB_NOTICE_FILE_FRAGMENTS, "data.db", "7"));
  const int count = trc_ring_line_count();
  ASSERT_GT(count, 0);
  EXPECT_STREQ(trc_ring_line(count - 1), "Database file data.db is in 7 fragments on disk");
  g_server_option_flags |= SERVER_OPTION_QUIET;
  EXPECT_TRUE(service->record_notice(3, DB_NOTICE_FILE_FRAGMENTS, "data.db", "7"));
  EXPECT_EQ(trc_ring_line_count(), count);
  g_server_option_flags = flags;
  EXPECT_FALSE(service->record_notice(3, 99, "a", "b"));
  EXPECT_EQ(trc_ring_line_count(), count);
  msg_log_close();
}

}  // namespace database_notice_lines_test
