// The table scan and the stored-table instance operations. See stored_table.h.
#include "access/stored_table.h"

#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "access/btree_entry.h"
#include "access/btree_handle_visitors.h"
#include "access/index_access.h"
#include "access/index_flags.h"
#include "access/row_fix_internal.h"
#include "access/scan_prefetch.h"
#include "cache/database_file.h"
#include "cache/page_bitmap.h"
#include "platform/clock.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "runtime/task_wait.h"
#include "runtime/engine_heap.h"
#include "values/expr_node.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace {

StabLockServices* g_stab_locks = nullptr;
StabLogServices* g_stab_log = nullptr;
StabUndoServices* g_stab_undo = nullptr;
StabRowValueServices* g_stab_row_values = nullptr;

// Internal checks of the table scan and the instance.
constexpr uint32_t CHECK_STAB_NEXT_PAGE = 100307;
constexpr uint32_t CHECK_STAB_PRIOR_PAGE = 100308;
constexpr uint32_t CHECK_STAB_UNDO_INDEX = 100303;
constexpr uint32_t CHECK_STAB_UNDO_UNIQUE_INDEX = 100304;
constexpr uint32_t CHECK_STAB_UNDO_UPDATE_NEW = 100805;
constexpr uint32_t CHECK_STAB_UNDO_UPDATE = 100806;
constexpr uint32_t CHECK_STAB_UNDO_DELETE = 100804;
constexpr uint32_t CHECK_STAB_ROW_VALUES = 100311;

// The state of the instance's own handle between moves, when it is attached but not pinned
// and other tasks' handle visitors may change its flags meanwhile: an atomic read without the
// bucket lock. A value from just before a visitor ran is one the locked read could have seen
// as well; and the visitors never turn a state of 0 (not started) into another or back.
inline uint16_t settled_state_of(const PageHandle* h) { return cache_handle_flags(h) & HVIS_STATE_MASK; }
inline void set_state(PageHandle* h, uint16_t s) {
  h->flags = static_cast<uint16_t>((h->flags & ~HVIS_STATE_MASK) | (s & HVIS_STATE_MASK));
}

// The lock services, or "not available" (recorded once per call).
StabLockServices* locks_or_report(const char* routine) {
  if (g_stab_locks == nullptr) service_unavailable(routine);
  return g_stab_locks;
}

// The latch a row change or read of a latched table holds on its row while it runs.
class RowLatch {
 public:
  RowLatch(const StabInstance* inst, BtreeRowId id, int32_t kind, bool no_wait = false) {
    if (!inst->layout->latched) return;
    s_ = locks_or_report("row latch");
    if (s_ != nullptr) got_ = s_->latch(&latch_, id.page, id.slot, kind, no_wait);
  }
  ~RowLatch() {
    if (s_ != nullptr) s_->unlatch(&latch_);
  }
  RowLatch(const RowLatch&) = delete;
  RowLatch& operator=(const RowLatch&) = delete;
  // False only for a read that would have had to wait.
  bool got() const { return got_; }

 private:
  StabLockServices* s_ = nullptr;
  StabLatch latch_;
  bool got_ = true;
};

// A row's first piece starts a visible record: neither a continuation nor hidden.
inline bool is_row_start(const uint8_t* piece) { return !piece_has(piece, PIECE_CONTINUATION | PIECE_HIDDEN); }

// The slot of the next row start on a checked page from the handle's position in the scan's
// direction (from the slot under the handle itself when `fresh`), or -1.
int64_t next_row_start(const uint8_t* page, const PageHandle* h, bool fresh, bool forward) {
  const int64_t n = rowpg_slot_count(page);
  int64_t p = h->position == HVIS_POSITION_UNSET ? n - 1 : int64_t(h->position);
  int64_t c = fresh ? p : (forward ? p + 1 : p - 1);
  if (forward && c < 0) c = 0;
  if (!forward && c >= n) c = n - 1;
  for (; c >= 0 && c < n; c += forward ? 1 : -1) {
    const uint32_t slot = static_cast<uint32_t>(c);
    if (rowpg_slot_offset(page, slot) == 0) continue;
    if (is_row_start(rowpg_piece_at(const_cast<uint8_t*>(page), slot))) return c;
  }
  return -1;
}

}  // namespace

void stab_set_lock_services(StabLockServices* services) { g_stab_locks = services; }
StabLockServices* stab_lock_services() { return g_stab_locks; }
uint32_t StabLockServices::lock_table(uint32_t, uint32_t) {
  service_unavailable("table lock");
  return ERR_FATAL;
}
bool StabLockServices::try_lock_all_rows(uint32_t) {
  service_unavailable("lock on every row");
  return false;
}
bool StabLockServices::latch(StabLatch*, uint32_t, uint8_t, int32_t, bool) {
  service_unavailable("row latch");
  return false;
}
void StabLockServices::unlatch(StabLatch*) { service_unavailable("row latch release"); }

bool stab_lock_failure_retries(uint32_t status) { return status == ERR_LOCK_WAIT_GATE; }

bool stab_index_rule_status(uint32_t status) {
  switch (status) {
    case ERR_FK_RESTRICT:
    case ERR_DUPLICATE_UNIQUE:
    case ERR_NULL_KEY_REFUSED:
    case ERR_FK_NO_PARENT:
    case ERR_DUPLICATE_KEY:
    case ERR_INDEX_ENTRY_MISSING:
      return true;
    default:
      return false;
  }
}

void stab_set_log_services(StabLogServices* services) { g_stab_log = services; }
StabLogServices* stab_log_services() { return g_stab_log; }

uint64_t StabLogServices::log_row_touch(const StabLogTarget&, const RowLayout*, ExprNode* const*, ExprNode* const*) {
  return 0;
}
void stab_set_undo_services(StabUndoServices* services) { g_stab_undo = services; }
StabUndoServices* stab_undo_services() { return g_stab_undo; }
void stab_set_row_value_services(StabRowValueServices* services) { g_stab_row_values = services; }
StabRowValueServices* stab_row_value_services() { return g_stab_row_values; }

// ---- TableScan ----

TableScan::TableScan(TableStorage* storage, const RowLayout* layout, uint32_t object_number)
    : ts_(storage), layout_(layout), object_number_(object_number) {}

TableScan::~TableScan() {
  if (prefetch_ != nullptr) prefetch_->cancel();
}

namespace {

// A table bitmap made by a scan lives in memory only: its chunks need no holding pages.
uint32_t no_holding_page(PageBitmap*) { return 0; }

}  // namespace

uint32_t TableScan::open() {
  first_seen_ = last_seen_ = 0;
  pages_seen_ = 0;
  read_ahead_pos_ = 0;
  group_active_ = false;
  crossed_page = false;
  bitmap_order_ = count_pages_ = false;
  if (!ts_->db->page_order_scans) return STAB_OK;
  const uint32_t page_size = ts_->db->page_size;
  // A large user table without a bitmap gets an empty one, which this scan fills.
  bool wanted;
  uint32_t first;
  {
    QueueLockGuard g(&ts_->lock);
    wanted = ts_->page_bitmap == nullptr && ts_->primary.page_count >= STAB_BITMAP_MIN_PAGES && page_size >= 2048 &&
             layout_->user_table;
    first = ts_->primary.first;
  }
  if (wanted) {
    PageBitmap* fresh = pbm_create(page_size, first & 0xF0000000u, ts_->db->cache_number);
    if (fresh != nullptr) {
      fresh->chunk_page_source = no_holding_page;
      {
        QueueLockGuard g(&ts_->lock);
        if (ts_->page_bitmap == nullptr) {
          ts_->page_bitmap = fresh;
          fresh = nullptr;
        }
      }
      if (fresh != nullptr) fresh->destroy(true);
    }
  }
  // A complete page bitmap lets the scan walk the table's pages in ascending order; an
  // incomplete one is completed by a chain-order scan that sees the whole chain.
  {
    QueueLockGuard g(&ts_->lock);
    PageBitmap* bitmap = ts_->page_bitmap;
    bitmap_order_ = bitmap != nullptr && bitmap->mark_word != 0;
    count_pages_ = bitmap != nullptr && bitmap->mark_word == 0;
    first = ts_->primary.first;
  }
  if (bitmap_order_ && prefetch_ == nullptr && layout_->user_table && page_size >= 2048 &&
      ts_->db->header_page != 0xE0000000u)
    prefetch_ = ScanPrefetch::create(ts_->db->cache_number, first, page_size);
  return STAB_OK;
}

uint32_t TableScan::link_of(const uint8_t* page, uint32_t number, bool forward) {
  if (!bitmap_order_) return forward ? page_next(page) : page_back(page);
  PageBitmap* bitmap;
  {
    QueueLockGuard g(&ts_->lock);
    bitmap = ts_->page_bitmap;
  }
  if (bitmap == nullptr) return 0;
  return forward ? bitmap->next(number) : bitmap->prev(number);
}

uint32_t TableScan::stamp() const { return ts_->insert_counter.load(std::memory_order_acquire); }

bool TableScan::end_key(uint32_t* page, uint8_t* slot) const {
  QueueLockGuard g(&ts_->lock);
  *page = ts_->primary.first;
  *slot = ROW_SLOT_NONE;
  return true;
}

