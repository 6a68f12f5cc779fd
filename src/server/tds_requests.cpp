// The TDS channel's requests beyond batches: remote procedure calls (packet type 3, RPC and
// DBRPC tokens), dynamic statements (DYNAMIC), cursor commands (CURDECLARE, CUROPEN,
// CURFETCH, CURCLOSE, CURINFO, CURDELETE, CURUPDATE), the registries of cursors and dynamic
// statements, and the parameters a client sends (PARAMFMT and PARAMS or KEY tokens).
//
// Bounds: every length and count read from a token is checked against the token's own
// length before use; a token whose parts do not fit is protocol message 6586 (severity 3:
// error 460, the rest of the message dropped). The packet buffer never reads past the
// message.
//
// Names: a procedure, table or column name a client sends never becomes SQL text as it is.
// Each part of a (possibly qualified) name is checked (1 to 128 bytes, no control
// characters) and written as a quoted identifier, embedded quotes doubled; a name that
// cannot be one is protocol message 6585.
//
// The records of the engine requests made here are little-endian: prepare (22) and batch
// (31) carry SQL text; execute (26), describe input (27) and output (28) a 6-byte record
// (statement handle, 16-bit flag); drop statement (23) and close cursor (34) the 4-byte
// handle; open cursor (33) an 8-byte record (statement handle, -1, 16-bit flags: 2
// read-only, 6144 updatable); fetch (35) a 12-byte record (cursor handle, signed offset,
// 16-bit row count, 16-bit flags: bit 0 absolute, bit 3 updatable cursor).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "catalog/option_set.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/option_services.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "server/connection.h"
#include "server/tds_channel.h"
#include "server/tds_login_registry.h"
#include "server/tds_numeric.h"

namespace {

// The limit applies to a part after its own outer quotes are taken off and before embedded quotes
// are doubled, so the quoted text written out can be longer than 128 bytes.
constexpr size_t TDS_IDENTIFIER_LIMIT = 128;
constexpr size_t TDS_NAME_PARTS = 3;

// Writes the low `size` bytes of the value, lowest first, whatever the byte order of the host;
// higher bits are dropped. For example 6144 (0x1800) with size 2 becomes the bytes 00 18, and
// 0xFFFF becomes FF FF, which reads back as -1 in 16 bits.
void store_le(uint8_t* p, uint32_t value, int size) {
  for (int i = 0; i < size; ++i) p[i] = uint8_t(value >> (8 * i));
}

// A block the queue entry owns (freed with it).
uint8_t* record(size_t n) { return static_cast<uint8_t*>(std::calloc(1, n)); }

// Reads the parts of one token within its length.
struct RequestTokenReader {
  TdsPacketBuffer* buffer;
  // Bytes of the token not yet consumed. Each read checks its size against this and subtracts it
  // before touching the buffer, so the subtraction cannot wrap below zero. A value of 0xFFFFFFFF
  // is used for input that has no token length of its own; then the end of the message is the real
  // limit.
  uint32_t left;
  bool bad = false;

  // The count is charged to the token before the read, so after a buffer failure `left` has
  // already moved. A false result therefore has two causes: the part did not fit, or the buffer
  // itself failed. Callers that must tell them apart ask the channel's failed().
  bool bytes(size_t n, uint8_t* out) {
    if (n > left) {
      bad = true;
      return false;
    }
    left -= uint32_t(n);
    return buffer->tds_read_bytes(n, out);
  }
  // The output is zeroed by the first statement, so a part that does not fit leaves 0 behind
  // instead of an old value. The buffer returns the number directly, which is why its failed state
  // has to be asked for separately.
  bool integer(int size, uint32_t* out) {
    *out = 0;
    if (uint32_t(size) > left) {
      bad = true;
      return false;
    }
    left -= uint32_t(size);
    *out = buffer->tds_read_int(size);
    return !buffer->failed();
  }
  // The announced length is compared with what is left before the string is sized, so a client
  // cannot cause an allocation larger than its own token. With 5 bytes left and a length byte of
  // 10, the prefix leaves 4 and the read is refused. An empty string succeeds without a further
  // read.
  bool string(size_t length_size, std::string* out) {
    uint32_t n = 0;
    if (!integer(int(length_size), &n)) return false;
    if (n > left) {
      bad = true;
      return false;
    }
    out->assign(n, '\0');
    return n == 0 || bytes(n, reinterpret_cast<uint8_t*>(out->data()));
  }
  // Consumes the tail of the token so that the next read starts at a token boundary. It must not
  // be called on a reader opened with the 0xFFFFFFFF length, because it would then ask the buffer
  // for that many bytes.
  bool skip_rest() {
    const uint32_t n = left;
    left = 0;
    return n == 0 || buffer->tds_read_bytes(n, nullptr);
  }
};

}  // namespace

// ---- Names ----------------------------------------------------------------------------------

// Quotes one identifier part; false when it cannot be one.
static bool tds_quote_part(const char* text, size_t n, std::string* out) {
  // A part the client quoted itself ("x" or [x]) is taken without its quotes.
  if (n >= 2 && ((text[0] == '"' && text[n - 1] == '"') || (text[0] == '[' && text[n - 1] == ']'))) {
    // Both ends are dropped together: `[a]` goes from 3 bytes to 1. A part that was just a pair of
    // quotes becomes empty here and is refused by the length check below.
    ++text;
    n -= 2;
  }
  if (n == 0 || n > TDS_IDENTIFIER_LIMIT) return false;
  out->push_back('"');
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // Doubling keeps an embedded quote from ending the identifier early: the part a"b is written
    // as "a""b". When a later byte is refused, the output already holds the start of the part, so
    // its content counts only after a true result.
    if (c == '"') out->push_back('"');
    out->push_back(char(c));
  }
  out->push_back('"');
  return true;
}

// A name of up to three dot-separated parts as quoted identifiers.
bool tds_quote_name(const std::string& name, std::string* out) {
  // The output is rebuilt from nothing and grows part by part, so after a false result it may hold
  // the leading parts of a refused name. Callers must not use it then.
  out->clear();
  size_t start = 0;
  size_t parts = 0;
  // Each pass takes one part from `start` to the next dot. For dbo.[my.table] the first pass ends
  // at 3 and writes "dbo"; the second starts at 4, jumps past the closing bracket so the inner dot
  // is not a separator, and writes "my.table". A trailing dot such as `a.` leads to one more pass
  // with an empty part, which is refused, as is an empty name.
  for (;;) {
    size_t end = start;
    // A dot inside a quoted part belongs to the part.
    if (end < name.size() && (name[end] == '"' || name[end] == '[')) {
      const char close = name[end] == '"' ? '"' : ']';
      end = name.find(close, end + 1);
      if (end == std::string::npos) return false;
      ++end;
    }
    end = name.find('.', end);
    if (end == std::string::npos) end = name.size();
    if (++parts > TDS_NAME_PARTS) return false;
    if (parts > 1) out->push_back('.');
    if (!tds_quote_part(name.data() + start, end - start, out)) return false;
    if (end == name.size()) return true;
    start = end + 1;
  }
}

// ---- Registries -----------------------------------------------------------------------------

TdsCursor* TdsChannel::tds_find_cursor(uint32_t id, const std::string& name, int mode) {
  // A non-zero id decides alone and the name is then ignored; id 0 means a search by name.
  // Deallocated cursors are passed over even though their records may still be in the list.
  auto it = std::find_if(cursors_.begin(), cursors_.end(), [&](const std::unique_ptr<TdsCursor>& c) {
    return (c->status & TDS_CURSOR_DEALLOCATED) == 0 && (id != 0 ? c->id == id : c->name == name);
  });
  char text[160];
  if (id != 0) {
    std::snprintf(text, sizeof text, "%u", id);
  } else {
    std::snprintf(text, sizeof text, "%.128s", name.c_str());
  }
  // In this mode the result is nullptr whether or not the name or id is taken. A caller that wants
  // to create a record has to look at err_pending() afterwards to learn that a duplicate was
  // reported.
  if (mode == TDS_FIND_NEW) {
    if (it != cursors_.end()) {
      tds_protocol_error(3, id != 0 ? TDS_MSG_CURSOR_ID_EXISTS : TDS_MSG_CURSOR_NAME_EXISTS, text);
    }
    return nullptr;
  }
  if (it == cursors_.end()) {
    tds_protocol_error(3, id != 0 ? TDS_MSG_NO_CURSOR_ID : TDS_MSG_NO_CURSOR_NAME, text);
    return nullptr;
  }
  // Moves the found cursor to the front and keeps the order of the others, so a cursor in steady
  // use is found at once. Only the owning pointers move, not the records, so raw TdsCursor
  // pointers held by queue entries stay valid. Iterators and positions in cursors_ do not keep
  // their meaning across this call.
  std::rotate(cursors_.begin(), it, it + 1);
  return cursors_.front().get();
}

// Statements flagged for release no longer match, so a client can prepare an id again while the
// old record is still held by a cursor or a queue entry. As with cursors, the search for a new id
// returns nullptr in both outcomes and reports a duplicate through the pending error, and a found
// record moves to the front.
TdsDynamicStatement* TdsChannel::tds_find_dynamic(const std::string& id, int mode) {
  auto it = std::find_if(dynamics_.begin(), dynamics_.end(), [&](const std::unique_ptr<TdsDynamicStatement>& d) {
    return (d->flags & TDS_DYNAMIC_RELEASE) == 0 && d->id == id;
  });
  char text[160];
  std::snprintf(text, sizeof text, "%.128s", id.c_str());
  if (mode == TDS_FIND_NEW) {
    if (it != dynamics_.end()) tds_protocol_error(3, TDS_MSG_DYNAMIC_EXISTS, text);
    return nullptr;
  }
  if (it == dynamics_.end()) {
    tds_protocol_error(3, TDS_MSG_NO_DYNAMIC, text);
    return nullptr;
  }
  std::rotate(dynamics_.begin(), it, it + 1);
  return dynamics_.front().get();
}

// Adds a record without looking for duplicates; the caller has to search first. The list owns the
// record and the returned pointer is a borrowed one, valid until release_cursor erases it. Fetches
// start out as multi-row ones, until set_cursor_positioning clears that flag.
TdsCursor* TdsChannel::tds_new_cursor(uint32_t id, const std::string& name) {
  auto c = std::make_unique<TdsCursor>();
  c->id = id;
  c->name = name;
  c->flags = TDS_CURSOR_FLAG_MULTI_ROW;
  c->rows.kind = 0;
  c->params.kind = 1;
  cursors_.insert(cursors_.begin(), std::move(c));
  return cursors_.front().get();
}

