// The table check. See table_check.h.
#include "access/table_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "access/btree_entry.h"
#include "access/btree_table_check.h"
#include "access/index_flags.h"
#include "access/trie_index.h"
#include "access/long_value.h"
#include "access/row_fix_internal.h"
#include "cache/database_file.h"
#include "cache/db_header.h"
#include "cache/row_set.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/connection_services.h"
#include "runtime/message_format.h"
#include "runtime/option_services.h"
#include "runtime/task_context.h"
#include "runtime/task_wait.h"
#include "values/expr_node.h"
#include "values/string_types.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace {

// Messages of the findings.
constexpr uint32_t MSG_ROW_COUNT_REPAIRED = 5093;
constexpr uint32_t MSG_ROW_SET_NEEDS_WIDE_IDS = 9634;
constexpr uint32_t MSG_INDEX_TREE_DAMAGED = 9622;
constexpr uint32_t MSG_ROWS_DAMAGED = 9623;

// A row page named by a link: nothing fixed (empty guard) when the page lies outside its
// file or is not the page asked for; temporary pages are fixed as the cache serves them.
PageReadGuard fix_linked_row_page(const RowStoreDb* db, uint32_t page) {
  PageCache* c = page_cache();
  if (page < FIRST_TEMPORARY_PAGE) return c->fix_read_linked(db->cache_number, page);
  if ((page & DBF_INDEX_MASK) == 0 || !c->page_inside_file(db->cache_number, page)) return PageReadGuard();
  PageReadGuard g(c, c->fix_for_write(db->cache_number, page));
  return g;
}

// The row pages as the readers after this one take them, checked first with fixes that
// refuse damaged links: each chain reaches only sound row pages of the table (of the
// chain's kind), linked both ways, each page once; every row's pieces lead through pages of
// the table to continuation pieces, each reached once, no more of them than the row read
// follows, and hold the row's values where the read looks for them. False with *bad the
// damaged page: the readers' own checks stop the server, a check of damaged bytes must not.
bool row_pages_sound(TableStorage* ts, const RowLayout* layout, uint32_t* bad) {
  uint32_t firsts[2];
  {
    QueueLockGuard g(&ts->lock);
    firsts[0] = ts->primary.first;
    firsts[1] = ts->overflow.first;
  }
  const uint16_t owner = page_owner_encode(layout->table_id);
  std::unordered_set<uint32_t> pages;
  std::vector<uint32_t> primary_pages;
  for (int chain = 0; chain < 2; ++chain) {
    uint32_t previous = 0;
    for (uint32_t page = firsts[chain]; page != 0;) {
      *bad = page;
      if (!pages.insert(page).second) return false;  // a cycle, or a page of both chains
      PageReadGuard g = fix_linked_row_page(ts->db, page);
      if (!g) return false;
      const uint8_t* d = g.data();
      if (page_type(d) != PAGE_TYPE_ROW || page_owner(d) != owner || rowpg_in_overflow_chain(d) != (chain == 1) ||
          page_back(d) != previous || !rowpg_page_is_sound(d, ts->db))
        return false;
      if (chain == 0) primary_pages.push_back(page);
      previous = page;
      page = page_next(d);
    }
  }
  std::unordered_set<uint64_t> pieces;  // continuation pieces reached: page << 8 | slot
  // Pieces a row may have after its first: one per column and a stub's target.
  const uint32_t most_hops = layout->column_count + 2;
  std::vector<std::pair<uint32_t, uint8_t>> links;
  std::vector<uint8_t> starts;
  for (uint32_t page : primary_pages) {
    links.clear();
    starts.clear();
    {
      PageReadGuard g = fix_linked_row_page(ts->db, page);
      *bad = page;
      if (!g) return false;
      const uint8_t* d = g.data();
      const uint32_t n = rowpg_slot_count(d);
      for (uint32_t slot = 0; slot < n; ++slot) {
        if (rowpg_slot_offset(d, slot) == 0) continue;
        const uint8_t* p = rowpg_piece_at(const_cast<uint8_t*>(d), slot);
        if (piece_has(p, PIECE_CONTINUATION)) continue;
        starts.push_back(static_cast<uint8_t>(slot));
        if (piece_has(p, PIECE_CONTINUED)) links.emplace_back(piece_next_page(p), piece_next_slot(p));
      }
    }
    for (auto [next, slot] : links) {
      for (uint32_t hops = 0;; ++hops) {
        *bad = next;
        if (pages.count(next) == 0 || slot == ROW_SLOT_NONE || hops > most_hops) return false;
        if (!pieces.insert(uint64_t{next} << 8 | slot).second) return false;
        PageReadGuard g = fix_linked_row_page(ts->db, next);
        if (!g) return false;
        const uint8_t* d = g.data();
        if (!rowpg_page_is_sound(d, ts->db) || slot >= rowpg_slot_count(d) || rowpg_slot_offset(d, slot) == 0)
          return false;
        const uint8_t* p = rowpg_piece_at(const_cast<uint8_t*>(d), slot);
        if (!piece_has(p, PIECE_CONTINUATION)) return false;
        if (!piece_has(p, PIECE_CONTINUED)) break;
        next = piece_next_page(p);
        slot = piece_next_slot(p);
      }
    }
    // Every piece of the page's rows is sound now: their values can be measured.
    for (uint8_t slot : starts) {
      *bad = page;
      RowLocator row;
      row.page = page;
      row.slot = slot;
      if (!rowfix_row_readable(&row, ts, layout)) return false;
    }
  }
  return true;
}

