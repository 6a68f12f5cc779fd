// Component loader: which components a database file needs, loading them from libraries,
// keeping them in the host's list and unloading them. Libraries of kinds 1 to 4 are
// loaded only from absolute paths inside the install directory and the directories the
// server was configured with (never the working directory or PATH).
//
// Thread-safety: loads are serialised by ComponentHost::load_lock; the component list and
// the kind-4 record change only under it. prov_set_library_dirs runs at start-up before
// any load.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/dbfile_result.h"
#include "runtime/component_host.h"

enum ComponentKind : uint32_t {
  COMPONENT_KIND_BUILTIN = 0,
  COMPONENT_KIND_OTHER_FORMAT = 1,
  COMPONENT_KIND_THIRD_PROVIDER = 2,
  COMPONENT_KIND_FILE_FEATURE = 3,
  COMPONENT_KIND_SERVER_EXTENSION = 4,
};
inline constexpr uint32_t FILE_KIND_UNRECOGNISED = 5;

// Results (rows of the storage result registry, cache/dbfile_result.h).
inline constexpr int32_t PROV_OK = DBFILE_OK;
inline constexpr int32_t PROV_VERSION_REFUSED = DBFILE_COMPONENT_VERSION_REFUSED;
inline constexpr int32_t PROV_LOAD_FAILED = DBFILE_COMPONENT_LOAD_FAILED;
inline constexpr int32_t PROV_LIBRARY_MISSING = DBFILE_COMPONENT_MISSING;

struct ComponentRecord {
  ComponentRecord* next;
  void* library;  // nullptr for kind 0
  uint32_t kind;
  // Kinds 0-2.
  uint32_t zero_words[2];
  ComObject* provider;
  uintptr_t provider_value;  // handed to ComponentHost::register_provider
  // Kind 3.
  ComObject* interfaces[5];
  uint32_t factory_words[2];
};

struct ServerExtensionRecord {
  ServerExtensionRecord* next;  // always nullptr
  void* library;
  uint32_t kind;  // 4
  ComObject* interfaces[4];
};

// Factory of kinds 0-2: (version, host, library, kind, the server's provider flag).
using ProviderFactory = int32_t (*)(uint32_t version, ComponentHost* host, void* library, uint32_t kind,
                                    uint32_t provider_flag);
// Factory of kind 3 (also called in text mode with every argument 0 except the text
// buffer and its size).
using FileFeatureFactory = int32_t (*)(ComponentHost* host, ComObject** first, ComObject** others,
                                       const void* option_table, uint32_t option_rows, uint32_t* word1,
                                       uint32_t* word2, const char* server_options, int32_t* error_code,
                                       char* error_text, uint32_t zero, uint32_t connection_limit,
                                       char* text, uint32_t* text_size);
// Factory of kind 4.
using ServerExtensionFactory = int32_t (*)(uint32_t version, ComponentHost* host, ComObject** out4,
                                           const void* option_table, uint32_t option_rows);

// Fixed library file names and entry points of kinds 1-4.
const char* prov_library_name(uint32_t kind);
const char* prov_entry_name(uint32_t kind);

// The directories libraries are loaded from, in order. Relative directories are refused
// (answer 0); nullptr/0 restores the default (the directory of the engine library).
int prov_set_library_dirs(const char* const* dirs, size_t count);
// Absolute path of a kind's library into buffer (size bytes); 0 when not found.
int prov_find_library(uint32_t kind, char* buffer, size_t size);

// The built-in provider's factory (kind 0), set by the page-cache layer at start-up.
extern ProviderFactory g_builtin_provider_factory;
// Values handed to factories, set from the server's options at start-up.
extern uint32_t g_server_provider_flag;
extern const void* g_builtin_option_table;      // the 96 built-in option descriptors
extern const char* g_server_options_text;
extern uint32_t g_server_connection_limit;

int32_t prov_load_component(ComponentHost* host, uint32_t kind, ComponentRecord** out);
int32_t prov_attach_for_database(ComponentHost* host, uint32_t kind, uint32_t kind3_flag,
                                 ComObject** out_provider, ComponentRecord** out_kind3,
                                 uint32_t second_kind);
const char* prov_kind3_text(ComponentHost* host);
void prov_unload(ComponentHost* host, ComponentRecord* record);
// Unloads every record and shuts the kind-4 component down (ComponentHost::destroy).
void prov_unload_all(ComponentHost* host);

// The kind-3 and kind-4 operations this module calls (slot 3 of their first interface).
class ComponentShutdown : public ComObject {
 public:
  virtual int32_t shutdown(uint32_t argument) = 0;

 protected:
  ~ComponentShutdown() = default;
};
