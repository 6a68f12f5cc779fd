// Component loader. Libraries are opened with dlopen on an absolute path built from a
// configured directory and the kind's fixed file name, so neither the working directory
// nor the dynamic loader's search path can supply a library.
#include "runtime/component_loader.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "platform/dynamic_load.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "runtime/memory.h"


// Kind 0 has no library file, so this pointer is its entry point. While it is null, a kind-0 load
// ends in PROV_LOAD_FAILED.
ProviderFactory g_builtin_provider_factory = nullptr;
uint32_t g_server_provider_flag = 0;
const void* g_builtin_option_table = nullptr;
const char* g_server_options_text = "";
uint32_t g_server_connection_limit = 0;

namespace {

// A longer directory list is refused as a whole, never cut to eight.
constexpr size_t kMaxDirs = 8;
constexpr size_t kPathSize = 4096;
char g_dirs[kMaxDirs][kPathSize];
size_t g_dir_count = 0;
// Kept apart from g_dir_count because the default lookup can fail and leave the count at 0. The
// flag then stops every later search from repeating that lookup.
bool g_dirs_set = false;

// The kind-3 component's descriptive text (fetched once).
char g_kind3_text[512];
// Set by a successful kind-3 load or by a text-mode call, whichever comes first. From then on
// prov_kind3_text answers from the buffer without opening the library.
bool g_kind3_text_fetched = false;

// Finds the directory by asking the platform which library holds prov_find_library, then cutting
// that path at its last slash: "/opt/db/lib/engine.so" becomes "/opt/db/lib". For "/engine.so" the
// slash is the first character, so the terminator goes one place later and "/" survives. On
// failure the count stays 0 and searches find nothing.
void default_dirs() {
  g_dir_count = 0;
  if (plat_library_path_of(reinterpret_cast<const void*>(&prov_find_library), g_dirs[0], kPathSize) &&
      g_dirs[0][0] == '/') {
    char* slash = std::strrchr(g_dirs[0], '/');
    if (slash != nullptr) {
      *(slash == g_dirs[0] ? slash + 1 : slash) = '\0';
      g_dir_count = 1;
    }
  }
  g_dirs_set = true;
}

// A null answer covers both a file that was not found and one that could not be opened. On success
// the caller owns the handle and must close it or store it in a record.
void* open_library(uint32_t kind) {
  char path[kPathSize];
  if (prov_find_library(kind, path, sizeof path) == 0) return nullptr;
  return plat_library_open(path);
}

void* library_entry(void* library, uint32_t kind) { return plat_library_entry(library, prov_entry_name(kind)); }

ComponentRecord* find_kind(ComponentHost* host, uint32_t kind) {
  for (ComponentRecord* r = host->components; r != nullptr; r = r->next) {
    if (r->kind == kind) return r;
  }
  return nullptr;
}

// Walks the links rather than the records, so removing the head needs no special case. A record
// that is not in the list changes nothing, and the record itself is not freed.
void unlink_record(ComponentHost* host, ComponentRecord* record) {
  for (ComponentRecord** p = &host->components; *p != nullptr; p = &(*p)->next) {
    if (*p == record) {
      *p = record->next;
      return;
    }
  }
}

// Clearing each slot after its release makes a second call on the same array harmless, and empty
// slots let it clean up a partly filled one.
void release_interfaces(ComObject** list, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (list[i] != nullptr) list[i]->release();
    list[i] = nullptr;
  }
}

// Own interface ids of the five kind-3 objects (any fixed ids serve).
constexpr InterfaceId kKind3Ids[5] = {
    {{0x524F574Eu, 0x0301u, 0x2600u, 0x1u, 0x0u}}, {{0x524F574Eu, 0x0302u, 0x2600u, 0x1u, 0x0u}},
    {{0x524F574Eu, 0x0303u, 0x2600u, 0x1u, 0x0u}}, {{0x524F574Eu, 0x0304u, 0x2600u, 0x1u, 0x0u}},
    {{0x524F574Eu, 0x0305u, 0x2600u, 0x1u, 0x0u}},
};

