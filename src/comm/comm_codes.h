// The numbered codes of the communication layer, in one place: link types and their
// keywords, the results of link starts, link operations, sessions and streams, the
// events a session raises at its owner, packet types and status bits, item codes, and
// the layer's counters (whose numbers the counter registry, runtime/counters.h, owns).
//
// Thread-safety: constants and a read-only table.
#pragma once

#include <cstdint>

// Link types. 3 and 7 are types that exist in clients' vocabulary but are not offered;
// any type the factory does not know answers LINK_START_UNAVAILABLE.
enum LinkType : int32_t {
  LINK_TYPE_DEFAULT_LINKS = 0,  // the keyword that starts the default list
  LINK_TYPE_NO_FURTHER = 1,     // the keyword that ends the list
  LINK_TYPE_SHARED_MEMORY = 2,
  LINK_TYPE_NAMED_PIPES = 4,
  LINK_TYPE_SPX = 5,
  LINK_TYPE_TCPIP = 6,
  LINK_TYPE_REFUSED = 8,        // a keyword that names no link type
};

// One row of the link-type table: a type's name and its alternative keyword. The table
// ends with a row whose name is null. Keywords compare without regard to case.
struct LinkTypeRow {
  const char* name;
  const char* alternative;
  int32_t type;
};
extern const LinkTypeRow g_link_type_table[];
// The keywords of the links option text that are not link names.
inline constexpr const char* LINK_KEYWORD_DEFAULT_LINKS = "default";
inline constexpr const char* LINK_KEYWORD_NO_FURTHER = "none";
// The options text the forced named-pipe link starts with (no options beyond the defaults).
inline constexpr const char* LINK_FORCED_PIPE_OPTIONS = "";

// The name of a link type, or null (named pipes have none on the 9x family).
const char* comm_link_type_name(int32_t type);
// The type a keyword names: LINK_TYPE_DEFAULT_LINKS, LINK_TYPE_NO_FURTHER, a row's type,
// or LINK_TYPE_REFUSED.
int32_t comm_link_type_of_keyword(const char* keyword);

// Results of a link start (the factory's answers).
enum LinkStartResult : int32_t {
  LINK_START_STARTED = 0,
  LINK_START_FAILED = 1,
  LINK_START_UNAVAILABLE = 8,       // not offered here, or refused
  LINK_START_SETUP_FAILED = 9,      // the transport could not be set up at all
  LINK_START_OPTIONS_REFUSED = 10,  // the link's options text was wrong
};

// Results of link and connection operations.
enum LinkResult : int32_t {
  LINK_DONE = 0,
  LINK_NOTHING_QUEUED = 2,
  LINK_OPTIONS_TEXT_REFUSED = 3,
  LINK_FAILURE = 4,
  LINK_CONNECTION_RESET = 5,
  LINK_WRITE_IN_PROGRESS = 6,  // the session's own answer: one write is still in flight
  LINK_POSTED = 7,             // the write completes later (session_write_finished)
  LINK_REFUSED = 8,
  LINK_LIBRARY_NOT_READY = 255,
};

// Construction status words a link reports to the factory.
enum : uint32_t {
  LINK_CONSTRUCT_PENDING = 255,
  LINK_CONSTRUCT_SETUP_FAILED = 1,
  LINK_CONSTRUCT_OPTIONS_REFUSED = 3,
};

// Stream results of the reading and writing operations.
enum StreamResult : int32_t {
  STREAM_OK = 0,
  STREAM_FAILURE = 3,
  STREAM_CONNECTION_LOST = 6,
  STREAM_CANCELLED = 7,  // the owner refused to wait
};

// Session status (comm_session_status) and end states.
enum SessionStatus : int32_t {
  SESSION_STATUS_OPEN = 0,
  SESSION_STATUS_ENDED = 3,
  SESSION_STATUS_CANCEL_RECEIVED = 6,
  SESSION_STATUS_TIMED_OUT = 8,
};
enum SessionEndState : uint32_t {
  SESSION_END_OPEN = 0,
  SESSION_END_DROPPED = 11,  // protocol error, refused, or the connection was lost
};

// Events a session raises at its owner. (10 to 12 are the distributed-transaction code's.)
enum SessionEvent : int32_t {
  SESSION_EVENT_REQUEST_DATA = 1,     // the first packet of a new message, no reader waiting
  SESSION_EVENT_ENDED = 3,            // protocol error, refused or lost connection
  SESSION_EVENT_CANCEL = 6,           // packet type 6, or any packet type 16
  SESSION_EVENT_CONNECT_REQUEST = 7,  // a native connection request (packet 25)
  SESSION_EVENT_TIMED_OUT = 8,        // a liveness or idle time-out
  SESSION_EVENT_MORE_DATA = 14,       // data for a reader that waits
  SESSION_EVENT_WRITE_DONE = 15,      // a write a sender waited for has finished
};

