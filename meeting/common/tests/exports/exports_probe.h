// The entries of the two probe libraries that show what a meeting library
// keeps to itself. Both are built from exports_probe.cpp, one on each
// variant of the shared code.
#pragma once
#include "meeting/common/QnExport.h"

// An exported class, listed in the libraries' version scripts.
class QN_EXPORT VmkExportedProbe {
 public:
  virtual ~VmkExportedProbe();
  virtual int Answer() const;
};

extern "C" {
typedef const char* (*VmkProbeText)();
typedef void* (*VmkProbePointer)();
typedef void (*VmkProbeSetText)(const char*);
typedef int (*VmkProbeCount)();
}
