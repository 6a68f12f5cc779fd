/*
 * Looks up settings and support files, and creates temporary files. Settings come from the
 * environment or an INI section, registry values from two INI files tried in order; both use
 * read_ini_value, which opens the file on each call and caches nothing. path_find_file combines
 * these lookups into a fixed sequence of candidate directories and stops at the first readable
 * regular file, whereas path_install_file only composes a path. Paths are handed back through
 * put_path, so a result not smaller than the buffer size means that nothing was copied. The state
 * kept here is the test overrides, guarded by one mutex.
 */
#include "runtime/settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>

#include "platform/dynamic_load.h"
#include "runtime/ini_file.h"
#include "runtime/memory.h"
#include "runtime/message_catalog.h"

namespace {

constexpr const char* kIniFileName = "rowan.ini";
constexpr const char* kConfigDirSetting = "ROWAN_CONFIG_DIR";
constexpr const char* kDefaultConfigDir = "/etc/rowan";
constexpr const char* kSettingsSection = "Rowan";  // same text as the install sub-key
constexpr const char* kMachineRegistry = "/etc/rowan/registry.ini";
constexpr const char* kUserRegistry = ".config/rowan/registry.ini";  // under the home dir
constexpr const char* kRegistryPrefix = "Software\\Rowan";
constexpr const char* kDwordPrefix = "dword:";
constexpr const char* kEngineDirSubdirectory = "share";  // ROWAN_DIR/<this>/<name>
constexpr const char* kModuleRelativeShare = "../share/rowan";
constexpr const char* kDefaultTempPrefix = "rwn";
constexpr int kPathMax = 4096;

std::mutex g_test_files_lock;
std::string g_test_ini, g_test_machine, g_test_user;  // guarded by g_test_files_lock
std::string g_test_module_dir;                        // guarded by g_test_files_lock

// The value of key in section of the INI file at path into buffer; false when absent.
bool read_ini_value(const std::string& path, const char* section, const char* key,
                    std::string& value) {
  // A missing or unreadable file counts as an absent value, not as an error, so callers simply go
  // on to their next source.
  if (path.empty() || access(path.c_str(), R_OK) != 0) return false;
  MutexIniFile ini(path.c_str(), false);
  if (!ini.open_read()) return false;
  IniSection* s = ini.read_section(section);
  bool found = false;
  if (s != nullptr) {
    if (const char* v = ini_section_value(s, key)) {
      // Copied before the section is destroyed below, so that no use of v outlasts it.
      value = v;
      found = true;
    }
    ini_section_destroy(s);
  }
  ini.close();
  return found;
}

std::string ini_file_path() {
  {
    std::lock_guard<std::mutex> g(g_test_files_lock);
    if (!g_test_ini.empty()) return g_test_ini;
  }
  const char* dir = std::getenv(kConfigDirSetting);
  // A relative directory is ignored rather than resolved against the current directory; the
  // default then gives /etc/rowan/rowan.ini.
  std::string d = (dir != nullptr && dir[0] == '/') ? dir : kDefaultConfigDir;
  return d + "/" + kIniFileName;
}

std::string home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  struct passwd pw, *result = nullptr;
  char buf[1024];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr) {
    // pw_dir points into buf, and the std::string result copies it before buf goes out of scope. A
    // failed lookup, including a record too long for buf, ends in the empty string below.
    return result->pw_dir;
  }
  return {};
}

void registry_files(std::string (&files)[2]) {
  // Held across home_directory as well, so that function must not take this mutex: std::mutex is
  // not recursive.
  std::lock_guard<std::mutex> g(g_test_files_lock);
  files[0] = !g_test_machine.empty() ? g_test_machine : kMachineRegistry;
  if (!g_test_user.empty()) {
    files[1] = g_test_user;
  } else {
    std::string home = home_directory();
    // Without a home directory the entry stays empty, which read_ini_value treats as an absent
    // file, leaving just the machine registry.
    files[1] = home.empty() ? std::string() : home + "/" + kUserRegistry;
  }
}

// Copies text into buffer when it fits with its NUL; returns its length either way.
size_t put_path(const std::string& text, char* buffer, size_t size) {
  if (buffer != nullptr && size > 0) {
    // With size 5, "/tmp" (4 characters) is copied with its NUL; "/temp" (5 characters) leaves an
    // empty string and 5 is returned. A path is never cut short, because a shortened one could
    // name another file.
    if (text.size() < size) {
      std::memcpy(buffer, text.c_str(), text.size() + 1);
    } else {
      buffer[0] = 0;
    }
  }
  return text.size();
}

