// CatalogRow: one row of a system table as the dictionary's builders read it, a short
// vector of cells addressed by position (the row vector of the catalog format). Numbers are
// held as signed 64-bit values; texts point into storage owned by whoever filled the row
// (a table cursor until its next fetch, or a builder's own buffer) and are copied by any
// definition that keeps them.
//
// Reading a cell never fails: a position beyond the row's cell count reads as NULL, so that
// rows of older formats (fewer columns) take the same paths as NULL cells.
//
// Thread-safety: a row belongs to the task that filled it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/fatal_error.h"

// Positions are the catalog format's own constants (the widest row has 23 cells); a
// cursor that fills a row stops at the capacity.
inline constexpr uint32_t CATALOG_ROW_MAX_CELLS = 32;
// Internal check: a builder addressed a position beyond the row's capacity.
inline constexpr uint32_t CAT_CHECK_ROW_POSITION = 101399;

struct CatalogCell {
  bool is_null = true;
  int64_t number = 0;
  const char* text = nullptr;  // not NUL-terminated; `length` bytes
  uint32_t length = 0;
};

// A cell holding a number.
inline CatalogCell catalog_number_cell(int64_t value) { return CatalogCell{false, value, nullptr, 0}; }
// A cell holding a NUL-terminated text (borrowed), or NULL for a null pointer.
inline CatalogCell catalog_text_cell(const char* text) {
  if (text == nullptr) return CatalogCell{};
  return CatalogCell{false, 0, text, static_cast<uint32_t>(std::strlen(text))};
}

struct CatalogRow {
  uint32_t count = 0;
  CatalogCell cells[CATALOG_ROW_MAX_CELLS];

  bool has(uint32_t i) const { return i < count; }
  bool is_null(uint32_t i) const { return i >= count || cells[i].is_null; }
  int64_t number(uint32_t i) const { return is_null(i) ? 0 : cells[i].number; }
  // The text of a cell, nullptr when NULL (length 0).
  const char* text(uint32_t i, uint32_t* length) const {
    if (is_null(i)) {
      *length = 0;
      return nullptr;
    }
    *length = cells[i].length;
    return cells[i].text;
  }
  // The first byte of a text cell (a letter code), 0 when NULL or empty.
  char letter(uint32_t i) const {
    return is_null(i) || cells[i].length == 0 || cells[i].text == nullptr ? 0 : cells[i].text[0];
  }
  bool text_equals(uint32_t i, const char* expected) const {
    if (is_null(i)) return false;
    size_t n = std::strlen(expected);
    return cells[i].length == n && std::memcmp(cells[i].text, expected, n) == 0;
  }

  void set_number(uint32_t i, int64_t value) {
    grow_to(i);
    cells[i] = CatalogCell{false, value, nullptr, 0};
  }
  void set_text(uint32_t i, const char* text, uint32_t length) {
    grow_to(i);
    cells[i] = CatalogCell{text == nullptr, 0, text, text == nullptr ? 0 : length};
  }
  void set_text(uint32_t i, const char* text) {
    set_text(i, text, text == nullptr ? 0 : static_cast<uint32_t>(std::strlen(text)));
  }
  void set_null(uint32_t i) {
    grow_to(i);
    cells[i] = CatalogCell{};
  }

 private:
  void grow_to(uint32_t i) {
    if (i >= CATALOG_ROW_MAX_CELLS) fatal_internal_error(CAT_CHECK_ROW_POSITION);
    if (i >= count) {
      for (uint32_t k = count; k < i; ++k) cells[k] = CatalogCell{};
      count = i + 1;
    }
  }
};
