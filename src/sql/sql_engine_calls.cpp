// Engine-side parse calls and the dialect retry.
#include "sql/sql_engine_calls.h"

#include <cstdio>
#include <cstring>

#include "runtime/component_host.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/message_catalog.h"
#include "runtime/message_numbers.h"
#include "sql/sql_parse_site.h"
#include "sql/parse_options.h"
#include "sql/parser.h"
#include "sql/sql_component.h"
#include "values/value_buffer.h"


namespace {

// Builds the arguments of a component call from the current connection's parse site, makes the
// call, and gives back a tree, a bitmap, a text or a flag. The statement entry points share one
// path: parse_once_at sets up a status record, parse_attempt runs the component, and
// record_failure turns a bad status into an offset for the caller or into the task's error state.
// The dialect retry runs that path with recording off, compares the error lines, then repeats the
// best mode with recording on. A good tree leaves with its heap; after a failed parse the heap is
// destroyed here.
constexpr uint32_t kStatusCapacity = 100;

// One parse attempt; records nothing. Answers the tree (null on failure) and the status.
StatementRecord* parse_attempt(const SqlParseSite& site, ValueBuffer* text, int32_t mode, bool stored,
                               SqlStatusRecord* status, HeapAllocatorObject** out_allocator) {
  // Works on a copy, because the flag changes below belong to this call and must not reach the
  // shared block behind site.options.
  ParseOptions options = *site.options;
  options.connection_flag_15 = site.connection_flag_15;
  // Stored text gets a fixed reading of quotes and backslashes whatever the connection's options
  // say, and database flag 0x800 is not consulted for it. For other text that flag switches
  // backslash escapes off.
  if (stored) {
    options.option_flags &= ~(POPT_TEXT_CAPTURE | POPT_GLOBAL_NAMES);
    options.option_flags |= POPT_QUOTED_IDENTIFIERS | POPT_BACKSLASH_ESCAPES;
  } else if ((site.database_flags & 0x800) != 0) {
    options.option_flags &= ~POPT_BACKSLASH_ESCAPES;
  }
  HeapAllocatorObject* nodes = conn_new_tree_allocator();
  HeapAllocatorObject* second = conn_task_allocator();
  ValueStreamObject source;
  StatementRecord* tree = nullptr;
  // The order of the tests matters: the text is attached only once both allocators exist. A
  // failure of any of the three is reported under ERR_SYNTAX, so callers handle it like a failed
  // parse.
  if (nodes == nullptr || second == nullptr || source.attach(text) < 0) {
    status->row = ERR_SYNTAX;
    std::snprintf(status->text, status->capacity, "%s", "out of memory");
  } else {
    site.component->parse(&source, site.classifier, nodes, second, site.catalog, site.connection, &options, status,
                          &tree, mode);
  }
  source.end_read();
  if (second != nullptr) conn_release_task_allocator(second);
  // A language level warning still counts as success, provided a tree came back. Otherwise the
  // node heap is destroyed together with whatever was built on it.
  bool ok = status->row == ERR_SUCCESS || status->row == ERR_LANGUAGE_LEVEL_WARNING;
  if (!ok || tree == nullptr) {
    if (nodes != nullptr) conn_destroy_tree_allocator(nodes);
    *out_allocator = nullptr;
    return nullptr;
  }
  *out_allocator = nodes;
  return tree;
}

void record_failure(const SqlParseSite& site, const SqlStatusRecord& status, uint32_t* out_error_offset) {
  // A caller that passes an offset pointer gets the offset and no task error, so raising one is
  // left to that caller.
  if (out_error_offset != nullptr) {
    *out_error_offset = status.offset;
    return;
  }
  if (status.row == ERR_SYNTAX && site.last_error_position != nullptr) *site.last_error_position = int32_t(status.offset);
  if (status.row == ERR_SYNTAX && status.line != 0) {
    char line_text[256];
    char message[200];
    if (msg_get_text(MSG_SYNTAX_ERROR_LINE, message, sizeof message) <= 0) message[0] = '\0';
    std::snprintf(line_text, sizeof line_text, "%s%u", message, unsigned(status.line));
    err_set2(ERR_SYNTAX, status.text, line_text, nullptr);
  } else if (status.text[0] != '\0') {
    err_set1(status.row, status.text, nullptr);
  } else {
    err_set(status.row, nullptr);
  }
}

StatementRecord* parse_once_at(const SqlParseSite& site, ValueBuffer* text, int32_t mode, uint32_t* out_error_offset,
                               bool stored, uint16_t* out_error_line, bool record) {
  char buffer[256];
  buffer[0] = '\0';
  SqlStatusRecord status{ERR_SUCCESS, 0, 0, kStatusCapacity, buffer};
  if (out_error_line != nullptr) *out_error_line = 0;
  HeapAllocatorObject* allocator = nullptr;
  StatementRecord* tree = parse_attempt(site, text, mode, stored, &status, &allocator);
  if (tree == nullptr) {
    // Turning record off silences failures, not warnings: a tree that came with a language level
    // warning still sets the task's error below. With record off the offset is not written either,
    // so a failed attempt shows only in the null answer and the line.
    if (record) record_failure(site, status, out_error_offset);
    if (out_error_line != nullptr) *out_error_line = status.line;
    return nullptr;
  }
  if (status.row == ERR_LANGUAGE_LEVEL_WARNING) {
    if (status.text[0] != '\0') {
      err_set1(ERR_LANGUAGE_LEVEL_WARNING, status.text, nullptr);
    } else {
      err_set(ERR_LANGUAGE_LEVEL_WARNING, nullptr);
    }
  }
  // The tree's heap now belongs to the caller (statement cache or statement heap).
  return tree;
}

}  // namespace