// Runs with load_lock held. For kinds 0 to 3 the first pass looks for an existing record and
// otherwise runs the factory; the second pass finds the new record and hands it out. Kind 4 lives
// in host->kind4 instead of the list, so it returns directly and never writes *out. On failure
// *out is also left as it was.
int32_t load_locked(ComponentHost* host, uint32_t kind, ComponentRecord** out) {
  for (int pass = 0; pass < 2; ++pass) {
    if (kind != COMPONENT_KIND_SERVER_EXTENSION) {
      if (ComponentRecord* r = find_kind(host, kind)) {
        if (out != nullptr) *out = r;
        return PROV_OK;
      }
      if (pass == 1) break;  // the factory succeeded without registering
    } else if (host->kind4 != nullptr) {
      return PROV_OK;
    }
    void* library = nullptr;
    void* entry = nullptr;
    if (kind == COMPONENT_KIND_BUILTIN) {
      // Stored as a plain pointer so that the built-in and library cases share the factory call
      // below, which casts it back.
      entry = reinterpret_cast<void*>(g_builtin_provider_factory);
      if (entry == nullptr) {
        err_set1(ERR_COMPONENT_INIT_FAILED, "builtin", nullptr);
        return PROV_LOAD_FAILED;
      }
    } else {
      library = open_library(kind);
      if (library == nullptr) {
        err_set1(ERR_LIBRARY_NOT_LOADED, prov_library_name(kind), nullptr);
        return PROV_LIBRARY_MISSING;
      }
      entry = library_entry(library, kind);
      if (entry == nullptr) {
        plat_library_close(library);
        err_set1(ERR_COMPONENT_INIT_FAILED, prov_library_name(kind), nullptr);
        return PROV_LOAD_FAILED;
      }
    }
    const char* name = library != nullptr ? prov_library_name(kind) : "builtin";
    if (kind <= COMPONENT_KIND_THIRD_PROVIDER) {
      // Nothing here creates a record for kinds 0 to 2. The factory gets the host so that it can
      // register its provider during this call, and the list is searched for it afterwards.
      int32_t r = reinterpret_cast<ProviderFactory>(entry)(COMPONENT_INTERFACE_VERSION, host, library, kind,
                                                           g_server_provider_flag);
      if (r < 0) {
        err_set1(r == COM_E_NOINTERFACE ? ERR_COMPONENT_INTERFACE : ERR_COMPONENT_INIT_FAILED, name,
                 nullptr);
        // A provider registered before failing must not stay behind with an unloaded library.
        if (ComponentRecord* stale = find_kind(host, kind)) {
          unlink_record(host, stale);
          if (stale->provider != nullptr) stale->provider->release();
          mem_free(stale);
        }
        // Closed after the stale provider's release, because that release may run code inside this
        // library.
        if (library != nullptr) plat_library_close(library);
        return r == COM_E_NOINTERFACE ? PROV_VERSION_REFUSED : PROV_LOAD_FAILED;
      }
      if (find_kind(host, kind) == nullptr && library != nullptr) {
        plat_library_close(library);  // nothing registered: leave no library loaded
        err_set1(ERR_LIBRARY_NOT_LOADED, name, nullptr);
        return PROV_LIBRARY_MISSING;
      }
      continue;
    }
    if (kind == COMPONENT_KIND_FILE_FEATURE) {
      // Zeroed memory matters here: interface slots not yet filled read as null, so the failure
      // path below can release all five.
      auto* record = static_cast<ComponentRecord*>(mem_alloc_zeroed(sizeof(ComponentRecord)));
      record->kind = kind;
      record->library = library;
      // Holds the factory's references, apart from those in the record, because both sets have to
      // be released if a query fails.
      ComObject* objects[5] = {};
      int32_t error_code = 0;
      char error_text[256] = {};
      uint32_t text_size = sizeof g_kind3_text;
      int32_t r = reinterpret_cast<FileFeatureFactory>(entry)(
          host, &objects[0], &objects[1], g_builtin_option_table, 96, &record->factory_words[0],
          &record->factory_words[1], g_server_options_text, &error_code, error_text, 0,
          g_server_connection_limit, g_kind3_text, &text_size);
      if (r < 0) {
        // When the reported code has a row in the error table, the factory's own text is set first
        // and the general initialisation error is raised after it.
        const ErrorTableRow* row = err_row_by_code(error_code);
        if (row != nullptr) err_set1(0, error_text, row);
        err_raise1(ERR_COMPONENT_INIT_FAILED, prov_entry_name(kind));
        release_interfaces(objects, 5);
        mem_free(record);
        plat_library_close(library);
        return PROV_LOAD_FAILED;
      }
      // text_size goes in as the buffer size and is used here as the text length. A length of 20
      // puts the terminator at index 20; 512 or more is held to index 511.
      g_kind3_text[text_size < sizeof g_kind3_text ? text_size : sizeof g_kind3_text - 1] = '\0';
      g_kind3_text_fetched = true;
      for (int i = 0; i < 5; ++i) {
        void* own = nullptr;
        // A missing object counts the same as a refused query. If index 2 fails, slots 0 and 1 of
        // the record hold references and the rest are null, so both arrays are released before the
        // library closes.
        if (objects[i] == nullptr || objects[i]->query_interface(kKind3Ids[i], &own) < 0) {
          release_interfaces(record->interfaces, 5);
          release_interfaces(objects, 5);
          mem_free(record);
          plat_library_close(library);
          err_set1(ERR_COMPONENT_INIT_FAILED, name, nullptr);
          return PROV_LOAD_FAILED;
        }
        record->interfaces[i] = static_cast<ComObject*>(own);
      }
      // The factory's own references end here; the record keeps those of the queries.
      release_interfaces(objects, 5);
      // The record joins the list only once all five queries have succeeded, so a lookup never
      // meets a half-built one. The next pass returns it.
      record->next = host->components;
      host->components = record;
      continue;
    }
    // Kind 4.
    auto* record = static_cast<ServerExtensionRecord*>(mem_alloc_zeroed(sizeof(ServerExtensionRecord)));
    record->kind = kind;
    record->library = library;
    int32_t r = reinterpret_cast<ServerExtensionFactory>(entry)(COMPONENT_INTERFACE_VERSION, host,
                                                                 record->interfaces, g_builtin_option_table, 96);
    if (r < 0) {
      // The factory may have filled some slots before failing; they are released while the library
      // is still loaded.
      release_interfaces(record->interfaces, 4);
      mem_free(record);
      err_set1(ERR_COMPONENT_INIT_FAILED, name, nullptr);
      plat_library_close(library);
      return PROV_LOAD_FAILED;
    }
    host->kind4 = record;
    return PROV_OK;
  }
  // Only kind 0 gets here, when its factory reports success but registers nothing. Kinds 1 and 2
  // are caught by the check after their factory call.
  err_set1(ERR_LIBRARY_NOT_LOADED, prov_library_name(kind), nullptr);
  return PROV_LIBRARY_MISSING;
}

}  // namespace