// Packet types. The TDS types 1 to 17 have an 8-byte header, the native ones 4 bytes.
enum PacketType : uint8_t {
  PACKET_TYPE_TDS_FIRST = 1,
  PACKET_TYPE_TDS_LOGIN = 2,
  PACKET_TYPE_TDS_ATTENTION = 6,
  PACKET_TYPE_TDS_BULK = 7,     // kept by the reader even when empty with end of message
  PACKET_TYPE_TDS_NORMAL = 15,  // accepted before the login; ends a cancelled request
  PACKET_TYPE_URGENT = 16,
  PACKET_TYPE_TDS_LAST = 17,
  PACKET_TYPE_REFUSED_FIRST = 18,
  PACKET_TYPE_REFUSED_LAST = 23,
  PACKET_TYPE_DATA = 24,
  PACKET_TYPE_CONNECT = 25,
  PACKET_TYPE_LIVENESS = 26,
  PACKET_TYPE_DISCOVERY = 27,  // UDP only, never on a session
};
inline constexpr int PACKET_HEADER_NATIVE = 4;
inline constexpr int PACKET_HEADER_TDS = 8;
// The header size of a packet type: 4 for 24 to 26, 8 for every other type.
inline int packet_header_size(uint8_t type) {
  return type >= PACKET_TYPE_DATA && type <= PACKET_TYPE_LIVENESS ? PACKET_HEADER_NATIVE : PACKET_HEADER_TDS;
}

enum PacketStatus : uint8_t {
  PACKET_STATUS_END_OF_MESSAGE = 0x01,
  PACKET_STATUS_ATTENTION_ACK = 0x02,
  PACKET_STATUS_ATTENTION = 0x04,
  PACKET_STATUS_SCRAMBLED = 0x20,
  PACKET_STATUS_COMPRESSED = 0x40,  // type 24 only
};

// Packet sizes: what a client may ask for and what the links take.
inline constexpr uint16_t PACKET_SIZE_MIN = 300;
inline constexpr uint16_t PACKET_SIZE_MAX = 16000;
inline constexpr uint16_t PACKET_SIZE_DEFAULT = 1460;  // the default pool when none is given
inline constexpr uint16_t PACKET_LIMIT_SPX = 534;

// Item codes and length bytes of the native item stream.
enum StreamItem : uint8_t {
  STREAM_ITEM_DISCONNECT = 19,
  STREAM_ITEM_TEXT = 134,
  STREAM_ITEM_LONG_LENGTH = 192,  // data: the long value's total length, 32-bit little-endian
  STREAM_ITEM_LONG_CHUNK = 193,   // at most ITEM_DATA_MAX bytes of the value
  STREAM_ITEM_LONG_END = 194,
};
inline constexpr uint32_t ITEM_DATA_MAX = 250;
inline constexpr uint32_t ITEM_DATA_LONG_START = 251;  // the data length that stands for L = 252
inline constexpr uint8_t ITEM_LENGTH_LONG_START = 252;

// Link options (link_options.h). A parse result is 0 or one of these bits with the row
// number in the low 8 bits. Options are separated by LINK_OPT_SEPARATOR, the values of a
// list by LINK_OPT_VALUE_SEPARATOR; a key and its value by '=' (or '#').
inline constexpr uint32_t LINK_OPT_OK = 0;
inline constexpr uint32_t LINK_OPT_ERR_TWICE = 0x100;      // given twice, or several values for a single value
inline constexpr uint32_t LINK_OPT_ERR_MALFORMED = 0x200;  // the value does not parse
inline constexpr uint32_t LINK_OPT_ERR_NO_EQUALS = 0x400;  // an option without '=' or '#'
inline constexpr uint32_t LINK_OPT_ERR_UNKNOWN = 0x800;    // no row has that key (or the row's kind is unknown)
inline constexpr uint32_t LINK_OPT_ERR_NO_MEMORY = 0x1000;
inline constexpr uint32_t LINK_OPT_ROW_MASK = 0xFF;
inline constexpr char LINK_OPT_SEPARATOR = ';';
inline constexpr char LINK_OPT_VALUE_SEPARATOR = ',';
// Switch words, compared without regard to case.
inline constexpr const char* LINK_OPT_ON_WORDS[4] = {"on", "yes", "true", "1"};
inline constexpr const char* LINK_OPT_OFF_WORDS[4] = {"off", "no", "false", "0"};

// The rows of the TCP/IP link's option table, in table order: {key, short key, kind}.
inline constexpr uint32_t TCP_OPT_VERBOSE = 0;         // switch, not read by the link
inline constexpr uint32_t TCP_OPT_QUERY_TARGETS = 1;   // texts: where the start-up name query goes
inline constexpr uint32_t TCP_OPT_QUERY_WAIT = 2;      // u32: seconds the start check waits
inline constexpr uint32_t TCP_OPT_NAME_CHECK = 3;      // switch: start-up name check
inline constexpr uint32_t TCP_OPT_PORTS = 4;           // u16 list with ranges
inline constexpr uint32_t TCP_OPT_LISTEN = 5;          // texts: addresses to listen on
inline constexpr uint32_t TCP_OPT_RECEIVE_BUFFER = 6;  // u32
inline constexpr uint32_t TCP_OPT_SEND_BUFFER = 7;     // u32
inline constexpr uint32_t TCP_OPT_TDS = 8;             // switch: TDS logins accepted
inline constexpr uint32_t TCP_OPT_DISCOVERY = 9;       // switch: discovery answers
inline constexpr uint32_t TCP_OPT_SOCKET_LIBRARY = 10; // texts: accepted and ignored (no library to load here)
inline constexpr uint32_t TCP_OPT_ROWS = 11;           // the terminator's row number