bool readable_file(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a regular file qualifies. The S_ISREG test is needed because
  // a directory can pass the R_OK check too.
  return !path.empty() && path.size() < kPathMax && stat(path.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode) && access(path.c_str(), R_OK) == 0;
}

std::string join(const std::string& dir, const char* part) {
  // An empty part returns dir with no slash added, so callers can pass the empty result of
  // extension_subdirectory straight in.
  if (dir.empty()) return part;
  if (part[0] == 0) return dir;
  return dir.back() == '/' ? dir + part : dir + "/" + part;
}

bool has_extension(const char* name, const char* ext, bool exact_case) {
  // Only the last path component is examined, so "/a.sql/readme" has no extension. The last dot
  // decides: "x.tar.zip" matches ".zip".
  const char* base = std::strrchr(name, '/');
  base = base != nullptr ? base + 1 : name;
  const char* dot = std::strrchr(base, '.');
  if (dot == nullptr) return false;
  return exact_case ? std::strcmp(dot, ext) == 0 : strcasecmp(dot, ext) == 0;
}

// The product sub-directory of a support file by its extension.
const char* extension_subdirectory(const char* name) {
  if (has_extension(name, ".sql", false)) return "scripts";
  if (has_extension(name, ".jar", false) || has_extension(name, ".zip", false)) return "java";
  if (has_extension(name, ".so", true)) return "lib";
  return "";
}

std::string setting(const char* name) {
  char buf[kPathMax];
  return cfg_get_env_or_ini(name, buf, sizeof buf) != nullptr ? buf : std::string();
}

std::string install_location() {
  char buf[kPathMax];
  // A location that is not absolute is treated as not registered, which keeps the current
  // directory out of the search.
  if (cfg_get_registry_string(CFG_INSTALL_SUBKEY, CFG_INSTALL_VALUE, buf, sizeof buf) == 1 &&
      buf[0] == '/') {
    return buf;
  }
  return {};
}

// A plain file name: no directory part, not "." or "..".
bool plain_name(const char* name) {
  return name != nullptr && name[0] != 0 && std::strchr(name, '/') == nullptr &&
         std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

}  // namespace

void test_cfg_set_files(const char* ini_file, const char* machine_registry,
                        const char* user_registry) {
  std::lock_guard<std::mutex> g(g_test_files_lock);
  // An empty string stands for "no override", so null and "" both restore the default file.
  g_test_ini = ini_file != nullptr ? ini_file : "";
  g_test_machine = machine_registry != nullptr ? machine_registry : "";
  g_test_user = user_registry != nullptr ? user_registry : "";
}

char* cfg_get_env_or_ini(const char* name, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return nullptr;
  buffer[0] = 0;
  const char* env = std::getenv(name);
  // A variable set to the empty string counts as unset, and rowan.ini is still consulted.
  if (env != nullptr && env[0] != 0) {
    std::snprintf(buffer, size, "%s", env);
    return buffer;
  }
  std::string value;
  if (read_ini_value(ini_file_path(), kSettingsSection, name, value) && !value.empty()) {
    std::snprintf(buffer, size, "%s", value.c_str());
    return buffer;
  }
  return nullptr;
}

namespace {

// Reads value_name under the key path from the registry files in order; the first file
// where it has the wanted kind wins.
bool registry_value(const char* sub_key, const char* value_name, bool want_dword,
                    std::string& out) {
  // For the sub-key "Rowan" the section is Software\Rowan\Rowan, since the prefix already ends in
  // the product key.
  std::string section = std::string(kRegistryPrefix) + "\\" + sub_key;
  std::string files[2];
  registry_files(files);
  for (const std::string& f : files) {
    std::string v;
    if (!read_ini_value(f, section.c_str(), value_name, v)) continue;
    // The prefix is compared with exact case; a value written "DWORD:1" is therefore text. A value
    // shorter than the prefix simply compares unequal.
    bool is_dword = v.compare(0, std::strlen(kDwordPrefix), kDwordPrefix) == 0;
    if (is_dword != want_dword) continue;  // wrong kind: try the next root
    if (is_dword) {
      std::string digits = v.substr(std::strlen(kDwordPrefix));
      // A malformed number is passed over like an absent one, and the next file gets its turn. The
      // limit of 8 hex digits guarantees that the value fits in 32 bits.
      if (digits.empty() || digits.size() > 8 ||
          digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        continue;
      }
    } else if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      // Removes one surrounding pair of quotes. The size test keeps a lone quote character from
      // counting as both ends of a pair.
      v = v.substr(1, v.size() - 2);
    }
    // A number is handed over with its prefix, which cfg_get_registry_dword skips before parsing:
    // "dword:0000001f" gives 31.
    out = v;
    return true;
  }
  return false;
}

}  // namespace

