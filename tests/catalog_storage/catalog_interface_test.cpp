// The catalog interface objects over a real database file: interface queries (known and
// unknown ids) and reference counts of every member, the order of the catalog writes
// their saves make (traced through the write observer), and changes made through the
// objects read back from the catalog rows after the database file is reopened.
#include "catalog_open_test_support.h"
#include "common/task_trace.h"

#include <cstring>
#include <string>
#include <vector>

#include "cache/database_file.h"
#include "cache/page_cache.h"
#include "cache/page_guard.h"
#include "cache/table_page_counts.h"
#include "catalog/catalog_interface.h"
#include "runtime/database_services.h"
#include "catalog/catalog_object_interface.h"
#include "catalog/database_interface.h"
#include "catalog/dbfile_interface.h"
#include "catalog/external_records.h"
#include "catalog/database_header.h"
#include "catalog/index_def.h"
#include "catalog/index_maintenance.h"
#include "catalog/database_object.h"
#include "catalog/property_record_interface.h"
#include "catalog/table_interface.h"
#include "runtime/error_state.h"
#include "txn/txn_end.h"

namespace catalog_interface_test {

using namespace catalog_open_support;
using CatalogInterfaceTest = CatalogFileTest;

struct Write {
  uint32_t table;
  CatalogWriteKind kind;
  int64_t key;
  bool operator==(const Write&) const = default;
};

std::string kind_name(CatalogWriteKind k) {
  return k == CatalogWriteKind::Insert ? "insert" : k == CatalogWriteKind::Update ? "update" : "delete";
}

std::string trace_text(const std::vector<Write>& trace) {
  std::string s;
  for (const Write& w : trace) s += kind_name(w.kind) + " " + std::to_string(w.table) + "/" + std::to_string(w.key) + "; ";
  return s;
}

void record_write(void* context, uint32_t table, CatalogWriteKind kind, int64_t key) {
  static_cast<std::vector<Write>*>(context)->push_back(Write{table, kind, key});
}

// Installs the write observer for a scope.
class WriteTrace {
 public:
  WriteTrace() { cat_iface_set_write_observer(record_write, &writes); }
  ~WriteTrace() { cat_iface_set_write_observer(nullptr, nullptr); }
  std::vector<Write> take() {
    std::vector<Write> out;
    out.swap(writes);
    return out;
  }
  std::vector<Write> writes;
};

constexpr InterfaceId kUnknownId = {{0x524F574Eu, 0x01FFu, 0x2600u, 0x1u, 0x0u}};
// Same words as the base id but the last one.
constexpr InterfaceId kNearBaseId = {{0x524F574Eu, 0x0100u, 0x2600u, 0x1u, 0x1u}};

struct QueryCase {
  const char* what;
  const InterfaceId* id;
  bool known;
};

// Queries an object for each id: known ids give 0, the object and one more reference
// (released again); unknown ids give E_NOINTERFACE, a null pointer and an unchanged count.
void check_queries(const char* object, ComObject* o, const InterfaceId& own, uint32_t count_before) {
  const QueryCase cases[] = {
      {"base id", &IID_CATALOG_BASE, true},        {"own id", &own, true},
      {"unknown catalog id", &kUnknownId, false},  {"base id with another last word", &kNearBaseId, false},
      {"component base id", &IID_COMPONENT_BASE, false},
  };
  for (const QueryCase& c : cases) {
    TASK_TRACE(std::string(object) + ": " + c.what);
    void* out = reinterpret_cast<void*>(0x1);
    const ComResult r = o->query_interface(*c.id, &out);
    if (c.known) {
      EXPECT_EQ(r, COM_OK);
      EXPECT_EQ(out, static_cast<void*>(o));
      EXPECT_EQ(o->release(), count_before);
    } else {
      EXPECT_EQ(r, COM_E_NOINTERFACE);
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(o->add_ref(), count_before + 1);
      EXPECT_EQ(o->release(), count_before);
    }
  }
}

TEST_F(CatalogInterfaceTest, EveryMemberAnswersItsIdsAndCountsBackToZero) {
  in_new_catalog([&](OpenDb* o) {
    ASSERT_EQ(namedid_insert(o->db, 7, "seven"), COM_OK);
    NamedTextObject* text = nullptr;
    ASSERT_EQ(namedtext_create(o->db, 7, &text), COM_OK);
    check_queries("named text", text, IID_NAMED_ID_TEXT, 1);
    // Own id of another member: not this one's.
    void* out = nullptr;
    EXPECT_EQ(text->query_interface(IID_CATALOG_OBJECT, &out), COM_E_NOINTERFACE);
    EXPECT_EQ(text->add_ref(), 2u);
    EXPECT_EQ(text->release(), 1u);
    EXPECT_EQ(text->release(), 0u);  // destroyed

    CatalogObjectCache* cache = cat_object_cache_create(o->db);
    check_queries("object cache", cache, IID_CATALOG_OBJECT_CACHE, 1);
    CatalogObject* obj = nullptr;
    ASSERT_EQ(cache->get(0, &obj), COM_OK);
    check_queries("table 42 object", obj, IID_CATALOG_OBJECT, 1);
    CatalogObjectRow* row = obj->new_row();
    // A row object counts on its owner: the owner has its own reference and the row's.
    EXPECT_EQ(obj->ref_count(), 2);
    check_queries("table 43 row object", row, IID_CATALOG_OBJECT_ROW, 2);
    row->set_discard(true);
    row->set_table_id(70);
    ASSERT_EQ(row->save(), COM_OK);  // inserted, then dropped with its reference
    EXPECT_EQ(obj->ref_count(), 1);
    EXPECT_EQ(obj->row_object_count(), 0u);
    // The cache owns its objects: the last release leaves the object in the list.
    EXPECT_EQ(obj->release(), 0u);
    EXPECT_EQ(cache->cached_count(), 1u);
    CatalogObject* again = nullptr;
    ASSERT_EQ(cache->get(obj->id(), &again), COM_OK);
    EXPECT_EQ(again, obj);
    EXPECT_EQ(again->release(), 0u);
    cat_object_cache_destroy(cache);
    ASSERT_TRUE(txn_commit(&o->a->txn));
  });
}

TEST_F(CatalogInterfaceTest, SavesInsertFirstThenUpdateAndDropRowsBeforeTheirObject) {
  in_new_catalog([&](OpenDb* o) {
    WriteTrace trace;
    ASSERT_EQ(namedid_insert(o->db, 9, "nine"), COM_OK);
    EXPECT_EQ(trace.take(), (std::vector<Write>{{SYSTAB_NAMED_IDS, CatalogWriteKind::Insert, 9}}));

    // A text object for an id that table 46 does not name is never written.
    NamedTextObject* orphan = nullptr;
    ASSERT_EQ(namedtext_create(o->db, 12, &orphan), COM_OK);
    orphan->set_id(12);
    orphan->set_text("lost");
    EXPECT_FALSE(orphan->exists());
    EXPECT_EQ(orphan->save(), COM_OK);
    EXPECT_TRUE(orphan->dirty());
    orphan->release();

    NamedTextObject* text = nullptr;
    ASSERT_EQ(namedtext_create(o->db, 9, &text), COM_OK);
    text->set_id(9);
    text->set_number(2);
    text->set_text("first");
    ASSERT_EQ(text->save(), COM_OK);
    ASSERT_EQ(text->save(), COM_OK);  // clean: nothing written
    text->set_text("second");
    ASSERT_EQ(text->save(), COM_OK);
    EXPECT_FALSE(text->dirty());
    EXPECT_FALSE(text->is_new());
    text->release();

    CatalogObjectCache* cache = cat_object_cache_create(o->db);
    CatalogObject* obj = nullptr;
    ASSERT_EQ(cache->get(0, &obj), COM_OK);
    const int64_t id = obj->id();
    obj->set_name("widget");
    ASSERT_EQ(obj->save(), COM_OK);
    CatalogObjectRow* r1 = obj->new_row();
    r1->set_table_id(80);
    r1->set_value(5);
    ASSERT_EQ(r1->save(), COM_OK);
    r1->set_value(6);
    ASSERT_EQ(r1->save(), COM_OK);
    obj->set_value_3(33);
    ASSERT_EQ(obj->save(), COM_OK);
    ASSERT_EQ(obj->save(), COM_OK);  // clean
    obj->mark_deleted();
    ASSERT_EQ(obj->save(), COM_OK);  // dropped: rows first, then the object's own row
    EXPECT_EQ(cache->cached_count(), 0u);
    const std::vector<Write> expected = {
        {SYSTAB_NAMED_ID_TEXTS, CatalogWriteKind::Insert, 9},   {SYSTAB_NAMED_ID_TEXTS, CatalogWriteKind::Update, 9},
        {SYSTAB_CATALOG_OBJECTS, CatalogWriteKind::Insert, id}, {SYSTAB_CATALOG_OBJECT_ROWS, CatalogWriteKind::Insert, id},
        {SYSTAB_CATALOG_OBJECT_ROWS, CatalogWriteKind::Update, id}, {SYSTAB_CATALOG_OBJECTS, CatalogWriteKind::Update, id},
        {SYSTAB_CATALOG_OBJECT_ROWS, CatalogWriteKind::Delete, id}, {SYSTAB_CATALOG_OBJECTS, CatalogWriteKind::Delete, id},
    };
    const std::vector<Write> got = trace.take();
    EXPECT_EQ(got, expected) << trace_text(got);
    CatalogObject* gone = nullptr;
    EXPECT_EQ(cache->get(static_cast<uint32_t>(id), &gone), COM_E_FAIL);
    cat_object_cache_destroy(cache);
    ASSERT_TRUE(txn_commit(&o->a->txn));
  });
}

TEST_F(CatalogInterfaceTest, ChangesThroughTheObjectsReadBackAfterReopen) {
  write_new_file(0);
  start_cache(512);
  uint32_t user_id = 0;
  uint32_t widget_id = 0;
  const uint8_t bytes_a[] = {0, 1, 2, 0xff, 0};
  const uint8_t bytes_c[] = {'x', 'y'};
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(namedid_insert(o->db, 21, "colour"), COM_OK);
    NamedTextObject* text = nullptr;
    ASSERT_EQ(namedtext_create(o->db, 21, &text), COM_OK);
    text->set_id(21);
    text->set_number(3);
    text->set_text("blue");
    ASSERT_EQ(text->save(), COM_OK);
    text->release();

    CatalogObjectCache* cache = cat_object_cache_create(o->db);
    CatalogObject* user = nullptr;
    ASSERT_EQ(cache->get(0, &user), COM_OK);
    user->set_name("owner");
    ASSERT_EQ(user->save(), COM_OK);
    user_id = user->id();
    CatalogObject* w = nullptr;
    ASSERT_EQ(cache->get(0, &w), COM_OK);
    widget_id = w->id();
    EXPECT_EQ(widget_id, user_id + 1);
    EXPECT_EQ(w->value_2(), 0x4000);
    w->set_name("widget");
    w->set_owner_id(user_id);
    w->set_value_1(-17);
    w->set_flag(true);
    w->set_truth(true);
    w->set_field_a(bytes_a, sizeof bytes_a, 99);
    w->set_field_c(bytes_c, sizeof bytes_c);
    w->set_value_3(int64_t{1} << 40);
    w->set_value_4(-5);
    w->set_note("a note");
    ASSERT_EQ(w->save(), COM_OK);
    for (uint32_t t : {90u, 70u, 80u}) {
      CatalogObjectRow* r = w->new_row();
      r->set_table_id(t);
      r->set_value(static_cast<int32_t>(t) * 10);
      ASSERT_EQ(r->save(), COM_OK);
    }
    // A change saved, then rolled back with its transaction, is not in the file.
    ASSERT_TRUE(txn_commit(&o->a->txn));
    w->set_value_4(-6);
    ASSERT_EQ(w->save(), COM_OK);
    ASSERT_TRUE(txn_rollback(&o->a->txn));
    w->release();
    user->release();
    cat_object_cache_destroy(cache);
    close(std::move(o));
  });
  store_test::in_task([&] {
    auto o = open(CatalogOpen::OPEN);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(namedid_by_name(o->db, "colour"), 21u);
    EXPECT_EQ(namedid_by_name(o->db, "missing"), 0u);
    NamedTextObject* text = nullptr;
    ASSERT_EQ(namedtext_get(o->db, 21, 3, &text), COM_OK);
    EXPECT_STREQ(text->text(), "blue");
    EXPECT_FALSE(text->dirty());
    text->release();
    EXPECT_EQ(namedtext_get(o->db, 21, 4, &text), COM_E_FAIL);
    EXPECT_EQ(namedtext_get(o->db, 0, 3, &text), COM_E_FAIL);

    CatalogObjectCache* cache = cat_object_cache_create(o->db);
    CatalogObject* user = nullptr;
    ASSERT_EQ(cache->get(user_id, &user), COM_OK);
    CatalogObject* w = nullptr;
    ASSERT_EQ(cache->find_by_name("widget", user, &w), COM_OK);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->id(), widget_id);
    EXPECT_EQ(w->owner_id(), user_id);
    EXPECT_EQ(w->value_1(), -17);
    EXPECT_EQ(w->value_2(), 0x4000);
    EXPECT_TRUE(w->flag());
    EXPECT_TRUE(w->truth());
    ASSERT_EQ(w->field_a().length, sizeof bytes_a);
    EXPECT_EQ(std::memcmp(w->field_a().bytes, bytes_a, sizeof bytes_a), 0);
    EXPECT_EQ(w->field_a_value(), 99);
    EXPECT_EQ(w->field_b().length, 0u);
    ASSERT_EQ(w->field_c().length, sizeof bytes_c);
    EXPECT_EQ(std::memcmp(w->field_c().bytes, bytes_c, sizeof bytes_c), 0);
    EXPECT_EQ(w->value_3(), int64_t{1} << 40);
    EXPECT_EQ(w->value_4(), -5);  // the rolled-back change is not there
    EXPECT_STREQ(w->note(), "a note");
    EXPECT_FALSE(user->flag());
    EXPECT_FALSE(user->truth());
    EXPECT_EQ(user->note(), nullptr);
    // The owner matters for a name.
    CatalogObject* none = nullptr;
    EXPECT_EQ(cache->find_by_name("widget", w, &none), COM_E_FAIL);
    // The rows in table-id order.
    std::vector<std::pair<uint32_t, int32_t>> rows;
    CatalogObjectRow* r = nullptr;
    for (;;) {
      ASSERT_EQ(w->next_row(r, &r), COM_OK);
      if (r == nullptr) break;
      rows.emplace_back(r->table_id(), r->value());
    }
    EXPECT_EQ(rows, (std::vector<std::pair<uint32_t, int32_t>>{{70, 700}, {80, 800}, {90, 900}}));
    // Enumeration of the objects in id order.
    std::vector<uint32_t> ids;
    CatalogObject* e = nullptr;
    for (;;) {
      ASSERT_EQ(cache->next(e, &e), COM_OK);
      if (e == nullptr) break;
      ids.push_back(e->id());
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{user_id, widget_id}));
    // New ids continue after the largest stored one.
    CatalogObject* fresh = nullptr;
    ASSERT_EQ(cache->get(0, &fresh), COM_OK);
    EXPECT_EQ(fresh->id(), widget_id + 1);
    fresh->release();
    w->release();
    user->release();
    // Only the clean object nobody holds may go: the new one is unsaved and the widget's
    // row objects hold it.
    EXPECT_EQ(cat_object_cache_flush(cache), 1u);
    EXPECT_EQ(cache->cached_count(), 2u);
    cat_object_cache_destroy(cache);
    close(std::move(o));
  });
  stop_cache();
}

