// The server process on Linux: the exported entry (svc_win_main), the mode choice, the main
// thread's loop that takes the place of the server window, the stop controls, the console
// writer, the lock file of a named server, the start-up handshake and the readiness
// notification.
//
// The main loop: the host's thread becomes the first engine task and waits in poll() on an
// eventfd (posted events: the end of the engine's start, a close request) and a signalfd
// (SIGTERM and SIGINT, blocked in every thread from the entry on, are the stop control).
// Every stop path ends as one close event (gui_request_shutdown, gui_post_close); the loop
// then runs the shutdown once (srv_stop_engine). A wait that sees CLOCK_BOOTTIME run ahead
// of CLOCK_MONOTONIC by more than HOST_SUSPEND_JUMP_MS takes it for a machine suspend and
// restarts the sessions' liveness clocks (comm_reset_all_timers).
//
// There is no pause: SIGTSTP is not a pause control (a paused window thread could hold locks
// and hang the server).
//
// Thread-safety: the posted-event word is atomic and the eventfd wakes the loop; the lock
// file descriptor and the handshake are touched by the entry thread only.
#pragma once

#include <cstdint>

inline constexpr uint32_t HOST_SUSPEND_JUMP_MS = 2000;
// How often the main loop looks at the clocks while nothing happens.
inline constexpr int HOST_LOOP_TICK_MS = 1000;

// Events posted to the main loop.
enum HostEvent : uint32_t {
  HOST_EVENT_START_DONE = 0x1,  // the engine start task has finished (its status is set)
  HOST_EVENT_CLOSE = 0x2,       // close the server
};

// The exported entry: the host's joined command line (the other three arguments of the
// original entry have no meaning here and are passed as 0). Returns the exit status.
extern "C" int svc_win_main(void* instance, void* previous, const char* command_line, int show);
int svc_process_entry(void* instance, void* previous, const char* command_line, int show);
// Splits the command line and runs the start; the start status (253 returned as 0).
int gui_window_start(void* instance, void* previous, const char* command_line, int show);

// Asked by the engine (a stop request or statement): the close skips any confirmation.
void gui_request_shutdown();
// Posts the close to the main loop.
void gui_post_close();
// Posts an event to the main loop.
void host_post_event(uint32_t event);
// Runs the main loop until the close has been handled; the start status.
int gui_thread_main();

// The start-up handshake: the first call reports the status when a handshake text exists
// (then the text is cleared); later calls do nothing.
void gui_finish_handshake(int status);
// Parses "<n>,<pid>:<descriptor>" and writes the status (4 bytes, little-endian) to the
// descriptor, then closes it. False (nothing written) for a text without comma or colon,
// a zero pid or a descriptor that is not a pipe or socket of this process.
bool gui_startup_handshake(const char* text, int status);

// Takes the lock file of the server name in the run directory: 0 when held, 1 when another
// server holds it, -1 when it could not be made (errno kept). The descriptor stays open
// (and the lock held) until host_release_server_lock.
int host_take_server_lock(const char* server_name);
void host_release_server_lock();
// The run directory (made with mode 0700 when missing) into buffer; false when unusable.
bool host_run_directory(char* buffer, unsigned size);

// A notification datagram ("READY=1", "STOPPING=1", "STATUS=...") to NOTIFY_SOCKET when set.
void host_notify(const char* text);

// Installs the console and service-control services of the lower folders (stdout lines,
// message boxes on stderr and syslog).
void host_install_console();
void host_remove_console();
