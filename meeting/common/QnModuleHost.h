// Drives one module library for a host under the module contract: finds
// its entry in the device's module table and counts the use, loads the
// library by its mapped name from the host library's own folder with all
// five contract entries, makes the module object, executes queries on it,
// parses each reply, hands out the login module's user object, and on
// Release (or destruction) frees the reply with the module's own DeallocMem,
// destroys the object, unloads the library and lowers the use count, on
// every path.
//
//   QnModuleHost host(device);
//   if (host.Load("QnLoginModule.dll") == QnModuleHost::kOk &&
//       host.Execute(query) == QnModuleHost::kOk) {
//     use host.GetReply(), host.GetUserObject() ...
//   }
//   host.Release();
#pragma once
#include <string>

#include "meeting/common/QnLookupTable.h"
#include "meeting/common/QnModule.h"
#include "meeting/common/QnRequest.h"

class QnDevice;
class QnModuleEntry;
class QnUser;

class QnModuleHost {
 public:
  enum Result {
    kOk = 0,
    kLoadFailed = -1,      // no such library, or one of the five entries is missing
    kNoModuleObject = -2,  // ConstructQnModule gave no object
    kNoExecuteEntry = -3,  // GetExecuteMethod gave no entry
    kNotLoaded = -4,       // Execute without a loaded module
  };

  // `device` (may be null) goes into the request record; its module table
  // counts the uses.
  explicit QnModuleHost(QnDevice* device);
  ~QnModuleHost();
  QnModuleHost(const QnModuleHost&) = delete;
  QnModuleHost& operator=(const QnModuleHost&) = delete;

  // Loads the library "X.dll" from the folder of the library that holds
  // `anchor` (default: the one this code is built into), its file name
  // matched without regard to case, and makes the module object. Anything
  // loaded before is released first. On failure everything is released
  // again and GetError says why.
  int Load(const char* moduleFileName, const void* anchor = nullptr);
  bool IsLoaded() const { return m_pModule != nullptr; }

  // The request record handed to every call, allocated by Load; a host sets
  // the client socket here before Execute when the module answers on it.
  tagREQUEST* GetRequest() { return m_pRequest; }

  // Frees the previous reply, calls the module with its own copy of the
  // query and parses the reply (pairs closed by '&' or a line feed).
  int Execute(const char* query);
  // The reply text as the module gave it; null when it answered on the
  // client socket itself (or nothing was executed).
  const char* GetReplyText() const { return m_pReply; }
  const QnLookupTable& GetReply() const { return m_Reply; }

  // The login module's user object while the module object lives; null when
  // the library has no GetUserObject or nothing is loaded.
  QnUser* GetUserObject();
  // True when the loaded library exports GetUserObject (which may still
  // give null).
  bool HasUserObject() const { return m_pModule != nullptr && m_pGetUserObject != nullptr; }
  // The module's version text ("" when nothing is loaded).
  std::string GetModuleVersion();

  void Release();
  const std::string& GetError() const { return m_sError; }

 private:
  void FreeReply();

  QnDevice* m_pDevice;
  tagREQUEST* m_pRequest;
  QnModuleEntry* m_pEntry;
  void* m_pLibrary;
  void* m_pModule;
  QnConstructModuleFn m_pConstruct;
  QnDestroyModuleFn m_pDestroy;
  QnDeallocMemFn m_pDeallocMem;
  QnGetModuleVersionFn m_pGetVersion;
  QnGetUserObjectFn m_pGetUserObject;
  QnExecuteMethod m_pExecute;
  char* m_pReply;
  QnLookupTable m_Reply;
  std::string m_sError;
};
