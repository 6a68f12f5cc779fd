/*
 * Answers questions about numbered properties: which number a name has, which name and description
 * belong to a number, and what value a property has for a given connection, written as text into
 * the caller's buffer. The built-in rows sit in one constant array whose index is the property
 * number; names and numbers it does not cover are passed on to the option services. A value
 * request finds the connection with its slot locked, then tries the sources written out case by
 * case, the activity counters and the connection's options, in that order, and unlocks the slot
 * before returning. The two checks at the end are separate: they test a database for a capability
 * flag and raise an error when it is missing.
 */
#include "runtime/properties.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "runtime/comm_link_services.h"
#include "runtime/connection_services.h"
#include "runtime/database_services.h"
#include "runtime/option_services.h"
#include "runtime/request_log_services.h"
#include "runtime/counters.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/message_format.h"
#include "runtime/message_numbers.h"
#include "runtime/names.h"

namespace {

// Names and descriptions of the built-in properties. The numbers are fixed by the engine's
// clients; the names are ours, chosen once.
const PropertyRow kProperties[PROP_BUILTIN_COUNT] = {
    {"DBCounter0", "Database activity counter 0"},  // 0
    {"DBCounter1", "Database activity counter 1"},  // 1
    {"DBCounter2", "Database activity counter 2"},  // 2
    {"DBCounter3", "Database activity counter 3"},  // 3
    {"DBCounter4", "Database activity counter 4"},  // 4
    {"DBCounter5", "Database activity counter 5"},  // 5
    {"DBCounter6", "Database activity counter 6"},  // 6
    {"DBCounter7", "Database activity counter 7"},  // 7
    {"DBCounter8", "Database activity counter 8"},  // 8
    {"DBCounter9", "Database activity counter 9"},  // 9
    {"DBCounter10", "Database activity counter 10"},  // 10
    {"DBCounter11", "Database activity counter 11"},  // 11
    {"DBCounter12", "Database activity counter 12"},  // 12
    {"DBCounter13", "Database activity counter 13"},  // 13
    {"DBCounter14", "Database activity counter 14"},  // 14
    {"DBCounter15", "Database activity counter 15"},  // 15
    {"DBCounter16", "Database activity counter 16"},  // 16
    {"DBCounter17", "Database activity counter 17"},  // 17
    {"DBCounter18", "Database activity counter 18"},  // 18
    {"DBCounter19", "Database activity counter 19"},  // 19
    {"DBCounter20", "Database activity counter 20"},  // 20
    {"DBCounter21", "Database activity counter 21"},  // 21
    {"DBCounter22", "Database activity counter 22"},  // 22
    {"DBCounter23", "Database activity counter 23"},  // 23
    {"DBCounter24", "Database activity counter 24"},  // 24
    {"DBCounter25", "Database activity counter 25"},  // 25
    {"DBCounter26", "Database activity counter 26"},  // 26
    {"DBCounter27", "Database activity counter 27"},  // 27
    {"DBCounter28", "Database activity counter 28"},  // 28
    {"DBCounter29", "Database activity counter 29"},  // 29
    {"DBCounter30", "Database activity counter 30"},  // 30
    {"DBCounter31", "Database activity counter 31"},  // 31
    {"DBCounter32", "Database activity counter 32"},  // 32
    {"DBCounter33", "Database activity counter 33"},  // 33
    {"DBCounter34", "Database activity counter 34"},  // 34
    {"DBCounter35", "Database activity counter 35"},  // 35
    {"Counter36", "Database and connection activity counter 36"},  // 36
    {"Counter37", "Database and connection activity counter 37"},  // 37
    {"Counter38", "Database and connection activity counter 38"},  // 38
    {"Counter39", "Database and connection activity counter 39"},  // 39
    {"Counter40", "Database and connection activity counter 40"},  // 40
    {"Counter41", "Database and connection activity counter 41"},  // 41
    {"Counter42", "Database and connection activity counter 42"},  // 42
    {"Counter43", "Database and connection activity counter 43"},  // 43
    {"Counter44", "Database and connection activity counter 44"},  // 44
    {"Counter45", "Database and connection activity counter 45"},  // 45
    {"Counter46", "Database and connection activity counter 46"},  // 46
    {"Counter47", "Database and connection activity counter 47"},  // 47
    {"Counter48", "Database and connection activity counter 48"},  // 48
    {"Counter49", "Database and connection activity counter 49"},  // 49
    {"Counter50", "Database and connection activity counter 50"},  // 50
    {"Counter51", "Database and connection activity counter 51"},  // 51
    {"Counter52", "Database and connection activity counter 52"},  // 52
    {"Counter53", "Database and connection activity counter 53"},  // 53
    {"Counter54", "Database and connection activity counter 54"},  // 54
    {"Counter55", "Database and connection activity counter 55"},  // 55
    {"Counter56", "Database and connection activity counter 56"},  // 56
    {"Counter57", "Database and connection activity counter 57"},  // 57
    {"Counter58", "Database and connection activity counter 58"},  // 58
    {"Counter59", "Database and connection activity counter 59"},  // 59
    {"Counter60", "Database and connection activity counter 60"},  // 60
    {"Counter61", "Database and connection activity counter 61"},  // 61
    {"Counter62", "Database and connection activity counter 62"},  // 62
    {"Counter63", "Database and connection activity counter 63"},  // 63
    {"Counter64", "Database and connection activity counter 64"},  // 64
    {"Counter65", "Database and connection activity counter 65"},  // 65
    {"Counter66", "Database and connection activity counter 66"},  // 66
    {"Counter67", "Database and connection activity counter 67"},  // 67
    {"Counter68", "Database and connection activity counter 68"},  // 68
    {"Counter69", "Database and connection activity counter 69"},  // 69
    {"Counter70", "Database and connection activity counter 70"},  // 70
    {"Counter71", "Database and connection activity counter 71"},  // 71
    {"Counter72", "Database and connection activity counter 72"},  // 72
    {"Counter73", "Database and connection activity counter 73"},  // 73
    {"Counter74", "Database and connection activity counter 74"},  // 74
    {"Counter75", "Database and connection activity counter 75"},  // 75
    {"ConnCounter76", "Connection activity counter 76"},  // 76
    {"ConnCounter77", "Connection activity counter 77"},  // 77
    {"ConnCounter78", "Connection activity counter 78"},  // 78
    {"ConnCounter79", "Connection activity counter 79"},  // 79
    {"ConnCounter80", "Connection activity counter 80"},  // 80
    {"ConnCounter81", "Connection activity counter 81"},  // 81
    {"ConnCounter82", "Connection activity counter 82"},  // 82
    {"Counter83", "Connection and server activity counter 83"},  // 83
    {"Counter84", "Connection and server activity counter 84"},  // 84
    {"Counter85", "Connection and server activity counter 85"},  // 85
    {"Counter86", "Connection and server activity counter 86"},  // 86
    {"Counter87", "Connection and server activity counter 87"},  // 87
    {"Counter88", "Connection and server activity counter 88"},  // 88
    {"Counter89", "Connection and server activity counter 89"},  // 89
    {"Counter90", "Connection and server activity counter 90"},  // 90
    {"ServerCounter91", "Server activity counter 91"},  // 91
    {"ServerCounter92", "Server activity counter 92"},  // 92
    {"ServerCounter93", "Server activity counter 93"},  // 93
    {"ServerCounter94", "Server activity counter 94"},  // 94
    {"ServerCounter95", "Server activity counter 95"},  // 95
    {"ServerCounter96", "Server activity counter 96"},  // 96
    {"ServerCounter97", "Server activity counter 97"},  // 97
    {"ServerCounter98", "Server activity counter 98"},  // 98
    {"ServerCounter99", "Server activity counter 99"},  // 99
    {"ServerCounter100", "Server activity counter 100"},  // 100
    {"ServerCounter101", "Server activity counter 101"},  // 101
    {"ServerCounter102", "Server activity counter 102"},  // 102
    {"ServerCounter103", "Server activity counter 103"},  // 103
    {"ServerCounter104", "Server activity counter 104"},  // 104
    {"PageableHeapPages", "Pages held by pageable heaps"},  // 105
    {"ServerCounter106", "Server activity counter 106"},  // 106
    {"SharedHeapPagesAdded", "Pages added to shared heaps"},  // 107
    {"SharedHeapBytes", "Bytes allocated from shared heaps"},  // 108
    {"ServerCounter109", "Server activity counter 109"},  // 109
    {"ServerCounter110", "Server activity counter 110"},  // 110
    {"ServerCounter111", "Server activity counter 111"},  // 111
    {"ServerCounter112", "Server activity counter 112"},  // 112
    {"ServerCounter113", "Server activity counter 113"},  // 113
    {"ServerCounter114", "Server activity counter 114"},  // 114
    {"ServerCounter115", "Server activity counter 115"},  // 115
    {"Name", "Name of the server or connection"},  // 116
    {"Property117", "Property 117"},  // 117
    {"Property118", "Property 118"},  // 118
    {"PageSize", "Page size of the page cache in bytes"},  // 119
    {"Property120", "Property 120"},  // 120
    {"Property121", "Property 121"},  // 121
    {"Property122", "Property 122"},  // 122
    {"Property123", "Property 123"},  // 123
    {"DBNumber", "Number of the connection's database"},  // 124
    {"UserID", "Login user name of the connection"},  // 125
    {"TimestampFormatOption", "Text of the connection's timestamp format option"},  // 126
    {"LastReqType", "Type of the connection's last request"},  // 127
    {"CommLink", "Transport of the connection's communication link"},  // 128
    {"NodeAddress", "Network address of the client (empty on the server's own address)"},  // 129
    {"ConnectionHash", "Number identifying the connection's slot"},  // 130
    {"ConnStatistic1", "First statistic of the connection"},  // 131
    {"ConnStatistic2", "Second statistic of the connection"},  // 132
    {"RelatedConnectionHash", "Slot number of the related connection"},  // 133
    {"RelatedTaskValue", "Task value of the related connection"},  // 134
    {"UndoLogSize", "Size of the connection's rollback log"},  // 135
    {"Platform", "Operating-system platform"},  // 136
    {"PlatformVersion", "Operating-system version"},  // 137
    {"Property138", "Property 138"},  // 138
    {"Property139", "Property 139"},  // 139
    {"Property140", "Property 140"},  // 140
    {"TraceRingLines", "Lines the trace ring holds"},  // 141
    {"TraceRingLineNumber", "Number of the current trace ring line"},  // 142
    {"TraceRingLine", "Text of a trace ring line"},  // 143
    {"TraceRingLineText", "Trace ring line after its first period"},  // 144
    {"TraceRingLineDated", "Trace ring line with the year"},  // 145
    {"Property146", "Property 146"},  // 146
    {"Property147", "Property 147"},  // 147
    {"Property148", "Property 148"},  // 148
    {"Property149", "Property 149"},  // 149
    {"ProductName", "Product name"},  // 150
    {"Copyright", "Copyright text"},  // 151
    {"AutoStopTime", "Time at which the server stops by itself"},  // 152
    {"Property153", "Property 153"},  // 153
    {"RequestLogging", "Request logging level"},  // 154
    {"RequestLogFile", "Name of the request log file"},  // 155
    {"LivenessTimeout", "Liveness time-out in seconds"},  // 156
    {"ConnectionFlag", "State of a connection flag"},  // 157
    {"ClientChannelText", "Protocol the client speaks"},  // 158
    {"CharSet", "Character set of the client or server"},  // 159
    {"Property160", "Property 160"},  // 160
    {"CharSetAlternate", "Character set the client uses, or the server's second one"},  // 161
    {"Property162", "Property 162"},  // 162
    {"Property163", "Property 163"},  // 163
    {"CharSetInEffect", "Character set in effect"},  // 164
    {"Property165", "Property 165"},  // 165
    {"Property166", "Property 166"},  // 166
    {"Property167", "Property 167"},  // 167
    {"Property168", "Property 168"},  // 168
    {"Property169", "Property 169"},  // 169
    {"Property170", "Property 170"},  // 170
    {"Property171", "Property 171"},  // 171
    {"Value172", "UTC offset of the server or an option of the connection"},  // 172
    {"ReferencedObject", "Object the connection refers to (none kept yet)"},  // 173
    {"ProcessorCount", "Number of processors"},  // 174
    {"LargeMemoryCache", "Large-memory cache setting"},  // 175
    {"Property176", "Property 176"},  // 176
    {"Property177", "Property 177"},  // 177
    {"Property178", "Property 178"},  // 178
    {"Property179", "Property 179"},  // 179
    {"Property180", "Property 180"},  // 180
    {"Property181", "Property 181"},  // 181
    {"LinkTest", "Whether the communication link is encrypted"},  // 182
    {"MachineName", "Name of the computer"},  // 183
    {"ProcessTimeTotal", "Processor time of the server process"},  // 184
    {"ProcessTimeUser", "User processor time of the server process"},  // 185
    {"ProcessTimeSystem", "System processor time of the server process"},  // 186
    {"Property187", "Property 187"},  // 187
    {"Property188", "Property 188"},  // 188
    {"Property189", "Property 189"},  // 189
    {"Property190", "Property 190"},  // 190
    {"Property191", "Property 191"},  // 191
    {"AlwaysYes", "Affirmative text"},  // 192
    {"ConnectionParameters", "Connection parameters of the connection"},  // 193
    {"CommLinkName", "Server address and port the client reached"},  // 194
    {"CommandLineSwitch", "A switch given on the command line"},  // 195
    {"Property196", "Property 196"},  // 196
    {"Property197", "Property 197"},  // 197
    {"Property198", "Property 198"},  // 198
    {"Property199", "Property 199"},  // 199
    {"Property200", "Property 200"},  // 200
    {"Property201", "Property 201"},  // 201
    {"Property202", "Property 202"},  // 202
    {"Property203", "Property 203"},  // 203
    {"Property204", "Property 204"},  // 204
    {"Property205", "Property 205"},  // 205
    {"Property206", "Property 206"},  // 206
    {"Property207", "Property 207"},  // 207
    {"Property208", "Property 208"},  // 208
    {"Property209", "Property 209"},  // 209
    {"Property210", "Property 210"},  // 210
    {"ConnectionTest", "Whether a request of the connection is being served"},  // 211
    {"Property212", "Property 212"},  // 212
    {"Property213", "Property 213"},  // 213
    {"LinkPort", "Port of the client's end of the link"},  // 214
    {"ConnectionText", "Text held by the connection"},  // 215
    {"Property216", "Property 216"},  // 216
    {"SupportFilePresent", "Whether the support file is found"},  // 217
    {"AggregateFunctions", "Built-in functions bound as aggregates"},  // 218
    {"DatabaseText", "Text of the current database"},  // 219
    {"IdleTimeout", "Idle time-out in minutes"},  // 220
    {"Property221", "Property 221"},  // 221
    {"Property222", "Property 222"},  // 222
    {"TempDir", "Directory of temporary files"},  // 223
    {"StartTime", "Time at which the server started"},  // 224
    {"Property225", "Property 225"},  // 225
};

// Copies as much of the text as fits and terminates it, so a long value is cut without notice to
// the caller. With size 8, the eight letters of "Database" become "Databas" plus the terminator.
// Text and buffer must not overlap, because memcpy does the copy.
void copy_text(const char* text, char* buffer, size_t size) {
  // Without this exit, size - 1 below would wrap round to the largest size_t, the cut would not
  // happen, and the terminator would be written past a buffer that has no room.
  if (size == 0) return;
  // A null text becomes the empty string. The callers in this file use that to give an empty value
  // when a source has nothing to report.
  if (!text) text = "";
  size_t n = std::strlen(text);
  if (n > size - 1) n = size - 1;
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}

// Formats into a local array first, so that the size handling stays in copy_text. The caller's
// buffer needs 21 bytes to take the full range; a smaller one gets the leading digits that fit.
void copy_number(uint64_t v, char* buffer, size_t size) {
  // The largest value, 18446744073709551615, has 20 digits, which with the terminator makes 21
  // bytes.
  char t[24];
  std::snprintf(t, sizeof t, "%" PRIu64, v);
  copy_text(t, buffer, size);
}

// Signed counterpart of copy_number, for values that may be negative. The longest text,
// -9223372036854775808, is 20 characters with its sign and also fits the 24 bytes.
void copy_signed(int64_t v, char* buffer, size_t size) {
  char t[24];
  std::snprintf(t, sizeof t, "%" PRId64, v);
  copy_text(t, buffer, size);
}

// The properties 116-220 with a source of their own (other than 133, which needs a second
// lookup). Answers false when n is not one of them.
bool own_source(Connection* c, int n, char* buffer, size_t size) {
  // The caller must pass a connection that was found and is still locked, since the cases read it
  // without a check or a lock of their own. The link is declared ahead of the switch because
  // several cases assign it, and C++ does not let a later case label jump past an initialised
  // declaration in the same scope.
  SessionStream* link = nullptr;
  // An answer of true with an empty text means the property exists but has no value at present.
  // The caller then stops looking, whereas false sends it on to the counters and options.
  switch (n) {
    case 116: copy_text(conn_name_text(c), buffer, size); return true;
    case 124: copy_signed(conn_database_number(c), buffer, size); return true;
    case 125: copy_text(conn_login_user_name(c), buffer, size); return true;
    case 126: copy_text(conn_option_name_text(c, 36), buffer, size); return true;  // timestamp format
    case 127: copy_text(rlog_request_name(conn_last_request_type(c)), buffer, size); return true;
    // Both numbers take their text from the same call, which is given n to tell them apart. A
    // connection without a link gets a fixed text here, not the empty one used by the address and
    // port cases.
    case 128:
    case 194:
      link = conn_comm_link(c);
      copy_text(link ? comm_link_text(link, n) : PROP_NO_LINK_TEXT, buffer, size);
      return true;
    case 129:
      link = conn_comm_link(c);
      // The size test protects the size - 1 index below. With size 0 control goes to copy_text,
      // which writes nothing.
      if (link && size > 0) {
        comm_session_peer_address_text(link, buffer, size);
        // Ends the text at the last byte whatever the call above wrote, so the caller can rely on
        // a terminated string.
        buffer[size - 1] = '\0';
      } else {
        copy_text(nullptr, buffer, size);
      }
      return true;
    // Property 133 applies the same hash to the related connection's slot, so its value for one
    // connection equals this one read on the connection it is related to. Both places must keep
    // using the same function.
    case 130: copy_number(prop_slot_hash(conn_slot_value(c)), buffer, size); return true;
    case 131: copy_number(conn_statistic(c, 0), buffer, size); return true;
    case 132: copy_number(conn_statistic(c, 1), buffer, size); return true;
    case 134:
      // A related id of 0 means there is no related connection, as it does for property 133. The
      // value itself is read from c, so no second slot has to be locked here.
      if (conn_related_id(c) != 0) {
        copy_number(conn_task_value(c), buffer, size);
      } else {
        copy_text(PROP_EMPTY_VALUE_TEXT, buffer, size);
      }
      return true;
    case 135: copy_number(conn_undo_log_size(c), buffer, size); return true;
    // Both are settings of the link, chosen by n, and are formatted as signed numbers. Without a
    // link there is nothing to ask and the value is empty.
    case 156:
    case 220:
      link = conn_comm_link(c);
      if (link) {
        copy_signed(comm_link_value(link, n), buffer, size);
      } else {
        copy_text(nullptr, buffer, size);
      }
      return true;
    case 157:
      copy_text((conn_flags_word(c) & CONN_FLAG_CHANNEL_CAPABILITY_4) ? PROP_FLAG_SET_TEXT : PROP_FLAG_CLEAR_TEXT, buffer, size);
      return true;
    case 158:
    case 159:
    case 161:
      // The call writes straight into the caller's buffer. When it fails, the buffer is reset to
      // the empty string, so nothing it may have left there is taken for a value.
      if (!conn_channel_text(c, n, buffer, size)) copy_text(nullptr, buffer, size);
      // The guard is needed because size - 1 wraps for size 0. The forced terminator covers a text
      // that filled the whole buffer.
      if (size > 0) buffer[size - 1] = '\0';
      return true;
    case 172:
      // The connection's client information label (option number 176).
      if (!dbopt_value_text(c, OPTNUM_CLIENT_INFO_LABEL, buffer, size)) copy_text(nullptr, buffer, size);
      if (size > 0) buffer[size - 1] = '\0';
      return true;
    case 173: copy_text(conn_referenced_object_name(c), buffer, size); return true;
    case 182:
      link = conn_comm_link(c);
      // A connection without a link reads as no. The order of the operands matters: the test is
      // not called with a null link.
      copy_text(link && comm_link_test(link) ? PROP_YES_TEXT : PROP_NO_TEXT, buffer, size);
      return true;
    case 211: copy_text(conn_test(c) ? PROP_YES_TEXT : PROP_NO_TEXT, buffer, size); return true;
    case 193: copy_text(conn_parameter_text(c), buffer, size); return true;
    case 214:
      link = conn_comm_link(c);
      if (link) {
        copy_number(comm_link_port(link), buffer, size);
      } else {
        copy_text(nullptr, buffer, size);
      }
      return true;
    case 215: copy_text(conn_held_text(c), buffer, size); return true;
    // Nothing has been written to the buffer on this path, so the caller can go on to its next
    // source.
    default: return false;
  }
}

}  // namespace

