// The TDS channel (tds_channel.h).
#include "server/tds_channel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "server/connection.h"
#include "server/tds_login_registry.h"
#include "values/charset_registry.h"
#include "values/operator_environment.h"

namespace {

std::atomic<uint32_t> g_tds_sessions{0};

// The text of a protocol message with its argument put where "%1" stands.
void format_message(int number, const char* argument, char* out, size_t size) {
  const char* text = tds_message_text(number);
  char fallback[32];
  if (text == nullptr) {
    std::snprintf(fallback, sizeof fallback, "%d", number);
    argument = fallback;
    text = tds_message_text(TDS_MSG_UNKNOWN_MESSAGE);
    if (text == nullptr) text = "protocol message %1";
  }
  size_t used = 0;
  for (const char* p = text; *p != '\0' && used + 1 < size; ++p) {
    if (p[0] == '%' && p[1] == '1') {
      for (const char* a = argument != nullptr ? argument : ""; *a != '\0' && used + 1 < size; ++a) out[used++] = *a;
      ++p;
      continue;
    }
    out[used++] = *p;
  }
  out[used] = '\0';
}

}  // namespace

uint32_t tds_next_session_number() { return g_tds_sessions.fetch_add(1, std::memory_order_relaxed) + 1; }
void tds_reset_session_numbers() { g_tds_sessions.store(0, std::memory_order_relaxed); }

TdsChannel::TdsChannel() : buffer_(nullptr, &login_flags_) {
  session_number_ = tds_next_session_number();
  trace_.set_session(session_number_);
  std::memset(login_.request_mask, 0, sizeof login_.request_mask);
  std::memset(login_.response_mask, 0xFF, sizeof login_.response_mask);
}

TdsChannel::~TdsChannel() {
  while (queue_count_ > 0) tds_pop_request();
  tds_login_wipe(&login_);
  delete stream_;
}

void TdsChannel::attach_stream(TdsPacketStream* stream) {
  delete stream_;
  stream_ = stream;
  buffer_.set_stream(stream);
  trace_.tds_trace_event(TDS_TRACE_ATTACHED);
}

void TdsChannel::attach_session(SessionStream* session) { session_ = session; }

// ---- The queue ------------------------------------------------------------------------------

bool TdsChannel::tds_queue_request(uint8_t sub_kind, uint8_t type, uint16_t length, const uint8_t* data,
                                   uint8_t flags, TdsCursor* cursor, TdsDynamicStatement* dynamic) {
  if (queue_count_ == TDS_QUEUE_SIZE) {
    if ((flags & TDS_QUEUED_OWNED) != 0) std::free(const_cast<uint8_t*>(data));
    tds_protocol_error(4, TDS_MSG_OUT_OF_MEMORY, "queue");
    return false;
  }
  TdsQueuedRequest& q = queue_[(queue_head_ + queue_count_) % TDS_QUEUE_SIZE];
  q = TdsQueuedRequest{sub_kind, type, length, data, flags, cursor, dynamic};
  ++queue_count_;
  if ((flags & TDS_QUEUED_KEEP_TRANSLATING) == 0) translating_ = false;
  return true;
}

void TdsChannel::tds_pop_request() {
  if (queue_count_ == 0) {
    tds_protocol_error(5, TDS_MSG_QUEUE_EMPTY, "");
    return;
  }
  // Parameters the engine did not read are consumed with their request (a bulk row has
  // none: what follows it is the next record, whatever its first byte).
  TdsQueuedRequest& q = queue_[queue_head_];
  if (q.sub_kind != TDS_SUB_BULK_ROW && !failed() && !buffer_.tds_at_message_end()) skip_unread_params();
  if (q.type == 16) tds_login_wipe(&login_);  // the login text (and password) is done with
  if ((q.flags & TDS_QUEUED_OWNED) != 0) std::free(const_cast<uint8_t*>(q.data));
  TdsCursor* cursor = q.cursor;
  TdsDynamicStatement* dynamic = q.dynamic;
  q = TdsQueuedRequest{};
  queue_head_ = (queue_head_ + 1) % TDS_QUEUE_SIZE;
  --queue_count_;
  list_ = &rows_;
  ignore_description_ = false;
  params_.clear();
  params_.kind = 1;
  params_row_started_ = false;
  params_read_ = false;
  if (cursor != nullptr) {
    cursor->params.next = 0;
    cursor->params.ended = false;
    release_cursor(cursor);
  }
  release_dynamic(dynamic);
}

void TdsChannel::drop_queue_after_current() {
  while (queue_count_ > 1) {
    const int last = (queue_head_ + queue_count_ - 1) % TDS_QUEUE_SIZE;
    TdsQueuedRequest& q = queue_[last];
    if (q.type == 16) tds_login_wipe(&login_);
    if ((q.flags & TDS_QUEUED_OWNED) != 0) std::free(const_cast<uint8_t*>(q.data));
    TdsCursor* cursor = q.cursor;
    TdsDynamicStatement* dynamic = q.dynamic;
    q = TdsQueuedRequest{};
    --queue_count_;
    release_cursor(cursor);
    release_dynamic(dynamic);
  }
}

