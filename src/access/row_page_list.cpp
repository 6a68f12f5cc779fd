// The header page's page list (runs of pages of one owning table, linked through the page
// headers' links with the header page as the sentinel), the link of a page in front of a
// chain head, and the header services of the storage provider that belong to row storage.
#include <utility>

#include "access/row_fix_internal.h"
#include "access/row_page.h"
#include "cache/database_file.h"
#include "cache/db_header.h"

namespace {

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
  PageReadGuard g = page_cache()->fix_read(db->cache_number, page);
  uint32_t kind = page_type(g.data());
  if (kind != PAGE_TYPE_ROW && kind != PAGE_TYPE_INDEX) return -1;
  return page_owner(g.data());
}

void rowpg_list_append(const RowStoreDb* db, uint32_t first, uint32_t last) {
  PageWriteGuard header = page_cache()->fix_update(db->cache_number, db->header_page);
  uint32_t old_last = page_back(header.data());
  PageWriteGuard tail = fix_link(db, old_last);
  PageWriteGuard run_first = page_cache()->fix_update(db->cache_number, first);
  page_set_next(data_of(&tail, &header), first);
  page_set_back(run_first.data(), old_last);
  PageWriteGuard run_last;
  if (last != first) run_last = page_cache()->fix_update(db->cache_number, last);
  page_set_next(run_last ? run_last.data() : run_first.data(), 0);
  page_set_back(header.data(), last);
}

void rowpg_list_remove(const RowStoreDb* db, uint32_t first, uint32_t last) {
  PageWriteGuard header = page_cache()->fix_update(db->cache_number, db->header_page);
  PageWriteGuard run_last = page_cache()->fix_update(db->cache_number, last);
  uint32_t after = page_next(run_last.data());
  page_set_next(run_last.data(), 0);
  run_last.release();
  PageWriteGuard run_first = page_cache()->fix_update(db->cache_number, first);
  page_set_back(run_first.data(), 0);
  run_first.release();
  page_set_next(header.data(), after);
  if (after == 0) {
    page_set_back(header.data(), 0);
  } else {
    PageWriteGuard next = page_cache()->fix_update(db->cache_number, after);
    page_set_back(next.data(), 0);
  }
}

uint32_t rowpg_list_take_table(const RowStoreDb* db, uint32_t* table_id, uint32_t* zero) {
  *zero = 0;
  *table_id = 0;
  uint32_t first;
  {
    PageReadGuard header = page_cache()->fix_read(db->cache_number, db->header_page);
    first = page_next(header.data());
  }
  if (first == 0) return 0;
  uint32_t owner;
  uint32_t last = first;
  {
    PageReadGuard g = page_cache()->fix_read(db->cache_number, first);
    owner = page_owner(g.data());
    uint32_t next = page_next(g.data());
    g.release();
    // The leading run: the pages that carry the first page's owner. A list longer than the
    // file is a broken list, not a reason to walk for ever.
    for (uint32_t steps = 0; next != 0 && steps < DBF_INDEX_MASK; ++steps) {
      PageReadGuard n = page_cache()->fix_read(db->cache_number, next);
      if (page_owner(n.data()) != owner) break;
      last = next;
      next = page_next(n.data());
    }
  }
  rowpg_list_remove(db, first, last);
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
