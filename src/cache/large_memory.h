// Large-memory support, the paging-file emulation of physical pages: a server option names
// a paging file (awe_emulation_enable, before the cache is created); "physical pages" are
// 4096-byte pages of that file, and a window (a 4096-byte page of a reserved region) is
// mapped onto one by copying the page in, and unmapped by copying it back. The table that
// says which page a window holds is indexed by the window's offset from its region's base.
//
// The paging file holds database pages: it is created new with mode 0600 (or an existing
// regular file of ours is narrowed to 0600), never through a symbolic link, and with a page
// cipher set (an enciphered database) every page is enciphered in the file with its page
// number, so that no plain text of an enciphered database reaches the disk.
//
// The page cache's large-memory mode (PageCache::create_windowed, cache_windows.cpp) keeps
// its pages here when the emulation is on, and in physical pages of the platform layer
// otherwise. A windowed cache enciphers the file's pages with a key of its own, made at
// random for the process, unless a cipher was set: no page of any database reaches the file
// in plain text.
//
// Thread-safety: enable before any task runs; the map routine's callers hold the lock of the
// window they map (the emulation's table entries of different windows are independent).
#pragma once

#include <cstdint>

class PageCipher;

constexpr uint32_t AWE_EMULATED_PAGE = 4096;
constexpr uint64_t AWE_EMULATED_PHYSICAL = 64ull << 30;  // the available memory it reports

// Records the paging file's name (copied) and switches the emulation on.
void awe_emulation_enable(const char* file_name);
bool awe_emulation_enabled();
// Turns the emulation off and forgets the name (after awe_emul_free; tests, shutdown).
void awe_emulation_disable();
// Pages in the paging file are enciphered with this cipher (none: plain). Set before the
// first mapping; the cipher stays the caller's.
void awe_emul_set_cipher(PageCipher* cipher);
PageCipher* awe_emul_cipher();

// Opens the paging file for `n` pages: 0 when it is already open or cannot be created or
// extended. Fills `table` with 0 .. n - 1 and `*count` with n.
int awe_emul_allocate(uint64_t n, uint64_t* count, uint64_t* table);
// Closes the paging file and forgets the windows.
void awe_emul_free();
// Describes the window region [base, base + bytes) (whole 4096-byte pages); its table
// entries start empty. 0 when memory for the table is refused.
int awe_emul_set_windows(uint8_t* base, uint64_t bytes);
// Maps `n` consecutive pages into the window at `window`: the pages the window held are
// written back first; with `pages` the window then receives pages[0] .. pages[n - 1] (their
// table entries recorded), without it the window is left empty. 1, or 0 on a failed
// transfer or a window outside the region.
int awe_emul_map(uint8_t* window, uint64_t n, const uint64_t* pages);
// The page a window holds (-1: none), for the tests.
int64_t awe_emul_window_page(const uint8_t* window);