// Hands out the array itself, with no count attached: the reader must stop at PROP_BUILTIN_COUNT.
// Since a row's position is its number, inserting or removing a row in the middle would renumber
// those after it, and raising the count without adding rows would leave zero-filled ones at the
// end.
const PropertyRow* prop_builtin_table() { return kProperties; }

// Searches the built-in rows from 0 upwards and then asks the option services. A built-in name
// therefore wins over an option property of the same name. A null name gives -1.
int prop_number_by_name(const char* name) {
  if (!name) return -1;
  // Names compare as the current database compares names; without one, ignoring case.
  Database* db = db_current();
  // The null collation doubles as the sign that no database is current and selects the plain
  // comparison below. In that case "pagesize" finds "PageSize" and gives 119; with a current
  // database its collation decides whether the two are equal.
  const Collation* collation = db ? db_collation(db) : nullptr;
  for (int i = 0; i < PROP_BUILTIN_COUNT; ++i) {
    bool equal = collation ? cset_compare_names(name, kProperties[i].name, collation) == 0
                           : strcasecmp(kProperties[i].name, name) == 0;
    if (equal) return i;
  }
  // The option services' answer is returned as it is, including whatever they report for a name
  // they do not know.
  return dbopt_property_number(name);
}

// Reverse of the lookup by name: 119 gives "PageSize" from the table, and numbers from
// PROP_BUILTIN_COUNT up are left to the option services. The negative check also catches the -1
// that a failed lookup may pass along, which would otherwise index before the array.
const char* prop_name_by_number(int n) {
  if (n < 0) return nullptr;
  if (n < PROP_BUILTIN_COUNT) return kProperties[n].name;
  return dbopt_property_name(n);
}

