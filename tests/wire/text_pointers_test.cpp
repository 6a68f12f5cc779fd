// WRITETEXT and READTEXT over the native protocol with the project's client. The first test
// finds its rows' pointers without TEXTPTR, the way any client could: it offers pointers of the table (OBJECT_ID) for page after page,
// slot after slot, and keeps those READTEXT answers with a row; every other offer is a bad
// pointer the server must refuse with 270 (SQLSTATE 22W7I) and go on serving. Then long
// values of 0, 1, 32 KB and 1 MB are written through a pointer and read back, and a table of
// bad pointers (bytes of every wrong shape, another table's row, random bytes) is refused
// without a change to any row.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/native_client.h"
#include "common/server_process.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace text_pointers_wire_test {

using rowan_client::Outcome;

constexpr const char* kBadPointerState = "22W7I";
// The native channel's text size, the default and the largest a session may set.
constexpr size_t kNativeTextSize = 32765;

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// Page, slot word, table id and check word, little-endian; the check word as the pointer's
// layout defines it unless one is given.
std::vector<uint8_t> pointer(uint32_t page, uint32_t slot, uint32_t table) {
  const uint32_t words[] = {page, slot, table, (page << 16) | (table << 8) | (slot & 0xFF)};
  std::vector<uint8_t> out;
  for (uint32_t w : words) {
    for (int b = 0; b < 4; ++b) out.push_back(uint8_t(w >> (8 * b)));
  }
  return out;
}

uint32_t page_of(const std::vector<uint8_t>& p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string literal(const std::vector<uint8_t>& bytes) { return "X'" + hex(bytes) + "'"; }

std::string text_of(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (char& c : s) c = char('A' + rng() % 26);
  return s;
}

class TextPointersOverTheWire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start(ROWAN_SERVER_PATH, "textptr")) << server_.log();
    ASSERT_TRUE(c_.open_session(server_.port(), "UID=admin;PWD=rowan;DBN=textptr", "textptr")) << server_.log();
    for (const char* sql :
         {"create table doc (k int primary key, body long varchar null, img long binary null, n int null)",
          "create table other (k int primary key, body long varchar null)",
          "insert into doc values (1, 'doc 1', null, 1), (2, 'doc 2', null, 2), (3, 'doc 3', null, 3)",
          "insert into other values (1, 'other 1')", "commit"}) {
      ok(sql);
    }
    doc_ = table_id("doc");
    other_ = table_id("other");
    ASSERT_NE(doc_, 0u);
    ASSERT_NE(other_, 0u);
  }
  void ok(const std::string& sql) {
    const Outcome o = rowan_client::outcome_of(c_.execute(sql));
    EXPECT_TRUE(o.ok) << sql.substr(0, 120) << ": " << o.sqlstate << " " << o.text;
  }
  uint32_t table_id(const std::string& name) {
    const auto v = first_value("select object_id('" + name + "')");
    return v ? uint32_t(std::stoul(*v)) : 0;
  }
  std::optional<std::string> first_value(const std::string& sql) {
    const rowan_client::Answer a = c_.execute(sql);
    rowan_client::ResultSet result;
    if (a.error || !rowan_client::decode_result(a.items, &result) || result.rows.size() != 1 ||
        result.rows[0].empty()) {
      return std::nullopt;
    }
    return rowan_client::value_text(result.rows[0][0]);
  }
  // Every row of a query, one line each ("<error>" when it failed).
  std::string all_rows(const std::string& sql) {
    const rowan_client::Answer a = c_.execute(sql);
    rowan_client::ResultSet result;
    if (a.error || !rowan_client::decode_result(a.items, &result)) return "<error>";
    std::string out;
    for (const std::string& row : rowan_client::joined_rows(result)) out += row + "\n";
    return out;
  }
  // READTEXT's one value as text ("NULL" for NULL), or "error <state>".
  std::string read(const std::string& column, const std::string& ptr, const std::string& offset_size = "0 0") {
    const rowan_client::Answer a = c_.execute("READTEXT " + column + " " + ptr + " " + offset_size);
    if (a.error) return "error " + a.error->sqlstate;
    rowan_client::ResultSet result;
    if (!a.completed || !rowan_client::decode_result(a.items, &result) || result.rows.size() != 1 ||
        result.rows[0].size() != 1 || !result.ended) {
      return "malformed: " + rowan_client::summary(a);
    }
    // Described as the column it reads.
    if (result.columns.size() != 1 || result.columns[0].name != column.substr(column.find('.') + 1)) {
      return "described as " + (result.columns.empty() ? std::string("nothing") : result.columns[0].name);
    }
    const auto v = rowan_client::value_text(result.rows[0][0]);
    return v ? *v : "NULL";
  }
  // A value of `length` bytes read by READTEXT in pieces of the session's text size: text
  // as it is, binary as one 0x literal.
  std::string read_in_pieces(const std::string& column, const std::string& ptr, size_t length) {
    std::string out;
    for (size_t at = 0; at < length || at == 0; at += kNativeTextSize) {
      std::string piece = read(column, ptr, std::to_string(at) + " " + std::to_string(kNativeTextSize));
      if (piece.rfind("0x", 0) == 0 && !out.empty()) piece = piece.substr(2);
      out += piece;
      if (length == 0) break;
    }
    return out;
  }
  // The pointers of the table's rows by their body text, found by offering pointers of
  // pages 1 to `pages`, slots 0 to 3, until `want` rows answered.
  std::map<std::string, std::vector<uint8_t>> find_rows(size_t want, uint32_t pages) {
    std::map<std::string, std::vector<uint8_t>> found;
    for (uint32_t page = 1; page <= pages && found.size() < want; ++page) {
      for (uint32_t slot = 0; slot < 4; ++slot) {
        const std::vector<uint8_t> p = pointer(page, slot, doc_);
        const std::string v = read("doc.body", literal(p));
        if (v.rfind("error ", 0) == 0) {
          EXPECT_EQ(v, std::string("error ") + kBadPointerState) << "page " << page << " slot " << slot;
          continue;
        }
        found[v] = p;
      }
    }
    return found;
  }

  rowan_test::ScratchServer server_;
  rowan_client::NativeClient c_;
  uint32_t doc_ = 0, other_ = 0;
};