void TdsChannel::tds_request_done() {
  const TdsQueuedRequest* q = current_request();
  if (q == nullptr) return;
  switch (q->sub_kind) {
    case TDS_SUB_LOGIN:
      if (q->type == 16 && !err_pending()) tds_login_settings();
      break;
    case TDS_SUB_CAPABILITY:
      tds_send_capabilities(&buffer_, login_);
      final_done_sent_ = false;
      break;
    case TDS_SUB_CURSOR_DEALLOCATE:
      if (q->cursor != nullptr && !err_pending()) {
        q->cursor->status = TDS_CURSOR_DEALLOCATED;
        trace_.tds_trace_cursor(TDS_TRACE_CURSOR_DEALLOCATE, *q->cursor);
        send_curinfo(q->cursor, 3);
      }
      break;
    case TDS_SUB_DYNAMIC_PREPARE: {
      TdsDynamicStatement* d = q->dynamic;
      if (d == nullptr) break;
      if ((d->flags & TDS_DYNAMIC_IMMEDIATE) != 0) {
        d->flags = uint8_t(d->flags & ~TDS_DYNAMIC_IMMEDIATE);
        if (err_pending()) break;
        uint8_t* rec = static_cast<uint8_t*>(std::calloc(1, 6));
        if (rec == nullptr) break;
        for (int i = 0; i < 4; ++i) rec[i] = uint8_t(d->handle >> (8 * i));
        tds_queue_request(TDS_SUB_DYNAMIC, TDS_REQUEST_EXECUTE_STREAM, 6, rec, TDS_QUEUED_OWNED, nullptr, d);
      } else if (!err_pending() && (login_.request_mask[3] & 0x80) == 0) {
        // The statement's result and parameter descriptions follow its preparation.
        for (const uint8_t request : {uint8_t(28), uint8_t(27)}) {
          uint8_t* rec = static_cast<uint8_t*>(std::calloc(1, 6));
          if (rec == nullptr) break;
          for (int i = 0; i < 4; ++i) rec[i] = uint8_t(d->handle >> (8 * i));
          rec[4] = 1;
          tds_queue_request(request == 28 ? TDS_SUB_DESCRIBE_OUTPUT : TDS_SUB_DESCRIBE_INPUT, request, 6, rec,
                            TDS_QUEUED_OWNED, nullptr, d);
        }
      }
      break;
    }
    case TDS_SUB_CURCLOSE:
      if (q->cursor != nullptr) {
        q->cursor->status = uint16_t((q->cursor->status & ~TDS_CURSOR_OPEN) | TDS_CURSOR_CLOSED);
        q->cursor->rows.clear();
        q->cursor->handle = 0;
        send_curinfo(q->cursor, 3);
      }
      break;
    case TDS_SUB_CURDELETE:
    case TDS_SUB_CURUPDATE:
      if (q->cursor != nullptr) send_curinfo(q->cursor, 3);
      break;
    case TDS_SUB_BULK_ROW:
      bulk_row_done();
      break;
    case TDS_SUB_CUROPEN:
      if (q->cursor != nullptr) {
        TdsCursor* c = q->cursor;
        if (!err_pending()) c->status = uint16_t((c->status & ~TDS_CURSOR_CLOSED) | TDS_CURSOR_OPEN);
        send_curinfo(c, 3);
        if (!err_pending() && !c->rows.columns.empty() && !c->rows.sent) tds_send_format(&c->rows);
      }
      break;
    case TDS_SUB_CURDECLARE:
      if (q->cursor != nullptr) {
        TdsCursor* c = q->cursor;
        send_curinfo(c, 3);
        c->status = uint16_t(c->status & ~TDS_CURSOR_DECLARED);
        if (buffer_.tds_peek_token(TDS_TOKEN_PARAMFMT)) {
          uint8_t t = 0;
          uint32_t n = 0;
          if (buffer_.tds_read_token(&t, &n)) read_param_format(n, &c->params);
        }
      }
      break;
    default:
      break;
  }
}

void TdsChannel::tds_login_settings() {
  TaskContext* task = thr_current_task();
  Database* db = task != nullptr ? task->database : nullptr;
  if (db == nullptr || db_format_version(db) >= TDS_SETTINGS_FORMAT_LIMIT) return;
  for (int i = 0; i < g_tds_login_setting_count; ++i) {
    const char* text = g_tds_login_settings[i];
    const size_t n = std::strlen(text);
    if (n >= CLIENT_REQUEST_LONG_FORM) continue;
    tds_queue_request(TDS_SUB_NONE, 31, uint16_t(n), reinterpret_cast<const uint8_t*>(text), 0);
  }
}

