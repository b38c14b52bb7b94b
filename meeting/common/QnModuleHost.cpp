#include "meeting/common/QnModuleHost.h"

#include <vector>

#include "meeting/common/QnDevice.h"
#include "meeting/common/QnLog.h"
#include "meeting/common/QnPeerModule.h"
#include "meeting/common/QnText.h"
#include "platform/library.h"

namespace {

void HostAnchor() {}

void LogProblem(const char* text, const std::string& detail) {
  std::string line = std::string(text) + detail;
  QnLog::GetInstance()->Log(line.c_str(), QnLog::kNormal);
}

}  // namespace

QnModuleHost::QnModuleHost(QnDevice* device)
    : m_pDevice(device),
      m_pRequest(nullptr),
      m_pEntry(nullptr),
      m_pLibrary(nullptr),
      m_pModule(nullptr),
      m_pConstruct(nullptr),
      m_pDestroy(nullptr),
      m_pDeallocMem(nullptr),
      m_pGetVersion(nullptr),
      m_pGetUserObject(nullptr),
      m_pExecute(nullptr),
      m_pReply(nullptr) {}

QnModuleHost::~QnModuleHost() { Release(); }

int QnModuleHost::Load(const char* moduleFileName, const void* anchor) {
  Release();
  m_sError.clear();
  if (moduleFileName == nullptr) moduleFileName = "";
  m_pRequest = QnNewRequest(m_pDevice);
  // A module without an entry in the table is used without counting.
  if (m_pDevice != nullptr) m_pEntry = m_pDevice->FindModule(moduleFileName);
  if (m_pEntry != nullptr) m_pEntry->AdjustUseCount(true);

  if (anchor == nullptr) anchor = reinterpret_cast<const void*>(&HostAnchor);
  // The file is matched without regard to case, as the module table is.
  std::string file = platform::FindLibraryBesideModule(moduleFileName, anchor);
  if (file.empty()) file = moduleFileName;
  std::vector<void*> entries;
  m_pLibrary =
      platform::LoadLibraryWithEntries(file, anchor,
                                       {kQnGetModuleVersion, kQnConstructModule, kQnDestroyModule,
                                        kQnGetExecuteMethod, kQnDeallocMem},
                                       &entries, &m_sError);
  if (m_pLibrary == nullptr || entries.size() != 5) {
    LogProblem("QnModuleHost: cannot load module: ", m_sError);
    Release();
    return kLoadFailed;
  }
  m_pGetVersion = reinterpret_cast<QnGetModuleVersionFn>(entries[0]);
  m_pConstruct = reinterpret_cast<QnConstructModuleFn>(entries[1]);
  m_pDestroy = reinterpret_cast<QnDestroyModuleFn>(entries[2]);
  auto getExecute = reinterpret_cast<QnGetExecuteMethodFn>(entries[3]);
  m_pDeallocMem = reinterpret_cast<QnDeallocMemFn>(entries[4]);
  m_pGetUserObject =
      reinterpret_cast<QnGetUserObjectFn>(platform::GetLibrarySymbol(m_pLibrary, kQnGetUserObject));

  m_pModule = m_pConstruct();
  if (m_pModule == nullptr) {
    m_sError = std::string(moduleFileName) + " made no module object";
    LogProblem("QnModuleHost: ", m_sError);
    Release();
    return kNoModuleObject;
  }
  m_pExecute = reinterpret_cast<QnExecuteMethod>(getExecute());
  if (m_pExecute == nullptr) {
    m_sError = std::string(moduleFileName) + " gave no execute entry";
    LogProblem("QnModuleHost: ", m_sError);
    Release();
    return kNoExecuteEntry;
  }
  return kOk;
}

int QnModuleHost::Execute(const char* query) {
  FreeReply();
  if (m_pModule == nullptr || m_pExecute == nullptr) return kNotLoaded;
  // The module gets a copy of its own, which it may change.
  char* copy = QnNewText(query != nullptr ? query : "");
  m_pReply = m_pExecute(m_pModule, copy, m_pRequest);
  delete[] copy;
  QnPeerModule::ParseResponse(m_pReply, &m_Reply);
  return kOk;
}

QnUser* QnModuleHost::GetUserObject() {
  if (m_pModule == nullptr || m_pGetUserObject == nullptr) return nullptr;
  return static_cast<QnUser*>(m_pGetUserObject(m_pModule));
}

std::string QnModuleHost::GetModuleVersion() {
  if (m_pGetVersion == nullptr) return std::string();
  char version[256] = {};
  m_pGetVersion(version);
  version[sizeof version - 1] = '\0';
  return version;
}

void QnModuleHost::FreeReply() {
  // Only the library that made the reply frees it.
  if (m_pReply != nullptr && m_pDeallocMem != nullptr) m_pDeallocMem(m_pReply);
  m_pReply = nullptr;
  m_Reply.Clear();
}

void QnModuleHost::Release() {
  FreeReply();
  if (m_pModule != nullptr && m_pDestroy != nullptr) m_pDestroy(m_pModule);
  m_pModule = nullptr;
  if (m_pLibrary != nullptr) platform::FreeLibrary(m_pLibrary);
  m_pLibrary = nullptr;
  m_pConstruct = nullptr;
  m_pDestroy = nullptr;
  m_pDeallocMem = nullptr;
  m_pGetVersion = nullptr;
  m_pGetUserObject = nullptr;
  m_pExecute = nullptr;
  if (m_pEntry != nullptr) m_pEntry->AdjustUseCount(false);
  m_pEntry = nullptr;
  QnFreeRequest(m_pRequest);
  m_pRequest = nullptr;
}
