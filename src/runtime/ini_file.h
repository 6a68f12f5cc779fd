// INI-style settings files: sections of "key=value" lines under "[name]" headers.
//
// IniFile reads a section, lists the section names, replaces a section and deletes one. The
// parsed file is cached and revalidated by the file's identity, size and modification time
// before each read, so an edit by another process is noticed.
//
// Writes never change the file in place: the new contents go to a temporary file in the same
// directory (created O_EXCL|O_NOFOLLOW), which is fsync'ed, renamed over the file, and the
// directory is fsync'ed, so a crash leaves either the old or the new file, never a mix. The
// bytes of the other sections (comments and layout included) are carried over unchanged.
// Rewrites of one file by several processes are serialised with flock on the file.
//
// Thread-safety: IniFile is abstract; a derived class supplies lock()/unlock(), which bracket
// every public operation. MutexIniFile is the ordinary in-process form. Sections, entries and
// name lists returned to the caller are the caller's own copies (free with
// ini_section_destroy / ini_names_destroy) and need no lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

// Longest line, in characters (without its line end), that a settings file may hold.
constexpr size_t INI_MAX_LINE = 511;

// Outcome of the last operation of an IniFile (IniFile::status()).
enum IniStatus : int {
  INI_OK = 0,
  INI_NOT_OPEN,        // the file could not be opened (or was not opened)
  INI_READ_FAILED,     // reading or querying the file failed
  INI_LINE_TOO_LONG,   // a line exceeds INI_MAX_LINE; the file is not used (status_line tells which)
  INI_BAD_TEXT,        // a section to write has a name, key or value that cannot be written
  INI_WRITE_FAILED,    // the temporary file could not be written, synced or renamed
  INI_OUT_OF_MEMORY,
  INI_NUL_BYTE,        // a line holds a NUL byte; the file is not used (status_line tells which)
};

struct IniEntry;
struct IniSection;
struct IniName;

// ---- Sections as plain records (the caller's copies) ----

// A new empty section named `name`; none when memory runs out.
IniSection* ini_section_create(const char* name);
void ini_section_destroy(IniSection* section);
const char* ini_section_name(const IniSection* section);
// Appends an entry (key and value are copied); false when memory runs out.
bool ini_section_add(IniSection* section, const char* key, const char* value);
// The value of the first entry with `key` (compared without regard to case), none when absent.
const char* ini_section_value(const IniSection* section, const char* key);
// Bytes the section takes when written: name + 4, key + value + 3 per entry, plus 2.
size_t ini_section_text_size(const IniSection* section);
// Entries in file order.
const IniEntry* ini_section_first_entry(const IniSection* section);
const IniEntry* ini_entry_next(const IniEntry* entry);
const char* ini_entry_key(const IniEntry* entry);
const char* ini_entry_value(const IniEntry* entry);

// Section-name lists returned by IniFile::section_names, in file order.
const IniName* ini_name_next(const IniName* name);
const char* ini_name_text(const IniName* name);
void ini_names_destroy(IniName* names);

struct IniSectionList;  // the parsed file (internal)

class IniFile {
 public:
  // Resolves the path: an absolute name, or a name that can be opened, is used unchanged;
  // otherwise the support-file search; then (with use_registry) the configured settings
  // directory; otherwise the install location.
  IniFile(const char* name, bool use_registry);
  virtual ~IniFile();
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  virtual void lock() = 0;
  virtual void unlock() = 0;

  // Opens for reading and writing, creating the file (mode 0660 before the umask).
  bool open_update();
  // Opens read-only.
  bool open_read();
  // A copy of the section, none when it is absent or the file cannot be used (see status()).
  IniSection* read_section(const char* name);
  // The section names in file order; none for a file without sections or on failure.
  IniName* section_names();
  // Replaces the section (matched without regard to case) at its place, or appends it.
  // False when the file is not open for update or the rewrite failed (the file is unchanged).
  bool write_section(const IniSection* section);
  // True when the section was found and removed.
  bool delete_section(const char* name);
  void close();

  const char* path() const { return path_; }
  IniStatus status() const { return status_; }
  // 1-based number of the offending line for INI_LINE_TOO_LONG and INI_NUL_BYTE, else 0.
  int status_line() const { return status_line_; }

 private:
  struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
    bool operator==(const FileStamp&) const = default;
  };

  bool open_with(int flags);
  bool stamp_path(FileStamp* out);
  bool revalidate_cache();
  bool load_file(char** data, size_t* length, FileStamp* stamp);
  bool parse_into_cache(const char* data, size_t length);
  void drop_cache();
  bool rewrite(const char* data, size_t length);
  bool lock_file_for_rewrite();
  bool replace_section(const char* name, const IniSection* replacement, bool* found);

  int fd_ = -1;
  int64_t size_ = 0;       // the file's size when last read or written
  int open_flags_ = 0;
  char* path_ = nullptr;   // resolved path (heap)
  IniSectionList* cache_ = nullptr;
  FileStamp cache_stamp_{};
  bool cache_valid_ = false;
  IniStatus status_ = INI_NOT_OPEN;
  int status_line_ = 0;
};

// IniFile guarded by an in-process mutex.
class MutexIniFile final : public IniFile {
 public:
  using IniFile::IniFile;
  void lock() override { mutex_.lock(); }
  void unlock() override { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};