// ---- Reading --------------------------------------------------------------------------------

int TdsChannel::read_request(ClientRequest* request) {
  *request = ClientRequest{nullptr, 0, CLIENT_REQUEST_NONE};
  if (failed()) {
    end_after_fatal();
    return 6;
  }
  error_sent_ = false;
  if (queue_count_ > 0 && (queue_[queue_head_].flags & TDS_QUEUED_HANDED_OUT) != 0) {
    tds_request_done();
    tds_pop_request();
    if (failed()) return 6;
  }
  if (queue_count_ == 0 && bulk_active_) {
    // The next record of a bulk message (a refused one queues nothing: the no-op below).
    if (!bulk_next_row() && failed()) {
      end_after_fatal();
      return 6;
    }
  } else if (queue_count_ == 0 && !translate_message()) {
    if (failed()) {
      end_after_fatal();
      return 6;
    }
  }
  if (queue_count_ == 0) {
    // Nothing could be translated (a protocol error is pending): a no-op ends the answer; the
    // dispatcher never acts on a stale request.
    tds_queue_request(TDS_SUB_NONE, CLIENT_REQUEST_NONE, 0, nullptr, 0);
  }
  TdsQueuedRequest& q = queue_[queue_head_];
  q.flags |= TDS_QUEUED_HANDED_OUT;
  request->type = q.type;
  request->length = q.length;
  request->data = q.length != 0 && q.length != CLIENT_REQUEST_LONG_FORM ? q.data : nullptr;
  return failed() ? 6 : 0;
}

void TdsChannel::end_after_fatal() {
  // A lost connection (the buffer's failure) has ended already; a fatal protocol error leaves
  // the session open with the client waiting for an answer, so it is ended here: otherwise
  // the slot stays taken (TDS sessions have no liveness probe) and the error never leaves.
  if (session_ended_ || !fatal_ || stream_ == nullptr) return;
  session_ended_ = true;
  if (!buffer_.failed()) stream_->flush_message();
  stream_->end_session();
}

bool TdsChannel::translate_message() {
  // A new message starts once the last one has been read to its end.
  if (!buffer_.tds_at_message_end() && logged_in_) return translate_tokens();
  if (!buffer_.tds_next_packet()) return false;
  const uint8_t type = buffer_.packet_type();
  if (!logged_in_) {
    if (type != TDS_PACKET_LOGIN) {
      char text[8];
      std::snprintf(text, sizeof text, "%u", type);
      tds_protocol_error(4, TDS_MSG_UNKNOWN_PACKET, text);
      return false;
    }
    logged_in_ = true;
    return tds_login();
  }
  if (bulk_ready_ && type != TDS_PACKET_BULK) {
    // The client went on without sending rows: the bulk copy is over.
    bulk_ready_ = false;
    if (bulk_ != nullptr) {
      bulk_->flags |= TDS_CURSOR_FLAG_FREE;
      release_cursor(bulk_);
      bulk_ = nullptr;
    }
  }
  switch (type) {
    case TDS_PACKET_SQL_BATCH:
      return translate_sql_packet();
    case TDS_PACKET_BULK:
      if (!bulk_ready_ || bulk_ == nullptr) break;
      bulk_ready_ = false;
      bulk_active_ = true;
      bulk_rows_ = 0;
      return bulk_next_row();
    case TDS_PACKET_TOKENS:
      return translate_tokens();
    case TDS_PACKET_RPC:
      return translate_rpc_packet();
    default:
      break;
  }
  char text[8];
  std::snprintf(text, sizeof text, "%u", type);
  tds_protocol_error(3, TDS_MSG_UNKNOWN_PACKET, text);
  buffer_.tds_discard_message();
  return false;
}

bool TdsChannel::translate_sql_packet() {
  // The whole message is the text: copied from its packets (the copy belongs to the queue
  // entry, or to the deferred chunk from 250 bytes on).
  size_t total = 0;
  size_t room = 0;
  uint8_t* copy = nullptr;
  while (!buffer_.tds_at_message_end()) {
    if (room - total < 1024) {
      if (room >= TDS_BATCH_LIMIT) {
        std::free(copy);
        tds_protocol_error(4, TDS_MSG_OUT_OF_MEMORY, "batch");
        return false;
      }
      room = room == 0 ? 4096 : room * 2;
      uint8_t* grown = static_cast<uint8_t*>(std::realloc(copy, room));
      if (grown == nullptr) {
        std::free(copy);
        char size[24];
        std::snprintf(size, sizeof size, "%zu", room);
        tds_protocol_error(4, TDS_MSG_OUT_OF_MEMORY, size);
        return false;
      }
      copy = grown;
    }
    size_t got = 0;
    if (!buffer_.tds_read_deferred(room - total, copy + total, &got) || got == 0) break;
    total += got;
  }
  if (buffer_.failed()) {
    std::free(copy);
    return false;
  }
  trace_.tds_trace_request_text(TDS_TRACE_SQL_TEXT, total < TDS_SHORT_VALUE_LIMIT ? copy : nullptr,
                                total < TDS_SHORT_VALUE_LIMIT ? total : 0, total);
  if (total < TDS_SHORT_VALUE_LIMIT) {
    return tds_queue_request(TDS_SUB_SQL_PACKET, 31, uint16_t(total), copy, TDS_QUEUED_OWNED);
  }
  if (!buffer_.tds_defer(uint32_t(total), copy, true)) return false;
  return tds_queue_request(TDS_SUB_SQL_PACKET, 31, CLIENT_REQUEST_LONG_FORM, nullptr, 0);
}