void TableScan::position_edge(PageHandle* h, bool forward) {
  cache_handle_release(h);
  uint32_t page;
  PageBitmap* bitmap;
  {
    QueueLockGuard g(&ts_->lock);
    page = forward ? ts_->primary.first : ts_->primary.last;
    chain_changes_ = ts_->chain_change_counter;
    bitmap = ts_->page_bitmap;
  }
  if (bitmap_order_) {
    page = bitmap == nullptr ? 0 : forward ? bitmap->next(0) : bitmap->prev(0);
  }
  if (page == 0) {
    set_state(h, SCAN_STATE_END);
    return;
  }
  // The table's first or last page, as its figures (read from the file) name it.
  PageReadGuard g = rowfix_read_linked(ts_->db, page);
  if (!g || page_owner(g.data()) != page_owner_encode(layout_->table_id) || rowpg_in_overflow_chain(g.data())) {
    g.release();
    damaged(h, page);
    return;
  }
  uint16_t count = rowpg_slot_count(g.data());
  cache_handle_attach(h, g.detach(), forward ? 0 : (count == 0 ? HVIS_POSITION_UNSET : static_cast<uint16_t>(count - 1)));
  // The first candidate is the slot under the handle itself.
  h->flags |= HVIS_REMOVED;
  if (bitmap_order_) h->flags |= HVIS_BITMAP_ORDER;
  else h->flags &= static_cast<uint16_t>(~HVIS_BITMAP_ORDER);
  if (forward) h->flags &= static_cast<uint16_t>(~HVIS_BACKWARD);
  else h->flags |= HVIS_BACKWARD;
  set_state(h, forward ? SCAN_STATE_ON_ROW : SCAN_STATE_BEFORE);
  cache_handle_unpin(h);
  first_seen_ = last_seen_ = page;
  pages_seen_ = 1;
  if (count_pages_ && bitmap != nullptr) bitmap->set(page);
  prefetch_start(forward);
}

void TableScan::first(PageHandle* h) { position_edge(h, true); }
void TableScan::last(PageHandle* h) { position_edge(h, false); }

void TableScan::prefetch_start(bool forward) {
  read_ahead_pos_ = 0;
  group_active_ = false;
  if (!bitmap_order_) return;  // chain order: each page entered reads its successor ahead
  PageBitmap* bitmap;
  {
    QueueLockGuard g(&ts_->lock);
    bitmap = ts_->page_bitmap;
  }
  if (bitmap == nullptr) return;
  if (prefetch_ != nullptr) {
    uint32_t bits = 0;
    uint32_t group = forward ? bitmap->next_group(PBM_NONE_GROUP, &bits) : bitmap->prev_group(PBM_NONE_GROUP, &bits);
    if (group != PBM_NONE_GROUP) {
      read_ahead_pos_ = group;
      group_active_ = true;
      if (prefetch_->start(group, bits) == 1) ++group_reads_;
      return;
    }
  }
  // Without groups the scan reads one page ahead of the page after the one it starts on.
  read_ahead_pos_ = forward ? bitmap->skip_forward(0, 2) : bitmap->skip_back(0, 2);
}

void TableScan::prefetch_step(uint32_t page, bool forward) {
  if (!bitmap_order_) {
    // Pages of the temporary file are fixed exclusively even to be read (rowfix_read), and
    // the scan's handle holds the page just entered: fixing it again here would wait for
    // this task's own pin. Temporary pages are not read ahead.
    if (page >= FIRST_TEMPORARY_PAGE) return;
    // Reads the page the scan will enter after the one just entered ahead of it.
    PageReadGuard g = rowfix_read(ts_->db, page);
    uint32_t ahead = forward ? page_next(g.data()) : page_back(g.data());
    g.release();
    if (ahead == 0 || ahead == read_ahead_pos_) return;
    read_ahead_pos_ = ahead;
    if (page_cache()->prefetch_page(ts_->db->cache_number, ahead)) ++read_aheads_;
    return;
  }
  if (read_ahead_pos_ == 0) return;
  PageBitmap* bitmap;
  {
    QueueLockGuard g(&ts_->lock);
    bitmap = ts_->page_bitmap;
  }
  if (bitmap == nullptr) return;
  if (!group_active_) {
    uint32_t ahead = forward ? bitmap->next(read_ahead_pos_) : bitmap->prev(read_ahead_pos_);
    if (ahead == 0) return;
    read_ahead_pos_ = ahead;
    if (page_cache()->prefetch_page(ts_->db->cache_number, ahead)) ++read_aheads_;
    return;
  }
  // The group last requested leads the scan until the scan enters it; then the next one
  // is requested.
  const uint32_t at = page & 0x0FFFFFFFu;
  const uint32_t start = read_ahead_pos_ & 0x0FFFFFFFu;
  if (forward ? at < start : at >= start + prefetch_->unit()) return;
  uint32_t bits = 0;
  uint32_t group = forward ? bitmap->next_group(read_ahead_pos_, &bits) : bitmap->prev_group(read_ahead_pos_, &bits);
  if (group == PBM_NONE_GROUP) {
    group_active_ = false;
    read_ahead_pos_ = 0;
    return;
  }
  read_ahead_pos_ = group;
  if (prefetch_->start(group, bits) == 1) ++group_reads_;
}

int TableScan::lock_current(PageHandle* h, RowLock* lock, bool lock_end) {
  if (cache_handle_is_empty(h)) {
    if (lock_end) lock_object(lock);
    return 1;
  }
  if (cache_handle_pin(h, PIN_READ) == nullptr) return 0;
  const uint8_t* page = static_cast<const uint8_t*>(cache_handle_data(h));
  rowfix_check(h->frame, page, ts_->db);
  uint32_t slot = h->position;
  int answer = 0;
  if (slot != HVIS_POSITION_UNSET && slot < rowpg_slot_count(page) && rowpg_slot_offset(page, slot) != 0) {
    const uint8_t* p = rowpg_piece_at(const_cast<uint8_t*>(page), slot);
    if (is_row_start(p)) {
      current = BtreeRowId{cache_handle_page(h), static_cast<uint8_t>(slot)};
      if (StabLockServices* s = locks_or_report("row lock attach"))
        s->attach_row(lock, current.page, current.slot, piece_has(p, PIECE_DELETED));
      set_state(h, SCAN_STATE_ON_ROW);
      answer = 1;
    }
  }
  cache_handle_unpin(h);
  return answer;
}

int TableScan::check_position(PageHandle* h) {
  if (cache_handle_is_empty(h)) return 0;
  set_state(h, SCAN_STATE_ON_ROW);
  return 1;
}

void TableScan::lock_object(RowLock* lock) {
  if (StabLockServices* s = locks_or_report("row lock attach")) s->attach_object(lock, object_number_);
}

void TableScan::damaged(PageHandle* h, uint32_t page) {
  cache_handle_release(h);
  set_state(h, SCAN_STATE_END);
  current = BtreeRowId{0, ROW_SLOT_NONE};
  peek_version_ = 0;
  failure = rowfix_report_damaged(ts_->db, layout_, page);
}

void TableScan::end_of_scan(PageHandle* h, RowLock* lock, bool lock_end) {
  cache_handle_release(h);
  set_state(h, SCAN_STATE_END);
  current = BtreeRowId{0, ROW_SLOT_NONE};
  // A scan that walked the whole primary chain unchanged learns its page count, and a
  // counting scan completes the page bitmap.
  QueueLockGuard g(&ts_->lock);
  if (count_pages_ && ts_->page_bitmap != nullptr && chain_changes_ == ts_->chain_change_counter &&
      ((first_seen_ == ts_->primary.first && last_seen_ == ts_->primary.last) ||
       (first_seen_ == ts_->primary.last && last_seen_ == ts_->primary.first))) {
    ts_->page_bitmap->mark();
    ts_->counters_changed = 1;
  }
  if (ts_->primary.page_count == CHAIN_COUNT_UNKNOWN && !ts_->db->wide_table_ids &&
      chain_changes_ == ts_->chain_change_counter &&
      ((first_seen_ == ts_->primary.first && last_seen_ == ts_->primary.last) ||
       (first_seen_ == ts_->primary.last && last_seen_ == ts_->primary.first))) {
    ts_->primary.page_count = static_cast<int32_t>(pages_seen_);
    ts_->counters_changed = 1;
  }
  (void)lock;
  (void)lock_end;
}

