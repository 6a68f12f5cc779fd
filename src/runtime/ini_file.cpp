#include "runtime/ini_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "platform/file_io.h"
#include "runtime/memory.h"
#include "runtime/text_dup.h"
#include "runtime/settings.h"


struct IniEntry {
  IniEntry* next;
  char* key;
  char* value;
};

struct IniSection {
  IniSection* next;  // in a parsed file's section list
  char* name;
  IniEntry* first;
  IniEntry* last;
};

struct IniName {
  IniName* next;
  char* name;
};

struct IniSectionList {
  IniSection* first;
  IniSection* last;
};

namespace {

// Registry value naming the directory of settings files (constructor's registry step).
constexpr const char* kSettingsDirKey = "Configuration";
constexpr const char* kSettingsDirValue = "Settings Directory";

constexpr int kRevalidateAttempts = 10;


inline bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void trim_blanks(const char** begin, const char** end) {
  while (*begin < *end && is_blank(**begin)) ++*begin;
  while (*end > *begin && is_blank((*end)[-1])) --*end;
}

// One line of a settings file, classified.
struct IniLine {
  size_t start;       // offset of the line's first byte
  size_t next;        // offset just past its line feed (or the end of the data)
  int number;         // 1-based
  bool header;
  const char* name;   // header name or entry key (trimmed), not terminated
  size_t name_len;
  const char* value;  // entry value (trimmed)
  size_t value_len;
  bool entry;
};

// Walks the lines of a file image. next() answers false at the end or when a line is too long
// (then too_long or nul_byte is set and the walk stops).
class LineScanner {
 public:
  LineScanner(const char* data, size_t length) : data_(data), length_(length) {}

  bool next(IniLine* line) {
    if (pos_ >= length_) return false;
    const char* begin = data_ + pos_;
    const char* nl = static_cast<const char*>(std::memchr(begin, '\n', length_ - pos_));
    const char* end = nl ? nl : data_ + length_;
    ++number_;
    size_t raw = size_t(end - begin);
    if (raw > 0 && end[-1] == '\r') --raw;
    if (raw > INI_MAX_LINE) {
      too_long_ = true;
      return false;
    }
    // A NUL byte would end a name or value early when it is handed on as a C text: the
    // section would be read under a shorter name and a rewrite would add a second one.
    if (std::memchr(begin, 0, size_t(end - begin)) != nullptr) {
      nul_byte_ = true;
      return false;
    }
    *line = IniLine{};
    line->start = pos_;
    line->next = nl ? size_t(nl - data_) + 1 : length_;
    line->number = number_;
    pos_ = line->next;

    const char* b = begin;
    const char* e = end;
    trim_blanks(&b, &e);
    if (e - b >= 2 && *b == '[' && e[-1] == ']') {
      const char* nb = b + 1;
      const char* ne = e - 1;
      trim_blanks(&nb, &ne);
      line->header = true;
      line->name = nb;
      line->name_len = size_t(ne - nb);
      return true;
    }
    const char* eq = static_cast<const char*>(std::memchr(b, '=', size_t(e - b)));
    if (eq) {
      const char* kb = b;
      const char* ke = eq;
      trim_blanks(&kb, &ke);
      const char* vb = eq + 1;
      const char* ve = e;
      trim_blanks(&vb, &ve);
      if (ke > kb) {
        line->entry = true;
        line->name = kb;
        line->name_len = size_t(ke - kb);
        line->value = vb;
        line->value_len = size_t(ve - vb);
      }
    }
    return true;
  }

  bool too_long() const { return too_long_; }
  bool nul_byte() const { return nul_byte_; }
  // The status of a scan that stopped at a line it refuses, INI_OK otherwise.
  IniStatus refusal() const { return too_long_ ? INI_LINE_TOO_LONG : nul_byte_ ? INI_NUL_BYTE : INI_OK; }
  int line_number() const { return number_; }