bool TdsChannel::read_language_token(uint32_t length) {
  if (length < 1) {
    tds_protocol_error(3, TDS_MSG_UNKNOWN_TOKEN, "33");
    return false;
  }
  uint8_t status = 0;
  if (!buffer_.tds_read_bytes(1, &status)) return false;
  const uint8_t* data = nullptr;
  uint32_t n = 0;
  if (!buffer_.tds_read_value(length - 1, &data, &n)) return false;
  if (n == TDS_LONG_VALUE_LENGTH && data == nullptr) {
    trace_.tds_trace_request_text(TDS_TRACE_SQL_TEXT, nullptr, 0, length - 1);
    return tds_queue_request(TDS_SUB_LANGUAGE, 31, CLIENT_REQUEST_LONG_FORM, nullptr, 0);
  }
  // The bytes stay valid until the next read: copy them so that the request outlives any
  // read the handler makes.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(n > 0 ? n : 1));
  if (copy == nullptr) {
    tds_protocol_error(4, TDS_MSG_OUT_OF_MEMORY, "language");
    return false;
  }
  if (n > 0) std::memcpy(copy, data, n);
  const size_t phrase = std::strlen(TDS_BULK_PHRASE);
  if (n >= phrase && strncasecmp(reinterpret_cast<const char*>(copy), TDS_BULK_PHRASE, phrase) == 0 &&
      (n == phrase || copy[phrase] == ' ' || copy[phrase] == '\t' || copy[phrase] == '\n' || copy[phrase] == '\r')) {
    const bool ok = start_bulk(copy, n);
    std::free(copy);
    return ok;
  }
  trace_.tds_trace_request_text(TDS_TRACE_SQL_TEXT, copy, n, 0);
  return tds_queue_request(TDS_SUB_LANGUAGE, 31, uint16_t(n), copy, TDS_QUEUED_OWNED);
}

bool TdsChannel::translate_tokens() {
  while (queue_count_ == 0 && !buffer_.tds_at_message_end()) {
    translating_ = true;
    uint8_t token = 0;
    uint32_t length = 0;
    if (!buffer_.tds_read_token(&token, &length)) return false;
    switch (token) {
      case TDS_TOKEN_LANGUAGE:
        if (!read_language_token(length)) return false;
        break;
      case TDS_TOKEN_LOGOUT: {
        uint8_t option = 0;
        if (!buffer_.tds_read_bytes(length, length == 1 ? &option : nullptr)) return false;
        trace_.tds_trace_event(TDS_TRACE_LOGOUT);
        tds_queue_request(TDS_SUB_LOGOUT, 19, 0, nullptr, 0);
        break;
      }
      case TDS_TOKEN_CAPABILITY:
        if (!tds_read_capability_blocks(&buffer_, length, login_flags_, &login_)) {
          tds_protocol_error(4, TDS_PROTO_BAD_LOGIN, "capability token");
          return false;
        }
        tds_queue_request(TDS_SUB_CAPABILITY, CLIENT_REQUEST_NONE, 0, nullptr, 0);
        break;
      case TDS_TOKEN_RPC:
      case TDS_TOKEN_DBRPC:
        if (!read_rpc_token(token, length)) return false;
        break;
      case TDS_TOKEN_DYNAMIC:
        if (!read_dynamic_token(length)) return false;
        break;
      case TDS_TOKEN_OPTIONCMD:
        if (!read_optioncmd(length)) return false;
        break;
      case TDS_TOKEN_CURCLOSE:
      case TDS_TOKEN_CURDELETE:
      case TDS_TOKEN_CURFETCH:
      case TDS_TOKEN_CURINFO:
      case TDS_TOKEN_CUROPEN:
      case TDS_TOKEN_CURUPDATE:
      case TDS_TOKEN_CURDECLARE:
        if (!read_cursor_token(token, length)) return false;
        break;
      default: {
        char text[8];
        std::snprintf(text, sizeof text, "%u", token);
        tds_protocol_error(3, TDS_MSG_UNKNOWN_TOKEN, text);
        buffer_.tds_discard_message();
        return false;
      }
    }
    if (translating_ && queue_count_ == 0) tds_queue_request(TDS_SUB_NONE, CLIENT_REQUEST_NONE, 0, nullptr, 0);
  }
  return queue_count_ > 0;
}

