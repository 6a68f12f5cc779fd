// The engine's start-up sequence and its shutdown, as the host runs them.
//
// gui_start_server parses the command line (srv_start_from_args), takes the server name's
// lock file, then makes the calling thread the first engine task (thr_run_as_first_task),
// which starts the engine start task (srv_engine_thread_main -> srv_run: srv_initialise,
// then srv_start_communication) and runs the main loop (process_entry.h) until the close.
// The start status comes back to the host; every failure after the Server exists runs the
// full shutdown first, so a failed start leaves no listener, thread or database behind.
//
// The shutdown (srv_stop_engine, once): the stop state goes to stopping, the links stop,
// the databases close, the communication layer and its service thread end, the engine
// worker tasks end (one final work item passed on from task to task), the timer service
// stops, the Server is released, the page cache destroyed, the final line printed and the
// start-up state freed.
//
// The lower folders' services installed here: the console and service control, the stop
// services (server_stop.h), the statistics/execution/connection services
// (srv_install_engine_services), the connection user services, the checkpoint scheduler's
// hooks, the communication layer's slot services, the TCP/IP link, and the SQL language
// component with the engine's value service (srv_install_sql_component).
//
// Thread-safety: start-up and shutdown run on the first task; the flags are atomics.
#pragma once

#include <atomic>
#include <cstdint>

class ClientChannel;
class SqlComponentInterface;
struct SessionStream;
struct StartupRecord;

// Set by gui_request_shutdown: the close came from the engine.
extern std::atomic<bool> g_engine_stop_requested;
// Set once the shutdown has run.
extern std::atomic<bool> g_engine_shut_down;

int gui_start_server(int count, char** vector);
StartupRecord* srv_start_from_args(int count, char** vector, int* status);
// The engine start task's body; leaves its status for the main loop and posts the end.
void srv_engine_thread_main();
int srv_engine_start_status();
int srv_run(StartupRecord* record);
int srv_initialise(StartupRecord* record);
int srv_start_communication(StartupRecord* record, const char* server_name);
// Engine worker tasks for the built-in worker-count setting: 0 gives 20, 1 gives 2.
uint32_t srv_worker_count(int32_t setting);
// The task stack the built-in stack setting (4-byte units) asks for, at most 32768 bytes;
// 0 when not set. The start never gives a task less than the package's own stack size.
uint32_t srv_worker_stack_bytes(int32_t setting);
uint64_t srv_thread_address_space(uint32_t workers, uint32_t completion_workers);
bool srv_is_diagnostic();

// The client-channel factory of the protocol settings: type 1 the native channel (made by
// the maker installed with srv_set_native_channel_maker), type 2 TDS (refused until its
// channel exists), any other type none.
ClientChannel* srv_create_client_channel(SessionStream* session, int type);
void srv_destroy_client_channel(ClientChannel* channel);
using NativeChannelMaker = ClientChannel* (*)(SessionStream* session);
void srv_set_native_channel_maker(NativeChannelMaker maker);

// Makes the process's component host, gives it the engine's value service
// (comm_install_value_service) and creates the SQL language component over it, which takes
// that service for the parser: built-in function and aggregate names resolve through it.
// Once per process (later calls answer the first one's result); the start-up runs it
// before any database starts, and in-process runners call it before their first parse.
// Answers the component (the parse sites' `component`), or nullptr when it could not be
// made (out of memory).
SqlComponentInterface* srv_install_sql_component();

// The stop paths.
void srv_stop_engine();
void srv_shutdown();
// 1 when it ran (only once, while the server exists).
int srv_stop_activity();
void srv_stop_links();
// Posts the close and returns once the shutdown has run (at once when it already has).
void srv_stop_and_wait();
void srv_shutdown_communication();
void srv_post_final_work_item();
void srv_remove_tray_icon();
// Kinds 0 started, 1 starting, 2 stopped (file-name part of the path), 3 the server stopped.
void srv_log_database_event(int kind, const char* name, const char* path);
void srv_final_cleanup();
