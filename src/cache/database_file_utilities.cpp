// Database file utilities: see database_file_utilities.h.
#include "cache/database_file_utilities.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "cache/database_file.h"
#include "cache/database_file_internal.h"
#include "cache/db_header.h"
#include "cache/dbfile_result.h"
#include "cache/os_file.h"
#include "cache/page_header.h"
#include "cache/stored_page_image.h"
#include "cache/utility_page_transfer.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/memory.h"
#include "runtime/message_format.h"
#include "runtime/message_numbers.h"

namespace {

// Size of the table of most recent positions, indexed by hash3. Two different triples may share a
// head, which costs time but not correctness, as the matcher compares the bytes themselves.
constexpr uint32_t HASH_HEADS = 1024;
// Also the reach of a match: a position's link lives in slot pos % 512 and is overwritten 512
// positions later, so distances stop at 511, which is what nine bits can hold.
constexpr uint32_t CHAIN_SLOTS = 512;
// Marks an empty head or link. It must never be a real position, so the compressor refuses inputs
// of 65535 bytes or more.
constexpr uint16_t NO_POSITION = 0xFFFF;
// The longest length the near two-byte code can carry: 511 - 3 = 508 still fits its nine length
// bits.
constexpr uint32_t MAX_MATCH = 511;
// Keeps the control byte of a run in 1 to 63, below 0x40 where the match codes begin; 0 is kept
// for the final run.
constexpr uint32_t MAX_LITERAL_RUN = 63;
constexpr uint32_t PAD_TO = 512;  // a compressed file ends on a multiple of this

// Reads three bytes, so the caller must have them left. The bytes 97, 98, 99 give 194 ^ 98 = 160,
// doubled 320, plus 99 = 419.
uint32_t hash3(const uint8_t* p) {
  return (p[2] + ((p[1] ^ (static_cast<uint32_t>(p[0]) << 1)) * 2)) % HASH_HEADS;
}

// The writer of one stream: bounded output, literal runs with the running byte.
struct StreamWriter {
  uint8_t* out;
  uint32_t capacity;
  uint32_t length = 0;
  bool overflow = false;
  uint8_t run_start = PAGE_IMAGE_LITERAL_SEED;
  bool first_run = true;

