// What the component host needs of statement execution's privilege checks: whether a
// user (or one of its groups) holds a privilege on a table or column. Statement execution
// installs the implementation with grant_set_services at start-up; grant_has_privilege
// forwards to it.
//
// Until an implementation is installed, grant_has_privilege records "service not
// available" (internal error row 291) and answers 0: no privilege is granted by a missing
// service.
//
// Thread-safety: grant_set_services is called once at start-up, before tasks run; the
// check runs in the calling task.
#pragma once

#include <cstdint>

class GrantServices {
 public:
  virtual ~GrantServices() = default;
  // grant_has_privilege; the base implementation is the "not available" answer.
  virtual int has_privilege(const void* user, const void* table, int32_t column, uint32_t privilege_bits,
                            uint32_t grant_bits);
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up.
void grant_set_services(GrantServices* services);
// The installed implementation, or the "not available" one; never null.
GrantServices* grant_services();

// Nonzero when `user` holds the privileges `privilege_bits` (with the grant option bits
// `grant_bits`) on `table` and `column`; 0 otherwise and without the
// service.
int grant_has_privilege(const void* user, const void* table, int32_t column, uint32_t privilege_bits,
                        uint32_t grant_bits);
