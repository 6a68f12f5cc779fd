// The base ClientChannel's operations that are more than a default answer
// (values/client_channel.h): character-set selection and conversion, the conversion
// policy, the text of a message for the client, the answer without a connection and the
// connection-string parse.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "catalog/database_object.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/message_catalog.h"
#include "runtime/message_format.h"
#include "runtime/message_log.h"
#include "runtime/parameter_string.h"
#include "runtime/server_services.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "server/client_channel.h"
#include "server/client_channel_texts.h"
#include "values/charset_converter.h"
#include "values/charset_registry.h"

namespace {

// An empty text counts as plain. 'A' (0x41) has a clear top bit and passes; a byte such as 0xE9
// has it set and ends the scan. message_text uses the answer to skip conversion of text that needs
// none.
bool plain_7bit(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0x80) != 0) return false;
  }
  return true;
}

// A converter object may exist and still be unable to convert; the other modes count as not
// working. select_charset undoes its choice on that answer, and message_text sends the text as it
// is.
bool working_converter(const CharsetConverter& converter) {
  return converter.mode == CONV_MAP || converter.mode == CONV_EXTERNAL;
}

}  // namespace

ClientChannel::ClientChannel() {
  charset_table_ = cset_process_registry();
  client_charset_ = &g_cset_entries[0];
}

ClientChannel::~ClientChannel() { free_converter(); }

// The converter pair is left out on purpose: each channel deletes its own pair, so a shared
// pointer would be freed twice. A copy converts nothing until update_conversion builds a pair for
// it.
ClientChannel::ClientChannel(const ClientChannel& other)
    : client_charset_(other.client_charset_),
      charset_table_(other.charset_table_),
      protocol_version_(other.protocol_version_),
      protocol_level_(other.protocol_level_) {
  std::memcpy(policy_, other.policy_, sizeof policy_);
}

ClientChannel& ClientChannel::operator=(const ClientChannel& other) {
  if (this == &other) return *this;
  // The old pair was made for the old character set, so it goes before the fields change. The
  // self-assignment test above keeps a channel from losing its own pair here.
  free_converter();
  client_charset_ = other.client_charset_;
  charset_table_ = other.charset_table_;
  protocol_version_ = other.protocol_version_;
  protocol_level_ = other.protocol_level_;
  std::memcpy(policy_, other.policy_, sizeof policy_);
  return *this;
}

void ClientChannel::free_converter() {
  delete converter_;
  converter_ = nullptr;
}

// Both outputs are null unless both reads succeed. When the second read fails, the first text is
// freed here, so the caller has nothing to release after an answer of 0.
int ClientChannel::read_two_strings(char** first, char** second) {
  *first = nullptr;
  *second = nullptr;
  char* texts[2] = {nullptr, nullptr};
  for (char*& text : texts) {
    if (!read_string_item(&text)) {
      mem_free(texts[0]);
      return 0;
    }
    // A text of 251 bytes or more is dropped but does not fail the call; 250 bytes still pass.
    if (text != nullptr && std::strlen(text) > 250) text = static_cast<char*>(mem_free(text));
  }
  *first = texts[0];
  *second = texts[1];
  return 1;
}

int ClientChannel::parse_parameters(const char* text, uint32_t length, StringVector* out) {
  char* copy = static_cast<char*>(mem_alloc(length + 1));
  if (copy == nullptr) return 0;
  // The test allows a null text with length 0, which must not reach memcpy.
  if (length != 0) std::memcpy(copy, text, length);
  copy[length] = '\0';
  const ParamStatus status = param_parse_connection(copy, out);
  // The copy may hold a password: wiped before it goes back.
  volatile char* wipe = copy;
  // The volatile pointer keeps the compiler from dropping writes to memory that is about to be
  // freed.
  for (uint32_t i = 0; i < length; ++i) wipe[i] = 0;
  mem_free(copy);
  (void)status;
  return 1;
}

