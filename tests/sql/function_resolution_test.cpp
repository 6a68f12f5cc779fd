// Built-in functions from SQL text: each call of a table of `select f(args)` statements is
// parsed (the value service answering from the engine's function catalogue), its arguments
// built into expression nodes, the call resolved by function number through its signature
// table, and the result evaluated. Expected values come from SQLite where it has the same
// function, otherwise from the functions' definitions. A second test checks that every
// evaluation routine the values folder declares stands in some signature table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/component_host.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "sql/parse_options.h"
#include "sql/parser.h"
#include "sql/query_nodes.h"
#include "sql/sql_component.h"
#include "sql_test_support.h"
#include "values/aggregate_functions.h"
#include "values/date_functions.h"
#include "values/expr_node.h"
#include "values/function_tables.h"
#include "values/like_pattern.h"
#include "values/numeric_functions.h"
#include "values/operator_tables.h"
#include "values/packed_decimal.h"
#include "values/string_functions.h"
#include "values/system_functions.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "values/value_buffer.h"

namespace function_resolution_test {

// The value service as the engine answers it: the function catalogue.
class CatalogueFunctions final : public ValueService {
 public:
  // Every interface id is answered with this object, and the reference counts are constants,
  // because the fixture holds the service by value and releasing it must not delete it.
  ComResult query_interface(const InterfaceId&, void** out) override {
    *out = this;
    return COM_OK;
  }
  uint32_t add_ref() override { return 1; }
  uint32_t release() override { return 1; }
  // Goes straight to the catalogue without a collation, so names resolve here although no current
  // database is set.
  int32_t lookup_function(const char* name, uint16_t* number, int32_t* min_args, int32_t* max_args, int32_t* aggregate,
                          int32_t* further, int32_t* check, int32_t* bit2, int32_t* keyword_first, int32_t* bit4,
                          int32_t* requires_extra) override {
    return bif_lookup_function(name, number, min_args, max_args, aggregate, further, check, bit2, keyword_first, bit4,
                               requires_extra);
  }
  // Digests and number texts have no real implementation here: the former reports failure, the
  // latter gives an empty text. A test that needs either must use the engine's own service.
  int32_t digest_secret(char*, uint32_t, uint32_t*, const char*, const char*, uint32_t, int32_t) override { return -1; }
  const char* number_to_text(uint32_t, uint32_t) override { return ""; }
  void note_number(int32_t) override {}
  void note_text(const char*) override {}
  void note_done() override {}
};

std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Two upper-case digits per byte, high half first, so "bc" gives 6263. The loop variable is
  // unsigned because a negative char would index outside the digit table.
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// Turns a parsed expression into built nodes, the way the statement builder does for the
// constant expressions these tests use.
class NodeBuilder {
 public:
  // Borrows the builder, which must outlive this object.
  explicit NodeBuilder(ExprBuilder* b) : b_(b) {}

  // Walks the parse tree recursively and builds operands before the node that uses them. A null
  // input gives null, and an unexpected parse kind records a test failure as well. Callers must
  // pass each result through ok() before they use it.
  ExprNode* build(const ParseNode* n) {
    if (n == nullptr) return nullptr;
    switch (n->kind) {
      case PN_INTEGER:
        return b_->new_literal_int(reinterpret_cast<const IntegerNode*>(n)->value, TYPE_INT, 0);
      case PN_DECIMAL: {
        auto* d = reinterpret_cast<const DecimalNode*>(n);
        auto* v = reinterpret_cast<const PackedDecimal*>(d->bytes);
        // A packed decimal carries its own size, so dec_size supplies the byte count that goes
        // with the pointer.
        ExprNode* literal = b_->new_literal_bytes(d->bytes, uint32_t(dec_size(v)), TYPE_DECIMAL, 0);
        // Must come before the type parameter is written below, since a failed build has no usable
        // node to write to.
        if (!ok(literal)) return literal;
        // The literal's precision and scale are those of its digits as written.
        char text[DEC_MAX_DIGITS * 2 + 8];
        // dec_to_text returns the length of the text, which bounds the string built from the
        // buffer.
        const std::string digits(text, dec_to_text(v, text, sizeof text));
        const size_t point = digits.find('.');
        // Scale is the number of characters after the point, or 0 without one. Together with the
        // digit count below, 2.25 gets precision 3 and scale 2, and 7.5 gets precision 2 and scale
        // 1.
        const int scale = point == std::string::npos ? 0 : int(digits.size() - point - 1);
        int precision = 0;
        for (char c : digits) precision += c >= '0' && c <= '9' ? 1 : 0;
        // Precision never goes below 1, even if no digit was counted.
        literal->type.param = type_param_decimal(std::max(precision, 1), scale);
        return literal;
      }
      case PN_STRING_TEXT:
        return b_->new_string_literal(reinterpret_cast<const TextNode*>(n)->text);
      case PN_APPROX_TEXT: {
        // An approximate number such as 1.5e0 arrives as text, so it becomes a string literal
        // first and is then converted to a double.
        ExprNode* text = b_->new_string_literal(reinterpret_cast<const TextNode*>(n)->text);
        return b_->convert_to_type(text, TYPE_DOUBLE, false, 0);
      }
      case PN_NULL: {
        // A bare NULL has no type of its own and is given INT here. It needs finish_node like
        // other nodes, but only if it was created at all.
        ExprNode* null = b_->new_null(TYPE_INT);
        return null == nullptr ? nullptr : b_->finish_node(null);
      }
      case PN_PAREN:
        return build(reinterpret_cast<const OperatorNode*>(n)->operand[0]);
      case PN_NEGATE: {
        // Negation is built as a subtraction from zero: -7 becomes 0 - 7. The sign therefore goes
        // through the subtract operator's own type choice, and abs(-2.25) gets a decimal operand
        // rather than an integer one.
        ExprNode* zero = b_->new_literal_int(0, TYPE_INT, 0);
        ExprNode* value = build(reinterpret_cast<const OperatorNode*>(n)->operand[0]);
        if (!ok(zero) || !ok(value)) return nullptr;
        return b_->new_binary_operator(&g_op_subtract, zero, value);
      }
      case PN_CAST: {
        ExprNode* value = build(reinterpret_cast<const OperatorNode*>(n)->operand[0]);
        if (!ok(value)) return nullptr;
        // The type code is the low 14 bits of type_word; the two bits above them are masked off.
        const int code = n->type_word & 0x3FFF;
        TypeRef target{};
        val_init_type(&target, code, 0);
        // The parse node packs precision in the low byte and scale above it, so decimal(10, 2)
        // arrives as 0x020A and is repacked through type_param_decimal. Other types take a
        // non-zero parameter unchanged, and zero keeps what val_init_type set.
        if (code == TYPE_DECIMAL)
          target.param = type_param_decimal(n->type_param & 0xFF, n->type_param >> 8);
        else if (n->type_param != 0)
          target.param = n->type_param;
        return b_->convert_to_typeref(value, &target, 0, false);
      }
      case PN_NAME: {
        // A unit keyword as first argument: its code.
        auto* name = reinterpret_cast<const NameNode*>(n);
        // These tests have no tables, so a name is only meaningful as a date unit, as in
        // dateadd(day, ...). A name that is no unit gives null, and the whole call then fails to
        // build.
        const int32_t unit = keyword_argument_date_unit(uint16_t(name->column_handle));
        return unit != 0 ? b_->new_literal_int(unit, TYPE_INT, 0) : nullptr;
      }
      case PN_BUILTIN_CALL:
        return call(reinterpret_cast<const FunctionCallNode*>(n));
      case PN_LIST_FUNCTION:
        // A list function wraps the call that does the work, so only its operand is built.
        return build(reinterpret_cast<const OperatorNode*>(n)->operand[0]);
      default:
        ADD_FAILURE() << "no node for parse kind " << n->kind;
        return nullptr;
    }
  }

