// Sort keys: the bytes that order texts the way a named collation does, made by the
// character-set service (the loadable conversion library, which holds the collations), and
// the comparison of two texts through their keys.
//
// Thread safety: no state of its own; the registry and the library guard theirs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/charconv_api.h"
#include "runtime/database_services.h"
#include "runtime/dynamic_library.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/memory.h"
#include "values/client_channel.h"
#include "values/charset_converter.h"
#include "values/charset_registry.h"
#include "values/expr_node.h"
#include "values/function_support.h"
#include "values/string_values.h"
#include "values/system_functions.h"
#include "values/type_descriptor.h"

namespace {

// Collation numbers, for callers that name a collation by number. The numbers are the
// positions in this table: never reorder it, only append.
const char* const kCollationByNumber[] = {
    "root", "en", "fr", "de", "es", "it", "pt", "nl", "sv", "da", "nb", "fi",
    "pl",   "cs", "hu", "ru", "el", "tr", "he", "ar", "ja", "ko", "zh", "th",
};
constexpr int64_t kCollationNumbers = int64_t(sizeof kCollationByNumber / sizeof kCollationByNumber[0]);

ExprNode* sort_key_operand(ExprNode* node, uint32_t i) { return expr_pair(node, i)->operand; }
bool sort_key_operand_null(ExprNode* node, uint32_t i) {
  return i < node->operand_count && (sort_key_operand(node, i)->flags & EXPR_NULL) != 0;
}
void sort_key_set_null(ExprNode* node) { node->flags |= EXPR_NULL | EXPR_EVALUATED; }

bool is_text_operand(const ExprNode* op) {
  if (op->type.descriptor == nullptr) return false;
  const int base = op->type.descriptor->base_code();
  return base == TYPE_STRING || base == TYPE_BINARY;
}

// The collation operand as a name (the default collation without one). False when it
// names nothing; name then holds what to show in the error.
bool collation_name(ExprNode* node, uint32_t i, char* name, size_t size) {
  if (i >= node->operand_count) {
    std::snprintf(name, size, "%s", kCollationByNumber[0]);
    return true;
  }
  ExprNode* op = sort_key_operand(node, i);
  if (!is_text_operand(op)) {
    const int64_t number = val_int_of(op);
    if (number < 0 || number >= kCollationNumbers) {
      std::snprintf(name, size, "%lld", static_cast<long long>(number));
      return false;
    }
    std::snprintf(name, size, "%s", kCollationByNumber[number]);
    return true;
  }
  ValueBufferCore* buffer = val_buffer(op);
  const uint32_t length = buffer == nullptr ? 0 : buffer->length;
  const uint32_t n = std::min<uint32_t>(length, uint32_t(size - 1));
  const uint32_t got = n == 0 ? 0 : buffer->copy_out(name, n);
  name[got] = '\0';
  // A longer name is no collation's; the library refuses it, shown cut.
  if (length > n) return false;
  // A number given as text means the same collation as the number.
  bool digits = got > 0;
  for (uint32_t k = 0; k < got; ++k) digits = digits && name[k] >= '0' && name[k] <= '9';
  if (digits) {
    if (got > 4 || std::atoi(name) >= kCollationNumbers) return false;
    std::snprintf(name, size, "%s", kCollationByNumber[std::atoi(name)]);
  }
  return true;
}

// The operand's text in UTF-8, cut to SORT_KEY_INPUT_BYTES on a character boundary.
// Returns the length, or -1 when the text could not be had.
int32_t key_input(ExprNode* op, CharsetRegistry* registry, uint8_t* out) {
  ValueBufferCore* buffer = val_buffer(op);
  const uint32_t length = buffer == nullptr ? 0 : buffer->length;
  Database* db = db_current();
  const int charset = db != nullptr ? db_charset(db) : srv_charset();
  uint8_t* utf8 = out;
  uint32_t n = 0;
  uint8_t* converted = nullptr;
  if (charset == CSET_UTF8 || length == 0) {
    n = std::min<uint32_t>(length, SORT_KEY_INPUT_BYTES + 1);
    if (n > 0) n = buffer->copy_out(out, n);
  } else {
    const CharsetEntry* entry = cset_entry(charset);
    // A single-byte character never becomes less than one byte of UTF-8: the head is enough.
    const uint32_t take = entry != nullptr && entry->bytes_per_char == 1
                              ? std::min<uint32_t>(length, SORT_KEY_INPUT_BYTES + 1)
                              : length;
    uint8_t* source = static_cast<uint8_t*>(mem_alloc(take));
    const uint64_t room = uint64_t(take) * 4 + 1;
    converted = room <= UINT32_MAX ? static_cast<uint8_t*>(mem_alloc(size_t(room))) : nullptr;
    if (source == nullptr || converted == nullptr) {
      mem_free(source);
      mem_free(converted);
      return -1;
    }
    const uint32_t got = buffer->copy_out(source, take);
    CharsetConverter converter(registry, CSET_UTF8, charset);
    size_t written = 0;
    const int status = converter.convert(converted, size_t(room), &written, source, got);
    mem_free(source);
    if (status != CONV_STATUS_OK && status != CONV_STATUS_LOSSY) {
      mem_free(converted);
      return -1;
    }
    utf8 = converted;
    n = uint32_t(written);
  }
  if (n > SORT_KEY_INPUT_BYTES) {
    n = SORT_KEY_INPUT_BYTES;
    // Back off to the lead byte of the character that does not fit whole.
    while (n > 0 && (utf8[n] & 0xC0) == 0x80) --n;
  }
  if (utf8 != out) std::memcpy(out, utf8, n);
  mem_free(converted);
  return int32_t(n);
}

enum class KeyStatus { kOk, kUnknown, kFailed };

// The key of operand i under the named collation; raises 143 for an unknown collation.
KeyStatus make_key(ExprNode* node, uint32_t i, const char* collation, uint8_t* key,
                   uint32_t* key_length) {
  CharsetRegistry* registry = srv_charset_registry();
  ExternalLibrary* library = registry != nullptr ? registry->conversion_support(true) : nullptr;
  if (library == nullptr) {
    // Without the service no collation is available.
    err_raise1(ERR_COLLATION_NOT_SUPPORTED, collation);
    return KeyStatus::kUnknown;
  }
  uint8_t input[SORT_KEY_INPUT_BYTES + 1];
  const int32_t n = key_input(sort_key_operand(node, i), registry, input);
  if (n < 0) return KeyStatus::kFailed;
  auto sort_key = extlib_entry<CharconvSortKeyFn>(library, CHARCONV_ENTRY_SORT_KEY);
  const int32_t length = sort_key(collation, reinterpret_cast<const char*>(input), n, key,
                                  int32_t(SORT_KEY_MAX_UNITS));
  if (length == CHARCONV_SORT_KEY_UNKNOWN_COLLATION) {
    err_raise1(ERR_COLLATION_NOT_SUPPORTED, collation);
    return KeyStatus::kUnknown;
  }
  if (length < 0) return KeyStatus::kFailed;
  *key_length = std::min<uint32_t>(uint32_t(length), SORT_KEY_MAX_UNITS);
  return KeyStatus::kOk;
}

}  // namespace