// Brings the converter pair in line with the client's and the database's character sets. It must
// run again after either changes, as select_charset does; where no conversion applies, the pair is
// removed, and a null converter_ means text passes unchanged.
void ClientChannel::update_conversion(Database* database) {
  // Without the server's services (tests, internal work) nothing is converted.
  if (database == nullptr || !srv_services_installed()) {
    free_converter();
    return;
  }
  const int client = cset_number(client_charset_);
  // Equal numbers need no conversion, and numbers 0 and 1 never get one on either side. Client 2
  // with database 5 can convert; client 1 with database 5 cannot.
  const int own = database != nullptr ? database->charset : 0;
  // The server's registry and setting are asked only when a conversion could apply at all.
  const bool possible = database != nullptr && client != own && client > 1 && own > 1;
  CharsetRegistry* registry = possible ? srv_charset_registry() : nullptr;
  const bool convert = possible && registry != nullptr && srv_converts_characters();
  if (!convert) {
    free_converter();
    return;
  }
  // An existing pair is retargeted in place. The two directions take the same numbers in opposite
  // order: with database 5 and client 2, to_database gets (5, 2) and to_client gets (2, 5).
  if (converter_ != nullptr) {
    converter_->to_database.set_charsets(own, client);
    converter_->to_client.set_charsets(client, own);
    return;
  }
  converter_ = new ConverterPair{CharsetConverter(registry, own, client), CharsetConverter(registry, client, own)};
}

// Whole keywords are tested before single letters, because "warn" read letter by letter would set
// just the first position. Null means ignore everything.
void ClientChannel::set_conversion_policy(const char* text) {
  if (text == nullptr || strcasecmp(text, CHANNEL_POLICY_IGNORE_ALL) == 0) {
    std::memcpy(policy_, "iiii", 4);
    return;
  }
  if (strcasecmp(text, CHANNEL_POLICY_WARN_ALL) == 0) {
    std::memcpy(policy_, "wwww", 4);
    return;
  }
  if (strcasecmp(text, CHANNEL_POLICY_ERROR_ALL) == 0) {
    std::memcpy(policy_, "eeee", 4);
    return;
  }
  int position = 0;
  for (; position < CHANNEL_POLICY_SIZE && text[position] != '\0'; ++position) {
    switch (text[position]) {
      case 'E': case 'e': policy_[position] = 'e'; break;
      case 'I': case 'i': policy_[position] = 'i'; break;
      case 'W': case 'w': policy_[position] = 'w'; break;
      default: break;  // the position keeps its value
    }
  }
  // A short text leaves the rest ignored: "Ew" gives 'e', 'w' and then 'i' for the remaining
  // positions. An unknown letter inside the text differs, since it keeps the old value of its
  // position.
  for (; position < CHANNEL_POLICY_SIZE; ++position) policy_[position] = 'i';
}

// Picks one policy letter by outcome and direction: position 0 is invalid received, 1 invalid
// sent, 2 lossy received, 3 lossy sent. So a lossy text on its way to the client reads policy_[3]
// and raises 3 for 'e', 499 for 'w' and nothing for 'i'. These outcomes answer 1 whatever the
// letter.
int ClientChannel::report_conversion(int direction, int outcome) {
  if (outcome == CONV_STATUS_OK) return 1;
  const bool received = direction == CHANNEL_RECEIVED;
  if (outcome == CONV_STATUS_INVALID || outcome == CONV_STATUS_LOSSY) {
    const bool five = outcome == CONV_STATUS_INVALID;
    const char letter = policy_[five ? (received ? 0 : 1) : (received ? 2 : 3)];
    if (letter == 'e') {
      err_raise(five ? (received ? 6 : 5) : (received ? 4 : 3));
    } else if (letter == 'w') {
      err_raise(five ? (received ? 496 : 497) : (received ? 498 : 499));
    }
    return 1;
  }
  return outcome < 6 ? 1 : 0;
}

int ClientChannel::error_without_connection(TaskContext* task) {
  error_pending(1);
  // With no error pending, the server's state number is set as the error, so that send_error has
  // something to report.
  if (!err_pending()) err_set(g_server_state.load(std::memory_order_acquire));
  const int sent = send_error(task);
  // end_of_batch comes first in the expression so that the batch is closed even when the send
  // failed.
  return end_of_batch() && sent;
}