// Like tds_new_cursor, this does not check the id. The handle is filled in later by
// statement_handle, when the engine has answered the prepare.
TdsDynamicStatement* TdsChannel::tds_new_dynamic(const std::string& id) {
  auto d = std::make_unique<TdsDynamicStatement>();
  d->id = id;
  dynamics_.insert(dynamics_.begin(), std::move(d));
  return dynamics_.front().get();
}

namespace {

// Whether a queued entry still refers to a cursor or statement (called once the entry that
// let it go has left the queue).
bool queued_elsewhere(const TdsQueuedRequest* queue, int head, int count, const void* what) {
  // The queue is a ring: its live entries start at `head` and wrap past the end of the array,
  // hence the modulo. Entries outside that range may hold stale pointers and must not be compared.
  for (int i = 0; i < count; ++i) {
    const TdsQueuedRequest& q = queue[(head + i) % TDS_QUEUE_SIZE];
    if (q.cursor == what || q.dynamic == what) return true;
  }
  return false;
}

}  // namespace

// Both release operations first look the record up by address: a record already freed
// (through another reference of the same request) is never touched.
void TdsChannel::release_dynamic(TdsDynamicStatement* d) {
  if (d == nullptr || std::none_of(dynamics_.begin(), dynamics_.end(),
                                   [&](const std::unique_ptr<TdsDynamicStatement>& p) { return p.get() == d; })) {
    return;
  }
  // A statement goes away only when it is marked for release and nothing refers to it any more: no
  // use count, no live queue entry and no cursor. Failing any of these tests is normal; the record
  // simply waits for a later call.
  if (d->use_count != 0 || (d->flags & TDS_DYNAMIC_RELEASE) == 0) return;
  if (queued_elsewhere(queue_, queue_head_, queue_count_, d)) return;
  for (const auto& c : cursors_) {
    if (c->dynamic == d) return;
  }
  dynamics_.erase(std::remove_if(dynamics_.begin(), dynamics_.end(),
                                 [&](const std::unique_ptr<TdsDynamicStatement>& p) { return p.get() == d; }),
                  dynamics_.end());
}

// Frees a cursor that was marked free once no live queue entry names it. Its hold on the statement
// ends at the same time. A statement made by CURDECLARE for this cursor goes from use count 1 to 0
// and is marked for release here; one the client prepared itself stays until the client
// deallocates it.
void TdsChannel::release_cursor(TdsCursor* c) {
  if (c == nullptr || std::none_of(cursors_.begin(), cursors_.end(),
                                   [&](const std::unique_ptr<TdsCursor>& p) { return p.get() == c; })) {
    return;
  }
  if ((c->flags & TDS_CURSOR_FLAG_FREE) == 0) return;
  if (queued_elsewhere(queue_, queue_head_, queue_count_, c)) return;
  // The statement pointer is saved because the erase below destroys the cursor, and
  // release_dynamic still needs it afterwards. It may be null, which release_dynamic accepts.
  TdsDynamicStatement* d = c->dynamic;
  c->dynamic = nullptr;
  if (d != nullptr && d->use_count > 0 && --d->use_count == 0 && (d->flags & TDS_DYNAMIC_FOR_CURSOR) != 0) {
    d->flags |= TDS_DYNAMIC_RELEASE;
  }
  cursors_.erase(std::remove_if(cursors_.begin(), cursors_.end(),
                                [&](const std::unique_ptr<TdsCursor>& p) { return p.get() == c; }),
                 cursors_.end());
  release_dynamic(d);
}

// ---- Answers --------------------------------------------------------------------------------

bool TdsChannel::send_curinfo(TdsCursor* c, uint8_t command) {
  if (failed() || c == nullptr) return false;
  final_done_sent_ = false;
  const bool by_id = c->id != 0;
  const bool count = (c->status & TDS_CURSOR_ROW_COUNT) != 0;
  // The name's length travels in one byte, so a longer name is cut at 255 to keep the length byte
  // and the bytes sent in step.
  const size_t name_length = std::min<size_t>(c->name.size(), 255);
  // By id the token holds 4 bytes of id, 1 of command and 2 of status, 7 in all; by name there is
  // also a length byte and the name. A cursor called c1, sent by name with its row count, gives 2
  // + 8 + 4 = 14. Any field added below has to be counted here too, or the client loses the token
  // boundary.
  const uint32_t length = uint32_t((by_id ? 7 : name_length + 8) + (count ? 4 : 0));
  bool ok = buffer_.tds_put_token(TDS_TOKEN_CURINFO, length) && buffer_.tds_put_int(c->id, 4);
  if (!by_id) ok = ok && put_byte(uint8_t(name_length)) && buffer_.tds_put_bytes(c->name.data(), name_length);
  ok = ok && put_byte(command) && buffer_.tds_put_int(c->status, 2);
  if (count) {
    ok = ok && buffer_.tds_put_int(c->rows_per_fetch, 4);
    // The row count goes out once for each time it is set: the bit is cleared after use, so the
    // next CURINFO for this cursor is 4 bytes shorter.
    c->status = uint16_t(c->status & ~TDS_CURSOR_ROW_COUNT);
  }
  return ok;
}

bool TdsChannel::send_dynamic_ack(const std::string& id) {
  const size_t n = std::min<size_t>(id.size(), 255);
  final_done_sent_ = false;
  // The 3 added bytes are the type 0x20, a zero status and the id's length byte, so the id s1
  // gives a token length of 5.
  return buffer_.tds_put_token(TDS_TOKEN_DYNAMIC, uint32_t(n + 3)) && put_byte(0x20) && put_byte(0) &&
         put_byte(uint8_t(n)) && buffer_.tds_put_bytes(id.data(), n);
}

// ---- RPC ------------------------------------------------------------------------------------

// The batch text that calls a procedure: `call "owner"."name"(...)` with one marker per
// parameter whose format is known (a 4.x RPC packet announces none ahead of its values: its
// call names no marker, and its parameters are read and dropped with the request).
static uint8_t* rpc_call_text(const std::string& quoted, size_t markers, uint16_t* length) {
  // With the quoted name "dbo"."p" and two markers the text is call "dbo"."p"(?, ?); with no
  // markers the parentheses stay empty. The name must already have been through tds_quote_name,
  // since it is inserted as it stands.
  std::string text = "call " + quoted + "(";
  for (size_t i = 0; i < markers; ++i) text += i == 0 ? "?" : ", ?";
  text += ')';
  // The length has to fit the short form of a request. A null result stands both for a text at the
  // limit and for a failed allocation, and in both cases there is nothing to free.
  if (text.size() >= TDS_SHORT_VALUE_LIMIT) return nullptr;
  uint8_t* copy = record(text.size() + 1);
  if (copy != nullptr) std::memcpy(copy, text.data(), text.size());
  *length = uint16_t(text.size());
  return copy;
}

bool TdsChannel::translate_rpc_packet() {
  // TDS 4.x: procedure name (length byte and bytes), 2 bytes of options; the parameters
  // follow, each with its own format.
  return read_rpc_token(TDS_SUB_RPC, 0xFFFFFFFFu);
}

bool TdsChannel::read_rpc_token(uint8_t sub_kind, uint32_t length) {
  RequestTokenReader r{&buffer_, length};
  std::string name;
  uint32_t options = 0;
  if (!r.string(1, &name) || !r.integer(2, &options)) {
    tds_protocol_error(3, TDS_MSG_BAD_TOKEN, "RPC");
    buffer_.tds_discard_message();
    return false;
  }
  // A 4.x packet has no token length, and the bytes after the options are its parameters, which
  // read_param_value takes later. Skipping is therefore done only for a real token.
  if (length != 0xFFFFFFFFu && !r.skip_rest()) return false;
  trace_.tds_trace_request_text(TDS_TRACE_PROCEDURE_NAME, name.data(), name.size(), 0);
  std::string quoted;
  if (!tds_quote_name(name, &quoted)) {
    char text[64];
    std::snprintf(text, sizeof text, "procedure name of %zu bytes", name.size());
    tds_protocol_error(3, TDS_MSG_NOT_A_NAME, text);
    buffer_.tds_discard_message();
    return false;
  }
  // This list is shared by the requests that have no cursor. Without the clear, formats left by an
  // earlier call would give this one extra markers and be matched with its values.
  params_.clear();
  params_.kind = 1;
  // A DBRPC's parameter formats come first, as a PARAMFMT: read now, so that the call names
  // one marker per parameter.
  if (sub_kind != TDS_SUB_RPC && buffer_.tds_peek_token(TDS_TOKEN_PARAMFMT)) {
    uint8_t token = 0;
    uint32_t n = 0;
    if (!buffer_.tds_read_token(&token, &n) || !read_param_format(n, &params_)) return false;
  }
  uint16_t text_length = 0;
  uint8_t* text = rpc_call_text(quoted, params_.columns.size(), &text_length);
  if (text == nullptr) {
    tds_protocol_error(4, TDS_MSG_OUT_OF_MEMORY, "call");
    return false;
  }
  // The queue entry takes over the text, so this function must not free it or use it after this
  // point.
  return tds_queue_request(sub_kind, 31, text_length, text, TDS_QUEUED_OWNED);
}

// ---- Dynamic statements ---------------------------------------------------------------------

// Reads a statement text of `n` bytes into memory the queue entry owns; a text of 250 bytes
// or more becomes deferred long data (the entry then has the long form).
static bool read_owned_text(RequestTokenReader* r, uint32_t n, uint8_t** copy) {
  *copy = record(n + 1);
  // The block is one byte longer than the text and zero-filled, so the text ends in a zero byte
  // and an empty text still asks for a block of 1 byte.
  if (*copy == nullptr) return false;
  // The caller must have checked `n` against the token already. On failure the pointer is reset to
  // null, so callers tell the two failures apart through failed(): a buffer failure is already
  // recorded there, anything else is reported as lack of memory.
  if (!r->bytes(n, *copy)) {
    std::free(*copy);
    *copy = nullptr;
    return false;
  }
  return true;
}

