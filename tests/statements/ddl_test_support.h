// CREATE TABLE and CREATE INDEX through SQL text on a real database file: statements parsed
// by the SQL front end (an ASCII classifier, the format-41 parse options) and handed to the
// executors, and the catalog rows they wrote read back as text.
#pragma once

#include <strings.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "statements_test_support.h"

#include "catalog/catalog_store.h"
#include "catalog/system_tables.h"
#include "catalog/table_row_access.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "host/engine_startup.h"
#include "runtime/component_host.h"
#include "sql/keywords.h"
#include "sql/parse_nodes.h"
#include "sql/parse_options.h"
#include "sql/parser.h"
#include "sql/sql_component.h"
#include "values/table_cursor_services.h"
#include "values/value_buffer.h"

namespace ddl_test {

using namespace statements_test;

// A node allocator that owns every block it hands out: the tree goes with the allocator.
class TreeHeap final : public HeapAllocatorObject {
 public:
  void* alloc(size_t size, uint32_t) override {
    void* p = std::calloc(1, size == 0 ? 1 : size);
    blocks_.push_back(p);
    return p;
  }
  void free(void*) override {}
  void* realloc(void* block, size_t size) override {
    void* p = std::realloc(block, size);
    for (void*& b : blocks_) {
      if (b == block) b = p;
    }
    return p;
  }
  ~TreeHeap() override {
    for (void* p : blocks_) std::free(p);
  }

