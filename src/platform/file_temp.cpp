#include "platform/file_temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "platform/file_io.h"

namespace {

constexpr const char* INSTANCE_PREFIX = "inst-";
constexpr const char* LOCK_FILE_NAME = "instance.lock";
// The lock file's name until it is locked: a clean-up looks for LOCK_FILE_NAME only.
constexpr const char* NEW_LOCK_FILE_NAME = "instance.lock.new";
constexpr int MAX_BASES = 16;

struct InstanceDir {
  char base[PATH_MAX];
  char path[PATH_MAX];  // with a trailing slash
  int lock_fd;          // held open for the life of the process: it carries the lock
};

std::mutex g_temp_lock;
InstanceDir g_instances[MAX_BASES];  // guarded by g_temp_lock
int g_instance_count = 0;            // guarded by g_temp_lock
void (*g_lock_file_made_hook)(const char* instance_dir) = nullptr;  // tests only

// The per-user directory must be ours alone, or anyone could read or plant our files.
int check_private_dir(const char* path) {
  struct stat st;
  if (::lstat(path, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return EPERM;
  return 0;
}

int user_dir(const char* base, char* out, size_t size, bool create) {
  struct stat st;
  if (::stat(base, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  int n = std::snprintf(out, size, "%s%srowan-%u", base,
                        base[0] != '\0' && base[std::strlen(base) - 1] == '/' ? "" : "/",
                        static_cast<unsigned>(::geteuid()));
  if (n < 0 || static_cast<size_t>(n) >= size) return ENAMETOOLONG;
  if (create && ::mkdir(out, 0700) != 0 && errno != EEXIST) return errno;
  return check_private_dir(out);
}

int lock_whole(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
  return errno;
}

bool name_has_prefix(const char* name, const char* prefix) {
  size_t n = std::strlen(prefix);
  if (n > 4) n = 4;
  return ::strncasecmp(name, prefix, n) == 0;
}

// Removes the prefix-matching files of one instance directory (the caller holds its lock or
// it is our own); answers whether the directory is now empty apart from the lock file.
bool remove_matching(const char* dir_path, const char* prefix, uint32_t* removed) {
  DIR* dir = ::opendir(dir_path);
  if (dir == nullptr) return false;
  bool others = false;
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (std::strcmp(e->d_name, LOCK_FILE_NAME) == 0) continue;
    if (!name_has_prefix(e->d_name, prefix)) {
      others = true;
      continue;
    }
    char path[PATH_MAX];
    int n = std::snprintf(path, sizeof path, "%s/%s", dir_path, e->d_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
      others = true;
      continue;
    }
    struct stat st;
    // Only regular files are ours to remove; never follow a link planted in the directory.
    if (::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path) == 0) {
      ++*removed;
    } else {
      others = true;
    }
  }
  ::closedir(dir);
  return !others;
}

}  // namespace

int plat_temp_instance_dir(const char* base, char* out, size_t size) {
  std::lock_guard<std::mutex> guard(g_temp_lock);
  for (int i = 0; i < g_instance_count; ++i) {
    if (std::strcmp(g_instances[i].base, base) != 0) continue;
    if (std::strlen(g_instances[i].path) >= size) return ENAMETOOLONG;
    std::strcpy(out, g_instances[i].path);
    return 0;
  }
  if (g_instance_count == MAX_BASES || std::strlen(base) >= PATH_MAX) return ENAMETOOLONG;
  char dir[PATH_MAX];
  int rc = user_dir(base, dir, sizeof dir - 32, true);
  if (rc != 0) return rc;
  std::strcat(dir, "/");
  std::strcat(dir, INSTANCE_PREFIX);
  std::strcat(dir, "XXXXXX");
  if (::mkdtemp(dir) == nullptr) return errno;  // mode 0700
  char lock_path[PATH_MAX];
  char new_lock_path[PATH_MAX];
  int n = std::snprintf(lock_path, sizeof lock_path, "%s/%s", dir, LOCK_FILE_NAME);
  int m = std::snprintf(new_lock_path, sizeof new_lock_path, "%s/%s", dir, NEW_LOCK_FILE_NAME);
  if (n < 0 || static_cast<size_t>(n) >= sizeof lock_path || m < 0 || static_cast<size_t>(m) >= sizeof new_lock_path) {
    ::rmdir(dir);
    return ENAMETOOLONG;
  }
  // The lock file is made and locked under another name, and takes its own name only once
  // it is locked: another process's clean-up that came by in between would have found an
  // unlocked lock file, taken the directory for that of an ended instance and removed it,
  // and every temporary file of this process would then fail (or its lock would fail, held
  // for a moment by that clean-up).
  int fd = plat_file_create_new(new_lock_path, 0600);
  if (fd < 0) {
    ::rmdir(dir);
    return -fd;
  }
  if (g_lock_file_made_hook != nullptr) g_lock_file_made_hook(dir);
  rc = lock_whole(fd);
  if (rc == 0 && ::rename(new_lock_path, lock_path) != 0) rc = errno;
  if (rc != 0) {
    ::close(fd);
    ::unlink(new_lock_path);
    ::rmdir(dir);
    return rc;
  }
  InstanceDir& inst = g_instances[g_instance_count];
  const size_t dir_length = std::strlen(dir);
  if (dir_length + 2 > sizeof inst.path) {
    ::close(fd);
    ::unlink(lock_path);
    ::rmdir(dir);
    return ENAMETOOLONG;
  }
  std::strcpy(inst.base, base);
  std::memcpy(inst.path, dir, dir_length);
  inst.path[dir_length] = '/';
  inst.path[dir_length + 1] = '\0';
  inst.lock_fd = fd;
  ++g_instance_count;
  if (std::strlen(inst.path) >= size) return ENAMETOOLONG;
  std::strcpy(out, inst.path);
  return 0;
}

int plat_temp_remove_stale(const char* base, const char* prefix, uint32_t* removed) {
  char udir[PATH_MAX];
  int rc = user_dir(base, udir, sizeof udir, false);
  if (rc == ENOENT) return 0;  // no server of this user has made temporary files here
  if (rc != 0) return rc;
  DIR* dir = ::opendir(udir);
  if (dir == nullptr) return errno;
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strncmp(e->d_name, INSTANCE_PREFIX, std::strlen(INSTANCE_PREFIX)) != 0) continue;
    char inst[PATH_MAX];
    char lock_path[PATH_MAX];
    int n = std::snprintf(inst, sizeof inst, "%s/%s", udir, e->d_name);
    int m = std::snprintf(lock_path, sizeof lock_path, "%s/%s", inst, LOCK_FILE_NAME);
    if (n < 0 || m < 0 || static_cast<size_t>(m) >= sizeof lock_path) continue;
    struct stat st;
    if (::lstat(inst, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // An instance without its lock file is still starting (or not ours): leave it.
    int fd = plat_file_open(lock_path, O_RDWR | O_NOFOLLOW, 0);
    if (fd < 0) continue;
    // The lock is held by the live server, including this process's own instance, whose
    // lock belongs to another open file description.
    if (lock_whole(fd) == 0) {
      bool empty = remove_matching(inst, prefix, removed);
      if (empty) {
        ::unlink(lock_path);
        ::rmdir(inst);
      }
    }
    ::close(fd);
  }
  ::closedir(dir);
  return 0;
}

void test_plat_temp_lock_file_made_hook(void (*hook)(const char* instance_dir)) {
  std::lock_guard<std::mutex> guard(g_temp_lock);
  g_lock_file_made_hook = hook;
}