  // Past the capacity the byte is dropped and only the flag is raised, so callers need not test
  // each write; the stream is useless once the flag is set.
  void put(uint8_t b) {
    if (length >= capacity) {
      overflow = true;
      return;
    }
    out[length++] = b;
  }
  // Each byte is XORed with a running byte that then grows by the plain byte, modulo 256. The
  // first run starts from the seed s, the second from s + 1, the third from s + 2, so splitting
  // the literals differently changes the stored bytes. Plain bytes 5, 7 in the first run become 5
  // ^ s and 7 ^ (s + 5).
  void run(const uint8_t* bytes, uint32_t n, uint8_t control) {
    uint8_t r = first_run ? run_start : ++run_start;
    first_run = false;
    put(control);
    for (uint32_t i = 0; i < n; ++i) {
      put(static_cast<uint8_t>(bytes[i] ^ r));
      r = static_cast<uint8_t>(r + bytes[i]);
    }
  }
};

// The memory of the copies: whole pages from the C run-time heap.
struct HeapBlock {
  // Null when the allocation failed; the constructor reports nothing, so users test this before
  // calling bytes().
  void* p = nullptr;
  explicit HeapBlock(size_t bytes) : p(mem_alloc(bytes)) {}
  ~HeapBlock() { mem_free(p); }
  // A copy would free the same memory twice.
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;
  uint8_t* bytes() const { return static_cast<uint8_t*>(p); }
};

// DbFileInfo with its cipher released at the end.
struct InfoHolder {
  DbFileInfo info;
  // Initialised at once, so that the release in the destructor has a valid object to work on even
  // when a copy returns before the header is decoded.
  InfoHolder() { dbinfo_init(&info); }
  ~InfoHolder() { dbinfo_release(&info); }
  InfoHolder(const InfoHolder&) = delete;
  InfoHolder& operator=(const InfoHolder&) = delete;
};

// The file calls take 32-bit offsets, so a range that ends above 0xFFFFFFFF is refused before the
// offset is narrowed and could wrap to the start of the file.
bool read_bytes(OsFile* f, void* buffer, uint32_t length, uint64_t offset) {
  if (offset + length > 0xFFFFFFFFull) return false;
  return file_read_at(f, buffer, length, static_cast<uint32_t>(offset), 1) != 0;
}

// Any range written in whole 512-byte blocks from an aligned buffer, so that targets open
// for direct I/O take it too: the bytes of the first and last block around the range are
// read back first (zeros past the end of the file), so a range ends the file on a block.
bool write_bytes(OsFile* f, const void* buffer, uint32_t length, uint64_t offset) {
  if (offset + length > 0xFFFFFFFFull) return false;
  // Rounds the start down and the end up to 512. For offset 700 and length 100 this gives 512 and
  // 1024, so one block is written with the new bytes at position 188 in it.
  const uint64_t from = offset & ~uint64_t{PAD_TO - 1};
  const uint64_t to = (offset + length + PAD_TO - 1) & ~uint64_t{PAD_TO - 1};
  if (to > 0xFFFFFFFFull) return false;
  DbfBuffer block = dbf_buffer(to - from);
  uint8_t* b = block.get();
  // Neighbouring writes may share a block: in the compressed copy an image usually begins in the
  // block where the previous one ended. Without reading that block back, the end of the previous
  // image would be overwritten with zeros.
  if (from != offset || to != offset + length) {
    std::memset(b, 0, to - from);
    const uint64_t size = file_size64(f);
    if (size > from) {
      // Only the part that exists is read. With a file of 600 bytes and a block from 512 to 1024,
      // 88 bytes are read and the rest stays zero.
      const uint64_t have = std::min(size, to) - from;
      if (!read_bytes(f, b, static_cast<uint32_t>(have), from)) return false;
    }
  }
  std::memcpy(b + (offset - from), buffer, length);
  return file_write_at(f, b, static_cast<uint32_t>(to - from), static_cast<uint32_t>(from), 1) != 0;
}

// The header checks common to the copies: 0 with `header` and `info` filled, else the error
// row set. `decode_rows`: whether results other than a wrong or missing key are row 463.
bool read_source_header(OsFile* source, const char* key_text, uint8_t* header, DbFileInfo* info, bool decode_rows) {
  if (!read_bytes(source, header, HDR_SIZE, 0)) return false;
  int32_t rc = hdr_check(nullptr, header, HDR_TAG_MAIN, HDR_TAG_MAIN, false);
  if (rc != DBFILE_OK) {
    err_set(ERR_FILE_NOT_ACCEPTED);
    return false;
  }
  rc = hdr_decode(info, header, key_text);
  // A key problem gets its own error row, apart from a header that cannot be decoded for another
  // reason, and this does not depend on decode_rows.
  if (rc == DBFILE_WRONG_KEY || rc == DBFILE_NO_KEY) {
    err_set(ERR_KEY_WRONG_OR_MISSING);
    return false;
  }
  if (rc != DBFILE_OK) {
    err_set(decode_rows ? ERR_HEADER_NOT_DECODABLE : ERR_FILE_TRANSFER_FAILED);
    return false;
  }
  return true;
}

// Counts whole pages only: a partial page at the end of the file is not counted, and so not
// copied.
uint32_t file_pages(OsFile* f, uint32_t page_size) {
  uint64_t bytes = file_size64(f);
  return static_cast<uint32_t>(std::min<uint64_t>(bytes / page_size, 0xFFFFFFFu));
}

// The page-0 image of the source, all P bytes, as stored.
bool read_header_page(OsFile* source, uint8_t* page, uint32_t page_size) {
  if (read_bytes(source, page, page_size, 0)) return true;
  err_set(ERR_FILE_TRANSFER_FAILED);
  return false;
}

// Turns a failed write into the transfer error row, so that the copies can simply return 0.
bool write_or_fail(OsFile* target, const void* bytes, uint32_t length, uint64_t offset) {
  if (write_bytes(target, bytes, length, offset)) return true;
  err_set(ERR_FILE_TRANSFER_FAILED);
  return false;
}

}  // namespace