// A SYSTAB_FILES row: number, file name, dbspace name, storage class.
void add_file_row(Database* db, uint16_t number, const char* file, const char* name, int storage_class) {
  CatalogRow row;
  row.set_number(0, number);
  row.set_text(1, file);
  row.set_text(2, name);
  row.set_number(3, storage_class);
  CatalogRowId at;
  ASSERT_EQ(cat_insert_system_row(db, &at, SYSTAB_FILES, row, true), 1);
}

// The SYSTAB_FILE_EXTRA row of a file, read directly.
bool file_extra_row(Database* db, uint16_t number, CatalogRow* out) {
  CatalogCursor c(db, SYSTAB_FILE_EXTRA);
  CatalogRowId id;
  while (c && tcur_fetch_row(c.get(), out, &id) != 0) {
    if (out->number(0) == number) return true;
  }
  return false;
}

TEST_F(CatalogInterfaceTest, DatabaseFileObjectsKeepTheirExtraRecordInTheCatalog) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    add_file_row(o->db, 3, "ext.db", "outside", STORAGE_CLASS_EXTERNAL);
    add_file_row(o->db, 4, "local.db", "inside", STORAGE_CLASS_LOCAL);
    WriteTrace trace;

    DbFileObject* missing = DbFileObject::by_number(o->db, 9, nullptr);
    EXPECT_FALSE(missing->found());
    EXPECT_FALSE(missing->has_record());
    EXPECT_EQ(missing->release(), 0u);

    // A file of storage class 1: no record; getters answer null or 0; nothing to write.
    DbFileObject* local = DbFileObject::by_name(o->db, "inside", nullptr);
    ASSERT_TRUE(local->found());
    EXPECT_EQ(local->file_number(), 4);
    EXPECT_STREQ(local->file_name(), "local.db");
    EXPECT_EQ(local->storage_class(), STORAGE_CLASS_LOCAL);
    EXPECT_FALSE(local->has_record());
    EXPECT_EQ(local->first_text(), nullptr);
    EXPECT_EQ(local->value_1(), 0);
    local->set_value_1(5);
    EXPECT_FALSE(local->dirty());
    EXPECT_EQ(local->write_record(), COM_OK);
    check_queries("database file", local, IID_DBFILE_OBJECT, 1);
    EXPECT_EQ(local->release(), 0u);

    DbFileObject* ext = DbFileObject::by_number(o->db, 3, nullptr);
    ASSERT_TRUE(ext->found());
    EXPECT_STREQ(ext->dbspace_name(), "outside");
    EXPECT_EQ(ext->storage_class(), STORAGE_CLASS_EXTERNAL);
    ASSERT_TRUE(ext->has_record());
    EXPECT_TRUE(ext->no_catalog_row());
    EXPECT_NE(ext->stamp(), 0u);  // the current time without a row
    ext->set_first_text("0123456789012345678901234567890123456789");
    EXPECT_STREQ(ext->first_text(), "012345678901234567890123456789");
    ext->set_value_1(-11);
    ext->set_value_2(int64_t{3} << 50);
    ext->set_truth(true);
    ASSERT_EQ(ext->write_record(), COM_OK);  // inserted, code 0 as NULL
    CatalogRow row;
    ASSERT_TRUE(file_extra_row(o->db, 3, &row));
    EXPECT_TRUE(row.is_null(4));
    EXPECT_EQ(row.number(1), -11);
    ASSERT_EQ(ext->write_record(), COM_OK);  // clean: nothing
    ext->set_code(2);
    ASSERT_EQ(ext->write_record(), COM_OK);  // updated
    EXPECT_FALSE(ext->dirty());
    EXPECT_EQ(trace.take(), (std::vector<Write>{{SYSTAB_FILE_EXTRA, CatalogWriteKind::Insert, 3},
                                                {SYSTAB_FILE_EXTRA, CatalogWriteKind::Update, 3}}));
    ASSERT_TRUE(file_extra_row(o->db, 3, &row));
    EXPECT_TRUE(row.text_equals(4, CAT_FILE_EXTRA_CODE_TEXTS[1]));
    const uint64_t stamp = ext->stamp();
    EXPECT_EQ(ext->release(), 0u);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    close(std::move(o));

    auto again = open(CatalogOpen::OPEN);
    ASSERT_NE(again, nullptr);
    DbFileObject* back = DbFileObject::by_number(again->db, 3, nullptr);
    ASSERT_TRUE(back->has_record());
    EXPECT_FALSE(back->no_catalog_row());
    EXPECT_EQ(back->value_1(), -11);
    EXPECT_EQ(back->value_2(), int64_t{3} << 50);
    EXPECT_EQ(back->code(), 2);
    EXPECT_TRUE(back->truth());
    EXPECT_EQ(back->stamp(), stamp);
    back->release();

    // The database's list: one shared object per file; a file without a row is not listed.
    DbFileObjectList list(again->db);
    DbFileObject* a = nullptr;
    DbFileObject* b = nullptr;
    ASSERT_EQ(list.find_by_number(3, nullptr, &a), COM_OK);
    ASSERT_EQ(list.find_by_name("outside", nullptr, &b), COM_OK);
    EXPECT_EQ(a, b);
    EXPECT_EQ(list.find_by_number(9, nullptr, &b), COM_E_FAIL);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(list.count(), 1u);
    // Enumeration in SYSTAB_FILE_EXTRA order: file 3 is the only one with a record.
    DbFileObject* e = nullptr;
    ASSERT_EQ(list.next(DbFileObjectList::kNoFile, &e), COM_OK);
    ASSERT_EQ(e, a);
    EXPECT_EQ(list.next(3, &b), COM_OK);
    EXPECT_EQ(b, nullptr);
    // Dropping needs the object to be the caller's alone.
    EXPECT_EQ(list.drop(a, 2, nullptr), COM_E_FAIL);
    e->release();
    a->release();
    trace.take();
    ASSERT_EQ(list.drop(a, 2, nullptr), COM_OK);
    EXPECT_EQ(list.count(), 0u);
    EXPECT_EQ(trace.take(), (std::vector<Write>{{SYSTAB_FILE_EXTRA, CatalogWriteKind::Delete, 3}}));
    EXPECT_FALSE(file_extra_row(again->db, 3, &row));
    EXPECT_EQ(a->release(), 0u);
    ASSERT_TRUE(txn_commit(&again->a->txn));
    close(std::move(again));
  });
  stop_cache();
}