 private:
  const char* data_;
  size_t length_;
  size_t pos_ = 0;
  int number_ = 0;
  bool too_long_ = false;
  bool nul_byte_ = false;
};

bool name_matches(const char* name, size_t len, const char* wanted) {
  return std::strlen(wanted) == len && strncasecmp(name, wanted, len) == 0;
}

void list_append(IniSectionList* list, IniSection* s) {
  s->next = nullptr;
  if (list->last) list->last->next = s; else list->first = s;
  list->last = s;
}

void list_clear(IniSectionList* list) {
  for (IniSection* s = list->first; s;) {
    IniSection* n = s->next;
    ini_section_destroy(s);
    s = n;
  }
  list->first = list->last = nullptr;
}

IniSection* section_copy(const IniSection* src) {
  IniSection* s = ini_section_create(src->name);
  for (const IniEntry* e = src->first; e; e = e->next) ini_section_add(s, e->key, e->value);
  return s;
}

const IniSection* list_find(const IniSectionList* list, const char* name) {
  for (const IniSection* s = list->first; s; s = s->next)
    if (strcasecmp(s->name, name) == 0) return s;
  return nullptr;
}

// A growing byte buffer on the C heap.
struct ByteBuffer {
  char* data = nullptr;
  size_t length = 0;
  size_t capacity = 0;
  ~ByteBuffer() { mem_free(data); }
  void append(const char* s, size_t n) {
    if (length + n > capacity) {
      size_t cap = capacity ? capacity : 1024;
      while (cap < length + n) cap *= 2;
      char* p = static_cast<char*>(mem_realloc(data, cap));
      if (!p) mem_fatal_out_of_memory("settings file buffer");
      data = p;
      capacity = cap;
    }
    if (n) std::memcpy(data + length, s, n);
    length += n;
  }
  void append(const char* s) { append(s, std::strlen(s)); }
};

bool text_writable(const char* s, bool is_key) {
  for (const char* p = s; *p; ++p) {
    if (*p == '\n' || *p == '\r') return false;
    if (is_key && *p == '=') return false;
  }
  return true;
}

}  // namespace

// ---- Section records ----

IniSection* ini_section_create(const char* name) {
  IniSection* s = static_cast<IniSection*>(mem_alloc(sizeof(IniSection)));
  s->next = nullptr;
  s->name = mem_dup_text(name ? name : "");
  s->first = s->last = nullptr;
  return s;
}

void ini_section_destroy(IniSection* section) {
  if (!section) return;
  for (IniEntry* e = section->first; e;) {
    IniEntry* n = e->next;
    mem_free(e->key);
    mem_free(e->value);
    mem_free(e);
    e = n;
  }
  mem_free(section->name);
  mem_free(section);
}

const char* ini_section_name(const IniSection* section) { return section->name; }

bool ini_section_add(IniSection* section, const char* key, const char* value) {
  IniEntry* e = static_cast<IniEntry*>(mem_alloc(sizeof(IniEntry)));
  e->next = nullptr;
  e->key = mem_dup_text(key ? key : "");
  e->value = mem_dup_text(value ? value : "");
  if (section->last) section->last->next = e; else section->first = e;
  section->last = e;
  return true;
}

const char* ini_section_value(const IniSection* section, const char* key) {
  if (!section || !key) return nullptr;
  for (const IniEntry* e = section->first; e; e = e->next)
    if (strcasecmp(e->key, key) == 0) return e->value;
  return nullptr;
}

size_t ini_section_text_size(const IniSection* section) {
  size_t size = std::strlen(section->name) + 4;
  for (const IniEntry* e = section->first; e; e = e->next)
    size += std::strlen(e->key) + std::strlen(e->value) + 3;
  return size + 2;
}

const IniEntry* ini_section_first_entry(const IniSection* section) { return section ? section->first : nullptr; }
const IniEntry* ini_entry_next(const IniEntry* entry) { return entry->next; }
const char* ini_entry_key(const IniEntry* entry) { return entry->key; }
const char* ini_entry_value(const IniEntry* entry) { return entry->value; }

const IniName* ini_name_next(const IniName* name) { return name->next; }
const char* ini_name_text(const IniName* name) { return name->name; }
void ini_names_destroy(IniName* names) {
  while (names) {
    IniName* n = names->next;
    mem_free(names->name);
    mem_free(names);
    names = n;
  }
}

// ---- IniFile ----

IniFile::IniFile(const char* name, bool use_registry) {
  char buffer[PATH_MAX];
  if (name[0] == '/' || ::access(name, F_OK) == 0) {
    path_ = mem_dup_text(name);
    return;
  }
  size_t n = path_find_file(name, buffer, sizeof buffer);
  if (n > 0 && n < sizeof buffer) {
    path_ = mem_dup_text(buffer);
    return;
  }
  if (use_registry) {
    char dir[PATH_MAX];
    if (cfg_get_registry_string(kSettingsDirKey, kSettingsDirValue, dir, sizeof dir) && dir[0] != '\0') {
      size_t dl = std::strlen(dir);
      int w = std::snprintf(buffer, sizeof buffer, "%s%s%s", dir, dir[dl - 1] == '/' ? "" : "/", name);
      if (w > 0 && size_t(w) < sizeof buffer) {
        path_ = mem_dup_text(buffer);
        return;
      }
    }
  }
  n = path_install_file(name, buffer, sizeof buffer);
  path_ = mem_dup_text(n > 0 && n < sizeof buffer ? buffer : name);
}

