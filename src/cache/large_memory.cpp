// Large-memory support: the paging-file emulation (see large_memory.h).
#include "cache/large_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cache/page_cipher.h"
#include "platform/file_io.h"
#include "runtime/memory.h"

namespace {

struct AweEmulation {
  bool on = false;
  char* file_name = nullptr;   // mem_alloc'd
  int fd = -1;
  uint64_t pages = 0;
  PageCipher* cipher = nullptr;
  uint8_t* base = nullptr;     // the window region
  uint64_t windows = 0;        // 4096-byte windows in it
  int64_t* table = nullptr;    // per window: the page it holds, -1 none
};

AweEmulation g_emulation;

// Enciphers a stack copy, never the window itself, so the window stays readable in plain form and
// is still intact if the write fails. A short write counts as failure.
bool write_page_back(uint8_t* window, int64_t page) {
  AweEmulation& e = g_emulation;
  uint8_t buffer[AWE_EMULATED_PAGE];
  const uint8_t* from = window;
  if (e.cipher != nullptr) {
    std::memcpy(buffer, window, AWE_EMULATED_PAGE);
    e.cipher->encrypt(buffer, AWE_EMULATED_PAGE, static_cast<uint32_t>(page));
    from = buffer;
  }
  return plat_file_write_at(e.fd, from, AWE_EMULATED_PAGE, static_cast<uint64_t>(page) * AWE_EMULATED_PAGE) ==
         AWE_EMULATED_PAGE;
}

// Deciphers in place with the same 32-bit page number that write_page_back enciphers with; the two
// casts must stay alike or pages come back as garbage.
bool read_page_in(uint8_t* window, uint64_t page) {
  AweEmulation& e = g_emulation;
  if (plat_file_read_at(e.fd, window, AWE_EMULATED_PAGE, page * AWE_EMULATED_PAGE) != AWE_EMULATED_PAGE) return false;
  if (e.cipher != nullptr) e.cipher->decrypt(window, AWE_EMULATED_PAGE, static_cast<uint32_t>(page));
  return true;
}

}  // namespace

void awe_emulation_enable(const char* file_name) {
  AweEmulation& e = g_emulation;
  mem_free(e.file_name);
  size_t n = std::strlen(file_name);
  e.file_name = static_cast<char*>(mem_alloc(n + 1));
  if (e.file_name != nullptr) std::memcpy(e.file_name, file_name, n + 1);
  e.fd = -1;
  e.on = e.file_name != nullptr;
}

bool awe_emulation_enabled() { return g_emulation.on; }

// The free must come first: the assignment overwrites the descriptor and the table pointer, which
// would then be lost. The cipher pointer is dropped too, but the cipher is not destroyed.
void awe_emulation_disable() {
  awe_emul_free();
  mem_free(g_emulation.file_name);
  g_emulation = AweEmulation{};
}

void awe_emul_set_cipher(PageCipher* cipher) { g_emulation.cipher = cipher; }

PageCipher* awe_emul_cipher() { return g_emulation.cipher; }

int awe_emul_allocate(uint64_t n, uint64_t* count, uint64_t* table) {
  AweEmulation& e = g_emulation;
  *count = 0;
  if (!e.on || e.fd >= 0 || n == 0) return 0;
  // A new file of mode 0600; an existing one only when it is a regular file of ours,
  // narrowed to 0600 (its old bytes are of no use: pages are written before they are read).
  int fd = plat_file_create_new(e.file_name, 0600);
  if (fd == -EEXIST) {
    // O_NOFOLLOW makes the open fail when the last part of the name is a symbolic link.
    fd = plat_file_open(e.file_name, O_RDWR | O_NOFOLLOW, 0600);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
                    plat_file_set_mode(fd, 0600) != 0)) {
      plat_file_close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return 0;
  // One byte just past the last page stretches the file over all pages, so reading a page not yet
  // written still yields 4096 bytes. For n = 3 it lands at offset 12288.
  const uint8_t zero = 0;
  if (plat_file_write_at(fd, &zero, 1, n * AWE_EMULATED_PAGE) != 1) {
    plat_file_close(fd);
    return 0;
  }
  e.fd = fd;
  e.pages = n;
  for (uint64_t i = 0; i < n; ++i) table[i] = i;
  for (uint64_t w = 0; w < e.windows; ++w) e.table[w] = -1;
  *count = n;
  return 1;
}

// The name, the cipher and the on switch survive, so awe_emul_allocate can open the file again;
// the windows must then be described anew. Nothing is written back here.
void awe_emul_free() {
  AweEmulation& e = g_emulation;
  if (e.fd >= 0) plat_file_close(e.fd);
  e.fd = -1;
  e.pages = 0;
  mem_free(e.table);
  e.table = nullptr;
  e.base = nullptr;
  e.windows = 0;
}

int awe_emul_set_windows(uint8_t* base, uint64_t bytes) {
  AweEmulation& e = g_emulation;
  mem_free(e.table);
  e.windows = bytes / AWE_EMULATED_PAGE;
  // At least one entry is requested, so a null result means refused memory and not an empty
  // region.
  e.table = static_cast<int64_t*>(mem_alloc(sizeof(int64_t) * (e.windows == 0 ? 1 : e.windows)));
  if (e.table == nullptr) {
    e.windows = 0;
    return 0;
  }
  e.base = base;
  for (uint64_t w = 0; w < e.windows; ++w) e.table[w] = -1;
  return 1;
}

// A null `pages` only unmaps. A return of 0 undoes nothing: windows handled before the failing one
// already hold their new pages.
int awe_emul_map(uint8_t* window, uint64_t n, const uint64_t* pages) {
  AweEmulation& e = g_emulation;
  if (e.fd < 0 || window < e.base) return 0;
  // For window = base + 8192 and n = 2, first is 2 and table entries 2 and 3 are used.
  const uint64_t first = static_cast<uint64_t>(window - e.base) / AWE_EMULATED_PAGE;
  if ((window - e.base) % AWE_EMULATED_PAGE != 0 || first + n > e.windows) return 0;
  for (uint64_t k = 0; k < n; ++k) {
    uint8_t* w = window + k * AWE_EMULATED_PAGE;
    int64_t& held = e.table[first + k];
    // The held page goes out before the read below overwrites the window. If that write fails, the
    // entry still names the page and the window keeps its bytes.
    if (held >= 0 && !write_page_back(w, held)) return 0;
    if (pages != nullptr) {
      if (pages[k] >= e.pages || !read_page_in(w, pages[k])) return 0;
      held = static_cast<int64_t>(pages[k]);
    } else {
      held = -1;
    }
  }
  return 1;
}

int64_t awe_emul_window_page(const uint8_t* window) {
  AweEmulation& e = g_emulation;
  if (e.table == nullptr || window < e.base) return -1;
  // Rounds down, so an address inside a window works as well: base + 5000 is window 1.
  uint64_t w = static_cast<uint64_t>(window - e.base) / AWE_EMULATED_PAGE;
  return w < e.windows ? e.table[w] : -1;
}