void report_rows_damaged(const char* table_name, uint32_t page) {
  char number[16];
  std::snprintf(number, sizeof number, "%u", page);
  char text[256];
  msg_format(MSG_ROWS_DAMAGED, text, sizeof text, table_name != nullptr ? table_name : "", number);
  err_set1(ERR_TEXT_GENERATION, text);
}


// Nodes for a whole row, given back with the holder.
class CheckNodes {
 public:
  explicit CheckNodes(const RowLayout* layout) : layout_(layout), nodes_(layout->column_count, nullptr) {
    for (uint32_t i = 0; i < layout->column_count; ++i) {
      auto* n = static_cast<ExprNode*>(heap_alloc(nullptr, EXPR_NODE_HEAP_TAG, sizeof(ExprNode)));
      if (n == nullptr) fatal_internal_error(CHECK_ROWPG_VALUE_STATE, "no memory for a row's nodes");
      std::memset(static_cast<void*>(n), 0, sizeof(ExprNode));
      n->type.descriptor = layout->columns[i].type;
      n->type.param = layout->columns[i].param;
      nodes_[i] = n;
    }
    reset();
  }
  ~CheckNodes() {
    reset();
    for (ExprNode* n : nodes_) heap_free(n);
  }
  CheckNodes(const CheckNodes&) = delete;
  CheckNodes& operator=(const CheckNodes&) = delete;
  void reset() {
    for (ExprNode* n : nodes_) {
      if (!(n->flags & EXPR_NULL) && n->type.descriptor != nullptr) n->type.descriptor->release_value(n);
      n->flags = EXPR_NULL;
    }
  }
  ExprNode* const* data() const { return nodes_.data(); }

 private:
  const RowLayout* layout_;
  std::vector<ExprNode*> nodes_;
};

// Reads every long value of the row to its end (a broken chain stops the check).
void read_long_values_through(const RowLayout* layout, ExprNode* const* nodes) {
  uint8_t buffer[4096];
  for (uint32_t i = 0; i < layout->column_count; ++i) {
    ExprNode* n = nodes[i];
    if ((n->flags & EXPR_NULL) || !layout->columns[i].type->has_class(TYPE_CLASS_STRING)) continue;
    ValueBufferCore* b = val_buffer(n);
    if (b == nullptr || b->length <= STR_SHORT_MAX) continue;
    for (uint32_t at = 0; at < b->length;) {
      uint32_t k = b->copy_out_range(at, buffer, sizeof buffer);
      if (k == 0) fatal_internal_error(CHECK_LV_BROKEN, "long value ends early");
      at += k;
    }
  }
}