IniFile::~IniFile() {
  if (fd_ >= 0) plat_file_close(fd_);
  drop_cache();
  mem_free(path_);
}

void IniFile::drop_cache() {
  if (cache_) {
    list_clear(cache_);
    mem_free(cache_);
    cache_ = nullptr;
  }
  cache_valid_ = false;
}

bool IniFile::stamp_path(FileStamp* out) {
  struct stat st;
  if (::stat(path_, &st) != 0) return false;
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  out->size = st.st_size;
  out->mtime_sec = st.st_mtim.tv_sec;
  out->mtime_nsec = st.st_mtim.tv_nsec;
  return true;
}

bool IniFile::open_with(int flags) {
  lock();
  if (fd_ >= 0) plat_file_close(fd_);
  drop_cache();
  fd_ = plat_file_open(path_, flags, 0660);
  if (fd_ < 0) fd_ = -1;
  open_flags_ = flags;
  bool ok = fd_ >= 0;
  if (ok) {
    // Rewrites rename over the real file, never over a symbolic link that names it.
    char real[PATH_MAX];
    if (::realpath(path_, real)) {
      mem_free(path_);
      path_ = mem_dup_text(real);
    }
    size_ = ::lseek(fd_, 0, SEEK_END);
    status_ = INI_OK;
    status_line_ = 0;
    revalidate_cache();
  } else {
    status_ = INI_NOT_OPEN;
  }
  unlock();
  return ok;
}

bool IniFile::open_update() { return open_with(O_RDWR | O_CREAT); }
bool IniFile::open_read() { return open_with(O_RDONLY); }

void IniFile::close() {
  lock();
  if (fd_ >= 0) plat_file_close(fd_);
  fd_ = -1;
  open_flags_ = 0;
  drop_cache();
  status_ = INI_NOT_OPEN;
  unlock();
}