// ---- page compressor ----

uint32_t page_compress_image(const uint8_t* data, uint32_t n, uint8_t* out, uint32_t capacity) {
  uint16_t head[HASH_HEADS];
  uint16_t chain[CHAIN_SLOTS];
  std::fill(std::begin(head), std::end(head), NO_POSITION);
  std::fill(std::begin(chain), std::end(chain), NO_POSITION);
  if (n >= NO_POSITION) return 0;  // positions are 16-bit: pages are at most 32 KB
  StreamWriter w{out, capacity};
  uint32_t literal_from = 0, literal_count = 0;
  auto enter = [&](uint32_t pos) {
    // The last two positions have no full triple to hash and are left out.
    if (pos + 3 > n) return;
    uint32_t h = hash3(data + pos);
    // The old head becomes this position's link before the head is replaced; in the other order
    // the position would link to itself.
    chain[pos % CHAIN_SLOTS] = head[h];
    head[h] = static_cast<uint16_t>(pos);
  };
  uint32_t pos = 0;
  while (pos < n && !w.overflow) {
    uint32_t best_len = 0, best_dist = 0;
    if (n - pos >= 3) {
      uint32_t cand = head[hash3(data + pos)];
      // Under a distance of 512 the candidate's chain slot has not been reused yet, so the link
      // read from it below is still its own.
      while (cand != NO_POSITION && pos - cand < CHAIN_SLOTS && cand < pos) {
        uint32_t limit = std::min(MAX_MATCH, n - pos), length = 0;
        while (length < limit && data[cand + length] == data[pos + length]) ++length;
        // Strictly longer, so at equal length the nearest candidate stays, and small distances
        // have the codes that are shorter or carry longer lengths.
        if (length > best_len) {
          best_len = length;
          best_dist = pos - cand;
          // Stops at a match that reaches the end of the input or runs into the current position.
          // Such an overlap is allowed: in a row of equal bytes a distance of 1 can give a match
          // of hundreds of bytes.
          if (pos + length >= n || cand + length >= pos) break;
        }
        uint32_t next = chain[cand % CHAIN_SLOTS];
        // Links must lead strictly backwards, which also guarantees that the walk ends.
        if (next == NO_POSITION || next >= cand) break;
        cand = next;
      }
    }
    if (best_len >= 3) {
      uint32_t d = best_dist, length = best_len;
      uint8_t code[2];
      uint32_t code_len;
      // One byte, 0x40 to 0x7F, for lengths 3 to 10 whose source ends at most 7 bytes before the
      // current position. Length 4 at distance 6 gives 0x40 | (1 * 8 + 2) = 0x4A.
      if (d >= length && d - length <= 7 && length <= 10) {
        code[0] = static_cast<uint8_t>(0x40 | ((length - 3) * 8 + (d - length)));
        code_len = 1;
      } else if (d < 32) {
        // Top bits 11, five bits of distance, nine bits of length - 3, high byte first. Length 100
        // at distance 1 gives 0xC000 | 0x200 | 97 = 0xC261.
        uint32_t word = 0xC000 | (d * 512) | (length - 3);
        code[0] = static_cast<uint8_t>(word >> 8);
        code[1] = static_cast<uint8_t>(word);
        code_len = 2;
      } else {
        // Here nine bits go to the distance and five to the length, so a match is cut at 31 + 3 =
        // 34 and the next round looks for the remainder afresh. Length 20 at distance 100 gives
        // 0x8000 | 17 * 512 | 100 = 0xA264.
        length = std::min<uint32_t>(length, 34);
        uint32_t word = 0x8000 | ((length - 3) * 512) | d;
        code[0] = static_cast<uint8_t>(word >> 8);
        code[1] = static_cast<uint8_t>(word);
        code_len = 2;
      }
      // Pending literals go first, in runs of at most 63.
      while (literal_count != 0) {
        uint32_t chunk = std::min(literal_count, MAX_LITERAL_RUN);
        w.run(data + literal_from, chunk, static_cast<uint8_t>(chunk));
        literal_from += chunk;
        literal_count -= chunk;
      }
      for (uint32_t i = 0; i < code_len; ++i) w.put(code[i]);
      // Positions inside the match are entered too, so that later matches can begin in the middle
      // of it. This uses the length after any cut, as the bytes behind it are not yet encoded.
      for (uint32_t p = pos; p < pos + length; ++p) enter(p);
      pos += length;
      literal_from = pos;
    } else {
      enter(pos);
      if (literal_count == 0) literal_from = pos;
      ++literal_count;
      ++pos;
    }
  }
  // The rest as one final run that reaches the end of the input.
  if (literal_count != 0) w.run(data + literal_from, literal_count, 0);
  // A partial stream is never reported as a length: overflow gives 0.
  return w.overflow ? 0 : w.length;
}

