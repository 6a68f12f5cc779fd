// The table 42 catalog objects and their cache (see catalog_object_interface.h).
#include "catalog/catalog_object_interface.h"

#include <array>
#include <cstring>

#include "catalog/schema_upkeep.h"
#include "catalog/system_tables.h"
#include "catalog/table_lookup.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"

namespace {

// Table 42 columns.
constexpr uint32_t kObjId = 0, kObjValue1 = 1, kObjValue2 = 2, kObjName = 3, kObjFlag = 4, kObjOwner = 5,
                   kObjFieldA = 6, kObjFieldAValue = 7, kObjFieldALength = 8, kObjFieldB = 9,
                   kObjFieldBLength = 10, kObjFieldC = 11, kObjFieldCLength = 12, kObjValue3 = 13,
                   kObjValue4 = 14, kObjTruth = 15, kObjNote = 16;
// Table 43 columns.
constexpr uint32_t kRowTable = 0, kRowOwner = 1, kRowValue = 2;
// Table 44 columns.
constexpr uint32_t kLinkOwner = 0, kLinkFirstTable = 1, kLinkFirstColumn = 2, kLinkFlag = 3, kLinkSecondTable = 4,
                   kLinkSecondColumn = 5, kLinkValue1 = 6, kLinkKind = 9, kLinkTruth = 10;
// A new object's 16-bit value.
constexpr uint16_t kNewObjectValue2 = 0x4000;

// Copies n bytes and adds the terminator, because a cell's text comes with a length while save
// measures these copies with strlen. Null stays null, which keeps a NULL column apart from an
// empty text. The caller owns the new[] copy.
char* object_copy_text(const char* text, size_t n) {
  if (text == nullptr) return nullptr;
  char* copy = new char[n + 1];
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

// Replaces the field's owned bytes. The old array is deleted before the copy, so `bytes` must not
// point into the field itself. Null bytes or length 0 leave the field as null with length 0, so a
// nonzero length always has an array behind it; the destructor uses this form to free the field.
void bytes_set(CatalogBytes* field, const uint8_t* bytes, uint16_t length) {
  delete[] field->bytes;
  field->bytes = nullptr;
  field->length = length;
  if (length > 0 && bytes != nullptr) {
    field->bytes = new uint8_t[length];
    std::memcpy(field->bytes, bytes, length);
  } else {
    field->length = 0;
  }
}

// A byte field read from its cells; never more bytes than the cell holds.
void bytes_from_row(CatalogBytes* field, const CatalogRow& row, uint32_t bytes_at, uint32_t length_at) {
  // The length used is the smaller of the length column and the cell's real size, then capped to
  // fit 16 bits. A length column of 10 over a 6-byte cell gives 6, -1 gives 0, and 70000 over a
  // 70000-byte cell gives 65535.
  uint32_t have = 0;
  const char* text = row.text(bytes_at, &have);
  int64_t want = row.number(length_at);
  if (want < 0) want = 0;
  const uint32_t n = static_cast<uint32_t>(want) < have ? static_cast<uint32_t>(want) : have;
  bytes_set(field, reinterpret_cast<const uint8_t*>(text), static_cast<uint16_t>(n > 0xffff ? 0xffff : n));
}

// An empty field is stored as NULL with length 0, which bytes_from_row reads back as an empty
// field.
void write_bytes(CatalogRowCursor* c, uint32_t bytes_at, uint32_t length_at, const CatalogBytes& field) {
  c->set_number(length_at, field.length);
  if (field.length == 0) {
    c->set_null(bytes_at);
  } else {
    c->set_text(bytes_at, reinterpret_cast<const char*>(field.bytes), field.length);
  }
}

}  // namespace

// ---- Table 43 row objects ----------------------------------------------------------------------

CatalogObjectRow::CatalogObjectRow(CatalogObject* owner) : owner_(owner) { owner_->add_ref(); }

// The reference added here is counted on the owner, as the row object has no count of its own.
ComResult CatalogObjectRow::query_interface(const InterfaceId& id, void** out) {
  if (out == nullptr) return COM_E_FAIL;
  if (iid_equal(id, IID_CATALOG_BASE) || iid_equal(id, IID_CATALOG_OBJECT_ROW)) {
    *out = this;
    add_ref();
    return COM_OK;
  }
  *out = nullptr;
  return COM_E_NOINTERFACE;
}

// References are forwarded to the owning object, so holding a row object keeps its owner from
// being flushed. A release never destroys the row object; it lives until a discarding save, or
// until the owner destroys its lists.
uint32_t CatalogObjectRow::add_ref() { return owner_->add_ref(); }
uint32_t CatalogObjectRow::release() { return owner_->release(); }

// Writes the row when dirty, then removes the object if it is marked as discarded. After a discard
// the pointer is dead, so the caller must not use it again.
ComResult CatalogObjectRow::save() {
  ComResult result = COM_OK;
  if (dirty_) {
    CatalogRowCursor c(owner_->cache()->database(), SYSTAB_CATALOG_OBJECT_ROWS, true);
    // The row is looked up by owner and table id. Fetching no row (0) is accepted because a new
    // object has none yet; only a negative result is a failure.
    if (!c.usable() || !c.key(kRowOwner, owner_->id()) || !c.key(kRowTable, table_id_) || c.fetch() < 0) {
      result = COM_E_FAIL;
    } else {
      c.set_number(kRowValue, value_);
      // Key columns are assigned only for an insert; an update leaves them as stored.
      if (new_row_) {
        c.set_number(kRowTable, table_id_);
        c.set_number(kRowOwner, owner_->id());
      }
      if (c.write(new_row_, owner_->id())) {
        new_row_ = false;
        dirty_ = false;
      } else {
        // The object stays as it was (a discarded one is kept for a later attempt).
        return COM_E_FAIL;
      }
    }
  }
  if (discard_) {
    // The owner is copied to a local because owner_ is gone after `delete this`. The object must
    // leave the list before it is deleted, or the owner's list would keep a dangling pointer; the
    // last step gives back the reference taken in the constructor.
    CatalogObject* owner = owner_;
    owner->unlink_row(this);
    delete this;
    owner->release();
  }
  return result;
}

// ---- Table 44 links ----------------------------------------------------------------------------

CatalogObjectLink::CatalogObjectLink(CatalogObject* owner) : owner_(owner) { owner_->add_ref(); }

ComResult CatalogObjectLink::query_interface(const InterfaceId& id, void** out) {
  if (out == nullptr) return COM_E_FAIL;
  if (iid_equal(id, IID_CATALOG_BASE) || iid_equal(id, IID_CATALOG_OBJECT_LINK)) {
    *out = this;
    add_ref();
    return COM_OK;
  }
  *out = nullptr;
  return COM_E_NOINTERFACE;
}

uint32_t CatalogObjectLink::add_ref() { return owner_->add_ref(); }
uint32_t CatalogObjectLink::release() { return owner_->release(); }

// Fills the link without marking it dirty, so a link read from the table isn't written back until
// something changes it.
void CatalogObjectLink::fill_from_row(const CatalogRow& row) {
  first_table_ = static_cast<uint32_t>(row.number(kLinkFirstTable));
  first_column_ = static_cast<uint32_t>(row.number(kLinkFirstColumn));
  second_table_ = static_cast<uint32_t>(row.number(kLinkSecondTable));
  second_column_ = static_cast<uint32_t>(row.number(kLinkSecondColumn));
  flag_ = row.text_equals(kLinkFlag, CAT_OBJECT_FLAG_SET_TEXT);
  for (uint32_t i = 0; i < 3; ++i) values_[i] = static_cast<int32_t>(row.number(kLinkValue1 + i));
  // Kind is the 1-based position of the matching text, and 0 when none of the three matches. Save
  // writes every kind outside 1 to 3 as the one "other" text, so an unknown stored text is
  // replaced by it on the next save.
  kind_ = 0;
  for (int32_t k = 1; k <= 3; ++k) {
    if (row.text_equals(kLinkKind, CAT_LINK_KIND_TEXTS[k - 1])) kind_ = k;
  }
  truth_ = row.letter(kLinkTruth) == 'T';
}

// Same order as a discarded table 43 row object: leave the list, delete, then return the
// constructor's reference through the saved owner pointer. The link must not be used afterwards.
void CatalogObjectLink::drop() {
  CatalogObject* owner = owner_;
  owner->unlink_link(this);
  delete this;
  owner->release();
}

ComResult CatalogObjectLink::save() {
  ComResult result = COM_OK;
  if (dirty_) {
    CatalogRowCursor c(owner_->cache()->database(), SYSTAB_COLUMN_LINKS, true);
    // All five key columns identify a link row: the owner and the table and column at both ends.
    // As with the table 43 rows, finding no row is not an error here.
    if (!c.usable() || !c.key(kLinkOwner, owner_->id()) || !c.key(kLinkFirstTable, first_table_) ||
        !c.key(kLinkFirstColumn, first_column_) || !c.key(kLinkSecondTable, second_table_) ||
        !c.key(kLinkSecondColumn, second_column_) || c.fetch() < 0) {
      result = COM_E_FAIL;
    } else {
      c.set_text(kLinkFlag, flag_ ? CAT_OBJECT_FLAG_SET_TEXT : CAT_OBJECT_FLAG_CLEAR_TEXT, 1);
      // Kind 2 writes CAT_LINK_KIND_TEXTS[1]; kind 0 or 4 writes the other text, and the range
      // test keeps the index within the three entries.
      const char* kind = kind_ >= 1 && kind_ <= 3 ? CAT_LINK_KIND_TEXTS[kind_ - 1] : CAT_LINK_KIND_OTHER_TEXT;
      c.set_text(kLinkKind, kind, static_cast<uint32_t>(std::strlen(kind)));
      for (uint32_t i = 0; i < 3; ++i) c.set_number(kLinkValue1 + i, values_[i]);
      c.set_bool_text(kLinkTruth, truth_);
      if (new_row_) {
        c.set_number(kLinkOwner, owner_->id());
        c.set_number(kLinkFirstTable, first_table_);
        c.set_number(kLinkFirstColumn, first_column_);
        c.set_number(kLinkSecondTable, second_table_);
        c.set_number(kLinkSecondColumn, second_column_);
      }
      if (!c.write(new_row_, owner_->id())) return COM_E_FAIL;  // unchanged, kept
      new_row_ = false;
      dirty_ = false;
    }
  }
  if (discard_) drop();
  return result;
}

// ---- Table 42 objects --------------------------------------------------------------------------

CatalogObject::CatalogObject(CatalogObjectCache* cache) : CatalogInterfaceObject(IID_CATALOG_OBJECT), cache_(cache) {}

// Row and link objects go first, because each holds a pointer to this object as its owner.
CatalogObject::~CatalogObject() {
  destroy_rows();
  delete[] name_;
  delete[] note_;
  bytes_set(&field_a_, nullptr, 0);
  bytes_set(&field_b_, nullptr, 0);
  bytes_set(&field_c_, nullptr, 0);
}

// Unlike the base class, reaching 0 doesn't destroy the object: it stays in the cache's list,
// where a later get can find it, until a flush, a deleting save or the cache's end. The answer is
// clamped so that it never goes below 0.
uint32_t CatalogObject::release() {
  const int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  return static_cast<uint32_t>(left < 0 ? 0 : left);
}

// Setters change only memory and mark the object dirty; the table changes at the next save, which
// writes the whole set of columns rather than the changed one.
void CatalogObject::set_value_1(int32_t v) { value_1_ = v, dirty_ = true; }
void CatalogObject::set_value_2(uint16_t v) { value_2_ = v, dirty_ = true; }
void CatalogObject::set_name(const char* text) {
  // The old name is freed before the new one is copied, so `text` must not point into name_. Null
  // clears the name, and save then writes NULL.
  delete[] name_;
  name_ = object_copy_text(text, text != nullptr ? std::strlen(text) : 0);
  dirty_ = true;
}
void CatalogObject::set_flag(bool on) { flag_ = on, dirty_ = true; }
void CatalogObject::set_owner_id(uint32_t id) { owner_id_ = id, dirty_ = true; }
void CatalogObject::set_field_a(const uint8_t* bytes, uint16_t length, int32_t value) {
  bytes_set(&field_a_, bytes, length);
  field_a_value_ = value;
  dirty_ = true;
}
void CatalogObject::set_field_b(const uint8_t* bytes, uint16_t length) {
  bytes_set(&field_b_, bytes, length);
  dirty_ = true;
}
void CatalogObject::set_field_c(const uint8_t* bytes, uint16_t length) {
  bytes_set(&field_c_, bytes, length);
  dirty_ = true;
}
void CatalogObject::set_value_3(int64_t v) { value_3_ = v, dirty_ = true; }
void CatalogObject::set_value_4(int64_t v) { value_4_ = v, dirty_ = true; }
void CatalogObject::set_truth(bool on) { truth_ = on, dirty_ = true; }
void CatalogObject::set_note(const char* text) {
  delete[] note_;
  note_ = object_copy_text(text, text != nullptr ? std::strlen(text) : 0);
  dirty_ = true;
}
// Only marks the object. The rows are deleted by the next save, and the dirty flag keeps a flush
// from dropping the object before that.
void CatalogObject::mark_deleted() { deleted_ = true, dirty_ = true; }

// Meant for an object just constructed: name_ and note_ are overwritten without freeing an earlier
// text. Leaves dirty_ alone, so the object counts as unchanged.
void CatalogObject::fill_from_row(const CatalogRow& row) {
  id_ = static_cast<uint32_t>(row.number(kObjId));
  value_1_ = static_cast<int32_t>(row.number(kObjValue1));
  value_2_ = static_cast<uint16_t>(row.number(kObjValue2));
  uint32_t n = 0;
  const char* text = row.text(kObjName, &n);
  name_ = object_copy_text(text, n);
  flag_ = row.text_equals(kObjFlag, CAT_OBJECT_FLAG_SET_TEXT);
  owner_id_ = static_cast<uint32_t>(row.number(kObjOwner));
  bytes_from_row(&field_a_, row, kObjFieldA, kObjFieldALength);
  field_a_value_ = static_cast<int32_t>(row.number(kObjFieldAValue));
  bytes_from_row(&field_b_, row, kObjFieldB, kObjFieldBLength);
  bytes_from_row(&field_c_, row, kObjFieldC, kObjFieldCLength);
  value_3_ = row.number(kObjValue3);
  value_4_ = row.number(kObjValue4);
  truth_ = row.letter(kObjTruth) == 'T';
  text = row.text(kObjNote, &n);
  note_ = object_copy_text(text, n);
}

ComResult CatalogObject::save() {
  Database* db = cache_->database();
  if (deleted_) {
    // Dropped: its row and link objects go, then its table 43 and 44 rows, then it
    // leaves the list and its table 42 row is deleted.
    destroy_rows();
    // A new object has nothing stored, so the three deletions are skipped. Otherwise the dependent
    // rows of tables 43 and 44 go before the table 42 row. A failure returns with the object still
    // listed and marked deleted, so another save tries again.
    if (!new_row_) {
      CatalogRowCursor rows(db, SYSTAB_CATALOG_OBJECT_ROWS, true);
      if (!rows.usable() || !rows.key(kRowOwner, id_) || rows.remove_all(id_) < 0) return COM_E_FAIL;
      CatalogRowCursor links(db, SYSTAB_COLUMN_LINKS, true);
      if (!links.usable() || !links.key(kLinkOwner, id_) || links.remove_all(id_) < 0) return COM_E_FAIL;
      CatalogRowCursor own(db, SYSTAB_CATALOG_OBJECTS, true);
      if (!own.usable() || !own.key(kObjId, id_) || own.remove_all(id_) < 0) return COM_E_FAIL;
    }
    // Unlinking comes first so that the cache's list never points to freed memory. After this
    // success the caller must neither use nor release the object.
    cache_->unlink(this);
    delete this;
    return COM_OK;
  }
  if (!dirty_) return COM_OK;
  CatalogRowCursor c(db, SYSTAB_CATALOG_OBJECTS, true);
  // Zero rows is accepted for the sake of a new object, whose row is inserted below.
  if (!c.usable() || !c.key(kObjId, id_) || c.fetch() < 0) return COM_E_FAIL;
  c.set_number(kObjValue1, value_1_);
  c.set_number(kObjOwner, owner_id_);
  c.set_number(kObjValue2, value_2_);
  c.set_number(kObjValue3, value_3_);
  c.set_number(kObjValue4, value_4_);
  c.set_bool_text(kObjTruth, truth_);
  c.set_number(kObjFieldALength, field_a_.length);
  c.set_number(kObjFieldAValue, field_a_value_);
  write_bytes(&c, kObjFieldA, kObjFieldALength, field_a_);
  write_bytes(&c, kObjFieldB, kObjFieldBLength, field_b_);
  write_bytes(&c, kObjFieldC, kObjFieldCLength, field_c_);
  c.set_text(kObjFlag, flag_ ? CAT_OBJECT_FLAG_SET_TEXT : CAT_OBJECT_FLAG_CLEAR_TEXT, 1);
  c.set_text(kObjName, name_, name_ != nullptr ? static_cast<uint32_t>(std::strlen(name_)) : 0);
  if (note_ != nullptr) c.set_text(kObjNote, note_, static_cast<uint32_t>(std::strlen(note_)));
  // The id is assigned only on insert, since it is the key the row was found by.
  if (new_row_) c.set_number(kObjId, id_);
  if (!c.write(new_row_, id_)) return COM_E_FAIL;
  // Both flags change only after a successful write, so a failed save can be repeated and still
  // inserts a new object.
  new_row_ = false;
  dirty_ = false;
  return COM_OK;
}

// The constructor's reference on the owner is the only one taken; next_row, by contrast, adds
// another for its caller.
CatalogObjectRow* CatalogObject::new_row() {
  auto* r = new CatalogObjectRow(this);
  r->new_row_ = true;
  r->next_ = rows_;
  rows_ = r;
  return r;
}

// Keeps one object per table id. When one is already listed it is returned as it stands, with any
// unsaved value, and the fetched row's value is ignored.
CatalogObjectRow* CatalogObject::row_object_for(const CatalogRow& row) {
  const uint32_t table = static_cast<uint32_t>(row.number(kRowTable));
  for (CatalogObjectRow* r = rows_; r != nullptr; r = r->next_) {
    if (r->table_id_ == table) return r;
  }
  auto* r = new CatalogObjectRow(this);
  r->table_id_ = table;
  r->value_ = static_cast<int32_t>(row.number(kRowValue));
  r->next_ = rows_;
  rows_ = r;
  return r;
}

ComResult CatalogObject::next_row(CatalogObjectRow* previous, CatalogObjectRow** out) {
  *out = nullptr;
  // The previous table id must be read before the release. The separate flag makes the first call
  // accept table id 0, which a plain comparison with 0 would skip.
  const bool after = previous != nullptr;
  const uint32_t after_table = after ? previous->table_id_ : 0;
  // The previous object's reference is given up on every path, also when the step then fails or
  // finds nothing, so the caller must not release it again.
  if (previous != nullptr) previous->release();
  CatalogRowCursor c(cache_->database(), SYSTAB_CATALOG_OBJECT_ROWS, false);
  if (!c.usable() || !c.key(kRowOwner, id_)) return COM_E_FAIL;
  bool found = false;
  CatalogRow best;
  for (;;) {
    const int at = c.fetch();
    if (at < 0) return COM_E_FAIL;
    if (at == 0) break;
    CatalogRow row;
    c.row(&row);
    const uint32_t table = static_cast<uint32_t>(row.number(kRowTable));
    // Each step scans all of the owner's rows and keeps the smallest table id above the previous
    // one, so the order doesn't depend on how rows are stored. With tables 7, 3 and 9 the calls
    // give 3, 7, 9 and then null with COM_OK.
    if (after && table <= after_table) continue;
    if (!found || table < static_cast<uint32_t>(best.number(kRowTable))) {
      best = row;
      found = true;
    }
  }
  if (!found) return COM_OK;
  *out = row_object_for(best);
  add_ref();
  return COM_OK;
}

// Answers 1 only when nobody holds a reference and neither the object nor a listed row or link has
// unsaved work; dropping it then loses nothing, as get can read it again.
int CatalogObject::may_go() const {
  if (refs_.load(std::memory_order_acquire) > 0 || dirty_ || new_row_) return 0;
  for (const CatalogObjectRow* r = rows_; r != nullptr; r = r->next_) {
    if (r->dirty_ || r->new_row_) return 0;
  }
  for (const CatalogObjectLink* l = links_; l != nullptr; l = l->next_) {
    if (l->dirty_ || l->new_row_) return 0;
  }
  return 1;
}

uint32_t CatalogObject::row_object_count() const {
  uint32_t n = 0;
  for (CatalogObjectRow* r = rows_; r != nullptr; r = r->next_) ++n;
  return n;
}

// Walks the addresses of the next pointers, so removing the head needs no special case. It neither
// deletes the object nor touches the count; callers do both.
void CatalogObject::unlink_row(CatalogObjectRow* row) {
  for (CatalogObjectRow** at = &rows_; *at != nullptr; at = &(*at)->next_) {
    if (*at == row) {
      *at = row->next_;
      return;
    }
  }
}

void CatalogObject::destroy_rows() {
  while (rows_ != nullptr) {
    // The next pointer is read before the delete frees it. Unsaved changes in these objects are
    // lost.
    CatalogObjectRow* r = rows_;
    rows_ = r->next_;
    delete r;
    refs_.fetch_sub(1, std::memory_order_acq_rel);  // the row's reference on its owner
  }
  while (links_ != nullptr) {
    CatalogObjectLink* l = links_;
    links_ = l->next_;
    delete l;
    refs_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

CatalogObjectLink* CatalogObject::new_link() {
  auto* l = new CatalogObjectLink(this);
  l->new_row_ = true;
  l->next_ = links_;
  links_ = l;
  return l;
}

// A link is matched on all four table and column ids; the owner needs no test, as the list holds
// only this object's links. A listed link wins over the fetched row, keeping its unsaved changes.
CatalogObjectLink* CatalogObject::link_object_for(const CatalogRow& row) {
  const uint32_t t1 = static_cast<uint32_t>(row.number(kLinkFirstTable));
  const uint32_t c1 = static_cast<uint32_t>(row.number(kLinkFirstColumn));
  const uint32_t t2 = static_cast<uint32_t>(row.number(kLinkSecondTable));
  const uint32_t c2 = static_cast<uint32_t>(row.number(kLinkSecondColumn));
  for (CatalogObjectLink* l = links_; l != nullptr; l = l->next_) {
    if (l->first_table_ == t1 && l->first_column_ == c1 && l->second_table_ == t2 && l->second_column_ == c2) return l;
  }
  auto* l = new CatalogObjectLink(this);
  l->fill_from_row(row);
  l->next_ = links_;
  links_ = l;
  return l;
}

void CatalogObject::unlink_link(CatalogObjectLink* link) {
  for (CatalogObjectLink** at = &links_; *at != nullptr; at = &(*at)->next_) {
    if (*at == link) {
      *at = link->next_;
      return;
    }
  }
}

uint32_t CatalogObject::link_object_count() const {
  uint32_t n = 0;
  for (CatalogObjectLink* l = links_; l != nullptr; l = l->next_) ++n;
  return n;
}

// Works like next_row, with the four ids as the order key. The arrays compare element by element,
// so {3,1,5,2} comes before {3,2,1,1} because the second element decides. The end of the links is
// a null link with COM_OK.
ComResult CatalogObject::next_link(CatalogObjectLink* previous, CatalogObjectLink** out) {
  *out = nullptr;
  using Key = std::array<uint32_t, 4>;
  const bool after = previous != nullptr;
  const Key after_key = after ? Key{previous->first_table_, previous->first_column_, previous->second_table_,
                                    previous->second_column_}
                              : Key{};
  // after_key was copied above because the previous link may not be relied on once its reference
  // is given up.
  if (previous != nullptr) previous->release();
  CatalogRowCursor c(cache_->database(), SYSTAB_COLUMN_LINKS, false);
  if (!c.usable() || !c.key(kLinkOwner, id_)) return COM_E_FAIL;
  bool found = false;
  Key best_key{};
  CatalogRow best;
  for (;;) {
    const int at = c.fetch();
    if (at < 0) return COM_E_FAIL;
    if (at == 0) break;
    CatalogRow row;
    c.row(&row);
    const Key key{static_cast<uint32_t>(row.number(kLinkFirstTable)), static_cast<uint32_t>(row.number(kLinkFirstColumn)),
                  static_cast<uint32_t>(row.number(kLinkSecondTable)),
                  static_cast<uint32_t>(row.number(kLinkSecondColumn))};
    if (after && key <= after_key) continue;
    if (!found || key < best_key) {
      best = row;
      best_key = key;
      found = true;
    }
  }
  if (!found) return COM_OK;
  *out = link_object_for(best);
  add_ref();
  return COM_OK;
}

// ---- The cache ---------------------------------------------------------------------------------

CatalogObjectCache::CatalogObjectCache(Database* db) : CatalogInterfaceObject(IID_CATALOG_OBJECT_CACHE), db_(db) {}

// Deletes every listed object whatever its count and without saving it, so no pointer obtained
// from the cache may outlive it.
CatalogObjectCache::~CatalogObjectCache() {
  while (head_ != nullptr) {
    CatalogObject* o = head_;
    head_ = o->next_;
    delete o;
  }
}

// The count never destroys the cache; only cat_object_cache_destroy does.
uint32_t CatalogObjectCache::release() {
  const int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  return static_cast<uint32_t>(left < 0 ? 0 : left);
}

// Id 0 asks for a new object; any other id is looked up in the list first and then in the table.
// The caller gets one reference in each case.
ComResult CatalogObjectCache::get(uint32_t id, CatalogObject** out) {
  *out = nullptr;
  if (id == 0) {
    uint32_t next;
    {
      QueueLockGuard g(&lock_);
      // The counter is read from the table once and then only counts up in memory: with highest id
      // 12, new objects get 13, 14 and so on. An id given to an object that is never saved is not
      // reused by this cache.
      if (!counter_set_) {
        id_counter_ = static_cast<uint32_t>(cat_max_column_value(db_, SYSTAB_CATALOG_OBJECTS, kObjId));
        counter_set_ = true;
      }
      next = ++id_counter_;
    }
    // No add_ref is needed here or after a table read, since an object starts with a count of 1,
    // which is the caller's reference.
    auto* o = new CatalogObject(this);
    o->id_ = next;
    o->new_row_ = true;
    o->value_2_ = kNewObjectValue2;
    o->next_ = head_;
    head_ = o;
    *out = o;
    return COM_OK;
  }
  for (CatalogObject* o = head_; o != nullptr; o = o->next_) {
    if (o->id_ == id) {
      // A listed object already exists with its own count, so the caller's reference has to be
      // added.
      o->add_ref();
      *out = o;
      return COM_OK;
    }
  }
  CatalogRowCursor c(db_, SYSTAB_CATALOG_OBJECTS, false);
  // An absent row and a failed read both give E_FAIL.
  if (!c.usable() || !c.key(kObjId, id) || c.fetch() != 1) return COM_E_FAIL;
  CatalogRow row;
  c.row(&row);
  auto* o = new CatalogObject(this);
  o->fill_from_row(row);
  o->next_ = head_;
  head_ = o;
  *out = o;
  return COM_OK;
}

// Searches the stored rows of one owner, the current login user when none is given. Names match
// byte for byte, case included. A name set but not yet saved isn't found, because the list isn't
// searched.
ComResult CatalogObjectCache::find_by_name(const char* name, const CatalogObject* owner, CatalogObject** out) {
  *out = nullptr;
  if (name == nullptr) return COM_E_FAIL;
  const uint32_t owner_id = owner != nullptr ? owner->id() : cat_current_login_user();
  CatalogRowCursor c(db_, SYSTAB_CATALOG_OBJECTS, false);
  if (!c.usable() || !c.key(kObjOwner, owner_id)) return COM_E_FAIL;
  const size_t n = std::strlen(name);
  for (;;) {
    const int at = c.fetch();
    // Running out of rows is a failure here too, unlike in next, where the end is COM_OK with
    // null.
    if (at <= 0) return COM_E_FAIL;
    CatalogRow row;
    c.row(&row);
    uint32_t length = 0;
    const char* text = row.text(kObjName, &length);
    if (text != nullptr && length == n && std::memcmp(text, name, n) == 0) {
      return get(static_cast<uint32_t>(row.number(kObjId)), out);
    }
  }
}

ComResult CatalogObjectCache::next(CatalogObject* previous, CatalogObject** out) {
  *out = nullptr;
  // Starting above 0 also keeps id 0 away from get, which would create a new object for it. With
  // stored ids 4 and 9 the calls give 4, 9 and then null.
  const uint32_t after = previous != nullptr ? previous->id() : 0;
  if (previous != nullptr) previous->release();
  int64_t best = -1;
  // Only stored rows are visited, so a new object that hasn't been saved doesn't appear.
  if (!cat_smallest_number_after(db_, SYSTAB_CATALOG_OBJECTS, kObjId, after, &best)) return COM_E_FAIL;
  return best < 0 ? COM_OK : get(static_cast<uint32_t>(best), out);
}

uint32_t CatalogObjectCache::cached_count() const {
  uint32_t n = 0;
  for (CatalogObject* o = head_; o != nullptr; o = o->next_) ++n;
  return n;
}

uint32_t CatalogObjectCache::flush() {
  uint32_t dropped = 0;
  // `at` moves on only when an object stays; after a removal it already refers to the following
  // one.
  for (CatalogObject** at = &head_; *at != nullptr;) {
    CatalogObject* o = *at;
    if (o->may_go() == 1) {
      *at = o->next_;
      delete o;
      ++dropped;
    } else {
      at = &o->next_;
    }
  }
  return dropped;
}

// Takes the object off the list without deleting it; CatalogObject::save does that itself.
void CatalogObjectCache::unlink(CatalogObject* object) {
  for (CatalogObject** at = &head_; *at != nullptr; at = &(*at)->next_) {
    if (*at == object) {
      *at = object->next_;
      return;
    }
  }
}

CatalogObjectCache* cat_object_cache_create(Database* db) { return new CatalogObjectCache(db); }

void cat_object_cache_destroy(CatalogObjectCache* cache) { delete cache; }

uint32_t cat_object_cache_flush(CatalogObjectCache* cache) { return cache->flush(); }

uint32_t cat_column_link_count(Database* db, uint32_t table, uint32_t column) {
  uint32_t n = 0;
  // Counts the column at either end of a link. Each end's column constant is one above its table
  // constant (1 and 2, 4 and 5), hence *pair + 1. A link from a column to itself is counted twice.
  for (const uint32_t* pair : {&kLinkFirstTable, &kLinkSecondTable}) {
    CatalogRowCursor c(db, SYSTAB_COLUMN_LINKS, false);
    // If a cursor can't be set up, the count so far is returned, so the result doesn't tell a
    // failed read from few links.
    if (!c.usable() || !c.key(*pair, table) || !c.key(*pair + 1, column)) return n;
    while (c.fetch() == 1) ++n;
  }
  return n;
}

// Counts stored table 43 rows for the table across all owners; 0 may also mean that the read could
// not start.
uint32_t cat_table_object_row_count(Database* db, uint32_t table) {
  CatalogRowCursor c(db, SYSTAB_CATALOG_OBJECT_ROWS, false);
  if (!c.usable() || !c.key(kRowTable, table)) return 0;
  uint32_t n = 0;
  while (c.fetch() == 1) ++n;
  return n;
}