bool TdsChannel::tds_login() {
  trace_.tds_trace_event(TDS_TRACE_LOGIN);
  TdsLoginError error;
  if (!tds_read_login(&buffer_, &login_flags_, &login_, &error)) {
    login_version_ = TDS_LOGIN_NONE;
    tds_protocol_error(error.severity, error.message, error.argument);
    // Nothing queued: the answer is the error and a final DONE (the rest of the message is
    // dropped first, so that the DONE is the last of the answer).
    error_pending(1);
    done_status_ &= uint16_t(~TDS_DONE_MORE);
    tds_send_done(TDS_TOKEN_DONE);
    return false;
  }
  login_version_ = login_.version;
  program_kind_ = login_.program_kind;
  trace_.tds_trace_login(login_.user, login_.application, login_.host, login_.host_process, login_.charset,
                         login_version_);
  if (login_.capability_token) trace_.tds_trace_event(TDS_TRACE_CAPABILITIES);
  if (stream_ != nullptr) stream_->lower_packet_limit(uint16_t(login_.packet_size));
  // What follows the record (and its CAPABILITY token) in the login message carries nothing
  // to act on: a 4.2 client sends the fields its 528-byte record does not define, which read
  // as tokens would be refused as unknown ones.
  if (!buffer_.tds_at_message_end()) buffer_.tds_discard_message();
  // The login text goes to the login request as deferred long data read from its area.
  if (!buffer_.tds_defer(uint32_t(login_.text_length), reinterpret_cast<const uint8_t*>(login_.text), false)) {
    tds_login_wipe(&login_);
    return false;
  }
  if (!tds_queue_request(TDS_SUB_LOGIN, 16, CLIENT_REQUEST_LONG_FORM, nullptr, 0)) return false;
  if (login_version_ == TDS_LOGIN_50) tds_queue_request(TDS_SUB_CAPABILITY, CLIENT_REQUEST_NONE, 0, nullptr, 0);
  return true;
}

int TdsChannel::read_long_first_length(uint32_t* length) {
  *length = 0;
  if (failed()) return 0;
  if (buffer_.deferred_total() == 0) {
    tds_protocol_error(5, TDS_MSG_QUEUE_EMPTY, "long value");
    return 0;
  }
  *length = uint32_t(buffer_.deferred_total());
  return 1;
}

int TdsChannel::read_bytes(void* destination, uint32_t room, uint32_t* count) {
  *count = 0;
  if (failed()) return 0;
  size_t got = 0;
  if (buffer_.deferred_total() == 0) return 1;
  if (!buffer_.tds_read_deferred(room, static_cast<uint8_t*>(destination), &got)) return 0;
  *count = uint32_t(got);
  return 1;
}

int TdsChannel::next_piece_length(uint32_t* length) {
  *length = buffer_.tds_next_chunk_length();
  return failed() ? 0 : 1;
}

int TdsChannel::end_long_value() {
  const bool ok = buffer_.tds_skip_deferred();
  // The only long value a login reads is its text: wipe it once read.
  const TdsQueuedRequest* q = current_request();
  if (q != nullptr && q->type == 16) tds_login_wipe(&login_);
  return ok && !failed() ? 1 : 0;
}

int TdsChannel::read_application_item(char** text, int* integrated) {
  *text = nullptr;
  *integrated = 0;
  return failed() ? 0 : 1;
}

int TdsChannel::read_handle_item(uint32_t* value) {
  *value = 0xFFFFFFFFu;
  return failed() ? 0 : 1;
}

// ---- Replies --------------------------------------------------------------------------------

bool TdsChannel::tds_send_done(uint8_t token) {
  if (failed()) return false;
  finish_partial_row();
  uint16_t status = done_status_;
  int32_t count = row_count_;
  if (count == -1) {
    count = 0;
  } else {
    status |= TDS_DONE_COUNT;
  }
  if (queue_count_ > 1 || !buffer_.tds_at_message_end()) status |= TDS_DONE_MORE;
  const int state = transaction_state_ >= 1 && transaction_state_ <= 4 ? transaction_state_ : 0;
  const bool ok = buffer_.tds_put_token(token, 8) && buffer_.tds_put_int(status, 2) &&
                  buffer_.tds_put_int(uint32_t(state), 2) && buffer_.tds_put_int(uint32_t(count), 4);
  final_done_sent_ = ok && token == TDS_TOKEN_DONE && (status & TDS_DONE_MORE) == 0;
  done_status_ = 0;
  row_count_ = -1;
  return ok;
}