// ---- page-range lists ----

PageRangeBlock* prl_add(PageRangeBlock* list, uint32_t page, uint32_t capacity) {
  page &= 0x0FFFFFFFu;
  if (list == nullptr || list->count >= capacity) {
    auto* block = static_cast<PageRangeBlock*>(mem_alloc(sizeof(PageRangeBlock) + sizeof(uint32_t) * capacity));
    if (block == nullptr) {
      prl_free(list);
      return nullptr;
    }
    block->next = list;
    block->count = 1;
    block->pages[0] = page;
    return block;
  }
  // In a block of 3, 7, 9 the page 8 goes to index 2 and one entry moves up. A duplicate is
  // inserted after its equal and kept.
  uint32_t* at = std::upper_bound(list->pages, list->pages + list->count, page);
  std::memmove(at + 1, at, sizeof(uint32_t) * static_cast<size_t>(list->pages + list->count - at));
  *at = page;
  ++list->count;
  return list;
}

// Pages are ordered within a block but not between blocks, so each block gets its own binary
// search. The page number is masked to 28 bits as in prl_add, so both sides compare alike.
bool prl_contains(const PageRangeBlock* list, uint32_t page) {
  page &= 0x0FFFFFFFu;
  for (; list != nullptr; list = list->next) {
    if (std::binary_search(list->pages, list->pages + list->count, page)) return true;
  }
  return false;
}

void prl_free(PageRangeBlock* list) {
  while (list != nullptr) {
    // The link is read before the block that holds it is freed.
    PageRangeBlock* next = list->next;
    mem_free(list);
    list = next;
  }
}

// Collects the entries of the chain of free-list pages into a list that the caller frees with
// prl_free. On failure the result is null and the error row is set; a first page of 0 gives
// success with an empty list, which is also null.
bool dbu_free_pages(uint32_t page_size, OsFile* source, uint32_t first_list_page, uint32_t end_page, uint32_t base,
                    const DbFileInfo* info, PageRangeBlock** out) {
  *out = nullptr;
  HeapBlock page(page_size);
  if (page.p == nullptr) {
    err_set(ERR_FATAL_OUT_OF_MEMORY);
    return false;
  }
  const uint32_t capacity = prl_capacity(page_size);
  const uint32_t entries_room = (page_size - PAGE_HEADER_SIZE) / 4;
  uint32_t list_page = first_list_page;
  // A chain longer than the file is a loop.
  for (uint32_t walked = 0; list_page != 0 && list_page < end_page; ++walked) {
    if (walked >= end_page || dbu_read_page(source, page.bytes(), list_page, info, true) == 0 ||
        page_type(page.bytes()) != PAGE_TYPE_FREE_LIST) {
      prl_free(*out);
      *out = nullptr;
      err_set(ERR_FILE_TRANSFER_FAILED);
      return false;
    }
    // The count comes from the file, so it is limited to the entries that fit after the page
    // header; a larger one would read past the buffer.
    const uint32_t count = std::min<uint32_t>(page_count(page.bytes()), entries_room);
    for (uint32_t i = 0; i < count; ++i) {
      *out = prl_add(*out, le32_get(page.bytes() + PAGE_HEADER_SIZE + 4 * i) & ~DBF_ENTRY_ALT, capacity);
      // prl_add has already freed the list, so there is nothing left to release here.
      if (*out == nullptr) {
        err_set(ERR_FATAL_OUT_OF_MEMORY);
        return false;
      }
    }
    const uint32_t next = le32_get(page.bytes() + 14);
    // Links are turned into page numbers of this file: with a base of 1000, link 1005 is page 5. A
    // link below the base ends the chain, as 0 does.
    list_page = next >= base ? next - base : 0;
  }
  return true;
}

