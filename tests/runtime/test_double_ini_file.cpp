// Test double for the INI module's reader, until the INI module is linked in: just enough
// of IniFile to read one section of a small file.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

#include "runtime/ini_file.h"

// Loads one section of an INI file as key and value strings in file order. The path sits in a map
// keyed by the IniFile's address from constructor to destructor, and every read opens the file
// again, so open_read only probes it. ini_section_free deletes a section, which also ends the life
// of the value pointers taken from it.
struct IniSection {
  std::vector<std::pair<std::string, std::string>> entries;
};

namespace {
std::map<const IniFile*, std::string>& paths() {
  static std::map<const IniFile*, std::string> m;
  return m;
}
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}
}  // namespace

IniFile::IniFile(const char* name, bool) { paths()[this] = name; }
IniFile::~IniFile() { paths().erase(this); }
bool IniFile::open_read() {
  FILE* f = std::fopen(paths()[this].c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}
IniSection* IniFile::read_section(const char* name) {
  lock();
  FILE* f = std::fopen(paths()[this].c_str(), "rb");
  IniSection* section = nullptr;
  if (f != nullptr) {
    char line[512];
    bool in = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      std::string t = trim(line);
      if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
        in = strcasecmp(t.substr(1, t.size() - 2).c_str(), name) == 0;
        // Created at the first matching heading only, so repeated headings add to one section and
        // an absent one gives nullptr.
        if (in && section == nullptr) section = new IniSection;
        continue;
      }
      size_t eq = t.find('=');
      // Splits at the first equals sign: "a = b=c" gives "a" and "b=c". A line starting with the
      // sign is dropped.
      if (in && eq != std::string::npos && eq > 0) {
        section->entries.emplace_back(trim(t.substr(0, eq)), trim(t.substr(eq + 1)));
      }
    }
    std::fclose(f);
  }
  unlock();
  return section;
}
void IniFile::close() {}

const char* ini_section_value(const IniSection* section, const char* key) {
  for (const auto& e : section->entries) {
    if (strcasecmp(e.first.c_str(), key) == 0) return e.second.c_str();
  }
  return nullptr;
}
void ini_section_free(IniSection* section) { delete section; }