  // Failure has two forms, null and the context's error result; code that checks for null alone
  // would miss the second under a context that returns a real node.
  bool ok(const ExprNode* n) const { return n != nullptr && n != b_->error_result(); }

 private:
  // Builds the arguments from left to right and gives up at the first failure, leaving any pending
  // error for raised() to report. The function number and the operand types then let
  // bif_build_call choose the signature.
  ExprNode* call(const FunctionCallNode* c) {
    std::vector<ExprNode*> operands;
    bool distinct = false;
    for (const ListCell* cell = c->arguments; cell != nullptr; cell = cell->next) {
      auto* arg = static_cast<const ParseNode*>(cell->element);
      // DISTINCT wraps the argument it applies to; the wrapper is removed and passed on as one
      // flag for the whole call.
      if (arg->kind == PN_DISTINCT) {
        distinct = true;
        arg = reinterpret_cast<const OperatorNode*>(arg)->operand[0];
      }
      ExprNode* op = build(arg);
      if (!ok(op)) return nullptr;
      operands.push_back(op);
    }
    // For a call without arguments, such as pi(), the count is 0 and the operand pointer must not
    // be read.
    return bif_build_call(b_, c->function_number, operands.data(), uint32_t(operands.size()), distinct);
  }

  ExprBuilder* b_;
};

// What statement translation supplies: a statement, so constants fold and failures raise
// their errors; the task heap; aggregates stay where they were built.
class FunctionTestContext final : public ExprContext {
 public:
  void* statement() override { return this; }
  void* node_heap() override { return heap_current(); }
  void* stream_owner() override { return nullptr; }
  void register_column_node(ExprNode*) override {}
  ExprNode* register_aggregate(ExprNode* node) override { return node; }
  // With null as the error result, both kinds of failure that NodeBuilder::ok looks for become the
  // same here.
  ExprNode* error_result() override { return nullptr; }
  void* aux_object() override { return nullptr; }
  void release_nodes() override {}
  ExprNode* recycled_node(uint32_t) override { return nullptr; }
  void flags_changed(uint32_t) override {}
  ExprNode* finish_node(ExprNode* node) override { return node; }
};

// Accumulators run as the grouping code runs them over one group holding one row: the
// initialising call, then the row.
void accumulate_one_row(ExprNode* n) {
  // Descends first, because an aggregate can sit below other nodes: under the conversion to text
  // that evaluate() adds, or below AVG's division.
  for (uint32_t i = 0; i < n->operand_count; ++i) {
    ExprNode* op = expr_pair(n, i)->operand;
    if (op != nullptr) accumulate_one_row(op);
  }
  if ((n->flags & EXPR_AGGREGATE) == 0) return;
  n->type.descriptor->reset_value(n, 0);
  // Clearing the evaluated flag makes the node count as not yet computed, and the call below is
  // the initialising one.
  n->flags &= ~EXPR_EVALUATED;
  n->routine(n);
  // count(*) has no operand and so no value that could be null; its row is counted
  // unconditionally.
  ExprNode* value = n->operand_count > 0 ? expr_pair(n, 0)->operand : nullptr;
  if (value != nullptr) expr_evaluate(value);
  // A null operand does not reach the step routine, so an aggregate over it keeps its initial
  // value. The list routine is the exception and gets the row either way.
  if (value == nullptr || (value->flags & EXPR_NULL) == 0 || n->routine == bif_list_step) n->routine(n);
}

// Frees a built tree whose nodes may be shared (AVG's SUM and COUNT read one operand): each
// node once, operands first, with its value.
void collect_nodes(ExprNode* n, std::vector<ExprNode*>* order, std::set<ExprNode*>* seen) {
  // The set stops a shared operand from being listed, and later freed, a second time.
  if (n == nullptr || !seen->insert(n).second) return;
  for (uint32_t i = 0; i < n->operand_count; ++i) collect_nodes(expr_pair(n, i)->operand, order, seen);
  // Added after its operands, which gives free_built the operands-first order it depends on.
  order->push_back(n);
}
void free_built(ExprNode* root) {
  std::vector<ExprNode*> order;
  std::set<ExprNode*> seen;
  collect_nodes(root, &order, &seen);
  for (ExprNode* n : order) {
    // The value goes before the node, and only when the node owns it; a borrowed value belongs to
    // something else.
    if ((n->flags & EXPR_OWNS_VALUE) != 0 && n->type.descriptor != nullptr) n->type.descriptor->release_value(n);
    // The operands stand earlier in the list and are already freed. With the count at 0,
    // expr_free_tree does not follow pointers to them.
    n->operand_count = 0;
    expr_free_tree(n);
  }
}

// Carries one expression through the whole path: parse_item makes the parse tree, NodeBuilder
// turns it into expression nodes, and evaluate runs those and renders the result as text. Parse
// nodes live in nodes_ until tear-down, while built nodes are freed by free_built.
class FunctionResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    type_register_builtins();
    // The parser reads this global while resolving names, so it has to be set before the first
    // parse. Tear-down sets it back to null because functions_ dies with the fixture.
    g_sql_value_service = &functions_;
    nodes_ = conn_new_tree_allocator();
    err_clear();
  }
  void TearDown() override {
    // Parse trees from every parse_item call in a test share this allocator, so an item stays
    // valid across later parses until here.
    conn_destroy_tree_allocator(nodes_);
    g_sql_value_service = nullptr;
    err_clear();
  }

  // The first select item of "select <expression>", or null with the parse error recorded.
  const ParseNode* parse_item(const std::string& expression, std::string* error) {
    ParseOptions options = test_options();
    ValueBuffer* text = test_text_buffer("select " + expression);
    ValueStreamObject source;
    source.attach(text);
    vbuf_release(text);
    char message[128] = {};
    SqlStatusRecord status{ERR_SUCCESS, 0, 0, sizeof message, message};
    StatementRecord* tree = nullptr;
    parse_statement(&source, test_ascii_classifier(), nodes_, nodes_, nullptr, nullptr, &options, &status, &tree,
                    PARSE_MODE_STATEMENTS);
    // Any row other than success counts as an error here, a warning with a usable tree included.
    if (status.row != ERR_SUCCESS || tree == nullptr) {
      *error = "parse error " + std::to_string(status.row) + ": " + message;
      return nullptr;
    }
    auto* q = static_cast<QuerySpecNode*>(tree->detail);
    auto* item = static_cast<const ParseNode*>(q->select_list->element);
    // The select list may hold the expression inside a select-item node or directly; both forms
    // come back as the bare expression.
    return item->kind == PN_SELECT_ITEM ? reinterpret_cast<const OperatorNode*>(item)->operand[0] : item;
  }

  // "f(args)" parsed, built, resolved and evaluated: the value as text ("NULL", or
  // "error <n>" when building or evaluating raised error n); `number` gets the function
  // number of the outermost call.
  std::string evaluate(const std::string& expression, int* number = nullptr) {
    std::string error;
    const ParseNode* item = parse_item(expression, &error);
    // Parse failures come back as ordinary text beginning with "parse error", which the tests
    // search for.
    if (item == nullptr) return error;
    // COALESCE reads as a list function over its call.
    if (item->kind == PN_LIST_FUNCTION) item = reinterpret_cast<const OperatorNode*>(item)->operand[0];
    if (item->kind != PN_BUILTIN_CALL) return "not a built-in call";
    // Stored before the build, so a function that resolves but refuses to build or run, such as
    // digits(1) with error 413, still counts as resolved.
    if (number != nullptr) *number = reinterpret_cast<const FunctionCallNode*>(item)->function_number;
    ExprBuilder* b = &builder_;
    NodeBuilder builder(b);
    ExprNode* node = builder.build(item);
    // The parse succeeded, so a failure here either left an engine error, which raised() turns
    // into "error <n>", or left none and reads "no node (build)".
    if (!builder.ok(node)) return raised("build");
    const int cls = node->type.descriptor != nullptr ? int(node->type.descriptor->class_flags()) : 0;
    const int base = node->type.descriptor != nullptr ? node->type.descriptor->base_code() : 0;
    // Taken from the original result type, before a conversion can hide it; it decides whether the
    // bytes are printed as hexadecimal.
    const bool binary = base == TYPE_BINARY;
    ExprNode* shown = node;
    if ((cls & TYPE_CLASS_STRING) == 0) {
      // Numbers and dates are converted by the engine itself, so the comparison also covers its
      // text format. The conversion node becomes the new root and owns the path to the original
      // node.
      shown = b->convert_to_type(node, TYPE_LONG_VARCHAR, false, 0);
      if (!builder.ok(shown)) return raised("to text");
    }
    // Aggregates must have seen their row before the root is evaluated, otherwise the evaluation
    // would read an accumulator that was never initialised.
    accumulate_one_row(shown);
    expr_evaluate(shown);
    std::string out;
    // An error takes precedence over the null flag and the value, since neither means anything
    // after a failed evaluation.
    if (err_pending()) {
      out = raised("evaluation");
    } else if ((shown->flags & EXPR_NULL) != 0) {
      out = "NULL";
    } else {
      auto* buffer = static_cast<ValueBufferCore*>(shown->value.ptr);
      // A null buffer is treated as an empty string, distinct from SQL NULL, which was handled
      // above.
      std::string bytes(buffer != nullptr ? buffer->length : 0, '\0');
      if (buffer != nullptr) buffer->copy_out(bytes.data(), buffer->length);
      out = binary ? hex_of(bytes) : bytes;
    }
    // The text has been copied into out, so the buffers can go. Freeing starts at shown, which
    // also reaches node when a conversion was added on top.
    free_built(shown);
    return out;
  }

  // Reads the pending error and clears it, so one failing call cannot colour the next. Without a
  // pending error the text is "no node (...)", which the tests treat as a defect: a build may fail
  // only with a reason.
  std::string raised(const char* where) {
    const uint32_t code = err_pending() ? err_current_number() : 0;
    err_clear();
    return code != 0 ? "error " + std::to_string(code) : std::string("no node (") + where + ")";
  }

  CatalogueFunctions functions_;
  HeapAllocatorObject* nodes_ = nullptr;
  FunctionTestContext context_;
  // Takes the address of context_, which is declared above it and so is constructed earlier and
  // destroyed later.
  ExprBuilder builder_{&context_};
};

