// Descriptor classes of the integer, bit, floating and row-id types, and of the untyped
// placeholder. Each class overrides only the operations in which it differs from its
// parent; the operations of these families are added by the numeric-types module.
//
// Thread-safety: descriptors are immutable after start-up.
#pragma once

#include "values/type_descriptor.h"

class SmallIntType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
};

// The untyped placeholder (code 0).
class NoneType : public SmallIntType {
 public:
  using SmallIntType::SmallIntType;
};

class IntType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
};

class TinyIntType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
};

class BigIntType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
};

class UIntType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
};

class UIntAltType : public UIntType {
 public:
  using UIntType::UIntType;
};

class USmallIntType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
};

class UBigIntType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
};

class BitType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
};

class RealType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
};

class DoubleType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
};

class RowIdType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
};
