// The module base's parsing of what a client sends: the query split into
// its pairs and the lookups on them, the redirect to the query's target,
// the URL decoders, the key/value reply parser, Replace and RotString. The
// second part of the input (after a line "=====") is a key to look up and
// the search text of Replace.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "meeting/common/QnLookupTable.h"
#include "meeting/common/QnPeerModule.h"

namespace {

class FuzzModule : public QnPeerModule {
 public:
  char* Execute(const char* query, tagREQUEST* request) override {
    m_pRequest = request;
    ParseString(query);
    return nullptr;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vmk_fuzz::EnterScratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = vmk_fuzz::SplitInput(data, size, 2);
  const char* query = parts[0].c_str();
  const char* key = parts[1].c_str();
  const size_t length = std::strlen(query);

  FuzzModule module;
  module.Execute(query, nullptr);
  const int count = module.GetNumQueryParams();
  if (count < 0 || count > QnPeerModule::kMaxPairs || (length > 0 && count == 0)) __builtin_trap();
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    const char* name = module.GetCgiKey(i);
    const char* value = module.GetCgiValue(i);
    if (name == nullptr || value == nullptr) __builtin_trap();
    // A pair ends at '&', its value starts after the segment's last '='.
    if (std::strchr(name, '&') || std::strchr(value, '&') || std::strchr(value, '=')) __builtin_trap();
    if (module.GetCgiValue(name) == nullptr) __builtin_trap();
    total += std::strlen(name) + std::strlen(value);
  }
  if (total > length) __builtin_trap();
  if (module.GetCgiKey(count) != nullptr || module.GetCgiValue(-1) != nullptr) __builtin_trap();
  module.GetCgiValue(key);

  // The redirect header is one status line and the location: a target never
  // adds a line of its own.
  char* redirect = module.GetRedirectURL("/default.htm");
  if (std::strlen(redirect) >= QnPeerModule::kRedirectSize || std::strchr(redirect, '\r') ||
      std::count(redirect, redirect + std::strlen(redirect), '\n') > 1)
    __builtin_trap();
  delete[] redirect;

  for (bool keep : {false, true}) {
    char* decoded = QnPeerModule::URLDecode(query, keep);
    if (std::strlen(decoded) > length) __builtin_trap();
    delete[] decoded;
  }
  std::vector<char> copy(query, query + length + 1);
  module.UnEsc(copy.data());
  if (std::strlen(copy.data()) > length) __builtin_trap();
  if (size >= 2) module.Esc2Char(static_cast<char>(data[0]), static_cast<char>(data[1]));

  QnLookupTable reply;
  QnPeerModule::ParseResponse(query, &reply);
  if (reply.GetCount() > QnPeerModule::kMaxPairs) __builtin_trap();

  static const char kReplacement[] = "&amp;";
  std::vector<char> replaced(length * sizeof kReplacement + 1);
  QnPeerModule::Replace(query, key, kReplacement, replaced.data());
  if (std::strlen(QnPeerModule::RotString(query)) >= QnPeerModule::kRotSize) __builtin_trap();
  delete[] module.GetCgiErrorReturn(query, 500);
  return 0;
}
