// The module contract: the plain entries through which a host drives a
// module library, and what a module library needs to provide them.
//
// A module library defines its entries with QN_DEFINE_MODULE_ENTRIES in one
// of its sources and exports only them (and GetUserObject for a login
// module).
#pragma once

#include <new>

#include "meeting/common/QnExport.h"
#include "meeting/common/QnRequest.h"

class QnPeerModule;

extern "C" {
typedef void* (*QnConstructModuleFn)();
typedef void (*QnDestroyModuleFn)(void* module);
typedef void* (*QnGetExecuteMethodFn)();
typedef void (*QnDeallocMemFn)(char* reply);
typedef void (*QnGetModuleVersionFn)(char* version);
// Login modules: the module object's user, laid out as QnUser.
typedef void* (*QnGetUserObjectFn)(void* module);
}

// What GetExecuteMethod gives: called on the module object with the query
// and the request, it returns what the object's Execute returns.
typedef char* (*QnExecuteMethod)(void* module, const char* query, tagREQUEST* request);

extern const char kQnConstructModule[];
extern const char kQnDestroyModule[];
extern const char kQnGetExecuteMethod[];
extern const char kQnDeallocMem[];
extern const char kQnGetModuleVersion[];
extern const char kQnGetUserObject[];

// Copies the source without its blanks and '$' characters, terminated.
void StripRevisionKeyword(const char* source, char* output);
// The version from a revision keyword: the part after ':' stripped, so
// "$Revision: 1.22 $" gives "1.22". Writes the version and its terminator.
void QnWriteModuleVersion(const char* revisionKeyword, char* output);
// Calls the virtual Execute of a QnPeerModule object.
char* QnExecuteModule(void* module, const char* query, tagREQUEST* request);

// The five entries for the module class `ModuleClass` (default-constructible,
// derived from QnPeerModule) with the revision keyword of the library.
#define QN_DEFINE_MODULE_ENTRIES(ModuleClass, revisionKeyword)          \
  extern "C" QN_EXPORT void* ConstructQnModule() {                      \
    QnPeerModule* module = new (std::nothrow) ModuleClass();            \
    return module;                                                      \
  }                                                                     \
  extern "C" QN_EXPORT void DestroyQnModule(void* module) {             \
    delete static_cast<QnPeerModule*>(module);                          \
  }                                                                     \
  extern "C" QN_EXPORT void* GetExecuteMethod() {                       \
    return reinterpret_cast<void*>(&QnExecuteModule);                   \
  }                                                                     \
  extern "C" QN_EXPORT void DeallocMem(char* reply) { delete[] reply; } \
  extern "C" QN_EXPORT void GetModuleVersion(char* version) {           \
    QnWriteModuleVersion(revisionKeyword, version);                     \
  }
