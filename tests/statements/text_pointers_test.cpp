// WRITETEXT and READTEXT (statements/text_pointers.h) on a real database file: long values
// written through a text pointer and read back whole and in pieces (SQLite's substr over
// the same text is the oracle of the pieces), and pointers that name no row of the table
// (wrong length or type, another table, a check word that does not match, pages and slots
// that hold no row of the table, deleted rows, random bytes) each refused with 270 while
// every row keeps its value.
#include <gtest/gtest.h>

#include "dml_test_support.h"

#include "dml_sqlite_oracle.h"

#include <map>
#include <random>
#include <set>

#include "access/row_page.h"
#include "statements/text_pointers.h"
#include "values/function_support.h"

namespace text_pointers_test {
namespace {

using namespace dml_test;

std::string hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

// A pointer of any 16 (or other) bytes as the binary literal the statements take.
std::string literal(const std::vector<uint8_t>& bytes) { return "X'" + hex(bytes.data(), bytes.size()) + "'"; }

std::vector<uint8_t> pointer(uint32_t page, uint32_t slot_word, uint32_t table, uint32_t check) {
  std::vector<uint8_t> out(16);
  const uint32_t words[] = {page, slot_word, table, check};
  for (int w = 0; w < 4; ++w) {
    for (int b = 0; b < 4; ++b) out[size_t(w * 4 + b)] = uint8_t(words[w] >> (8 * b));
  }
  return out;
}

// The check word written out here as its definition says, apart from the product's.
uint32_t check_of(uint32_t page, uint32_t table, uint32_t slot) { return (page << 16) | (table << 8) | (slot & 0xFF); }

// Printable text of n characters, different per seed.
std::string text_of(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (char& c : s) c = char('a' + rng() % 26);
  return s;
}

class TextPointersTest : public DmlFileTest {
 protected:
  std::string query(const std::string& text) {
    channel_.clear();
    const uint32_t r = run(text);
    EXPECT_EQ(r, uint32_t{ERR_SUCCESS}) << text.substr(0, 200) << ": " << last_error;
    return rows_seen(channel_);
  }
  // READTEXT: the one value it sent ("<none>" when no row came), or the error.
  std::string read(const std::string& column, const std::vector<uint8_t>& ptr, const std::string& offset_size,
                   uint32_t* result = nullptr) {
    channel_.clear();
    const uint32_t r = run("READTEXT " + column + " " + literal(ptr) + " " + offset_size);
    if (result != nullptr) *result = r;
    if (r != ERR_SUCCESS) return "error " + std::to_string(r);
    std::string value = "<none>";
    for (const capture::Event& e : channel_.events) {
      if (e.kind == capture::Event::COLUMN) value = e.bytes;
      if (e.kind == capture::Event::NULL_COLUMN) value = "NULL";
    }
    return value;
  }
  // The rows of table `name` by their key (column 0, an integer), read with a table cursor.
  std::map<int64_t, BtreeRowId> row_ids(const char* name) {
    std::map<int64_t, BtreeRowId> out;
    StoredTableBinding* b = binding(name);
    if (b == nullptr) return out;
    TableRowAccess c(&b->ref, nullptr);
    if (!c.usable()) return out;
    while (c.fetch_next() == 1) out[val_int_of(c.value(0))] = c.row_id();
    return out;
  }
  // The binding of a table bound by make (bind_table keeps them in step with tables_).
  StoredTableBinding* binding(const char* name) {
    for (size_t i = 0; i < tables_.size() && i < bindings_.size(); ++i) {
      if (std::string(tables_[i]->name_text()) == name) return &bindings_[i];
    }
    return nullptr;
  }
  uint32_t table_id(const char* name) {
    for (TableDef* t : tables_) {
      if (std::string(t->name_text()) == name) return t->id();
    }
    return 0;
  }
  std::vector<uint8_t> pointer_of(const char* table, int64_t key) {
    const BtreeRowId row = row_ids(table).at(key);
    std::vector<uint8_t> out(16);
    txt_make_pointer(row.page, row.slot, table_id(table), out.data());
    return out;
  }
  void make(const std::string& create, const char* name) {
    ASSERT_EQ(run(create), uint32_t{ERR_SUCCESS}) << create << ": " << last_error;
    bind_table(name);
  }
  capture::CaptureChannel channel_;
};

// The product's pointer is the layout the statements read: page, slot, table, check word,
// little-endian.
TEST_F(TextPointersTest, PointerLayoutAndDecoding) {
  uint8_t made[16];
  txt_make_pointer(0x01020304, 7, 0x45, made);
  EXPECT_EQ(hex(made, 16), hex(pointer(0x01020304, 7, 0x45, check_of(0x01020304, 0x45, 7)).data(), 16));
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t table;
    bool accepted;
  };
  const Case cases[] = {
      {"well formed", pointer(9, 3, 70, check_of(9, 70, 3)), 70, true},
      {"high bits of the slot word do not count", pointer(9, 0x1203, 70, check_of(9, 70, 3)), 70, true},
      {"another table's id", pointer(9, 3, 71, check_of(9, 71, 3)), 70, false},
      {"check word off by one", pointer(9, 3, 70, check_of(9, 70, 3) + 1), 70, false},
      {"page 0", pointer(0, 3, 70, check_of(0, 70, 3)), 70, false},
      {"slot of no row", pointer(9, 255, 70, check_of(9, 70, 255)), 70, false},
      {"15 bytes", std::vector<uint8_t>(15, 1), 70, false},
      {"17 bytes", [] {
         auto p = pointer(9, 3, 70, check_of(9, 70, 3));
         p.push_back(0);
         return p;
       }(), 70, false},
      {"empty", {}, 70, false},
  };
  for (const Case& c : cases) {
    BtreeRowId row{};
    EXPECT_EQ(txt_decode_pointer(c.bytes.data(), uint32_t(c.bytes.size()), c.table, &row), c.accepted) << c.what;
    if (c.accepted) {
      EXPECT_EQ(row.page, 9u) << c.what;
      EXPECT_EQ(row.slot, 3u) << c.what;
    }
  }
}

// Values of 0, 1, 32 KB and 1 MB written through a pointer into a long character and a long
// binary column read back whole by READTEXT and by a query, each row keeping its own value;
// a rollback gives the old value back.
TEST_F(TextPointersTest, LongValuesWrittenAndReadBack) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    make("CREATE TABLE doc (k INTEGER PRIMARY KEY, body LONG VARCHAR NULL, img LONG BINARY NULL)", "doc");
    ASSERT_EQ(run("INSERT INTO doc VALUES (1, 'one', NULL), (2, 'two', X'00'), (3, NULL, NULL)"), uint32_t{ERR_SUCCESS})
        << last_error;
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    const std::vector<uint8_t> p2 = pointer_of("doc", 2);
    for (size_t n : {size_t(0), size_t(1), size_t(32768), size_t(1) << 20}) {
      const std::string what = "length " + std::to_string(n);
      const std::string text = text_of(n, uint32_t(n));
      channel_.rows_reported = -1;
      ASSERT_EQ(run("WRITETEXT doc.body " + literal(p2) + " '" + text + "'"), uint32_t{ERR_SUCCESS})
          << what << ": " << last_error;
      EXPECT_EQ(channel_.rows_reported, 1) << what;
      EXPECT_EQ(read("doc.body", p2, "0 0"), text) << what;
      // Binary bytes of every value, zeros included.
      std::vector<uint8_t> bytes(n);
      std::mt19937 rng(uint32_t(n) + 1);
      for (uint8_t& b : bytes) b = uint8_t(rng());
      // The 0x form: the X'' literal holds at most one name's length of bytes.
      const std::string data = n == 0 ? std::string("X''") : "0x" + hex(bytes.data(), n);
      ASSERT_EQ(run("WRITETEXT doc.img " + literal(p2) + " WITH LOG " + data), uint32_t{ERR_SUCCESS})
          << what << ": " << last_error;
      EXPECT_EQ(read("doc.img", p2, "0 0"), std::string(bytes.begin(), bytes.end())) << what;
      // The row as a query reads it; the other rows untouched.
      EXPECT_EQ(query("SELECT k, LENGTH(body), BYTE_LENGTH(img) FROM doc ORDER BY k"),
                "1|3|NULL\n2|" + std::to_string(n) + "|" + std::to_string(n) + "\n3|NULL|NULL\n")
          << what;
      ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    }
    // A rollback takes the written value back.
    ASSERT_EQ(run("WRITETEXT doc.body " + literal(p2) + " 'short lived'"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(read("doc.body", p2, "0 0"), "short lived");
    ASSERT_EQ(run("ROLLBACK"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(read("doc.body", p2, "0 0"), text_of(size_t(1) << 20, uint32_t(1) << 20));
    // Each row's pointer reads its own row; NULL reads as NULL.
    EXPECT_EQ(read("doc.body", pointer_of("doc", 1), "0 0"), "one");
    EXPECT_EQ(read("doc.body", pointer_of("doc", 3), "0 0"), "NULL");
    stop();
  });
}

// Pieces at the edges of a value: READTEXT's bytes [offset, offset + size), size 0 meaning
// the rest, against SQLite's substr of the same text; negative operands refused (389).
TEST_F(TextPointersTest, OffsetsAndSizesAtTheEdges) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    make("CREATE TABLE doc (k INTEGER PRIMARY KEY, body LONG VARCHAR NULL)", "doc");
    Sqlite lite;
    ASSERT_TRUE(lite.exec("CREATE TABLE doc (k INTEGER PRIMARY KEY, body TEXT)"));
    for (size_t n : {size_t(1), size_t(1000), size_t(40000)}) {
      const std::string text = text_of(n, 7 + uint32_t(n));
      ASSERT_EQ(run("INSERT INTO doc VALUES (" + std::to_string(n) + ", '" + text + "')"), uint32_t{ERR_SUCCESS});
      ASSERT_TRUE(lite.exec("INSERT INTO doc VALUES (" + std::to_string(n) + ", '" + text + "')")) << lite.error;
    }
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    for (size_t n : {size_t(1), size_t(1000), size_t(40000)}) {
      const std::vector<uint8_t> p = pointer_of("doc", int64_t(n));
      const int64_t len = int64_t(n);
      const std::pair<int64_t, int64_t> pieces[] = {
          {0, 0},       {0, 1},       {0, len},     {0, len + 1}, {1, 0},       {len - 1, 1}, {len - 1, 0},
          {len - 1, 9}, {len, 0},     {len, 1},     {len + 1, 5}, {len / 2, 3}, {len / 2, 0}, {3, 4},
          {0, 2147483647}, {2147483647, 1},
      };
      for (const auto& [offset, size] : pieces) {
        const std::string what = "length " + std::to_string(n) + " offset " + std::to_string(offset) + " size " +
                                 std::to_string(size);
        // SQLite counts from 1; its substr without a length runs to the end.
        const std::string oracle =
            lite.rows("SELECT substr(body, " + std::to_string(offset + 1) +
                      (size == 0 ? std::string() : ", " + std::to_string(size)) + ") FROM doc WHERE k = " +
                      std::to_string(n));
        EXPECT_EQ(read("doc.body", p, std::to_string(offset) + " " + std::to_string(size)) + "\n", oracle) << what;
      }
      for (const char* bad : {"-1 0", "0 -1", "-5 -5"}) {
        EXPECT_EQ(read("doc.body", p, bad), "error 389") << bad;
      }
    }
    stop();
  });
}

