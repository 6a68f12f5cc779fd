// A new database file of the alternate form: five pages made from a description (page
// size, option flags, cipher, the two names it records, value M): the header with the
// alternate magic, two row pages filled with a fixed text, the names page (page 3) and the
// journal's state page (page 4). Pages 1 to 4 go through the file's page transform, so an
// enciphered file holds no plain page.
//
// Thread-safety: the caller owns the target file for the call.
#pragma once

#include <cstdint>

struct OsFile;

// Description flags.
constexpr uint32_t ALT_FLAG_GIVES_FEATURE_2 = 0x1;   // the header's feature bit 0x2
constexpr uint32_t ALT_FLAG_GIVES_FEATURE_1 = 0x6;   // the header's feature bit 0x1 (either bit)
constexpr uint32_t ALT_FLAG_GIVES_OPTION_800 = 0x40; // extended option word 0 bit 0x800

// The text pages 1 and 2 are filled with, repeated to the end of the page.
constexpr char ALT_FILL_TEXT[] = "Rowan alternate-form page. ";

struct AlternateFormDesc {
  uint32_t page_shift = 12;      // 10 to 15
  uint32_t flags = 0;            // ALT_FLAG_*
  bool enciphered = false;
  uint32_t cipher_kind = 0;      // 1 AES, 2 the cipher library (with a key)
  const char* key_text = nullptr;  // none: the scrambler
  const char* first_name = "";
  const char* second_name = "";
  uint32_t value_m = 0;          // header +328
  // The environment refuses databases with extended option bit 0x20000 (the caller reads
  // the setting): the file is made without it.
  bool option_17_refused = false;
};

// Writes the five pages into `target` (empty, open read-write) with `page` as the work
// buffer (the page size): 1, or 0 with error row 233 (a page size outside 1 to 32 KB, a
// cipher kind other than 1 or 2 with a key, a cipher that does not start, a name too long
// for the names page, a failed write).
int dbu_create_alternate_with(const AlternateFormDesc& desc, OsFile* target, uint8_t* page);
// The same with a work buffer of its own.
int dbu_create_alternate(const AlternateFormDesc& desc, OsFile* target);