std::string oracle_path() {
  std::string here = __FILE__;
  // Finds the script beside this source file. For a path without a slash, find_last_of gives npos,
  // and npos + 1 wraps to 0, so the bare script name is left.
  return here.substr(0, here.find_last_of('/') + 1) + "function_oracle.py";
}

// SQLite's answers to the expressions, one line each.
std::vector<std::string> sqlite_answers(const std::vector<std::string>& expressions) {
  char path[] = "/tmp/rowan_functions_XXXXXX";
  // mkstemp replaces the X's in path with a unique name and opens the file, so parallel test runs
  // do not share it.
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  for (const auto& e : expressions) std::fprintf(f, "%s\n", e.c_str());
  // Closing flushes the buffered lines and must happen before the script starts reading. It also
  // closes fd, which the stream took over.
  std::fclose(f);
  const std::string command = "python3 '" + oracle_path() + "' < " + path;
  std::vector<std::string> out;
  FILE* p = popen(command.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char line[4096];
  // One fgets call returns at most 4095 characters. A longer answer would arrive as two entries,
  // and the caller's comparison of counts would then fail.
  while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    // The last line may lack a newline, so it is removed only when present.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  if (p != nullptr) pclose(p);
  // pclose has waited for the script to end, so the input file is no longer needed.
  std::remove(path);
  return out;
}

// Numbers compare by value (the engine's double text and SQLite's differ in digits).
bool same_value(const std::string& got, const std::string& want) {
  // Identical text settles non-numeric answers and most integers without any parsing.
  if (got == want) return true;
  char* end1 = nullptr;
  char* end2 = nullptr;
  const double a = std::strtod(got.c_str(), &end1);
  const double b = std::strtod(want.c_str(), &end2);
  // Both texts must be numbers to the last character, so "3x" never equals "3". Empty texts are
  // excluded by name because strtod reads them as 0 with nothing left over, which would make an
  // empty answer equal to "0".
  if (got.empty() || want.empty() || *end1 != '\0' || *end2 != '\0') return false;
  // The tolerance is relative above 1 and absolute below: for 1024 it is about 0.000001, for 0.5
  // it is 0.000000001.
  return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b));
}

