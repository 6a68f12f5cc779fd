// A provider built as a library of its own, loaded by the component loader as the provider
// of the other file format: every operation slot records its slot number, so a test can
// call through the table the engine uses and see which slot answered.
#include <cstdint>

#include "cache/storage_provider.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {

uint32_t g_last_slot = 0xFFFFFFFFu;
uint32_t g_calls = 0;

// The generated slots share one body whatever their result type; T() gives them a zero or null to
// return.
template <typename T>
T zero() {
  return T();
}
template <>
void zero<void>() {}

// The query, add_ref, release and destroy functions below do not touch the two counters, so
// reference counting leaves the record of the last slot alone.
#define LOADED_SLOT(name, result, params) \
  result loaded_##name params {           \
    g_last_slot = PROV_SLOT_##name;       \
    ++g_calls;                            \
    return zero<result>();                \
  }
PROV_SLOT_LIST(LOADED_SLOT)
#undef LOADED_SLOT

class LoadedProvider final : public ProviderComponent {
 public:
  using ProviderComponent::ProviderComponent;
};

ComResult component_query(StorageProvider* self, const InterfaceId&, void** out) {
  *out = self;
  self->ops->add_ref(self);
  return COM_OK;
}
uint32_t component_add_ref(StorageProvider* self) {
  return uint32_t(static_cast<LoadedProvider*>(self)->ref_count.fetch_add(1) + 1);
}
void component_destroy(StorageProvider* self, int) { delete static_cast<LoadedProvider*>(self); }
// The new count is kept in a local because the object may be gone by the time it is returned.
uint32_t component_release(StorageProvider* self) {
  int32_t left = static_cast<LoadedProvider*>(self)->ref_count.fetch_sub(1) - 1;
  if (left == 0) component_destroy(self, 1);
  return uint32_t(left);
}

// The list fills the table by position, so its order must match the fields of ProviderOps. The
// four lifetime entries are then replaced, since a recording stub would neither count references
// nor delete the object.
ProviderOps make_ops() {
  ProviderOps ops = {
#define LOADED_ENTRY(name, result, params) loaded_##name,
      PROV_SLOT_LIST(LOADED_ENTRY)
#undef LOADED_ENTRY
  };
  ops.query = component_query;
  ops.add_ref = component_add_ref;
  ops.release = component_release;
  ops.destroy = component_destroy;
  return ops;
}

const ProviderOps g_ops = make_ops();

}  // namespace

// Refuses another interface version before creating anything. The query adds a reference through
// the table; if the host refuses the registration, that reference is released here and a failure
// code returned, otherwise it is left in place.
extern "C" __attribute__((visibility("default"))) int32_t rowan_provider_factory(uint32_t version, ComponentHost* host,
                                                                                void* library, uint32_t kind,
                                                                                uint32_t) {
  if (version != COMPONENT_INTERFACE_VERSION) return COM_E_NOINTERFACE;
  auto* provider = new LoadedProvider(&g_ops);
  void* iface = nullptr;
  provider->query_interface(IID_STORAGE_PROVIDER, &iface);
  if (host->register_provider(static_cast<StorageProvider*>(iface), 0, library, kind) != COM_OK) {
    provider->release();
    return int32_t(0x80040010u);
  }
  return COM_OK;
}

extern "C" __attribute__((visibility("default"))) uint32_t test_loaded_provider_last_slot() { return g_last_slot; }
extern "C" __attribute__((visibility("default"))) uint32_t test_loaded_provider_calls() { return g_calls; }
