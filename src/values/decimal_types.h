// Descriptor classes of the exact numeric types: DecimalBaseType implements the
// operations over PackedDecimal values (code 27 is an instance of it); DecimalType (3)
// and InternalDecimalType (15) change only the default parameters and the literal. The
// operations are added by the exact-numeric-types module.
//
// Thread-safety: descriptors are immutable after start-up.
#pragma once

#include "values/type_descriptor.h"

class DecimalBaseType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
};

class DecimalType : public DecimalBaseType {
 public:
  using DecimalBaseType::DecimalBaseType;
};

class InternalDecimalType : public DecimalBaseType {
 public:
  using DecimalBaseType::DecimalBaseType;
};