// Reads the whole file at the path; `stamp` describes what was read.
bool IniFile::load_file(char** data, size_t* length, FileStamp* stamp) {
  *data = nullptr;
  *length = 0;
  int fd = plat_file_open(path_, O_RDONLY, 0);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    plat_file_close(fd);
    return false;
  }
  stamp->dev = st.st_dev;
  stamp->ino = st.st_ino;
  stamp->size = st.st_size;
  stamp->mtime_sec = st.st_mtim.tv_sec;
  stamp->mtime_nsec = st.st_mtim.tv_nsec;
  size_t cap = size_t(st.st_size) + 1;
  char* buf = static_cast<char*>(mem_alloc(cap));
  size_t got = 0;
  for (;;) {
    if (got == cap) {
      cap *= 2;
      char* p = static_cast<char*>(mem_realloc(buf, cap));
      if (!p) {
        mem_free(buf);
        plat_file_close(fd);
        return false;
      }
      buf = p;
    }
    ssize_t n = ::read(fd, buf + got, cap - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      mem_free(buf);
      plat_file_close(fd);
      return false;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  plat_file_close(fd);
  *data = buf;
  *length = got;
  return true;
}

bool IniFile::parse_into_cache(const char* data, size_t length) {
  IniSectionList* list = static_cast<IniSectionList*>(mem_alloc(sizeof(IniSectionList)));
  list->first = list->last = nullptr;
  LineScanner scan(data, length);
  IniLine line;
  IniSection* current = nullptr;
  while (scan.next(&line)) {
    if (line.header) {
      char* name = mem_dup_range(line.name, line.name_len);
      current = ini_section_create(name);
      mem_free(name);
      list_append(list, current);
    } else if (line.entry && current) {
      char* key = mem_dup_range(line.name, line.name_len);
      char* value = mem_dup_range(line.value, line.value_len);
      ini_section_add(current, key, value);
      mem_free(key);
      mem_free(value);
    }
  }
  drop_cache();
  if (scan.refusal() != INI_OK) {
    // An over-long line would make everything after it vanish, a NUL byte would cut a name
    // short; refuse the file instead and tell the caller which line it is.
    list_clear(list);
    mem_free(list);
    status_ = scan.refusal();
    status_line_ = scan.line_number();
    return false;
  }
  cache_ = list;
  return true;
}

// Makes the cache match the file on disk; false when the file cannot be read or parsed.
bool IniFile::revalidate_cache() {
  for (int attempt = 0; attempt < kRevalidateAttempts; ++attempt) {
    FileStamp now;
    if (!stamp_path(&now)) {
      drop_cache();
      status_ = INI_READ_FAILED;
      return false;
    }
    if (cache_valid_ && now == cache_stamp_) return true;
    char* data;
    size_t length;
    FileStamp read_stamp;
    if (!load_file(&data, &length, &read_stamp)) {
      drop_cache();
      status_ = INI_READ_FAILED;
      return false;
    }
    bool parsed = parse_into_cache(data, length);
    mem_free(data);
    if (!parsed) return false;
    FileStamp after;
    // The image counts only when the file did not change while it was read.
    if (stamp_path(&after) && after == read_stamp && size_t(read_stamp.size) == length) {
      cache_stamp_ = read_stamp;
      cache_valid_ = true;
      size_ = int64_t(length);
      status_ = INI_OK;
      status_line_ = 0;
      return true;
    }
    // Keep the image as a best effort for this one answer, but do not trust it later.
    cache_valid_ = false;
  }
  status_ = INI_OK;
  return cache_ != nullptr;
}

IniSection* IniFile::read_section(const char* name) {
  lock();
  IniSection* result = nullptr;
  if (fd_ < 0) {
    status_ = INI_NOT_OPEN;
  } else if (revalidate_cache() && cache_) {
    const IniSection* s = list_find(cache_, name);
    if (s) result = section_copy(s);
  }
  unlock();
  return result;
}

IniName* IniFile::section_names() {
  lock();
  IniName* head = nullptr;
  IniName** tail = &head;
  if (fd_ < 0) {
    status_ = INI_NOT_OPEN;
  } else if (revalidate_cache() && cache_) {
    for (const IniSection* s = cache_->first; s; s = s->next) {
      IniName* n = static_cast<IniName*>(mem_alloc(sizeof(IniName)));
      n->next = nullptr;
      n->name = mem_dup_text(s->name);
      *tail = n;
      tail = &n->next;
    }
  }
  unlock();
  return head;
}

// Takes an exclusive flock on the file the path names now. Another process may have renamed a
// new file into place while we waited; then the lock is on a dead inode and we move to the
// new one.
bool IniFile::lock_file_for_rewrite() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return false;
    }
    struct stat held;
    FileStamp now;
    if (::fstat(fd_, &held) == 0 && stamp_path(&now) && held.st_dev == now.dev && held.st_ino == now.ino)
      return true;
    int fd = plat_file_open(path_, open_flags_ & ~O_CREAT, 0);
    if (fd < 0) return false;
    plat_file_close(fd_);  // also releases the stale lock
    fd_ = fd;
  }
  return false;
}

// Writes `data` as the new contents of the file: temporary file, fsync, rename, fsync of the
// directory. On success fd_ refers to the new file (still locked by us until the caller
// closes the old descriptor, which this does).
bool IniFile::rewrite(const char* data, size_t length) {
  struct stat old_st;
  mode_t mode = 0660;
  if (::fstat(fd_, &old_st) == 0) mode = old_st.st_mode & 07777;

  char temp[PATH_MAX + 32];
  int tfd = -1;
  for (int attempt = 0; attempt < 16 && tfd < 0; ++attempt) {
    uint64_t r = 0;
    if (getrandom(&r, sizeof r, 0) != sizeof r) r = uint64_t(::getpid()) * 2654435761u + uint64_t(attempt);
    std::snprintf(temp, sizeof temp, "%s.%016llx.tmp", path_, static_cast<unsigned long long>(r));
    tfd = plat_file_create_new(temp, 0600);
    if (tfd < 0 && tfd != -EEXIST) break;
  }
  if (tfd < 0) {
    status_ = INI_WRITE_FAILED;
    return false;
  }
  // The new contents and their permission bits are durable before the name moves to them;
  // a failed sync is never taken for a durable file (the kernel may have dropped the pages).
  bool ok = plat_file_write_at(tfd, data, length, 0) == static_cast<int64_t>(length) &&
            plat_file_set_mode(tfd, mode) == 0 && plat_file_sync(tfd) == 0;
  ok = plat_file_close(tfd) == 0 && ok;
  bool renamed = false;
  int replaced = ok ? plat_file_replace(temp, path_, &renamed) : 0;
  if (!ok || !renamed) {
    plat_file_unlink(temp);
    status_ = INI_WRITE_FAILED;
    return false;
  }
  // The rename is durable only once the directory entry is (plat_file_replace syncs it).
  bool dir_synced = replaced == 0;

  int nfd = plat_file_open(path_, open_flags_ & ~O_CREAT, 0);
  if (nfd >= 0) {
    plat_file_close(fd_);
    fd_ = nfd;
  }
  size_ = int64_t(length);
  drop_cache();
  if (parse_into_cache(data, length)) {
    FileStamp st;
    if (stamp_path(&st) && size_t(st.size) == length) {
      cache_stamp_ = st;
      cache_valid_ = true;
    }
  }
  if (!dir_synced) {
    status_ = INI_WRITE_FAILED;
    return false;
  }
  status_ = INI_OK;
  return true;
}