// Pointers that name no row of the table: each refused with 270 (the column checks first
// with their own errors), the table's values unchanged, the next good pointer still served.
TEST_F(TextPointersTest, BadPointersAreRefusedAndChangeNothing) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    make("CREATE TABLE doc (k INTEGER PRIMARY KEY, body LONG VARCHAR NULL, n INTEGER NULL)", "doc");
    make("CREATE TABLE other (k INTEGER PRIMARY KEY, body LONG VARCHAR NULL)", "other");
    std::string insert = "INSERT INTO doc VALUES ";
    for (int k = 1; k <= 40; ++k) insert += (k > 1 ? ", (" : "(") + std::to_string(k) + ", 'doc " + std::to_string(k) + "', 0)";
    ASSERT_EQ(run(insert), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("INSERT INTO other VALUES (1, 'secret of other')"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    const uint32_t doc = table_id("doc");
    const uint32_t oth = table_id("other");
    const BtreeRowId first = row_ids("doc").at(1);
    const BtreeRowId last = row_ids("doc").at(40);
    const BtreeRowId foreign = row_ids("other").at(1);
    const std::vector<uint8_t> good = pointer_of("doc", 7);
    std::set<uint32_t> doc_pages;
    for (const auto& [k, row] : row_ids("doc")) doc_pages.insert(row.page);
    for (uint32_t page : {1u, 2u}) ASSERT_EQ(doc_pages.count(page), 0u) << page;
    // A row deleted and committed, and one deleted in the open transaction.
    const std::vector<uint8_t> gone = pointer_of("doc", 39);
    ASSERT_EQ(run("DELETE FROM doc WHERE k = 39"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    const std::string before = query("SELECT k, body FROM doc ORDER BY k") + query("SELECT k, body FROM other");

    auto mk = [&](uint32_t page, uint32_t slot) { return pointer(page, slot, doc, check_of(page, doc, slot)); };
    struct Case {
      const char* what;
      std::string pointer;  // the operand as written
      uint32_t error;
    };
    std::vector<Case> cases = {
        {"NULL", "NULL", 270},
        {"a character string of 16 bytes", "'abcdefghijklmnop'", 270},
        {"an integer", "12", 270},
        {"15 bytes", literal(std::vector<uint8_t>(good.begin(), good.end() - 1)), 270},
        {"17 bytes", literal([&] { auto p = good; p.push_back(0); return p; }()), 270},
        {"no bytes", "X''", 270},
        {"the other table's pointer to its own row", literal(pointer(foreign.page, foreign.slot, oth,
                                                                     check_of(foreign.page, oth, foreign.slot))), 270},
        {"the other table's row named as this table's", literal(mk(foreign.page, foreign.slot)), 270},
        {"a check word that does not match", literal(pointer(first.page, first.slot, doc, 0x12345678)), 270},
        {"page 0", literal(mk(0, first.slot)), 270},
        {"slot 255", literal(mk(first.page, 255)), 270},
        {"a slot past the page's rows", literal(mk(last.page, 200)), 270},
        {"page 1", literal(mk(1, 0)), 270},
        {"page 2", literal(mk(2, 1)), 270},
        {"a page past the file", literal(mk(0x00FFFFF0u, 0)), 270},
        {"the last page number before the temporary file", literal(mk(0xEFFFFFFFu, 0)), 270},
        {"a page of the temporary file", literal(mk(0xF0000001u, 0)), 270},
        {"the largest page", literal(mk(0xFFFFFFFFu, 3)), 270},
        {"a deleted row", literal(gone), 270},
    };
    // Random bytes, and random pages and slots with a matching check word.
    std::mt19937 rng(20261217);
    for (int i = 0; i < 60; ++i) {
      std::vector<uint8_t> r(16);
      for (uint8_t& b : r) b = uint8_t(rng());
      cases.push_back({"random bytes", literal(r), 270});
      const uint32_t page = i % 2 == 0 ? rng() : rng() % 64 + 1;
      const uint32_t slot = rng() % 256;
      if (doc_pages.count(page) != 0) continue;  // might be a live row of the table
      cases.push_back({"a random page and slot", literal(mk(page, slot)), 270});
    }
    for (const Case& c : cases) {
      EXPECT_EQ(run("READTEXT doc.body " + c.pointer + " 0 0"), c.error) << "read, " << c.what << ": " << last_error;
      EXPECT_EQ(run("WRITETEXT doc.body " + c.pointer + " 'overwritten'"), c.error)
          << "write, " << c.what << ": " << last_error;
    }
    // A row deleted by the open transaction is no row either.
    ASSERT_EQ(run("DELETE FROM doc WHERE k = 40"), uint32_t{ERR_SUCCESS}) << last_error;
    const std::vector<uint8_t> p40 = pointer(last.page, last.slot, doc, check_of(last.page, doc, last.slot));
    EXPECT_EQ(read("doc.body", p40, "0 0"), "error 270");
    EXPECT_EQ(run("WRITETEXT doc.body " + literal(p40) + " 'x'"), 270u) << last_error;
    ASSERT_EQ(run("ROLLBACK"), uint32_t{ERR_SUCCESS}) << last_error;

    // The column is checked before the pointer.
    struct ColumnCase {
      const char* statement;
      uint32_t error;
    };
    const ColumnCase columns[] = {
        {"READTEXT doc.n ", 269},
        {"READTEXT doc.k ", 269},
        {"READTEXT doc.missing ", ERR_COLUMN_NOT_FOUND},
        {"READTEXT nosuch.body ", ERR_OBJECT_NOT_FOUND},
    };
    for (const ColumnCase& c : columns) {
      EXPECT_EQ(run(std::string(c.statement) + literal(good) + " 0 0"), c.error) << c.statement << last_error;
      std::string write = c.statement;
      write.replace(0, 8, "WRITETEXT");
      EXPECT_EQ(run(write + literal(good) + " 'x'"), c.error) << write << last_error;
    }

    // Nothing changed, and a good pointer is still served.
    EXPECT_EQ(query("SELECT k, body FROM doc ORDER BY k") + query("SELECT k, body FROM other"), before);
    EXPECT_EQ(read("doc.body", good, "0 0"), "doc 7");
    ASSERT_EQ(run("WRITETEXT doc.body " + literal(good) + " 'seven'"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(read("doc.body", good, "0 0"), "seven");
    EXPECT_EQ(read("doc.body", pointer_of("doc", 8), "0 0"), "doc 8");
    stop();
  });
}

// WRITETEXT is an UPDATE of the row: the column's check judges the new value; one it
// refuses (351) leaves the row as it was, one it accepts goes in; the other row is untouched.
TEST_F(TextPointersTest, AWriteIsJudgedByTheColumnsCheck) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    make("CREATE TABLE doc (k INTEGER PRIMARY KEY, body LONG VARCHAR NULL CHECK (LENGTH(body) < 100))", "doc");
    ASSERT_EQ(run("INSERT INTO doc VALUES (1, 'short'), (2, 'other')"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    const std::vector<uint8_t> p1 = pointer_of("doc", 1);
    struct Case {
      size_t length;
      uint32_t result;
    };
    for (const Case& c : {Case{99, ERR_SUCCESS}, Case{100, 351}, Case{5000, 351}, Case{0, ERR_SUCCESS}}) {
      const std::string before = read("doc.body", p1, "0 0");
      const std::string text = text_of(c.length, 11);
      EXPECT_EQ(run("WRITETEXT doc.body " + literal(p1) + " '" + text + "'"), c.result)
          << c.length << ": " << last_error;
      EXPECT_EQ(read("doc.body", p1, "0 0"), c.result == ERR_SUCCESS ? text : before) << c.length;
    }
    EXPECT_EQ(query("SELECT k, LENGTH(body), body FROM doc WHERE k = 2"), "2|5|other\n");
    EXPECT_EQ(query("SELECT k, LENGTH(body) FROM doc WHERE k = 1"), "1|0\n");
    stop();
  });
}

// TEXTPTR hands out the pointer of the row a query stands on, in the layout the statements
// read: each row's own pointer (also for a NULL value), taken back by WRITETEXT and
// READTEXT, a round trip of the stored value; no pointer for a column that holds no long
// value. An owner part in the column's name parses and is refused (170).
TEST_F(TextPointersTest, TextPtrHandsOutPointersTheStatementsTake) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    make("CREATE TABLE doc (k INTEGER PRIMARY KEY, body LONG VARCHAR NULL, img LONG BINARY NULL, s VARCHAR(20) NULL)",
         "doc");
    ASSERT_EQ(run("INSERT INTO doc VALUES (1, 'one', X'01', 'a'), (2, 'two', NULL, 'b'), (3, NULL, X'0303', NULL)"),
              uint32_t{ERR_SUCCESS})
        << last_error;
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    // Each row's pointer, of both long columns, as the statements would build it.
    channel_.clear();
    ASSERT_EQ(run("SELECT k, TEXTPTR(body), TEXTPTR(img), TEXTPTR(s) FROM doc ORDER BY k"), uint32_t{ERR_SUCCESS})
        << last_error;
    std::map<int64_t, std::vector<std::string>> seen;
    int64_t key = 0;
    for (const capture::Event& e : channel_.events) {
      if (e.kind == capture::Event::COLUMN && e.column == 0) key = e.number;
      if (e.kind == capture::Event::COLUMN && e.column != 0) seen[key].push_back(e.bytes);
      if (e.kind == capture::Event::NULL_COLUMN && e.column != 0) seen[key].push_back("NULL");
    }
    ASSERT_EQ(seen.size(), 3u);
    for (int64_t k = 1; k <= 3; ++k) {
      const std::vector<uint8_t> p = pointer_of("doc", k);
      const std::string expected(p.begin(), p.end());
      ASSERT_EQ(seen[k].size(), 3u) << "row " << k;
      EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(seen[k][0].data()), seen[k][0].size()),
                hex(p.data(), p.size()))
          << "body of row " << k;
      EXPECT_EQ(seen[k][1], expected) << "img of row " << k;
      EXPECT_EQ(seen[k][2], "NULL") << "short column of row " << k;
    }
    // The handed-out pointers name their rows to both statements.
    auto handed = [&](int64_t k, size_t column) {
      const std::string& b = seen[k][column];
      return "X'" + hex(reinterpret_cast<const uint8_t*>(b.data()), b.size()) + "'";
    };
    const std::string text = text_of(70000, 3);
    channel_.rows_reported = -1;
    ASSERT_EQ(run("WRITETEXT doc.body " + handed(3, 0) + " '" + text + "'"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(channel_.rows_reported, 1);
    channel_.clear();
    ASSERT_EQ(run("READTEXT doc.body " + handed(3, 0) + " 0 0"), uint32_t{ERR_SUCCESS}) << last_error;
    std::string back;
    for (const capture::Event& e : channel_.events) {
      if (e.kind == capture::Event::COLUMN) back = e.bytes;
    }
    EXPECT_EQ(back, text);
    EXPECT_EQ(query("SELECT k, LENGTH(body) FROM doc ORDER BY k"), "1|3\n2|3\n3|70000\n");
    // The pointer of one column serves the other long column of the row.
    ASSERT_EQ(run("WRITETEXT doc.img " + handed(1, 0) + " 0x0A0B0C"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(read("doc.img", pointer_of("doc", 1), "0 0"), std::string("\x0A\x0B\x0C"));
    EXPECT_EQ(read("doc.body", pointer_of("doc", 1), "0 0"), "one");
    // A pointer taken through a query that filters and joins still names its row.
    channel_.clear();
    ASSERT_EQ(run("SELECT TEXTPTR(d.body) FROM doc d, doc e WHERE d.k = e.k AND e.s = 'b'"), uint32_t{ERR_SUCCESS})
        << last_error;
    std::string joined;
    for (const capture::Event& e : channel_.events) {
      if (e.kind == capture::Event::COLUMN) joined = e.bytes;
    }
    EXPECT_EQ(joined, seen[2][0]);
    // The owner form parses and is refused with its own error, for both statements.
    const std::string p1 = literal(pointer_of("doc", 1));
    for (const char* owner : {"DBA", "nobody"}) {
      const std::string o = owner;
      for (const std::string& statement :
           {"READTEXT " + o + ".doc.body " + p1 + " 0 0", "WRITETEXT " + o + ".doc.body " + p1 + " 'x'",
            "WRITETEXT " + o + ".doc.body " + p1 + " WITH LOG 'x'"}) {
        EXPECT_EQ(run(statement), uint32_t{ERR_OWNER_PART_REFUSED}) << statement << ": " << last_error;
      }
    }
    EXPECT_EQ(read("doc.body", pointer_of("doc", 1), "0 0"), "one");
    stop();
  });
}

// READTEXT sends at most the connection's text size: a size of 0 (the rest) or one above
// the text size reads the text size's bytes from the offset; a smaller size stands; no text
// size reads as asked.
TEST_F(TextPointersTest, ReadTextKeepsToTheTextSize) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    make("CREATE TABLE doc (k INTEGER PRIMARY KEY, body LONG VARCHAR NULL)", "doc");
    const std::string text = text_of(5000, 21);
    ASSERT_EQ(run("INSERT INTO doc VALUES (1, '" + text + "')"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    const std::vector<uint8_t> p = pointer_of("doc", 1);
    struct Case {
      uint32_t text_size;
      uint32_t offset, size;
      size_t from, length;
    };
    const Case cases[] = {
        {10, 0, 0, 0, 10},      {10, 4990, 0, 4990, 10}, {10, 4995, 0, 4995, 5}, {10, 0, 3, 0, 3},
        {10, 7, 10, 7, 10},     {10, 7, 11, 7, 10},      {10, 0, 5000, 0, 10},   {1, 100, 0, 100, 1},
        {4999, 0, 0, 0, 4999},  {5000, 0, 0, 0, 5000},   {9000, 0, 0, 0, 5000},  {0, 0, 0, 0, 5000},
        {0, 12, 34, 12, 34},    {10, 5000, 0, 5000, 0},
    };
    for (const Case& c : cases) {
      const std::string what = "text size " + std::to_string(c.text_size) + " offset " + std::to_string(c.offset) +
                               " size " + std::to_string(c.size);
      channel_.text_limit = c.text_size;
      EXPECT_EQ(read("doc.body", p, std::to_string(c.offset) + " " + std::to_string(c.size)),
                text.substr(c.from, c.length))
          << what;
    }
    channel_.text_limit = 0;
    stop();
  });
}

}  // namespace
}  // namespace text_pointers_test