const char* prov_library_name(uint32_t kind) {
  switch (kind) {
    case COMPONENT_KIND_OTHER_FORMAT: return "librowan-provider-format1000.so";
    case COMPONENT_KIND_THIRD_PROVIDER: return "librowan-provider-extra.so";
    case COMPONENT_KIND_FILE_FEATURE: return "librowan-file-feature.so";
    case COMPONENT_KIND_SERVER_EXTENSION: return "librowan-server-extension.so";
    default: return "";
  }
}

// Kinds 1 and 2 share an entry name but come from different files, and their factory also receives
// the kind as an argument.
const char* prov_entry_name(uint32_t kind) {
  switch (kind) {
    case COMPONENT_KIND_OTHER_FORMAT:
    case COMPONENT_KIND_THIRD_PROVIDER: return "rowan_provider_factory";
    case COMPONENT_KIND_FILE_FEATURE: return "rowan_file_feature_factory";
    case COMPONENT_KIND_SERVER_EXTENSION: return "rowan_server_extension_factory";
    default: return "";
  }
}

// All entries are checked before the first is copied, so a refused list leaves the earlier
// directories in force. With "/a" and "b", the answer is 0 and "/a" is not stored.
int prov_set_library_dirs(const char* const* dirs, size_t count) {
  if (dirs == nullptr || count == 0) {
    default_dirs();
    return 1;
  }
  if (count > kMaxDirs) return 0;
  for (size_t i = 0; i < count; ++i) {
    if (dirs[i] == nullptr || dirs[i][0] != '/' || std::strlen(dirs[i]) >= kPathSize) return 0;
  }
  for (size_t i = 0; i < count; ++i) std::snprintf(g_dirs[i], kPathSize, "%s", dirs[i]);
  g_dir_count = count;
  g_dirs_set = true;
  return 1;
}

// The first directory with a match wins. A kind outside 1 to 4 returns 0 without touching the
// buffer, while a failed search empties it.
int prov_find_library(uint32_t kind, char* buffer, size_t size) {
  if (kind < COMPONENT_KIND_OTHER_FORMAT || kind > COMPONENT_KIND_SERVER_EXTENSION) return 0;
  if (!g_dirs_set) default_dirs();
  for (size_t i = 0; i < g_dir_count; ++i) {
    int n = std::snprintf(buffer, size, "%s/%s", g_dirs[i], prov_library_name(kind));
    // snprintf returns the full length without the terminator, so n equal to size already means a
    // cut path. Such a directory is skipped rather than testing a wrong name.
    if (n < 0 || size_t(n) >= size) continue;
    struct stat st{};
    if (stat(buffer, &st) == 0 && S_ISREG(st.st_mode)) return 1;
  }
  if (size > 0) buffer[0] = '\0';
  return 0;
}

