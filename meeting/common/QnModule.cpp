#include "meeting/common/QnModule.h"

#include <cstring>

#include "meeting/common/QnPeerModule.h"

const char kQnConstructModule[] = "ConstructQnModule";
const char kQnDestroyModule[] = "DestroyQnModule";
const char kQnGetExecuteMethod[] = "GetExecuteMethod";
const char kQnDeallocMem[] = "DeallocMem";
const char kQnGetModuleVersion[] = "GetModuleVersion";
const char kQnGetUserObject[] = "GetUserObject";

void StripRevisionKeyword(const char* source, char* output) {
  if (output == nullptr) return;
  char* out = output;
  if (source != nullptr)
    for (const char* p = source; *p != '\0'; ++p)
      if (*p != ' ' && *p != '$') *out++ = *p;
  *out = '\0';
}

void QnWriteModuleVersion(const char* revisionKeyword, char* output) {
  if (revisionKeyword == nullptr) revisionKeyword = "";
  const char* colon = std::strchr(revisionKeyword, ':');
  StripRevisionKeyword(colon != nullptr ? colon + 1 : revisionKeyword, output);
}

char* QnExecuteModule(void* module, const char* query, tagREQUEST* request) {
  if (module == nullptr) return nullptr;
  return static_cast<QnPeerModule*>(module)->Execute(query, request);
}