// ---- compressed copy ----

int dbu_compress(OsFile* source, const char* source_name, const char* key_text, OsFile* target) {
  uint8_t header[HDR_SIZE];
  InfoHolder h;
  if (!read_source_header(source, key_text, header, &h.info, true)) return 0;
  const uint32_t P = h.info.page_size;
  if (h.info.compressed) {
    err_set(ERR_FILE_NOT_ACCEPTED);
    return 0;
  }
  // Refused before anything is written to the target; the source name goes into the message.
  if (hdr_file_word_flag(header, 0, HDR_FILE_WORD_CHANGED)) {
    err_set1(ERR_FILE_CHANGED_SINCE_CHECKPOINT, source_name != nullptr ? source_name : "");
    return 0;
  }
  const uint32_t N = file_pages(source, P);
  if (N == 0) {
    err_set(ERR_FILE_NOT_ACCEPTED);
    return 0;
  }
  HeapBlock work(4 * static_cast<size_t>(P));
  HeapBlock table(4 * static_cast<size_t>(N));
  if (work.p == nullptr || table.p == nullptr) {
    err_set(ERR_FATAL_OUT_OF_MEMORY);
    return 0;
  }
  uint8_t* page = work.bytes();          // the page as read
  uint8_t* compact = page + P;           // its compact form
  uint8_t* stream = page + 2 * P;        // the encoded stream (under P)
  uint8_t* check = page + 3 * P;         // the stream expanded again, as a reader would
  // Page 0: the compressed flag set, the second page count dropped.
  if (!read_header_page(source, page, P)) return 0;
  le16_put(page + HDR_OFF_VERSION, static_cast<uint16_t>(le16_get(page + HDR_OFF_VERSION) | HDR_VERSION_COMPRESSED));
  hdr_feature_clear(page, HDR_FEATURE_SECOND_PAGE_COUNT);
  if (!write_or_fail(target, page, P, 0)) return 0;
  // The free pages: their images are empty.
  PageRangeBlock* free_pages = nullptr;
  // With the page-bitmap option set, the free-list chain is not read: the list stays empty and
  // every page gets an image.
  if ((h.info.ext_options[0] & HDR_EXT0_PAGE_BITMAPS) == 0 &&
      !dbu_free_pages(P, source, hdr_file_word(header, 0) & 0x7FFFFFFFu, N, 0, &h.info, &free_pages)) {
    return 0;
  }
  // Frees the list on each return from the loop below.
  std::unique_ptr<PageRangeBlock, void (*)(PageRangeBlock*)> free_hold(free_pages, prl_free);
  uint32_t* words = static_cast<uint32_t*>(table.p);
  // Images begin right after the table: with P = 4096 and N = 3 that is 4096 + 12 = 4108.
  uint64_t position = static_cast<uint64_t>(P) + 4ull * N;
  for (uint32_t m = 1; m < N; ++m) {
    // Word m - 1 is the start of page m and word m its end, so lengths need not be stored. A free
    // page leaves the position unchanged, so its two words are equal and its length reads as 0.
    words[m - 1] = static_cast<uint32_t>(position);
    if (prl_contains(free_pages, m)) continue;
    if (dbu_read_page(source, page, m, &h.info, true) == 0) return 0;
    if (page_type(page) == PAGE_TYPE_FREE_LIST) {
      const uint32_t count = std::min<uint32_t>(page_count(page), (P - PAGE_HEADER_SIZE) / 4);
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t* e = page + PAGE_HEADER_SIZE + 4 * i;
        // Done in the page itself, before the compact form is made from it, so the change is in
        // the stored image whether it is compressed or not.
        le32_put(e, le32_get(e) & ~DBF_ENTRY_ALT);
      }
    }
    // Compacting changes its buffer, and the untouched page is still needed when the compressed
    // form is not used.
    std::memcpy(compact, page, P);
    const uint32_t compact_length = page_compact(P, compact);
    // The capacity of P - 1 keeps a stream shorter than a page, so that a stored length of P can
    // only mean an unpacked image.
    uint32_t length = page_compress_image(compact, compact_length, stream, P - 1);
    const uint8_t* image = page;
    if (length != 0) {
      // Kept only when it expands back, in place at the end of a page as the reader does,
      // to exactly the compact form.
      std::memcpy(check + P - length, stream, length);
      uint8_t* end = page_expand_image(check, check + P - length, check + P, check + P);
      if (end != nullptr && static_cast<uint32_t>(end - check) == compact_length &&
          std::memcmp(check, compact, compact_length) == 0) {
        image = stream;
      } else {
        length = 0;
      }
    }
    if (length == 0) length = P;
    // Tested in 64 bits before the write, so that the next position still fits a table word.
    if (position + length > 0xFFFFFFFFull) {
      err_set(ERR_FILE_TRANSFER_FAILED);  // offsets are 32-bit
      return 0;
    }
    if (!write_or_fail(target, image, length, position)) return 0;
    position += length;
  }
  // The closing word: the end of the last image, without the padding.
  words[N - 1] = static_cast<uint32_t>(position);
  // Turned to little-endian in place; from here on the table is file bytes, not numbers.
  for (uint32_t k = 0; k < N; ++k) le32_put(reinterpret_cast<uint8_t*>(&words[k]), words[k]);
  // The table's last block may also hold the start of the first image, which write_bytes reads
  // back and keeps.
  if (!write_or_fail(target, words, 4 * N, P)) return 0;
  // Rounds up to 512: a position of 5000 gives 5120 and 120 zeros are written.
  const uint64_t padded = (position + PAD_TO - 1) / PAD_TO * PAD_TO;
  if (padded > position) {
    uint8_t zeros[PAD_TO] = {};
    if (!write_or_fail(target, zeros, static_cast<uint32_t>(padded - position), position)) return 0;
  }
  return file_flush(target) != 0 ? 1 : (err_set(ERR_FILE_TRANSFER_FAILED), 0);
}