// Creates a table of storage class 2 with columns (k INT key, note VARCHAR(40)) and
// `more` nullable INT columns c3, c4, ...; its id.
uint32_t create_external_table(Database* db, const char* name, uint32_t more = 0) {
  DbDictionary* d = db_dictionary(db);
  CatalogRow row = new_table_row(d, name, 5);
  row.set_text(static_cast<uint32_t>(systab_column_position(SYSTAB_TABLES, "storage_class", d->capabilities)),
               CAT_STORAGE_TEXT_EXTERNAL);
  uint32_t id = 0;
  EXPECT_EQ(cat_create_table_row(db, &row, false, &id), uint32_t{ERR_SUCCESS});
  if (id == 0) return 0;
  CatalogRowId at;
  EXPECT_EQ(cat_insert_system_row(db, &at, SYSTAB_COLUMNS, column_row(d, id, 1, "k", TYPE_INT, 4, false, true), true), 1);
  EXPECT_EQ(cat_insert_system_row(db, &at, SYSTAB_COLUMNS, column_row(d, id, 2, "note", TYPE_VARCHAR, 40, true, false),
                                  true),
            1);
  for (uint32_t c = 3; c < 3 + more; ++c) {
    const std::string column = "c" + std::to_string(c);
    EXPECT_EQ(cat_insert_system_row(db, &at, SYSTAB_COLUMNS,
                                    column_row(d, id, c, column.c_str(), TYPE_INT, 4, true, false), true),
              1);
  }
  cat_unload_table_by_id(db, id);
  return id;
}

