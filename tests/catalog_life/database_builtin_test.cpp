// The built-in database's password is kept only as a salted digest in a settings file that
// is the server user's alone, or given as a start option and wiped at once; the key of an
// enciphered file comes from a key file only when others cannot read it, and an unattended
// server never waits for a prompt.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "catalog/database_file_table.h"
#include "database_life_test_support.h"
#include "runtime/digest.h"

namespace database_builtin_test {

using namespace life_test;

class DatabaseBuiltinTest : public DatabaseLifeTest {
 protected:
  std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  uint32_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  // Starts the built-in database; on success checks that its start record is a digest of
  // (DB_BUILTIN_USER, password) and stops it.
  uint32_t start_builtin(const std::string& settings, char* option_password, const char* expected_password) {
    DatabaseStartEntry e;
    e.database_name = DB_BUILTIN_NAME;
    e.settings_path = settings.c_str();
    e.builtin_password = option_password;
    const uint32_t row = db_start_database(&e, nullptr);
    if (row != DBSTART_ROW_STARTED) return row;
    Database* db = db_list_find_by_name(test_list(), DB_BUILTIN_NAME);
    EXPECT_NE(db, nullptr);
    if (db == nullptr) return 0;
    EXPECT_FALSE(db->has_file());
    EXPECT_NE(db->start_extra, nullptr);
    if (db->start_extra != nullptr) {
      const auto* digest = static_cast<const uint8_t*>(db->start_extra);
      EXPECT_TRUE(digest_check_salted(digest, DB_BUILTIN_USER, expected_password, false));
      EXPECT_FALSE(digest_check_salted(digest, DB_BUILTIN_USER, "not the password", false));
    }
    db_release(db);
    EXPECT_EQ(db_stop(DB_BUILTIN_NAME, false, false), DBSTART_ROW_STARTED);
    return row;
  }
};

TEST_F(DatabaseBuiltinTest, PasswordIsKeptOnlyAsASaltedDigestInAPrivateSettingsFile) {
  const std::string settings = dir_.file("rowan.ini");
  start_cache(64);
  in_life_task([&] {
    // No settings file, no section, no value: no start (there is no default password).
    EXPECT_EQ(start_builtin(settings, nullptr, ""), DBSTART_ROW_FAILED);
    {
      std::ofstream f(settings);
      f << "[other]\nkey=value\n";
    }
    ::chmod(settings.c_str(), 0600);
    EXPECT_EQ(start_builtin(settings, nullptr, ""), DBSTART_ROW_FAILED);
    EXPECT_EQ(test_list()->count, -255);
    // Stored: a digest, never the password, in a file of mode 0600 (the other section kept).
    char password[] = "correct horse battery";
    ASSERT_TRUE(db_builtin_store_password(settings.c_str(), password));
    EXPECT_EQ(password[0], 0) << "the caller's password is wiped";
    const std::string text = read_all(settings);
    EXPECT_EQ(text.find("correct horse"), std::string::npos) << text;
    EXPECT_NE(text.find(DB_BUILTIN_DIGEST_KEY), std::string::npos) << text;
    EXPECT_NE(text.find("[other]"), std::string::npos) << text;
    EXPECT_EQ(mode_of(settings), 0600u);
    EXPECT_EQ(start_builtin(settings, nullptr, "correct horse battery"), DBSTART_ROW_STARTED);
    // A settings file that others may read is not trusted.
    ::chmod(settings.c_str(), 0644);
    EXPECT_EQ(start_builtin(settings, nullptr, "correct horse battery"), DBSTART_ROW_FAILED);
    ::chmod(settings.c_str(), 0600);
    // A damaged digest value starts nothing.
    {
      std::ofstream f(settings);
      f << "[" << DB_BUILTIN_NAME << "]\n" << DB_BUILTIN_DIGEST_KEY << "=zz\n";
    }
    ::chmod(settings.c_str(), 0600);
    EXPECT_EQ(start_builtin(settings, nullptr, ""), DBSTART_ROW_FAILED);
    // The start option: digested, the text wiped; the settings file is not needed.
    char option[] = "given at start";
    EXPECT_EQ(start_builtin(dir_.file("none.ini"), option, "given at start"), DBSTART_ROW_STARTED);
    EXPECT_EQ(option[0], 0);
    EXPECT_EQ(test_list()->count, -255);
    err_clear();
  });
  stop_cache();
}

TEST_F(DatabaseBuiltinTest, KeyComesFromAPrivateKeyFileAndAnUnattendedServerIsNotPrompted) {
  const std::string key_file = dir_.file("db.key");
  {
    std::ofstream f(key_file);
    f << "secret key text\nsecond line\n";
  }
  struct Case {
    const char* file;
    uint32_t mode;
    bool prompt;
    bool answered;
    const char* key;
  };
  const Case cases[] = {
      {"db.key", 0600, false, true, "secret key text"},
      {"db.key", 0640, false, false, ""},  // readable by the group: refused
      {"missing.key", 0600, false, false, ""},
      {nullptr, 0600, false, false, ""},   // unattended, no key file: cancelled
  };
  for (const Case& c : cases) {
    ::chmod(key_file.c_str(), c.mode);
    const std::string path = c.file != nullptr ? dir_.file(c.file) : "";
    db_set_key_sources(c.file != nullptr ? path.c_str() : nullptr, c.prompt);
    char key[DB_KEY_MAX + 1] = "left over";
    EXPECT_EQ(db_prompt_key("enciphered.db", key, sizeof key), c.answered) << path << " " << c.mode;
    EXPECT_STREQ(key, c.key) << path << " " << c.mode;
  }
  db_set_key_sources(nullptr, false);
}

}  // namespace database_builtin_test