// The live row starts of the table in chain order (forward or backward); `enter` runs as
// each page is reached and stops the walk when it answers false.
template <typename Enter, typename Visit>
void walk_pages(TableStorage* ts, const RowLayout* layout, bool forward, Enter enter, Visit visit) {
  uint32_t page;
  {
    QueueLockGuard g(&ts->lock);
    page = forward ? ts->primary.first : ts->primary.last;
  }
  for (uint32_t hops = 0; page != 0 && hops < (1u << 28); ++hops) {
    if (!enter()) return;
    std::vector<uint8_t> live;
    uint32_t link;
    {
      PageReadGuard g = rowfix_read(ts->db, page);
      const uint8_t* data = g.data();
      if (page_type(data) != PAGE_TYPE_ROW || page_owner(data) != page_owner_encode(layout->table_id))
        fatal_internal_error(CHECK_ROWPG_CORRUPT_PAGE, "table chain leaves the table");
      uint32_t n = rowpg_slot_count(data);
      for (uint32_t s = 0; s < n; ++s) {
        if (rowpg_slot_offset(data, s) == 0) continue;
        const uint8_t* p = rowpg_piece_at(const_cast<uint8_t*>(data), s);
        if (!piece_has(p, PIECE_CONTINUATION | PIECE_HIDDEN | PIECE_DELETED)) live.push_back(uint8_t(s));
      }
      link = forward ? page_next(data) : page_back(data);
    }
    if (!forward) std::reverse(live.begin(), live.end());
    for (uint8_t s : live) visit(BtreeRowId{page, s});
    page = link;
  }
}

template <typename Visit>
void walk_rows(TableStorage* ts, const RowLayout* layout, bool forward, Visit visit) {
  walk_pages(ts, layout, forward, [] { return true; }, visit);
}

// The connection's option that asks the table check for a cancel check at every row
// instead of once per page (a task without a connection checks per page).
constexpr int OPTION_CHECK_CANCEL_EVERY_ROW = 90;

bool cancel_check_every_row() {
  TaskContext* task = thr_current_task();
  if (task == nullptr || task->connection == nullptr) return false;
  OptionSet* options = conn_option_set(task->connection);
  return options != nullptr && dbopt_value_word(options, OPTION_CHECK_CANCEL_EVERY_ROW) == 1;
}

class LiveRowVerifier final : public BtreeEntryVerifier {
 public:
  LiveRowVerifier(TableStorage* ts, const RowLayout* layout) : ts_(ts), layout_(layout) {}
  bool verify_entry(const BtreeIndex*, BtreeRowId row, const uint8_t*, uint32_t) override {
    if (row.page == 0 || row.slot == ROW_SLOT_NONE) return false;
    // The entry's row id is read from the index: a page beyond the file, freed or holding
    // another page's image is a row the table does not have.
    PageReadGuard g = fix_linked_row_page(ts_->db, row.page);
    if (!g) return false;
    const uint8_t* data = g.data();
    if (!rowpg_page_is_sound(data, ts_->db) || page_type(data) != PAGE_TYPE_ROW ||
        page_owner(data) != page_owner_encode(layout_->table_id) || rowpg_in_overflow_chain(data))
      return false;
    if (row.slot >= rowpg_slot_count(data) || rowpg_slot_offset(data, row.slot) == 0) return false;
    const uint8_t* p = rowpg_piece_at(const_cast<uint8_t*>(data), row.slot);
    return !piece_has(p, PIECE_CONTINUATION | PIECE_HIDDEN);
  }

 private:
  TableStorage* ts_;
  const RowLayout* layout_;
};

uint32_t index_message(int finding, uint32_t flags) {
  const bool unique = (flags & IDX_UNIQUE_CONSTRAINT) != 0;
  const bool foreign = (flags & IDX_FOREIGN_KEY) != 0;
  if (finding == TCHK_BAD_LEAF) return unique && foreign ? 5061 : unique ? 5082 : 5077;
  return unique && foreign ? 5062 : unique ? 5083 : 5078;
}

}  // namespace

bool tchk_index_entry_exists(BtreeIndex* index, BtreeRowId row, ExprNode* const* values, uint32_t value_count) {
  ExprNode* keys[BTREE_MAX_KEY_COLUMNS];
  ikey_values_from_row(index, values, value_count, keys);
  if (index->trie != nullptr) {
    TrieSearchKey tkey;
    trie_key_build(&tkey, index, keys, index->key_columns, &row, TRIE_TERMINATE_FIRST);
    TrieSearchResult found;
    if (trie_ready_root(index->trie) != 1 || trie_search(index->trie, &tkey, &found) != 1) return false;
    return found.code == TRIE_FOUND_EXACT && found.position < trie_count(found.leaf.data()) &&
           trie_leaf_row(found.leaf.data(), found.position) == row;
  }
  IndexSearchKey key;
  ikey_init_from_values(&key, index, keys, index->key_columns, false);
  IndexSearchPos pos;
  pos.target = row;
  int r = btree_search(index, &key, &pos);
  if (r == BTREE_CORRUPT || !pos.leaf) return false;
  const uint8_t* leaf = pos.leaf.data();
  if (pos.position >= btree_count(leaf)) return false;
  return btree_entry_row(btree_entry(leaf, pos.position)) == row && (r & IDXPOS_KEY_EQUAL) != 0;
}

