// Server-wide values of the host module that the runtime reads.
//
// Defined by the host module; declared weak so that programs without the host link
// (their address is then null).
//
// Thread-safety: set once at start-up, read-only afterwards.
#pragma once

// The server name: the event source of fatal reports.
[[gnu::weak]] extern const char* g_server_name;
