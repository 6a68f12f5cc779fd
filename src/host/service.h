// Service mode of the host process (a foreground daemon with systemd-style notification),
// as the runtime's fatal-error reporting reaches it.
//
// Defined by the host module; declared weak so that programs without the host link, and
// callers test the function's address first.
//
// Thread-safety: callable from any thread.
#pragma once

// Nonzero when the process runs as a service (the service argument was given).
[[gnu::weak]] int svc_is_service();
// Writes text to the system log under the service's name when the event type (1 error,
// 4 information) is enabled in the event-log mask read at process start.
[[gnu::weak]] void svc_report_event(const char* text, int event_type);
