// Log replay (see log_replay.h).
#include "txn/log_replay.h"

#include <cstring>
#include <string>
#include <unordered_map>

#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/service_unavailable.h"
#include "txn/distributed_transactions.h"
#include "txn/txn_end.h"
#include "txn/undo_log.h"

// ---- services ----------------------------------------------------------------------------

TxnConnection* ReplayServices::connection(uint16_t) {
  // The null that follows this report is what log_replay tests for: it raises
  // CHECK_REPLAY_NO_CONNECTION rather than run a handler without a connection.
  service_unavailable("replay_connection");
  return nullptr;
}
void ReplayServices::end_connection(TxnConnection*) { service_unavailable("replay_end_connection"); }
void ReplayServices::end_all_connections() { service_unavailable("replay_end_all_connections"); }
bool ReplayServices::table_defined(int32_t) {
  service_unavailable("replay_table_defined");
  return false;
}
ReplayApply ReplayServices::apply_row(TxnConnection*, const ReplayRowChange&) {
  // FAILED by itself does not stop replay: the handler just returns, and the loop breaks only on a
  // pending error. An implementation that answers FAILED must therefore leave an error pending.
  service_unavailable("replay_apply_row");
  return ReplayApply::FAILED;
}
void ReplayServices::commit_name(TxnConnection*, const uint8_t*, uint32_t) { service_unavailable("replay_commit_name"); }
void ReplayServices::recompute_next_table_id() { service_unavailable("replay_recompute_next_table_id"); }

void ReplayStatementServices::execute(TxnConnection*, const LogName&, const uint8_t*, uint32_t) {
  service_unavailable("replay_execute_statement");
}
void ReplayStatementServices::apply_id_range(TxnConnection*, int64_t, uint8_t, const uint64_t*, const uint64_t*) {
  service_unavailable("replay_apply_id_range");
}
int32_t ReplayStatementServices::procedure_parameter_types(int32_t, uint16_t*, uint32_t) {
  service_unavailable("replay_procedure_parameter_types");
  // h_proc_call takes a negative count as "types not known" and gives up on the record, whose
  // parameter values cannot be delimited without them.
  return -1;
}
void ReplayStatementServices::java_class(int32_t) { service_unavailable("replay_java_class"); }
void ReplayStatementServices::java_install(TxnConnection*, const LogName&, const uint8_t*, uint32_t) {
  service_unavailable("replay_java_install");
}
void ReplayStatementServices::java_refresh() { service_unavailable("replay_java_refresh"); }

namespace {

// Stand in while no services are set, so the two getters below do not answer null.
ReplayServices g_log_replay_unavailable;
ReplayStatementServices g_statements_unavailable;
ReplayServices* g_log_replay_services = nullptr;
ReplayStatementServices* g_statement_services = nullptr;

// The reader as the byte stream the table cursors read values from; `ended` once a read
// met the end of the log (the record being read is then not applied).
class ReplayStream final : public ByteStream {
 public:
  explicit ReplayStream(LogReader* reader) : reader_(reader) {}
  // Answers 1 only when all n bytes were read. The end is sticky: after one failed read the later
  // ones fail without touching the reader, so a handler may read several fields in a row and test
  // ended() once, before it acts on them.
  int read(void* bytes, size_t n) override {
    if (ended || !reader_->read_bytes(bytes, n)) {
      ended = true;
      return 0;
    }
    return 1;
  }
  // Replay only consumes the log, so a write through the ByteStream interface is a programming
  // error and ends in a fatal internal error.
  void write(const void*, size_t) override { fatal_internal_error(CHECK_REPLAY_RECORD_FAILED, "write to the replay stream"); }
  void write_counted(const void*, size_t) override {
    fatal_internal_error(CHECK_REPLAY_RECORD_FAILED, "write to the replay stream");
  }
  bool ended = false;

 private:
  LogReader* reader_;
};

// The state of one log_replay call, handed to each handler. Records carry no length: a handler has
// to consume its body to the last byte, because the next record's type byte follows directly.
struct Replay {
  LogReader* reader = nullptr;
  ReplayStream* in = nullptr;
  ReplayServices* services = nullptr;
  ReplayStatementServices* statements = nullptr;
  // Taken from the log's header; the version decides which fields a body has, the capabilities how
  // wide its ids are.
  uint16_t version = 0;
  uint32_t capabilities = 0;
  // 0 while the log is good. Reaching the end of the log leaves it 0; bad_log sets it.
  int32_t status = 0;
  // The kind of the last complete record, -1 before the first; used to spot a ROLLBACK right after
  // a JAVA_INSTALL.
  int previous_kind = -1;
  uint32_t open_across_restart = 0;
  // Set by a record that ended connections (DISCONNECT, a cut CONNECT, LOG_START and
  // SHUTDOWN): the current connection may be freed and is looked up again.
  bool connections_ended = false;
  // Shapes of the tables defined in the replayed part, by id and by the definition's position
  // (OBJECT_STAMP names a definition by it); procedure parameter types likewise.
  std::unordered_map<int32_t, ReplayTable> tables;
  // Keyed by the position of the record's type byte, which h_object_stamp looks up. It keeps older
  // shapes of a table too, where `tables` holds just the current one.
  std::unordered_map<LogPosition, ReplayTable> table_stamps;
  std::unordered_map<int32_t, std::vector<uint16_t>> procedures;
  LogPosition record_position = 0;
  // Reused by the handlers for texts. A LogName from user_name points into the string it was read
  // to, so a name still needed after the next read must have a string of its own.
  std::string scratch;
  std::string scratch2;

