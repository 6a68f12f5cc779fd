// The provider interface: the built-in provider's factory and slot table, a provider loaded
// from a library of its own called through the same table, and a database opened, used and
// closed through the built-in provider's operations.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "row_test_support.h"
#include "access/access_routines.h"
#include "access/builtin_provider.h"
#include "access/long_value.h"
#include "cache/page_bitmap.h"
#include "cache/database_file.h"
#include "access/table_check.h"
#include "access/stored_table_read.h"
#include "access/stored_table.h"
#include "access/row_stream.h"
#include "cache/db_header.h"
#include "cache/dbfile_result.h"
#include "cache/page_directory.h"
#include "cache/page_header.h"
#include "cache/stored_page_image.h"
#include "runtime/component_loader.h"

namespace builtin_provider_test {

// Deduces the parameter types from the function pointer and passes one value-initialised argument
// for each, so a slot of any signature can be called: pointers arrive null and integers 0. The
// result is dropped because the caller looks only at what the call recorded.
template <typename R, typename... A>
void call_with_zeros(R (*f)(A...)) {
  (void)f(std::decay_t<A>{}...);
}

// Every slot of the built-in table is bound, and the slots bound straight to a routine name
// that routine (the others forward with adapted arguments and are checked by behaviour).
TEST(BuiltinProviderSlots, EverySlotIsBoundAndNamedInOneOrder) {
  const ProviderOps* ops = prov_builtin_ops();
  for (uint32_t s = 0; s < PROV_SLOT_COUNT; ++s) {
    EXPECT_NE(prov_slot_function(ops, s), nullptr) << prov_slot_name(s);
    EXPECT_NE(prov_slot_name(s), nullptr);
  }
  // The name lookup must end exactly where the slots do: one past the last slot answers null
  // rather than reading on.
  EXPECT_EQ(prov_slot_name(PROV_SLOT_COUNT), nullptr);
  // Pins the start of the numbering. Slots 0 to 3, from query to destroy, are the ones the
  // loaded-provider test leaves out with its >= 4 condition.
  EXPECT_STREQ(prov_slot_name(0), "query");
  EXPECT_STREQ(prov_slot_name(3), "destroy");
  // A lower bound, so adding slots keeps the test passing while a table shrunk below 140 fails.
  EXPECT_GE(uint32_t(PROV_SLOT_COUNT), 140u);
  using Fn = void (*)();
  // Routines of different signatures are held as one function pointer type so that a single array
  // can list them. They are only compared by address, never called through this type.
  struct Direct {
    uint32_t slot;
    Fn routine;
  };
  // One routine may serve two slots: pbm_table_is_large is expected under both tstore_is_large and
  // pbm_table_is_large.
  const Direct direct[] = {
      {PROV_SLOT_query, reinterpret_cast<Fn>(prov_query)},
      {PROV_SLOT_release, reinterpret_cast<Fn>(prov_release)},
      {PROV_SLOT_hdr_open_main, reinterpret_cast<Fn>(hdr_open_main)},
      {PROV_SLOT_hdr_read_and_check, reinterpret_cast<Fn>(hdr_read_and_check)},
      {PROV_SLOT_hdr_check_and_decode, reinterpret_cast<Fn>(hdr_check_and_decode)},
      {PROV_SLOT_hdr_log_position, reinterpret_cast<Fn>(hdr_get_log_position)},
      {PROV_SLOT_hdr_format_version, reinterpret_cast<Fn>(hdr_get_version)},
      {PROV_SLOT_dbf_set_page_size, reinterpret_cast<Fn>(rowpg_storage_sizes)},
      {PROV_SLOT_dir_create, reinterpret_cast<Fn>(dbf_dir_create)},
      {PROV_SLOT_dir_lookup, reinterpret_cast<Fn>(dbf_dir_lookup)},
      {PROV_SLOT_dir_set, reinterpret_cast<Fn>(dbf_dir_set)},
      {PROV_SLOT_image_expand, reinterpret_cast<Fn>(page_expand_image)},
      {PROV_SLOT_page_compact, reinterpret_cast<Fn>(page_compact)},
      {PROV_SLOT_row_update, reinterpret_cast<Fn>(rowpg_update)},
      {PROV_SLOT_row_page_owner, reinterpret_cast<Fn>(rowpg_owner_of_page)},
      {PROV_SLOT_tstore_create, reinterpret_cast<Fn>(tstore_create)},
      {PROV_SLOT_tstore_is_large, reinterpret_cast<Fn>(pbm_table_is_large)},
      {PROV_SLOT_pbm_table_is_large, reinterpret_cast<Fn>(pbm_table_is_large)},
      {PROV_SLOT_lv_registry_create, reinterpret_cast<Fn>(lv_registry_create)},
      {PROV_SLOT_lv_registry_free, reinterpret_cast<Fn>(lv_registry_free)},
      {PROV_SLOT_add_ref, reinterpret_cast<Fn>(prov_add_ref)},
      {PROV_SLOT_destroy, reinterpret_cast<Fn>(prov_destroy)},
      {PROV_SLOT_hdr_set_format_version, reinterpret_cast<Fn>(hdr_set_version)},
      {PROV_SLOT_hdr_value_h, reinterpret_cast<Fn>(hdr_get_value_h)},
      {PROV_SLOT_hdr_second_page_count_test, reinterpret_cast<Fn>(hdr_second_page_count_differs)},
      {PROV_SLOT_dbf_backup_read_page, reinterpret_cast<Fn>(dbf_backup_read_page)},
      {PROV_SLOT_dbf_temp_stack_release, reinterpret_cast<Fn>(dbf_temp_stack_release)},
      {PROV_SLOT_tinst_release_access_method, reinterpret_cast<Fn>(stab_drop_access_method)},
      {PROV_SLOT_tinst_column_value, reinterpret_cast<Fn>(stab_column_value)},
      {PROV_SLOT_row_stream_fix, reinterpret_cast<Fn>(rowpg_stream_fix)},
      {PROV_SLOT_row_stream_unfix, reinterpret_cast<Fn>(rowpg_stream_unfix)},
      {PROV_SLOT_tstore_check, reinterpret_cast<Fn>(tchk_check_table)},
      {PROV_SLOT_pbm_create, reinterpret_cast<Fn>(pbm_create)},
  };
  for (const Direct& d : direct) EXPECT_EQ(prov_slot_function(ops, d.slot), d.routine) << prov_slot_name(d.slot);
}

// The header and page-header slots on a page buffer: each answers what the field holds.
TEST(BuiltinProviderSlots, HeaderAndPageHeaderSlotsReadAndWriteTheirFields) {
  const ProviderOps* ops = prov_builtin_ops();
  std::vector<uint8_t> h(4096, 0);
  // The fields are written at their raw offsets, not through a slot, so the two reads below are
  // checked independently of any setter.
  le32_put(h.data() + HDR_OFF_VALUE_K, 0x1234567u);
  le16_put(h.data() + HDR_OFF_VALUE_L, 0xBEEF);
  EXPECT_EQ(ops->hdr_value_k(h.data()), 0x1234567u);
  EXPECT_EQ(ops->hdr_value_l(h.data()), 0xBEEF);
  // The setter hands back the header it was given. The test slot answers the bits common to mask
  // and field: with 0x40 set, mask 0x60 gives 0x40, and after the clear even a full mask gives 0.
  EXPECT_EQ(ops->hdr_feature_set(h.data(), 0x40), h.data());
  EXPECT_EQ(ops->hdr_feature_test(h.data(), 0x60), 0x40u);
  ops->hdr_features_clear(h.data(), 0x40);
  EXPECT_EQ(ops->hdr_feature_test(h.data(), 0xFFFFFFFFu), 0u);
  // The flag is the top bit of the file's word and is kept apart from the value, so setting it on
  // file 3 reads as 0x80000000 while the value stays 0.
  ops->hdr_file_word_set_flag(h.data(), 3, 1);
  EXPECT_EQ(ops->hdr_file_word_flag(h.data(), 3), 0x80000000u);
  EXPECT_EQ(ops->hdr_file_word_value(h.data(), 3), 0u);
  // A file number beyond the header's words is none, never a field outside them.
  EXPECT_EQ(ops->hdr_file_word_flag(h.data(), 40000), 0u);
  // The refused write still returns the header pointer. Index 40000 lies beyond the 4096-byte
  // buffer even at one byte per file, so an unchecked store would corrupt the heap.
  EXPECT_EQ(ops->hdr_file_word_set_flag(h.data(), 40000, 1), h.data());
  // Two different words, so that swapped or duplicated halves show up in the round trip.
  const uint32_t f[2] = {0x11111111u, 0x22222222u};
  ops->hdr_value_f_set(h.data(), f);
  uint32_t back[2] = {};
  ops->hdr_value_f_get(h.data(), back);
  EXPECT_EQ(back[0], f[0]);
  EXPECT_EQ(back[1], f[1]);
  ops->hdr_second_page_count_set(h.data(), 77);
  // The answer is a difference, not a match: 0 when the stored count equals the argument, nonzero
  // otherwise.
  EXPECT_EQ(ops->hdr_second_page_count_test(h.data(), 77), 0);
  EXPECT_NE(ops->hdr_second_page_count_test(h.data(), 78), 0);

  std::vector<uint8_t> a(4096, 0), b(4096, 0);
  // The numbers are set before the headers are formatted, and the later checks for 10 and 11 rely
  // on both formatting slots keeping them.
  page_set_number(a.data(), 10);
  page_set_number(b.data(), 11);
  ops->page_new_row_header(a.data(), 0x9001);
  EXPECT_EQ(ops->page_is(a.data(), PAGE_TYPE_ROW, 10), 1);
  EXPECT_EQ(ops->page_is(a.data(), PAGE_TYPE_ROW, 11), 0);
  ProviderPageOwner owner{};
  ops->page_owner_info(a.data(), &owner);
  // The owner is reported in its encoded form, so the expected value goes through
  // page_owner_encode instead of being 0x9001 itself.
  EXPECT_EQ(owner.table_id, int32_t(page_owner_encode(0x9001)));
  EXPECT_EQ(owner.page, 10u);
  EXPECT_EQ(owner.attribute, 1u);
  // A page numbered in the temporary range reports table -1, although its owner field has not been
  // touched since the check above.
  page_set_number(a.data(), FIRST_TEMPORARY_PAGE + 3);
  ops->page_owner_info(a.data(), &owner);
  EXPECT_EQ(owner.table_id, -1);
  // Back to 10 before linking, because the link stores each page's own number in the other: 11 as
  // the next of a, 10 as the back of b.
  page_set_number(a.data(), 10);
  ops->page_link(a.data(), b.data());
  EXPECT_EQ(ops->page_next_link(a.data()), 11u);
  EXPECT_EQ(page_back(b.data()), 10u);
  // The end is counted without the 20-byte header: 100 + 5 - 20 = 85. After the reset the word is
  // 20, an area that holds nothing beyond the header.
  ops->page_area_set(a.data(), 100);
  ops->page_area_add(a.data(), 5);
  EXPECT_EQ(ops->page_area_end(a.data()), 85);
  ops->page_area_reset(a.data());
  EXPECT_EQ(ops->page_area_word(a.data()), 20);
  ops->page_new_special_header(b.data(), 4096, 1);
  EXPECT_EQ(page_type_word(b.data()), PAGE_FLAG_NEW | PAGE_TYPE_SPECIAL);
  EXPECT_EQ(page_number(b.data()), 11u);
  EXPECT_EQ(ops->page_header_size(), 20u);
  EXPECT_EQ(ops->const_long_value_limit(), 268u);
  EXPECT_EQ(ops->const_seven(), 7u);
}

// The factory's statuses, and one component per host with its reference count.
TEST(BuiltinProviderFactory, RefusesOtherVersionsAndRegistersOnce) {
  row_test::in_task([&] {
    ComponentHost host;
    // A version mismatch is refused before anything is attached, so the host's component list
    // stays null.
    EXPECT_EQ(prov_builtin_factory(2599, &host, nullptr, 0, 0), COM_E_NOINTERFACE);
    EXPECT_EQ(host.components, nullptr);
    EXPECT_EQ(prov_builtin_factory(COMPONENT_INTERFACE_VERSION, nullptr, nullptr, 0, 0),
              PROV_E_REGISTRATION_REFUSED);
    ASSERT_EQ(prov_builtin_factory(COMPONENT_INTERFACE_VERSION, &host, nullptr, 0, 1), COM_OK);
    ASSERT_NE(host.components, nullptr);
    // The factory's last argument, 1 here, ends up in this global.
    EXPECT_EQ(g_mark_freed_pages, 1u);
    EXPECT_EQ(g_provider_host, &host);
    auto* p = static_cast<StorageProvider*>(host.components->provider);
    EXPECT_EQ(p->ops, prov_builtin_ops());
    // The host already holds a kind-0 provider: a second registration is refused and the
    // refused component goes.
    EXPECT_EQ(prov_builtin_factory(COMPONENT_INTERFACE_VERSION, &host, nullptr, 0, 0), PROV_E_REGISTRATION_REFUSED);
    // The count goes to 2 and back to 1, so after registration exactly one reference exists, and
    // destroying the host drops it.
    EXPECT_EQ(p->add_ref(), 2u);
    EXPECT_EQ(p->release(), 1u);
    host.destroy();  // the last release destroys the component
    // Only the pointer value is compared; p must not be dereferenced once the host is destroyed.
    EXPECT_NE(g_builtin_provider.load(), p);
    // The setting is global and outlives the host, so it is put back to 0 for the tests that
    // follow.
    g_mark_freed_pages = 0;
  });
}

// A provider from a library of its own answers through the same slots, in the same order.
TEST(LoadedProvider, EverySlotOfALoadedLibraryIsReachedThroughTheSameTable) {
  const char* dirs[] = {ROWAN_TEST_PROVIDER_DIR};
  // The directories must be set before the load, which searches them; they are cleared again at
  // the end of the test.
  ASSERT_EQ(prov_set_library_dirs(dirs, 1), 1);
  row_test::in_task([&] {
    ComponentHost host;
    ComponentRecord* record = nullptr;
    ASSERT_EQ(prov_load_component(&host, COMPONENT_KIND_OTHER_FORMAT, &record), PROV_OK);
    ASSERT_NE(record, nullptr);
    auto* provider = static_cast<StorageProvider*>(record->provider);
    char path[4096];
    ASSERT_EQ(prov_find_library(COMPONENT_KIND_OTHER_FORMAT, path, sizeof path), 1);
    // RTLD_NOLOAD yields a handle only if the library is already in the process. This proves the
    // component load brought it in, and that the counters read below belong to the same copy the
    // provider runs.
    void* lib = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto last_slot = reinterpret_cast<uint32_t (*)()>(dlsym(lib, "test_loaded_provider_last_slot"));
    auto calls = reinterpret_cast<uint32_t (*)()>(dlsym(lib, "test_loaded_provider_calls"));
    ASSERT_NE(last_slot, nullptr);
    const ProviderOps* ops = provider->ops;
    uint32_t reached = 0;
// Expands once per listed slot. It calls the member by name and compares the slot number the
// library recorded, so a member out of order in either table fails under its own name.
#define CALL_SLOT(name, result, params)                                       \
  if (PROV_SLOT_##name >= 4) {                                                \
    call_with_zeros(ops->name);                                               \
    EXPECT_EQ(last_slot(), uint32_t(PROV_SLOT_##name)) << #name;              \
    ++reached;                                                                \
  }
    PROV_SLOT_LIST(CALL_SLOT)
#undef CALL_SLOT
    EXPECT_EQ(reached, uint32_t(PROV_SLOT_COUNT) - 4);
    // The library's own total must agree too: each call arrived once, and loading the component
    // counted none.
    EXPECT_EQ(calls(), reached);
    // Gives back only the reference taken by dlopen above. The host is destroyed afterwards and
    // still needs the provider's code mapped.
    dlclose(lib);
    host.destroy();
  });
  prov_set_library_dirs(nullptr, 0);
}

}  // namespace builtin_provider_test
