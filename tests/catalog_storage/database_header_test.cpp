// The catalog's changes to the main header of a real database file: the format version
// and the capability set are written through the provider, synced, and read back after a
// close and reopen (checked on the file's own bytes); a table that needs the newer format
// raises it; a read-only database is never written.
#include "catalog_open_test_support.h"

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "catalog/database_header.h"

namespace database_header_test {

using namespace catalog_open_support;
using DatabaseHeaderTest = CatalogFileTest;

// The main header as the file holds it (read past the engine: the oracle of these tests).
struct FileHeader {
  uint16_t version = 0;
  uint32_t features = 0;
  uint32_t ext[4] = {};
  uint32_t word_m = 0;
};

uint32_t le32(const std::vector<char>& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

FileHeader read_file_header(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes(512);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(in.gcount(), 512) << "the main header of " << path;
  FileHeader h;
  uint16_t v = 0;
  std::memcpy(&v, bytes.data() + 24, 2);
  h.version = v & 0x7FFF;
  h.features = le32(bytes, 154);
  for (int i = 0; i < 4; ++i) h.ext[i] = le32(bytes, 220 + 4 * static_cast<size_t>(i));
  h.word_m = le32(bytes, 328);
  return h;
}

TEST_F(DatabaseHeaderTest, FormatVersionIsSyncedAndSurvivesReopenWith36StoredAs35) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    const uint16_t created = read_file_header(path_).version;
    ASSERT_EQ(created, 41);
    // Synced when the call returns: the file holds it before any checkpoint.
    ASSERT_TRUE(db_set_format_version(o->db, 38));
    EXPECT_EQ(read_file_header(path_).version, 38);
    EXPECT_EQ(o->dict()->format_version, 38);
    // 36 is stored as 35 while the collation's flag is clear, as 36 when it is set.
    ASSERT_TRUE(db_set_format_version(o->db, 36));
    EXPECT_EQ(read_file_header(path_).version, 35);
    EXPECT_EQ(o->dict()->format_version, 35);
    o->dict()->collation_flag = true;
    ASSERT_TRUE(db_set_format_version(o->db, 36));
    EXPECT_EQ(read_file_header(path_).version, 36);
    ASSERT_TRUE(db_set_format_version(o->db, 40));
    close(std::move(o));
    EXPECT_EQ(read_file_header(path_).version, 40);

    o = open(CatalogOpen::OPEN);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->storage.info.format_version, 40);
    ASSERT_TRUE(db_set_format_version(o->db, 41));
    close(std::move(o));
    EXPECT_EQ(read_file_header(path_).version, 41);
  });
  stop_cache();
}

TEST_F(DatabaseHeaderTest, CapabilitiesAreAddedToTheHeadersSetAndSurviveReopen) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    const FileHeader before = read_file_header(path_);
    ASSERT_TRUE(db_enable_capability_400(o->db));
    FileHeader after = read_file_header(path_);
    // Added to the set the header had (its own option bits kept), with the flag that makes
    // the set read back.
    EXPECT_EQ(after.ext[0], before.ext[0] | DB_CAP_CAPTURE);
    EXPECT_NE(after.features & DB_HEADER_CAPABILITY_SET, 0u);
    EXPECT_TRUE(o->dict()->has_capability(DB_CAP_CAPTURE));
    EXPECT_TRUE(o->dict()->has_capability(DB_CAP_WIDE_IDS)) << "the catalog's layout bits stay";

    ASSERT_TRUE(db_enable_capability_8000(o->db, 0x1234ABCDu));
    after = read_file_header(path_);
    EXPECT_EQ(after.ext[0], before.ext[0] | DB_CAP_CAPTURE | DB_CAP_HEADER_WORD);
    EXPECT_EQ(after.word_m, 0x1234ABCDu);
    // Set once: a second call only stores the word.
    ASSERT_TRUE(db_enable_capability_8000(o->db, 7));
    EXPECT_EQ(read_file_header(path_).word_m, 7u);
    close(std::move(o));

    o = open(CatalogOpen::OPEN);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->storage.info.ext_options[0], before.ext[0] | DB_CAP_CAPTURE | DB_CAP_HEADER_WORD);
    uint32_t m = 0;
    EXPECT_EQ(o->storage.provider->ops->hdr_value_m_get(&o->storage.files, &m), 1);
    EXPECT_EQ(m, 7u);
    close(std::move(o));
  });
  stop_cache();
}

