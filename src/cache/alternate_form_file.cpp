// A new database file of the alternate form: see alternate_form_file.h.
#include "cache/alternate_form_file.h"

#include <cstring>
#include <vector>

#include "cache/checkpoint_journal.h"
#include "cache/db_header.h"
#include "cache/dbfile_result.h"
#include "cache/os_file.h"
#include "cache/page_cipher.h"
#include "cache/page_header.h"
#include "cache/utility_page_transfer.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/system_info.h"

namespace {

// Header, two row pages, names page and journal state page, numbered 0 to 4. The creation loop
// picks each page's kind by its number, so a change here must be matched there.
constexpr uint32_t ALT_PAGES = 5;
constexpr uint32_t ALT_NAMES_PAGE = 3;
constexpr uint32_t ALT_FEATURES = 0x460;
constexpr uint32_t ALT_OPTIONS_BASE = 0xF09D;
constexpr uint32_t ALT_OPTION_800 = 0x800;
constexpr uint32_t ALT_OPTIONS_WIDE = 0x30000;
constexpr uint32_t ALT_OPTIONS_NARROW = 0x10000;
constexpr uint32_t ALT_OPTIONS_FIXED = 0x1C0000 | 0x640;
constexpr uint32_t ALT_OPTIONS_LARGE_PAGE = 0x100;  // pages of 2 KB and more
constexpr uint32_t ALT_FILL_START = 22;

// Sets the error and returns the failure value, so that callers can leave with one statement.
int refuse() {
  err_set(ERR_FILE_TRANSFER_FAILED);
  return 0;
}

// Builds a whole row page in the buffer, clearing what the page before left there. The fill text
// repeats without its terminating zero from ALT_FILL_START to the end of the page.
void row_page(uint8_t* page, uint32_t number, uint32_t page_size) {
  std::memset(page, 0, page_size);
  page_init_new(page, number, false, page_size - PAGE_HEADER_SIZE);
  page_set_type_word(page, PAGE_FLAG_NEW | PAGE_TYPE_ROW);
  le16_put(page + PAGE_OFF_COUNT, 1);
  le16_put(page + PAGE_OFF_OWNER, static_cast<uint16_t>(number));  // tables 1 and 2
  const size_t text = sizeof ALT_FILL_TEXT - 1;
  for (uint32_t at = ALT_FILL_START, k = 0; at < page_size; ++at, ++k) page[at] = static_cast<uint8_t>(ALT_FILL_TEXT[k % text]);
}

void special_page(uint8_t* page, uint32_t number, uint32_t page_size) {
  std::memset(page, 0, page_size);
  page_init_new(page, number, false, page_size - PAGE_HEADER_SIZE);
  page_set_type_word(page, PAGE_FLAG_NEW | PAGE_TYPE_SPECIAL);
}

}  // namespace

