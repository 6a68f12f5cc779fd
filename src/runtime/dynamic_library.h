// Loading shared libraries, and the two libraries the engine talks to through tables of
// entry points: the character-conversion library and the integrated-login support.
//
// Libraries are loaded only from absolute paths inside the trusted directories: the
// directory the engine itself was loaded from, and directories added by configuration.
// Never the working directory, never a search along PATH or LD_LIBRARY_PATH.
//
// Thread safety: the loader wrappers and the directory list are safe from any thread (the
// list is guarded by an internal mutex). An ExternalLibrary is loaded under its own lock;
// its entry points are read without locking once extlib_ensure_loaded returned true.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "runtime/charconv_api.h"

// Loads the library at path (RTLD_NOW, local symbols): path must be absolute, resolve
// (realpath) into a trusted directory, name a regular file owned by root or by the server
// user and not writable by group or others. nullptr otherwise.
void* dlib_load(const char* path);
// The same without any diagnostic output (the loader never pops anything up on Linux;
// kept so that callers say which kind of load they mean).
void* dlib_load_quiet(const char* path);
void* dlib_symbol(void* library, const char* name);
void dlib_unload(void* library);

// Adds a configured library directory (absolute; resolved with realpath). 1 on success.
int dlib_add_directory(const char* directory);
// The directory the engine was loaded from, with a trailing '/'.
size_t dlib_install_directory(char* buffer, size_t size);
// Finds file_name in the install directory, then in the configured directories, in that
// order; returns the length of the absolute path written, 0 when not found.
size_t dlib_find_library(const char* file_name, char* buffer, size_t size);
// Forgets the configured directories (tests).
void test_dlib_clear_directories();

// State of the character-conversion library (one per character-set registry).
struct ExternalLibrary {
  std::mutex lock;       // guards module, failed and entry while loading
  void* module;          // the loaded library; nullptr before loading or after a failure
  bool failed;           // loading failed or an entry was missing: never tried again
  void* entry[CHARCONV_ENTRY_COUNT];  // in CharconvEntry order
};

void extlib_init(ExternalLibrary* state);
void extlib_release(ExternalLibrary* state);
// True when the library is usable; loads it once (under the lock) unless that failed before.
bool extlib_ensure_loaded(ExternalLibrary* state);
void extlib_unload(ExternalLibrary* state);

template <typename Fn>
inline Fn extlib_entry(const ExternalLibrary* state, CharconvEntry which) {
  return reinterpret_cast<Fn>(state->entry[which]);
}

// Integrated logins. On Linux the only trustworthy identity of a client is the peer
// credential of a local (AF_UNIX) socket: the "package" reads SO_PEERCRED from the
// connection's socket and refuses every other kind of socket.
struct SecurityPackage {
  uint32_t max_token_size;  // largest token the package sends (at most 0xFFFF)
  bool usable;
};

struct SecurityContext {
  bool first_call;
  int socket;              // the client's connection socket
  bool have_credentials;   // the peer credential was read
  bool have_context;       // the login exchange finished
  uid_t peer_uid;
  gid_t peer_gid;
  pid_t peer_pid;
  char user_name[64];      // the peer's OS user name
  bool impersonating;
};

int sspi_load(SecurityPackage* package);
void sspi_context_create(SecurityContext* login, int socket);
// The client's token carries nothing on Linux; the identity comes from the socket. Returns
// 1 and sets *done when the peer credential was read and names a known user; the output
// token is the user name (without terminator), *output_length in/out.
int sspi_accept(SecurityContext* login, const uint8_t* input, uint32_t input_length,
                uint8_t* output, uint32_t* output_length, bool* done);
// There is no per-thread impersonation of another OS user in a server process: the
// "impersonated" identity is the user name recorded in the context, which callers read.
int sspi_impersonate(SecurityContext* login);
void sspi_revert(SecurityContext* login);
void sspi_context_release(SecurityContext* login);
