// The engine's value service: see value_service.h.
#include "comm/value_service.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "runtime/component_host.h"
#include "runtime/database_services.h"
#include "runtime/digest.h"
#include "runtime/service_unavailable.h"
#include "values/collation.h"
#include "values/function_tables.h"

namespace {

// Names of the catalogue are compared the way the database compares its own names, so a
// case-sensitive database matches only the catalogue's spelling.
bool names_equal(const Collation* coll, const char* a, const char* b) {
  const auto* x = reinterpret_cast<const uint8_t*>(a);
  const auto* y = reinterpret_cast<const uint8_t*>(b);
  if (coll == nullptr || coll->compare == nullptr) return std::strcmp(a, b) == 0;
  return coll->compare(coll, x, y) == 0;
}

class EngineValueService final : public ValueService {
 public:
  ComResult query_interface(const InterfaceId& id, void** out) override {
    if (iid_equal(id, IID_VALUE_SERVICE) || iid_equal(id, IID_COMPONENT_BASE)) {
      *out = this;
      return COM_OK;
    }
    *out = nullptr;
    return COM_E_NOINTERFACE;
  }
  // Kept for the life of the process: counting would only hide a double release.
  uint32_t add_ref() override { return 1; }
  uint32_t release() override { return 1; }

  int32_t lookup_function(const char* name, uint16_t* number, int32_t* min_args, int32_t* max_args,
                          int32_t* aggregate, int32_t* further, int32_t* check_routine, int32_t* call_bit2,
                          int32_t* keyword_first_arg, int32_t* call_bit4, int32_t* requires_extra) override {
    if (name == nullptr) return COM_E_FAIL;
    // Without a database there is no name comparison to match by (db_current has then
    // recorded why when no catalog is installed).
    const Database* db = db_current();
    if (db == nullptr) return COM_E_FAIL;
    const Collation* coll = db_collation(db);
    for (size_t i = 0; i < bif_function_count(); ++i) {
      const BuiltinFunctionSpec& row = g_builtin_functions[i];
      if (row.name == nullptr) break;
      if ((row.flags & BIF_INTERNAL) != 0 || !names_equal(coll, name, row.name)) continue;
      // The catalogue's own lookup by the row's spelling gives the outputs of that row.
      return bif_lookup_function(row.name, number, min_args, max_args, aggregate, further, check_routine,
                                 call_bit2, keyword_first_arg, call_bit4, requires_extra) == 0
                 ? COM_OK
                 : COM_E_FAIL;
    }
    return COM_E_FAIL;
  }

  int32_t digest_secret(char* out, uint32_t capacity, uint32_t* out_length, const char* name, const char* secret,
                        uint32_t length, int32_t flag) override {
    if (out == nullptr || capacity < DIGEST_SIZE) return COM_E_FAIL;
    uint8_t digest[DIGEST_SIZE];
    const char* user = name != nullptr ? name : "";
    if (!digest_make_salted(digest, user, std::strlen(user), secret != nullptr ? secret : "", length, flag != 0)) {
      return COM_E_FAIL;
    }
    std::memcpy(out, digest, DIGEST_SIZE);
    if (out_length != nullptr) *out_length = uint32_t(DIGEST_SIZE);
    return COM_OK;
  }

  const char* number_to_text(uint32_t low, uint32_t high) override {
    thread_local char text[24];
    std::snprintf(text, sizeof text, "%" PRId64, int64_t((uint64_t(high) << 32) | low));
    return text;
  }

  void note_number(int32_t) override { service_unavailable("value service: note_number"); }
  void note_text(const char*) override { service_unavailable("value service: note_text"); }
  void note_done() override { service_unavailable("value service: note_done"); }
};

}  // namespace

ValueService* comm_value_service() {
  static EngineValueService service;
  return &service;
}

void comm_install_value_service(ComponentHost* host) { host->value_service = comm_value_service(); }