// A SQLite call takes precedence over the expected text. With both null, the test only requires
// that the call parses and builds or raises an engine error.
struct Case {
  const char* rowan;   // the call in Rowan's SQL
  const char* sqlite;  // the same call for SQLite, or null
  const char* want;    // the expected text when SQLite has no such function
};

// Every SQL-callable function at least once. Functions whose value comes from a service the
// SQL tests run without (databases, connections, events, plans, statistics) answer what the
// function's definition gives when that service has nothing: NULL, or error 291 where the
// service is not installed at all (their values are tested in the values suite).
const Case kCases[] = {
    // aggregates over a group of one row
    {"count(*)", nullptr, "1"},
    {"count(7)", nullptr, "1"},
    {"sum(5)", "sum(5)", nullptr},
    {"sum(2.5)", "sum(2.5)", nullptr},
    {"avg(4)", "avg(4)", nullptr},
    {"max('b')", "max('b')", nullptr},
    {"min(3)", "min(3)", nullptr},
    {"list('a')", "group_concat('a')", nullptr},
    {"list('a', ';')", "group_concat('a', ';')", nullptr},
    // value choice
    {"coalesce(null, 2, 3)", "coalesce(null, 2, 3)", nullptr},
    {"ifnull(0, 'x', 'y')", nullptr, "y"},
    {"ifnull(1, 'x', 'y')", nullptr, "y"},
    {"ifnull(null, 'x', 'y')", nullptr, "x"},
    {"ifnull(null, 5)", "ifnull(null, 5)", nullptr},
    {"ifnull(4, 5)", "ifnull(4, 5)", nullptr},
    {"nullif(1, 1)", "nullif(1, 1)", nullptr},
    {"nullif(1, 2)", "nullif(1, 2)", nullptr},
    {"greatest(3, 9, 4)", "max(3, 9, 4)", nullptr},
    {"least(3, 9, 4)", "min(3, 9, 4)", nullptr},
    {"iif(1, 'x', 'y')", "iif(1, 'x', 'y')", nullptr},
    {"iif(null, 'x', 'y')", nullptr, "NULL"},
    {"iif_else(null, 'x', 'y')", nullptr, "y"},
    {"iif_else(1, 'x', 'y')", nullptr, "x"},
    {"argn(2, 'a', 'b', 'c')", nullptr, "b"},
    {"argn(4, 'a', 'b', 'c')", nullptr, "NULL"},
    {"last_of(1, 2, 3)", nullptr, "3"},
    // strings
    {"substr('abcdef', 2, 3)", "substr('abcdef', 2, 3)", nullptr},
    {"substring('abcdef', 3)", "substr('abcdef', 3)", nullptr},
    {"byte_substr('abcdef', 2, 2)", nullptr, "6263"},
    {"length('hello')", "length('hello')", nullptr},
    {"char_length('hi')", "length('hi')", nullptr},
    {"byte_length('hello')", "length(cast('hello' as blob))", nullptr},
    {"char_count('abc')", nullptr, "3"},
    {"similar('abc', 'abc')", nullptr, "100"},
    {"soundex('Robert')", nullptr, "30962"},  // r, 1, 6, 3
    {"difference('Robert', 'Rupert')", nullptr, "4"},
    {"compare_collated('a', 'b')", nullptr, "-1"},
    {"ascii('A')", "unicode('A')", nullptr},
    {"char(66)", "char(66)", nullptr},
    {"char(256)", nullptr, "NULL"},
    {"insertstr(2, 'abcd', 'XY')", nullptr, "abXYcd"},
    {"left('abcdef', 2)", "substr('abcdef', 1, 2)", nullptr},
    {"right('abcdef', 2)", "substr('abcdef', -2)", nullptr},
    {"ltrim('  a ')", "ltrim('  a ')", nullptr},
    {"rtrim(' a  ')", "rtrim(' a  ')", nullptr},
    {"trim('  a  ')", "trim('  a  ')", nullptr},
    {"repeat('ab', 3)", nullptr, "ababab"},
    {"space(3)", nullptr, "   "},
    {"upper('abC')", "upper('abC')", nullptr},
    {"ucase('x')", "upper('x')", nullptr},
    {"lower('ABc')", "lower('ABc')", nullptr},
    {"lcase('X')", "lower('X')", nullptr},
    {"locate('hello', 'l')", "instr('hello', 'l')", nullptr},
    {"locate('hello', 'l', 4)", nullptr, "4"},
    {"position('ll', 'hello')", "instr('hello', 'll')", nullptr},
    {"patindex('%l%', 'hello')", nullptr, "3"},
    {"replace('banana', 'an', 'AN')", "replace('banana', 'an', 'AN')", nullptr},
    {"error_message(-100000)", nullptr, "NULL"},
    {"csconvert('abc', 'no such charset')", nullptr, "error 291"},
    // numbers
    {"mod(-7, 2)", "-7 % 2", nullptr},
    {"mod(7, 0)", nullptr, "NULL"},
    {"mod(7.5, 2)", nullptr, "1.5"},
    {"abs(-3)", "abs(-3)", nullptr},
    {"abs(-2.25)", "abs(-2.25)", nullptr},
    {"abs(-1.5e0)", "abs(-1.5e0)", nullptr},
    {"sign(-3)", "sign(-3)", nullptr},
    {"sign(-0.5)", "sign(-0.5)", nullptr},
    {"sign(2e0)", "sign(2e0)", nullptr},
    {"acos(0.5)", "acos(0.5)", nullptr},
    {"asin(0.5)", "asin(0.5)", nullptr},
    {"atan(1)", "atan(1)", nullptr},
    {"atan2(1, 2)", "atan2(1, 2)", nullptr},
    {"cos(1)", "cos(1)", nullptr},
    {"cot(1)", "1.0 / tan(1)", nullptr},
    {"exp(1)", "exp(1)", nullptr},
    {"log(2)", "ln(2)", nullptr},
    {"log(0)", nullptr, "NULL"},
    {"log10(1000)", "log10(1000)", nullptr},
    {"sin(1)", "sin(1)", nullptr},
    {"sqrt(16)", "sqrt(16)", nullptr},
    {"sqrt(-1)", nullptr, "NULL"},
    {"tan(1)", "tan(1)", nullptr},
    {"ceiling(1.2)", "ceiling(1.2)", nullptr},
    {"ceil(-1.2)", "ceil(-1.2)", nullptr},
    {"floor(-1.2)", "floor(-1.2)", nullptr},
    {"power(2, 10)", "power(2, 10)", nullptr},
    {"pi()", "pi()", nullptr},
    {"degrees(1)", "degrees(1)", nullptr},
    {"radians(180)", "radians(180)", nullptr},
    {"digits(1)", nullptr, "error 413"},
    {"graphic(1)", nullptr, "error 413"},
    {"vargraphic(1)", nullptr, "error 413"},
    {"dbclob(1)", nullptr, "error 413"},
    {"blob(1)", nullptr, "error 413"},
    {"clob(1)", nullptr, "error 413"},
    {"translate(1)", nullptr, "error 413"},
    // dates and times
    {"ymd(2004, 3, 15)", nullptr, "2004-03-15"},
    {"date('2004-03-15 10:11:12')", nullptr, "2004-03-15"},
    {"years('2004-03-15')", nullptr, "2004"},
    {"years('2000-01-01', '2004-03-15')", nullptr, "4"},
    {"years(cast('2004-03-15' as date), 2)", nullptr, "2006-03-15 00:00:00.000000"},
    {"months('2004-03-15')", nullptr, "24050"},
    {"months('2004-01-15', '2004-03-15')", nullptr, "2"},
    {"months(cast('2004-01-31' as date), 1)", nullptr, "2004-02-29 00:00:00.000000"},
    {"weeks('2004-03-01', '2004-03-15')", nullptr, "2"},
    {"weeks(cast('2004-03-01' as date), 2)", nullptr, "2004-03-15 00:00:00.000000"},
    {"days('2004-03-01', '2004-03-15')", "julianday('2004-03-15') - julianday('2004-03-01')", nullptr},
    {"days(cast('2004-03-01' as date), 14)", nullptr, "2004-03-15 00:00:00.000000"},
    {"hours('2004-03-15 01:00', '2004-03-15 05:30')", nullptr, "4"},
    {"minutes('2004-03-15 01:00', '2004-03-15 01:30')", nullptr, "30"},
    {"seconds('2004-03-15 01:00', '2004-03-15 01:01:05')", nullptr, "65"},
    {"second('2004-03-15 01:02:03')", nullptr, "3"},
    {"minute('2004-03-15 01:02:03')", nullptr, "2"},
    {"hour('2004-03-15 01:02:03')", nullptr, "1"},
    {"day('2004-03-15')", nullptr, "15"},
    {"month('2004-03-15')", nullptr, "3"},
    {"year('2004-03-15')", nullptr, "2004"},
    {"dow('2004-03-15')", "strftime('%w', '2004-03-15') + 1", nullptr},
    {"quarter('2004-10-02')", nullptr, "4"},
    {"dateadd(day, 3, '2004-03-15')", nullptr, "2004-03-18 00:00:00.000000"},
    {"datediff(day, '2004-03-15', '2004-03-18')", nullptr, "3"},
    {"datepart(month, '2004-03-15')", nullptr, "3"},
    {"datename(month, '2004-03-15')", nullptr, "March"},
    {"dayname('2004-03-15')", nullptr, "Monday"},
    {"monthname('2004-03-15')", nullptr, "March"},
    {"same_millisecond('2004-03-15 01:02:03.1234', '2004-03-15 01:02:03.1239')", nullptr, "1"},
    {"dateformat('2004-03-15', 'yyyy/mm/dd')", nullptr, "2004/03/15"},
    {"hextoint('ff')", nullptr, "255"},
    {"inttohex(255)", nullptr, "000000ff"},
    {"today()", nullptr, nullptr},
    {"now()", nullptr, nullptr},
    {"utc_now()", nullptr, nullptr},
    {"rand(1)", nullptr, nullptr},
    // system, properties and statistics
    {"db_property(116)", nullptr, "NULL"},
    {"db_name()", nullptr, "NULL"},
    {"db_id('nothing')", nullptr, "error 291"},
    {"next_database(0)", nullptr, "error 291"},
    {"db_name_by_number('x', 0)", nullptr, "error 291"},
    {"property_name(0)", nullptr, nullptr},
    {"property_description(0)", nullptr, nullptr},
    {"property_number('no such property')", nullptr, "error 291"},
    {"connection_property(0, 0)", nullptr, "NULL"},
    {"event_parameter('EventName')", nullptr, "NULL"},
    {"event_parameter_number('EventName')", nullptr, "NULL"},
    {"event_parameter_name(99)", nullptr, "NULL"},
    {"property(141)", nullptr, "400"},
    {"named_value('no such name')", nullptr, "NULL"},
    {"user_name()", nullptr, "NULL"},
    {"user_id()", nullptr, "NULL"},
    {"object_id('nobody.nothing')", nullptr, nullptr},
    {"message_text(5015)", nullptr, nullptr},
    {"str(3.26e0, 6, 1)", "printf('%6.1f', 3.26)", nullptr},
    {"stuff('abcdef', 2, 3, 'XY')", nullptr, "aXYef"},
    {"sortkey('a')", nullptr, nullptr},
    {"compare('a', 'b')", nullptr, nullptr},
    {"isdate('2004-02-30')", nullptr, "0"},
    {"isdate('2004-02-29')", nullptr, "1"},
    {"isnumeric('12.5 ')", nullptr, "1"},
    {"isnumeric('x')", nullptr, "0"},
    {"list_position(3, 1, 3, 5)", nullptr, "2"},
    {"plan_explain_tree('select 1')", nullptr, nullptr},
    {"plan_explain_1('select 1')", nullptr, nullptr},
    {"plan_explain_2('select 1')", nullptr, nullptr},
    {"plan_explain_4('select 1')", nullptr, nullptr},
    {"plan_explain_17('select 1')", nullptr, nullptr},
    {"plan_explain_33('select 1')", nullptr, nullptr},
    {"plan_explain_65('select 1')", nullptr, nullptr},
    {"estimate(1)", nullptr, "NULL"},
    {"estimate_source(1)", nullptr, "NULL"},
    {"index_estimate(1)", nullptr, "NULL"},
    {"long_value_locator(1)", nullptr, "NULL"},
    {"textptr(1)", nullptr, "NULL"},
    {"statement_report('select 1')", nullptr, nullptr},
    {"qualify_statement('select 1')", nullptr, nullptr},
    {"statement_text('select 1')", nullptr, nullptr},
    {"statement_text_second_dialect('select 1')", nullptr, nullptr},
};

