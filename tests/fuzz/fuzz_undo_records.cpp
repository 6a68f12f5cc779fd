// Fuzz target: undo records as rollback and commit read them from a chain of undo pages.
// The chain is laid out by the undo log itself (one record whose old value has the input's
// length, spanning pages as a long update does), then every byte of it is replaced by the
// input, in reading order, so the walk reads the input as its record stream. Byte 0 picks the
// page size (128 to 1024 bytes), wide table ids, rollback or commit, whether the tables
// exist, and a whole or partial rollback (the count in byte 1). The actions decode what
// they are given (column entries as integer old values) and change nothing.
// A damaged stream must end in an internal check, never in a crash or a read outside a page.
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "fuzz_check.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "txn/undo_log.h"

namespace {

struct CheckStop {
  uint32_t number;
};
void on_stop(uint32_t number) { throw CheckStop{number}; }

class FuzzUndoPages final : public UndoPageProvider {
 public:
  explicit FuzzUndoPages(uint32_t size) : size_(size) {}
  uint32_t page_size() override { return size_; }
  uint16_t first_data_offset() override { return 20; }
  uint32_t new_undo_page(uint16_t, uint32_t previous) override {
    const uint32_t number = next_++;
    Page& p = pages_[number];
    p.bytes.assign(size_, 0xEE);
    p.previous = previous;
    p.used = static_cast<uint16_t>(size_);
    return number;
  }
  uint8_t* fix(uint32_t page) override {
    auto it = pages_.find(page);
    FUZZ_CHECK(it != pages_.end(), "undo log fixed a page not in its chain");
    ++fixes_;
    return it->second.bytes.data();
  }
  void unfix(uint32_t, bool) override { --fixes_; }
  uint16_t used_length(uint32_t page) override { return pages_.at(page).used; }
  void set_used_length(uint32_t page, uint16_t used) override { pages_.at(page).used = used; }
  uint32_t previous_page(uint32_t page) override { return pages_.at(page).previous; }
  void release_page(uint32_t page) override {
    FUZZ_CHECK(pages_.erase(page) == 1, "undo log released a page twice");
  }
  int32_t page_owner(uint32_t row_page) override { return row_page % 3 == 0 ? -1 : static_cast<int32_t>(row_page % 70000); }

  // Replaces the chain's bytes, in the order a walk reads them, from `stream`.
  void overwrite(uint32_t newest, const uint8_t* stream, size_t n) {
    for (uint32_t page = newest; page != 0 && n > 0; page = pages_.at(page).previous) {
      Page& p = pages_.at(page);
      for (uint32_t at = p.used; at < size_ && n > 0; ++at, --n) p.bytes[at] = *stream++;
    }
  }
  uint32_t newest() const { return pages_.empty() ? 0 : pages_.rbegin()->first; }
  int fixes() const { return fixes_; }

 private:
  struct Page {
    std::vector<uint8_t> bytes;
    uint32_t previous = 0;
    uint16_t used = 0;
  };
  uint32_t size_;
  uint32_t next_ = 1;
  int fixes_ = 0;
  std::map<uint32_t, Page> pages_;
};

// Actions that only read what the walk hands them.
class ReadingActions final : public UndoActions {
 public:
  explicit ReadingActions(bool tables) : tables_(tables) {}
  bool table_exists(int32_t) override { return tables_; }
  void undelete_row(const UndoRow&) override {}
  void remove_inserted_row(const UndoRow&) override {}
  void update_entries(const UndoRow&, ByteStream* entries, bool) override {
    for (;;) {
      uint8_t d[2];
      if (!entries->read(d, 2)) return;
      const uint16_t desc = static_cast<uint16_t>(d[0] | d[1] << 8);
      uint8_t b[4];
      if (!(desc & 0x4000) && !entries->read(b, 4)) return;
      if (desc & 0x8000) return;
    }
  }
  void settle_row(const UndoRow&) override {}
  void restore_database_value(uint32_t) override {}
  void drop_table(int32_t) override {}
  void drop_index(int32_t, uint32_t) override {}
  void unload_table(int32_t) override {}

 private:
  bool tables_;
};

void one_input(const uint8_t* data, size_t size) {
  if (size < 2 || size > 8192) return;
  const uint8_t mode = data[0];
  const uint32_t page_size = 128u << ((mode >> 2) & 3);
  const uint8_t* stream = data + 2;
  const size_t n = size - 2;
  FuzzUndoPages pages(page_size);
  ReadingActions actions((mode & 0x10) != 0);
  {
    UndoLog log(&pages, &actions, 1, (mode & 1) != 0, true);
    // One update record whose old value spans pages lays out a chain at least as long as
    // the input; its bytes then become the input.
    std::vector<uint8_t> old_value(n > 16 ? n - 16 : 1, 0);
    UndoColumnChange change;
    change.column = 1;
    change.old_bytes = old_value.data();
    change.old_length = static_cast<uint32_t>(old_value.size());
    UndoTable table;
    table.id = 7;
    log.record_update(UndoRow{5, 1, 7}, table, &change, 1);
    log.record_placeholder(1 + data[1]);
    pages.overwrite(pages.newest(), stream, n);
    try {
      if (mode & 2) {
        log.commit();
      } else if (mode & 0x20) {
        log.roll_back(data[1] % 8, -1);
      } else {
        log.roll_back_all();
      }
      FUZZ_CHECK(pages.fixes() == 0, "a page left fixed");
    } catch (const CheckStop&) {
      // The damaged record stops the walk with an internal check: the finding wanted.
    }
    g_server_state.store(473);
    err_clear();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool hooked = [] {
    fatal_set_stop_hook(on_stop);
    return true;
  }();
  (void)hooked;
  // Without a task record: the walk's yield point between records then costs nothing.
  one_input(data, size);
  return 0;
}