void TableScan::step(PageHandle* h, RowLock* lock, bool lock_end, bool forward) {
  // The previous key goes; a mode it holds stays with the connection (the lock manager
  // keeps it until the transaction ends).
  StabLockServices* locks = g_stab_locks;
  if (locks != nullptr && locks->attached(lock)) locks->release(lock, locks->mode(lock));
  if (cache_handle_is_empty(h)) {
    // Past an end: a backward move starts again from the last row.
    if (forward || hvis_state_of(h) != SCAN_STATE_END) {
      set_state(h, SCAN_STATE_END);
      if (lock_end) lock_object(lock);
      return;
    }
    position_edge(h, false);
    if (cache_handle_is_empty(h)) {
      if (lock_end) lock_object(lock);
      return;
    }
  }
  row_copy_length_ = 0;
  if (step_on_page(h, lock, forward)) return;
  // The handle's direction tells the visitors where it goes when its row or page does.
  if (cache_handle_pin(h, PIN_READ) == nullptr) {
    end_of_scan(h, lock, lock_end);
    if (lock_end) lock_object(lock);
    return;
  }
  if (forward) h->flags &= static_cast<uint16_t>(~HVIS_BACKWARD);
  else h->flags |= HVIS_BACKWARD;
  for (uint32_t hops = 0;; ++hops) {
    const uint8_t* page = static_cast<const uint8_t*>(cache_handle_data(h));
    uint32_t number = cache_handle_page(h);
    peek_version_ = 0;
    if (!rowfix_sound(h->frame, page, ts_->db) || page_owner(page) != page_owner_encode(layout_->table_id) ||
        rowpg_in_overflow_chain(page)) {
      damaged(h, number);
      return;
    }
    // Checked and still marked (no write pin on it): the next moves on this page may look
    // at it without a pin while its bytes stay at this version.
    if (const uint32_t version = cache_frame_version(h->frame); (version & 1u) != 0) {
      peek_frame_ = h->frame;
      // Under the task's own write pin (a temporary page), the version the bytes keep once
      // the pin goes.
      peek_version_ = version & ~4u;
    }
    const bool fresh = (h->flags & HVIS_REMOVED) != 0;
    h->flags &= static_cast<uint16_t>(~(HVIS_REMOVED | HVIS_INSERTED));
    const int64_t c = next_row_start(page, h, fresh, forward);
    if (c >= 0) {
      const uint32_t slot = static_cast<uint32_t>(c);
      const uint8_t* piece = rowpg_piece_at(const_cast<uint8_t*>(page), slot);
      h->position = static_cast<uint16_t>(slot);
      set_state(h, SCAN_STATE_ON_ROW);
      current = BtreeRowId{number, static_cast<uint8_t>(slot)};
      bool deleted = piece_has(piece, PIECE_DELETED);
      cache_handle_unpin(h);
      if (StabLockServices* s = locks_or_report("row lock attach")) s->attach_row(lock, number, current.slot, deleted);
      return;
    }
    crossed_page = true;
    uint32_t link = link_of(page, number, forward);
    if (link == 0 || hops > (1u << 28)) {
      end_of_scan(h, lock, lock_end);
      if (lock_end) lock_object(lock);
      return;
    }
    // The link was read from the page (or the table's bitmap): the page it names is fixed
    // as a link first, so that damaged bytes end the scan with an error, and held while
    // the handle moves onto it. A page linked to itself is damaged too. This page is let go
    // first: pages are pinned right to left, and a task releasing an emptied page holds its
    // right neighbour while it waits for the page itself, so a scan holding this page while
    // it waits for the next one would wait for ever. The unpinned handle keeps the scan's
    // place; were the page released meanwhile, the scan still goes on at the link it read.
    cache_handle_unpin(h);
    PageReadGuard probe = link != number ? rowfix_read_linked(ts_->db, link) : PageReadGuard();
    if (!probe) {
      damaged(h, link);
      return;
    }
    const uint16_t start = forward ? 0 : HVIS_POSITION_UNSET;
    if (cache_handle_move(h, link, start) == 0) cache_handle_reference_at(h, ts_->db->cache_number, link, start);
    if (cache_handle_pin(h, PIN_READ) == nullptr) {
      end_of_scan(h, lock, lock_end);
      if (lock_end) lock_object(lock);
      return;
    }
    // The first candidate is the slot under the handle. Marked only now that it is pinned:
    // until then the handle was another task's to visit, and a visitor's store of the flags
    // would race with this one (visitors only add flags, so none is lost by waiting).
    h->flags |= HVIS_REMOVED;
    probe.release();
    last_seen_ = link;
    ++pages_seen_;
    if (count_pages_) {
      QueueLockGuard g(&ts_->lock);
      if (ts_->page_bitmap != nullptr) ts_->page_bitmap->set(link);
    }
    prefetch_step(link, forward);
  }
}

bool TableScan::step_on_page(PageHandle* h, RowLock* lock, bool forward) {
  // The page's bytes are as they were when a pinned move checked them (same frame, version
  // and check mark), and the handle's bucket lock keeps write pins and the handle visitors
  // out while the page is read: the move sees what a pinned one would. A handle a visitor
  // moved or told of a change takes the pinned way.
  if (peek_version_ == 0) return false;
  QueueLock* held = nullptr;
  const uint8_t* page = cache_handle_peek(h, peek_frame_, peek_version_, &held);
  if (page == nullptr) return false;
  int64_t c = -1;
  if ((h->flags & (HVIS_REMOVED | HVIS_INSERTED)) == 0 && hvis_state_of(h) == SCAN_STATE_ON_ROW)
    c = next_row_start(page, h, false, forward);
  if (c < 0) {
    cache_handle_peek_end(held);
    return false;
  }
  const uint32_t slot = static_cast<uint32_t>(c);
  const uint8_t* piece = rowpg_piece_at(const_cast<uint8_t*>(page), slot);
  const bool deleted = piece_has(piece, PIECE_DELETED);
  const uint32_t number = cache_frame_page(peek_frame_);
  if (forward) h->flags &= static_cast<uint16_t>(~HVIS_BACKWARD);
  else h->flags |= HVIS_BACKWARD;
  h->position = static_cast<uint16_t>(slot);
  // The row is most often read next: its piece is copied under this hold (the page passed
  // the row page check at this version, so the piece lies inside it).
  if (const uint32_t n = piece_length(piece); n <= kRowCopyRoom && is_row_start(piece) && !piece_has(piece, PIECE_CONTINUED)) {
    std::memcpy(row_copy_, piece, n);
    row_copy_length_ = n;
  }
  cache_handle_peek_end(held);
  current = BtreeRowId{number, static_cast<uint8_t>(slot)};
  if (row_copy_length_ != 0) {
    row_copy_at_ = current;
    row_copy_frame_ = peek_frame_;
    row_copy_version_ = peek_version_;
  }
  if (StabLockServices* s = locks_or_report("row lock attach")) s->attach_row(lock, number, current.slot, deleted);
  return true;
}

bool TableScan::copy_current_piece(PageHandle* h, uint8_t* out, uint32_t room, uint32_t* length) {
  // Only as the next move on the page would look at it (step_on_page): the frame and the
  // marked version the last pinned move saw, the handle still on the row it reached.
  // Until the peek holds the handle's bucket lock a visitor of another task's change may
  // move the handle: before it only the flags are looked at, as those visitors store them
  // (atomically); the position and the flags are checked again under the lock.
  const uint16_t seen = cache_handle_flags(h);
  if (peek_version_ == 0 || current.slot == ROW_SLOT_NONE || (seen & (HVIS_REMOVED | HVIS_INSERTED)) != 0 ||
      (seen & HVIS_STATE_MASK) != SCAN_STATE_ON_ROW)
    return false;
  // The copy the move took: the bytes are still those it copied while the frame keeps the
  // version (every change of them, a write pin granted, a new page read in, moves it) and
  // the handle was not moved off the frame.
  if (row_copy_length_ != 0 && row_copy_at_ == current && row_copy_length_ <= room &&
      std::atomic_ref<CacheFrame*>(h->frame).load(std::memory_order_acquire) == row_copy_frame_ &&
      cache_frame_version(row_copy_frame_) == row_copy_version_) {
    std::memcpy(out, row_copy_, row_copy_length_);
    *length = row_copy_length_;
    return true;
  }
  QueueLock* held = nullptr;
  const uint8_t* page = cache_handle_peek(h, peek_frame_, peek_version_, &held);
  if (page == nullptr) return false;
  bool copied = false;
  const uint16_t flags = h->flags;
  if (h->position == current.slot && (flags & (HVIS_REMOVED | HVIS_INSERTED)) == 0 &&
      (flags & HVIS_STATE_MASK) == SCAN_STATE_ON_ROW && cache_frame_page(peek_frame_) == current.page &&
      current.slot < rowpg_slot_count(page) && rowpg_slot_offset(page, current.slot) != 0) {
    const uint8_t* p = rowpg_piece_at(const_cast<uint8_t*>(page), current.slot);
    const uint32_t n = piece_length(p);
    if (n <= room && is_row_start(p) && !piece_has(p, PIECE_CONTINUED)) {
      std::memcpy(out, p, n);
      *length = n;
      copied = true;
    }
  }
  cache_handle_peek_end(held);
  return copied;
}

void TableScan::count_rows(PageHandle*, uint64_t* rows, uint64_t* pieces) {
  *rows = 0;
  *pieces = 0;
  uint32_t page;
  {
    QueueLockGuard g(&ts_->lock);
    page = ts_->primary.first;
  }
  for (uint32_t hops = 0; page != 0 && hops < (1u << 28); ++hops) {
    // The chain's links come from the file: a damaged page ends the count there.
    PageReadGuard g = rowfix_read_linked(ts_->db, page);
    if (!g) {
      rowfix_report_damaged(ts_->db, layout_, page);
      return;
    }
    const uint8_t* data = g.data();
    uint32_t n = rowpg_slot_count(data);
    for (uint32_t s = 0; s < n; ++s) {
      if (rowpg_slot_offset(data, s) == 0) continue;
      const uint8_t* piece = rowpg_piece_at(const_cast<uint8_t*>(data), s);
      if (piece_has(piece, PIECE_CONTINUATION | PIECE_HIDDEN | PIECE_DELETED)) continue;
      ++*rows;
      ++*pieces;
      if (piece_has(piece, PIECE_CONTINUED)) {
        RowLocator l;
        l.page = page;
        l.slot = static_cast<uint8_t>(s);
        uint32_t k = 0;
        g.release();
        rowpg_row_payload(&l, ts_, &k);
        if (k > 1) *pieces += k - 1;
        g = rowfix_read_linked(ts_->db, page);
        if (!g) return;
        data = g.data();
        n = rowpg_slot_count(data);
      }
    }
    page = page_next(data);
  }
}

