// The Java services of this build: the interface and its jvm_*/java_* routines are declared
// with their lowest caller (values/java_vm_services.h, JavaVmServices). This build does not
// host a Java VM; its implementation answers the not-hosted state of every contract: the
// operations that would need the VM raise error 203 (the Java VM is not available) in the
// calling task and answer failure (false, 0, -1 or null as each contract says); none of
// them makes up a Java result. Hosting the VM later replaces this implementation and
// nothing else.
//
// Thread-safety: the services act on the calling task; the not-hosted state keeps no
// shared data.
#pragma once

#include "values/java_vm_services.h"

// Installs the not-hosted implementation with java_set_services (start-up).
void java_install_services();
