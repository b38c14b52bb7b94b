// A module library that lacks one contract entry (DeallocMem): a host must
// refuse it and unload it again without making a module object.
#include "meeting/common/QnExport.h"
#include "standins/login_modules/module_trace.h"

namespace {
standin::LoadTrace g_trace("QnBrokenModule");
int g_constructed = 0;
}  // namespace

extern "C" QN_EXPORT void* ConstructQnModule() {
  standin::Trace("construct QnBrokenModule");
  return &g_constructed;
}
extern "C" QN_EXPORT void DestroyQnModule(void*) {}
extern "C" QN_EXPORT void* GetExecuteMethod() { return nullptr; }
extern "C" QN_EXPORT void GetModuleVersion(char* version) { version[0] = '\0'; }