int tchk_check_indexes(TableStorage* ts, const RowLayout* layout, const TableCheckIndex* indexes, uint32_t count,
                       bool verify, uint32_t* failing) {
  LiveRowVerifier verifier(ts, layout);
  CheckNodes nodes(layout);
  for (uint32_t i = 0; i < count; ++i) {
    *failing = i;
    BtreeCheckResult result;
    uint64_t live;
    {
      QueueLockGuard g(&ts->lock);
      live = ts->live_rows;
    }
    int finding = tchk_check_index(indexes[i].index, live, verify ? &verifier : nullptr, &result);
    if (finding != TCHK_OK) return finding;
    bool missing = false;
    bool cancelled = false;
    bool damaged = false;
    walk_rows(ts, layout, i % 2 == 0, [&](BtreeRowId row) {
      if (missing || cancelled || damaged) return;
      if (sched_yield(1) != 0) {
        cancelled = true;
        return;
      }
      RowLocator l;
      l.page = row.page;
      l.slot = row.slot;
      nodes.reset();
      if (rowpg_read_row(&l, ts, layout, nodes.data()) != 0) {
        // A damaged long-value chain: the read recorded 292 for the table.
        damaged = true;
        return;
      }
      if (!tchk_index_entry_exists(indexes[i].index, row, nodes.data(), layout->column_count)) missing = true;
    });
    nodes.reset();
    if (damaged) return TCHK_BAD_ROW_PAGE;
    if (cancelled) return TCHK_CANCELLED;
    if (missing) return TCHK_ROW_MISSING_ENTRY;
  }
  return TCHK_OK;
}

void tchk_report(int finding, TableStorage* ts, const TableCheckIndex* index, uint64_t counted, uint16_t change_noted,
                 bool index_only) {
  char text[256];
  switch (finding) {
    case TCHK_OK: {
      if (index_only) return;
      QueueLockGuard g(&ts->lock);
      if (counted == ts->live_rows || ts->change_counter != change_noted) return;
      ts->live_rows = counted;
      ts->counters_changed = 1;
      msg_format(MSG_ROW_COUNT_REPAIRED, text, sizeof text);
      err_set1(ERR_TEXT_GENERATION, text);
      return;
    }
    case TCHK_CANCELLED:
      err_set(ERR_INTERRUPTED);
      return;
    case TCHK_BAD_LEAF:
    case TCHK_UNREACHED:
      msg_format(index_message(finding, index != nullptr ? index->flags : 0), text, sizeof text,
                 index != nullptr ? index->name : "");
      err_set1(ERR_TEXT_GENERATION, text);
      return;
    case TCHK_BAD_INTERNAL:
      msg_format(MSG_INDEX_TREE_DAMAGED, text, sizeof text, index != nullptr ? index->name : "");
      err_set1(ERR_TEXT_GENERATION, text);
      return;
    default:
      return;
  }
}

namespace {

// Whether a row set of the table fits the cache: the table's pages as its storage knows
// them (both chains) or as its file's size gives them, against the pages the cache can
// still hand out (its budget less the buffers lent for private use).
bool row_set_fits(TableStorage* ts) {
  uint32_t storage_pages = 0;
  uint32_t first;
  {
    QueueLockGuard g(&ts->lock);
    if (ts->primary.page_count > 0) storage_pages += uint32_t(ts->primary.page_count);
    if (ts->overflow.page_count > 0) storage_pages += uint32_t(ts->overflow.page_count);
    first = ts->primary.first;
  }
  DatabaseFile* file = db_file_of_page(ts->db->cache_number, first);
  uint32_t file_pages = file != nullptr ? file->page_count() : 0;
  DbFileInfo info{};
  if (ts->db->files != nullptr && ts->db->files->info != nullptr) info = *ts->db->files->info;
  else info.ext_options[0] = ts->db->files != nullptr ? ts->db->files->ext_options0 : 0;
  info.cipher = nullptr;
  info.page_size = ts->db->page_size;
  PageCache* cache = page_cache();
  long lent = cache->buffers_lent();
  uint32_t budget = cache->frame_budget();
  uint32_t available = lent >= long(budget) ? 0 : budget - uint32_t(lent);
  return rowset_fits_cache(&info, storage_pages, file_pages, available);
}

}  // namespace

