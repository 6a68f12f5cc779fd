// The TCP/IP link's options text read into its TcpLinkConfig (keys in link_options.cpp,
// rows in comm_codes.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "comm/tcp_link.h"

// Parses `text` with the TCP/IP table into *config (defaults where an option is not given).
// 0, or a link-options parse result; then `error` (when not null) holds its message and
// *config is left at its defaults. A value that parses but does not fit the link (more
// than TCP_MAX_PORTS ports or TCP_MAX_LISTEN_ADDRESSES addresses, an address text of 64
// bytes or more, a buffer size above INT32_MAX) is refused as malformed for its row.
uint32_t tcp_link_parse_options(const char* text, TcpLinkConfig* config, char* error, size_t error_size);
