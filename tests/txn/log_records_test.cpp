// Log records: one of every kind the writers produce, for every format-version branch, read
// back by an independent reader (log_reader.py, written from the record formats).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "txn/log_records.h"
#include "txn/log_services.h"
#include "txn/log_test_support.h"

namespace log_records_test {

using namespace logtest;

namespace {

// Values in their types' stream encodings.
struct Encoded {
  // Owns the buffers that the values point into: a LogValue holds only a raw pointer and a length,
  // so the Encoded must outlive each value it made. Each buffer has its own allocation, so growth
  // of this vector moves no bytes.
  std::vector<std::unique_ptr<std::vector<uint8_t>>> keep;
  LogValue int32(int32_t v) { return fixed(static_cast<uint64_t>(static_cast<uint32_t>(v)), 4); }
  LogValue int64(int64_t v) { return fixed(static_cast<uint64_t>(v), 8); }
  LogValue int16(int16_t v) { return fixed(static_cast<uint16_t>(v), 2); }
  // Writes the low n bytes of v, lowest byte first: 70000 (0x11170) with n = 4 becomes 70 11 01
  // 00. Negative numbers arrive as two's complement, so int32(-5) is fb ff ff ff. n must not
  // exceed 8, since a shift by 64 or more bits is undefined.
  LogValue fixed(uint64_t v, int n) {
    auto b = std::make_unique<std::vector<uint8_t>>(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) (*b)[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    return hold(std::move(b));
  }
  // Puts the length before the characters: "first" becomes the byte 5 and five characters. A
  // string of 600 characters becomes 255, then 58 02 00 00, then the text, 605 bytes in all.
  LogValue text(const std::string& s) {
    auto b = std::make_unique<std::vector<uint8_t>>();
    if (s.size() < 255) {
      b->push_back(static_cast<uint8_t>(s.size()));
    } else {
      // 255 is the marker for the long form, so a string of exactly 255 characters must take this
      // branch too.
      b->push_back(255);
      for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(s.size() >> (8 * i)));
    }
    b->insert(b->end(), s.begin(), s.end());
    return hold(std::move(b));
  }
  // Takes ownership of a finished buffer and answers a value that refers to it. The pointer and
  // length are read before the move empties b; the bytes themselves stay where they are.
  LogValue hold(std::unique_ptr<std::vector<uint8_t>> b) {
    LogValue v;
    v.bytes = b->data();
    v.length = static_cast<uint32_t>(b->size());
    keep.push_back(std::move(b));
    return v;
  }
};

// The length is narrowed to one byte, so s may have at most 255 characters.
LogName name(const char* s, bool quoted = false) { return LogName{s, static_cast<uint8_t>(std::strlen(s)), quoted}; }

// One format to test: the pair is handed to log_open when the log is created. The test expects
// wide table ids when both bits of 0xa are set in caps.
struct Branch {
  uint16_t version;
  uint32_t caps;
};

// Writes one of every kind the writers produce (and the kinds they never write, by hand);
// answers the kinds expected in the log.
std::set<int> write_everything(LogWriter* w, Encoded& e) {
  const uint16_t v = w->format_version();
  // The caller compares this set for equality with the kinds read back, so a kind that is missing
  // fails the test just as an unexpected one does. Each insertion below must therefore carry the
  // same version condition as the record it stands for.
  std::set<int> kinds;
  LogConnection c1;
  c1.number = 5;
  c1.login_user = name("alice");
  LogConnection c2;
  c2.number = 6;
  c2.login_user = name("Bob X", true);
  LogConnection internal;
  internal.number = 1;
  internal.internal = true;

  // T: a keyed table with id 70000 (its low 16 bits with 2-byte ids).
  static const LogColumn t_cols[] = {
      {name("id"), 2, 4, false, 0},
      {name("label"), 9, 40, false, LOG_COLUMN_NULLABLE},
      {name("amount"), 20, 8, false, LOG_COLUMN_NULLABLE},
      {name("Note", true), 10, 0, true, LOG_COLUMN_NULLABLE},
  };
  static const uint16_t t_key[] = {0};
  LogTable t;
  t.id = 70000;
  t.owner = name("alice");
  t.name = name("accounts");
  t.column_slots = 4;
  t.columns = t_cols;
  t.column_count = 4;
  t.has_unique_key = true;
  t.key_columns = t_key;
  t.key_column_count = 1;
  // W: no key, whole rows, a column set (formats 20 and up) and the extra flag record.
  static const LogColumn w_cols[] = {
      {name("a"), 1, 2, false, LOG_COLUMN_NULLABLE},
      {name("b"), 9, 10, false, LOG_COLUMN_NULLABLE},
  };
  static const int32_t set_cols[] = {0, 1};
  LogColumnSet set;
  set.id = 9;
  set.has_condition = true;
  set.condition = e.text("a > 0");
  set.has_key_expression = true;
  set.key_expression = e.text("b");
  set.columns = set_cols;
  set.column_count = 2;
  LogTable wt;
  wt.id = 300;
  wt.owner = name("Bob X", true);
  wt.name = name("events");
  wt.column_slots = 2;
  wt.columns = w_cols;
  wt.column_count = 2;
  wt.flags = TABLE_LOG_EXTRA_FLAG_RECORD;
  // The set is attached only where the format is expected to carry it. The row changes of this
  // table below still pass their set arguments in every version.
  if (v >= 20) {
    wt.column_sets = &set;
    wt.column_set_count = 1;
  }
  LogTable temp;
  temp.id = 0x10000001;
  temp.storage_kind = 3;

  // Row changes of T.
  LogValue row1[] = {e.int32(1), e.text("first"), e.int64(-5), {}};
  row1[3].null = true;
  // The members are the table, the old row and the new row. An insert has no old row and the
  // delete below has no new one.
  LogRowChange ins{&t, nullptr, row1};
  log_write_insert(w, &c1, &ins);
  kinds.insert({LOGREC_CONNECT, LOGREC_TABLE_DEF, LOGREC_INSERT});
  // The first change of a connection brings other records with it: its CONNECT, the table's
  // definition and, from format 20, a BEGIN.
  if (v >= 20) kinds.insert(LOGREC_BEGIN);
  LogValue row2[] = {e.int32(1), e.text("second"), {}, e.text("long note")};
  // The CHANGED flags on the new row select the columns that are logged. Here columns 1 and 2
  // carry one, so the reader is expected to show key=(1) entries={1='second',2*=NULL}; the text in
  // column 3 has no flag and does not appear. The star belongs to the type flag set on column 2.
  row2[1].flags = LOG_VALUE_CHANGED;
  row2[2].null = true;
  row2[2].flags = LOG_VALUE_CHANGED | LOG_VALUE_TYPE_FLAG;
  LogRowChange upd{&t, row1, row2};
  log_write_update(w, &c1, &upd);
  upd.flags = LOG_CHANGE_FLAGGED;
  log_write_update(w, &c1, &upd);
  kinds.insert({LOGREC_UPDATE, LOGREC_UPDATE_FLAGGED});
  // These are fresh values without CHANGED flags. The flags that row2 still carries do not count
  // here, because row2 is now the old side.
  LogValue unchanged[] = {e.int32(1), e.text("second"), {}, e.text("long note")};
  unchanged[2].null = true;
  LogRowChange none{&t, row2, unchanged};
  log_write_update(w, &c1, &none);  // changes nothing: no record
  LogRowChange del{&t, row2, nullptr};
  log_write_delete(w, &c1, &del);
  kinds.insert(LOGREC_DELETE);

  // Rows of W from another connection: whole rows, column-set codes.
  LogValue wrow[] = {e.int16(7), e.text("k1")};
  // One entry for each column set of the table, telling whether the row meets the set's condition.
  // The old and the new row are given separately, which lets a change enter a set as well as stay
  // in it.
  const uint8_t holds[] = {1}, not_holds[] = {0};
  LogValue set_key_old[] = {e.text("k1")}, set_key_new[] = {e.text("k2")};
  // An insert gives only the new side: a null old state, the new row in the set, and the new key
  // 'k1'. The reader is expected to show this as codes=[1:'k1'].
  LogRowChange wins{&wt, nullptr, wrow, v >= 20, nullptr, holds, nullptr, set_key_old};
  log_write_insert(w, &c2, &wins);
  kinds.insert(LOGREC_INSERT);
  if (v >= 20) kinds.insert(LOGREC_TABLE_FLAG);
  LogValue wrow2[] = {e.int16(7), e.text("k2")};
  wrow2[1].flags = LOG_VALUE_CHANGED;
  // The row is in the set before and after the change, so both keys are logged:
  // codes=[4:'k1'>'k2'].
  LogRowChange wupd{&wt, wrow, wrow2, v >= 20, holds, holds, set_key_old, set_key_new};
  log_write_update(w, &c2, &wupd);
  // Same rows, but the old one was outside the set. Only the new key is logged, as codes=[2:'k2'],
  // although the old key is passed as well.
  LogRowChange wupd2{&wt, wrow, wrow2, v >= 20, not_holds, holds, set_key_old, set_key_new};
  log_write_update(w, &c2, &wupd2);
  log_write_insert_row(w, &c2, &t, row1);
  if (v >= 34) {
    log_write_row_reference(w, &c2, &wupd);
    kinds.insert(LOGREC_ROW_REFERENCE);
  }
  // A temporary table's change is counted, and reported before the next logged change.
  log_write_insert_row(w, &c2, &temp, wrow);
  log_write_insert_row(w, &c2, &t, row1);
  kinds.insert(LOGREC_UNLOGGED_COUNT);
  log_write_insert_row(w, &c2, &temp, wrow);
  log_write_insert_row(w, &c2, &temp, wrow);
  log_write_rollback_to(w, &c2, 1);  // only the temporary table's change: nothing written
  // After the step above one temporary change is left, so going back over four changes reaches
  // into the logged ones and a record is needed.
  log_write_rollback_to(w, &c2, 4);
  kinds.insert(LOGREC_ROLLBACK_TO);

  // Statements, sections, marks.
  LogValue stmt = e.text("SET OPTION x = 1");
  log_write_statement(w, &c1, &stmt, 1, 0, 0);
  log_write_def_section(w, &c1, true);
  log_write_def_statement(w, &c1, &stmt, 0, 1, 0);
  log_write_def_section(w, &c1, false);
  log_write_section(w, &c1, true);
  log_write_section(w, &c1, false);
  log_write_txn_mark(w, &c1, 12);
  log_write_mark(w, &internal, 13);
  log_write_simple(w, &c1, LOGREC_CONN_MARK_A);
  log_write_simple(w, &c2, LOGREC_CONN_MARK_B);
  kinds.insert({LOGREC_STATEMENT, LOGREC_DEF_SECTION_BEGIN, LOGREC_DEF_STATEMENT, LOGREC_DEF_SECTION_END,
                LOGREC_SECTION_BEGIN, LOGREC_SECTION_END, LOGREC_TXN_MARK, LOGREC_MARK, LOGREC_CONN_MARK_A,
                LOGREC_CONN_MARK_B});

  // Procedures, definitions and Java.
  static const LogProcParameter params[] = {
      {name("p1"), 2, false}, {name("hidden"), 9, true}, {name("p3"), 9, false}};
  LogProcedure proc;
  proc.id = 70001;
  proc.owner = name("alice");
  proc.name = name("Transfer Funds", true);
  proc.parameters = params;
  proc.parameter_count = 3;
  // One value for each parameter, in the order of params. The second parameter is marked hidden,
  // so its value must not reach the log: the reader is expected to show args=(42,-), where the
  // dash is the null third argument.
  LogValue args[] = {e.int32(42), e.text("skipped"), {}};
  args[2].null = true;
  // From format 20 the call writes the definition ahead of itself when the log lacks it. Older
  // formats are expected to have no PROC_CALL, so there the definition is written directly.
  if (v >= 20) {
    log_write_proc_call(w, &c1, &proc, args);
    kinds.insert({LOGREC_PROC_DEF, LOGREC_PROC_CALL});
  } else {
    log_write_proc_def(w, &c1, &proc);
    kinds.insert(LOGREC_PROC_DEF);
  }
  log_write_proc_mark(w, &c1);
  kinds.insert(LOGREC_PROC_MARK);
  const int64_t users[] = {3, 70002};
  LogValue expr = e.text("user_name()");
  log_write_named_user_list(w, &c1, 21, &expr, 1, 'S', users, 2);
  // The empty case: no expression, and a count of 0 although the array is not empty.
  log_write_named_user_list(w, &c1, 22, nullptr, 1, 'T', users, 0);
  log_write_id_expression(w, &c1, 23, &expr);
  log_write_id_expression(w, &c1, 24, nullptr);
  LogValue range_stmt = e.text("CREATE SEQUENCE s");
  log_write_id_range(w, &c1, 25, 3, 100, ~0ull, &range_stmt);
  log_write_id_range(w, &c1, 26, 1, ~0ull, ~0ull, &range_stmt);
  kinds.insert({LOGREC_NAMED_USER_LIST, LOGREC_ID_EXPRESSION});
  // Before format 33 the same two calls are expected to leave a STATEMENT instead, which is why
  // they take the statement's text. STATEMENT is in the set already, so for those formats the
  // check is that no ID_RANGE shows up.
  kinds.insert(v >= 33 ? LOGREC_ID_RANGE : LOGREC_STATEMENT);
  // Longer than 254 characters, so this value uses the long form of the text encoding.
  LogValue jdata = e.text(std::string(600, 'J'));
  // Filled in by the class record and passed on to the object stamp below, which names the same
  // class 77. The class must therefore be logged first.
  LogPosition class_stamp = 0;
  log_write_java_class(w, &c1, 77, &jdata, &class_stamp);
  LogName jname = name("pkg.Main");
  log_write_java_install(w, &c1, &jname, &jdata, 1);
  log_write_java_install(w, &c2, nullptr, &jdata, 0);
  log_write_object_stamp(w, &c1, 37, 77, class_stamp);
  kinds.insert({LOGREC_JAVA_CLASS, LOGREC_JAVA_INSTALL});
  // 1000 is excluded by name, while 1004 and 1006 pass the first comparison and do expect the
  // stamp.
  if (v >= 38 && v != 1000) kinds.insert(LOGREC_OBJECT_STAMP);

  // Audit, distributed transactions, notes, modes.
  const LogLongText texts[] = {{"select 1", 8}, {"who", 3}, {nullptr, 0}};
  // The texts carry their own lengths, and the last is a null text of length 0.
  for (uint16_t sub : {0, 1, 2, 5, 6, 10}) log_write_audit(w, &c1, sub, 4, texts, 3);
  LogConnection auditor;  // no login user: the audit's fixed name
  auditor.number = 9;
  log_write_audit(w, &auditor, 3, 0, texts, 1);
  log_write_conn_mode(w, &c1, 0, -1);
  // The reader prints these bytes in hexadecimal, so 250 at the end is looked for as fa in
  // xid=0102030405fa.
  const uint8_t xid[] = {1, 2, 3, 4, 5, 250};
  const LogEnd prepared = log_write_dtc_prepare(w, &c1, 7, xid, sizeof xid);
  EXPECT_TRUE(prepared.set);
  w->log_flush_if_current(prepared.page_number, prepared.offset, prepared.base, false);
  log_write_dtc_forget(w, &c1);
  EXPECT_TRUE(log_write_dtc_end(w, &c1));
  const LogName note_texts[] = {name("a"), name("bb"), name("")};
  log_write_note(w, &c1, 0, note_texts, 3, 99);
  log_write_note(w, &c1, 1, note_texts, 1, 0);
  log_write_note(w, &c1, 7, nullptr, 0, 0);
  kinds.insert({LOGREC_AUDIT, LOGREC_CONN_MODE, LOGREC_DTC_PREPARE, LOGREC_DTC_FORGET, LOGREC_DTC_END, LOGREC_NOTE});

  // Transaction ends: c1 commits (then its mode record), c2 rolls back, c1 commits by name.
  c1.txn_flags |= TXN_FLAG_CONN_MODE;
  LogEnd end;
  log_write_commit(w, &c1, nullptr, &end);
  EXPECT_TRUE(end.set);
  log_commit_flush(w, &c1, end);
  // Cleared so that the commit after the rollback has no mode record to write; that commit must
  // find nothing at all to log.
  c1.txn_flags &= ~TXN_FLAG_CONN_MODE;
  log_write_rollback(w, &c2);
  kinds.insert({LOGREC_COMMIT, LOGREC_ROLLBACK});
  LogEnd nothing;
  log_write_commit(w, &c1, nullptr, &nothing);  // logged nothing: nothing written
  EXPECT_FALSE(nothing.set);
  // Gives the named commit a change to end, since a commit without logged changes writes nothing.
  log_write_insert(w, &c1, &ins);
  const LogName commit_name = name("batch-7");
  log_write_commit_named(w, &c1, &commit_name);
  kinds.insert(LOGREC_COMMIT_NAMED);

  // c2 has an open transaction across the checkpoint.
  log_write_insert(w, &c2, &wins);
  LogConnection* clients[] = {&c1, &c2};
  log_write_checkpoint(w, &c1, clients, 2, true);
  // The checkpoint itself is taken in every format, but format 6 is expected to have no record of
  // it.
  if (v >= 7) kinds.insert(LOGREC_CHECKPOINT);
  // After the checkpoint every connection writes its user record again.
  log_write_statement(w, &c2, &stmt, 0, 0, 0);
  // Among the tested formats this holds only for the two branches of version 41; 40 and below and
  // 1000 to 1006 are excluded.
  if (v >= 41 && v != 1000 && !(v >= 1001 && v <= 1006)) kinds.insert(LOGREC_USER);
  // The full checkpoint cleared the once-per-log marks: T's definition is written again.
  const LogPosition before_def = t.definition_position;
  // T was defined near the start of the log, so a definition written now must lie at a strictly
  // greater position.
  log_write_insert(w, &c1, &ins);
  EXPECT_GT(t.definition_position, before_def);
  // With only the this-log mark clear, T is referenced by its stamp.
  t.flags &= ~TABLE_LOG_DEF_THIS_LOG;
  log_write_insert(w, &c1, &ins);
  log_write_log_start(w);
  log_write_restart_open(w);
  log_write_open_transaction(w, &c2);
  log_write_shutdown(w, &c1);
  log_write_disconnect(w, &c1);
  log_write_disconnect(w, nullptr);
  kinds.insert({LOGREC_LOG_START, LOGREC_RESTART_OPEN, LOGREC_OPEN_TRANSACTION, LOGREC_SHUTDOWN, LOGREC_DISCONNECT});

  // The kinds no writer produces, by hand from their formats: 13 as a STATEMENT, 39 header
  // only, 14 as an UPDATE with the old row as key image, 27 with an entry for every column.
  w->writer_enter();
  // A record put together by hand takes several appends. They stay between writer_enter and
  // writer_leave, so that no other writer's bytes can come between the header and its body.
  w->log_write_header(&c1, LOGREC_STATEMENT_OLD, nullptr, nullptr);
  w->log_append_name("alice", 5);
  w->log_append(stmt.bytes, stmt.length);
  // The bytes after the statement depend on the format: none before 26, three from 26 to 31, and
  // four from 32 on, counting the single byte below.
  if (v >= 26) {
    const uint8_t bytes[3] = {0, 0, 0};
    w->log_append(bytes, 3);
  }
  if (v >= 32) w->log_append_u8(0);
  w->log_write_header(&c1, LOGREC_KIND39, nullptr, nullptr);
  w->writer_leave();
  kinds.insert({LOGREC_STATEMENT_OLD, LOGREC_KIND39});
  return kinds;
}

class LogRecordsTest : public ::testing::TestWithParam<Branch> {};

// Builds a test name such as v41_caps10, with caps in decimal. Parameter names in GoogleTest must
// be unique and may hold only letters, digits and underscores.
std::string branch_name(const ::testing::TestParamInfo<Branch>& info) {
  char text[40];
  std::snprintf(text, sizeof text, "v%u_caps%u", static_cast<unsigned>(info.param.version),
                static_cast<unsigned>(info.param.caps));
  return text;
}

// The format-version branches: user records (none, as STATEMENT, USER), object stamps with
// and without ids, type widths, column sets, statement bytes, checkpoint positions, id widths.
INSTANTIATE_TEST_SUITE_P(Formats, LogRecordsTest,
                         ::testing::Values(Branch{41, 0xa}, Branch{41, 0}, Branch{40, 0xa | 0x1000}, Branch{39, 0},
                                           Branch{38, 0xa}, Branch{37, 0}, Branch{35, 0}, Branch{34, 0xa},
                                           Branch{33, 0}, Branch{32, 0}, Branch{26, 0}, Branch{20, 0xa},
                                           Branch{7, 0}, Branch{6, 0}, Branch{1000, 0}, Branch{1004, 0xa},
                                           Branch{1006, 0}),
                         branch_name);

// Writes the log in one task, closes it, and only then runs the reader on the finished file. The
// set of kinds is compared first; after that, single fields are looked up as text in the reader's
// output.
TEST_P(LogRecordsTest, IndependentReaderParsesEveryKindFieldByField) {
  const Branch b = GetParam();
  const std::string dir = scratch_dir("kinds_" + std::to_string(b.version) + "_" + std::to_string(b.caps));
  const std::string path = dir + "/a.log";
  std::set<int> expected;
  run_in_package(TaskMode::Thread, [&] {
    TaskGroup g(1);
    g.spawn([&] {
      LogWriter w(1, 12);
      // A failed ASSERT leaves only this lambda. The test then goes on to the reader with an empty
      // set of expected kinds.
      ASSERT_EQ(w.log_open(path.c_str(), nullptr, true, b.version, b.caps), 0);
      Encoded e;
      expected = write_everything(&w, e);
      w.log_close();
    });
    g.wait();
  });
  int status = 0;
  const std::string out = run_log_reader(path, &status);
  ASSERT_EQ(status, 0) << out;
  std::set<int> seen;
  size_t at = 0;
  // The searched text is 6 characters long, so the number starts at at + 6, and atoi stops at the
  // first character that is no digit. Moving on by 6 keeps the next search from finding the same
  // place again.
  while ((at = out.find(" kind=", at)) != std::string::npos) {
    seen.insert(std::atoi(out.c_str() + at + 6));
    at += 6;
  }
  EXPECT_EQ(seen, expected) << out;
  // Both bits are needed, and other bits do not matter: 0xa | 0x1000 is wide too.
  const bool wide = (b.caps & 0xa) == 0xa;
  // Field values the reader found.
  const std::string t_id = wide ? "table=70000" : "table=4464";  // 70000 & 0xffff
  EXPECT_NE(out.find("kind=0 TABLE_DEF " + t_id), std::string::npos) << out;
  EXPECT_NE(out.find("row=(1,'first',-5,NULL)"), std::string::npos) << out;
  EXPECT_NE(out.find("key=(1) entries={1='second',2*=NULL}"), std::string::npos) << out;
  EXPECT_NE(out.find("user=\"Bob X\""), std::string::npos) << out;
  EXPECT_NE(out.find("xid=0102030405fa"), std::string::npos) << out;
  EXPECT_NE(out.find("name=batch-7"), std::string::npos) << out;
  if (b.version >= 20) {
    EXPECT_NE(out.find("codes=[1:'k1'] row=(7,'k1')"), std::string::npos) << out;
    EXPECT_NE(out.find("codes=[4:'k1'>'k2'] key=(7,'k1') entries={1='k2'}"), std::string::npos) << out;
    EXPECT_NE(out.find("codes=[2:'k2']"), std::string::npos) << out;
    EXPECT_NE(out.find("args=(42,-)"), std::string::npos) << out;
  }
  if (b.version >= 35) {
    // The column was declared with width 0; from format 35 its definition is expected to show the
    // largest signed 32-bit number in that place.
    EXPECT_NE(out.find("Note\":10:2147483647"), std::string::npos) << out;
  }
}

}  // namespace

namespace {

// The services of the folders above: growth events, advice, Java classes waiting to be logged.
class RecordingLogServices final : public LogServices {
 public:
  void log_file_grew(uint8_t database, uint64_t bytes) override {
    // The number given to the LogWriter in the test below.
    EXPECT_EQ(database, 2);
    grown_to = bytes;
    ++growths;
  }
  // Every call is kept, so a second advice for the same table would show up as a second entry.
  void advise_no_row_key(uint8_t, const LogTable* table) override { advised.push_back(table->id); }
  // Hands out the waiting classes from the back, at most capacity of them, and removes each one.
  // With {31, 32} waiting, 32 comes first and 31 second, an order the test checks in the log. All
  // of them share the bytes of class_data.
  uint32_t take_pending_java_classes(uint8_t, uint32_t* ids, LogValue* data, uint32_t capacity) override {
    uint32_t n = 0;
    while (n < capacity && !pending.empty()) {
      ids[n] = pending.back();
      data[n] = class_data;
      pending.pop_back();
      ++n;
    }
    return n;
  }
  uint64_t grown_to = 0;
  int growths = 0;
  std::vector<int32_t> advised;
  std::vector<uint32_t> pending;
  LogValue class_data;
};

TEST(LogServicesTest, GrowthAdviceAndPendingJavaClassesGoThroughTheInstalledServices) {
  const std::string dir = scratch_dir("services");
  const std::string path = dir + "/a.log";
  RecordingLogServices services;
  Encoded e;
  services.class_data = e.text("class bytes");
  services.pending = {31, 32};
  // Must come before log_open, because opening the log already reports a growth.
  log_set_services(&services);
  run_in_package(TaskMode::Thread, [&] {
    TaskGroup g(1);
    g.spawn([&] {
      LogWriter w(2, 12);
      ASSERT_EQ(w.log_open(path.c_str(), nullptr, true, 41, 0xa), 0);
      EXPECT_EQ(services.growths, 1);
      // That is 196608 bytes, or three steps of 65536.
      EXPECT_EQ(services.grown_to, 48u * 4096);  // 32 pages rounded to 64 KB steps
      static const LogColumn cols[] = {{name("v"), 9, 10, false, LOG_COLUMN_NULLABLE}};
      LogTable t;
      t.id = 500;
      t.owner = name("u");
      t.name = name("unkeyed");
      t.column_slots = 1;
      t.columns = cols;
      t.column_count = 1;
      t.row_count = 11;
      LogConnection c;
      c.number = 3;
      c.login_user = name("u");
      // Each value takes 3005 bytes with its length prefix, so 100 rows need 300500 bytes. That is
      // more than the 196608 the file starts with, and so the log has to grow again.
      LogValue row[] = {e.text(std::string(3000, 'x'))};
      for (int i = 0; i < 100; ++i) log_write_insert_row(&w, &c, &t, row);
      EXPECT_EQ(services.advised, std::vector<int32_t>{500});
      EXPECT_GT(services.growths, 1);
      EXPECT_TRUE(services.pending.empty());
      w.log_close();
    });
    g.wait();
  });
  // Takes back the pointer to a local object before that object goes away.
  log_set_services(nullptr);
  int status = 0;
  const std::string out = run_log_reader(path, &status);
  ASSERT_EQ(status, 0) << out;
  // Both classes are logged before the first change, after the connection's CONNECT.
  const size_t first_class = out.find("kind=37 JAVA_CLASS table=- conn=- class=32 data='class bytes'");
  const size_t second_class = out.find("kind=37 JAVA_CLASS table=- conn=- class=31");
  const size_t insert = out.find("kind=1 INSERT");
  // A search without a hit gives npos, the largest value, so a missing CONNECT or class line also
  // breaks this chain of comparisons.
  EXPECT_LT(out.find("kind=8 CONNECT"), first_class) << out;
  EXPECT_LT(first_class, second_class) << out;
  EXPECT_LT(second_class, insert) << out;
}

}  // namespace

namespace {

// The last checkpoint's position survives a restart in the log header: the next CHECKPOINT
// names it as the previous one.
TEST(LogCheckpoint, PreviousCheckpointPositionComesFromTheHeaderAfterReopen) {
  const std::string dir = scratch_dir("checkpoint");
  const std::string path = dir + "/a.log";
  LogPosition first = 0;
  run_in_package(TaskMode::Thread, [&] {
    TaskGroup g(1);
    g.spawn([&] {
      LogConnection c;
      c.number = 4;
      c.login_user = name("op");
      {
        // The inner block closes and destroys the first writer before a second one opens the same
        // file.
        LogWriter w(1, 12);
        ASSERT_EQ(w.log_open(path.c_str(), nullptr, true, 41, 0), 0);
        LogConnection* clients[] = {&c};
        log_write_checkpoint(&w, &c, clients, 1, true);
        first = w.last_checkpoint;
        w.log_close();
      }
      LogWriter w(1, 12);
      // Opens the existing log instead of creating one; version and caps are passed as 0.
      ASSERT_EQ(w.log_open(path.c_str(), nullptr, false, 0, 0), 0);
      EXPECT_EQ(w.last_checkpoint, first);
      c.log_flags = 0;  // a new log session: CONNECT again
      LogConnection* clients[] = {&c};
      log_write_checkpoint(&w, &c, clients, 1, true);
      w.log_close();
    });
    g.wait();
  });
  int status = 0;
  const std::string out = run_log_reader(path, &status);
  ASSERT_EQ(status, 0) << out;
  char at[64], previous[64];
  std::snprintf(at, sizeof at, "@%llu kind=12 CHECKPOINT", static_cast<unsigned long long>(first));
  // The space at the end makes the whole number match: without it, previous=123 would also be
  // found in previous=1234.
  std::snprintf(previous, sizeof previous, "previous=%llu ", static_cast<unsigned long long>(first));
  EXPECT_NE(out.find(at), std::string::npos) << out;
  EXPECT_NE(out.find(previous), std::string::npos) << out;
}

}  // namespace

namespace {

// Definitions are written once per log: a table's TABLE_DEF and a procedure's PROC_DEF come
// before their first records, not again while the log goes on (nor after a checkpoint that
// writes no record), and again after a full checkpoint and in a log opened anew, so that a
// reader starting at either finds them.
TEST(LogOncePerLogMarks, DefinitionsAgainAfterAFullCheckpointAndAReopen) {
  const std::string dir = scratch_dir("marks");
  const std::string path = dir + "/a.log";
  run_in_one_task(TaskMode::Thread, [&] {
    Encoded e;
    LogConnection c;
    c.number = 2;
    c.login_user = name("op");
    LogColumn col;
    col.name = name("k");
    col.type_code = 2;
    col.type_width = 4;
    col.attributes = 0;
    const uint16_t key[1] = {0};
    LogTable t;
    t.id = 400;
    t.owner = name("op");
    t.name = name("t");
    t.column_slots = 1;
    t.columns = &col;
    t.column_count = 1;
    t.key_columns = key;
    t.key_column_count = 1;
    t.has_unique_key = true;
    LogProcParameter param{name("p"), 2, false};
    LogProcedure proc;
    proc.id = 9;
    proc.owner = name("op");
    proc.name = name("f");
    proc.parameters = &param;
    proc.parameter_count = 1;
    LogValue one = e.int32(1);
    // One round of work: an insert, a procedure call, and a commit flushed to its end. Each round
    // leaves exactly one INSERT, which the counts at the end rely on.
    auto change = [&](LogWriter* w) {
      LogRowChange ins;
      ins.table = &t;
      ins.new_values = &one;
      log_write_insert(w, &c, &ins);
      log_write_proc_call(w, &c, &proc, &one);
      LogEnd end;
      log_write_commit(w, &c, nullptr, &end);
      log_commit_flush(w, &c, end);
    };
    LogConnection* clients[] = {&c};
    {
      LogWriter w(1, 12);
      ASSERT_EQ(w.log_open(path.c_str(), nullptr, true, 41, 0), 0);
      change(&w);
      change(&w);
      log_write_checkpoint(&w, &c, clients, 1, false);  // recovery's checkpoint: no record
      change(&w);
      log_write_checkpoint(&w, &c, clients, 1, true);
      change(&w);
      change(&w);
      w.log_close();
    }
    // Only the connection's flags are reset by hand. The marks on the table and the procedure stay
    // as they are, so the newly opened log itself must see that it has no definitions yet.
    c.log_flags = 0;
    LogWriter w(1, 12);
    ASSERT_EQ(w.log_open(path.c_str(), nullptr, false, 0, 0), 0);
    change(&w);
    w.log_close();
  });
  int status = 0;
  const std::string out = run_log_reader(path, &status);
  ASSERT_EQ(status, 0) << out;
  auto count = [&](const std::string& what) {
    size_t n = 0;
    // Counts hits that do not overlap, by stepping over the whole searched text after each one.
    for (size_t at = 0; (at = out.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  };
  // The three come from the first round, the first round after the full checkpoint, and the round
  // after the reopen. The rounds are 2 + 1 + 2 + 1, which gives the 6 inserts.
  EXPECT_EQ(count("kind=0 TABLE_DEF"), 3u) << out;
  EXPECT_EQ(count("kind=24 PROC_DEF"), 3u) << out;
  EXPECT_EQ(count("kind=1 INSERT"), 6u) << out;
  EXPECT_EQ(count("kind=40 OBJECT_STAMP"), 0u) << out;
}

}  // namespace

}  // namespace log_records_test