TEST_F(CatalogInterfaceTest, TableDefinitionInterfaceAnswersFieldsEstimatesAndTheExtraRecord) {
  write_new_file(0);
  start_cache(512);
  uint32_t ext_id = 0;
  const uint8_t bytes1[] = {9, 0, 8};
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    const uint32_t local_id = create_table(o->db, "plain", 5);
    ext_id = create_external_table(o->db, "remote_rows");
    ASSERT_TRUE(txn_commit(&o->a->txn));
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, local_id, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr) << status;
    const uint32_t refs = static_cast<uint32_t>(t->refs.load());
    check_queries("table definition", t, IID_TABLE_DEFINITION, refs);

    // Columns by name (the collation ignores case), number, position and in order.
    EXPECT_EQ(cat_table_column_by_name(t, "NOTE"), cat_table_column_by_number(t, 2));
    ColumnDef* col = nullptr;
    EXPECT_EQ(cat_table_column_by_name_out(t, "missing", &col), COM_E_FAIL);
    EXPECT_EQ(col, nullptr);
    EXPECT_EQ(cat_table_column_by_number_out(t, 1, &col), COM_OK);
    EXPECT_EQ(col->column_number, 1u);
    EXPECT_EQ(cat_table_column_by_position(t, 0), cat_table_next_column(t, nullptr));
    EXPECT_EQ(cat_table_next_column_by_number(t, nullptr)->column_number, 1u);
    EXPECT_EQ(cat_table_next_column_by_number(t, cat_table_column_by_number(t, 2)), nullptr);
    // No indexes: the next index id is 1, there is no primary-key root.
    uint32_t next_id = 0;
    EXPECT_EQ(cat_table_next_index_id(t, &next_id), 1u);
    EXPECT_EQ(next_id, 1u);
    EXPECT_EQ(cat_table_primary_root(t), -1);
    EXPECT_EQ(cat_table_next_index(t, nullptr), nullptr);
    // A stored base table's row estimate is its row count.
    EXPECT_EQ(cat_table_row_estimate(t), static_cast<double>(cat_table_row_count(t)));
    EXPECT_GT(cat_table_page_estimate(t), 0.0f);
    // A storage class 1 table has no extra record.
    EXPECT_EQ(tablex_record(t), nullptr);
    EXPECT_EQ(cat_table_touch(t), 0u);
    EXPECT_EQ(t->release(), refs - 1);

    TableDef* x = cat_get_table_status(&status, ext_id, LK_MODE_SHARED);
    ASSERT_NE(x, nullptr) << status;
    EXPECT_EQ(x->storage_class, STORAGE_CLASS_EXTERNAL);
    EXPECT_EQ(cat_table_row_estimate(x), TABLE_ROWS_NO_STORAGE);
    EXPECT_EQ(cat_table_page_estimate(x), TABLE_PAGES_OTHER);
    ASSERT_NE(tablex_record(x), nullptr);
    EXPECT_TRUE(x->has_flag(TDEF_NO_EXTRA_ROW));
    EXPECT_NE(cat_table_first_stamp(x), 0u);
    EXPECT_FALSE(x->has_flag(TDEF_DIRTY));
    WriteTrace trace;
    cat_table_set_field_1(x, bytes1, sizeof bytes1);
    cat_table_set_field_3(x, bytes1, 2, 44);
    cat_table_set_extra_value_2(x, -9);
    EXPECT_TRUE(x->has_flag(TDEF_DIRTY));
    ASSERT_EQ(tablex_save(x), COM_OK);
    EXPECT_FALSE(x->has_flag(TDEF_NO_EXTRA_ROW));
    ASSERT_EQ(tablex_save(x), COM_OK);  // clean
    EXPECT_NE(cat_table_touch(x), 0u);  // the touch itself writes nothing
    cat_table_set_extra_number(x, 12);
    ASSERT_EQ(tablex_save(x), COM_OK);
    EXPECT_EQ(trace.take(), (std::vector<Write>{{SYSTAB_TABLE_EXTRA, CatalogWriteKind::Insert, ext_id},
                                                {SYSTAB_TABLE_EXTRA, CatalogWriteKind::Update, ext_id}}));
    // A column's extra record: inserted by its first save, updated by the next.
    ColumnDef* note = cat_table_column_by_name(x, "note");
    ASSERT_NE(note, nullptr);
    ASSERT_NE(colx_record(note), nullptr);
    EXPECT_TRUE(colx_record(note)->no_row);
    colx_set_value(note, 4, 77, false);
    colx_set_value(note, 3, 0, true);
    colx_set_field(note, bytes1, sizeof bytes1, 5);
    ASSERT_EQ(colx_save(note), COM_OK);
    ASSERT_EQ(colx_save(note), COM_OK);  // clean
    colx_set_value(note, 6, int64_t{1} << 40, false);
    ASSERT_EQ(colx_save(note), COM_OK);
    EXPECT_EQ(trace.take(), (std::vector<Write>{{SYSTAB_COLUMN_EXTRA, CatalogWriteKind::Insert, ext_id},
                                                {SYSTAB_COLUMN_EXTRA, CatalogWriteKind::Update, ext_id}}));
    // A copy owns its own record.
    TableDef* copy = TableDef::clone(x);
    uint16_t length = 0;
    const uint8_t* copied = cat_table_field_1(copy, &length);
    ASSERT_EQ(length, sizeof bytes1);
    EXPECT_NE(copied, cat_table_field_1(x, &length));
    EXPECT_EQ(std::memcmp(copied, bytes1, sizeof bytes1), 0);
    copy->release();
    // A definition replaced in place keeps its record unless the fresh one has its own.
    TableDef* fresh = TableDef::clone(x);
    tablex_free(fresh);
    const TableExtraRecord* kept = tablex_record(x);
    cat_table_replace(x, fresh);
    EXPECT_EQ(x->extra_record, kept);
    fresh = TableDef::clone(x);
    const void* theirs = fresh->extra_record;
    cat_table_replace(x, fresh);
    EXPECT_EQ(x->extra_record, theirs);
    EXPECT_EQ(cat_table_extra_number(x), 12);
    x->release();
    ASSERT_TRUE(txn_commit(&o->a->txn));
    close(std::move(o));

    auto again = open(CatalogOpen::OPEN);
    ASSERT_NE(again, nullptr);
    TableDef* back = cat_get_table_status(&status, ext_id, LK_MODE_SHARED);
    ASSERT_NE(back, nullptr) << status;
    const uint8_t* field = cat_table_field_1(back, &length);
    ASSERT_EQ(length, sizeof bytes1);
    EXPECT_EQ(std::memcmp(field, bytes1, sizeof bytes1), 0);
    int32_t number = 0;
    cat_table_field_3(back, &length, &number);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(number, 44);
    EXPECT_EQ(cat_table_extra_value_2(back), -9);
    EXPECT_EQ(cat_table_extra_number(back), 12);
    EXPECT_FALSE(back->has_flag(TDEF_NO_EXTRA_ROW));
    const ColumnExtraRecord* cx = colx_record(cat_table_column_by_name(back, "note"));
    ASSERT_NE(cx, nullptr);
    EXPECT_FALSE(cx->no_row);
    EXPECT_EQ(cx->values[4].value, 77);
    EXPECT_FALSE(cx->values[4].is_null);
    EXPECT_TRUE(cx->values[3].is_null);
    EXPECT_TRUE(cx->values[2].is_null);
    EXPECT_EQ(cx->values[6].value, int64_t{1} << 40);
    ASSERT_EQ(cx->field.length, sizeof bytes1);
    EXPECT_EQ(std::memcmp(cx->field.bytes, bytes1, sizeof bytes1), 0);
    EXPECT_EQ(cx->field.number, 5);
    back->release();
    close(std::move(again));
  });
  stop_cache();
}

// A stored table's definition reads its count of cached pages from the counts the cache
// keeps (user tables from id 100 on; those below are never counted and answer their page
// count): the table's first page, made at its creation, is in the cache; after the close
// and reopen it is counted again once read.
TEST_F(CatalogInterfaceTest, ATableDefinitionReadsTheCachedPagesTheCacheCounts) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    uint32_t low = 0, id = 0;
    for (uint32_t i = 0; id < TABPAGES_FIRST_ID && i < 200; ++i) {
      id = create_table(o->db, ("counted_" + std::to_string(i)).c_str(), 5);
      ASSERT_NE(id, 0u);
      if (low == 0) low = id;
    }
    ASSERT_GE(id, TABPAGES_FIRST_ID);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, id, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr) << status;
    ASSERT_NE(t->page_count_entry, nullptr);
    EXPECT_EQ(static_cast<const TablePageCountEntry*>(t->page_count_entry)->count.load(), 1);
    EXPECT_EQ(cat_table_cached_pages(t), 1u);
    t->release();
    if (low < TABPAGES_FIRST_ID) {
      TableDef* below = cat_get_table_status(&status, low, LK_MODE_SHARED);
      ASSERT_NE(below, nullptr) << status;
      EXPECT_EQ(below->page_count_entry, nullptr);
      EXPECT_EQ(cat_table_cached_pages(below), 1u) << "its page count";
      below->release();
    }
    close(std::move(o));

    auto again = open(CatalogOpen::OPEN);
    ASSERT_NE(again, nullptr);
    TableDef* back = cat_get_table_status(&status, id, LK_MODE_SHARED);
    ASSERT_NE(back, nullptr) << status;
    ASSERT_NE(back->page_count_entry, nullptr);
    // Counted as the cache holds the page: then read, it is counted once.
    const uint8_t number = db_file_set(again->db)->database;
    const uint32_t first = cat_table_first_page(back);
    auto count = [&] { return static_cast<const TablePageCountEntry*>(back->page_count_entry)->count.load(); };
    std::vector<uint8_t> copy(page_cache()->page_size());
    EXPECT_EQ(count(), page_cache()->copy_if_cached(number, first, copy.data()));
    { PageReadGuard read = page_cache()->fix_read(number, first); }
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(cat_table_cached_pages(back), 1u);
    back->release();
    close(std::move(again));
  });
  stop_cache();
}