// FILE_KIND_UNRECOGNISED (5) and anything above it is turned away before the lock is taken. The
// guard then covers the lookup, the factory call and the registration as one step, so two threads
// cannot both load the same kind.
int32_t prov_load_component(ComponentHost* host, uint32_t kind, ComponentRecord** out) {
  if (kind > COMPONENT_KIND_SERVER_EXTENSION) return PROV_LOAD_FAILED;
  QueueLockGuard guard(&host->load_lock);
  return load_locked(host, kind, out);
}

// Loads in a fixed order: kind 4 if needed, the provider, then kind 3. A failure stops the
// sequence but does not unload what was loaded before it. The provider is handed out without an
// added reference.
int32_t prov_attach_for_database(ComponentHost* host, uint32_t kind, uint32_t kind3_flag,
                                 ComObject** out_provider, ComponentRecord** out_kind3,
                                 uint32_t second_kind) {
  if (kind3_flag != 0 && second_kind != 4 && second_kind != 5 && host->kind4 == nullptr) {
    int32_t r = prov_load_component(host, COMPONENT_KIND_SERVER_EXTENSION, nullptr);
    if (r != PROV_OK) return r;
  }
  ComponentRecord* record = nullptr;
  // With kind 4 already present there is nothing to load; record stays null and so does the
  // provider handed out.
  if (!(kind == COMPONENT_KIND_SERVER_EXTENSION && host->kind4 != nullptr)) {
    int32_t r = prov_load_component(host, kind, &record);
    if (r != PROV_OK) return r;
  }
  *out_provider = record != nullptr ? record->provider : nullptr;
  if (kind3_flag == 0) {
    if (out_kind3 != nullptr) *out_kind3 = nullptr;
    return PROV_OK;
  }
  ComponentRecord* kind3 = nullptr;
  int32_t r = prov_load_component(host, COMPONENT_KIND_FILE_FEATURE, &kind3);
  if (r != PROV_OK) {
    *out_provider = nullptr;
    return r;
  }
  if (out_kind3 != nullptr) *out_kind3 = kind3;
  return PROV_OK;
}

// Returns a pointer to the static buffer, so the text outlives the library handle opened here. No
// record is created, and null means the library or its entry point was not found.
const char* prov_kind3_text(ComponentHost* host) {
  (void)host;
  if (g_kind3_text_fetched) return g_kind3_text;
  void* library = open_library(COMPONENT_KIND_FILE_FEATURE);
  if (library == nullptr) return nullptr;
  auto entry = reinterpret_cast<FileFeatureFactory>(library_entry(library, COMPONENT_KIND_FILE_FEATURE));
  if (entry == nullptr) {
    plat_library_close(library);
    return nullptr;
  }
  uint32_t size = sizeof g_kind3_text;
  entry(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, g_kind3_text,
        &size);
  g_kind3_text[size < sizeof g_kind3_text ? size : sizeof g_kind3_text - 1] = '\0';
  g_kind3_text_fetched = true;
  plat_library_close(library);
  return g_kind3_text;
}

// The component is shut down or released before its library is closed, as those calls run code in
// it. The record is freed at the end, so the caller must drop its pointer.
void prov_unload(ComponentHost* host, ComponentRecord* record) {
  if (record->kind == COMPONENT_KIND_FILE_FEATURE) {
    if (record->interfaces[0] != nullptr) static_cast<ComponentShutdown*>(record->interfaces[0])->shutdown(0);
    release_interfaces(record->interfaces + 1, 4);
    // The kind-3 library stays loaded: its descriptive text may still be handed out.
  } else {
    if (record->provider != nullptr) record->provider->release();
    if (record->library != nullptr) plat_library_close(record->library);
  }
  unlink_record(host, record);
  mem_free(record);
}

void prov_unload_all(ComponentHost* host) {
  while (host->components != nullptr) prov_unload(host, host->components);
  // Each prov_unload removes the list head, which ends the loop above. Kind 4 is not in that list
  // and is taken down separately; clearing host->kind4 lets a later load create it again.
  if (ServerExtensionRecord* ext = host->kind4) {
    if (ext->interfaces[0] != nullptr) static_cast<ComponentShutdown*>(ext->interfaces[0])->shutdown(0);
    release_interfaces(ext->interfaces, 4);
    if (ext->library != nullptr) plat_library_close(ext->library);
    mem_free(ext);
    host->kind4 = nullptr;
  }
}