 private:
  std::vector<void*> blocks_;
};

inline int ascii_compare(const char* a, const char* b, const uint8_t*) { return strcasecmp(a, b); }
inline int ascii_compare_n(const char* a, const char* b, size_t n, const void*) { return strncasecmp(a, b, n); }

// The classifier of an ASCII database collation, with the SQL component's classes.
inline CharClassifier* ascii_classifier() {
  struct Tables {
    uint8_t weights[256];
    uint8_t classes[256];
    ClassifierCollation collation;
    Tables() {
      for (int i = 0; i < 256; ++i) {
        weights[i] = uint8_t(i);
        uint8_t c = 0;
        if ((i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z')) c |= COLL_CLASS_LETTER;
        if (i >= '0' && i <= '9') c |= COLL_CLASS_DIGIT;
        if (i == ' ' || i == '\t') c |= COLL_CLASS_BLANK;
        classes[i] = c;
      }
      collation = {0, ascii_compare, ascii_compare_n, weights, classes, 0};
    }
  };
  static Tables tables;
  static CharClassifier* classifier = [] {
    auto* c = new CharClassifier(&tables.collation);
    c->add_ref();
    lex_build_keyword_hash();
    lex_prepare_keyword_groups();
    sqlc_init_char_classes(c);
    return c;
  }();
  return classifier;
}

// A parsed statement with the heap that holds it.
struct Parsed {
  std::unique_ptr<TreeHeap> heap = std::make_unique<TreeHeap>();
  StatementRecord* statement = nullptr;
  uint32_t row = ERR_SUCCESS;
  std::string message;
};

// A database's parse options (format 41: a column's check stays with its column).
inline ParseOptions database_parse_options(uint32_t extra_flags = 0) {
  ParseOptions options{};
  options.option_flags = POPT_FORMAT_20 | POPT_FORMAT_26 | POPT_FORMAT_34 | POPT_FORMAT_37 | POPT_FORMAT_37_B | extra_flags;
  options.token_buffer_size = 4096;
  options.max_precision = 30;
  options.error_level = 3;
  options.warning_level = 3;
  return options;
}

// The parse site of a connection's statements over `options`: the server's SQL component
// (made once per process by the start-up's installer, with the engine's value service) and
// the ASCII classifier.
inline void set_up_parse_site(SqlParseSite* site, ParseOptions* options) {
  *options = database_parse_options();
  site->component = srv_install_sql_component();
  site->classifier = ascii_classifier();
  site->options = options;
}

// Parses one statement with a database's parse options.
inline Parsed parse_sql(const std::string& sql, uint32_t extra_flags = 0) {
  Parsed p;
  ParseOptions options = database_parse_options(extra_flags);
  ValueBuffer* buffer = vbuf_new_from_bytes(sql.data(), uint32_t(sql.size()), nullptr);
  ValueStreamObject source;
  source.attach(buffer);
  vbuf_release(buffer);
  char message[256] = {};
  SqlStatusRecord status{ERR_SUCCESS, 0, 0, sizeof message, message};
  parse_statement(&source, ascii_classifier(), p.heap.get(), p.heap.get(), nullptr, nullptr, &options, &status,
                  &p.statement, PARSE_MODE_STATEMENTS);
  p.row = status.row;
  p.message = message;
  return p;
}

// Every row of a system table as text: "cell|cell|..." (NULL as "-"), in row order.
inline std::vector<std::string> rows_of(Database* db, uint32_t table, int64_t key = -1, uint32_t key_column = 0) {
  std::vector<std::string> out;
  CatalogRead* c = tcur_open_catalog(db, table);
  if (c == nullptr) return out;
  if (key >= 0) tcur_key_value(c, key_column, key);
  CatalogRow row;
  CatalogRowId at;
  while (tcur_fetch_row(c, &row, &at) != 0) {
    std::string line;
    for (uint32_t i = 0; i < row.count; ++i) {
      if (i > 0) line += '|';
      if (row.is_null(i)) {
        line += '-';
      } else if (row.cells[i].text != nullptr) {
        line.append(row.cells[i].text, row.cells[i].length);
      } else {
        line += std::to_string(row.cells[i].number);
      }
    }
    out.push_back(line);
  }
  tcur_close(c);
  return out;
}

// The catalog's rows that definitions change, for before-and-after comparisons.
inline std::map<uint32_t, std::vector<std::string>> catalog_snapshot(Database* db) {
  std::map<uint32_t, std::vector<std::string>> s;
  for (uint32_t t : {SYSTAB_TABLES, SYSTAB_COLUMNS, SYSTAB_INDEXES, SYSTAB_INDEX_COLUMNS, SYSTAB_OBJECT_VALUES}) {
    s[t] = rows_of(db, t);
  }
  return s;
}

// The same for the rows that describe user tables only (a first cell from the first user
// table id on).
inline std::map<uint32_t, std::vector<std::string>> user_catalog_snapshot(Database* db) {
  std::map<uint32_t, std::vector<std::string>> s;
  for (uint32_t t : {SYSTAB_TABLES, SYSTAB_COLUMNS, SYSTAB_INDEXES, SYSTAB_INDEX_COLUMNS}) {
    for (const std::string& row : rows_of(db, t)) {
      if (std::strtoll(row.c_str(), nullptr, 10) >= int64_t{SYSTAB_FIRST_USER_ID}) s[t].push_back(row);
    }
  }
  return s;
}

// One catalog row of a table id by key, as a CatalogRow copy with its texts kept.
struct RowCopy {
  std::vector<std::string> texts;
  std::vector<int64_t> numbers;
  std::vector<bool> nulls;
  std::string text(uint32_t i) const { return i < texts.size() ? texts[i] : std::string(); }
  int64_t number(uint32_t i) const { return i < numbers.size() ? numbers[i] : 0; }
  bool is_null(uint32_t i) const { return i >= nulls.size() || nulls[i]; }
};
inline std::vector<RowCopy> row_copies(Database* db, uint32_t table, int64_t key, uint32_t key_column = 0) {
  std::vector<RowCopy> out;
  CatalogRead* c = tcur_open_catalog(db, table);
  if (c == nullptr) return out;
  tcur_key_value(c, key_column, key);
  CatalogRow row;
  CatalogRowId at;
  while (tcur_fetch_row(c, &row, &at) != 0) {
    RowCopy r;
    for (uint32_t i = 0; i < row.count; ++i) {
      r.nulls.push_back(row.is_null(i));
      r.numbers.push_back(row.is_null(i) ? 0 : row.cells[i].number);
      r.texts.push_back(row.is_null(i) || row.cells[i].text == nullptr ? std::string()
                                                                         : std::string(row.cells[i].text, row.cells[i].length));
    }
    out.push_back(std::move(r));
  }
  tcur_close(c);
  return out;
}

inline int column_position(Database* db, uint32_t table, const char* name) {
  return systab_column_position(table, name, db_dictionary(db)->capabilities);
}

// The table of a name for user `owner` (referenced), or null.
inline TableDef* table_named(const char* name, uint32_t owner = 0) {
  const uint32_t owners[] = {owner, NAMECACHE_NONE};
  uint32_t status = 0;
  TableDef* t = cat_find_table_by_name(owners, name, &status);
  err_clear();
  return t;
}

}  // namespace ddl_test
