// Descriptor classes of the character and binary string types (values in a
// ValueBuffer). The operations are added by the string-types module.
//
// Thread-safety: descriptors are immutable after start-up.
#pragma once

#include "values/type_descriptor.h"

class StringType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
};

class FixCharType : public StringType {
 public:
  using StringType::StringType;
};

class VarCharType : public StringType {
 public:
  using StringType::StringType;
};

class LongVarCharType : public StringType {
 public:
  using StringType::StringType;
};

class BinaryType : public StringType {
 public:
  using StringType::StringType;
};

class BinaryAltType : public StringType {
 public:
  using StringType::StringType;
};

class LongBinaryType : public StringType {
 public:
  using StringType::StringType;
};

class LongBinaryAltType : public StringType {
 public:
  using StringType::StringType;
};