// The definition of index 3 of an external table, built as the index loader builds it
// (its extra record read from SYSTAB_INDEX_EXTRA then).
IndexDef* external_index(TableDef* table) {
  CatalogRow row;
  row.set_number(0, table->id());
  row.set_number(1, 3);
  row.set_number(2, 0);
  row.set_number(3, 0);
  row.set_text(4, "N");
  row.set_null(5);
  row.set_text(6, "by_note");
  return idx_from_index_row_named(table, row, CatalogRowId{0x600, 1});
}

// An index's extra record of an external table: clean records write nothing; the first
// write inserts the SYSTAB_INDEX_EXTRA row, later ones update it; the text and number C
// exist only with 13 or more table columns; a write whose row went meanwhile fails and
// keeps the record dirty; what was written is what a reopened database reads.
TEST_F(CatalogInterfaceTest, AnIndexExtraRecordIsWrittenBackAndReadAgain) {
  write_new_file(0);
  start_cache(512);
  struct Case {
    const char* name;
    uint32_t more_columns;
    bool extended;
  };
  const Case cases[] = {{"narrow_remote", 0, false}, {"wide_remote", 11, true}};
  uint32_t ids[2] = {};
  const uint8_t bytes1[] = {1, 0, 2, 0xFF};
  const uint8_t bytes2[] = {7};
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    for (size_t i = 0; i < 2; ++i) ids[i] = create_external_table(o->db, cases[i].name, cases[i].more_columns);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    WriteTrace trace;
    for (size_t i = 0; i < 2; ++i) {
      const Case& c = cases[i];
      TASK_TRACE(c.name);
      uint32_t status = 0;
      TableDef* x = cat_get_table_status(&status, ids[i], LK_MODE_SHARED);
      ASSERT_NE(x, nullptr) << status;
      IndexDef* index = external_index(x);
      ASSERT_NE(index, nullptr);
      IndexExtraRecord* r = idx_extra_record(index);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->extended, c.extended);
      EXPECT_EQ(index->no_catalog_row, 1);
      EXPECT_TRUE(idx_write_external_record(index));  // clean: nothing to write
      EXPECT_TRUE(trace.take().empty());
      idx_set_extra_value(index, 42);
      idx_set_extra_field_1(index, bytes1, sizeof bytes1, 11);
      idx_set_extra_field_2(index, bytes2, sizeof bytes2, -2);
      idx_set_extra_number_a(index, 5, false);
      idx_set_extra_number_b(index, 9, true);
      EXPECT_EQ(idx_set_extra_text(index, "remote key"), c.extended);
      EXPECT_EQ(idx_set_extra_number_c(index, int64_t{1} << 40, false), c.extended);
      EXPECT_TRUE(r->dirty);
      ASSERT_TRUE(idx_write_external_record(index));
      EXPECT_FALSE(r->dirty);
      EXPECT_EQ(index->no_catalog_row, 0);
      EXPECT_TRUE(idx_write_external_record(index));  // clean again
      idx_set_extra_number_a(index, -6, false);
      ASSERT_TRUE(idx_write_external_record(index));
      EXPECT_EQ(trace.take(), (std::vector<Write>{{SYSTAB_INDEX_EXTRA, CatalogWriteKind::Insert, ids[i]},
                                                  {SYSTAB_INDEX_EXTRA, CatalogWriteKind::Update, ids[i]}}))
          << trace_text(trace.writes);
      idx_free(index);
      x->release();
    }
    ASSERT_TRUE(txn_commit(&o->a->txn));

    // A row deleted under the record: the update fails, the record stays dirty.
    uint32_t status = 0;
    TableDef* x = cat_get_table_status(&status, ids[0], LK_MODE_SHARED);
    ASSERT_NE(x, nullptr) << status;
    IndexDef* index = external_index(x);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->no_catalog_row, 0);
    ASSERT_EQ(cat_delete_rows_by_two_keys(o->db, SYSTAB_INDEX_EXTRA, 0, ids[0], 1, 3), 1);
    idx_set_extra_value(index, 43);
    EXPECT_FALSE(idx_write_external_record(index));
    EXPECT_TRUE(err_pending());
    EXPECT_TRUE(idx_extra_record(index)->dirty);
    err_clear();
    idx_free(index);
    x->release();
    ASSERT_TRUE(txn_rollback(&o->a->txn));
    close(std::move(o));

    auto again = open(CatalogOpen::OPEN);
    ASSERT_NE(again, nullptr);
    for (size_t i = 0; i < 2; ++i) {
      const Case& c = cases[i];
      TASK_TRACE(c.name);
      TableDef* back = cat_get_table_status(&status, ids[i], LK_MODE_SHARED);
      ASSERT_NE(back, nullptr) << status;
      IndexDef* read = external_index(back);
      ASSERT_NE(read, nullptr);
      const IndexExtraRecord* r = idx_extra_record(read);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(read->no_catalog_row, 0);
      EXPECT_FALSE(r->dirty);
      EXPECT_EQ(r->value, 42);
      ASSERT_EQ(r->field1.length, sizeof bytes1);
      EXPECT_EQ(std::memcmp(r->field1.bytes, bytes1, sizeof bytes1), 0);
      EXPECT_EQ(r->field1.number, 11);
      ASSERT_EQ(r->field2.length, sizeof bytes2);
      EXPECT_EQ(r->field2.bytes[0], 7);
      EXPECT_EQ(r->field2.number, -2);
      EXPECT_FALSE(r->number_a.is_null);
      EXPECT_EQ(r->number_a.value, -6);
      EXPECT_TRUE(r->number_b.is_null);
      if (c.extended) {
        ASSERT_NE(r->text, nullptr);
        EXPECT_STREQ(r->text, "remote key");
        EXPECT_FALSE(r->number_c.is_null);
        EXPECT_EQ(r->number_c.value, int64_t{1} << 40);
      } else {
        EXPECT_EQ(r->text, nullptr);
        EXPECT_TRUE(r->number_c.is_null);
      }
      idx_free(read);
      back->release();
    }
    close(std::move(again));
  });
  stop_cache();
}

// A SYSTAB_FOREIGN_KEYS row of table `table`.
void add_fk_row(Database* db, uint32_t table, uint16_t fk_id, uint32_t referenced, const char* role, char check,
                char nulls, char not_enforced) {
  const char check_text[2] = {check, 0};
  const char nulls_text[2] = {nulls, 0};
  const char enforced_text[2] = {not_enforced, 0};
  CatalogRow row;
  row.set_number(0, table);
  row.set_number(1, fk_id);
  row.set_number(2, referenced);
  row.set_number(3, 0);
  row.set_text(4, check_text);
  row.set_text(5, nulls_text);
  row.set_text(6, role);
  row.set_text(9, enforced_text);
  CatalogRowId at;
  ASSERT_EQ(cat_insert_system_row(db, &at, SYSTAB_FOREIGN_KEYS, row, true), 1);
}

