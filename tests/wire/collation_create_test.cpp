// The collation a database is made with: a server making an absent file with
// ROWAN_NEW_DATABASE_COLLATION naming a shipped collation ("binary") gives the new database
// that collation from its first start, and it keeps it after a restart: character values
// compare and sort by byte (case significant), while a database made without the setting
// compares without regard to case. UPPER, SOUNDEX and DIFFERENCE fold ASCII letters under
// both. A label nothing ships makes no file and the start fails.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/native_client.h"
#include "common/server_process.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace collation_create_test {

using rowan_client::NativeClient;
using rowan_client::Outcome;

constexpr const char* kSetting = "ROWAN_NEW_DATABASE_COLLATION";
constexpr const char* kLogin = "UID=admin;PWD=rowan;DBN=coll";

// Sets the creation setting for the servers this process starts while it lives.
class CollationSetting {
 public:
  explicit CollationSetting(const char* label) {
    if (label != nullptr) setenv(kSetting, label, 1);
    else unsetenv(kSetting);
  }
  ~CollationSetting() { unsetenv(kSetting); }
};

const std::vector<std::string> kWords = {"apple", "Apple", "APPLE", "banana", "Banana", "apricot"};

void load(NativeClient* client) {
  Outcome o = rowan_client::outcome_of(client->execute("create table words (k int primary key, w varchar(20))"));
  ASSERT_TRUE(o.ok) << o.sqlstate << " " << o.text;
  for (size_t i = 0; i < kWords.size(); ++i) {
    o = rowan_client::outcome_of(
        client->execute("insert into words values (" + std::to_string(i + 1) + ", '" + kWords[i] + "')"));
    ASSERT_TRUE(o.ok) << o.sqlstate << " " << o.text;
  }
  ASSERT_TRUE(rowan_client::outcome_of(client->execute("commit")).ok);
}

// The keys in the order the query gives them.
std::vector<std::string> keys_in_order(NativeClient* client) {
  return rowan_client::query_rows(client, "select k from words order by w, k");
}

// The expected key order: by the words' bytes (binary) or by their lower-case form (the
// default), ties by key.
std::vector<std::string> expected_order(bool binary) {
  std::vector<size_t> idx(kWords.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  auto folded = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
  };
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    return binary ? kWords[a] < kWords[b] : folded(kWords[a]) < folded(kWords[b]);
  });
  std::vector<std::string> out;
  for (size_t i : idx) out.push_back(std::to_string(i + 1));
  return out;
}

void expect_behaviour(NativeClient* client, bool binary, const char* when) {
  SCOPED_TRACE(when);
  EXPECT_EQ(rowan_client::query_rows(client, "select count(*) from words where w = 'apple'"),
            (std::vector<std::string>{binary ? "1" : "3"}));
  EXPECT_EQ(rowan_client::query_rows(client, "select count(*) from words where w like 'b%'"),
            (std::vector<std::string>{binary ? "1" : "2"}));
  EXPECT_EQ(keys_in_order(client), expected_order(binary));
  // Case mapping and Soundex fold ASCII letters under either collation.
  EXPECT_EQ(rowan_client::query_rows(client, "select upper(w), lower(w) from words where k = 2"),
            (std::vector<std::string>{"APPLE|apple"}));
  EXPECT_EQ(rowan_client::query_rows(client, "select soundex('Robert'), soundex('robert'), difference('Robert', 'rupert')"),
            rowan_client::query_rows(client, "select soundex('ROBERT'), soundex('Robert'), 4"));
}

void run_case(const char* label, bool binary) {
  CollationSetting setting(label);
  rowan_test::ScratchServer server;
  ASSERT_TRUE(server.start(ROWAN_SERVER_PATH, "coll")) << server.log();
  {
    NativeClient client;
    ASSERT_TRUE(client.open_session(server.port(), kLogin, "collation-create-test")) << server.log();
    ASSERT_NO_FATAL_FAILURE(load(&client));
    expect_behaviour(&client, binary, "as made");
  }
  // The setting is read only when a file is made: a restart without it keeps the collation.
  unsetenv(kSetting);
  ASSERT_TRUE(server.restart()) << server.log();
  NativeClient client;
  ASSERT_TRUE(client.open_session(server.port(), kLogin, "collation-create-test")) << server.log();
  expect_behaviour(&client, binary, "after a restart");
}

TEST(CollationAtCreation, ABinaryDatabaseComparesBytesFromItsFirstStartAndAfterARestart) { run_case("binary", true); }

TEST(CollationAtCreation, WithoutTheSettingAndWithTheDefaultLabelCaseIsIgnored) {
  run_case(nullptr, false);
  run_case("default", false);
}

TEST(CollationAtCreation, AnUnknownLabelMakesNoFile) {
  CollationSetting setting("no such collation");
  rowan_test::ScratchServer server;
  EXPECT_FALSE(server.start(ROWAN_SERVER_PATH, "coll"));
  struct stat st;
  EXPECT_NE(::stat((server.dir() + "/coll.db").c_str(), &st), 0) << "a file was left behind";
}

}  // namespace collation_create_test
