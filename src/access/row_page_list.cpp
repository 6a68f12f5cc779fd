// The header page's page list (runs of pages of one owning table, linked through the page
// headers' links with the header page as the sentinel), the link of a page in front of a
// chain head, and the header services of the storage provider that belong to row storage.
#include <unordered_set>
#include <utility>

#include "access/row_fix_internal.h"
#include "access/row_page.h"
#include "cache/database_file.h"
#include "cache/db_header.h"

namespace {

// A page named by a link of the list (read from the file) held for reading: an empty guard
// when the cache refuses it (outside the file, the header page, another page's image, freed)
// or it is neither a row nor an index page.
PageReadGuard fix_list_page(const RowStoreDb* db, uint32_t page) {
  PageReadGuard g = page_cache()->fix_read_linked(db->cache_number, page);
  if (g && page_type(g.data()) != PAGE_TYPE_ROW && page_type(g.data()) != PAGE_TYPE_INDEX) g.release();
  return g;
}

// A link value 0 names the header page itself.
PageWriteGuard fix_link(const RowStoreDb* db, uint32_t page) {
  if (page == 0 || page == db->header_page) return PageWriteGuard();
  return page_cache()->fix_update(db->cache_number, page);
}

inline uint8_t* data_of(PageWriteGuard* g, PageWriteGuard* header) { return *g ? g->data() : header->data(); }

}  // namespace

void rowpg_chain_link_head(uint8_t* page, uint8_t* old_head) {
  page_set_back(page, 0);
  page_set_next(page, page_number(old_head));
  page_set_back(old_head, page_number(page));
}

int32_t rowpg_owner_of_page(const RowStoreDb* db, uint32_t page) {
  PageReadGuard g = page_cache()->fix_read_linked(db->cache_number, page);
  if (!g) {
    rowfix_report_damaged_owner(db, 0, page);
    return -1;
  }
  uint32_t kind = page_type(g.data());
  if (kind != PAGE_TYPE_ROW && kind != PAGE_TYPE_INDEX) return -1;
  return page_owner(g.data());
}

uint32_t rowpg_list_append(const RowStoreDb* db, uint32_t first, uint32_t last) {
  PageWriteGuard header = page_cache()->fix_update(db->cache_number, db->header_page);
  uint32_t old_last = page_back(header.data());
  // The list's last page is a link read from the header: checked before anything changes.
  if (old_last != 0 && old_last != db->header_page) {
    PageReadGuard seen = fix_list_page(db, old_last);
    if (!seen || page_next(seen.data()) != 0) return rowfix_report_damaged_owner(db, 0, old_last);
  }
  PageWriteGuard tail = fix_link(db, old_last);
  PageWriteGuard run_first = page_cache()->fix_update(db->cache_number, first);
  page_set_next(data_of(&tail, &header), first);
  page_set_back(run_first.data(), old_last);
  PageWriteGuard run_last;
  if (last != first) run_last = page_cache()->fix_update(db->cache_number, last);
  page_set_next(run_last ? run_last.data() : run_first.data(), 0);
  page_set_back(header.data(), last);
  return 0;
}

namespace {

// Unlinks a run from the head of the list with the header page held; every page the change
// touches was read through the list's links, so each is found sound before any changes.
uint32_t list_remove_held(const RowStoreDb* db, PageWriteGuard* header, uint32_t first, uint32_t last) {
  uint32_t after;
  {
    PageReadGuard g = fix_list_page(db, last);
    if (!g) return rowfix_report_damaged_owner(db, 0, last);
    after = page_next(g.data());
    const uint32_t owner = page_owner(g.data());
    g.release();
    if (first != last && !fix_list_page(db, first)) return rowfix_report_damaged_owner(db, owner, first);
    // A link back into the run would make the list a cycle.
    if (after != 0 && (after == first || after == last || after == db->header_page))
      return rowfix_report_damaged_owner(db, owner, last);
    if (after != 0 && !fix_list_page(db, after)) return rowfix_report_damaged_owner(db, owner, after);
  }
  PageWriteGuard run_last = page_cache()->fix_update(db->cache_number, last);
  page_set_next(run_last.data(), 0);
  run_last.release();
  PageWriteGuard run_first = page_cache()->fix_update(db->cache_number, first);
  page_set_back(run_first.data(), 0);
  run_first.release();
  page_set_next(header->data(), after);
  if (after == 0) {
    page_set_back(header->data(), 0);
  } else {
    PageWriteGuard next = page_cache()->fix_update(db->cache_number, after);
    page_set_back(next.data(), 0);
  }
  return 0;
}

}  // namespace

uint32_t rowpg_list_remove(const RowStoreDb* db, uint32_t first, uint32_t last) {
  PageWriteGuard header = page_cache()->fix_update(db->cache_number, db->header_page);
  return list_remove_held(db, &header, first, last);
}

uint32_t rowpg_list_take_table(const RowStoreDb* db, uint32_t* table_id, uint32_t* status) {
  *status = 0;
  *table_id = 0;
  // The header stays held from the walk to the unlinking: the run found is the run removed.
  PageWriteGuard header = page_cache()->fix_update(db->cache_number, db->header_page);
  const uint32_t first = page_next(header.data());
  if (first == 0) return 0;
  uint32_t owner;
  uint32_t last = first;
  {
    PageReadGuard g = fix_list_page(db, first);
    if (!g) {
      *status = rowfix_report_damaged_owner(db, 0, first);
      return 0;
    }
    owner = page_owner(g.data());
    uint32_t next = page_next(g.data());
    g.release();
    // The leading run: the pages that carry the first page's owner. A link back into the
    // run is a broken list, not a reason to walk for ever.
    std::unordered_set<uint32_t> seen{first};
    while (next != 0) {
      PageReadGuard n = fix_list_page(db, next);
      if (!n || !seen.insert(next).second) {
        *status = rowfix_report_damaged_owner(db, owner, next);
        return 0;
      }
      if (page_owner(n.data()) != owner) break;
      last = next;
      next = page_next(n.data());
    }
  }
  *status = list_remove_held(db, &header, first, last);
  if (*status != 0) return 0;
  *table_id = owner;
  return first;
}

void rowpg_list_clear(const RowStoreDb* db) {
  PageWriteGuard header = page_cache()->fix_update(db->cache_number, db->header_page);
  page_set_back(header.data(), 0);
  page_set_next(header.data(), 0);
}

void rowpg_header_legacy_logpos(uint8_t* header) {
  uint16_t version = le16_get(header + HDR_OFF_VERSION) & 0x7FFF;
  if (version > 20) return;
  le32_put(header + HDR_OFF_LOG_POSITION, le32_get(header + HDR_OFF_OLD_LOG_POSITION));
  le32_put(header + HDR_OFF_LOG_POSITION + 4, 0);
}

void rowpg_header_store_values(const DbFileInfo* info, uint8_t* header, uint32_t value, uint16_t word) {
  // The header's layout belongs to the database file; the provider reaches it through here.
  hdr_store_values(info, header, value, word);
}
