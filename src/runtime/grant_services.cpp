/*
 * Routes privilege checks through a replaceable pointer, with a static base-class object standing
 * in while it is null.
 */
#include "runtime/grant_services.h"

#include "runtime/service_unavailable.h"

namespace {
GrantServices g_grant_unavailable;
// Not owned: replacing or clearing it deletes nothing.
GrantServices* g_grant_services = nullptr;
}  // namespace

void grant_set_services(GrantServices* services) { g_grant_services = services; }
GrantServices* grant_services() { return g_grant_services != nullptr ? g_grant_services : &g_grant_unavailable; }

int GrantServices::has_privilege(const void*, const void*, int32_t, uint32_t, uint32_t) {
  service_unavailable("grant_has_privilege");
  return 0;
}

int grant_has_privilege(const void* user, const void* table, int32_t column, uint32_t privilege_bits,
                        uint32_t grant_bits) {
  // Looked up anew on each call, so a newly installed service answers the next check.
  return grant_services()->has_privilege(user, table, column, privilege_bits, grant_bits);
}