TEST_F(DatabaseHeaderTest, OldFormatGetsAFreshCapabilitySet) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    const uint32_t caps = o->dict()->capabilities;
    ASSERT_TRUE(db_set_format_version(o->db, 40));
    ASSERT_TRUE(db_enable_capability_400(o->db));
    FileHeader h = read_file_header(path_);
    EXPECT_EQ(h.ext[0], DB_CAP_STORAGE_CLASS_COLUMN | DB_CAP_INDEX_DEFAULT | DB_CAP_CAPTURE);
    EXPECT_EQ(h.ext[1] | h.ext[2] | h.ext[3], 0u);
    EXPECT_EQ(o->dict()->capabilities, DB_CAP_STORAGE_CLASS_COLUMN | DB_CAP_INDEX_DEFAULT | DB_CAP_CAPTURE);
    // Restore what the catalog of this file reads before it closes (its rows are wide).
    o->dict()->capabilities = caps;
    close(std::move(o));
  });
  stop_cache();
}

TEST_F(DatabaseHeaderTest, TableThatNeedsTheNewerFormatRaisesIt) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    ASSERT_TRUE(db_set_format_version(o->db, 39));
    // An ordinary table leaves the version alone.
    ASSERT_NE(create_table(o->db, "plain", 1), 0u);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    EXPECT_EQ(read_file_header(path_).version, 39);
    // User 0's table of the object-values table's name (letter case aside) raises it.
    ASSERT_NE(create_table(o->db, "SYSTAB_Object_Values", 0), 0u);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    EXPECT_EQ(o->dict()->format_version, DB_FORMAT_WITH_OBJECT_VALUES);
    EXPECT_EQ(read_file_header(path_).version, DB_FORMAT_WITH_OBJECT_VALUES);
    close(std::move(o));
    o = open(CatalogOpen::OPEN);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->storage.info.format_version, DB_FORMAT_WITH_OBJECT_VALUES);
    close(std::move(o));
  });
  stop_cache();
}

TEST_F(DatabaseHeaderTest, ReadOnlyDatabaseIsNeverWritten) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    close(std::move(o));
    const FileHeader before = read_file_header(path_);

    // A read-only open of the file.
    DatabaseStorage storage;
    DatabaseStorageConfig c = config(CatalogOpen::OPEN);
    c.read_only = true;
    ASSERT_EQ(db_storage_open(&storage, c), 0);
    Database* db = test_catalog_db_create(kCaps, 41);
    db_storage_attach_dictionary(&storage, db_dictionary(db));
    const uint32_t caps = db_dictionary(db)->capabilities;
    EXPECT_FALSE(db_set_format_version(db, 40));
    EXPECT_FALSE(db_enable_capability_400(db));
    EXPECT_FALSE(db_enable_capability_8000(db, 5));
    EXPECT_EQ(db_dictionary(db)->format_version, 41);
    EXPECT_EQ(db_dictionary(db)->capabilities, caps);
    storage.services.enter_exclusive();
    db_storage_close(&storage, nullptr);
    storage.services.leave_exclusive();
    test_catalog_db_destroy(db);

    const FileHeader after = read_file_header(path_);
    EXPECT_EQ(after.version, before.version);
    EXPECT_EQ(after.features, before.features);
    EXPECT_EQ(std::memcmp(after.ext, before.ext, sizeof after.ext), 0);
  });
  stop_cache();
}

TEST_F(DatabaseHeaderTest, HeaderChangeIsOnDiskWhenACrashLosesEveryUnsyncedWrite) {
  write_new_file(0);
  test_file_track_unsynced(true);
  start_cache(512);
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(ckpt_database(&o->storage.log, nullptr, 1, 0, 0), uint32_t{ERR_SUCCESS});
    ASSERT_TRUE(db_set_format_version(o->db, 39));
    ASSERT_TRUE(db_enable_capability_400(o->db));
    crash(std::move(o));
  });
  stop_cache();
  cache_test::crash_disk();
  test_file_track_unsynced(false);
  const FileHeader h = read_file_header(path_);
  EXPECT_EQ(h.version, 39);
  EXPECT_NE(h.ext[0] & DB_CAP_CAPTURE, 0u);
}