bool TdsChannel::tds_send_eed(uint32_t sqlstate, int transaction_state, int32_t number, int error_class, int state,
                              const char* text, uint32_t text_length) {
  if (failed()) return false;
  finish_partial_row();
  final_done_sent_ = false;
  char code[5];
  const bool with_state = sqlstate != TDS_NO_SQLSTATE;
  if (with_state) {
    for (int i = 0; i < 5; ++i) code[i] = char(((sqlstate >> (6 * (4 - i))) & 0x3F) + 48);
  }
  if (text_length > 4096) text_length = 4096;
  const bool error_token = (login_.response_mask[8] & 0x04) != 0 && login_version_ == TDS_LOGIN_50;
  bool ok;
  if (error_token) {
    ok = buffer_.tds_put_token(TDS_TOKEN_ERROR, text_length + 12) && buffer_.tds_put_int(uint32_t(number), 4) &&
         put_byte(uint8_t(state)) && put_byte(uint8_t(error_class)) && buffer_.tds_put_int(text_length, 2);
  } else {
    const uint32_t length = text_length + (with_state ? 21 : 16);
    const int tstate = transaction_state >= 1 && transaction_state <= 4 ? transaction_state : 0;
    ok = buffer_.tds_put_token(TDS_TOKEN_EED, length) && buffer_.tds_put_int(uint32_t(number), 4) &&
         put_byte(uint8_t(state)) && put_byte(uint8_t(error_class)) && put_byte(with_state ? 5 : 0) &&
         (!with_state || buffer_.tds_put_bytes(code, 5)) && put_byte(0) && buffer_.tds_put_int(uint32_t(tstate), 2) &&
         buffer_.tds_put_int(text_length, 2);
  }
  for (uint32_t done = 0; ok && done < text_length;) {
    const uint32_t k = text_length - done < TDS_LONG_PIECE ? text_length - done : uint32_t(TDS_LONG_PIECE);
    ok = buffer_.tds_put_bytes(text + done, k);
    done += k;
  }
  return ok && put_byte(0) && put_byte(0) && buffer_.tds_put_int(0, 2);
}

void TdsChannel::tds_protocol_error(int severity, int message, const char* argument) {
  if (severity < 0 || severity > 5) severity = 2;
  static const struct {
    int32_t number;
    int error_class;
  } kBySeverity[6] = {{21, 10}, {2401, 11}, {21, 18}, {21, 10}, {21, 16}, {21, 21}};
  char body[200];
  format_message(message, argument, body, sizeof body);
  char text[256];
  const char* prefix = tds_message_text(TDS_MSG_PROTOCOL_ERROR);
  std::snprintf(text, sizeof text, "%s: %s", prefix != nullptr ? prefix : "", body);
  if (trace_.on()) trace_.tds_trace_event_args(severity <= 1 ? TDS_TRACE_WARNING : TDS_TRACE_PROTOCOL_ERROR, text);
  if (severity == 4) fatal_ = true;
  if (buffer_.mode() != TDS_MODE_DISCARDING) {
    if (severity >= 2) done_status_ |= TDS_DONE_ERROR;
    // Sent even when fatal: the client learns why the session ends.
    const bool was_fatal = fatal_;
    fatal_ = false;
    tds_send_eed(err_pack_sqlstate(TDS_PROTOCOL_SQLSTATE), transaction_state_, kBySeverity[severity].number,
                 kBySeverity[severity].error_class, 0, text, uint32_t(std::strlen(text)));
    fatal_ = was_fatal;
  }
  if (severity >= 2 && thr_current_task() != nullptr) err_raise(ERR_CLIENT_READ);
}

bool TdsChannel::tds_send_engine_error(const ErrorState* state, int transaction_state) {
  const ErrorTableRow* row = err_state_row(state);
  if (row->sql_code == 0 || row->sql_code == 100 || row->sql_code == 105 ||
      (program_kind_ == TDS_PROGRAM_KIND_PARAMETERS && row->sql_code >= 0 && row->sql_code < 200)) {
    done_status_ &= uint16_t(~TDS_DONE_ERROR);
    return true;
  }
  const int error_class = tds_error_class(row);
  char text[242];
  format_message(error_class < 11 ? TDS_MSG_WARNING_PREFIX : TDS_MSG_ERROR_PREFIX, nullptr, text, 1);
  char code[16];
  std::snprintf(code, sizeof code, "%d", row->sql_code);
  char prefix[100];
  format_message(error_class < 11 ? TDS_MSG_WARNING_PREFIX : TDS_MSG_ERROR_PREFIX, code, prefix, sizeof prefix);
  size_t used = std::strlen(prefix);
  std::memcpy(text, prefix, used);
  const int n = err_format_text(state, text + used, int(sizeof text - used));
  if (n > 0) used += size_t(n) < sizeof text - used ? size_t(n) : sizeof text - used - 1;
  text[used] = '\0';
  used = std::strlen(text);
  trace_.tds_trace_event_args(TDS_TRACE_ERROR_TEXT, text);
  return tds_send_eed(row->sqlstate, transaction_state, tds_error_number(row), error_class, 0, text, uint32_t(used)) &&
         error_pending(1);
}