// TDS 5.0 clients send a prepared statement as "create proc <id> as <statement>": the
// statement is what follows (only when the words and the id match; any other text is
// prepared as it is).
static size_t dynamic_statement_start(const uint8_t* text, size_t n, const std::string& id) {
  // Returns the offset of the statement, or 0 when the prefix does not match, which leaves the
  // text whole. For the id s1 and the text "create proc s1 as select 1" the position moves to 7,
  // 12, 15 and then 18, where "select 1" starts. The keywords match in any case, the id byte for
  // byte.
  size_t at = 0;
  auto space = [&]() {
    const size_t from = at;
    while (at < n && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    return at > from;
  };
  auto word = [&](const char* w) {
    const size_t k = std::strlen(w);
    if (n - at < k || strncasecmp(reinterpret_cast<const char*>(text + at), w, k) != 0) return false;
    at += k;
    return true;
  };
  space();
  // The long word has to be tried first: "proc" also matches the start of "procedure", and the
  // white space required next would then fail.
  if (!word("create") || !space() || !(word("procedure") || word("proc")) || !space()) return 0;
  if (id.empty() || n - at < id.size() || std::memcmp(text + at, id.data(), id.size()) != 0) return 0;
  at += id.size();
  if (!space() || !word("as") || !space()) return 0;
  return at;
}

bool TdsChannel::read_dynamic_token(uint32_t length) {
  RequestTokenReader r{&buffer_, length};
  uint32_t type = 0, status = 0;
  std::string id;
  if (!r.integer(1, &type) || !r.integer(1, &status) || !r.string(1, &id)) {
    tds_protocol_error(3, TDS_MSG_BAD_TOKEN, "DYNAMIC");
    buffer_.tds_discard_message();
    return false;
  }
  uint32_t text_length = 0;
  // The text length is optional: with fewer than 2 bytes left it stays 0, which suits the requests
  // that need nothing but an id.
  if (r.left >= 2 && !r.integer(2, &text_length)) return false;
  if (text_length > r.left) {
    tds_protocol_error(3, TDS_MSG_BAD_TOKEN, "DYNAMIC");
    buffer_.tds_discard_message();
    return false;
  }
  // Types 1 and 8 both prepare a statement, and 8 also marks it immediate. The other accepted
  // types (2 execute, 4 deallocate, 0x40 describe input, 0x80 describe output) need a statement
  // that exists.
  const bool prepare = type == 1 || type == 8;
  TdsDynamicStatement* d = nullptr;
  if (prepare) {
    // The search for a new id never returns a record, so it is err_pending() that stops the
    // prepare when the id is already in use.
    if (tds_find_dynamic(id, TDS_FIND_NEW) != nullptr || err_pending()) {
      buffer_.tds_discard_message();
      return false;
    }
  } else if (type == 2 || type == 4 || type == 0x40 || type == 0x80) {
    d = tds_find_dynamic(id, TDS_FIND_EXISTING);
    if (d == nullptr) {
      buffer_.tds_discard_message();
      return false;
    }
  } else {
    char text[8];
    std::snprintf(text, sizeof text, "%u", type);
    tds_protocol_error(3, TDS_MSG_BAD_DYNAMIC_TYPE, text);
    buffer_.tds_discard_message();
    return false;
  }
  bool ok = true;
  if (prepare) {
    uint8_t* text = nullptr;
    if (!read_owned_text(&r, text_length, &text)) {
      if (!failed()) tds_protocol_error(4, TDS_MSG_OUT_OF_MEMORY, "dynamic");
      return false;
    }
    if (!r.skip_rest()) {
      std::free(text);
      return false;
    }
    if (const size_t start = dynamic_statement_start(text, text_length, id); start > 0) {
      // The statement is moved down to the start of the block instead of advancing the pointer,
      // because the queue entry later frees the block by its start address. The ranges can
      // overlap, which memmove allows. Bytes behind the new length are left over, so the length
      // decides where the text ends.
      std::memmove(text, text + start, text_length - start);
      text_length -= uint32_t(start);
    }
    trace_.tds_trace_request_text(TDS_TRACE_SQL_TEXT, text, text_length < TDS_SHORT_VALUE_LIMIT ? text_length : 0,
                                  text_length < TDS_SHORT_VALUE_LIMIT ? 0 : text_length);
    d = tds_new_dynamic(id);
    if (type == 8) d->flags |= TDS_DYNAMIC_IMMEDIATE;
    trace_.tds_trace_dynamic(TDS_TRACE_DYNAMIC_PREPARE, *d);
    if (text_length < TDS_SHORT_VALUE_LIMIT) {
      // The new record travels with the queue entry, so that statement_handle can store the
      // engine's handle in it when this request is answered.
      ok = tds_queue_request(TDS_SUB_DYNAMIC_PREPARE, 22, uint16_t(text_length), text, TDS_QUEUED_OWNED, nullptr, d);
    } else {
      ok = buffer_.tds_defer(text_length, text, true) &&
           tds_queue_request(TDS_SUB_DYNAMIC_PREPARE, 22, CLIENT_REQUEST_LONG_FORM, nullptr, 0, nullptr, d);
    }
  } else {
    if (!r.skip_rest()) return false;
    trace_.tds_trace_dynamic(type == 2      ? TDS_TRACE_DYNAMIC_EXECUTE
                             : type == 4    ? TDS_TRACE_DYNAMIC_DEALLOCATE
                             : type == 0x40 ? TDS_TRACE_DYNAMIC_DESCRIBE_INPUT
                                            : TDS_TRACE_DYNAMIC_DESCRIBE_OUTPUT,
                             *d);
    if (type == 4) {
      // From here on the id is free for a new prepare, since lookups pass over flagged records.
      // The record itself stays until release_dynamic finds nothing that refers to it.
      d->flags |= TDS_DYNAMIC_RELEASE;
      // While a cursor still counts on the statement no drop is sent to the engine; the entry
      // queued instead carries no engine request and just takes its place in the order of answers.
      if (d->use_count == 0) {
        uint8_t* rec = record(4);
        if (rec == nullptr) return false;
        store_le(rec, d->handle, 4);
        ok = tds_queue_request(TDS_SUB_DYNAMIC, 23, 4, rec, TDS_QUEUED_OWNED, nullptr, d);
      } else {
        ok = tds_queue_request(TDS_SUB_DYNAMIC, CLIENT_REQUEST_NONE, 0, nullptr, 0, nullptr, d);
      }
    } else {
      uint8_t* rec = record(6);
      if (rec == nullptr) return false;
      store_le(rec, d->handle, 4);
      const bool describe = type != 2;
      store_le(rec + 4, describe ? 1 : 0, 2);
      const uint8_t request = type == 2 ? TDS_REQUEST_EXECUTE_STREAM : type == 0x40 ? 27 : 28;
      const uint8_t sub = type == 2 ? TDS_SUB_DYNAMIC : type == 0x40 ? TDS_SUB_DESCRIBE_INPUT : TDS_SUB_DESCRIBE_OUTPUT;
      // Formats of an earlier request must not be applied to this statement. With the list empty,
      // read_param_desc and read_param_value take the PARAMFMT that follows, if there is one.
      params_.clear();
      params_.kind = 1;
      ok = tds_queue_request(sub, request, 6, rec, TDS_QUEUED_OWNED, nullptr, d);
    }
  }
  return ok && send_dynamic_ack(id);
}

// ---- Cursors --------------------------------------------------------------------------------

TdsCursor* TdsChannel::read_cursor_reference(uint32_t* left, bool optional) {
  RequestTokenReader r{&buffer_, *left};
  uint32_t id = 0;
  std::string name;
  // The name is present only when the id is 0. With 9 bytes left, an id of 0 and the name c1, the
  // reader takes 4 + 1 + 2 bytes and hands 2 back through `left`, from where the caller goes on
  // with its own fields.
  if (!r.integer(4, &id) || (id == 0 && !r.string(1, &name))) {
    *left = r.left;
    if (!failed()) tds_protocol_error(3, TDS_MSG_BAD_TOKEN, "cursor");
    return nullptr;
  }
  *left = r.left;
  // A zero id with an empty name means "no particular cursor" and is not an error here. The caller
  // sees nullptr as for a failed lookup and must check err_pending() to tell the two apart.
  if (optional && id == 0 && name.empty()) return nullptr;
  return tds_find_cursor(id, name, TDS_FIND_EXISTING);
}

bool TdsChannel::read_curdeclare(uint32_t length) {
  RequestTokenReader r{&buffer_, length};
  std::string name;
  uint32_t options = 0, status = 0, text_length = 0;
  if (!r.string(1, &name) || !r.integer(1, &options) || !r.integer(1, &status) || !r.integer(2, &text_length) ||
      text_length > r.left) {
    tds_protocol_error(3, TDS_MSG_BAD_TOKEN, "CURDECLARE");
    buffer_.tds_discard_message();
    return false;
  }
  if (name.empty() || tds_find_cursor(0, name, TDS_FIND_NEW) != nullptr || err_pending()) {
    if (name.empty()) tds_protocol_error(3, TDS_MSG_NOT_A_NAME, "cursor");
    buffer_.tds_discard_message();
    return false;
  }
  TdsDynamicStatement* d = nullptr;
  uint8_t* text = nullptr;
  // With this option the text is the id of a statement prepared earlier, not SQL, so it is looked
  // up and nothing is allocated for the queue.
  if ((options & 0x08) != 0) {
    std::string id(text_length, '\0');
    if (text_length > 0 && !r.bytes(text_length, reinterpret_cast<uint8_t*>(id.data()))) return false;
    d = tds_find_dynamic(id, TDS_FIND_EXISTING);
    if (d == nullptr) {
      buffer_.tds_discard_message();
      return false;
    }
  } else if (!read_owned_text(&r, text_length, &text)) {
    if (!failed()) tds_protocol_error(4, TDS_MSG_OUT_OF_MEMORY, "cursor");
    return false;
  }
  // The update column list is not kept: the cursor's updatable columns come from the engine.
  if (!r.skip_rest()) {
    // For a cursor on a prepared statement the pointer is null, which std::free accepts.
    std::free(text);
    return false;
  }
  TdsCursor* c = tds_new_cursor(next_cursor_id_++, name);
  // Two ids are never handed out when the counter moves on: 0 means "search by name" in
  // tds_find_cursor, and the bulk id belongs to the record start_bulk creates. Reaching either one
  // restarts the counter at 1.
  if (next_cursor_id_ == 0 || next_cursor_id_ == TDS_BULK_CURSOR_ID) next_cursor_id_ = 1;
  c->options = uint8_t(options);
  c->status = TDS_CURSOR_DECLARED | TDS_CURSOR_CLOSED;
  if ((options & 0x01) != 0) c->status |= TDS_CURSOR_READ_ONLY;
  if ((options & 0x02) != 0) c->status |= TDS_CURSOR_UPDATABLE;
  trace_.tds_trace_cursor(d != nullptr ? TDS_TRACE_CURSOR_ON_DYNAMIC : TDS_TRACE_CURSOR_DECLARE, *c);
  if (d != nullptr) {
    c->dynamic = d;
    // The count keeps the statement in the registry while this cursor exists, even if the client
    // deallocates it meanwhile; release_cursor takes it back.
    ++d->use_count;
    // A client that states neither mode gets the one recorded on the statement, which
    // set_cursor_options stores when the engine reports it. An explicit choice in the declaration
    // is left alone.
    if ((c->status & (TDS_CURSOR_READ_ONLY | TDS_CURSOR_UPDATABLE)) == 0) {
      if ((d->flags & TDS_DYNAMIC_READ_ONLY) != 0) c->status |= TDS_CURSOR_READ_ONLY;
      if ((d->flags & TDS_DYNAMIC_UPDATABLE) != 0) c->status |= TDS_CURSOR_UPDATABLE;
    }
    return tds_queue_request(TDS_SUB_CURDECLARE, CLIENT_REQUEST_NONE, 0, nullptr, 0, c);
  }
  // A cursor with its own SQL gets a private statement: no id, a use count of 1 and the mark that
  // ties it to the cursor. That mark lets CURCLOSE drop the engine's handle and release_cursor
  // free the record.
  d = tds_new_dynamic(std::string());
  d->flags = TDS_DYNAMIC_FOR_CURSOR;
  d->use_count = 1;
  c->dynamic = d;
  if (text_length < TDS_SHORT_VALUE_LIMIT) {
    return tds_queue_request(TDS_SUB_CURDECLARE, 22, uint16_t(text_length), text, TDS_QUEUED_OWNED, c, d);
  }
  return buffer_.tds_defer(text_length, text, true) &&
         tds_queue_request(TDS_SUB_CURDECLARE, 22, CLIENT_REQUEST_LONG_FORM, nullptr, 0, c, d);
}

bool TdsChannel::read_curinfo(uint32_t length) {
  uint32_t left = length;
  TdsCursor* c = read_cursor_reference(&left, true);
  // The reference is optional here, so nullptr alone is not a failure; a pending error shows that
  // a cursor was named but could not be read or found.
  if (c == nullptr && err_pending()) {
    buffer_.tds_discard_message();
    return false;
  }
  RequestTokenReader r{&buffer_, left};
  uint32_t command = 0, status = 0, count = 1;
  if (!r.integer(1, &command) || !r.integer(2, &status) || (r.left >= 4 && !r.integer(4, &count)) || !r.skip_rest()) {
    if (!failed()) tds_protocol_error(3, TDS_MSG_BAD_TOKEN, "CURINFO");
    buffer_.tds_discard_message();
    return false;
  }
  char text[8];
  std::snprintf(text, sizeof text, "%u", command);
  if (c == nullptr) {
    // Without a cursor the one command accepted is 4, which answers with one CURINFO for each
    // record in the registry. The empty request queued after it gives the answer its normal
    // completion.
    if (command == 4) {
      for (const auto& each : cursors_) send_curinfo(each.get(), 3);
      return tds_queue_request(TDS_SUB_NONE, CLIENT_REQUEST_NONE, 0, nullptr, 0);
    }
    tds_protocol_error(3, TDS_MSG_CURINFO_NO_CURSOR, text);
    return false;
  }
  switch (command) {
    case 1:
      // The count has to fit 16 bits and cannot be 0: 20 stays 20, while 0 or 70000 becomes 65535.
      // A token without a count field means 1.
      c->rows_per_fetch = uint16_t(count >= 1 && count <= 65535 ? count : 65535);
      trace_.tds_trace_cursor_rows(*c, c->rows_per_fetch);
      // This bit makes the answer below carry the row count; send_curinfo clears it again once the
      // count is written.
      c->status |= TDS_CURSOR_ROW_COUNT;
      send_curinfo(c, 3);
      break;
    case 2:
      send_curinfo(c, 3);
      break;
    case 4:
      for (const auto& each : cursors_) send_curinfo(each.get(), 3);
      break;
    default:
      tds_protocol_error(3, TDS_MSG_BAD_CURINFO, text);
      return false;
  }
  return tds_queue_request(TDS_SUB_NONE, CLIENT_REQUEST_NONE, 0, nullptr, 0);
}

bool TdsChannel::read_cursor_token(uint8_t token, uint32_t length) {
  if (token == TDS_TOKEN_CURDECLARE) return read_curdeclare(length);
  if (token == TDS_TOKEN_CURINFO) return read_curinfo(length);
  uint32_t left = length;
  TdsCursor* c = read_cursor_reference(&left, false);
  if (c == nullptr) {
    buffer_.tds_discard_message();
    return false;
  }
  trace_.tds_trace_cursor(token == TDS_TOKEN_CUROPEN     ? TDS_TRACE_CURSOR_OPEN
                          : token == TDS_TOKEN_CURFETCH  ? TDS_TRACE_CURSOR_FETCH
                          : token == TDS_TOKEN_CURCLOSE  ? TDS_TRACE_CURSOR_CLOSE
                          : token == TDS_TOKEN_CURDELETE ? TDS_TRACE_CURSOR_DELETE
                                                         : TDS_TRACE_CURSOR_UPDATE,
                          *c);
  RequestTokenReader r{&buffer_, left};
  char name_text[160];
  std::snprintf(name_text, sizeof name_text, "%.128s", c->name.c_str());
  // Leaving the switch with `break` means the token's parts did not fit, and the code after it
  // reports that and drops the message. Paths that return directly have queued their request,
  // reported their own error or met a failed buffer or allocation.
  switch (token) {
    case TDS_TOKEN_CUROPEN: {
      uint32_t status = 0;
      if (!r.integer(1, &status) || !r.skip_rest()) break;
      // The parameter formats: a PARAMFMT that follows replaces the declared ones.
      if ((status & 0x01) != 0 && buffer_.tds_peek_token(TDS_TOKEN_PARAMFMT)) {
        uint8_t t = 0;
        uint32_t n = 0;
        if (!buffer_.tds_read_token(&t, &n) || !read_param_format(n, &c->params)) return false;
      }
      // A cursor can be opened again after a close. Rewinding the list lets read_param_desc
      // describe the parameters from the first one again instead of answering that none are left.
      c->params.next = 0;
      c->params.ended = false;
      uint8_t* rec = record(8);
      if (rec == nullptr) return false;
      store_le(rec, c->dynamic != nullptr ? c->dynamic->handle : 0, 4);
      store_le(rec + 4, 0xFFFF, 2);
      // The mode is taken from the cursor's current status, so what the engine reported through
      // set_cursor_options counts here as well as what the client declared.
      store_le(rec + 6, (c->status & TDS_CURSOR_UPDATABLE) != 0 ? 6144 : 2, 2);
      return tds_queue_request(TDS_SUB_CUROPEN, 33, 8, rec, TDS_QUEUED_OWNED, c);
    }
    case TDS_TOKEN_CURFETCH: {
      uint32_t type = 0, number = 0;
      if (!r.integer(1, &type)) break;
      // Types 5 and 6 are the ones that carry a row number; for the others `number` stays 0 and is
      // not used.
      if ((type == 5 || type == 6) && !r.integer(4, &number)) break;
      if (!r.skip_rest()) return false;
      int32_t offset = 1;
      bool absolute = false;
      char text[16];
      std::snprintf(text, sizeof text, "%u", type);
      switch (type) {
        case 1: offset = 1; break;
        case 2: offset = -1; break;
        case 3: offset = 1; absolute = true; break;
        case 4: offset = -1; absolute = true; break;
        case 5:
          // The number is read as signed. 7 gives offset 7 counted absolutely, while 0 leaves the
          // absolute flag off. A negative number is reported and keeps its offset in the record.
          offset = int32_t(number);
          absolute = offset > 0;
          if (offset < 0) {
            char n[16];
            std::snprintf(n, sizeof n, "%d", offset);
            tds_protocol_error(3, TDS_MSG_NEGATIVE_ABSOLUTE, n);
          }
          break;
        case 6: offset = int32_t(number); break;
        default:
          // The fetch queued after an unknown type asks for the next row; the error
          // raised for it ends the request before the engine acts on it.
          tds_protocol_error(3, TDS_MSG_BAD_FETCH_TYPE, text);
          offset = 1;
          break;
      }
      if (type != 1) tds_protocol_error(3, TDS_MSG_FETCH_TYPE_NOT_NEXT, text);
      uint8_t* rec = record(12);
      if (rec == nullptr) return false;
      store_le(rec, c->handle, 4);
      store_le(rec + 4, uint32_t(offset), 4);
      // Once set_cursor_positioning has cleared the multi-row flag, one row is asked for whatever
      // count the client set through CURINFO.
      store_le(rec + 8, (c->flags & TDS_CURSOR_FLAG_MULTI_ROW) != 0 ? c->rows_per_fetch : 1, 2);
      // The two bits are independent: an absolute fetch on an updatable cursor gives 1 + 8 = 9,
      // and a plain next on a read-only one gives 0.
      store_le(rec + 10, (absolute ? 1 : 0) | ((c->status & TDS_CURSOR_UPDATABLE) != 0 ? 8 : 0), 2);
      return tds_queue_request(TDS_SUB_CURFETCH, 35, 12, rec, TDS_QUEUED_OWNED, c);
    }
    case TDS_TOKEN_CURCLOSE: {
      uint32_t option = 0;
      if (r.left >= 1 && !r.integer(1, &option)) break;
      if (!r.skip_rest()) return false;
      bool ok = true;
      // One token can queue two entries, and their order matters: the close of an open cursor
      // first, then the deallocation. A cursor that is not open queues an empty entry, unless
      // deallocation is asked for, in which case that entry alone answers the token.
      if ((c->status & TDS_CURSOR_OPEN) != 0) {
        uint8_t* rec = record(4);
        if (rec == nullptr) return false;
        store_le(rec, c->handle, 4);
        ok = tds_queue_request(TDS_SUB_CURCLOSE, 34, 4, rec, TDS_QUEUED_OWNED, c);
      } else if ((option & 0x01) == 0) {
        ok = tds_queue_request(TDS_SUB_CURCLOSE, CLIENT_REQUEST_NONE, 0, nullptr, 0, c);
      }
      if (ok && (option & 0x01) != 0) {
        TdsDynamicStatement* d = c->dynamic;
        // The record is only marked here. The entries queued for it still point to it, and
        // release_cursor refuses to free it until they have left the queue.
        c->flags |= TDS_CURSOR_FLAG_FREE;
        // The engine's statement is dropped along with the cursor when it was prepared for this
        // cursor and no one else uses it. A statement the client prepared under an id is kept, and
        // an entry without an engine request is queued instead.
        if (d != nullptr && (d->flags & TDS_DYNAMIC_FOR_CURSOR) != 0 && d->use_count == 1) {
          uint8_t* rec = record(4);
          if (rec == nullptr) return false;
          store_le(rec, d->handle, 4);
          ok = tds_queue_request(TDS_SUB_CURSOR_DEALLOCATE, 23, 4, rec, TDS_QUEUED_OWNED, c);
        } else {
          ok = tds_queue_request(TDS_SUB_CURSOR_DEALLOCATE, CLIENT_REQUEST_NONE, 0, nullptr, 0, c);
        }
      }
      return ok;
    }
    case TDS_TOKEN_CURDELETE:
    case TDS_TOKEN_CURUPDATE: {
      std::string table;
      if (!r.string(1, &table)) break;
      std::string update;
      if (token == TDS_TOKEN_CURUPDATE) {
        uint32_t n = 0;
        if (!r.integer(2, &n) || n > r.left) break;
        update.assign(n, '\0');
        // The length was checked against the token just before, so a failure here comes from the
        // buffer and there is no malformed token to report.
        if (n > 0 && !r.bytes(n, reinterpret_cast<uint8_t*>(update.data()))) return false;
      }
      if (!r.skip_rest()) return false;
      if ((c->status & TDS_CURSOR_UPDATABLE) == 0) {
        tds_protocol_error(3, TDS_MSG_NOT_UPDATABLE, name_text);
        buffer_.tds_discard_message();
        return false;
      }
      std::string quoted_table, quoted_cursor;
      if (!tds_quote_name(table, &quoted_table) || !tds_quote_name(c->name, &quoted_cursor)) {
        tds_protocol_error(3, TDS_MSG_NOT_A_NAME, "table");
        buffer_.tds_discard_message();
        return false;
      }
      // The condition: each key column compared with a marker, or the cursor's row.
      std::string condition;
      // Status bit 0x02 marks a key column in the cursor's row format. With keys a and b the
      // condition is where "a" = ? and "b" = ?, and the client's KEY token supplies the values in
      // that order. Without keys the text falls back to the cursor's current row.
      for (const TdsColumnFormat& k : c->rows.columns) {
        if ((k.status & 0x02) == 0) continue;
        std::string column;
        if (!tds_quote_name(std::string(k.name, k.name_length), &column)) continue;
        condition += condition.empty() ? " where " : " and ";
        condition += column + " = ?";
      }
      if (condition.empty()) condition = " where current of " + quoted_cursor;
      // A delete is built completely from the quoted table name. For an update the client's own
      // statement text is kept and the condition is appended to it, so that text must not bring a
      // where clause of its own.
      const std::string text = token == TDS_TOKEN_CURDELETE ? "delete from " + quoted_table + condition
                                                            : update + condition;
      trace_.tds_trace_request_text(TDS_TRACE_SQL_TEXT, text.data(), text.size() < TDS_SHORT_VALUE_LIMIT ? text.size() : 0,
                                    text.size() < TDS_SHORT_VALUE_LIMIT ? 0 : text.size());
      uint8_t* copy = record(text.size() + 1);
      if (copy == nullptr) return false;
      std::memcpy(copy, text.data(), text.size());
      const uint8_t sub = token == TDS_TOKEN_CURDELETE ? TDS_SUB_CURDELETE : TDS_SUB_CURUPDATE;
      if (text.size() < TDS_SHORT_VALUE_LIMIT) {
        return tds_queue_request(sub, 31, uint16_t(text.size()), copy, TDS_QUEUED_OWNED, c);
      }
      return buffer_.tds_defer(uint32_t(text.size()), copy, true) &&
             tds_queue_request(sub, 31, CLIENT_REQUEST_LONG_FORM, nullptr, 0, c);
    }
    default:
      break;
  }
  // An error already raised on the way here is kept as the one the client sees; the general
  // message is added only when nothing else explains the stop.
  if (!failed() && !err_pending()) {
    char text[8];
    std::snprintf(text, sizeof text, "%u", token);
    tds_protocol_error(3, TDS_MSG_BAD_TOKEN, text);
  }
  buffer_.tds_discard_message();
  return false;
}

// ---- Parameters -----------------------------------------------------------------------------

TdsFormatList* TdsChannel::current_params() {
  // A request on a cursor reads its parameters through the cursor's own list, which lasts from
  // open to open. The other requests share params_, so they have to clear it when they are read.
  const TdsQueuedRequest* q = current_request();
  if (q != nullptr && q->cursor != nullptr) return &q->cursor->params;
  return &params_;
}

int TdsChannel::read_cursor_name(char** text, int* owned) {
  *text = nullptr;
  *owned = 0;
  const TdsQueuedRequest* q = current_request();
  if (failed()) return 0;
  // The caller gets a pointer into the cursor's record and is told through `owned` that it must
  // not free it. The pointer is good only while the cursor exists. Without a cursor the text stays
  // null and the call still succeeds.
  if (q != nullptr && q->cursor != nullptr) *text = q->cursor->name.data();
  return 1;
}

// Stores the engine's handle for the cursor of the current request, for use by later fetches and
// closes. A zero handle is ignored, so a known handle is not overwritten by an answer that has
// none.
int TdsChannel::cursor_handle(uint32_t handle) {
  const TdsQueuedRequest* q = current_request();
  if (q != nullptr && q->cursor != nullptr && handle != 0) q->cursor->handle = handle;
  return failed() ? 0 : 1;
}

// The handle goes to the statement named by the queue entry or, failing that, to the statement
// behind the entry's cursor. Execute, describe, cursor open and drop records are all filled from
// it later, so the prepare must have been answered before they are built with a useful handle.
int TdsChannel::statement_handle(uint32_t handle) {
  const TdsQueuedRequest* q = current_request();
  if (q != nullptr) {
    TdsDynamicStatement* d = q->dynamic != nullptr ? q->dynamic : q->cursor != nullptr ? q->cursor->dynamic : nullptr;
    if (d != nullptr) d->handle = handle;
  }
  return failed() ? 0 : 1;
}

// The two modes exclude each other, so setting one clears the other. Should both flag bits arrive,
// updatable wins because it is applied last. The same change is made on the statement, where a
// later CURDECLARE that names no mode picks it up.
void TdsChannel::set_cursor_options(int flags) {
  const TdsQueuedRequest* q = current_request();
  if (q == nullptr || q->cursor == nullptr) return;
  TdsCursor* c = q->cursor;
  if ((flags & 1) != 0) c->status = uint16_t((c->status | TDS_CURSOR_READ_ONLY) & ~TDS_CURSOR_UPDATABLE);
  if ((flags & 2) != 0) c->status = uint16_t((c->status | TDS_CURSOR_UPDATABLE) & ~TDS_CURSOR_READ_ONLY);
  if (c->dynamic != nullptr) {
    if ((flags & 1) != 0) c->dynamic->flags = uint8_t((c->dynamic->flags | TDS_DYNAMIC_READ_ONLY) & ~TDS_DYNAMIC_UPDATABLE);
    if ((flags & 2) != 0) c->dynamic->flags = uint8_t((c->dynamic->flags | TDS_DYNAMIC_UPDATABLE) & ~TDS_DYNAMIC_READ_ONLY);
  }
  trace_.tds_trace_cursor(TDS_MSG_CURSOR_OPTIONS, *c);
}

// Acts only when both arguments are zero and the current cursor is updatable. From then on
// CURFETCH asks the engine for a single row at a time.
void TdsChannel::set_cursor_positioning(int first, int second) {
  const TdsQueuedRequest* q = current_request();
  if (first != 0 || second != 0 || q == nullptr || q->cursor == nullptr) return;
  if ((q->cursor->status & TDS_CURSOR_UPDATABLE) == 0) return;
  trace_.tds_trace_event(TDS_MSG_ONE_ROW_FETCH);
  q->cursor->flags = uint8_t(q->cursor->flags & ~TDS_CURSOR_FLAG_MULTI_ROW);
}

// ---- Parameter formats and values -----------------------------------------------------------

bool TdsChannel::read_one_param_format(TdsColumnFormat* c, bool with_user_type, uint32_t* left) {
  // Reads one column description in either of two layouts: with a user type and a trailing locale
  // for a PARAMFMT column, or without both for a 4.x RPC parameter. The number of bytes remaining
  // is written back on every path, so the caller can go on after it.
  RequestTokenReader r{&buffer_, *left};
  std::string name;
  uint32_t status = 0, user_type = 0, type = 0, length = 0, precision = 0, scale = 0;
  bool ok = r.string(1, &name) && r.integer(1, &status) && (!with_user_type || r.integer(4, &user_type)) &&
            r.integer(1, &type);
  const int entry = ok ? tds_entry_for_tds_type(uint8_t(type)) : TDS_NO_ENTRY;
  if (ok && entry == TDS_NO_ENTRY) {
    *left = r.left;
    char text[8];
    std::snprintf(text, sizeof text, "%u", type);
    tds_protocol_error(3, TDS_MSG_BAD_TOKEN, text);
    return false;
  }
  if (ok) {
    const TdsTypeMapEntry& m = g_tds_type_map[entry];
    // Types with a length prefix announce their maximum length here; for the others the length
    // comes from the type table and nothing is read.
    if (m.prefix_size != 0) {
      ok = r.integer(m.prefix_size, &length);
    } else {
      length = m.fixed_length;
    }
    if (ok && m.kind == TDS_KIND_DECIMAL) {
      // The scale cannot exceed the precision: 10 and 2 are accepted, 2 and 10 are not. The check
      // stands here so that the value conversion later works with a usable pair.
      ok = r.integer(1, &precision) && r.integer(1, &scale) && precision >= 1 && precision <= TDS_MAX_PRECISION &&
           scale <= precision;
      if (!ok) r.bad = true;
    }
    std::string skipped;
    // This type carries one more string with a 2-byte length. It is read just to stay in step with
    // the token, and its text is not kept.
    if (ok && m.tds_type == TDS_JAVA_OBJECT) ok = r.string(2, &skipped);
    // The locale of a PARAMFMT column (the RPC form carries none).
    if (ok && with_user_type) ok = r.string(1, &skipped);
    if (ok) {
      c->type.entry = entry;
      c->type.wire = entry;
      c->type.precision = uint8_t(precision);
      c->type.scale = uint8_t(scale);
      c->engine_type = m.engine_type;
      c->length = length;
      c->status = uint8_t(status);
      // A column counts as nullable when the client says so with bit 0x20 or when its type has a
      // length prefix. read_param_value relies on this to know whether a status byte comes before
      // the value.
      c->nullable = (status & 0x20) != 0 || m.prefix_size != 0;
      c->name_length = uint8_t(std::min<size_t>(name.size(), sizeof c->name));
      std::memcpy(c->name, name.data(), c->name_length);
    }
  }
  *left = r.left;
  if (!ok && !failed()) tds_protocol_error(3, TDS_MSG_BAD_TOKEN, "parameter format");
  return ok;
}

bool TdsChannel::read_param_format(uint32_t length, TdsFormatList* list) {
  RequestTokenReader r{&buffer_, length};
  uint32_t count = 0;
  // The list is emptied before anything is read and again when a column fails, so a failed read
  // never leaves half a set of formats behind.
  list->clear();
  if (!r.integer(2, &count)) {
    tds_protocol_error(3, TDS_MSG_BAD_TOKEN, "PARAMFMT");
    buffer_.tds_discard_message();
    return false;
  }
  // Each column takes at least 8 bytes of the token: the count is bounded by the length.
  if (count > r.left / 8) {
    // The least a column can take is 1 byte of name length, 1 of status, 4 of user type, 1 of type
    // and 1 of locale length. With 20 bytes after the count, 2 columns are possible and a count of
    // 3 is refused before memory is reserved for it.
    tds_protocol_error(3, TDS_MSG_BAD_TOKEN, "PARAMFMT");
    buffer_.tds_discard_message();
    return false;
  }
  list->columns.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    TdsColumnFormat c;
    c.number = uint16_t(i + 1);
    if (!read_one_param_format(&c, true, &r.left)) {
      list->clear();
      buffer_.tds_discard_message();
      return false;
    }
    list->columns.push_back(c);
  }
  if (!r.skip_rest()) return false;
  trace_.tds_trace_format(*list);
  return true;
}

