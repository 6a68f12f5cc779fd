// Connection properties that read more than one field of the record: see
// connection_properties.h.
#include "server/connection_properties.h"

#include <cstdio>

#include "catalog/option_set.h"
#include "runtime/names.h"
#include "server/connection.h"
#include "server/connection_slot.h"
#include "values/charset_registry.h"
#include "values/client_channel.h"

namespace {

constexpr int PROPERTY_CHANNEL_PROTOCOL = 158;
constexpr int PROPERTY_CHANNEL_CONVERTED_SET = 159;
constexpr int PROPERTY_CHANNEL_CLIENT_SET = 161;

// These types keep an interned-name pointer in the value word. conn_prop_option_name tests this
// first, since the word of another type would otherwise be read as a pointer. A null descriptor
// counts as holding no name.
bool option_holds_name(const OptionDescriptor* descriptor) {
  if (descriptor == nullptr) return false;
  switch (descriptor->type) {
    case OPTTYPE_TEXT:
    case OPTTYPE_DISPLAY_TEXT:
    case OPTTYPE_TEXT_OR_DEFAULT:
    case OPTTYPE_TEXT_B:
      return true;
    default:
      return false;
  }
}

// The result is cut to fit and still terminated: with size 4, "abcdef" becomes "abc". A null text
// gives an empty string, and with size 0 the buffer is not touched.
void copy_text_into(const char* text, char* buffer, size_t size) {
  if (size == 0) return;
  std::snprintf(buffer, size, "%s", text != nullptr ? text : "");
}

const char* charset_name(const CharsetEntry* entry) { return entry != nullptr && entry->name != nullptr ? entry->name : ""; }

}  // namespace

SessionStream* conn_prop_session(const Connection* c) { return c->slot != nullptr ? c->slot->session : nullptr; }

const char* conn_prop_option_name(const Connection* c, int option_number) {
  const OptionSet* set = c->options;
  if (set == nullptr || !option_holds_name(dbopt_descriptor_of(set, option_number))) return "";
  // The option's value is a 64-bit word that holds the address of the name, so it is widened or
  // narrowed through uintptr_t. A null value pointer and a zero word both end in the empty string.
  const auto* word = static_cast<const uint64_t*>(dbopt_set_value_ptr(set, option_number));
  const auto* name = word != nullptr ? reinterpret_cast<const InternedName*>(static_cast<uintptr_t>(*word)) : nullptr;
  return name != nullptr ? name_text(name) : "";
}

// False means the property has no value here, while true with an empty buffer means the value
// exists but has no text, as for a client set that is null under property 161.
bool conn_prop_channel_text(const Connection* c, int property, char* buffer, size_t size) {
  ClientChannel* channel = c->client_channel;
  if (channel == nullptr) return false;
  switch (property) {
    case PROPERTY_CHANNEL_PROTOCOL:
      copy_text_into(channel->protocol_name(), buffer, size);
      return true;
    case PROPERTY_CHANNEL_CONVERTED_SET:
      // The channel keeps a converter pair only while the client's set differs from the
      // database's and the server converts.
      if (channel->client_converters() == nullptr) return false;
      copy_text_into(charset_name(channel->client_charset()), buffer, size);
      return true;
    case PROPERTY_CHANNEL_CLIENT_SET:
      copy_text_into(charset_name(channel->client_charset()), buffer, size);
      return true;
    default:
      return false;
  }
}

bool conn_prop_request_running(const Connection* c) { return c->slot != nullptr && c->slot->serving_task != nullptr; }