  bool wide_ids() const { return (capabilities & LOG_CAP_WIDE_IDS) == LOG_CAP_WIDE_IDS; }
  bool ended() const { return in->ended; }
  // The fixed-width readers report no failure themselves: the value counts only while ended() is
  // false.
  uint8_t u8() {
    uint8_t v = 0;
    in->read(&v, 1);
    return v;
  }
  uint16_t u16() {
    uint8_t b[2] = {};
    in->read(b, 2);
    return log_get16(b);
  }
  uint32_t u32() {
    uint8_t b[4] = {};
    in->read(b, 4);
    return log_get32(b);
  }
  uint64_t u64() {
    uint8_t b[8] = {};
    in->read(b, 8);
    return log_get64(b);
  }
  // An id of the log's id width; all-ones reads as -1.
  int64_t id() {
    // Both widths map their all-ones value to -1, so list terminators are tested the same way:
    // 0xffff in a narrow log and 0xffffffff in a wide one. In a wide log 0xffff is the plain id
    // 65535.
    if (wide_ids()) {
      const uint32_t v = u32();
      return v == 0xffffffffu ? -1 : static_cast<int64_t>(v);
    }
    const uint16_t v = u16();
    return v == 0xffff ? -1 : static_cast<int64_t>(v);
  }
  void skip(uint32_t n) {
    uint8_t buffer[256];
    while (n > 0 && !ended()) {
      // Reads through a small buffer: 600 bytes go as 256, 256 and 88.
      const uint32_t take = n < sizeof buffer ? n : static_cast<uint32_t>(sizeof buffer);
      in->read(buffer, take);
      n -= take;
    }
  }
  // Grows only with bytes actually read: a damaged length meets the end of the log instead
  // of allocating what it claims.
  void bytes(std::string* out, uint32_t n) {
    out->clear();
    char chunk[4096];
    while (n > 0 && !ended()) {
      // Takes at most 4096 bytes a turn: 10000 bytes arrive as 4096, 4096 and 1808. When a chunk
      // fails, the output keeps the chunks before it, so its size can be below n.
      const uint32_t take = n < sizeof chunk ? n : static_cast<uint32_t>(sizeof chunk);
      if (!in->read(chunk, take)) return;
      out->append(chunk, take);
      n -= take;
    }
  }
  // A user name (bit 7 of the length byte: quoted).
  LogName user_name(std::string* text) {
    // A byte of 0x85 means five characters and quoted. The returned name borrows the text from
    // *text and is valid until that string changes.
    const uint8_t b = u8();
    bytes(text, b & 0x7f);
    LogName name;
    name.text = text->data();
    name.length = static_cast<uint8_t>(text->size());  // shorter when the log ended inside it
    name.quoted = (b & 0x80) != 0;
    return name;
  }
  // Here the whole byte is the length, up to 255, with no quoting bit.
  void counted(std::string* out) { bytes(out, u8()); }
  // A character value in its stream encoding: a length byte below 255, or 255 and a u32.
  void string_value(std::string* out) {
    uint32_t n = u8();
    // 255 is the marker and cannot be a short length: a value of 254 bytes needs one length byte,
    // one of 255 bytes the marker and then 255 as a u32.
    if (n == 255) n = u32();
    bytes(out, n);
  }
  uint32_t time_stamp() { return u32(); }
  // Null when no definition or stamp of the table has been replayed. The pointer goes into the map
  // and holds until that table's entry is removed; a new definition changes the shape behind it.
  const ReplayTable* shape(int32_t table) const {
    auto it = tables.find(table);
    return it == tables.end() ? nullptr : &it->second;
  }
  void bad_log() {
    // Marking the stream as ended as well makes the read loops stop and the handlers' ended()
    // tests return, so nothing is applied after the damage. The status is what tells this from an
    // ordinary end of the log.
    status = LOG_REPLAY_BAD_LOG;
    in->ended = true;
  }
};

using Handler = void (*)(Replay* r, TxnConnection* c, int32_t table);

// ---- bodies that are read and not applied --------------------------------------------------

void h_nothing(Replay*, TxnConnection*, int32_t) {}
// Even values replay has no use for must be read, or the next type byte would be taken from the
// middle of this body.
void h_time(Replay* r, TxnConnection*, int32_t) { r->time_stamp(); }
void h_id_value(Replay* r, TxnConnection*, int32_t) { r->id(); }
void h_checkpoint(Replay* r, TxnConnection*, int32_t) {
  r->time_stamp();
  // Two more 64-bit values exist from format 38 on, but not in format 1000.
  if (r->version >= 38 && r->version != 1000) {
    r->u64();
    r->u64();
  }
}

// ---- definitions ---------------------------------------------------------------------------

void h_table_def(Replay* r, TxnConnection*, int32_t table) {
  // The shape is built in a local and stored only once the whole record was read and its table is
  // known, so a cut definition leaves the earlier one in force.
  ReplayTable t;
  t.id = table;
  r->user_name(&r->scratch);
  r->user_name(&r->scratch);
  const int64_t slots = r->id();
  for (int64_t i = 0; i < slots && !r->ended(); ++i) {
    ReplayColumn col;
    r->user_name(&r->scratch);
    col.type_code = r->u16();
    // Formats before 35 have no width field.
    if (r->version >= 35) col.width = r->u32();
    col.attributes = r->u8();
    t.columns.push_back(col);
  }
  const int64_t keys = r->id();
  for (int64_t i = 0; i < keys && !r->ended(); ++i) {
    const int64_t k = r->id();
    // Key columns are indexes into the columns just read: with three columns 0 to 2 pass, and 3 or
    // the all-ones id makes the log a bad one.
    if (k < 0 || k >= static_cast<int64_t>(t.columns.size())) return r->bad_log();
    t.key.push_back(static_cast<int32_t>(k));
  }
  if (r->version >= 20) {
    for (;;) {
      // The list of column sets has no count; an all-ones id closes it.
      const int64_t set = r->id();
      if (set == -1 || r->ended()) break;
      ReplayColumnSet s;
      s.id = static_cast<int32_t>(set);
      // A presence byte precedes the condition's text. Only the presence of a key expression is
      // kept, since it decides whether row changes carry key values for this set.
      if (r->u8()) r->string_value(&r->scratch);
      if (r->u8()) {
        s.has_key_expression = true;
        r->string_value(&r->scratch);
      }
      // The set's column ids, up to their own all-ones terminator, are read and dropped.
      while (r->id() != -1 && !r->ended()) {
      }
      t.sets.push_back(s);
    }
  }
  if (r->ended()) return;
  // A definition of a table the database does not hold: the log is not this database's.
  if (!r->services->table_defined(table)) return r->bad_log();
  // Copied here first, because the next line moves the shape out of `t`.
  r->table_stamps[r->record_position] = t;
  r->tables[table] = std::move(t);
}

void h_object_stamp(Replay* r, TxnConnection*, int32_t table) {
  r->u16();
  const uint64_t stamp = r->u64();
  uint8_t object_kind = LOGREC_TABLE_DEF;
  // The object kind and id are in the body only for formats 39 to 999 and from 1005 on. In the
  // others the stamp is taken as a table's, the default set above.
  if (!(r->version <= 38 || (r->version >= 1000 && r->version <= 1004))) {
    object_kind = r->u8();
    r->u32();
  }
  if (r->ended() || object_kind != LOGREC_TABLE_DEF) return;
  auto it = r->table_stamps.find(stamp);
  // Makes the definition written at that position the table's current shape again. An unknown
  // stamp leaves the current shape as it is.
  if (it != r->table_stamps.end()) r->tables[table] = it->second;
}

// ---- row changes -----------------------------------------------------------------------------

// The column-set codes of a row change, read and dropped.
void skip_set_codes(Replay* r, const ReplayTable* t, bool update) {
  // Without a shape the number of sets is unknown, so nothing is read here; the service receives
  // the null shape in its change.
  if (t == nullptr) return;
  for (const ReplayColumnSet& s : t->sets) {
    const uint8_t code = r->u8();
    // Inserts and deletes use codes 0 and 1, the update kinds 0 to 4.
    if (code > (update ? 4 : 1)) return r->bad_log();
    if (!s.has_key_expression) continue;
    // Codes 1 to 3 carry one key value, 4 carries two and 0 none. An update of a table with two
    // keyed sets and the codes 0 and 4 reads code, code, value, value.
    if (code == 1 || code == 2 || code == 3) r->string_value(&r->scratch);
    if (code == 4) {
      r->string_value(&r->scratch);
      r->string_value(&r->scratch);
    }
  }
}

void apply_row(Replay* r, TxnConnection* c, int32_t table, LogRecordKind kind) {
  const ReplayTable* t = r->shape(table);
  // UPDATE_ALL is the one row kind read without column-set codes.
  if (kind != LOGREC_UPDATE_ALL) {
    const bool update = kind != LOGREC_INSERT && kind != LOGREC_DELETE;
    skip_set_codes(r, t, update);
  }
  if (r->ended()) return;
  ReplayRowChange change;
  change.kind = kind;
  change.table = table;
  change.shape = t;
  // The column values are still unread: the service takes them from this stream and must stop
  // exactly at the end of the record, where the loop expects the next type byte.
  change.body = r->in;
  switch (r->services->apply_row(c, change)) {
    case ReplayApply::APPLIED:
    case ReplayApply::FAILED:  // the pending error makes the log a bad one
      return;
    case ReplayApply::CUT:
      // A row cut by the end of the log is an ordinary end: the status stays 0 and the log's end
      // is put before this record. NOT_FOUND, in contrast, makes the log a bad one.
      r->in->ended = true;
      return;
    case ReplayApply::NOT_FOUND:
      return r->bad_log();
  }
}

void h_insert(Replay* r, TxnConnection* c, int32_t table) { apply_row(r, c, table, LOGREC_INSERT); }
void h_update(Replay* r, TxnConnection* c, int32_t table) { apply_row(r, c, table, LOGREC_UPDATE); }
void h_update_flagged(Replay* r, TxnConnection* c, int32_t table) { apply_row(r, c, table, LOGREC_UPDATE_FLAGGED); }
void h_delete(Replay* r, TxnConnection* c, int32_t table) { apply_row(r, c, table, LOGREC_DELETE); }
void h_update_by_row(Replay* r, TxnConnection* c, int32_t table) { apply_row(r, c, table, LOGREC_UPDATE_BY_ROW); }
void h_update_all(Replay* r, TxnConnection* c, int32_t table) { apply_row(r, c, table, LOGREC_UPDATE_ALL); }
void h_row_reference(Replay* r, TxnConnection* c, int32_t table) { apply_row(r, c, table, LOGREC_ROW_REFERENCE); }

// ---- statements ------------------------------------------------------------------------------

void h_statement(Replay* r, TxnConnection* c, int32_t) {
  // The name needs its own string, as `scratch` receives the statement's text and both go to
  // execute together.
  std::string user_text;
  const LogName user = r->user_name(&user_text);
  r->string_value(&r->scratch);
  // Formats before 26 have no execute byte, so their statements are run.
  uint8_t execute = 1;
  if (r->version >= 26) {
    r->u8();
    execute = r->u8();
    r->u8();
    if (r->version >= 32) r->u8();
  }
  if (r->ended() || !execute) return;
  // The former state of the flag is put back afterwards instead of plainly clearing it, so a flag
  // already set on entry is still set on return.
  const uint32_t saved = c->flags & TXN_CONN_REPLAYING_STATEMENT;
  c->flags |= TXN_CONN_REPLAYING_STATEMENT;
  r->statements->execute(c, user, reinterpret_cast<const uint8_t*>(r->scratch.data()),
                         static_cast<uint32_t>(r->scratch.size()));
  c->flags = (c->flags & ~TXN_CONN_REPLAYING_STATEMENT) | saved;
}

void h_def_statement(Replay* r, TxnConnection*, int32_t) {
  // The statement itself is not run; once the record is complete, only the next table id is worked
  // out again.
  r->user_name(&r->scratch2);
  r->string_value(&r->scratch);
  if (r->version >= 26) {
    r->u8();
    r->u8();
    r->u8();
    if (r->version >= 32) r->u8();
  }
  if (!r->ended()) r->services->recompute_next_table_id();
}

void h_id_range(Replay* r, TxnConnection* c, int32_t) {
  const int64_t id = r->id();
  // One byte packs three things: bit 2 says that the first value follows, bit 0 the second, and
  // the upper four bits are the mode. 0x25 means both values and mode 2.
  const uint8_t b = r->u8();
  uint64_t a = 0;
  uint64_t bb = 0;
  if (b & 4) a = r->u64();
  if (b & 1) bb = r->u64();
  if (r->ended()) return;
  // An absent value is passed as null, which keeps it apart from a present value of 0.
  r->statements->apply_id_range(c, id, static_cast<uint8_t>(b >> 4), (b & 4) ? &a : nullptr, (b & 1) ? &bb : nullptr);
}

void h_named_user_list(Replay* r, TxnConnection*, int32_t) {
  r->id();
  r->string_value(&r->scratch);
  r->u8();
  r->u8();
  while (r->id() != -1 && !r->ended()) {
  }
}

void h_id_expression(Replay* r, TxnConnection*, int32_t) {
  r->id();
  r->string_value(&r->scratch);
}

// ---- transaction ends ----------------------------------------------------------------------

void h_rollback_to(Replay* r, TxnConnection* c, int32_t) {
  const uint32_t undone = r->u32();
  if (r->ended() || c->undo == nullptr) return;
  // The count comes from the live transaction, so the undo log must hold the same number of
  // entries here. If 5 changes were undone and 2 of them touched temporary tables,
  // h_unlogged_count must have added 2 placeholders, or this would go 2 entries too far back.
  c->undo->roll_back(undone, -1);
}

void h_commit(Replay*, TxnConnection* c, int32_t) {
  txn_commit_work(c);
  c->distributed_enlisted = false;
  c->released_for_local = false;
  c->nesting = 0;
  // A prepared transaction committed in the log: only its end (DTC_END) may be missing.
  if (c->dtc_replay_state == TXN_DTC_PREPARED) c->dtc_replay_state = TXN_DTC_COMMITTED;
}

void h_rollback(Replay*, TxnConnection* c, int32_t) {
  txn_rollback_work(c);
  c->nesting = 0;
  if (c->dtc_replay_state != TXN_DTC_NONE) dtc_replay_leave(c);
}

void h_commit_named(Replay* r, TxnConnection* c, int32_t) {
  r->counted(&r->scratch);
  if (r->ended()) return;
  // The name is handed over before the work is committed. A record cut inside the name commits
  // nothing.
  r->services->commit_name(c, reinterpret_cast<const uint8_t*>(r->scratch.data()),
                           static_cast<uint32_t>(r->scratch.size()));
  txn_commit_work(c);
}

void h_connect(Replay* r, TxnConnection* c, int32_t) {
  // A complete CONNECT needs no action here: the loop has already asked the services for the
  // connection by its number.
  r->user_name(&r->scratch);
  r->time_stamp();
  // A CONNECT cut by the end of the log ends the connection it named.
  if (r->ended()) {
    r->services->end_connection(c);
    r->connections_ended = true;
  }
}

void h_disconnect(Replay* r, TxnConnection* c, int32_t) {
  r->time_stamp();
  // A cut DISCONNECT leaves the connection open, unlike a cut CONNECT.
  if (r->ended()) return;
  r->services->end_connection(c);
  r->connections_ended = true;
}

void h_end_all(Replay* r, TxnConnection*, int32_t) {
  r->time_stamp();
  if (r->ended()) return;
  r->services->end_all_connections();
  r->connections_ended = true;
}

void h_unlogged_count(Replay* r, TxnConnection* c, int32_t) {
  const uint32_t count = r->u32();
  // Stands for changes that made undo entries but no log records, so that the counts of later
  // ROLLBACK_TO records still fit.
  if (!r->ended() && c->undo != nullptr) c->undo->record_placeholder(count);
}

void h_def_section_begin(Replay*, TxnConnection* c, int32_t) { c->flags |= TXN_CONN_DEF_SECTION; }
void h_def_section_end(Replay*, TxnConnection* c, int32_t) { c->flags &= ~TXN_CONN_DEF_SECTION; }

void h_conn_mode(Replay* r, TxnConnection* c, int32_t) {
  r->id();
  const uint8_t flag = r->u8();
  if (r->ended() || c->log == nullptr) return;
  // The sense is inverted: a zero byte sets the flag, any other value clears it.
  if (flag == 0) {
    c->log->txn_flags |= TXN_FLAG_CONN_MODE;
  } else {
    c->log->txn_flags &= ~TXN_FLAG_CONN_MODE;
  }
}

// A prepared distributed transaction: its prepare information kept with the connection,
// which stays in doubt until the end of recovery asks the coordinator for the outcome.
void h_dtc_prepare(Replay* r, TxnConnection* c, int32_t) {
  const uint16_t format = r->u16();
  const uint32_t length = r->u32();
  if (length > DTC_PREPARE_INFO_MAX) return r->bad_log();  // an XA identifier holds at most 128 bytes
  r->bytes(&r->scratch, length);
  // Only complete prepare information is kept; a cut record leaves the connection's state alone.
  if (!r->ended()) dtc_replay_prepared(c, format, reinterpret_cast<const uint8_t*>(r->scratch.data()), length);
}
void h_dtc_forget(Replay*, TxnConnection* c, int32_t) { dtc_replay_forget(c); }
void h_dtc_end(Replay*, TxnConnection* c, int32_t) { dtc_replay_leave(c); }

void h_open_transaction(Replay* r, TxnConnection* c, int32_t) {
  r->user_name(&r->scratch);
  const uint64_t begin = r->u64();
  if (r->ended()) return;
  if (c->log != nullptr) {
    // The begin position comes from the record's body, not from where the record stands, since the
    // transaction began earlier.
    c->log->begin_position = begin;
    c->log->txn_flags |= TXN_FLAG_OPEN_ACROSS_RESTART;
  }
  ++r->open_across_restart;
}

// ---- procedures, Java, audit, notes ----------------------------------------------------------

int32_t procedure_id(Replay* r) {
  // Procedure ids have a capability bit of their own, apart from that of table ids. There is no
  // all-ones rule here: a narrow 0xffff is the id 65535.
  return (r->capabilities & LOG_CAP_WIDE_PROC_IDS) ? static_cast<int32_t>(r->u32()) : static_cast<int32_t>(r->u16());
}

void h_proc_def(Replay* r, TxnConnection*, int32_t) {
  const int32_t id = procedure_id(r);
  r->user_name(&r->scratch);
  r->user_name(&r->scratch);
  const uint16_t count = r->u16();
  std::vector<uint16_t> types;
  for (uint16_t i = 0; i < count && !r->ended(); ++i) {
    r->user_name(&r->scratch);
    types.push_back(r->u16());
  }
  // Replaces the types known so far for this id, and only when the record is complete.
  if (!r->ended()) r->procedures[id] = std::move(types);
}

// A value of a procedure's parameter, skipped by its type's stream encoding.
void skip_value(Replay* r, uint16_t type_code) {
  // Type codes with a fixed stream width in bytes: a value of code 29 takes 5. A code not listed
  // is read as a length-prefixed string. A wrong width would shift the reading of all that
  // follows.
  static constexpr struct { uint16_t code; uint8_t width; } kFixed[] = {
      {1, 2}, {2, 4}, {4, 4}, {5, 8}, {18, 2}, {19, 1}, {20, 8}, {21, 4}, {22, 2}, {23, 8}, {24, 1}, {29, 5}, {30, 4}};
  for (const auto& f : kFixed) {
    if (f.code == type_code) return r->skip(f.width);
  }
  r->string_value(&r->scratch);
}

void h_proc_call(Replay* r, TxnConnection*, int32_t) {
  const int32_t id = procedure_id(r);
  if (r->ended()) return;
  std::vector<uint16_t> types;
  auto it = r->procedures.find(id);
  // The call is not run, only read past, but its length depends on the parameter types. A
  // definition replayed from this log comes first, and the services are asked only for procedures
  // without one.
  if (it != r->procedures.end()) {
    types = it->second;
  } else {
    uint16_t buffer[1024];
    // The answer is the number of entries filled in, so it must stay within the 1024 passed.
    const int32_t n = r->statements->procedure_parameter_types(id, buffer, 1024);
    if (n < 0) return;  // the pending error makes the log a bad one
    types.assign(buffer, buffer + n);
  }
  std::string bitmap;
  // One bit per parameter, rounded up to whole bytes: 10 parameters take (10 + 7) / 8 = 2 bytes.
  r->bytes(&bitmap, static_cast<uint32_t>((types.size() + 7) / 8));
  for (size_t i = 0; i < types.size() && !r->ended(); ++i) {
    // Bits run from the highest down: parameter 9 is bit 6 (0x40) of byte 1. Absent parameters
    // have no bytes in the record. The ended() test in the loop keeps a cut bitmap from being
    // indexed past its end.
    if ((static_cast<uint8_t>(bitmap[i / 8]) >> (7 - i % 8)) & 1) skip_value(r, types[i]);
  }
}

void h_java_class(Replay* r, TxnConnection*, int32_t) {
  const uint32_t id = r->u32();
  r->string_value(&r->scratch);
  // The class data is read to get past it; the service is given the id alone.
  if (!r->ended()) r->statements->java_class(static_cast<int32_t>(id));
}

void h_java_install(Replay* r, TxnConnection* c, int32_t) {
  std::string user_text;
  const LogName user = r->user_name(&user_text);
  // The name is read into the second buffer and dropped; the user, the data and the connection are
  // what the service receives.
  r->counted(&r->scratch2);
  r->string_value(&r->scratch);
  r->u8();
  if (r->ended()) return;
  r->statements->java_install(c, user, reinterpret_cast<const uint8_t*>(r->scratch.data()),
                              static_cast<uint32_t>(r->scratch.size()));
}

void h_audit(Replay* r, TxnConnection*, int32_t) {
  r->skip(7);
  r->u32();
  const uint16_t subtype = r->u16();
  auto long_text = [r] { r->skip(r->u16()); };
  // The subtype alone decides the rest of the body; a subtype without a case is taken to have
  // nothing more.
  switch (subtype) {
    case 0: case 2: case 3: case 8:
      long_text();
      break;
    case 1: case 4:
      r->u8();
      break;
    case 5: case 7:
      r->u8();
      long_text();
      long_text();
      long_text();
      break;
    case 6: case 9:
      r->u8();
      long_text();
      break;
    default:
      break;
  }
}

void h_note(Replay* r, TxnConnection*, int32_t) {
  const uint8_t subtype = r->u8();
  // Subtype 0 holds three short texts and a number, subtype 1 a single text, and others end after
  // the subtype byte.
  if (subtype == 0) {
    for (int i = 0; i < 3; ++i) r->counted(&r->scratch);
    r->u32();
  } else if (subtype == 1) {
    r->counted(&r->scratch);
  }
}

void h_user(Replay* r, TxnConnection*, int32_t) { r->user_name(&r->scratch); }

// One handler per record kind, in kind order.
constexpr Handler g_log_replay_table[LOG_RECORD_KINDS] = {
    h_table_def,         // 0 TABLE_DEF
    h_insert,            // 1 INSERT
    h_update,            // 2 UPDATE
    h_delete,            // 3 DELETE
    h_statement,         // 4 STATEMENT
    h_rollback_to,       // 5 ROLLBACK_TO
    h_commit,            // 6 COMMIT
    h_rollback,          // 7 ROLLBACK
    h_connect,           // 8 CONNECT
    h_disconnect,        // 9 DISCONNECT
    h_end_all,           // 10 LOG_START
    h_end_all,           // 11 SHUTDOWN
    h_checkpoint,        // 12 CHECKPOINT
    h_statement,         // 13 STATEMENT_OLD
    h_update_by_row,     // 14 UPDATE_BY_ROW
    h_nothing,           // 15 SECTION_BEGIN
    h_nothing,           // 16 SECTION_END
    h_unlogged_count,    // 17 UNLOGGED_COUNT
    h_id_value,          // 18 TXN_MARK
    h_proc_call,         // 19 PROC_CALL
    h_nothing,           // 20 PROC_MARK
    h_nothing,           // 21 BEGIN
    h_id_value,          // 22 MARK
    h_nothing,           // 23 TABLE_FLAG
    h_proc_def,          // 24 PROC_DEF
    h_named_user_list,   // 25 NAMED_USER_LIST
    h_id_expression,     // 26 ID_EXPRESSION
    h_update_all,        // 27 UPDATE_ALL
    h_update_flagged,    // 28 UPDATE_FLAGGED
    h_nothing,           // 29 CONN_MARK_A
    h_nothing,           // 30 CONN_MARK_B
    h_id_range,          // 31 ID_RANGE
    h_row_reference,     // 32 ROW_REFERENCE
    h_commit_named,      // 33 COMMIT_NAMED
    h_def_section_begin, // 34 DEF_SECTION_BEGIN
    h_def_section_end,   // 35 DEF_SECTION_END
    h_def_statement,     // 36 DEF_STATEMENT
    h_java_class,        // 37 JAVA_CLASS
    h_java_install,      // 38 JAVA_INSTALL
    h_nothing,           // 39
    h_object_stamp,      // 40 OBJECT_STAMP
    h_audit,             // 41 AUDIT
    h_conn_mode,         // 42 CONN_MODE
    h_dtc_prepare,       // 43 DTC_PREPARE
    h_dtc_forget,        // 44 DTC_FORGET
    h_note,              // 45 NOTE
    h_dtc_end,           // 46 DTC_END
    h_user,              // 47 USER
    h_time,              // 48 RESTART_OPEN
    h_open_transaction,  // 49 OPEN_TRANSACTION
};

bool kind_is_row_change(uint8_t kind) {
  // Has to name the same kinds whose handlers call apply_row: log_replay uses it to check that the
  // table exists before such a handler runs.
  return kind == LOGREC_INSERT || kind == LOGREC_UPDATE || kind == LOGREC_DELETE || kind == LOGREC_UPDATE_BY_ROW ||
         kind == LOGREC_UPDATE_ALL || kind == LOGREC_UPDATE_FLAGGED || kind == LOGREC_ROW_REFERENCE;
}

// Moves the reader to `from` (a record start inside the log).
void skip_to(LogReader* reader, LogPosition from) {
  uint8_t buffer[512];
  while (reader->position() < from && !reader->at_end()) {
    const LogPosition gap = from - reader->position();
    // A read stays within the current page, the remaining gap and the buffer: with 1000 bytes to
    // go and 300 left in the page, the first takes 300.
    const uint32_t in_page = reader->page_limit() - reader->offset();
    uint32_t take = in_page < gap ? in_page : static_cast<uint32_t>(gap);
    if (take > sizeof buffer) take = sizeof buffer;
    if (!reader->read_bytes(buffer, take)) return;
  }
}

}  // namespace