// ---- expanding copy ----

bool dbu_read_offset_table(OsFile* source, uint32_t page_size, uint64_t file_bytes, uint32_t** table,
                           uint32_t* pages) {
  *table = nullptr;
  *pages = 0;
  uint8_t first[4];
  if (!read_bytes(source, first, 4, page_size)) {
    err_set(ERR_FILE_NOT_ACCEPTED);
    return false;
  }
  // The first word is where the images begin: right after the table of N words.
  const uint32_t begin = le32_get(first);
  // Makes sure of at least one word, a whole number of words and a table inside the file, so the
  // size allocated below is bounded by the file itself.
  if (begin < page_size + 4 || (begin - page_size) % 4 != 0 || begin > file_bytes) {
    err_set(ERR_FILE_NOT_ACCEPTED);
    return false;
  }
  // The reverse of the layout the compressor writes: a first word of 4108 with pages of 4096 gives
  // 12 / 4 = 3 words.
  const uint32_t n = (begin - page_size) / 4;
  auto* words = static_cast<uint32_t*>(mem_alloc(4ull * n));
  if (words == nullptr) {
    err_set(ERR_FATAL_OUT_OF_MEMORY);
    return false;
  }
  if (!read_bytes(source, words, 4 * n, page_size)) {
    mem_free(words);
    err_set(ERR_FILE_NOT_ACCEPTED);
    return false;
  }
  uint32_t previous = begin;
  for (uint32_t k = 0; k < n; ++k) {
    words[k] = le32_get(reinterpret_cast<uint8_t*>(&words[k]));
    // In order, each image at most a page, nothing before the table's end or past the file.
    if (words[k] < previous || words[k] - previous > page_size || words[k] > file_bytes) {
      mem_free(words);
      err_set(ERR_FILE_NOT_ACCEPTED);
      return false;
    }
    // The first word is compared with the begin read earlier; from the second on, each word is
    // compared with its predecessor.
    if (k != 0) previous = words[k];
  }
  *table = words;
  *pages = n;
  return true;
}

