// INI files: sections of key=value lines, read and rewritten in place.
//
// Declared here with the members the settings readers use; the INI module itself builds
// the class (its fields, the cache and the writers).
#pragma once

struct IniSection;

class IniFile {
 public:
  IniFile(const char* name, bool use_registry);
  virtual ~IniFile();
  bool open_read();
  IniSection* read_section(const char* name);  // a new copy, or nullptr
  void close();

 protected:
  virtual void lock() = 0;
  virtual void unlock() = 0;
};

// The value of the first entry with that key (case-insensitive), or nullptr.
const char* ini_section_value(const IniSection* section, const char* key);
// Frees a section returned by IniFile::read_section.
void ini_section_free(IniSection* section);