StatementRecord* sql_parse_once(ValueBuffer* text, int32_t mode, uint32_t* out_error_offset, bool stored,
                                uint16_t* out_error_line) {
  SqlParseSite site{};
  if (!conn_current_parse_site(&site) || site.component == nullptr) return nullptr;
  return parse_once_at(site, text, mode, out_error_offset, stored, out_error_line, true);
}

StatementRecord* sql_parse_with_retry(ValueBuffer* text, int32_t mode, uint32_t* out_error_offset, bool stored,
                                      uint16_t* out_error_line) {
  SqlParseSite site{};
  if (!conn_current_parse_site(&site) || site.component == nullptr) return nullptr;
  // The dialect search is for PARSE_MODE_STATEMENTS; a caller that names another mode gets that
  // mode alone, with its failure reported at once.
  if (mode != PARSE_MODE_STATEMENTS) {
    return parse_once_at(site, text, mode, out_error_offset, stored, out_error_line, true);
  }
  uint16_t line0 = 0;
  StatementRecord* tree = parse_once_at(site, text, mode, out_error_offset, stored, &line0, false);
  if (tree != nullptr) {
    if (out_error_line != nullptr) *out_error_line = 0;
    return tree;
  }
  bool five_first = site.dialect_memory != nullptr && *site.dialect_memory == 1;
  const int32_t order[3] = {five_first ? PARSE_MODE_DIALECT5 : PARSE_MODE_DIALECT4,
                            five_first ? PARSE_MODE_DIALECT4 : PARSE_MODE_DIALECT5, PARSE_MODE_DIALECT6};
  int32_t best_mode = PARSE_MODE_STATEMENTS;
  uint16_t best_line = line0;
  for (int32_t try_mode : order) {
    // Clears the task's error state before each dialect, so that a success here is not returned
    // with an error left over from before.
    err_clear();
    uint16_t line = 0;
    tree = parse_once_at(site, text, try_mode, nullptr, stored, &line, false);
    if (tree != nullptr) {
      // Only modes 4 and 5 are remembered; a success in mode 6 leaves the preferred order as it
      // was.
      if (site.dialect_memory != nullptr) {
        if (try_mode == PARSE_MODE_DIALECT4) *site.dialect_memory = 0;
        if (try_mode == PARSE_MODE_DIALECT5) *site.dialect_memory = 1;
      }
      if (out_error_line != nullptr) *out_error_line = 0;
      return tree;
    }
    if (line > best_line) {  // ties keep the earlier mode
      best_line = line;
      best_mode = try_mode;
    }
  }
  // All failed: parse once more in the mode that got furthest and report its error.
  err_clear();
  return parse_once_at(site, text, best_mode, out_error_offset, stored, out_error_line, true);
}

StatementRecord* sql_parse_stored_text(ValueBuffer* text, int32_t mode, uint32_t* out_error_offset) {
  uint16_t line = 0;
  return sql_parse_with_retry(text, mode, out_error_offset, true, &line);
}

int sql_parse_keyword_list(ValueBuffer* text, KeywordBitmap** out_bitmap) {
  *out_bitmap = nullptr;
  if (text == nullptr || vbuf_length(text) == 0) return 1;
  SqlParseSite site{};
  if (!conn_current_parse_site(&site) || site.component == nullptr) return 0;
  auto* bitmap = static_cast<KeywordBitmap*>(heap_alloc(nullptr, 1, sizeof(KeywordBitmap)));
  if (bitmap == nullptr) return 0;
  std::memset(bitmap, 0, sizeof *bitmap);
  ParseOptions options = *site.options;
  options.connection_flag_15 = site.connection_flag_15;
  HeapAllocatorObject* nodes = conn_new_tree_allocator();
  HeapAllocatorObject* second = conn_task_allocator();
  ValueStreamObject source;
  ComResult r = COM_E_FAIL;
  if (nodes != nullptr && second != nullptr && source.attach(text) == COM_OK) {
    r = site.component->parse_keyword_list(&source, site.classifier, nodes, second, &options, bitmap);
  }
  source.end_read();
  if (second != nullptr) conn_release_task_allocator(second);
  // The bitmap is a heap block of its own, so unlike in parse_attempt the node heap can go on
  // success too.
  if (nodes != nullptr) conn_destroy_tree_allocator(nodes);
  if (r != COM_OK) {
    heap_free(bitmap);
    return 0;
  }
  *out_bitmap = bitmap;
  return 1;
}

const char* sql_keyword_list_text(const KeywordBitmap* bitmap, uint32_t capacity) {
  static const char kEmpty[] = "";
  // This answer is static storage, not a heap block, so it must not be given to heap_free. It is
  // also returned without needing a current connection.
  if (bitmap == nullptr) return kEmpty;
  SqlParseSite site{};
  if (!conn_current_parse_site(&site) || site.component == nullptr || capacity == 0) return nullptr;
  auto* buffer = static_cast<char*>(heap_alloc(nullptr, 1, capacity));
  if (buffer == nullptr) return nullptr;
  if (site.component->keyword_list_text(bitmap, buffer, capacity) != COM_OK) {
    heap_free(buffer);
    return nullptr;
  }
  return buffer;
}

int sql_name_needs_quotes(const char* name) {
  SqlParseSite site{};
  if (!conn_current_parse_site(&site) || site.component == nullptr) return 0;
  if ((site.database_flags & 0x800) == 0) return 0;
  return site.component->name_needs_quotes(name, site.classifier);
}