// Describes one parameter per call, moving through the list. A result of 1 covers both a
// description and the answer that none are left; 0 means the read failed. With two formats the
// first two calls describe them and the third sets the none-left flag.
int TdsChannel::read_param_desc(ParamDesc* desc) {
  *desc = ParamDesc{};
  if (failed()) return 0;
  TdsFormatList* list = current_params();
  const TdsQueuedRequest* q = current_request();
  const bool inline_formats = q != nullptr && q->sub_kind == TDS_SUB_RPC;
  if (list->columns.empty() && !inline_formats && buffer_.tds_peek_token(TDS_TOKEN_PARAMFMT)) {
    uint8_t t = 0;
    uint32_t n = 0;
    if (!buffer_.tds_read_token(&t, &n) || !read_param_format(n, list)) return 0;
  }
  if (list->ended || list->next >= list->columns.size()) {
    // This stays set, so further calls give the same answer, until CUROPEN rewinds the cursor's
    // list. A 4.x RPC arrives here on its first call, as its formats come with the values.
    list->ended = true;
    desc->flags = PARAM_FLAG_NONE_LEFT;
    return 1;
  }
  const TdsColumnFormat& c = list->columns[list->next++];
  desc->number = c.number;
  desc->type = uint8_t(c.engine_type);
  desc->precision = c.type.precision;
  desc->scale = c.type.scale;
  desc->length = c.length;
  return 1;
}