TEST_F(CatalogInterfaceTest, ForeignKeyObjectsComeFromLoadedKeysOrTheCatalogRows) {
  in_new_catalog([&](OpenDb* o) {
    const uint32_t local_id = create_table(o->db, "keyless", 5);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, local_id, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr) << status;
    // A stored table without foreign keys: none, and the previous object is released.
    ForeignKeyObject* fk = nullptr;
    EXPECT_EQ(cat_table_foreign_key(t, nullptr, nullptr, &fk), COM_OK);
    EXPECT_EQ(fk, nullptr);
    t->release();

    // A table without storage reads its rows (a bare definition of an id the catalog does
    // not list; the rows are rolled back at the end).
    constexpr uint32_t kBare = 4000;
    constexpr uint32_t kNowhere = 4001;
    add_fk_row(o->db, kBare, 1, kNowhere, "to_orders", 'Y', 'N', 'N');
    add_fk_row(o->db, kBare, 2, kNowhere, "second_key", 'N', 'Y', 'Y');
    auto* bare = new TableDef();
    bare->database = o->db;
    bare->table_id.store(kBare);
    bare->storage_class = STORAGE_CLASS_EXTERNAL;
    struct Want {
      uint16_t id;
      const char* name;
      bool check, nulls, not_enforced;
    };
    const Want wants[] = {{1, "to_orders", true, false, false}, {2, "second_key", false, true, true}};
    ForeignKeyObject* previous = nullptr;
    for (const Want& w : wants) {
      TASK_TRACE(w.name);
      ASSERT_EQ(cat_table_foreign_key(bare, nullptr, previous, &fk), COM_OK);
      ASSERT_NE(fk, nullptr);
      EXPECT_EQ(fk->ref_count(), 1);
      EXPECT_EQ(fk->foreign_key_id(), w.id);
      EXPECT_EQ(fk->table_id(), kBare);
      EXPECT_EQ(fk->referenced_table_id(), kNowhere);
      EXPECT_STREQ(fk->name(), w.name);
      EXPECT_EQ(fk->check_on_commit(), w.check);
      EXPECT_EQ(fk->nulls_accepted(), w.nulls);
      EXPECT_EQ(fk->not_enforced(), w.not_enforced);
      previous = fk;
    }
    check_queries("foreign key", previous, IID_FOREIGN_KEY_OBJECT, 1);
    ASSERT_EQ(cat_table_foreign_key(bare, nullptr, previous, &fk), COM_OK);  // the end
    EXPECT_EQ(fk, nullptr);
    // By name (the collation ignores case).
    ASSERT_EQ(cat_table_foreign_key(bare, "SECOND_KEY", nullptr, &fk), COM_OK);
    ASSERT_NE(fk, nullptr);
    EXPECT_EQ(fk->foreign_key_id(), 2);
    EXPECT_EQ(fk->release(), 0u);
    ASSERT_EQ(cat_table_foreign_key(bare, "missing", nullptr, &fk), COM_OK);
    EXPECT_EQ(fk, nullptr);
    EXPECT_EQ(bare->release(), 0u);
    ASSERT_TRUE(txn_rollback(&o->a->txn));
  });
}

TEST_F(CatalogInterfaceTest, AFailedSaveKeepsTheObjectDirtyAndStoredLengthsNeverOverreadTheirCells) {
  in_new_catalog([&](OpenDb* o) {
    CatalogObjectCache* cache = cat_object_cache_create(o->db);
    CatalogObject* obj = nullptr;
    ASSERT_EQ(cache->get(0, &obj), COM_OK);
    obj->set_name("pending");
    // Without a transaction the write is refused: E_FAIL, still dirty and new.
    o->use(nullptr);
    EXPECT_EQ(obj->save(), COM_E_FAIL);
    EXPECT_TRUE(obj->dirty());
    EXPECT_TRUE(obj->is_new());
    err_clear();
    o->use(o->a.get());
    ASSERT_EQ(obj->save(), COM_OK);
    EXPECT_FALSE(obj->dirty());
    obj->release();

    // A stored row whose length cells claim more bytes than their cells hold.
    CatalogRow row;
    row.set_number(0, 500);
    row.set_number(2, 0);
    row.set_text(3, "raw");
    row.set_number(5, 1);
    row.set_text(6, "ab");
    row.set_number(8, 50);
    row.set_number(10, 7);
    CatalogRowId at;
    ASSERT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_CATALOG_OBJECTS, row, true), 1);
    CatalogObject* raw = nullptr;
    ASSERT_EQ(cache->get(500, &raw), COM_OK);
    EXPECT_EQ(raw->field_a().length, 2u);
    EXPECT_EQ(std::memcmp(raw->field_a().bytes, "ab", 2), 0);
    EXPECT_EQ(raw->field_b().length, 0u);  // a length without bytes
    EXPECT_EQ(raw->field_b().bytes, nullptr);
    raw->release();
    cat_object_cache_destroy(cache);
    ASSERT_TRUE(txn_commit(&o->a->txn));
  });
}

// A container of elements with kinds and test answers (iteration double).
class IterElement : public CatalogInterfaceObject {
 public:
  IterElement(int kind, bool test) : CatalogInterfaceObject(IID_CATALOG_OBJECT), kind_(kind), test_(test) {}
  ~IterElement() override = default;
  int element_kind() const override { return kind_; }
  bool element_test() override { return test_; }

 private:
  int kind_;
  bool test_;
};

class IterContainer : public CatalogInterfaceObject {
 public:
  explicit IterContainer(std::vector<IterElement*> elements)
      : CatalogInterfaceObject(IID_CATALOG_OBJECT), elements_(std::move(elements)) {}
  ~IterContainer() override = default;
  CatalogInterfaceObject* next_element(CatalogInterfaceObject* current) override {
    size_t i = 0;
    if (current != nullptr) {
      while (i < elements_.size() && elements_[i] != current) ++i;
      ++i;
    }
    return i < elements_.size() ? elements_[i] : nullptr;
  }

 private:
  std::vector<IterElement*> elements_;
};