// Splits the numbers the same way as the name lookup above, so that a name and its description
// come from the same source. For 119 it gives "Page size of the page cache in bytes".
const char* prop_second_text_by_number(int n) {
  if (n < 0) return nullptr;
  if (n < PROP_BUILTIN_COUNT) return kProperties[n].second_text;
  return dbopt_property_second_text(n);
}

// Returns false when the connection is not found or no source knows the number, and in both cases
// the caller's buffer is left as it was. True means a terminated text was written, possibly empty
// or cut to size, provided size is not 0.
bool prop_connection_value(uint32_t connection_id, int n, char* buffer, size_t size) {
  Connection* c = conn_find_locked(connection_id);
  if (!c) return false;
  // Handled before the general path because it must give up this connection's lock midway, while
  // the code further down keeps the lock until its end.
  if (n == 133) {
    // Read the related id under this slot's lock, then look the related connection up on
    // its own: holding two slot locks at once could deadlock against the reverse lookup.
    uint32_t related = conn_related_id(c);
    // From here on c must not be touched: the slot is unlocked and may change. The related id was
    // copied to a local variable beforehand for this reason.
    conn_unlock(c);
    // Id 0 skips the lookup. The related connection can also end between the unlock and this call,
    // so a failed lookup is an ordinary outcome and is answered like having no related connection.
    Connection* r = related ? conn_find_locked(related) : nullptr;
    if (!r) {
      copy_text(PROP_EMPTY_VALUE_TEXT, buffer, size);
      return true;
    }
    // The slot value has to be read while r is locked. The result is kept in a local so that the
    // lock can be released before the text is formatted.
    uint32_t hash = prop_slot_hash(conn_slot_value(r));
    conn_unlock(r);
    copy_number(hash, buffer, size);
    return true;
  }
  bool answered = false;
  // Numbers outside this range go directly to the counters. A number inside it that own_source
  // does not know goes there too, since answered stays false.
  if (n >= PROP_CONNECTION_FIRST && n <= PROP_CONNECTION_LAST) answered = own_source(c, n, buffer, size);
  if (!answered) {
    uint32_t v;
    // v is set by this call and has no starting value, so it may be read only when the call
    // succeeds.
    if (ctr_get_connection(c, n, &v)) {
      copy_number(v, buffer, size);
      answered = true;
    } else if (n >= PROP_BUILTIN_OPTION_BASE) {
      // Built-in options have even option numbers and database options odd ones, while their
      // property numbers form two separate runs. An offset of 3 from the built-in base gives
      // option 6, and the same offset from the database base gives option 7. The database base is
      // tested first because its numbers also pass the outer test against the built-in base.
      int option = n >= PROP_DATABASE_OPTION_BASE ? 2 * (n - PROP_DATABASE_OPTION_BASE) + 1
                                                  : 2 * (n - PROP_BUILTIN_OPTION_BASE);
      // The value goes through a local array so that a failed call leaves the caller's buffer
      // unchanged. This limits an option's text to 511 characters, even when the caller's buffer
      // is larger.
      char text[512];
      if (dbopt_value_text(c, option, text, sizeof text)) {
        text[sizeof text - 1] = '\0';
        copy_text(text, buffer, size);
        answered = true;
      }
    }
  }
  // Shared exit for everything except property 133, which does its own unlocking. A return added
  // above this line would have to release the slot first, or it would stay locked.
  conn_unlock(c);
  return answered;
}

// Tests the flag and raises the error itself, so a caller that gets false has an error already set
// and need not raise another. A null database is treated like one without the capability.
bool db_check_capability_of(const Database* db) {
  if (db && (db_flags_word(db) & DB_FLAG_CAPABILITY)) return true;
  char text[256];
  // The message text is built first because it is passed to the error as its parameter.
  msg_format(MSG_NEEDS_NEWER_FORMAT_CAPABILITY, text, sizeof text);
  err_raise1(ERR_NEEDS_NEWER_FORMAT, text);
  return false;
}

// Same check for the current database. With none current, null is passed through and the result is
// the error and false.
bool db_check_capability_bit() { return db_check_capability_of(db_current()); }
