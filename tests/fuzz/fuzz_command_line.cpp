// Fuzz target: the host's command line split into arguments, words split the way argument
// files are, the option parser over the result with a table of every option kind, and the
// comma-separated item lists of option values. An
// "@" would name an environment variable or a file to read, so the input's are changed to
// '#': expansion itself is covered by the unit tests with files of their own.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "runtime/command_line.h"
#include "runtime/kvlist.h"
#include "runtime/memory.h"

namespace {

const OptionRow kServerTable[] = {
    {"n", OPT_KIND_TEXT, nullptr},   {"x", OPT_KIND_TEXT, nullptr},     {"c", OPT_KIND_SIZE, "8m"},
    {"ca", OPT_KIND_SIZE_KB, "0"},   {"gn", OPT_KIND_INTEGER, "20"},   {"o", OPT_KIND_TEXT, nullptr},
    {"q", OPT_KIND_SWITCH, "off"},   {"X", OPT_KIND_TEXT, nullptr},    {nullptr, 0, nullptr},
};
const OptionRow kDatabaseTable[] = {
    {"n", OPT_KIND_TEXT, nullptr}, {"ds", OPT_KIND_TEXT, nullptr}, {"r", OPT_KIND_SWITCH, "off"},
    {nullptr, 0, nullptr},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();
  for (char& ch : text) {
    if (ch == '@') ch = '#';
  }

  std::vector<char> line(text.begin(), text.end());
  line.push_back(0);
  char** vector = nullptr;
  const int count = cmdl_split_command_line(line.data(), "rowan", &vector);
  if (count > 0) {
    FUZZ_CHECK(vector[count] == nullptr, "argument vector not ended");
    OptionParser* parser = cmdl_parser_create();
    if (parser != nullptr) {
      const int bad = cmdl_parse(parser, count, vector, kServerTable, kDatabaseTable);
      FUZZ_CHECK(bad >= -1 && bad < count, "offending argument outside the vector");
      if (bad == 0) {
        for (int row = 0; row < cmdl_option_count(parser, -1); ++row) {
          const OptionValue* value = nullptr;
          (void)cmdl_option_value(parser, row, &value, -1);
        }
        for (int i = 0; i < cmdl_positional_count(parser); ++i) FUZZ_CHECK(cmdl_positional(parser, i), "positional");
      }
      cmdl_parser_destroy(parser);
    }
    cmdl_free_command_line(count, vector);
  }

  char** words = nullptr;
  int word_count = 0;
  if (cmdl_split_words(text.c_str(), &words, &word_count)) cmdl_free_arguments(words, &word_count);

  OptionValue value{};
  for (int kind : {OPT_KIND_INTEGER, OPT_KIND_SIZE, OPT_KIND_SIZE_KB, OPT_KIND_TEXT}) {
    (void)cmdl_convert_value(&value, kind, text.c_str());
    cmdl_value_clear(&value);
  }
  mem_free(str_trim_dup(text.c_str()));

  // The same text as an option's item list, and that list written back.
  ListNode list;
  if (kvlist_parse(text.c_str(), &list) == KVLIST_OK) mem_free(kvlist_format(&list));
  kvlist_clear(&list);
  return 0;
}
