/*
 * Runs the message catalog against small catalog files that the fixture writes into a fresh
 * temporary directory for each test. ROWAN_LANGUAGE picks the language, msg_catalog_open loads
 * that language's file or else the English one, and msg_get_text looks a number up. Numbers from
 * 15000 on live in a second file that is opened on first use. Catalog state and environment are
 * process-wide, so the order to keep is reset, search directory, environment, open.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/memory.h"
#include "runtime/message_catalog.h"
#include "runtime/message_format.h"
#include "runtime/message_numbers.h"
#include "runtime/settings.h"

namespace {

class MessageCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rowan-catalog-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    test_msg_catalog_reset();
    test_path_set_module_directory(tmpl);  // keep the installed catalogs out of reach
    const std::string d = dir_;
    // Assigned after the reset, as the tests that reset again do too; the extra byte copies the
    // terminating NUL.
    msg_catalog_state()->search_directory = static_cast<char*>(mem_dup(d.c_str(), d.size() + 1));
    // Each line is a number, a tab and a text, and number 1 carries the catalog version, 100 for a
    // file that is accepted.
    write("rowan-msg-en", "# English\n1\t100\n77\tenglish only\n14999\tlow last\n8643\tCharSet=UTF-8\n");
    write("rowan-msg-en-high", "15000\t100\n15001\thigh first\n");
    write("rowan-msg-de", "1\t100\n14999\tde low\n");
    write("rowan-msg-fr", "1\t50\n77\tvieux\n");
    write("rowan-msg-it", "1\t100\nthis line has no number\n");
  }
  void TearDown() override {
    test_msg_catalog_reset();
    test_path_set_module_directory(nullptr);
    unsetenv("ROWAN_LANGUAGE");
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void write(const char* name, const char* text) {
    FILE* f = std::fopen((dir_ + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  }
  static std::string text(uint32_t n, int size = 256) {
    char b[256];
    int len = msg_get_text(n, b, size);
    // The returned length leaves out the 4-byte language mark: "de: english only" is 16 bytes long
    // but reported as 12.
    EXPECT_EQ(len, static_cast<int>(std::strlen(b)) - (std::strncmp(b + 2, ": ", 2) == 0 ? 4 : 0));
    return b;
  }
  std::string dir_;
};

int g_callback_calls = 0;
// Has a text for 77 alone; 0 tells the catalog that there is none, and otherwise the result is the
// length from snprintf.
int host_texts(uint32_t number, char* buffer, int size, void* user) {
  ++g_callback_calls;
  if (number != 77) return 0;
  return std::snprintf(buffer, static_cast<size_t>(size), "host %s", static_cast<const char*>(user));
}

}  // namespace

TEST_F(MessageCatalogTest, ChosenLanguageWithDefaultFallback) {
  setenv("ROWAN_LANGUAGE", "de_DE.UTF-8", 1);
  ASSERT_EQ(msg_catalog_open(nullptr, nullptr, nullptr), MSGCAT_OPEN);
  EXPECT_STREQ(msg_catalog_state()->primary_language.code, "de");
  EXPECT_EQ(text(14999), "de low");
  // Present only in the default language: marked with the asked language's code.
  char b[64];
  EXPECT_EQ(msg_get_text(77, b, sizeof b), 12);
  EXPECT_STREQ(b, "de: english only");
  // A buffer of 4 bytes or less never falls back.
  EXPECT_EQ(msg_get_text(77, b, 4), 0);
  EXPECT_STREQ(b, "");
  EXPECT_EQ(msg_get_text(4242, b, sizeof b), 0);
  EXPECT_STREQ(b, "");
}

TEST_F(MessageCatalogTest, LanguageWithoutCatalogOpensTheDefault) {
  setenv("ROWAN_LANGUAGE", "spanish", 1);
  EXPECT_EQ(msg_catalog_open(nullptr, nullptr, nullptr), MSGCAT_OPEN);
  // With English now the primary language, the text for 77 comes without a mark.
  EXPECT_STREQ(msg_catalog_state()->primary_language.code, "en");
  EXPECT_EQ(text(77), "english only");
  // A catalog of an older version is refused and the default one used instead.
  test_msg_catalog_reset();
  msg_catalog_state()->search_directory = static_cast<char*>(mem_dup(dir_.c_str(), dir_.size() + 1));
  setenv("ROWAN_LANGUAGE", "fr", 1);
  EXPECT_EQ(msg_catalog_open(nullptr, nullptr, nullptr), MSGCAT_OPEN);
  EXPECT_EQ(text(77), "english only");
}

TEST_F(MessageCatalogTest, RefusedCatalogsReportTheirStatus) {
  struct Case {
    const char* language;
    const char* en_text;  // nullptr: no English file
    MsgCatalogStatus expected;
  };
  const Case cases[] = {
      {"en", "1\t99\n", MSGCAT_WRONG_VERSION},
      {"en", "77\tno version\n", MSGCAT_WRONG_VERSION},
      {"fr", "1\t42\n", MSGCAT_WRONG_VERSION},  // the first failure is reported
      {"en", "1\t100\n1\t100\n", MSGCAT_NO_LIBRARY},  // a number twice: damaged
      {"it", "1\t100\nbroken\n", MSGCAT_NO_LIBRARY},
      {"en", nullptr, MSGCAT_NOT_FOUND},
  };
  for (const Case& c : cases) {
    test_msg_catalog_reset();
    msg_catalog_state()->search_directory = static_cast<char*>(mem_dup(dir_.c_str(), dir_.size() + 1));
    // Removes the English file left by the previous case, so that the nullptr case really finds
    // none.
    unlink((dir_ + "/rowan-msg-en").c_str());
    if (c.en_text != nullptr) write("rowan-msg-en", c.en_text);
    setenv("ROWAN_LANGUAGE", c.language, 1);
    EXPECT_EQ(msg_catalog_open(nullptr, nullptr, nullptr), c.expected) << c.language << " " << (c.en_text ? c.en_text : "none");
    char b[32];
    // Even a number present in the refused file yields no text, as in the case without a version.
    EXPECT_EQ(msg_get_text(77, b, sizeof b), 0);
  }
  EXPECT_NE(std::string(msg_catalog_failure_text(MSGCAT_NOT_FOUND)).find("rowan-msg-en"), std::string::npos);
  EXPECT_NE(std::string(msg_catalog_failure_text(MSGCAT_HIGH_NOT_FOUND)).find("rowan-msg-en-high"),
            std::string::npos);
}

TEST_F(MessageCatalogTest, HighNumbersComeFromTheSecondFileOnDemand) {
  setenv("ROWAN_LANGUAGE", "en", 1);
  ASSERT_EQ(msg_catalog_open(nullptr, nullptr, nullptr), MSGCAT_OPEN);
  EXPECT_EQ(text(14999), "low last");
  // Fetching 14999, the last low number, must not open the high file; 15001 then does.
  EXPECT_EQ(msg_catalog_state()->primary_language.high_library, nullptr);
  EXPECT_EQ(text(15001), "high first");
  EXPECT_NE(msg_catalog_state()->primary_language.high_library, nullptr);
  EXPECT_EQ(text(15002), "");
  // Reference counting: a second open and one close keep the catalog open.
  EXPECT_EQ(msg_catalog_open(nullptr, nullptr, nullptr), MSGCAT_OPEN);
  // Two opens are outstanding, so this close leaves one and the catalog still answers; the next
  // close clears the library pointer.
  msg_catalog_close();
  EXPECT_EQ(text(77), "english only");
  msg_catalog_close();
  EXPECT_EQ(msg_catalog_state()->primary_language.library, nullptr);
}

TEST_F(MessageCatalogTest, HighFileMissing) {
  unlink((dir_ + "/rowan-msg-en-high").c_str());
  setenv("ROWAN_LANGUAGE", "en", 1);
  ASSERT_EQ(msg_catalog_open(nullptr, nullptr, nullptr), MSGCAT_OPEN);
  // The missing high file does not stop the open above; it shows only here and in the empty text
  // for 15001.
  EXPECT_EQ(msg_catalog_open_high(), MSGCAT_HIGH_NOT_FOUND);
  EXPECT_EQ(text(15001), "");
  EXPECT_EQ(text(77), "english only");
}

TEST_F(MessageCatalogTest, HostCallbackSuppliesThePrimaryTexts) {
  setenv("ROWAN_LANGUAGE", "en", 1);
  char user[] = "texts";
  g_callback_calls = 0;
  EXPECT_EQ(msg_catalog_open(host_texts, user, nullptr), MSGCAT_OPEN);
  EXPECT_EQ(msg_catalog_open(host_texts, user, nullptr), MSGCAT_NO_LIBRARY);  // 0: installed
  EXPECT_EQ(msg_catalog_open(nullptr, nullptr, nullptr), MSGCAT_OPEN);
  EXPECT_EQ(text(77), "host texts");
  // The English file does hold 14999, so the empty text shows that no file is consulted after the
  // callback declines.
  EXPECT_EQ(text(14999), "");  // only the callback answers for the primary language
  // One call each for 77 and 14999; the refused second installation made none.
  EXPECT_EQ(g_callback_calls, 2);
  EXPECT_EQ(msg_catalog_close(), &host_texts);
}

TEST_F(MessageCatalogTest, CharsetDesignationAndLanguageCodes) {
  setenv("ROWAN_LANGUAGE", "en", 1);
  ASSERT_EQ(msg_catalog_open(nullptr, nullptr, nullptr), MSGCAT_OPEN);
  char name[32];
  // The name is the part after "CharSet=" in the row for number 8643.
  EXPECT_EQ(msg_catalog_charset_name(name, sizeof name), 5);
  EXPECT_STREQ(name, "UTF-8");
  char code[8];
  // The code follows the variable at the time of the call, though the catalog was opened in
  // English.
  setenv("ROWAN_LANGUAGE", "German", 1);
  EXPECT_EQ(msg_language_code(code, sizeof code), 2);
  EXPECT_STREQ(code, "de");
  setenv("ROWAN_LANGUAGE", "Klingon", 1);
  EXPECT_EQ(msg_language_code(code, sizeof code), -1);
  // The variable still holds the unknown name, so the size is checked before the language: two
  // letters and a NUL need 3 bytes.
  EXPECT_EQ(msg_language_code(code, 2), 0);
}

// The first fetches of high numbers race to open the high file; each gets its text.
TEST_F(MessageCatalogTest, ConcurrentFirstFetchesOfHighNumbers) {
  setenv("ROWAN_LANGUAGE", "en", 1);
  ASSERT_EQ(msg_catalog_open(nullptr, nullptr, nullptr), MSGCAT_OPEN);
  // The threads only count matches, and the total is checked after the joins: 4 threads times 50
  // fetches make 200.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        char b[64];
        if (msg_get_text(15001, b, sizeof b) == 10 && std::strcmp(b, "high first") == 0) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 200);
}