// Delivers one value per call, in the engine's form. It finds the value's format (inline, or from
// the list), then handles the status byte, the length, null and empty values, and last either
// hands out text and binary data or converts the rest. A result of 1 includes nulls and the
// none-left answer; 0 is a failure.
int TdsChannel::read_param_value(ParamValue* value, uint16_t* number) {
  *value = ParamValue{};
  *number = 0;
  if (failed()) return 0;
  TdsFormatList* list = current_params();
  const TdsQueuedRequest* q = current_request();
  const bool inline_formats = q != nullptr && q->sub_kind == TDS_SUB_RPC;
  // Ends the parameters of this request. The more flag is given once, if a row of values had been
  // started, and then cleared. With params_read_ set, later calls come straight back here without
  // reading, so bytes of the next token are left untouched.
  auto none_left = [&]() {
    value->flags = PARAM_FLAG_NONE_LEFT;
    if (params_row_started_) value->flags |= PARAM_FLAG_MORE;
    params_row_started_ = false;
    params_read_ = true;
    return 1;
  };
  // A bulk row's INSERT has no parameters: the bytes that follow are the next record.
  if (params_read_ || q == nullptr || q->sub_kind == TDS_SUB_BULK_ROW) return none_left();
  TdsColumnFormat inline_column;
  TdsColumnFormat* c = nullptr;
  if (inline_formats) {
    // The 4.x RPC form: each parameter's format (without a user type) just before its value.
    if (buffer_.tds_at_message_end()) return none_left();
    // There is no token around an inline parameter and so no length to check against; the end of
    // the message bounds the read.
    uint32_t left = 0xFFFFFFFFu;
    inline_column.number = uint16_t(list->next + 1);
    if (!read_one_param_format(&inline_column, false, &left)) {
      buffer_.tds_discard_message();
      return 0;
    }
    ++list->next;
    c = &inline_column;
  } else {
    if (list->columns.empty() && buffer_.tds_peek_token(TDS_TOKEN_PARAMFMT)) {
      uint8_t t = 0;
      uint32_t n = 0;
      if (!buffer_.tds_read_token(&t, &n) || !read_param_format(n, list)) return 0;
    }
    if (list->columns.empty()) return none_left();
    // A new PARAMS or KEY token is needed at the start and whenever the formats are used up. With
    // two columns and two PARAMS tokens, calls 1 and 2 return the first row, call 3 reads the
    // second token and starts again at column 1, and call 5 finds no token and reports none left.
    if (!params_row_started_ || list->next >= list->columns.size()) {
      if (!buffer_.tds_peek_token(TDS_TOKEN_PARAMS) && !buffer_.tds_peek_token(TDS_TOKEN_KEY)) return none_left();
      uint8_t t = 0;
      uint32_t n = 0;
      if (!buffer_.tds_read_token(&t, &n)) return 0;
      params_row_started_ = true;
      list->next = 0;
    }
    c = &list->columns[list->next++];
  }
  const TdsTypeMapEntry& m = g_tds_type_map[c->type.entry];
  // The status byte is on the wire only when the client's login mask asked for it and the column
  // is nullable. Misjudging this would shift every later byte of the row by one.
  const bool status_byte = (login_.request_mask[1] & 0x04) != 0 && c->nullable;
  if (status_byte) {
    uint8_t s = 0;
    if (!buffer_.tds_read_bytes(1, &s)) return 0;
    if ((s & 0x01) != 0) {
      value->flags = PARAM_FLAG_NULL;
      value->type = uint8_t(c->engine_type);
      *number = c->number;
      return 1;
    }
  }
  uint32_t length = 0;
  // These two types put a pointer before their data. A pointer length of 0 means null and nothing
  // more follows; otherwise the pointer and 8 further bytes are skipped and a 4-byte data length
  // comes next.
  if (m.tds_type == TDS_TEXT || m.tds_type == TDS_IMAGE) {
    uint8_t pointer_length = 0;
    if (!buffer_.tds_read_bytes(1, &pointer_length)) return 0;
    if (pointer_length > 0) {
      if (!buffer_.tds_read_bytes(pointer_length, nullptr) || !buffer_.tds_read_bytes(8, nullptr)) return 0;
      length = buffer_.tds_read_int(4);
    }
  } else if (m.prefix_size != 0) {
    length = buffer_.tds_read_int(m.prefix_size);
  } else {
    length = m.fixed_length;
  }
  if (failed()) return 0;
  *number = c->number;
  const bool text_kind = m.kind == TDS_KIND_CHAR || m.kind == TDS_KIND_BINARY;
  // Without a status byte a zero length is the only way to say null. With one, null was already
  // handled above, so a zero length for character or binary data is a real empty value and goes
  // on.
  if (length == 0 && !(text_kind && status_byte)) {
    value->flags = PARAM_FLAG_NULL;
    value->type = uint8_t(c->engine_type);
    return 1;
  }
  const uint8_t* data = nullptr;
  uint32_t got = 0;
  if (text_kind) {
    if (!buffer_.tds_read_value(length, &data, &got)) return 0;
    value->type = uint8_t(m.engine_type);
    value->full_length = length;
    // A value too long for memory is left in the buffer as deferred data and only its full length
    // is passed on. Those bytes must be read or skipped before anything else is taken from the
    // message.
    if (got == TDS_LONG_VALUE_LENGTH && data == nullptr) {
      value->length = CLIENT_REQUEST_LONG_FORM;
      trace_.tds_trace_request_text(TDS_TRACE_LONG_TEXT, nullptr, 0, length);
      return 1;
    }
    // As zero length means null in this form, a client sends an empty string as a single space,
    // which is turned back into length 0 here. With a status byte the space is kept as a space.
    if (got == 1 && data[0] == ' ' && m.kind == TDS_KIND_CHAR && !status_byte) {
      value->flags = PARAM_FLAG_EMPTY;
      value->data = data;
      value->length = 0;
      return 1;
    }
    value->data = data;
    value->length = got;
    trace_.tds_trace_value_data(data, got);
    return 1;
  }
  // The length comes from the client and the raw bytes go into a fixed array of the same size as
  // the scratch area, so it has to be checked before the read.
  if (length > sizeof param_value_scratch_) {
    char text[16];
    std::snprintf(text, sizeof text, "%u", length);
    tds_protocol_error(3, TDS_MSG_BAD_TOKEN, text);
    buffer_.tds_discard_message();
    return 0;
  }
  // The wire bytes get their own array because the conversion writes into the scratch area while
  // reading them.
  uint8_t raw[sizeof param_value_scratch_];
  if (!buffer_.tds_read_bytes(length, raw)) return 0;
  TdsValueColumn v;
  v.wire = tds_resolve_n_type(c->type.entry, length);
  v.engine_type = g_tds_type_map[v.wire].engine_type;
  v.precision = c->type.precision;
  v.scale = c->type.scale;
  v.login_flags = login_flags_;
  size_t n = 0;
  const int r = tds_value_to_engine(v, raw, length, param_value_scratch_, sizeof param_value_scratch_, &n);
  if (r != TDS_CONV_OK) {
    char text[16];
    std::snprintf(text, sizeof text, "%u", unsigned(g_tds_type_map[v.wire].tds_type));
    tds_protocol_error(3, r == TDS_PROTO_BAD_DATETIME ? TDS_PROTO_BAD_DATETIME : TDS_MSG_BAD_TOKEN, text);
    buffer_.tds_discard_message();
    return 0;
  }
  value->type = uint8_t(v.engine_type);
  // The value points into a member that the next converted value overwrites. The caller has to be
  // done with it before it asks for another one.
  value->data = param_value_scratch_;
  value->length = uint32_t(n);
  value->full_length = uint32_t(n);
  // Traced in the engine's form: the client's byte order is behind us.
  trace_.tds_trace_value(*c, param_value_scratch_, n);
  return 1;
}