int cfg_get_registry_string(const char* sub_key, const char* value_name, char* buffer,
                            size_t size) {
  std::string v;
  if (buffer == nullptr || size == 0 || !registry_value(sub_key, value_name, false, v)) return 0;
  std::snprintf(buffer, size, "%s", v.c_str());
  return 1;
}

int cfg_get_registry_dword(const char* sub_key, const char* value_name, uint32_t* out) {
  std::string v;
  // On failure *out is left untouched, so a caller can preload a default.
  if (!registry_value(sub_key, value_name, true, v)) return 0;
  *out = static_cast<uint32_t>(std::strtoul(v.c_str() + std::strlen(kDwordPrefix), nullptr, 16));
  return 1;
}

void test_path_set_module_directory(const char* directory) {
  std::lock_guard<std::mutex> g(g_test_files_lock);
  g_test_module_dir = directory != nullptr ? directory : "";
}

size_t path_module_directory(char* buffer, size_t size) {
  {
    std::lock_guard<std::mutex> g(g_test_files_lock);
    if (!g_test_module_dir.empty()) return put_path(g_test_module_dir, buffer, size);
  }
  const MessageCatalog* cat = msg_catalog_state();
  // The address only identifies which loaded object to look up. Without a host module, this
  // function's own address finds the object that this code is linked into.
  const void* address = cat->host_module != nullptr
                            ? cat->host_module
                            : reinterpret_cast<const void*>(&path_module_directory);
  char object[kPathMax];
  char resolved[kPathMax];
  // The lookup must yield an absolute path that realpath can resolve; otherwise the running
  // executable is used instead. Links are resolved, so the answer is the directory of the real
  // file.
  if (!plat_library_path_of(address, object, sizeof object) || object[0] != '/' ||
      realpath(object, resolved) == nullptr) {
    ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
    if (n <= 0) return put_path({}, buffer, size);
    // readlink adds no NUL, which is why one byte was held back from the size passed to it.
    resolved[n] = 0;
  }
  char* slash = std::strrchr(resolved, '/');
  // An object directly under the root keeps its slash: "/a.so" gives "/", while "/opt/r/lib/a.so"
  // gives "/opt/r/lib".
  if (slash == resolved) {
    slash[1] = 0;
  } else if (slash != nullptr) {
    *slash = 0;
  }
  return put_path(resolved, buffer, size);
}

size_t path_find_file(const char* name, char* buffer, size_t size) {
  // Cleared first, so that every return of 0 below leaves an empty string.
  if (buffer != nullptr && size > 0) buffer[0] = 0;
  if (name == nullptr || name[0] == 0) return 0;
  auto found = [&](const std::string& candidate) { return readable_file(candidate); };
  auto done = [&](const std::string& candidate) { return put_path(candidate, buffer, size); };

  // An absolute name stands for itself; a relative one is never resolved against the
  // current directory, and only plain file names are searched for.
  if (name[0] == '/') return found(name) ? done(name) : 0;
  if (!plain_name(name)) return 0;

  const MessageCatalog* cat = msg_catalog_state();
  if (cat->search_directory != nullptr && cat->search_directory[0] == '/') {
    std::string c = join(cat->search_directory, name);
    if (found(c)) return done(c);
  }
  // A positive length alone does not prove that the path was copied. If it did not fit, module_dir
  // is empty, and the test of its first character rejects it.
  char module_dir[kPathMax];
  bool have_module = path_module_directory(module_dir, sizeof module_dir) > 0 &&
                     module_dir[0] == '/';
  if (have_module) {
    std::string c = join(module_dir, name);
    if (found(c)) return done(c);
  }
  const char* sub = extension_subdirectory(name);
  if (cat->directory_setting_flag != 0) {
    // This may come from rowan.ini as well as the environment, unlike in path_locate_by_env. No
    // extension sub-directory is added here: the candidate is <dir>/share/<name>.
    std::string dir = setting(CFG_ENGINE_DIR);
    if (!dir.empty() && dir[0] == '/') {
      std::string c = join(join(dir, kEngineDirSubdirectory), name);
      if (found(c)) return done(c);
    }
  }
  if (have_module) {
    // With the module in /opt/r/lib, "a.sql" becomes /opt/r/lib/../share/rowan/scripts/a.sql; the
    // ".." stays in the returned path.
    std::string c = join(join(join(module_dir, kModuleRelativeShare), sub), name);
    if (found(c)) return done(c);
  }
  std::string install = install_location();
  if (!install.empty()) {
    std::string c = join(join(install, sub), name);
    if (found(c)) return done(c);
  }
  for (const char* s : {CFG_SHARE_DIR, CFG_DATA_DIR, CFG_LIB_DIR}) {
    std::string dir = setting(s);
    if (dir.empty()) continue;
    if (dir[0] != '/') break;  // the first that has a value decides
    std::string c = join(join(dir, sub), name);
    // This ends the search even when the file is not there: ROWAN_DATA_DIR is consulted only if
    // ROWAN_SHARE_DIR has no value, and ROWAN_LIB_DIR only if both have none.
    return found(c) ? done(c) : 0;
  }
  return 0;
}

