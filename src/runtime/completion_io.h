// Completion-port file I/O of the task package: one transfer at a 64-bit offset; a fiber
// waits for it without holding its worker thread. Declared here for the file layer until
// the task package lands with its full interface. Implementations reach the operating
// system through platform/file_io.h (plat_file_read_at / plat_file_write_at), so that the
// platform fault seam covers every engine transfer.
#pragma once

#include <cstdint>

struct OsFile;  // the file record: its first field is the descriptor

// 0 when every byte moved, -(missing bytes) when short, else the positive errno.
int32_t io_read_at(OsFile* file, void* buffer, uint32_t length, uint32_t offset_low,
                   uint32_t offset_high);
int32_t io_write_at(OsFile* file, const void* buffer, uint32_t length, uint32_t offset_low,
                    uint32_t offset_high);
