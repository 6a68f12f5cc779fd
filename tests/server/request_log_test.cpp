// The request log's file handling and its masking of secrets: a table of texts whose
// secrets (passwords, keys, the password and key parameters of connection strings) are
// replaced, and the size limit's one backup generation, read back from the files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/request_log.h"

namespace request_log_test {

std::string masked_text(const std::string& text, bool* masked = nullptr) {
  std::string out;
  const bool m = rlog_mask_secrets(text.data(), text.size(), &out);
  if (masked != nullptr) *masked = m;
  return out;
}

TEST(RequestLogMasking, SecretsAreReplacedAndEverythingElseKept) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"CREATE USER bob IDENTIFIED BY s3cret", "CREATE USER bob IDENTIFIED BY ***"},
      {"create user bob identified   by 's3 cret' ", "create user bob identified   by *** "},
      {"GRANT CONNECT TO a, b IDENTIFIED BY p1, 'p 2', \"p3\"", "GRANT CONNECT TO a, b IDENTIFIED BY ***, ***, ***"},
      {"GRANT CONNECT TO a IDENTIFIED BY 'it''s'; SELECT 1", "GRANT CONNECT TO a IDENTIFIED BY ***; SELECT 1"},
      {"ALTER USER u IDENTIFIED\nBY [br;acket]", "ALTER USER u IDENTIFIED\nBY ***"},
      {"CREATE EXTERNLOGIN u TO s REMOTE PASSWORD 'pw'", "CREATE EXTERNLOGIN u TO s REMOTE PASSWORD ***"},
      {"START DATABASE 'x.db' KEY 'k3y'", "START DATABASE 'x.db' KEY ***"},
      // KEY takes only a string: keys of tables are names, kept.
      {"CREATE TABLE t (k INT PRIMARY KEY, FOREIGN KEY fk (k) REFERENCES u)",
       "CREATE TABLE t (k INT PRIMARY KEY, FOREIGN KEY fk (k) REFERENCES u)"},
      {"UID=dba;PWD=sql;ENG=x", "UID=dba;PWD=***;ENG=x"},
      {"uid=dba; pwd = 'a;b' ;dbkey={k;1};DatabaseKey=k2", "uid=dba; pwd = *** ;dbkey=***;DatabaseKey=***"},
      {"ENP=abc;EncryptedPassword=\"q\"", "ENP=***;EncryptedPassword=***"},
      {"CREATE SERVER s USING 'UID=x;PASSWORD=pw9;ENG=e'", "CREATE SERVER s USING 'UID=x;PASSWORD=***;ENG=e'"},
      // Words that only contain a secret's keyword are not secrets' places.
      {"SET OPTION PUBLIC.min_password_length = 8", "SET OPTION PUBLIC.min_password_length = 8"},
      {"SELECT pwd_hint, keyword FROM passwords", "SELECT pwd_hint, keyword FROM passwords"},
      {"SELECT 'a phrase: the word password'", "SELECT 'a phrase: the word password'"},
      // Dynamic SQL carries its secrets inside a string, quotes doubled.
      {"EXECUTE IMMEDIATE 'CREATE USER x IDENTIFIED BY ''p w'''",
       "EXECUTE IMMEDIATE 'CREATE USER x IDENTIFIED BY ***'"},
      {"EXECUTE IMMEDIATE 'GRANT CONNECT TO x IDENTIFIED BY pw; SELECT ''it''''s'''",
       "EXECUTE IMMEDIATE 'GRANT CONNECT TO x IDENTIFIED BY ***; SELECT ''it''''s'''"},
      // A keyword at the end has nothing after it to mask.
      {"ALTER USER u IDENTIFIED BY", "ALTER USER u IDENTIFIED BY"},
      {"PWD=", "PWD=***"},
      {"... IDENTIFIED BY 'unterminated", "... IDENTIFIED BY ***"},
  };
  for (const Case& c : cases) {
    bool masked = false;
    EXPECT_EQ(masked_text(c.text, &masked), c.expected) << c.text;
    EXPECT_EQ(masked, std::string(c.text) != c.expected) << c.text;
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RequestLogFile : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rowan_rlog_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/requests.log";
  }
  void TearDown() override {
    rlog_stop();
    rlog_set_size_limit(0);
    g_request_log_level.store(RLOG_LEVEL_OFF);
    unlink(path_.c_str());
    unlink((path_ + RLOG_BACKUP_SUFFIX).c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
  std::string path_;
};

// Line breaks become blanks; an entry is cut to its size; a full file moves to the backup
// name and a new one starts; only the owner may read the file.
TEST_F(RequestLogFile, EntriesAreOneLineEachAndTheSizeLimitKeepsOneBackup) {
  ASSERT_TRUE(rlog_start(RLOG_LEVEL_FULL, path_.c_str(), 1000));
  rlog_write("first\nsecond\rthird");
  rlog_write(std::string(2000, 'x').c_str());
  std::string log = read_file(path_);
  ASSERT_NE(log.find("first second third\n"), std::string::npos) << log;
  std::istringstream lines(log);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_LE(line.size(), RLOG_ENTRY_MAX) << line;
  }
  EXPECT_EQ(count, 2);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file passes 1000 bytes with the next entries: it becomes the backup.
  for (int i = 0; i < 4; ++i) rlog_write(std::string(300, char('a' + i)).c_str());
  const std::string backup = read_file(path_ + RLOG_BACKUP_SUFFIX);
  const std::string current = read_file(path_);
  EXPECT_NE(backup.find("first second third"), std::string::npos);
  EXPECT_EQ(current.find("first second third"), std::string::npos);
  EXPECT_LE(current.size(), 1000u + RLOG_ENTRY_MAX + 1);
  // Together they hold the last entry; the one before the rotation is in the backup.
  EXPECT_NE((backup + current).find(std::string(300, 'd').substr(0, 100)), std::string::npos);
}

// What each level writes: the brief level the requests that matter for a client's flow.
TEST_F(RequestLogFile, LevelsChooseTheRequestsWritten) {
  struct Case {
    uint8_t type;
    bool brief;
  };
  const std::vector<Case> cases = {{16, true}, {25, true}, {31, true}, {19, true}, {58, true},
                                   {139, true}, {35, false}, {27, false}, {3, false}, {200, false}};
  for (const Case& c : cases) {
    g_request_log_level.store(RLOG_LEVEL_OFF);
    EXPECT_FALSE(rlog_is_logged(c.type)) << int(c.type);
    g_request_log_level.store(RLOG_LEVEL_BRIEF);
    EXPECT_EQ(rlog_is_logged(c.type), c.brief) << int(c.type);
    g_request_log_level.store(RLOG_LEVEL_FULL);
    EXPECT_TRUE(rlog_is_logged(c.type)) << int(c.type);
  }
  EXPECT_STREQ(rlog_type_name(25), "execute immediate");
  EXPECT_STREQ(rlog_type_name(100), "other request");
  EXPECT_STREQ(rlog_type_name(200), "invalid request");
}

}  // namespace request_log_test