int tchk_check_table(TableStorage* ts, const RowLayout* layout, const TableCheckIndex* indexes, uint32_t count,
                     int mode, const char* table_name) {
  RowSet* rows = nullptr;
  if (mode == TCHK_MODE_ROW_SET) {
    if (!ts->db->wide_table_ids) {
      char text[256];
      msg_format(MSG_ROW_SET_NEEDS_WIDE_IDS, text, sizeof text);
      err_set1(ERR_NEEDS_NEWER_FORMAT, text);
      return -1;
    }
    if (!row_set_fits(ts)) {
      err_set(ERR_ROW_SET_TOO_LARGE);
      return -1;
    }
    rows = rowset_create(ts->db->cache_number, ts->db->page_size);
    if (rows == nullptr) {
      err_set(ERR_OUT_OF_MEMORY);
      return -1;
    }
  }
  uint16_t change_noted;
  {
    QueueLockGuard g(&ts->lock);
    change_noted = ts->change_counter;
  }
  // Damaged row pages are this check's finding, before any reader meets them.
  if (uint32_t bad = 0; !row_pages_sound(ts, layout, &bad)) {
    rowset_destroy(rows);
    report_rows_damaged(table_name, bad);
    return TCHK_BAD_ROW_PAGE;
  }
  uint64_t counted = 0;
  bool stopped = false;
  int stop_answer = -1;
  if (mode == TCHK_MODE_ROWS || mode == TCHK_MODE_ROWS_AND_INDEXES || mode == TCHK_MODE_ROW_SET) {
    CheckNodes nodes(layout);
    walk_rows(ts, layout, true, [&](BtreeRowId row) {
      if (stopped) return;
      if (sched_yield(1) != 0) {
        err_set(ERR_INTERRUPTED);
        stopped = true;
        stop_answer = TCHK_CANCELLED;
        return;
      }
      RowLocator l;
      l.page = row.page;
      l.slot = row.slot;
      nodes.reset();
      if (rowpg_read_row(&l, ts, layout, nodes.data()) != 0) {
        // A damaged long-value chain: the read recorded 292 for the table.
        stopped = true;
        stop_answer = TCHK_BAD_ROW_PAGE;
        return;
      }
      read_long_values_through(layout, nodes.data());
      ++counted;
      if (rows != nullptr && rowset_add(rows, row.page, row.slot) != ERR_SUCCESS) {
        err_set(ERR_OUT_OF_MEMORY);
        stopped = true;
      }
    });
  } else {
    // Mode 2 reads no row here: it counts them, cancellable once per page, or at every row
    // when the connection asks for it.
    const bool every_row = cancel_check_every_row();
    auto cancelled = [&] {
      if (stopped || sched_yield(1) == 0) return stopped;
      err_set(ERR_INTERRUPTED);
      stopped = true;
      stop_answer = TCHK_CANCELLED;
      return true;
    };
    walk_pages(
        ts, layout, true, [&] { return every_row || !cancelled(); },
        [&](BtreeRowId) {
          if (stopped || (every_row && cancelled())) return;
          ++counted;
        });
  }
  if (stopped) {
    rowset_destroy(rows);
    return stop_answer;
  }
  uint32_t failing = 0;
  int finding = TCHK_OK;
  if (mode == TCHK_MODE_ROW_SET) {
    uint64_t live;
    {
      QueueLockGuard g(&ts->lock);
      live = ts->live_rows;
    }
    for (uint32_t i = 0; i < count && finding == TCHK_OK; ++i) {
      BtreeCheckResult result;
      failing = i;
      finding = tchk_index_against_rows(indexes[i].index, rows, live, &result);
    }
    rowset_destroy(rows);
  } else if (mode != TCHK_MODE_ROWS) {
    finding = tchk_check_indexes(ts, layout, indexes, count, true, &failing);
  }
  tchk_report(finding, ts, finding != TCHK_OK ? &indexes[failing] : nullptr, counted, change_noted, false);
  return finding;
}