TEST_F(FunctionResolutionTest, EveryBuiltinFunctionResolvesFromSqlAndEvaluates) {
  // All SQLite expressions go to the script in one batch, in table order, so Python starts once.
  std::vector<std::string> oracle_input;
  for (const Case& c : kCases)
    if (c.sqlite != nullptr) oracle_input.push_back(c.sqlite);
  const std::vector<std::string> oracle = sqlite_answers(oracle_input);
  // Answers are matched to cases by position, so a single missing line would shift every later
  // comparison; the test stops here instead.
  ASSERT_EQ(oracle.size(), oracle_input.size()) << "the SQLite oracle did not answer every expression";

  std::set<int> resolved;
  size_t next_oracle = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rowan);
    int number = -1;
    const std::string got = evaluate(c.rowan, &number);
    // The number stays -1 when the text did not parse to a built-in call, and such a case does not
    // count as coverage.
    if (number >= 0) resolved.insert(number);
    if (c.sqlite != nullptr) {
      // The index moves only for cases that have a SQLite call, which keeps it in step with
      // oracle_input.
      const std::string& want = oracle[next_oracle++];
      EXPECT_TRUE(same_value(got, want)) << "got " << got << ", SQLite " << want;
    } else if (c.want != nullptr) {
      EXPECT_EQ(got, c.want);
    } else {
      // A value that depends on the clock, the generator or a service: it resolves and
      // evaluates to something other than a build failure.
      EXPECT_EQ(got.find("no node"), std::string::npos) << got;
      // A result of the form "error <n>" passes both searches, so an engine error is accepted for
      // these cases.
      EXPECT_EQ(got.find("parse error"), std::string::npos) << got;
    }
  }
  // Adding a row to the catalogue without adding a case fails here. Only the outermost call of a
  // case counts, so a function used merely as an argument would still be reported.
  for (size_t i = 0; i < bif_function_count(); ++i) {
    const BuiltinFunctionSpec& f = g_builtin_functions[i];
    if ((f.flags & BIF_INTERNAL) != 0) continue;
    EXPECT_TRUE(resolved.count(int(i)) != 0) << f.name << " has no case";
  }
}