// ---- the instance ----

void stab_init(StabInstance* inst, TableStorage* storage, const RowLayout* layout, uint32_t object_number,
               RowLock* lock, RowLock* spare_lock) {
  inst->storage = storage;
  inst->layout = layout;
  inst->indexes = nullptr;
  inst->index_count = 0;
  inst->statement_flags = 0;
  inst->flags = 0;
  inst->isolation = 0;
  inst->method = nullptr;
  inst->path = nullptr;
  inst->object_number = object_number;
  inst->lock = lock;
  inst->spare_lock = spare_lock;
  cache_handle_init(&inst->handle);
  inst->row = BtreeRowId{0, ROW_SLOT_NONE};
  QueueLockGuard g(&storage->lock);
  inst->delete_snapshot = storage->delete_counter;
}

uint32_t stab_access_method(StabInstance* inst) {
  if (inst->method == nullptr) {
    if (inst->path != nullptr) inst->method = istore_create_scan(inst->path);
    else inst->method = new TableScan(inst->storage, inst->layout, inst->object_number);
  }
  return inst->method->open();
}

void stab_drop_access_method(StabInstance* inst) {
  cache_handle_release(&inst->handle);
  if (StabLockServices* s = g_stab_locks) {
    if (inst->lock != nullptr && s->attached(inst->lock)) s->release(inst->lock, s->mode(inst->lock));
    if (inst->spare_lock != nullptr && s->attached(inst->spare_lock)) s->release(inst->spare_lock, s->mode(inst->spare_lock));
  }
  delete inst->method;
  inst->method = nullptr;
}

namespace {

bool at_end(const StabInstance* inst) { return settled_state_of(&inst->handle) == SCAN_STATE_END || cache_handle_is_empty(&inst->handle); }

// One move of the access method: 1 on a row (lock attached, mode none), 0 at the end.
int raw_move(StabInstance* inst, bool forward) {
  AccessMethod* m = inst->method;
  if (forward) m->next(&inst->handle, inst->lock, true);
  else m->prior(&inst->handle, inst->lock, true);
  if (at_end(inst)) return 0;
  inst->row = m->current;
  return 1;
}

// Positions at the start (or end) and reaches the first (or last) row.
int raw_edge(StabInstance* inst, bool forward) {
  AccessMethod* m = inst->method;
  if (forward) m->first(&inst->handle);
  else m->last(&inst->handle);
  return raw_move(inst, forward);
}

uint8_t lock_flags(StabInstance* inst) { return g_stab_locks != nullptr ? g_stab_locks->flags(inst->lock) : 0; }

// Levels 0 to 2: rows marked deleted are passed over; no lock is acquired.
uint32_t fetch_unlocked(StabInstance* inst, bool forward, bool from_edge) {
  int r = from_edge ? raw_edge(inst, forward) : raw_move(inst, forward);
  while (r == 1 && (lock_flags(inst) & STAB_LOCK_DELETED)) r = raw_move(inst, forward);
  if (r == 0) inst->row = BtreeRowId{0, ROW_SLOT_NONE};
  return static_cast<uint32_t>(r);
}

// Level 3: each row reached is locked in the access method's row-lock mode; when rows were
// added or the position lost its row while the lock was waited for, the move is made again
// from the old position and must reach the same row.
uint32_t fetch_locked(StabInstance* inst, bool forward, bool from_edge) {
  StabLockServices* s = locks_or_report("serializable fetch");
  if (s == nullptr) return ERR_FATAL;
  AccessMethod* m = inst->method;
  const uint32_t mode = m->lock_mode(true);
  PageHandle saved;
  cache_handle_init(&saved);
  uint64_t saved_state = 0;
  bool edge = from_edge;
  // A move made again after a wait that reached another row has that row to lock next,
  // from the same position before it: it is not moved past.
  bool moved_again = false;
  uint32_t stamp = 0;
  int r = 0;
  for (;;) {
    if (!moved_again) {
      stamp = m->stamp();
      cache_handle_release(&saved);
      if (!edge) {
        cache_handle_copy(&saved, &inst->handle);
        saved_state = m->position_state();
      }
      r = edge ? raw_edge(inst, forward) : raw_move(inst, forward);
    }
    moved_again = false;
    uint32_t answer = STAB_MODE_NONE;
    uint32_t st = s->acquire(inst->lock, mode, &answer);
    if (st != STAB_OK) {
      cache_handle_release(&saved);
      return st;
    }
    if (m->stamp() != stamp || (!cache_handle_is_empty(&inst->handle) && (cache_handle_flags(&inst->handle) & HVIS_REMOVED))) {
      // Rows came or went while the lock was waited for: move again and see whether the
      // same row is reached; the granted lock waits on the spare lock meanwhile.
      s->transfer(inst->lock, inst->spare_lock);
      stamp = m->stamp();
      if (edge || cache_handle_is_empty(&saved)) {
        r = raw_edge(inst, forward);
      } else {
        cache_handle_assign(&inst->handle, &saved);
        m->restore_position_state(saved_state);
        r = raw_move(inst, forward);
      }
      if (s->same_key(inst->lock, inst->spare_lock)) {
        s->release(inst->spare_lock, s->mode(inst->spare_lock));
      } else {
        s->release(inst->spare_lock, answer);
        if (r == 1) {
          // Not the same row: that row is locked next, the position before it kept.
          moved_again = true;
          continue;
        }
        edge = false;
      }
    }
    if (r == 0) {
      // Past the end: the object-wide key was locked; it is not kept on the position.
      if (s->attached(inst->lock) && (s->flags(inst->lock) & STAB_LOCK_OBJECT_KEY))
        s->release(inst->lock, s->mode(inst->lock));
      inst->row = BtreeRowId{0, ROW_SLOT_NONE};
      cache_handle_release(&saved);
      return 0;
    }
    if (s->flags(inst->lock) & STAB_LOCK_DELETED) {
      edge = false;
      continue;
    }
    cache_handle_release(&saved);
    return 1;
  }
}

uint32_t fetch(StabInstance* inst, bool forward, bool from_edge) {
  if (inst->method == nullptr) {
    uint32_t st = stab_access_method(inst);
    if (st != STAB_OK) return st;
  }
  if (forward) inst->flags &= ~TINST_BACKWARD;
  else inst->flags |= TINST_BACKWARD;
  if (!from_edge && inst->path != nullptr && (inst->flags & TINST_UNIQUE_PROBE) && (forward || inst->isolation < 3) &&
      !cache_handle_is_empty(&inst->handle) && settled_state_of(&inst->handle) == SCAN_STATE_ON_ROW) {
    // A unique probe standing on its row has no other row: it ends without touching the
    // index again (and without locking the key past it).
    if (StabLockServices* s = g_stab_locks; s != nullptr && s->attached(inst->lock))
      s->release(inst->lock, s->mode(inst->lock));
    cache_handle_release(&inst->handle);
    set_state(&inst->handle, forward ? SCAN_STATE_END : SCAN_STATE_BEFORE);
    inst->row = BtreeRowId{0, ROW_SLOT_NONE};
    inst->flags &= ~TINST_VALUES_LOADED;
    return 0;
  }
  if (inst->isolation >= 3 && !forward && from_edge) {
    // A serializable walk from the end first locks the key past the last row, so that
    // nothing is added after the rows it is about to pass (the move from there keeps the
    // lock with the connection). A path without that key (an index range with an upper
    // bound) locks the entries it meets instead.
    uint32_t page = 0;
    uint8_t slot = 0;
    if (inst->method->end_key(&page, &slot)) {
      StabLockServices* s = locks_or_report("serializable fetch from the end");
      if (s == nullptr) return ERR_FATAL;
      uint32_t answer = STAB_MODE_NONE;
      const uint32_t st = s->attach_acquire(inst->lock, page, slot, inst->method->lock_mode(false), &answer);
      if (st != STAB_OK) return st;
    }
  }
  uint32_t r = inst->isolation >= 3 ? fetch_locked(inst, forward, from_edge) : fetch_unlocked(inst, forward, from_edge);
  if (inst->method->failure != 0) {
    r = inst->method->failure;
    inst->method->failure = 0;
    inst->row = BtreeRowId{0, ROW_SLOT_NONE};
  }
  if (inst->method->crossed_page) {
    inst->flags |= TINST_CROSSED_PAGE;
    inst->method->crossed_page = false;
  }
  inst->flags &= ~TINST_VALUES_LOADED;
  return r;
}

}  // namespace

uint32_t stab_first(StabInstance* inst) { return fetch(inst, true, true); }
uint32_t stab_last(StabInstance* inst) { return fetch(inst, false, true); }
uint32_t stab_next(StabInstance* inst) {
  bool start = inst->method == nullptr || (settled_state_of(&inst->handle) == 0);
  return fetch(inst, true, start);
}
uint32_t stab_prior(StabInstance* inst) {
  bool start = inst->method == nullptr || (settled_state_of(&inst->handle) == 0);
  return fetch(inst, false, start);
}