void ClientChannel::select_charset(const char* name) {
  TaskContext* task = thr_current_task();
  if (task == nullptr || task->connection == nullptr || task->database == nullptr) return;
  Database* database = task->database;
  bool none = name == nullptr || *name == '\0';
  for (const char* word : CHANNEL_NO_CONVERSION_NAMES) {
    if (!none && strcasecmp(name, word) == 0) none = true;
  }
  if (none) {
    free_converter();
    // With the client set equal to the database's own, a later update_conversion finds nothing to
    // convert and keeps the pair absent.
    if (const CharsetEntry* own = cset_entry(database->charset)) client_charset_ = own;
    return;
  }
  CharsetRegistry* registry = srv_charset_registry();
  const CharsetEntry* entry = registry != nullptr ? registry->find_charset(name) : nullptr;
  // The registry's first entry, which a new channel starts with, cannot be chosen by name; it is
  // refused like an unknown name.
  if (entry == nullptr || entry == &g_cset_entries[0]) {
    err_raise1(ERR_CHARSET_NOT_SUPPORTED, name);
    return;
  }
  // The choice is made first and tested afterwards, because only building the converter shows
  // whether it works. The previous entry is kept for the way back.
  const CharsetEntry* previous = client_charset_;
  set_client_charset(entry);
  update_conversion(database);
  const bool same = cset_number(entry) == database->charset;
  if (same || (converter_ != nullptr && working_converter(converter_->to_database))) return;
  const CharsetEntry* own = cset_entry(database->charset);
  err_raise2(ERR_CHARSET_CONVERSION, name, own != nullptr && own->name != nullptr ? own->name : "");
  // Restoring the entry alone would leave the failed pair in place, so the conversion is brought
  // up to date again as well.
  set_client_charset(previous);
  update_conversion(database);
}

int ClientChannel::message_text(uint32_t message, char* output, int size, const char* args, int args_length) {
  if (output == nullptr || size <= 0) return 0;
  char probe[256];
  int length = 0;
  // The probe only tells whether the catalog knows the number; its text is not used. An unknown
  // number 1234 becomes "Message 1234" through the template.
  if (msg_get_text(message, probe, sizeof probe) <= 0) {
    char number[16];
    std::snprintf(number, sizeof number, "%u", message);
    const char* texts[1] = {number};
    length = msg_format_text_argv(output, size, CHANNEL_MESSAGE_NUMBER_TEMPLATE, texts);
  } else {
    length = msg_format_by_number(message, output, size, args, args_length);
  }
  if (length < 0) length = 0;
  // Leaves room for the terminator: with size 100, a reported length of 130 becomes 99.
  if (length >= size) length = size - 1;
  if (converter_ == nullptr || !working_converter(converter_->to_client) ||
      plain_7bit(output, static_cast<size_t>(length))) {
    return length;
  }
  // Converted through a scratch of its own: the output is the formatted text until then.
  char scratch[2049];
  size_t converted = 0;
  const int status = converter_->to_client.convert(reinterpret_cast<uint8_t*>(scratch), sizeof scratch - 1,
                                                    &converted, reinterpret_cast<const uint8_t*>(output),
                                                    static_cast<size_t>(length));
  // On failure the output still holds the unconverted text, since the conversion wrote to the
  // scratch only. The client gets that text, and a diagnostic line names the message.
  if (status > CONV_STATUS_INVALID) {
    char line[160];
    std::snprintf(line, sizeof line, CHANNEL_MESSAGE_CONVERSION_FAILED, message);
    msg_print_line(line);
    return length > 2048 ? 2048 : length;
  }
  // Conversion can lengthen the text, so the limit is applied again: 120 converted bytes for a
  // size of 100 are cut to 99, with the terminator at index 99.
  if (converted >= static_cast<size_t>(size)) converted = static_cast<size_t>(size) - 1;
  std::memcpy(output, scratch, converted);
  output[converted] = '\0';
  return static_cast<int>(converted);
}