// Every function at every argument count it allows (up to four) over integers, texts and
// NULLs either resolves and evaluates or fails with an error: never a crash, never a node
// left half-built (the sanitizer build runs this too).
TEST_F(FunctionResolutionTest, EveryArgumentCountAndKindEvaluatesOrFailsCleanly) {
  // One literal each for an integer, a text that also reads as a date, NULL and a decimal. All
  // arguments of a call use the same kind.
  const char* const kinds[] = {"7", "'2004-03-15'", "null", "2.5"};
  int calls = 0;
  for (size_t i = 0; i < bif_function_count(); ++i) {
    const BuiltinFunctionSpec& f = g_builtin_functions[i];
    if ((f.flags & BIF_INTERNAL) != 0) continue;
    // Tries at most three counts above the minimum. A minimum of 1 and a maximum of 2 give 1 and
    // 2; a minimum of 1 without a limit gives 1 to 4.
    const int32_t top = f.max_args == BIF_NO_LIMIT ? f.min_args + 3 : std::min(f.max_args, f.min_args + 3);
    for (int32_t n = f.min_args; n <= top; ++n) {
      for (const char* kind : kinds) {
        std::string call = std::string(f.name) + "(";
        for (int32_t a = 0; a < n; ++a) {
          if (a != 0) call += ", ";
          // A keyword-first function gets a date unit in first place and the literal everywhere
          // else, as in f(day, 7, 7); a literal there would not name a unit.
          call += a == 0 && (f.flags & BIF_KEYWORD_FIRST) != 0 ? "day" : kind;
        }
        call += ")";
        SCOPED_TRACE(call);
        const std::string got = evaluate(call);
        // Type mismatches are expected among these combinations. They must surface as "error <n>";
        // a build that fails without an error shows up as "no node".
        EXPECT_EQ(got.find("no node"), std::string::npos) << got;
        EXPECT_EQ(got.find("parse error"), std::string::npos) << got;
        err_clear();
        ++calls;
      }
    }
  }
  // Guards against loops that ran over almost nothing, for instance if most rows were taken as
  // internal.
  EXPECT_GT(calls, 500);
}