TEST(CatalogFilteredIteration, EachFilterAcceptsItsElementsAndEndsWithNone) {
  IterElement e0(1, true), e1(2, false), e2(3, true), e3(2, false);
  IterContainer container({&e0, &e1, &e2, &e3});
  struct Case {
    uint32_t filter;
    std::vector<CatalogInterfaceObject*> expected;
  };
  const Case cases[] = {
      {CAT_FILTER_ALL, {&e0, &e1, &e2, &e3}},
      {CAT_FILTER_KIND_2, {&e1, &e3}},
      {CAT_FILTER_KINDS_1_2, {&e0, &e1, &e3}},
      {CAT_FILTER_TESTED, {&e0, &e2}},
      {4, {}},
  };
  for (const Case& c : cases) {
    TASK_TRACE(c.filter);
    CatalogFilteredIterator it{&container, nullptr, c.filter};
    std::vector<CatalogInterfaceObject*> got;
    for (cat_iter_next_filtered(&it); it.current != nullptr; cat_iter_next_filtered(&it)) got.push_back(it.current);
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(CatalogInterfaceTest, LinkObjectsAreKeptInTheirRowsCountedPerColumnAndDroppedWithTheirObject) {
  in_new_catalog([&](OpenDb* o) {
    CatalogObjectCache* cache = cat_object_cache_create(o->db);
    CatalogObject* obj = nullptr;
    ASSERT_EQ(cache->get(0, &obj), COM_OK);
    obj->set_name("linked");
    ASSERT_EQ(obj->save(), COM_OK);
    const int64_t id = obj->id();
    WriteTrace trace;
    CatalogObjectLink* a = obj->new_link();
    check_queries("table 44 link", a, IID_CATALOG_OBJECT_LINK, 2);
    a->set_first(70, 1);
    a->set_second(80, 2);
    a->set_kind(2);
    a->set_flag(true);
    a->set_truth(true);
    a->set_value(0, 11);
    a->set_value(2, -13);
    ASSERT_EQ(a->save(), COM_OK);
    CatalogObjectLink* b = obj->new_link();
    b->set_first(70, 1);
    b->set_second(90, 3);
    b->set_kind(9);  // no kind word: written as the fourth text, read back as 0
    ASSERT_EQ(b->save(), COM_OK);
    b->set_value(1, 5);
    ASSERT_EQ(b->save(), COM_OK);
    EXPECT_EQ(cat_column_link_count(o->db, 70, 1), 2u);
    EXPECT_EQ(cat_column_link_count(o->db, 90, 3), 1u);
    EXPECT_EQ(cat_column_link_count(o->db, 80, 1), 0u);
    // New links are handed out with the reference they hold on their owner only.
    EXPECT_EQ(obj->release(), 2u);  // the two links hold their owner
    cat_object_cache_destroy(cache);

    // A fresh cache reads the links back in key order.
    cache = cat_object_cache_create(o->db);
    ASSERT_EQ(cache->get(static_cast<uint32_t>(id), &obj), COM_OK);
    CatalogObjectLink* l = nullptr;
    ASSERT_EQ(obj->next_link(nullptr, &l), COM_OK);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->second_table(), 80u);
    EXPECT_EQ(l->kind(), 2);
    EXPECT_TRUE(l->flag());
    EXPECT_TRUE(l->truth());
    EXPECT_EQ(l->value(0), 11);
    EXPECT_EQ(l->value(2), -13);
    ASSERT_EQ(obj->next_link(l, &l), COM_OK);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->second_table(), 90u);
    EXPECT_EQ(l->kind(), 0);
    EXPECT_EQ(l->value(1), 5);
    EXPECT_FALSE(l->flag());
    // A discarded link is saved once more and leaves the list; its row stays.
    l->set_discard(true);
    ASSERT_EQ(l->save(), COM_OK);
    EXPECT_EQ(obj->link_object_count(), 1u);
    EXPECT_EQ(cat_column_link_count(o->db, 90, 3), 1u);
    // Dropping the object deletes its links' rows before its own row.
    obj->mark_deleted();
    ASSERT_EQ(obj->save(), COM_OK);
    const std::vector<Write> expected = {
        {SYSTAB_COLUMN_LINKS, CatalogWriteKind::Insert, id}, {SYSTAB_COLUMN_LINKS, CatalogWriteKind::Insert, id},
        {SYSTAB_COLUMN_LINKS, CatalogWriteKind::Update, id}, {SYSTAB_COLUMN_LINKS, CatalogWriteKind::Update, id},
        {SYSTAB_COLUMN_LINKS, CatalogWriteKind::Delete, id}, {SYSTAB_COLUMN_LINKS, CatalogWriteKind::Delete, id},
        {SYSTAB_CATALOG_OBJECTS, CatalogWriteKind::Delete, id},
    };
    const std::vector<Write> got = trace.take();
    EXPECT_EQ(got, expected) << trace_text(got);
    EXPECT_EQ(cat_column_link_count(o->db, 70, 1), 0u);
    cat_object_cache_destroy(cache);
    ASSERT_TRUE(txn_commit(&o->a->txn));
  });
}

TEST_F(CatalogInterfaceTest, PropertyRecordIsReadOnceAndSavesOnlyItsStamps) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    // Without the header flag there is no record.
    EXPECT_EQ(dbprops_load(o->db), nullptr);
    o->dict()->header_flags |= DB_HEADER_PROPERTY_RECORD;
    EXPECT_EQ(dbprops_load(o->db), nullptr);  // and without a row
    CatalogRow row;
    row.set_null(0);
    row.set_number(1, 5);
    row.set_number(2, 6);
    row.set_number(3, 7);
    for (uint32_t i = 4; i <= 8; ++i) row.set_number(i, static_cast<int64_t>(i) * 10);
    row.set_text(9, "a text longer than eleven");
    row.set_text(10, "second");
    CatalogRowId at;
    ASSERT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_DB_PROPERTIES, row, true), 1);
    DbPropertyRecord* r = dbprops_load(o->db);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->stamp_1.is_null);
    EXPECT_EQ(r->stamp_2.value, 5);
    EXPECT_EQ(r->value_2, 6);
    EXPECT_EQ(r->stamp_3, 7);
    EXPECT_EQ(r->values[4], 80);
    EXPECT_STREQ(r->text_1, "a text long");  // at most 11 bytes
    EXPECT_STREQ(r->text_2, "second");
    WriteTrace trace;
    ASSERT_EQ(dbprops_save(o->db, r), COM_OK);  // clean
    dbprops_stamp_1(r);
    dbprops_stamp_3(r);
    EXPECT_TRUE(r->dirty);
    ASSERT_EQ(dbprops_save(o->db, r), COM_OK);
    EXPECT_FALSE(r->dirty);
    EXPECT_EQ(trace.take(), (std::vector<Write>{{SYSTAB_DB_PROPERTIES, CatalogWriteKind::Update, 0}}));
    const int64_t s1 = r->stamp_1.value;
    const int64_t s3 = r->stamp_3;
    dbprops_free(r);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    close(std::move(o));

    auto again = open(CatalogOpen::OPEN);
    ASSERT_NE(again, nullptr);
    again->dict()->header_flags |= DB_HEADER_PROPERTY_RECORD;
    r = dbprops_load(again->db);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->stamp_1.is_null);
    EXPECT_EQ(r->stamp_1.value, s1);
    EXPECT_EQ(r->stamp_2.value, 5);
    EXPECT_EQ(r->stamp_3, s3);
    EXPECT_EQ(r->value_2, 6);  // not written by the save
    dbprops_free(r);
    close(std::move(again));
  });
  stop_cache();
}

// The database object holds the interface family's pieces: the object cache and the list of
// database-file objects from its initialisation, and the property record once loaded; all
// of them reach the catalog of a real file after a reopen and go with the object.
TEST_F(CatalogInterfaceTest, TheDatabaseHoldsItsCacheFileObjectsAndPropertyRecordOverAReopen) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    ASSERT_NE(o->db->object_cache, nullptr);
    ASSERT_NE(o->db->file_objects, nullptr);
    EXPECT_EQ(o->db->object_cache->database(), o->db);
    EXPECT_EQ(o->db->properties_row, nullptr);
    EXPECT_EQ(db_load_properties_row(o->db), nullptr) << "no header flag";
    add_file_row(o->db, 3, "ext.db", "outside", STORAGE_CLASS_EXTERNAL);
    CatalogRow row;
    row.set_null(0);
    row.set_number(1, 21);
    row.set_number(2, 22);
    row.set_number(3, 23);
    for (uint32_t i = 4; i <= 8; ++i) row.set_number(i, static_cast<int64_t>(i));
    row.set_text(9, "nine");
    row.set_text(10, "ten");
    CatalogRowId at;
    ASSERT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_DB_PROPERTIES, row, true), 1);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    close(std::move(o));

    auto again = open(CatalogOpen::OPEN);
    ASSERT_NE(again, nullptr);
    Database* db = again->db;
    again->dict()->header_flags |= DB_HEADER_PROPERTY_RECORD;
    DbPropertyRecord* r = db_load_properties_row(db);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(db->properties_row, r);
    EXPECT_EQ(db_load_properties_row(db), r) << "loaded once";
    EXPECT_TRUE(r->stamp_1.is_null);
    EXPECT_EQ(r->stamp_2.value, 21);
    EXPECT_EQ(r->value_2, 22);
    EXPECT_EQ(r->stamp_3, 23);
    EXPECT_EQ(r->values[0], 4);
    EXPECT_STREQ(r->text_1, "nine");
    EXPECT_STREQ(r->text_2, "ten");

    // The database's own list hands out one shared object per file with a row; the
    // database's destruction releases the list's references.
    DbFileObject* a = nullptr;
    DbFileObject* b = nullptr;
    ASSERT_EQ(db->file_objects->find_by_number(3, nullptr, &a), COM_OK);
    ASSERT_EQ(db->file_objects->find_by_name("outside", nullptr, &b), COM_OK);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a->file_name(), "ext.db");
    EXPECT_EQ(db->file_objects->find_by_number(9, nullptr, &b), COM_E_FAIL);
    EXPECT_EQ(db->file_objects->count(), 1u);
    a->release();
    a->release();
    // The cache answers objects of table 42 and keeps none unasked.
    EXPECT_EQ(db->object_cache->cached_count(), 0u);
    close(std::move(again));
  });
  stop_cache();
}