// Writes page 0 with the compressed flag cleared, then rebuilds pages 1 to N - 1 in order from
// their images. Returns 1, or 0 with the target possibly half written.
int dbu_expand(OsFile* source, const char*, const char* key_text, OsFile* target) {
  uint8_t header[HDR_SIZE];
  InfoHolder h;
  if (!read_source_header(source, key_text, header, &h.info, true)) return 0;
  const uint32_t P = h.info.page_size;
  if (!h.info.compressed) {
    err_set(ERR_FILE_NOT_ACCEPTED);
    return 0;
  }
  uint32_t* words = nullptr;
  uint32_t N = 0;
  if (!dbu_read_offset_table(source, P, file_size64(source), &words, &N)) return 0;
  HeapBlock table_hold(0);
  table_hold.p = words;
  HeapBlock work(P);
  if (work.p == nullptr) {
    err_set(ERR_FATAL_OUT_OF_MEMORY);
    return 0;
  }
  uint8_t* page = work.bytes();
  if (!read_header_page(source, page, P)) return 0;
  le16_put(page + HDR_OFF_VERSION, static_cast<uint16_t>(le16_get(page + HDR_OFF_VERSION) & ~HDR_VERSION_COMPRESSED));
  if (!write_or_fail(target, page, P, 0)) return 0;
  for (uint32_t i = 1; i < N; ++i) {
    const uint32_t start = words[i - 1], end = words[i];
    const uint32_t length = end - start;  // checked: at most P
    // An empty image stands for a page that was free at compression: its contents are not
    // restored, a row page with no entries and a zeroed body takes its place.
    if (length == 0) {
      page_init_new(page, i, false, P - PAGE_HEADER_SIZE);
      page_set_type_word(page, static_cast<uint16_t>((page_type_word(page) & ~PAGE_FLAG_ALT) | PAGE_TYPE_ROW));
      page_set_count(page, 0);
      std::memset(page + PAGE_HEADER_SIZE, 0, P - PAGE_HEADER_SIZE);
    } else {
      // The image goes to the end of the page buffer and expands from its start: the
      // expansion refuses output that would overtake its input or pass the page.
      uint8_t* image = page + P - length;
      if (!read_bytes(source, image, length, start)) {
        err_set(ERR_FILE_TRANSFER_FAILED);
        return 0;
      }
      // A length of exactly P is an unpacked page, already in place as the image then starts at
      // the buffer's start.
      if (length != P) {
        uint8_t* out_end = page_expand_image(page, image, page + P, page + P);
        uint32_t front, data;
        // The header must be complete before the bounds are taken from it.
        bool ok = out_end != nullptr && out_end - page >= static_cast<ptrdiff_t>(PAGE_HEADER_SIZE);
        if (ok && page_compact_bounds(page, P, &front, &data)) {
          // A compact page lacks the gap between front and data. With P = 4096, front 200 and data
          // 3900 the expansion must give 200 + 196 = 396 bytes, and only then is the gap opened
          // again.
          ok = static_cast<uint32_t>(out_end - page) == front + (P - data) && page_uncompact(P, page);
        } else if (ok) {
          // A page without such a gap must have expanded to the full page size.
          ok = out_end == page + P;
        }
        if (!ok) {
          err_set(ERR_FILE_TRANSFER_FAILED);
          return 0;
        }
      }
    }
    if (dbu_write_page(target, page, i, &h.info, true) == 0) return 0;
  }
  return file_flush(target) != 0 ? 1 : (err_set(ERR_FILE_TRANSFER_FAILED), 0);
}

