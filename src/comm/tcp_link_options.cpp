/*
 * Turns the link's options text into a TcpLinkConfig in two stages: the shared parser fills a
 * local copy of the option table, then fill_config checks its rows against the config's fixed
 * limits and copies them over. Both stages report through one result code. A failure in either
 * resets the config and takes its message from the same table, so the table is released last.
 */
#include "comm/tcp_link_options.h"

#include <climits>
#include <cstring>
#include <iterator>

#include "comm/link_options.h"

namespace {

// Stops at the first row that does not fit and returns the malformed code combined with that row's
// index. Earlier rows may already be written by then; the caller wipes them.
uint32_t fill_config(const LinkOption* table, TcpLinkConfig* config) {
  const LinkOption& ports = table[TCP_OPT_PORTS];
  if (ports.count > TCP_MAX_PORTS) return LINK_OPT_ERR_MALFORMED | TCP_OPT_PORTS;
  for (uint32_t i = 0; i < ports.count; ++i) config->ports[i] = static_cast<const uint16_t*>(ports.data)[i];
  config->port_count = static_cast<int>(ports.count);

  const LinkOption& listen = table[TCP_OPT_LISTEN];
  if (listen.count > TCP_MAX_LISTEN_ADDRESSES) return LINK_OPT_ERR_MALFORMED | TCP_OPT_LISTEN;
  for (uint32_t i = 0; i < listen.count; ++i) {
    const char* text = static_cast<char* const*>(listen.data)[i];
    size_t length = strlen(text);
    // The array must also hold the zero byte, so a 64-byte address array takes at most 63
    // characters.
    if (length >= sizeof config->addresses[i]) return LINK_OPT_ERR_MALFORMED | TCP_OPT_LISTEN;
    memcpy(config->addresses[i], text, length + 1);
  }
  config->address_count = static_cast<int>(listen.count);

  const uint32_t buffer_rows[2] = {TCP_OPT_RECEIVE_BUFFER, TCP_OPT_SEND_BUFFER};
  int32_t* buffers[2] = {&config->receive_buffer, &config->send_buffer};
  for (int i = 0; i < 2; ++i) {
    const LinkOption& row = table[buffer_rows[i]];
    // A row that was not given keeps the default the caller put there.
    if (row.count == 0) continue;
    if (row.word > static_cast<uint32_t>(INT32_MAX)) return LINK_OPT_ERR_MALFORMED | buffer_rows[i];
    *buffers[i] = static_cast<int32_t>(row.word);
  }
  config->tds_allowed = !link_opt_is_off(&table[TCP_OPT_TDS]);

  const LinkOption& targets = table[TCP_OPT_QUERY_TARGETS];
  if (targets.count > TCP_MAX_QUERY_TARGETS) return LINK_OPT_ERR_MALFORMED | TCP_OPT_QUERY_TARGETS;
  for (uint32_t i = 0; i < targets.count; ++i) {
    const char* text = static_cast<char* const*>(targets.data)[i];
    size_t length = strlen(text);
    if (length >= sizeof config->query_targets[i]) return LINK_OPT_ERR_MALFORMED | TCP_OPT_QUERY_TARGETS;
    memcpy(config->query_targets[i], text, length + 1);
  }
  config->query_target_count = static_cast<int>(targets.count);
  if (table[TCP_OPT_QUERY_WAIT].count != 0) {
    // Seconds, kept within what the wait's milliseconds can hold.
    if (table[TCP_OPT_QUERY_WAIT].word > static_cast<uint32_t>(INT32_MAX / 1000)) {
      // 2147483 seconds passes; 2147484 would be 2147484000 ms, above INT32_MAX (2147483647).
      return LINK_OPT_ERR_MALFORMED | TCP_OPT_QUERY_WAIT;
    }
    config->query_wait_seconds = table[TCP_OPT_QUERY_WAIT].word;
    config->query_wait_given = true;
  }
  config->name_check = !link_opt_is_off(&table[TCP_OPT_NAME_CHECK]);
  config->discovery = !link_opt_is_off(&table[TCP_OPT_DISCOVERY]);
  return LINK_OPT_OK;
}

}  // namespace

uint32_t tcp_link_parse_options(const char* text, TcpLinkConfig* config, char* error, size_t error_size) {
  LinkOption table[std::size(g_tcp_link_options)];
  // Parsing writes into the rows, so each call works on its own copy of the global table.
  memcpy(static_cast<void*>(table), g_tcp_link_options, sizeof table);
  *config = TcpLinkConfig{};
  uint32_t result = link_opts_parse(text, table);
  if (result == LINK_OPT_OK) result = fill_config(table, config);
  if (result != LINK_OPT_OK) {
    *config = TcpLinkConfig{};
    if (error != nullptr) link_opts_error_text(result, error, error_size, table);
  }
  link_opts_free(table);
  return result;
}
