/*
 * Opens the file named by the caller's record and reads its first 1024 bytes to tell the built-in
 * format from the other one. On success the open file passes to the record with its page size and
 * flag; an unrecognised header closes and frees it, so the record keeps a null file and a storage
 * code.
 */
#include "cache/file_kind_detect.h"

#include "cache/dbfile_result.h"
#include "cache/os_file.h"
#include "runtime/component_loader.h"
#include "runtime/memory.h"

int32_t prov_detect_file_kind(FileDetectRecord* record) {
  record->result = DBFILE_OPEN_FAILED;
  record->file = nullptr;
  auto* file = static_cast<OsFile*>(mem_alloc_zeroed(sizeof(OsFile)));
  file_init_named(file, record->file_name);
  int32_t opened = file_open(file, FILE_OPEN_READ_ONLY | FILE_OPEN_BINARY, FILE_SHARE_DENY_WRITE, 0600,
                             FILE_OPTION_BUFFERED);
  if (opened != 0) {
    file_destroy(file);
    mem_free(file);
    record->result = dbfile_result_of_open(opened);
    return record->result;
  }
  uint8_t header[1024];
  auto u16 = [&](size_t at) { return uint32_t(header[at]) | uint32_t(header[at + 1]) << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  auto magic = [](uint32_t w) { return w == 0xDA7ABA5Eu || w == 0xDA7ABD55u; };
  uint32_t kind = FILE_KIND_UNRECOGNISED;
  if (file_read_at(file, header, sizeof header, 0, sizeof header) == 1) {
    // Bit 15 is masked off and 50 is lifted to 1000, so one comparison with 1000 parts the
    // formats: 0x8029 becomes 41, built-in, while 50 counts as the other format.
    auto version = [](uint32_t v) { v &= 0x7FFF; return v == 50 ? 1000u : v; };
    if ((magic(u32(20)) || u32(0) == 0xE0000000u) && version(u16(24)) < 1000) {
      kind = COMPONENT_KIND_BUILTIN;
      record->page_size = u16(26);
      record->kind3_flag = (u32(154) >> 8) & 1;
    } else if (magic(u32(24)) && version(u16(28)) >= 1000) {
      kind = COMPONENT_KIND_OTHER_FORMAT;
      record->page_size = u16(30);
      record->kind3_flag = (u32(160) >> 8) & 1;
    }
  }
  record->file_kind = kind;
  if (kind == FILE_KIND_UNRECOGNISED) {
    file_close(file);
    file_destroy(file);
    mem_free(file);
    record->result = DBFILE_UNKNOWN_KIND;
    return record->result;
  }
  record->file = file;
  record->result = PROV_OK;
  return PROV_OK;
}
