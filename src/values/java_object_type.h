// Descriptor class of the Java object type (code 25). The operations are added by the
// Java-object-type module.
//
// Thread-safety: descriptors are immutable after start-up.
#pragma once

#include "values/type_descriptor.h"

class JavaObjectType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
};