size_t path_find_in_list(const char* name, const char* list, char* buffer, size_t size) {
  if (list == nullptr) return path_find_file(name, buffer, size);
  if (buffer != nullptr && size > 0) buffer[0] = 0;
  if (name == nullptr || name[0] == 0) return 0;
  if (!has_extension(name, ".jar", false) && !has_extension(name, ".zip", false) &&
      !has_extension(name, ".class", false) && !has_extension(name, ".so", true)) {
    return 0;
  }
  const size_t name_len = std::strlen(name);
  const char* p = list;
  while (*p != 0) {
    const char* end = std::strchr(p, ';');
    size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (len > 0) {
      // The 1 is for the joining slash. For "a.jar" (5 characters) an element may have up to 253
      // characters, as 253 + 5 + 1 = 259. A longer one also stops the elements after it from being
      // tried.
      if (len + name_len + 1 > 259) break;  // no room for the name: the walk ends
      std::string element(p, len);
      // An element may name the file itself, as "/opt/x/a.jar" does for "a.jar", and is then used
      // unchanged. Relative results are skipped by the next test.
      std::string c = element.find(name) != std::string::npos ? element : join(element, name);
      if (c[0] == '/' && readable_file(c)) return put_path(c, buffer, size);
    }
    if (end == nullptr) break;
    p = end + 1;
  }
  // Reached when no element matched: an absolute name is finally tried as it stands.
  if (name[0] == '/' && readable_file(name)) return put_path(name, buffer, size);
  return 0;
}

size_t path_install_file(const char* name, char* buffer, size_t size) {
  std::string dir = install_location();
  if (!dir.empty()) {
    // The extension sub-directory applies only to the install location: with /opt/r registered,
    // "x.so" gives /opt/r/lib/x.so, but otherwise it goes directly beside the module. The file
    // need not exist. name must not be null, since has_extension scans it.
    dir = join(dir, extension_subdirectory(name));
  } else {
    char module_dir[kPathMax];
    if (path_module_directory(module_dir, sizeof module_dir) == 0) return 0;
    dir = module_dir;
  }
  return put_path(join(dir, name), buffer, size);
}

size_t path_locate_by_env(const char* name, char* buffer, size_t size) {
  const char* dir = std::getenv(CFG_ENGINE_DIR);
  // Joins the name directly to ROWAN_DIR: /opt/r gives /opt/r/<name>, not the share directory that
  // path_find_file searches. A relative value falls through to the install location.
  if (dir != nullptr && dir[0] == '/') return put_path(join(dir, name), buffer, size);
  return path_install_file(name, buffer, size);
}

bool path_support_file_present() {
  char path[kPathMax];
  return path_find_file("rowan-msg-en", path, sizeof path) > 0;
}

// One running directory search. It owns the open DIR, and current is overwritten by each match, so
// names must be copied if they are to outlive the next step.
struct FileSearch {
  DIR* dir = nullptr;
  std::string directory;
  std::string pattern;
  std::string current;
  // Set while the match that path_find_first has already read is still to be handed out by
  // path_find_next.
  bool first_pending = false;
};