// A header change acknowledged after the last checkpoint survives a crash and the reopen's
// restore of the checkpoint's page images (copies inside the file, or the checkpoint
// journal): the header page goes back to its checkpoint image except for the format version
// and the capability set, which stay as the file holds them. Without that the restore put
// the header back to format 39 and the old capability set.
TEST_F(DatabaseHeaderTest, HeaderChangeAcknowledgedBeforeACrashSurvivesTheRestoreAtReopen) {
  struct Case {
    const char* name;
    uint32_t ext0;
  };
  for (const Case& c : {Case{"checkpoint copies", 0}, Case{"checkpoint journal", HDR_EXT0_JOURNAL}}) {
    SCOPED_TRACE(c.name);
    write_new_file(c.ext0);
    test_file_track_unsynced(true);
    start_cache(512);
    FileHeader checkpointed;
    store_test::in_task([&] {
      auto o = open(CatalogOpen::CREATE);
      ASSERT_NE(o, nullptr);
      // The checkpoint has format 39; the format is raised to 41 after it.
      ASSERT_TRUE(db_set_format_version(o->db, 39));
      ASSERT_EQ(ckpt_database(&o->storage.log, nullptr, 1, 0, 0), uint32_t{ERR_SUCCESS});
      checkpointed = read_file_header(path_);
      EXPECT_EQ(o->storage.files.journal != nullptr, c.ext0 != 0) << "the case's kind of checkpoint images";
      // A committed table after the checkpoint: its pages go back with the checkpoint.
      ASSERT_NE(create_table(o->db, "after_the_checkpoint", 1), 0u);
      ASSERT_TRUE(txn_commit(&o->a->txn));
      ASSERT_TRUE(db_set_format_version(o->db, 41));
      ASSERT_TRUE(db_enable_capability_400(o->db));
      ASSERT_TRUE(db_enable_capability_8000(o->db, 0x5EEDu));
      EXPECT_EQ(read_file_header(path_).ext[0], checkpointed.ext[0] | DB_CAP_CAPTURE | DB_CAP_HEADER_WORD);
      crash(std::move(o));
    });
    stop_cache();
    cache_test::crash_disk();
    test_file_track_unsynced(false);
    if (HasFatalFailure()) return;
    ASSERT_EQ(checkpointed.version, 39);

    start_cache(512);
    store_test::in_task([&] {
      auto o = open(CatalogOpen::OPEN);
      ASSERT_NE(o, nullptr);
      // The restore has run: the file's header is the checkpoint's with the change kept.
      FileHeader h = read_file_header(path_);
      EXPECT_EQ(h.version, 41);
      EXPECT_EQ(h.ext[0], checkpointed.ext[0] | DB_CAP_CAPTURE | DB_CAP_HEADER_WORD);
      EXPECT_NE(h.features & DB_HEADER_CAPABILITY_SET, 0u);
      EXPECT_EQ(h.word_m, 0x5EEDu);
      EXPECT_EQ(o->storage.info.format_version, 41);
      uint32_t m = 0;
      EXPECT_EQ(o->storage.provider->ops->hdr_value_m_get(&o->storage.files, &m), 1);
      EXPECT_EQ(m, 0x5EEDu);
      // The header page as the cache reads it agrees with the file, and a clean close
      // (which writes the header page from the cache) keeps it.
      close(std::move(o));
      h = read_file_header(path_);
      EXPECT_EQ(h.version, 41);
      EXPECT_EQ(h.ext[0], checkpointed.ext[0] | DB_CAP_CAPTURE | DB_CAP_HEADER_WORD);
      EXPECT_EQ(h.word_m, 0x5EEDu);
    });
    stop_cache();
  }
}

}  // namespace database_header_test