// Asks the client for one long value in the middle of a request: the answer so far is closed with
// a DONE that lacks the more bit, then the channel waits for a new packet. It starts with a 4-byte
// length, where 0 means null; the data behind it stays in the buffer as deferred data.
int TdsChannel::read_one_value(ParamValue* value) {
  *value = ParamValue{};
  done_status_ &= uint16_t(~TDS_DONE_MORE);
  if (!tds_send_done(TDS_TOKEN_DONE) || !end_of_batch()) return 0;
  if (!buffer_.tds_next_packet()) return 0;
  const uint32_t length = buffer_.tds_read_int(4);
  if (failed()) return 0;
  if (length == 0) {
    value->flags = PARAM_FLAG_NULL;
    return 1;
  }
  if (!buffer_.tds_defer(length, nullptr, false)) return 0;
  value->type = 12;
  value->length = CLIENT_REQUEST_LONG_FORM;
  value->full_length = length;
  return 1;
}

void TdsChannel::skip_unread_params() {
  // Whatever parameters the engine left unread belong to this request: consumed here, so
  // that the next request starts at a token of its own.
  for (int guard = 0; guard < 65536 && !failed() && !params_read_; ++guard) {
    // Deferred data comes first because the read position is still inside that value; peeking for
    // a token there would look at data bytes.
    if (buffer_.deferred_total() != 0) buffer_.tds_skip_deferred();
    if (buffer_.tds_at_message_end()) break;
    const TdsQueuedRequest* q = current_request();
    const bool inline_formats = q != nullptr && q->sub_kind == TDS_SUB_RPC;
    // Apart from an inline RPC, parameters can be recognized only by their tokens. If none of
    // these comes next and no row is under way, the bytes belong to something else and are left
    // alone.
    if (!inline_formats && !buffer_.tds_peek_token(TDS_TOKEN_PARAMFMT) && !buffer_.tds_peek_token(TDS_TOKEN_PARAMS) &&
        !buffer_.tds_peek_token(TDS_TOKEN_KEY) && !params_row_started_) {
      break;
    }
    ParamValue v;
    uint16_t number = 0;
    // The values are read and thrown away through the normal path, which keeps the formats and the
    // position in step. Its none-left answer sets params_read_ and so ends the loop.
    if (!read_param_value(&v, &number)) break;
    // A long value has had only its length read at this point, so its bytes are dropped before the
    // next pass.
    if (v.length == CLIENT_REQUEST_LONG_FORM) buffer_.tds_skip_deferred();
  }
}