// The pointer is borrowed, so the object must outlive the replays that use it; null brings the
// fallback back. log_replay fetches it once at its start, and a change during a run has no effect
// on that run.
void replay_set_services(ReplayServices* services) { g_log_replay_services = services; }
ReplayServices* replay_services() { return g_log_replay_services != nullptr ? g_log_replay_services : &g_log_replay_unavailable; }
void replay_set_statement_services(ReplayStatementServices* services) { g_statement_services = services; }
ReplayStatementServices* replay_statement_services() {
  return g_statement_services != nullptr ? g_statement_services : &g_statements_unavailable;
}

// Reads record by record: type byte, table id and connection id where present, then the body
// through the kind's handler. Stops at the end of the log, at a damaged record or at the first
// error, and reports the end of the last complete record. In CHECK_ONLY mode it applies nothing.
LogReplayResult log_replay(LogReader* reader, LogPosition from, LogReplayMode mode) {
  LogReplayResult result;
  ReplayStream stream(reader);
  Replay r;
  r.reader = reader;
  r.in = &stream;
  r.services = replay_services();
  r.statements = replay_statement_services();
  r.version = reader->header().format_version;
  r.capabilities = reader->header().capabilities;
  // 0 means to start where the reader stands.
  if (from != 0) skip_to(reader, from);

  // The connection and table of the last record that named them; headers may omit either id, and
  // these then carry over.
  TxnConnection* current = nullptr;
  int64_t table = -1;
  uint32_t end_page = reader->page_number();
  uint32_t end_offset = reader->offset();
  LogPosition end = reader->position();
  bool shutdown = false;
  for (;;) {
    // The end of the last complete record: the writer continues here.
    end_page = reader->page_number();
    end_offset = reader->offset();
    end = reader->position();
    r.record_position = end;
    uint8_t type = 0;
    // The end of the log between two records is the normal way out.
    if (!stream.read(&type, 1)) break;
    // A type byte of 0xc1 is kind 1, an INSERT, with both ids omitted. The mask lets kinds up to
    // 63 through, hence the range test below, which also guards the index into the handler table.
    const uint8_t kind = type & LOG_TYPE_KIND_MASK;
    if (mode == LogReplayMode::CHECK_ONLY && kind != LOGREC_LOG_START && kind != LOGREC_SHUTDOWN) {
      // Any other kind means there is work to replay. This return leaves the end position in the
      // result unset.
      result.status = LOG_REPLAY_NOT_CLEAN;
      return result;
    }
    if (kind >= LOG_RECORD_KINDS) {
      result.status = LOG_REPLAY_BAD_LOG;
      break;
    }
    // Cleared as soon as another record begins, so even a cut record after a SHUTDOWN makes the
    // log count as not ended with one.
    shutdown = false;
    if (!(type & LOG_TYPE_NO_TABLE)) table = r.id();
    if (mode == LogReplayMode::CHECK_ONLY) {
      // LOG_START and SHUTDOWN only: their ids and time stamp are read, nothing is applied.
      if (!(type & LOG_TYPE_NO_CONNECTION)) r.u16();
      r.time_stamp();
      if (r.ended()) break;
      if (kind == LOGREC_SHUTDOWN) shutdown = true;
      ++result.records;
      continue;
    }
    if (!(type & LOG_TYPE_NO_CONNECTION)) {
      // The table id precedes the connection id, so the two reads must stay in this order.
      const uint16_t number = r.u16();
      if (r.ended()) break;
      current = r.services->connection(number);
      if (current == nullptr) fatal_internal_error(CHECK_REPLAY_NO_CONNECTION, std::to_string(number).c_str());
    } else if (current == nullptr) {
      // Records before any that named a connection belong to connection 0.
      current = r.services->connection(0);
      if (current == nullptr) fatal_internal_error(CHECK_REPLAY_NO_CONNECTION, "0");
    }
    // Catches a table id cut by the end of the log in a record that names no connection.
    if (r.ended()) break;
    const int32_t table_id = static_cast<int32_t>(table);
    // A row change of a table the database does not hold: the log is not this database's.
    if (kind_is_row_change(kind) && !r.services->table_defined(table_id)) {
      r.bad_log();
      break;
    }
    g_log_replay_table[kind](&r, current, table_id);
    // The record may have ended the connection it ran on (which the services free): the
    // next record without a connection id looks one up again.
    if (r.connections_ended) {
      current = nullptr;
      r.connections_ended = false;
    }
    // A record that could not be applied (a row its table refuses, a statement that
    // fails) stops replay with what the task was told; the log goes no further.
    if (err_pending()) {
      result.error = err_current_number();
      result.error_kind = kind;
      // `end` is still the start of the failing record here.
      result.error_position = end;
      // The error now travels in the result, so the task is left without a pending one.
      err_clear();
      r.bad_log();
      break;
    }
    if (r.status != 0) break;
    // A cut record is neither counted nor included in the end position, and the status stays 0.
    if (r.ended()) break;
    // Only a ROLLBACK that directly follows a JAVA_INSTALL triggers the refresh; a record of
    // another kind between them prevents it.
    if (r.previous_kind == LOGREC_JAVA_INSTALL && kind == LOGREC_ROLLBACK) r.statements->java_refresh();
    if (kind == LOGREC_SHUTDOWN) shutdown = true;
    r.previous_kind = kind;
    ++result.records;
  }
  // A status set directly in the loop goes first; otherwise the one the handlers left is used.
  if (result.status == 0) result.status = r.status;
  result.end_page = end_page;
  result.end_offset = end_offset;
  result.end = end;
  result.ended_with_shutdown = shutdown;
  result.open_across_restart = r.open_across_restart;
  return result;
}

uint32_t log_install_replay_handlers() {
  uint32_t installed = 0;
  // Nothing is installed at run time, as the table is constant. The count is 50 when all kinds
  // have a handler; a kind added without an entry at the table's end would leave a null there and
  // lower the count below LOG_RECORD_KINDS.
  for (Handler h : g_log_replay_table) installed += h != nullptr ? 1 : 0;
  return installed;
}