TEST_F(FunctionResolutionTest, ArgumentCountsAndUnknownNamesAreRefusedByTheParser) {
  std::string error;
  EXPECT_EQ(parse_item("substr('a')", &error), nullptr);
  // The status row is part of the error text, so searching for the number identifies the error
  // without depending on the wording of the message.
  EXPECT_NE(error.find(std::to_string(ERR_WRONG_ARGUMENT_COUNT)), std::string::npos) << error;
  EXPECT_EQ(parse_item("no_such_function(1)", &error), nullptr);
  EXPECT_NE(error.find(std::to_string(ERR_FUNCTION_NOT_FOUND)), std::string::npos) << error;
  // Internal rows have no SQL name.
  EXPECT_EQ(bif_find_function("<if>"), nullptr);
  // The catalogue's own search finds the upper-case spelling as well as the lower-case one the
  // cases use, with no collation involved.
  EXPECT_NE(bif_find_function("SUBSTR"), nullptr);
}

// Checks only the type of the built node and evaluates nothing, so a wrong signature shows even
// where the printed value would look the same.
TEST_F(FunctionResolutionTest, OperandTypesChooseTheSignature) {
  // ABS keeps its operand's representation; SUM of an integer stays integer and of a
  // decimal widens the precision by eight digits; AVG of an integer divides decimals.
  struct Typed {
    const char* call;
    int type_code;
  } typed[] = {
      {"abs(-3)", TYPE_INT}, {"abs(cast(-1.5 as double))", TYPE_DOUBLE}, {"abs(-2.25)", TYPE_DECIMAL},
      {"sum(5)", TYPE_INT},  {"sum(2.5)", TYPE_DECIMAL},   {"avg(4)", TYPE_DECIMAL},
      {"mod(7, 2)", TYPE_INT}, {"length('x')", TYPE_INT}, {"now()", TYPE_TIMESTAMP},
  };
  for (const Typed& t : typed) {
    SCOPED_TRACE(t.call);
    std::string error;
    const ParseNode* item = parse_item(t.call, &error);
    // Stops the test, because the builder would turn a null item into a null node and hide the
    // parse error.
    ASSERT_NE(item, nullptr) << error;
    NodeBuilder builder(&builder_);
    ExprNode* node = builder.build(item);
    ASSERT_TRUE(builder.ok(node));
    EXPECT_EQ(node->type.descriptor->type_code(), t.type_code);
    // Nothing was evaluated, but the tree still has to be freed here; the parse allocator does not
    // hold it.
    free_built(node);
  }
}

// Every evaluation routine of the built-in functions, by its declared name.
struct Routine {
  // Compared with the names read from the headers, while the pointer below is compared with the
  // signature tables.
  const char* name;
  ExprRoutine routine;
};
// Produces the text and the function pointer from one token, so the two cannot drift apart.
#define R(name) {#name, name}
// A name read from a header cannot be turned into a function pointer at run time, so this list
// links the two. A new routine declared in one of the scanned headers must be added here as well
// as to a signature table.
const Routine kRoutines[] = {
    R(bif_abs_decimal), R(bif_abs_double), R(bif_abs_int16), R(bif_abs_int32), R(bif_abs_real), R(bif_acos),
    R(bif_add_months), R(bif_add_weeks), R(bif_add_years), R(bif_argn), R(bif_ascii), R(bif_asin), R(bif_atan),
    R(bif_atan2), R(bif_byte_length), R(bif_ceiling), R(bif_char), R(bif_char_count_collated), R(bif_char_length),
    R(bif_charset_convert), R(bif_coalesce), R(bif_compare_collated), R(bif_compare_sort_keys),
    R(bif_connection_property), R(bif_cos), R(bif_cot), R(bif_count_step), R(bif_date_add_unit),
    R(bif_date_diff_unit), R(bif_date_format), R(bif_date_name), R(bif_date_of), R(bif_date_part), R(bif_day_name),
    R(bif_day_of), R(bif_days), R(bif_db_name_by_number), R(bif_db_number), R(bif_db_property),
    R(bif_db_property_116), R(bif_degrees), R(bif_error_text), R(bif_error_text_by_state), R(bif_estimate),
    R(bif_estimate_12), R(bif_estimate_16), R(bif_eval_case), R(bif_eval_db_field), R(bif_eval_if), R(bif_eval_like),
    R(bif_eval_like_lower_bound), R(bif_eval_like_pattern_code), R(bif_eval_like_pattern_code_stripped),
    R(bif_eval_like_upper_bound), R(bif_eval_nothing), R(bif_eval_pass_through), R(bif_eval_pass_through_alt),
    R(bif_eval_plan_counter), R(bif_eval_plan_value), R(bif_eval_row_hash), R(bif_eval_row_position),
    R(bif_event_parameter), R(bif_event_parameter_name), R(bif_event_parameter_number), R(bif_exp), R(bif_floor),
    R(bif_greatest), R(bif_hex_to_int), R(bif_hour_of), R(bif_hours), R(bif_if_value), R(bif_if_value_reversed), R(bif_ifnull),
    R(bif_insert_string), R(bif_int_to_hex), R(bif_is_date), R(bif_is_numeric), R(bif_last_of), R(bif_least),
    R(bif_left), R(bif_list_position), R(bif_list_step), R(bif_locate), R(bif_log), R(bif_log10),
    R(bif_long_value_locator), R(bif_lower), R(bif_ltrim), R(bif_max_step), R(bif_message_text), R(bif_min_step),
    R(bif_minute_of), R(bif_minutes), R(bif_mod_decimal), R(bif_mod_int16), R(bif_mod_int32), R(bif_month_name),
    R(bif_month_of), R(bif_months), R(bif_named_value), R(bif_next_database), R(bif_not_supported_1),
    R(bif_not_supported_2), R(bif_not_supported_3), R(bif_not_supported_4), R(bif_not_supported_5),
    R(bif_not_supported_6), R(bif_not_supported_7), R(bif_now), R(bif_nullif), R(bif_object_id), R(bif_on_base_stack),
    R(bif_pattern_index), R(bif_pi), R(bif_plan_call_a), R(bif_plan_call_b), R(bif_plan_call_c), R(bif_plan_explain_1),
    R(bif_plan_explain_17), R(bif_plan_explain_2), R(bif_plan_explain_33), R(bif_plan_explain_4),
    R(bif_plan_explain_65), R(bif_plan_explain_tree), R(bif_plan_subquery), R(bif_position), R(bif_power),
    R(bif_procedure_value), R(bif_property_description), R(bif_property_name), R(bif_property_number),
    R(bif_quarter), R(bif_radians), R(bif_rand), R(bif_repeat), R(bif_replace), R(bif_right), R(bif_rtrim),
    R(bif_same_millisecond), R(bif_second_of), R(bif_seconds), R(bif_server_property), R(bif_sign_decimal),
    R(bif_sign_double), R(bif_sign_int32), R(bif_similarity), R(bif_sin), R(bif_sort_key), R(bif_soundex), R(bif_soundex_difference), R(bif_space), R(bif_sqrt),
    R(bif_statement_report), R(bif_str), R(bif_stuff), R(bif_substr_bytes), R(bif_substr_chars),
    R(bif_sum_decimal_step), R(bif_sum_double_step), R(bif_sum_int32_step), R(bif_tan), R(bif_today), R(bif_trim),
    R(bif_upper), R(bif_user_id), R(bif_user_name), R(bif_utc_now), R(bif_weekday_of), R(bif_weeks), R(bif_year_of),
    R(bif_years), R(bif_ymd),
};
#undef R