// Builds the pages one after another in the caller's single buffer, which must hold 1 <<
// page_shift bytes, and writes each before the next replaces it. Returns 1 once everything is
// written and flushed, 0 on failure.
int dbu_create_alternate_with(const AlternateFormDesc& desc, OsFile* target, uint8_t* page) {
  // The range check must precede the shift that derives the page size.
  if (desc.page_shift < HDR_MIN_PAGE_SHIFT || desc.page_shift > HDR_MAX_PAGE_SHIFT || page == nullptr) return refuse();
  const uint32_t P = 1u << desc.page_shift;
  // 1. The header.
  std::memset(page, 0, P);
  le32_put(page + HDR_OFF_TAG, HDR_TAG_MAIN);
  le16_put(page + HDR_OFF_PAGE_TYPE, HDR_PAGE_TYPE_NEW_HEADER);
  le16_put(page + HDR_OFF_USABLE_SIZE, static_cast<uint16_t>(P - PAGE_HEADER_SIZE));
  le32_put(page + HDR_OFF_MAGIC, HDR_MAGIC_ALTERNATE);
  le16_put(page + HDR_OFF_VERSION, HDR_VERSION_CURRENT);
  le16_put(page + HDR_OFF_PAGE_SHIFT, static_cast<uint16_t>(desc.page_shift));
  le32_put(page + HDR_OFF_PAGE_COUNT, ALT_PAGES);
  // The flag bit is cleared from the clock value first, so that it is set only when the file is
  // enciphered. The same stamp goes into the header, the scrambler, the key check and info, so it
  // is taken just once.
  uint32_t stamp = date_now_minutes() & ~DB_STAMP_ENCRYPTED;
  if (desc.enciphered) stamp |= DB_STAMP_ENCRYPTED;
  le32_put(page + HDR_OFF_STAMP, stamp);
  le32_put(page + HDR_OFF_NAME, ALT_NAMES_PAGE);  // the names live on page 3
  le32_put(page + HDR_OFF_NAME + 4, ALT_NAMES_PAGE);
  hdr_set_file_word(page, 0, ALT_PAGES);
  uint32_t features = ALT_FEATURES;
  if (desc.flags & ALT_FLAG_GIVES_FEATURE_1) features |= 0x1;
  if (desc.flags & ALT_FLAG_GIVES_FEATURE_2) features |= 0x2;
  le32_put(page + HDR_OFF_FEATURES, features);
  // The page was zeroed above, so fields that must hold all ones are set one by one.
  for (uint32_t off : {HDR_OFF_VALUE_A, HDR_OFF_VALUE_B, HDR_OFF_VALUE_D, HDR_OFF_VALUE_E, HDR_OFF_VALUE_G,
                       HDR_OFF_VALUE_G + 4, HDR_SIZE - 8, HDR_SIZE - 4}) {
    le32_put(page + off, 0xFFFFFFFFu);
  }
  uint32_t options[4] = {};
  // The parts added share no bits, so the sum acts as an or. With 4096-byte pages, no option 0x800
  // and option 17 not refused, 0xF09D + 0x30000 is 0x3F09D, and the fixed and large-page bits
  // below make it 0x1FF7DD.
  options[0] = (ALT_OPTIONS_BASE | ((desc.flags & ALT_FLAG_GIVES_OPTION_800) ? ALT_OPTION_800 : 0)) +
               (desc.option_17_refused ? ALT_OPTIONS_NARROW : ALT_OPTIONS_WIDE);
  options[0] |= ALT_OPTIONS_FIXED | (P >= 2048 ? ALT_OPTIONS_LARGE_PAGE : 0);
  hdr_set_ext_options(page, options);
  le32_put(page + HDR_OFF_VALUE_M, desc.value_m);
  // 2. The cipher: of the description's kind with a key, else the scrambler.
  PageCipher* cipher = nullptr;
  if (desc.enciphered) {
    // A null and an empty key text count the same: the scrambler is used and desc.cipher_kind is
    // ignored.
    const bool keyed = desc.key_text != nullptr && desc.key_text[0] != '\0';
    if (keyed) {
      const uint32_t length = static_cast<uint32_t>(std::strlen(desc.key_text));
      if (desc.cipher_kind == CIPHER_KIND_AES) {
        cipher = cipher_create_aes(desc.key_text, length);
      } else if (desc.cipher_kind == CIPHER_KIND_LIBRARY) {
        cipher = cipher_create_library(desc.key_text, length);
      } else {
        // With a key, only the two kinds above are accepted; no cipher exists yet, so there is
        // nothing to release.
        return refuse();
      }
    } else {
      cipher = cipher_create_scrambler(stamp);
    }
    // info does not own the cipher yet, so a failed one is destroyed here.
    if (cipher == nullptr || cipher->init() == 0) {
      cipher_destroy(cipher);
      return refuse();
    }
    le32_put(page + HDR_OFF_CIPHER_KIND, keyed ? desc.cipher_kind : CIPHER_KIND_SCRAMBLER);
    uint8_t check[16];
    std::memcpy(check, CIPHER_KEY_CHECK_TEXT, sizeof check);
    // Enciphers a fixed 16-byte text under the new cipher for the header. This needs an
    // initialized cipher and must happen before page 0 is written.
    cipher->encrypt(check, sizeof check, stamp);
    std::memcpy(page + HDR_OFF_KEY_CHECK, check, sizeof check);
  }
  DbFileInfo info;
  dbinfo_init(&info);
  info.page_size = P;
  info.usable_page_size = P - PAGE_HEADER_SIZE;
  info.stamp = stamp;
  info.cipher = cipher;  // released with info
  // 16 only for a cipher made from a key; with the scrambler or no cipher it is 0.
  info.cipher_block_size = cipher != nullptr && desc.key_text != nullptr && desc.key_text[0] != '\0' ? 16 : 0;
  // Declared after info and so destroyed before it; from here each return releases info and the
  // cipher with it.
  DbFileInfoRelease release{&info};
  if (dbu_write_page(target, page, 0, &info, false) == 0) return 0;  // through an aligned block
  // 3. Two row pages; 4. the names page; 5. the journal's state page.
  for (uint32_t i = 1; i < ALT_PAGES; ++i) {
    if (i <= 2) {
      row_page(page, i, P);
    } else if (i == ALT_NAMES_PAGE) {
      special_page(page, i, P);
      // Missing names are stored as empty strings; any result but DBFILE_OK ends the creation.
      if (hdr_names_page_set(page, P - PAGE_HEADER_SIZE, desc.first_name != nullptr ? desc.first_name : "",
                             desc.second_name != nullptr ? desc.second_name : "") != DBFILE_OK) {
        return refuse();
      }
    } else {
      cjn_format_state_page(page, i);
    }
    if (dbu_write_page(target, page, i, &info, false) == 0) return 0;
  }
  // Success is reported only after the flush succeeds, not merely after the last write.
  return file_flush(target) != 0 ? 1 : refuse();
}

int dbu_create_alternate(const AlternateFormDesc& desc, OsFile* target) {
  // Checked here as well because the buffer size is computed from the shift before the other
  // function can test it.
  if (desc.page_shift < HDR_MIN_PAGE_SHIFT || desc.page_shift > HDR_MAX_PAGE_SHIFT) return refuse();
  std::vector<uint8_t> page(size_t{1} << desc.page_shift);
  return dbu_create_alternate_with(desc, target, page.data());
}
