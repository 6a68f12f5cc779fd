// Component loader: library directories, load results, file-kind detection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cache/os_file.h"
#include "cache/file_kind_detect.h"
#include "runtime/error_state.h"
#include "runtime/component_loader.h"
#include "runtime/error_codes.h"
#include "runtime/memory.h"
#include "sql_test_support.h"

namespace {

// Counts references but never deletes itself, so one static object can serve every test, and refs
// shows whether each reference taken was given back.
class NullProvider final : public ComObject {
 public:
  // Refuses every interface and clears the output, as COM asks of a failed query.
  ComResult query_interface(const InterfaceId&, void** out) override {
    *out = nullptr;
    return COM_E_NOINTERFACE;
  }
  uint32_t add_ref() override { return uint32_t(++refs); }
  uint32_t release() override { return uint32_t(--refs); }
  int refs = 0;
};

NullProvider g_provider;
int g_factory_calls = 0;
// A negative value makes the factory fail with that code before it registers anything.
int32_t g_factory_result = 0;
// When false, the factory reports success without having registered a provider.
bool g_factory_registers = true;

// The reference is taken before register_provider because the host's record takes it over and
// drops it in destroy. Without the add_ref the count would end at -1.
int32_t builtin_factory(uint32_t version, ComponentHost* host, void* library, uint32_t kind, uint32_t) {
  ++g_factory_calls;
  if (version != COMPONENT_INTERFACE_VERSION) return COM_E_NOINTERFACE;
  if (g_factory_result < 0) return g_factory_result;
  if (g_factory_registers) {
    g_provider.add_ref();
    host->register_provider(&g_provider, 42, library, kind);
  }
  return 0;
}

// Resets the global switches before each test, because they keep their values from one test to the
// next, and gives each test its own directory.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    err_clear();
    g_factory_calls = 0;
    g_factory_result = 0;
    g_factory_registers = true;
    g_builtin_provider_factory = builtin_factory;
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/rowan-loader-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    g_builtin_provider_factory = nullptr;
    // Hands in an empty list so that a later test does not start with a directory that is about to
    // be deleted.
    prov_set_library_dirs(nullptr, 0);
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Binary mode and an explicit size keep zero bytes intact, which the file headers below are full
  // of.
  std::string write_file(const char* name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
  }
  std::string dir_;
};

TEST_F(LoaderTest, LibrariesComeOnlyFromAbsoluteConfiguredDirectories) {
  const char* relative[] = {"lib"};
  // The result is the number of directories accepted: 0 for the relative "lib", 1 for the absolute
  // path below.
  EXPECT_EQ(prov_set_library_dirs(relative, 1), 0);
  const char* dirs[] = {dir_.c_str()};
  ASSERT_EQ(prov_set_library_dirs(dirs, 1), 1);
  char path[4096];
  // The directory is configured but still empty. Once the file exists the lookup succeeds although
  // its content is no library, so finding and loading fail separately.
  EXPECT_EQ(prov_find_library(COMPONENT_KIND_SERVER_EXTENSION, path, sizeof path), 0);
  write_file(prov_library_name(COMPONENT_KIND_SERVER_EXTENSION), "not a library");
  ASSERT_EQ(prov_find_library(COMPONENT_KIND_SERVER_EXTENSION, path, sizeof path), 1);
  EXPECT_EQ(std::string(path), dir_ + "/" + prov_library_name(COMPONENT_KIND_SERVER_EXTENSION));
  EXPECT_EQ(prov_find_library(COMPONENT_KIND_BUILTIN, path, sizeof path), 0);

  run_as_task([&] {
    ComponentHost host;
    // Found but not loadable: the library is missing as far as the engine is concerned.
    EXPECT_EQ(prov_load_component(&host, COMPONENT_KIND_SERVER_EXTENSION, nullptr), PROV_LIBRARY_MISSING);
    ASSERT_NE(test_recorded_error().row, uint32_t(ERR_SUCCESS));
    EXPECT_EQ(test_recorded_error().row, uint32_t(ERR_LIBRARY_NOT_LOADED));
    EXPECT_EQ(test_recorded_error().text1, prov_library_name(COMPONENT_KIND_SERVER_EXTENSION));
    EXPECT_EQ(prov_load_component(&host, COMPONENT_KIND_FILE_FEATURE, nullptr), PROV_LIBRARY_MISSING);
    // Neither failed load may leave a record on the host, or a later load could find it.
    EXPECT_EQ(host.kind4, nullptr);
    EXPECT_EQ(host.components, nullptr);
    host.destroy();
  });
}