namespace {

// The room for a row read from a copy of its piece: rows longer than this are read from
// their pages.
constexpr uint32_t STAB_ROW_COPY_ROOM = 512;

void clear_row_values(const StabInstance* inst, ExprNode* const* values);

// Reads the current row from a copy of its piece that the scan takes without pinning the
// page (TableScan::copy_current_piece): a scan that reads each row it reaches then fixes
// its page once per page rather than twice per row. True when the values were read; false
// with the nodes as they came when no copy could be taken, or with the nodes cleared when
// the copy did not hold the values (the caller reads the row from its pages, which decides
// about damage).
bool read_current_from_copy(StabInstance* inst, ExprNode* const* values) {
  if (inst->method == nullptr || inst->path != nullptr || inst->layout->long_values || inst->row.slot == ROW_SLOT_NONE ||
      inst->method->current.page != inst->row.page || inst->method->current.slot != inst->row.slot)
    return false;
  uint8_t piece[STAB_ROW_COPY_ROOM];
  uint32_t length = 0;
  if (!inst->method->copy_current_piece(&inst->handle, piece, sizeof piece, &length)) return false;
  if (rowpg_read_row_copy(piece, length, inst->row.page, inst->storage, inst->layout, values) == 0) return true;
  clear_row_values(inst, values);
  return false;
}

}  // namespace

uint32_t stab_read_current(StabInstance* inst, ExprNode* const* values) {
  if (inst->row.slot == ROW_SLOT_NONE) fatal_internal_error(CHECK_ROWPG_BAD_LOCATOR, "read without a current row");
  RowLocator l;
  l.page = inst->row.page;
  l.slot = inst->row.slot;
  RowLatch latch(inst, inst->row, STAB_LATCH_READ);
  if (read_current_from_copy(inst, values)) {
    inst->flags |= TINST_VALUES_LOADED;
    return STAB_OK;
  }
  const uint32_t st = rowpg_read_row(&l, inst->storage, inst->layout, values);
  if (st != 0) return st;
  inst->flags |= TINST_VALUES_LOADED;
  return STAB_OK;
}

bool stab_read_current_latched(StabInstance* inst, ExprNode* const* values) {
  if (inst->row.slot == ROW_SLOT_NONE) fatal_internal_error(CHECK_ROWPG_BAD_LOCATOR, "read without a current row");
  RowLatch latch(inst, inst->row, STAB_LATCH_READ_NOW, true);
  if (!latch.got()) return false;
  RowLocator l;
  l.page = inst->row.page;
  l.slot = inst->row.slot;
  // A damaged row is read as far as it holds; the damage is the task's error (292).
  if (rowpg_read_row(&l, inst->storage, inst->layout, values) != 0) return true;
  inst->flags |= TINST_VALUES_LOADED;
  return true;
}

namespace {

// Whether (page, slot) holds a live row start of the table: 1 live, 2 marked deleted, 0 none.
int row_state(StabInstance* inst, BtreeRowId id) {
  if (id.page == 0 || id.slot == ROW_SLOT_NONE) return 0;
  // The id comes from an index entry: a page past the end of the file, freed or holding
  // another page's image is no row of the table.
  const uint8_t db = inst->storage->db->cache_number;
  PageReadGuard g = id.page < FIRST_TEMPORARY_PAGE ? page_cache()->fix_read_linked(db, id.page)
                                                   : page_cache()->fix_read(db, id.page);
  if (!g) return 0;
  const uint8_t* page = g.data();
  if (!rowfix_sound(g.frame(), page, inst->storage->db) || page_owner(page) != page_owner_encode(inst->layout->table_id) || rowpg_in_overflow_chain(page))
    return 0;
  if (id.slot >= rowpg_slot_count(page) || rowpg_slot_offset(page, id.slot) == 0) return 0;
  const uint8_t* p = rowpg_piece_at(const_cast<uint8_t*>(page), id.slot);
  if (!is_row_start(p)) return 0;
  return piece_has(p, PIECE_DELETED) ? 2 : 1;
}

// The lock a fetch by id takes at the instance's isolation level (STAB_MODE_NONE: none).
uint32_t fetch_mode(const StabInstance* inst) {
  if (inst->flags & TINST_FOR_UPDATE) return STAB_MODE_EXCLUSIVE;
  if ((inst->statement_flags & STMT_NO_READ_LOCKS) && !(inst->statement_flags & STMT_READ_LOCKS_ANYWAY))
    return STAB_MODE_NONE;
  if (inst->isolation == 1) return STAB_MODE_LOCAL_ONLY | STAB_MODE_SHARED;
  if (inst->isolation >= 2 && (inst->flags & TINST_UNIQUE_PROBE)) return STAB_MODE_SHARED;
  if (inst->isolation >= 3) return STAB_MODE_SHARED;
  return STAB_MODE_NONE;
}

}  // namespace

namespace {

// Gives nodes read from a row back to NULL, so that the row can be read into them again.
void clear_row_values(const StabInstance* inst, ExprNode* const* values) {
  for (uint32_t c = 0; c < inst->layout->column_count; ++c) {
    ExprNode* n = values[c];
    if (n == nullptr) continue;
    if (!(n->flags & EXPR_NULL) && n->type.descriptor != nullptr) n->type.descriptor->release_value(n);
    n->flags = (n->flags & ~EXPR_EVALUATED) | EXPR_NULL;
  }
}

// The fetch by row id of both forms: `read_first` reads the row before its lock is asked
// for and again once it is granted; otherwise the row is read only under the lock.
uint32_t fetch_by_id(StabInstance* inst, BtreeRowId id, ExprNode* const* values, bool* found, bool read_first) {
  *found = false;
  StabLockServices* s = locks_or_report("fetch by row id");
  if (s == nullptr) return ERR_FATAL;
  s->attach_row(inst->lock, id.page, id.slot, false);
  if (row_state(inst, id) != 1) return STAB_OK;
  const uint32_t mode = fetch_mode(inst);
  bool read = false;
  if (read_first && values != nullptr) {
    inst->row = id;
    read = true;
    if (const uint32_t rs = stab_read_current(inst, values); rs != STAB_OK) {
      // A damaged row: nothing is locked yet, and no values stay behind.
      clear_row_values(inst, values);
      inst->row = BtreeRowId{0, ROW_SLOT_NONE};
      inst->flags &= ~TINST_VALUES_LOADED;
      return rs;
    }
  }
  if (mode != STAB_MODE_NONE) {
    uint32_t answer = STAB_MODE_NONE;
    const uint32_t st = s->acquire(inst->lock, mode, &answer);
    if (st != STAB_OK) {
      // A refused fetch leaves no values behind.
      if (read) clear_row_values(inst, values);
      inst->row = BtreeRowId{0, ROW_SLOT_NONE};
      inst->flags &= ~TINST_VALUES_LOADED;
      return st;
    }
    // The row may have gone while the lock was waited for.
    if (row_state(inst, id) != 1) {
      s->release(inst->lock, answer);
      if (read) clear_row_values(inst, values);
      inst->row = BtreeRowId{0, ROW_SLOT_NONE};
      inst->flags &= ~TINST_VALUES_LOADED;
      return STAB_OK;
    }
    // What was read before the lock may have changed meanwhile: it is read again.
    if (read) {
      clear_row_values(inst, values);
      read = false;
    }
  }
  inst->row = id;
  if (values != nullptr && !read) {
    if (const uint32_t rs = stab_read_current(inst, values); rs != STAB_OK) {
      // A damaged row under its lock: the lock stays with the connection as any mode it
      // holds, the position and the values go.
      clear_row_values(inst, values);
      inst->row = BtreeRowId{0, ROW_SLOT_NONE};
      inst->flags &= ~TINST_VALUES_LOADED;
      if (mode == (STAB_MODE_LOCAL_ONLY | STAB_MODE_SHARED)) s->release(inst->lock, STAB_MODE_NONE);
      return rs;
    }
  }
  *found = true;
  // A shared lock of a level below 3 that is not kept (a level-1 read) goes again at once.
  if (mode == (STAB_MODE_LOCAL_ONLY | STAB_MODE_SHARED)) s->release(inst->lock, STAB_MODE_NONE);
  else if (values != nullptr) stab_release_after_read(inst);
  return STAB_OK;
}

}  // namespace

uint32_t stab_fetch_by_id(StabInstance* inst, BtreeRowId id, ExprNode* const* values, bool* found) {
  return fetch_by_id(inst, id, values, found, true);
}

uint32_t stab_fetch_by_id_locked(StabInstance* inst, BtreeRowId id, ExprNode* const* values, bool* found) {
  return fetch_by_id(inst, id, values, found, false);
}