// ---- deciphered copy ----

int dbu_decipher_copy(OsFile* source, const char* source_name, const char* key_text, OsFile* target) {
  uint8_t header[HDR_SIZE];
  InfoHolder h;
  if (!read_bytes(source, header, HDR_SIZE, 0)) return 0;
  if (hdr_check(nullptr, header, HDR_TAG_MAIN, HDR_TAG_MAIN, false) != DBFILE_OK) {
    err_set(ERR_FILE_NOT_ACCEPTED);
    return 0;
  }
  const char* name = source_name != nullptr ? source_name : "";
  uint32_t words[4];
  hdr_decode_ext_options(header, words);
  const uint32_t stamp = le32_get(header + HDR_OFF_STAMP);
  const uint32_t kind = le32_get(header + HDR_OFF_CIPHER_KIND);
  uint32_t message = 0;
  // These two cases come before the key test, so a file without a key cipher gets its own message
  // whatever key was given.
  if ((stamp & DB_STAMP_ENCRYPTED) == 0) {
    message = MSG_DECIPHER_NOT_ENCIPHERED;
  } else if ((words[0] & HDR_EXT0_CIPHERS) == 0 || kind == CIPHER_KIND_SCRAMBLER) {
    message = MSG_DECIPHER_NO_KEY_CIPHER;
  }
  if (message != 0) {
    char text[400];
    msg_format(message, text, sizeof text, name);
    err_set1(ERR_MESSAGE_TEXT, text);
    return 0;
  }
  int32_t rc = hdr_decode(&h.info, header, key_text);
  if (rc == DBFILE_WRONG_KEY || rc == DBFILE_NO_KEY) {
    err_set(ERR_KEY_WRONG_OR_MISSING);
    return 0;
  }
  if (rc != DBFILE_OK) {
    err_set(ERR_FILE_TRANSFER_FAILED);
    return 0;
  }
  const uint32_t P = h.info.page_size;
  HeapBlock work(P);
  if (work.p == nullptr) {
    err_set(ERR_FATAL_OUT_OF_MEMORY);
    return 0;
  }
  uint8_t* page = work.bytes();
  // Page 0 without the cipher: stamp bit 0, the cipher kind and the key check cleared.
  if (!read_header_page(source, page, P)) return 0;
  le32_put(page + HDR_OFF_STAMP, stamp & ~DB_STAMP_ENCRYPTED);
  le32_put(page + HDR_OFF_CIPHER_KIND, 0);
  std::memset(page + HDR_OFF_KEY_CHECK, 0, 16);
  if (!write_or_fail(target, page, P, 0)) return 0;
  // The copy shares the cipher pointer with the holder. Clearing it here drops only the second
  // reference; the holder still releases the cipher, once, and reading goes on using it.
  DbFileInfo plain = h.info;
  plain.cipher = nullptr;
  plain.cipher_block_size = 0;
  // Kept equal to the stamp already written to page 0 of the target.
  plain.stamp = stamp & ~DB_STAMP_ENCRYPTED;
  const uint32_t N = file_pages(source, P);
  for (uint32_t i = 1; i < N; ++i) {
    if (dbu_read_page(source, page, i, &h.info, true) == 0) return 0;
    if (dbu_write_page(target, page, i, &plain, true) == 0) return 0;
  }
  std::memset(page, 0, P);  // plain text of the database
  return file_flush(target) != 0 ? 1 : (err_set(ERR_FILE_TRANSFER_FAILED), 0);
}