int TdsChannel::login_result(int status) {
  if (failed()) return 0;
  bool ok = true;
  if (status == 0) {
    begin_unchained();
    // The connection keeps the database's character set (the login's conversion, set up by
    // the engine's login); a client that asks is told the name it announced, or the
    // database's own when it named none.
    if ((login_flags_ & TDS_FLAG_TELL_CHARSET) != 0) {
      const CharsetEntry* entry = client_charset();
      const char* name = login_.charset[0] != '\0' ? login_.charset
                         : entry != nullptr && entry->name != nullptr && entry->name[0] != '\0' ? entry->name
                                                                                               : TDS_DEFAULT_CHARSET_NAME;
      ok = tds_send_envchange(&buffer_, TDS_ENV_CHARSET, name, "");
    }
  } else if (err_pending()) {
    ok = send_error(thr_current_task());
  }
  final_done_sent_ = false;
  login_refused_ = status != 0;
  return ok && tds_send_loginack(&buffer_, login_version_, status == 0) ? 1 : 0;
}

int TdsChannel::send_error(TaskContext* task) {
  const ErrorState* state = task != nullptr ? &task->error_state : err_current_state();
  const ErrorTableRow* row = err_state_row(state);
  if (row == err_row(ERR_SUCCESS) || !err_row_is_error(row)) {
    done_status_ &= uint16_t(~TDS_DONE_ERROR);
    if (row == err_row(ERR_SUCCESS)) return failed() ? 0 : 1;
  }
  if (error_sent_) return failed() ? 0 : 1;
  error_sent_ = true;
  if (err_row_is_error(row)) done_status_ |= TDS_DONE_ERROR;
  return tds_send_engine_error(state, transaction_state_) ? 1 : 0;
}

int TdsChannel::end_of_request(Connection* connection, int, int) {
  autocommit(connection);
  return send_error(thr_current_task());
}

int TdsChannel::send_message(uint8_t kind, int32_t value, const char* text) {
  static const int kStates[4] = {0x80, 0x82, 0x83, 0x81};
  const int state = kind < 4 ? kStates[kind] : 0;
  const char* body = text != nullptr ? text : "";
  uint32_t n = uint32_t(std::strlen(body));
  if (n > 2048) n = 2048;
  if (trace_.on()) trace_.tds_trace_request_text(TDS_TRACE_MESSAGE_TEXT, body, n, 0);
  return tds_send_eed(TDS_NO_SQLSTATE, transaction_state_, value, 10, state, body, n) ? 1 : 0;
}

int TdsChannel::completion(uint8_t kind, int32_t transaction_state, int32_t rows) {
  transaction_state_ = transaction_state;
  if (rows >= 0) row_count_ = row_count_ < 0 ? rows : row_count_ + rows;
  if (kind <= 6) {
    // The first completion after a request was handed out ends it. A request gets a second
    // one (its handler's, then the dispatcher's after it): that one finds the next entry
    // current, not handed out yet, and must leave it (the describe input queued after a
    // dynamic prepare was dropped that way, never run).
    if (queue_count_ > 0 && (queue_[queue_head_].flags & TDS_QUEUED_HANDED_OUT) != 0) {
      tds_request_done();
      tds_pop_request();
    }
    return failed() ? 0 : 1;
  }
  if (kind == 10 && !autocommit(op_current_connection())) {
    // The statement's commit failed and took its work back: its error goes with its DONE.
    send_error(thr_current_task());
    err_clear();
  }
  done_status_ |= TDS_DONE_MORE;
  dynamic_result_open_ = false;  // a statement's own DONE ends the result
  if (kind == 7) return tds_send_done(TDS_TOKEN_DONEINPROC) ? 1 : 0;
  if (kind == 8 || kind == 9) return tds_send_done(TDS_TOKEN_DONEPROC) ? 1 : 0;
  if (kind <= 12) return tds_send_done(TDS_TOKEN_DONE) ? 1 : 0;
  return 1;
}