void bif_sort_key(ExprNode* node) {
  if (sort_key_operand_null(node, 0) || sort_key_operand_null(node, 1)) return sort_key_set_null(node);
  char name[SORT_KEY_NAME_BYTES + 1];
  if (!collation_name(node, 1, name, sizeof name)) {
    err_raise1(ERR_COLLATION_NOT_SUPPORTED, name);
    return sort_key_set_null(node);
  }
  uint8_t key[SORT_KEY_MAX_UNITS];
  uint32_t length = 0;
  if (make_key(node, 0, name, key, &length) != KeyStatus::kOk) return sort_key_set_null(node);
  val_set_bytes(node, key, length);
}

void bif_compare_sort_keys(ExprNode* node) {
  if (sort_key_operand_null(node, 0) || sort_key_operand_null(node, 1) || sort_key_operand_null(node, 2))
    return sort_key_set_null(node);
  char name[SORT_KEY_NAME_BYTES + 1];
  if (!collation_name(node, 2, name, sizeof name)) {
    err_raise1(ERR_COLLATION_NOT_SUPPORTED, name);
    return sort_key_set_null(node);
  }
  uint8_t a[SORT_KEY_MAX_UNITS];
  uint8_t b[SORT_KEY_MAX_UNITS];
  uint32_t a_length = 0;
  uint32_t b_length = 0;
  if (make_key(node, 0, name, a, &a_length) != KeyStatus::kOk ||
      make_key(node, 1, name, b, &b_length) != KeyStatus::kOk)
    return sort_key_set_null(node);
  int order = std::memcmp(a, b, std::min(a_length, b_length));
  if (order == 0) order = a_length < b_length ? -1 : a_length > b_length ? 1 : 0;
  val_set_int_result(node, order < 0 ? -1 : order > 0 ? 1 : 0);
}
