// Descriptor classes of the date and time types. DateType derives from IntType (a date
// is a 32-bit value); TimeType and TimestampFixedType from TimestampType. The operations
// are added by the date-and-time-types module.
//
// Thread-safety: descriptors are immutable after start-up.
#pragma once

#include "values/numeric_types.h"

class DateType : public IntType {
 public:
  using IntType::IntType;
};

class TimestampType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
};

class TimeType : public TimestampType {
 public:
  using TimestampType::TimestampType;
};

class TimestampFixedType : public TimestampType {
 public:
  using TimestampType::TimestampType;
};