// ---- Bulk copy ------------------------------------------------------------------------------
// A LANGUAGE text that starts with the bulk-copy phrase names a table: the channel runs a
// query for the table's columns (no rows), built from the table name parsed and quoted, never
// from the client's text as it is; the engine's format for it is answered with the
// description result, and the rows of the bulk message that follows are inserted into the
// same quoted name (tds_bulk.cpp).

bool TdsChannel::start_bulk(const uint8_t* text, size_t n) {
  const size_t phrase = std::strlen(TDS_BULK_PHRASE);
  // The scan starts behind the phrase without comparing it, so the caller must have matched the
  // phrase first.
  size_t at = phrase;
  while (at < n && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
  const size_t start = at;
  // The name ends at white space or an opening parenthesis, but a quoted piece is passed over
  // whole: from `[my table] (a)` the name taken is `[my table]`. An unclosed quote runs to the end
  // of the text and is then refused by tds_quote_name, which leaves bulk_table_ empty.
  while (at < n && text[at] != ' ' && text[at] != '\t' && text[at] != '\r' && text[at] != '\n' && text[at] != '(') {
    if (text[at] == '"' || text[at] == '[') {
      const uint8_t close = text[at] == '"' ? '"' : ']';
      ++at;
      while (at < n && text[at] != close) ++at;
    }
    if (at < n) ++at;
  }
  std::string quoted;
  bulk_table_.clear();
  if (at > start && tds_quote_name(std::string(reinterpret_cast<const char*>(text + start), at - start), &quoted)) {
    bulk_table_ = quoted;
  }
  // One bulk record exists at a time for the channel. An earlier one is marked free and let go; if
  // a queue entry still names it, the record outlives this pointer until that entry is gone.
  if (bulk_ != nullptr) {
    bulk_->flags |= TDS_CURSOR_FLAG_FREE;
    release_cursor(bulk_);
    bulk_ = nullptr;
  }
  bulk_ = tds_new_cursor(TDS_BULK_CURSOR_ID, TDS_BULK_RECORD_NAME);
  bulk_->status = TDS_CURSOR_DECLARED;
  if (bulk_table_.empty()) {
    // Nothing to ask the engine: the request ends with error 413.
    err_raise1(ERR_NOT_SUPPORTED, TDS_BULK_NO_TABLE);
    bulk_->flags |= TDS_CURSOR_FLAG_FREE;
    const bool ok = tds_queue_request(TDS_SUB_LANGUAGE, CLIENT_REQUEST_NONE, 0, nullptr, 0, bulk_);
    // The failed record now belongs to its queue entry alone. Clearing the pointer keeps later
    // bulk steps from using it.
    bulk_ = nullptr;
    return ok;
  }
  const std::string query = std::string(TDS_BULK_QUERY_PREFIX) + bulk_table_ + TDS_BULK_QUERY_SUFFIX;
  trace_.tds_trace_request_text(TDS_TRACE_SQL_TEXT, query.data(), query.size() < TDS_SHORT_VALUE_LIMIT ? query.size() : 0,
                                query.size() < TDS_SHORT_VALUE_LIMIT ? 0 : query.size());
  uint8_t* copy = record(query.size() + 1);
  if (copy == nullptr) return false;
  std::memcpy(copy, query.data(), query.size());
  if (query.size() < TDS_SHORT_VALUE_LIMIT) {
    return tds_queue_request(TDS_SUB_LANGUAGE, 31, uint16_t(query.size()), copy, TDS_QUEUED_OWNED, bulk_);
  }
  return buffer_.tds_defer(uint32_t(query.size()), copy, true) &&
         tds_queue_request(TDS_SUB_LANGUAGE, 31, CLIENT_REQUEST_LONG_FORM, nullptr, 0, bulk_);
}

bool TdsChannel::send_bulk_description() {
  // Answers with one row for each table column. A first pass over the columns adds up the sizes,
  // because each row repeats the totals; a second pass assigns the offsets and writes the rows.
  TdsCursor* b = bulk_;
  TdsFormatList& table = b->rows;
  table.sent = true;  // the query's own format never goes out
  // The description result's format: 16-bit, 8-bit and 32-bit integers and the name.
  static const int kTypes[12] = {TDS_IX_INT2, TDS_IX_INT2, TDS_IX_INT2, TDS_IX_VARCHAR, TDS_IX_INT1, TDS_IX_INT1,
                                 TDS_IX_INT4, TDS_IX_INT1, TDS_IX_INT2, TDS_IX_INT1, TDS_IX_INT1, TDS_IX_INT1};
  TdsFormatList description;
  for (int i = 0; i < 12; ++i) {
    TdsColumnFormat c;
    c.number = uint16_t(i + 1);
    c.type.entry = c.type.wire = kTypes[i];
    c.engine_type = g_tds_type_map[kTypes[i]].engine_type;
    c.length = kTypes[i] == TDS_IX_VARCHAR ? 255 : g_tds_type_map[kTypes[i]].fixed_length;
    const size_t n = std::strlen(g_tds_bulk_columns[i]);
    c.name_length = uint8_t(n);
    std::memcpy(c.name, g_tds_bulk_columns[i], n);
    description.columns.push_back(c);
  }
  // The count of fixed bytes starts at 2, the offset of the first fixed column. A fixed column of
  // 4 bytes and a variable one of length 30 give fixed = 6, a variable total of 31 and a maximum
  // of 6 + 2 + 31 + 2 = 41.
  uint32_t fixed = 2, variable_total = 0, variables = 0;
  for (const TdsColumnFormat& c : table.columns) {
    const TdsTypeMapEntry& m = g_tds_type_map[c.type.entry];
    uint32_t length = 0;
    if (bulk_fixed_column(c, &length)) {
      fixed += length;
    } else {
      ++variables;
      variable_total += (m.tds_type == TDS_TEXT || m.tds_type == TDS_IMAGE) ? 17 : c.length + 1;
    }
  }
  const uint32_t maximum = fixed + 2 + variable_total + (variables > 0 ? 2 : 0);
  if (!tds_send_format(&description)) return false;
  // Fixed columns get their byte offset, variable ones a negative ordinal. Two fixed columns of 4
  // bytes with a variable one between them get 2, -1 and 6; the -1 goes out as 0xFFFF. This loop
  // must sort columns exactly as the first one did, or the offsets no longer agree with the
  // totals.
  uint32_t fixed_offset = 2;
  int32_t variable_offset = 0;
  bool ok = true;
  for (const TdsColumnFormat& c : table.columns) {
    const TdsTypeMapEntry& m = g_tds_type_map[c.type.entry];
    uint32_t length = 0;
    const bool is_variable = !bulk_fixed_column(c, &length);
    int32_t offset;
    if (is_variable) {
      offset = --variable_offset;
    } else {
      offset = int32_t(fixed_offset);
      fixed_offset += length;
    }
    const bool decimal = m.kind == TDS_KIND_DECIMAL;
    ok = ok && buffer_.tds_put_token(TDS_TOKEN_ROW, 0) && buffer_.tds_put_int(fixed & 0xFFFF, 2) &&
         buffer_.tds_put_int(maximum & 0xFFFF, 2) && buffer_.tds_put_int(uint32_t(table.columns.size()), 2) &&
         put_byte(c.name_length) && buffer_.tds_put_bytes(c.name, c.name_length) && put_byte(uint8_t(c.number)) &&
         put_byte(m.tds_type) && buffer_.tds_put_int(c.length, 4) && put_byte(is_variable ? 8 : 0) &&
         buffer_.tds_put_int(uint32_t(offset) & 0xFFFF, 2) && put_byte(0) && put_byte(decimal ? c.type.precision : 0) &&
         put_byte(decimal ? c.type.scale : 0);
  }
  if (!ok) return false;
  // The rows follow in a bulk message (tds_bulk.cpp); a table with columns whose row form
  // the channel does not read is refused before any row is sent.
  if (!bulk_columns_supported()) {
    err_raise1(ERR_NOT_SUPPORTED, TDS_BULK_NO_ROWS);
    // The description was written completely, so the call itself succeeds; the raised error is
    // what ends the request. bulk_ready_ stays unset on this path.
    return true;
  }
  bulk_ready_ = true;
  return true;
}

// ---- Option commands ------------------------------------------------------------------------
// Set (1) and set to default (2) become a `set temporary option` batch built from the option
// table and a value the channel writes itself (a switch word, a number, a date-order word),
// never from the client's bytes; inquire (3) is answered at once with the connection's value.

bool TdsChannel::read_optioncmd(uint32_t length) {
  RequestTokenReader r{&buffer_, length};
  uint32_t command = 0, option = 0, argument_length = 0;
  // A one-byte length cannot exceed 255, so the argument always fits. It starts as zeros, so bytes
  // the client did not send read as 0.
  uint8_t argument[255] = {};
  if (!r.integer(1, &command) || !r.integer(1, &option) || (r.left > 0 && !r.integer(1, &argument_length)) ||
      argument_length > r.left || (argument_length > 0 && !r.bytes(argument_length, argument)) || !r.skip_rest()) {
    if (!failed()) tds_protocol_error(3, TDS_MSG_BAD_TOKEN, "OPTIONCMD");
    buffer_.tds_discard_message();
    return false;
  }
  char number[16];
  std::snprintf(number, sizeof number, "%u", option);
  trace_.tds_trace_option(command, option, argument, argument_length);
  if (command < 1 || command > 3) {
    char text[16];
    std::snprintf(text, sizeof text, "%u", command);
    tds_protocol_error(3, TDS_MSG_BAD_OPTION_COMMAND, text);
    return false;
  }
  // The number is a client's byte and is bounded before the table is asked.
  const TdsOptionEntry* e = option < 38 ? tds_option_entry(option) : nullptr;
  if (e == nullptr) {
    tds_protocol_error(3, TDS_MSG_BAD_OPTION, number);
    return false;
  }
  if (command == 3) {
    // The connection's value (the option's default text when it has none).
    char text[64] = {};
    TaskContext* task = thr_current_task();
    Connection* connection = task != nullptr ? task->connection : nullptr;
    const int property = connection != nullptr && dbopt_services_installed() ? dbopt_property_number(e->name) : -1;
    if (e->number == TDS_OPTION_TEXT_SIZE) {
      // The connection's text-size word; 0 stands for the channel's default.
      const uint32_t size = connection != nullptr && connection->channel_value != 0 ? connection->channel_value
                                                                                     : uint32_t(query_value(0));
      std::snprintf(text, sizeof text, "%u", size);
    } else if (property < 0 || dbopt_value_text_of_property(connection, property, text, sizeof text) == 0 ||
               text[0] == '\0') {
      std::snprintf(text, sizeof text, "%s", e->default_text);
    }
    uint8_t value = 0;
    const long n = std::strtol(text, nullptr, 10);
    switch (e->kind) {
      case 3: {
        // A 4-byte integer in the client's byte order.
        final_done_sent_ = false;
        // The length 7 counts the command byte, the option, the argument length and 4 bytes of
        // value. The one-byte answer further down has the same layout with a length of 4.
        const bool ok = buffer_.tds_put_token(TDS_TOKEN_OPTIONCMD, 7) && put_byte(4) && put_byte(uint8_t(option)) &&
                        put_byte(4) && buffer_.tds_put_int(uint32_t(std::strtoul(text, nullptr, 10)), 4);
        return ok && tds_queue_request(TDS_SUB_NONE, CLIENT_REQUEST_NONE, 0, nullptr, 0);
      }
      case 2:
        value = strcasecmp(text, TDS_WORD_ON) == 0 ? 1 : 0;
        break;
      case 4:
        if (n < 1 || n > 8) {
          tds_protocol_error(3, TDS_MSG_BAD_OPTION_VALUE, text);
          return false;
        }
        // Undoes the shift used when the option is set: an argument of 1 is stored as 2 and comes
        // back as 1, an argument of 7 is stored as 1 and comes back as 7. A stored 8 also reads as
        // 7.
        value = uint8_t(n == 1 ? 7 : n - 1);
        break;
      case 5: {
        value = 0;
        for (int i = 0; i < 6; ++i) {
          // The protocol numbers the words from 1, one more than the table index, which leaves 0
          // free to mean that the text matched none of them.
          if (strcasecmp(text, g_tds_date_orders[i]) == 0) value = uint8_t(i + 1);
        }
        if (value == 0) {
          tds_protocol_error(3, TDS_MSG_BAD_OPTION_VALUE, text);
          return false;
        }
        break;
      }
      case 6:
        if (n < 0 || n > 3) {
          tds_protocol_error(3, TDS_MSG_BAD_ISOLATION, text);
          return false;
        }
        // The value 2 is reported to the client as 1; 0, 1 and 3 are passed through.
        value = uint8_t(n == 2 ? 1 : n);
        break;
      default:
        tds_protocol_error(5, TDS_PROTO_BAD_ENGINE_TYPE, number);
        return false;
    }
    final_done_sent_ = false;
    const bool ok = buffer_.tds_put_token(TDS_TOKEN_OPTIONCMD, 4) && put_byte(4) && put_byte(uint8_t(option)) &&
                    put_byte(1) && put_byte(value);
    return ok && tds_queue_request(TDS_SUB_NONE, CLIENT_REQUEST_NONE, 0, nullptr, 0);
  }
  std::string value;
  if (command == 2) {
    value = e->default_text;
  } else {
    if (argument_length == 0) {
      tds_protocol_error(3, TDS_MSG_OPTION_NO_ARGUMENT, number);
      return false;
    }
    switch (e->kind) {
      case 2:
        value = argument[0] != 0 ? TDS_WORD_ON : TDS_WORD_OFF;
        break;
      case 3: {
        // A 4-byte integer in the client's byte order, written as a signed decimal number.
        if (argument_length < 4) {
          tds_protocol_error(3, TDS_MSG_BAD_OPTION_VALUE, number);
          return false;
        }
        const bool big = (login_flags_ & TDS_ORDER_INT4_BIG) != 0;
        const uint32_t word = big ? (uint32_t(argument[0]) << 24) | (uint32_t(argument[1]) << 16) |
                                        (uint32_t(argument[2]) << 8) | argument[3]
                                  : (uint32_t(argument[3]) << 24) | (uint32_t(argument[2]) << 16) |
                                        (uint32_t(argument[1]) << 8) | argument[0];
        // The login's byte order decides how the word is put together: the bytes 00 80 00 00 give
        // 8388608 from a big-endian client and 32768 from a little-endian one. The cast makes FF
        // FF FF FF come out as -1.
        value = std::to_string(int32_t(word));
        break;
      }
      case 4:
        // Maps any byte into 1 to 7: 1 becomes 2, 6 becomes 7 and 7 wraps to 1.
        value = std::to_string(argument[0] % 7 + 1);
        break;
      case 5:
        // The range check has to come before the table lookup, as the byte minus one is used
        // directly as the index.
        if (argument[0] < 1 || argument[0] > 6) {
          tds_protocol_error(3, TDS_MSG_BAD_OPTION_VALUE, number);
          return false;
        }
        value = g_tds_date_orders[argument[0] - 1];
        break;
      case 6:
        value = argument[0] == 1 ? "1" : argument[0] == 3 ? "3" : "0";
        break;
      default:
        tds_protocol_error(5, TDS_PROTO_BAD_ENGINE_TYPE, number);
        return false;
    }
  }
  // The text size is the connection's word of the second dialect's SET (a number the
  // channel wrote); the others are engine options.
  const std::string text = e->number == TDS_OPTION_TEXT_SIZE
                               ? std::string(TDS_TEXT_SIZE_STATEMENT) + value
                               : std::string(TDS_OPTION_STATEMENT) + e->name + " = '" + value + "'";
  // At this point the text consists of table entries and values written above, so it can be traced
  // and run without quoting anything. The client's argument has influenced only which word or
  // number was chosen.
  trace_.tds_trace_request_text(TDS_TRACE_SQL_TEXT, text.data(), text.size(), 0);
  uint8_t* copy = record(text.size() + 1);
  if (copy == nullptr) return false;
  std::memcpy(copy, text.data(), text.size());
  return tds_queue_request(TDS_TOKEN_OPTIONCMD, 31, uint16_t(text.size()), copy, TDS_QUEUED_OWNED);
}
