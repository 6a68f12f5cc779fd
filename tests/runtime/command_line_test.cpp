/*
 * Tests how a command line becomes options, in the order the data takes: text is split into words,
 * words starting with @ are replaced by the contents of an environment variable or file, and the
 * parser sorts the result into server options, database files and the options of each file.
 * Splitting and value conversion are checked with tables of cases, expansion with real files in a
 * temporary directory. Error texts are compared both without a message catalog and with one open.
 * The option tests address options by their row in the two tables kServer and kDatabase, so the
 * order of those rows matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/command_line.h"
#include "runtime/memory.h"
#include "runtime/message_catalog.h"
#include "runtime/message_numbers.h"
#include "runtime/settings.h"

namespace {

// Reads up to the null pointer that ends the vector; a null vector gives an empty list.
std::vector<std::string> to_strings(char** v) {
  std::vector<std::string> out;
  for (char** a = v; a && *a; ++a) out.push_back(*a);
  return out;
}

// Gives each test a directory of its own and remembers the variables it sets. Both are removed
// afterwards, because the environment is shared by all tests in the process.
class CommandLineFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rowan-cmdl-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    std::system(("rm -rf " + dir_).c_str());
    for (const std::string& v : env_) unsetenv(v.c_str());
  }
  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  void env(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    env_.push_back(name);
  }
  // Expands a vector of arguments; returns the words, or the error kind in *kind.
  std::vector<std::string> expand(std::vector<std::string> args, CmdlErrorKind* kind = nullptr) {
    // The pointers lead into args, a copy owned by this call, so they stay valid until the
    // expansion is done. The closing null is not an argument.
    std::vector<char*> v;
    for (std::string& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    char** vec = v.data();
    int count = 0;
    CmdlError err;
    int ok = cmdl_expand_arguments(&vec, &count, &err);
    // Written for success as well as failure, so a kind passed to several calls holds the result
    // of the last one.
    if (kind) *kind = err.kind;
    if (!ok) {
      EXPECT_EQ(vec, v.data()) << "a failed expansion keeps the old vector";
      return {"<failed>"};
    }
    std::vector<std::string> out = to_strings(vec);
    EXPECT_EQ(size_t(count), out.size());
    // On success vec is a new vector that has to be freed, and freeing also sets the count to
    // zero. On failure vec still points into v, so the early return above frees nothing.
    cmdl_free_arguments(vec, &count);
    EXPECT_EQ(0, count);
    return out;
  }

  std::string dir_;
  std::vector<std::string> env_;
};

// Inside quotes a backslash escapes a quote or another backslash. Outside them it escapes only a
// quote, so the two backslashes in c:\\dir both stay. Quotes can open in the middle of a word:
// -n"two words"tail is one word. An empty pair gives an empty word, and an open quote runs to the
// end of the text.
TEST(CommandLine, SplitHandlesQuotesAndBackslashes) {
  struct Case {
    const char* text;
    std::vector<std::string> args;
  } cases[] = {
      {"", {"rowan"}},
      {"   \r\n ", {"rowan"}},
      {"-n  srv\r\ndb.db", {"rowan", "-n", "srv", "db.db"}},
      {"\"my server\" x", {"rowan", "my server", "x"}},
      {"\"a\\\"b\\\\c\"", {"rowan", "a\"b\\c"}},
      {"a\\\"b c:\\\\dir", {"rowan", "a\"b", "c:\\\\dir"}},
      {"-n\"two words\"tail end", {"rowan", "-ntwo wordstail", "end"}},
      {"\"unterminated quote", {"rowan", "unterminated quote"}},
      {"\"\"", {"rowan", ""}},
  };
  for (const Case& c : cases) {
    // A copy, because the splitter takes writable text and the table holds literals.
    std::string text = c.text;
    char** v = nullptr;
    // The given program name becomes the first word and is counted, so even an empty text yields
    // one word.
    int n = cmdl_split_command_line(text.data(), "rowan", &v);
    EXPECT_EQ(int(c.args.size()), n) << c.text;
    EXPECT_EQ(c.args, to_strings(v)) << c.text;
    cmdl_free_command_line(n, v);
  }
}

TEST(CommandLine, SplitWordsAndTrim) {
  char** v;
  int n;
  // Unlike the split above, this one adds no program name: the three words are all from the text.
  ASSERT_EQ(1, cmdl_split_words("  a \"b c\"\td\n", &v, &n));
  EXPECT_EQ((std::vector<std::string>{"a", "b c", "d"}), to_strings(v));
  EXPECT_EQ(3, n);
  cmdl_free_arguments(v, &n);
  char* t = str_trim_dup("  x y \t");
  EXPECT_STREQ("x y", t);
  char buf[] = "abc  \n";
  // Shortens the text in place and returns the new length, whereas str_trim_dup leaves its input
  // alone and returns a block to be freed.
  EXPECT_EQ(3u, str_trim_right(buf));
  EXPECT_STREQ("abc", buf);
  EXPECT_EQ(nullptr, str_trim_dup(nullptr));
  mem_free(t);  // str_trim_dup allocates through the C heap wrappers
}

TEST_F(CommandLineFiles, ExpansionNestsThroughVariablesAndFiles) {
  std::string inner = file("inner.txt", "-c 8m\r\n# a comment line\n\"quoted word\" last\n");
  std::string outer = file("outer.txt", "-n srv @" + inner + "\n");
  // The variable names outer.txt, which names inner.txt. The words of each source land where its @
  // word stood, so "last" from the innermost file comes before "tail" from the variable. The
  // comment line vanishes and the quoted words stay together.
  env("ROWAN_TEST_ARGS", "-x @" + outer + " tail");
  EXPECT_EQ((std::vector<std::string>{"rowan", "-x", "-n", "srv", "-c", "8m", "quoted word", "last", "tail", "db"}),
            expand({"rowan", "@ROWAN_TEST_ARGS", "db"}));
  // A name that is both a variable and a file takes the variable.
  std::string both = file("both", "from-file");
  env(both, "from-variable");
  EXPECT_EQ((std::vector<std::string>{"from-variable"}), expand({"@" + both}));
}

TEST_F(CommandLineFiles, ExpansionRefusesCyclesDepthAndLongWords) {
  CmdlErrorKind kind;
  std::string self = dir_ + "/self.txt";
  file("self.txt", "a @" + self + "\n");
  EXPECT_EQ((std::vector<std::string>{"<failed>"}), expand({"x", "@" + self}, &kind));
  EXPECT_EQ(CMDL_ERR_CYCLE, kind);

  // A cycle through a second file and through a different spelling of the same file.
  std::string a = dir_ + "/a.txt", b = dir_ + "/b.txt";
  file("a.txt", "@" + b);
  // The added "/./" makes the name differ from the one given on the command line, so comparing
  // names as text would not find this cycle.
  file("b.txt", "@" + dir_ + "/./a.txt");
  expand({"@" + a}, &kind);
  EXPECT_EQ(CMDL_ERR_CYCLE, kind);

  env("ROWAN_TEST_LOOP", "one @ROWAN_TEST_LOOP");
  expand({"@ROWAN_TEST_LOOP"}, &kind);
  EXPECT_EQ(CMDL_ERR_CYCLE, kind);

  // The same file twice side by side is no cycle.
  std::string leaf = file("leaf.txt", "w");
  // A source counts as a cycle only while it is still being expanded; by the second mention the
  // first expansion has ended.
  EXPECT_EQ((std::vector<std::string>{"w", "w"}), expand({"@" + leaf, "@" + leaf}, &kind));

  // A chain of files d0 -> d1 -> ... -> d19 ("end"). Starting at d4 it is 16 files deep
  // (the limit) and works; starting at d3 it is 17 and is refused with its own error.
  auto dname = [](int i) {
    std::string n = "d";
    n.append(std::to_string(i));
    return n;
  };
  // With a limit of 16, last is 19. The start that works is 19 + 1 - 16 = 4, giving the 16 files
  // d4 to d19; the one that is refused is 19 - 16 = 3.
  const int last = CMDL_MAX_NESTING + 3;
  for (int i = 0; i < last; ++i) {
    std::string ref = "@";
    ref.append(dir_).append("/").append(dname(i + 1));
    file(dname(i), ref);
  }
  file(dname(last), "end");
  std::string start_ok = "@", start_deep = "@";
  start_ok.append(dir_).append("/").append(dname(last + 1 - CMDL_MAX_NESTING));
  start_deep.append(dir_).append("/").append(dname(last - CMDL_MAX_NESTING));
  EXPECT_EQ((std::vector<std::string>{"end"}), expand({start_ok}, &kind));
  expand({start_deep}, &kind);
  EXPECT_EQ(CMDL_ERR_TOO_DEEP, kind);

  // 255 characters is the longest word accepted. One more is refused, even when a valid word comes
  // before it in the file.
  std::string word255(255, 'w');
  std::string ok = file("ok.txt", word255);
  EXPECT_EQ((std::vector<std::string>{word255}), expand({"@" + ok}));
  std::string too_long = file("long.txt", "short " + std::string(256, 'w'));
  expand({"@" + too_long}, &kind);
  EXPECT_EQ(CMDL_ERR_WORD_TOO_LONG, kind);

  expand({"@" + dir_ + "/missing"}, &kind);
  EXPECT_EQ(CMDL_ERR_UNREADABLE, kind);
  expand({"@" + dir_}, &kind);  // a directory is no argument file
  EXPECT_EQ(CMDL_ERR_UNREADABLE, kind);

  CmdlError err;
  err.kind = CMDL_ERR_CYCLE;
  // The source is held without its @, which the message text puts back.
  std::snprintf(err.source, sizeof err.source, "args.txt");
  char text[200];
  cmdl_error_text(&err, text, sizeof text);
  EXPECT_STREQ("Argument source \"@args.txt\" includes itself", text);
}

// The same messages are checked twice, first with the built-in texts and then through the catalog.
// The catalog's directory and language have to be in place before it is opened.
TEST(CommandLine, ErrorTextsComeFromTheCatalog) {
  CmdlError err;
  err.kind = CMDL_ERR_TOO_DEEP;
  std::snprintf(err.source, sizeof err.source, "d3");
  char text[200];
  cmdl_error_text(&err, text, sizeof text);  // no catalog open: the built-in English text
  EXPECT_STREQ("Argument sources nested more than 16 deep at \"@d3\"", text);

  // With the project's English catalog the numbered messages give the same texts.
  std::string here = __FILE__;
  // Finds the catalog from the path of this source: everything before the last "/tests/" is taken
  // as the project root.
  std::string dir = here.substr(0, here.rfind("/tests/")) + "/src/runtime/messages";
  test_msg_catalog_reset();
  test_path_set_module_directory(dir.c_str());
  msg_catalog_state()->search_directory = static_cast<char*>(mem_dup(dir.c_str(), dir.size() + 1));
  setenv("ROWAN_LANGUAGE", "en_US.UTF-8", 1);
  ASSERT_EQ(MSGCAT_OPEN, msg_catalog_open(nullptr, nullptr, nullptr));
  struct Case {
    CmdlErrorKind kind;
    const char* text;
  } cases[] = {
      {CMDL_ERR_TOO_DEEP, "Argument sources nested more than 16 deep at \"@d3\""},
      {CMDL_ERR_CYCLE, "Argument source \"@d3\" includes itself"},
      {CMDL_ERR_WORD_TOO_LONG, "A word in \"@d3\" is longer than 255 characters"},
      {CMDL_ERR_UNREADABLE, "Cannot read arguments from \"@d3\": no such environment variable or readable file"},
  };
  char probe[8];
  // The built-in texts are identical, so the loop below would pass without any catalog. This shows
  // that the numbered message really is found in it.
  EXPECT_GT(msg_get_text(MSG_ARGS_CYCLE, probe, sizeof probe), 0) << "the catalog holds the texts";
  for (const Case& c : cases) {
    err.kind = c.kind;
    cmdl_error_text(&err, text, sizeof text);
    EXPECT_STREQ(c.text, text);
  }
  // Catalog, module directory and language belong to the whole process, so they are put back for
  // the tests that follow.
  test_msg_catalog_reset();
  test_path_set_module_directory(nullptr);
  unsetenv("ROWAN_LANGUAGE");
}

// Tests name these rows by index, from 0 for ti to 6 for z, so a new row belongs at the end,
// before the null row that closes the table. The third field is the default as text, converted by
// the row's kind: "2048" for c means 2048 KB.
const OptionRow kServer[] = {
    {"ti", OPT_KIND_INTEGER, "60"},
    {"c", OPT_KIND_SIZE_KB, "2048"},
    {"gm", OPT_KIND_SIZE, "1M"},
    {"q", OPT_KIND_SWITCH, "off"},
    {"n", OPT_KIND_TEXT, nullptr},
    {"X", OPT_KIND_TEXT, nullptr},
    {"z", OPT_KIND_SWITCH, "on"},
    {nullptr, 0, nullptr},
};
// n is in both tables. Which one is meant depends on whether a database file has already been
// named.
const OptionRow kDatabase[] = {
    {"n", OPT_KIND_TEXT, nullptr},
    {"ro", OPT_KIND_SWITCH, nullptr},
    {nullptr, 0, nullptr},
};

// Parses the arguments behind a program name and owns the parser. result is 0 on success, -1 when
// there are no arguments, and otherwise the index of the argument that failed, with the program
// name as 0. The strings passed in are gone once the constructor returns, while tests read texts
// afterwards, so the parser must hold copies.
struct Parsed {
  OptionParser* p;
  int result;
  explicit Parsed(std::vector<std::string> args) : p(cmdl_parser_create()) {
    args.insert(args.begin(), "rowan");
    std::vector<char*> v;
    for (std::string& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    result = cmdl_parse(p, int(args.size()), v.data(), kServer, kDatabase);
  }
  ~Parsed() { cmdl_parser_destroy(p); }
  // db is -1 for a server option, or the index of the database file whose option is wanted.
  const OptionValue* value(int row, int db = -1) {
    const OptionValue* v = nullptr;
    EXPECT_TRUE(cmdl_option_value(p, row, &v, db));
    return v;
  }
};

// A second dash in front turns the switch off, even with a plus behind it. At most one sign may
// follow the name: -q+- is refused, and so is any other trailing letter.
TEST(OptionParser, SwitchForms) {
  struct Case {
    const char* arg;
    int on;  // -1: error
  } cases[] = {{"-q", 1}, {"-q+", 1}, {"-q-", 0}, {"--q", 0}, {"--q+", 0}, {"-qx", -1}, {"-q+-", -1}};
  for (const Case& c : cases) {
    Parsed r({c.arg});
    if (c.on < 0) {
      EXPECT_EQ(1, r.result) << c.arg;
      continue;
    }
    ASSERT_EQ(0, r.result) << c.arg;
    EXPECT_TRUE(cmdl_option_given(r.p, 3, -1));
    EXPECT_EQ(c.on, r.value(3)->on) << c.arg;
  }
  Parsed none({});
  EXPECT_EQ(-1, none.result);
}

// For c a bare number below 10000 counts in KB, so 8 gives 8192, while 20000 is taken as bytes; gm
// takes 8 as 8 bytes. A value may be joined to its option or follow it, and a following -3 is read
// as a number, not as an option. 4096M is 2 to the power of 32 and does not fit.
TEST(OptionParser, NumbersAndSizes) {
  struct Case {
    std::vector<std::string> args;
    int row;
    int32_t number;  // ignored when error_at > 0
    int error_at;
  } cases[] = {
      {{"-c", "8"}, 1, 8192, 0},
      {{"-c20000"}, 1, 20000, 0},
      {{"-c", "2M"}, 1, 2097152, 0},
      {{"-c", "2m"}, 1, 2097152, 0},
      {{"-c16k"}, 1, 16384, 0},
      {{"-c", "2G"}, 1, 0, 1},
      {{"-c", "k"}, 1, 0, 1},
      {{"-gm", "8"}, 2, 8, 0},
      {{"-gm4K"}, 2, 4096, 0},
      {{"-ti", "15"}, 0, 15, 0},
      {{"-ti", "15k"}, 0, 0, 1},
      {{"-ti", "-3"}, 0, -3, 0},
      {{"-ti99999999999"}, 0, 0, 1},  // too big for 32 bits: refused, never wrapped
      {{"-gm", "4096M"}, 2, 0, 1},
      {{"db", "-ti"}, 0, 0, 2},       // missing value
      {{"-w"}, 0, 0, 1},              // unknown option
  };
  for (const Case& c : cases) {
    Parsed r(c.args);
    // For {"db", "-ti"} this is 2, because the program name is argument 0 and db argument 1.
    EXPECT_EQ(c.error_at, r.result) << c.args[0];
    if (c.error_at == 0) {
      EXPECT_EQ(c.number, r.value(c.row)->number) << c.args[0];
    }
  }
  // Defaults convert by kind; the last occurrence wins.
  Parsed r({"-ti", "5", "-ti", "7"});
  ASSERT_EQ(0, r.result);
  EXPECT_EQ(7, r.value(0)->number);
  EXPECT_EQ(2048 * 1024, r.value(1)->number);
  EXPECT_EQ(1048576, r.value(2)->number);
  EXPECT_EQ(0, r.value(3)->on);
  EXPECT_EQ(1, r.value(6)->on);
  EXPECT_EQ(nullptr, r.value(4)->text);
  // Having a value is not the same as being given: c has its default here but did not occur in the
  // arguments.
  EXPECT_FALSE(cmdl_option_given(r.p, 1, -1));
  // The null row that ends each table is not counted.
  EXPECT_EQ(7, cmdl_option_count(r.p, -1));
  EXPECT_EQ(2, cmdl_option_count(r.p, 0));
  EXPECT_STREQ("gm", cmdl_option_name(r.p, 2, -1));
  EXPECT_STREQ("ro", cmdl_option_name(r.p, 1, 0));
}

TEST(OptionParser, DatabaseOptionsFollowTheirFile) {
  Parsed before({"-ro", "a.db"});
  EXPECT_EQ(1, before.result) << "a database option before the first file is unknown";

  // The first -n comes before any file and goes to the server; the second follows a.db and goes to
  // that database. -ro belongs to b.db, the latest file, and -q, which the database table lacks,
  // falls back to the server table.
  Parsed r({"-n", "server", "a.db", "-n", "alpha", "b.db", "-ro", "-q"});
  ASSERT_EQ(0, r.result);
  EXPECT_EQ(2, cmdl_positional_count(r.p));
  EXPECT_STREQ("a.db", cmdl_positional(r.p, 0));
  EXPECT_STREQ("b.db", cmdl_positional(r.p, 1));
  EXPECT_EQ(nullptr, cmdl_positional(r.p, 2));
  EXPECT_STREQ("server", r.value(4)->text);
  EXPECT_STREQ("alpha", r.value(0, 0)->text);
  EXPECT_TRUE(cmdl_option_given(r.p, 1, 1));
  EXPECT_FALSE(cmdl_option_given(r.p, 1, 0));
  EXPECT_TRUE(cmdl_option_given(r.p, 3, -1)) << "a server option after a file is still a server option";
}

TEST(OptionParser, CollectedOptionGathersEveryOccurrence) {
  Parsed r({"-X", "a=1", "-q", "-X", "b"});
  ASSERT_EQ(0, r.result);
  // Other options keep their last value, but X joins all occurrences with single spaces, each with
  // its -X in front.
  EXPECT_STREQ("-X a=1 -X b", r.value(5)->text);
  Parsed missing({"-X"});
  EXPECT_EQ(1, missing.result);
  // Enough other options between two occurrences that the record array grows: the second
  // occurrence still reaches the gathered text.
  std::vector<std::string> many = {"-X", "first"};
  for (int i = 0; i < 40; ++i) many.push_back("-q");
  many.insert(many.end(), {"-X", "second"});
  Parsed grown(many);
  ASSERT_EQ(0, grown.result);
  EXPECT_STREQ("-X first -X second", grown.value(5)->text);
}

TEST_F(CommandLineFiles, ParserReadsArgumentFiles) {
  // A # after a word hides the rest of its line, so -q is never seen, while the next line's -c 4
  // still counts and gives 4096.
  std::string inner = file("inner", "-ti 9 # trailing comment -q\n# whole line\n-c 4");
  std::string outer = file("outer", "-n srv @" + inner + " db.db");
  Parsed r({"@" + outer, "-gm1K"});
  ASSERT_EQ(0, r.result);
  EXPECT_EQ(9, r.value(0)->number);
  EXPECT_EQ(4096, r.value(1)->number);
  EXPECT_EQ(1024, r.value(2)->number);
  EXPECT_FALSE(cmdl_option_given(r.p, 3, -1)) << "-q was inside a comment";
  EXPECT_STREQ("db.db", cmdl_positional(r.p, 0));

  Parsed missing({"-q", "@" + dir_ + "/nope"});
  // The position is that of the @ word on the command line, not one inside a source.
  // cmdl_parse_error then tells the kind.
  EXPECT_EQ(2, missing.result);
  EXPECT_EQ(CMDL_ERR_UNREADABLE, cmdl_parse_error(missing.p)->kind);

  std::string loop = dir_ + "/loop";
  file("loop", "-q @" + loop);
  Parsed cyc({"@" + loop});
  EXPECT_EQ(1, cyc.result);
  EXPECT_EQ(CMDL_ERR_CYCLE, cmdl_parse_error(cyc.p)->kind);
}

// A switch is on for "on" in either case, and any other word, such as "yes", means off without an
// error. Numbers must use up the whole text, so a trailing space or the B in 3MB is refused. 9999
// is the last bare number taken as KB; from 10000 on the value is in bytes.
TEST(OptionParser, ConvertValueTable) {
  struct Case {
    int kind;
    const char* text;
    int result;
    int32_t number;
    uint8_t on;
  } cases[] = {
      {OPT_KIND_SWITCH, "on", 0, 0, 1},   {OPT_KIND_SWITCH, "ON", 0, 0, 1}, {OPT_KIND_SWITCH, "off", 0, 0, 0},
      {OPT_KIND_SWITCH, "yes", 0, 0, 0},  {OPT_KIND_INTEGER, "", 1, 0, 0},  {OPT_KIND_INTEGER, "12", 0, 12, 0},
      {OPT_KIND_INTEGER, "1 ", 1, 0, 0},  {OPT_KIND_SIZE, "3M", 0, 3145728, 0}, {OPT_KIND_SIZE, "3MB", 1, 0, 0},
      {OPT_KIND_SIZE_KB, "9999", 0, 9999 * 1024, 0}, {OPT_KIND_SIZE_KB, "10000", 0, 10000, 0},
  };
  for (const Case& c : cases) {
    OptionValue v{};
    EXPECT_EQ(c.result, cmdl_convert_value(&v, c.kind, c.text)) << c.text;
    // After a failed conversion only the return value is compared.
    if (c.result == 0) {
      EXPECT_EQ(c.number, v.number) << c.text;
      EXPECT_EQ(c.on, v.on) << c.text;
    }
  }
  OptionValue t{};
  EXPECT_EQ(0, cmdl_convert_value(&t, 7, "some text"));
  EXPECT_STREQ("some text", t.text);
  // Clearing also resets the pointer, so the value no longer refers to the old text.
  cmdl_value_clear(&t);
  EXPECT_EQ(nullptr, t.text);
}

}  // namespace