// Rebuilds the file with section `name` replaced by `replacement` (none deletes it).
bool IniFile::replace_section(const char* name, const IniSection* replacement, bool* found) {
  *found = false;
  if (fd_ < 0 || (open_flags_ & O_ACCMODE) != O_RDWR) {
    status_ = INI_NOT_OPEN;
    return false;
  }
  if (!lock_file_for_rewrite()) {
    status_ = INI_WRITE_FAILED;
    return false;
  }
  char* data;
  size_t length;
  FileStamp stamp;
  bool ok = false;
  if (!load_file(&data, &length, &stamp)) {
    status_ = INI_READ_FAILED;
  } else {
    // Locate the section's header and the header after it.
    LineScanner scan(data, length);
    IniLine line;
    size_t start = length, stop = length;
    bool in_section = false;
    // The whole file is scanned, so that a file with an over-long line is never rewritten.
    while (scan.next(&line)) {
      if (!line.header) continue;
      if (in_section) {
        stop = line.start;
        in_section = false;
        continue;
      }
      if (*found) continue;
      if (name_matches(line.name, line.name_len, name)) {
        *found = true;
        in_section = true;
        start = line.start;
      }
    }
    if (scan.refusal() != INI_OK) {
      status_ = scan.refusal();
      status_line_ = scan.line_number();
    } else if (!*found && !replacement) {
      status_ = INI_OK;
    } else {
      ByteBuffer out;
      out.append(data, start);
      if (!*found && start > 0 && data[start - 1] != '\n') out.append("\r\n");
      if (replacement) {
        out.append("[");
        out.append(replacement->name);
        out.append("]\r\n");
        for (const IniEntry* e = replacement->first; e; e = e->next) {
          out.append(e->key);
          out.append("=");
          out.append(e->value);
          out.append("\r\n");
        }
        out.append("\r\n");
      }
      out.append(data + stop, length - stop);
      ok = rewrite(out.data ? out.data : "", out.length);
    }
    mem_free(data);
  }
  ::flock(fd_, LOCK_UN);
  return ok;
}

bool IniFile::write_section(const IniSection* section) {
  lock();
  bool ok = false;
  // A name with outer blanks would be read back without them, so never found again by the
  // name it was written under (and every rewrite would add another section); a line over
  // INI_MAX_LINE would make the whole file refused on the next read.
  const size_t name_length = section ? std::strlen(section->name) : 0;
  bool valid = section && name_length != 0 && text_writable(section->name, false) &&
               !std::strchr(section->name, ']') && !is_blank(section->name[0]) &&
               !is_blank(section->name[name_length - 1]) && name_length + 2 <= INI_MAX_LINE;
  for (const IniEntry* e = valid ? section->first : nullptr; e && valid; e = e->next) {
    const char* k = e->key;
    while (is_blank(*k)) ++k;
    valid = *k != '\0' && *k != '[' && text_writable(e->key, true) && text_writable(e->value, false) &&
            std::strlen(e->key) + 1 + std::strlen(e->value) <= INI_MAX_LINE;
  }
  if (!valid) {
    status_ = INI_BAD_TEXT;
  } else {
    bool found;
    ok = replace_section(section->name, section, &found);
  }
  unlock();
  return ok;
}

bool IniFile::delete_section(const char* name) {
  lock();
  bool found = false;
  bool ok = replace_section(name, nullptr, &found);
  unlock();
  return ok && found;
}
