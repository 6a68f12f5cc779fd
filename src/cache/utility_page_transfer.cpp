// Page transfers of the database file utilities.
#include "cache/utility_page_transfer.h"

#include <cstring>

#include "cache/database_file_internal.h"
#include "cache/db_header.h"
#include "cache/os_file.h"
#include "cache/page_cipher.h"
#include "cache/page_header.h"
#include "runtime/completion_io.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"

namespace {

PageTransform transform_of(const DbFileInfo* info) {
  PageTransform t{};
  t.page_size = info->page_size;
  t.cipher = info->cipher;
  t.cipher_block = info->cipher_block_size;
  // Either sign is enough, so a file stamped as encrypted but without a cipher still counts as
  // enciphered. Both transfers then refuse its pages instead of treating the bytes as plain.
  t.enciphered = (info->stamp & DB_STAMP_ENCRYPTED) != 0 || info->cipher != nullptr;
  return t;
}

// Splits a 64-bit file offset for the I/O calls. Page 1048577 of 4096 bytes starts at 4294971392,
// giving high 1 and low 4096.
uint32_t low(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t high(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

}  // namespace

int dbu_read_page(OsFile* file, uint8_t* buffer, uint32_t index, const DbFileInfo* info, bool) {
  uint32_t size = info->page_size;
  // Transfers go through an aligned buffer: the file may be open for direct I/O.
  DbfBuffer block = dbf_buffer(size);
  uint64_t offset = static_cast<uint64_t>(index) * size;
  if (io_read_at(file, block.get(), size, low(offset), high(offset)) != 0) {
    err_set(ERR_FILE_TRANSFER_FAILED);
    return 0;
  }
  std::memcpy(buffer, block.get(), size);
  // Page 0 is handed back exactly as stored, without swap, decryption or count check.
  if (index == 0) return 1;
  PageTransform t = transform_of(info);
  // The page check of the read: a torn or foreign page is a failed read, not a crash.
  uint8_t tmp[PAGE_SWAP_BYTES];
  // Exchanges the first and last PAGE_SWAP_BYTES of the page. This comes before decryption, which
  // works on the bytes in their swapped-back places. From here on a failure leaves the buffer
  // partly transformed.
  std::memcpy(tmp, buffer, PAGE_SWAP_BYTES);
  std::memcpy(buffer, buffer + size - PAGE_SWAP_BYTES, PAGE_SWAP_BYTES);
  std::memcpy(buffer + size - PAGE_SWAP_BYTES, tmp, PAGE_SWAP_BYTES);
  if (t.enciphered) {
    if (t.cipher == nullptr) {
      err_set(ERR_FILE_TRANSFER_FAILED);
      return 0;
    }
    // The first cipher_block bytes are not passed to the cipher.
    t.cipher->decrypt(buffer + t.cipher_block, size - t.cipher_block, index);
  }
  // The counts can be read only after the swap and decryption.
  if (!page_check_counts(buffer, size - PAGE_HEADER_SIZE, true)) {
    err_set(ERR_FILE_TRANSFER_FAILED);
    return 0;
  }
  return 1;
}

// Besides a failed write, a missing cipher or a failed count check also answers 0; both are found
// before the file is touched.
int dbu_write_page(OsFile* file, const uint8_t* page, uint32_t index, const DbFileInfo* info, bool) {
  uint32_t size = info->page_size;
  DbfBuffer block = dbf_buffer(size);
  if (index == 0) {
    std::memcpy(block.get(), page, size);
  } else {
    PageTransform t = transform_of(info);
    if (t.enciphered && t.cipher == nullptr) {
      err_set(ERR_FILE_TRANSFER_FAILED);
      return 0;
    }
    // Checked on the in-memory form, before the transform changes the bytes.
    if (!page_check_counts(page, size - PAGE_HEADER_SIZE, false)) {
      err_set(ERR_FILE_TRANSFER_FAILED);
      return 0;
    }
    page_transform_for_write(t, page, block.get(), index);
  }
  uint64_t offset = static_cast<uint64_t>(index) * size;
  if (io_write_at(file, block.get(), size, low(offset), high(offset)) != 0) {
    err_set(ERR_FILE_TRANSFER_FAILED);
    return 0;
  }
  return 1;
}