// The database's own interface: its ids (base and own with a reference; the object-cache id
// the database's cache with none added; others E_NOINTERFACE), the reference it holds on
// the database back to where it was after the last release, and the database's objects
// reached through it: tables by name and id (a missing name is error 407), tables in id
// order, file objects from the database's list, table 42 objects from its cache and the
// property record's stamps saved with one update of table 37.
TEST_F(CatalogInterfaceTest, TheDatabaseInterfaceAnswersItsIdsAndReachesTheDatabasesObjects) {
  in_new_catalog([&](OpenDb* o) {
    Database* db = o->db;
    const int32_t uses = db->use_count.load();
    DatabaseInterface* dbif = DatabaseInterface::open(db);
    ASSERT_NE(dbif, nullptr);
    EXPECT_EQ(db->use_count.load(), uses + 1);
    check_queries("database", dbif, IID_DATABASE_INTERFACE, 1);
    const int32_t cache_refs = db->object_cache->ref_count();
    void* out = nullptr;
    EXPECT_EQ(dbif->query_interface(IID_CATALOG_OBJECT_CACHE, &out), COM_OK);
    EXPECT_EQ(out, static_cast<void*>(db->object_cache));
    EXPECT_EQ(db->object_cache->ref_count(), cache_refs);
    EXPECT_EQ(dbif->ref_count(), 1);
    EXPECT_EQ(dbif->format_version(), db->header.format_version);
    EXPECT_EQ(dbif->collation(), db->collation);

    // Tables by name and by id are the same loaded definition; a missing name is 407.
    const uint32_t id = create_table(db, "plain", 5);
    TableDef* by_name = nullptr;
    ASSERT_EQ(dbif->table_by_name(5, "PLAIN", true, &by_name), COM_OK);
    TableDef* by_id = nullptr;
    ASSERT_EQ(dbif->table_by_id(id, &by_id), COM_OK);
    EXPECT_EQ(by_id, by_name);
    by_id->release();
    by_name->release();
    TableDef* none = reinterpret_cast<TableDef*>(0x1);
    EXPECT_EQ(dbif->table_by_name(5, "absent", false, &none), COM_E_FAIL);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_QUALIFIER_NOT_FOUND});
    err_clear();
    EXPECT_EQ(dbif->table_by_id(id + 500, &none), COM_E_FAIL);
    err_clear();
    // Enumeration: ascending ids, the system tables' and the new table's among them.
    std::vector<uint32_t> ids;
    for (uint32_t next = 0, after = 0;; after = next) {
      ASSERT_EQ(dbif->next_table_id(after, &next), COM_OK);
      if (next == 0) break;
      ASSERT_GT(next, after);
      ids.push_back(next);
    }
    EXPECT_EQ(ids.front(), SYSTAB_TABLES);
    EXPECT_EQ(ids.back(), id);

    // File objects come from the database's one list; a dropped one leaves it.
    add_file_row(db, 3, "ext.db", "outside", STORAGE_CLASS_EXTERNAL);
    DbFileObject* f = nullptr;
    DbFileObject* g = nullptr;
    ASSERT_EQ(dbif->file_by_name("outside", nullptr, &f), COM_OK);
    ASSERT_EQ(dbif->file_by_number(3, nullptr, &g), COM_OK);
    EXPECT_EQ(f, g);
    EXPECT_EQ(dbif->drop_file(f, 0, nullptr), COM_E_FAIL) << "held twice by the caller";
    g->release();
    EXPECT_EQ(dbif->drop_file(f, 0, nullptr), COM_OK);
    EXPECT_EQ(db->file_objects->count(), 0u);
    EXPECT_EQ(f->release(), 0u);

    // Table 42 objects from the database's cache.
    CatalogObject* obj = nullptr;
    ASSERT_EQ(dbif->object_by_id(0, &obj), COM_OK);
    EXPECT_EQ(db->object_cache->cached_count(), 1u);
    obj->release();

    // Without a property record its getters answer 0 and its save writes nothing; with
    // one, a stamp set through the interface is saved by one update of table 37.
    EXPECT_EQ(dbif->properties(), nullptr);
    EXPECT_EQ(dbif->property_stamp(3), 0u);
    EXPECT_EQ(dbif->save_properties(), COM_OK);
    o->dict()->header_flags |= DB_HEADER_PROPERTY_RECORD;
    CatalogRow row;
    row.set_null(0);
    row.set_number(1, 5);
    row.set_number(2, 6);
    row.set_number(3, 7);
    for (uint32_t i = 4; i <= 8; ++i) row.set_number(i, static_cast<int64_t>(i));
    row.set_text(9, "nine");
    row.set_text(10, "ten");
    CatalogRowId at;
    ASSERT_EQ(cat_insert_system_row(db, &at, SYSTAB_DB_PROPERTIES, row, true), 1);
    ASSERT_NE(db_load_properties_row(db), nullptr);
    EXPECT_EQ(dbif->property_stamp(1), 0u) << "NULL";
    EXPECT_EQ(dbif->property_stamp(2), 5u);
    EXPECT_EQ(dbif->property_value(0), 4);
    EXPECT_EQ(dbif->property_value(5), 0) << "out of range";
    {
      WriteTrace trace;
      dbif->set_property_stamp(1);
      ASSERT_EQ(dbif->save_properties(), COM_OK);
      ASSERT_EQ(dbif->save_properties(), COM_OK);  // clean: nothing written
      const std::vector<Write> got = trace.take();
      ASSERT_EQ(got.size(), 1u) << trace_text(got);
      EXPECT_EQ(got[0].table, SYSTAB_DB_PROPERTIES);
      EXPECT_EQ(got[0].kind, CatalogWriteKind::Update);
    }
    EXPECT_NE(dbif->property_stamp(1), 0u);

    EXPECT_EQ(dbif->release(), 0u);
    EXPECT_EQ(db->use_count.load(), uses);
    ASSERT_TRUE(txn_commit(&o->a->txn));
  });
}

// What the optimizer's page estimate received (a double of it).
struct PagesCall {
  Database* db = nullptr;
  double rows = -1.0;
  double width = -1.0;
  double answer = 0.0;
};
PagesCall g_pages_call;
double record_pages_for_rows(Database* db, double rows, double width) {
  g_pages_call.db = db;
  g_pages_call.rows = rows;
  g_pages_call.width = width;
  return g_pages_call.answer;
}

// A stored table whose page count is not known estimates its pages with the optimizer's
// routine for its database, its current row count and its row width, never below C;
// without the routine, C. A known page count is answered as it is.
TEST_F(CatalogInterfaceTest, APageEstimateWithoutAKnownPageCountComesFromTheOptimizerNeverBelowC) {
  in_new_catalog([&](OpenDb* o) {
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, SYSTAB_TABLES, LK_MODE_NONE);
    ASSERT_NE(t, nullptr) << status;
    ASSERT_NE(t->storage, nullptr);
    ASSERT_GT(cat_table_row_count(t), 0);
    const int32_t known = t->storage->primary.page_count;
    ASSERT_NE(known, CHAIN_COUNT_UNKNOWN);
    cat_set_pages_for_rows(record_pages_for_rows);
    g_pages_call = PagesCall{};
    g_pages_call.answer = 1234.0;
    EXPECT_EQ(cat_table_page_estimate(t), static_cast<float>(known)) << "known count";
    EXPECT_EQ(g_pages_call.db, nullptr) << "not asked";
    t->storage->primary.page_count = CHAIN_COUNT_UNKNOWN;
    struct Case {
      double answer;
      float expected;
    };
    const Case cases[] = {{42.0, 42.0f}, {0.25, TABLE_PAGES_MIN}, {0.0, TABLE_PAGES_MIN}};
    for (const Case& c : cases) {
      TASK_TRACE(c.answer);
      g_pages_call = PagesCall{};
      g_pages_call.answer = c.answer;
      EXPECT_EQ(cat_table_page_estimate(t), c.expected);
      EXPECT_EQ(g_pages_call.db, o->db);
      EXPECT_EQ(g_pages_call.rows, static_cast<double>(cat_table_row_count(t)));
      EXPECT_EQ(g_pages_call.width, static_cast<double>(t->row_width));
    }
    cat_set_pages_for_rows(nullptr);
    EXPECT_EQ(cat_table_page_estimate(t), TABLE_PAGES_MIN);
    t->storage->primary.page_count = known;
    t->release();
    ASSERT_TRUE(txn_commit(&o->a->txn));
  });
}

}  // namespace catalog_interface_test