namespace {

// Whether the instance holds a lock mode on its row, which keeps other tasks from removing it.
bool holds_row_mode(StabInstance* inst) {
  StabLockServices* s = g_stab_locks;
  return s != nullptr && inst->lock != nullptr && s->attached(inst->lock) && s->mode(inst->lock) != STAB_MODE_NONE;
}

// Whether the handle of the move that took the instance's position was told since that
// its row went: a table scan's when the row or its page is removed, an index scan's when
// the entry under it is removed (a row's entries go before the row itself, so by the time
// the row's slot or page is given to something else, the handle knows). The notice is
// about the row the access method's last move reached; a position taken otherwise (by row
// id) has no handle following its row. A visitor that sent the handle nowhere (a freed
// leaf at the index's edge) leaves it empty with the notice on it.
bool told_row_went(const StabInstance* inst) {
  const AccessMethod* m = inst->method;
  if (m == nullptr || m->current != inst->row) return false;
  return (cache_handle_flags(&inst->handle) & HVIS_REMOVED) != 0;
}

// Whether the row under a position that holds no lock went since the position was taken.
// The scan's handle is told first (above). Else the row's first slot, on a sound page of
// the table, holds no row start any more. A page the check refuses is no answer: that is
// left to be reported as damage.
bool row_went(StabInstance* inst) {
  if (told_row_went(inst)) return true;
  if (!cache_handle_is_empty(&inst->handle) && (cache_handle_flags(&inst->handle) & HVIS_REMOVED) != 0)
    return true;
  const BtreeRowId id = inst->row;
  const uint8_t db = inst->storage->db->cache_number;
  PageReadGuard g = id.page < FIRST_TEMPORARY_PAGE ? page_cache()->fix_read_linked(db, id.page)
                                                   : page_cache()->fix_read(db, id.page);
  if (!g) return false;
  const uint8_t* page = g.data();
  if (!rowfix_sound(g.frame(), page, inst->storage->db)) return false;
  // A sound page that is no longer a row page of this table: the row's page was released
  // (and maybe taken by another table or a long value) after the move onto the row, which
  // found the row there. The reader holds no lock, so this is the row gone, not damage.
  if (page_owner(page) != page_owner_encode(inst->layout->table_id) || rowpg_in_overflow_chain(page)) return true;
  if (id.slot >= rowpg_slot_count(page) || rowpg_slot_offset(page, id.slot) == 0) return true;
  return !is_row_start(rowpg_piece_at(const_cast<uint8_t*>(page), id.slot));
}

}  // namespace

uint32_t stab_read_current_or_gone(StabInstance* inst, ExprNode* const* values, bool* gone) {
  *gone = false;
  if (inst->row.slot == ROW_SLOT_NONE) fatal_internal_error(CHECK_ROWPG_BAD_LOCATOR, "read without a current row");
  if (holds_row_mode(inst)) return stab_read_current(inst, values);
  RowLocator l;
  l.page = inst->row.page;
  l.slot = inst->row.slot;
  RowLatch latch(inst, inst->row, STAB_LATCH_READ);
  // Nothing keeps other tasks from the row between the move onto it and this read: a
  // rollback or a delete may remove it meanwhile, and its slot or page may even hold
  // something else by now. A row that went is no damage; a row still in place is read
  // once more (a change of a row of several pieces may have passed under the read) and
  // only then is the failure damage.
  if (read_current_from_copy(inst, values)) {
    inst->flags |= TINST_VALUES_LOADED;
    return STAB_OK;
  }
  for (int attempt = 0;; ++attempt) {
    const uint32_t bad = rowpg_read_row_unreported(&l, inst->storage, inst->layout, values);
    // A row read whole need not be the row the move reached: that one may have been
    // removed and its slot, or its released page, taken by a new row of the same table
    // before the read. Its values are then another row's, which the range being read may
    // not hold or the scan meets again later: the handle's notice, looked at after the
    // read (the removal happened before the new row's store, which the read's pin saw),
    // makes the row gone. A removal after the read is a row gone as well.
    if (bad == 0 && !told_row_went(inst)) {
      inst->flags |= TINST_VALUES_LOADED;
      return STAB_OK;
    }
    // A long value's damaged chain was reported by its read.
    if (bad == UINT32_MAX) return ERR_TEXT_GENERATION;
    if (bad == 0 || row_went(inst)) {
      clear_row_values(inst, values);
      if (StabLockServices* s = g_stab_locks; s != nullptr && inst->lock != nullptr && s->attached(inst->lock))
        s->release(inst->lock, STAB_MODE_NONE);
      inst->row = BtreeRowId{0, ROW_SLOT_NONE};
      inst->flags &= ~TINST_VALUES_LOADED;
      *gone = true;
      return STAB_OK;
    }
    if (attempt > 0) {
      rowfix_report_damaged(inst->storage->db, inst->layout, bad);
      return ERR_TEXT_GENERATION;
    }
    clear_row_values(inst, values);
  }
}

void stab_release_after_read(StabInstance* inst) {
  StabLockServices* s = g_stab_locks;
  if (s == nullptr || !s->attached(inst->lock)) return;
  // A latched change passed over the row while it was locked: the lock lets go of the row
  // (a mode it holds stays with the connection until its transaction ends).
  if (s->flags(inst->lock) & STAB_LOCK_LATCH_CHANGED) s->release(inst->lock, s->mode(inst->lock));
}

uint32_t stab_set_row(StabInstance* inst, BtreeRowId id) {
  StabLockServices* s = locks_or_report("position on a row");
  if (s == nullptr) return ERR_FATAL;
  uint32_t answer = STAB_MODE_NONE;
  uint32_t st = s->attach_acquire(inst->lock, id.page, id.slot, STAB_MODE_NONE, &answer);
  if (st != STAB_OK) return st;
  inst->row = id;
  if (inst->isolation >= 3 && (inst->statement_flags & STMT_WAIT_FOR_WRITERS)) {
    st = s->acquire(inst->lock, STAB_MODE_SHARED, &answer);
    if (st != STAB_OK) return st;
    if (s->flags(inst->lock) & STAB_LOCK_CHANGED) s->release(inst->lock, answer);
  }
  return STAB_OK;
}

void stab_count_rows(StabInstance* inst, uint64_t* rows, uint64_t* pieces) {
  TableScan scan(inst->storage, inst->layout, inst->object_number);
  scan.count_rows(nullptr, rows, pieces);
}

bool stab_revalidate(StabInstance* inst) {
  {
    // The counter changes under the table lock.
    QueueLockGuard g(&inst->storage->lock);
    if (inst->storage->delete_counter == inst->delete_snapshot) return true;
    inst->delete_snapshot = inst->storage->delete_counter;
  }
  int st = row_state(inst, inst->row);
  if (st != 0) return true;
  if (StabLockServices* s = g_stab_locks; s != nullptr && s->attached(inst->lock)) s->release(inst->lock, STAB_MODE_NONE);
  inst->row = BtreeRowId{0, ROW_SLOT_NONE};
  return false;
}

// ---- changes ----

namespace {

uint32_t index_insert(const StabInstance* inst, BtreeIndex* index, ExprNode* const* values, BtreeRowId id) {
  return btree_insert_row_key(index, values, inst->layout->column_count, id);
}

uint32_t index_delete(const StabInstance* inst, BtreeIndex* index, ExprNode* const* values, BtreeRowId id) {
  return btree_delete_row_key(index, values, inst->layout->column_count, id, nullptr);
}

// A refusal by an index's own rules names the index and the table; lock refusals go up as
// they are, for the lock-failure decision.
uint32_t index_refused(const StabInstance* inst, const BtreeIndex* index, uint32_t st) {
  if (stab_index_rule_status(st))
    err_raise2(st, index->name != nullptr ? index->name : "", inst->layout->name != nullptr ? inst->layout->name : "");
  return st;
}

}  // namespace

namespace {

// A logged instance needs the log service before it changes anything: a change it could
// not log must not be made.
bool log_ready(const StabInstance* inst) {
  if (inst->log.logged() && g_stab_log == nullptr) {
    service_unavailable("row change log");
    return false;
  }
  if (inst->undo.recorded() && g_stab_undo == nullptr) {
    service_unavailable("row change undo");
    return false;
  }
  return true;
}

// The insert's undo entry, after its log record.
void record_insert_undo(const StabInstance* inst) {
  if (inst->undo.recorded()) g_stab_undo->record_insert(inst->undo, inst->layout, inst->row);
}

// The row's pages reach their file only after the log holds the record of the change.
void order_after_log(const StabInstance* inst, BtreeRowId id, uint64_t position) {
  if (position == 0) return;
  RowLocator l;
  l.page = id.page;
  l.slot = id.slot;
  rowpg_note_log_position(&l, inst->storage, position);
}

}  // namespace

bool stab_damage_reported(uint8_t database) {
  return err_current_number() == ERR_TEXT_GENERATION && dbf_damaged_page(database) != 0;
}

namespace {

// A put-back step that failed: damage (a row the index comparison reads, in the table's
// database, or a page of the index's tree) is recorded in *damage and the put-back goes
// on; anything else is an internal check.
void put_back_failed(const StabInstance* inst, const BtreeIndex* index, bool* damage, uint32_t check,
                     const char* what) {
  const bool reported = stab_damage_reported(index->database) ||
                        (inst->storage->db != nullptr && stab_damage_reported(inst->storage->db->cache_number));
  if (!reported) fatal_internal_error(check, what);
  *damage = true;
}

}  // namespace

