// Link options: the table of option rows a link type declares and the parser that fills a
// copy of it from the link's options text.
//
// Syntax: options separated by ';', each "key=value" (or "key#value"); white space around
// keys and values is ignored; keys match a row's key or short key without regard to case.
// Lists (kinds 3, 5, 7) take values separated by ',' and append when given again; a
// 16-bit list value may be a range "a-b" (a <= b). Numbers are decimal or "0x" hex and
// must fit their width. Switches take on/yes/true/1 or off/no/false/0. Texts (kind 6)
// take the rest of the option after leading white space. IPX addresses are six node bytes,
// '/', four network bytes, each a byte number, separated by ':' (0:0:0:0:0:1/0:0:0:5).
//
// Thread-safety: a table belongs to one link; the last rejected text is per thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "comm/comm_codes.h"

enum LinkOptionKind : uint8_t {
  LINK_OPT_SWITCH = 0,
  LINK_OPT_BYTE = 1,
  LINK_OPT_U16 = 2,
  LINK_OPT_U16_LIST = 3,
  LINK_OPT_U32 = 4,
  LINK_OPT_IPX_LIST = 5,
  LINK_OPT_TEXT = 6,
  LINK_OPT_TEXT_LIST = 7,
};

inline constexpr size_t LINK_IPX_ADDRESS_SIZE = 11;  // network 4, node 6, one zero byte

struct LinkOption {
  const char* key = nullptr;  // null ends the table
  const char* short_key = nullptr;
  // Kinds 0, 1, 2, 4: the value. Kind 6: a heap text. Kind 3: uint16_t[count];
  // kind 5: count * LINK_IPX_ADDRESS_SIZE bytes; kind 7: char*[count] (all heap).
  uint32_t word = 0;
  void* data = nullptr;
  uint32_t count = 0;  // values given; 0: not given
  uint8_t kind = 0;
};

// The TCP/IP link's template (TCP_OPT_ROWS rows and the terminator); copy before use.
extern const LinkOption g_tcp_link_options[TCP_OPT_ROWS + 1];

uint32_t link_opts_parse(const char* text, LinkOption* table);
// Parses one option's value text into the row; the result carries no row number.
uint32_t link_opt_parse_value(const char* text, LinkOption* row);
// The message of a parse result (at most size - 1 bytes, size >= 1).
void link_opts_error_text(uint32_t result, char* buffer, size_t size, const LinkOption* table);
// A switch given with an off value.
bool link_opt_is_off(const LinkOption* row);
bool link_opt_is_on(const LinkOption* row);  // not given, or given with an on value
void link_opt_free(LinkOption* row);
void link_opts_free(LinkOption* table);
// The text of the last option refused with 0x400 or 0x800 on this thread (<= 15 chars).
const char* link_opts_last_rejected();

// Numbers: skip white space, decimal or "0x" hex; the position after the last digit, or
// null when malformed or too wide.
const char* link_parse_u32(const char* text, uint32_t* out);
const char* link_parse_u16(const char* text, uint16_t* out);
const char* link_parse_byte(const char* text, uint8_t* out);
// `count` bytes separated by `separator`: the position after the last byte, or null.
const char* link_parse_bytes(const char* text, uint8_t* out, int count, char separator);
void link_format_ipx_address(const uint8_t* address, char* buffer, size_t size);