TEST_F(TextPointersOverTheWire, LongValuesGoThroughAPointerAndBadPointersAreRefused) {
  auto rows = find_rows(3, 4000);
  ASSERT_EQ(rows.size(), 3u) << server_.log();
  ASSERT_EQ(rows.count("doc 2"), 1u);
  const std::string p2 = literal(rows["doc 2"]);

  for (size_t n : {size_t(0), size_t(1), size_t(32768), size_t(1) << 20}) {
    const std::string what = "length " + std::to_string(n);
    const std::string text = text_of(n, uint32_t(n) + 5);
    ok("WRITETEXT doc.body " + p2 + " '" + text + "'");
    // One READTEXT sends at most the session's text size (the native channel's 32,765
    // bytes); the whole value comes back piece by piece.
    const std::string first = read("doc.body", p2);
    EXPECT_EQ(first.size(), std::min(text.size(), kNativeTextSize)) << what;
    EXPECT_TRUE(first == text.substr(0, kNativeTextSize)) << what;
    EXPECT_TRUE(read_in_pieces("doc.body", p2, n) == text) << what;
    EXPECT_EQ(first_value("select length(body) from doc where k = 2"), std::to_string(n)) << what;
    // A piece from the middle and one past the end.
    EXPECT_EQ(read("doc.body", p2, std::to_string(n / 2) + " 10"), text.substr(n / 2, 10)) << what;
    EXPECT_EQ(read("doc.body", p2, std::to_string(n + 1) + " 10"), "") << what;
    ok("commit");
  }
  std::vector<uint8_t> bytes(70000);
  std::mt19937 rng(3);
  for (uint8_t& b : bytes) b = uint8_t(rng());
  ok("WRITETEXT doc.img " + p2 + " WITH LOG 0x" + hex(bytes));
  const std::string image = "0x" + [&] {
    std::string h = hex(bytes);
    for (char& c : h) c = char(std::tolower(static_cast<unsigned char>(c)));
    return h;
  }();
  EXPECT_TRUE(read("doc.img", p2) == image.substr(0, 2 + 2 * kNativeTextSize));
  EXPECT_TRUE(read_in_pieces("doc.img", p2, bytes.size()) == image);
  ok("commit");

  const std::string before_doc = all_rows("select k, length(body), body from doc order by k");
  const std::string before_other = all_rows("select k, body from other");
  ASSERT_NE(before_doc.find("3|5|doc 3"), std::string::npos) << before_doc.substr(0, 100);
  const std::vector<uint8_t> good = rows["doc 1"];
  struct Case {
    const char* what;
    std::string operand;
  };
  std::vector<Case> cases = {
      {"NULL", "NULL"},
      {"a character string", "'0123456789abcdef'"},
      {"an integer", "7"},
      {"15 bytes", literal(std::vector<uint8_t>(good.begin(), good.end() - 1))},
      {"17 bytes", literal([&] { auto p = good; p.push_back(1); return p; }())},
      {"no bytes", "X''"},
      // The same page and slot named as the other table's (its check word matches).
      {"the other table's id", literal(pointer(page_of(good), good[4], other_))},
      {"a check word that does not match", literal([&] { auto p = good; p[12] ^= 0x40; return p; }())},
      {"page 0", literal(pointer(0, 0, doc_))},
      {"slot 255", literal(pointer(page_of(good), 255, doc_))},
      {"a page past the file", literal(pointer(0x0FFFFFF0u, 0, doc_))},
      {"a page of the temporary file", literal(pointer(0xF0000010u, 0, doc_))},
      {"the largest page", literal(pointer(0xFFFFFFFFu, 1, doc_))},
  };
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> r(16);
    for (uint8_t& b : r) b = uint8_t(rng());
    cases.push_back({"random bytes", literal(r)});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(read("doc.body", c.operand), std::string("error ") + kBadPointerState) << c.what;
    const Outcome w = rowan_client::outcome_of(c_.execute("WRITETEXT doc.body " + c.operand + " 'overwritten'"));
    EXPECT_FALSE(w.ok) << c.what;
    EXPECT_EQ(w.sqlstate, kBadPointerState) << c.what << ": " << w.text;
    // The server goes on serving the good pointer.
    EXPECT_EQ(read("doc.body", literal(good)), "doc 1") << "after " << c.what;
  }
  // The other table's own pointer to its own row reads that row through its own table only.
  const auto foreign = [&] {
    for (uint32_t page = 1; page <= 4000; ++page) {
      const std::vector<uint8_t> p = pointer(page, 0, other_);
      const rowan_client::Answer a = c_.execute("READTEXT other.body " + literal(p) + " 0 0");
      if (!a.error) return p;
    }
    return std::vector<uint8_t>{};
  }();
  ASSERT_FALSE(foreign.empty());
  EXPECT_EQ(read("other.body", literal(foreign)), "other 1");
  EXPECT_EQ(read("doc.body", literal(foreign)), std::string("error ") + kBadPointerState);
  // Columns: not long (269), missing (404).
  const Outcome not_long = rowan_client::outcome_of(c_.execute("READTEXT doc.n " + literal(good) + " 0 0"));
  EXPECT_FALSE(not_long.ok);
  EXPECT_EQ(not_long.sql_code, 269 - 1000) << not_long.text;
  const Outcome missing = rowan_client::outcome_of(c_.execute("WRITETEXT doc.nothing " + literal(good) + " 'x'"));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.sql_code, 404 - 1000) << missing.text;
  ok("rollback");

  EXPECT_EQ(all_rows("select k, length(body), body from doc order by k"), before_doc);
  EXPECT_EQ(all_rows("select k, body from other"), before_other);
}