TEST_F(LoaderTest, BuiltinProviderLoadsOnceAndRefusalsLeaveNothing) {
  run_as_task([&] {
    ComponentHost host;
    ComponentRecord* record = nullptr;
    ASSERT_EQ(prov_load_component(&host, COMPONENT_KIND_BUILTIN, &record), PROV_OK);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->provider_value, 42u);
    ComponentRecord* again = nullptr;
    ASSERT_EQ(prov_load_component(&host, COMPONENT_KIND_BUILTIN, &again), PROV_OK);
    EXPECT_EQ(again, record);
    // The second load returned the existing record, so the factory ran just once.
    EXPECT_EQ(g_factory_calls, 1);
    host.destroy();
    EXPECT_EQ(g_provider.refs, 0);

    ComponentHost refusing;
    g_factory_result = COM_E_NOINTERFACE;
    // The factory's COM_E_NOINTERFACE is reported as a refused version, while COM_E_FAIL below
    // becomes a general load failure with its own error number. The same host is used again, which
    // works because a failed attempt leaves no component behind.
    EXPECT_EQ(prov_load_component(&refusing, COMPONENT_KIND_BUILTIN, nullptr), PROV_VERSION_REFUSED);
    EXPECT_EQ(test_recorded_error().row, uint32_t(ERR_COMPONENT_INTERFACE));
    g_factory_result = COM_E_FAIL;
    EXPECT_EQ(prov_load_component(&refusing, COMPONENT_KIND_BUILTIN, nullptr), PROV_LOAD_FAILED);
    EXPECT_EQ(test_recorded_error().row, uint32_t(ERR_COMPONENT_INIT_FAILED));
    EXPECT_EQ(refusing.components, nullptr);
    g_factory_result = 0;
    g_factory_registers = false;
    // Success from the factory is not enough: without a registered provider there is no record to
    // hand out.
    EXPECT_NE(prov_load_component(&refusing, COMPONENT_KIND_BUILTIN, nullptr), PROV_OK);
    EXPECT_EQ(refusing.components, nullptr);
    refusing.destroy();
  });
}

// Stores both values low byte first: magic 0xDA7ABA5E at 20 gives the bytes 5E BA 7A DA at 20 to
// 23, and version 1200 (0x04B0) gives B0 04.
std::string header_with(size_t magic_at, uint32_t magic, size_t version_at, uint16_t version) {
  std::string h(1024, '\0');
  for (int i = 0; i < 4; ++i) h[magic_at + size_t(i)] = char(magic >> (8 * i));
  h[version_at] = char(version & 0xFF);
  h[version_at + 1] = char(version >> 8);
  return h;
}

TEST_F(LoaderTest, FileKindDetection) {
  run_as_task([&] {
    // Position and version decide together. Magic at 20 with version 41 at 24 is the built-in
    // kind, and version 50 in that layout is unrecognised, yet 50 is accepted when the magic sits
    // at 24 and the version at 28. The header cut to 1000 bytes still holds both fields but is
    // refused for its length.
    struct Case {
      std::string bytes;
      uint32_t kind;
      int32_t result;
    } cases[] = {
        {header_with(20, 0xDA7ABA5E, 24, 41), COMPONENT_KIND_BUILTIN, 0},
        {header_with(20, 0xDA7ABD55, 24, 41), COMPONENT_KIND_BUILTIN, 0},
        {header_with(20, 0xDA7ABA5E, 24, 50), FILE_KIND_UNRECOGNISED, DBFILE_UNKNOWN_KIND},
        {header_with(24, 0xDA7ABA5E, 28, 50), COMPONENT_KIND_OTHER_FORMAT, 0},
        {header_with(24, 0xDA7ABA5E, 28, 1200), COMPONENT_KIND_OTHER_FORMAT, 0},
        {header_with(20, 0xDA7ABA5E, 24, 41).substr(0, 1000), FILE_KIND_UNRECOGNISED, DBFILE_UNKNOWN_KIND},
        {std::string(1024, 'x'), FILE_KIND_UNRECOGNISED, DBFILE_UNKNOWN_KIND},
    };
    int n = 0;
    for (const Case& c : cases) {
      char name[16];
      std::snprintf(name, sizeof name, "f%d", n++);
      std::string path = write_file(name, c.bytes);
      FileDetectRecord record{};
      record.file_name = path.c_str();
      // n has already been advanced, so a failure in the first case prints 1.
      EXPECT_EQ(prov_detect_file_kind(&record), c.result) << n;
      EXPECT_EQ(record.file_kind, c.kind) << n;
      if (c.result == 0) {
        ASSERT_NE(record.file, nullptr);
        // On success the open file belongs to the caller. Its memory goes last, since closing and
        // destroying still use the object.
        file_close(record.file);
        file_destroy(record.file);
        mem_free(record.file);
      } else {
        EXPECT_EQ(record.file, nullptr);
      }
    }
    FileDetectRecord missing{};
    std::string none = dir_ + "/none";
    missing.file_name = none.c_str();
    // A file that cannot be opened gets its own code, distinct from one that opens but is not
    // recognised.
    EXPECT_EQ(prov_detect_file_kind(&missing), DBFILE_OPEN_FAILED);
  });
}

}  // namespace
