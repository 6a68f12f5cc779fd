// INSERT, UPDATE, DELETE, TRUNCATE and the transaction statements through statement
// execution on a real database file.
#include "dml_test_support.h"

namespace dml_test {
namespace {

class DmlStatementsTest : public DmlFileTest {
 protected:
  // The rows of a query as the client sees them; the query must succeed.
  std::string query(const std::string& text) {
    channel_.clear();
    const uint32_t r = run(text);
    EXPECT_EQ(r, uint32_t{ERR_SUCCESS}) << text << ": " << last_error;
    return rows_seen(channel_);
  }
  capture::CaptureChannel channel_;
};

TEST_F(DmlStatementsTest, Probe) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    ASSERT_EQ(run("CREATE TABLE t (k INTEGER PRIMARY KEY, v INTEGER)"), uint32_t{ERR_SUCCESS}) << last_error;
    bind_table("t");
    EXPECT_EQ(run("INSERT INTO t VALUES (1, 10)"), uint32_t{ERR_SUCCESS}) << last_error << "/" << last_row;
    EXPECT_EQ(channel_.rows_reported, 1) << last_error;
    EXPECT_EQ(query("SELECT k, v FROM t"), "1|10\n");
    EXPECT_EQ(run("INSERT INTO t SELECT k + 1, v + 1 FROM t"), uint32_t{ERR_SUCCESS}) << "[" << last_error << "]";
    EXPECT_EQ(run("UPDATE t SET v = 3 WHERE k = 7"), uint32_t{ERR_SUCCESS}) << last_error;
    std::cerr << last_row << " " << last_state << " " << last_error << "\n";
    EXPECT_EQ(query("SELECT k, v FROM t ORDER BY k"), "1|10\n2|11\n");
    EXPECT_EQ(run("UPDATE t SET v = v * 2 WHERE k = 2"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(query("SELECT k, v FROM t ORDER BY k"), "1|10\n2|22\n");
    EXPECT_EQ(run("DELETE FROM t WHERE k = 1"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(query("SELECT k, v FROM t ORDER BY k"), "2|22\n");
    EXPECT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(run("INSERT INTO t VALUES (2, 1)"), uint32_t{ERR_SUCCESS}) << last_error;
    std::cerr << last_row << " " << last_state << " " << last_error << "\n";
    stop();
  });
}

}  // namespace
}  // namespace dml_test
