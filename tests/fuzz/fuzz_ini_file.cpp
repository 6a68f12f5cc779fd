// Fuzz target: settings files. Any file content is read (section names, then each section);
// then a section built from the input is written into it and must read back with the same
// entries (names, keys and values are read without their outer blanks), unless the write is
// refused. Input: file content, then after a 0x01 byte the section name, then keys and values
// separated by 0x01 bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "runtime/ini_file.h"

namespace {

std::string trimmed(const std::string& s) {
  const char* blanks = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

std::vector<std::string> split(const std::string& s, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(separator, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// A directory of this process for the file, removed at exit: under ROWAN_FUZZ_TMPDIR when set
// (scripts/fuzz.sh sets it, and removes what a crashed run leaves), else in memory when
// /dev/shm is there, so that the rewrite's syncs cost little.
char g_directory[256];

const std::string& file_path() {
  static const std::string path = [] {
    const char* chosen = std::getenv("ROWAN_FUZZ_TMPDIR");
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = chosen != nullptr                 ? chosen
                             : access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                              : (tmp != nullptr ? tmp : "/tmp");
    std::snprintf(g_directory, sizeof g_directory, "%s/rowan-fuzz-ini-XXXXXX", base.c_str());
    if (mkdtemp(g_directory) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(g_directory); });
    return std::string(g_directory) + "/rowan.ini";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\x01');
  const std::string content = input.substr(0, cut);
  std::vector<std::string> fields;
  if (cut != std::string::npos) {
    for (const std::string& f : split(input.substr(cut + 1), '\x01')) fields.push_back(f.c_str());
  }
  {
    std::ofstream f(file_path(), std::ios::binary | std::ios::trunc);
    f << content;
  }

  MutexIniFile file(file_path().c_str(), false);
  if (!file.open_update()) return 0;
  IniName* names = file.section_names();
  for (const IniName* n = names; n != nullptr; n = ini_name_next(n)) {
    IniSection* s = file.read_section(ini_name_text(n));
    FUZZ_CHECK(s != nullptr, "a listed section cannot be read");
    for (const IniEntry* e = ini_section_first_entry(s); e != nullptr; e = ini_entry_next(e)) {
      FUZZ_CHECK(ini_entry_key(e) != nullptr && ini_entry_value(e) != nullptr, "entry without key or value");
    }
    ini_section_destroy(s);
  }
  ini_names_destroy(names);

  if (!fields.empty()) {
    const std::string& name = fields[0];
    IniSection* section = ini_section_create(name.c_str());
    std::vector<std::pair<std::string, std::string>> written;
    for (size_t i = 1; i + 1 < fields.size(); i += 2) {
      ini_section_add(section, fields[i].c_str(), fields[i + 1].c_str());
      written.emplace_back(trimmed(fields[i]), trimmed(fields[i + 1]));
    }
    if (file.write_section(section)) {
      IniSection* back = file.read_section(name.c_str());
      FUZZ_CHECK(back != nullptr, "a written section [" + fuzz_visible(name) + "] cannot be read back (status " +
                                      std::to_string(file.status()) + ")");
      size_t i = 0;
      for (const IniEntry* e = ini_section_first_entry(back); e != nullptr; e = ini_entry_next(e), ++i) {
        FUZZ_CHECK(i < written.size(), "more entries read back than written");
        FUZZ_CHECK(written[i].first == ini_entry_key(e) && written[i].second == ini_entry_value(e),
                   "entry " + std::to_string(i) + " reads back as [" + fuzz_visible(ini_entry_key(e)) + "]=[" +
                       fuzz_visible(ini_entry_value(e)) + "]");
      }
      FUZZ_CHECK(i == written.size(), "fewer entries read back than written");
      ini_section_destroy(back);
    }
    ini_section_destroy(section);
  }
  file.close();
  return 0;
}