int TdsChannel::flush() {
  if (failed()) return 0;
  end_quiet_request();
  if (final_done_sent_) return 1;
  done_status_ &= uint16_t(~TDS_DONE_MORE);
  const bool attention = (done_status_ & TDS_DONE_ATTENTION) != 0;
  if (dynamic_result_open_ && !attention) {
    // A dynamic statement runs as a procedure does: its result set ends with a DONEINPROC
    // (count and error bit as the final DONE's, more results to come) before the final DONE.
    // Client-Library reads a dynamic execute's row format without a result of its own and,
    // when no ROW follows, waits for the token after the result's end: with the final DONE
    // alone it waited past the end of the answer.
    const uint16_t status = done_status_;
    const int32_t count = row_count_;
    done_status_ = uint16_t(status | TDS_DONE_MORE);
    if (!tds_send_done(TDS_TOKEN_DONEINPROC)) return 0;
    done_status_ = status;
    row_count_ = count;
  }
  dynamic_result_open_ = false;
  if (!tds_send_done(TDS_TOKEN_DONE)) return 0;
  trace_.tds_trace_event(TDS_TRACE_FINAL_DONE);
  if (attention) return end_of_batch();
  return 1;
}

int TdsChannel::end_of_batch() {
  final_done_sent_ = false;
  if (stream_ == nullptr || buffer_.failed()) return 0;
  const bool sent = stream_->flush_message();
  // A refused login leaves nothing the client may ask: the session ends once the refusal is
  // on its way (TDS sessions have no liveness probe that would free the slot otherwise).
  if (login_refused_ && !session_ended_) {
    session_ended_ = true;
    stream_->end_session();
  }
  return sent ? 1 : 0;
}

int TdsChannel::error_pending(int) {
  drop_queue_after_current();
  buffer_.tds_discard_message();
  // The rest of a bulk message went with it: the bulk copy ends, its rows taken back.
  if (bulk_active_) bulk_finish(false);
  buffer_.tds_check_attention(&done_status_);
  return failed() ? 0 : 1;
}

bool TdsChannel::input_exhausted() {
  if (failed()) return true;
  // A request handed out whose end sent no completion is over: it does not count as queued.
  const bool idle = queue_count_ == 0 || (queue_count_ == 1 && (queue_[queue_head_].flags & TDS_QUEUED_HANDED_OUT) != 0);
  return idle && buffer_.tds_at_message_end();
}

void TdsChannel::end_quiet_request() {
  if (queue_count_ == 1 && (queue_[queue_head_].flags & TDS_QUEUED_HANDED_OUT) != 0) {
    tds_request_done();
    tds_pop_request();
  }
}

int TdsChannel::cancel_ack() {
  trace_.tds_trace_event(TDS_TRACE_CANCEL);
  buffer_.tds_discard_message();
  drop_queue_after_current();
  if (bulk_active_) bulk_finish(false);  // a cancelled bulk copy loads nothing
  // Cursors that fetch several rows at a time are closed: the client cannot know how far a
  // cancelled fetch went.
  for (const auto& c : cursors_) {
    if (c->rows_per_fetch <= 1 || (c->status & TDS_CURSOR_OPEN) == 0 || c->id == TDS_BULK_CURSOR_ID) continue;
    // A full queue would end the session: the cursors left stay open until the client
    // closes them or the connection ends.
    if (queue_count_ >= TDS_QUEUE_SIZE) break;
    uint8_t* rec = static_cast<uint8_t*>(std::calloc(1, 4));
    if (rec == nullptr) break;
    for (int i = 0; i < 4; ++i) rec[i] = uint8_t(c->handle >> (8 * i));
    c->status = uint16_t((c->status & ~TDS_CURSOR_OPEN) | TDS_CURSOR_CLOSED);
    tds_queue_request(TDS_SUB_CURCLOSE, 34, 4, rec, TDS_QUEUED_OWNED, c.get());
  }
  // The answer ends with a DONE carrying the attention bit, in the final packet the stream
  // sends when it ends the cancelled request (flush sends no second DONE).
  done_status_ = uint16_t((done_status_ | TDS_DONE_ATTENTION) & ~TDS_DONE_MORE);
  dynamic_result_open_ = false;
  const bool ok = tds_send_done(TDS_TOKEN_DONE);
  final_done_sent_ = ok;
  if (stream_ != nullptr) stream_->end_request_after_cancel();
  return ok && !failed() ? 1 : 0;
}

const char* TdsChannel::protocol_name() { return tds_protocol_name(login_version_); }

int32_t TdsChannel::query_value(int32_t question) {
  switch (question) {
    case 0: return TDS_DEFAULT_TEXT_SIZE;
    case 1: return TDS_MAX_TEXT_SIZE;
    case 2: return 1;
    default: return 2147483647;
  }
}

uint32_t TdsChannel::text_size() const {
  // The channel serves the task's connection; without one (a channel under test) the default.
  const Connection* connection = op_current_connection();
  if (connection != nullptr && connection->client_channel == this && connection->channel_value != 0) {
    return connection->channel_value;
  }
  return uint32_t(TDS_DEFAULT_TEXT_SIZE);
}