// The names of the evaluation routines the values headers declare ("void bif_x(ExprNode*").
std::set<std::string> declared_routines() {
  std::string here = __FILE__;
  // The source root is whatever stands before the first "/tests/" in this file's path. If the path
  // has no such part, the headers are not found and the check on each stream below reports it.
  const std::string values = here.substr(0, here.find("/tests/")) + "/src/values/";
  std::set<std::string> names;
  // Matches a declaration that starts its line, fits on that line and calls its parameter "node".
  // A routine declared in another layout goes unnoticed, so new ones should keep this form.
  const std::regex declaration(R"(^void (bif_[a-z0-9_]+)\(ExprNode\* node\);)");
  for (const char* header : {"aggregate_functions.h", "date_functions.h", "string_functions.h",
                             "numeric_functions.h", "system_functions.h", "like_pattern.h"}) {
    std::ifstream in(values + header);
    EXPECT_TRUE(in.good()) << header;
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
      if (std::regex_search(line, m, declaration)) names.insert(m[1]);
  }
  return names;
}

TEST(FunctionCatalogue, EveryRoutineHasASignatureRow) {
  std::set<std::string> listed;
  for (const Routine& r : kRoutines) listed.insert(r.name);
  // The check runs in two stages: every declared name must be in kRoutines, then every pointer in
  // kRoutines must be in some table.
  const std::set<std::string> declared = declared_routines();
  // If the pattern stopped matching, the set would be empty and the loop below would pass without
  // checking anything; this minimum prevents that.
  EXPECT_GT(declared.size(), 150u);
  for (const std::string& name : declared) EXPECT_TRUE(listed.count(name) != 0) << name << " is missing from kRoutines";

  // Collected from internal rows too, since many routines are reached only through those. The
  // entry marked SIG_END ends each table and its routine is not included.
  std::set<ExprRoutine> in_tables;
  for (size_t i = 0; i < bif_function_count(); ++i)
    for (const SignatureEntry* e = g_builtin_functions[i].table; e->later != SIG_END; ++e) in_tables.insert(e->routine);
  // Gathers all gaps first, so that one failure message names each of them.
  std::vector<std::string> missing;
  for (const Routine& r : kRoutines)
    if (in_tables.count(r.routine) == 0) missing.push_back(r.name);
  EXPECT_TRUE(missing.empty()) << "routines without a signature row: " << ::testing::PrintToString(missing);
}

TEST(FunctionCatalogue, NamesAreUniqueAndTablesEnd) {
  std::set<std::string> names;
  for (size_t i = 0; i < bif_function_count(); ++i) {
    const BuiltinFunctionSpec& f = g_builtin_functions[i];
    // insert reports false in second when the name is already there, which exposes a duplicate;
    // name lookup could not tell two such rows apart.
    EXPECT_TRUE(names.insert(f.name).second) << f.name;
    // For a row without an upper limit this also requires BIF_NO_LIMIT to compare as no smaller
    // than the minimum.
    EXPECT_LE(f.min_args, f.max_args) << f.name;
    size_t entries = 0;
    for (const SignatureEntry* e = f.table; e->later != SIG_END; ++e) {
      EXPECT_NE(e->hook, nullptr) << f.name;  // an entry without a hook would match nothing
      // Allows up to 19 entries. A table that lacks its end mark stops the test here instead of
      // letting the loop run on through unrelated memory.
      ASSERT_LT(++entries, 20u) << f.name << ": table without an end";
    }
    // A table that starts with its end mark would leave the function without any signature to
    // choose.
    EXPECT_GT(entries, 0u) << f.name;
  }
}

}  // namespace function_resolution_test
