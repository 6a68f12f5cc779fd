/*
 * Opens shared libraries only from a fixed set of directories, drives the character-conversion
 * library through a table of entry points, and identifies a local client from its socket. Both
 * load functions go through one check that resolves the path, compares its directory with the
 * install directory and the configured list, and tests the file's owner and mode before opening
 * it. Configured directories are process-wide state under one mutex, while each ExternalLibrary
 * has its own lock and must go through extlib_init before extlib_ensure_loaded. A login runs from
 * sspi_context_create through sspi_accept, and only a successful accept lets sspi_impersonate
 * succeed.
 */
#include "runtime/dynamic_library.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/dynamic_load.h"
#include "runtime/memory.h"

namespace {

constexpr int kMaxDirectories = 8;

std::mutex g_directory_lock;
// Each entry is a realpath result ending in '/', so a plain string comparison decides membership.
char g_directories[kMaxDirectories][PATH_MAX];  // guarded by g_directory_lock
int g_directory_count = 0;                       // guarded by g_directory_lock

// Copies all or nothing: the terminator must fit too, so "/a/" needs a size of 4, and a smaller
// buffer is left untouched.
bool copy_whole_text(char* buffer, size_t size, const char* text) {
  size_t n = std::strlen(text);
  if (n + 1 > size) return false;
  std::memcpy(buffer, text, n + 1);
  return true;
}

// The directory of the object that holds this code (librowan.so, or the executable when
// the engine is linked statically), resolved, with a trailing '/'.
bool install_directory(char* buffer, size_t size) {
  char object[PATH_MAX];
  // The function's own address tells the platform layer which loaded object to look up.
  if (!plat_library_path_of(reinterpret_cast<const void*>(&install_directory), object, sizeof object))
    return false;
  char resolved[PATH_MAX];
  if (::realpath(object, resolved) == nullptr) return false;
  char* slash = std::strrchr(resolved, '/');
  if (slash == nullptr) return false;
  // Cutting after the last slash keeps it, so "/opt/x/lib/a.so" becomes "/opt/x/lib/", the same
  // form as the configured entries.
  slash[1] = '\0';
  return copy_whole_text(buffer, size, resolved);
}

// The match is exact, not by prefix: with "/opt/a/" configured, a file in "/opt/a/b/" is refused.
bool directory_trusted(const char* directory_with_slash) {
  char install[PATH_MAX];
  if (install_directory(install, sizeof install) && std::strcmp(install, directory_with_slash) == 0)
    return true;
  std::lock_guard<std::mutex> guard(g_directory_lock);
  for (int i = 0; i < g_directory_count; ++i)
    if (std::strcmp(g_directories[i], directory_with_slash) == 0) return true;
  return false;
}

// A file another user could have replaced is never loaded into the server.
bool file_trusted(const char* resolved) {
  struct stat st;
  if (::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  // Mode 0755 leaves no bits under this mask and passes; 0775 leaves the group write bit and is
  // refused.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void* load_checked(const char* path) {
  if (path == nullptr || path[0] != '/') return nullptr;
  char resolved[PATH_MAX];
  if (::realpath(path, resolved) == nullptr) return nullptr;
  char directory[PATH_MAX];
  // The directory is cut from a copy because the full resolved path is still needed for the file
  // check and the open.
  std::memcpy(directory, resolved, sizeof directory);
  char* slash = std::strrchr(directory, '/');
  if (slash == nullptr) return nullptr;
  slash[1] = '\0';
  if (!directory_trusted(directory) || !file_trusted(resolved)) return nullptr;
  return plat_library_open(resolved);
}

// The lock routines handed to the conversion library.
void* lock_create() {
  // The mutex is built in place in mem_alloc memory, so lock_destroy has to run the destructor
  // itself and then call mem_free; delete would not match.
  void* memory = mem_alloc(sizeof(std::mutex));
  return memory == nullptr ? nullptr : new (memory) std::mutex();
}
void lock_destroy(void* lock) {
  if (lock == nullptr) return;
  static_cast<std::mutex*>(lock)->~mutex();
  mem_free(lock);
}
int lock_enter(void* lock) {
  static_cast<std::mutex*>(lock)->lock();
  return 1;
}
int lock_leave(void* lock) {
  static_cast<std::mutex*>(lock)->unlock();
  return 1;
}

void clear_entries(ExternalLibrary* state) {
  for (auto& e : state->entry) e = nullptr;
}

// Called with state->lock held.
void extlib_load(ExternalLibrary* state) {
  char path[PATH_MAX];
  // No fallback to the loader's own search: a library found nowhere trusted is not loaded.
  if (dlib_find_library(CHARCONV_LIBRARY_FILE, path, sizeof path) == 0) {
    // The flag is sticky: extlib_ensure_loaded does not try again until extlib_init resets it.
    state->failed = true;
    return;
  }
  state->module = dlib_load_quiet(path);
  if (state->module == nullptr) {
    state->failed = true;
    return;
  }
  for (int i = 0; i < CHARCONV_ENTRY_COUNT && !state->failed; ++i) {
    state->entry[i] = dlib_symbol(state->module, CHARCONV_ENTRY_NAMES[i]);
    if (state->entry[i] == nullptr) state->failed = true;
  }
  // The version is compared before the set-up entries are called, so a library with another
  // interface version never receives the callbacks.
  if (!state->failed &&
      extlib_entry<CharconvVersionFn>(state, CHARCONV_ENTRY_VERSION)() != CHARCONV_INTERFACE_VERSION)
    state->failed = true;
  if (!state->failed) {
    auto set_memory = extlib_entry<CharconvSetMemoryFn>(state, CHARCONV_ENTRY_SET_MEMORY);
    auto set_locks = extlib_entry<CharconvSetLocksFn>(state, CHARCONV_ENTRY_SET_LOCKS);
    if (set_memory(mem_alloc, mem_realloc, mem_free) != CHARCONV_OK ||
        set_locks(lock_create, lock_destroy, lock_enter, lock_leave) != CHARCONV_OK)
      state->failed = true;
  }
  if (state->failed) {
    // The entries point into the module, so they are cleared along with it and none is left
    // pointing at unloaded code.
    clear_entries(state);
    dlib_unload(state->module);
    state->module = nullptr;
  }
}

}  // namespace

void* dlib_load(const char* path) { return load_checked(path); }

void* dlib_load_quiet(const char* path) { return load_checked(path); }

void* dlib_symbol(void* library, const char* name) {
  return plat_library_entry(library, name);
}

void dlib_unload(void* library) {
  plat_library_close(library);
}

int dlib_add_directory(const char* directory) {
  if (directory == nullptr || directory[0] != '/') return 0;
  char resolved[PATH_MAX];
  if (::realpath(directory, resolved) == nullptr) return 0;
  struct stat st;
  if (::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  size_t n = std::strlen(resolved);
  // Leaves room for an added slash and the terminator, two bytes beyond the path's length.
  if (n + 2 > sizeof resolved) return 0;
  if (resolved[n - 1] != '/') {
    resolved[n] = '/';
    resolved[n + 1] = '\0';
  }
  std::lock_guard<std::mutex> guard(g_directory_lock);
  // Duplicates are looked for before the capacity test, so adding a known directory again succeeds
  // even when all eight slots are taken.
  for (int i = 0; i < g_directory_count; ++i)
    if (std::strcmp(g_directories[i], resolved) == 0) return 1;
  if (g_directory_count == kMaxDirectories) return 0;
  std::memcpy(g_directories[g_directory_count++], resolved, sizeof resolved);
  return 1;
}

size_t dlib_install_directory(char* buffer, size_t size) {
  if (!install_directory(buffer, size)) return 0;
  return std::strlen(buffer);
}

size_t dlib_find_library(const char* file_name, char* buffer, size_t size) {
  // A name containing a slash could lead out of the listed directories, so only bare file names
  // are accepted.
  if (file_name == nullptr || file_name[0] == '\0' || std::strchr(file_name, '/') != nullptr)
    return 0;
  char candidates[kMaxDirectories + 1][PATH_MAX];
  int count = 0;
  if (install_directory(candidates[0], PATH_MAX)) count = 1;
  {
    // The list is copied under the lock so that the file system calls below run without holding
    // it.
    std::lock_guard<std::mutex> guard(g_directory_lock);
    for (int i = 0; i < g_directory_count; ++i)
      std::memcpy(candidates[count++], g_directories[i], PATH_MAX);
  }
  for (int i = 0; i < count; ++i) {
    size_t dir = std::strlen(candidates[i]);
    size_t name = std::strlen(file_name);
    // A candidate that does not fit is skipped rather than ending the search; "/lib/" with "a.so"
    // needs 10 bytes and returns 9.
    if (dir + name + 1 > size) continue;
    std::memcpy(buffer, candidates[i], dir);
    std::memcpy(buffer + dir, file_name, name + 1);
    struct stat st;
    if (::stat(buffer, &st) == 0 && S_ISREG(st.st_mode)) return dir + name;
  }
  return 0;
}

void test_dlib_clear_directories() {
  std::lock_guard<std::mutex> guard(g_directory_lock);
  g_directory_count = 0;
}

void extlib_init(ExternalLibrary* state) {
  state->module = nullptr;
  state->failed = false;
  clear_entries(state);
}

void extlib_unload(ExternalLibrary* state) {
  // The lock keeps out a concurrent load, but entries are read without it, so callers must have
  // stopped using them before unloading.
  std::lock_guard<std::mutex> guard(state->lock);
  if (state->module != nullptr) {
    auto cleanup = extlib_entry<CharconvCleanupFn>(state, CHARCONV_ENTRY_CLEANUP);
    if (cleanup != nullptr) cleanup();
  }
  clear_entries(state);
  dlib_unload(state->module);
  state->module = nullptr;
}

void extlib_release(ExternalLibrary* state) { extlib_unload(state); }

bool extlib_ensure_loaded(ExternalLibrary* state) {
  std::lock_guard<std::mutex> guard(state->lock);
  // Threads arriving during the first load wait on the lock and then see its outcome. After an
  // unload that followed a successful load, the next call loads again.
  if (state->module == nullptr && !state->failed) extlib_load(state);
  return state->module != nullptr;
}

int sspi_load(SecurityPackage* package) {
  // The peer credential carries the identity; no token larger than a user name is sent.
  package->max_token_size = 64;
  package->usable = true;
  return 1;
}

void sspi_context_create(SecurityContext* login, int socket) {
  // Zeroing leaves peer_uid at 0, which is also root's id, so the peer fields mean nothing until
  // have_credentials is set.
  std::memset(login, 0, sizeof *login);
  login->first_call = true;
  login->socket = socket;
}

int sspi_accept(SecurityContext* login, const uint8_t*, uint32_t, uint8_t* output,
                uint32_t* output_length, bool* done) {
  *done = false;
  login->first_call = false;
  // Only a local socket carries a credential the kernel vouches for; over TCP the
  // integrated login is refused.
  sockaddr_storage address;
  socklen_t address_length = sizeof address;
  if (::getsockname(login->socket, reinterpret_cast<sockaddr*>(&address), &address_length) != 0 ||
      address.ss_family != AF_UNIX)
    return 0;
  ucred credential;
  socklen_t credential_length = sizeof credential;
  if (::getsockopt(login->socket, SOL_SOCKET, SO_PEERCRED, &credential, &credential_length) != 0 ||
      credential_length != sizeof credential)
    return 0;
  passwd entry;
  passwd* found = nullptr;
  char text[1024];
  // An account record that does not fit the 1024-byte text buffer makes the lookup fail, and the
  // login is refused.
  if (::getpwuid_r(credential.uid, &entry, text, sizeof text, &found) != 0 || found == nullptr)
    return 0;
  size_t n = std::strlen(entry.pw_name);
  // The name must fit with its terminator in the context, so at most 63 characters, but without it
  // in the output.
  if (n >= sizeof login->user_name || output == nullptr || output_length == nullptr ||
      *output_length < n)
    return 0;
  // The name points into the local text buffer, so it has to be copied before returning.
  std::memcpy(login->user_name, entry.pw_name, n + 1);
  std::memcpy(output, entry.pw_name, n);
  *output_length = static_cast<uint32_t>(n);
  login->peer_uid = credential.uid;
  login->peer_gid = credential.gid;
  login->peer_pid = credential.pid;
  // The flags are set only after every check has passed, so a refused attempt on a fresh context
  // leaves both false.
  login->have_credentials = true;
  login->have_context = true;
  *done = true;
  return 1;
}

int sspi_impersonate(SecurityContext* login) {
  if (!login->have_context) return 0;
  // Only the flag changes; the thread keeps its own OS identity.
  login->impersonating = true;
  return 1;
}

void sspi_revert(SecurityContext* login) { login->impersonating = false; }

void sspi_context_release(SecurityContext* login) {
  // The socket is not closed here, and the numeric peer ids stay in place with have_credentials
  // false.
  login->impersonating = false;
  login->have_context = false;
  login->have_credentials = false;
  std::memset(login->user_name, 0, sizeof login->user_name);
}