bool stab_undo_index_entries(StabInstance* inst, ExprNode* const* values, uint32_t failing) {
  // A put-back: no key-range lock is waited for.
  BtreePutBackScope put_back;
  // Foreign keys and plain indexes first, so that the keys a foreign key may reference
  // leave last.
  auto referenced = [](const BtreeIndex* index) {
    return (index->index_flags & IDX_UNIQUE_CONSTRAINT) != 0 && (index->index_flags & IDX_FOREIGN_KEY) == 0;
  };
  bool damage = false;
  for (uint32_t i = 0; i < failing; ++i) {
    if (referenced(inst->indexes[i])) continue;
    if (index_delete(inst, inst->indexes[i], values, inst->row) != STAB_OK)
      put_back_failed(inst, inst->indexes[i], &damage, CHECK_STAB_UNDO_INDEX,
                      "index entry of a failed insert cannot be removed");
  }
  for (uint32_t i = 0; i < failing; ++i) {
    if (!referenced(inst->indexes[i])) continue;
    if (index_delete(inst, inst->indexes[i], values, inst->row) != STAB_OK)
      put_back_failed(inst, inst->indexes[i], &damage, CHECK_STAB_UNDO_UNIQUE_INDEX,
                      "unique key entry of a failed insert cannot be removed");
  }
  return !damage;
}

uint32_t stab_insert_row(StabInstance* inst, ExprNode* const* values) {
  if (const uint32_t damaged = rowpg_check_chain_ends(inst->storage, inst->layout); damaged != 0) return damaged;
  RowLocator l;
  rowpg_insert_no_hint(&l, inst->storage, inst->layout, values);
  inst->row = BtreeRowId{l.page, l.slot};
  for (uint32_t i = 0; i < inst->index_count; ++i) {
    uint32_t st = index_insert(inst, inst->indexes[i], values, inst->row);
    if (st != STAB_OK) {
      const bool undone = stab_undo_index_entries(inst, values, i);
      rowpg_mark_deleted(&l, inst->storage);
      // An entry that could not leave still names the row: it stays, delete-marked.
      if (undone) rowpg_delete_row(&l, inst->storage, inst->layout);
      inst->row = BtreeRowId{0, ROW_SLOT_NONE};
      return undone ? index_refused(inst, inst->indexes[i], st) : uint32_t(ERR_TEXT_GENERATION);
    }
  }
  return STAB_OK;
}

uint32_t stab_insert(StabInstance* inst, ExprNode* const* values) {
  if (!log_ready(inst)) return ERR_FATAL;
  // The key-range protocol locks for the connection the task serves. A task serving none
  // (log replay, recovery at open) has no lock owner and no connection's scan beside it:
  // its rows go in as those of any other table.
  if (inst->layout->key_range_locking) {
    const TaskContext* task = thr_current_task();
    if (task != nullptr && task->connection != nullptr) return stab_insert_logged(inst, values);
  }
  const uint32_t st = stab_insert_row(inst, values);
  if (st != STAB_OK) return st;
  if (inst->log.logged())
    order_after_log(inst, inst->row, g_stab_log->log_insert(inst->log, inst->layout, values));
  record_insert_undo(inst);
  return STAB_OK;
}

uint32_t stab_insert(StabInstance* inst, ExprNode* const* values, bool compute) {
  if (compute) {
    StabRowValueServices* v = g_stab_row_values;
    if (v == nullptr) {
      service_unavailable("row values of an insert");
      return ERR_FATAL;
    }
    if (v->carries_checks(inst)) v->invalidate_row_values(inst, values);
    if (v->compute_row_values(inst, values) == 0 || err_pending()) {
      if (!err_pending()) fatal_internal_error(CHECK_STAB_ROW_VALUES, "a refused row raised no error");
      return err_current_number();
    }
  }
  return stab_insert(inst, values);
}

namespace {

// Locks, against phantoms, the row after the invisible new row (or the table's end) in the
// next-row mode, in the spare lock; moves again while rows came, the row went or the lock
// reports a change meanwhile. ERR_SUCCESS or the lock failure.
uint32_t lock_next_row(StabInstance* inst, StabLockServices* s, const RowLocator& row) {
  TableScan scan(inst->storage, inst->layout, inst->object_number);
  (void)scan.open();
  for (uint32_t tries = 0;; ++tries) {
    const uint32_t stamp = scan.stamp();
    PageHandle h;
    cache_handle_init(&h);
    {
      PageReadGuard g = rowfix_read(inst->storage->db, row.page);
      cache_handle_attach(&h, g.detach(), row.slot);
    }
    set_state(&h, SCAN_STATE_ON_ROW);
    cache_handle_unpin(&h);
    scan.next(&h, inst->spare_lock, true);
    uint32_t answer = STAB_MODE_NONE;
    const uint32_t st = s->acquire(inst->spare_lock, STAB_MODE_NEXT_ROW, &answer);
    // The row reached may have gone while the lock was waited for (the visitors mark the
    // handle).
    const bool removed = !cache_handle_is_empty(&h) && (cache_handle_flags(&h) & HVIS_REMOVED) != 0;
    cache_handle_release(&h);
    if (st != STAB_OK) return st;
    const bool moved = scan.stamp() != stamp || removed || (s->flags(inst->spare_lock) & STAB_LOCK_CHANGED) != 0;
    if (!moved || tries > 1000) return STAB_OK;
    s->release(inst->spare_lock, answer);
  }
}

}  // namespace

uint32_t stab_insert_logged(StabInstance* inst, ExprNode* const* values) {
  StabLockServices* s = locks_or_report("key-range insert");
  if (s == nullptr || !log_ready(inst)) return ERR_FATAL;
  uint32_t st = s->lock_table(inst->layout->table_id, STAB_MODE_TABLE_RANGE);
  if (st != STAB_OK) {
    if (!err_pending()) err_set(st);
    return st;
  }
  TaskContext* task = thr_current_task();
  RowLocator l;
  for (;;) {
    bool kept = false;
    sched_defer_gate_waits(task);
    rowpg_insert_hidden(&l, inst->storage, inst->layout, values, nullptr);
    inst->row = BtreeRowId{l.page, l.slot};
    st = STAB_OK;
    if (!s->try_lock_all_rows(inst->layout->table_id)) st = lock_next_row(inst, s, l);
    if (st == STAB_OK) {
      uint32_t answer = STAB_MODE_NONE;
      st = s->attach_acquire(inst->lock, l.page, l.slot, STAB_MODE_EXCLUSIVE, &answer);
    }
    if (st == STAB_OK) {
      rowpg_unmark(&l, inst->storage);
      uint32_t i = 0;
      for (; i < inst->index_count; ++i) {
        st = index_insert(inst, inst->indexes[i], values, inst->row);
        if (st != STAB_OK) break;
      }
      if (st == STAB_OK) break;
      index_refused(inst, inst->indexes[i], st);
      if (!stab_undo_index_entries(inst, values, i)) {
        // An entry that could not leave still names the row: it stays, delete-marked.
        st = ERR_TEXT_GENERATION;
        kept = true;
      }
      rowpg_mark_deleted(&l, inst->storage);
      s->mark_changed(inst->lock);
      s->release(inst->lock, STAB_MODE_NONE);
    }
    // Refused: the row goes, the task may wait for the exclusive section, and the
    // decision says whether to try again.
    if (!kept) rowpg_delete_row(&l, inst->storage, inst->layout);
    inst->row = BtreeRowId{0, ROW_SLOT_NONE};
    if (s->attached(inst->spare_lock)) s->release(inst->spare_lock, STAB_MODE_NONE);
    sched_resume_gate_waits(task);
    if (!stab_lock_failure_retries(st)) {
      if (!err_pending()) err_set(st);
      return st;
    }
    err_clear();
  }
  if (inst->log.logged())
    order_after_log(inst, inst->row, g_stab_log->log_insert(inst->log, inst->layout, values));
  record_insert_undo(inst);
  sched_resume_gate_waits(task);
  if (s->attached(inst->spare_lock)) s->release(inst->spare_lock, STAB_MODE_NONE);
  // The row's exclusive lock stays with the connection until its transaction ends.
  s->release(inst->lock, s->mode(inst->lock));
  return STAB_OK;
}

