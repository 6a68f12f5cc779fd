/*
 * Prints how each line of the corpus file named by G2_CORPUS parses, for reading by eye; it has no
 * checks of its own, and it returns at once when the variable is unset.
 */
#include <fstream>
#include "grammar_fixture.h"
#include "sql/statement_kinds.h"
namespace {
TEST_F(GrammarTest, Scratch) {
  const char* path = std::getenv("G2_CORPUS");
  if (path == nullptr) return;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto bar = line.find('|');
    int kind = std::stoi(line.substr(0, bar));
    std::string sql = line.substr(bar + 1);
    int mode = 0;
    if (std::getenv("G2_MODE")) mode = kind, kind = -1;
    Outcome o = parse(sql, mode);
    std::printf("%s\n  => row %u off %u [%s] %s\n", sql.c_str(), o.row, o.offset, o.text.c_str(), o.tree.c_str());
  }
}
}  // namespace