namespace {

bool next_match(FileSearch* s) {
  while (dirent* e = readdir(s->dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // FNM_PERIOD makes a leading dot match only an explicit dot, so "*" passes over hidden
    // entries. Sub-directories can match as well as files.
    if (fnmatch(s->pattern.c_str(), e->d_name, FNM_PERIOD) == 0) {
      s->current = e->d_name;
      return true;
    }
  }
  return false;
}

}  // namespace

FileSearch* path_find_first(const char* pattern) {
  if (pattern == nullptr || pattern[0] == 0) return nullptr;
  std::string p = pattern;
  size_t slash = p.rfind('/');
  auto* s = new FileSearch;
  s->directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  s->pattern = slash == std::string::npos ? p : p.substr(slash + 1);
  s->dir = opendir(s->directory.c_str());
  // Reading the first match here lets a search without matches answer nullptr at once.
  // path_find_close copes with a null dir, so both failures share one clean-up.
  if (s->dir == nullptr || !next_match(s)) {
    path_find_close(s);
    return nullptr;
  }
  s->first_pending = true;
  return s;
}

FileSearch* path_find_next(FileSearch* s) {
  if (s == nullptr) return nullptr;
  // The first call returns the match already read instead of advancing, so a loop that calls
  // path_find_next before each path_find_name sees every match once.
  if (s->first_pending) {
    s->first_pending = false;
    return s;
  }
  // The end of the matches does not free the search; the caller must still call path_find_close.
  return next_match(s) ? s : nullptr;
}

const char* path_find_name(const FileSearch* s) { return s->current.c_str(); }

void path_find_close(FileSearch* s) {
  if (s == nullptr) return;
  if (s->dir != nullptr) closedir(s->dir);
  delete s;
}

size_t path_temp_directory(char* buffer, size_t size) {
  const char* base = nullptr;
  for (const char* var : {"TMPDIR", "TMP", "TEMP"}) {
    const char* v = std::getenv(var);
    // Relative values are passed over. The first absolute one is final, even if the directory
    // cannot be created there.
    if (v != nullptr && v[0] == '/') {
      base = v;
      break;
    }
  }
  // For user 1000 with none of the variables set this is /tmp/rowan-1000.
  std::string dir = join(base != nullptr ? base : "/tmp", ("rowan-" + std::to_string(getuid())).c_str());
  // An existing entry is accepted for now; the checks below decide whether it can be used.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return 0;
  // The directory must be ours: a real directory (not a link), owned by us, closed to others.
  struct stat st;
  // lstat does not follow a link, so a link fails the S_ISDIR test. Any group or other permission
  // bit is refused: 0750 & 077 leaves 050, while 0700 leaves 0.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 077) != 0) {
    return 0;
  }
  return put_path(dir, buffer, size);
}

size_t path_temp_file_name(char* buffer, size_t size, const char* prefix) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = 0;
  char dir[kPathMax];
  size_t n = path_temp_directory(dir, sizeof dir);
  if (n == 0 || n >= sizeof dir) return 0;
  // A slash in the prefix would place the file outside the directory just checked, so such a
  // prefix is replaced by the default.
  if (prefix == nullptr || prefix[0] == 0 || std::strchr(prefix, '/') != nullptr) {
    prefix = kDefaultTempPrefix;
  }
  // Random names, each created exclusively: an existing name (or a planted link) is never
  // opened, and no other process can take the name between the choice and the creation.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[kPathMax + 64];
    uint32_t r = 0;
    if (getentropy(&r, sizeof r) != 0) r = static_cast<uint32_t>(std::rand());
    // At most 32 characters of the prefix are used, and the number is padded to eight digits:
    // "rwn" with 0x1a2b gives rwn00001a2b.tmp.
    int len = std::snprintf(name, sizeof name, "%s/%.32s%08x.tmp", dir, prefix, r);
    if (len < 0 || len >= static_cast<int>(sizeof name)) return 0;
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The empty file stays behind to hold the name. The caller reopens it by path and has to
      // remove it.
      close(fd);
      size_t len = std::strlen(name);
      if (len >= size) {
        // The caller would never learn this name, so the file is removed rather than left behind.
        unlink(name);
        return 0;
      }
      std::memcpy(buffer, name, len + 1);
      return len;
    }
    // Only a name collision is worth another attempt; any other error ends the call at once.
    if (errno != EEXIST) return 0;
  }
  return 0;
}