uint32_t stab_update_row(StabInstance* inst, BtreeRowId id, ExprNode* const* old_values, ExprNode* const* new_values,
                         const bool* changed) {
  if (!log_ready(inst)) return ERR_FATAL;
  RowLocator l;
  l.page = id.page;
  l.slot = id.slot;
  inst->row = id;
  // The row's pages are found sound before anything changes: the change fixes them plainly.
  if (const uint32_t damaged = rowpg_check_row(&l, inst->storage, inst->layout); damaged != 0) return damaged;
  // A grown row may need new pieces on the chains.
  if (const uint32_t damaged = rowpg_check_chain_ends(inst->storage, inst->layout); damaged != 0) return damaged;
  uint32_t removed = 0;
  uint32_t st = STAB_OK;
  for (; removed < inst->index_count; ++removed) {
    if (changed != nullptr && !changed[removed]) continue;
    st = index_delete(inst, inst->indexes[removed], old_values, id);
    if (st != STAB_OK) break;
  }
  if (st != STAB_OK) {
    BtreePutBackScope put_back;
    bool damage = false;
    for (uint32_t i = 0; i < removed; ++i) {
      if (changed != nullptr && !changed[i]) continue;
      if (index_insert(inst, inst->indexes[i], old_values, id) != STAB_OK)
        put_back_failed(inst, inst->indexes[i], &damage, CHECK_STAB_UNDO_UPDATE, "old index entry cannot be put back");
    }
    return damage ? uint32_t(ERR_TEXT_GENERATION) : index_refused(inst, inst->indexes[removed], st);
  }
  {
    RowLatch latch(inst, id, STAB_LATCH_UPDATE);
    rowpg_update(&l, inst->storage, inst->layout, new_values);
  }
  uint32_t added = 0;
  for (; added < inst->index_count; ++added) {
    if (changed != nullptr && !changed[added]) continue;
    st = index_insert(inst, inst->indexes[added], new_values, id);
    if (st != STAB_OK) break;
  }
  if (st != STAB_OK) {
    BtreePutBackScope put_back;
    bool damage = false;
    for (uint32_t i = 0; i < added; ++i) {
      if (changed != nullptr && !changed[i]) continue;
      if (index_delete(inst, inst->indexes[i], new_values, id) != STAB_OK)
        put_back_failed(inst, inst->indexes[i], &damage, CHECK_STAB_UNDO_UPDATE_NEW, "new index entry cannot be removed");
    }
    // The old values come back whole: every column is assigned again.
    rowpg_rewrite_row(&l, inst->storage, inst->layout, old_values);
    for (uint32_t i = 0; i < inst->index_count; ++i) {
      if (changed != nullptr && !changed[i]) continue;
      if (index_insert(inst, inst->indexes[i], old_values, id) != STAB_OK)
        put_back_failed(inst, inst->indexes[i], &damage, CHECK_STAB_UNDO_UPDATE, "old index entry cannot be put back");
    }
    return damage ? uint32_t(ERR_TEXT_GENERATION) : index_refused(inst, inst->indexes[added], st);
  }
  if (inst->log.logged())
    order_after_log(inst, id, g_stab_log->log_update(inst->log, inst->layout, old_values, new_values));
  return STAB_OK;
}

namespace {

// Every index entry of the row leaves (a failure puts the removed ones back), then the
// delete is logged; the caller changes the row page last.
uint32_t delete_entries_and_log(StabInstance* inst, BtreeRowId id, ExprNode* const* old_values, uint64_t* logged_at) {
  *logged_at = 0;
  if (!log_ready(inst)) return ERR_FATAL;
  // The row's pages are found sound before anything changes: the removal fixes them plainly.
  RowLocator row;
  row.page = id.page;
  row.slot = id.slot;
  if (const uint32_t damaged = rowpg_check_row(&row, inst->storage, inst->layout); damaged != 0) return damaged;
  uint32_t removed = 0;
  uint32_t st = STAB_OK;
  for (; removed < inst->index_count; ++removed) {
    st = index_delete(inst, inst->indexes[removed], old_values, id);
    if (st != STAB_OK) break;
  }
  if (st != STAB_OK) {
    BtreePutBackScope put_back;
    bool damage = false;
    for (uint32_t i = 0; i < removed; ++i)
      if (index_insert(inst, inst->indexes[i], old_values, id) != STAB_OK)
        put_back_failed(inst, inst->indexes[i], &damage, CHECK_STAB_UNDO_DELETE,
                        "index entry of a failed delete cannot be put back");
    return damage ? uint32_t(ERR_TEXT_GENERATION) : index_refused(inst, inst->indexes[removed], st);
  }
  if (inst->log.logged()) *logged_at = g_stab_log->log_delete(inst->log, inst->layout, old_values);
  return STAB_OK;
}

}  // namespace

uint32_t stab_delete_row(StabInstance* inst, BtreeRowId id, ExprNode* const* old_values) {
  uint64_t logged_at;
  const uint32_t st = delete_entries_and_log(inst, id, old_values, &logged_at);
  if (st != STAB_OK) return st;
  RowLocator l;
  l.page = id.page;
  l.slot = id.slot;
  // The position goes on the page before the row leaves it (its pieces are gone after).
  order_after_log(inst, id, logged_at);
  RowLatch latch(inst, id, STAB_LATCH_DELETE);
  rowpg_mark_deleted(&l, inst->storage);
  rowpg_delete_row(&l, inst->storage, inst->layout);
  return STAB_OK;
}

uint32_t stab_delete_row_marked(StabInstance* inst, BtreeRowId id, ExprNode* const* old_values) {
  uint64_t logged_at;
  const uint32_t st = delete_entries_and_log(inst, id, old_values, &logged_at);
  if (st != STAB_OK) return st;
  if (inst->undo.recorded()) g_stab_undo->record_delete(inst->undo, inst->layout, id);
  RowLocator l;
  l.page = id.page;
  l.slot = id.slot;
  {
    RowLatch latch(inst, id, STAB_LATCH_DELETE);
    rowpg_mark_deleted(&l, inst->storage);
  }
  order_after_log(inst, id, logged_at);
  return STAB_OK;
}

// ---- rows for the index comparisons ----

int StabRowSource::compare_column(const BtreeIndex* index, BtreeRowId row, uint32_t column, ExprNode* value) {
  if (column >= index->key_columns) return BTREE_ROW_UNREADABLE;
  uint32_t c = index->columns[column].row_column == BTREE_ROW_COLUMN_AT_KEY ? column : index->columns[column].row_column;
  if (c >= layout_->column_count) return BTREE_ROW_UNREADABLE;
  const RowColumn& col = layout_->columns[c];
  auto* node = static_cast<ExprNode*>(heap_alloc(nullptr, EXPR_NODE_HEAP_TAG, sizeof(ExprNode)));
  if (node == nullptr) return BTREE_ROW_UNREADABLE;
  std::memset(static_cast<void*>(node), 0, sizeof(ExprNode));
  node->type.descriptor = col.type;
  node->type.param = col.param;
  node->flags = EXPR_NULL;
  RowLocator l;
  l.page = row.page;
  l.slot = row.slot;
  // The row id was read from an index page: a row that cannot be read is damage, reported
  // with the table's error, not a stop in the read. One walk checks the row and reads the
  // key column (every step down a tree compares with a row: no copy of the others).
  if (rowfix_read_sound_column(&l, ts_, layout_, c, node) != 0) {
    heap_free(node);
    return BTREE_ROW_UNREADABLE;
  }
  int answer;
  const bool row_null = (node->flags & EXPR_NULL) != 0;
  const bool value_null = value == nullptr || (value->flags & EXPR_NULL) != 0;
  if (row_null || value_null) {
    answer = row_null && value_null ? 0 : (row_null ? -1 : 1);
  } else {
    int r = col.type->compare(&node->value, &value->value);
    answer = r == TYPE_CMP_LESS ? -1 : r == TYPE_CMP_GREATER ? 1 : 0;
  }
  if (!(node->flags & EXPR_NULL)) col.type->release_value(node);
  heap_free(node);
  return answer;
}

// ---- index build ----

uint32_t istore_build_from_table(BtreeIndex* index, TableStorage* storage, const RowLayout* layout) {
  std::vector<ExprNode*> nodes(layout->column_count, nullptr);
  for (uint32_t i = 0; i < layout->column_count; ++i) {
    auto* n = static_cast<ExprNode*>(heap_alloc(nullptr, EXPR_NODE_HEAP_TAG, sizeof(ExprNode)));
    if (n == nullptr) fatal_internal_error(CHECK_ROWPG_VALUE_STATE, "no memory for a row's nodes");
    std::memset(static_cast<void*>(n), 0, sizeof(ExprNode));
    n->type.descriptor = layout->columns[i].type;
    n->type.param = layout->columns[i].param;
    n->flags = EXPR_NULL;
    nodes[i] = n;
  }
  auto clear = [&] {
    for (ExprNode* n : nodes) {
      if (!(n->flags & EXPR_NULL)) n->type.descriptor->release_value(n);
      n->flags = EXPR_NULL;
    }
  };
  uint32_t status = STAB_OK;
  uint32_t page;
  {
    QueueLockGuard g(&storage->lock);
    page = storage->primary.first;
  }
  for (uint32_t hops = 0; page != 0 && status == STAB_OK && hops < (1u << 28); ++hops) {
    std::vector<uint8_t> live;
    uint32_t next;
    {
      PageReadGuard g = rowfix_read_linked(storage->db, page);
      if (!g || page_owner(g.data()) != page_owner_encode(layout->table_id)) {
        status = rowfix_report_damaged(storage->db, layout, page);
        break;
      }
      const uint8_t* data = g.data();
      uint32_t n = rowpg_slot_count(data);
      for (uint32_t s = 0; s < n; ++s) {
        if (rowpg_slot_offset(data, s) == 0) continue;
        const uint8_t* p = rowpg_piece_at(const_cast<uint8_t*>(data), s);
        if (!piece_has(p, PIECE_CONTINUATION | PIECE_HIDDEN | PIECE_DELETED)) live.push_back(uint8_t(s));
      }
      next = page_next(data);
    }
    for (uint8_t slot : live) {
      if (sched_yield(1) != 0) {
        status = ERR_INTERRUPTED;
        break;
      }
      RowLocator l;
      l.page = page;
      l.slot = slot;
      if (rowpg_read_row(&l, storage, layout, nodes.data()) != 0) {
        status = ERR_TEXT_GENERATION;
        break;
      }
      status = btree_insert_row_key(index, nodes.data(), layout->column_count, BtreeRowId{page, slot});
      clear();
      if (status != STAB_OK) break;
    }
    page = next;
  }
  clear();
  for (ExprNode* n : nodes) heap_free(n);
  return status;
}