// TEXTPTR hands out the pointers a client could otherwise only find by trying: each row's
// equals the one the page-by-page search finds; a pointer taken by a query serves WRITETEXT
// and READTEXT (a 100,000-byte round trip); SET TEXTSIZE cuts what READTEXT sends; an owner part in the column's name is refused (170, 42W4Q).
TEST_F(TextPointersOverTheWire, TextPtrHandsOutThePointersTheStatementsTake) {
  auto searched = find_rows(3, 4000);
  ASSERT_EQ(searched.size(), 3u) << server_.log();
  const rowan_client::Answer a = c_.execute("select body, textptr(body), textptr(img), textptr(n) from doc order by k");
  rowan_client::ResultSet result;
  ASSERT_TRUE(!a.error && rowan_client::decode_result(a.items, &result)) << rowan_client::summary(a);
  ASSERT_EQ(result.rows.size(), 3u);
  auto lower_hex = [](const std::vector<uint8_t>& bytes) {
    std::string h = "0x" + hex(bytes);
    for (char& c : h) c = char(std::tolower(static_cast<unsigned char>(c)));
    return h;
  };
  for (const auto& row : result.rows) {
    ASSERT_EQ(row.size(), 4u);
    const auto body = rowan_client::value_text(row[0]);
    ASSERT_TRUE(body.has_value());
    ASSERT_EQ(searched.count(*body), 1u) << *body;
    EXPECT_EQ(rowan_client::value_text(row[1]), lower_hex(searched[*body])) << *body;
    EXPECT_EQ(rowan_client::value_text(row[2]), lower_hex(searched[*body])) << *body << ", the image column";
    EXPECT_FALSE(rowan_client::value_text(row[3]).has_value()) << *body << ", a column of no long value";
  }
  // A handed-out pointer, taken back by both statements.
  const std::string ptr = *rowan_client::value_text(result.rows[2][1]);
  const std::string text = text_of(100000, 17);
  ok("WRITETEXT doc.body " + ptr + " '" + text + "'");
  EXPECT_TRUE(read_in_pieces("doc.body", ptr, text.size()) == text);
  EXPECT_EQ(read("doc.body", literal(searched["doc 1"])), "doc 1");
  EXPECT_EQ(first_value("select length(body) from doc where k = 3"), "100000");
  ok("commit");
  // The session's text size bounds the piece: a size of 0 or a larger one reads that many
  // bytes; a setting above the channel's largest is cut to it; 0 gives the default back.
  ok("set textsize 10");
  EXPECT_EQ(read("doc.body", ptr), text.substr(0, 10));
  EXPECT_EQ(read("doc.body", ptr, "99995 0"), text.substr(99995, 5));
  EXPECT_EQ(read("doc.body", ptr, "50 4"), text.substr(50, 4));
  EXPECT_EQ(read("doc.body", ptr, "50 400"), text.substr(50, 10));
  ok("set textsize 1000000");
  EXPECT_TRUE(read("doc.body", ptr) == text.substr(0, kNativeTextSize));
  ok("set textsize 0");
  EXPECT_TRUE(read("doc.body", ptr, "7 0") == text.substr(7, kNativeTextSize));
  // The owner form.
  for (const std::string& sql : {"READTEXT admin.doc.body " + ptr + " 0 0", "WRITETEXT admin.doc.body " + ptr + " 'x'",
                                 "WRITETEXT someone.doc.body " + ptr + " WITH LOG 'x'"}) {
    const Outcome o = rowan_client::outcome_of(c_.execute(sql));
    EXPECT_FALSE(o.ok) << sql;
    EXPECT_EQ(o.sqlstate, "42W4Q") << sql << ": " << o.text;
  }
  EXPECT_EQ(read("doc.body", ptr, "0 5"), text.substr(0, 5));
}

}  // namespace text_pointers_wire_test
